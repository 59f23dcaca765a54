// The INT4 pulse kernels (a scalar reference and an AVX2 variant that must
// give the same bytes and counters) and the process-wide choice between them.
#include "nuv/nuv_kernels.h"

#include <immintrin.h>

#include "nuv/nuv_cpuid.h"
#include "nuv/nuv_v1.h"

nuv_kernel_choice_record nuv_kernel_choice = {"scalar_ref", nuv_pulse_int4_scalar_ref};

// Masks never initialised (or made over no bytes) leave every block active;
// otherwise a block must be covered, awake and not a zero page.
static inline int nuv_kernels_block_active(const nuv_sparse_masks* masks, uint64_t block) {
    if (!masks || masks->blocks == 0) return 1;
    if (block >= masks->blocks) return 0;
    if (!masks->route[block]) return 0;
    return masks->zero_page[block] == 0;
}

static inline uint64_t nuv_kernels_block_bytes(const nuv_sparse_masks* masks) {
    return masks && masks->block_bytes ? masks->block_bytes : NUV_DEFAULT_BLOCK_BYTES;
}

// Blocks of the data, the last one possibly short; counted up front so that
// each block's start is a product, not a running sum the loop must wait on.
static inline uint64_t nuv_kernels_block_total(uint64_t bytes, uint64_t bb) {
    return bytes / bb + (bytes % bb != 0);
}

static inline int nuv_kernels_args_ok(const uint8_t* lattice, const uint8_t* src,
                                      uint8_t threshold) {
    return lattice && src && threshold >= 1 && threshold <= 15;
}

static inline void nuv_kernels_report(uint64_t count, uint64_t bytes, uint64_t* executed,
                                      uint64_t* baseline) {
    if (executed) *executed = count;
    if (baseline) *baseline = 2 * bytes;
}

// Integrate and reset, both nibbles of one byte: add, saturate at 15, and
// drop to 0 once the cell reaches the threshold.
static inline uint8_t nuv_kernels_cell_step(uint8_t l, uint8_t s, uint8_t threshold) {
    unsigned lo = (l & 0x0Fu) + (s & 0x0Fu);
    unsigned hi = (l >> 4u) + (s >> 4u);
    if (lo > 15) lo = 15;
    if (hi > 15) hi = 15;
    if (lo >= threshold) lo = 0;
    if (hi >= threshold) hi = 0;
    return static_cast<uint8_t>(lo | (hi << 4));
}

// Bytes [from, to) one at a time.
static inline void nuv_kernels_scalar_span(uint8_t* lattice, const uint8_t* src, uint64_t from,
                                           uint64_t to, uint8_t threshold) {
    for (uint64_t j = from; j < to; j++) {
        lattice[j] = nuv_kernels_cell_step(lattice[j], src[j], threshold);
    }
}

// The AVX2 kernel's block tails, kept out of line: inlined, the compiler
// widens them into a second vector loop whose set-up costs every block.
__attribute__((noinline)) static void nuv_kernels_scalar_tail(uint8_t* lattice, const uint8_t* src,
                                                              uint64_t from, uint64_t to,
                                                              uint8_t threshold) {
    nuv_kernels_scalar_span(lattice, src, from, to, threshold);
}

nuv_v1_status nuv_pulse_int4_scalar_ref(uint8_t* lattice, const uint8_t* src,
                                        const nuv_sparse_masks* masks, uint64_t bytes,
                                        uint8_t threshold, uint64_t* executed, uint64_t* baseline) {
    const uint64_t bb = nuv_kernels_block_bytes(masks);
    if (!nuv_kernels_args_ok(lattice, src, threshold)) return NUV_V1_INVALID_ARGUMENT;

    const uint64_t total = nuv_kernels_block_total(bytes, bb);
    uint64_t count = 0;
    for (uint64_t block = 0; block < total; block++) {
        if (!nuv_kernels_block_active(masks, block)) continue;
        const uint64_t i = block * bb;
        const uint64_t e = bytes - i < bb ? bytes : i + bb;
        nuv_kernels_scalar_span(lattice, src, i, e, threshold);
        count += 2 * (e - i);
    }
    nuv_kernels_report(count, bytes, executed, baseline);
    return NUV_V1_OK;
}

// 32 bytes, 64 cells, at once. Every lane sees only its own lattice and
// source byte, both loaded before the store, so src may be the lattice.
__attribute__((target("avx2"))) static inline void nuv_kernels_vector_step(
    uint8_t* lattice, const uint8_t* src, __m256i nibble, __m256i thr) {
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lattice));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));

    const __m256i l_lo = _mm256_and_si256(l, nibble);
    const __m256i l_hi = _mm256_and_si256(_mm256_srli_epi16(l, 4), nibble);
    const __m256i s_lo = _mm256_and_si256(s, nibble);
    const __m256i s_hi = _mm256_and_si256(_mm256_srli_epi16(s, 4), nibble);

    // Sums stay at or below 30, so no byte carries into its neighbour.
    __m256i lo = _mm256_min_epu8(_mm256_add_epi8(l_lo, s_lo), nibble);
    __m256i hi = _mm256_min_epu8(_mm256_add_epi8(l_hi, s_hi), nibble);

    const __m256i lo_reset = _mm256_cmpeq_epi8(_mm256_max_epu8(lo, thr), lo);
    const __m256i hi_reset = _mm256_cmpeq_epi8(_mm256_max_epu8(hi, thr), hi);
    lo = _mm256_andnot_si256(lo_reset, lo);
    hi = _mm256_andnot_si256(hi_reset, hi);

    const __m256i out = _mm256_or_si256(_mm256_and_si256(lo, nibble),
                                        _mm256_slli_epi16(_mm256_and_si256(hi, nibble), 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lattice), out);
}

__attribute__((target("avx2"))) nuv_v1_status nuv_pulse_int4_avx2(
    uint8_t* lattice, const uint8_t* src, const nuv_sparse_masks* masks, uint64_t bytes,
    uint8_t threshold, uint64_t* executed, uint64_t* baseline) {
    const uint64_t bb = nuv_kernels_block_bytes(masks);
    if (!nuv_kernels_args_ok(lattice, src, threshold)) return NUV_V1_INVALID_ARGUMENT;

    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i thr = _mm256_set1_epi8(static_cast<char>(threshold & 0x0F));
    const uint64_t total = nuv_kernels_block_total(bytes, bb);
    uint64_t count = 0;
    for (uint64_t block = 0; block < total; block++) {
        if (!nuv_kernels_block_active(masks, block)) continue;
        const uint64_t i = block * bb;
        const uint64_t e = bytes - i < bb ? bytes : i + bb;
        // Vector steps never cross the block's end; its tail goes bytewise.
        uint64_t j = i;
        for (; e - j >= 32; j += 32) nuv_kernels_vector_step(lattice + j, src + j, nibble, thr);
        if (j < e) nuv_kernels_scalar_tail(lattice, src, j, e, threshold);
        count += 2 * (e - i);
    }
    nuv_kernels_report(count, bytes, executed, baseline);
    return NUV_V1_OK;
}

// The AVX2 kernel also needs the operating system to save the 256-bit
// registers; the scalar kernel gives the same bytes, so falling back is safe.
void nuv_kernels_select(void) {
    const uint32_t f = nuv_v1_cpu_features();
    if ((f & NUV_CPU_AVX2) && nuv_cpuid_os_saves_ymm()) {
        nuv_kernel_choice = {"avx2", nuv_pulse_int4_avx2};
    } else {
        nuv_kernel_choice = {"scalar_ref", nuv_pulse_int4_scalar_ref};
    }
}
