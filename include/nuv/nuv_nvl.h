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

// What a delta file held when its user last loaded or saved it.
struct nuv_nvl_mark {
    int present;   // 0: there was no file
    uint64_t learn_steps;
    uint64_t checksum;
};

// A save as the commands make it: what it may do beyond the plain save, and
// what it met on its way, for its caller to tell.
struct nuv_nvl_save_ctl {
    // In.
    const char* who;    // names the caller in the lines the save prints on standard error
                        // (a long wait, a damaged file kept aside); NULL: silent
    int unless_moved;   // leave a file that loads but no longer matches base
    nuv_nvl_mark base;
    // Out.
    int left;        // unless_moved applied: the file was left as it was
    int set_aside;   // a damaged file at the name was kept as "<name>.damaged"
    char name[NUV_PATH_BYTES];   // the file saved, its links followed
    int has_grants;              // the save wrote the file, which has:
    nuv_plat_grants grants;
};

// Replaces the file at path through "<path>.tmp"; a replaced file that loads
// is kept as "<path>.prev" (by way of "<path>.prev.tmp"), one that does not
// as "<path>.damaged", and an unreadable one makes the save fail. A link at
// path is followed, and the companions lie beside the file it leads to. The
// file replaced is opened once, for writing, without following a link: a
// user who may not write it cannot replace it through its directory, and
// its bytes and grants come from that open alone. The new files are given
// its owner, group, bits and access list, or the save fails. A file that is
// no delta (it does not begin with the magic) is never replaced. The name
// always holds a complete file, and every save from any number of
// processes waits for the one in progress. 0, 1 (bad argument or a path too
// long for its derived names), 2 (with the file and its backup as they
// were) or 3 (no delta file at the name, left as it is).
nuv_v1_status nuv_nvl_save(const char* path, const void* data, uint64_t length, uint64_t learn_steps);
// The same, with ctl (may be NULL) as above.
nuv_v1_status nuv_nvl_save_with(const char* path, const void* data, uint64_t length, uint64_t learn_steps,
                                nuv_nvl_save_ctl* ctl);

// 1 when a save of path would write, move or remove the file open under
// file_handle (a model's), at the delta's name or one of its companions'.
int nuv_nvl_save_writes_open_file(const char* path, uintptr_t file_handle);

// Reads exactly length cells into out, checking magic, version, length and
// checksum in that order. 0, 1, 2 (cannot be opened or read) or 3 (short,
// or fails a check); learn_steps (may be NULL) is set only on success.
nuv_v1_status nuv_nvl_load(const char* path, void* out, uint64_t length, uint64_t* learn_steps);

// Loads "<name>.prev", the backup beside the delta file at name (its links
// followed), as nuv_nvl_load does, but never through a link in its place.
// On a failure out holds zero cells and learn_steps (may be NULL) 0, the
// state a command goes on from without a backup.
nuv_v1_status nuv_nvl_load_backup(const char* name, void* out, uint64_t length, uint64_t* learn_steps);

// What a recovery of a damaged delta file came to.
enum nuv_nvl_recovery : int {
    NUV_NVL_FOUND_SOUND,   // another process saved a sound file meanwhile: loaded as it is
    NUV_NVL_FROM_BACKUP,   // kept aside; the cells and steps of "<path>.prev" saved in its place
    NUV_NVL_FROM_ZERO,     // kept aside; zero cells and step 0 saved in its place
};

// For a delta file whose load answered NUV_V1_MALFORMED, while no save of it
// can run: looks at it once more, and loads it when another process has
// saved it meanwhile. Otherwise the state to go on from, the cells and
// steps of "<path>.prev" when that loads, or zero cells and step 0, is saved
// over it, and the damaged file is kept as "<name>.damaged" in the same
// step, so that the name never stands empty. out and learn_steps then hold
// the state gone on from, and *how tells which. 0; or 1, 2 or 3 (no delta
// file at all) as a save answers. ctl is as for a save and must be given.
nuv_v1_status nuv_nvl_set_aside(const char* path, void* out, uint64_t length, uint64_t* learn_steps,
                                nuv_nvl_save_ctl* ctl, nuv_nvl_recovery* how);

// 1 when the file at path has bytes and does not begin as a delta file does
// (with the magic, or a beginning of it): no delta file of this program,
// which nothing replaces.
int nuv_nvl_foreign(const char* path);
// "nuv: <who>: will not replace '<path>': it is no delta file ...", with
// what to do.
void nuv_nvl_say_foreign(const char* who, const char* path);

// Size of an existing readable file; 0 for anything else.
uint64_t nuv_nvl_file_size(const char* path);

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
    char path[NUV_PATH_BYTES];   // the pages file, its links followed
    char tmp[NUV_PATH_BYTES];
    char claim[NUV_PATH_BYTES];
    FILE* pages;   // the pages file, opened as a trim replaces it; NULL while there is none
    nuv_plat_grants grants;    // what the pages file keeps granting: its own, or the delta file's
    int has_grants;            // 0: a first file's
    const char* grants_from;   // the file they come from
    nuv_plat_access access;    // what giving them to the hold came to
    const char* delta_path;    // the delta file beside it, as given; NULL: none to pass
    nuv_plat_grants delta;     // its grants, which no pages file may pass
    int delta_given;           // they came from the save that wrote it
    int undo;        // after a failed append: NUV_NVL_UNDO_*
};

// What became of the bytes of an append that failed.
enum : int {
    NUV_NVL_UNDO_NONE = 0,     // nothing was written
    NUV_NVL_UNDO_DONE = 1,     // the file was cut back to its length before
    NUV_NVL_UNDO_REMOVED = 2,  // the file, which the append made, was removed
    NUV_NVL_UNDO_FAILED = -1,  // some of them may remain
};

// Takes the hold, waiting while another process has it (who as for a save),
// opens the pages file as a trim replaces it (refused, and said, where this
// user may not write it), and gives the hold its grants, or those of the
// delta file (may be NULL) while there is no pages file, so that a hold left
// behind belongs to whom the files do. The delta file's grants are those a
// save that just wrote it gave it (delta_grants), or else are read through
// the name its saves use; a pages file that lets anyone read it who may not
// read the delta file, belongs to another user who may not, or has a second
// name is refused, and said. 0, 1 (a path too long for its names) or 2.
nuv_v1_status nuv_nvl_pages_take(const char* path, const char* delta, const nuv_plat_grants* delta_grants,
                                 const char* who, nuv_nvl_pages_hold* h);
// Appends to the held file as nuv_nvl_pages_append does; a pages file it
// makes is given the hold's grants, or the append fails (said under who).
// 0, 1 or 2.
nuv_v1_status nuv_nvl_pages_append_held(nuv_nvl_pages_hold* h, const char* who, const void* source,
                                        uint64_t source_length, uint64_t seed, uint64_t total);
// Cuts the held file down to its last keep bytes (who as for a save). 0 or 2.
nuv_v1_status nuv_nvl_pages_prune_held(nuv_nvl_pages_hold* h, const char* who, uint64_t keep);
void nuv_nvl_pages_release(nuv_nvl_pages_hold* h);

// Why this user may not learn into a file: a delta file, or its pages file.
enum nuv_nvl_closed : int {
    NUV_NVL_WRITABLE = 0,
    NUV_NVL_READ_ONLY,          // it or its directory is closed to this user's writes
    NUV_NVL_GROUP_WOULD_CHANGE, // the new file cannot have its group, whose members' access would change
    NUV_NVL_OWNER_WOULD_LOSE,   // its owner cannot be given the new file, and would lose their access
    NUV_NVL_NAME_TOO_LONG,      // its name, links followed, leaves no room for the names formed beside it
    NUV_NVL_PLANTED,            // a link at its name that another user may have planted (name)
    NUV_NVL_HELD,               // a name its saves or trims remove or replace holds another user's
                                // file in a sticky directory (name, owner)
    NUV_NVL_IN_THE_WAY,         // such a name holds what no save replaces (name, way), or the pages
                                // file itself has a second name
    NUV_NVL_WIDER,              // the pages file lets users read it who may not read the delta file (name)
    NUV_NVL_NOT_OURS,           // the pages file belongs to another user, who may not read the delta
                                // file (owner)
};

struct nuv_nvl_right {
    nuv_nvl_closed why;
    int pages;                   // the file is a pages file
    char name[NUV_PATH_BYTES];   // the other name the reason is about
    uint32_t owner;
    nuv_plat_in_way way;
};

// 0 when this user may write the file at path (pages_of: NULL for a delta
// file, else the delta file whose pages file it is), its links followed,
// and replace it through its directory (or make it there), as its saves
// would: with no name that they remove or replace held by another user or
// standing in their way, and, for a pages file, one that nobody reads who
// may not read the delta file. Else r says why, nothing is said, and the
// answer is 1 for a name too long, 2 otherwise (also for links that cannot
// be followed, with r->why NUV_NVL_WRITABLE).
nuv_v1_status nuv_nvl_check_writable(const char* path, const char* pages_of, nuv_nvl_right* r);

// True, with r saying what (NUV_NVL_HELD or NUV_NVL_IN_THE_WAY), when
// something that no save or trim may remove or replace stands at name, a
// name beside a file (temporary: one they make, not one they move a kept
// file over).
bool nuv_nvl_name_in_the_way(const char* name, int temporary, nuv_nvl_right* r);

// The words that say why (any reason but NUV_NVL_PLANTED), ": ..." to
// follow "may not write '<file>'".
inline constexpr size_t NUV_NVL_WHY_BYTES = 256 + 4 * NUV_PATH_BYTES;
void nuv_nvl_why_closed(const nuv_nvl_right* r, char* out, size_t size);
// What a user refused for the reason should do (NULL for NUV_NVL_PLANTED).
const char* nuv_nvl_remedy(nuv_nvl_closed why);

// A whole small file replaced as the delta file is, through "<path>.tmp":
// staged (held, written and flushed, granting what the file it replaces
// granted), then moved into place in one step, so that a reader finds the
// old file or the new one and the caller may first finish other work.
struct nuv_nvl_staged {
    nuv_plat_temp t;
    char name[NUV_PATH_BYTES];   // the file replaced, its links followed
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
