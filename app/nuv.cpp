// The nuv executable: runs the command line on a thread with a 16 MiB stack,
// since the commands keep multi-megabyte model records on the stack; without
// that stack it runs nothing and answers 99.
#include <cstdio>

#include "nuv/nuv_main.h"
#include "nuv/nuv_platform.h"

namespace {
struct main_args {
    int argc;
    char** argv;
    bool ran;
};

int run_main(void* p) {
    main_args* a = static_cast<main_args*>(p);
    a->ran = true;
    return nuv_main(a->argc, a->argv);
}
}  // namespace

int main(int argc, char** argv) {
    main_args args = {argc, argv, false};
    int status = nuv_plat_run_with_stack(run_main, &args, 16u << 20);
    if (!args.ran) fprintf(stderr, "nuv: stack: out of memory rc=%d\n", status);
    return status;
}
