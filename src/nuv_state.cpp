// The state file: one checked 1120-byte record naming a model file and its
// delta file, and ingest, which makes both from a model.
#include "nuv/nuv_state.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <initializer_list>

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

nuv_v1_status nuv_state_write(const char* path, const nuv_state_record* record) {
    if (path == nullptr || path[0] == '\0' || record == nullptr) return NUV_V1_INVALID_ARGUMENT;
    nuv_state_record image;
    memcpy(&image, record, sizeof image);
    image.checksum = nuv_state_checksum(&image);

    FILE* f = nuv_plat_open_write(path);
    if (f == nullptr) return NUV_V1_IO_ERROR;
    bool ok = fwrite(&image, sizeof image, 1, f) == 1;
    // The record usually reaches the file only when the stream is closed, so
    // a full disk shows there.
    if (fclose(f) != 0) ok = false;
    return ok ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

nuv_v1_status nuv_state_read(const char* path, nuv_state_record* out) {
    if (path == nullptr || path[0] == '\0' || out == nullptr) return NUV_V1_INVALID_ARGUMENT;
    FILE* f = nuv_plat_open_read(path);
    if (f == nullptr) return NUV_V1_IO_ERROR;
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
// replace or keep.
static const char* const DELTA_WORK_SUFFIXES[] = {".tmp",     ".prev",  ".prev.tmp",       ".damaged",
                                                  ".pages", ".pages.prune.tmp"};

// True when path, or the name its links lead to, is one of those names, of
// the delta path as given or of the file it leads to.
static bool names_delta_work(const char* path, const char* delta_path) {
    // Links that lead nowhere leave the names as given.
    char path_final[NUV_PATH_BYTES], delta_final[NUV_PATH_BYTES];
    nuv_plat_final_name(path, path_final, sizeof path_final);
    nuv_plat_final_name(delta_path, delta_final, sizeof delta_final);
    for (const char* delta : {delta_path, static_cast<const char*>(delta_final)}) {
        if (nuv_plat_same_file(path_final, delta)) return true;
        for (const char* suffix : DELTA_WORK_SUFFIXES) {
            char name[NUV_PATH_BYTES + 32];
            snprintf(name, sizeof name, "%s%s", delta, suffix);
            if (nuv_plat_same_file(path_final, name)) return true;
        }
    }
    return false;
}

const char* nuv_state_ingest_refusal(const char* gguf_path, const char* state_path, const char* delta_path) {
    if (gguf_path == nullptr || gguf_path[0] == '\0') return "no model file given";
    if (state_path == nullptr || state_path[0] == '\0') return "no state file given";
    if (delta_path == nullptr || delta_path[0] == '\0') return "no delta file given";
    // A cut path would name another file, which learn would then write.
    if (!fits_field(gguf_path)) return "the model path is longer than 511 characters";
    if (!fits_field(state_path)) return "the state path is longer than 511 characters";
    if (!fits_field(delta_path)) return "the delta path is longer than 511 characters";
    if (nuv_plat_same_file(state_path, gguf_path)) return "the state file is the model file";
    if (nuv_plat_same_file(delta_path, gguf_path)) return "the delta file is the model file";
    if (nuv_plat_same_file(state_path, delta_path)) return "the state file and the delta file are one file";
    if (names_delta_work(gguf_path, delta_path)) return "the model file is one that saves of the delta file write";
    if (names_delta_work(state_path, delta_path)) return "the state file is one that saves of the delta file write";
    return nullptr;
}

nuv_v1_status nuv_state_ingest(const char* gguf_path, const char* state_path, const char* delta_path) {
    const char* failed = nullptr;
    return nuv_state_ingest_files(gguf_path, state_path, delta_path, &failed);
}

nuv_v1_status nuv_state_ingest_files(const char* gguf_path, const char* state_path, const char* delta_path,
                                     const char** failed) {
    *failed = nullptr;
    if (nuv_state_ingest_refusal(gguf_path, state_path, delta_path) != nullptr) return NUV_V1_INVALID_ARGUMENT;
    nuv_gguf_model model;
    *failed = gguf_path;
    nuv_v1_status st = nuv_gguf_open(gguf_path, &model);
    if (st != NUV_V1_OK) return st;

    nuv_state_record state;
    memset(&state, 0, sizeof state);
    memcpy(state.magic, STATE_MAGIC, sizeof state.magic);
    state.version = NUV_STATE_VERSION;
    nuv_state_copy_path(state.model_path, gguf_path);
    nuv_state_copy_path(state.delta_path, delta_path);
    fill_from_model(&state, &model);
    *failed = state_path;
    st = nuv_state_write(state_path, &state);
    nuv_gguf_close(&model);
    if (st != NUV_V1_OK) return st;

    int8_t zero_delta[NUV_DELTA_BYTES];
    memset(zero_delta, 0, sizeof zero_delta);
    *failed = delta_path;
    st = nuv_nvl_save(delta_path, zero_delta, sizeof zero_delta, 0);
    // A state file must not name a delta file that ingest did not write.
    if (st != NUV_V1_OK) nuv_plat_remove(state_path);
    else *failed = nullptr;
    return st;
}
