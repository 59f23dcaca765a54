// Pulse kernels over a full 131072-byte lattice, dense and half asleep, beside
// a plain copy of the same bytes; mask routing and zero-page marking.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "nuv/nuv_kernels.h"
#include "nuv/nuv_sparse.h"

namespace {

// 131072 bytes, the size of the delta, the lattice and the pulse source cap.
constexpr uint64_t kBytes = NUV_DELTA_BYTES;

// Deterministic bytes from a 64-bit linear congruential step: each seed always yields the same
// sequence, and the lattice (seed 1) and source (seed 2) differ from each other.
std::vector<uint8_t> noise(uint64_t n, uint64_t seed) {
    std::vector<uint8_t> v(n);
    uint64_t x = seed;
    for (auto& b : v) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Only the top byte is kept, because the low bits of such a generator repeat with short
        // periods.
        b = static_cast<uint8_t>(x >> 56);
    }
    return v;
}

// Every block awake, or every odd block asleep.
nuv_sparse_masks masks_with(bool half_asleep) {
    nuv_sparse_masks m;
    nuv_sparse_masks_init(&m, kBytes, NUV_DEFAULT_BLOCK_BYTES);
    if (half_asleep)
        for (uint64_t i = 1; i < m.blocks; i += 2) m.route[i] = 0;
    return m;
}

// Checks the running processor, so the AVX2 kernel is skipped instead of faulting on a machine
// without it.
bool avx2_usable(benchmark::State& state) {
    if (__builtin_cpu_supports("avx2")) return true;
    state.SkipWithError("this processor has no AVX2");
    return false;
}

// The lattice is updated in place and is not reset, so each iteration pulses the previous
// iteration's output. executed and baseline receive the kernel's counts.
void run_pulse(benchmark::State& state, nuv_pulse_int4_fn pulse, bool half_asleep) {
    std::vector<uint8_t> lattice = noise(kBytes, 1);
    const std::vector<uint8_t> src = noise(kBytes, 2);
    const nuv_sparse_masks m = masks_with(half_asleep);
    uint64_t executed = 0, baseline = 0;
    for (auto _ : state) {
        pulse(lattice.data(), src.data(), &m, kBytes, 8, &executed, &baseline);
        // Together with ClobberMemory, keeps the lattice writes from being treated as dead and
        // removed.
        benchmark::DoNotOptimize(lattice.data());
        benchmark::ClobberMemory();
    }
    // Counts all 131072 bytes even when half the blocks are asleep, so a half-asleep rate compares
    // directly with the dense rate and with the memcpy rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_PulseScalar(benchmark::State& state) {
    run_pulse(state, nuv_pulse_int4_scalar_ref, state.range(0) != 0);
}

void BM_PulseAvx2(benchmark::State& state) {
    if (avx2_usable(state)) run_pulse(state, nuv_pulse_int4_avx2, state.range(0) != 0);
}

// The floor a pulse is measured against: one read and one write per byte.
void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> dst(kBytes);
    const std::vector<uint8_t> src = noise(kBytes, 2);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// A quarter of the blocks all zero, the rest noise.
std::vector<uint8_t> mixed_source(void) {
    // Zeroes the first block of every 128 bytes (offsets 0, 128, 256, ...), which is one 32-byte
    // block in four.
    std::vector<uint8_t> v = noise(kBytes, 3);
    for (uint64_t i = 0; i < kBytes; i += 4 * NUV_DEFAULT_BLOCK_BYTES)
        memset(v.data() + i, 0, NUV_DEFAULT_BLOCK_BYTES);
    return v;
}

// The masks start with every block awake and are routed again from the same source on each
// iteration.
void BM_OmegaRoute(benchmark::State& state) {
    const std::vector<uint8_t> src = mixed_source();
    nuv_sparse_masks m = masks_with(false);
    for (auto _ : state) {
        nuv_sparse_omega_route(&m, src.data(), kBytes, 2, 1);
        benchmark::DoNotOptimize(m.active_blocks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_ZeroPageMark(benchmark::State& state) {
    const std::vector<uint8_t> src = mixed_source();
    nuv_sparse_masks m = masks_with(false);
    for (auto _ : state) {
        nuv_sparse_zpm_mark(&m, src.data(), kBytes, 0);
        benchmark::DoNotOptimize(m.skipped_blocks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

// Argument 0 runs with every block awake; argument 1 runs with every odd block asleep.
BENCHMARK(BM_PulseScalar)->ArgName("half_asleep")->Arg(0)->Arg(1);
BENCHMARK(BM_PulseAvx2)->ArgName("half_asleep")->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_OmegaRoute);
BENCHMARK(BM_ZeroPageMark);
