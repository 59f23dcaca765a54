// The command line: the usage text, the option readers and the dispatch of
// the first argument to a query, a command or a script.
#include "nuv/nuv_main.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "nuv/nuv_platform.h"
#include "nuv/nuv_product.h"
#include "nuv/nuv_text.h"
#include "nuv/nuv_v1.h"

static const char* const usage_lines[] = {
    "Nuvaric native runner",
    "Usage:",
    "  nuv --version",
    "  nuv variant <kernel>",
    "  nuv ingest <model.gguf> --out <model.nvst> --delta <model.nvl>",
    "  nuv learn <model.nvst> [--seconds N] [--checkpoint-sec N] [--profile "
    "tov-daemon|hybrid|tov-fast|tov-max|tov-edge|tov-sweet|tov-100k|cpu-quality] "
    "[--target-steps N] [--cap-bytes N]",
    "  nuv chat <model.nvst> [--prompt \"...\"] [--max-tokens N] [--idle-learn-after-sec N]",
    "  nuv serve <model.nvst> [--max-tokens N] [--idle-learn-after-sec N] [--checkpoint-sec N] "
    "[--profile tov-daemon|hybrid|tov-fast|tov-max|tov-edge|tov-sweet|tov-100k|cpu-quality] "
    "[--cap-bytes N]",
    "  nuv run <file.nuv>",
    "  nuv <file.nuv>",
};

void nuv_usage(void) {
    for (const char* line : usage_lines) puts(line);
}

const char* nuv_arg_value(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 0; i + 1 < argc; i++) {
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

// Reads a number as the C library's unsigned conversions do, for a result
// whose largest value is max: white space, a sign, then digits up to the first
// non-digit; too many digits give max whatever the sign, and "-" negates
// modulo max + 1. Without digits the answer is 0.
static uint64_t convert_unsigned(const char* s, uint64_t max) {
    while (isspace(static_cast<unsigned char>(*s))) s++;
    bool negative = *s == '-';
    if (*s == '+' || *s == '-') s++;
    uint64_t v = 0;
    bool overflow = false;
    for (; *s >= '0' && *s <= '9'; s++) {
        uint64_t digit = static_cast<uint64_t>(*s - '0');
        if (v > (max - digit) / 10) overflow = true;
        else v = v * 10 + digit;
    }
    if (overflow) return max;
    return negative ? (0 - v) & max : v;
}

uint32_t nuv_arg_u32(int argc, char** argv, const char* name, uint32_t fallback) {
    const char* v = nuv_arg_value(argc, argv, name, nullptr);
    return v == nullptr ? fallback : static_cast<uint32_t>(convert_unsigned(v, 0xFFFFFFFFull));
}

uint64_t nuv_arg_u64(int argc, char** argv, const char* name, uint64_t fallback) {
    const char* v = nuv_arg_value(argc, argv, name, nullptr);
    return v == nullptr ? fallback : convert_unsigned(v, ~0ull);
}

static int usage_failure(void) {
    nuv_usage();
    return NUV_V1_INVALID_ARGUMENT;
}

// A command word without the word that must follow it, or with an empty one.
static int missing_word(const char* command, const char* what) {
    fprintf(stderr, "nuv: %s: no %s given rc=%d\n", command, what, static_cast<int>(NUV_V1_INVALID_ARGUMENT));
    return usage_failure();
}

static bool absent(const char* word) {
    return word == nullptr || word[0] == '\0';
}

// A first argument that is no command word and names no file is most likely
// a mistyped command.
static int unknown_word(const char* word) {
    nuv_line l;
    nuv_line_begin(&l, stderr);
    nuv_line_add(&l, "nuv: no command or script named '");
    nuv_line_add_text(&l, word);
    nuv_line_add(&l, "'");
    nuv_line_end(&l);
    nuv_usage();
    return word[0] == '\0' ? NUV_V1_INVALID_ARGUMENT : NUV_V1_IO_ERROR;
}

// Output that never reached standard output is a failure, also when the rest
// went well; a status that already tells of another failure is kept.
static int check_output(const char* name, int status) {
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    if (status == NUV_V1_OK) status = NUV_V1_IO_ERROR;
    fprintf(stderr, "nuv: %s: cannot write standard output rc=%d\n", name, status);
    return status;
}

// Runs what the first argument names; `name` tells it in failure lines: the
// command word, "run" for a script, or "usage" when there is none.
static int dispatch(int argc, char** argv, const char** name) {
    *name = argc < 2 ? "usage" : argv[1];
    if (argc < 2) return usage_failure();
    nuv_v1_status status = nuv_v1_init();
    if (status != NUV_V1_OK) {
        fprintf(stderr, "nuv: init failed rc=%d\n", static_cast<int>(status));
        return static_cast<int>(status);
    }

    const char* command = argv[1];
    const char* positional = argc > 2 ? argv[2] : nullptr;
    if (strcmp(command, "--version") == 0) {
        puts(nuv_v1_version());
        return NUV_V1_OK;
    }
    if (strcmp(command, "variant") == 0) {
        if (positional == nullptr) return missing_word(command, "component word");
        puts(nuv_v1_active_variant(positional));
        return NUV_V1_OK;
    }
    if (strcmp(command, "ingest") == 0) {
        if (absent(positional)) return missing_word(command, "model file");
        return nuv_product_ingest(positional, nuv_arg_value(argc, argv, "--out", "model.nvst"),
                                  nuv_arg_value(argc, argv, "--delta", "model.nvl"));
    }
    if (strcmp(command, "learn") == 0) {
        if (absent(positional)) return missing_word(command, "state file");
        return nuv_product_learn(positional, nuv_arg_u32(argc, argv, "--seconds", 5),
                                 nuv_arg_u32(argc, argv, "--checkpoint-sec", 5),
                                 nuv_arg_value(argc, argv, "--profile", "hybrid"),
                                 nuv_arg_u64(argc, argv, "--target-steps", 0),
                                 nuv_arg_u64(argc, argv, "--cap-bytes", NUV_DEFAULT_CAP_BYTES));
    }
    if (strcmp(command, "chat") == 0) {
        if (absent(positional)) return missing_word(command, "state file");
        return nuv_product_chat(positional, nuv_arg_value(argc, argv, "--prompt", "hi"),
                                nuv_arg_u32(argc, argv, "--max-tokens", 64),
                                nuv_arg_u32(argc, argv, "--idle-learn-after-sec", 60));
    }
    if (strcmp(command, "serve") == 0) {
        if (absent(positional)) return missing_word(command, "state file");
        return nuv_product_serve(positional, nuv_arg_u32(argc, argv, "--max-tokens", 64),
                                 nuv_arg_u32(argc, argv, "--idle-learn-after-sec", 60),
                                 nuv_arg_u32(argc, argv, "--checkpoint-sec", 60),
                                 nuv_arg_value(argc, argv, "--profile", "hybrid"),
                                 nuv_arg_u64(argc, argv, "--cap-bytes", NUV_DEFAULT_CAP_BYTES));
    }
    if (strcmp(command, "run") == 0) {
        if (absent(positional)) return missing_word(command, "script");
        return nuv_v1_run_file(positional);
    }
    *name = "run";
    if (nuv_plat_kind_of(command) == NUV_PLAT_MISSING) return unknown_word(command);
    return nuv_v1_run_file(command);
}

int nuv_main(int argc, char** argv) {
    // Before anything is opened, so that no file takes a closed stream's place.
    nuv_plat_claim_std_streams();
    nuv_plat_quiet_size_limit();
    const char* name = nullptr;
    const int status = dispatch(argc, argv, &name);
    return check_output(name, status);
}
