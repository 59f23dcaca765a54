// The learned state as a user's data: several commands saving one delta file
// at once, deltas that are damaged, unreadable or no files at all, and the
// capacity cap on the delta and pages files together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "command_support.h"
#include "gguf_writer.h"
#include "nuv/nuv_platform.h"
#include "nuv/nuv_state.h"
#include "test_fs.h"
#include "test_places.h"
#include "test_proc.h"

namespace {

using steady = std::chrono::steady_clock;

// The numbers after "key=" in the text, wherever the key stands.
std::vector<uint64_t> numbers_after(const std::string& text, const std::string& key) {
    std::vector<uint64_t> out;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        out.push_back(std::strtoull(text.c_str() + at + key.size(), nullptr, 10));
    return out;
}

// What several commands saved, as they said it, and how they ended.
struct saves_seen {
    std::mutex m;
    std::set<uint64_t> steps = {0};   // ingest's
    std::vector<std::string> failures;

    void add(const run_result& r, const std::string& key) {
        std::lock_guard<std::mutex> hold(m);
        if (r.status != 0) failures.push_back("status " + std::to_string(r.status) + ": " + r.err);
        for (uint64_t n : numbers_after(r.out, key)) steps.insert(n);
    }
};

}  // namespace

// Chat loops and learn runs save one delta file all at once while a reader
// loads it over and over: every load succeeds, every command succeeds, and
// the files left hold counts that the commands saved.
TEST(LearnedState, ConcurrentCommandsNeverTearTheDelta) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    saves_seen seen;
    const steady::time_point until = steady::now() + std::chrono::seconds(3);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; i++) {
        writers.emplace_back([&] {
            while (steady::now() < until)
                seen.add(run_nuv({"chat", in.state, "--max-tokens", "1"}), "idle-learn simulated_after_sec=60 steps=");
        });
    }
    for (int i = 0; i < 2; i++) {
        writers.emplace_back([&] {
            seen.add(run_nuv({"learn", in.state, "--seconds", "3", "--checkpoint-sec", "1"}), " physical_steps=");
        });
    }
    std::atomic<uint64_t> loads{0}, failed_loads{0};
    std::thread reader([&] {
        std::vector<uint8_t> cells(NUV_DELTA_BYTES);
        while (steady::now() < until) {
            for (const std::string& path : {in.delta, in.delta + ".prev"}) {
                // The backup is there from its first save on: a load that
                // fails after it was seen is a fault, one before it is not.
                const bool there = path == in.delta || file_exists(path);
                if (nuv_nvl_load(path.c_str(), cells.data(), cells.size(), nullptr) != NUV_V1_OK && there)
                    failed_loads++;
                loads++;
            }
        }
    });
    for (std::thread& t : writers) t.join();
    reader.join();

    EXPECT_EQ(seen.failures, std::vector<std::string>());
    EXPECT_EQ(failed_loads.load(), 0u) << "of " << loads.load() << " loads";
    delta_file target = load_delta_file(in.delta), prev = load_delta_file(in.delta + ".prev");
    ASSERT_EQ(target.status, NUV_V1_OK);
    ASSERT_EQ(prev.status, NUV_V1_OK);
    EXPECT_EQ(seen.steps.count(target.steps), 1u) << target.steps;
    EXPECT_EQ(seen.steps.count(prev.steps), 1u) << prev.steps;
    EXPECT_FALSE(file_exists(in.delta + ".tmp"));
    EXPECT_FALSE(file_exists(in.delta + ".prev.tmp"));
}

// A delta file that fails its checks is kept aside under a name no save
// touches, and the command goes on from the backup when that loads, else
// from zero, saying which. One that is there but cannot be read is refused
// and left alone.
TEST(LearnedState, DamagedDeltasAreKeptAsideAndUnreadableOnesRefused) {
    struct Command {
        std::vector<std::string> args;   // after the state path
        const char* name;
        const char* stdin_text;
        uint64_t steps_added_at_least;
    } commands[] = {
        // A run that starts just before a second ends may take no step.
        {{"--seconds", "1", "--checkpoint-sec", "5"}, "learn", "", 0},
        {{"--max-tokens", "1"}, "chat", "", 1},
        {{}, "serve", "/exit\n", 0},
    };
    enum Kind { damaged_with_backup, empty, damaged_without_backup, damaged_backup_too, directory, unreadable };
    const struct {
        Kind kind;
        const char* name;
    } kinds[] = {
        {damaged_with_backup, "damaged, with a backup"},
        {empty, "empty, with a backup"},
        {damaged_without_backup, "damaged, without a backup"},
        {damaged_backup_too, "damaged, and its backup too"},
        {directory, "a directory"},
        {unreadable, "unreadable"},
    };
    for (const Command& cmd : commands) {
        for (const auto& [kind, kind_name] : kinds) {
            SCOPED_TRACE(std::string(cmd.name) + ": " + kind_name);
            scratch_dir dir;
            // The model lies where another user may read it too.
            ingested in = ingest_into(dir, put_file(dir, "m.gguf", read_file(example_model())));
            const std::string& d = in.delta;
            put_delta(d, 500, 2);   // becomes the backup
            put_delta(d, 700, 3);
            std::vector<uint8_t> bytes = read_file(d);
            bytes.resize(1000);
            std::vector<std::string> argv = {cmd.name, in.state};
            argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
            std::vector<std::string> line = nuv_command_line(argv);
            const std::string says = std::string("nuv: ") + cmd.name + ": ";

            std::string err;
            int status = 0;
            uint64_t start_steps = 0;
            if (kind == directory) {
                ASSERT_EQ(remove(d.c_str()), 0);
                ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
                err = says + "cannot read '" + d + "'" + is_a_directory + says + "cannot read delta file '" + d +
                      "' rc=2\n";
                status = 2;
            } else if (kind == unreadable) {
                if (target_is_windows()) continue;   // no other user under Wine
                bytes = read_file(d);
                ASSERT_EQ(chmod(d.c_str(), 0600), 0);
                // Permissions do not hold for root: the command runs as nobody.
                if (geteuid() == 0) {
                    if (access("/usr/bin/setpriv", X_OK) != 0) continue;
                    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
                    line.insert(line.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
                } else {
                    ASSERT_EQ(chmod(d.c_str(), 0), 0);
                }
                // Learn, which must write it, is refused for that first.
                err = std::string(cmd.name) == "learn"
                          ? says + "may not write '" + d +
                                "': this user may only read it, or may not write its directory; run this as a user "
                                "who may write both\n" +
                                says + "cannot write delta file '" + d + "' rc=2\n"
                          : says + "cannot read '" + d + "': the system refused this user; run this as a user who "
                                    "may read it\n" + says + "cannot read delta file '" + d + "' rc=2\n";
                status = 2;
            } else {
                if (kind == empty) bytes.clear();
                ASSERT_TRUE(write_file(d, bytes));
                err = says + "damaged delta file '" + d + "' rc=3; kept as '" + d + ".damaged', ";
                if (kind == damaged_with_backup || kind == empty) {
                    err += "continuing from '" + d + ".prev' learn_steps=500\n";
                    start_steps = 500;
                } else {
                    err += "starting from zero\n";
                }
                if (kind == damaged_without_backup) {
                    ASSERT_EQ(remove((d + ".prev").c_str()), 0);
                }
                if (kind == damaged_backup_too) {
                    ASSERT_TRUE(write_file(d + ".prev", bytes));
                }
            }
            const std::vector<uint8_t> backup_before = read_file(d + ".prev");

            run_result r = run_argv(line, "", cmd.stdin_text);
            // Where nobody may run the program at all, there is nothing to see.
            if (kind == unreadable && geteuid() == 0 && (r.status == 126 || r.status == 127)) continue;
            EXPECT_EQ(r.status, status) << r.out;
            EXPECT_EQ(r.err, err);
            EXPECT_FALSE(file_exists(d + ".pages"));
            if (status != 0) {
                EXPECT_EQ(read_file(d + ".prev"), backup_before);
                EXPECT_EQ(r.out, "");
                if (kind == unreadable) {
                    EXPECT_EQ(read_file(d), bytes);
                }
                EXPECT_FALSE(file_exists(d + ".damaged"));
                continue;
            }
            EXPECT_TRUE(file_exists(d + ".damaged"));
            EXPECT_EQ(read_file(d + ".damaged"), bytes);
            // Only a file that loads becomes the backup: the state the
            // command went on from, which stood at the name from its start.
            if (kind == damaged_with_backup || kind == empty) {
                EXPECT_EQ(read_file(d + ".prev"), backup_before);
            } else {
                delta_file backup = load_delta_file(d + ".prev");
                EXPECT_EQ(backup.status, NUV_V1_OK);
                EXPECT_EQ(backup.steps, 0u);
            }
            delta_file now = load_delta_file(d);
            ASSERT_EQ(now.status, NUV_V1_OK);
            EXPECT_GE(now.steps, start_steps + cmd.steps_added_at_least);
            EXPECT_NE(r.out.find("steps=" + std::to_string(now.steps)), std::string::npos) << r.out;
        }
    }
}

// A state, delta, persist or script file that is a FIFO or a directory is
// refused at once with status 2; nothing waits for a writer that never comes.
TEST(LearnedState, FilesThatAreNoRegularFilesAreRefusedAtOnce) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const std::string fifo = dir.file("fifo");
    // A state file whose delta is the FIFO.
    nuv_state_record rec;
    ASSERT_EQ(nuv_state_read(in.state.c_str(), &rec), NUV_V1_OK);
    nuv_state_copy_path(rec.delta_path, fifo.c_str());
    const std::string odd_state = dir.file("odd.nvst");
    ASSERT_EQ(nuv_state_write(odd_state.c_str(), &rec), NUV_V1_OK);
    const std::string persist = "LEARN_CYCLE persist=fifo\n";
    put_file(dir, "persist.nuv", bytes_of(persist));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"learn", fifo}, "nuv: learn: cannot read state file '" + fifo + "' rc=2\n"},
        {{"chat", dir.path},
         "nuv: chat: cannot read '" + dir.path + "'" + is_a_directory + "nuv: chat: cannot read state file '" +
             dir.path + "' rc=2\n"},
        {{"serve", fifo}, "nuv: serve: cannot read state file '" + fifo + "' rc=2\n"},
        {{"learn", odd_state}, "nuv: learn: cannot read delta file '" + fifo + "' rc=2\n"},
        {{"chat", odd_state}, "nuv: chat: cannot read delta file '" + fifo + "' rc=2\n"},
        {{"serve", odd_state}, "nuv: serve: cannot read delta file '" + fifo + "' rc=2\n"},
        {{"run", fifo}, "nuv: run: cannot read script '" + fifo + "' rc=2\n"},
        {{fifo}, "nuv: run: cannot read script '" + fifo + "' rc=2\n"},
        {{dir.file("persist.nuv")}, "nuv: LEARN_CYCLE failed line=1 persist=fifo rc=2\n"},
    };
    for (const Case& c : cases) {
        run_result r = run_nuv(c.args, dir.path, "/exit\n");
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// Learn under small caps beside a pages file that has grown large: every
// trim leaves delta and pages within the cap together.
TEST(LearnedState, SmallCapsHoldDeltaAndPagesTogether) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    ASSERT_TRUE(write_file(in.delta + ".pages", std::vector<uint8_t>(MIB, 7)));
    for (uint64_t cap : {uint64_t{300000}, NUV_MIN_CAP_BYTES}) {
        run_result r = run_nuv({"learn", in.state, "--seconds", "3", "--checkpoint-sec", "1", "--cap-bytes",
                                std::to_string(cap)});
        ASSERT_EQ(r.status, 0) << r.err;
        for (uint64_t used : numbers_after(r.out, " cap_used=")) EXPECT_LE(used, cap) << r.out;
        // A checkpoint trims the pages to what the delta file leaves of the
        // cap (a run held up for a second may make none).
        if (r.out.find("nuv:learn checkpoint ") != std::string::npos) {
            EXPECT_EQ(nuv_product_cap_used(in.delta.c_str()), cap);
        }
    }
}

namespace {

// What a background command wrote to a file, CR LF ends made LF.
std::string text_in(const std::string& path) {
    std::string s;
    if (!file_exists(path)) return s;
    for (uint8_t b : read_file(path)) {
        if (b != '\r') s.push_back(static_cast<char>(b));
    }
    return s;
}

// Waits up to timeout_ms for done() to hold; true when it does.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    const steady::time_point until = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (steady::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A serve whose input is a FIFO the test writes, its output and errors in
// files: it stays until told to end, and learns nothing meanwhile.
struct piped_serve {
    pid_t pid = -1;
    int input = -1;
    std::string out, err;

    piped_serve(const scratch_dir& dir, const std::string& state) : out(dir.file("serve.out")), err(dir.file("serve.err")) {
        const std::string fifo = dir.file("serve.in");
        if (mkfifo(fifo.c_str(), 0600) != 0) return;
        // Held open for both ends here, the FIFO opens for serve at once.
        input = open(fifo.c_str(), O_RDWR);
        if (input >= 0) pid = spawn_nuv({"serve", state}, "", fifo, out, err);
    }
    void say(const std::string& line) {
        ASSERT_EQ(write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Ends the input and answers serve's exit status.
    int finish() {
        close(input);
        return wait_nuv(pid);
    }
};

}  // namespace

// A damaged delta recovered at start is replaced at once by the state the
// command goes on from: while that command still runs, the name loads and
// holds the backup's count, and a second command continues from it. An idle
// serve then leaves the file that the second command saved.
TEST(LearnedState, RecoveryLeavesNoGapAndIdleCommandsLeaveNewerFiles) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    const std::string& d = in.delta;
    put_delta(d, 500, 2);   // becomes the backup
    put_delta(d, 700, 3);
    std::vector<uint8_t> damaged = read_file(d);
    damaged.resize(1000);
    ASSERT_TRUE(write_file(d, damaged));

    piped_serve serve(dir, in.state);
    ASSERT_GT(serve.pid, 0);
    ASSERT_TRUE(wait_until([&] { return load_delta_file(d).status == NUV_V1_OK; }, 60000)) << text_in(serve.err);
    EXPECT_EQ(load_delta_file(d).steps, 500u);
    EXPECT_EQ(read_file(d + ".damaged"), damaged);

    run_result chat = run_nuv({"chat", in.state, "--max-tokens", "1"});
    EXPECT_EQ(chat.status, 0) << chat.err;
    EXPECT_EQ(chat.err, "");
    EXPECT_NE(chat.out.find(" learn_steps=500\n"), std::string::npos) << chat.out;
    EXPECT_EQ(load_delta_file(d).steps, 501u);

    serve.say("/exit\n");
    EXPECT_EQ(serve.finish(), 0);
    EXPECT_EQ(load_delta_file(d).steps, 501u);
    EXPECT_EQ(text_in(serve.err), "nuv: serve: damaged delta file '" + d + "' rc=3; kept as '" + d +
                                      ".damaged', continuing from '" + d + ".prev' learn_steps=500\n"
                                      "nuv: serve: delta file '" + d +
                                      "' left as another command saved it; nothing was learned here since\n");
    // Its output is as ever: it ends with the steps it had.
    const std::string out = text_in(serve.out);
    EXPECT_NE(out.find("\nnuv:serve shutdown checkpoint steps=500 nonzero="), std::string::npos) << out;
}

// A serve that only answers prompts leaves what a learn run saved while it
// was open; a learn run that took steps saves over whatever is there.
TEST(LearnedState, AnIdleServeLeavesWhatALearnSaved) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    piped_serve serve(dir, in.state);
    ASSERT_GT(serve.pid, 0);
    serve.say("/stats\n");
    ASSERT_TRUE(wait_until([&] { return text_in(serve.out).find("nuv:stats ") != std::string::npos; }, 60000));

    run_result learn = run_nuv({"learn", in.state, "--seconds", "1", "--checkpoint-sec", "5"});
    ASSERT_EQ(learn.status, 0) << learn.err;
    const uint64_t learned = load_delta_file(in.delta).steps;
    EXPECT_EQ(numbers_after(learn.out, " physical_steps="), std::vector<uint64_t>{learned});

    serve.say("/exit\n");
    EXPECT_EQ(serve.finish(), 0);
    EXPECT_EQ(load_delta_file(in.delta).steps, learned);
    // A learn run that took no step finds the file as serve had it; then
    // serve simply saves it again.
    if (learned != 0) {
        EXPECT_EQ(text_in(serve.err), "nuv: serve: delta file '" + in.delta +
                                          "' left as another command saved it; nothing was learned here since\n");
    }
}

// A delta file behind a symbolic link stays behind it: the saves of every
// command go to the file it leads to, with the backup beside that file, and
// a state file naming that file directly shares them.
TEST(LearnedState, ALinkedDeltaStaysLinked) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("store").c_str(), 0755), 0);
    const std::string real = dir.file("store/real.nvl"), linked = dir.file("d.nvl");
    const std::string state = dir.file("d.nvst"), direct = dir.file("real.nvst");
    ASSERT_EQ(run_nuv({"ingest", example_model(), "--out", direct, "--delta", real}).status, 0);
    ASSERT_EQ(symlink("store/real.nvl", linked.c_str()), 0);
    ASSERT_EQ(run_nuv({"ingest", example_model(), "--out", state, "--delta", linked}).status, 0);

    for (const std::string& s : {state, direct, state}) {
        run_result r = run_nuv({"chat", s, "--max-tokens", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(is_link(linked));
    EXPECT_EQ(load_delta_file(real).steps, 3u);
    EXPECT_EQ(load_delta_file(real + ".prev").steps, 2u);
    for (const char* stray : {"d.nvl.prev", "d.nvl.tmp", "d.nvl.prev.tmp", "store/real.nvl.tmp"})
        EXPECT_FALSE(file_exists(dir.file(stray))) << stray;
}

// A file-size limit too small for a save fails the save with its line and
// status 2, never ends the program with a signal, and changes no file.
TEST(LearnedState, AFileSizeLimitIsAFailedSave) {
    if (target_is_windows()) GTEST_SKIP() << "no file-size limit on Windows";
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    put_delta(in.delta, 40, 1);
    put_delta(in.delta, 50, 1);
    const std::vector<uint8_t> delta = read_file(in.delta), prev = read_file(in.delta + ".prev");
    // The reason comes first, in a line of its own.
    auto too_large = [&](const char* command) {
        return "nuv: " + std::string(command) + ": cannot write '" + in.delta +
               "': it would pass the largest file this process or its file system allows; raise the limit (ulimit "
               "-f) or free some room\n";
    };
    const std::string failed = too_large("learn") + "nuv: learn: cannot save delta file '" + in.delta + "' rc=2";
    struct Case {
        std::vector<std::string> args;
        std::string err_start;
    } cases[] = {
        {{"chat", in.state, "--max-tokens", "1"},
         too_large("chat") + "nuv: chat: cannot save delta file '" + in.delta + "' rc=2; 1 learned step not saved\n"},
        {{"learn", in.state, "--seconds", "1", "--checkpoint-sec", "5"}, failed},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 100; exec \"$@\"", "sh"};
        std::vector<std::string> line = nuv_command_line(c.args);
        argv.insert(argv.end(), line.begin(), line.end());
        run_result r = run_argv(argv);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_EQ(read_file(in.delta), delta);
        EXPECT_EQ(read_file(in.delta + ".prev"), prev);
    }
}

// A pages append that meets the file-size limit is taken back: the learn
// run fails with a line that says so, and the pages file keeps exactly the
// bytes it had, so that the room it found is free again; a pages file that
// the failed append made is removed.
TEST(LearnedState, AFailedPagesAppendIsTakenBack) {
    if (target_is_windows()) GTEST_SKIP() << "no file-size limit on Windows";
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first ? "the first append" : "a later append");
        scratch_dir dir;
        ingested in = ingest_into(dir, example_model());
        const std::string pages = in.delta + ".pages";
        if (!first) {
            ASSERT_TRUE(write_file(pages, std::vector<uint8_t>(1000, 7)));
        }
        // Room for the delta file and its backup, not for a MiB of pages.
        run_result r =
            run_nuv_after("ulimit -f 1024", {"learn", in.state, "--seconds", "3", "--checkpoint-sec", "1"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nuv: learn: cannot write '" + pages +
                             "': it would pass the largest file this process or its file system allows; raise the "
                             "limit (ulimit -f) or free some room\nnuv: learn: cannot write pages file '" + pages +
                             "' rc=2; " +
                             (first ? "it is removed, as this checkpoint made it\n"
                                    : "it is cut back to its length before this checkpoint\n"));
        if (first) {
            EXPECT_FALSE(file_exists(pages));
        } else {
            EXPECT_EQ(read_file(pages), std::vector<uint8_t>(1000, 7));
        }
        EXPECT_EQ(load_delta_file(in.delta).status, NUV_V1_OK);
    }
}

// A chat that does not learn leaves a damaged delta where it is, goes on
// from the backup's cells, and names the count it went on from.
TEST(LearnedState, AChatThatDoesNotLearnNamesTheBackupsCount) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    put_delta(in.delta, 500, 2);
    put_delta(in.delta, 700, 3);
    std::vector<uint8_t> bytes = read_file(in.delta);
    bytes.resize(1000);
    ASSERT_TRUE(write_file(in.delta, bytes));
    const std::vector<uint8_t> backup = read_file(in.delta + ".prev");
    run_result r = run_nuv({"chat", in.state, "--max-tokens", "1", "--idle-learn-after-sec", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "nuv: chat: damaged delta file '" + in.delta + "' rc=3; continuing from '" + in.delta +
                         ".prev' learn_steps=500\n");
    EXPECT_NE(r.out.find(" learn_steps=500\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(in.delta), bytes);
    EXPECT_EQ(read_file(in.delta + ".prev"), backup);
    EXPECT_FALSE(file_exists(in.delta + ".damaged"));
}

// Checkpoints of several runs under one cap measure, append and trim the
// pages file one at a time: no run ever sees delta and pages above the cap.
TEST(LearnedState, ConcurrentCappedRunsStayWithinTheCap) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    const uint64_t cap = 20000000;
    std::vector<run_result> results(3);
    std::vector<std::thread> runs;
    for (run_result& result : results) {
        runs.emplace_back([&] {
            result = run_nuv({"learn", in.state, "--profile", "tov-sweet", "--seconds", "3", "--checkpoint-sec", "1",
                              "--cap-bytes", std::to_string(cap)});
        });
    }
    for (std::thread& t : runs) t.join();
    for (const run_result& r : results) {
        EXPECT_EQ(r.status, 0) << r.err;
        for (uint64_t used : numbers_after(r.out, " cap_used=")) EXPECT_LE(used, cap) << r.out;
    }
    EXPECT_LE(nuv_product_cap_used(in.delta.c_str()), cap);
    EXPECT_FALSE(file_exists(in.delta + ".pages.prune.tmp"));
}

namespace {

// A model's files whose save temporary the test itself holds, as another
// saving process would.
struct held_save {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    std::string tmp = in.delta + ".tmp";
    found_place delta{in.delta};
    nuv_plat_temp held;
    bool holding = nuv_plat_temp_try_open({&delta.place.dir, tmp.c_str()}, nullptr, nullptr, &held) == NUV_PLAT_HELD;
    std::string waiting(const std::string& command) const {
        return "nuv: " + command + ": waiting for '" + tmp + "', held by another process\n";
    }
    void let_go() { nuv_plat_temp_close(&held); }
    ~held_save() { let_go(); }
};

}  // namespace

// A save that waits for another process's temporary says so once after
// about a second and goes on when the holder lets go.
TEST(LearnedState, AWaitForAnotherSaverIsSaid) {
    if (target_is_windows()) GTEST_SKIP() << "the test's hold is a POSIX lock";
    held_save s;
    ASSERT_TRUE(s.holding);
    const std::string err = s.dir.file("chat.err");
    pid_t pid = spawn_nuv({"chat", s.in.state, "--max-tokens", "1"}, "", "/dev/null", s.dir.file("chat.out"), err);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_until([&] { return text_in(err) == s.waiting("chat"); }, 20000)) << text_in(err);
    s.let_go();
    EXPECT_EQ(wait_nuv(pid), 0);
    EXPECT_EQ(text_in(err), s.waiting("chat"));
    EXPECT_EQ(load_delta_file(s.in.delta).steps, 1u);
}

// One that waits in vain gives up after half a minute, names what it waited
// for, and a learn run says how many steps it could not save.
TEST(LearnedState, AWaitInVainNamesTheTemporary) {
    if (target_is_windows()) GTEST_SKIP() << "the test's hold is a POSIX lock";
    held_save s;
    ASSERT_TRUE(s.holding);
    run_result r = run_nuv({"learn", s.in.state, "--seconds", "1", "--checkpoint-sec", "5"});
    s.let_go();
    EXPECT_EQ(r.status, 2);
    const std::string said = s.waiting("learn") + "nuv: learn: gave up waiting for '" + s.tmp +
                             "', held by another process for 30 s\n" + "nuv: learn: cannot save delta file '" +
                             s.in.delta + "' rc=2";
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_EQ(load_delta_file(s.in.delta).steps, 0u);
}

// A persist file that does not load is a fresh start that leaves the learned
// cells and step count as they were: no byte of it may reach a later commit,
// which would save it under a checksum that passes.
TEST(LearnedState, AScriptLoadOfABadDeltaLeavesTheCellsAsTheyWere) {
    scratch_dir dir;
    // Two pulses give the lattice cells that learning raises.
    const std::string learn =
        "PULSE\nPULSE\nLEARN_CYCLE mode=step\nLEARN_CYCLE mode=step\nLEARN_CYCLE mode=step\n";
    run_result r = run_script(dir, learn + "DELTA_COMMIT mode=persist target=ref.nvl\n", "ref.nuv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> expected = read_file(dir.file("ref.nvl"));
    ASSERT_EQ(expected.size(), DELTA_FILE_BYTES);
    ASSERT_NE(nonzero_of(load_delta_file(dir.file("ref.nvl")).cells), 0u);

    // Cells of 7 and 42 steps: unlike anything three steps learn.
    put_delta(dir.file("good.nvl"), 42, 7);
    const std::vector<uint8_t> good = read_file(dir.file("good.nvl"));
    struct bad_case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    const std::vector<bad_case> cases = {
        {"cut_payload", [](std::vector<uint8_t>& b) { b.resize(32 + 1000); }},
        {"payload_byte_changed", [](std::vector<uint8_t>& b) { b[32 + 5000] ^= 1; }},
        {"wrong_length_field", [](std::vector<uint8_t>& b) { gguf_patch_u64(b, 8, NUV_DELTA_BYTES - 1); }},
        {"cut_header", [](std::vector<uint8_t>& b) { b.resize(20); }},
    };
    for (const bad_case& c : cases) {
        std::vector<uint8_t> bad = good;
        c.spoil(bad);
        put_file(dir, "bad.nvl", bad);
        const std::string target = std::string(c.name) + ".nvl";
        r = run_script(dir, learn + "LEARN_CYCLE mode=start persist=bad.nvl\n"
                                    "DELTA_COMMIT mode=persist target=" + target + "\n");
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        const std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 7u) << c.name;
        EXPECT_EQ(lines[5],
                  "nuv:event line=6 opcode=LEARN_CYCLE mode=start active=1 steps=3 clamp=2 delta_bytes=131072")
            << c.name;
        EXPECT_EQ(read_file(dir.file(target)), expected) << c.name;
        EXPECT_EQ(read_file(dir.file("bad.nvl")), bad) << c.name;
    }
}

// A script's commit over a delta that does not load keeps it aside and
// leaves the backup; over one this user may not write, it fails, says why,
// and replaces nothing.
TEST(LearnedState, ACommitKeepsADamagedDeltaAsideAndFailsOverAnUnreadableOne) {
    scratch_dir dir;
    const std::string d = dir.file("d.nvl");
    put_delta(d, 500, 2);
    put_delta(d, 700, 3);
    const std::vector<uint8_t> prev = read_file(d + ".prev");
    std::vector<uint8_t> damaged = read_file(d);
    damaged.resize(1000);
    ASSERT_TRUE(write_file(d, damaged));
    const std::string script = "LEARN_CYCLE mode=start persist=d.nvl\nDELTA_COMMIT mode=persist target=d.nvl\n";
    run_result r = run_script(dir, script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "nuv: DELTA_COMMIT: damaged delta file 'd.nvl' rc=3; kept as 'd.nvl.damaged'\n");
    EXPECT_EQ(read_file(d + ".prev"), prev);
    EXPECT_EQ(read_file(d + ".damaged"), damaged);
    EXPECT_EQ(load_delta_file(d).status, NUV_V1_OK);

    // Unreadable: the commit runs as another user when the tests run as root.
    if (target_is_windows()) return;
    const std::vector<uint8_t> before = read_file(d), backup = read_file(d + ".prev");
    ASSERT_EQ(chmod(d.c_str(), 0), 0);
    std::vector<std::string> line = nuv_command_line({"s.nuv"});
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) return;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        line.insert(line.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    r = run_argv(line, dir.path);
    if (r.status == 126 || r.status == 127) return;   // nobody may not run the program here
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "nuv: DELTA_COMMIT: will not replace 'd.nvl': this user may not write it; run this as a user "
                     "who may\nnuv: DELTA_COMMIT failed line=2 target=d.nvl rc=2\n");
    ASSERT_EQ(chmod(d.c_str(), 0600), 0);
    EXPECT_EQ(read_file(d), before);
    EXPECT_EQ(read_file(d + ".prev"), backup);
}

// A file at the delta's name that does not begin as a delta file does (a
// note, another program's file, a model) is none of this program's: no
// command replaces it, moves it or keeps it aside. Those that must write
// the delta refuse it and say what to do; chat and serve answer from zero
// cells and learn nothing into it.
TEST(LearnedState, AFileThatIsNoDeltaIsNeverReplaced) {
    const std::string note = "my notes, not a delta\n";
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } files[] = {
        {"text", std::vector<uint8_t>(note.begin(), note.end())},
        {"another program's file", {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0}},
        {"a model", read_file(example_model())},
    };
    struct Command {
        const char* name;
        int status;
    };
    const Command commands[] = {{"ingest", 3}, {"learn", 3}, {"chat", 0}, {"serve", 0}, {"DELTA_COMMIT", 3}};
    for (const auto& [file_name, bytes] : files) {
        for (const Command& cmd : commands) {
            SCOPED_TRACE(std::string(cmd.name) + " over " + file_name);
            scratch_dir dir;
            const std::string model = put_file(dir, "m.gguf", read_file(example_model()));
            ingested in = ingest_into(dir, model);
            put_delta(in.delta, 500, 2);   // the ingested delta becomes the backup
            const std::vector<uint8_t> backup = read_file(in.delta + ".prev");
            ASSERT_TRUE(write_file(in.delta, bytes));
            const std::string name = cmd.name;
            const std::string refused = "will not replace '" + in.delta +
                                        "': it is no delta file (it does not begin with NVL1); move it away or "
                                        "name another delta file\n";
            run_result r;
            std::string err;
            if (name == "ingest") {
                r = run_nuv({"ingest", model, "--out", dir.file("n.nvst"), "--delta", in.delta});
                err = "nuv: ingest: " + refused + "nuv: ingest: cannot save delta file '" + in.delta + "' rc=3\n";
                EXPECT_FALSE(file_exists(dir.file("n.nvst")));
            } else if (name == "DELTA_COMMIT") {
                r = run_script(dir, "DELTA_COMMIT mode=persist target=m.nvl\n");
                err = "nuv: DELTA_COMMIT: will not replace 'm.nvl': it is no delta file (it does not begin with "
                      "NVL1); move it away or name another delta file\n"
                      "nuv: DELTA_COMMIT failed line=1 target=m.nvl rc=3\n";
            } else if (name == "learn") {
                r = run_nuv({"learn", in.state, "--seconds", "1"});
                err = "nuv: learn: " + refused + "nuv: learn: cannot write delta file '" + in.delta + "' rc=3\n";
                EXPECT_EQ(r.out, "");
            } else {
                std::vector<std::string> args = {name, in.state};
                if (name == "chat") args.insert(args.end(), {"--max-tokens", "1"});
                r = run_nuv(args, "", name == "serve" ? "/exit\n" : "");
                err = "nuv: " + name + ": no delta file at '" + in.delta +
                      "': it does not begin with NVL1; this command learns nothing\n";
                if (name == "chat") {
                    EXPECT_NE(r.out.find(" learn_steps=0\n"), std::string::npos) << r.out;
                    EXPECT_EQ(r.out.find("nuv:idle-learn"), std::string::npos) << r.out;
                }
            }
            EXPECT_EQ(r.status, cmd.status) << r.err;
            EXPECT_EQ(r.err, err);
            EXPECT_EQ(read_file(in.delta), bytes);
            EXPECT_EQ(read_file(in.delta + ".prev"), backup);
            for (const char* suffix : {".damaged", ".tmp", ".prev.tmp", ".pages"})
                EXPECT_FALSE(file_exists(in.delta + suffix)) << suffix;
        }
    }
}
