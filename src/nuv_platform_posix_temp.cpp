// POSIX backend of the platform layer, its room of temporaries: the files a
// save writes before it moves them into place, the locks that mark them,
// the claims through which writers replace a leftover that a reader keeps
// locked, new files that have their grants from the moment they are named,
// flushes and atomic moves.
//
// The protocol of a save, as the delta file's unit drives it. Every step
// works inside the directory found for the file when the command (or, for
// ingest and a script's commit, the save) began, held open: by name, through
// openat, linkat, renameat, unlinkat and fstatat, never following a link at
// the name, and never through the path again, so that a link swapped on the
// path meanwhile moves no step elsewhere.
//
// 1. The file to be replaced is opened once, for writing though only read
//    (nuv_plat_open_replaced): the open is the proof that this user may
//    write it, and the one source of the bytes kept and the grants given.
// 2. "<name>.tmp" is made without a name in that directory (O_TMPFILE),
//    given those grants (owner and group where this process may, the
//    access list exactly, the bits) and a write lock of its open file
//    description, and only then named there. Nobody ever finds it at its
//    name without its grants or its lock; a process killed on the way
//    leaves nothing, or a leftover that every writer of the file may test.
//    Where the file system makes no file without a name, it is made under
//    its name for its maker alone, locked, and granted at once.
// 3. A name already taken is tested with the lock. A writer's lock against
//    it is a save in progress: the caller waits. A leftover that nobody
//    holds is removed under the lock and made anew. One that only readers'
//    locks keep from being locked for writing, or that this user may only
//    read, is pinned with a read lock of this process's own and replaced in
//    one move by "<name>.tmp.claim", a temporary that only writers may open
//    and one writer at a time holds. A link, a directory, a FIFO, a device
//    or a file with a second name there is never written, removed or
//    replaced.
// 4. The caller writes the new bytes, and copies the replaced file into
//    "<name>.prev.tmp", held the same way while ".tmp" keeps every other
//    writer away; both are flushed to the disk before anything moves.
// 5. The new file is moved over the name in one rename within the
//    directory, which is then synced; the copy then moves to "<name>.prev".
//    The locks go with the files; a temporary that was not moved is removed
//    while still held.
#include "nuv_platform_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A file is replaced by a rename of its name, whoever holds it open.
int nuv_plat_open_blocks_replace(void) {
    return 0;
}

// A file made in the held directory without a name, so that no other
// process can open it, until name_file names it; -1, with errno, where
// there is none.
static int make_unnamed(posix_at a) {
    return openat(a.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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
static bool name_file(int fd, posix_at a) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, a.dir, a.base, AT_SYMLINK_FOLLOW) == 0;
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
static bool still_named(int fd, posix_at a, struct stat* held) {
    struct stat named;
    return fstat(fd, held) == 0 && fstatat(a.dir, a.base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held->st_dev == named.st_dev && held->st_ino == named.st_ino;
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
    STUCK,       // a leftover that this user may not remove
};

static make_result lock_failure(lock_answer a) {
    return a == LOCK_WRITER ? TAKEN : a == LOCK_NONE ? NO_LOCK : NOT_MADE;
}

// Opens a leftover for the test, for writing where this user may, so that
// the test can take the lock its holder takes; a leftover it may only read
// is tested on a descriptor for reading.
static int open_leftover(posix_at a, bool* for_writing) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *for_writing = true;
    int fd = openat(a.dir, a.base, O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        *for_writing = false;
        fd = openat(a.dir, a.base, O_RDONLY | flags);
    }
    return fd;
}

// The answer for a leftover that could not be opened.
static make_result unopened(int err) {
    return err == ENOENT ? AGAIN : err == EACCES || err == EPERM ? UNJUDGED : NOT_MADE;
}

// What a removal or a move over the name that failed with err came to: a
// sticky directory keeps a user from removing another user's file.
static make_result unremoved(int err, nuv_plat_at at) {
    return err == EPERM && nuv_plat_in_the_way(at, 1, nullptr) == NUV_PLAT_NOT_REMOVABLE ? STUCK : NOT_MADE;
}

// Removes the leftover open as fd while nobody else may remove or replace
// it. A second name makes the file someone else's too: removing or writing
// it would touch theirs.
static make_result remove_leftover(int fd, nuv_plat_at at) {
    struct stat st;
    const posix_at a = nuv_posix_at(at);
    if (!still_named(fd, a, &st)) return AGAIN;
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return FOREIGN;
    return unlinkat(a.dir, a.base, 0) == 0 ? AGAIN : unremoved(errno, at);
}

// A temporary that is there already is a leftover, another holder's, or
// something that was never the program's. A leftover that nobody holds is
// removed under its lock, so that the next try makes the file anew (AGAIN);
// one that a writer holds is waited for (TAKEN); one that only readers'
// locks keep from being locked, or that this user may only read, is no
// writer's (NO_WRITER), and is replaced by other means.
static make_result clear_leftover(nuv_plat_at at) {
    struct stat st;
    const posix_at a = nuv_posix_at(at);
    // A link, a directory, a FIFO or a device in the temporary's place is
    // never written through or replaced.
    if (fstatat(a.dir, a.base, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? AGAIN : NOT_MADE;
    if (!S_ISREG(st.st_mode)) return FOREIGN;
    bool for_writing = false;
    int fd = open_leftover(a, &for_writing);
    if (fd < 0) return unopened(errno);
    lock_answer lock = for_writing ? set_lock(fd, F_WRLCK) : LOCK_WRITER;
    if (lock == LOCK_WRITER) lock = lock_against(fd);
    make_result answer = lock_failure(lock);
    if (lock == LOCK_HELD) answer = remove_leftover(fd, at);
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
static make_result make_named_held(nuv_plat_at at, const nuv_plat_grants* g, nuv_plat_temp* t) {
    const posix_at a = nuv_posix_at(at);
    // O_EXCL never opens what is there, a link included.
    int fd = openat(a.dir, a.base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? clear_leftover(at) : nuv_posix_writes_refused(errno) ? CLOSED : NOT_MADE;
    struct stat st;
    const lock_answer lock = set_lock(fd, F_WRLCK);
    // Another process may have taken the new file for a leftover meanwhile;
    // then it is theirs now.
    if (lock == LOCK_WRITER || !still_named(fd, a, &st)) {
        close(fd);
        return TAKEN;
    }
    // Nobody can have used the file made here, since nobody could lock it
    // or had it granted.
    make_result made = lock != LOCK_HELD ? lock_failure(lock) : MADE;
    if (made == MADE) t->access = nuv_posix_grant(fd, g);
    if (made == MADE && t->access != NUV_PLAT_ACCESS_KEPT) made = UNGRANTED;
    if (made == MADE) t->f = fdopen(fd, "wb");
    if (made == MADE && t->f == nullptr) made = NOT_MADE;
    if (made == MADE) return MADE;
    unlinkat(a.dir, a.base, 0);
    close(fd);
    return made;
}

// Makes the temporary without a name, gives it its grants and its lock, and
// only then names it: no other process ever finds it at its name without
// them, and a process killed on its way leaves nothing, or a leftover that
// every user who may write the file it replaces may test. BY_NAME where the
// file system cannot do so.
static make_result make_unnamed_held(nuv_plat_at at, const nuv_plat_grants* g, nuv_plat_temp* t) {
    const posix_at a = nuv_posix_at(at);
    int fd = make_unnamed(a);
    if (fd < 0) return no_unnamed_files(errno) ? BY_NAME : nuv_posix_writes_refused(errno) ? CLOSED : NOT_MADE;
    t->access = nuv_posix_grant(fd, g);
    make_result made = t->access == NUV_PLAT_ACCESS_KEPT ? MADE : UNGRANTED;
    // Nobody else can have it: the lock fails only where there is none.
    const lock_answer lock = made == MADE ? set_lock(fd, F_WRLCK) : LOCK_HELD;
    if (lock != LOCK_HELD) made = lock_failure(lock);
    if (made == MADE && !name_file(fd, a)) {
        const int err = errno;
        made = err == EEXIST ? clear_leftover(at) : cannot_name(err) ? BY_NAME : NOT_MADE;
    }
    if (made == MADE) t->f = fdopen(fd, "wb");
    if (made == MADE && t->f != nullptr) return MADE;
    if (made == MADE) {
        unlinkat(a.dir, a.base, 0);
        made = NOT_MADE;
    }
    close(fd);
    return made;
}

static make_result make_held(nuv_plat_at at, const nuv_plat_grants* g, nuv_plat_temp* t) {
    const make_result made = make_unnamed_held(at, g, t);
    return made == BY_NAME ? make_named_held(at, g, t) : made;
}

// Holds the claim beside a leftover: a temporary of its own, granted only
// to the users who may write the file, so that no reader can open it, let
// alone lock it; one writer at a time holds it, and one left behind by a
// killed writer is cleared as any unheld leftover is.
static make_result hold_claim(nuv_plat_at claim, const nuv_plat_grants* g, nuv_plat_temp* c) {
    nuv_plat_grants writers;
    nuv_posix_writers_only(g, &writers);
    for (int round = 0; round < 3; round++) {
        memset(c, 0, sizeof *c);
        c->at = claim;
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
static make_result replace_leftover(nuv_plat_at at, const char* claim, const nuv_plat_grants* g,
                                    nuv_plat_temp* t) {
    const posix_at a = nuv_posix_at(at);
    const nuv_plat_at claim_at = {at.dir, claim};
    bool for_writing = false;
    int fd = open_leftover(a, &for_writing);
    if (fd < 0) return unopened(errno);
    const lock_answer pin = set_lock(fd, F_RDLCK);
    make_result made = pin == LOCK_HELD ? MADE : lock_failure(pin);
    if (made == MADE && claim == nullptr) made = remove_leftover(fd, at);
    nuv_plat_temp c = {};
    if (made == MADE) {
        made = hold_claim(claim_at, g, &c);
        if (made == FOREIGN || made == STUCK || made == UNJUDGED) t->blocked = claim;
    }
    if (made == UNGRANTED) t->access = c.access;
    struct stat st;
    if (made == MADE && !still_named(fd, a, &st)) made = AGAIN;
    else if (made == MADE && st.st_nlink > 1) made = FOREIGN;
    else if (made == MADE && renameat(a.dir, nuv_posix_base(claim), a.dir, a.base) != 0) made = unremoved(errno, at);
    close(fd);
    if (made != MADE) {
        nuv_plat_temp_close(&c);
        return made;
    }
    t->access = nuv_posix_grant(fileno(c.f), g);
    if (t->access != NUV_PLAT_ACCESS_KEPT) {
        unlinkat(a.dir, a.base, 0);
        fclose(c.f);
        return UNGRANTED;
    }
    t->f = c.f;
    return MADE;
}

// The grants g, or, for none, those a plain create in the directory gets
// (in first); NULL, with the cause noted, when it cannot be looked at.
static const nuv_plat_grants* grants_or_first(const nuv_plat_dir* d, const nuv_plat_grants* g,
                                              nuv_plat_grants* first) {
    if (g != nullptr) return g;
    if (nuv_plat_first_grants(d, first) == NUV_V1_OK) return first;
    nuv_plat_note_error();
    return nullptr;
}

nuv_plat_try nuv_plat_temp_try_open(nuv_plat_at at, const char* claim, const nuv_plat_grants* g,
                                    nuv_plat_temp* t) {
    memset(t, 0, sizeof *t);
    t->at = at;
    t->access = NUV_PLAT_ACCESS_FAILED;
    t->blocked = at.name;
    nuv_plat_grants first;
    if (nuv_posix_at(at).dir < 0 || nuv_posix_at(at).base[0] == '\0') return NUV_PLAT_REFUSED;
    g = grants_or_first(at.dir, g, &first);
    if (g == nullptr) return NUV_PLAT_REFUSED;
    // A cleared leftover is made anew at once; should another process make
    // it first, it is that process's, and the try says so.
    for (int round = 0; round < 3; round++) {
        make_result made = make_held(at, g, t);
        if (made == NO_WRITER) made = replace_leftover(at, claim, g, t);
        if (made == NOT_MADE || made == CLOSED || made == BY_NAME) nuv_plat_note_error();
        // A directory removed meanwhile refuses every file made in it.
        if ((made == NOT_MADE || made == CLOSED) && nuv_plat_dir_removed(at.dir)) {
            nuv_posix_note_removed();
            return NUV_PLAT_REFUSED;
        }
        switch (made) {
        case MADE: return NUV_PLAT_HELD;
        case AGAIN: continue;
        case TAKEN: return NUV_PLAT_BUSY;
        case NOT_MADE: return NUV_PLAT_REFUSED;
        case STUCK: return NUV_PLAT_STUCK;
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
    nuv_plat_grants first;
    if (t->f == nullptr) return NUV_PLAT_ACCESS_FAILED;
    g = grants_or_first(t->at.dir, g, &first);
    return g != nullptr ? nuv_posix_grant(fileno(t->f), g) : NUV_PLAT_ACCESS_FAILED;
}

// A missing file made for appending: without a name, given its grants, and
// then named, so that it never stands at its name without them. NULL with
// *by_name where the file system cannot do so, or with errno EEXIST where
// another process made it meanwhile.
static FILE* make_appended(posix_at a, const nuv_plat_grants* g, nuv_plat_access* access, bool* by_name) {
    int fd = make_unnamed(a);
    *by_name = fd < 0 && no_unnamed_files(errno);
    if (fd < 0) return nullptr;
    *access = nuv_posix_grant(fd, g);
    const bool named = *access == NUV_PLAT_ACCESS_KEPT && name_file(fd, a);
    const int err = named ? 0 : errno;
    FILE* f = named && fcntl(fd, F_SETFL, O_APPEND) == 0 ? fdopen(fd, "ab") : nullptr;
    if (f != nullptr) return f;
    if (named) unlinkat(a.dir, a.base, 0);
    close(fd);
    *by_name = *access == NUV_PLAT_ACCESS_KEPT && !named && cannot_name(err);
    errno = err;
    return nullptr;
}

// The caller has followed the links itself, under the rule for shared
// directories; one that appears meanwhile is not followed. A missing file is
// made apart from an open of an existing one, so the caller knows it made
// it, with its grants before it has its name where the file system allows.
FILE* nuv_plat_open_append(nuv_plat_at at, const nuv_plat_grants* g, int* made, nuv_plat_access* access) {
    nuv_plat_access ignored;
    if (access == nullptr) access = &ignored;
    *made = 0;
    *access = NUV_PLAT_ACCESS_KEPT;
    const posix_at a = nuv_posix_at(at);
    FILE* f = nuv_posix_open_regular(a, O_WRONLY | O_APPEND | O_NOFOLLOW, "ab", 0);
    if (f == nullptr) nuv_plat_note_error();
    if (f != nullptr || nuv_plat_kind_at(at) != NUV_PLAT_MISSING) return f;
    nuv_plat_grants first;
    g = grants_or_first(at.dir, g, &first);
    if (g == nullptr) return nullptr;
    bool by_name = false;
    f = make_appended(a, g, access, &by_name);
    if (f == nullptr && errno == EEXIST) return nuv_posix_open_regular(a, O_WRONLY | O_APPEND | O_NOFOLLOW, "ab", 0);
    if (f == nullptr && by_name) {
        f = nuv_posix_open_regular(a, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, "ab", 0600);
        *access = f != nullptr ? nuv_posix_grant(fileno(f), g) : NUV_PLAT_ACCESS_KEPT;
        if (f != nullptr && *access != NUV_PLAT_ACCESS_KEPT) {
            unlinkat(a.dir, a.base, 0);
            fclose(f);
            f = nullptr;
        }
    }
    if (f == nullptr) nuv_plat_note_error();
    if (f == nullptr && nuv_plat_dir_removed(at.dir)) nuv_posix_note_removed();
    *made = f != nullptr;
    return f;
}

// Makes a rename in the held directory durable. A failure changes nothing
// that a reader sees: the name holds a complete file either way. A
// directory held as a place alone is opened for it.
static void sync_dir(int dir) {
    if (fsync(dir) == 0 || errno != EBADF) return;
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    if (t->f == nullptr) return NUV_V1_IO_ERROR;
    if (!t->flushed && !sync_stream(t->f)) {
        nuv_plat_note_error();
        return NUV_V1_IO_ERROR;
    }
    t->flushed = 1;
    return NUV_V1_OK;
}

// A rename replaces atomically here, and the lock stays with the open file.
nuv_v1_status nuv_plat_temp_move(nuv_plat_temp* t, const char* to) {
    if (t->moved || nuv_plat_temp_flush(t) != NUV_V1_OK) return NUV_V1_IO_ERROR;
    const posix_at a = nuv_posix_at(t->at);
    if (renameat(a.dir, a.base, a.dir, nuv_posix_base(to)) != 0) {
        nuv_plat_note_error();
        if (nuv_plat_dir_removed(t->at.dir)) nuv_posix_note_removed();
        return NUV_V1_IO_ERROR;
    }
    sync_dir(a.dir);
    t->moved = 1;
    return NUV_V1_OK;
}

void nuv_plat_temp_close(nuv_plat_temp* t) {
    if (t->f == nullptr) return;
    // Removed while still held, so that no waiting process has taken it yet.
    const posix_at a = nuv_posix_at(t->at);
    if (!t->moved) unlinkat(a.dir, a.base, 0);
    fclose(t->f);
    t->f = nullptr;
}
