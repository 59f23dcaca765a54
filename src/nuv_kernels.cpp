// The INT4 pulse kernels and the process-wide choice between them.
#include "nuv/nuv_kernels.h"

nuv_kernel_choice_record nuv_kernel_choice = {"scalar_ref", nuv_pulse_int4_scalar_ref};

nuv_v1_status nuv_pulse_int4_scalar_ref(uint8_t*, const uint8_t*, const nuv_sparse_masks*, uint64_t,
                                        uint8_t, uint64_t*, uint64_t*) {
    return NUV_V1_INTERNAL;
}

void nuv_kernels_select(void) {
    nuv_kernel_choice = {"scalar_ref", nuv_pulse_int4_scalar_ref};
}
