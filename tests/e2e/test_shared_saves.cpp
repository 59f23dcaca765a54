// Saves of one delta by several users at once: they wait for each other,
// whoever runs them, and none fails; what a killed save leaves behind is
// judged by the next one, and one that this user cannot judge is waited on
// and then said; a leftover is tested with the lock its file system gives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_proc.h"
#include "users_support.h"

namespace {

std::string text_of(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// One user's save is held at its first flush, while it holds its
// temporaries; another's starts meanwhile, waits for it, and then saves
// too: members of the delta's group in either order, and root beside its
// owner. Every file loads afterwards, and is the last saver's, as its
// owner set it up.
TEST(SharedUsers, OverlappingSavesWaitForEachOther) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to hold a save up");
    NUV_REQUIRE_KNOWN_USERS();
    struct Row {
        const char* name;
        access_of delta;
        mode_t home_mode;
        const user* held;
        const user* other;
        access_of after;
    };
    const access_of private_delta = {ANN.uid, ANN.gid, 0600};
    const Row rows[] = {
        {"a member held, another member meanwhile", {ANN.uid, TEAM, 0660}, 02770, &ANN, &BEN, {BEN.uid, TEAM, 0660}},
        {"the other way round", {ANN.uid, TEAM, 0660}, 02770, &BEN, &ANN, {ANN.uid, TEAM, 0660}},
        {"root held, its owner meanwhile", private_delta, 0700, &ROOT, &ANN, private_delta},
        {"its owner held, root meanwhile", private_delta, 0700, &ANN, &ROOT, private_delta},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, row.home_mode);
        const std::string held_err = dir.file("held.err");
        const pid_t held = spawn_argv(traced({"-o", "/dev/null", "-e", "inject=fsync:delay_exit=2000000:when=1"},
                                             knowing_users(as_user(*row.held, chat_args(h.state)))),
                                      "", "/dev/null", "/dev/null", held_err);
        ASSERT_GT(held, 0);
        // Its backup's copy is made once its new file has its grants.
        const bool holding = wait_until([&] { return file_exists(h.delta + ".prev.tmp"); }, 60000);
        run_result other = run_argv(knowing_users(as_user(*row.other, chat_args(h.state))));
        const int held_status = wait_nuv(held);
        ASSERT_TRUE(holding) << "the first save never held its temporaries";
        if (not_run(other)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(held_status, 0) << text_of(held_err);
        EXPECT_TRUE(only_waits(text_of(held_err))) << text_of(held_err);
        EXPECT_EQ(other.status, 0) << other.err;
        EXPECT_TRUE(only_waits(other.err)) << other.err;
        EXPECT_EQ(load_delta_file(h.delta).status, NUV_V1_OK);
        EXPECT_EQ(load_delta_file(h.delta + ".prev").status, NUV_V1_OK);
        EXPECT_EQ(look(h.delta), row.after);
        expect_no_temporaries(h.delta);
    }
}

// Two members of its group use one delta at once for a few seconds, each in
// every way there is: learn runs with a checkpoint every second, chats,
// serve sessions and scripts that save with DELTA_COMMIT. No save fails.
TEST(SharedUsers, AMixedRunOfTwoMembersFailsNoSave) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_KNOWN_USERS();
    scratch_dir dir;
    const home_files h = set_up(dir, ANN.uid, TEAM, 0660, 02770);
    const std::string script = h.home + "/commit.nuv";
    const std::string text = "LEARN_CYCLE mode=start persist=m.nvl\nLEARN_CYCLE mode=step\n"
                             "DELTA_COMMIT mode=persist target=m.nvl\n";
    ASSERT_TRUE(write_file(script, std::vector<uint8_t>(text.begin(), text.end())));
    ASSERT_EQ(chown(script.c_str(), ANN.uid, TEAM), 0);

    std::mutex lock;
    std::vector<std::string> failed;
    bool ran = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Runs the command line again and again until the deadline (once when
    // once), noting every run that did not succeed or said more than waits.
    auto keep_running = [&](const std::vector<std::string>& line, const std::string& cwd, const std::string& input,
                            bool once) {
        do {
            run_result r = run_argv(knowing_users(line), cwd, input);
            std::lock_guard<std::mutex> guard(lock);
            if (not_run(r)) ran = false;
            if (r.status != 0 || !only_waits(r.err))
                failed.push_back(line.back() + " rc=" + std::to_string(r.status) + ": " + r.err);
        } while (!once && std::chrono::steady_clock::now() < deadline);
    };
    const std::vector<std::string> learn = {"learn", h.state, "--seconds", "3", "--checkpoint-sec", "1"};
    std::vector<std::thread> users;
    users.emplace_back(keep_running, as_user(ANN, learn), "", "", true);
    users.emplace_back(keep_running, as_user(BEN, learn), "", "", true);
    users.emplace_back(keep_running, as_user(ANN, chat_args(h.state)), "", "", false);
    users.emplace_back(keep_running, as_user(BEN, {"serve", h.state}), "", "hello\n/stats\n/exit\n", false);
    users.emplace_back(keep_running, as_user(ANN, {"run", script}), h.home, "", false);
    users.emplace_back(keep_running, as_user(BEN, {"run", script}), h.home, "", false);
    for (std::thread& t : users) t.join();
    if (!ran) GTEST_SKIP() << "other users may not run the program here";
    for (const std::string& f : failed) ADD_FAILURE() << f;
    EXPECT_EQ(load_delta_file(h.delta).status, NUV_V1_OK);
    EXPECT_EQ(load_delta_file(h.delta + ".prev").status, NUV_V1_OK);
    EXPECT_EQ(look(h.delta + ".pages").group, TEAM);
    EXPECT_EQ(look(h.delta + ".pages").mode, 0660u);
    expect_no_temporaries(h.delta);
}

// A save killed on its way leaves its temporaries, which it gave the grants
// of the delta at once. The next save of a user who may write the delta
// takes them over: the owner after its own or root's killed save, a member
// after another member's, killed at any of its flushes or while its
// checkpoint held the pages file.
TEST(SharedUsers, ALeftoverOfAKilledSaveIsJudgedByTheNextSave) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to kill a save on its way");
    struct Row {
        const char* name;
        access_of delta;
        mode_t home_mode;
        const user* killed;
        const user* next;
        std::vector<std::string> kill_at;   // strace's options, after the delta's name
        bool learns;                        // learn (with checkpoints) rather than chat
        std::vector<const char*> left;      // the temporaries the kill leaves
    };
    const access_of private_delta = {ANN.uid, ANN.gid, 0600}, shared = {ANN.uid, TEAM, 0660};
    auto fsync_kill = [](int nth) {
        return std::vector<std::string>{"-e", "inject=fsync:signal=KILL:when=" + std::to_string(nth)};
    };
    const Row rows[] = {
        {"the owner's own save, killed at its last flush", private_delta, 0700, &ANN, &ANN, fsync_kill(2), false,
         {".tmp", ".prev.tmp"}},
        {"root's save, killed at its last flush", private_delta, 0700, &ROOT, &ANN, fsync_kill(2), false,
         {".tmp", ".prev.tmp"}},
        {"a member's save, killed at the flush of its backup's copy", shared, 02770, &ANN, &BEN, fsync_kill(1), false,
         {".tmp", ".prev.tmp"}},
        {"a member's save, killed at the flush of its new file", shared, 02770, &ANN, &BEN, fsync_kill(2), false,
         {".tmp", ".prev.tmp"}},
        {"a member's save, killed once its new file moved", shared, 02770, &ANN, &BEN, fsync_kill(3), false,
         {".prev.tmp"}},
        {"a member's checkpoint, killed while it held the pages file", shared, 02770, &ANN, &BEN,
         {"-e", "inject=unlinkat:signal=KILL:when=1"}, true, {".pages.prune.tmp"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, row.home_mode);
        std::vector<std::string> options = {"-o", "/dev/null"};
        for (const std::string& o : row.kill_at) options.push_back(o[0] == '.' ? h.delta + o : o);
        const std::vector<std::string> args =
            row.learns ? std::vector<std::string>{"learn", h.state, "--seconds", "3", "--checkpoint-sec", "1"}
                       : chat_args(h.state);
        run_result killed = run_argv(traced(options, as_user(*row.killed, args)));
        if (not_run(killed)) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        for (const char* suffix : row.left) ASSERT_TRUE(file_exists(h.delta + suffix)) << suffix;
        ASSERT_EQ(load_delta_file(h.delta).status, NUV_V1_OK);

        run_result r = run_argv(as_user(*row.next, row.learns ? args : chat_args(h.state)));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(load_delta_file(h.delta).status, NUV_V1_OK);
        expect_no_temporaries(h.delta);
    }
}

namespace {

// One system call of a traced run: its name, and how many calls of that name
// its thread had made up to and with it.
struct traced_call {
    std::string name;
    int nth;
    std::string line;
};

// The calls of the thread that ran the command (the second thread of the
// trace, strace -f), and how many calls of each name the first made.
void calls_of(const std::string& trace, std::vector<traced_call>* worker, std::map<std::string, int>* first) {
    std::ifstream in(trace);
    std::string line, first_tid, worker_tid;
    std::map<std::string, int> counts;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string tid = line.substr(0, space);
        const size_t name_at = line.find_first_not_of(' ', space);
        const size_t paren = line.find('(', name_at);
        if (name_at == std::string::npos || paren == std::string::npos || line[name_at] == '<' ||
            line[name_at] == '+' || line[name_at] == '-')
            continue;
        const std::string name = line.substr(name_at, paren - name_at);
        if (first_tid.empty()) first_tid = tid;
        if (tid == first_tid) {
            (*first)[name]++;
            continue;
        }
        if (worker_tid.empty()) worker_tid = tid;
        if (tid == worker_tid) worker->push_back({name, ++counts[name], line});
    }
}

// The calls of a traced save that can each be killed on its own: those of
// the command's thread from its open of the delta file on, less those that
// the first thread makes as often (a kill would meet them there first).
// None when the open is not in the trace.
std::vector<traced_call> save_calls(const std::string& trace, const std::string& delta) {
    std::vector<traced_call> calls, killable;
    std::map<std::string, int> first;
    calls_of(trace, &calls, &first);
    size_t from = 0;
    const std::string name = delta.substr(delta.rfind('/') + 1);
    while (from < calls.size() && calls[from].line.find(", \"" + name + "\", O_RDWR") == std::string::npos) from++;
    for (size_t i = from; i < calls.size(); i++) {
        if (first[calls[i].name] < calls[i].nth) killable.push_back(calls[i]);
    }
    return killable;
}

// strace's option that kills the command at the call.
std::string kill_at(const traced_call& c) {
    return "inject=" + c.name + ":signal=KILL:when=" + std::to_string(c.nth);
}

}  // namespace

// A save killed at any one of its system calls, from the open of the file it
// replaces to its end, leaves nothing in the way of the next save of a user
// who may write the delta: a member after a member, the owner after root.
// Each call is found in a trace of the same save and killed on its own.
TEST(SharedUsers, ASaveKilledAtAnyOfItsCallsLeavesNothingInTheNextOnesWay) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to kill a save on its way");
    struct Row {
        const char* name;
        access_of delta;
        mode_t home_mode;
        const user* killed;
        const user* next;
        access_of after;   // of the delta, once the next has saved it
    };
    const Row rows[] = {
        {"a member after a member", {ANN.uid, TEAM, 0660}, 02770, &ANN, &BEN, {BEN.uid, TEAM, 0660}},
        {"the owner after root", {ANN.uid, ANN.gid, 0600}, 0700, &ROOT, &ANN, {ANN.uid, ANN.gid, 0600}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, row.home_mode);
        const std::string trace = dir.file("trace");
        run_result traced_run = run_argv(traced({"-o", trace}, as_user(*row.killed, chat_args(h.state))));
        if (not_run(traced_run)) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_EQ(traced_run.status, 0) << traced_run.err;
        const std::vector<traced_call> calls = save_calls(trace, h.delta);
        ASSERT_FALSE(calls.empty()) << "the save's open of the delta is not in the trace";

        int killed_at = 0;
        for (const traced_call& c : calls) {
            run_result killed =
                run_argv(traced({"-o", "/dev/null", "-e", kill_at(c)}, as_user(*row.killed, chat_args(h.state))));
            if (killed.status == 128 + SIGKILL) killed_at++;
            run_result r = run_argv(as_user(*row.next, chat_args(h.state)));
            SCOPED_TRACE(c.line);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_TRUE(only_waits(r.err)) << r.err;
            ASSERT_EQ(load_delta_file(h.delta).status, NUV_V1_OK);
            ASSERT_EQ(load_delta_file(h.delta + ".prev").status, NUV_V1_OK);
            ASSERT_EQ(look(h.delta), row.after);
            expect_no_temporaries(h.delta);
        }
        EXPECT_GT(killed_at, 20) << "too few of the save's calls were killed";
    }
}

// The same where an outsider, who may read the delta, holds a read lock on
// each leftover the save meets: the save replaces them through the claims
// beside them, and, killed at any one of its calls, leaves nothing that
// keeps the next save waiting, while the outsider still holds the locks.
TEST(SharedUsers, AReplacementOfLeftoversAReaderLocksKilledAtAnyOfItsCallsLeavesNothingInTheWay) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to kill a save on its way");
    struct Row {
        const char* name;
        access_of delta;
        const user* killed;
        const user* next;
    };
    const Row rows[] = {
        {"a member after a member", {ANN.uid, TEAM, 0664}, &ANN, &BEN},
        {"the owner after root", {ANN.uid, ANN.gid, 0644}, &ROOT, &ANN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, 02775);
        const std::vector<std::string> leftovers = {h.delta + ".tmp", h.delta + ".prev.tmp"};
        // Leftovers with the delta's grants, each read-locked by the outsider.
        auto lay_leftovers = [&]() -> pid_t {
            for (const std::string& f : leftovers) {
                EXPECT_TRUE(write_file(f, {1, 2, 3}));
                EXPECT_EQ(chown(f.c_str(), row.delta.owner, row.delta.group), 0);
                EXPECT_EQ(chmod(f.c_str(), row.delta.mode), 0);
            }
            return hold_for_reading(CAL, leftovers, POSIX_READ);
        };
        const std::string trace = dir.file("trace");
        pid_t reader = lay_leftovers();
        ASSERT_GT(reader, 0);
        run_result traced_run = run_argv(traced({"-o", trace}, as_user(*row.killed, chat_args(h.state))));
        stop_holding(reader);
        if (not_run(traced_run)) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_EQ(traced_run.status, 0) << traced_run.err;
        ASSERT_EQ(traced_run.err, "");
        const std::vector<traced_call> calls = save_calls(trace, h.delta);
        ASSERT_FALSE(calls.empty()) << "the save's open of the delta is not in the trace";
        bool claimed = false;
        for (const traced_call& c : calls) claimed = claimed || c.line.find(".tmp.claim") != std::string::npos;
        ASSERT_TRUE(claimed) << "the save did not replace the leftovers through a claim";

        int killed_at = 0;
        for (const traced_call& c : calls) {
            SCOPED_TRACE(c.line);
            reader = lay_leftovers();
            ASSERT_GT(reader, 0);
            run_result killed =
                run_argv(traced({"-o", "/dev/null", "-e", kill_at(c)}, as_user(*row.killed, chat_args(h.state))));
            if (killed.status == 128 + SIGKILL) killed_at++;
            run_result r = run_argv(as_user(*row.next, chat_args(h.state)));
            stop_holding(reader);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(r.err, "");
            ASSERT_EQ(load_delta_file(h.delta).status, NUV_V1_OK);
            ASSERT_EQ(load_delta_file(h.delta + ".prev").status, NUV_V1_OK);
            expect_no_temporaries(h.delta);
        }
        EXPECT_GT(killed_at, 20) << "too few of the save's calls were killed";
    }
}

// A temporary that this user may not open, such as root's own (on a file
// system that makes no file without a name, as a save of root's has it for
// a moment before it gives it its grants), may be a save that is just
// starting: it is waited on as a held one, said after a second, and the
// save goes on once it is gone.
TEST(SharedUsers, ALeftoverThisUserCannotTestIsWaitedOn) {
    NUV_REQUIRE_OTHER_USERS();
    scratch_dir dir;
    const home_files h = set_up(dir, ANN.uid, ANN.gid, 0600, 0700);
    const std::string leftover = h.delta + ".tmp";
    ASSERT_TRUE(write_file(leftover, {}));
    ASSERT_EQ(chmod(leftover.c_str(), 0600), 0);

    const std::string err = dir.file("err");
    const pid_t pid = spawn_argv(as_user(ANN, chat_args(h.state)), "", "/dev/null", "/dev/null", err);
    ASSERT_GT(pid, 0);
    const std::string waiting = "nuv: chat: waiting for '" + leftover + "', held by another process\n";
    const bool said = wait_until([&] { return text_of(err) == waiting; }, 20000);
    ASSERT_EQ(unlink(leftover.c_str()), 0);
    const int status = wait_nuv(pid);
    if (status == 126 || status == 127) GTEST_SKIP() << "other users may not run the program here";
    EXPECT_TRUE(said) << text_of(err);
    EXPECT_EQ(status, 0) << text_of(err);
    EXPECT_EQ(text_of(err), waiting);
    EXPECT_EQ(load_delta_file(h.delta).steps, 1u);
    EXPECT_EQ(look(h.delta), (access_of{ANN.uid, ANN.gid, 0600}));
    expect_no_temporaries(h.delta);
}

// The lock test of a leftover takes the lock a holder takes, a write lock
// that only a descriptor open for writing can take, on one open for
// writing where the user may write the leftover. A leftover the user may
// only read is asked what stands against that lock; as no writer holds it,
// it is replaced, in one move, by the save's own temporary.
TEST(SharedUsers, LeftoversAreTestedWithTheLockTheirFileSystemGives) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to read the calls");
    struct Row {
        const char* name;
        mode_t leftover_mode;
        const char* open_flags;
        std::vector<std::string> locks;   // the lock calls on the leftover's descriptor, as traced
    };
    const Row rows[] = {
        {"a leftover the user may write", 0600, "O_RDWR", {"F_OFD_SETLK, {l_type=F_WRLCK"}},
        {"a leftover the user may only read", 0400, "O_RDONLY", {"F_OFD_GETLK, {l_type=F_UNLCK"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, ANN.uid, ANN.gid, 0600, 0700);
        const std::string leftover = h.delta + ".tmp", trace = dir.file("trace");
        ASSERT_TRUE(write_file(leftover, {1, 2, 3}));
        ASSERT_EQ(chown(leftover.c_str(), ANN.uid, ANN.gid), 0);
        ASSERT_EQ(chmod(leftover.c_str(), row.leftover_mode), 0);
        std::vector<std::string> options = {"-o", trace, "-e", "trace=openat,fcntl"};
        run_result r = run_argv(traced(options, as_user(ANN, chat_args(h.state))));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(file_exists(leftover));
        EXPECT_FALSE(file_exists(leftover + ".claim"));
        EXPECT_EQ(load_delta_file(h.delta).steps, 1u);

        // The leftover's open is the first open of its name (in the delta's
        // directory, held open) that makes nothing and gives a descriptor;
        // the lock calls on that descriptor follow it. strace pads its lines
        // before " = ".
        std::ifstream in(trace);
        std::string line, fd;
        std::vector<std::string> locks;
        while (std::getline(in, line)) {
            while (line.find("  ") != std::string::npos) line.erase(line.find("  "), 1);
            if (fd.empty() && line.find(", \"m.nvl.tmp\", ") != std::string::npos &&
                line.find("O_CREAT") == std::string::npos && line.find(") = -1") == std::string::npos) {
                EXPECT_NE(line.find(std::string("\", ") + row.open_flags + "|"), std::string::npos) << line;
                fd = line.substr(line.rfind("= ") + 2);
            } else if (!fd.empty() && locks.size() < row.locks.size() &&
                       line.find("fcntl(" + fd + ", F_OFD_") != std::string::npos) {
                locks.push_back(line.substr(line.find(", ") + 2));
            }
        }
        ASSERT_FALSE(fd.empty()) << "the leftover was never opened to be tested";
        ASSERT_EQ(locks.size(), row.locks.size());
        for (size_t i = 0; i < locks.size(); i++) EXPECT_EQ(locks[i].rfind(row.locks[i], 0), 0u) << locks[i];
    }
}
