// How learn, chat and serve hold their files: the state file read and its
// names checked, the model opened, the delta file opened or recovered,
// learned on, saved and checkpointed with its pages file, the learner that
// learn and serve share, and the lines the commands say about all of it on
// standard error.
#include "nuv/nuv_product_delta.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_platform.h"
#include "nuv/nuv_text.h"

// ---- What a command says on standard error ----

// Begins l with "nuv: <command>: <what> '<file>'", which the caller ends.
static void begin_report(nuv_line* l, const char* command, const char* what, const char* file) {
    nuv_line_begin(l, stderr);
    nuv_line_add(l, "nuv: %s: %s '", command, what);
    nuv_line_add_text(l, file != nullptr ? file : "");
    nuv_line_add(l, "'");
}

void nuv_product_report(const char* command, const char* what, const char* file, nuv_v1_status st) {
    nuv_line l;
    begin_report(&l, command, what, file);
    nuv_line_add(&l, " rc=%d", static_cast<int>(st));
    nuv_line_end(&l);
}

void nuv_product_report_read(const char* command, const char* file_kind, const char* file, nuv_v1_status st) {
    const char* how = st == NUV_V1_MALFORMED     ? "malformed"
                      : st == NUV_V1_UNSUPPORTED ? "unsupported"
                                                 : "cannot read";
    char what[64];
    snprintf(what, sizeof what, "%s %s", how, file_kind);
    nuv_product_report(command, what, file, st);
}

// Why this user may not learn into a file, and then (NULL: nothing) what
// follows: "nuv: <command>: may not write '<file>': <why>; <then>", or, for
// a link that is not followed, "nuv: <command>: will not follow '<link>', a
// link that another user made in a shared directory; <then>".
static void say_closed(const char* command, const char* file, const nuv_nvl_right* r, const char* then) {
    nuv_line l;
    if (r->why == NUV_NVL_PLANTED) {
        begin_report(&l, command, "will not follow", r->name);
        nuv_line_add(&l, ", a link that another user made in a shared directory");
    } else {
        char why[NUV_NVL_WHY_BYTES];
        nuv_nvl_why_closed(r, why, sizeof why);
        begin_report(&l, command, "may not write", file);
        nuv_line_add(&l, "%s", why);
    }
    if (then != nullptr) nuv_line_add(&l, "; %s", then);
    nuv_line_end(&l);
}

// ---- The state file and the model ----

// The text fields are used as strings, whatever the file holds.
nuv_v1_status nuv_product_read_state(const char* command, const char* path, nuv_state_record* state,
                                     nuv_state_source* source) {
    nuv_v1_status st = nuv_state_read_from(path, state, source);
    if (source->planted) {
        nuv_line l;
        begin_report(&l, command, "will not follow", source->name);
        nuv_line_add(&l, ", a link that another user made in a shared directory; this command reads nothing "
                         "through it");
        nuv_line_end(&l);
    } else if (source->became_link) {
        nuv_line l;
        begin_report(&l, command, "will not read", source->name);
        nuv_line_add(&l, ": it became a symbolic link after its links were followed, which this command does not "
                         "follow; run it again");
        nuv_line_end(&l);
    } else if (st == NUV_V1_IO_ERROR) {
        nuv_nvl_say_unread(command, source->name, source->cause);
    }
    if (st != NUV_V1_OK) {
        nuv_product_report_read(command, "state file", path, st);
        return st;
    }
    state->model_path[sizeof state->model_path - 1] = '\0';
    state->delta_path[sizeof state->delta_path - 1] = '\0';
    state->arch[sizeof state->arch - 1] = '\0';
    // One file in two roles would have a save write over the model, the
    // state file or another delta file's companions.
    const char* refusal = nuv_state_roles_refusal(state->model_path, path, state->delta_path);
    if (refusal != nullptr) {
        nuv_line l;
        begin_report(&l, command, "refused state file", path);
        nuv_line_add(&l, ": %s rc=%d", refusal, static_cast<int>(NUV_V1_INVALID_ARGUMENT));
        nuv_line_end(&l);
        return NUV_V1_INVALID_ARGUMENT;
    }
    return NUV_V1_OK;
}

nuv_v1_status nuv_product_open_model(const char* command, const char* path, nuv_gguf_model** model) {
    // The record is large: it is kept off the stack.
    *model = static_cast<nuv_gguf_model*>(calloc(1, sizeof **model));
    if (*model == nullptr) {
        nuv_product_say_no_memory(command);
        return NUV_V1_INTERNAL;
    }
    nuv_plat_forget_error();
    nuv_v1_status st = nuv_gguf_open(path, *model);
    if (st != NUV_V1_OK) {
        if (st == NUV_V1_IO_ERROR) nuv_nvl_say_unread(command, path, nuv_plat_noted_cause());
        nuv_product_report_read(command, "model file", path, st);
        nuv_product_close_model(model);
    }
    return st;
}

void nuv_product_close_model(nuv_gguf_model** model) {
    if (*model != nullptr) nuv_gguf_close(*model);
    free(*model);
    *model = nullptr;
}

void nuv_product_say_no_memory(const char* command) {
    fprintf(stderr, "nuv: %s: out of memory rc=%d\n", command, static_cast<int>(NUV_V1_INTERNAL));
}


// ---- The delta file ----

// What the file holds now, as this command loaded or saved it.
static void mark_as_held(nuv_product_delta* d, const int8_t* cells, uint64_t steps) {
    d->base.present = 1;
    d->base.learn_steps = steps;
    d->base.checksum = nuv_nvl_checksum(cells, NUV_DELTA_BYTES);
    d->unsaved = 0;
}

void nuv_product_delta_learned(nuv_product_delta* d, uint64_t steps) {
    d->unsaved = nuv_sat_add(d->unsaved, steps);
}

// What grants the users the delta file grants, spelled as the run first
// found them: the file a save replaced, unless that is exactly what this
// run's last save gave it, which nobody changed since. A pages file judged
// by them is judged as it was at the start, whatever owner and group this
// user's own saves gave the delta file.
static void keep_alike(nuv_product_delta* d) {
    const nuv_nvl_save_ctl& saved = d->saved;
    if (!saved.has_grants) return;
    if (saved.has_replaced && (!d->has_alike || !nuv_plat_grants_equal(&saved.replaced, &d->given)))
        d->alike = saved.replaced;
    d->has_alike = saved.has_replaced;
    d->given = saved.grants;
}

static nuv_v1_status find_again(nuv_product_delta* d);

// Beyond what the save says itself.
nuv_v1_status nuv_product_delta_save(nuv_product_delta* d, const int8_t* cells, uint64_t steps) {
    nuv_nvl_save_ctl& ctl = d->saved;
    memset(&ctl, 0, sizeof ctl);
    ctl.who = d->command;
    ctl.unless_moved = d->unsaved == 0;
    ctl.base = d->base;
    ctl.origin = &d->origin;
    nuv_v1_status st = find_again(d);
    if (st == NUV_V1_OK) st = nuv_nvl_save_at(&d->place, cells, NUV_DELTA_BYTES, steps, &ctl);
    if (st != NUV_V1_OK) {
        nuv_line l;
        begin_report(&l, d->command, "cannot save delta file", d->path);
        nuv_line_add(&l, " rc=%d", static_cast<int>(st));
        if (d->unsaved != 0)
            nuv_line_add(&l, "; %llu learned step%s not saved", static_cast<unsigned long long>(d->unsaved),
                         d->unsaved == 1 ? "" : "s");
        nuv_line_end(&l);
        return st;
    }
    if (ctl.left) {
        nuv_line l;
        begin_report(&l, d->command, "delta file", d->path);
        nuv_line_add(&l, " left as another command saved it; nothing was learned here since");
        nuv_line_end(&l);
        return NUV_V1_OK;
    }
    mark_as_held(d, cells, steps);
    keep_alike(d);
    nuv_nvl_origin_saved(&d->origin, &ctl);
    return NUV_V1_OK;
}

nuv_v1_status nuv_product_delta_checkpoint(nuv_product_delta* d, const int8_t* cells, uint64_t steps, uint64_t cap,
                                           uint64_t page_bytes, int* pruned) {
    nuv_v1_status st = nuv_product_delta_save(d, cells, steps);
    if (st != NUV_V1_OK) return st;
    int undo = NUV_NVL_UNDO_NONE;
    const nuv_nvl_save_ctl& saved = d->saved;
    st = nuv_product_pages_step(d->command, &d->place, &d->pages, saved.has_grants ? &saved.grants : nullptr,
                                d->has_alike ? &d->alike : nullptr, cells, NUV_DELTA_BYTES, steps, cap, page_bytes,
                                pruned, &undo);
    if (st != NUV_V1_OK) {
        nuv_line l;
        begin_report(&l, d->command, "cannot write pages file", d->pages_path);
        nuv_line_add(&l, " rc=%d%s", static_cast<int>(st),
                     undo == NUV_NVL_UNDO_DONE      ? "; it is cut back to its length before this checkpoint"
                     : undo == NUV_NVL_UNDO_REMOVED ? "; it is removed, as this checkpoint made it"
                     : undo == NUV_NVL_UNDO_FAILED  ? "; what this checkpoint wrote to it could not be taken back"
                                                    : "");
        nuv_line_end(&l);
    }
    return st;
}

// Says where a command goes on from after a damaged delta file: the
// backup's cells or zero, and whether the damaged file was kept aside. name
// is the file the path leads to, beside which its companions lie.
static void say_damaged(const char* command, const char* path, const char* name, bool kept, bool from_backup,
                        uint64_t steps) {
    char damaged[NUV_PATH_BYTES], prev[NUV_PATH_BYTES];
    nuv_nvl_companion_name(name, NUV_NVL_DAMAGED, damaged, sizeof damaged);
    nuv_nvl_companion_name(name, NUV_NVL_PREV, prev, sizeof prev);
    nuv_line l;
    begin_report(&l, command, "damaged delta file", path);
    nuv_line_add(&l, " rc=%d; ", static_cast<int>(NUV_V1_MALFORMED));
    if (kept) {
        nuv_line_add(&l, "kept as '");
        nuv_line_add_text(&l, damaged);
        nuv_line_add(&l, "', ");
    }
    if (from_backup) {
        nuv_line_add(&l, "continuing from '");
        nuv_line_add_text(&l, prev);
        nuv_line_add(&l, "' learn_steps=%llu", static_cast<unsigned long long>(steps));
    } else {
        nuv_line_add(&l, "starting from zero");
    }
    nuv_line_end(&l);
}

// "nuv: <command>: will not use '<file>': the state file '<state>' belongs
// to user <maker>, who may not write '<where>', where it leads; <then>".
static void say_maker(const nuv_product_delta* d, const char* then) {
    char maker[64];
    nuv_plat_user_name(d->source->owner, maker, sizeof maker);
    nuv_line l;
    begin_report(&l, d->command, "will not use", d->closed);
    nuv_line_add(&l, ": the state file '");
    nuv_line_add_text(&l, d->state_path != nullptr ? d->state_path : "");
    nuv_line_add(&l, "' belongs to user %s, ", maker);
    if (d->maker == NUV_PLAT_MAKER_UNKNOWN) nuv_line_add(&l, "and where it leads cannot be looked at ('");
    else nuv_line_add(&l, d->maker == NUV_PLAT_MAKER_NOT_THEIRS ? "who may not replace '" : "who may not write '");
    nuv_line_add_text(&l, d->maker_where);
    if (d->maker == NUV_PLAT_MAKER_NOT_THEIRS) {
        char owner[64];
        nuv_plat_user_name(d->maker_owner, owner, sizeof owner);
        nuv_line_add(&l, "', a file of user %s in a sticky directory", owner);
    } else {
        nuv_line_add(&l, d->maker == NUV_PLAT_MAKER_UNKNOWN ? "')" : "', where it leads");
    }
    nuv_line_add(&l, "; %s", then);
    nuv_line_end(&l);
}

// A state file that another user made names the files that everyone who
// runs it writes: they are used only where its maker could have written
// them themselves, judged where they really are (the directories found for
// them, held for the whole run), so that nobody can lead another user's
// learning into that user's own files by way of a state file: the
// directory, and every name there that the saves and trims remove or
// replace, which in a sticky directory the maker may not hold another
// user's file at. Otherwise learn is refused; chat and serve read nothing
// from the delta file and learn nothing (d->closed, told by d->maker). A
// link that may not be followed (planted) is refused as such, later.
static nuv_v1_status check_maker(nuv_product_delta* d, const nuv_nvl_right* const found[2]) {
    const uint32_t maker = d->source != nullptr ? d->source->owner : 0;
    if (d->source == nullptr || !nuv_plat_made_by_another(maker)) return NUV_V1_OK;
    const nuv_nvl_place* const places[] = {&d->place, d->pages_path != nullptr ? &d->pages : nullptr};
    for (int i = 0; i < 2; i++) {
        const nuv_nvl_place* p = places[i];
        if (p == nullptr || found[i]->why == NUV_NVL_PLANTED) continue;
        if (p->dir.handle != 0) {
            d->maker = nuv_plat_maker_may_write(maker, &p->dir, &d->source->dir, d->maker_where,
                                                sizeof d->maker_where);
        } else {
            d->maker = NUV_PLAT_MAKER_UNKNOWN;
            snprintf(d->maker_where, sizeof d->maker_where, "%s", p->name);
        }
        if (d->maker == NUV_PLAT_MAKER_MAY &&
            nuv_nvl_maker_may_displace(p, i, maker, d->maker_where, sizeof d->maker_where, &d->maker_owner))
            d->maker = NUV_PLAT_MAKER_NOT_THEIRS;
        if (d->maker == NUV_PLAT_MAKER_MAY) continue;
        d->closed = p == &d->place ? d->path : d->pages_path;
        if (d->use != NUV_PRODUCT_LEARN) {
            d->use = NUV_PRODUCT_READ;
            return NUV_V1_OK;
        }
        say_maker(d, "make a state file of your own with nuv ingest");
        if (!d->finding) nuv_product_report(d->command, "cannot write delta file", d->path, NUV_V1_IO_ERROR);
        return NUV_V1_IO_ERROR;
    }
    return NUV_V1_OK;
}

// A directory on the path that is simply not there: a first run, whose
// saves will say so.
static bool missing_directory(const nuv_nvl_right* r) {
    return r->why == NUV_NVL_UNFOUND &&
           (r->cause == NUV_PLAT_CAUSE_NO_DIRECTORY || r->cause == NUV_PLAT_CAUSE_NOT_DIRECTORY);
}

// A file the command will write, checked at its place before anything is
// read or written: refused where this user may not learn into it (a link
// that another user may have planted, a directory that cannot be found, a
// file or directory closed to this user, an owner who would lose their
// access, a name too long for the names beside it), unless the command may
// go on without learning: then it only reads its delta file (not through
// such a link), and says so once it has read it (d->closed). found is what
// finding it came to.
static nuv_v1_status check_learnable(nuv_product_delta* d, const char* file_kind, const char* path,
                                     const nuv_nvl_place* p, const nuv_nvl_right* found) {
    const int pages = p == &d->pages;
    nuv_nvl_right* r = &d->right;
    nuv_v1_status st = found->why == NUV_NVL_NAME_TOO_LONG ? NUV_V1_INVALID_ARGUMENT : NUV_V1_IO_ERROR;
    if (found->why != NUV_NVL_WRITABLE) *r = *found;
    else st = nuv_nvl_check_room(path, p, pages, r);
    if (st == NUV_V1_OK) st = nuv_nvl_check_writable(p, pages ? &d->place : nullptr, r);
    if (st == NUV_V1_OK) return st;
    if (d->use == NUV_PRODUCT_LEARN_IF_MAY) {
        d->use = NUV_PRODUCT_READ;
        d->closed = path;
        return NUV_V1_OK;
    }
    say_closed(d->command, path, r, nuv_nvl_remedy(r));
    char what[64];
    snprintf(what, sizeof what, "cannot write %s", file_kind);
    if (!d->finding) nuv_product_report(d->command, what, path, st);
    return st;
}

// A file at the delta's name that is no delta file: a command that must
// learn into it is refused; one that need not answers without it.
static nuv_v1_status refuse_foreign(nuv_product_delta* d) {
    if (d->use == NUV_PRODUCT_LEARN) {
        nuv_nvl_say_foreign(d->command, d->path);
        nuv_product_report(d->command, "cannot write delta file", d->path, NUV_V1_MALFORMED);
        return NUV_V1_MALFORMED;
    }
    nuv_line l;
    begin_report(&l, d->command, "no delta file at", d->path);
    nuv_line_add(&l, ": it does not begin with NVL1; this command learns nothing");
    nuv_line_end(&l);
    d->use = NUV_PRODUCT_READ;
    d->closed = nullptr;   // said
    return NUV_V1_OK;
}

// Zero cells and step 0: a first run, or what is left when nothing may be read.
static void from_zero(int8_t* cells, uint64_t* steps) {
    memset(cells, 0, NUV_DELTA_BYTES);
    *steps = 0;
}

// A damaged file is kept aside where no save touches it.
static nuv_v1_status open_checked(nuv_product_delta* d, int8_t* cells, uint64_t* steps) {
    nuv_plat_forget_error();
    nuv_v1_status st = nuv_nvl_load_at(&d->place, cells, NUV_DELTA_BYTES, steps, &d->origin);
    if (st == NUV_V1_OK) {
        mark_as_held(d, cells, *steps);
        return st;
    }
    if (st != NUV_V1_MALFORMED) {
        // No half-read payload is ever saved again as valid.
        const nuv_plat_cause cause = nuv_plat_noted_cause();
        from_zero(cells, steps);
        if (nuv_plat_kind_at(nuv_nvl_at(&d->place, d->place.name)) == NUV_PLAT_MISSING) {
            nuv_nvl_origin_first(&d->place, &d->origin);
            return NUV_V1_OK;
        }
        nuv_nvl_say_unread(d->command, d->path, cause);
        nuv_product_report(d->command, "cannot read delta file", d->path, st);
        return st;
    }
    // The cells are as the failed load left them: it stops at the magic.
    if (nuv_nvl_foreign(&d->place)) return refuse_foreign(d);
    char damaged[NUV_PATH_BYTES];
    // Where the damaged file cannot be kept aside, a command that may go on
    // without learning leaves it, as a reader does; learn is refused.
    if (d->use != NUV_PRODUCT_READ &&
        nuv_nvl_companion_name(d->place.name, NUV_NVL_DAMAGED, damaged, sizeof damaged) == NUV_V1_OK &&
        nuv_nvl_name_in_the_way(&d->place, damaged, 0, &d->right)) {
        if (d->use == NUV_PRODUCT_LEARN) {
            say_closed(d->command, d->path, &d->right, nuv_nvl_remedy(&d->right));
            nuv_product_report(d->command, "cannot write delta file", d->path, NUV_V1_IO_ERROR);
            return NUV_V1_IO_ERROR;
        }
        d->use = NUV_PRODUCT_READ;
        d->closed = d->path;
    }
    if (d->use == NUV_PRODUCT_READ) {
        // A command that leaves the damaged file goes on from its backup.
        const bool from_backup = nuv_nvl_load_backup(&d->place, cells, NUV_DELTA_BYTES, steps) == NUV_V1_OK;
        say_damaged(d->command, d->path, d->place.name, false, from_backup, *steps);
        return NUV_V1_OK;
    }
    nuv_nvl_save_ctl ctl = {};
    ctl.who = d->command;
    ctl.origin = &d->origin;
    nuv_nvl_recovery how = NUV_NVL_FOUND_SOUND;
    st = nuv_nvl_set_aside(&d->place, cells, NUV_DELTA_BYTES, steps, &ctl, &how);
    // Another process may have saved a sound file meanwhile; else the state
    // gone on from is now the file's.
    if (st == NUV_V1_OK) {
        if (how != NUV_NVL_FOUND_SOUND)
            say_damaged(d->command, d->path, ctl.name, true, how == NUV_NVL_FROM_BACKUP, *steps);
        mark_as_held(d, cells, *steps);
        nuv_nvl_origin_saved(&d->origin, &ctl);
        return NUV_V1_OK;
    }
    from_zero(cells, steps);
    nuv_product_report(d->command, "cannot set aside damaged delta file", d->path, st);
    return st;
}

// The checks, in their order, once both places are found (found: what
// finding the delta file and the pages file came to): who made the state
// file, then whether this user may learn into each file. A directory that
// does not exist makes a first run for chat and serve, whose saves and
// checkpoints then say so.
static nuv_v1_status check_places(nuv_product_delta* d, const nuv_nvl_right* const found_both[2]) {
    const nuv_nvl_right* const found = found_both[0];
    nuv_v1_status st = check_maker(d, found_both);
    if (st != NUV_V1_OK || d->closed != nullptr) return st;
    if (found->why == NUV_NVL_PLANTED && d->use == NUV_PRODUCT_READ) {
        // A reader reads nothing through the link.
        d->right = *found;
        d->closed = d->path;
        return NUV_V1_OK;
    }
    // A directory that is there but cannot be opened is a delta file that
    // cannot be read, whatever the command means to do with it.
    if (found->why == NUV_NVL_UNFOUND && !missing_directory(found)) {
        nuv_nvl_say_unread(d->command, d->place.name, found->cause);
        nuv_product_report(d->command, "cannot read delta file", d->path, NUV_V1_IO_ERROR);
        return NUV_V1_IO_ERROR;
    }
    const char* const kinds[] = {"delta file", "pages file"};
    const char* const paths[] = {d->path, d->pages_path};
    nuv_nvl_place* const places[] = {&d->place, &d->pages};
    for (int i = 0; i < 2 && st == NUV_V1_OK && d->use != NUV_PRODUCT_READ && paths[i] != nullptr; i++) {
        if (d->use == NUV_PRODUCT_LEARN_IF_MAY && missing_directory(found_both[i])) continue;
        st = check_learnable(d, kinds[i], paths[i], places[i], found_both[i]);
    }
    return st;
}

nuv_v1_status nuv_product_delta_open(nuv_product_delta* d, const char* pages, int8_t* cells, uint64_t* steps) {
    *steps = 0;
    d->closed = nullptr;
    d->maker = NUV_PLAT_MAKER_MAY;
    d->right.why = NUV_NVL_WRITABLE;
    d->pages_path = pages;
    nuv_nvl_right found, pages_found = {};
    nuv_nvl_find(d->path, &d->place, &found);
    if (pages != nullptr) nuv_nvl_find(pages, &d->pages, &pages_found);
    const nuv_nvl_right* const found_both[2] = {&found, &pages_found};
    nuv_v1_status st = check_places(d, found_both);
    const bool unread = d->maker != NUV_PLAT_MAKER_MAY || (d->closed == d->path && d->right.why == NUV_NVL_PLANTED);
    if (st == NUV_V1_OK && (unread || d->place.dir.handle == 0)) from_zero(cells, steps);
    else if (st == NUV_V1_OK) st = open_checked(d, cells, steps);
    if (st == NUV_V1_OK && d->maker != NUV_PLAT_MAKER_MAY)
        say_maker(d, "this command reads nothing from it and learns nothing");
    else if (st == NUV_V1_OK && d->closed != nullptr)
        say_closed(d->command, d->closed, &d->right,
                   d->right.why == NUV_NVL_PLANTED ? "this command reads nothing through it and learns nothing"
                                                   : "this command learns nothing");
    return st;
}

// A place whose directory was removed, or was not found at the start.
static bool lost_place(const nuv_nvl_place* p) {
    return p->dir.handle == 0 || nuv_plat_dir_removed(&p->dir);
}

// A directory held since the start that was removed, or one that chat and
// serve did not find at their start, is found anew from the path, exactly
// as the start finds it, and every rule the start judged is judged again
// on what is found; a refusal is said, as at the start, with what to do.
// A directory that was moved keeps the saves. 0, or 2 (1 for a name too
// long) said.
static nuv_v1_status find_again(nuv_product_delta* d) {
    nuv_nvl_place* const places[] = {&d->place, d->pages_path != nullptr ? &d->pages : nullptr};
    const char* const paths[] = {d->path, d->pages_path};
    nuv_nvl_right found[2] = {};
    bool again = false;
    for (int i = 0; i < 2; i++) {
        if (places[i] == nullptr || !lost_place(places[i])) continue;
        if (places[i]->dir.handle != 0) d->lost = 1;
        nuv_nvl_place_close(places[i]);
        nuv_nvl_find(paths[i], places[i], &found[i]);
        again = true;
    }
    if (!again) return NUV_V1_OK;
    for (int i = 0; i < 2; i++) {
        if (found[i].why != NUV_NVL_UNFOUND) continue;
        const bool removed = d->lost && found[i].cause == NUV_PLAT_CAUSE_NO_DIRECTORY;
        nuv_nvl_say_why(d->command, "cannot write", places[i]->name,
                        removed ? NUV_PLAT_CAUSE_DIR_REMOVED : found[i].cause);
        return NUV_V1_IO_ERROR;
    }
    const nuv_nvl_right* const found_both[2] = {&found[0], &found[1]};
    const nuv_product_use use = d->use;
    d->use = NUV_PRODUCT_LEARN;
    d->finding = 1;
    const nuv_v1_status st = check_places(d, found_both);
    d->use = use;
    d->finding = 0;
    if (st == NUV_V1_OK && !d->origin.present) nuv_nvl_origin_first(&d->place, &d->origin);
    return st;
}

void nuv_product_delta_close(nuv_product_delta* d) {
    nuv_nvl_place_close(&d->place);
    nuv_nvl_place_close(&d->pages);
}

uint64_t nuv_product_delta_used(const nuv_product_delta* d) {
    return nuv_nvl_place_size(&d->place) + (d->pages_path != nullptr ? nuv_nvl_place_size(&d->pages) : 0);
}

// ---- The learner of learn and serve ----

nuv_v1_status nuv_product_learner_begin(nuv_product_learner* l, const char* command, const char* state_path,
                                        const char* profile, uint64_t cap, nuv_state_record* state) {
    memset(l, 0, sizeof *l);
    l->profile = nuv_product_find_profile(profile);
    l->name = nuv_product_shown_name(profile);
    l->delta.command = command;
    l->delta.state_path = state_path;
    l->delta.source = &l->source;
    l->cap = cap;
    nuv_v1_status st = nuv_product_read_state(command, state_path, state, &l->source);
    return st != NUV_V1_OK ? st : nuv_product_cap_check(cap);
}

// Learn and serve cannot go on without cells.
nuv_v1_status nuv_product_learner_open(nuv_product_learner* l, const nuv_state_record* state, nuv_product_use use) {
    l->delta.path = state->delta_path;
    l->delta.use = use;
    l->cells = static_cast<int8_t*>(calloc(NUV_DELTA_BYTES, 1));
    if (l->cells == nullptr) {
        nuv_product_say_no_memory(l->delta.command);
        return NUV_V1_INTERNAL;
    }
    nuv_product_pages_path(l->delta.path, l->pages_path, sizeof l->pages_path);
    nuv_v1_status st = nuv_product_delta_open(&l->delta, l->pages_path, l->cells, &l->steps);
    if (st != NUV_V1_OK) nuv_product_learner_end(l);
    return st;
}

void nuv_product_learner_step(nuv_product_learner* l) {
    nuv_product_row_step(l->profile, l->cells, NUV_DELTA_BYTES, l->steps);
    l->steps = nuv_sat_add(l->steps, l->profile->steps);
    nuv_product_delta_learned(&l->delta, l->profile->steps);
}

void nuv_product_learner_end(nuv_product_learner* l) {
    free(l->cells);
    l->cells = nullptr;
    nuv_product_delta_close(&l->delta);
}
