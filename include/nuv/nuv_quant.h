// The hash-sampled quantised projection: token ids to output scores, each
// score a sum of single weights picked from a tensor's raw bytes by a hash.
#pragma once

#include <cstdint>

#include "nuv/nuv_core.h"
#include "nuv/nuv_gguf.h"

// Multipliers of the hash index of output i at token position j:
// tokens[j] * NUV_QUANT_TOKEN_MUL + i * NUV_QUANT_OUTPUT_MUL + j (mod 2^64).
inline constexpr uint64_t NUV_QUANT_TOKEN_MUL = 1315423911;    // 0x4E67C6A7
inline constexpr uint64_t NUV_QUANT_OUTPUT_MUL = 2654435761;   // 0x9E3779B1

inline uint64_t nuv_quant_hash_index(uint32_t token, uint32_t i, uint32_t j) {
    return uint64_t{token} * NUV_QUANT_TOKEN_MUL + uint64_t{i} * NUV_QUANT_OUTPUT_MUL + j;
}

// The weight that hash index h selects from nbytes bytes of data, decoded by
// the rule of the GGML type. No data (NULL or 0 bytes) decodes byte 0.
float nuv_quant_sample_weight(const uint8_t* data, uint64_t nbytes, uint64_t h, uint32_t ggml_type);

// out[i] = sum over j = 0 .. n_tokens-1 of the weight for hash index (i, j),
// one output at a time. The plain reference for the vector projection.
// 1 when w, its data, tokens or out is NULL or a count is 0 (out untouched).
nuv_v1_status nuv_quant_project_scalar(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                                       uint32_t n_tokens, float* out, uint32_t n_out);

// The same outputs, bit for bit, eight at a time.
nuv_v1_status nuv_quant_project_avx(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                                    uint32_t n_tokens, float* out, uint32_t n_out);
