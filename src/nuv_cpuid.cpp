// CPU feature detection: the process-wide feature word.
#include "nuv/nuv_cpuid.h"

#include "nuv/nuv_v1.h"

uint32_t nuv_cpu_features_word = 0;

void nuv_cpuid_detect(void) {
    nuv_cpu_features_word = 0;
}

extern "C" uint32_t nuv_v1_cpu_features(void) {
    return nuv_cpu_features_word;
}
