// A model's files as several users of one machine share them: saves by
// root and by the members of a group keep who may use the delta, the
// temporaries of a private delta are never open to another user, and what a
// killed save leaves behind is judged by the next one. The tests run as
// root and act as the other users through setpriv, by number: none of them
// needs to exist by name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_support.h"
#include "gguf_writer.h"
#include "test_fs.h"

namespace {

struct user {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;   // beyond gid
};

const gid_t TEAM = 64100;
const user ROOT = {"root", 0, 0, {}};
const user ANN = {"ann", 64001, 64001, {TEAM}};
const user BEN = {"ben", 64002, 64002, {TEAM}};
const user CAL = {"cal", 64003, 64003, {}};   // not in the team

// Why these tests cannot run here, or "" when they can.
std::string cannot_act_as_others(void) {
    if (target_is_windows()) return "no other user under Wine";
    if (geteuid() != 0) return "acting as other users needs root";
    if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is needed to act as other users";
    return "";
}

// argv run as the user.
std::vector<std::string> acting_as(const user& u, std::vector<std::string> line) {
    if (u.uid == 0) return line;
    std::string groups;
    for (gid_t g : u.groups) {
        if (!groups.empty()) groups += ',';
        groups += std::to_string(g);
    }
    std::vector<std::string> prefix = {"setpriv", "--reuid=" + std::to_string(u.uid),
                                       "--regid=" + std::to_string(u.gid),
                                       groups.empty() ? "--clear-groups" : "--groups=" + groups};
    line.insert(line.begin(), prefix.begin(), prefix.end());
    return line;
}

// The command line that runs the program with args as the user.
std::vector<std::string> as_user(const user& u, const std::vector<std::string>& args) {
    return acting_as(u, nuv_command_line(args));
}

// The same, under strace with the given options; a leak checker cannot work
// under a tracer, and is not asked to.
std::vector<std::string> traced(const std::vector<std::string>& options, const std::vector<std::string>& line) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), line.begin(), line.end());
    return argv;
}

std::vector<std::string> chat_args(const std::string& state) {
    return {"chat", state, "--max-tokens", "1"};
}

// A model's files in a home directory of their own, made by root and then
// given to the owner and group: the delta with delta_mode, the rest
// readable by all.
struct home_files {
    std::string home, state, delta;
};

home_files set_up(const scratch_dir& dir, uid_t owner, gid_t group, mode_t delta_mode, mode_t home_mode) {
    home_files h = {dir.file("home"), "", ""};
    h.state = h.home + "/m.nvst";
    h.delta = h.home + "/m.nvl";
    EXPECT_EQ(chmod(dir.path.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(h.home.c_str(), 0700), 0);
    const std::string model = h.home + "/m.gguf";
    EXPECT_TRUE(write_file(model, read_file(example_model())));
    run_result made = run_nuv({"ingest", model, "--out", h.state, "--delta", h.delta});
    EXPECT_EQ(made.status, 0) << made.err;
    for (const std::string& f : {model, h.state, h.delta}) {
        EXPECT_EQ(chown(f.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(f.c_str(), 0644), 0);
    }
    EXPECT_EQ(chmod(h.delta.c_str(), delta_mode), 0);
    EXPECT_EQ(chown(h.home.c_str(), owner, group), 0);
    EXPECT_EQ(chmod(h.home.c_str(), home_mode), 0);
    return h;
}

// Who a file belongs to and what it grants.
struct access_of {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool operator==(const access_of&) const = default;
};

std::ostream& operator<<(std::ostream& os, const access_of& a) {
    return os << a.owner << ":" << a.group << " 0" << std::oct << a.mode << std::dec;
}

access_of look(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Where the program may not be run by another user here, there is nothing
// to see.
bool not_run(const run_result& r) {
    return r.status == 126 || r.status == 127;
}

// Starts fn in a child process as the user; its pid.
pid_t start_as(const user& u, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(u.gid, u.gid, u.gid) != 0 || setresuid(u.uid, u.uid, u.uid) != 0)
            _exit(100);
        _exit(fn() & 0xff);
    }
    return pid;
}

int exit_status_of(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// Each row is a delta file as its owner set it up, and saves by other users
// in turn. A save keeps the group where the saver may set it, the owner
// where the saver is root, and the bits; the delta's backup and a pages file
// made anew grant the same. A save that could not keep a group whose
// members would lose their access is refused, and says why and what to do.
TEST(SharedUsers, SavesKeepWhoMayUseTheDelta) {
    const std::string why = cannot_act_as_others();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Step {
        const user* who;
        const char* command;   // "chat" or "learn"
        int status;
        access_of after;   // of the delta file, when the step succeeds
    };
    struct Row {
        const char* name;
        access_of delta;
        mode_t home_mode;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"root saves a user's private delta, and the user goes on",
         {ANN.uid, ANN.gid, 0600},
         0700,
         {{&ROOT, "chat", 0, {ANN.uid, ANN.gid, 0600}},
          {&ROOT, "learn", 0, {ANN.uid, ANN.gid, 0600}},
          {&ANN, "learn", 0, {ANN.uid, ANN.gid, 0600}}}},
        {"two members of its group save it in turn",
         {ANN.uid, TEAM, 0660},
         0770,
         {{&BEN, "chat", 0, {BEN.uid, TEAM, 0660}},
          {&ANN, "chat", 0, {ANN.uid, TEAM, 0660}},
          {&BEN, "learn", 0, {BEN.uid, TEAM, 0660}},
          {&ANN, "learn", 0, {ANN.uid, TEAM, 0660}}}},
        {"its group may only read it",
         {ANN.uid, TEAM, 0640},
         0770,
         {{&BEN, "chat", 0, {BEN.uid, TEAM, 0640}}, {&ANN, "chat", 0, {ANN.uid, TEAM, 0640}}}},
        {"a user outside its group would take its members' access",
         {ANN.uid, TEAM, 0664},
         0777,
         {{&CAL, "chat", 2, {}}, {&ANN, "chat", 0, {ANN.uid, TEAM, 0664}}}},
        {"a user outside its group, whose members have what all have",
         {ANN.uid, TEAM, 0644},
         0777,
         {{&CAL, "chat", 0, {CAL.uid, CAL.gid, 0644}}}},
    };
    const mode_t old_umask = umask(022);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, row.home_mode);
        for (const Step& step : row.steps) {
            SCOPED_TRACE(std::string(step.who->name) + " " + step.command);
            const std::vector<uint8_t> delta = read_file(h.delta), backup = read_file(h.delta + ".prev");
            const access_of before = look(h.delta);
            std::vector<std::string> args = chat_args(h.state);
            if (std::string(step.command) == "learn") {
                args = {"learn", h.state, "--seconds", "1", "--checkpoint-sec", "1"};
            }
            run_result r = run_argv(as_user(*step.who, args));
            if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
            ASSERT_EQ(r.status, step.status) << r.err;
            if (step.status != 0) {
                const std::string says = std::string("nuv: ") + step.command + ": ";
                EXPECT_EQ(r.err, says + "will not replace '" + h.delta +
                                     "': this user is not a member of its group, whose members would lose their "
                                     "access to it; run this as a member of that group\n" +
                                     says + "cannot save delta file '" + h.delta +
                                     "' rc=2; 1 learned step not saved\n");
                EXPECT_EQ(read_file(h.delta), delta);
                EXPECT_EQ(read_file(h.delta + ".prev"), backup);
                EXPECT_EQ(look(h.delta), before);
                EXPECT_FALSE(file_exists(h.delta + ".tmp"));
                EXPECT_FALSE(file_exists(h.delta + ".prev.tmp"));
                continue;
            }
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(look(h.delta), step.after);
            // The backup, the saver's copy of the file it keeps, is given
            // what the new file is.
            EXPECT_EQ(look(h.delta + ".prev"), step.after);
            if (file_exists(h.delta + ".pages")) {
                const access_of pages = look(h.delta + ".pages");
                EXPECT_EQ(pages.group, step.after.group);
                EXPECT_EQ(pages.mode, step.after.mode);
            }
        }
    }
    umask(old_umask);
}

// While a save of a private delta is held up (its flushes made slow), another
// user tries again and again to open its temporaries: not once does an open
// succeed, though the temporaries are there to be seen.
TEST(SharedUsers, APrivateDeltasTemporariesAreNeverOpenToAnother) {
    const std::string why = cannot_act_as_others();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is needed to hold a save up";
    const mode_t old_umask = umask(022);
    scratch_dir dir;
    const home_files h = set_up(dir, ANN.uid, ANN.gid, 0600, 0755);
    const std::string done = dir.file("done");
    const pid_t prober = start_as(CAL, [&] {
        int seen = 0, opened = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (access(done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < give_up) {
            for (const char* suffix : {".tmp", ".prev.tmp"}) {
                const std::string name = h.delta + suffix;
                struct stat st;
                if (lstat(name.c_str(), &st) == 0) seen++;
                const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0) {
                    opened++;
                    close(fd);
                }
            }
        }
        return opened != 0 ? 1 : seen == 0 ? 2 : 0;
    });
    ASSERT_GT(prober, 0);
    const std::vector<std::string> slow_flushes = {"-o", "/dev/null", "-e", "inject=fsync:delay_enter=400000"};
    run_result r = run_argv(traced(slow_flushes, as_user(ANN, chat_args(h.state))));
    ASSERT_TRUE(write_file(done, {}));
    const int probed = exit_status_of(prober);
    umask(old_umask);
    if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probed, 0) << (probed == 1 ? "another user opened a temporary" : "the temporaries were never seen");
    EXPECT_EQ(look(h.delta), (access_of{ANN.uid, ANN.gid, 0600}));
}

// A save killed on its way leaves its temporaries. When the killed saver
// is the user, or root once it gave them to the user, the user's next save
// takes them over; one that root still holds as its own cannot be judged
// by the user, whose save then says so and what to do, and goes on once
// the user has done it.
TEST(SharedUsers, ALeftoverOfAKilledSaveIsJudgedByTheNextSave) {
    const std::string why = cannot_act_as_others();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is needed to kill a save on its way";
    struct Row {
        const char* name;
        const user* killed;
        const char* kill_at;   // strace's injection
        bool judged;
    };
    const Row rows[] = {
        {"the user's own save, killed at its last flush", &ANN, "inject=fsync:signal=KILL:when=2", true},
        {"root's save, killed at its last flush", &ROOT, "inject=fsync:signal=KILL:when=2", true},
        {"root's save, killed before it gave them away", &ROOT, "inject=fchown:signal=KILL:when=1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, ANN.uid, ANN.gid, 0600, 0700);
        const std::vector<uint8_t> delta = read_file(h.delta);
        run_result killed =
            run_argv(traced({"-o", "/dev/null", "-e", row.kill_at}, as_user(*row.killed, chat_args(h.state))));
        if (not_run(killed)) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        ASSERT_TRUE(file_exists(h.delta + ".tmp"));
        ASSERT_TRUE(file_exists(h.delta + ".prev.tmp"));
        ASSERT_EQ(read_file(h.delta), delta);

        run_result r = run_argv(as_user(ANN, chat_args(h.state)));
        if (!row.judged) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "nuv: chat: cannot tell whether another process holds '" + h.delta +
                                 ".tmp': this user may not open it for writing; remove it once no save runs\n"
                                 "nuv: chat: cannot save delta file '" + h.delta +
                                 "' rc=2; 1 learned step not saved\n");
            EXPECT_EQ(read_file(h.delta), delta);
            // What the line says to do.
            ASSERT_EQ(run_argv(acting_as(ANN, {"rm", h.delta + ".tmp", h.delta + ".prev.tmp"})).status, 0);
            r = run_argv(as_user(ANN, chat_args(h.state)));
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(load_delta_file(h.delta).steps, 1u);
        EXPECT_EQ(look(h.delta), (access_of{ANN.uid, ANN.gid, 0600}));
        EXPECT_FALSE(file_exists(h.delta + ".tmp"));
        EXPECT_FALSE(file_exists(h.delta + ".prev.tmp"));
    }
}

// The lock test of a leftover takes the lock a holder takes, on a descriptor
// that every file system gives it on: one open for writing where the user
// may write the leftover. Where a file system locks that way only for a
// writer (as NFS answers EBADF to a reader's exclusive lock), a leftover the
// user may only read is tested with a shared lock, and, since two testers
// may share that, it is not removed: the save says so.
TEST(SharedUsers, LeftoversAreTestedWithTheLockTheirFileSystemGives) {
    const std::string why = cannot_act_as_others();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is needed to read the calls";
    struct Row {
        const char* name;
        mode_t leftover_mode;
        bool nfs;   // the first lock answers as NFS does to a reader's exclusive lock
        const char* open_flags;
        std::vector<std::string> locks;   // the lock calls on the leftover's descriptor, as traced
        int status;
    };
    const Row rows[] = {
        {"a leftover the user may write", 0600, false, "O_RDWR", {"LOCK_EX|LOCK_NB) = 0"}, 0},
        {"a leftover the user may only read", 0400, false, "O_RDONLY", {"LOCK_EX|LOCK_NB) = 0"}, 0},
        {"a leftover the user may only read, where only writers lock", 0400, true, "O_RDONLY",
         {"LOCK_EX|LOCK_NB) = -1 EBADF", "LOCK_SH|LOCK_NB) = 0"}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, ANN.uid, ANN.gid, 0600, 0700);
        const std::string leftover = h.delta + ".tmp", trace = dir.file("trace");
        ASSERT_TRUE(write_file(leftover, {1, 2, 3}));
        ASSERT_EQ(chown(leftover.c_str(), ANN.uid, ANN.gid), 0);
        ASSERT_EQ(chmod(leftover.c_str(), row.leftover_mode), 0);
        std::vector<std::string> options = {"-o", trace, "-e", "trace=openat,flock"};
        if (row.nfs) options.insert(options.end(), {"-e", "inject=flock:error=EBADF:when=1"});
        run_result r = run_argv(traced(options, as_user(ANN, chat_args(h.state))));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.status != 0) {
            EXPECT_EQ(r.err, "nuv: chat: cannot tell whether another process holds '" + leftover +
                                 "': this user may not open it for writing; remove it once no save runs\n"
                                 "nuv: chat: cannot save delta file '" + h.delta +
                                 "' rc=2; 1 learned step not saved\n");
            EXPECT_EQ(read_file(leftover), (std::vector<uint8_t>{1, 2, 3}));
        } else {
            EXPECT_FALSE(file_exists(leftover));
        }

        // The leftover's open is the first open of its name that makes
        // nothing and gives a descriptor; the lock calls on that descriptor
        // follow it. strace pads its lines before " = ".
        std::ifstream in(trace);
        std::string line, fd;
        std::vector<std::string> locks;
        while (std::getline(in, line)) {
            while (line.find("  ") != std::string::npos) line.erase(line.find("  "), 1);
            if (fd.empty() && line.find("openat(AT_FDCWD, \"" + leftover + "\", ") != std::string::npos &&
                line.find("O_CREAT") == std::string::npos && line.find(") = -1") == std::string::npos) {
                EXPECT_NE(line.find(std::string("\", ") + row.open_flags + "|"), std::string::npos) << line;
                fd = line.substr(line.rfind("= ") + 2);
            } else if (!fd.empty() && locks.size() < row.locks.size() &&
                       line.find("flock(" + fd + ", ") != std::string::npos) {
                locks.push_back(line.substr(line.find(", ") + 2));
            }
        }
        ASSERT_FALSE(fd.empty()) << "the leftover was never opened to be tested";
        ASSERT_EQ(locks.size(), row.locks.size());
        for (size_t i = 0; i < locks.size(); i++) EXPECT_EQ(locks[i].rfind(row.locks[i], 0), 0u) << locks[i];
    }
}
