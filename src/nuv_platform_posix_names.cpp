// POSIX backend of the platform layer, its room of names: which name a path
// leads to, its symbolic links followed only where no other user could
// have put them there, the directory found for it and held, whether a name
// still leads to an open file, whether two spellings name one file, and
// what stands at a name that a save will remove or replace.
#include "nuv_platform_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int nuv_plat_names_stream(nuv_plat_at at, FILE* f) {
    struct stat named, opened;
    const posix_at a = nuv_posix_at(at);
    if (a.dir < 0) return 0;
    if (fstatat(a.dir, a.base, &named, AT_SYMLINK_NOFOLLOW) != 0) return f == nullptr && errno == ENOENT;
    return f != nullptr && fstat(fileno(f), &opened) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The directory part resolved, the last part as given: one spelling for a
// file that may not exist yet. False when the directory cannot be resolved.
static bool canonical_name(const char* path, char (&out)[PATH_MAX * 2]) {
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    char dir[PATH_MAX], resolved[PATH_MAX];
    if (!nuv_posix_directory_of(path, dir, sizeof dir) || realpath(dir, resolved) == nullptr) return false;
    int n = snprintf(out, sizeof out, "%s/%s", resolved, base);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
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

// ---- Following links, and the directory found ----

// How many links in a row are followed before the chain counts as a loop,
// as the kernel's own limit.
static const int LINK_HOPS_MAX = 40;

// A link is followed where nobody but the user running the program could
// have put it there: it belongs to that user or to root, or it lies in a
// directory that no other user may write. In a directory that another user
// may write (its owner, its group or everyone, by the bits or, through its
// mask, the access list), another user's link may have been planted there
// to lead this user's writes, or loads, into the user's own files. A link
// with a second name counts as such a user's whoever owns it: another user
// may have linked it here from where its owner made it. A link of this
// user's own, or of root's, with one name costs no look at its directory,
// which is the one the link was found in, held open.
static bool may_follow(int dir, const struct stat* link_st) {
    static const uid_t self = geteuid();
    if ((link_st->st_uid == self || link_st->st_uid == 0) && link_st->st_nlink == 1) return true;
    struct stat dir_st;
    if (fstat(dir, &dir_st) != 0) return false;
    const bool owner_other = dir_st.st_uid != self && dir_st.st_uid != 0;
    return !owner_other && (dir_st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the directory that name lies in (its directory part, "." for none),
// from `from` for a relative one; the system follows the links among its
// directories, once. A directory this user may search but not read is held
// as a place alone. -1, with why noted, where it cannot be opened.
static int open_dir_of(int from, const char* name) {
    char dir[PATH_MAX];
    int fd = -1;
    if (!nuv_posix_directory_of(name, dir, sizeof dir)) errno = ENAMETOOLONG;
    else fd = openat(from, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = openat(from, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) nuv_plat_note_error();
    return fd;
}

// The name a relative link at name (its last part at base) leads to, in
// out: the link's directory part, then the target. Each "../" the target
// begins with takes back a part of that directory where the part is a
// directory itself, not a link (which ".." would leave elsewhere), so that
// the name is as long as the name it really reaches. False when it does not
// fit.
static bool join_link(const char* name, const char* base, const char* target, char* out, size_t size) {
    size_t dir_len = static_cast<size_t>(base - name);
    while (strncmp(target, "../", 3) == 0 && dir_len > 1) {
        size_t end = dir_len - 1, start = end;
        while (start > 0 && name[start - 1] != '/') start--;
        const size_t part = end - start;
        if (part == 0 || (part == 1 && name[start] == '.') || (part == 2 && strncmp(name + start, "..", 2) == 0))
            break;
        char dir[PATH_MAX];
        struct stat st;
        snprintf(dir, sizeof dir, "%.*s", static_cast<int>(end), name);
        if (fstatat(AT_FDCWD, dir, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) break;
        dir_len = start;
        for (target += 3; *target == '/';) target++;
    }
    const int n = snprintf(out, size, "%.*s%s", static_cast<int>(dir_len), name, target);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Follows the links of name's last part in place, each judged and read in
// the directory it lies in, held as *dir (-1 where that directory cannot be
// opened: then name is where the walk stopped). out_size bounds name. A
// link that is gone or no link any more when it is read changed meanwhile.
static nuv_v1_status walk(char* name, size_t size, int* planted, int* dir) {
    *dir = open_dir_of(AT_FDCWD, name);
    for (int hop = 0; hop < LINK_HOPS_MAX && *dir >= 0; hop++) {
        struct stat st;
        const char* base = nuv_posix_base(name);
        if (fstatat(*dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return NUV_V1_OK;
        if (!may_follow(*dir, &st)) {
            *planted = 1;
            return NUV_V1_IO_ERROR;
        }
        char target[PATH_MAX];
        const ssize_t len = readlinkat(*dir, base, target, sizeof target - 1);
        if (len <= 0) {
            if (len < 0 && (errno == EINVAL || errno == ENOENT)) nuv_posix_note_changed();
            else nuv_plat_note_error();
            return NUV_V1_IO_ERROR;
        }
        target[len] = '\0';
        // A relative link is relative to the directory that holds it.
        const bool relative = target[0] != '/';
        char next[PATH_MAX * 2];
        if (!join_link(name, relative ? base : name, target, next, sizeof next) || strlen(next) >= size)
            return NUV_V1_INVALID_ARGUMENT;
        const int next_dir = open_dir_of(relative ? *dir : AT_FDCWD, target);
        close(*dir);
        *dir = next_dir;
        memcpy(name, next, strlen(next) + 1);
    }
    if (*dir < 0) return NUV_V1_OK;
    errno = ELOOP;
    nuv_plat_note_error();
    return NUV_V1_IO_ERROR;
}

nuv_v1_status nuv_plat_follow_links(char* name, size_t size, int* planted) {
    int dir = -1;
    const nuv_v1_status st = walk(name, size, planted, &dir);
    if (dir >= 0) close(dir);
    return st;
}

// Where the held directory is, as the system names it; a name that does not
// fit is left out rather than cut.
static void name_dir(int fd, const char* name, char* out, size_t size) {
    char self[64], resolved[PATH_MAX], dir[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(self, resolved, sizeof resolved - 1);
    if (n > 0 && resolved[0] == '/') resolved[n] = '\0';
    else if (!nuv_posix_directory_of(name, dir, sizeof dir) || realpath(dir, resolved) == nullptr) resolved[0] = '\0';
    const int written = snprintf(out, size, "%s", resolved);
    if (written < 0 || static_cast<size_t>(written) >= size) out[0] = '\0';
}

nuv_v1_status nuv_plat_find(const char* path, char* name, size_t size, int* planted, nuv_plat_dir* d) {
    int ignored = 0;
    if (planted == nullptr) planted = &ignored;
    *planted = 0;
    memset(d, 0, sizeof *d);
    if (path == nullptr || name == nullptr || size == 0) return NUV_V1_INVALID_ARGUMENT;
    const int n = snprintf(name, size, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= size) return NUV_V1_INVALID_ARGUMENT;
    // A last part of "", "." or ".." names a directory, where no file can be.
    const char* base = nuv_posix_base(name);
    if (strcmp(base, "") == 0 || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        errno = EISDIR;
        nuv_plat_note_error();
        return NUV_V1_IO_ERROR;
    }
    int dir = -1;
    nuv_v1_status st = walk(name, size, planted, &dir);
    struct stat dir_st;
    if (st == NUV_V1_OK && dir < 0) st = NUV_V1_IO_ERROR;
    if (st == NUV_V1_OK && fstat(dir, &dir_st) != 0) {
        nuv_plat_note_error();
        st = NUV_V1_IO_ERROR;
    }
    if (st != NUV_V1_OK) {
        if (dir >= 0) close(dir);
        return st;
    }
    d->handle = static_cast<uintptr_t>(dir) + 1;
    d->id = {static_cast<uint64_t>(dir_st.st_dev), static_cast<uint64_t>(dir_st.st_ino)};
    name_dir(dir, name, d->path, sizeof d->path);
    return NUV_V1_OK;
}

void nuv_plat_dir_close(nuv_plat_dir* d) {
    if (d->handle != 0) close(nuv_posix_dir_fd(d));
    memset(d, 0, sizeof *d);
}

// A file system that cannot tell is taken as the usual one.
uint32_t nuv_plat_name_max(const nuv_plat_dir* d) {
    const int fd = nuv_posix_dir_fd(d);
    const long n = fd >= 0 ? fpathconf(fd, _PC_NAME_MAX) : -1;
    return n > 0 && n < 65536 ? static_cast<uint32_t>(n) : 255;
}

// ---- What stands at a name ----

// In a sticky directory only a file's owner, the directory's owner and the
// superuser may remove or replace the file.
bool nuv_posix_sticky_keeps(int dir, const struct stat* st, uid_t user) {
    struct stat dir_st;
    return user != 0 && st->st_uid != user && fstat(dir, &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) != 0 &&
           dir_st.st_uid != user;
}

static bool held_by_another(int dir, const struct stat* st, uint32_t* owner) {
    static const uid_t self = geteuid();
    if (!nuv_posix_sticky_keeps(dir, st, self)) return false;
    if (owner != nullptr) *owner = st->st_uid;
    return true;
}

// What the save meets there is what a look at the name finds now; a save
// that finds something else later says so itself.
nuv_plat_in_way nuv_plat_in_the_way(nuv_plat_at at, int temporary, uint32_t* owner) {
    struct stat st, led;
    const posix_at a = nuv_posix_at(at);
    if (a.dir < 0 || a.base[0] == '\0' || fstatat(a.dir, a.base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return NUV_PLAT_CLEAR;
    if (held_by_another(a.dir, &st, owner)) return NUV_PLAT_NOT_REMOVABLE;
    // A save makes its temporaries itself and never writes through a link
    // there; it moves a kept file over a link, but never over what is no file.
    if (!temporary) {
        const bool other = fstatat(a.dir, a.base, &led, 0) == 0 ? !S_ISREG(led.st_mode)
                                                                : errno != ENOENT && errno != ENOTDIR;
        return other ? NUV_PLAT_NOT_REGULAR : NUV_PLAT_CLEAR;
    }
    if (!S_ISREG(st.st_mode)) return NUV_PLAT_NOT_REGULAR;
    return st.st_nlink > 1 ? NUV_PLAT_TWO_NAMES : NUV_PLAT_CLEAR;
}
