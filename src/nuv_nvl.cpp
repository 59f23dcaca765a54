// The delta file and the pages side file: the learned cells saved so that the
// name always holds a complete file and its backup only ever a good one,
// their checked load, file sizes, the generated pages that grow beside the
// delta and are trimmed to their tail, and whole small files replaced in one
// step; beneath them the held temporaries, the waits for other holders, the
// one open of a file that a write replaces (the proof that this user may
// write it, and the source of its bytes and grants), and links followed only
// where another user cannot have planted them.
#include "nuv/nuv_nvl.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "nuv/nuv_text.h"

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

// ---- What a save says ----

// Kept out of line, so that its line buffer takes room in no caller's frame,
// however many lines a caller may say.
[[gnu::noinline]] static void say_about(const char* who, const char* what, const char* path, const char* after) {
    nuv_line l;
    nuv_line_begin(&l, stderr);
    nuv_line_add(&l, "nuv: %s: %s '", who, what);
    nuv_line_add_text(&l, path);
    nuv_line_add(&l, "'%s", after);
    nuv_line_end(&l);
}

// Why a new file cannot have the grants of the file it replaces, as the
// saves and the checks at the start say it.
static const char NO_GROUP[] = ": this user is not a member of its group, whose members' access to it would change";
static const char NO_OWNER[] = ": its owner cannot be given the new file, and would lose their access to it";

const char* nuv_nvl_remedy(nuv_nvl_closed why) {
    switch (why) {
    case NUV_NVL_READ_ONLY: return "run this as a user who may write both";
    case NUV_NVL_GROUP_WOULD_CHANGE: return "run this as a member of that group";
    case NUV_NVL_OWNER_WOULD_LOSE: return "run this as its owner";
    case NUV_NVL_NAME_TOO_LONG: return "give it a shorter name";
    default: return nullptr;
    }
}

// The longest name whose companions all fit in NUV_PATH_BYTES: those a
// delta file's saves form, or those a pages file's trim forms.
static size_t longest_name(int pages) {
    const size_t claim = strlen(SUFFIXES[NUV_NVL_CLAIM]);
    if (pages) return NUV_PATH_BYTES - 1 - strlen(SUFFIXES[NUV_NVL_PRUNE_TMP]) - claim;
    size_t beside = strlen(SUFFIXES[NUV_NVL_TMP]) + claim;
    for (nuv_nvl_companion c : {NUV_NVL_PREV, NUV_NVL_PREV_TMP, NUV_NVL_DAMAGED}) {
        if (strlen(SUFFIXES[c]) > beside) beside = strlen(SUFFIXES[c]);
    }
    return NUV_PATH_BYTES - 1 - beside;
}

void nuv_nvl_why_closed(nuv_nvl_closed why, int pages, char* out, size_t size) {
    const char* text = why == NUV_NVL_GROUP_WOULD_CHANGE ? NO_GROUP
                       : why == NUV_NVL_OWNER_WOULD_LOSE ? NO_OWNER
                       : why == NUV_NVL_NAME_TOO_LONG
                           ? ": its name, with its links followed, is too long for the names formed beside it"
                           : ": this user may only read it, or may not write its directory";
    if (why == NUV_NVL_NAME_TOO_LONG) snprintf(out, size, "%s (at most %zu bytes)", text, longest_name(pages));
    else snprintf(out, size, "%s", text);
}

// "nuv: <who>: will not write '<path>': its name ... is too long ...".
static void say_too_long(const char* who, const char* path, int pages) {
    char why[NUV_NVL_WHY_BYTES], after[2 * NUV_NVL_WHY_BYTES];
    nuv_nvl_why_closed(NUV_NVL_NAME_TOO_LONG, pages, why, sizeof why);
    snprintf(after, sizeof after, "%s; %s", why, nuv_nvl_remedy(NUV_NVL_NAME_TOO_LONG));
    say_about(who, "will not write", path, after);
}

// ---- Holding a temporary ----

// How long a writer waits for another process's temporary; when it says that
// it waits.
static const uint64_t HOLD_WAIT_MS = 30000;
static const uint64_t HOLD_NOTICE_MS = 1000;

// Takes the temporary at path, with the grants g (NULL: a first file's),
// waiting while another process holds it; claim is its claim, or NULL for
// one held under another temporary that keeps its other writers away. A
// leftover that this user cannot test is waited on as a held one: it may be
// another user's save, made a moment ago and not yet given the grants that
// let this user test it. A wait of a second or more is said once on
// standard error, and so is giving up, when the caller has a name for those
// lines. Grants that cannot be given leave t->access saying why, for the
// caller to say.
static nuv_v1_status hold_temporary(const char* path, const char* claim, const nuv_plat_grants* g, const char* who,
                                    nuv_plat_temp* t) {
    nuv_plat_wait wait = nuv_plat_wait_begin();
    bool said = false;
    for (;;) {
        const nuv_plat_try got = nuv_plat_temp_try_open(path, claim, g, t);
        if (got == NUV_PLAT_HELD) return NUV_V1_OK;
        if (got != NUV_PLAT_BUSY && got != NUV_PLAT_UNJUDGED) {
            if (who == nullptr) return NUV_V1_IO_ERROR;
            if (got == NUV_PLAT_NO_LOCK) say_about(who, "cannot hold", path, ": its file system refused the lock");
            if (got == NUV_PLAT_CLOSED)
                say_about(who, "cannot make", path,
                          ": this user may not write its directory; run this as a user who may");
            if (got == NUV_PLAT_FOREIGN)
                say_about(who, "will not use", path,
                          ", which no save made: it is not a regular file, or it has a second name; move it away");
            return NUV_V1_IO_ERROR;
        }
        const uint64_t waited = nuv_plat_waited_ms(&wait);
        if (waited >= HOLD_WAIT_MS) {
            if (who == nullptr) return NUV_V1_IO_ERROR;
            if (got == NUV_PLAT_UNJUDGED)
                say_about(who, "cannot tell whether another process holds", path,
                          ": this user may not open it for writing; remove it once no save runs");
            else
                say_about(who, "gave up waiting for", path, ", held by another process for 30 s");
            return NUV_V1_IO_ERROR;
        }
        if (!said && waited >= HOLD_NOTICE_MS && who != nullptr) {
            say_about(who, "waiting for", path, ", held by another process");
            said = true;
        }
        nuv_plat_wait_pause(&wait);
    }
}

// Grants that a new file cannot be given without a change in who may use it.
static bool cannot_keep(nuv_plat_access a) {
    return a == NUV_PLAT_ACCESS_NO_GROUP || a == NUV_PLAT_ACCESS_NO_OWNER || a == NUV_PLAT_ACCESS_NO_LIST;
}

// Says why a new file could not be given the grants of the file it
// replaces (like), whose users would otherwise lose or gain access by the
// move; the write then fails.
static nuv_v1_status granted(nuv_plat_access a, const char* like, const char* who) {
    char why[2 * NUV_NVL_WHY_BYTES] = "";
    if (a == NUV_PLAT_ACCESS_NO_GROUP)
        snprintf(why, sizeof why, "%s; %s", NO_GROUP, nuv_nvl_remedy(NUV_NVL_GROUP_WOULD_CHANGE));
    if (a == NUV_PLAT_ACCESS_NO_OWNER)
        snprintf(why, sizeof why, "%s; %s", NO_OWNER, nuv_nvl_remedy(NUV_NVL_OWNER_WOULD_LOSE));
    if (a == NUV_PLAT_ACCESS_NO_LIST)
        snprintf(why, sizeof why, ": its access list cannot be given to the new file, whose named users and groups "
                                  "would lose their access to it; save it where its list can be kept, or remove "
                                  "the list (setfacl -b)");
    if (why[0] != '\0' && who != nullptr) say_about(who, "will not replace", like, why);
    return a == NUV_PLAT_ACCESS_KEPT ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// The name a write through path lands on, its links followed. A link that
// another user planted in a shared directory is refused, and said when the
// caller has a name for the line.
static nuv_v1_status follow_for_writing(const char* path, char* out, size_t out_size, const char* who) {
    int planted = 0;
    nuv_v1_status st = nuv_plat_final_name(path, out, out_size, &planted);
    if (planted && who != nullptr)
        say_about(who, "will not follow", out, ", a link that another user made in a shared directory");
    return st;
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

// A stream that is NULL was not opened.
static nuv_v1_status load_from(FILE* f, void* out, uint64_t length, uint64_t* learn_steps) {
    if (f == nullptr) return NUV_V1_IO_ERROR;
    uint64_t steps = 0;
    nuv_v1_status st = read_checked(f, out, length, &steps);
    fclose(f);
    if (st == NUV_V1_OK && learn_steps != nullptr) *learn_steps = steps;
    return st;
}

// The file at path, its links followed as a save follows them and no
// further, so that what is read is what a save replaces: a link that
// another user planted is not followed, nor one that appears meanwhile.
// NULL when it cannot be opened; *st says why (1: a name too long).
static FILE* open_as_saved(const char* path, nuv_v1_status* st) {
    char name[NUV_PATH_BYTES];
    *st = nuv_plat_final_name(path, name, sizeof name, nullptr);
    FILE* f = *st == NUV_V1_OK ? nuv_plat_open_read_own(name) : nullptr;
    if (*st == NUV_V1_OK && f == nullptr) *st = NUV_V1_IO_ERROR;
    return f;
}

nuv_v1_status nuv_nvl_load(const char* path, void* out, uint64_t length, uint64_t* learn_steps) {
    if (path == nullptr || path[0] == '\0' || out == nullptr || length == 0)
        return NUV_V1_INVALID_ARGUMENT;
    nuv_v1_status st = NUV_V1_OK;
    FILE* f = open_as_saved(path, &st);
    return f != nullptr ? load_from(f, out, length, learn_steps) : st;
}

// The backup is the program's own file: a link in its place, which another
// user may have put there, is never read.
nuv_v1_status nuv_nvl_load_backup(const char* name, void* out, uint64_t length, uint64_t* learn_steps) {
    char prev[NUV_PATH_BYTES];
    nuv_v1_status st = out == nullptr || length == 0 ? NUV_V1_INVALID_ARGUMENT
                                                     : nuv_nvl_companion_name(name, NUV_NVL_PREV, prev, sizeof prev);
    if (st == NUV_V1_OK) st = load_from(nuv_plat_open_read_own(prev), out, length, learn_steps);
    if (st != NUV_V1_OK && out != nullptr) memset(out, 0, length);
    if (st != NUV_V1_OK && learn_steps != nullptr) *learn_steps = 0;
    return st;
}

// ---- The file a write replaces ----

// Opened once, for the whole of one replacement: the open proves that this
// user may write the file, and is the one source of its grants and of the
// bytes kept, so that a name swapped meanwhile is never read.
struct replaced_file {
    FILE* f;   // NULL: there is no file to replace
    nuv_plat_grants grants;
};

static nuv_v1_status open_replaced(const char* name, const char* who, replaced_file* r) {
    switch (nuv_plat_open_replaced(name, &r->f)) {
    case NUV_PLAT_FOUND_OPEN:
        if (nuv_plat_grants_of(r->f, &r->grants) == NUV_V1_OK) return NUV_V1_OK;
        fclose(r->f);
        r->f = nullptr;
        return NUV_V1_IO_ERROR;
    case NUV_PLAT_FOUND_MISSING:
        return NUV_V1_OK;
    case NUV_PLAT_FOUND_READ_ONLY:
        if (who != nullptr)
            say_about(who, "will not replace", name, ": this user may not write it; run this as a user who may");
        return NUV_V1_IO_ERROR;
    default:
        return NUV_V1_IO_ERROR;
    }
}

static void close_replaced(replaced_file* r) {
    if (r->f != nullptr) fclose(r->f);
    r->f = nullptr;
}

// What the file that replaces r is to grant: r's grants, or a first file's
// where there is none.
static const nuv_plat_grants* grants_for(const replaced_file* r) {
    return r->f != nullptr ? &r->grants : nullptr;
}

// Takes the temporary that replaces r (the file at name), born with r's
// grants, and says why when they cannot be given.
static nuv_v1_status hold_granted(const char* tmp, const char* claim, const replaced_file* r, const char* name,
                                  const char* who, nuv_plat_temp* t) {
    nuv_v1_status st = hold_temporary(tmp, claim, grants_for(r), who, t);
    if (st != NUV_V1_OK) granted(t->access, name, who);
    return st;
}

// Opens the file at name that a write replaces, and takes its temporary at
// tmp, which has the file's grants from the moment it has its name. Should
// another process have replaced or made the file between the two, it is
// opened again, and the held temporary given its grants anew. Where an open
// file would keep the writer that holds the temporary from replacing it, it
// is opened only once the temporary is held, and the grants given then.
static nuv_v1_status hold_replacing(const char* name, const char* tmp, const char* claim, const char* who,
                                    replaced_file* r, nuv_plat_temp* t) {
    const bool open_first = !nuv_plat_open_blocks_replace();
    nuv_v1_status st = open_first ? open_replaced(name, who, r) : NUV_V1_OK;
    if (st == NUV_V1_OK) st = hold_granted(tmp, claim, r, name, who, t);
    if (st == NUV_V1_OK && !(open_first && nuv_plat_names_stream(name, r->f))) {
        close_replaced(r);
        st = open_replaced(name, who, r);
        if (st == NUV_V1_OK) st = granted(nuv_plat_temp_grant(t, grants_for(r)), name, who);
    }
    if (st != NUV_V1_OK) close_replaced(r);
    return st;
}

// ---- Saving ----

// Every name one save of a delta file uses, beside the file its path leads to.
struct save_names {
    char target[NUV_PATH_BYTES];
    char tmp[NUV_PATH_BYTES];
    char claim[NUV_PATH_BYTES];
    char prev[NUV_PATH_BYTES];
    char prev_tmp[NUV_PATH_BYTES];
    char damaged[NUV_PATH_BYTES];
};

// The companions of name that a save writes: NUV_V1_INVALID_ARGUMENT when
// one would not fit whole.
static nuv_v1_status name_companions(const char* name, save_names* n) {
    nuv_v1_status st = nuv_nvl_companion_name(name, NUV_NVL_TMP, n->tmp, sizeof n->tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(n->tmp, NUV_NVL_CLAIM, n->claim, sizeof n->claim);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(name, NUV_NVL_PREV, n->prev, sizeof n->prev);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(name, NUV_NVL_PREV_TMP, n->prev_tmp, sizeof n->prev_tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(name, NUV_NVL_DAMAGED, n->damaged, sizeof n->damaged);
    return st;
}

// NUV_V1_INVALID_ARGUMENT when a companion of the given path or of the file
// it leads to would not fit whole (said under who); NUV_V1_IO_ERROR when its
// links cannot or may not be followed.
static nuv_v1_status name_save(const char* path, const char* who, save_names* n) {
    // The path as given is checked too, so that a name too long is refused
    // whether or not it is a link.
    nuv_v1_status st = name_companions(path, n);
    if (st == NUV_V1_OK) st = follow_for_writing(path, n->target, sizeof n->target, who);
    if (st == NUV_V1_OK) st = name_companions(n->target, n);
    if (st == NUV_V1_INVALID_ARGUMENT && who != nullptr) say_too_long(who, path, 0);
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
static uint8_t* new_piece(void) {
    return static_cast<uint8_t*>(malloc(NUV_NVL_COPY_PIECE));
}

// Reads the whole target once from its open stream, copying every byte into
// the held temporary and checking it on the way as a load of length cells
// checks it: only what was read is judged, and what is kept is exactly what
// was judged. cells (may be NULL) receives the payload as it is read.
static target_view copy_target(FILE* in, uint64_t length, nuv_plat_temp* copy, uint8_t* cells) {
    target_view v = {TARGET_UNREADABLE, {}};
    uint8_t* const head = reinterpret_cast<uint8_t*>(&v.header);
    uint8_t* const piece = new_piece();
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
        written = written && fwrite(piece, 1, got, copy->f) == got;
        at += got;
    }
    free(piece);
    if (ferror(in)) return v;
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
// followed. A directory, a FIFO or a device there (or a link to one) is
// never replaced: the save stops, and says so.
static nuv_v1_status may_keep_at(const char* name, const char* who) {
    if (nuv_plat_kind_of(name) != NUV_PLAT_OTHER) return NUV_V1_OK;
    if (who != nullptr) say_about(who, "will not replace", name, ": it is no regular file; move it away");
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
    const bool from_backup = nuv_nvl_load_backup(n->target, job->recover, job->h.length, &steps) == NUV_V1_OK;
    job->how = from_backup ? NUV_NVL_FROM_BACKUP : NUV_NVL_FROM_ZERO;
    fill_header(&job->h, job->recover, job->h.length, steps);
    job->data = job->recover;
}

// Reads and keeps the replaced file, opened once: its copy is held as
// ".prev.tmp", given the same grants, filled and flushed.
static nuv_v1_status keep_replaced(const save_names* n, replaced_file* r, save_job* job, nuv_plat_temp* copy,
                                   target_view* v, const char* who) {
    // Held under the save's own temporary, which keeps every other writer away.
    nuv_v1_status st = hold_granted(n->prev_tmp, nullptr, r, n->target, who, copy);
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
static nuv_v1_status save_held(const save_names* n, replaced_file* r, nuv_plat_temp* fresh, save_job* job,
                               nuv_nvl_save_ctl* ctl) {
    nuv_plat_temp copy = {};
    target_view v = {TARGET_NONE, {}};
    nuv_v1_status st = r->f != nullptr ? keep_replaced(n, r, job, &copy, &v, ctl->who) : NUV_V1_OK;
    // Let go of it before anything moves over it.
    close_replaced(r);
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
        if (v.kind == TARGET_DAMAGED) st = may_keep_at(n->damaged, ctl->who);
        if (st == NUV_V1_OK && !(write_new(fresh, &job->h, job->data) && nuv_plat_temp_flush(fresh) == NUV_V1_OK))
            st = NUV_V1_IO_ERROR;
        if (st == NUV_V1_OK) st = move_into_place(n, fresh, &copy, v.kind);
        if (st == NUV_V1_OK && v.kind == TARGET_DAMAGED) ctl->set_aside = 1;
    }
    nuv_plat_temp_close(&copy);
    return st;
}

// Checks the arguments and names, opens the file the save replaces and
// takes the save's temporary.
static nuv_v1_status begin_save(const char* path, const void* data, uint64_t length, save_names* n,
                                nuv_nvl_save_ctl* ctl, replaced_file* r, nuv_plat_temp* fresh) {
    memset(fresh, 0, sizeof *fresh);
    r->f = nullptr;
    ctl->left = ctl->set_aside = 0;
    if (path == nullptr || path[0] == '\0' || data == nullptr || length == 0) return NUV_V1_INVALID_ARGUMENT;
    nuv_v1_status st = name_save(path, ctl->who, n);
    if (st != NUV_V1_OK) return st;
    snprintf(ctl->name, sizeof ctl->name, "%s", n->target);
    // The open of the target refuses what is no regular file there.
    st = may_keep_at(n->prev, ctl->who);
    return st == NUV_V1_OK ? hold_replacing(n->target, n->tmp, n->claim, ctl->who, r, fresh) : st;
}

nuv_v1_status nuv_nvl_save_with(const char* path, const void* data, uint64_t length, uint64_t learn_steps,
                                nuv_nvl_save_ctl* ctl) {
    nuv_nvl_save_ctl quiet = {};
    if (ctl == nullptr) ctl = &quiet;
    save_names n;
    replaced_file r;
    nuv_plat_temp fresh;
    nuv_v1_status st = begin_save(path, data, length, &n, ctl, &r, &fresh);
    if (st == NUV_V1_OK) {
        save_job job = {{}, data, nullptr, NUV_NVL_FOUND_SOUND};
        fill_header(&job.h, data, length, learn_steps);
        st = save_held(&n, &r, &fresh, &job, ctl);
    }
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

nuv_v1_status nuv_nvl_save(const char* path, const void* data, uint64_t length, uint64_t learn_steps) {
    return nuv_nvl_save_with(path, data, length, learn_steps, nullptr);
}

int nuv_nvl_save_writes_open_file(const char* path, uintptr_t file_handle) {
    save_names n;
    if (path == nullptr || path[0] == '\0' || name_save(path, nullptr, &n) != NUV_V1_OK) return 0;
    const char* const names[] = {n.target, n.tmp, n.claim, n.prev, n.prev_tmp, n.damaged};
    for (const char* name : names) {
        if (nuv_plat_is_open_file(file_handle, name)) return 1;
    }
    return 0;
}

nuv_v1_status nuv_nvl_set_aside(const char* path, void* out, uint64_t length, uint64_t* learn_steps,
                                nuv_nvl_save_ctl* ctl, nuv_nvl_recovery* how) {
    save_names n;
    replaced_file r;
    nuv_plat_temp fresh;
    // Holding the save's temporary keeps every save of the path out.
    nuv_v1_status st = begin_save(path, out, length, &n, ctl, &r, &fresh);
    save_job job = {{}, out, static_cast<uint8_t*>(out), NUV_NVL_FOUND_SOUND};
    job.h.length = length;
    if (st == NUV_V1_OK) st = save_held(&n, &r, &fresh, &job, ctl);
    nuv_plat_temp_close(&fresh);
    *how = job.how;
    if (st == NUV_V1_OK && learn_steps != nullptr) *learn_steps = job.h.learn_steps;
    return st;
}

// ---- Pages ----

// The generator's bytes, chunk by chunk, into the open stream; false at the
// first chunk that is not written whole.
static bool write_pages(FILE* f, const uint8_t* src, uint64_t source_length, uint64_t seed, uint64_t total) {
    uint64_t h = seed ^ NUV_HASH_START;
    uint8_t chunk[NUV_NVL_PAGES_CHUNK];
    for (uint64_t w = 0; w < total;) {
        uint64_t n = total - w < sizeof chunk ? total - w : sizeof chunk;
        for (uint64_t i = 0; i < n; i++) {
            h = nuv_hash64_step(h, src[(w + i + seed) % source_length]);
            chunk[i] = static_cast<uint8_t>(h >> 32);
        }
        if (fwrite(chunk, 1, n, f) != n) return false;
        w += n;
    }
    return true;
}

// An append that fails is taken back: the file is cut to the length it had,
// or removed when the append made it, so that a failed checkpoint changes
// no byte of it and leaves the room it found. *undo tells how that went
// (NUV_NVL_UNDO_*). A file it makes is given grants (a first file's for
// NULL) before its first byte; one it cannot give them fails the append,
// said under who, naming the file they come from (like).
static nuv_v1_status append_pages(const char* path, const nuv_plat_grants* grants, const char* like,
                                  const char* who, const void* source, uint64_t source_length, uint64_t seed,
                                  uint64_t total, int* undo) {
    *undo = NUV_NVL_UNDO_NONE;
    if (path == nullptr || path[0] == '\0' || source == nullptr || source_length == 0 || total == 0)
        return NUV_V1_INVALID_ARGUMENT;
    int made = 0;
    nuv_plat_access access = NUV_PLAT_ACCESS_KEPT;
    FILE* f = nuv_plat_open_append(path, grants, &made, &access);
    if (f == nullptr) {
        granted(access, like, who);
        return NUV_V1_IO_ERROR;
    }
    uint64_t before = 0;
    // Unbuffered, each chunk is one write, and nothing held back can reach
    // the file after it was cut.
    bool appended = setvbuf(f, nullptr, _IONBF, 0) == 0 && nuv_plat_stream_size(f, &before) == NUV_V1_OK;
    if (appended) {
        appended = write_pages(f, static_cast<const uint8_t*>(source), source_length, seed, total);
        if (!appended) *undo = nuv_plat_cut_stream(f, before) == NUV_V1_OK ? NUV_NVL_UNDO_DONE : NUV_NVL_UNDO_FAILED;
    }
    // A file system may report a lost write only at the close.
    if (fclose(f) != 0 && appended) {
        appended = false;
        *undo = NUV_NVL_UNDO_FAILED;
    }
    if (appended) return NUV_V1_OK;
    if (made) *undo = nuv_plat_remove(path) == NUV_V1_OK ? NUV_NVL_UNDO_REMOVED : NUV_NVL_UNDO_FAILED;
    return NUV_V1_IO_ERROR;
}

nuv_v1_status nuv_nvl_pages_append(const char* path, const void* source, uint64_t source_length,
                                   uint64_t seed, uint64_t total) {
    int undo = 0;
    return append_pages(path, nullptr, path, nullptr, source, source_length, seed, total, &undo);
}

// The grants a pages file keeps: its own, opened as a trim replaces it, or,
// while there is none, those of the delta file beside it (a first file's
// when that cannot be read either).
static nuv_v1_status pages_grants(nuv_nvl_pages_hold* h, const char* delta, const char* who) {
    if (h->pages != nullptr) fclose(h->pages);
    h->pages = nullptr;
    replaced_file r = {};
    nuv_v1_status st = open_replaced(h->path, who, &r);
    if (st != NUV_V1_OK) return st;
    h->pages = r.f;
    h->grants = r.grants;
    h->grants_from = h->path;
    h->has_grants = r.f != nullptr;
    FILE* d = r.f == nullptr && delta != nullptr ? nuv_plat_open_read(delta) : nullptr;
    if (d != nullptr) {
        h->has_grants = nuv_plat_grants_of(d, &h->grants) == NUV_V1_OK;
        h->grants_from = delta;
        fclose(d);
    }
    return NUV_V1_OK;
}

nuv_v1_status nuv_nvl_pages_take(const char* path, const char* delta, const char* who, nuv_nvl_pages_hold* h) {
    memset(h, 0, sizeof *h);
    h->access = NUV_PLAT_ACCESS_FAILED;
    if (path == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    // A pages file behind a link stays one: the trimmed copy replaces the
    // file the link leads to, and every spelling shares one hold.
    nuv_v1_status st = follow_for_writing(path, h->path, sizeof h->path, who);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(h->path, NUV_NVL_PRUNE_TMP, h->tmp, sizeof h->tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(h->tmp, NUV_NVL_CLAIM, h->claim, sizeof h->claim);
    if (st == NUV_V1_INVALID_ARGUMENT && who != nullptr) say_too_long(who, path, 1);
    // Opened before the hold where an open file keeps nobody from replacing
    // it, as a save opens the file it replaces.
    const bool open_first = !nuv_plat_open_blocks_replace();
    if (st == NUV_V1_OK && open_first) st = pages_grants(h, delta, who);
    // The hold has the files' grants from the moment it has its name, so
    // that one left behind belongs to whom the files do. It becomes the
    // trimmed file only through a trim, which asks later what came of them:
    // where they cannot be given, it holds as a first file.
    if (st == NUV_V1_OK) st = hold_temporary(h->tmp, h->claim, h->has_grants ? &h->grants : nullptr, who, &h->t);
    h->access = h->t.access;
    if (st != NUV_V1_OK && cannot_keep(h->access)) st = hold_temporary(h->tmp, h->claim, nullptr, who, &h->t);
    // Another process may have trimmed or made the file meanwhile.
    if (st == NUV_V1_OK && !(open_first && nuv_plat_names_stream(h->path, h->pages))) {
        st = pages_grants(h, delta, who);
        if (st == NUV_V1_OK) h->access = nuv_plat_temp_grant(&h->t, h->has_grants ? &h->grants : nullptr);
    }
    return st;
}

void nuv_nvl_pages_release(nuv_nvl_pages_hold* h) {
    if (h->pages != nullptr) fclose(h->pages);
    h->pages = nullptr;
    nuv_plat_temp_close(&h->t);
}

nuv_v1_status nuv_nvl_pages_append_held(nuv_nvl_pages_hold* h, const char* who, const void* source,
                                        uint64_t source_length, uint64_t seed, uint64_t total) {
    return append_pages(h->path, h->has_grants ? &h->grants : nullptr, h->grants_from, who, source, source_length,
                        seed, total, &h->undo);
}

// Copies the last keep bytes of the open pages file, size bytes long, into
// the open temporary.
static nuv_v1_status copy_tail(FILE* in, nuv_plat_temp* t, uint64_t size, uint64_t keep) {
    uint8_t* const piece = new_piece();
    nuv_v1_status st = piece != nullptr ? nuv_plat_seek_stream(in, size - keep) : NUV_V1_IO_ERROR;
    for (uint64_t r = keep; st == NUV_V1_OK && r != 0;) {
        size_t want = r < NUV_NVL_COPY_PIECE ? static_cast<size_t>(r) : NUV_NVL_COPY_PIECE;
        size_t got = fread(piece, 1, want, in);
        if (got == 0) break;
        if (fwrite(piece, 1, got, t->f) != got) st = NUV_V1_IO_ERROR;
        r -= got;
    }
    free(piece);
    // A read error would leave a short copy that must not replace the file.
    return ferror(in) ? NUV_V1_IO_ERROR : st;
}

nuv_v1_status nuv_nvl_pages_prune_held(nuv_nvl_pages_hold* h, const char* who, uint64_t keep) {
    uint64_t size = 0;
    if (h->pages == nullptr) return NUV_V1_OK;
    if (nuv_plat_stream_size(h->pages, &size) != NUV_V1_OK) return NUV_V1_IO_ERROR;
    if (keep >= size) return NUV_V1_OK;
    // The trimmed file grants what the whole one granted, from its first
    // byte: the hold was given that when it was taken.
    nuv_v1_status st = granted(h->access, h->grants_from, who);
    if (st == NUV_V1_OK) st = copy_tail(h->pages, &h->t, size, keep);
    // The trimmed copy takes the name in one step: the pages file is never
    // missing, and a failed move leaves it as it was.
    if (st != NUV_V1_OK) return st;
    fclose(h->pages);
    h->pages = nullptr;
    return nuv_plat_temp_move(&h->t, h->path);
}

nuv_v1_status nuv_nvl_pages_prune(const char* path, uint64_t keep) {
    if (path == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    if (keep >= nuv_nvl_file_size(path)) return NUV_V1_OK;
    // Another prune may have trimmed the file while this one waited; the
    // held prune measures it again.
    nuv_nvl_pages_hold h;
    nuv_v1_status st = nuv_nvl_pages_take(path, nullptr, nullptr, &h);
    if (st == NUV_V1_OK) st = nuv_nvl_pages_prune_held(&h, nullptr, keep);
    nuv_nvl_pages_release(&h);
    return st;
}

// ---- Whole files ----

nuv_v1_status nuv_nvl_stage(const char* path, const void* bytes, uint64_t size, const char* who,
                            nuv_nvl_staged* s) {
    memset(s, 0, sizeof *s);
    if (path == nullptr || path[0] == '\0' || bytes == nullptr) return NUV_V1_INVALID_ARGUMENT;
    nuv_v1_status st = follow_for_writing(path, s->name, sizeof s->name, who);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(s->name, NUV_NVL_TMP, s->tmp, sizeof s->tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(s->tmp, NUV_NVL_CLAIM, s->claim, sizeof s->claim);
    if (st == NUV_V1_INVALID_ARGUMENT && who != nullptr) say_too_long(who, path, 0);
    if (st != NUV_V1_OK) return st;
    // It grants what the file it replaces granted, from its first moment,
    // and is written only where this user may write that file; a directory,
    // a FIFO or a device under the name is never opened or replaced.
    replaced_file r = {};
    st = hold_replacing(s->name, s->tmp, s->claim, who, &r, &s->t);
    close_replaced(&r);
    if (st != NUV_V1_OK) return st;
    const bool written = fwrite(bytes, 1, size, s->t.f) == size && nuv_plat_temp_flush(&s->t) == NUV_V1_OK;
    return written ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

nuv_v1_status nuv_nvl_stage_commit(nuv_nvl_staged* s) {
    return nuv_plat_temp_move(&s->t, s->name);
}

void nuv_nvl_stage_release(nuv_nvl_staged* s) {
    nuv_plat_temp_close(&s->t);
}

// True when the name and every name formed beside it fit.
static bool room_beside(const char* name, int pages) {
    return strlen(name) <= longest_name(pages);
}

nuv_v1_status nuv_nvl_check_writable(const char* path, int pages, nuv_nvl_right* r) {
    r->why = NUV_NVL_WRITABLE;
    r->link[0] = '\0';
    char name[NUV_PATH_BYTES];
    int planted = 0;
    nuv_v1_status st = path != nullptr && path[0] != '\0' ? nuv_plat_final_name(path, name, sizeof name, &planted)
                                                          : NUV_V1_INVALID_ARGUMENT;
    if (planted) {
        r->why = NUV_NVL_PLANTED;
        snprintf(r->link, sizeof r->link, "%s", name);
        return NUV_V1_IO_ERROR;
    }
    // The path as given too, as a save checks it.
    if (st == NUV_V1_INVALID_ARGUMENT || (st == NUV_V1_OK && !(room_beside(path, pages) && room_beside(name, pages)))) {
        r->why = NUV_NVL_NAME_TOO_LONG;
        return NUV_V1_INVALID_ARGUMENT;
    }
    if (st != NUV_V1_OK) return st;
    switch (nuv_plat_may_replace(name)) {
    case NUV_PLAT_MAY_ONLY_READ: r->why = NUV_NVL_READ_ONLY; return NUV_V1_IO_ERROR;
    case NUV_PLAT_GROUP_WOULD_CHANGE: r->why = NUV_NVL_GROUP_WOULD_CHANGE; return NUV_V1_IO_ERROR;
    case NUV_PLAT_OWNER_WOULD_LOSE: r->why = NUV_NVL_OWNER_WOULD_LOSE; return NUV_V1_IO_ERROR;
    default: return NUV_V1_OK;
    }
}

void nuv_nvl_say_foreign(const char* who, const char* path) {
    say_about(who, "will not replace", path,
              ": it is no delta file (it does not begin with NVL1); move it away or name another delta file");
}

int nuv_nvl_foreign(const char* path) {
    uint8_t head[sizeof NVL_MAGIC];
    nuv_v1_status st = NUV_V1_OK;
    FILE* f = open_as_saved(path, &st);
    if (f == nullptr) return 0;
    const size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    return n != 0 && !begins_as_delta(head, n);
}
