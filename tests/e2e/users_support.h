// Several users of one machine sharing a model's files: who they are, a
// command run as one of them (held up or killed at a chosen call), a
// model's files set up in a home directory, and what a file grants. The
// tests run as root and act as the other users through setpriv, by number:
// none of them needs to exist by name.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "command_support.h"
#include "gguf_writer.h"
#include "test_fs.h"

struct user {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;   // beyond gid
};

inline const gid_t TEAM = 64100;
inline const user ROOT = {"root", 0, 0, {}};
inline const user ANN = {"ann", 64001, 64001, {TEAM}};
inline const user BEN = {"ben", 64002, 64002, {TEAM}};
inline const user CAL = {"cal", 64003, 64003, {}};   // not in the team

// Why these tests cannot run here, or "" when they can.
inline std::string cannot_act_as_others(void) {
    if (target_is_windows()) return "no other user under Wine";
    if (geteuid() != 0) return "acting as other users needs root";
    if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is needed to act as other users";
    return "";
}

// Skips the test where it cannot act as other users here.
#define NUV_REQUIRE_OTHER_USERS()                                     \
    do {                                                              \
        const std::string why_not = cannot_act_as_others();           \
        if (!why_not.empty()) GTEST_SKIP() << why_not;                \
    } while (0)

// argv run as the user.
inline std::vector<std::string> acting_as(const user& u, std::vector<std::string> line) {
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

// Where members take turns at one delta file, each save judges a file that
// another member saved, and only the user database can tell that member
// one of the group's. The commands of the tests that need it see a
// database that knows ann, ben and cal, with ann and ben in the team, as a
// system that has such users knows them.
#ifdef NUV_NSS_WRAPPER_LIB
inline std::vector<std::string> knowing_users(const std::vector<std::string>& line) {
    std::vector<std::string> argv = {"env", std::string("LD_PRELOAD=") + NUV_NSS_WRAPPER_LIB,
                                     std::string("NSS_WRAPPER_PASSWD=") + NUV_KNOWN_USERS_DIR + "/passwd",
                                     std::string("NSS_WRAPPER_GROUP=") + NUV_KNOWN_USERS_DIR + "/group",
                                     "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
    argv.insert(argv.end(), line.begin(), line.end());
    return argv;
}
#define NUV_REQUIRE_KNOWN_USERS() \
    do {                          \
    } while (0)
#else
inline std::vector<std::string> knowing_users(const std::vector<std::string>& line) {
    return line;
}
#define NUV_REQUIRE_KNOWN_USERS() GTEST_SKIP() << "libnss-wrapper is needed for a user database that knows the members"
#endif

// The command line that runs the program with args as the user.
inline std::vector<std::string> as_user(const user& u, const std::vector<std::string>& args) {
    return acting_as(u, nuv_command_line(args));
}

// The same, under strace with the given options; a leak checker cannot work
// under a tracer, and is not asked to.
inline std::vector<std::string> traced(const std::vector<std::string>& options,
                                       const std::vector<std::string>& line) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), line.begin(), line.end());
    return argv;
}

// The line as it runs with each of the calls strace is told to fail
// (options such as "inject=fchown:error=EPERM"); as it is without any.
inline std::vector<std::string> failing(const std::vector<std::string>& calls, std::vector<std::string> line) {
    if (calls.empty()) return line;
    std::vector<std::string> options = {"-o", "/dev/null"};
    for (const std::string& call : calls) options.insert(options.end(), {"-e", call});
    return traced(options, line);
}

// Skips the test without strace, which it needs for what (a phrase).
#define NUV_REQUIRE_STRACE(what)                                                      \
    do {                                                                              \
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is needed " what; \
    } while (0)

inline std::vector<std::string> chat_args(const std::string& state) {
    return {"chat", state, "--max-tokens", "1"};
}

inline std::vector<std::string> learn_args(const std::string& state) {
    return {"learn", state, "--seconds", "1", "--checkpoint-sec", "1"};
}

// A model's files in a home directory of their own, made by root and then
// given to the owner and group: the delta with delta_mode, the rest
// readable by all.
struct home_files {
    std::string home, state, delta;
};

inline home_files set_up(const scratch_dir& dir, uid_t owner, gid_t group, mode_t delta_mode, mode_t home_mode) {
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

inline std::ostream& operator<<(std::ostream& os, const access_of& a) {
    return os << a.owner << ":" << a.group << " 0" << std::oct << a.mode << std::dec;
}

inline access_of look(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// The lines of the saves and recoveries that other users' commands may
// say: what they waited for, and what another command saved meanwhile.
inline bool only_waits(const std::string& err) {
    for (const std::string& line : split_lines(err)) {
        if (line.find(": waiting for '") == std::string::npos &&
            line.find("' left as another command saved it") == std::string::npos)
            return false;
    }
    return true;
}

// Where the program may not be run by another user here, there is nothing
// to see.
inline bool not_run(const run_result& r) {
    return r.status == 126 || r.status == 127;
}

// Starts fn in a child process as the user; its pid.
inline pid_t start_as(const user& u, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(u.groups.size(), u.groups.data()) != 0 || setresgid(u.gid, u.gid, u.gid) != 0 ||
            setresuid(u.uid, u.uid, u.uid) != 0)
            _exit(100);
        _exit(fn() & 0xff);
    }
    return pid;
}

inline int exit_status_of(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Looks every few milliseconds until cond holds; false when it did not
// within timeout_ms.
inline bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file's access list as getfacl shows it, without the owner and group.
inline std::string access_list(const std::string& path) {
    return run_argv({"getfacl", "--omit-header", "--absolute-names", path}).out;
}

inline bool have_access_lists(void) {
    return access("/usr/bin/getfacl", X_OK) == 0 && access("/usr/bin/setfacl", X_OK) == 0;
}

inline void set_list(const std::vector<std::string>& options, const std::string& path) {
    std::vector<std::string> argv = {"setfacl"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    run_result r = run_argv(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

// No temporary, and no claim beside one, is left beside the delta.
inline void expect_no_temporaries(const std::string& delta) {
    for (const char* suffix : {".tmp", ".prev.tmp", ".pages.prune.tmp", ".tmp.claim", ".pages.prune.tmp.claim"})
        EXPECT_FALSE(file_exists(delta + suffix)) << suffix;
}

// The locks a user who may only read a file can take on it.
enum lock_kind { FLOCK_SHARED, FLOCK_EXCLUSIVE, POSIX_READ, OFD_READ };

inline bool take_lock(int fd, lock_kind kind) {
    if (kind == FLOCK_SHARED || kind == FLOCK_EXCLUSIVE)
        return flock(fd, kind == FLOCK_SHARED ? LOCK_SH : LOCK_EX) == 0;
    struct flock l = {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    return fcntl(fd, kind == POSIX_READ ? F_SETLK : F_OFD_SETLK, &l) == 0;
}

// A process of the user that opens each file for reading, locks it and
// holds the locks until killed; its pid once it holds them all, or -1.
inline pid_t hold_for_reading(const user& u, const std::vector<std::string>& files, lock_kind kind) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = start_as(u, [&]() -> int {
        close(ready[0]);
        for (const std::string& f : files) {
            const int fd = open(f.c_str(), O_RDONLY);
            if (fd < 0 || !take_lock(fd, kind)) return 1;
        }
        if (write(ready[1], "!", 1) != 1) return 2;
        for (;;) pause();
    });
    close(ready[1]);
    char c = 0;
    const bool holding = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!holding && pid > 0) exit_status_of(pid);
    return holding ? pid : -1;
}

inline void stop_holding(pid_t pid) {
    kill(pid, SIGKILL);
    exit_status_of(pid);
}

// ---- Files other users put where a command reads and writes ----

inline std::string not_followed(const std::string& command, const std::string& link) {
    return "nuv: " + command + ": will not follow '" + link +
           "', a link that another user made in a shared directory";
}

inline const char* const READS_NOTHING = "; this command reads nothing through it and learns nothing\n";

// Puts a link at name, leading to target, as the user made it.
inline void plant(const std::string& name, const std::string& target, const user& by) {
    remove(name.c_str());
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    ASSERT_EQ(lchown(name.c_str(), by.uid, by.gid), 0);
}

// A file of the user's, with the mode, and its bytes.
inline std::vector<uint8_t> own_file(const std::string& path, const user& u, mode_t mode,
                                     const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(write_file(path, bytes));
    EXPECT_EQ(chown(path.c_str(), u.uid, u.gid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return bytes;
}

// A delta file with the steps, as its user saved it.
inline std::vector<uint8_t> own_delta(const std::string& path, const user& u, mode_t mode, uint64_t steps) {
    const std::vector<int8_t> cells(NUV_DELTA_BYTES, 3);
    EXPECT_EQ(nuv_nvl_save(path.c_str(), cells.data(), cells.size(), steps), NUV_V1_OK);
    return own_file(path, u, mode, read_file(path));
}

inline std::vector<std::string> learn_for(const std::string& state, int seconds) {
    return {"learn", state, "--seconds", std::to_string(seconds), "--checkpoint-sec", "1"};
}

inline run_result run_command(const user& u, const std::string& command, const std::string& state) {
    if (command == "learn") return run_argv(as_user(u, learn_for(state, 2)));
    if (command == "serve") return run_argv(as_user(u, {"serve", state}), "", "hi\n/exit\n");
    return run_argv(as_user(u, chat_args(state)));
}

// A private directory of the user's, made by root.
inline std::string private_dir(const scratch_dir& dir, const char* name, const user& u) {
    const std::string path = dir.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chown(path.c_str(), u.uid, u.gid), 0);
    return path;
}

// A model, state file and delta file made by ingest and then given to the
// user: the state file in state_dir, naming the delta file at delta.
inline std::string state_of(const user& maker, const std::string& state_dir, const std::string& delta) {
    const std::string model = state_dir + "/m.gguf", state = state_dir + "/s.nvst";
    if (!file_exists(model)) {
        EXPECT_TRUE(write_file(model, read_file(example_model())));
        EXPECT_EQ(chmod(model.c_str(), 0644), 0);
    }
    run_result made = run_nuv({"ingest", model, "--out", state, "--delta", delta});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(chown(state.c_str(), maker.uid, maker.gid), 0);
    EXPECT_EQ(chmod(state.c_str(), 0644), 0);
    return state;
}

// A file as it lies in a directory: its name, bytes, owner, group and mode.
struct kept_file {
    std::string name;
    std::vector<uint8_t> bytes;
    access_of access;
    bool operator==(const kept_file&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const kept_file& f) {
    return os << f.name << " (" << f.bytes.size() << " bytes, " << f.access << ")";
}

// Every file in a directory as it lies there, to tell whether anything
// there changed.
inline std::vector<kept_file> contents_of(const std::string& dir) {
    std::vector<kept_file> all;
    for (const std::string& name : list_dir(dir)) {
        const std::string path = dir + "/" + name;
        all.push_back({name, is_link(path) ? std::vector<uint8_t>() : read_file(path), look(path)});
    }
    return all;
}

// Whether the user may open the file for what test(1) asks (-r, -w).
inline bool may(const user& u, const char* what, const std::string& path) {
    return run_argv(acting_as(u, {"test", what, path})).status == 0;
}
