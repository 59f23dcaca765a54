// CPU feature detection: the process-wide feature word reported by name, and
// whether the operating system saves the 256-bit registers.
#include "nuv/nuv_cpuid.h"

#include <cpuid.h>

#include "nuv/nuv_v1.h"

uint32_t nuv_cpu_features_word = 0;

void nuv_cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}

static inline uint32_t nuv_cpuid_bit(uint32_t reg, unsigned bit, uint32_t feature) {
    return (reg >> bit) & 1u ? feature : 0u;
}

// Built from scratch on every call, so repeated detection never accumulates bits.
void nuv_cpuid_detect(void) {
    uint32_t r[4];
    nuv_cpuid_query(0, 0, r);
    const uint32_t max_leaf = r[0];
    uint32_t word = 0;
    if (max_leaf >= 1) {
        nuv_cpuid_query(1, 0, r);
        word |= nuv_cpuid_bit(r[3], 26, NUV_CPU_SSE2);
        word |= nuv_cpuid_bit(r[2], 20, NUV_CPU_SSE42);
        word |= nuv_cpuid_bit(r[2], 28, NUV_CPU_AVX);
    }
    if (max_leaf >= 7) {
        nuv_cpuid_query(7, 0, r);
        word |= nuv_cpuid_bit(r[1], 5, NUV_CPU_AVX2);
        word |= nuv_cpuid_bit(r[1], 16, NUV_CPU_AVX512F);
    }
    nuv_cpu_features_word = word;
}

// OSXSAVE says XGETBV may be executed; XCR0 bits 1 and 2 say the SSE and the
// upper AVX register halves are saved across context switches.
int nuv_cpuid_os_saves_ymm(void) {
    uint32_t r[4];
    nuv_cpuid_query(0, 0, r);
    if (r[0] < 1) return 0;
    nuv_cpuid_query(1, 0, r);
    if (!((r[2] >> 27) & 1u)) return 0;
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
    (void)hi;
    return (lo & 0x6u) == 0x6u;
}

extern "C" uint32_t nuv_v1_cpu_features(void) {
    return nuv_cpu_features_word;
}
