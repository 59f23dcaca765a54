// The state file (magic "NVST"): which model file and which delta file belong
// together, with a summary of the model at ingest time; and ingest itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv/nuv_core.h"
#include "nuv/nuv_platform.h"

inline constexpr uint32_t NUV_STATE_VERSION = 1;
inline constexpr size_t NUV_STATE_PATH_BYTES = 512;     // stored paths, NUL included
inline constexpr size_t NUV_STATE_CHECKED_BYTES = 1112; // bytes the checksum covers
inline constexpr size_t NUV_STATE_NAME_BYTES = 4096;    // a state file's name as given, links followed

// The whole file, written and read as one block; little-endian on disk.
struct nuv_state_record {
    char magic[4];   // "NVST"
    uint32_t version;
    char model_path[NUV_STATE_PATH_BYTES];
    char delta_path[NUV_STATE_PATH_BYTES];
    char arch[32];   // "unknown" when the model names none
    uint32_t context_length;
    uint32_t embedding_length;
    uint32_t block_count;
    uint32_t feed_forward_length;
    uint32_t head_count;
    uint32_t head_count_kv;
    uint32_t vocab_size;
    uint32_t registered;
    uint32_t token_count;
    uint8_t reserved[4];
    uint64_t model_size;
    uint64_t checksum;   // nuv_hash64 of every byte before it
};

static_assert(sizeof(nuv_state_record) == 1120);
static_assert(offsetof(nuv_state_record, version) == 4);
static_assert(offsetof(nuv_state_record, model_path) == 8);
static_assert(offsetof(nuv_state_record, delta_path) == 520);
static_assert(offsetof(nuv_state_record, arch) == 1032);
static_assert(offsetof(nuv_state_record, context_length) == 1064);
static_assert(offsetof(nuv_state_record, embedding_length) == 1068);
static_assert(offsetof(nuv_state_record, block_count) == 1072);
static_assert(offsetof(nuv_state_record, feed_forward_length) == 1076);
static_assert(offsetof(nuv_state_record, head_count) == 1080);
static_assert(offsetof(nuv_state_record, head_count_kv) == 1084);
static_assert(offsetof(nuv_state_record, vocab_size) == 1088);
static_assert(offsetof(nuv_state_record, registered) == 1092);
static_assert(offsetof(nuv_state_record, token_count) == 1096);
static_assert(offsetof(nuv_state_record, reserved) == 1100);
static_assert(offsetof(nuv_state_record, model_size) == 1104);
static_assert(offsetof(nuv_state_record, checksum) == NUV_STATE_CHECKED_BYTES);

// nuv_hash64 of the record's first 1112 bytes; 0 for NULL.
uint64_t nuv_state_checksum(const nuv_state_record* record);

// Writes the record with its checksum computed anew, replacing the file
// whole through "<path>.tmp"; the caller's record is not changed. 0, 1 or 2.
nuv_v1_status nuv_state_write(const char* path, const nuv_state_record* record);

// Reads and checks magic, version and checksum, in that order; out is
// changed only on success. Its links are followed as a save follows them:
// a link that another user may have planted in a shared directory is not
// read through (2). 0, 1, 2 or 3.
nuv_v1_status nuv_state_read(const char* path, nuv_state_record* out);

// Where a state file that was read came from, or why it could not be read.
struct nuv_state_source {
    int planted;                 // its name is a link another user may have planted: nothing was read
    int became_link;             // its name turned into a link after its links were followed: nothing was read
    nuv_plat_cause cause;        // why it could not be opened, where the system said
    char name[NUV_STATE_NAME_BYTES];   // the file read, its links followed; or that link
    uint32_t owner;              // the user the file read belongs to
    nuv_plat_id dir;         // the directory it was read in
};
// nuv_state_read, telling src where the file came from.
nuv_v1_status nuv_state_read_from(const char* path, nuv_state_record* out, nuv_state_source* src);

// Copies at most 511 characters of src (NULL counts as empty) and fills the
// rest of the field with zero bytes.
void nuv_state_copy_path(char dst[NUV_STATE_PATH_BYTES], const char* src);

// Why the three files cannot play their roles together, or NULL: two that
// are one file (through links and other spellings too), a model or state
// file that is one of the names that saves of the delta file or of the
// state file write, or a delta or state file named as a delta file's
// companion (".tmp", ".prev", ".prev.tmp", ".damaged", ".pages",
// ".pages.prune.tmp").
const char* nuv_state_roles_refusal(const char* gguf_path, const char* state_path, const char* delta_path);

// Why ingest refuses these paths, or NULL when it takes them: a path that is
// missing or empty, one longer than its 511-character field, or a refusal
// of their roles.
const char* nuv_state_ingest_refusal(const char* gguf_path, const char* state_path, const char* delta_path);

// Opens the model, stages a state file naming it and the delta file, saves
// an all-zero delta, then moves the state file into place; a failure leaves
// an earlier state file as it was. 0, 1 (refused, nothing touched), 99 (no
// memory for the model's index), or the open's, the write's or the save's
// status.
nuv_v1_status nuv_state_ingest(const char* gguf_path, const char* state_path, const char* delta_path);
// The same, naming the caller in the lines its saves print (who may be
// NULL), and telling which of its three paths the failure was about (NULL
// after success or a refusal).
nuv_v1_status nuv_state_ingest_files(const char* gguf_path, const char* state_path, const char* delta_path,
                                     const char* who, const char** failed);
