// Interposes rename, fsync, flock and fgetxattr in the test executable: the
// program's calls resolve to these, which pass through to the C library's own
// unless a failure or a step of the test is armed.
#include "fail_inject.h"

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace {

// One failure to come: the call that matches after `skip` others have.
struct armed_failure {
    std::string suffix;
    int skip = 0;
    bool armed = false;
};

armed_failure rename_failures[4], fsync_failure;
bool locks_fail = false;
std::function<void(void)> before_grants_read;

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

}  // namespace

void fail_rename_to(const std::string& suffix, int nth) {
    for (armed_failure& a : rename_failures) {
        if (!a.armed) {
            a = {suffix, nth - 1, true};
            return;
        }
    }
}

void fail_fsync_of(const std::string& suffix) {
    fsync_failure = {suffix, 0, true};
}

void fail_every_lock(bool on) {
    locks_fail = on;
}

void on_next_grants_read(const std::function<void(void)>& step) {
    before_grants_read = step;
}

void fail_nothing(void) {
    for (armed_failure& a : rename_failures) a = {};
    fsync_failure = {};
    locks_fail = false;
    before_grants_read = nullptr;
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static auto pass = real<int (*)(const char*, const char*)>("rename");
    bool fail = false;
    for (armed_failure& a : rename_failures) fail = strikes(a, to) || fail;
    if (fail) {
        errno = EIO;
        return -1;
    }
    return pass(from, to);
}

extern "C" int fsync(int fd) {
    static auto pass = real<int (*)(int)>("fsync");
    char link[64], name[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, name, sizeof name - 1);
    if (n > 0 && strikes(fsync_failure, std::string(name, static_cast<size_t>(n)))) {
        errno = EIO;
        return -1;
    }
    return pass(fd);
}

extern "C" int flock(int fd, int operation) noexcept {
    static auto pass = real<int (*)(int, int)>("flock");
    if (locks_fail) {
        errno = ENOLCK;
        return -1;
    }
    return pass(fd, operation);
}

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) noexcept {
    static auto pass = real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
    if (before_grants_read) {
        const std::function<void(void)> step = before_grants_read;
        before_grants_read = nullptr;
        step();
    }
    return pass(fd, name, value, size);
}
