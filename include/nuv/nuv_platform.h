// The one door to the operating system. Everything else in the program is
// written against these calls; each platform has one source implementing them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nuv/nuv_core.h"

// A read-only view of a whole existing file, opened for shared reading.
// The two handles hold what the release needs; 0 means none.
struct nuv_plat_view {
    const uint8_t* base;
    uint64_t size;
    uintptr_t file_handle;
    uintptr_t mapping_handle;
};

// 0 with the view filled, or 2 (missing, unreadable, not a regular file,
// empty, or the mapping failed) with the view all zero and nothing held.
nuv_v1_status nuv_plat_view_open(const char* path, nuv_plat_view* view);
// Releases whatever the view holds and zeroes it; safe on a zero view.
void nuv_plat_view_close(nuv_plat_view* view);

// Size of an existing readable regular file; 0 for anything else.
uint64_t nuv_plat_file_size(const char* path);

// 1 when a line of standard input should be read now: always for a pipe or
// a file, on a terminal once a whole line has been entered.
int nuv_plat_input_ready(void);

void nuv_plat_sleep_ms(uint32_t ms);

// Wall clock in whole seconds.
int64_t nuv_plat_time_seconds(void);

// Milliseconds of a clock that never goes back, for measuring waits.
uint64_t nuv_plat_clock_ms(void);

// A wait for another process to let go of a file: looks again after pauses
// that double from 1 ms up to 16 ms, short for a holder about to let go and
// light on one that keeps its hold.
struct nuv_plat_wait {
    uint64_t start_ms;
    uint32_t pause_ms;
};

inline nuv_plat_wait nuv_plat_wait_begin(void) {
    return {nuv_plat_clock_ms(), 1};
}

inline uint64_t nuv_plat_waited_ms(const nuv_plat_wait* w) {
    return nuv_plat_clock_ms() - w->start_ms;
}

inline void nuv_plat_wait_pause(nuv_plat_wait* w) {
    nuv_plat_sleep_ms(w->pause_ms);
    if (w->pause_ms < 16) w->pause_ms *= 2;
}

// Runs fn(arg) on a thread whose stack holds stack_bytes (where the stack
// cannot be reserved at link time) and returns its result; 99 without
// running fn when no such stack can be had.
int nuv_plat_run_with_stack(int (*fn)(void*), void* arg, uint64_t stack_bytes);

#ifdef _WIN32
// The arguments of a wide entry point as UTF-8 texts, in storage that lasts
// as long as the process. 0; or 1 when an argument is no valid wide text or
// the whole does not fit.
nuv_v1_status nuv_plat_utf8_args(int argc, wchar_t** wargv, char*** argv);
#endif

// Standard input, output and error that are closed at start are opened on
// the null device, so that no file the program opens takes their place.
void nuv_plat_claim_std_streams(void);

// A write past the file-size limit then fails as one on a full disk does,
// instead of ending the process.
void nuv_plat_quiet_size_limit(void);

// ---- Files the program reads and writes ----
//
// Every stream below is a binary stdio stream that lets other processes read,
// write, delete and replace the file while it is open. None of them opens
// anything but a regular file: a directory, a FIFO or a device is refused at
// once, without blocking.

enum nuv_plat_kind {
    NUV_PLAT_MISSING,   // nothing of that name
    NUV_PLAT_REGULAR,   // a regular file (through links)
    NUV_PLAT_OTHER,     // a directory, FIFO, device, or a name that cannot be looked at
};

nuv_plat_kind nuv_plat_kind_of(const char* path);

// ---- Directories a command works in ----
//
// A command finds the directory each file it writes lies in once, and holds
// it: every later call works inside that very directory by name (on POSIX
// systems through openat and its kin, never following a link at the name),
// never through the path again, so that a link changed anywhere on the path
// afterwards changes nothing. On Windows the directory is kept as its
// resolved path.

// Which file or directory it is, as the system tells one from another.
struct nuv_plat_id {
    uint64_t device;
    uint64_t node;
};

inline bool nuv_plat_same_id(const nuv_plat_id* a, const nuv_plat_id* b) {
    return a->device == b->device && a->node == b->node;
}

struct nuv_plat_dir {
    uintptr_t handle;            // what the platform holds it by; 0: nothing held
    nuv_plat_id id;
    char path[NUV_PATH_BYTES];   // where it is, its links resolved
};

// A name in a held directory: the last part of name, in dir. The whole name
// is what lines show.
struct nuv_plat_at {
    const nuv_plat_dir* dir;
    const char* name;
};

// Finds where path leads: the symbolic links of its last part followed as
// nuv_plat_final_name says (name receives the name reached), each judged in
// the directory it really lies in, and the directory that name lies in held
// in d. 0; 1 when a name does not fit; 2 when the links cannot or may not be
// followed (*planted, may be NULL, as for nuv_plat_final_name), the
// directory cannot be opened, or the name is a directory's by its form (its
// last part empty, "." or ".."; why is noted). Nothing is held after a
// failure.
nuv_v1_status nuv_plat_find(const char* path, char* name, size_t size, int* planted, nuv_plat_dir* d);
// Lets go of the directory; safe on one that holds nothing.
void nuv_plat_dir_close(nuv_plat_dir* d);
// 1 when the held directory was removed (it has no name left), so that
// nothing made in it could ever be found; 0 while it has one, wherever it
// was moved, and for one that holds nothing. Where a directory is kept as
// its path (Windows), also 1 when that path no longer leads to it.
int nuv_plat_dir_removed(const nuv_plat_dir* d);
// The longest name, in bytes, that the directory's file system allows in it.
uint32_t nuv_plat_name_max(const nuv_plat_dir* d);

// Size of an existing readable regular file at the name (not a link); 0 for
// anything else.
uint64_t nuv_plat_size_at(nuv_plat_at at);
// What stands at the name, not following a link there (a link is OTHER).
nuv_plat_kind nuv_plat_kind_at(nuv_plat_at at);
// Removes the name (a link itself, not what it leads to); 0 or 2.
nuv_v1_status nuv_plat_remove_at(nuv_plat_at at);

// Who a file belongs to and what it grants, as a file that replaces it is
// to have it: owner, group, permission bits and access list (POSIX). On
// Windows a file's access is its directory's, and this holds nothing.
inline constexpr uint32_t NUV_PLAT_LIST_BYTES = 4 + 8 * 128;   // 128 entries
inline constexpr uint32_t NUV_PLAT_LIST_TOO_LONG = UINT32_MAX;
struct nuv_plat_grants {
    uint32_t owner;
    uint32_t group;
    uint32_t mode;         // the permission bits
    uint32_t list_bytes;   // 0: no access list; NUV_PLAT_LIST_TOO_LONG: one too long to keep
    uint8_t list[NUV_PLAT_LIST_BYTES];   // the access list as the system stores it
};

// True when the two are the same grants, owner and group included.
inline bool nuv_plat_grants_equal(const nuv_plat_grants* a, const nuv_plat_grants* b) {
    const bool lists = a->list_bytes == b->list_bytes &&
                       (a->list_bytes > sizeof a->list || memcmp(a->list, b->list, a->list_bytes) == 0);
    return a->owner == b->owner && a->group == b->group && a->mode == b->mode && lists;
}

// The grants of an open file. 0, or 2 when they cannot be read.
nuv_v1_status nuv_plat_grants_of(FILE* f, nuv_plat_grants* g);
// Which file an open stream is. 0, or 2 when it cannot be told.
nuv_v1_status nuv_plat_id_of(FILE* f, nuv_plat_id* id);

// The grants a plain create (mode 0666, as touch makes a file) would have
// in the directory: this user's, in the group the system gives it, with the
// bits the umask leaves or, where the directory has a default access list,
// that list as the mode masks it (and no umask). 0, or 2 when the directory
// cannot be looked at.
nuv_v1_status nuv_plat_first_grants(const nuv_plat_dir* d, nuv_plat_grants* g);

// 1 when a file granted a lets someone read it whom b does not let read
// (the owner of a aside), as far as can be told: a class of users that
// only some of its members may read b counts as one that may not; else 0.
int nuv_plat_reads_wider(const nuv_plat_grants* a, const nuv_plat_grants* b);

// What would make a file granted a (named name) read no wider than one
// granted b (named b_name): the commands that give it b's group, bits and
// access list where they differ, in out; empty where nothing can tell.
void nuv_plat_mend_wider(const nuv_plat_grants* a, const nuv_plat_grants* b, const char* name, const char* b_name,
                         char* out, size_t size);

// 1 when the user may read a file granted g, as its bits and access list
// and the groups the user database gives the user say; else 0.
int nuv_plat_user_may_read(uint32_t user, const nuv_plat_grants* g);

// How many names the open file has (its hard links); 0 when it cannot be told.
uint32_t nuv_plat_names_of(FILE* f);

// 1 when a file owned by user was made by another user than the one
// running the program, who is not the superuser either.
int nuv_plat_made_by_another(uint32_t user);
// "<id>", or "<id> (<name>)" where the user database knows the user.
void nuv_plat_user_name(uint32_t user, char* out, size_t size);
// The group's name where the group database knows it, else its number.
void nuv_plat_group_name(uint32_t group, char* out, size_t size);

// What the user who made a state file could do themselves at a name it
// leads to, in a held directory.
enum nuv_plat_maker {
    NUV_PLAT_MAKER_MAY,         // make and replace files there
    NUV_PLAT_MAKER_MAY_NOT,     // nothing: its directory is closed to them
    NUV_PLAT_MAKER_NOT_THEIRS,  // not replace a file there: another user's, in a sticky directory
    NUV_PLAT_MAKER_UNKNOWN,     // its directory cannot be looked at
};
// Judges the held directory itself (where: its path): the maker may write
// it as its owner, through a group the user database says they belong to,
// through everyone's bits or through the access list, or it is the state
// file's own (beside).
nuv_plat_maker nuv_plat_maker_may_write(uint32_t maker, const nuv_plat_dir* d, const nuv_plat_id* beside,
                                        char* where, size_t size);
// 1 when the maker could remove or replace what stands at the name
// themselves: nothing, a file of theirs, or any file in a directory that
// is not sticky or is theirs; else 0, with *owner the file's owner.
int nuv_plat_maker_may_displace(uint32_t maker, nuv_plat_at at, uint32_t* owner);

// What giving a new file the grants of the file it replaces came to. A new
// file is given the owner (where this process may: a superuser's), the group
// (where this user may: one of its groups; a superuser's always), the access
// list exactly (none where the grants have none, whatever the directory
// would add) and the permission bits, so that nobody who could use the file
// it replaces loses access by the move and nobody gains any. No grants
// (NULL) make a first file: what a plain create gets there
// (nuv_plat_first_grants; the umask is read and never changed). On
// Windows a file's access is its directory's, and nothing is given.
enum nuv_plat_access {
    NUV_PLAT_ACCESS_KEPT,      // it grants what that file granted, to whom it did
    NUV_PLAT_ACCESS_FAILED,    // a call failed; the new file grants nothing
    NUV_PLAT_ACCESS_NO_GROUP,  // this user may not give it the file's group, whose
                               // members would gain or lose access by the move
    NUV_PLAT_ACCESS_NO_OWNER,  // the superuser may not give it the file's owner,
                               // who would lose access by the move
    NUV_PLAT_ACCESS_NO_LIST,   // its access list cannot be given to it
};
// An existing file for reading; NULL on failure.
FILE* nuv_plat_open_read(const char* path);
// The same for a file found in a held directory: a link at the name is not
// followed (ELOOP noted).
FILE* nuv_plat_open_read_at(nuv_plat_at at);
// A file for writing at its end, created when missing (*made is then 1)
// with the grants g, which it has from the moment it has a name where the
// file system allows, and at once after it is made elsewhere; NULL on
// failure, with *access (may be NULL) saying why grants could not be given,
// in which case no file is made. A link at the name is not followed.
FILE* nuv_plat_open_append(nuv_plat_at at, const nuv_plat_grants* g, int* made, nuv_plat_access* access);

// What opening a file that is to be replaced found.
enum nuv_plat_found {
    NUV_PLAT_FOUND_OPEN,        // open: this user may write it, as the system judges
    NUV_PLAT_FOUND_MISSING,     // nothing of that name
    NUV_PLAT_FOUND_READ_ONLY,   // there, but this user may not write it
    NUV_PLAT_FOUND_READ_ONLY_FS,   // there, on a file system mounted read-only
    NUV_PLAT_FOUND_OTHER,       // no regular file: a FIFO, a device, or a link
    NUV_PLAT_FOUND_DIRECTORY,   // a directory
    NUV_PLAT_FOUND_STICKY,      // another user's file in a sticky directory, which only its
                                // owner (the directory's, the superuser) may replace
    NUV_PLAT_FOUND_FAILED,      // it could not be opened
};
// Opens the regular file at the name for a save that replaces it: once,
// without following a link, so that the one open proves that this user may
// write it (on POSIX systems it is opened for writing as well) and gives the
// bytes and the grants that are kept. *f is a reading stream over it when
// the answer is NUV_PLAT_FOUND_OPEN, else NULL; *owner (may be NULL) is the
// file's owner for NUV_PLAT_FOUND_STICKY.
nuv_plat_found nuv_plat_open_replaced(nuv_plat_at at, FILE** f, uint32_t* owner);
// 1 where a file held open keeps other processes from replacing it (a
// replacing move then meets a sharing violation, as on Windows): a writer
// opens the file it replaces only once it holds its temporary, and gives
// the temporary its grants then.
int nuv_plat_open_blocks_replace(void);
// 1 when the name, not followed, still names the file open as f, or, for a
// NULL f, names nothing; else 0: another process replaced or made it
// meanwhile.
int nuv_plat_names_stream(nuv_plat_at at, FILE* f);

// Whether this user may replace the file at the name, as a save does
// through its directory: write the file, or make one where there is none,
// and write the directory, and give the new file the grants that keep who
// may use it (see nuv_plat_access).
enum nuv_plat_right {
    NUV_PLAT_MAY_WRITE,
    NUV_PLAT_MAY_ONLY_READ,        // it or its directory is closed to this user's writes
    NUV_PLAT_STICKY,               // another user's file in a sticky directory, which only its
                                   // owner (the directory's, the superuser) may replace
    NUV_PLAT_READ_ONLY_FS,         // its file system is mounted read-only
    NUV_PLAT_GROUP_WOULD_CHANGE,   // this user may not give the new file the file's group,
                                   // whose members may more or less than everyone
    NUV_PLAT_OWNER_WOULD_LOSE,     // its owner cannot be given the new file, nor keep their
                                   // access to it by its group, everyone's bits or an
                                   // entry in its access list
    NUV_PLAT_RIGHT_UNKNOWN,        // it cannot be told; the writes themselves will say
};
// *owner (may be NULL) is the file's owner for NUV_PLAT_STICKY.
nuv_plat_right nuv_plat_may_replace(nuv_plat_at at, uint32_t* owner);

// What stands at a name that a save or a trim will remove or replace.
enum nuv_plat_in_way {
    NUV_PLAT_CLEAR,           // nothing, or what a save removes or replaces itself
    NUV_PLAT_NOT_REMOVABLE,   // another user's, in a sticky directory: this user may not remove it
    NUV_PLAT_NOT_REGULAR,     // a directory, FIFO or device (or, at a temporary's name, a link)
    NUV_PLAT_TWO_NAMES,       // at a temporary's name, a file with a second name, another file's too
};
// temporary: the name is one a save makes and removes (".tmp"), not one it
// moves a file over (".prev"), where a link is replaced. *owner (may be
// NULL) is set for NUV_PLAT_NOT_REMOVABLE.
nuv_plat_in_way nuv_plat_in_the_way(nuv_plat_at at, int temporary, uint32_t* owner);

// The size of an open file. 0, or 2 when it cannot be told.
nuv_v1_status nuv_plat_stream_size(FILE* f, uint64_t* size);
// Cuts an open stream's file back to size bytes; the stream must hold no
// unwritten bytes (an unbuffered stream). 0, or 2.
nuv_v1_status nuv_plat_cut_stream(FILE* f, uint64_t size);

// Positions a reading stream at an absolute offset from its start, using all
// 64 bits of it. 0, or 2 when the position cannot be taken.
nuv_v1_status nuv_plat_seek_stream(FILE* f, uint64_t offset);

// A temporary file that one process at a time writes and then moves into
// place: holding it is what serialises the writers of one name. Its holder
// marks it with a lock that only a descriptor open for writing can take, so
// that a user who may only read it can never pass for a save in progress,
// nor, with a lock of a reader's kind, keep a writer from replacing a
// leftover. It has the grants of the file it is to become from the moment
// it has its name and its lock (made without a name, given them and its
// lock, then named), so that
// every user who may write that file may test it for its holder, and no
// process killed on its way leaves it with fewer; where the file system
// cannot make a file without a name, it is made for its maker alone and
// given them at once after it is made and locked.
struct nuv_plat_temp {
    FILE* f;
    nuv_plat_at at;     // the caller's name and directory; both must outlive the temporary
    uintptr_t handle;   // what the platform needs to move it while open
    nuv_plat_access access;   // NUV_PLAT_UNGRANTED: why the grants could not be given
    const char* blocked;      // NUV_PLAT_FOREIGN, _UNJUDGED, _STUCK: the name they are about,
                              // its own or its claim's
    int flushed;        // its bytes are on the disk; it is not written again
    int moved;
};

// What one try at a temporary found.
enum nuv_plat_try {
    NUV_PLAT_HELD,      // it is this process's now, created empty
    NUV_PLAT_BUSY,      // another process holds it; try again later
    NUV_PLAT_REFUSED,   // it cannot be made (no room, a failed call); nothing is held
    NUV_PLAT_CLOSED,    // this user may not make files in its directory; nothing is held
    NUV_PLAT_FOREIGN,   // its name holds what no save leaves: no regular file,
                        // or a file with a second name; it is left alone
    NUV_PLAT_UNJUDGED,  // a leftover whose holder this user cannot test for:
                        // it may not be opened (as one that its maker, on a
                        // file system that cannot make a file without a
                        // name, has not yet given its grants); it is left alone
    NUV_PLAT_NO_LOCK,   // its file system refused the lock, so whether another
                        // process holds it cannot be told; nothing is held
    NUV_PLAT_UNGRANTED, // the grants cannot be given to it (t->access says
                        // why); nothing is held
    NUV_PLAT_STUCK,     // a leftover that this user may not remove: another
                        // user's, in a sticky directory; it is left alone
};

// Tries once to make the name this process's temporary, with the grants g
// (NULL: a first file's). A temporary left behind by a process that ended
// is removed and made anew, also when another user left it, so that only a
// file this process made is ever written; one whose holder cannot be told
// is never taken. One that a reader's lock keeps anyone from locking for
// writing is replaced in one move by a file first made at claim (the name
// with a suffix, in the same directory), which one writer at a time holds
// and no reader may open; with no claim (NULL), the caller holds another
// temporary that keeps every other writer of the name away, and it is
// removed at once.
nuv_plat_try nuv_plat_temp_try_open(nuv_plat_at at, const char* claim, const nuv_plat_grants* g,
                                    nuv_plat_temp* t);

// Gives a held temporary the grants g anew, as nuv_plat_temp_try_open gave
// it those it was made with: for a file it replaces that changed meanwhile.
nuv_plat_access nuv_plat_temp_grant(nuv_plat_temp* t, const nuv_plat_grants* g);
// Pushes the temporary's bytes to the disk, after which it is not written
// again. 0, or 2 when any of them may not have reached it.
nuv_v1_status nuv_plat_temp_flush(nuv_plat_temp* t);
// Pushes the temporary's bytes to the disk and moves it over `to` (a name
// in its own directory) in one step, so that `to` holds, at every moment,
// either its old file or the complete new one. It stays held until closed.
// 0; or 2 with `to` as it was.
nuv_v1_status nuv_plat_temp_move(nuv_plat_temp* t, const char* to);
// Lets go of the temporary, removing it unless it was moved. Safe to call
// on a temporary that failed to open.
void nuv_plat_temp_close(nuv_plat_temp* t);

// Why the last call that failed on this thread failed, as the system said
// it: noted by the platform where its calls fail, and by a caller right
// after a stream call of its own fails.
enum nuv_plat_cause {
    NUV_PLAT_CAUSE_UNKNOWN,
    NUV_PLAT_CAUSE_NO_DIRECTORY,     // a directory on the path does not exist
    NUV_PLAT_CAUSE_NOT_DIRECTORY,    // a part of the path is no directory
    NUV_PLAT_CAUSE_NO_SPACE,         // no space left on the device
    NUV_PLAT_CAUSE_QUOTA,            // the user's disk quota is used up
    NUV_PLAT_CAUSE_READ_ONLY,        // a read-only file system
    NUV_PLAT_CAUSE_DENIED,           // the system refused this user
    NUV_PLAT_CAUSE_IO,               // the device failed
    NUV_PLAT_CAUSE_TOO_LARGE,        // past the largest file allowed
    NUV_PLAT_CAUSE_NAME_TOO_LONG,
    NUV_PLAT_CAUSE_LOOP,             // links that lead round in a loop
    NUV_PLAT_CAUSE_NO_MEMORY,
    NUV_PLAT_CAUSE_TOO_MANY_OPEN,
    NUV_PLAT_CAUSE_IS_DIRECTORY,     // the name is a directory's
    NUV_PLAT_CAUSE_CHANGED,          // it changed between a look at it and its open
    NUV_PLAT_CAUSE_DIR_REMOVED,      // the directory held for it was removed
};
void nuv_plat_note_error(void);
nuv_plat_cause nuv_plat_noted_cause(void);
void nuv_plat_forget_error(void);

// 1 when the name, not followed, is the file open under file_handle (that
// of a view); else 0.
int nuv_plat_is_open_file(uintptr_t file_handle, nuv_plat_at at);

// 1 when the two paths name one file, through links and other spellings of
// the same path, also for files that do not exist yet; else 0.
int nuv_plat_same_file(const char* a, const char* b);

// Follows the symbolic links of the last part of the name in place, as
// nuv_plat_final_name says; on a failure the name is left as the platform
// left it.
nuv_v1_status nuv_plat_follow_links(char* name, size_t size, int* planted);

// The name that path leads to once the symbolic links of its last part are
// followed: the file itself, or the name that a dangling link would create;
// path itself when it is no link. A link that lies in a directory that a
// user other than the one running the program may write is followed only
// when it belongs to the user running it or to root, since another user may
// have planted it there; otherwise *planted (may be NULL) is set, and out
// holds that link. 0; 1 when the name does not fit out_size; 2 when the links
// cannot or may not be followed (a loop, an unreadable link, a planted link).
// On any other failure out holds path as given, when that fits.
inline nuv_v1_status nuv_plat_final_name(const char* path, char* out, size_t out_size, int* planted) {
    int ignored = 0;
    if (planted == nullptr) planted = &ignored;
    *planted = 0;
    if (path == nullptr || out == nullptr || out_size == 0) return NUV_V1_INVALID_ARGUMENT;
    int n = snprintf(out, out_size, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= out_size) return NUV_V1_INVALID_ARGUMENT;
    nuv_v1_status st = nuv_plat_follow_links(out, out_size, planted);
    if (st != NUV_V1_OK && !*planted) snprintf(out, out_size, "%s", path);
    return st;
}
