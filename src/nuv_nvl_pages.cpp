// The pages side file: bytes generated from the learned cells, appended at
// each checkpoint under a hold that keeps every other checkpoint of the
// file away, taken back when an append fails, and trimmed to the file's
// tail through a copy that takes its name in one step.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_nvl.h"
#include "nuv_nvl_internal.h"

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
// said under who, naming the file they come from (like). A file that is
// there already is written only where it fits beside the delta file of the
// hold (beside; NULL: nothing to fit), as that very open finds it.
struct append_job {
    nuv_plat_at at;
    const nuv_plat_grants* grants;
    const char* like;
    const nuv_nvl_pages_hold* beside;
};

static nuv_v1_status fits_beside(const nuv_nvl_pages_hold* h, FILE* pages, nuv_nvl_right* r);

static nuv_v1_status append_pages(const append_job* job, const char* who, const void* source, uint64_t source_length,
                                  uint64_t seed, uint64_t total, int* undo) {
    *undo = NUV_NVL_UNDO_NONE;
    const char* const path = job->at.name;
    if (path == nullptr || path[0] == '\0' || source == nullptr || source_length == 0 || total == 0)
        return NUV_V1_INVALID_ARGUMENT;
    int made = 0;
    nuv_plat_access access = NUV_PLAT_ACCESS_KEPT;
    FILE* f = nuv_plat_open_append(job->at, job->grants, &made, &access);
    if (f == nullptr) {
        nuv_nvl_granted(access, job->like, who);
        return NUV_V1_IO_ERROR;
    }
    nuv_nvl_right r = {};
    if (!made && job->beside != nullptr && fits_beside(job->beside, f, &r) != NUV_V1_OK) {
        if (who != nullptr) nuv_nvl_say_refusal(who, path, &r);
        fclose(f);
        return NUV_V1_IO_ERROR;
    }
    uint64_t before = 0;
    // Unbuffered, each chunk is one write, and nothing held back can reach
    // the file after it was cut.
    bool appended = setvbuf(f, nullptr, _IONBF, 0) == 0 && nuv_plat_stream_size(f, &before) == NUV_V1_OK;
    if (appended) {
        appended = write_pages(f, static_cast<const uint8_t*>(source), source_length, seed, total);
        if (!appended) nuv_plat_note_error();
        if (!appended) *undo = nuv_plat_cut_stream(f, before) == NUV_V1_OK ? NUV_NVL_UNDO_DONE : NUV_NVL_UNDO_FAILED;
    }
    // A file system may report a lost write only at the close.
    if (fclose(f) != 0 && appended) {
        nuv_plat_note_error();
        appended = false;
        *undo = NUV_NVL_UNDO_FAILED;
    }
    if (appended) return NUV_V1_OK;
    if (made) *undo = nuv_plat_remove_at(job->at) == NUV_V1_OK ? NUV_NVL_UNDO_REMOVED : NUV_NVL_UNDO_FAILED;
    return NUV_V1_IO_ERROR;
}

nuv_v1_status nuv_nvl_pages_append(const char* path, const void* source, uint64_t source_length,
                                   uint64_t seed, uint64_t total) {
    if (path == nullptr || path[0] == '\0' || source == nullptr || source_length == 0 || total == 0)
        return NUV_V1_INVALID_ARGUMENT;
    int undo = 0;
    nuv_nvl_place p;
    nuv_v1_status st = nuv_nvl_find(path, &p, nullptr);
    const append_job job = {nuv_nvl_at(&p, p.name), nullptr, path, nullptr};
    if (st == NUV_V1_OK) st = append_pages(&job, nullptr, source, source_length, seed, total, &undo);
    nuv_nvl_place_close(&p);
    return st;
}

nuv_v1_status nuv_nvl_pages_fit(FILE* pages, const char* name, const nuv_plat_grants* delta, const char* delta_name,
                                nuv_nvl_right* r) {
    nuv_plat_grants g;
    memset(r, 0, sizeof *r);
    r->pages = 1;
    if (nuv_plat_grants_of(pages, &g) != NUV_V1_OK) return NUV_V1_IO_ERROR;
    if (nuv_plat_names_of(pages) > 1) {
        r->why = NUV_NVL_IN_THE_WAY;
        r->way = NUV_PLAT_TWO_NAMES;
        snprintf(r->name, sizeof r->name, "%s", name);
    } else if (g.owner != delta->owner && nuv_plat_made_by_another(g.owner) &&
               !nuv_plat_user_may_read(g.owner, delta)) {
        r->why = NUV_NVL_NOT_OURS;
        r->owner = g.owner;
    } else if (nuv_plat_reads_wider(&g, delta)) {
        r->why = NUV_NVL_WIDER;
        snprintf(r->name, sizeof r->name, "%s", delta_name);
        char steps[sizeof r->mend - 64];
        nuv_plat_mend_wider(&g, delta, name, delta_name, steps, sizeof steps);
        if (steps[0] != '\0')
            snprintf(r->mend, sizeof r->mend, "give it the delta file's grants (%s), or move it away", steps);
        else snprintf(r->mend, sizeof r->mend, "give it no more grants than the delta file has, or move it away");
    }
    return r->why == NUV_NVL_WRITABLE ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// Whether the open pages file fits beside the delta file as the hold knows
// it, in either spelling of its grants: a save grants the users the file it
// replaced granted, and no others, in grants that may read otherwise (the
// saver's own owner and group), so that a pages file that fitted before
// fits still, and no learn accepted at its start stops over what its own
// saves changed.
static nuv_v1_status fits_beside(const nuv_nvl_pages_hold* h, FILE* pages, nuv_nvl_right* r) {
    const char* const name = h->place->name;
    const nuv_v1_status st = nuv_nvl_pages_fit(pages, name, &h->delta, h->delta_place->name, r);
    nuv_nvl_right alike;
    if (st != NUV_V1_OK && h->has_alike &&
        nuv_nvl_pages_fit(pages, name, &h->alike, h->delta_place->name, &alike) == NUV_V1_OK)
        return NUV_V1_OK;
    return st;
}

// The grants a pages file keeps: its own, opened as a trim replaces it, or,
// while there is none, those of the delta file beside it: as the save that
// wrote it gave them, or else read through the name its saves use, never
// through a link another user made. A pages file that does not fit beside
// the delta file is refused, and said.
static nuv_v1_status pages_grants(nuv_nvl_pages_hold* h, const char* who) {
    if (h->pages != nullptr) fclose(h->pages);
    h->pages = nullptr;
    const char* const name = h->place->name;
    nuv_nvl_replaced r = {};
    nuv_v1_status st = nuv_nvl_open_replaced(nuv_nvl_at(h->place, name), who, &r);
    if (st != NUV_V1_OK) return st;
    h->pages = r.f;
    h->grants = r.grants;
    h->grants_from = name;
    h->has_grants = r.f != nullptr;
    if (h->delta_place == nullptr) return NUV_V1_OK;
    if (!h->delta_given) st = nuv_nvl_delta_grants(h->delta_place, &h->delta);
    if (st != NUV_V1_OK) {
        if (who != nullptr)
            nuv_nvl_say_about(who, "will not write", name,
                              ": its grants are the delta file's, which cannot be read where its saves write it; "
                              "run the command again");
        return st;
    }
    nuv_nvl_right fit;
    if (h->pages != nullptr && fits_beside(h, h->pages, &fit) != NUV_V1_OK) {
        if (who != nullptr) nuv_nvl_say_refusal(who, name, &fit);
        return NUV_V1_IO_ERROR;
    }
    if (h->pages == nullptr) {
        h->grants = h->delta;
        h->grants_from = h->delta_place->name;
        h->has_grants = 1;
    }
    return NUV_V1_OK;
}

nuv_v1_status nuv_nvl_pages_take(const nuv_nvl_place* pages, const nuv_nvl_place* delta,
                                 const nuv_plat_grants* delta_grants, const nuv_plat_grants* alike, const char* who,
                                 nuv_nvl_pages_hold* h) {
    memset(h, 0, sizeof *h);
    h->access = NUV_PLAT_ACCESS_FAILED;
    h->place = pages;
    h->delta_place = delta;
    h->delta_given = delta_grants != nullptr;
    if (delta_grants != nullptr) h->delta = *delta_grants;
    h->has_alike = alike != nullptr;
    if (alike != nullptr) h->alike = *alike;
    const char* const path = pages->name;
    if (path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    const unsigned lines = nuv_nvl_write_begins();
    // Where no directory was found, every checkpoint fails, saying why.
    if (pages->dir.handle == 0) {
        if (who != nullptr) nuv_nvl_say_why(who, "cannot write", path, pages->cause);
        return NUV_V1_IO_ERROR;
    }
    // A pages file behind a link stays one: the trimmed copy replaces the
    // file the link leads to, and every spelling shares one hold.
    nuv_v1_status st = nuv_nvl_companion_name(path, NUV_NVL_PRUNE_TMP, h->tmp, sizeof h->tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(h->tmp, NUV_NVL_CLAIM, h->claim, sizeof h->claim);
    if (st == NUV_V1_INVALID_ARGUMENT && who != nullptr) nuv_nvl_say_too_long(who, path, nullptr);
    // Opened before the hold where an open file keeps nobody from replacing
    // it, as a save opens the file it replaces.
    const bool open_first = !nuv_plat_open_blocks_replace();
    if (st == NUV_V1_OK && open_first) st = pages_grants(h, who);
    // The hold has the files' grants from the moment it has its name, so
    // that one left behind belongs to whom the files do. It becomes the
    // trimmed file only through a trim, which asks later what came of them:
    // where they cannot be given, it holds as a first file.
    const nuv_plat_grants* const g = h->has_grants ? &h->grants : nullptr;
    const nuv_plat_at tmp = nuv_nvl_at(pages, h->tmp);
    if (st == NUV_V1_OK) st = nuv_nvl_hold_temporary(tmp, h->claim, g, who, &h->t);
    h->access = h->t.access;
    if (st != NUV_V1_OK && nuv_nvl_cannot_keep(h->access))
        st = nuv_nvl_hold_temporary(tmp, h->claim, nullptr, who, &h->t);
    // Another process may have trimmed or made the file meanwhile.
    if (st == NUV_V1_OK && !(open_first && nuv_plat_names_stream(nuv_nvl_at(pages, path), h->pages))) {
        st = pages_grants(h, who);
        if (st == NUV_V1_OK) h->access = nuv_plat_temp_grant(&h->t, h->has_grants ? &h->grants : nullptr);
    }
    return nuv_nvl_say_cause(st, lines, who, path);
}

void nuv_nvl_pages_release(nuv_nvl_pages_hold* h) {
    if (h->pages != nullptr) fclose(h->pages);
    h->pages = nullptr;
    nuv_plat_temp_close(&h->t);
}

nuv_v1_status nuv_nvl_pages_append_held(nuv_nvl_pages_hold* h, const char* who, const void* source,
                                        uint64_t source_length, uint64_t seed, uint64_t total) {
    const unsigned lines = nuv_nvl_write_begins();
    const append_job job = {nuv_nvl_at(h->place, h->place->name), h->has_grants ? &h->grants : nullptr,
                            h->grants_from, h->delta_place != nullptr ? h : nullptr};
    const nuv_v1_status st = append_pages(&job, who, source, source_length, seed, total, &h->undo);
    return nuv_nvl_say_cause(st, lines, who, h->place->name);
}

// Copies the last keep bytes of the open pages file, size bytes long, into
// the open temporary.
static nuv_v1_status copy_tail(FILE* in, nuv_plat_temp* t, uint64_t size, uint64_t keep) {
    uint8_t* const piece = nuv_nvl_new_piece();
    nuv_v1_status st = piece != nullptr ? nuv_plat_seek_stream(in, size - keep) : NUV_V1_IO_ERROR;
    for (uint64_t r = keep; st == NUV_V1_OK && r != 0;) {
        size_t want = r < NUV_NVL_COPY_PIECE ? static_cast<size_t>(r) : NUV_NVL_COPY_PIECE;
        size_t got = fread(piece, 1, want, in);
        if (got == 0) break;
        if (fwrite(piece, 1, got, t->f) != got) {
            nuv_plat_note_error();
            st = NUV_V1_IO_ERROR;
        }
        r -= got;
    }
    free(piece);
    // A read error would leave a short copy that must not replace the file.
    if (ferror(in)) {
        nuv_plat_note_error();
        st = NUV_V1_IO_ERROR;
    }
    return st;
}

nuv_v1_status nuv_nvl_pages_prune_held(nuv_nvl_pages_hold* h, const char* who, uint64_t keep) {
    uint64_t size = 0;
    if (h->pages == nullptr) return NUV_V1_OK;
    const unsigned lines = nuv_nvl_write_begins();
    if (nuv_plat_stream_size(h->pages, &size) != NUV_V1_OK) {
        nuv_plat_note_error();
        return nuv_nvl_say_cause(NUV_V1_IO_ERROR, lines, who, h->place->name);
    }
    if (keep >= size) return NUV_V1_OK;
    // The trimmed file grants what the whole one granted, from its first
    // byte: the hold was given that when it was taken.
    nuv_v1_status st = nuv_nvl_granted(h->access, h->grants_from, who);
    if (st == NUV_V1_OK) st = copy_tail(h->pages, &h->t, size, keep);
    // The trimmed copy takes the name in one step: the pages file is never
    // missing, and a failed move leaves it as it was.
    if (st == NUV_V1_OK) {
        fclose(h->pages);
        h->pages = nullptr;
        st = nuv_plat_temp_move(&h->t, h->place->name);
    }
    return nuv_nvl_say_cause(st, lines, who, h->place->name);
}

nuv_v1_status nuv_nvl_pages_prune(const char* path, uint64_t keep) {
    if (path == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    if (keep >= nuv_nvl_file_size(path)) return NUV_V1_OK;
    // Another prune may have trimmed the file while this one waited; the
    // held prune measures it again.
    nuv_nvl_place p;
    nuv_nvl_right why;
    nuv_v1_status st = nuv_nvl_find(path, &p, &why);
    if (st == NUV_V1_OK) st = nuv_nvl_check_room(path, &p, 1, &why);
    if (st == NUV_V1_OK) {
        nuv_nvl_pages_hold h;
        st = nuv_nvl_pages_take(&p, nullptr, nullptr, nullptr, nullptr, &h);
        if (st == NUV_V1_OK) st = nuv_nvl_pages_prune_held(&h, nullptr, keep);
        nuv_nvl_pages_release(&h);
    }
    nuv_nvl_place_close(&p);
    return st;
}
