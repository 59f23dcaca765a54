// The INT4 pulse kernels and the process-wide choice between them.
#pragma once

#include <cstdint>

#include "nuv/nuv_core.h"
#include "nuv/nuv_sparse.h"

// Both kernels below match this signature, so a nuv_kernel_choice_record can hold either, and
// callers reach the selected one through its pulse field.
typedef nuv_v1_status (*nuv_pulse_int4_fn)(uint8_t* lattice, const uint8_t* src,
                                           const nuv_sparse_masks* masks, uint64_t bytes,
                                           uint8_t threshold, uint64_t* executed,
                                           uint64_t* baseline);

// Pairs a kernel with the variant text that names it, so one read of nuv_kernel_choice gives both
// the function to call and its name.
struct nuv_kernel_choice_record {
    const char* variant;
    nuv_pulse_int4_fn pulse;
};

// Written only by nuv_kernels_select; names the scalar kernel until then.
extern nuv_kernel_choice_record nuv_kernel_choice;

nuv_v1_status nuv_pulse_int4_scalar_ref(uint8_t* lattice, const uint8_t* src,
                                        const nuv_sparse_masks* masks, uint64_t bytes,
                                        uint8_t threshold, uint64_t* executed, uint64_t* baseline);
// Takes exactly the scalar reference's arguments, so either can stand behind
// nuv_kernel_choice.pulse.
nuv_v1_status nuv_pulse_int4_avx2(uint8_t* lattice, const uint8_t* src,
                                  const nuv_sparse_masks* masks, uint64_t bytes,
                                  uint8_t threshold, uint64_t* executed, uint64_t* baseline);

void nuv_kernels_select(void);
