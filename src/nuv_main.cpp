// nuv_main (being written)
#include "nuv/nuv_main.h"
int nuv_main(int, char**) { return 1; }
