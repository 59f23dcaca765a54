// The command line as a user drives it: usage, version, variants and scripts.
#include <gtest/gtest.h>

#include "test_env.h"
