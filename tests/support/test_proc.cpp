// Background processes and pseudo-terminals for the command tests.
#include "test_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "test_env.h"

// Declared for posix_spawnp, which hands the child this process's current environment, so spawned
// commands see the same variables as the test.
extern char** environ;

namespace {

// Milliseconds on the monotonic clock, which wall-clock changes cannot move; both deadlines below
// are measured on it.
long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads what the terminal holds, waiting at most timeout_ms for the first
// bytes; false at end of output.
bool pty_read_some(pty_nuv& p, int timeout_ms) {
    struct pollfd pfd = {p.master, POLLIN, 0};
    // A negative timeout would make poll wait without end, so it is clamped to 0. A timeout or a
    // failed poll counts as still open with nothing read, and callers loop until their own
    // deadline.
    if (poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(p.master, buf, sizeof buf);
    // Once every holder of the terminal's other side has gone, reads fail
    // with EIO: that is the end of the output.
    if (n <= 0) return n < 0 && errno == EINTR;
    // The terminal's default output processing writes each newline as CR LF, so dropping carriage
    // returns lets tests match text with plain "\n".
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\r') p.out.push_back(buf[i]);
    }
    return true;
}

}  // namespace

pid_t spawn_argv(std::vector<std::string> argv_s, const std::string& cwd, const std::string& in,
                 const std::string& out, const std::string& err) {
    std::vector<char*> argv = argv_of(argv_s);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in order in the child, so in, out and err are opened before the chdir
    // below, and relative names resolve against the test's own directory.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid;
    // posix_spawnp searches PATH for argv[0] and reports failure through its return value, not
    // through errno.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

pid_t spawn_nuv(const std::vector<std::string>& args, const std::string& cwd, const std::string& in,
                const std::string& out, const std::string& err) {
    return spawn_argv(nuv_command_line(args), cwd, in, out, err);
}

pty_nuv start_nuv_on_pty(const std::vector<std::string>& args, const std::string& cwd) {
    pty_nuv p;
    // O_NOCTTY keeps the test process from taking this terminal as its own, and O_CLOEXEC keeps
    // the master out of the executed program.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return p;
    // The slave side can only be opened after both grantpt and unlockpt succeed.
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (name == nullptr) {
        close(master);
        return p;
    }
    // Everything the child needs is prepared before the fork.
    std::string slave_name = name;
    std::vector<std::string> argv_s = nuv_command_line(args);
    std::vector<char*> argv = argv_of(argv_s);
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own, whose controlling terminal is the new one.
        setsid();
        // Opened after setsid, then made the controlling terminal by TIOCSCTTY, so the program
        // sees a real terminal on its standard input.
        int slave = open(slave_name.c_str(), O_RDWR);
        // 126 for a failed terminal or directory setup and 127 for a failed exec let a test tell
        // the two failures apart.
        if (slave < 0) _exit(126);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        // The extra descriptor is closed so that only 0, 1 and 2 hold the terminal.
        if (slave > 2) close(slave);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        close(master);
        return p;
    }
    p.pid = pid;
    p.master = master;
    return p;
}

bool pty_wait_for(pty_nuv& p, const std::string& needle, int count, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    // Occurrences are counted over everything read so far, earlier output included: with one
    // prompt already in out, a count of 2 waits for the next one.
    while (count_of(p.out, needle) < count) {
        long long left = end - now_ms();
        if (left <= 0) return false;
        // At end of output nothing more can arrive, so the answer is whether the count was already
        // reached.
        if (!pty_read_some(p, static_cast<int>(left))) return count_of(p.out, needle) >= count;
    }
    return true;
}

void pty_type(pty_nuv& p, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // Writes can be partial, so the loop resumes from done; EINTR retries, and any other
        // failure gives up without a report.
        ssize_t n = write(p.master, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

int pty_finish(pty_nuv& p, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    bool open = true;
    while (open && now_ms() < end) open = pty_read_some(p, static_cast<int>(end - now_ms()));
    // Output still open at the deadline: the process is killed so that the wait below cannot
    // block.
    if (open) kill(p.pid, SIGKILL);
    int status = wait_nuv(p.pid);
    // The master is closed and both fields are reset whatever the outcome.
    close(p.master);
    p.master = -1;
    p.pid = -1;
    return open ? -1 : status;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // Matches do not overlap, since the search resumes after each one: "aa" occurs once in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
    return n;
}
