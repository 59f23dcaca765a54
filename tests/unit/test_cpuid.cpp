// The CPU feature word against what CPUID reports, repeated detection, and
// the kernel choice that follows from the word and the OS register support.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstring>

#include "nuv/nuv_cpuid.h"
#include "nuv/nuv_kernels.h"
#include "nuv/nuv_v1.h"

namespace {

// The five reported bits, read straight from the processor.
uint32_t expected_word(void) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    uint32_t w = 0;
    if (max_leaf >= 1) {
        __cpuid_count(1, 0, a, b, c, d);
        if (d & (1u << 26)) w |= 0x01;
        if (c & (1u << 20)) w |= 0x02;
        if (c & (1u << 28)) w |= 0x04;
    }
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (b & (1u << 5)) w |= 0x08;
        if (b & (1u << 16)) w |= 0x10;
    }
    return w;
}

// Leaves the process-wide word and choice as it found them.
class CpuFeatures : public testing::Test {
protected:
    void SetUp() override {
        saved_word_ = nuv_cpu_features_word;
        saved_choice_ = nuv_kernel_choice;
    }
    void TearDown() override {
        nuv_cpu_features_word = saved_word_;
        nuv_kernel_choice = saved_choice_;
    }

private:
    uint32_t saved_word_ = 0;
    nuv_kernel_choice_record saved_choice_{};
};

void expect_choice(const char* variant) {
    EXPECT_STREQ(nuv_kernel_choice.variant, variant);
    EXPECT_EQ(nuv_kernel_choice.pulse, strcmp(variant, "avx2") == 0 ? nuv_pulse_int4_avx2
                                                                     : nuv_pulse_int4_scalar_ref);
}

}  // namespace

TEST_F(CpuFeatures, QueryReturnsTheFourRegisters) {
    uint32_t regs[4] = {};
    nuv_cpuid_query(0, 0, regs);
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(0, 0, a, b, c, d);
    EXPECT_EQ(regs[0], a);
    EXPECT_EQ(regs[1], b);
    EXPECT_EQ(regs[2], c);
    EXPECT_EQ(regs[3], d);
}

TEST_F(CpuFeatures, WordIsTheCpuidBitsAndRepeatsExactly) {
    nuv_cpu_features_word = 0xFFFFFFFFu;  // detection must not keep stale bits
    nuv_cpuid_detect();
    const uint32_t first = nuv_v1_cpu_features();
    EXPECT_EQ(first, expected_word());
    EXPECT_EQ(first & ~0x1Fu, 0u);
    nuv_kernels_select();
    const nuv_kernel_choice_record choice = nuv_kernel_choice;

    nuv_cpuid_detect();
    nuv_kernels_select();
    EXPECT_EQ(nuv_v1_cpu_features(), first);
    EXPECT_EQ(nuv_kernel_choice.variant, choice.variant);
    EXPECT_EQ(nuv_kernel_choice.pulse, choice.pulse);
}

TEST_F(CpuFeatures, ChoiceIsAvx2ExactlyWhenTheCpuAndOsSupportIt) {
    nuv_cpuid_detect();
    nuv_kernels_select();
    // The compiler runtime's own test covers both the CPUID bit and XCR0.
    expect_choice(__builtin_cpu_supports("avx2") ? "avx2" : "scalar_ref");
    EXPECT_EQ(nuv_cpuid_os_saves_ymm() && (nuv_v1_cpu_features() & NUV_CPU_AVX),
              __builtin_cpu_supports("avx") != 0);
}

TEST_F(CpuFeatures, ChoiceFollowsOnlyTheAvx2Bit) {
    const char* avx2_if_runnable = nuv_cpuid_os_saves_ymm() ? "avx2" : "scalar_ref";
    struct row {
        uint32_t word;
        const char* variant;
    };
    const row rows[] = {
        {0x00, "scalar_ref"},
        {0x07, "scalar_ref"},  // AVX without AVX2
        {0x17, "scalar_ref"},
        {0x08, avx2_if_runnable},
        {0x0F, avx2_if_runnable},
        {0x1F, avx2_if_runnable},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "word=" << r.word);
        nuv_cpu_features_word = r.word;
        nuv_kernels_select();
        expect_choice(r.variant);
    }
}
