// Writing beside other processes and users: the lines a write says, the
// temporaries held while other holders are waited for, the one open of a
// file that a write replaces (the proof that this user may write it, and
// the source of its bytes and grants), links followed for a write only
// where another user cannot have planted them, whole small files replaced
// in one step, and the check at a command's start of whether this user may
// learn into a file at all.
#include <cstdio>
#include <cstring>

#include "nuv/nuv_text.h"
#include "nuv_nvl_internal.h"

// ---- What a save says ----

// Lines said on this thread, so that a write that failed without a line of
// its own says why once.
static thread_local unsigned lines_said = 0;

unsigned nuv_nvl_write_begins(void) {
    nuv_plat_forget_error();
    return lines_said;
}

// Kept out of line, so that its line buffer takes room in no caller's frame,
// however many lines a caller may say.
[[gnu::noinline]] void nuv_nvl_say_about(const char* who, const char* what, const char* path, const char* after) {
    nuv_line l;
    nuv_line_begin(&l, stderr);
    nuv_line_add(&l, "nuv: %s: %s '", who, what);
    nuv_line_add_text(&l, path);
    nuv_line_add(&l, "'%s", after);
    nuv_line_end(&l);
    lines_said++;
}

// What the platform noted of a failed call, and what to do, by cause.
static const char* const CAUSE_WORDS[] = {
    ": the system refused the write without a reason this program knows; look at the file and its directory",
    ": a directory on its path does not exist; create it, or name a file in a directory that exists",
    ": a part of its path is no directory; name a file in a directory",
    ": no space is left on its device; free some space and run it again",
    ": this user's disk quota is used up; free some space and run it again",
    ": its file system is read-only; name a file on a writable one",
    ": the system refused this user; run this as a user who may write it",
    ": its device reported an input/output error; check the device",
    (": it would pass the largest file this process or its file system allows; raise the limit (ulimit -f) or "
     "free some room"),
    ": its name is too long for its file system; give it a shorter name",
    ": the links on its path lead round in a loop; mend them",
    ": the system is out of memory; run it again later",
    ": too many files are open; run it again later",
    ": it is a directory; name a file in it, or another file",
    ": it changed while it was being opened; run this again",
    ": the directory this command worked in was removed; create it again, or name a file in a directory that exists",
};
static const nuv_plat_cause LAST_CAUSE = NUV_PLAT_CAUSE_DIR_REMOVED;
static_assert(sizeof CAUSE_WORDS / sizeof CAUSE_WORDS[0] == LAST_CAUSE + 1);

static const char* cause_words(nuv_plat_cause cause) {
    return CAUSE_WORDS[cause <= LAST_CAUSE ? cause : 0];
}

void nuv_nvl_say_why(const char* who, const char* what, const char* name, nuv_plat_cause cause) {
    nuv_nvl_say_about(who, what, name, cause_words(cause));
}

// A refusal to read asks for a user who may read it.
void nuv_nvl_say_unread(const char* who, const char* name, nuv_plat_cause cause) {
    if (cause == NUV_PLAT_CAUSE_UNKNOWN || cause == NUV_PLAT_CAUSE_NO_DIRECTORY) return;
    if (cause == NUV_PLAT_CAUSE_DENIED)
        nuv_nvl_say_about(who, "cannot read", name,
                          ": the system refused this user; run this as a user who may read it");
    else nuv_nvl_say_why(who, "cannot read", name, cause);
}

nuv_v1_status nuv_nvl_say_cause(nuv_v1_status st, unsigned lines_before, const char* who, const char* name) {
    if (st == NUV_V1_IO_ERROR && who != nullptr && lines_said == lines_before)
        nuv_nvl_say_why(who, "cannot write", name, nuv_plat_noted_cause());
    return st;
}

void nuv_nvl_say_unplaced(const char* who, const char* path, const nuv_nvl_place* p, const nuv_nvl_right* r) {
    if (r->why == NUV_NVL_PLANTED)
        nuv_nvl_say_about(who, "will not follow", r->name, ", a link that another user made in a shared directory");
    else if (r->why == NUV_NVL_NAME_TOO_LONG) nuv_nvl_say_too_long(who, r->part ? p->name : path, r);
    else nuv_nvl_say_why(who, "cannot write", p->name, p->cause);
}

// Why a new file cannot have the grants of the file it replaces, as the
// saves and the checks at the start say it.
static const char NO_GROUP[] = ": this user is not a member of its group, whose members' access to it would change";
static const char NO_OWNER[] = ": its owner cannot be given the new file, and would lose their access to it";

static const char* remedy_for(nuv_nvl_closed why) {
    switch (why) {
    case NUV_NVL_READ_ONLY: return "run this as a user who may write both";
    case NUV_NVL_STICKY: return "ask its owner, or use a directory without the sticky bit";
    case NUV_NVL_READ_ONLY_FS: return "name a file on a writable one";
    case NUV_NVL_GROUP_WOULD_CHANGE: return "run this as a member of that group";
    case NUV_NVL_OWNER_WOULD_LOSE: return "run this as its owner";
    case NUV_NVL_NAME_TOO_LONG: return "give it a shorter name";
    case NUV_NVL_HELD: return "ask its owner to remove it";
    case NUV_NVL_IN_THE_WAY: return "move it away";
    case NUV_NVL_WIDER: return "move it away";
    case NUV_NVL_NOT_OURS: return "move it away";
    default: return nullptr;
    }
}

const char* nuv_nvl_remedy(const nuv_nvl_right* r) {
    return r->why == NUV_NVL_WIDER && r->mend[0] != '\0' ? r->mend : remedy_for(r->why);
}

// The reasons about another name: the name, quoted, and what is wrong there.
static void why_about_name(const nuv_nvl_right* r, char* out, size_t size) {
    char quoted[4 * NUV_PATH_BYTES + 3], owner[64];
    nuv_text_quote(r->name, quoted, sizeof quoted);
    nuv_plat_user_name(r->owner, owner, sizeof owner);
    if (r->why == NUV_NVL_WIDER)
        snprintf(out, size, ": users may read it who may not read %s", quoted);
    else if (r->why == NUV_NVL_HELD)
        snprintf(out, size, ": %s is another user's file (user %s) in a sticky directory, which this user may not "
                            "remove or replace", quoted, owner);
    else if (r->way == NUV_PLAT_TWO_NAMES)
        snprintf(out, size, ": %s has a second name, so that a write there would write another file", quoted);
    else
        snprintf(out, size, ": %s is no regular file, which its saves never replace", quoted);
}

void nuv_nvl_why_closed(const nuv_nvl_right* r, char* out, size_t size) {
    switch (r->why) {
    case NUV_NVL_GROUP_WOULD_CHANGE: snprintf(out, size, "%s", NO_GROUP); return;
    case NUV_NVL_OWNER_WOULD_LOSE: snprintf(out, size, "%s", NO_OWNER); return;
    case NUV_NVL_NAME_TOO_LONG:
        if (r->part)
            snprintf(out, size, ": its last part, with its links followed, is too long for the names formed beside "
                                "it on its file system (at most %u bytes)", r->limit);
        else
            snprintf(out, size, ": its name, with its links followed, is too long for the names formed beside it "
                                "(at most %u bytes)", r->limit);
        return;
    case NUV_NVL_READ_ONLY_FS: snprintf(out, size, ": its file system is read-only"); return;
    case NUV_NVL_UNFOUND: {
        // The cause's words carry what to do.
        snprintf(out, size, "%s", cause_words(r->cause));
        return;
    }
    case NUV_NVL_HELD:
    case NUV_NVL_IN_THE_WAY:
    case NUV_NVL_WIDER: why_about_name(r, out, size); return;
    case NUV_NVL_NOT_OURS:
    case NUV_NVL_STICKY: {
        char owner[64];
        nuv_plat_user_name(r->owner, owner, sizeof owner);
        if (r->why == NUV_NVL_STICKY)
            snprintf(out, size, ": it is another user's file (user %s) in a sticky directory, which only its owner "
                                "may replace", owner);
        else
            snprintf(out, size, ": it belongs to another user (user %s), who may not read the delta file but could "
                                "read what is learned", owner);
        return;
    }
    default: snprintf(out, size, ": this user may only read it, or may not write its directory"); return;
    }
}

void nuv_nvl_say_too_long(const char* who, const char* name, const nuv_nvl_right* r) {
    nuv_nvl_right whole = {};
    if (r == nullptr) {
        whole.why = NUV_NVL_NAME_TOO_LONG;
        whole.limit = static_cast<uint32_t>(NUV_PATH_BYTES - 1 - nuv_nvl_longest_suffix(0));
        r = &whole;
    }
    nuv_nvl_say_refusal(who, name, r);
}

// Says what a refusal of r says at a write (rather than at the start):
// "nuv: <who>: <what> '<file>': <why>; <what to do>".
static void say_refused(const char* who, const char* what, const char* file, const nuv_nvl_right* r) {
    char why[NUV_NVL_WHY_BYTES];
    nuv_nvl_why_closed(r, why, sizeof why);
    const char* remedy = nuv_nvl_remedy(r);
    nuv_line l;
    nuv_line_begin(&l, stderr);
    nuv_line_add(&l, "nuv: %s: %s '", who, what);
    nuv_line_add_text(&l, file);
    nuv_line_add(&l, "'%s%s%s", why, remedy != nullptr ? "; " : "", remedy != nullptr ? remedy : "");
    nuv_line_end(&l);
    lines_said++;
}

void nuv_nvl_say_refusal(const char* who, const char* file, const nuv_nvl_right* r) {
    say_refused(who, "will not write", file, r);
}

// ---- Holding a temporary ----

// How long a writer waits for another process's temporary; when it says that
// it waits.
static const uint64_t HOLD_WAIT_MS = 30000;
static const uint64_t HOLD_NOTICE_MS = 1000;

// Says why a try at the temporary at `at` could not hold it, naming what
// stands in the way by its own name: the temporary's, or its claim's.
static void say_not_held(nuv_plat_try got, nuv_plat_at at, const nuv_plat_temp* t, const char* who) {
    const char* const blocked = t->blocked != nullptr ? t->blocked : at.name;
    if (got == NUV_PLAT_NO_LOCK) nuv_nvl_say_about(who, "cannot hold", at.name, ": its file system refused the lock");
    if (got == NUV_PLAT_CLOSED)
        nuv_nvl_say_about(who, "cannot make", at.name,
                          ": this user may not write its directory; run this as a user who may");
    if (got == NUV_PLAT_STUCK)
        nuv_nvl_say_about(who, "will not use", blocked,
                          ": it is another user's file in a sticky directory, which this user may not remove; ask "
                          "its owner to remove it");
    if (got == NUV_PLAT_FOREIGN) {
        const nuv_plat_in_way way = nuv_plat_in_the_way({at.dir, blocked}, 1, nullptr);
        nuv_nvl_say_about(who, "will not use", blocked,
                          way == NUV_PLAT_TWO_NAMES     ? ", which no save made: it has a second name; move it away"
                          : way == NUV_PLAT_NOT_REGULAR ? ", which no save made: it is no regular file; move it away"
                                                        : ", which no save made: it is not a regular file, or it has a "
                                                          "second name; move it away");
    }
}

// Takes the temporary at path, with the grants g (NULL: a first file's),
// waiting while another process holds it; claim is its claim, or NULL for
// one held under another temporary that keeps its other writers away. A
// leftover that this user cannot test is waited on as a held one: it may be
// another user's save, made a moment ago and not yet given the grants that
// let this user test it. A wait of a second or more is said once on
// standard error, and so is giving up, when the caller has a name for those
// lines. Grants that cannot be given leave t->access saying why, for the
// caller to say.
nuv_v1_status nuv_nvl_hold_temporary(nuv_plat_at at, const char* claim, const nuv_plat_grants* g, const char* who,
                                    nuv_plat_temp* t) {
    nuv_plat_wait wait = nuv_plat_wait_begin();
    bool said = false;
    for (;;) {
        const nuv_plat_try got = nuv_plat_temp_try_open(at, claim, g, t);
        if (got == NUV_PLAT_HELD) return NUV_V1_OK;
        if (got != NUV_PLAT_BUSY && got != NUV_PLAT_UNJUDGED) {
            if (who != nullptr) say_not_held(got, at, t, who);
            return NUV_V1_IO_ERROR;
        }
        const char* const path = got == NUV_PLAT_UNJUDGED && t->blocked != nullptr ? t->blocked : at.name;
        const uint64_t waited = nuv_plat_waited_ms(&wait);
        if (waited >= HOLD_WAIT_MS) {
            if (who == nullptr) return NUV_V1_IO_ERROR;
            if (got == NUV_PLAT_UNJUDGED)
                nuv_nvl_say_about(who, "cannot tell whether another process holds", path,
                          ": this user may not open it for writing; remove it once no save runs");
            else
                nuv_nvl_say_about(who, "gave up waiting for", path, ", held by another process for 30 s");
            return NUV_V1_IO_ERROR;
        }
        if (!said && waited >= HOLD_NOTICE_MS && who != nullptr) {
            nuv_nvl_say_about(who, "waiting for", path, ", held by another process");
            said = true;
        }
        nuv_plat_wait_pause(&wait);
    }
}

// Grants that a new file cannot be given without a change in who may use it.
bool nuv_nvl_cannot_keep(nuv_plat_access a) {
    return a == NUV_PLAT_ACCESS_NO_GROUP || a == NUV_PLAT_ACCESS_NO_OWNER || a == NUV_PLAT_ACCESS_NO_LIST;
}

// Says why a new file could not be given the grants of the file it
// replaces (like), whose users would otherwise lose or gain access by the
// move; the write then fails.
nuv_v1_status nuv_nvl_granted(nuv_plat_access a, const char* like, const char* who) {
    char why[2 * NUV_NVL_WHY_BYTES] = "";
    if (a == NUV_PLAT_ACCESS_NO_GROUP)
        snprintf(why, sizeof why, "%s; %s", NO_GROUP, remedy_for(NUV_NVL_GROUP_WOULD_CHANGE));
    if (a == NUV_PLAT_ACCESS_NO_OWNER)
        snprintf(why, sizeof why, "%s; %s", NO_OWNER, remedy_for(NUV_NVL_OWNER_WOULD_LOSE));
    if (a == NUV_PLAT_ACCESS_NO_LIST)
        snprintf(why, sizeof why, ": its access list cannot be given to the new file, whose named users and groups "
                                  "would lose their access to it; save it where its list can be kept, or remove "
                                  "the list (setfacl -b)");
    if (why[0] != '\0' && who != nullptr) nuv_nvl_say_about(who, "will not replace", like, why);
    return a == NUV_PLAT_ACCESS_KEPT ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// ---- The file a write replaces ----


nuv_v1_status nuv_nvl_open_replaced(nuv_plat_at at, const char* who, nuv_nvl_replaced* r) {
    const char* const name = at.name;
    uint32_t owner = 0;
    switch (nuv_plat_open_replaced(at, &r->f, &owner)) {
    case NUV_PLAT_FOUND_OPEN:
        if (nuv_plat_grants_of(r->f, &r->grants) == NUV_V1_OK) return NUV_V1_OK;
        fclose(r->f);
        r->f = nullptr;
        return NUV_V1_IO_ERROR;
    case NUV_PLAT_FOUND_MISSING:
        return NUV_V1_OK;
    case NUV_PLAT_FOUND_READ_ONLY:
        if (who != nullptr)
            nuv_nvl_say_about(who, "will not replace", name,
                              ": this user may not write it; run this as a user who may");
        return NUV_V1_IO_ERROR;
    case NUV_PLAT_FOUND_READ_ONLY_FS:
        if (who != nullptr) nuv_nvl_say_why(who, "will not replace", name, NUV_PLAT_CAUSE_READ_ONLY);
        return NUV_V1_IO_ERROR;
    case NUV_PLAT_FOUND_OTHER:
        if (who != nullptr) nuv_nvl_say_about(who, "will not replace", name, ": it is no regular file; move it away");
        return NUV_V1_IO_ERROR;
    case NUV_PLAT_FOUND_DIRECTORY:
        if (who != nullptr) nuv_nvl_say_why(who, "will not replace", name, NUV_PLAT_CAUSE_IS_DIRECTORY);
        return NUV_V1_IO_ERROR;
    case NUV_PLAT_FOUND_STICKY: {
        nuv_nvl_right sticky = {};
        sticky.why = NUV_NVL_STICKY;
        sticky.owner = owner;
        if (who != nullptr) say_refused(who, "will not replace", name, &sticky);
        return NUV_V1_IO_ERROR;
    }
    default:
        nuv_plat_note_error();
        return NUV_V1_IO_ERROR;
    }
}

void nuv_nvl_close_replaced(nuv_nvl_replaced* r) {
    if (r->f != nullptr) fclose(r->f);
    r->f = nullptr;
}

const nuv_plat_grants* nuv_nvl_gives(const nuv_nvl_replaced* r) {
    return r->kept_origin ? &r->origin->grants : &r->grants;
}

// What the file that replaces r is to grant: nuv_nvl_gives, or, where
// there is none, a first file's, unless that reads wider than the origin.
static const nuv_plat_grants* grants_for(const nuv_nvl_replaced* r) {
    return r->f != nullptr || r->kept_origin ? nuv_nvl_gives(r) : nullptr;
}

nuv_v1_status nuv_nvl_hold_granted(nuv_plat_at tmp, const char* claim, const nuv_plat_grants* g, const char* like,
                                   const char* who, nuv_plat_temp* t) {
    nuv_v1_status st = nuv_nvl_hold_temporary(tmp, claim, g, who, t);
    if (st != NUV_V1_OK) nuv_nvl_granted(t->access, like, who);
    return st;
}

// Cells go to no file that users may read who may not read the file they
// came from: a file at the name that is not that one, and lets anyone read
// it who may not read that one (its owner, who may change its bits at will,
// included), is given the origin's grants instead of its own; so is a new
// file where the origin's name stands empty, where a first file would read
// wider.
static void judge_origin(nuv_nvl_replaced* r, const nuv_nvl_origin* origin, const nuv_plat_dir* dir) {
    r->origin = origin;
    r->kept_origin = 0;
    if (origin == nullptr || !origin->known) return;
    if (r->f == nullptr) {
        nuv_plat_grants first;
        r->kept_origin = origin->present && nuv_plat_first_grants(dir, &first) == NUV_V1_OK &&
                         nuv_plat_reads_wider(&first, &origin->grants);
        return;
    }
    nuv_plat_id id;
    if (origin->present && nuv_plat_id_of(r->f, &id) == NUV_V1_OK && nuv_plat_same_id(&id, &origin->id)) return;
    r->kept_origin = nuv_plat_reads_wider(&r->grants, &origin->grants) ||
                     (r->grants.owner != origin->grants.owner &&
                      !nuv_plat_user_may_read(r->grants.owner, &origin->grants));
}

// Takes the temporary that replaces r, as nuv_nvl_hold_granted does; one
// that cannot have the cells' origin's grants is refused, and said.
static nuv_v1_status hold_for(nuv_plat_at tmp, const char* claim, const nuv_nvl_replaced* r, const char* name,
                              const char* who, nuv_plat_temp* t) {
    if (!r->kept_origin) return nuv_nvl_hold_granted(tmp, claim, grants_for(r), name, who, t);
    const nuv_v1_status st = nuv_nvl_hold_temporary(tmp, claim, grants_for(r), who, t);
    if (st == NUV_V1_OK || t->access == NUV_PLAT_ACCESS_FAILED) return st;
    if (who != nullptr && r->f != nullptr)
        nuv_nvl_say_about(who, "will not replace", name,
                          ": another file took its place, which users may read who may not read the file its cells "
                          "came from, and the new file cannot have that one's grants; move it away");
    else if (who != nullptr)
        nuv_nvl_say_about(who, "will not write", name,
                          ": its file is gone, a new file there would let users read it who may not read the file "
                          "its cells came from, and it cannot have that one's grants; save it where they can be "
                          "kept");
    return st;
}

// Opens the file at name that a write replaces, and takes its temporary at
// tmp, which has what the file is to grant from the moment it has its
// name. Should another process have replaced or made the file between the
// two, it is opened again, and the held temporary given that anew. Where
// an open file would keep the writer that holds the temporary from
// replacing it, it is opened only once the temporary is held, and the
// grants given then.
nuv_v1_status nuv_nvl_hold_replacing(const nuv_nvl_place* p, const char* name, const char* tmp, const char* claim,
                                     const char* who, const nuv_nvl_origin* origin, nuv_nvl_replaced* r,
                                     nuv_plat_temp* t) {
    const nuv_plat_at at = nuv_nvl_at(p, name);
    const bool open_first = !nuv_plat_open_blocks_replace();
    nuv_v1_status st = open_first ? nuv_nvl_open_replaced(at, who, r) : NUV_V1_OK;
    judge_origin(r, origin, &p->dir);
    if (st == NUV_V1_OK) st = hold_for(nuv_nvl_at(p, tmp), claim, r, name, who, t);
    if (st == NUV_V1_OK && !(open_first && nuv_plat_names_stream(at, r->f))) {
        nuv_nvl_close_replaced(r);
        st = nuv_nvl_open_replaced(at, who, r);
        judge_origin(r, origin, &p->dir);
        if (st == NUV_V1_OK) st = nuv_nvl_granted(nuv_plat_temp_grant(t, grants_for(r)), name, who);
    }
    if (st != NUV_V1_OK) nuv_nvl_close_replaced(r);
    return st;
}

// ---- Whole files ----

// The stage proper: the place found, the temporary held with the grants
// of the file it replaces, the bytes written and flushed.
static nuv_v1_status stage_held(const char* path, const void* bytes, uint64_t size, const char* who,
                                nuv_nvl_staged* s) {
    nuv_nvl_right why;
    nuv_v1_status st = nuv_nvl_find(path, &s->place, &why);
    if (st == NUV_V1_OK) st = nuv_nvl_check_room(path, &s->place, 0, &why);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(s->place.name, NUV_NVL_TMP, s->tmp, sizeof s->tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(s->tmp, NUV_NVL_CLAIM, s->claim, sizeof s->claim);
    if (st != NUV_V1_OK) {
        if (who != nullptr && why.why != NUV_NVL_WRITABLE) nuv_nvl_say_unplaced(who, path, &s->place, &why);
        return st;
    }
    // It grants what the file it replaces granted, from its first moment,
    // and is written only where this user may write that file; a directory,
    // a FIFO or a device under the name is never opened or replaced.
    nuv_nvl_replaced r = {};
    st = nuv_nvl_hold_replacing(&s->place, s->place.name, s->tmp, s->claim, who, nullptr, &r, &s->t);
    nuv_nvl_close_replaced(&r);
    if (st != NUV_V1_OK) return st;
    if (fwrite(bytes, 1, size, s->t.f) != size) {
        nuv_plat_note_error();
        return NUV_V1_IO_ERROR;
    }
    return nuv_plat_temp_flush(&s->t);
}

nuv_v1_status nuv_nvl_stage(const char* path, const void* bytes, uint64_t size, const char* who,
                            nuv_nvl_staged* s) {
    memset(s, 0, sizeof *s);
    if (path == nullptr || path[0] == '\0' || bytes == nullptr) return NUV_V1_INVALID_ARGUMENT;
    const unsigned lines = nuv_nvl_write_begins();
    const nuv_v1_status st = stage_held(path, bytes, size, who, s);
    return nuv_nvl_say_cause(st, lines, who, s->place.name[0] != '\0' ? s->place.name : path);
}

nuv_v1_status nuv_nvl_stage_commit(nuv_nvl_staged* s) {
    return nuv_plat_temp_move(&s->t, s->place.name);
}

void nuv_nvl_stage_release(nuv_nvl_staged* s) {
    nuv_plat_temp_close(&s->t);
    nuv_nvl_place_close(&s->place);
}

// The names beside a file that its writes remove or replace: a delta
// file's save makes ".tmp" (and, for a leftover a reader keeps locked,
// ".tmp.claim") and ".prev.tmp", moves a file over ".prev", and, for a
// damaged file, over ".damaged"; a pages file's trim makes ".prune.tmp" and
// its claim. Both replace the file itself (no companion).
struct beside {
    nuv_nvl_companion c;   // NUV_NVL_COMPANIONS: the file itself
    int claim;
    int temporary;
    int always;   // met by every save; ".damaged" only by one that keeps a damaged file there
};
static const nuv_nvl_companion ITSELF = NUV_NVL_COMPANIONS;
static const beside DELTA_BESIDE[] = {{ITSELF, 0, 0, 0},      {NUV_NVL_TMP, 0, 1, 1},  {NUV_NVL_TMP, 1, 1, 1},
                                      {NUV_NVL_PREV_TMP, 0, 1, 1}, {NUV_NVL_PREV, 0, 0, 1}, {NUV_NVL_DAMAGED, 0, 0, 0}};
static const beside PAGES_BESIDE[] = {{ITSELF, 0, 0, 0}, {NUV_NVL_PRUNE_TMP, 0, 1, 1}, {NUV_NVL_PRUNE_TMP, 1, 1, 1}};

struct beside_list {
    const beside* names;
    size_t count;
};

static beside_list beside_of(int pages) {
    if (pages) return {PAGES_BESIDE, sizeof PAGES_BESIDE / sizeof PAGES_BESIDE[0]};
    return {DELTA_BESIDE, sizeof DELTA_BESIDE / sizeof DELTA_BESIDE[0]};
}

// The name b stands for beside the file at the place, in out; false for a
// name too long to form, which no write forms either.
static bool form_beside(const nuv_nvl_place* p, const beside* b, char* out, size_t size) {
    if (b->c == ITSELF) return snprintf(out, size, "%s", p->name) < static_cast<int>(size);
    if (!b->claim) return nuv_nvl_companion_name(p->name, b->c, out, size) == NUV_V1_OK;
    char companion[NUV_PATH_BYTES];
    return nuv_nvl_companion_name(p->name, b->c, companion, sizeof companion) == NUV_V1_OK &&
           nuv_nvl_companion_name(companion, NUV_NVL_CLAIM, out, size) == NUV_V1_OK;
}

// Every name that each save or trim removes or replaces, but the file itself.
static nuv_v1_status check_beside(const nuv_nvl_place* p, int pages, nuv_nvl_right* r) {
    const beside_list list = beside_of(pages);
    char name[NUV_PATH_BYTES];
    for (size_t i = 0; i < list.count; i++) {
        const beside* b = &list.names[i];
        if (b->always && form_beside(p, b, name, sizeof name) && nuv_nvl_name_in_the_way(p, name, b->temporary, r))
            return NUV_V1_IO_ERROR;
    }
    return NUV_V1_OK;
}

int nuv_nvl_maker_may_displace(const nuv_nvl_place* p, int pages, uint32_t maker, char* name, size_t size,
                               uint32_t* owner) {
    const beside_list list = beside_of(pages);
    for (size_t i = 0; i < list.count; i++) {
        if (form_beside(p, &list.names[i], name, size) &&
            !nuv_plat_maker_may_displace(maker, nuv_nvl_at(p, name), owner))
            return 1;
    }
    return 0;
}

bool nuv_nvl_name_in_the_way(const nuv_nvl_place* p, const char* name, int temporary, nuv_nvl_right* r) {
    r->way = nuv_plat_in_the_way(nuv_nvl_at(p, name), temporary, &r->owner);
    if (r->way == NUV_PLAT_CLEAR) return false;
    r->why = r->way == NUV_PLAT_NOT_REMOVABLE ? NUV_NVL_HELD : NUV_NVL_IN_THE_WAY;
    snprintf(r->name, sizeof r->name, "%s", name);
    return true;
}

// The pages file at its place, where there is one, against the delta file
// it lies beside, whose grants are read at its place, or are those it will
// be made with.
static nuv_v1_status check_pages_grants(const nuv_nvl_place* p, const nuv_nvl_place* delta, nuv_nvl_right* r) {
    FILE* pages = nuv_plat_open_read_at(nuv_nvl_at(p, p->name));
    if (pages == nullptr) return NUV_V1_OK;
    nuv_plat_grants g;
    // A delta file that cannot be read is the load's to say.
    nuv_v1_status st = nuv_nvl_delta_grants(delta, &g);
    st = st == NUV_V1_OK ? nuv_nvl_pages_fit(pages, p->name, &g, delta->name, r) : NUV_V1_OK;
    fclose(pages);
    return st;
}

nuv_v1_status nuv_nvl_delta_grants(const nuv_nvl_place* delta, nuv_plat_grants* g) {
    FILE* d = nuv_plat_open_read_at(nuv_nvl_at(delta, delta->name));
    if (d != nullptr) {
        const nuv_v1_status st = nuv_plat_grants_of(d, g);
        fclose(d);
        return st;
    }
    if (delta->dir.handle == 0 || nuv_plat_kind_at(nuv_nvl_at(delta, delta->name)) != NUV_PLAT_MISSING)
        return NUV_V1_IO_ERROR;
    return nuv_plat_first_grants(&delta->dir, g);
}

nuv_v1_status nuv_nvl_check_writable(const nuv_nvl_place* p, const nuv_nvl_place* pages_of, nuv_nvl_right* r) {
    const int pages = pages_of != nullptr;
    memset(r, 0, sizeof *r);
    r->pages = pages;
    switch (nuv_plat_may_replace(nuv_nvl_at(p, p->name), &r->owner)) {
    case NUV_PLAT_MAY_ONLY_READ: r->why = NUV_NVL_READ_ONLY; return NUV_V1_IO_ERROR;
    case NUV_PLAT_STICKY: r->why = NUV_NVL_STICKY; return NUV_V1_IO_ERROR;
    case NUV_PLAT_READ_ONLY_FS: r->why = NUV_NVL_READ_ONLY_FS; return NUV_V1_IO_ERROR;
    case NUV_PLAT_GROUP_WOULD_CHANGE: r->why = NUV_NVL_GROUP_WOULD_CHANGE; return NUV_V1_IO_ERROR;
    case NUV_PLAT_OWNER_WOULD_LOSE: r->why = NUV_NVL_OWNER_WOULD_LOSE; return NUV_V1_IO_ERROR;
    default: break;
    }
    const nuv_v1_status st = check_beside(p, pages, r);
    return st == NUV_V1_OK && pages ? check_pages_grants(p, pages_of, r) : st;
}
