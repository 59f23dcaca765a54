// Full-disk children, exact-length paths, links and open descriptors for the
// persistence tests.
#include "test_fs.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "test_env.h"

// Answers fn's result cut to its low 8 bits; 255 also when the limit cannot be set; -1 when fork
// or the wait fails or the child ends by a signal.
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

// Builds a path of exactly length characters, no component over 240: for a 20-character dir and
// length 500, two 200-character directories make 422 characters, then a slash and 77 f's make 500.
std::string path_of_length(const std::string& dir, size_t length) {
    std::string p = dir;
    if (length < p.size() + 2) abort();
    while (length - p.size() - 1 > 240) {
        p += "/" + std::string(200, 'd');
        // The result is ignored, so a directory left by an earlier call on the same dir is simply
        // reused.
        mkdir(p.c_str(), 0755);
    }
    return p + "/" + std::string(length - p.size() - 1, 'f');
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable dir answers an empty list; sorting lets tests compare whole
    // listings.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The child's exit status, or -1.
bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

size_t open_descriptors(void) {
    size_t n = 0;
    // The iterator keeps its own descriptor on this directory open while counting, so that
    // descriptor is counted too; comparing two counts cancels it.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) n++;
    return n;
}

static int child_result(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A child that cannot have what it needs exits with this, read as -2.
static const int CHILD_CANNOT = 254;

int run_on_small_file_system(uint64_t size_bytes, const std::function<int(const std::string& dir)>& fn) {
    // -2 tells the caller the test cannot run here: mounting needs root.
    if (geteuid() != 0) return -2;
    scratch_dir dir;
    pid_t pid = fork();
    if (pid == 0) {
        const std::string options = "size=" + std::to_string(size_bytes);
        // A private mount namespace keeps the tmpfs out of the parent's view; it ends with the
        // child, leaving the parent's empty scratch directory to its destructor.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("nuv-test", dir.path.c_str(), "tmpfs", 0, options.c_str()) != 0)
            _exit(CHILD_CANNOT);
        _exit(fn(dir.path) & 0xff);
    }
    int got = child_result(pid);
    return got == CHILD_CANNOT ? -2 : got;
}

bool fill_leaving(const std::string& dir, const std::string& filler, uint64_t free_pages) {
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> page(4096, 'f');
    off_t size = 0;
    // Writing whole pages until a write fails fills the file system.
    for (ssize_t n; (n = write(fd, page.data(), page.size())) > 0;) size += n;
    // Whole pages only: a page written in part still takes a page.
    size -= size % 4096;
    const off_t give_back = static_cast<off_t>(free_pages) * 4096;
    bool ok = size >= give_back && ftruncate(fd, size - give_back) == 0;
    close(fd);
    struct statvfs fs;
    // True only when exactly free_pages 4096-byte pages remain available: 1000 pages and 100 bytes
    // written with free_pages 3 truncate to 997 pages.
    return ok && statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail * fs.f_frsize / 4096 == free_pages;
}

int run_as_nobody(const std::function<int()>& fn) {
    if (geteuid() != 0) return -2;
    pid_t pid = fork();
    if (pid == 0) {
        // The groups and the group ids are set before the user ids, because once the user id is no
        // longer 0 the process may not change them.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(CHILD_CANNOT);
        _exit(fn() & 0xff);
    }
    int got = child_result(pid);
    return got == CHILD_CANNOT ? -2 : got;
}
