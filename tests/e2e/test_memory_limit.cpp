// The program under a limit on its address space, as `ulimit -v` sets one:
// at every limit at which it starts at all, each command gives its usual
// status or says that memory ran out; none dies of a signal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_support.h"
#include "test_env.h"

#if defined(__SANITIZE_ADDRESS__)
#define NUV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUV_UNDER_ASAN 1
#endif
#endif
#ifndef NUV_UNDER_ASAN
#define NUV_UNDER_ASAN 0
#endif

namespace {

struct limited_command {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    int status;   // without a limit
    bool answered_normally = false;
    bool ran_out = false;
};

// Limits in KiB: fine steps where the libraries, then the 16 MiB stack,
// then the records and the model stop fitting; coarse ones above.
std::vector<uint64_t> limits_kib(void) {
    std::vector<uint64_t> v;
    for (uint64_t k = 2048; k <= 40960; k += 1024) v.push_back(k);
    for (uint64_t k = 49152; k <= 131072; k += 16384) v.push_back(k);
    return v;
}

}  // namespace

TEST(MemoryLimit, EveryCommandAnswersAtEveryLimit) {
    if (target_is_windows()) GTEST_SKIP() << "ulimit -v limits a POSIX process";
    if (NUV_UNDER_ASAN) GTEST_SKIP() << "the sanitizer needs more address space than the limits leave";
    scratch_dir dir;
    const std::string model = example_model();
    const ingested in = ingest_into(dir, model);
    const std::string text = "ABSORB_GGUF path=" + model +
                             "\nPULSE\nLEARN_CYCLE mode=start\nINFER_CHAT prompt=hi max_tokens=3\n"
                             "DELTA_COMMIT path=" + dir.file("script.nvl") + "\nHALT\n";
    const std::string script = put_file(dir, "all.nuv", bytes_of(text));

    // The bare program first: where it cannot answer, the program does not
    // start at all (the loader cannot map its libraries) and nothing is asked.
    limited_command commands[] = {
        {"usage", {}, "", 1},
        {"--version", {"--version"}, "", 0},
        {"variant", {"variant", "pulse"}, "", 0},
        {"script", {script}, "", 0},
        {"ingest", {"ingest", model, "--out", dir.file("i.nvst"), "--delta", dir.file("i.nvl")}, "", 0},
        {"learn", {"learn", in.state, "--target-steps", "1"}, "", 0},
        {"chat", {"chat", in.state, "--max-tokens", "3"}, "", 0},
        {"serve", {"serve", in.state, "--max-tokens", "3"}, "/stats\nhi\n/exit\n", 0},
    };
    for (uint64_t kib : limits_kib()) {
        const std::string limit = "ulimit -v " + std::to_string(kib);
        for (limited_command& c : commands) {
            SCOPED_TRACE(limit + " / " + c.name);
            run_result r = run_nuv_after(limit, c.args, c.stdin_text);
            if (&c == &commands[0] && r.status != c.status && r.status != 99) break;
            if (r.status == c.status) {
                c.answered_normally = true;
                continue;
            }
            // 99 when memory runs out; 2 when the model's mapping is refused.
            EXPECT_TRUE(r.status == 99 || r.status == 2) << r.status << "\n" << r.err;
            std::vector<std::string> lines = split_lines(r.err);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("nuv: ", 0), 0u) << lines.back();
            EXPECT_TRUE(lines.back().ends_with(" rc=" + std::to_string(r.status))) << lines.back();
            if (r.status == 99) {
                EXPECT_NE(lines.back().find(": out of memory rc=99"), std::string::npos) << lines.back();
                c.ran_out = true;
            }
        }
    }
    // The sweep reached both sides of every command.
    for (const limited_command& c : commands) {
        EXPECT_TRUE(c.answered_normally) << c.name;
        EXPECT_TRUE(c.ran_out) << c.name;
    }
}
