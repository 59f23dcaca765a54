// POSIX backend of the platform layer: file views through mmap, file sizes,
// terminal input readiness, sleeping, the wall clock, the big-stack thread,
// the standard streams, and the program's files: regular-only streams, the
// one open of a file that a save replaces (its right to write, its bytes and
// its grants), locked temporaries and new files that have the owner, group,
// bits and access list they are to have from the moment they are named
// (made without a name where the file system can), the umask read without a
// change, and atomic moves.
#include "nuv/nuv_platform.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

nuv_plat_kind nuv_plat_kind_of(const char* path) {
    struct stat st;
    if (path == nullptr || path[0] == '\0') return NUV_PLAT_MISSING;
    if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? NUV_PLAT_MISSING : NUV_PLAT_OTHER;
    return S_ISREG(st.st_mode) ? NUV_PLAT_REGULAR : NUV_PLAT_OTHER;
}

// Opens a regular file as a stream. A name that holds something else is
// refused before it is opened, since opening a device can itself do
// something; O_NONBLOCK keeps a FIFO that appears meanwhile from stalling
// the open, and the check after it refuses it.
static FILE* open_regular(const char* path, int flags, const char* mode, mode_t made_mode) {
    if (path == nullptr || path[0] == '\0' || nuv_plat_kind_of(path) == NUV_PLAT_OTHER) return nullptr;
    int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, made_mode);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* f = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, flags & O_APPEND) == 0)
        f = fdopen(fd, mode);
    if (f == nullptr) close(fd);
    return f;
}

FILE* nuv_plat_open_read(const char* path) {
    return open_regular(path, O_RDONLY, "rb", 0);
}

FILE* nuv_plat_open_read_own(const char* path) {
    return open_regular(path, O_RDONLY | O_NOFOLLOW, "rb", 0);
}

// Errors that say the system refuses this user's writes to the file.
static bool writes_refused(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY;
}

// Opened for reading and writing, though only read: the open is the
// system's own judgement of the right to write (bits, access list, a
// superuser, a read-only file system), and the descriptor the one source of
// the bytes and grants, whatever the name holds afterwards.
nuv_plat_found nuv_plat_open_replaced(const char* path, FILE** f) {
    *f = nullptr;
    struct stat st;
    if (path == nullptr || path[0] == '\0') return NUV_PLAT_FOUND_FAILED;
    if (lstat(path, &st) != 0) return errno == ENOENT ? NUV_PLAT_FOUND_MISSING : NUV_PLAT_FOUND_FAILED;
    // Opening a device can itself do something; O_NONBLOCK keeps a FIFO that
    // appears meanwhile from stalling the open.
    if (!S_ISREG(st.st_mode)) return NUV_PLAT_FOUND_OTHER;
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return NUV_PLAT_FOUND_MISSING;
        if (errno == ELOOP) return NUV_PLAT_FOUND_OTHER;
        return writes_refused(errno) ? NUV_PLAT_FOUND_READ_ONLY : NUV_PLAT_FOUND_FAILED;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return S_ISREG(st.st_mode) ? NUV_PLAT_FOUND_FAILED : NUV_PLAT_FOUND_OTHER;
    }
    *f = fdopen(fd, "rb");
    if (*f != nullptr) return NUV_PLAT_FOUND_OPEN;
    close(fd);
    return NUV_PLAT_FOUND_FAILED;
}

// A file is replaced by a rename of its name, whoever holds it open.
int nuv_plat_open_blocks_replace(void) {
    return 0;
}

int nuv_plat_names_stream(const char* path, FILE* f) {
    struct stat named, opened;
    if (lstat(path, &named) != 0) return f == nullptr && errno == ENOENT;
    return f != nullptr && fstat(fileno(f), &opened) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The directory part of path, "." for none.
static bool directory_of(const char* path, char* dir, size_t size) {
    const char* slash = strrchr(path, '/');
    int n = slash == nullptr ? snprintf(dir, size, ".")
                             : snprintf(dir, size, "%.*s", static_cast<int>(slash == path ? 1 : slash - path), path);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Asked, not tried: nothing is opened for writing, so nothing that watches
// the file sees a write. A sticky directory lets a user replace only a file
// of their own, or any in a directory of their own.
nuv_plat_right nuv_plat_may_replace(const char* path) {
    static const uid_t self = geteuid();
    struct stat st, dir_st;
    char dir[PATH_MAX];
    if (path == nullptr || path[0] == '\0' || !directory_of(path, dir, sizeof dir)) return NUV_PLAT_RIGHT_UNKNOWN;
    const bool there = lstat(path, &st) == 0;
    if (!there && errno != ENOENT) return NUV_PLAT_RIGHT_UNKNOWN;
    if (there && !S_ISREG(st.st_mode)) return NUV_PLAT_RIGHT_UNKNOWN;
    if (there && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
        return writes_refused(errno) ? NUV_PLAT_MAY_ONLY_READ : NUV_PLAT_RIGHT_UNKNOWN;
    if (stat(dir, &dir_st) != 0) return NUV_PLAT_RIGHT_UNKNOWN;
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
        return writes_refused(errno) ? NUV_PLAT_MAY_ONLY_READ : NUV_PLAT_RIGHT_UNKNOWN;
    if (there && (dir_st.st_mode & S_ISVTX) != 0 && self != 0 && st.st_uid != self && dir_st.st_uid != self)
        return NUV_PLAT_MAY_ONLY_READ;
    return NUV_PLAT_MAY_WRITE;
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

// ---- Grants ----

// The access list as Linux stores it in an extended attribute: a version
// word, then entries of a tag, permission bits and an id.
static const char ACCESS_LIST[] = "system.posix_acl_access";
static const uint16_t LIST_GROUP_OBJ = 0x04, LIST_MASK = 0x10;

// The umask, read from the process's status: setting it to learn it, even
// back at once, would let another thread make files under the wrong mask
// meanwhile. Where it cannot be read, new files grant only their owner.
static mode_t current_umask(void) {
    mode_t mask = 077;
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return mask;
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return mask;
    text[n] = '\0';
    const char* line = strstr(text, "\nUmask:");
    if (line != nullptr) {
        char* end = nullptr;
        const unsigned long value = strtoul(line + 8, &end, 8);
        if (end != line + 8 && value <= 0777) mask = static_cast<mode_t>(value);
    }
    return mask;
}

nuv_v1_status nuv_plat_grants_of(FILE* f, nuv_plat_grants* g) {
    memset(g, 0, sizeof *g);
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return NUV_V1_IO_ERROR;
    g->owner = st.st_uid;
    g->group = st.st_gid;
    g->mode = st.st_mode & 0777;
    const ssize_t n = fgetxattr(fileno(f), ACCESS_LIST, g->list, sizeof g->list);
    if (n >= 0) g->list_bytes = static_cast<uint32_t>(n);
    else if (errno == ERANGE || errno == E2BIG) g->list_bytes = NUV_PLAT_LIST_TOO_LONG;
    else if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) return NUV_V1_IO_ERROR;
    return NUV_V1_OK;
}

// What the owning group may do: its bits, or, with an access list, its
// entry there as the list's mask lets it through.
static mode_t group_may(const nuv_plat_grants* g) {
    if (g->list_bytes == 0 || g->list_bytes == NUV_PLAT_LIST_TOO_LONG) return (g->mode >> 3) & 7;
    uint16_t group = 7, mask = 7;
    for (uint32_t at = 4; at + 8 <= g->list_bytes; at += 8) {
        uint16_t tag, perm;
        memcpy(&tag, g->list + at, sizeof tag);
        memcpy(&perm, g->list + at + 2, sizeof perm);
        if (tag == LIST_GROUP_OBJ) group = perm & 7;
        if (tag == LIST_MASK) mask = perm & 7;
    }
    return group & mask;
}

// Gives the open file, made by this process as owner's and group's, the
// owner and group of g where this process may: a superuser both, anyone
// the group of a file whose group is one of theirs. Answers what could not
// be kept, where that would change who may use the file.
static nuv_plat_access give_owner_and_group(int fd, uid_t owner, gid_t group, const nuv_plat_grants* g) {
    static const uid_t self = geteuid();
    bool owner_kept = g->owner == owner, group_kept = g->group == group;
    // One call at most in the usual case, where the group is the maker's own
    // already; a superuser whose file system maps it to nobody, or forbids
    // it to give files away, goes on to the group alone.
    if (self == 0 && !(owner_kept && group_kept) && fchown(fd, g->owner, g->group) == 0)
        owner_kept = group_kept = true;
    if (!group_kept && fchown(fd, static_cast<uid_t>(-1), g->group) == 0) group_kept = true;
    const mode_t owner_bits = (g->mode >> 6) & 7, other_bits = g->mode & 7;
    // Anyone but a superuser makes the file their own: the owner keeps what
    // the group grants, as any writer of a shared file leaves it.
    if (!owner_kept && self == 0 && (owner_bits & ~other_bits) != 0) return NUV_PLAT_ACCESS_NO_OWNER;
    // The group's members would otherwise have what everyone has: less, or more.
    if (!group_kept && group_may(g) != other_bits) return NUV_PLAT_ACCESS_NO_GROUP;
    return NUV_PLAT_ACCESS_KEPT;
}

// The list exactly as g has it: a new file may have taken one from its
// directory's default list, which the file it replaces did not have.
static nuv_plat_access give_list(int fd, const nuv_plat_grants* g) {
    if (g->list_bytes == NUV_PLAT_LIST_TOO_LONG) return NUV_PLAT_ACCESS_NO_LIST;
    if (g->list_bytes != 0)
        return fsetxattr(fd, ACCESS_LIST, g->list, g->list_bytes, 0) == 0 ? NUV_PLAT_ACCESS_KEPT
                                                                          : NUV_PLAT_ACCESS_NO_LIST;
    if (fremovexattr(fd, ACCESS_LIST) == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
        return NUV_PLAT_ACCESS_KEPT;
    return NUV_PLAT_ACCESS_FAILED;
}

// The owner and group go first, the list next: each step then grants only
// to whom the replaced file granted. The bits go last, as the list leaves
// them in step with its own entries.
static nuv_plat_access grant(int fd, const nuv_plat_grants* g) {
    if (g == nullptr)
        return fchmod(fd, 0666 & ~current_umask()) == 0 ? NUV_PLAT_ACCESS_KEPT : NUV_PLAT_ACCESS_FAILED;
    struct stat made;
    if (fstat(fd, &made) != 0) return NUV_PLAT_ACCESS_FAILED;
    nuv_plat_access a = give_owner_and_group(fd, made.st_uid, made.st_gid, g);
    if (a == NUV_PLAT_ACCESS_KEPT) a = give_list(fd, g);
    if (a == NUV_PLAT_ACCESS_KEPT && fchmod(fd, g->mode & 0777) != 0) a = NUV_PLAT_ACCESS_FAILED;
    return a;
}

// A file made in the directory of path without a name, so that no other
// process can open it, until name_file names it; -1, with errno, where
// there is none.
static int make_unnamed(const char* path) {
    char dir[PATH_MAX];
    if (!directory_of(path, dir, sizeof dir)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// A file system that makes no file without a name answers one of these (a
// system older than such files takes the flags for a directory's).
static bool no_unnamed_files(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Where the unnamed file cannot be named through /proc (no /proc, or one
// closed to this process; the directory let it make the file, so it is not
// the directory that refuses), the file is made under its name instead.
static bool cannot_name(int err) {
    return err == ENOENT || err == EACCES || err == EPERM;
}

// Names the file that make_unnamed made; false with errno (EEXIST: the name
// is taken). Through /proc, as an unnamed file is named without privileges.
static bool name_file(int fd, const char* path) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

// What asking for the lock on an open temporary found.
enum lock_answer {
    LOCK_HELD,
    LOCK_BUSY,
    LOCK_FOR_WRITERS,   // the file system locks this way only a descriptor open for writing
    LOCK_NONE,          // the file system offers no lock
    LOCK_FAILED,
};

// A file system that cannot lock (a network file system without its lock
// service answers ENOLCK) gives no answer about other holders, so its
// refusal is never taken for a lock. One that carries the lock out with
// byte-range locks (NFS) gives an exclusive lock only to a descriptor open
// for writing, and answers EBADF to one open for reading.
static lock_answer try_lock(int fd, int how) {
    for (;;) {
        if (flock(fd, how | LOCK_NB) == 0) return LOCK_HELD;
        switch (errno) {
        case EINTR: continue;
        case EWOULDBLOCK: return LOCK_BUSY;
        case EBADF: return LOCK_FOR_WRITERS;
        case ENOLCK:
        case EOPNOTSUPP:
        case ENOSYS:
        case EINVAL: return LOCK_NONE;
        default: return LOCK_FAILED;
        }
    }
}

// True when the name still leads to the open file: a holder that went before
// may have moved or removed the file that this process waited for.
static bool still_named(int fd, const char* path, struct stat* held) {
    struct stat named;
    return fstat(fd, held) == 0 && lstat(path, &named) == 0 && held->st_dev == named.st_dev &&
           held->st_ino == named.st_ino;
}

// What one try at making the temporary came to.
enum make_result { MADE, AGAIN, TAKEN, NOT_MADE, CLOSED, FOREIGN, UNJUDGED, NO_LOCK, UNGRANTED, BY_NAME };

static make_result lock_failure(lock_answer a) {
    return a == LOCK_BUSY ? TAKEN : a == LOCK_NONE ? NO_LOCK : NOT_MADE;
}

// Opens a leftover for the lock test. Its holder locks it exclusively, so
// the test takes the same lock, and for that it opens it for writing where
// this user may; a leftover it may only read is tested on a descriptor for
// reading.
static int open_leftover(const char* path, bool* for_writing) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *for_writing = true;
    int fd = open(path, O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        *for_writing = false;
        fd = open(path, O_RDONLY | flags);
    }
    return fd;
}

// A temporary that is there already is a leftover, another holder's, or
// something that was never the program's. A leftover that nobody holds is
// removed, so that the next try makes the file anew (AGAIN); one whose
// holder cannot be told is left alone.
static make_result clear_leftover(const char* path) {
    struct stat st;
    // A link, a directory, a FIFO or a device in the temporary's place is
    // never written through or replaced.
    if (lstat(path, &st) != 0) return errno == ENOENT ? AGAIN : NOT_MADE;
    if (!S_ISREG(st.st_mode)) return FOREIGN;
    bool for_writing = false;
    int fd = open_leftover(path, &for_writing);
    if (fd < 0) return errno == ENOENT ? AGAIN : errno == EACCES || errno == EPERM ? UNJUDGED : NOT_MADE;
    lock_answer lock = try_lock(fd, LOCK_EX);
    make_result answer = lock_failure(lock);
    if (lock == LOCK_FOR_WRITERS && !for_writing) {
        // A shared lock tells whether anyone holds it, but two processes
        // may share it, and a removal under it could remove the file that
        // the other made meanwhile: only the exclusive lock removes.
        const lock_answer shared = try_lock(fd, LOCK_SH);
        answer = shared == LOCK_HELD ? UNJUDGED : lock_failure(shared);
    } else if (lock == LOCK_HELD) {
        // A second name makes the file someone else's too: removing or
        // writing it would touch theirs.
        if (!still_named(fd, path, &st)) answer = AGAIN;
        else if (!S_ISREG(st.st_mode) || st.st_nlink > 1) answer = FOREIGN;
        else answer = unlink(path) == 0 ? AGAIN : NOT_MADE;
    }
    close(fd);
    return answer;
}

// Makes the temporary by its name, for its maker alone, under the lock, and
// gives it its grants at once, where the file system cannot make it without
// a name. The lock is an advisory lock on the temporary itself, so no other
// name is needed; a crashed holder's lock goes with its process.
static make_result make_named_held(const char* path, const nuv_plat_grants* g, nuv_plat_temp* t) {
    // O_EXCL never opens what is there, a link included.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? clear_leftover(path) : writes_refused(errno) ? CLOSED : NOT_MADE;
    struct stat st;
    const lock_answer lock = try_lock(fd, LOCK_EX);
    // Another process may have taken the new file for a leftover meanwhile;
    // then it is theirs now.
    if (lock == LOCK_BUSY || !still_named(fd, path, &st)) {
        close(fd);
        return TAKEN;
    }
    // Nobody can have used the file made here, since nobody could lock it
    // or had it granted.
    make_result made = lock != LOCK_HELD ? lock_failure(lock) : MADE;
    if (made == MADE) t->access = grant(fd, g);
    if (made == MADE && t->access != NUV_PLAT_ACCESS_KEPT) made = UNGRANTED;
    if (made == MADE) t->f = fdopen(fd, "wb");
    if (made == MADE && t->f == nullptr) made = NOT_MADE;
    if (made == MADE) return MADE;
    unlink(path);
    close(fd);
    return made;
}

// Makes the temporary without a name, gives it its grants and its lock, and
// only then names it: no other process ever finds it at its name without
// them, and a process killed on its way leaves nothing, or a leftover that
// every user who may write the file it replaces may test. BY_NAME where the
// file system cannot do so.
static make_result make_unnamed_held(const char* path, const nuv_plat_grants* g, nuv_plat_temp* t) {
    int fd = make_unnamed(path);
    if (fd < 0) return no_unnamed_files(errno) ? BY_NAME : writes_refused(errno) ? CLOSED : NOT_MADE;
    t->access = grant(fd, g);
    make_result made = t->access == NUV_PLAT_ACCESS_KEPT ? MADE : UNGRANTED;
    // Nobody else can have it: the lock fails only where there is none.
    const lock_answer lock = made == MADE ? try_lock(fd, LOCK_EX) : LOCK_HELD;
    if (lock != LOCK_HELD) made = lock_failure(lock);
    if (made == MADE && !name_file(fd, path)) {
        const int err = errno;
        made = err == EEXIST ? clear_leftover(path) : cannot_name(err) ? BY_NAME : NOT_MADE;
    }
    if (made == MADE) t->f = fdopen(fd, "wb");
    if (made == MADE && t->f != nullptr) return MADE;
    if (made == MADE) {
        unlink(path);
        made = NOT_MADE;
    }
    close(fd);
    return made;
}

static make_result make_held(const char* path, const nuv_plat_grants* g, nuv_plat_temp* t) {
    const make_result made = make_unnamed_held(path, g, t);
    return made == BY_NAME ? make_named_held(path, g, t) : made;
}

nuv_plat_try nuv_plat_temp_try_open(const char* path, const nuv_plat_grants* g, nuv_plat_temp* t) {
    memset(t, 0, sizeof *t);
    t->path = path;
    t->access = NUV_PLAT_ACCESS_FAILED;
    if (path == nullptr || path[0] == '\0') return NUV_PLAT_REFUSED;
    // A cleared leftover is made anew at once; should another process make
    // it first, it is that process's, and the try says so.
    for (int round = 0; round < 3; round++) {
        switch (make_held(path, g, t)) {
        case MADE: return NUV_PLAT_HELD;
        case AGAIN: continue;
        case TAKEN: return NUV_PLAT_BUSY;
        case NOT_MADE: return NUV_PLAT_REFUSED;
        case CLOSED: return NUV_PLAT_CLOSED;
        case FOREIGN: return NUV_PLAT_FOREIGN;
        case UNJUDGED: return NUV_PLAT_UNJUDGED;
        case NO_LOCK: return NUV_PLAT_NO_LOCK;
        case UNGRANTED: return NUV_PLAT_UNGRANTED;
        case BY_NAME: return NUV_PLAT_REFUSED;
        }
    }
    return NUV_PLAT_BUSY;
}

nuv_plat_access nuv_plat_temp_grant(nuv_plat_temp* t, const nuv_plat_grants* g) {
    if (t->f == nullptr) return NUV_PLAT_ACCESS_FAILED;
    return grant(fileno(t->f), g);
}

// A missing file made for appending: without a name, given its grants, and
// then named, so that it never stands at its name without them. NULL with
// *by_name where the file system cannot do so, or with errno EEXIST where
// another process made it meanwhile.
static FILE* make_appended(const char* path, const nuv_plat_grants* g, nuv_plat_access* access, bool* by_name) {
    int fd = make_unnamed(path);
    *by_name = fd < 0 && no_unnamed_files(errno);
    if (fd < 0) return nullptr;
    *access = grant(fd, g);
    const bool named = *access == NUV_PLAT_ACCESS_KEPT && name_file(fd, path);
    const int err = named ? 0 : errno;
    FILE* f = named && fcntl(fd, F_SETFL, O_APPEND) == 0 ? fdopen(fd, "ab") : nullptr;
    if (f != nullptr) return f;
    if (named) unlink(path);
    close(fd);
    *by_name = *access == NUV_PLAT_ACCESS_KEPT && !named && cannot_name(err);
    errno = err;
    return nullptr;
}

// The caller has followed the links itself, under the rule for shared
// directories; one that appears meanwhile is not followed. A missing file is
// made apart from an open of an existing one, so the caller knows it made
// it, with its grants before it has its name where the file system allows.
FILE* nuv_plat_open_append(const char* path, const nuv_plat_grants* g, int* made, nuv_plat_access* access) {
    nuv_plat_access ignored;
    if (access == nullptr) access = &ignored;
    *made = 0;
    *access = NUV_PLAT_ACCESS_KEPT;
    FILE* f = open_regular(path, O_WRONLY | O_APPEND | O_NOFOLLOW, "ab", 0);
    if (f != nullptr || nuv_plat_kind_of(path) != NUV_PLAT_MISSING) return f;
    bool by_name = false;
    f = make_appended(path, g, access, &by_name);
    if (f == nullptr && errno == EEXIST) return open_regular(path, O_WRONLY | O_APPEND | O_NOFOLLOW, "ab", 0);
    if (f == nullptr && by_name) {
        f = open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, "ab", 0600);
        *access = f != nullptr ? grant(fileno(f), g) : NUV_PLAT_ACCESS_KEPT;
        if (f != nullptr && *access != NUV_PLAT_ACCESS_KEPT) {
            unlink(path);
            fclose(f);
            f = nullptr;
        }
    }
    *made = f != nullptr;
    return f;
}

// Makes a rename in the directory of `path` durable. A failure changes
// nothing that a reader sees: the name holds a complete file either way.
static void sync_parent_dir(const char* path) {
    char dir[PATH_MAX];
    if (!directory_of(path, dir, sizeof dir)) return;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A stream that ever failed a write may have dropped bytes that no later
// flush brings back, so its error flag counts as much as the flush.
static bool sync_stream(FILE* f) {
    if (fflush(f) != 0 || ferror(f)) return false;
    int rc;
    do {
        rc = fsync(fileno(f));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

nuv_v1_status nuv_plat_temp_flush(nuv_plat_temp* t) {
    if (t->f == nullptr || (!t->flushed && !sync_stream(t->f))) return NUV_V1_IO_ERROR;
    t->flushed = 1;
    return NUV_V1_OK;
}

// rename() replaces atomically here, and the lock stays with the open file.
nuv_v1_status nuv_plat_temp_move(nuv_plat_temp* t, const char* to) {
    if (t->moved || nuv_plat_temp_flush(t) != NUV_V1_OK || rename(t->path, to) != 0) return NUV_V1_IO_ERROR;
    sync_parent_dir(to);
    t->moved = 1;
    return NUV_V1_OK;
}

void nuv_plat_temp_close(nuv_plat_temp* t) {
    if (t->f == nullptr) return;
    // Removed while still held, so that no waiting process has taken it yet.
    if (!t->moved) unlink(t->path);
    fclose(t->f);
    t->f = nullptr;
}

nuv_v1_status nuv_plat_remove(const char* path) {
    return path != nullptr && unlink(path) == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// The directory part resolved, the last part as given: one spelling for a
// file that may not exist yet. False when the directory cannot be resolved.
static bool canonical_name(const char* path, char (&out)[PATH_MAX * 2]) {
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    char dir[PATH_MAX], resolved[PATH_MAX];
    if (!directory_of(path, dir, sizeof dir) || realpath(dir, resolved) == nullptr) return false;
    int n = snprintf(out, sizeof out, "%s/%s", resolved, base);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

int nuv_plat_is_open_file(uintptr_t file_handle, const char* path) {
    struct stat open_st, named;
    if (file_handle == 0 || path == nullptr) return 0;
    return fstat(fd_from_handle(file_handle), &open_st) == 0 && stat(path, &named) == 0 &&
           open_st.st_dev == named.st_dev && open_st.st_ino == named.st_ino;
}

int nuv_plat_same_file(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 0;
    struct stat sa, sb;
    const bool has_a = stat(a, &sa) == 0, has_b = stat(b, &sb) == 0;
    if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (has_a || has_b) return 0;
    char ca[PATH_MAX * 2], cb[PATH_MAX * 2];
    if (!canonical_name(a, ca) || !canonical_name(b, cb)) return strcmp(a, b) == 0;
    return strcmp(ca, cb) == 0;
}

// How many links in a row are followed before the chain counts as a loop,
// as the kernel's own limit.
static const int LINK_HOPS_MAX = 40;

// The kernel's rule for links in shared directories: a link that lies in a
// sticky directory that everyone may write is followed only by its owner,
// or when it belongs to the directory's owner. Anyone else may have planted
// it there to lead a victim's writes into the victim's own files. The rule
// is kept whatever the system's own setting of it.
static bool may_follow(const char* link, const struct stat* link_st) {
    if (link_st->st_uid == geteuid()) return true;
    char dir[PATH_MAX];
    struct stat dir_st;
    if (!directory_of(link, dir, sizeof dir) || stat(dir, &dir_st) != 0) return false;
    const mode_t shared = S_ISVTX | S_IWOTH;
    return (dir_st.st_mode & shared) != shared || dir_st.st_uid == link_st->st_uid;
}

// out holds the last name reached, or the link that may not be followed.
nuv_v1_status nuv_plat_follow_links(char* out, size_t out_size, int* planted) {
    for (int hop = 0; hop < LINK_HOPS_MAX; hop++) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return NUV_V1_OK;
        if (!may_follow(out, &st)) {
            *planted = 1;
            return NUV_V1_IO_ERROR;
        }
        char target[PATH_MAX];
        ssize_t len = readlink(out, target, sizeof target - 1);
        if (len <= 0) return NUV_V1_IO_ERROR;
        target[len] = '\0';
        // A relative link is relative to the directory that holds it.
        const char* slash = strrchr(out, '/');
        int dir_len = target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - out + 1);
        char next[PATH_MAX * 2];
        int n = snprintf(next, sizeof next, "%.*s%s", dir_len, out, target);
        if (n < 0 || static_cast<size_t>(n) >= sizeof next || static_cast<size_t>(n) >= out_size)
            return NUV_V1_INVALID_ARGUMENT;
        memcpy(out, next, static_cast<size_t>(n) + 1);
    }
    return NUV_V1_IO_ERROR;
}

