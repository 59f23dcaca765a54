// Each line on standard error goes out whole in one write, so that the
// lines of commands that share a delta file and its error file never mix
// mid-line; a line longer than any buffer still goes out whole, in order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <numeric>
#include <regex>

#include "command_support.h"
#include "gguf_writer.h"
#include "nuv/nuv_state.h"
#include "nuv/nuv_text.h"
#include "users_support.h"

namespace {

// Ingests the example model in dir under names relative to it, so that the
// commands run there print them as they are.
void ingest_here(const scratch_dir& dir, const std::string& delta) {
    // Runs in dir.path, so the relative names "m.nvst" and the delta land in dir and reach the
    // messages as written. The ASSERT returns only from this helper, so callers check it with
    // ASSERT_NO_FATAL_FAILURE.
    run_result r = run_argv(nuv_command_line({"ingest", example_model(), "--out", "m.nvst", "--delta", delta}),
                            dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
}

// The sizes of the writes to descriptor 2 in a trace made with "-s 0".
std::vector<size_t> error_writes(const std::string& trace) {
    // With "-s 0" strace prints each buffer as an empty string, with "..." after it when bytes
    // were cut, so a line such as `write(2, ""..., 57) = 57` yields the requested count 57;
    // regex_search also skips the pid prefix that "-f" adds.
    static const std::regex write_call(R"(write\(2, ""(?:\.\.\.)?, (\d+))");
    std::vector<size_t> sizes;
    // Sizes come out in the trace's order, which is the order the writes were made.
    for (const std::string& line : split_lines(text_of(read_file(trace)))) {
        std::smatch m;
        if (std::regex_search(line, m, write_call)) sizes.push_back(std::stoul(m[1].str()));
    }
    return sizes;
}

// Lengths include the newline, so "ab\nc\n" gives {3, 2}; text after the last newline is not
// counted.
std::vector<size_t> line_lengths(const std::string& text) {
    std::vector<size_t> lengths;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lengths.push_back(end + 1 - start);
    return lengths;
}

// Builds the escaped form the program prints, where each byte of a name stands as a four-character
// escape such as "\x01".
std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++) out += piece;
    return out;
}

}  // namespace

TEST(ErrorLines, EachGoesOutInOneWrite) {
    if (target_is_windows()) GTEST_SKIP() << "strace follows Linux processes only";
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is needed to count the writes";
    // The escape byte in the delta's name must come back escaped as "\x1b" in every expected line
    // below.
    const std::string esc_delta = "m\x1b.nvl";
    const std::string long_name(NUV_OUT_LINE_BYTES / 2, '\x01');   // shown twice as long as the room
    // one_write_per_line is false only for the line longer than the program's buffer, which may go
    // out in pieces.
    struct Case {
        const char* name;
        std::function<void(const scratch_dir&)> prepare;
        std::vector<std::string> tracer;   // more strace options; a trace set given here replaces "write"
        std::vector<std::string> args;
        int status;
        std::string err;
        bool one_write_per_line;
    } cases[] = {
        {"a state file that cannot be read", nullptr, {}, {"learn", "missing.nvst"}, 2,
         "nuv: learn: cannot read state file 'missing.nvst' rc=2\n", true},
        {"a damaged delta file, kept aside",
         [&](const scratch_dir& dir) {
             // The delta is named with the escape byte and written in dir, so the messages show it
             // as a relative name.
             ingest_here(dir, esc_delta);
             put_delta(dir.file(esc_delta), 500, -7);
             std::vector<uint8_t> bytes = read_file(dir.file(esc_delta));
             // Flipping one bit in byte 100 damages the file while keeping its length; the
             // expected line says it is kept aside as ".damaged" and the command still exits 0.
             bytes[100] ^= 1;
             ASSERT_TRUE(write_file(dir.file(esc_delta), bytes));
         },
         {}, {"chat", "m.nvst", "--max-tokens", "1"}, 0,
         "nuv: chat: damaged delta file 'm\\x1b.nvl' rc=3; kept as 'm\\x1b.nvl.damaged', continuing from "
         "'m\\x1b.nvl.prev' learn_steps=0\n",
         true},
        {"a damaged delta file under a script's commit",
         [](const scratch_dir& dir) {
             put_delta(dir.file("d.nvl"), 500, 2);
             put_delta(dir.file("d.nvl"), 700, 3);
             std::vector<uint8_t> bytes = read_file(dir.file("d.nvl"));
             // Cutting the file to 1000 bytes leaves a damaged delta that the script's commit
             // reports.
             bytes.resize(1000);
             ASSERT_TRUE(write_file(dir.file("d.nvl"), bytes));
             put_file(dir, "s.nuv",
                      bytes_of("LEARN_CYCLE mode=start persist=d.nvl\nDELTA_COMMIT mode=persist target=d.nvl\n"));
         },
         {}, {"run", "s.nuv"}, 0, "nuv: DELTA_COMMIT: damaged delta file 'd.nvl' rc=3; kept as 'd.nvl.damaged'\n",
         true},
        {"a name in a save's way, found before learning",
         [](const scratch_dir& dir) {
             ingest_here(dir, "m.nvl");
             // A directory where the save's temporary goes makes chat refuse to learn before it
             // starts, yet still exit 0.
             ASSERT_EQ(mkdir(dir.file("m.nvl.tmp").c_str(), 0755), 0);
         },
         {}, {"chat", "m.nvst", "--max-tokens", "1"}, 0,
         "nuv: chat: may not write 'm.nvl': 'm.nvl.tmp' is no regular file, which its saves never replace; this "
         "command learns nothing\n",
         true},
        {"a save whose lock is refused, in two lines",
         [](const scratch_dir& dir) { ingest_here(dir, "m.nvl"); },
         {"-E", no_locks_environment()[0], "-E", no_locks_environment()[1]}, {"chat", "m.nvst", "--max-tokens", "1"}, 2,
         "nuv: chat: cannot hold 'm.nvl.tmp': its file system refused the lock\n"
         "nuv: chat: cannot save delta file 'm.nvl' rc=2; 1 learned step not saved\n",
         true},
        {"an unknown opcode with a control byte",
         [](const scratch_dir& dir) { put_file(dir, "s.nuv", bytes_of("BAD\x1bX a=1\n")); }, {},
         {"run", "s.nuv"}, 4, "nuv: parse error line=1 unknown_opcode=BAD\\x1bX\n", true},
        {"a model that cannot be absorbed",
         [](const scratch_dir& dir) { put_file(dir, "s.nuv", bytes_of("ABSORB_GGUF path=no\x01pe.gguf\n")); }, {},
         {"run", "s.nuv"}, 2, "nuv: ABSORB_GGUF failed path=no\\x01pe.gguf rc=2\n", true},
        {"a commit over the absorbed model",
         [](const scratch_dir& dir) {
             // The model's name carries a control byte, and the script then names the same file as
             // the commit's target, which is refused with rc=1.
             put_file(dir, "m\x01.gguf", read_file(example_model()));
             put_file(dir, "s.nuv",
                      bytes_of("ABSORB_GGUF path=m\x01.gguf\nDELTA_COMMIT mode=persist target=m\x01.gguf\n"));
         },
         {}, {"run", "s.nuv"}, 1,
         "nuv: DELTA_COMMIT failed line=2 target=m\\x01.gguf rc=1; its save would write the absorbed model file\n",
         true},
        {"an unknown first word", nullptr, {}, {"frobnicate"}, 2, "nuv: no command or script named 'frobnicate'\n",
         true},
        {"an ingest refusal", nullptr, {}, {"ingest", example_model(), "--out", "s.nvst", "--delta", "d.nvl.tmp"}, 1,
         "nuv: ingest: the delta file is named as another delta file's companion rc=1\n", true},
        {"a line longer than any buffer", nullptr, {}, {"learn", long_name}, 2,
         "nuv: learn: cannot read state file '" + repeated("\\x01", long_name.size()) + "' rc=2\n", false},
    };
    // Each case prepares its own directory, runs the program under strace and compares the exit
    // status, the whole error text and the sizes of the writes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace is written into a second scratch directory, apart from the one the command
        // runs in.
        scratch_dir dir, traces;
        if (c.prepare) {
            // The ASSERTs inside prepare return only from the lambda, so their failure must be
            // checked here to stop the case.
            ASSERT_NO_FATAL_FAILURE(c.prepare(dir));
        }
        const std::string trace = traces.file("writes");
        // A leak checker cannot work under a tracer, and is not asked to.
        std::vector<std::string> argv = {"strace", "-f", "-qq", "-s", "0", "-o", trace, "-E",
                                         "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=write", "-e", "signal=none"};
        // The case's options come after "-e trace=write", so a later trace set replaces it and its
        // "-E" entries set the traced program's environment.
        argv.insert(argv.end(), c.tracer.begin(), c.tracer.end());
        const std::vector<std::string> line = nuv_command_line(c.args);
        argv.insert(argv.end(), line.begin(), line.end());
        run_result r = run_argv(argv, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const std::vector<size_t> writes = error_writes(trace);
        if (c.one_write_per_line) {
            // One write per line means the list of write sizes equals the list of line lengths,
            // element by element.
            EXPECT_EQ(writes, line_lengths(r.err));
        } else {
            // The long line may take several writes; their bytes must add up to exactly the error
            // text, which was already compared whole above.
            EXPECT_EQ(std::accumulate(writes.begin(), writes.end(), size_t{0}), r.err.size());
        }
    }
}

// A read or write the system refuses says why, in a line of its own before
// the failure line: a loop of links on a path, for every file a command
// reads, and a file system mounted read-only, root included, wherever it is
// met.
TEST(ErrorLines, WhatTheSystemRefusesSaysWhy) {
    if (target_is_windows()) GTEST_SKIP() << "links and mounts as Linux makes them";
    // Each read case expects this reason line, then the command's own failure line.
    const std::string loop = ": the links on its path lead round in a loop; mend them\n";
    const std::string read_only = ": its file system is read-only";
    struct Case {
        const char* name;
        bool read_only_mount;   // the directory the command runs in, mounted read-only for it
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"chat, its delta's directory a loop", false, {"chat", "m.nvst", "--max-tokens", "1"}, 2,
         "nuv: chat: cannot read 'lp/d.nvl'" + loop + "nuv: chat: cannot read delta file 'lp/d.nvl' rc=2\n"},
        {"learn, its delta's directory a loop", false, {"learn", "m.nvst", "--seconds", "1"}, 2,
         "nuv: learn: cannot read 'lp/d.nvl'" + loop + "nuv: learn: cannot read delta file 'lp/d.nvl' rc=2\n"},
        {"a state file in a loop", false, {"chat", "lp/s.nvst"}, 2,
         "nuv: chat: cannot read 'lp/s.nvst'" + loop + "nuv: chat: cannot read state file 'lp/s.nvst' rc=2\n"},
        {"a model in a loop", false, {"ingest", "lp/m.gguf", "--out", "n.nvst", "--delta", "n.nvl"}, 2,
         "nuv: ingest: cannot read 'lp/m.gguf'" + loop + "nuv: ingest: cannot read model file 'lp/m.gguf' rc=2\n"},
        {"a script's persist file in a loop", false, {"run", "s.nuv"}, 2,
         "nuv: LEARN_CYCLE: cannot read 'lp/d.nvl'" + loop + "nuv: LEARN_CYCLE failed line=1 persist=lp/d.nvl rc=2\n"},
        {"learn on a read-only mount", true, {"learn", "r.nvst", "--seconds", "1"}, 2,
         "nuv: learn: may not write 'r.nvl'" + read_only + "; name a file on a writable one\n"
         "nuv: learn: cannot write delta file 'r.nvl' rc=2\n"},
        {"chat on a read-only mount", true, {"chat", "r.nvst", "--max-tokens", "1"}, 0,
         "nuv: chat: may not write 'r.nvl'" + read_only + "; this command learns nothing\n"},
        {"ingest over files on a read-only mount", true, {"ingest", "m.gguf", "--out", "r.nvst", "--delta", "r.nvl"},
         2,
         "nuv: ingest: will not replace 'r.nvst'" + read_only + "; name a file on a writable one\n"
         "nuv: ingest: cannot write state file 'r.nvst' rc=2\n"},
        {"ingest of new files on a read-only mount", true,
         {"ingest", "m.gguf", "--out", "n.nvst", "--delta", "n.nvl"}, 2,
         "nuv: ingest: cannot write 'n.nvst'" + read_only + "; name a file on a writable one\n"
         "nuv: ingest: cannot write state file 'n.nvst' rc=2\n"},
        {"a script's commit on a read-only mount", true, {"run", "c.nuv"}, 2,
         "nuv: DELTA_COMMIT: will not replace 'r.nvl'" + read_only + "; name a file on a writable one\n"
         "nuv: DELTA_COMMIT failed line=1 target=r.nvl rc=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        put_file(dir, "m.gguf", read_file(example_model()));
        // "lp" is a link to itself, so any path through it fails with a loop of links.
        ASSERT_EQ(symlink("lp", dir.file("lp").c_str()), 0);
        // Ingest through the loop must fail with status 2; the usable state file is then made by
        // the next ingest.
        ASSERT_EQ(run_argv(nuv_command_line({"ingest", "m.gguf", "--out", "m.nvst", "--delta", "lp/d.nvl"}), dir.path)
                      .status,
                  2);
        ingest_here(dir, "r.nvl");
        // r.nvst names r.nvl, the delta the read-only cases try to write.
        ASSERT_EQ(rename(dir.file("m.nvst").c_str(), dir.file("r.nvst").c_str()), 0);
        // s.nuv reads its persist file through the loop; c.nuv commits over r.nvl.
        put_file(dir, "s.nuv", bytes_of("LEARN_CYCLE mode=start persist=lp/d.nvl\n"));
        put_file(dir, "c.nuv", bytes_of("DELTA_COMMIT mode=persist target=r.nvl\n"));
        // A state file naming the delta file through the loop.
        nuv_state_record record;
        // m.nvst is a copy of r.nvst whose delta path is changed to go through the loop, for the
        // chat and learn cases.
        ASSERT_EQ(nuv_state_read(dir.file("r.nvst").c_str(), &record), NUV_V1_OK);
        nuv_state_copy_path(record.delta_path, "lp/d.nvl");
        ASSERT_EQ(nuv_state_write(dir.file("m.nvst").c_str(), &record), NUV_V1_OK);
        std::vector<std::string> argv = nuv_command_line(c.args);
        if (c.read_only_mount) {
            // The directory, mounted read-only onto itself for the command alone.
            const std::vector<std::string> mounted = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                                      "mount -o bind,ro \"$0\" \"$0\" && cd \"$0\" && exec \"$@\"",
                                                      dir.path};
            // Running "true" the same way tests for root, unshare and mount before any case
            // depends on them.
            std::vector<std::string> probe = mounted;
            probe.push_back("true");
            // GTEST_SKIP ends the whole test, so the cases without a mount are listed first and
            // have run by then.
            if (geteuid() != 0 || run_argv(probe).status != 0)
                GTEST_SKIP() << "a read-only mount needs root, unshare and mount";
            argv.insert(argv.begin(), mounted.begin(), mounted.end());
        }
        // For mounted cases the shell also changes into the directory, after the mount covers it.
        run_result r = run_argv(argv, dir.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// A save that the sticky bit of its directory keeps from another user's
// file says so, in the word "sticky", with the file's owner and what to
// do; a name that is a directory's is called a directory.
TEST(ErrorLines, AStickyDirectoryAndADirectoryAreCalledSo) {
    NUV_REQUIRE_OTHER_USERS();
    // The files in each case are given to ANN, so the expected message names ANN's uid as the
    // owner.
    const std::string sticky = ": it is another user's file (user " + std::to_string(ANN.uid) +
                               ") in a sticky directory, which only its owner may replace";
    const std::string mend = "; ask its owner, or use a directory without the sticky bit\n";
    struct Case {
        const char* name;
        const user* u;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"learn of another user's delta", &BEN, {"learn", "m.nvst", "--seconds", "1"}, 2,
         "nuv: learn: may not write 'm.nvl'" + sticky + mend + "nuv: learn: cannot write delta file 'm.nvl' rc=2\n"},
        {"chat of another user's delta", &BEN, {"chat", "m.nvst", "--max-tokens", "1"}, 0,
         "nuv: chat: may not write 'm.nvl'" + sticky + "; this command learns nothing\n"},
        {"a script's commit over another user's delta", &BEN, {"run", "c.nuv"}, 2,
         "nuv: DELTA_COMMIT: will not replace 'm.nvl'" + sticky + mend +
             "nuv: DELTA_COMMIT failed line=1 target=m.nvl rc=2\n"},
        {"a directory given as the delta", &ROOT, {"ingest", "m.gguf", "--out", "n.nvst", "--delta", "sub/"}, 2,
         "nuv: ingest: cannot write 'sub/'" + is_a_directory + "nuv: ingest: cannot save delta file 'sub/' rc=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        // Mode 01777 lets every user create files in the directory, while the sticky bit keeps
        // them from replacing or removing another user's file.
        ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
        put_file(dir, "m.gguf", read_file(example_model()));
        // The model and the script are made readable to the other users who run the program.
        ASSERT_EQ(chmod(dir.file("m.gguf").c_str(), 0644), 0);
        // The directory "sub" is the target of the case that names a directory as the delta.
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        put_file(dir, "c.nuv", bytes_of("DELTA_COMMIT mode=persist target=m.nvl\n"));
        ASSERT_EQ(chmod(dir.file("c.nuv").c_str(), 0644), 0);
        ingest_here(dir, "m.nvl");
        // Both files become ANN's with mode 0666, so their mode alone would let anyone write them
        // and only the sticky bit stands in the way of a replacing save.
        for (const char* f : {"m.nvst", "m.nvl"}) own_file(dir.file(f), ANN, 0666, read_file(dir.file(f)));
        // The delta's bytes are kept to show afterwards that the refused save left it as it was.
        const std::vector<uint8_t> delta = read_file(dir.file("m.nvl"));
        run_result r = run_argv(as_user(*c.u, c.args), dir.path);
        // When the other user cannot run the program at all, the test is skipped rather than
        // failed.
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir.file("m.nvl")), delta);
        // Besides its content, the delta keeps ANN as owner and its 0666 mode.
        EXPECT_EQ(look(dir.file("m.nvl")), (access_of{ANN.uid, ANN.gid, 0666}));
    }
}
