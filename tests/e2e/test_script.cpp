// Scripts run end to end: the run loop's line counting, comments, parse
// errors and statuses, and the plain statements' event lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gguf_writer.h"
#include "test_env.h"

struct ScriptCase {
    const char* name;
    std::string script;
    int status;
    std::string out;
    std::string err;
};

static std::string bytes_of(std::string s) { return s; }

static void run_cases(const std::vector<ScriptCase>& cases) {
    scratch_dir dir;
    for (const ScriptCase& c : cases) {
        std::string path = dir.file(std::string(c.name) + ".nuv");
        ASSERT_TRUE(write_file(path, std::vector<uint8_t>(c.script.begin(), c.script.end())));
        run_result r = run_nuv({path});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        run_result via_run = run_nuv({"run", path});
        EXPECT_EQ(via_run.status, r.status) << c.name;
        EXPECT_EQ(via_run.out, r.out) << c.name;
        EXPECT_EQ(via_run.err, r.err) << c.name;
    }
}

// Blank and comment lines count, CR LF and a missing last line feed are
// ordinary line ends, quotes keep a "#", and nothing after HALT, nor after
// a NUL on its line, is read.
TEST(Script, StatementsRunWithTheirLineNumbersUntilHaltOrTheEnd) {
    run_cases({
        {"empty", "", 0, "", ""},
        {"halt_only", "HALT\n", 0, "nuv:event line=1 opcode=HALT operands=0\n", ""},
        {"counted_blank_and_comments", "# one\n\n   # three\nMANIFOLD_ADDR a=1\n", 0,
         "nuv:event line=4 opcode=MANIFOLD_ADDR operands=1 a=1\n", ""},
        {"crlf_and_trailing_comment", "MANIFOLD_ADDR a=1 # note\r\nSYNC_FENCE\r\n", 0,
         "nuv:event line=1 opcode=MANIFOLD_ADDR operands=1 a=1\n"
         "nuv:event line=2 opcode=SYNC_FENCE scope=native learn_steps=0\n",
         ""},
        {"quoted_hash", "MANIFOLD_ADDR p=\"a # b\" q=\"x\"r=2\n", 0,
         "nuv:event line=1 opcode=MANIFOLD_ADDR operands=3 p=a # b q=x r=2\n", ""},
        {"tabs", "\tMANIFOLD_ADDR\ta=1\tb=2\n", 0,
         "nuv:event line=1 opcode=MANIFOLD_ADDR operands=2 a=1 b=2\n", ""},
        {"no_final_newline", "HALT x=1", 0, "nuv:event line=1 opcode=HALT operands=1 x=1\n", ""},
        {"after_halt_nothing_is_read", "HALT\nnot_an_opcode\n", 0,
         "nuv:event line=1 opcode=HALT operands=0\n", ""},
        {"nul_ends_the_read", bytes_of(std::string("HALT a=1\0 b=2\n", 14)), 0,
         "nuv:event line=1 opcode=HALT operands=1 a=1\n", ""},
    });
}

// An unknown word stops the run with status 4, a word past 63 bytes with
// 3, and operands that do not parse with 5; what ran before stays printed.
TEST(Script, ParseErrorsStopTheRunWithTheirStatus) {
    const std::string w63(63, 'W'), w64(64, 'W');
    run_cases({
        {"lower_case_opcode", "SYNC_FENCE\nhalt\nHALT\n", 4,
         "nuv:event line=1 opcode=SYNC_FENCE scope=native learn_steps=0\n",
         "nuv: parse error line=2 unknown_opcode=halt\n"},
        {"comma_glued", "HALT,\n", 4, "", "nuv: parse error line=1 unknown_opcode=HALT,\n"},
        {"word_63", w63 + "\n", 4, "", "nuv: parse error line=1 unknown_opcode=" + w63 + "\n"},
        {"word_64", w64 + "\n", 3, "", "nuv: parse error line=1 opcode word longer than 63 bytes rc=3\n"},
        {"operand_error", "MANIFOLD_ADDR a= 1\nHALT\n", 5, "",
         "nuv: parse error line=1 opcode=MANIFOLD_ADDR operands\n"},
        {"unclosed_quote", "HALT a=\"open\n", 5, "", "nuv: parse error line=1 opcode=HALT operands\n"},
        {"utf8_bom", "\xEF\xBB\xBFHALT\n", 4, "",
         "nuv: parse error line=1 unknown_opcode=\xEF\xBB\xBFHALT\n"},
    });
}

// Only white space splits the opcode word, so every other control byte can
// reach the unknown-word line; there it is written as \xNN, so a script
// cannot erase or forge the line on a terminal. White space ends the word
// and a NUL ends the line's text, so neither is ever in it.
TEST(Script, ControlBytesInAnUnknownWordAreEscaped) {
    auto unknown = [](const std::string& shown) { return "nuv: parse error line=2 unknown_opcode=" + shown + "\n"; };
    const std::string fence = "nuv:event line=1 opcode=SYNC_FENCE scope=native learn_steps=0\n";
    run_cases({
        {"esc_erases_the_line", "SYNC_FENCE\nFOO\x1b[1G\x1b[2Knuv:event\n", 4, fence,
         unknown("FOO\\x1b[1G\\x1b[2Knuv:event")},
        {"bel", "SYNC_FENCE\nA\aB\n", 4, fence, unknown("A\\x07B")},
        {"backspace", "SYNC_FENCE\nHALTX\b\n", 4, fence, unknown("HALTX\\x08")},
        {"del", "SYNC_FENCE\nHALT\x7f\n", 4, fence, unknown("HALT\\x7f")},
        {"first_and_last_below_space", "SYNC_FENCE\n\x01W\x1f\n", 4, fence, unknown("\\x01W\\x1f")},
        {"vertical_tab_splits", "SYNC_FENCE\nBAD\v\x1b\n", 4, fence, unknown("BAD")},
        {"form_feed_splits", "SYNC_FENCE\nBAD\f\x1b\n", 4, fence, unknown("BAD")},
        {"carriage_return_splits", "SYNC_FENCE\nBAD\r\x1b\n", 4, fence, unknown("BAD")},
        {"nul_ends_the_text", "SYNC_FENCE\n" + bytes_of(std::string("BAD\0\x1b\n", 6)), 4, fence,
         unknown("BAD")},
        {"utf8_unchanged", "SYNC_FENCE\nW\xc3\xa9\n", 4, fence, unknown("W\xc3\xa9")},
    });
}

TEST(Script, LongLinesAreReadInPieces) {
    // 3000 bytes: a 2047-byte piece (a valid statement padded with blanks)
    // and the rest, which is a line of its own.
    std::string first = "MANIFOLD_ADDR a=1" + std::string(2047 - 17, ' ');
    std::string line3000 = first + "b=2" + std::string(3000 - 2047 - 3, ' ');
    // A line of exactly 2047 bytes and its line feed: the feed is a second,
    // empty read, so every later line number is one more.
    std::string line2047 = "SYNC_FENCE" + std::string(2047 - 10, ' ');
    run_cases({
        {"line_3000", line3000 + "\nHALT\n", 4,
         "nuv:event line=1 opcode=MANIFOLD_ADDR operands=1 a=1\n",
         "nuv: parse error line=2 unknown_opcode=b=2\n"},
        {"line_2047", line2047 + "\nHALT\n", 0,
         "nuv:event line=1 opcode=SYNC_FENCE scope=native learn_steps=0\n"
         "nuv:event line=3 opcode=HALT operands=0\n",
         ""},
    });
}

TEST(Script, AReadErrorIsAFailureNotTheEnd) {
    if (target_is_windows()) GTEST_SKIP() << "/proc is Linux's";
    // Every read of this file fails (EIO at offset 0).
    const std::string unreadable = "/proc/self/mem";
    for (const std::vector<std::string>& args : {std::vector<std::string>{unreadable},
                                                 std::vector<std::string>{"run", unreadable}}) {
        SCOPED_TRACE(args.size() == 1 ? "the script as the first word" : "the script after run");
        run_result r = run_nuv(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nuv: run: cannot read script '" + unreadable + "' rc=2\n");
    }
}
