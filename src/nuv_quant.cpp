// The hash-sampled quantised projection: a tensor's bytes as one flat array,
// one byte per (output, token position) picked by a 64-bit hash index and
// decoded to a weight by the tensor's GGML type. No state, no allocation.
#include "nuv/nuv_quant.h"

// Weight of sampled byte c. The nibble types take the high nibble for odd
// hash indices and the low one for even; the divisions are real divisions,
// since a reciprocal multiplication changes the bits of many byte values.
static float decode_weight(uint8_t c, uint64_t h, uint32_t ggml_type) {
    switch (ggml_type) {
    case 2:    // Q4_0
    case 3:    // Q4_1
    case 12: { // Q4_K
        int nibble = (h & 1) != 0 ? (c >> 4) & 0x0F : c & 0x0F;
        return static_cast<float>(nibble - 8) / 8.0f;
    }
    case 14:   // Q6_K
        return static_cast<float>((c & 0x3F) - 32) / 32.0f;
    default:
        return static_cast<float>(c) / 255.0f;
    }
}

float nuv_quant_sample_weight(const uint8_t* data, uint64_t nbytes, uint64_t h, uint32_t ggml_type) {
    uint8_t c = data != nullptr && nbytes != 0 ? data[h % nbytes] : 0;
    return decode_weight(c, h, ggml_type);
}

static bool projection_args_ok(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                               uint32_t n_tokens, const float* out, uint32_t n_out) {
    return w != nullptr && w->data != nullptr && tokens != nullptr && out != nullptr &&
           n_tokens != 0 && n_out != 0;
}

static float scalar_output(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                           uint32_t n_tokens, uint32_t i) {
    float sum = 0.0f;
    for (uint32_t j = 0; j < n_tokens; j++)
        sum += nuv_quant_sample_weight(w->data, w->bytes, nuv_quant_hash_index(tokens[j], i, j),
                                       w->type);
    return sum;
}

nuv_v1_status nuv_quant_project_scalar(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                                       uint32_t n_tokens, float* out, uint32_t n_out) {
    if (!projection_args_ok(w, tokens, n_tokens, out, n_out)) return NUV_V1_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < n_out; i++) out[i] = scalar_output(w, tokens, n_tokens, i);
    return NUV_V1_OK;
}

// Eight lanes as a plain float[8]: the compiler turns the additions into
// baseline SSE2 vector adds, so this runs on every x86-64 processor without
// a CPU-feature test. Each lane adds in the scalar order from +0.0, so the
// outputs equal the scalar projection's bit for bit.
nuv_v1_status nuv_quant_project_avx(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                                    uint32_t n_tokens, float* out, uint32_t n_out) {
    if (!projection_args_ok(w, tokens, n_tokens, out, n_out)) return NUV_V1_INVALID_ARGUMENT;
    uint32_t base = 0;
    for (; n_out - base >= 8; base += 8) {
        float acc[8] = {};
        for (uint32_t j = 0; j < n_tokens; j++) {
            float lane[8];
            for (uint32_t k = 0; k < 8; k++)
                lane[k] = nuv_quant_sample_weight(
                    w->data, w->bytes, nuv_quant_hash_index(tokens[j], base + k, j), w->type);
            for (uint32_t k = 0; k < 8; k++) acc[k] += lane[k];
        }
        for (uint32_t k = 0; k < 8; k++) out[base + k] = acc[k];
    }
    for (; base < n_out; base++) out[base] = scalar_output(w, tokens, n_tokens, base);
    return NUV_V1_OK;
}
