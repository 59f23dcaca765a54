// POSIX backend of the platform layer, its room of grants: who a file
// belongs to and what it grants (owner, group, permission bits and the
// access list), the grants a new file is given so that nobody who could use
// the file it replaces loses access by the move and nobody gains any, an
// owner's access kept where the file cannot be given back to them, what a
// plain create gives a first file (the umask, read without a change, or the
// directory's default access list), and what a user may do to a file: read
// it, replace it through its directory, open it as a save that replaces it
// does, or, for the maker of a state file, write where it leads.
#include "nuv_platform_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>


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

uint32_t nuv_plat_names_of(FILE* f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? static_cast<uint32_t>(st.st_nlink) : 0;
}

// ---- A first file's grants ----

static const char DEFAULT_LIST[] = "system.posix_acl_default";

// A directory's default list as a new file of mode 0666 takes it: the
// owner's, the group class's (the mask's, or the owning group's without
// one) and everyone's entries masked by the mode, the bits following them,
// and no list at all where it says no more than the bits do.
static void take_default_list(nuv_plat_grants* g) {
    uint16_t owner = 6, group = 6, other = 6;
    bool bits_say_all = true;
    uint32_t group_at = UINT32_MAX, mask_at = UINT32_MAX;
    for (uint32_t i = 0; i < list_count(g); i++) {
        list_entry e = entry_at(g, i);
        if (e.tag == LIST_USER_OBJ) owner = e.perm = static_cast<uint16_t>(e.perm & owner);
        else if (e.tag == LIST_OTHER) other = e.perm = static_cast<uint16_t>(e.perm & other);
        else if (e.tag == LIST_GROUP_OBJ) group_at = i;
        else bits_say_all = false;   // a mask, named users and named groups
        if (e.tag == LIST_MASK) mask_at = i;
        put_entry(g, i, e);
    }
    const uint32_t class_at = mask_at != UINT32_MAX ? mask_at : group_at;
    if (class_at != UINT32_MAX) {
        list_entry e = entry_at(g, class_at);
        group = e.perm = static_cast<uint16_t>(e.perm & group);
        put_entry(g, class_at, e);
    }
    g->mode = static_cast<uint32_t>(owner) << 6 | static_cast<uint32_t>(group) << 3 | other;
    if (bits_say_all) g->list_bytes = 0;
}

nuv_v1_status nuv_plat_first_grants(const nuv_plat_dir* d, nuv_plat_grants* g) {
    memset(g, 0, sizeof *g);
    const int dir = nuv_posix_dir_fd(d);
    struct stat dir_st;
    if (dir < 0) errno = EBADF;
    if (dir < 0 || fstat(dir, &dir_st) != 0) return NUV_V1_IO_ERROR;
    // The group a new file gets: the directory's where it passes its group
    // on, else this process's.
    g->owner = geteuid();
    g->group = (dir_st.st_mode & S_ISGID) != 0 ? dir_st.st_gid : getegid();
    const ssize_t n = nuv_posix_dir_xattr(dir, DEFAULT_LIST, g->list, sizeof g->list);
    if (n > 0) {
        g->list_bytes = static_cast<uint32_t>(n);
        take_default_list(g);
        return NUV_V1_OK;
    }
    if (n < 0 && (errno == ERANGE || errno == E2BIG)) {
        g->list_bytes = NUV_PLAT_LIST_TOO_LONG;
        return NUV_V1_OK;
    }
    if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) return NUV_V1_IO_ERROR;
    g->mode = 0666 & ~current_umask();
    return NUV_V1_OK;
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

// ---- Who may read, and who may write ----

static const mode_t READ = 4, WRITE_AND_SEARCH = 3;

// What an entry of g's group class (a named user, the owning group, a named
// group) may do, as the mask lets it through.
static uint16_t class_may(const nuv_plat_grants* g, list_entry e) {
    return static_cast<uint16_t>(e.perm & list_perm(g, LIST_MASK, 7));
}

// Whether every member of the group may read a file granted b: the group
// reads it (as its owning group or by an entry of its own), and no entry of
// b's for a named user takes reading away from one of them, whom the user
// database might not tell.
static bool group_reads(const nuv_plat_grants* b, gid_t group) {
    bool reads = b->group == group && (group_may(b) & READ) != 0;
    for (uint32_t i = 0; i < list_count(b); i++) {
        const list_entry e = entry_at(b, i);
        if (e.tag == LIST_USER && (class_may(b, e) & READ) == 0) return false;
        if (e.tag == LIST_GROUP && e.id == group && (class_may(b, e) & READ) != 0) reads = true;
    }
    return reads;
}

int nuv_plat_user_may_read(uint32_t user, const nuv_plat_grants* g) {
    if (user == 0) return 1;
    if (user == g->owner) return ((g->mode >> 6) & READ) != 0;
    gid_t groups[GROUPS_MAX];
    const int n = groups_of(user, groups);
    return lets(g, g->group, user, groups, n, READ);
}

// Whether everyone may read a file granted g: everyone's bits let them,
// and no class of the group (the owning group, an entry of the list) has
// reading taken from it. The owner, who may change the bits at will, aside.
static bool everyone_reads(const nuv_plat_grants* g) {
    if ((g->mode & READ) == 0 || (group_may(g) & READ) == 0 || g->list_bytes == NUV_PLAT_LIST_TOO_LONG) return false;
    for (uint32_t i = 0; i < list_count(g); i++) {
        const list_entry e = entry_at(g, i);
        if ((e.tag == LIST_USER || e.tag == LIST_GROUP) && (class_may(g, e) & READ) == 0) return false;
    }
    return true;
}

int nuv_plat_reads_wider(const nuv_plat_grants* a, const nuv_plat_grants* b) {
    // A list too long to read may let anyone read.
    if (a->list_bytes == NUV_PLAT_LIST_TOO_LONG) return 1;
    if (everyone_reads(b)) return 0;
    // The usual case: a file given b's grants, or fewer of its bits.
    const bool same_list = a->list_bytes == b->list_bytes &&
                           (!has_list(a) || memcmp(a->list, b->list, a->list_bytes) == 0);
    if (same_list && a->group == b->group && (a->mode & 044 & ~b->mode) == 0) return 0;
    if ((a->mode & READ) != 0 && (b->mode & READ) == 0) return 1;
    if ((group_may(a) & READ) != 0 && !group_reads(b, a->group)) return 1;
    for (uint32_t i = 0; i < list_count(a); i++) {
        const list_entry e = entry_at(a, i);
        if ((class_may(a, e) & READ) == 0) continue;
        if (e.tag == LIST_USER && !nuv_plat_user_may_read(e.id, b)) return 1;
        if (e.tag == LIST_GROUP && !group_reads(b, e.id)) return 1;
    }
    return 0;
}

// The name between single quotes as a shell reads it back, a quote in it
// closed, escaped and opened again; bytes that could drive a terminal are
// shown as "\xNN", as every line shows them.
static void shell_quoted(const char* name, char* out, size_t size) {
    static const char hex[] = "0123456789abcdef";
    size_t used = 0;
    auto put = [&](const char* text) {
        const size_t n = strlen(text);
        if (used + n + 1 < size) {
            memcpy(out + used, text, n);
            used += n;
        }
    };
    put("'");
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; p++) {
        const char one[2] = {static_cast<char>(*p), '\0'};
        const char escaped[5] = {'\\', 'x', hex[*p >> 4], hex[*p & 15], '\0'};
        put(*p == '\'' ? "'\\''" : *p < 0x20 || *p == 0x7f ? escaped : one);
    }
    put("'");
    out[used] = '\0';
}

// One more command of a mend, after " && " where others came before; false
// when it does not fit.
__attribute__((format(printf, 4, 5))) static bool add_step(char* out, size_t size, size_t* used,
                                                            const char* format, ...) {
    if (*used != 0 && *used + 4 < size) {
        memcpy(out + *used, " && ", 5);
        *used += 4;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out + *used, size - *used, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size - *used) return false;
    *used += static_cast<size_t>(n);
    return true;
}

// The group first, so that the bits then given go to the group they are
// meant for; the list as a whole, or none, and the bits where no list says
// them.
void nuv_plat_mend_wider(const nuv_plat_grants* a, const nuv_plat_grants* b, const char* name, const char* b_name,
                         char* out, size_t size) {
    char quoted[4 * NUV_PATH_BYTES + 3], b_quoted[4 * NUV_PATH_BYTES + 3], group[256];
    shell_quoted(name, quoted, sizeof quoted);
    shell_quoted(b_name, b_quoted, sizeof b_quoted);
    out[0] = '\0';
    if (size == 0 || b->list_bytes == NUV_PLAT_LIST_TOO_LONG) return;
    size_t used = 0;
    bool whole = true;
    nuv_plat_group_name(b->group, group, sizeof group);
    if (a->group != b->group) whole = add_step(out, size, &used, "chgrp %s %s", group, quoted);
    const bool lists_differ =
        a->list_bytes != b->list_bytes || (has_list(a) && memcmp(a->list, b->list, a->list_bytes) != 0);
    if (has_list(b) && lists_differ) {
        whole = whole && add_step(out, size, &used, "getfacl %s | setfacl --set-file=- %s", b_quoted, quoted);
    } else {
        if (has_list(a)) whole = whole && add_step(out, size, &used, "setfacl -b %s", quoted);
        if ((a->mode & 077) != (b->mode & 077) || has_list(a))
            whole = whole && add_step(out, size, &used, "chmod %04o %s", (a->mode & 0700) | (b->mode & 077), quoted);
    }
    if (!whole) out[0] = '\0';
}

int nuv_plat_made_by_another(uint32_t user) {
    return user != geteuid() && user != 0;
}

void nuv_plat_user_name(uint32_t user, char* out, size_t size) {
    char text[8192];
    struct passwd entry, *found = nullptr;
    if (getpwuid_r(user, &entry, text, sizeof text, &found) == 0 && found != nullptr)
        snprintf(out, size, "%u (%s)", user, entry.pw_name);
    else snprintf(out, size, "%u", user);
}

void nuv_plat_group_name(uint32_t group, char* out, size_t size) {
    char text[8192];
    struct group entry, *found = nullptr;
    if (getgrgid_r(group, &entry, text, sizeof text, &found) == 0 && found != nullptr)
        snprintf(out, size, "%s", entry.gr_name);
    else snprintf(out, size, "%u", group);
}

// The grants and status of the held directory itself.
static bool directory_grants(int dir, nuv_plat_grants* g, struct stat* st) {
    memset(g, 0, sizeof *g);
    if (dir < 0 || fstat(dir, st) != 0) return false;
    const ssize_t n = nuv_posix_dir_xattr(dir, ACCESS_LIST, g->list, sizeof g->list);
    return fill_grants(st, n, errno, g) == NUV_V1_OK;
}

// Judged on the directory held, which is where every write of the run
// goes, whatever its path leads to later.
nuv_plat_maker nuv_plat_maker_may_write(uint32_t maker, const nuv_plat_dir* d, const nuv_plat_id* beside,
                                        char* where, size_t size) {
    const int dir = nuv_posix_dir_fd(d);
    snprintf(where, size, "%s", d != nullptr ? d->path : "");
    nuv_plat_grants g;
    struct stat dir_st;
    if (!directory_grants(dir, &g, &dir_st)) return NUV_PLAT_MAKER_UNKNOWN;
    if (maker == 0) return NUV_PLAT_MAKER_MAY;
    // The state file's own directory is one its maker could write.
    const nuv_plat_id id = {static_cast<uint64_t>(dir_st.st_dev), static_cast<uint64_t>(dir_st.st_ino)};
    if (beside != nullptr && nuv_plat_same_id(beside, &id)) return NUV_PLAT_MAKER_MAY;
    if (g.owner == maker) return ((g.mode >> 6) & WRITE_AND_SEARCH) == WRITE_AND_SEARCH ? NUV_PLAT_MAKER_MAY
                                                                                      : NUV_PLAT_MAKER_MAY_NOT;
    gid_t groups[GROUPS_MAX];
    const int n = groups_of(maker, groups);
    return lets(&g, g.group, maker, groups, n, WRITE_AND_SEARCH) ? NUV_PLAT_MAKER_MAY : NUV_PLAT_MAKER_MAY_NOT;
}

int nuv_plat_maker_may_displace(uint32_t maker, nuv_plat_at at, uint32_t* owner) {
    const posix_at a = nuv_posix_at(at);
    struct stat st;
    if (a.dir < 0 || fstatat(a.dir, a.base, &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
    if (!nuv_posix_sticky_keeps(a.dir, &st, maker)) return 1;
    if (owner != nullptr) *owner = st.st_uid;
    return 0;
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
nuv_plat_access nuv_posix_grant(int fd, const nuv_plat_grants* g) {
    struct stat made;
    if (g == nullptr || fstat(fd, &made) != 0) return NUV_PLAT_ACCESS_FAILED;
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
// be refused for the grants it could not keep (as the giving refuses them):
// the file's group, where this user is none of its members and its members
// may more or less than everyone; or, where this user is not the file's
// owner, the owner's access (keep_owner). The new file would be in the
// file's group where this user may give it that, else in the group its
// directory gives new files.
static nuv_plat_right grants_refusal(posix_at a, const struct stat* st, const struct stat* dir_st) {
    nuv_plat_grants g, with_owner;
    const nuv_plat_grants* give = nullptr;
    memset(&g, 0, sizeof g);
    const ssize_t n = nuv_posix_at_xattr(a, ACCESS_LIST, g.list, sizeof g.list);
    const int err = n >= 0 ? 0 : errno;
    // Grants that cannot be read now are the save's to say.
    if (fill_grants(st, n, err, &g) != NUV_V1_OK) return NUV_PLAT_MAY_WRITE;
    const bool group_kept = in_group(st->st_gid);
    if (!group_kept && group_may(&g) != (g.mode & 7)) return NUV_PLAT_GROUP_WOULD_CHANGE;
    if (st->st_uid == geteuid()) return NUV_PLAT_MAY_WRITE;
    const bool lists = err != ENOTSUP && err != EOPNOTSUPP;
    const gid_t made_group = (dir_st->st_mode & S_ISGID) != 0 ? dir_st->st_gid : getegid();
    const nuv_plat_access kept = keep_owner(&g, group_kept ? st->st_gid : made_group, lists, &with_owner, &give);
    return kept == NUV_PLAT_ACCESS_KEPT ? NUV_PLAT_MAY_WRITE : NUV_PLAT_OWNER_WOULD_LOSE;
}

// The grants that only the users who may write a file get: each class (the
// group, everyone, each entry of an access list) keeps its bits where it
// may write, and has none where it may only read; the owner keeps theirs,
// which they may change at will.
void nuv_posix_writers_only(const nuv_plat_grants* g, nuv_plat_grants* w) {
    *w = *g;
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


// What a refused check of access to write says: a file system mounted
// read-only refuses everyone, root included.
static nuv_plat_right refused_right(int err) {
    if (err == EROFS) return NUV_PLAT_READ_ONLY_FS;
    return nuv_posix_writes_refused(err) ? NUV_PLAT_MAY_ONLY_READ : NUV_PLAT_RIGHT_UNKNOWN;
}

// Asked, not tried: nothing is opened for writing, so nothing that watches
// the file sees a write. A sticky directory lets a user replace only a file
// of their own, or any in a directory of their own.
nuv_plat_right nuv_plat_may_replace(nuv_plat_at at, uint32_t* owner) {
    static const uid_t self = geteuid();
    struct stat st, dir_st;
    const posix_at a = nuv_posix_at(at);
    if (a.dir < 0 || a.base[0] == '\0') return NUV_PLAT_RIGHT_UNKNOWN;
    const bool there = fstatat(a.dir, a.base, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return NUV_PLAT_RIGHT_UNKNOWN;
    if (there && !S_ISREG(st.st_mode)) return NUV_PLAT_RIGHT_UNKNOWN;
    if (there && faccessat(a.dir, a.base, W_OK, AT_EACCESS) != 0) return refused_right(errno);
    if (fstat(a.dir, &dir_st) != 0) return NUV_PLAT_RIGHT_UNKNOWN;
    if (faccessat(a.dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return refused_right(errno);
    if (there && nuv_posix_sticky_keeps(a.dir, &st, self)) {
        if (owner != nullptr) *owner = st.st_uid;
        return NUV_PLAT_STICKY;
    }
    return there && self != 0 ? grants_refusal(a, &st, &dir_st) : NUV_PLAT_MAY_WRITE;
}

// Opened for reading and writing, though only read: the open is the
// system's own judgement of the right to write (bits, access list, a
// superuser, a read-only file system), and the descriptor the one source of
// the bytes and grants, whatever the name holds afterwards.
// The file's move over the name would fail where the sticky bit keeps this
// user from replacing it: that is told first.
nuv_plat_found nuv_plat_open_replaced(nuv_plat_at at, FILE** f, uint32_t* owner) {
    static const uid_t self = geteuid();
    *f = nullptr;
    struct stat st;
    const posix_at a = nuv_posix_at(at);
    if (a.dir < 0 || a.base[0] == '\0') return NUV_PLAT_FOUND_FAILED;
    if (fstatat(a.dir, a.base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? NUV_PLAT_FOUND_MISSING : NUV_PLAT_FOUND_FAILED;
    // Opening a device can itself do something; O_NONBLOCK keeps a FIFO that
    // appears meanwhile from stalling the open.
    if (S_ISDIR(st.st_mode)) return NUV_PLAT_FOUND_DIRECTORY;
    if (!S_ISREG(st.st_mode)) return NUV_PLAT_FOUND_OTHER;
    if (nuv_posix_sticky_keeps(a.dir, &st, self)) {
        if (owner != nullptr) *owner = st.st_uid;
        return NUV_PLAT_FOUND_STICKY;
    }
    int fd = openat(a.dir, a.base, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return NUV_PLAT_FOUND_MISSING;
        if (errno == ELOOP) return NUV_PLAT_FOUND_OTHER;
        if (errno == EROFS) return NUV_PLAT_FOUND_READ_ONLY_FS;
        return nuv_posix_writes_refused(errno) ? NUV_PLAT_FOUND_READ_ONLY : NUV_PLAT_FOUND_FAILED;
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

