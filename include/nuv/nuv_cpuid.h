// CPU feature detection: the process-wide feature word.
#pragma once

#include <cstdint>

enum : uint32_t {
    NUV_CPU_SSE2 = 0x01,
    NUV_CPU_SSE42 = 0x02,
    NUV_CPU_AVX = 0x04,
    NUV_CPU_AVX2 = 0x08,
    NUV_CPU_AVX512F = 0x10,
};

extern uint32_t nuv_cpu_features_word;

void nuv_cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
void nuv_cpuid_detect(void);
// 1 when the operating system saves the 256-bit register state, else 0.
int nuv_cpuid_os_saves_ymm(void);
