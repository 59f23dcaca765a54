// Standard output that cannot be written (a full device): whatever ran says
// so on standard error and fails, keeping a failure status of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_support.h"
#include "test_env.h"

// Each case runs the program with its standard output sent to a device whose writes all fail, and
// checks the exit status and the exact text on standard error.
TEST(LostOutput, EveryCommandFailsWhenItsOutputIsLost) {
    if (target_is_windows()) GTEST_SKIP() << "/dev/full is a Linux device";
    scratch_dir dir;
    const ingested in = ingest_into(dir, example_model());
    // The fence script gives run something to print, while the silent one is only a comment and
    // prints nothing.
    const std::string fence = put_file(dir, "fence.nuv", bytes_of("SYNC_FENCE\n"));
    const std::string silent = put_file(dir, "silent.nuv", bytes_of("# nothing to print\n"));
    // The second line's unknown opcode ends the run with status 4.
    const std::string failing = put_file(dir, "failing.nuv", bytes_of("SYNC_FENCE\nnope\n"));
    // Builds the last line of standard error, which repeats the status as rc, for example "nuv:
    // chat: cannot write standard output rc=1".
    auto lost = [](const std::string& name, int status) {
        return "nuv: " + name + ": cannot write standard output rc=" + std::to_string(status) + "\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string stdin_text;
        int status;
        // The whole expected standard error: any earlier message of the command's own comes before
        // the lost-output line.
        std::string err;
    };
    const Case cases[] = {
        {{"--version"}, "", 2, lost("--version", 2)},
        {{"variant", "pulse"}, "", 2, lost("variant", 2)},
        {{fence}, "", 2, lost("run", 2)},
        {{"run", fence}, "", 2, lost("run", 2)},
        {{"chat", in.state, "--max-tokens", "3"}, "", 2, lost("chat", 2)},
        {{"ingest", example_model(), "--out", dir.file("x.nvst"), "--delta", dir.file("x.nvl")}, "", 2,
         lost("ingest", 2)},
        {{"learn", in.state, "--target-steps", "1"}, "", 2, lost("learn", 2)},
        {{"serve", in.state}, "/exit\n", 2, lost("serve", 2)},
        // A failure of another kind keeps its status.
        {{}, "", 1, lost("usage", 1)},
        {{"chat"}, "", 1, "nuv: chat: no state file given rc=1\n" + lost("chat", 1)},
        {{failing}, "", 4, "nuv: parse error line=2 unknown_opcode=nope\n" + lost("run", 4)},
        // Nothing to write, nothing lost.
        {{silent}, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label_of(c.args));
        // The shell's exec redirects the process's standard output before the program starts, and
        // stdin_text is fed to its input, so serve receives /exit.
        run_result r = run_nuv_after("exec >/dev/full", c.args, c.stdin_text);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}
