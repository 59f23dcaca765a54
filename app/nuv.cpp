// The nuv executable: runs the command line on a thread with a 16 MiB stack,
// the stack the program has on every system (Windows reserves it at link
// time); without that stack it runs nothing and answers 99.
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

int start(int argc, char** argv) {
    main_args args = {argc, argv, false};
    int status = nuv_plat_run_with_stack(run_main, &args, 16u << 20);
    if (!args.ran) fprintf(stderr, "nuv: stack: out of memory rc=%d\n", status);
    return status;
}
}  // namespace

#ifdef _WIN32
// Windows hands the arguments over as wide text, which no code page narrows
// without loss; the program takes them as UTF-8, as everywhere else.
int wmain(int argc, wchar_t** wargv) {
    char** argv = nullptr;
    nuv_v1_status st = nuv_plat_utf8_args(argc, wargv, &argv);
    if (st != NUV_V1_OK) {
        fprintf(stderr, "nuv: the command line is no valid Unicode text or too long rc=%d\n", static_cast<int>(st));
        return static_cast<int>(st);
    }
    return start(argc, argv);
}
#else
int main(int argc, char** argv) {
    return start(argc, argv);
}
#endif
