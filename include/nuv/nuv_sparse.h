// Sparse block masks: which blocks of a byte buffer are zero pages and which
// are awake, deciding what a pulse or a learn step touches.
#pragma once

#include <cstdint>

#include "nuv/nuv_core.h"

struct nuv_sparse_masks {
    uint8_t zero_page[NUV_MAX_BLOCKS];
    uint8_t route[NUV_MAX_BLOCKS];
    uint64_t blocks;          // 0 means never initialised
    uint64_t block_bytes;
    uint64_t baseline;
    uint64_t executed;
    uint64_t skipped_blocks;
    uint64_t active_blocks;
};

void nuv_sparse_masks_init(nuv_sparse_masks* masks, uint64_t bytes, uint64_t block_bytes);
void nuv_sparse_zpm_mark(nuv_sparse_masks* masks, const uint8_t* data, uint64_t bytes,
                         uint64_t zero_threshold);
void nuv_sparse_omega_route(nuv_sparse_masks* masks, const uint8_t* data, uint64_t bytes,
                            uint32_t wake_mod, uint64_t min_active);
void nuv_sparse_prune(nuv_sparse_masks* masks);
uint64_t nuv_sparse_count_nonzero(const uint8_t* p, uint64_t n);
uint64_t nuv_sparse_block_hash(const uint8_t* p, uint64_t n);
