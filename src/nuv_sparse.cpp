// Sparse block masks: initialisation, zero-page marking, Omega routing and
// pruning of the per-block flags that decide which blocks a pulse touches.
#include "nuv/nuv_sparse.h"

#include <cstring>

// Bytes of block i over data of the given length: the last block may be
// short, and a block starting at or past the end (masks made for longer data)
// is empty.
static uint64_t nuv_sparse_block_span(const nuv_sparse_masks* masks, uint64_t i, uint64_t bytes,
                                      uint64_t* start) {
    *start = i * masks->block_bytes;
    if (*start >= bytes) return 0;
    const uint64_t left = bytes - *start;
    return left < masks->block_bytes ? left : masks->block_bytes;
}

void nuv_sparse_masks_init(nuv_sparse_masks* masks, uint64_t bytes, uint64_t block_bytes) {
    if (!masks) return;
    memset(masks, 0, sizeof *masks);
    masks->block_bytes = block_bytes ? block_bytes : NUV_DEFAULT_BLOCK_BYTES;
    // Rounded up without forming bytes + block_bytes - 1, which wraps for
    // huge block sizes and would leave a non-empty buffer with no block.
    uint64_t blocks = bytes / masks->block_bytes + (bytes % masks->block_bytes != 0);
    if (blocks > NUV_MAX_BLOCKS) blocks = NUV_MAX_BLOCKS;
    masks->blocks = blocks;
    memset(masks->route, 1, blocks);
    masks->baseline = 2 * bytes;
    masks->active_blocks = blocks;
}

void nuv_sparse_zpm_mark(nuv_sparse_masks* masks, const uint8_t* data, uint64_t bytes,
                         uint64_t zero_threshold) {
    if (!masks || !data || masks->block_bytes == 0) return;
    masks->skipped_blocks = 0;
    for (uint64_t i = 0; i < masks->blocks; i++) {
        uint64_t start = 0;
        const uint64_t n = nuv_sparse_block_span(masks, i, bytes, &start);
        const uint64_t nonzero = n ? nuv_sparse_count_nonzero(data + start, n) : 0;
        masks->zero_page[i] = nonzero <= zero_threshold;
        masks->skipped_blocks += masks->zero_page[i];
    }
}

void nuv_sparse_omega_route(nuv_sparse_masks* masks, const uint8_t* data, uint64_t bytes,
                            uint32_t wake_mod, uint64_t min_active) {
    const uint64_t wake = wake_mod ? wake_mod : 1;
    if (!masks || !data || masks->block_bytes == 0) return;

    // Wake rule: every covered flag is rewritten, so earlier sleep is undone.
    uint64_t active = 0;
    for (uint64_t i = 0; i < masks->blocks; i++) {
        uint64_t start = 0;
        const uint64_t n = nuv_sparse_block_span(masks, i, bytes, &start);
        const uint64_t h = n ? nuv_sparse_block_hash(data + start, n) : NUV_HASH_START;
        masks->route[i] = !masks->zero_page[i] && (i % wake == 0 || h % wake == 0);
        active += masks->route[i];
    }

    // Top-up to the minimum: the lowest sleeping blocks first; zero pages never.
    const uint64_t target = min_active < masks->blocks ? min_active : masks->blocks;
    for (uint64_t k = 0; k < masks->blocks && active < target; k++) {
        if (!masks->zero_page[k] && !masks->route[k]) {
            masks->route[k] = 1;
            active++;
        }
    }
    masks->active_blocks = active;
}

void nuv_sparse_prune(nuv_sparse_masks* masks) {
    if (!masks) return;
    uint64_t active = 0;
    for (uint64_t i = 0; i < masks->blocks; i++) {
        if (masks->zero_page[i]) masks->route[i] = 0;
        active += masks->route[i] != 0;
    }
    masks->active_blocks = active;
}

uint64_t nuv_sparse_count_nonzero(const uint8_t* p, uint64_t n) {
    uint64_t count = 0;
    for (uint64_t i = 0; i < n; i++) count += p[i] != 0;
    return count;
}

uint64_t nuv_sparse_block_hash(const uint8_t* p, uint64_t n) {
    return nuv_hash64(p, n);
}
