// POSIX backend of the platform layer, its plain room: file views through
// mmap, file sizes, terminal input readiness, sleeping, the wall clock and a
// steady one, the big-stack thread, the standard streams, and the plain
// calls on the program's files: regular-only streams, sizes, cuts, seeks
// and removals, extended attributes read through a held directory, and why
// the last of them failed. Grants live in nuv_platform_posix_grants.cpp,
// temporaries and moves in nuv_platform_posix_temp.cpp, links, names and
// the directories found for them in nuv_platform_posix_names.cpp.
#include "nuv_platform_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
    if (fd < 0) {
        nuv_plat_note_error();
        return NUV_V1_IO_ERROR;
    }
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
static uint64_t size_in(int dir, const char* name, int at_flags) {
    struct stat st;
    if (dir == -1 || name == nullptr || name[0] == '\0' || fstatat(dir, name, &st, at_flags) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    static const uid_t self = geteuid();
    const bool owner_may_read = st.st_uid == self && (st.st_mode & S_IRUSR) != 0;
    if (!owner_may_read && faccessat(dir, name, R_OK, AT_EACCESS) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t nuv_plat_file_size(const char* path) {
    return size_in(AT_FDCWD, path, 0);
}

uint64_t nuv_plat_size_at(nuv_plat_at at) {
    const posix_at a = nuv_posix_at(at);
    return size_in(a.dir, a.base, AT_SYMLINK_NOFOLLOW);
}

// A terminal in line mode makes its input readable only once a line has been
// entered, so asking leaves the terminal's line editing alone and background
// work goes on while the user types. Read unbuffered, a line longer than the
// caller's buffer leaves its rest in the terminal, where the next ask sees it.
int nuv_plat_input_ready(void) {
    const int fd = STDIN_FILENO;
    if (!isatty(fd)) return 1;   // a pipe or a file: the next read answers at once
    static bool unbuffered = false;
    if (!unbuffered) {
        setvbuf(stdin, nullptr, _IONBF, 0);
        unbuffered = true;
    }
    struct pollfd p = {fd, POLLIN, 0};
    // A hung-up terminal counts as ready: its read answers end of input.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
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

uint64_t nuv_plat_clock_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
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

// Never falls back to the caller's stack, which is too small for fn's records.
// The thread keeps the process's descriptor table: /proc/self/fd, through
// which unnamed files are named and held directories read, shows only that
// one (a table of its own would save nothing measurable).
int nuv_plat_run_with_stack(int (*fn)(void*), void* arg, uint64_t stack_bytes) {
    stack_call call = {fn, arg, 0};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return NUV_V1_INTERNAL;
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_bytes)) == 0 &&
                   pthread_create(&thread, &attr, stack_call_main, &call) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return NUV_V1_INTERNAL;
    pthread_join(thread, nullptr);
    return call.result;
}

void nuv_plat_claim_std_streams(void) {
    // open() takes the lowest free descriptor, which is the closed one, since
    // those below it are checked first.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd && got >= 0) close(got);
    }
}

void nuv_plat_quiet_size_limit(void) {
    signal(SIGXFSZ, SIG_IGN);
}

// ---- Files ----

int nuv_posix_dir_fd(const nuv_plat_dir* d) {
    return d != nullptr && d->handle != 0 ? fd_from_handle(d->handle) : -1;
}

const char* nuv_posix_base(const char* name) {
    if (name == nullptr) return "";
    const char* slash = strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

posix_at nuv_posix_at(nuv_plat_at at) {
    return {nuv_posix_dir_fd(at.dir), nuv_posix_base(at.name)};
}

// What stands at the name in dir; at_flags as fstatat takes them.
static nuv_plat_kind kind_in(int dir, const char* name, int at_flags) {
    struct stat st;
    if (name == nullptr || name[0] == '\0') return NUV_PLAT_MISSING;
    if (fstatat(dir, name, &st, at_flags) != 0)
        return errno == ENOENT || errno == ENOTDIR ? NUV_PLAT_MISSING : NUV_PLAT_OTHER;
    return S_ISREG(st.st_mode) ? NUV_PLAT_REGULAR : NUV_PLAT_OTHER;
}

nuv_plat_kind nuv_plat_kind_of(const char* path) {
    return kind_in(AT_FDCWD, path, 0);
}

nuv_plat_kind nuv_plat_kind_at(nuv_plat_at at) {
    const posix_at a = nuv_posix_at(at);
    return a.dir >= 0 ? kind_in(a.dir, a.base, AT_SYMLINK_NOFOLLOW) : NUV_PLAT_OTHER;
}

// Opens a regular file as a stream. A name that holds something else is
// refused before it is opened, since opening a device can itself do
// something; O_NONBLOCK keeps a FIFO that appears meanwhile from stalling
// the open, and the check after it refuses it.
FILE* nuv_posix_open_regular(posix_at a, int flags, const char* mode, mode_t made_mode) {
    const int look = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    struct stat st;
    if (a.dir == -1 || a.base[0] == '\0') {
        errno = EBADF;
        return nullptr;
    }
    // A link not to be followed is refused as the open itself would refuse it.
    if (fstatat(a.dir, a.base, &st, look) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    int fd = openat(a.dir, a.base, flags | O_CLOEXEC | O_NONBLOCK, made_mode);
    if (fd < 0) return nullptr;
    FILE* f = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, flags & O_APPEND) == 0)
        f = fdopen(fd, mode);
    if (f == nullptr) close(fd);
    return f;
}

FILE* nuv_plat_open_read(const char* path) {
    return nuv_posix_open_regular({AT_FDCWD, path}, O_RDONLY, "rb", 0);
}

FILE* nuv_plat_open_read_at(nuv_plat_at at) {
    FILE* f = nuv_posix_open_regular(nuv_posix_at(at), O_RDONLY | O_NOFOLLOW, "rb", 0);
    if (f == nullptr) nuv_plat_note_error();
    return f;
}

bool nuv_posix_writes_refused(int err) {
    return err == EACCES || err == EPERM || err == ETXTBSY;
}

// Through /proc, as a descriptor held only as a place in the file system
// (O_PATH) reads no attribute itself.
static ssize_t proc_xattr(int dir, const char* base, const char* attr, void* value, size_t size) {
    char name[64 + NUV_PATH_BYTES];
    const int n = base != nullptr ? snprintf(name, sizeof name, "/proc/self/fd/%d/%s", dir, base)
                                  : snprintf(name, sizeof name, "/proc/self/fd/%d", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return base != nullptr ? lgetxattr(name, attr, value, size) : getxattr(name, attr, value, size);
}

ssize_t nuv_posix_dir_xattr(int dir, const char* attr, void* value, size_t size) {
    const ssize_t n = fgetxattr(dir, attr, value, size);
    return n < 0 && errno == EBADF ? proc_xattr(dir, nullptr, attr, value, size) : n;
}

ssize_t nuv_posix_at_xattr(posix_at a, const char* attr, void* value, size_t size) {
    return proc_xattr(a.dir, a.base, attr, value, size);
}


// The directory part of path, "." for none.
bool nuv_posix_directory_of(const char* path, char* dir, size_t size) {
    const char* slash = strrchr(path, '/');
    int n = slash == nullptr ? snprintf(dir, size, ".")
                             : snprintf(dir, size, "%.*s", static_cast<int>(slash == path ? 1 : slash - path), path);
    return n >= 0 && static_cast<size_t>(n) < size;
}


nuv_v1_status nuv_plat_stream_size(FILE* f, uint64_t* size) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return NUV_V1_IO_ERROR;
    *size = static_cast<uint64_t>(st.st_size);
    return NUV_V1_OK;
}

nuv_v1_status nuv_plat_cut_stream(FILE* f, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) return NUV_V1_IO_ERROR;
    int rc;
    do {
        rc = ftruncate(fileno(f), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

static_assert(sizeof(off_t) == 8, "stream positions need 64-bit offsets");

nuv_v1_status nuv_plat_seek_stream(FILE* f, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return NUV_V1_IO_ERROR;
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}


nuv_v1_status nuv_plat_remove_at(nuv_plat_at at) {
    const posix_at a = nuv_posix_at(at);
    return a.dir >= 0 && unlinkat(a.dir, a.base, 0) == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

int nuv_plat_dir_removed(const nuv_plat_dir* d) {
    struct stat st;
    const int fd = nuv_posix_dir_fd(d);
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_nlink == 0;
}

nuv_v1_status nuv_plat_id_of(FILE* f, nuv_plat_id* id) {
    struct stat st;
    if (f == nullptr || fstat(fileno(f), &st) != 0) return NUV_V1_IO_ERROR;
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return NUV_V1_OK;
}

int nuv_plat_is_open_file(uintptr_t file_handle, nuv_plat_at at) {
    struct stat open_st, named;
    const posix_at a = nuv_posix_at(at);
    if (file_handle == 0 || a.dir < 0) return 0;
    return fstat(fd_from_handle(file_handle), &open_st) == 0 &&
           fstatat(a.dir, a.base, &named, AT_SYMLINK_NOFOLLOW) == 0 && open_st.st_dev == named.st_dev &&
           open_st.st_ino == named.st_ino;
}

// ---- Why a call failed ----

// What the last failure noted: an errno value, or one of these causes that
// no errno value tells.
static const int NOTED_CHANGED = -1, NOTED_REMOVED = -2;
static thread_local int noted = 0;

void nuv_plat_note_error(void) {
    noted = errno;
}

void nuv_posix_note_changed(void) {
    noted = NOTED_CHANGED;
}

void nuv_posix_note_removed(void) {
    noted = NOTED_REMOVED;
}

void nuv_plat_forget_error(void) {
    noted = 0;
}

nuv_plat_cause nuv_plat_noted_cause(void) {
    switch (noted) {
    case NOTED_CHANGED: return NUV_PLAT_CAUSE_CHANGED;
    case NOTED_REMOVED: return NUV_PLAT_CAUSE_DIR_REMOVED;
    case EISDIR: return NUV_PLAT_CAUSE_IS_DIRECTORY;
    case ENOENT: return NUV_PLAT_CAUSE_NO_DIRECTORY;
    case ENOTDIR: return NUV_PLAT_CAUSE_NOT_DIRECTORY;
    case ENOSPC: return NUV_PLAT_CAUSE_NO_SPACE;
    case EDQUOT: return NUV_PLAT_CAUSE_QUOTA;
    case EROFS: return NUV_PLAT_CAUSE_READ_ONLY;
    case EACCES:
    case EPERM: return NUV_PLAT_CAUSE_DENIED;
    case EIO: return NUV_PLAT_CAUSE_IO;
    case EFBIG: return NUV_PLAT_CAUSE_TOO_LARGE;
    case ENAMETOOLONG: return NUV_PLAT_CAUSE_NAME_TOO_LONG;
    case ELOOP: return NUV_PLAT_CAUSE_LOOP;
    case ENOMEM: return NUV_PLAT_CAUSE_NO_MEMORY;
    case EMFILE:
    case ENFILE: return NUV_PLAT_CAUSE_TOO_MANY_OPEN;
    default: return NUV_PLAT_CAUSE_UNKNOWN;
    }
}
