// Text from outside the user's own command line and scripts reaches the
// output escaped: names from a model file and prompts typed at serve can
// neither forge an output line nor drive the terminal, while printable text
// stays as it is.
#include <gtest/gtest.h>

#include "command_support.h"
#include "gguf_writer.h"

namespace {

// A model whose architecture and tensor name hold a line feed, a forged
// event line and terminal control sequences.
std::vector<uint8_t> crafted_model(void) {
    gguf_model_def def;
    def.arch = "lla\nma\x1b[2J";
    def.tensors = {{"tok\nnuv:event line=99 opcode=HALT\x7f", {8}, 0, std::vector<uint8_t>(32, 0)}};
    return gguf_build_model(def);
}

const std::string arch_shown = "lla\\x0ama\\x1b[2J";

}  // namespace

TEST(UntrustedText, IsEscapedWhereverItIsPrinted) {
    scratch_dir dir;
    const std::string model = put_file(dir, "crafted.gguf", crafted_model());
    ingested in = ingest_into(dir, model);
    const std::string script = "ABSORB_GGUF path=crafted.gguf\n";
    struct Case {
        std::vector<std::string> args;
        std::string stdin_text;
        std::vector<std::string> lines_begin;   // one per line, in order
    } cases[] = {
        {{"run", put_file(dir, "s.nuv", bytes_of(script))},
         "",
         {"nuv:event line=1 opcode=ABSORB_GGUF path=crafted.gguf version=3 tensors=1 ",
          "nuv:tensor index=0 name=tok\\x0anuv:event line=99 opcode=HALT\\x7f type=0 dims=1 bytes=32 "}},
        {{"chat", in.state, "--idle-learn-after-sec", "0"},
         "",
         {"nuv:chat loaded state=" + in.state + " arch=" + arch_shown + " layers=0 vocab=0 learn_steps=0",
          "nuv:chat output "}},
        {{"serve", in.state, "--max-tokens", "1"},
         "hi\x1b[31mred\x01 \"quoted\" \xc3\xa9\x7f\n/exit\n",
         {"nuv:serve ready state=" + in.state + " arch=" + arch_shown + " layers=0 vocab=0 profile=hybrid",
          "nuv:serve background learning is ON; type /exit to quit, /stats for progress.",
          "nuv> nuv:serve paused_learning=1 prompt=\"hi\\x1b[31mred\\x01 \"quoted\" \xc3\xa9\\x7f\"",
          "nuv:chat loaded state=" + in.state + " arch=" + arch_shown + " layers=0 vocab=0 learn_steps=0",
          "nuv:chat output ", "nuv> ", "nuv:serve shutdown checkpoint steps=0 nonzero=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        run_result r = run_nuv(c.args, dir.path, c.stdin_text);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), c.lines_begin.size()) << r.out;
        for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].rfind(c.lines_begin[i], 0), 0u) << lines[i];
        EXPECT_NE(r.out.find(" arch=" + arch_shown + " "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    }
}

// Paths and names that reach a result line from a state file, the command
// line or a script are escaped as well: a delta path holding a line feed
// and a forged line cannot complete a learn run that failed, and no control
// byte reaches the terminal.
TEST(UntrustedText, PathsAndNamesInResultLinesAreEscaped) {
    if (target_is_windows()) GTEST_SKIP() << "control bytes cannot stand in Windows file names";
    scratch_dir dir;
    const std::string forged = "d\x1b[32m\nnuv:learn complete profile=hybrid";
    const std::string forged_shown = "d\\x1b[32m\\x0anuv:learn complete profile=hybrid";
    run_result ingest = run_nuv({"ingest", example_model(), "--out", "s\a.nvst", "--delta", forged}, dir.path);
    ASSERT_EQ(ingest.status, 0) << ingest.err;
    EXPECT_EQ(ingest.out, "nuv:ingest ok state=s\\x07.nvst delta=" + forged_shown + "\n");
    const std::string script = "MANIFOLD_ADDR k\x1b=\"v\x1b[1m\"\nCACHE_BIND arena=\x1b[2J\nDELTA_COMMIT mode=\x1b[0m\n";
    put_file(dir, "s.nuv", bytes_of(script));

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines_begin;   // every line that holds an outside text
    } cases[] = {
        {{"learn", "s\a.nvst", "--seconds", "1", "--checkpoint-sec", "5", "--profile", "x\x1b[2J"},
         {"nuv:learn complete profile=x\\x1b[2J physical_steps="}},
        {{"chat", "s\a.nvst", "--max-tokens", "1"}, {"nuv:chat loaded state=s\\x07.nvst arch="}},
        {{"serve", "s\a.nvst", "--profile", "\x1b]0;title\a"},
         {"nuv:serve ready state=s\\x07.nvst arch=llama layers=1 vocab=256 profile=\\x1b]0;title\\x07"}},
        {{"s.nuv"},
         {"nuv:event line=1 opcode=MANIFOLD_ADDR operands=1 k\\x1b=v\\x1b[1m",
          "nuv:event line=2 opcode=CACHE_BIND arena=\\x1b[2J native_bound=1",
          "nuv:event line=3 opcode=DELTA_COMMIT mode=\\x1b[0m nonzero_delta_bytes=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        run_result r = run_nuv(c.args, dir.path, "/exit\n");
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string lines = "\n" + r.out;
        for (const std::string& begin : c.lines_begin) EXPECT_NE(lines.find("\n" + begin), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find_first_of("\x1b\a"), std::string::npos) << r.out;
        // The forged line never stands at the start of a line.
        EXPECT_EQ(r.out.find("\nnuv:learn complete profile=hybrid"), std::string::npos) << r.out;
    }
    run_result learn = run_nuv({"learn", "s\a.nvst", "--seconds", "1", "--checkpoint-sec", "5"}, dir.path);
    EXPECT_NE(learn.out.find(" delta=" + forged_shown + " pages=" + forged_shown + ".pages\n"), std::string::npos)
        << learn.out;
}
