// Writes the small example model that the bundled scripts absorb.
#include <cstdio>

#include "gguf_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: nuv_make_example_model <out.gguf>\n");
        return 1;
    }
    return write_file(argv[1], gguf_model_146()) ? 0 : 2;
}
