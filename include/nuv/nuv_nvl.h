// The delta file (magic "NVL1": a 32-byte header, then the cells), its file
// size helper, and the pages side file that grows beside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv/nuv_core.h"

inline constexpr uint32_t NUV_NVL_VERSION = 1;
inline constexpr uint64_t NUV_NVL_PAGES_CHUNK = 4096;    // generator chunk of one append
inline constexpr uint64_t NUV_NVL_PRUNE_PIECE = 65536;   // copy piece of the prune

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

// nuv_hash64 of the bytes; 0 for NULL data.
uint64_t nuv_nvl_checksum(const void* data, uint64_t length);

// Replaces the file at path through "<path>.tmp"; a non-empty replaced file
// is kept as "<path>.prev" (by way of "<path>.prev.tmp"). The name always
// holds a complete file. Saves of one path from any number of processes run
// one after the other. 0, 1 (bad argument or a path too long for its derived
// names) or 2 (with the file and its backup as they were).
nuv_v1_status nuv_nvl_save(const char* path, const void* data, uint64_t length, uint64_t learn_steps);

// Reads exactly length cells into out, checking magic, version, length and
// checksum in that order. 0, 1, 2 (cannot be opened or read) or 3 (short,
// or fails a check); learn_steps (may be NULL) is set only on success.
nuv_v1_status nuv_nvl_load(const char* path, void* out, uint64_t length, uint64_t* learn_steps);

// For a delta file whose load answered 3: checks it once more while no save
// of the path can run. When it now loads (another process saved it
// meanwhile) the answer is 0 with the cells and steps as from a load;
// otherwise it is moved to "<path>.damaged", replacing an earlier one, where
// no save touches it, and the answer is 3. 1 or 2 when it cannot be moved.
nuv_v1_status nuv_nvl_set_aside(const char* path, void* out, uint64_t length, uint64_t* learn_steps);

// Size of an existing readable file; 0 for anything else.
uint64_t nuv_nvl_file_size(const char* path);

// Appends total bytes generated from the source cells, starting from seed.
// 0, 1 or 2.
nuv_v1_status nuv_nvl_pages_append(const char* path, const void* source, uint64_t source_length,
                                   uint64_t seed, uint64_t total);

// Cuts the file down to its last keep bytes through "<path>.prune.tmp".
// 0, 1 or 2.
nuv_v1_status nuv_nvl_pages_prune(const char* path, uint64_t keep);
