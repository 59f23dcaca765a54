// The INT4 lattice helpers and the two pulse kernels: the cell step, the
// block walk under masks, the counters, and byte-for-byte agreement of the
// AVX2 kernel with the scalar reference.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernel_sources.h"
#include "nuv/nuv_kernels.h"
#include "nuv/nuv_lattice.h"

namespace {

// Pairs a printable name with a kernel so SCOPED_TRACE can say which kernel failed.
struct named_kernel {
    const char* name;
    nuv_pulse_int4_fn pulse;
};

// The GCC/Clang builtin checks the processor at run time, so AVX2 cases are added only where the
// instructions can execute.
bool cpu_runs_avx2(void) {
    return __builtin_cpu_supports("avx2");
}

// Every kernel this processor can run; the fixtures hold for each of them.
std::vector<named_kernel> runnable_kernels(void) {
    // The scalar reference is always listed; the AVX2 kernel is added only where the processor
    // runs it.
    std::vector<named_kernel> k = {{"scalar_ref", nuv_pulse_int4_scalar_ref}};
    if (cpu_runs_avx2()) k.push_back({"avx2", nuv_pulse_int4_avx2});
    return k;
}

// Holds a kernel's status, final lattice and both counters so results can be compared whole.
struct pulse_result {
    nuv_v1_status status;
    std::vector<uint8_t> lattice;
    uint64_t executed;
    uint64_t baseline;
};

// Takes the lattice by value, so each call works on its own copy and the caller's buffer never
// changes.
pulse_result run_pulse(nuv_pulse_int4_fn pulse, std::vector<uint8_t> lattice,
                       const std::vector<uint8_t>& src, const nuv_sparse_masks* masks,
                       uint64_t bytes, uint8_t threshold) {
    // 0xDEAD and 0xBEEF are sentinels: a counter the kernel does not write stays visible in the
    // result.
    pulse_result r{NUV_V1_OK, {}, 0xDEAD, 0xBEEF};
    r.status = pulse(lattice.data(), src.data(), masks, bytes, threshold, &r.executed, &r.baseline);
    r.lattice = std::move(lattice);
    return r;
}

}  // namespace

// Cell i lives in byte i/2, even cells in the low nibble and odd cells in the high. Cells 0=10 and
// 1=5 give 0x5A, cell 2=15 gives 0x0F, and unset cell 3 reads 0.
TEST(Lattice, CellsPackTwoToAByteLowNibbleFirst) {
    uint8_t lat[2] = {0, 0};
    nuv_lattice_set(lat, 0, 10);
    nuv_lattice_set(lat, 1, 5);
    nuv_lattice_set(lat, 2, 15);
    EXPECT_EQ(lat[0], 0x5A);
    EXPECT_EQ(lat[1], 0x0F);
    EXPECT_EQ(nuv_lattice_get(lat, 0), 10);
    EXPECT_EQ(nuv_lattice_get(lat, 1), 5);
    EXPECT_EQ(nuv_lattice_get(lat, 2), 15);
    EXPECT_EQ(nuv_lattice_get(lat, 3), 0);
    // Writing 0x1F to cell 1 stores 0xF, turning 0x5A into 0xFA and leaving cell 0 alone.
    nuv_lattice_set(lat, 1, 0x1F);  // only the low four bits are stored
    EXPECT_EQ(lat[0], 0xFA);
    EXPECT_EQ(lat[1], 0x0F);

    // The byte count rounds up: 3 cells need 2 bytes. Cell 7 is the high nibble of byte 3; cell 6
    // is that byte's low nibble.
    EXPECT_EQ(nuv_lattice_bytes_for(0), 0u);
    EXPECT_EQ(nuv_lattice_bytes_for(3), 2u);
    EXPECT_EQ(nuv_lattice_bytes_for(4), 2u);
    const nuv_lattice_pos pos = nuv_lattice_locate(7);
    EXPECT_EQ(pos.byte, 3u);
    EXPECT_TRUE(pos.high);
    EXPECT_FALSE(nuv_lattice_locate(6).high);
}

// Each lattice nibble gets its source nibble added, and a sum over 15 is held at 15. A sum at or
// above the threshold resets to 0. For 0x34 + 0x21 at 8: low 4+1=5 and high 3+2=5 give 0x55.
TEST(PulseKernels, EachNibbleAddsItsSourceAndResetsAtTheThreshold) {
    struct row {
        uint8_t l, s, threshold, want;
    };
    // For 0x12 + 0x34 at threshold 1, both sums are non-zero and reset. 0x00 + 0x00 at 1 stays
    // because 0 < 1, and 0x00 + 0x11 at 2 keeps 1 < 2.
    const row rows[] = {
        {0x34, 0x21, 8, 0x55},
        {0x77, 0x11, 8, 0x00},  // both sums exactly reach the threshold
        {0x5C, 0x23, 8, 0x70},  // low sum 15 resets, high sum 7 stays
        {0xF0, 0xF1, 15, 0x01}, // high sum 30 saturates to 15 and resets
        {0xEE, 0x00, 15, 0xEE},
        {0x12, 0x34, 1, 0x00},
        {0x00, 0x00, 1, 0x00},
        {0x00, 0x11, 2, 0x11},
        {0xFF, 0xFF, 15, 0x00},
    };
    // 35 bytes of one pair: the AVX2 kernel takes one vector step and a tail of 3.
    const uint64_t n = 35;
    // Every row runs through each supported kernel, with no masks, over all 35 bytes.
    for (const named_kernel& k : runnable_kernels()) {
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << k.name << " l=" << int(r.l) << " s=" << int(r.s)
                                            << " t=" << int(r.threshold));
            const pulse_result got = run_pulse(k.pulse, std::vector<uint8_t>(n, r.l),
                                               std::vector<uint8_t>(n, r.s), nullptr, n,
                                               r.threshold);
            EXPECT_EQ(got.status, NUV_V1_OK);
            EXPECT_EQ(got.lattice, std::vector<uint8_t>(n, r.want));
        }
    }
}

// Thresholds outside 1..15 and a null lattice or source are rejected before any work. The counters
// keep 7 and 9, and the lattice stays 0x33.
TEST(PulseKernels, InvalidArgumentsWriteNothing) {
    std::vector<uint8_t> lat(64, 0x33);
    const std::vector<uint8_t> src(64, 0x11);
    for (const named_kernel& k : runnable_kernels()) {
        SCOPED_TRACE(k.name);
        for (uint8_t threshold : {0, 16, 255}) {
            uint64_t executed = 7, baseline = 9;
            EXPECT_EQ(k.pulse(lat.data(), src.data(), nullptr, 64, threshold, &executed, &baseline),
                      NUV_V1_INVALID_ARGUMENT);
            EXPECT_EQ(executed, 7u);
            EXPECT_EQ(baseline, 9u);
        }
        uint64_t executed = 7, baseline = 9;
        EXPECT_EQ(k.pulse(nullptr, src.data(), nullptr, 64, 8, &executed, &baseline),
                  NUV_V1_INVALID_ARGUMENT);
        EXPECT_EQ(k.pulse(lat.data(), nullptr, nullptr, 64, 8, &executed, &baseline),
                  NUV_V1_INVALID_ARGUMENT);
        EXPECT_EQ(executed, 7u);
        EXPECT_EQ(baseline, 9u);
        EXPECT_EQ(lat, std::vector<uint8_t>(64, 0x33));
    }
}

// Without masks, executed and baseline both count two cells per byte, so 100 bytes give 200. 0x01
// + 0x21 stays under 8 in both nibbles, giving 0x22.
TEST(PulseKernels, WithoutMasksEveryByteRunsAndZeroBytesChangeNothing) {
    for (const named_kernel& k : runnable_kernels()) {
        SCOPED_TRACE(k.name);
        const pulse_result all = run_pulse(k.pulse, std::vector<uint8_t>(100, 0x01),
                                           std::vector<uint8_t>(100, 0x21), nullptr, 100, 8);
        EXPECT_EQ(all.status, NUV_V1_OK);
        EXPECT_EQ(all.lattice, std::vector<uint8_t>(100, 0x22));
        EXPECT_EQ(all.executed, 200u);
        EXPECT_EQ(all.baseline, 200u);

        // A length of 0 writes no lattice byte but does set both counters to 0, replacing the
        // sentinels.
        const pulse_result none = run_pulse(k.pulse, std::vector<uint8_t>(4, 0x01),
                                            std::vector<uint8_t>(4, 0x21), nullptr, 0, 8);
        EXPECT_EQ(none.status, NUV_V1_OK);
        EXPECT_EQ(none.lattice, std::vector<uint8_t>(4, 0x01));
        EXPECT_EQ(none.executed, 0u);
        EXPECT_EQ(none.baseline, 0u);

        // Counters are optional.
        std::vector<uint8_t> lat(40, 0);
        const std::vector<uint8_t> src(40, 0x11);
        // A zero lattice plus 0x11 gives 0x11, so the lattice ends equal to the source.
        EXPECT_EQ(k.pulse(lat.data(), src.data(), nullptr, 40, 8, nullptr, nullptr), NUV_V1_OK);
        EXPECT_EQ(lat, src);
    }
}

// Zero-page marking, routing and pruning leave one of four 32-byte blocks active. Only bytes
// 64..95 change; executed counts that block's 64 cells, and baseline counts all 128 × 2 = 256.
TEST(PulseKernels, OnlyTheAwakeBlockChanges) {
    const std::vector<uint8_t> src = quiet_first_block_source();
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, src.size(), 32);
    nuv_sparse_zpm_mark(&m, src.data(), src.size(), 0);
    nuv_sparse_omega_route(&m, src.data(), src.size(), 2, 1);
    nuv_sparse_prune(&m);
    ASSERT_EQ(m.active_blocks, 1u);

    std::vector<uint8_t> want(128, 0);
    for (size_t i = 64; i < 96; i++) want[i] = src[i];
    for (const named_kernel& k : runnable_kernels()) {
        SCOPED_TRACE(k.name);
        const pulse_result r = run_pulse(k.pulse, std::vector<uint8_t>(128, 0), src, &m, 128, 8);
        EXPECT_EQ(r.status, NUV_V1_OK);
        EXPECT_EQ(r.lattice, want);
        EXPECT_EQ(r.executed, 64u);
        EXPECT_EQ(r.baseline, 256u);
    }
}

// Without pruning, a block flagged as a zero page is skipped even while routed. Blocks 0 and 2
// run, so executed = 2 × 32 × 2 = 128, and bytes 32..63 stay 0.
TEST(PulseKernels, RoutedZeroPageIsSkippedBeforePruning) {
    const std::vector<uint8_t> src(96, 0x11);
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, 96, 32);
    m.zero_page[1] = 1;  // still routed
    for (const named_kernel& k : runnable_kernels()) {
        SCOPED_TRACE(k.name);
        const pulse_result r = run_pulse(k.pulse, std::vector<uint8_t>(96, 0), src, &m, 96, 8);
        EXPECT_EQ(r.executed, 128u);
        EXPECT_EQ(r.lattice[31], 0x11);
        EXPECT_EQ(r.lattice[32], 0x00);
        EXPECT_EQ(r.lattice[63], 0x00);
        EXPECT_EQ(r.lattice[64], 0x11);
    }
}

// Masks over 256 of 1024 bytes bound the walk, so bytes from 256 on are untouched and executed is
// 512. baseline still counts the whole length: 1024 × 2 = 2048.
TEST(PulseKernels, DataBeyondTheMasksIsUntouched) {
    const std::vector<uint8_t> src(1024, 0x11);
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, 256, 32);
    std::vector<uint8_t> want(1024, 0);
    std::fill(want.begin(), want.begin() + 256, 0x11);
    for (const named_kernel& k : runnable_kernels()) {
        SCOPED_TRACE(k.name);
        const pulse_result r = run_pulse(k.pulse, std::vector<uint8_t>(1024, 0), src, &m, 1024, 8);
        EXPECT_EQ(r.lattice, want);
        EXPECT_EQ(r.executed, 512u);
        EXPECT_EQ(r.baseline, 2048u);
    }
}

// Masks built over 0 bytes have no blocks, and the kernel then runs every byte: 200 bytes give
// executed 400.
TEST(PulseKernels, MasksOverNoBytesCountEveryBlockActive) {
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, 0, 48);
    ASSERT_EQ(m.blocks, 0u);
    const std::vector<uint8_t> src = synthetic_source(200);
    for (const named_kernel& k : runnable_kernels()) {
        SCOPED_TRACE(k.name);
        const pulse_result r = run_pulse(k.pulse, std::vector<uint8_t>(200, 0), src, &m, 200, 15);
        EXPECT_EQ(r.lattice, src);
        EXPECT_EQ(r.executed, 400u);
    }
}

// Lattice and source are the same buffer, so each nibble is added to itself; from byte 28 on, the
// result repeats with period 28.
TEST(PulseKernels, ALatticePulsedWithItselfGivesTheKnownPattern) {
    // The synthetic pattern pulsed with itself at threshold 8.
    const uint8_t want16[16] = {0x00, 0x24, 0x26, 0x20, 0x22, 0x24, 0x26, 0x00,
                                0x22, 0x24, 0x26, 0x20, 0x22, 0x24, 0x00, 0x20};
    for (const named_kernel& k : runnable_kernels()) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> lat = synthetic_source(256);
        uint64_t executed = 0, baseline = 0;
        ASSERT_EQ(k.pulse(lat.data(), lat.data(), nullptr, 256, 8, &executed, &baseline), NUV_V1_OK);
        EXPECT_EQ(memcmp(lat.data(), want16, 16), 0);
        for (size_t i = 28; i < 256; i++) ASSERT_EQ(lat[i], lat[i - 28]) << i;
        EXPECT_EQ(executed, 512u);
    }
}

// Random lattices, sources, masks, block sizes and lengths: the AVX2 kernel
// must match the reference byte for byte, counters and status included.
TEST(PulseKernels, Avx2MatchesScalarReference) {
    // Skipped, not failed, where AVX2 cannot run.
    if (!cpu_runs_avx2()) GTEST_SKIP() << "this processor has no AVX2";
    // The fixed seed makes every round reproducible from the round number in the trace.
    std::mt19937_64 rng(0x5eed2024);
    // pick(n) is uniform over 0..n-1; n must be at least 1.
    auto pick = [&rng](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    // Block sizes include 0, 1 and sizes around 32 and 64. The lengths sit just below, at and just
    // above multiples of 32, plus lengths past 65536 and 131072.
    const uint64_t block_sizes[] = {0, 1, 3, 16, 31, 32, 33, 48, 64, 100, 512, 5000};
    const uint64_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 100, 1000, 4097, 65537, 131072, 140001};

    for (int round = 0; round < 600; round++) {
        // One round in three takes a listed length; the rest take a random length below 20000.
        const uint64_t bytes = round % 3 == 0 ? lengths[pick(std::size(lengths))] : pick(20000);
        // Buffers hold at least one byte, so both kernels get real pointers even when bytes is 0.
        std::vector<uint8_t> lattice(bytes ? bytes : 1), src(bytes ? bytes : 1);
        for (auto& b : lattice) b = static_cast<uint8_t>(rng());
        for (auto& b : src) b = static_cast<uint8_t>(rng());

        // Four rounds in five use masks.
        const bool use_masks = pick(5) != 0;
        nuv_sparse_masks masks;
        if (use_masks) {
            // Masks made for a shorter, equal or longer buffer, then roughed up.
            const uint64_t covered = pick(3) == 0 ? pick(bytes + 1) : bytes + pick(2) * pick(5000);
            nuv_sparse_masks_init(&masks, covered, block_sizes[pick(std::size(block_sizes))]);
            // sleepy sets how often a block stays routed: pick(4) >= sleepy always holds for 0 and
            // holds one time in four for 3. Each block is also a zero page one time in eight.
            const uint64_t sleepy = pick(4);
            for (uint64_t i = 0; i < masks.blocks; i++) {
                masks.route[i] = pick(4) >= sleepy;
                masks.zero_page[i] = pick(8) == 0;
            }
        }
        // One round in twenty draws any byte, mostly outside 1..15, so rejection statuses are
        // compared too; otherwise the threshold is 1..15.
        const uint8_t threshold = pick(20) == 0 ? static_cast<uint8_t>(pick(256))
                                                : static_cast<uint8_t>(1 + pick(15));
        // One round in four passes the lattice as its own source.
        const bool in_place = pick(4) == 0;
        SCOPED_TRACE(testing::Message() << "round=" << round << " bytes=" << bytes << " block="
                                        << (use_masks ? masks.block_bytes : 0) << " threshold="
                                        << int(threshold) << " in_place=" << in_place);

        const nuv_sparse_masks* mp = use_masks ? &masks : nullptr;
        pulse_result ref, avx;
        if (in_place) {
            // Each kernel gets its own copy, so neither reads the other's in-place writes.
            std::vector<uint8_t> a = lattice, b = lattice;
            ref.status = nuv_pulse_int4_scalar_ref(a.data(), a.data(), mp, bytes, threshold,
                                                   &ref.executed, &ref.baseline);
            avx.status = nuv_pulse_int4_avx2(b.data(), b.data(), mp, bytes, threshold,
                                             &avx.executed, &avx.baseline);
            ref.lattice = std::move(a);
            avx.lattice = std::move(b);
        } else {
            ref = run_pulse(nuv_pulse_int4_scalar_ref, lattice, src, mp, bytes, threshold);
            avx = run_pulse(nuv_pulse_int4_avx2, lattice, src, mp, bytes, threshold);
        }
        // ASSERT stops at the first differing round. The lattices are compared with ASSERT_TRUE so
        // a mismatch does not print whole buffers.
        ASSERT_EQ(ref.status, avx.status);
        ASSERT_EQ(ref.executed, avx.executed);
        ASSERT_EQ(ref.baseline, avx.baseline);
        ASSERT_TRUE(ref.lattice == avx.lattice);
    }
}
