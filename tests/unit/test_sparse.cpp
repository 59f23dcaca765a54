// Sparse block masks: block geometry, zero-page marking, the Omega wake rule
// with its top-up, pruning, and data shorter than the masks cover.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_sources.h"
#include "nuv/nuv_sparse.h"

namespace {

// Collects, in ascending order, the indexes of the first m.blocks blocks whose route flag is
// nonzero, so a routing result compares directly against a list such as {0, 2}.
std::vector<uint64_t> awake_blocks(const nuv_sparse_masks& m) {
    std::vector<uint64_t> awake;
    for (uint64_t i = 0; i < m.blocks; i++)
        if (m.route[i]) awake.push_back(i);
    return awake;
}

// Masks the whole source in 32-byte blocks and marks with threshold 0, so only blocks without a
// single nonzero byte become zero pages; for the quiet source that is block 0 alone.
nuv_sparse_masks marked_quiet_source(const std::vector<uint8_t>& src) {
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, src.size(), 32);
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 0);
    return m;
}

}  // namespace

TEST(SparseInit, SplitsTheDataIntoBlocksOfTheGivenSizeUpTo4096) {
    struct row {
        uint64_t bytes, block_arg, block_bytes, blocks;
    };
    // Worked cases: 100 bytes at 32 round up to 4 blocks; 131072 bytes at 16 would need 8192
    // blocks but stop at 4096, and 4096 × 16 = 65536; a block larger than the data still yields
    // one block.
    const row rows[] = {
        {128, 32, 32, 4},
        {128, 0, 32, 4},          // 0 means the default size
        {100, 32, 32, 4},         // last block 4 bytes long
        {131072, 32, 32, 4096},
        {131072, 16, 16, 4096},   // capped: only the first 65536 bytes covered
        {0, 32, 32, 0},
        {256, 1000, 1000, 1},
        {256, UINT64_MAX, UINT64_MAX, 1},  // a huge block still covers the data
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "bytes=" << r.bytes << " block=" << r.block_arg);
        nuv_sparse_masks m;
        // The 0xAB fill means every field checked below must have been written by init, including
        // route and zero-page entries past the used blocks, which must come out 0.
        memset(&m, 0xAB, sizeof m);
        nuv_sparse_masks_init(&m, r.bytes, r.block_arg);
        EXPECT_EQ(m.blocks, r.blocks);
        EXPECT_EQ(m.block_bytes, r.block_bytes);
        EXPECT_EQ(m.active_blocks, r.blocks);
        EXPECT_EQ(m.baseline, 2 * r.bytes);
        EXPECT_EQ(m.executed, 0u);
        EXPECT_EQ(m.skipped_blocks, 0u);
        for (uint64_t i = 0; i < NUV_MAX_BLOCKS; i++) {
            ASSERT_EQ(m.route[i], i < r.blocks ? 1 : 0) << i;
            ASSERT_EQ(m.zero_page[i], 0) << i;
        }
    }
}

TEST(SparseMasks, MarkRouteAndPruneLeaveOnlyBlockTwoAwake) {
    const std::vector<uint8_t> src = quiet_first_block_source();
    nuv_sparse_masks m = marked_quiet_source(src);
    EXPECT_EQ(m.skipped_blocks, 1u);
    EXPECT_EQ(m.zero_page[0], 1);
    EXPECT_EQ(m.zero_page[1] + m.zero_page[2] + m.zero_page[3], 0);
    EXPECT_EQ(m.active_blocks, 4u);  // marking leaves the routes alone

    // With block 0 a zero page, wake 2 and min_active 1 wake only block 2; prune keeps it, and
    // active_blocks drops from 4 to 1.
    nuv_sparse_omega_route(&m, src.data(), src.size(), 2, 1);
    nuv_sparse_prune(&m);
    EXPECT_EQ(awake_blocks(m), (std::vector<uint64_t>{2}));
    EXPECT_EQ(m.active_blocks, 1u);
}

TEST(SparseRoute, WakesBlocksByHashThenTopsUpFromTheLowest) {
    struct row {
        bool mark;
        uint32_t wake;
        uint64_t min_active;
        std::vector<uint64_t> awake;
    };
    // A block wakes when its hash passes the wake test (with wake 2, blocks 0 and 2 of this
    // source); zero pages never wake; then, below min_active, the lowest sleeping block that is
    // not a zero page wakes. Marked with min 2: block 2 by hash, block 1 by top-up.
    const row rows[] = {
        {true, 2, 1, {2}},
        {true, 2, 2, {1, 2}},        // lowest sleeping block woken first
        {true, 2, 9, {1, 2, 3}},     // capped at blocks; zero page 0 never woken
        {true, 0, 0, {1, 2, 3}},     // wake 0 acts as 1
        {true, 1, 0, {1, 2, 3}},
        {false, 2, 1, {0, 2}},       // block 1 and 3 hashes are odd
        {false, 2, 0, {0, 2}},
        {false, 4, 3, {0, 1, 2}},
    };
    const std::vector<uint8_t> src = quiet_first_block_source();
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "mark=" << r.mark << " wake=" << r.wake
                                        << " min=" << r.min_active);
        nuv_sparse_masks m;
        nuv_sparse_masks_init(&m, src.size(), 32);
        if (r.mark) nuv_sparse_zpm_mark(&m, src.data(), src.size(), 0);
        nuv_sparse_omega_route(&m, src.data(), src.size(), r.wake, r.min_active);
        EXPECT_EQ(awake_blocks(m), r.awake);
        EXPECT_EQ(m.active_blocks, r.awake.size());
    }
}

TEST(SparseRoute, SecondRoutingRewritesEveryFlag) {
    const std::vector<uint8_t> src = quiet_first_block_source();
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, src.size(), 32);
    nuv_sparse_omega_route(&m, src.data(), src.size(), 2, 0);
    EXPECT_EQ(awake_blocks(m), (std::vector<uint64_t>{0, 2}));
    // The second call sets every flag afresh: wake 1 wakes all four blocks and active_blocks is
    // recounted to 4.
    nuv_sparse_omega_route(&m, src.data(), src.size(), 1, 0);
    EXPECT_EQ(awake_blocks(m), (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(m.active_blocks, 4u);
}

TEST(SparseMark, ThresholdAtBlockSizeMakesEveryBlockAZeroPage) {
    const std::vector<uint8_t> src = quiet_first_block_source();
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, src.size(), 32);
    // Threshold 32 equals the block size, so every block is a zero page; as the top-up skips zero
    // pages, even min_active 4 wakes nothing.
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 32);
    EXPECT_EQ(m.skipped_blocks, 4u);
    nuv_sparse_omega_route(&m, src.data(), src.size(), 2, 4);
    EXPECT_EQ(m.active_blocks, 0u);
    EXPECT_TRUE(awake_blocks(m).empty());
}

TEST(SparseMark, BlocksWithAtMostThresholdNonZeroBytesAreZeroPages) {
    // Nonzero bytes per 32-byte block: 27 27 28 27 28 27 28 27.
    const std::vector<uint8_t> src = synthetic_source(256);
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, src.size(), 32);
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 27);
    // Threshold 27 makes blocks 0, 1, 3, 5 and 7 zero pages, five of 256/32 = 8; prune clears
    // their routes, leaving 2, 4 and 6.
    EXPECT_EQ(m.skipped_blocks, 5u);
    nuv_sparse_prune(&m);
    EXPECT_EQ(awake_blocks(m), (std::vector<uint64_t>{2, 4, 6}));
    // Each mark recomputes all flags and the count: 28 takes in all eight blocks, 26 clears them
    // all.
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 28);
    EXPECT_EQ(m.skipped_blocks, 8u);
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 26);
    EXPECT_EQ(m.skipped_blocks, 0u);
}

TEST(SparseShortData, BlocksPastTheEndAreEmpty) {
    // Masks for 128 bytes used over 40: block 1 holds 8 bytes, 2 and 3 none.
    const std::vector<uint8_t> full = quiet_first_block_source();
    const std::vector<uint8_t> src(full.begin(), full.begin() + 40);
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, 128, 32);
    nuv_sparse_omega_route(&m, src.data(), src.size(), 2, 0);
    // Empty blocks hash to the odd start value: only even indexes wake.
    EXPECT_EQ(awake_blocks(m), (std::vector<uint64_t>{0, 2}));

    // Threshold 0 makes the quiet block 0 and the empty blocks 2 and 3 zero pages; block 1 counts
    // only the 8 bytes it holds.
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 0);
    EXPECT_EQ(m.zero_page[0], 1);
    EXPECT_EQ(m.zero_page[1], 0);
    EXPECT_EQ(m.zero_page[2], 1);
    EXPECT_EQ(m.zero_page[3], 1);
    EXPECT_EQ(m.skipped_blocks, 3u);
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 7);
    EXPECT_EQ(m.zero_page[1], 0);  // 8 nonzero bytes in its short span
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 8);
    EXPECT_EQ(m.zero_page[1], 1);
}

TEST(SparseShortData, EmptyBlocksPastTheSourceWakeAtEvenIndexes) {
    const std::vector<uint8_t> src = synthetic_source(256);
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, 131072, 32);
    nuv_sparse_omega_route(&m, src.data(), src.size(), 2, 1);
    EXPECT_EQ(m.blocks, 4096u);
    // Blocks 8 to 4095 lie past the data and wake at even indexes, 2044 of them; the other 6 of
    // 2050 come from the eight data blocks, so min_active 1 needs no top-up.
    EXPECT_EQ(m.active_blocks, 2050u);
    for (uint64_t i = 8; i < 4096; i++) ASSERT_EQ(m.route[i], i % 2 == 0 ? 1 : 0) << i;
}

TEST(SparseNoOp, UninitialisedOrNullLeavesEveryFieldUnchanged) {
    const std::vector<uint8_t> src = quiet_first_block_source();
    nuv_sparse_masks fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.active_blocks = 7;  // shows any write
    nuv_sparse_masks m = fresh;
    // An all-zero record counts as not initialised: mark and route change no byte of it, not even
    // the planted 7.
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 0);
    nuv_sparse_omega_route(&m, src.data(), src.size(), 2, 5);
    EXPECT_EQ(memcmp(&m, &fresh, sizeof m), 0);

    nuv_sparse_masks ready;
    nuv_sparse_masks_init(&ready, 128, 32);
    ready.active_blocks = 7;
    m = ready;
    // A null data pointer makes mark and route return with the initialised record untouched.
    nuv_sparse_zpm_mark(&m, nullptr, 128, 0);
    nuv_sparse_omega_route(&m, nullptr, 128, 2, 5);
    EXPECT_EQ(memcmp(&m, &ready, sizeof m), 0);

    nuv_sparse_masks_init(nullptr, 128, 32);
    nuv_sparse_zpm_mark(nullptr, src.data(), src.size(), 0);
    nuv_sparse_omega_route(nullptr, src.data(), src.size(), 2, 1);
    nuv_sparse_prune(nullptr);

    // Pruning a never-initialised record only recounts.
    m = fresh;
    // Prune finds no route set on the zeroed record and writes the awake count, 0, over the
    // planted 7.
    nuv_sparse_prune(&m);
    fresh.active_blocks = 0;
    EXPECT_EQ(memcmp(&m, &fresh, sizeof m), 0);
}

TEST(SparsePrune, WithoutMarkingKeepsRoutesAndRecounts) {
    const std::vector<uint8_t> src = quiet_first_block_source();
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, src.size(), 32);
    nuv_sparse_omega_route(&m, src.data(), src.size(), 2, 0);
    // Planting 99 shows prune recounts from the route flags; with nothing marked it clears no
    // route.
    m.active_blocks = 99;
    nuv_sparse_prune(&m);
    EXPECT_EQ(awake_blocks(m), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(m.active_blocks, 2u);
}
