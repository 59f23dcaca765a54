// The serve command as a user runs it: fed from a file it answers every line
// and never learns; on a terminal left alone it learns in the background and
// makes checkpoints until told to stop.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "command_support.h"
#include "gguf_writer.h"
#include "test_fs.h"
#include "test_proc.h"

namespace {

std::string ready_lines(const ingested& in, const std::string& profile) {
    return "nuv:serve ready state=" + in.state + " arch=llama layers=1 vocab=256 profile=" + profile +
           "\n"
           "nuv:serve background learning is ON; type /exit to quit, /stats for progress.\n"
           "nuv> ";
}

std::string shutdown_line(uint64_t steps, uint64_t nonzero) {
    return "\nnuv:serve shutdown checkpoint steps=" + std::to_string(steps) + " nonzero=" + std::to_string(nonzero) +
           "\n";
}

// What chat prints for a prompt with idle learning off.
std::string chat_answer(const ingested& in, const std::string& prompt, const std::string& max_tokens) {
    run_result r = run_nuv({"chat", in.state, "--prompt", prompt, "--max-tokens", max_tokens,
                            "--idle-learn-after-sec", "0"});
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// Cells of a delta that has learned something: every third cell set.
std::vector<int8_t> learned_cells(void) {
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 0);
    for (uint64_t i = 0; i < cells.size(); i += 3) cells[i] = 2;
    return cells;
}

}  // namespace

TEST(ServeCommand, AnswersLinesFromAFileUntilExitOrItsEnd) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    const std::vector<int8_t> cells = learned_cells();
    ASSERT_EQ(nuv_nvl_save(in.delta.c_str(), cells.data(), cells.size(), 1000), NUV_V1_OK);
    const std::vector<uint8_t> delta_before = read_file(in.delta);
    const uint64_t nonzero = nonzero_of(cells);
    const std::string stats = "nuv:stats learn_steps=1000 virtual_neural_steps=1800000 collapse_ratio=1800x nonzero=" +
                              std::to_string(nonzero) + " cap_used=" + std::to_string(DELTA_FILE_BYTES) +
                              " cap_bytes=1099511627776 checkpoint_sec=60 idle_after=60\n";
    const std::string expected = ready_lines(in, "hybrid") + stats + "nuv> " +
                                 "nuv:serve paused_learning=1 prompt=\"hello\"\n" + chat_answer(in, "hello", "64") +
                                 "nuv> " + shutdown_line(1000, nonzero);
    for (const char* input : {"/stats\nhello\n/exit\n", "/stats\nhello\n", "/stats\nhello", "/stats\nhello\n/exit\nhi\n"}) {
        run_result r = run_nuv({"serve", in.state}, "", input);
        EXPECT_EQ(r.status, 0) << input;
        EXPECT_EQ(r.err, "") << input;
        EXPECT_EQ(r.out, expected) << input;
        // No background tick ran; the shutdown saved the delta as loaded.
        delta_file d = load_delta_file(in.delta);
        EXPECT_EQ(d.steps, 1000u);
        EXPECT_EQ(d.cells, cells);
        EXPECT_EQ(read_file(in.delta), delta_before);
    }
}

TEST(ServeCommand, CommandsAreExactWordsAndOptionsShowInStats) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    run_result r = run_nuv({"serve", in.state, "--profile", "tov-daemon", "--checkpoint-sec", "7",
                            "--idle-learn-after-sec", "9", "--max-tokens", "2", "--cap-bytes", "0"},
                           "", "/stats\r\n/EXIT\n/exit \n\n/stats x\n/exit\r\nhi\n");
    EXPECT_EQ(r.status, 0);
    std::string expected = ready_lines(in, "tov-daemon") +
                           "nuv:stats learn_steps=0 virtual_neural_steps=0 collapse_ratio=60000x nonzero=0 cap_used=" +
                           std::to_string(DELTA_FILE_BYTES) + " cap_bytes=1099511627776 checkpoint_sec=7 idle_after=9\n" +
                           "nuv> ";
    for (const char* prompt : {"/EXIT", "/exit "}) {
        expected += "nuv:serve paused_learning=1 prompt=\"" + std::string(prompt) + "\"\n" +
                    chat_answer(in, prompt, "2") + "nuv> ";
    }
    expected += "nuv> ";   // the empty line
    expected += "nuv:serve paused_learning=1 prompt=\"/stats x\"\n" + chat_answer(in, "/stats x", "2") + "nuv> ";
    expected += shutdown_line(0, 0);
    EXPECT_EQ(r.out, expected);

    // An unknown profile is shown as given and learns with ratio 1.
    r = run_nuv({"serve", in.state, "--profile", "foo"}, "", "/stats\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, ready_lines(in, "foo").size()), ready_lines(in, "foo"));
    EXPECT_NE(r.out.find(" collapse_ratio=1x "), std::string::npos) << r.out;
}

TEST(ServeCommand, RefusalsSayWhyAndTheCapComesBeforeTheModel) {
    scratch_dir dir;
    ASSERT_TRUE(write_file(dir.file("m.gguf"), read_file(example_model())));
    ingested in = ingest_into(dir, dir.file("m.gguf"));
    const std::string cap_line = "nuv: cap exceeded delta_est_bytes=131136 cap_bytes=131135\n";
    run_result r = run_nuv({"serve", dir.file("none.nvst")}, "", "/exit\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nuv: serve: cannot read state file '" + dir.file("none.nvst") + "' rc=2\n");
    // The cap is checked before the model is opened: with the model gone
    // the answer is still 6.
    ASSERT_EQ(remove(dir.file("m.gguf").c_str()), 0);
    r = run_nuv({"serve", in.state, "--cap-bytes", "131135"}, "", "/exit\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cap_line);
    r = run_nuv({"serve", in.state}, "", "/exit\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nuv: serve: cannot read model file '" + dir.file("m.gguf") + "' rc=2\n");
}

TEST(ServeCommand, LearnsInTheBackgroundOnAnIdleTerminal) {
    if (target_is_windows())
        GTEST_SKIP() << "under Wine a pseudo-terminal is no console: keys typed there never reach _kbhit";
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    pty_nuv p = start_nuv_on_pty({"serve", in.state, "--checkpoint-sec", "1", "--profile", "tov-daemon",
                                  "--cap-bytes", "1000000"});
    ASSERT_GT(p.pid, 0);
    const std::string checkpoint = "\nnuv:background-learn checkpoint ";
    EXPECT_TRUE(pty_wait_for(p, checkpoint, 2, 6000)) << p.out;
    pty_type(p, "/stats\n");
    EXPECT_TRUE(pty_wait_for(p, "nuv:stats ", 1, 3000)) << p.out;
    pty_type(p, "/exit\n");
    EXPECT_EQ(pty_finish(p, 5000), 0) << p.out;

    // The terminal echoes what the user types wherever the program's output
    // stands at that moment, even between a line and the prompt after it.
    std::string out = p.out;
    for (const char* typed : {"/stats\n", "/exit\n"}) {
        const size_t echo = out.find(typed);
        ASSERT_NE(echo, std::string::npos) << out;
        out.erase(echo, strlen(typed));
    }
    EXPECT_EQ(out.rfind(ready_lines(in, "tov-daemon"), 0), 0u) << out;
    // Every checkpoint line is complete and followed by the prompt.
    std::vector<uint64_t> steps;
    uint64_t last_idle = 0;
    const size_t typed_at = out.find("nuv:stats ");
    for (size_t at = out.find(checkpoint); at != std::string::npos; at = out.find(checkpoint, at + 1)) {
        size_t end = out.find('\n', at + 1);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(at + 1, end - at - 1);
        SCOPED_TRACE(line);
        EXPECT_EQ(out.substr(end + 1, 5), "nuv> ");
        auto f = fields_of(line);
        const char* keys[] = {"profile", "physical_steps", "virtual_neural_steps", "collapse_ratio", "nonzero",
                              "cap_used", "cap_bytes", "page_bytes", "mode", "idle_for_sec"};
        ASSERT_EQ(f.size(), std::size(keys));
        for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(f[i].first, keys[i]);
        EXPECT_EQ(f[0].second, "tov-daemon");
        const uint64_t n = number(f[1].second);
        EXPECT_EQ(n % 8192, 0u);
        EXPECT_GT(n, 0u);
        EXPECT_EQ(number(f[2].second), n * 60000);
        EXPECT_EQ(f[3].second, "60000x");
        EXPECT_EQ(number(f[5].second), DELTA_FILE_BYTES);
        EXPECT_EQ(f[6].second, "1000000");
        EXPECT_EQ(f[7].second, "16777216");
        EXPECT_EQ(f[8].second, "prune-quality");
        // Idle time grows until the user types.
        const uint64_t idle = number(f[9].second);
        if (at < typed_at) {
            EXPECT_GE(idle, last_idle);
        }
        last_idle = idle;
        if (!steps.empty()) {
            EXPECT_GT(n, steps.back());
        }
        steps.push_back(n);
    }
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(count_of(out, "nuv> nuv:stats learn_steps="), 1) << out;

    // The shutdown saved the counter that the last line shows.
    delta_file d = load_delta_file(in.delta);
    ASSERT_EQ(d.status, NUV_V1_OK);
    EXPECT_GE(d.steps, steps.back());
    EXPECT_EQ(d.steps % 8192, 0u);
    const std::string shutdown = shutdown_line(d.steps, nonzero_of(d.cells));
    ASSERT_GE(out.size(), shutdown.size());
    EXPECT_EQ(out.substr(out.size() - shutdown.size()), shutdown);
    EXPECT_FALSE(file_exists(in.delta + ".pages"));
}

// A background checkpoint that fails is said; the session goes on answering
// and learning, tries again at the next interval, and its exit status tells
// that a checkpoint failed even though the last one and the shutdown saved.
TEST(ServeCommand, AFailedBackgroundCheckpointIsSaidAndTriedAgain) {
    if (target_is_windows()) GTEST_SKIP() << "under Wine a pseudo-terminal is no console";
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    const std::string pages = in.delta + ".pages";
    ASSERT_EQ(mkdir(pages.c_str(), 0755), 0);
    pty_nuv p = start_nuv_on_pty({"serve", in.state, "--checkpoint-sec", "1"});
    ASSERT_GT(p.pid, 0);
    const std::string failed = "nuv: serve: cannot write pages file '" + pages + "' rc=2\n";
    EXPECT_TRUE(pty_wait_for(p, failed, 2, 8000)) << p.out;
    pty_type(p, "/stats\n");
    EXPECT_TRUE(pty_wait_for(p, "nuv:stats learn_steps=", 1, 3000)) << p.out;
    ASSERT_EQ(rmdir(pages.c_str()), 0);
    EXPECT_TRUE(pty_wait_for(p, "\nnuv:background-learn checkpoint ", 1, 5000)) << p.out;
    pty_type(p, "/exit\n");
    EXPECT_EQ(pty_finish(p, 5000), 2) << p.out;
    EXPECT_NE(p.out.find("\nnuv:serve shutdown checkpoint steps="), std::string::npos) << p.out;
    EXPECT_EQ(load_delta_file(in.delta).status, NUV_V1_OK);
}

// On a terminal the input stays in line mode while serve learns: what the
// user erases with Backspace, Ctrl-U or Ctrl-W is gone from the prompt.
TEST(ServeCommand, WhatTheUserErasesAtTheTerminalNeverReachesThePrompt) {
    if (target_is_windows()) GTEST_SKIP() << "under Wine a pseudo-terminal is no console";
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    pty_nuv p = start_nuv_on_pty({"serve", in.state, "--max-tokens", "1"});
    ASSERT_GT(p.pid, 0);
    ASSERT_TRUE(pty_wait_for(p, "nuv> ", 1, 5000)) << p.out;
    struct Case {
        const char* typed;   // then a pause of a few background ticks
        const char* edits;
        const char* prompt;
    } cases[] = {
        {"typo", "\x7f\x7f\x7f\x7fhi\n", "hi"},
        {"junk line", "\x15yo\n", "yo"},
        {"one two", "\x17three\n", "one three"},
    };
    int answered = 0;
    for (const Case& c : cases) {
        pty_type(p, c.typed);
        usleep(600 * 1000);
        pty_type(p, c.edits);
        const std::string line = std::string("nuv:serve paused_learning=1 prompt=\"") + c.prompt + "\"\n";
        EXPECT_TRUE(pty_wait_for(p, line, 1, 5000)) << p.out;
        EXPECT_EQ(count_of(p.out, "paused_learning=1"), ++answered) << p.out;
    }
    pty_type(p, "/exit\n");
    EXPECT_EQ(pty_finish(p, 5000), 0) << p.out;
}

// Standard streams closed at start are the null device: serve without
// input ends at once, as at the end of input, instead of reading a file
// that the program opened in their place; the other streams' output is
// simply lost.
TEST(ServeCommand, ClosedStandardStreamsActAsTheNullDevice) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    struct Case {
        std::vector<std::string> args;
        const char* redirect;
        int status;
        std::string out;
    } cases[] = {
        // Wine hands a closed descriptor over as a handle that refuses every
        // read or write and that the program cannot tell from a working one:
        // the input fails and the output is lost there, which fails the run.
        {{"serve", in.state}, "<&-", target_is_windows() ? 2 : 0, ready_lines(in, "hybrid") + shutdown_line(0, 0)},
        {{"chat", in.state, "--max-tokens", "2"}, ">&-", target_is_windows() ? 2 : 0, ""},
        {{"chat", dir.file("none.nvst")}, "2>&-", 2, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"/bin/sh", "-c", std::string("exec \"$@\" ") + c.redirect, "sh"};
        std::vector<std::string> line = nuv_command_line(c.args);
        argv.insert(argv.end(), line.begin(), line.end());
        run_result r = run_argv(argv);
        EXPECT_EQ(r.status, c.status) << c.redirect;
        EXPECT_EQ(r.out, c.out) << c.redirect;
    }
    EXPECT_EQ(load_delta_file(in.delta).steps, 1u);   // the chat without output still learned
}

// The shutdown save that fails still shows its line, then says why, and
// its status is the save's.
TEST(ServeCommand, AFailedShutdownSaveIsSaid) {
    if (target_is_windows()) GTEST_SKIP() << "no file-size limit on Windows";
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 100; exec \"$@\"", "sh"};
    const std::vector<std::string> line = nuv_command_line({"serve", in.state});
    argv.insert(argv.end(), line.begin(), line.end());
    run_result r = run_argv(argv, "", "/exit\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, ready_lines(in, "hybrid") + shutdown_line(0, 0));
    EXPECT_EQ(r.err, "nuv: serve: cannot write '" + in.delta + "': it would pass the largest file this process or "
                     "its file system allows; raise the limit (ulimit -f) or free some room\n"
                     "nuv: serve: cannot save delta file '" + in.delta + "' rc=2\n");
}

// A name in the way of its saves is found before serve learns: it answers,
// learns nothing, says so once, and leaves the delta file as it was.
TEST(ServeCommand, ANameInItsSavesWayIsFoundAtTheStart) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    ASSERT_EQ(mkdir((in.delta + ".tmp").c_str(), 0755), 0);
    const std::vector<uint8_t> before = read_file(in.delta);
    run_result r = run_nuv({"serve", in.state}, "", "/exit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ready_lines(in, "hybrid") + shutdown_line(0, 0));
    EXPECT_EQ(r.err, "nuv: serve: may not write '" + in.delta + "': '" + in.delta +
                         ".tmp' is no regular file, which its saves never replace; this command learns nothing\n");
    EXPECT_EQ(read_file(in.delta), before);
}

// Input that cannot be read is no end of input: serve says so, saves as at
// the end of its input, and its status says that the session failed.
TEST(ServeCommand, AnInputThatFailsToReadIsSaid) {
    if (target_is_windows()) GTEST_SKIP() << "a directory cannot be standard input on Windows";
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" < .", "sh"};
    std::vector<std::string> line = nuv_command_line({"serve", in.state});
    argv.insert(argv.end(), line.begin(), line.end());
    run_result r = run_argv(argv, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, ready_lines(in, "hybrid") + shutdown_line(0, 0));
    EXPECT_EQ(r.err, "nuv: serve: cannot read standard input rc=2\n");
    EXPECT_EQ(load_delta_file(in.delta).status, NUV_V1_OK);
}
