// POSIX backend of the platform layer, its room of names: which name a path
// leads to, its symbolic links followed only where no other user could
// have put them there, whether a name still leads to an open file, whether
// two spellings name one file, and what stands at a name that a save will
// remove or replace.
#include "nuv_platform_posix.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int nuv_plat_names_stream(const char* path, FILE* f) {
    struct stat named, opened;
    if (lstat(path, &named) != 0) return f == nullptr && errno == ENOENT;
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
    if (!nuv_posix_directory_of(link, dir, sizeof dir) || stat(dir, &dir_st) != 0) return false;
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

// In a sticky directory only a file's owner, the directory's owner and the
// superuser may remove or replace the file.
static bool held_by_another(const char* name, const struct stat* st, uint32_t* owner) {
    static const uid_t self = geteuid();
    char dir[PATH_MAX];
    struct stat dir_st;
    if (self == 0 || st->st_uid == self || !nuv_posix_directory_of(name, dir, sizeof dir) ||
        stat(dir, &dir_st) != 0 || (dir_st.st_mode & S_ISVTX) == 0 || dir_st.st_uid == self)
        return false;
    if (owner != nullptr) *owner = st->st_uid;
    return true;
}

// What the save meets there is what a look at the name finds now; a save
// that finds something else later says so itself.
nuv_plat_in_way nuv_plat_in_the_way(const char* name, int temporary, uint32_t* owner) {
    struct stat st;
    if (name == nullptr || name[0] == '\0' || lstat(name, &st) != 0) return NUV_PLAT_CLEAR;
    if (held_by_another(name, &st, owner)) return NUV_PLAT_NOT_REMOVABLE;
    // A save makes its temporaries itself and never writes through a link
    // there; it moves a kept file over a link, but never over what is no file.
    if (!temporary) return nuv_plat_kind_of(name) == NUV_PLAT_OTHER ? NUV_PLAT_NOT_REGULAR : NUV_PLAT_CLEAR;
    if (!S_ISREG(st.st_mode)) return NUV_PLAT_NOT_REGULAR;
    return st.st_nlink > 1 ? NUV_PLAT_TWO_NAMES : NUV_PLAT_CLEAR;
}
