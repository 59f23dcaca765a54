// The delta file (magic "NVL1": a 32-byte header, then the cells), its file
// size helper, the pages side file that grows beside it, and the held
// temporaries through which these and the state file are replaced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv/nuv_core.h"
#include "nuv/nuv_platform.h"

inline constexpr uint32_t NUV_NVL_VERSION = 1;
inline constexpr uint64_t NUV_NVL_PAGES_CHUNK = 4096;    // generator chunk of one append
inline constexpr uint64_t NUV_NVL_COPY_PIECE = 65536;    // read and write piece of a backup's copy and a trim

// Written and read as one block; little-endian on disk.
struct nuv_nvl_header {
    char magic[4];   // "NVL1"
    uint32_t version;
    uint64_t length;        // payload bytes, never 0
    uint64_t learn_steps;
    uint64_t checksum;      // nuv_nvl_checksum of the payload
};

static_assert(sizeof(nuv_nvl_header) == 32);
static_assert(offsetof(nuv_nvl_header, version) == 4);
static_assert(offsetof(nuv_nvl_header, length) == 8);
static_assert(offsetof(nuv_nvl_header, learn_steps) == 16);
static_assert(offsetof(nuv_nvl_header, checksum) == 24);

// ---- Names beside a file ----
//
// Every name the program writes beside a delta file, a pages file or a state
// file is that file's name with a suffix: formed here alone, so that the
// saves, the trim, the recovery, ingest and the test of which file may play
// which role all know the same names.
enum nuv_nvl_companion : uint32_t {
    NUV_NVL_TMP,         // ".tmp": a save's new file (of a state file too), held while written
    NUV_NVL_PREV,        // ".prev": the delta file the last save replaced
    NUV_NVL_PREV_TMP,    // ".prev.tmp": the backup's copy, held while written
    NUV_NVL_DAMAGED,     // ".damaged": a delta file that failed its checks, kept aside
    NUV_NVL_PAGES,       // ".pages": the pages file of a delta file
    NUV_NVL_PRUNE_TMP,   // ".prune.tmp": a pages file's trimmed copy, and its hold
    NUV_NVL_CLAIM,       // ".claim", beside a temporary that is held first (".tmp",
                         // ".prune.tmp"): what writers take turns through to
                         // replace a leftover of it that a reader keeps locked
    NUV_NVL_COMPANIONS,
};

const char* nuv_nvl_suffix(nuv_nvl_companion c);

// file + the companion's suffix, in out (NUV_PATH_BYTES, as every name the
// program forms). 0; or 1 with out empty when it does not fit whole, since a
// cut name can name another file, even file itself.
nuv_v1_status nuv_nvl_companion_name(const char* file, nuv_nvl_companion c, char* out, size_t out_size);

// nuv_hash64 of the bytes; 0 for NULL data.
uint64_t nuv_nvl_checksum(const void* data, uint64_t length);

// ---- Where a file lies ----
//
// A file's place is found once: the links of its last part followed under
// the rule for shared directories, and the directory the name reached lies
// in held open. Every call given a place works in that very directory by
// name, never through the path again, so that a link changed anywhere on
// the path later changes nothing: all the saves of one run, and all the
// steps of one save, go where the place was found.

// Why this user may not learn into a file: a delta file, or its pages file.
enum nuv_nvl_closed : int {
    NUV_NVL_WRITABLE = 0,
    NUV_NVL_READ_ONLY,          // it or its directory is closed to this user's writes
    NUV_NVL_STICKY,             // it is another user's file in a sticky directory (owner)
    NUV_NVL_READ_ONLY_FS,       // its file system is mounted read-only
    NUV_NVL_GROUP_WOULD_CHANGE, // the new file cannot have its group, whose members' access would change
    NUV_NVL_OWNER_WOULD_LOSE,   // its owner cannot be given the new file, and would lose their access
    NUV_NVL_NAME_TOO_LONG,      // its name, links followed, leaves no room for the names formed beside
                                // it: in all (part 0) or its last part on its file system (part 1); limit
    NUV_NVL_PLANTED,            // a link at its name that another user may have planted (name)
    NUV_NVL_UNFOUND,            // its directory cannot be found or opened (cause)
    NUV_NVL_HELD,               // a name its saves or trims remove or replace holds another user's
                                // file in a sticky directory (name, owner)
    NUV_NVL_IN_THE_WAY,         // such a name holds what no save replaces (name, way), or the pages
                                // file itself has a second name
    NUV_NVL_WIDER,              // the pages file lets users read it who may not read the delta file
                                // (name; mend: what makes it no wider)
    NUV_NVL_NOT_OURS,           // the pages file belongs to another user, who may not read the delta
                                // file (owner)
};

struct nuv_nvl_right {
    nuv_nvl_closed why;
    int pages;                   // the file is a pages file
    char name[NUV_PATH_BYTES];   // the other name the reason is about
    uint32_t owner;
    nuv_plat_in_way way;
    int part;
    uint32_t limit;
    nuv_plat_cause cause;
    char mend[3 * NUV_PATH_BYTES];   // for NUV_NVL_WIDER: the commands that make it no wider
};

struct nuv_nvl_place {
    nuv_plat_dir dir;            // held; nothing held when the place was not found
    char name[NUV_PATH_BYTES];   // the file, its links followed, as lines name it
    nuv_plat_cause cause;        // why its directory was not found
};

// Finds the place of the file at path. 0; 1 when its name does not fit;
// 2 when its links cannot or may not be followed, or its directory cannot
// be found or opened. Else r (may be NULL) says why (NUV_NVL_NAME_TOO_LONG,
// NUV_NVL_PLANTED with the link, NUV_NVL_UNFOUND), nothing is said, and the
// place holds nothing but its name and why (cause).
nuv_v1_status nuv_nvl_find(const char* path, nuv_nvl_place* p, nuv_nvl_right* r);
// 0 when the names formed beside the file found at the place from path
// (pages: a pages file, whose trim forms longer names) fit, in all and in
// their last part on its file system; else 1, with r saying how long it may
// be (nothing is said).
nuv_v1_status nuv_nvl_check_room(const char* path, const nuv_nvl_place* p, int pages, nuv_nvl_right* r);
// 1, said under who (may be NULL), when the file at path is found and the
// names formed beside it leave no room (pages: for a pages file); else 0:
// anything else is for its writes to say.
nuv_v1_status nuv_nvl_room_for(const char* path, int pages, const char* who);
// Says under who why no write could be made at the place found from path,
// for the reason r gives: a link not followed, a name too long, or a
// directory not found ("cannot write '<name>': <why>; <what to do>").
void nuv_nvl_say_unplaced(const char* who, const char* path, const nuv_nvl_place* p, const nuv_nvl_right* r);
// "nuv: <who>: <what> '<name>': <why>; <what to do>", for the cause.
void nuv_nvl_say_why(const char* who, const char* what, const char* name, nuv_plat_cause cause);
// "nuv: <who>: cannot read '<name>': <why>; <what to do>", said before the
// failure line of a file that could not be read, for the cause; nothing for
// a file that is simply not there, or a cause unknown.
void nuv_nvl_say_unread(const char* who, const char* name, nuv_plat_cause cause);
// "nuv: <who>: will not write '<name>': its name ... is too long ...", for r
// (NULL: a delta file's whole name).
void nuv_nvl_say_too_long(const char* who, const char* name, const nuv_nvl_right* r);
// Lets go of the place; safe on one that holds nothing.
void nuv_nvl_place_close(nuv_nvl_place* p);
// The companion or name in the place's directory.
inline nuv_plat_at nuv_nvl_at(const nuv_nvl_place* p, const char* name) {
    return {&p->dir, name};
}
// Size of the regular file at the place; 0 for anything else.
uint64_t nuv_nvl_place_size(const nuv_nvl_place* p);

// ---- The delta file ----

// What a delta file held when its user last loaded or saved it.
struct nuv_nvl_mark {
    int present;   // 0: there was no file
    uint64_t learn_steps;
    uint64_t checksum;
};

// Where cells came from: the file they were loaded from, then the file
// their own last save wrote. A save gives them to no file that users may
// read who may not read that one.
struct nuv_nvl_origin {
    int known;                // 0: no such rule
    int present;              // 0: there was no file, and grants are those a first file gets
    nuv_plat_id id;           // the file, where there was one
    nuv_plat_grants grants;   // what it granted
};

// The origin of cells loaded from a place where no file was: what a first
// file made there would grant; unknown where that cannot be told.
void nuv_nvl_origin_first(const nuv_nvl_place* p, nuv_nvl_origin* o);

// A save as the commands make it: what it may do beyond the plain save, and
// what it met on its way, for its caller to tell.
struct nuv_nvl_save_ctl {
    // In.
    const char* who;    // names the caller in the lines the save prints on standard error
                        // (a long wait, a damaged file kept aside); NULL: silent
    int unless_moved;   // leave a file that loads but no longer matches base
    nuv_nvl_mark base;
    uintptr_t spare;    // a file the save must not write, move or remove (a model's open file); 0: none
    const nuv_nvl_origin* origin;   // where the cells came from (may be NULL: no rule)
    // Out.
    int left;        // unless_moved applied: the file was left as it was
    int set_aside;   // a damaged file at the name was kept as "<name>.damaged"
    int spared;      // the save would have written spare: nothing was done (status 1)
    char name[NUV_PATH_BYTES];   // the file saved, its links followed
    int has_grants;              // the save wrote the file, which is and has:
    nuv_plat_id id;
    nuv_plat_grants grants;
    int has_replaced;            // and replaced one that granted the same users, in:
    nuv_plat_grants replaced;    // (the saver may not give the new file its owner or group)
    int kept_origin;             // another file stood at the name, which users may read who may
                                 // not read the cells' origin: the new file has the origin's grants
};

// After a save that wrote the file (ctl->has_grants): its cells' origin is
// now that file.
void nuv_nvl_origin_saved(nuv_nvl_origin* o, const nuv_nvl_save_ctl* ctl);

// Replaces the file at path through "<path>.tmp"; a replaced file that loads
// is kept as "<path>.prev" (by way of "<path>.prev.tmp"), one that does not
// as "<path>.damaged", and an unreadable one makes the save fail. A link at
// path is followed, and the companions lie beside the file it leads to, in
// the directory found once for the save. The file replaced is opened once,
// for writing, without following a link: a user who may not write it
// cannot replace it through its directory, and its bytes and grants come
// from that open alone. The new files are given its owner, group, bits and
// access list, or the save fails; but where the file is not the cells'
// origin (ctl) and lets users read it who may not read that, the new file
// is given the origin's grants instead, which is said. A file that is no
// delta (it does not begin with the magic) is never replaced. The name
// always holds a complete file, and every save from any number of
// processes waits for the one in progress. 0, 1 (bad argument or a name too long for the names formed
// beside it), 2 (with the file and its backup as they were) or 3 (no delta
// file at the name, left as it is).
nuv_v1_status nuv_nvl_save(const char* path, const void* data, uint64_t length, uint64_t learn_steps);
// The same, with ctl (may be NULL) as above.
nuv_v1_status nuv_nvl_save_with(const char* path, const void* data, uint64_t length, uint64_t learn_steps,
                                nuv_nvl_save_ctl* ctl);
// The same at a place found before (a place not found fails, said under
// ctl's who with why).
nuv_v1_status nuv_nvl_save_at(const nuv_nvl_place* p, const void* data, uint64_t length, uint64_t learn_steps,
                              nuv_nvl_save_ctl* ctl);

// Reads exactly length cells into out, checking magic, version, length and
// checksum in that order. 0, 1, 2 (cannot be opened or read) or 3 (short,
// or fails a check); learn_steps (may be NULL) is set only on success. The
// file is read through the links a save follows, and no others.
nuv_v1_status nuv_nvl_load(const char* path, void* out, uint64_t length, uint64_t* learn_steps);
// The same, with origin (may be NULL) telling the file read, from the open
// that read it, where it could be opened (present 0 where it could not).
nuv_v1_status nuv_nvl_load_with(const char* path, void* out, uint64_t length, uint64_t* learn_steps,
                                nuv_nvl_origin* origin);
// The same at a place found before.
nuv_v1_status nuv_nvl_load_at(const nuv_nvl_place* p, void* out, uint64_t length, uint64_t* learn_steps,
                              nuv_nvl_origin* origin);

// Loads "<name>.prev", the backup beside the delta file at the place, as
// nuv_nvl_load does, but never through a link in its place. On a failure
// out holds zero cells and learn_steps (may be NULL) 0, the state a command
// goes on from without a backup.
nuv_v1_status nuv_nvl_load_backup(const nuv_nvl_place* p, void* out, uint64_t length, uint64_t* learn_steps);

// What a recovery of a damaged delta file came to.
enum nuv_nvl_recovery : int {
    NUV_NVL_FOUND_SOUND,   // another process saved a sound file meanwhile: loaded as it is
    NUV_NVL_FROM_BACKUP,   // kept aside; the cells and steps of "<path>.prev" saved in its place
    NUV_NVL_FROM_ZERO,     // kept aside; zero cells and step 0 saved in its place
};

// For a delta file whose load answered NUV_V1_MALFORMED, while no save of it
// can run: looks at it once more, and loads it when another process has
// saved it meanwhile. Otherwise the state to go on from, the cells and
// steps of "<name>.prev" when that loads, or zero cells and step 0, is saved
// over it, and the damaged file is kept as "<name>.damaged" in the same
// step, so that the name never stands empty. out and learn_steps then hold
// the state gone on from, and *how tells which. 0; or 1, 2 or 3 (no delta
// file at all) as a save answers. ctl is as for a save and must be given.
nuv_v1_status nuv_nvl_set_aside(const nuv_nvl_place* p, void* out, uint64_t length, uint64_t* learn_steps,
                                nuv_nvl_save_ctl* ctl, nuv_nvl_recovery* how);

// 1 when the file at the place has bytes and does not begin as a delta file
// does (with the magic, or a beginning of it): no delta file of this
// program, which nothing replaces.
int nuv_nvl_foreign(const nuv_nvl_place* p);
// "nuv: <who>: will not replace '<path>': it is no delta file ...", with
// what to do.
void nuv_nvl_say_foreign(const char* who, const char* path);

// Size of an existing readable file; 0 for anything else.
uint64_t nuv_nvl_file_size(const char* path);

// ---- The pages file ----

// Appends total bytes generated from the source cells, starting from seed.
// An append that fails is taken back: the file is cut to its length before,
// or removed when the append made it. 0, 1 or 2.
nuv_v1_status nuv_nvl_pages_append(const char* path, const void* source, uint64_t source_length,
                                   uint64_t seed, uint64_t total);

// Cuts the file down to its last keep bytes through "<path>.prune.tmp".
// 0, 1 or 2.
nuv_v1_status nuv_nvl_pages_prune(const char* path, uint64_t keep);

// A pages file held for one checkpoint: while "<path>.prune.tmp" is held, no
// other process measures, appends to or trims the file.
struct nuv_nvl_pages_hold {
    nuv_plat_temp t;
    const nuv_nvl_place* place;   // of the pages file
    char tmp[NUV_PATH_BYTES];
    char claim[NUV_PATH_BYTES];
    FILE* pages;   // the pages file, opened as a trim replaces it; NULL while there is none
    nuv_plat_grants grants;    // what the pages file keeps granting: its own, or the delta file's
    int has_grants;            // 0: a first file's
    const char* grants_from;   // the file they come from
    nuv_plat_access access;    // what giving them to the hold came to
    const nuv_nvl_place* delta_place;   // the delta file beside it; NULL: none to pass
    nuv_plat_grants delta;     // its grants, which no pages file may pass
    int delta_given;           // they came from the save that wrote it
    nuv_plat_grants alike;     // grants that grant its users in another spelling
    int has_alike;
    int undo;        // after a failed append: NUV_NVL_UNDO_*
};

// What became of the bytes of an append that failed.
enum : int {
    NUV_NVL_UNDO_NONE = 0,     // nothing was written
    NUV_NVL_UNDO_DONE = 1,     // the file was cut back to its length before
    NUV_NVL_UNDO_REMOVED = 2,  // the file, which the append made, was removed
    NUV_NVL_UNDO_FAILED = -1,  // some of them may remain
};

// Takes the hold of the pages file at its place, waiting while another
// process has it (who as for a save), opens the pages file as a trim
// replaces it (refused, and said, where this user may not write it), and
// gives the hold its grants, or those of the delta file (at delta, may be
// NULL) while there is no pages file, so that a hold left behind belongs to
// whom the files do. The delta file's grants are those a save that just
// wrote it gave it (delta_grants, may be NULL), or else are read at its
// place; alike (may be NULL) grants the same users in another spelling. A
// pages file that lets anyone read it who may not read the delta file (by
// either spelling), belongs to another user who may not, or has a second
// name is refused, and said. 0, 1 (a name too long for its names) or 2.
nuv_v1_status nuv_nvl_pages_take(const nuv_nvl_place* pages, const nuv_nvl_place* delta,
                                 const nuv_plat_grants* delta_grants, const nuv_plat_grants* alike, const char* who,
                                 nuv_nvl_pages_hold* h);
// Appends to the held file as nuv_nvl_pages_append does; a pages file it
// makes is given the hold's grants, or the append fails (said under who).
// 0, 1 or 2.
nuv_v1_status nuv_nvl_pages_append_held(nuv_nvl_pages_hold* h, const char* who, const void* source,
                                        uint64_t source_length, uint64_t seed, uint64_t total);
// Cuts the held file down to its last keep bytes (who as for a save). 0 or 2.
nuv_v1_status nuv_nvl_pages_prune_held(nuv_nvl_pages_hold* h, const char* who, uint64_t keep);
void nuv_nvl_pages_release(nuv_nvl_pages_hold* h);

// ---- Whether a command may learn into a file ----

// 0 when this user may write the file at its place (pages_of: NULL for a
// delta file, else the place of the delta file whose pages file it is) and
// replace it through its directory (or make it there), as its saves would:
// with no name that they remove or replace held by another user or
// standing in their way, and, for a pages file, one that nobody reads who
// may not read the delta file. Else r says why, nothing is said, and the
// answer is 2.
nuv_v1_status nuv_nvl_check_writable(const nuv_nvl_place* p, const nuv_nvl_place* pages_of, nuv_nvl_right* r);

// 0 when the maker of a state file could remove or replace, themselves,
// what stands at every name that saves (pages: trims) of the file at the
// place remove or replace, the file's own included; else 1, with name and
// owner telling the first that the maker could not (another user's file in
// a sticky directory).
int nuv_nvl_maker_may_displace(const nuv_nvl_place* p, int pages, uint32_t maker, char* name, size_t size,
                               uint32_t* owner);

// True, with r saying what (NUV_NVL_HELD or NUV_NVL_IN_THE_WAY), when
// something that no save or trim may remove or replace stands at name, a
// name beside the file at the place (temporary: one they make, not one they
// move a kept file over).
bool nuv_nvl_name_in_the_way(const nuv_nvl_place* p, const char* name, int temporary, nuv_nvl_right* r);

// The words that say why (any reason but NUV_NVL_PLANTED), ": ..." to
// follow "may not write '<file>'".
inline constexpr size_t NUV_NVL_WHY_BYTES = 256 + 4 * NUV_PATH_BYTES;
void nuv_nvl_why_closed(const nuv_nvl_right* r, char* out, size_t size);
// What a user refused for the reason r gives should do (NULL for
// NUV_NVL_PLANTED, and where the words of the reason say it).
const char* nuv_nvl_remedy(const nuv_nvl_right* r);

// ---- Whole small files ----

// A whole small file replaced as the delta file is, through "<path>.tmp":
// staged (held, written and flushed, granting what the file it replaces
// granted), then moved into place in one step, so that a reader finds the
// old file or the new one and the caller may first finish other work.
struct nuv_nvl_staged {
    nuv_plat_temp t;
    nuv_nvl_place place;   // of the file replaced
    char tmp[NUV_PATH_BYTES];
    char claim[NUV_PATH_BYTES];
};

// 0, 1 or 2, as a save (who as for a save); the file replaced is opened as
// a save opens it, and one this user may not write is refused.
nuv_v1_status nuv_nvl_stage(const char* path, const void* bytes, uint64_t size, const char* who,
                            nuv_nvl_staged* s);
// Moves the staged file into place. 0 or 2.
nuv_v1_status nuv_nvl_stage_commit(nuv_nvl_staged* s);
// Lets go of it; a file that was not moved is removed.
void nuv_nvl_stage_release(nuv_nvl_staged* s);
