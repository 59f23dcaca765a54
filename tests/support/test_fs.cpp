// Full-disk children and exact-length paths for the persistence tests.
#include "test_fs.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

int run_with_file_limit(uint64_t limit_bytes, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Without the signal, a write past the limit fails with EFBIG instead
        // of killing the process, which is what a full disk looks like.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {static_cast<rlim_t>(limit_bytes), static_cast<rlim_t>(limit_bytes)};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(255);
        _exit(fn() & 0xff);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string path_of_length(const std::string& dir, size_t length) {
    std::string p = dir;
    if (length < p.size() + 2) abort();
    while (length - p.size() - 1 > 240) {
        p += "/" + std::string(200, 'd');
        mkdir(p.c_str(), 0755);
    }
    return p + "/" + std::string(length - p.size() - 1, 'f');
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
