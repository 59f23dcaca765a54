// The command line as a user drives it: usage, version, variants and the
// dispatch of command words.
#include <gtest/gtest.h>

#include "command_support.h"
#include "nuv/nuv_v1.h"
#include "test_env.h"

// The usage text goes to stdout: every case below that shows it expects it in out, with any reason
// in err.
static const char* const kUsage =
    "Nuvaric native runner\n"
    "Usage:\n"
    "  nuv --version\n"
    "  nuv variant <kernel>\n"
    "  nuv ingest <model.gguf> --out <model.nvst> --delta <model.nvl>\n"
    "  nuv learn <model.nvst> [--seconds N] [--checkpoint-sec N] [--profile "
    "tov-daemon|hybrid|tov-fast|tov-max|tov-edge|tov-sweet|tov-100k|cpu-quality] [--target-steps N] "
    "[--cap-bytes N]\n"
    "  nuv chat <model.nvst> [--prompt \"...\"] [--max-tokens N] [--idle-learn-after-sec N]\n"
    "  nuv serve <model.nvst> [--max-tokens N] [--idle-learn-after-sec N] [--checkpoint-sec N] "
    "[--profile tov-daemon|hybrid|tov-fast|tov-max|tov-edge|tov-sweet|tov-100k|cpu-quality] "
    "[--cap-bytes N]\n"
    "  nuv run <file.nuv>\n"
    "  nuv <file.nuv>\n";

struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST(Cli, CommandWordsAnswerAndMissingOperandsShowTheUsage) {
    // The pulse variant is asked of the library after init, so the expected line follows whatever
    // the library picks on this machine.
    nuv_v1_init();
    const std::string pulse = std::string(nuv_v1_active_variant("pulse")) + "\n";
    scratch_dir dir;
    // Status 0 is an answer. Status 1 is a missing operand or a lone empty word. Status 2 is a
    // word that names neither a command nor a readable script. The variant command answers
    // native_stub with status 0 for unknown and empty components, --version ignores extra words,
    // and a directory given as a script prints no usage.
    const CliCase cases[] = {
        {{}, 1, kUsage, ""},
        {{"--version"}, 0, "0.4.0-phase4\n", ""},
        {{"--version", "extra", "args"}, 0, "0.4.0-phase4\n", ""},
        {{"variant"}, 1, kUsage, "nuv: variant: no component word given rc=1\n"},
        {{"variant", "opcode_dispatch"}, 0, "direct_function_pointer\n", ""},
        {{"variant", "pulse"}, 0, pulse, ""},
        {{"variant", "gguf"}, 0, "native_mmap\n", ""},
        {{"variant", "learn"}, 0, "sidecar_delta_phase4\n", ""},
        {{"variant", "chat"}, 0, "native_control_loop_phase4\n", ""},
        {{"variant", "whatever"}, 0, "native_stub\n", ""},
        {{"variant", ""}, 0, "native_stub\n", ""},
        {{"run"}, 1, kUsage, "nuv: run: no script given rc=1\n"},
        {{"ingest"}, 1, kUsage, "nuv: ingest: no model file given rc=1\n"},
        {{"learn"}, 1, kUsage, "nuv: learn: no state file given rc=1\n"},
        {{"chat"}, 1, kUsage, "nuv: chat: no state file given rc=1\n"},
        {{"serve"}, 1, kUsage, "nuv: serve: no state file given rc=1\n"},
        // An empty word is no word.
        {{"ingest", ""}, 1, kUsage, "nuv: ingest: no model file given rc=1\n"},
        {{"learn", "", "--seconds", "1"}, 1, kUsage, "nuv: learn: no state file given rc=1\n"},
        {{"run", ""}, 1, kUsage, "nuv: run: no script given rc=1\n"},
        // Anything else is a script path; one that names nothing is most
        // likely a mistyped command.
        {{"lern", "s.nvst"}, 2, kUsage, "nuv: no command or script named 'lern'\n"},
        {{"--help"}, 2, kUsage, "nuv: no command or script named '--help'\n"},
        {{"-h"}, 2, kUsage, "nuv: no command or script named '-h'\n"},
        {{""}, 1, kUsage, "nuv: no command or script named ''\n"},
        {{"run", "/nonexistent/x.nuv"}, 2, "", "nuv: run: cannot read script '/nonexistent/x.nuv' rc=2\n"},
        {{"run", dir.path}, 2, "", "nuv: run: cannot read script '" + dir.path + "' rc=2\n"},
        {{dir.path}, 2, "", "nuv: run: cannot read script '" + dir.path + "' rc=2\n"},
    };
    for (const CliCase& c : cases) {
        // label_of turns each case's words into a trace such as [variant][pulse], so a failure
        // shows which command line broke.
        SCOPED_TRACE(label_of(c.args));
        run_result r = run_nuv(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}
