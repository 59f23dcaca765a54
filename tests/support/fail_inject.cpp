// Interposes renameat, fsync, fcntl, linkat, openat and readlinkat in the
// test executable: the program's calls resolve to these, which pass through
// to the C library's own unless a failure or a step of the test is armed. Several threads may call
// them at once (scripts run side by side), so every piece of their state is
// read and written under one lock, which no call holds while it calls on.
#include "fail_inject.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

// One failure to come: the call that matches after `skip` others have.
struct armed_failure {
    std::string suffix;
    int skip = 0;
    bool armed = false;
};

std::mutex state_lock;
armed_failure rename_failures[4], fsync_failure;
bool locks_fail = false;
bool no_unnamed = false;
struct armed_step {
    std::function<void(void)> step;
    int skip = 0;
    std::string suffix;
} lock_step, rename_step, open_step, readlink_step;
// The names that files made without one were given, by descriptor: the
// system shows such a file's descriptor under the name it was made with.
std::map<int, std::string> linked;

// The locks the program takes on its temporaries: those of an open file
// description, asked for, taken and tested through fcntl.
bool is_lock_call(int cmd) {
    return cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
}

bool ends_with(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when this call is the one to fail; counts it otherwise.
bool strikes(armed_failure& a, const std::string& name) {
    if (!a.armed || !ends_with(name, a.suffix)) return false;
    if (a.skip > 0) {
        a.skip--;
        return false;
    }
    a.armed = false;
    return true;
}

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The name a descriptor stands for, as the system shows it.
std::string name_of_fd(int fd) {
    char link[64], name[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    return n > 0 ? std::string(name, static_cast<size_t>(n)) : "";
}

// The whole name of a name in a directory held open (the program works in
// its directories by name), so that suffixes match as on whole paths.
std::string whole_name(int dir, const char* name) {
    return dir == AT_FDCWD || name[0] == '/' ? name : name_of_fd(dir) + "/" + name;
}

}  // namespace

void fail_rename_to(const std::string& suffix, int nth) {
    std::lock_guard<std::mutex> held(state_lock);
    for (armed_failure& a : rename_failures) {
        if (!a.armed) {
            a = {suffix, nth - 1, true};
            return;
        }
    }
}

void fail_fsync_of(const std::string& suffix) {
    std::lock_guard<std::mutex> held(state_lock);
    fsync_failure = {suffix, 0, true};
}

void fail_every_lock(bool on) {
    std::lock_guard<std::mutex> held(state_lock);
    locks_fail = on;
}

void on_lock(int nth, const std::function<void(void)>& step) {
    std::lock_guard<std::mutex> held(state_lock);
    lock_step = {step, nth - 1, ""};
}

void after_rename_to(const std::string& suffix, const std::function<void(void)>& step) {
    std::lock_guard<std::mutex> held(state_lock);
    rename_step = {step, 0, suffix};
}

void before_open_of(const std::string& suffix, const std::function<void(void)>& step) {
    std::lock_guard<std::mutex> held(state_lock);
    open_step = {step, 0, suffix};
}

void before_readlink_of(const std::string& suffix, const std::function<void(void)>& step) {
    std::lock_guard<std::mutex> held(state_lock);
    readlink_step = {step, 0, suffix};
}

void fail_unnamed_files(bool on) {
    std::lock_guard<std::mutex> held(state_lock);
    no_unnamed = on;
}

void fail_nothing(void) {
    std::lock_guard<std::mutex> held(state_lock);
    for (armed_failure& a : rename_failures) a = {};
    fsync_failure = {};
    locks_fail = false;
    no_unnamed = false;
    lock_step = {};
    rename_step = {};
    open_step = {};
    readlink_step = {};
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    static auto pass = real<int (*)(int, const char*, int, const char*)>("renameat");
    bool fail = false;
    const std::string whole_to = whole_name(to_dir, to);
    {
        std::lock_guard<std::mutex> held(state_lock);
        for (armed_failure& a : rename_failures) fail = strikes(a, whole_to) || fail;
    }
    if (fail) {
        errno = EIO;
        return -1;
    }
    const int rc = pass(from_dir, from, to_dir, to);
    std::function<void(void)> step;
    if (rc == 0) {
        std::lock_guard<std::mutex> held(state_lock);
        if (rename_step.step && ends_with(whole_to, rename_step.suffix)) {
            step = rename_step.step;
            rename_step = {};
        }
    }
    // The step may rename files of its own.
    if (step) step();
    return rc;
}

extern "C" int fsync(int fd) {
    static auto pass = real<int (*)(int)>("fsync");
    std::string named = name_of_fd(fd);
    bool fail = false;
    {
        std::lock_guard<std::mutex> held(state_lock);
        const auto made = linked.find(fd);
        if (ends_with(named, " (deleted)") && made != linked.end()) named = made->second;
        fail = !named.empty() && strikes(fsync_failure, named);
    }
    if (fail) {
        errno = EIO;
        return -1;
    }
    return pass(fd);
}

// Every command's third argument, where it has one, is passed on as the C
// library's own fcntl reads it.
extern "C" int fcntl(int fd, int cmd, ...) {
    static auto pass = real<int (*)(int, int, ...)>("fcntl");
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    std::function<void(void)> step;
    bool fail = false;
    {
        std::lock_guard<std::mutex> held(state_lock);
        if (cmd == F_OFD_SETLK && lock_step.step && lock_step.skip-- == 0) {
            step = lock_step.step;
            lock_step = {};
        }
        fail = locks_fail && is_lock_call(cmd);
    }
    // The step may take locks of its own.
    if (step) step();
    if (fail) {
        errno = ENOLCK;
        return -1;
    }
    return pass(fd, cmd, arg);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
    static auto pass = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    const int rc = pass(from_dir, from, to_dir, to, flags);
    int fd = -1;
    if (rc == 0 && sscanf(from, "/proc/self/fd/%d", &fd) == 1) {
        const std::string whole_to = whole_name(to_dir, to);
        std::lock_guard<std::mutex> held(state_lock);
        linked[fd] = whole_to;
    }
    return rc;
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    static auto pass = real<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    bool fail = false;
    std::function<void(void)> step;
    {
        std::lock_guard<std::mutex> held(state_lock);
        fail = (flags & O_TMPFILE) == O_TMPFILE && no_unnamed;
        if (open_step.step && ends_with(whole_name(dir, path), open_step.suffix)) {
            step = open_step.step;
            open_step = {};
        }
    }
    // The step may open files of its own.
    if (step) step();
    if (fail) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return pass(dir, path, flags, mode);
}

extern "C" ssize_t readlinkat(int dir, const char* path, char* buf, size_t size) noexcept {
    static auto pass = real<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
    std::function<void(void)> step;
    {
        std::lock_guard<std::mutex> held(state_lock);
        if (readlink_step.step && ends_with(whole_name(dir, path), readlink_step.suffix)) {
            step = readlink_step.step;
            readlink_step = {};
        }
    }
    if (step) step();
    return pass(dir, path, buf, size);
}
