// The state file: one checked 1120-byte record naming a model file and its
// delta file, and ingest, which makes both from a model.
#include "nuv/nuv_state.h"

#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_gguf.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_platform.h"

static_assert(std::endian::native == std::endian::little,
              "the record is written as it lies in memory; files are little-endian");

static const char STATE_MAGIC[4] = {'N', 'V', 'S', 'T'};

// At most cap - 1 characters of src, then zero bytes to the end of the field.
static void copy_field(char* dst, size_t cap, const char* src) {
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, cap - n);
}

uint64_t nuv_state_checksum(const nuv_state_record* record) {
    if (record == nullptr) return 0;
    return nuv_hash64(record, NUV_STATE_CHECKED_BYTES);
}

void nuv_state_copy_path(char dst[NUV_STATE_PATH_BYTES], const char* src) {
    copy_field(dst, NUV_STATE_PATH_BYTES, src != nullptr ? src : "");
}

// The caller's record with its checksum computed, staged through
// "<path>.tmp" to be moved into place whole, so that a command reading the
// file meanwhile finds the old record or the new one.
static nuv_v1_status stage_state(const char* path, const nuv_state_record* record, const char* who,
                                 nuv_nvl_staged* staged) {
    nuv_state_record image;
    memcpy(&image, record, sizeof image);
    image.checksum = nuv_state_checksum(&image);
    return nuv_nvl_stage(path, &image, sizeof image, who, staged);
}

nuv_v1_status nuv_state_write(const char* path, const nuv_state_record* record) {
    if (path == nullptr || path[0] == '\0' || record == nullptr) return NUV_V1_INVALID_ARGUMENT;
    nuv_nvl_staged staged;
    nuv_v1_status st = stage_state(path, record, nullptr, &staged);
    if (st == NUV_V1_OK) st = nuv_nvl_stage_commit(&staged);
    nuv_nvl_stage_release(&staged);
    return st;
}

nuv_v1_status nuv_state_read(const char* path, nuv_state_record* out) {
    nuv_state_source src;
    return nuv_state_read_from(path, out, &src);
}

// The file is read through the name its links lead to under the rule for
// shared directories, in the directory found for that name, opened without
// following a link that appears there meanwhile, and its owner taken from
// that same open.
nuv_v1_status nuv_state_read_from(const char* path, nuv_state_record* out, nuv_state_source* src) {
    memset(src, 0, sizeof *src);
    if (path == nullptr || path[0] == '\0' || out == nullptr) return NUV_V1_INVALID_ARGUMENT;
    nuv_plat_dir dir;
    nuv_plat_forget_error();
    // A name that cannot be followed cannot be read.
    if (nuv_plat_find(path, src->name, sizeof src->name, &src->planted, &dir) != NUV_V1_OK) {
        src->cause = src->planted ? NUV_PLAT_CAUSE_UNKNOWN : nuv_plat_noted_cause();
        return NUV_V1_IO_ERROR;
    }
    src->dir = dir.id;
    nuv_plat_forget_error();
    FILE* f = nuv_plat_open_read_at({&dir, src->name});
    nuv_plat_dir_close(&dir);
    if (f == nullptr) {
        src->cause = nuv_plat_noted_cause();
        // Its last part alone is looked up: a loop there is a link.
        src->became_link = src->cause == NUV_PLAT_CAUSE_LOOP;
        return NUV_V1_IO_ERROR;
    }
    // Who made it decides where its files may lead; not knowing, it is not read.
    nuv_plat_grants grants;
    if (nuv_plat_grants_of(f, &grants) != NUV_V1_OK) {
        fclose(f);
        return NUV_V1_IO_ERROR;
    }
    src->owner = grants.owner;
    nuv_state_record image;
    size_t got = fread(&image, sizeof image, 1, f);
    const bool failed = ferror(f) != 0;
    fclose(f);
    // A read that fails is the file's fault only when the file simply ends.
    if (got != 1) return failed ? NUV_V1_IO_ERROR : NUV_V1_MALFORMED;
    if (memcmp(image.magic, STATE_MAGIC, sizeof image.magic) != 0) return NUV_V1_MALFORMED;
    if (image.version != NUV_STATE_VERSION) return NUV_V1_MALFORMED;
    if (nuv_state_checksum(&image) != image.checksum) return NUV_V1_MALFORMED;
    memcpy(out, &image, sizeof image);
    return NUV_V1_OK;
}

static void fill_from_model(nuv_state_record* s, const nuv_gguf_model* m) {
    copy_field(s->arch, sizeof s->arch, m->arch[0] != '\0' ? m->arch : "unknown");
    s->context_length = m->context_length;
    s->embedding_length = m->embedding_length;
    s->block_count = m->block_count;
    s->feed_forward_length = m->feed_forward_length;
    s->head_count = m->head_count;
    s->head_count_kv = m->head_count_kv;
    s->vocab_size = m->vocab_size;
    s->registered = m->registered;
    s->token_count = m->token_count;
    s->model_size = m->size;
}

static bool fits_field(const char* path) {
    return strnlen(path, NUV_STATE_PATH_BYTES) < NUV_STATE_PATH_BYTES;
}

// The names beside a delta file that its saves and checkpoints write,
// replace or keep; the pages file brings its trim's temporary.
static const nuv_nvl_companion DELTA_WORK[] = {NUV_NVL_TMP, NUV_NVL_PREV, NUV_NVL_PREV_TMP, NUV_NVL_DAMAGED,
                                               NUV_NVL_PAGES};
// The state file is replaced through one temporary of its own.
static const nuv_nvl_companion STATE_WORK[] = {NUV_NVL_TMP};

// True when name is the temporary held at tmp or its claim.
static bool is_held(const char* name, const char* tmp) {
    char claim[NUV_PATH_BYTES];
    return nuv_plat_same_file(name, tmp) ||
           (nuv_nvl_companion_name(tmp, NUV_NVL_CLAIM, claim, sizeof claim) == NUV_V1_OK &&
            nuv_plat_same_file(name, claim));
}

// True when name is file or one of the names beside it that the companions
// form, the claims of the temporaries held first among them. A name too long
// to form is one that no save writes.
static bool is_file_or_companion(const char* name, const char* file, const nuv_nvl_companion* companions,
                                 size_t count) {
    if (nuv_plat_same_file(name, file)) return true;
    for (size_t i = 0; i < count; i++) {
        char beside[NUV_PATH_BYTES], trim[NUV_PATH_BYTES];
        if (nuv_nvl_companion_name(file, companions[i], beside, sizeof beside) != NUV_V1_OK) continue;
        if (companions[i] == NUV_NVL_TMP ? is_held(name, beside) : nuv_plat_same_file(name, beside)) return true;
        if (companions[i] == NUV_NVL_PAGES &&
            nuv_nvl_companion_name(beside, NUV_NVL_PRUNE_TMP, trim, sizeof trim) == NUV_V1_OK && is_held(name, trim))
            return true;
    }
    return false;
}

// True when path, or the name its links lead to, is the file itself or one
// of its companions, of the file as given or of the file it leads to.
template <size_t N>
static bool names_work_of(const char* path, const char* file, const nuv_nvl_companion (&companions)[N]) {
    // Links that lead nowhere leave the names as given.
    char path_final[NUV_PATH_BYTES], file_final[NUV_PATH_BYTES];
    nuv_plat_final_name(path, path_final, sizeof path_final, nullptr);
    nuv_plat_final_name(file, file_final, sizeof file_final, nullptr);
    return is_file_or_companion(path_final, file, companions, N) ||
           is_file_or_companion(path_final, file_final, companions, N);
}

// True when the name ends as another delta file's companion does, so that
// the saves of one file would write another's: a case-blind test, since
// some file systems name one file in either case.
static bool has_work_suffix(const char* path) {
    const size_t n = strlen(path);
    for (uint32_t c = 0; c < NUV_NVL_COMPANIONS; c++) {
        const char* suffix = nuv_nvl_suffix(static_cast<nuv_nvl_companion>(c));
        const size_t k = strlen(suffix);
        if (n < k) continue;
        bool same = true;
        for (size_t i = 0; i < k && same; i++)
            same = tolower(static_cast<unsigned char>(path[n - k + i])) == suffix[i];
        if (same) return true;
    }
    return false;
}

const char* nuv_state_roles_refusal(const char* gguf_path, const char* state_path, const char* delta_path) {
    if (nuv_plat_same_file(state_path, gguf_path)) return "the state file is the model file";
    if (nuv_plat_same_file(delta_path, gguf_path)) return "the delta file is the model file";
    if (nuv_plat_same_file(state_path, delta_path)) return "the state file and the delta file are one file";
    if (names_work_of(gguf_path, delta_path, DELTA_WORK))
        return "the model file is one that saves of the delta file write";
    if (names_work_of(state_path, delta_path, DELTA_WORK))
        return "the state file is one that saves of the delta file write";
    if (names_work_of(gguf_path, state_path, STATE_WORK)) return "the model file is the state file's temporary";
    if (has_work_suffix(delta_path)) return "the delta file is named as another delta file's companion";
    if (has_work_suffix(state_path)) return "the state file is named as a delta file's companion";
    return nullptr;
}

const char* nuv_state_ingest_refusal(const char* gguf_path, const char* state_path, const char* delta_path) {
    if (gguf_path == nullptr || gguf_path[0] == '\0') return "no model file given";
    if (state_path == nullptr || state_path[0] == '\0') return "no state file given";
    if (delta_path == nullptr || delta_path[0] == '\0') return "no delta file given";
    // A cut path would name another file, which learn would then write.
    if (!fits_field(gguf_path)) return "the model path is longer than 511 characters";
    if (!fits_field(state_path)) return "the state path is longer than 511 characters";
    if (!fits_field(delta_path)) return "the delta path is longer than 511 characters";
    return nuv_state_roles_refusal(gguf_path, state_path, delta_path);
}

nuv_v1_status nuv_state_ingest(const char* gguf_path, const char* state_path, const char* delta_path) {
    const char* failed = nullptr;
    return nuv_state_ingest_files(gguf_path, state_path, delta_path, nullptr, &failed);
}

// Ingest's large records, kept off the stack: the model's index and the
// all-zero delta.
struct ingest_work {
    nuv_gguf_model model;
    int8_t zero_delta[NUV_DELTA_BYTES];
};

// The state file is staged first and moved into place only once the delta
// file is saved, so that a failed ingest leaves an earlier state file as it
// was, and a state file never names a delta file that ingest did not write.
nuv_v1_status nuv_state_ingest_files(const char* gguf_path, const char* state_path, const char* delta_path,
                                     const char* who, const char** failed) {
    *failed = nullptr;
    if (nuv_state_ingest_refusal(gguf_path, state_path, delta_path) != nullptr) return NUV_V1_INVALID_ARGUMENT;
    ingest_work* w = static_cast<ingest_work*>(calloc(1, sizeof *w));
    if (w == nullptr) return NUV_V1_INTERNAL;
    *failed = gguf_path;
    nuv_v1_status st = nuv_gguf_open(gguf_path, &w->model);
    if (st != NUV_V1_OK) {
        free(w);
        return st;
    }

    nuv_state_record state;
    memset(&state, 0, sizeof state);
    memcpy(state.magic, STATE_MAGIC, sizeof state.magic);
    state.version = NUV_STATE_VERSION;
    nuv_state_copy_path(state.model_path, gguf_path);
    nuv_state_copy_path(state.delta_path, delta_path);
    fill_from_model(&state, &w->model);
    nuv_gguf_close(&w->model);
    // Learning saves the delta file and writes a pages file beside it: a
    // name that leaves either no room is refused now, before any learning
    // is spent on it.
    char pages[NUV_PATH_BYTES];
    *failed = delta_path;
    st = nuv_nvl_room_for(delta_path, 0, who);
    if (st == NUV_V1_OK) st = nuv_nvl_companion_name(delta_path, NUV_NVL_PAGES, pages, sizeof pages);
    if (st == NUV_V1_OK) st = nuv_nvl_room_for(pages, 1, who);
    if (st != NUV_V1_OK) {
        free(w);
        return st;
    }
    *failed = state_path;
    nuv_nvl_staged staged;
    st = stage_state(state_path, &state, who, &staged);

    if (st == NUV_V1_OK) {
        nuv_nvl_save_ctl ctl = {};
        ctl.who = who;
        *failed = delta_path;
        st = nuv_nvl_save_with(delta_path, w->zero_delta, sizeof w->zero_delta, 0, &ctl);
        if (st == NUV_V1_OK) {
            *failed = state_path;
            st = nuv_nvl_stage_commit(&staged);
        }
    }
    nuv_nvl_stage_release(&staged);
    free(w);
    if (st == NUV_V1_OK) *failed = nullptr;
    return st;
}
