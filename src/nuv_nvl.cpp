// The delta file: the learned cells saved so that the name always holds a
// complete file and its backup only ever a good one, their checked load,
// the names formed beside a file, the place a file is found at, file
// sizes, and the test of a file that is no delta file at all. How a save
// holds its temporaries and opens the file it replaces lives in
// nuv_nvl_hold.cpp; the pages file in nuv_nvl_pages.cpp.
#include "nuv/nuv_nvl.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "nuv/nuv_text.h"
#include "nuv_nvl_internal.h"

static_assert(std::endian::native == std::endian::little,
              "the header is written as it lies in memory; files are little-endian");

static const char NVL_MAGIC[4] = {'N', 'V', 'L', '1'};

// ---- Names beside a file ----

static const char* const SUFFIXES[NUV_NVL_COMPANIONS] = {".tmp",   ".prev",       ".prev.tmp", ".damaged",
                                                         ".pages", ".prune.tmp", ".claim"};

const char* nuv_nvl_suffix(nuv_nvl_companion c) {
    return c < NUV_NVL_COMPANIONS ? SUFFIXES[c] : "";
}

nuv_v1_status nuv_nvl_companion_name(const char* file, nuv_nvl_companion c, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) return NUV_V1_INVALID_ARGUMENT;
    out[0] = '\0';
    if (file == nullptr || c >= NUV_NVL_COMPANIONS) return NUV_V1_INVALID_ARGUMENT;
    int n = snprintf(out, out_size, "%s%s", file, SUFFIXES[c]);
    if (n >= 0 && static_cast<size_t>(n) < out_size) return NUV_V1_OK;
    out[0] = '\0';
    return NUV_V1_INVALID_ARGUMENT;
}

uint64_t nuv_nvl_checksum(const void* data, uint64_t length) {
    if (data == nullptr) return 0;
    return nuv_hash64(data, length);
}

uint64_t nuv_nvl_file_size(const char* path) {
    return nuv_plat_file_size(path);
}

// ---- Places ----

// The longest suffix formed beside a delta file (".tmp.claim"), or beside a
// pages file (".prune.tmp.claim").
size_t nuv_nvl_longest_suffix(int pages) {
    const size_t claim = strlen(SUFFIXES[NUV_NVL_CLAIM]);
    if (pages) return strlen(SUFFIXES[NUV_NVL_PRUNE_TMP]) + claim;
    size_t beside = strlen(SUFFIXES[NUV_NVL_TMP]) + claim;
    for (nuv_nvl_companion c : {NUV_NVL_PREV, NUV_NVL_PREV_TMP, NUV_NVL_DAMAGED}) {
        if (strlen(SUFFIXES[c]) > beside) beside = strlen(SUFFIXES[c]);
    }
    return beside;
}

nuv_v1_status nuv_nvl_find(const char* path, nuv_nvl_place* p, nuv_nvl_right* r) {
    nuv_nvl_right ignored;
    if (r == nullptr) r = &ignored;
    memset(r, 0, sizeof *r);
    memset(&p->dir, 0, sizeof p->dir);
    p->cause = NUV_PLAT_CAUSE_UNKNOWN;
    snprintf(p->name, sizeof p->name, "%s", path != nullptr ? path : "");
    if (path == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    int planted = 0;
    nuv_plat_forget_error();
    const nuv_v1_status st = nuv_plat_find(path, p->name, sizeof p->name, &planted, &p->dir);
    if (st == NUV_V1_INVALID_ARGUMENT) {
        r->why = NUV_NVL_NAME_TOO_LONG;
        r->limit = static_cast<uint32_t>(NUV_PATH_BYTES - 1);
    } else if (planted) {
        r->why = NUV_NVL_PLANTED;
        snprintf(r->name, sizeof r->name, "%s", p->name);
    } else if (st != NUV_V1_OK) {
        p->cause = r->cause = nuv_plat_noted_cause();
        r->why = NUV_NVL_UNFOUND;
    }
    return st;
}

// A name too long for the names formed beside it: r says how long it may be.
static nuv_v1_status too_long(nuv_nvl_right* r, int part, size_t limit) {
    r->why = NUV_NVL_NAME_TOO_LONG;
    r->part = part;
    r->limit = static_cast<uint32_t>(limit);
    return NUV_V1_INVALID_ARGUMENT;
}

// The name as given and as found are both checked, so that a name too long
// is refused whether or not it is a link; the last part against the
// longest name its file system allows, which only the directory found can
// tell.
nuv_v1_status nuv_nvl_check_room(const char* path, const nuv_nvl_place* p, int pages, nuv_nvl_right* r) {
    const size_t longest = nuv_nvl_longest_suffix(pages);
    const size_t whole = NUV_PATH_BYTES - 1 - longest;
    r->pages = pages;
    if (strlen(path) > whole || strlen(p->name) > whole) return too_long(r, 0, whole);
    const char* slash = strrchr(p->name, '/');
    const size_t part = strlen(slash != nullptr ? slash + 1 : p->name);
    const uint32_t name_max = nuv_plat_name_max(&p->dir);
    if (part + longest > name_max) return too_long(r, 1, name_max > longest ? name_max - longest : 0);
    return NUV_V1_OK;
}

nuv_v1_status nuv_nvl_room_for(const char* path, int pages, const char* who) {
    nuv_nvl_place p;
    nuv_nvl_right r;
    nuv_v1_status st = nuv_nvl_find(path, &p, &r) == NUV_V1_OK ? nuv_nvl_check_room(path, &p, pages, &r) : NUV_V1_OK;
    if (st != NUV_V1_OK && who != nullptr) nuv_nvl_say_too_long(who, r.part ? p.name : path, &r);
    nuv_nvl_place_close(&p);
    return st;
}

void nuv_nvl_place_close(nuv_nvl_place* p) {
    nuv_plat_dir_close(&p->dir);
}

uint64_t nuv_nvl_place_size(const nuv_nvl_place* p) {
    return nuv_plat_size_at(nuv_nvl_at(p, p->name));
}

// ---- Loading ----

// The checks after the open, in their order; the file is closed by the caller.
// A read that fails is the file's fault only when the file simply ends.
static nuv_v1_status read_checked(FILE* f, void* out, uint64_t length, uint64_t* learn_steps) {
    nuv_nvl_header h;
    if (fread(&h, sizeof h, 1, f) != 1) return ferror(f) ? NUV_V1_IO_ERROR : NUV_V1_MALFORMED;
    if (memcmp(h.magic, NVL_MAGIC, sizeof h.magic) != 0) return NUV_V1_MALFORMED;
    if (h.version != NUV_NVL_VERSION) return NUV_V1_MALFORMED;
    if (h.length != length) return NUV_V1_MALFORMED;
    if (fread(out, 1, length, f) != length) return ferror(f) ? NUV_V1_IO_ERROR : NUV_V1_MALFORMED;
    if (nuv_nvl_checksum(out, length) != h.checksum) return NUV_V1_MALFORMED;
    *learn_steps = h.learn_steps;
    return NUV_V1_OK;
}

// Which file the open stream is, and what it grants.
static void take_origin(FILE* f, nuv_nvl_origin* o) {
    memset(o, 0, sizeof *o);
    o->present = f != nullptr && nuv_plat_id_of(f, &o->id) == NUV_V1_OK &&
                 nuv_plat_grants_of(f, &o->grants) == NUV_V1_OK;
    o->known = o->present;
}

void nuv_nvl_origin_first(const nuv_nvl_place* p, nuv_nvl_origin* o) {
    memset(o, 0, sizeof *o);
    o->known = p->dir.handle != 0 && nuv_plat_first_grants(&p->dir, &o->grants) == NUV_V1_OK;
}

void nuv_nvl_origin_saved(nuv_nvl_origin* o, const nuv_nvl_save_ctl* ctl) {
    if (!ctl->has_grants) return;
    o->known = o->present = 1;
    o->id = ctl->id;
    o->grants = ctl->grants;
}

// A stream that is NULL was not opened.
static nuv_v1_status load_from(FILE* f, void* out, uint64_t length, uint64_t* learn_steps, nuv_nvl_origin* origin) {
    if (origin != nullptr) take_origin(f, origin);
    if (f == nullptr) return NUV_V1_IO_ERROR;
    uint64_t steps = 0;
    nuv_v1_status st = read_checked(f, out, length, &steps);
    fclose(f);
    if (st == NUV_V1_OK && learn_steps != nullptr) *learn_steps = steps;
    return st;
}

// The file at the place, not through a link there: what is read is what a
// save replaces. NULL when it cannot be opened (why is noted).
static FILE* open_at(const nuv_nvl_place* p, const char* name) {
    return nuv_plat_open_read_at(nuv_nvl_at(p, name));
}

nuv_v1_status nuv_nvl_load_at(const nuv_nvl_place* p, void* out, uint64_t length, uint64_t* learn_steps,
                              nuv_nvl_origin* origin) {
    if (out == nullptr || length == 0) return NUV_V1_INVALID_ARGUMENT;
    return load_from(open_at(p, p->name), out, length, learn_steps, origin);
}

// Read where a save would write: through the links a save follows, and a
// link another user planted not at all.
nuv_v1_status nuv_nvl_load_with(const char* path, void* out, uint64_t length, uint64_t* learn_steps,
                                nuv_nvl_origin* origin) {
    if (path == nullptr || path[0] == '\0' || out == nullptr || length == 0)
        return NUV_V1_INVALID_ARGUMENT;
    nuv_nvl_place p;
    nuv_v1_status st = nuv_nvl_find(path, &p, nullptr);
    if (st == NUV_V1_OK) st = nuv_nvl_load_at(&p, out, length, learn_steps, origin);
    nuv_nvl_place_close(&p);
    return st;
}

nuv_v1_status nuv_nvl_load(const char* path, void* out, uint64_t length, uint64_t* learn_steps) {
    return nuv_nvl_load_with(path, out, length, learn_steps, nullptr);
}

// The backup is the program's own file: a link in its place, which another
// user may have put there, is never read.
nuv_v1_status nuv_nvl_load_backup(const nuv_nvl_place* p, void* out, uint64_t length, uint64_t* learn_steps) {
    char prev[NUV_PATH_BYTES];
    nuv_v1_status st = out == nullptr || length == 0
                           ? NUV_V1_INVALID_ARGUMENT
                           : nuv_nvl_companion_name(p->name, NUV_NVL_PREV, prev, sizeof prev);
    if (st == NUV_V1_OK) st = load_from(open_at(p, prev), out, length, learn_steps, nullptr);
    if (st != NUV_V1_OK && out != nullptr) memset(out, 0, length);
    if (st != NUV_V1_OK && learn_steps != nullptr) *learn_steps = 0;
    return st;
}

// ---- Saving ----

// Every name one save of a delta file uses, in the directory found for it.
struct save_names {
    const nuv_nvl_place* place;
    const char* target;   // the file replaced, its links followed
    char tmp[NUV_PATH_BYTES];
    char claim[NUV_PATH_BYTES];
    char prev[NUV_PATH_BYTES];
    char prev_tmp[NUV_PATH_BYTES];
    char damaged[NUV_PATH_BYTES];
};

// The companions of the place's file that a save writes:
// NUV_V1_INVALID_ARGUMENT when one would not fit whole.
static nuv_v1_status name_save(const nuv_nvl_place* p, save_names* n) {
    const char* name = p->name;
    n->place = p;
    n->target = name;
    nuv_v1_status st = nuv_nvl_companion_name(name, NUV_NVL_TMP, n->tmp, sizeof n->tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(n->tmp, NUV_NVL_CLAIM, n->claim, sizeof n->claim);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(name, NUV_NVL_PREV, n->prev, sizeof n->prev);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(name, NUV_NVL_PREV_TMP, n->prev_tmp, sizeof n->prev_tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(name, NUV_NVL_DAMAGED, n->damaged, sizeof n->damaged);
    return st;
}

static void fill_header(nuv_nvl_header* h, const void* data, uint64_t length, uint64_t learn_steps) {
    memcpy(h->magic, NVL_MAGIC, sizeof h->magic);
    h->version = NUV_NVL_VERSION;
    h->length = length;
    h->learn_steps = learn_steps;
    h->checksum = nuv_nvl_checksum(data, length);
}

static bool header_sound(const nuv_nvl_header* h) {
    return memcmp(h->magic, NVL_MAGIC, sizeof h->magic) == 0 && h->version == NUV_NVL_VERSION && h->length != 0;
}

// A file of this program's begins with the magic, or, cut shorter than it,
// with a beginning of it: anything else is no delta file, damaged or not.
static bool begins_as_delta(const void* bytes, uint64_t n) {
    return memcmp(bytes, NVL_MAGIC, n < sizeof NVL_MAGIC ? n : sizeof NVL_MAGIC) == 0;
}

// What a save finds at the target's name, looked at while it holds the
// temporary, so no other save changes it meanwhile.
enum target_kind {
    TARGET_NONE,         // missing: nothing to keep
    TARGET_EMPTY,        // empty: nothing worth keeping, unless it is known as damaged
    TARGET_GOOD,         // a complete delta file, copied for the backup
    TARGET_DAMAGED,      // fails its checks; copied to be kept aside
    TARGET_FOREIGN,      // no delta file at all: never replaced
    TARGET_UNREADABLE,   // there, but cannot be read: nothing may replace it
    TARGET_UNCOPIED,     // read, but its copy could not be written
};

struct target_view {
    target_kind kind;
    nuv_nvl_header header;   // valid for a good target
};

// The piece in which a copy reads and writes a file: on the heap, which
// keeps large buffers out of every frame, and large, which keeps the calls
// few. NULL without memory, which fails the copy.
uint8_t* nuv_nvl_new_piece(void) {
    return static_cast<uint8_t*>(malloc(NUV_NVL_COPY_PIECE));
}

// Reads the whole target once from its open stream, copying every byte into
// the held temporary and checking it on the way as a load of length cells
// checks it: only what was read is judged, and what is kept is exactly what
// was judged. cells (may be NULL) receives the payload as it is read.
static target_view copy_target(FILE* in, uint64_t length, nuv_plat_temp* copy, uint8_t* cells) {
    target_view v = {TARGET_UNREADABLE, {}};
    uint8_t* const head = reinterpret_cast<uint8_t*>(&v.header);
    uint8_t* const piece = nuv_nvl_new_piece();
    if (piece == nullptr) return v;
    uint64_t at = 0, hash = NUV_HASH_START;
    bool written = true;
    for (size_t got; (got = fread(piece, 1, NUV_NVL_COPY_PIECE, in)) != 0;) {
        const uint64_t skip = at < sizeof v.header ? sizeof v.header - at : 0;   // header bytes of this piece
        if (skip != 0) memcpy(head + at, piece, got < skip ? got : skip);
        // The payload's bytes of this piece, for the checksum and the cells.
        const uint64_t payload_at = at + skip - sizeof v.header, end = sizeof v.header + v.header.length;
        for (uint64_t i = skip; i < got && at + i < end; i++) hash = nuv_hash64_step(hash, piece[i]);
        if (cells != nullptr && skip < got && payload_at < length) {
            const uint64_t n = got - skip < length - payload_at ? got - skip : length - payload_at;
            memcpy(cells + payload_at, piece + skip, n);
        }
        if (written && fwrite(piece, 1, got, copy->f) != got) {
            nuv_plat_note_error();
            written = false;
        }
        at += got;
    }
    free(piece);
    if (ferror(in)) {
        nuv_plat_note_error();
        return v;
    }
    if (at == 0) v.kind = TARGET_EMPTY;
    else if (!begins_as_delta(head, at)) v.kind = TARGET_FOREIGN;
    else if (!written) v.kind = TARGET_UNCOPIED;
    else if (at < sizeof v.header || !header_sound(&v.header) || v.header.length != length ||
             at - sizeof v.header < length || hash != v.header.checksum)
        v.kind = TARGET_DAMAGED;
    else v.kind = TARGET_GOOD;
    return v;
}

static bool matches(const nuv_nvl_header* h, const nuv_nvl_mark* m) {
    return m->present && h->learn_steps == m->learn_steps && h->checksum == m->checksum;
}

// Writes the new file into the held temporary; the caller flushes it.
static bool write_new(nuv_plat_temp* t, const nuv_nvl_header* h, const void* data) {
    return fwrite(h, sizeof *h, 1, t->f) == 1 && fwrite(data, 1, h->length, t->f) == h->length;
}

// The names a save keeps old files at (".prev", ".damaged") take a file by a
// move over whatever stands there, so a link there is replaced, never
// followed. A directory, a FIFO or a device there (or a link to one), or
// another user's file in a sticky directory, which the move would fail on,
// is never replaced: the save stops before anything moves, and says so.
static nuv_v1_status may_keep_at(const save_names* n, const char* name, const char* who) {
    nuv_nvl_right r = {};
    if (!nuv_nvl_name_in_the_way(n->place, name, 0, &r)) return NUV_V1_OK;
    if (who == nullptr) return NUV_V1_IO_ERROR;
    char owner[64], why[192];
    nuv_plat_user_name(r.owner, owner, sizeof owner);
    if (r.why == NUV_NVL_HELD)
        snprintf(why, sizeof why, ": it is another user's file (user %s) in a sticky directory, which this user may "
                                  "not replace; ask its owner to remove it", owner);
    else snprintf(why, sizeof why, ": it is no regular file; move it away");
    nuv_nvl_say_about(who, "will not replace", name, why);
    return NUV_V1_IO_ERROR;
}

// Puts the new file in place, the old one at its keeping name. Every move
// puts at a name only a file that was written and flushed whole.
static nuv_v1_status move_into_place(const save_names* n, nuv_plat_temp* fresh, nuv_plat_temp* copy,
                                     target_kind kind) {
    if (kind == TARGET_NONE) return nuv_plat_temp_move(fresh, n->target);
    if (kind == TARGET_DAMAGED) {
        // Kept aside first: should the new file then fail to move, the name
        // still holds the damaged file, and a copy of it stands aside.
        nuv_v1_status st = nuv_plat_temp_move(copy, n->damaged);
        return st == NUV_V1_OK ? nuv_plat_temp_move(fresh, n->target) : st;
    }
    nuv_v1_status st = nuv_plat_temp_move(fresh, n->target);
    // Let go of the new file before the backup moves: a platform may refuse
    // to move a file over one that is open.
    nuv_plat_temp_close(fresh);
    if (st == NUV_V1_OK && nuv_plat_temp_move(copy, n->prev) != NUV_V1_OK) {
        // The old file goes back, so that the failed save changed nothing;
        // its copy was checked and flushed before anything moved.
        nuv_plat_temp_move(copy, n->target);
        st = NUV_V1_IO_ERROR;
    }
    return st;
}

// What one save writes. A recovery replaces a damaged file with the state
// to go on from, which it finds itself; a sound file found at the name
// instead was saved by another process meanwhile, and is loaded.
struct save_job {
    nuv_nvl_header h;
    const void* data;
    uint8_t* recover;   // the recovery's cells; NULL for a plain save
    nuv_nvl_recovery how;
};

// The state a recovery goes on from: the backup's, else zero cells and
// step 0.
static void recovery_state(const save_names* n, save_job* job) {
    uint64_t steps = 0;
    const bool from_backup = nuv_nvl_load_backup(n->place, job->recover, job->h.length, &steps) == NUV_V1_OK;
    job->how = from_backup ? NUV_NVL_FROM_BACKUP : NUV_NVL_FROM_ZERO;
    fill_header(&job->h, job->recover, job->h.length, steps);
    job->data = job->recover;
}

// Reads and keeps the replaced file, opened once: its copy is held as
// ".prev.tmp", given the same grants (its own: it holds its bytes, not the
// cells), filled and flushed.
static nuv_v1_status keep_replaced(const save_names* n, nuv_nvl_replaced* r, save_job* job, nuv_plat_temp* copy,
                                   target_view* v, const char* who) {
    // Held under the save's own temporary, which keeps every other writer away.
    nuv_v1_status st =
        nuv_nvl_hold_granted(nuv_nvl_at(n->place, n->prev_tmp), nullptr, &r->grants, n->target, who, copy);
    if (st != NUV_V1_OK) return st;
    *v = copy_target(r->f, job->h.length, copy, job->recover);
    if (v->kind == TARGET_FOREIGN) {
        if (who != nullptr) nuv_nvl_say_foreign(who, n->target);
        return NUV_V1_MALFORMED;
    }
    if (v->kind == TARGET_EMPTY) v->kind = job->recover != nullptr ? TARGET_DAMAGED : TARGET_NONE;
    // The copy is on the disk before the new file takes any room there:
    // putting the old file back must never depend on room still free.
    if ((v->kind == TARGET_GOOD || v->kind == TARGET_DAMAGED) && nuv_plat_temp_flush(copy) != NUV_V1_OK)
        v->kind = TARGET_UNCOPIED;
    return v->kind == TARGET_UNREADABLE || v->kind == TARGET_UNCOPIED ? NUV_V1_IO_ERROR : NUV_V1_OK;
}

// The save proper, run while the temporary is held. The replaced file, open
// since the save began, is read and copied before anything moves, and the
// new file is written and flushed, so that every failure up to the moves
// leaves all names as they were. Holds are taken in the order ".tmp",
// ".prev.tmp", so two saves cannot wait for each other.
static nuv_v1_status save_held(const save_names* n, nuv_nvl_replaced* r, nuv_plat_temp* fresh, save_job* job,
                               nuv_nvl_save_ctl* ctl) {
    nuv_plat_temp copy = {};
    target_view v = {TARGET_NONE, {}};
    const bool replaces = r->f != nullptr;
    nuv_v1_status st = replaces ? keep_replaced(n, r, job, &copy, &v, ctl->who) : NUV_V1_OK;
    // Let go of it before anything moves over it.
    nuv_nvl_close_replaced(r);
    if (st == NUV_V1_OK && job->recover != nullptr && v.kind == TARGET_NONE) st = NUV_V1_IO_ERROR;
    if (st != NUV_V1_OK) {
        // Nothing is replaced.
    } else if (job->recover != nullptr && v.kind == TARGET_GOOD) {
        job->how = NUV_NVL_FOUND_SOUND;
        job->h.learn_steps = v.header.learn_steps;
    } else if (ctl->unless_moved && v.kind == TARGET_GOOD && !matches(&v.header, &ctl->base)) {
        // A file another process saved since this one last had it is kept
        // when this one has nothing new to give.
        ctl->left = 1;
    } else {
        if (job->recover != nullptr) recovery_state(n, job);
        // Looked at again just before the moves, so that a new file never
        // takes the name only to be moved back.
        if (v.kind == TARGET_DAMAGED || v.kind == TARGET_GOOD)
            st = may_keep_at(n, v.kind == TARGET_DAMAGED ? n->damaged : n->prev, ctl->who);
        if (st == NUV_V1_OK && !write_new(fresh, &job->h, job->data)) {
            nuv_plat_note_error();
            st = NUV_V1_IO_ERROR;
        }
        if (st == NUV_V1_OK) st = nuv_plat_temp_flush(fresh);
        // What the file is and has once it takes the name: the pages file
        // beside it may grant no more, whatever stands at the name by then.
        if (st == NUV_V1_OK)
            ctl->has_grants = nuv_plat_grants_of(fresh->f, &ctl->grants) == NUV_V1_OK &&
                              nuv_plat_id_of(fresh->f, &ctl->id) == NUV_V1_OK;
        ctl->has_replaced = replaces;
        if (replaces) ctl->replaced = *nuv_nvl_gives(r);
        ctl->kept_origin = r->kept_origin;
        if (st == NUV_V1_OK && r->kept_origin && ctl->who != nullptr)
            nuv_nvl_say_about(ctl->who, "saves", n->target,
                              replaces ? " with the grants of the file its cells came from: another file took its "
                                         "place, which users may read who may not read that one"
                                       : " with the grants of the file its cells came from: its file is gone, and a "
                                         "new file there would let users read it who may not read that one");
        if (st == NUV_V1_OK) st = move_into_place(n, fresh, &copy, v.kind);
        if (st == NUV_V1_OK && v.kind == TARGET_DAMAGED) ctl->set_aside = 1;
    }
    nuv_plat_temp_close(&copy);
    return st;
}

// True when the save would write, move or remove the file open under
// spare (a model's), at the delta's name or one of its companions'.
static bool writes_spare(const save_names* n, uintptr_t spare) {
    const char* const names[] = {n->target, n->tmp, n->claim, n->prev, n->prev_tmp, n->damaged};
    for (const char* name : names) {
        if (nuv_plat_is_open_file(spare, nuv_nvl_at(n->place, name))) return true;
    }
    return false;
}

// Checks the arguments and names, opens the file the save replaces and
// takes the save's temporary.
static nuv_v1_status begin_save(const nuv_nvl_place* p, const void* data, uint64_t length, save_names* n,
                                nuv_nvl_save_ctl* ctl, nuv_nvl_replaced* r, nuv_plat_temp* fresh) {
    memset(fresh, 0, sizeof *fresh);
    r->f = nullptr;
    ctl->left = ctl->set_aside = ctl->spared = ctl->has_grants = ctl->has_replaced = 0;
    snprintf(ctl->name, sizeof ctl->name, "%s", p->name);
    if (p->name[0] == '\0' || data == nullptr || length == 0) return NUV_V1_INVALID_ARGUMENT;
    // Where no directory was found, every save fails, saying why.
    if (p->dir.handle == 0) {
        if (ctl->who != nullptr) nuv_nvl_say_why(ctl->who, "cannot write", p->name, p->cause);
        return NUV_V1_IO_ERROR;
    }
    nuv_v1_status st = name_save(p, n);
    if (st == NUV_V1_INVALID_ARGUMENT && ctl->who != nullptr) nuv_nvl_say_too_long(ctl->who, p->name, nullptr);
    if (st != NUV_V1_OK) return st;
    if (ctl->spare != 0 && writes_spare(n, ctl->spare)) {
        ctl->spared = 1;
        return NUV_V1_INVALID_ARGUMENT;
    }
    // The open of the target refuses what is no regular file there.
    st = may_keep_at(n, n->prev, ctl->who);
    return st == NUV_V1_OK ? nuv_nvl_hold_replacing(p, n->target, n->tmp, n->claim, ctl->who, ctl->origin, r, fresh)
                           : st;
}

nuv_v1_status nuv_nvl_save_at(const nuv_nvl_place* p, const void* data, uint64_t length, uint64_t learn_steps,
                              nuv_nvl_save_ctl* ctl) {
    nuv_nvl_save_ctl quiet = {};
    if (ctl == nullptr) ctl = &quiet;
    save_names n;
    nuv_nvl_replaced r;
    nuv_plat_temp fresh;
    const unsigned lines = nuv_nvl_write_begins();
    nuv_v1_status st = begin_save(p, data, length, &n, ctl, &r, &fresh);
    if (st == NUV_V1_OK) {
        save_job job = {{}, data, nullptr, NUV_NVL_FOUND_SOUND};
        fill_header(&job.h, data, length, learn_steps);
        st = save_held(&n, &r, &fresh, &job, ctl);
    }
    nuv_nvl_say_cause(st, lines, ctl->who, ctl->name);
    if (ctl->set_aside && ctl->who != nullptr) {
        char damaged[NUV_PATH_BYTES];
        nuv_nvl_companion_name(ctl->name, NUV_NVL_DAMAGED, damaged, sizeof damaged);
        nuv_line l;
        nuv_line_begin(&l, stderr);
        nuv_line_add(&l, "nuv: %s: damaged delta file '", ctl->who);
        nuv_line_add_text(&l, ctl->name);
        nuv_line_add(&l, "' rc=%d; kept as '", static_cast<int>(NUV_V1_MALFORMED));
        nuv_line_add_text(&l, damaged);
        nuv_line_add(&l, "'");
        nuv_line_end(&l);
    }
    nuv_plat_temp_close(&fresh);
    return st;
}

// One save finds its directory once: no step of it goes anywhere else,
// whatever links on the path change meanwhile.
nuv_v1_status nuv_nvl_save_with(const char* path, const void* data, uint64_t length, uint64_t learn_steps,
                                nuv_nvl_save_ctl* ctl) {
    nuv_nvl_save_ctl quiet = {};
    if (ctl == nullptr) ctl = &quiet;
    ctl->left = ctl->set_aside = ctl->spared = ctl->has_grants = ctl->has_replaced = 0;
    snprintf(ctl->name, sizeof ctl->name, "%s", path != nullptr ? path : "");
    if (path == nullptr || path[0] == '\0' || data == nullptr || length == 0) return NUV_V1_INVALID_ARGUMENT;
    nuv_nvl_place p;
    nuv_nvl_right why;
    nuv_v1_status st = nuv_nvl_find(path, &p, &why);
    if (st == NUV_V1_OK) st = nuv_nvl_check_room(path, &p, 0, &why);
    if (st == NUV_V1_OK) st = nuv_nvl_save_at(&p, data, length, learn_steps, ctl);
    else if (ctl->who != nullptr) nuv_nvl_say_unplaced(ctl->who, path, &p, &why);
    nuv_nvl_place_close(&p);
    return st;
}

nuv_v1_status nuv_nvl_save(const char* path, const void* data, uint64_t length, uint64_t learn_steps) {
    return nuv_nvl_save_with(path, data, length, learn_steps, nullptr);
}

nuv_v1_status nuv_nvl_set_aside(const nuv_nvl_place* p, void* out, uint64_t length, uint64_t* learn_steps,
                                nuv_nvl_save_ctl* ctl, nuv_nvl_recovery* how) {
    save_names n;
    nuv_nvl_replaced r;
    nuv_plat_temp fresh;
    const unsigned lines = nuv_nvl_write_begins();
    // Holding the save's temporary keeps every save of the path out.
    nuv_v1_status st = begin_save(p, out, length, &n, ctl, &r, &fresh);
    save_job job = {{}, out, static_cast<uint8_t*>(out), NUV_NVL_FOUND_SOUND};
    job.h.length = length;
    if (st == NUV_V1_OK) st = save_held(&n, &r, &fresh, &job, ctl);
    nuv_nvl_say_cause(st, lines, ctl->who, ctl->name);
    nuv_plat_temp_close(&fresh);
    *how = job.how;
    if (st == NUV_V1_OK && learn_steps != nullptr) *learn_steps = job.h.learn_steps;
    return st;
}

void nuv_nvl_say_foreign(const char* who, const char* path) {
    nuv_nvl_say_about(who, "will not replace", path,
              ": it is no delta file (it does not begin with NVL1); move it away or name another delta file");
}

int nuv_nvl_foreign(const nuv_nvl_place* p) {
    uint8_t head[sizeof NVL_MAGIC];
    FILE* f = open_at(p, p->name);
    if (f == nullptr) return 0;
    const size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    return n != 0 && !begins_as_delta(head, n);
}
