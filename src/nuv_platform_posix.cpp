// POSIX backend of the platform layer: file views through mmap, file sizes,
// terminal input readiness, sleeping, the wall clock, the big-stack thread,
// the standard streams, and the program's files: regular-only streams, the
// one open of a file that a save replaces (its right to write, its bytes and
// its grants), temporaries locked as only a writer can lock them (and the
// claims through which writers replace one a reader keeps locked), new files
// that have the owner, group, bits and access list they are to have from the
// moment they are named (made without a name where the file system can), an
// owner's access kept where the file cannot be given back to them, the umask
// read without a change, links followed only where no other user could have
// put them, and atomic moves.
#include "nuv/nuv_platform.h"

#include <fcntl.h>
#include <limits.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <pthread.h>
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

static nuv_plat_right grants_refusal(const char* path, const struct stat* st, const struct stat* dir_st);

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
    return there && self != 0 ? grants_refusal(path, &st, &dir_st) : NUV_PLAT_MAY_WRITE;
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
// word, then entries of a tag, permission bits and an id, ordered by tag
// and, within a tag, by id.
static const char ACCESS_LIST[] = "system.posix_acl_access";
static const uint16_t LIST_USER_OBJ = 0x01, LIST_USER = 0x02, LIST_GROUP_OBJ = 0x04, LIST_GROUP = 0x08,
                      LIST_MASK = 0x10, LIST_OTHER = 0x20;
static const uint32_t LIST_HEAD_BYTES = 4, LIST_ENTRY_BYTES = 8;
static const uint32_t LIST_VERSION = 2;

struct list_entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
static_assert(sizeof(list_entry) == LIST_ENTRY_BYTES);

static bool has_list(const nuv_plat_grants* g) {
    return g->list_bytes != 0 && g->list_bytes != NUV_PLAT_LIST_TOO_LONG;
}

static uint32_t list_count(const nuv_plat_grants* g) {
    return has_list(g) && g->list_bytes >= LIST_HEAD_BYTES ? (g->list_bytes - LIST_HEAD_BYTES) / LIST_ENTRY_BYTES : 0;
}

static list_entry entry_at(const nuv_plat_grants* g, uint32_t i) {
    list_entry e;
    memcpy(&e, g->list + LIST_HEAD_BYTES + i * LIST_ENTRY_BYTES, sizeof e);
    return e;
}

static void put_entry(nuv_plat_grants* g, uint32_t i, list_entry e) {
    memcpy(g->list + LIST_HEAD_BYTES + i * LIST_ENTRY_BYTES, &e, sizeof e);
}

// The bits of the list's first entry with the tag, or absent.
static uint16_t list_perm(const nuv_plat_grants* g, uint16_t tag, uint16_t absent) {
    for (uint32_t i = 0; i < list_count(g); i++) {
        const list_entry e = entry_at(g, i);
        if (e.tag == tag) return e.perm & 7;
    }
    return absent;
}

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

// The grants of a file from its status and the answer of the read of its
// list (n bytes, or -1 with err).
static nuv_v1_status fill_grants(const struct stat* st, ssize_t n, int err, nuv_plat_grants* g) {
    g->owner = st->st_uid;
    g->group = st->st_gid;
    g->mode = st->st_mode & 0777;
    if (n >= 0) g->list_bytes = static_cast<uint32_t>(n);
    else if (err == ERANGE || err == E2BIG) g->list_bytes = NUV_PLAT_LIST_TOO_LONG;
    else if (err != ENODATA && err != ENOTSUP && err != EOPNOTSUPP) return NUV_V1_IO_ERROR;
    return NUV_V1_OK;
}

nuv_v1_status nuv_plat_grants_of(FILE* f, nuv_plat_grants* g) {
    memset(g, 0, sizeof *g);
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return NUV_V1_IO_ERROR;
    const ssize_t n = fgetxattr(fileno(f), ACCESS_LIST, g->list, sizeof g->list);
    return fill_grants(&st, n, errno, g);
}

// What the owning group may do: its bits, or, with an access list, its
// entry there as the list's mask lets it through.
static mode_t group_may(const nuv_plat_grants* g) {
    if (!has_list(g)) return (g->mode >> 3) & 7;
    return list_perm(g, LIST_GROUP_OBJ, 7) & list_perm(g, LIST_MASK, 7);
}

// The groups a user belongs to, as the system's user database has them;
// none for a user it does not know. A short answer only ever misses groups.
static const int GROUPS_MAX = 256;
static int groups_of(uid_t user, gid_t (&groups)[GROUPS_MAX]) {
    char text[8192];
    struct passwd entry, *found = nullptr;
    if (getpwuid_r(user, &entry, text, sizeof text, &found) != 0 || found == nullptr) return 0;
    int n = GROUPS_MAX;
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups, &n) < 0 || n > GROUPS_MAX) n = GROUPS_MAX;
    return n;
}

static bool belongs(gid_t group, const gid_t* groups, int n) {
    for (int i = 0; i < n; i++) {
        if (groups[i] == group) return true;
    }
    return false;
}

// Whether a file granted g (owned by someone else, in group) lets the user
// do all of want, as the system judges access: the list's entry for the
// user, else the entry of one of the user's groups, else everyone's bits.
static bool lets(const nuv_plat_grants* g, gid_t group, uid_t user, const gid_t* groups, int n, mode_t want) {
    const mode_t mask = has_list(g) ? list_perm(g, LIST_MASK, 7) : 7;
    for (uint32_t i = 0; i < list_count(g); i++) {
        const list_entry e = entry_at(g, i);
        if (e.tag == LIST_USER && e.id == user) return (e.perm & mask & want) == want;
    }
    bool member = false;
    if (belongs(group, groups, n)) {
        member = true;
        if ((group_may(g) & want) == want) return true;
    }
    for (uint32_t i = 0; i < list_count(g); i++) {
        const list_entry e = entry_at(g, i);
        if (e.tag != LIST_GROUP || !belongs(e.id, groups, n)) continue;
        member = true;
        if ((e.perm & mask & want) == want) return true;
    }
    return !member && (g->mode & want) == want;
}

// An entry in g's list that lets the user do exactly bits, with the mask
// widened to let it through where that widens no other entry, and the
// permission bits in step with the list. A file without a list gets one
// that grants what its bits granted. False where no such list can be made.
static bool add_user_entry(nuv_plat_grants* g, uid_t user, mode_t bits) {
    if (g->list_bytes == NUV_PLAT_LIST_TOO_LONG) return false;
    if (!has_list(g)) {
        const uint32_t version = LIST_VERSION;
        memcpy(g->list, &version, sizeof version);
        const list_entry plain[] = {{LIST_USER_OBJ, static_cast<uint16_t>((g->mode >> 6) & 7), UINT32_MAX},
                                    {LIST_GROUP_OBJ, static_cast<uint16_t>((g->mode >> 3) & 7), UINT32_MAX},
                                    {LIST_MASK, static_cast<uint16_t>((g->mode >> 3) & 7), UINT32_MAX},
                                    {LIST_OTHER, static_cast<uint16_t>(g->mode & 7), UINT32_MAX}};
        for (uint32_t i = 0; i < 4; i++) put_entry(g, i, plain[i]);
        g->list_bytes = LIST_HEAD_BYTES + 4 * LIST_ENTRY_BYTES;
    }
    const uint32_t count = list_count(g);
    uint32_t at = 0;
    bool present = false;
    while (at < count) {
        const list_entry e = entry_at(g, at);
        if (e.tag > LIST_USER || (e.tag == LIST_USER && e.id >= user)) {
            present = e.tag == LIST_USER && e.id == user;
            break;
        }
        at++;
    }
    if (!present) {
        if (g->list_bytes + LIST_ENTRY_BYTES > sizeof g->list) return false;
        uint8_t* const from = g->list + LIST_HEAD_BYTES + at * LIST_ENTRY_BYTES;
        memmove(from + LIST_ENTRY_BYTES, from, (count - at) * LIST_ENTRY_BYTES);
        g->list_bytes += LIST_ENTRY_BYTES;
    }
    put_entry(g, at, {LIST_USER, static_cast<uint16_t>(bits), static_cast<uint32_t>(user)});
    const uint16_t mask = list_perm(g, LIST_MASK, 7), widened = static_cast<uint16_t>(mask | bits);
    for (uint32_t i = 0; i < list_count(g); i++) {
        list_entry e = entry_at(g, i);
        const bool group_class = e.tag == LIST_USER || e.tag == LIST_GROUP_OBJ || e.tag == LIST_GROUP;
        if (group_class && i != at && (e.perm & widened & ~mask) != 0) return false;
        if (e.tag == LIST_MASK) put_entry(g, i, {LIST_MASK, widened, e.id});
    }
    g->mode = (g->mode & 0707) | (static_cast<uint32_t>(widened) << 3);
    return true;
}

// For a new file that cannot be given the owner of the file it replaces:
// the grants that keep that owner's access, in g's place. They are g where
// the group kept (the owner being one of its members) or everyone's bits
// let the owner do what they could; otherwise g with an entry for the owner
// in the access list, as lists allow (supported: the file system keeps
// lists). NO_OWNER where no such grants can be made.
static nuv_plat_access keep_owner(const nuv_plat_grants* g, gid_t group, bool lists, nuv_plat_grants* out,
                                  const nuv_plat_grants** give) {
    *give = g;
    const mode_t owner_bits = (g->mode >> 6) & 7;
    gid_t groups[GROUPS_MAX];
    const int n = owner_bits == 0 ? 0 : groups_of(g->owner, groups);
    if (owner_bits == 0 || lets(g, group, g->owner, groups, n, owner_bits)) return NUV_PLAT_ACCESS_KEPT;
    *out = *g;
    if (!lists || !add_user_entry(out, g->owner, owner_bits)) return NUV_PLAT_ACCESS_NO_OWNER;
    *give = out;
    return NUV_PLAT_ACCESS_KEPT;
}

// Gives the open file, made by this process as owner's and group's, the
// owner and group of g where this process may: a superuser both, anyone
// the group of a file whose group is one of theirs. Answers what could not
// be kept, where that would change who may use the file; *owner_kept and
// *group tell what the file has.
static nuv_plat_access give_owner_and_group(int fd, const struct stat* made, const nuv_plat_grants* g,
                                            bool* owner_kept, gid_t* group) {
    static const uid_t self = geteuid();
    *owner_kept = g->owner == made->st_uid;
    bool group_kept = g->group == made->st_gid;
    // One call at most in the usual case, where the group is the maker's own
    // already; a superuser whose file system maps it to nobody, or forbids
    // it to give files away, goes on to the group alone.
    if (self == 0 && !(*owner_kept && group_kept) && fchown(fd, g->owner, g->group) == 0)
        *owner_kept = group_kept = true;
    if (!group_kept && fchown(fd, static_cast<uid_t>(-1), g->group) == 0) group_kept = true;
    *group = group_kept ? g->group : made->st_gid;
    // The group's members would otherwise have what everyone has: less, or more.
    if (!group_kept && group_may(g) != (g->mode & 7)) return NUV_PLAT_ACCESS_NO_GROUP;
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
// them in step with its own entries. A file whose owner cannot be given it
// keeps that owner's access, or is refused.
static nuv_plat_access grant(int fd, const nuv_plat_grants* g) {
    if (g == nullptr)
        return fchmod(fd, 0666 & ~current_umask()) == 0 ? NUV_PLAT_ACCESS_KEPT : NUV_PLAT_ACCESS_FAILED;
    struct stat made;
    if (fstat(fd, &made) != 0) return NUV_PLAT_ACCESS_FAILED;
    bool owner_kept = true;
    gid_t group = made.st_gid;
    nuv_plat_access a = give_owner_and_group(fd, &made, g, &owner_kept, &group);
    nuv_plat_grants with_owner;
    const nuv_plat_grants* give = g;
    if (a == NUV_PLAT_ACCESS_KEPT && !owner_kept) a = keep_owner(g, group, true, &with_owner, &give);
    if (a == NUV_PLAT_ACCESS_KEPT) a = give_list(fd, give);
    // The owner's entry is what the file system refused.
    if (a == NUV_PLAT_ACCESS_NO_LIST && give != g) a = NUV_PLAT_ACCESS_NO_OWNER;
    if (a == NUV_PLAT_ACCESS_KEPT && fchmod(fd, give->mode & 0777) != 0) a = NUV_PLAT_ACCESS_FAILED;
    return a;
}

// True when this user is one of the group's members, as the system judges
// this process's access.
static bool in_group(gid_t group) {
    gid_t groups[GROUPS_MAX];
    const int n = getgroups(GROUPS_MAX, groups);
    return getegid() == group || belongs(group, groups, n > 0 ? n : 0);
}

// Whether a save by this user, who may not give files away, would have to
// be refused for the grants it could not keep (as grant() refuses them):
// the file's group, where this user is none of its members and its members
// may more or less than everyone; or, where this user is not the file's
// owner, the owner's access (keep_owner). The new file would be in the
// file's group where this user may give it that, else in the group its
// directory gives new files.
static nuv_plat_right grants_refusal(const char* path, const struct stat* st, const struct stat* dir_st) {
    nuv_plat_grants g, with_owner;
    const nuv_plat_grants* give = nullptr;
    memset(&g, 0, sizeof g);
    const ssize_t n = lgetxattr(path, ACCESS_LIST, g.list, sizeof g.list);
    const int err = n >= 0 ? 0 : errno;
    // Grants that cannot be read now are the save's to say.
    if (fill_grants(st, n, err, &g) != NUV_V1_OK) return NUV_PLAT_MAY_WRITE;
    const bool group_kept = in_group(st->st_gid);
    if (!group_kept && group_may(&g) != (g.mode & 7)) return NUV_PLAT_GROUP_WOULD_CHANGE;
    if (st->st_uid == geteuid()) return NUV_PLAT_MAY_WRITE;
    const bool lists = err != ENOTSUP && err != EOPNOTSUPP;
    const gid_t made_group = (dir_st->st_mode & S_ISGID) != 0 ? dir_st->st_gid : getegid();
    const nuv_plat_access a = keep_owner(&g, group_kept ? st->st_gid : made_group, lists, &with_owner, &give);
    return a == NUV_PLAT_ACCESS_KEPT ? NUV_PLAT_MAY_WRITE : NUV_PLAT_OWNER_WOULD_LOSE;
}

// The grants that only the users who may write a file get: each class (the
// group, everyone, each entry of an access list) keeps its bits where it
// may write, and has none where it may only read; the owner keeps theirs,
// which they may change at will. For no grants, a first file's, in the
// group the directory gives it.
static void writers_only(const nuv_plat_grants* g, nuv_plat_grants* w) {
    if (g != nullptr) {
        *w = *g;
    } else {
        memset(w, 0, sizeof *w);
        w->owner = geteuid();
        w->group = static_cast<uint32_t>(-1);   // kept as made
        w->mode = 0666 & ~current_umask();
    }
    const uint32_t group = (w->mode >> 3) & 7, other = w->mode & 7;
    w->mode = (w->mode & 0700) | ((group & 2) != 0 ? group << 3 : 0) | ((other & 2) != 0 ? other : 0);
    const uint16_t mask = list_perm(w, LIST_MASK, 7);
    for (uint32_t i = 0; i < list_count(w); i++) {
        list_entry e = entry_at(w, i);
        const uint16_t may = e.tag == LIST_OTHER ? e.perm : static_cast<uint16_t>(e.perm & mask);
        if (e.tag == LIST_USER_OBJ || e.tag == LIST_MASK || (may & 2) != 0) continue;
        e.perm = 0;
        put_entry(w, i, e);
    }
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
    LOCK_HELD,      // this descriptor has it
    LOCK_WRITER,    // a writer holds it: a save in progress
    LOCK_READERS,   // only read locks stand against it, which no save takes
    LOCK_FREE,      // nothing stands against it (any more)
    LOCK_NONE,      // the file system offers no lock
    LOCK_FAILED,
};

// The mark of a save in progress is a write lock over the whole temporary,
// held by its open file description: only a descriptor open for writing can
// take it, so a user who may only read a temporary never passes for a
// writer, and a read lock such a user takes is told apart from it. A file
// system that cannot lock (a network file system without its lock service
// answers ENOLCK; a system without these locks, EINVAL) gives no answer
// about other holders, so its refusal is never taken for a lock.
static lock_answer lock_answer_of(int err) {
    switch (err) {
    case EAGAIN:
    case EACCES: return LOCK_WRITER;
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
    case EINVAL: return LOCK_NONE;
    default: return LOCK_FAILED;
    }
}

static lock_answer set_lock(int fd, short type) {
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &l) == 0) return LOCK_HELD;
        if (errno != EINTR) return lock_answer_of(errno);
    }
}

// What stands against a writer's lock on the file: a writer's own, only
// readers', or nothing. A question that fails answers nothing about a
// writer.
static lock_answer lock_against(int fd) {
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &l) != 0) return errno == EAGAIN ? LOCK_FAILED : lock_answer_of(errno);
    return l.l_type == F_WRLCK ? LOCK_WRITER : l.l_type == F_RDLCK ? LOCK_READERS : LOCK_FREE;
}

// True when the name still leads to the open file: a holder that went before
// may have moved or removed the file that this process waited for.
static bool still_named(int fd, const char* path, struct stat* held) {
    struct stat named;
    return fstat(fd, held) == 0 && lstat(path, &named) == 0 && held->st_dev == named.st_dev &&
           held->st_ino == named.st_ino;
}

// What one try at making the temporary came to.
enum make_result {
    MADE,
    AGAIN,
    TAKEN,
    NOT_MADE,
    CLOSED,
    FOREIGN,
    UNJUDGED,
    NO_LOCK,
    UNGRANTED,
    BY_NAME,
    NO_WRITER,   // a leftover that no writer holds, but that cannot be locked for writing
};

static make_result lock_failure(lock_answer a) {
    return a == LOCK_WRITER ? TAKEN : a == LOCK_NONE ? NO_LOCK : NOT_MADE;
}

// Opens a leftover for the test, for writing where this user may, so that
// the test can take the lock its holder takes; a leftover it may only read
// is tested on a descriptor for reading.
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

// The answer for a leftover that could not be opened.
static make_result unopened(int err) {
    return err == ENOENT ? AGAIN : err == EACCES || err == EPERM ? UNJUDGED : NOT_MADE;
}

// Removes the leftover open as fd while nobody else may remove or replace
// it. A second name makes the file someone else's too: removing or writing
// it would touch theirs.
static make_result remove_leftover(int fd, const char* path) {
    struct stat st;
    if (!still_named(fd, path, &st)) return AGAIN;
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return FOREIGN;
    return unlink(path) == 0 ? AGAIN : NOT_MADE;
}

// A temporary that is there already is a leftover, another holder's, or
// something that was never the program's. A leftover that nobody holds is
// removed under its lock, so that the next try makes the file anew (AGAIN);
// one that a writer holds is waited for (TAKEN); one that only readers'
// locks keep from being locked, or that this user may only read, is no
// writer's (NO_WRITER), and is replaced by other means.
static make_result clear_leftover(const char* path) {
    struct stat st;
    // A link, a directory, a FIFO or a device in the temporary's place is
    // never written through or replaced.
    if (lstat(path, &st) != 0) return errno == ENOENT ? AGAIN : NOT_MADE;
    if (!S_ISREG(st.st_mode)) return FOREIGN;
    bool for_writing = false;
    int fd = open_leftover(path, &for_writing);
    if (fd < 0) return unopened(errno);
    lock_answer lock = for_writing ? set_lock(fd, F_WRLCK) : LOCK_WRITER;
    if (lock == LOCK_WRITER) lock = lock_against(fd);
    make_result answer = lock_failure(lock);
    if (lock == LOCK_HELD) answer = remove_leftover(fd, path);
    // Let go meanwhile: the next try takes it.
    if (lock == LOCK_FREE) answer = for_writing ? AGAIN : NO_WRITER;
    if (lock == LOCK_READERS) answer = NO_WRITER;
    close(fd);
    return answer;
}

// Makes the temporary by its name, for its maker alone, under the lock, and
// gives it its grants at once, where the file system cannot make it without
// a name. The lock is on the temporary itself, so no other name is needed;
// a crashed holder's lock goes with its process.
static make_result make_named_held(const char* path, const nuv_plat_grants* g, nuv_plat_temp* t) {
    // O_EXCL never opens what is there, a link included.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? clear_leftover(path) : writes_refused(errno) ? CLOSED : NOT_MADE;
    struct stat st;
    const lock_answer lock = set_lock(fd, F_WRLCK);
    // Another process may have taken the new file for a leftover meanwhile;
    // then it is theirs now.
    if (lock == LOCK_WRITER || !still_named(fd, path, &st)) {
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
    const lock_answer lock = made == MADE ? set_lock(fd, F_WRLCK) : LOCK_HELD;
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

// Holds the claim beside a leftover: a temporary of its own, granted only
// to the users who may write the file, so that no reader can open it, let
// alone lock it; one writer at a time holds it, and one left behind by a
// killed writer is cleared as any unheld leftover is.
static make_result hold_claim(const char* claim, const nuv_plat_grants* g, nuv_plat_temp* c) {
    nuv_plat_grants writers;
    writers_only(g, &writers);
    for (int round = 0; round < 3; round++) {
        memset(c, 0, sizeof *c);
        c->path = claim;
        const make_result made = make_held(claim, &writers, c);
        if (made == AGAIN) continue;
        // A claim that this user may not lock for writing is left to its maker.
        return made == NO_WRITER ? UNJUDGED : made;
    }
    return TAKEN;
}

// Replaces a leftover that no writer holds, but that cannot be locked for
// writing (a reader holds a read lock on it, or this user may only read
// it), with a new temporary of this process's, in one step. Its removal
// must not race another writer's, which could remove the new temporary that
// the other made in its place: the leftover is pinned with a read lock of
// this process's own, so that nobody locks it for writing and removes it
// meanwhile, and the writers take turns through its claim. With no claim,
// the caller holds what keeps other writers away already, and the leftover
// is removed at once. The claim takes the leftover's name in one move, and
// only then is given the grants of the file it is to become.
static make_result replace_leftover(const char* path, const char* claim, const nuv_plat_grants* g,
                                    nuv_plat_temp* t) {
    bool for_writing = false;
    int fd = open_leftover(path, &for_writing);
    if (fd < 0) return unopened(errno);
    const lock_answer pin = set_lock(fd, F_RDLCK);
    make_result made = pin == LOCK_HELD ? MADE : lock_failure(pin);
    if (made == MADE && claim == nullptr) made = remove_leftover(fd, path);
    nuv_plat_temp c = {};
    if (made == MADE) made = hold_claim(claim, g, &c);
    if (made == UNGRANTED) t->access = c.access;
    struct stat st;
    if (made == MADE && !still_named(fd, path, &st)) made = AGAIN;
    else if (made == MADE && st.st_nlink > 1) made = FOREIGN;
    else if (made == MADE && rename(claim, path) != 0) made = NOT_MADE;
    close(fd);
    if (made != MADE) {
        nuv_plat_temp_close(&c);
        return made;
    }
    t->access = grant(fileno(c.f), g);
    if (t->access != NUV_PLAT_ACCESS_KEPT) {
        unlink(path);
        fclose(c.f);
        return UNGRANTED;
    }
    t->f = c.f;
    return MADE;
}

nuv_plat_try nuv_plat_temp_try_open(const char* path, const char* claim, const nuv_plat_grants* g,
                                    nuv_plat_temp* t) {
    memset(t, 0, sizeof *t);
    t->path = path;
    t->access = NUV_PLAT_ACCESS_FAILED;
    if (path == nullptr || path[0] == '\0') return NUV_PLAT_REFUSED;
    // A cleared leftover is made anew at once; should another process make
    // it first, it is that process's, and the try says so.
    for (int round = 0; round < 3; round++) {
        make_result made = make_held(path, g, t);
        if (made == NO_WRITER) made = replace_leftover(path, claim, g, t);
        switch (made) {
        case MADE: return NUV_PLAT_HELD;
        case AGAIN: continue;
        case TAKEN: return NUV_PLAT_BUSY;
        case NOT_MADE: return NUV_PLAT_REFUSED;
        case CLOSED: return NUV_PLAT_CLOSED;
        case FOREIGN: return NUV_PLAT_FOREIGN;
        case UNJUDGED:
        case NO_WRITER: return NUV_PLAT_UNJUDGED;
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

// A link is followed where nobody but the user running the program could
// have put it there: it belongs to that user or to root, or it lies in a
// directory that no other user may write. In a directory that another user
// may write (its owner, its group or everyone, by the bits or, through its
// mask, the access list), another user's link may have been planted there
// to lead this user's writes, or loads, into the user's own files. A link
// of this user's own, or of root's, costs no look at its directory.
static bool may_follow(const char* link, const struct stat* link_st) {
    static const uid_t self = geteuid();
    if (link_st->st_uid == self || link_st->st_uid == 0) return true;
    char dir[PATH_MAX];
    struct stat dir_st;
    if (!directory_of(link, dir, sizeof dir) || stat(dir, &dir_st) != 0) return false;
    const bool owner_other = dir_st.st_uid != self && dir_st.st_uid != 0;
    return !owner_other && (dir_st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

