// POSIX backend of the platform layer: file views through mmap, file sizes,
// terminal input readiness, sleeping, the wall clock and the big-stack thread.
#include "nuv/nuv_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// File descriptors are stored plus one, so that 0 keeps meaning "none" even
// for descriptor 0.
static uintptr_t handle_from_fd(int fd) { return static_cast<uintptr_t>(fd) + 1; }
static int fd_from_handle(uintptr_t h) { return static_cast<int>(h - 1); }

nuv_v1_status nuv_plat_view_open(const char* path, nuv_plat_view* view) {
    memset(view, 0, sizeof *view);
    // O_NONBLOCK keeps a FIFO from stalling the open; it is rejected below.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return NUV_V1_IO_ERROR;
    view->file_handle = handle_from_fd(fd);

    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        nuv_plat_view_close(view);
        return NUV_V1_IO_ERROR;
    }
    void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        nuv_plat_view_close(view);
        return NUV_V1_IO_ERROR;
    }
    view->base = static_cast<const uint8_t*>(base);
    view->size = static_cast<uint64_t>(st.st_size);
    // munmap needs the length, so the mapping handle keeps it.
    view->mapping_handle = static_cast<uintptr_t>(st.st_size);
    return NUV_V1_OK;
}

void nuv_plat_view_close(nuv_plat_view* view) {
    if (view->base != nullptr && view->mapping_handle != 0)
        munmap(const_cast<uint8_t*>(view->base), static_cast<size_t>(view->mapping_handle));
    if (view->file_handle != 0) close(fd_from_handle(view->file_handle));
    memset(view, 0, sizeof *view);
}

// A file that cannot be read counts as none. The learn loop asks twice per
// iteration about files of its own, which their owner may read: the mode bits
// answer that without a second system call.
uint64_t nuv_plat_file_size(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    static const uid_t self = geteuid();
    const bool owner_may_read = st.st_uid == self && (st.st_mode & S_IRUSR) != 0;
    if (!owner_may_read && faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// On a terminal in line mode nothing is readable until Enter, so the check
// drops out of line mode for the instant of the poll: keys already typed then
// count as waiting. Switching back hands them to the next line read.
static int terminal_has_keys(int fd, const struct termios* saved) {
    struct termios raw = *saved;
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    tcsetattr(fd, TCSANOW, saved);
    return ready;
}

int nuv_plat_input_ready(void) {
    const int fd = STDIN_FILENO;
    if (fcntl(fd, F_GETFD) == -1) return 0;   // no standard input at all
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0) return 1;  // a pipe or a file: always ready
    if ((saved.c_lflag & ICANON) == 0) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }
    return terminal_has_keys(fd, &saved);
}

void nuv_plat_sleep_ms(uint32_t ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t nuv_plat_time_seconds(void) {
    return static_cast<int64_t>(time(nullptr));
}

struct stack_call {
    int (*fn)(void*);
    void* arg;
    int result;
};

static void* stack_call_main(void* p) {
    stack_call* call = static_cast<stack_call*>(p);
    call->result = call->fn(call->arg);
    return nullptr;
}

int nuv_plat_run_with_stack(int (*fn)(void*), void* arg, uint64_t stack_bytes) {
    stack_call call = {fn, arg, 0};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return fn(arg);
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_bytes)) == 0 &&
                   pthread_create(&thread, &attr, stack_call_main, &call) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return fn(arg);
    pthread_join(thread, nullptr);
    return call.result;
}

// Durable file replacement: flushing to disk, the atomic swap with its backup
// link, and 64-bit stream positions.

nuv_v1_status nuv_plat_sync_stream(FILE* f) {
    if (fflush(f) != 0) return NUV_V1_IO_ERROR;
    int rc;
    do {
        rc = fsync(fileno(f));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// Makes a rename in the directory of `path` durable. A failure changes
// nothing that a reader sees: the name holds a complete file either way.
static void sync_parent_dir(const char* path) {
    char dir[4096];
    const char* slash = strrchr(path, '/');
    size_t n = 1;
    if (slash == nullptr) {
        dir[0] = '.';
    } else if (slash == path) {
        dir[0] = '/';
    } else {
        n = static_cast<size_t>(slash - path);
        if (n >= sizeof dir) return;
        memcpy(dir, path, n);
    }
    dir[n] = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// rename() replaces atomically here, so the old file never has to leave its
// name: the backup is a second link to it, made before the swap.
nuv_v1_status nuv_plat_replace_file(const char* from, const char* to, const char* backup) {
    if (backup != nullptr) {
        unlink(backup);
        if (link(to, backup) != 0) return NUV_V1_IO_ERROR;
    }
    if (rename(from, to) != 0) {
        if (backup != nullptr) unlink(backup);
        return NUV_V1_IO_ERROR;
    }
    sync_parent_dir(to);
    return NUV_V1_OK;
}

static_assert(sizeof(off_t) == 8, "stream positions need 64-bit offsets");

nuv_v1_status nuv_plat_seek_stream(FILE* f, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return NUV_V1_IO_ERROR;
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}
