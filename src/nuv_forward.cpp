// The forward step: picks a head tensor, projects the token sequence onto 256
// byte-token logits and takes the seed-perturbed argmax. Nothing here keeps
// state, allocates or prints.
#include "nuv/nuv_forward.h"

#include <cfloat>

#include "nuv/nuv_quant.h"

const nuv_gguf_tensor_span* nuv_forward_head_tensor(const nuv_gguf_model* m) {
    if (m == nullptr) return nullptr;
    const nuv_gguf_tensor_span* head = nuv_gguf_find_tensor(m, "output.weight");
    if (head == nullptr) head = nuv_gguf_find_tensor(m, "token_embd.weight");
    for (uint32_t t = 0; head == nullptr && t < m->registered; t++)
        if (m->tensors[t].int4 != 0) head = &m->tensors[t];
    return head;
}

// The perturbation of index i is bits (i mod 16) upwards of the seed, one
// byte of them, scaled to at most 255/65536 so it only breaks near-ties.
uint32_t nuv_forward_argmax(const float* v, uint32_t n, uint64_t seed, float* best_out) {
    float best = -FLT_MAX;
    uint32_t best_index = 0;
    for (uint32_t i = 0; i < n; i++) {
        float p = static_cast<float>((seed >> (i % 16)) & 0xFF) * 0x1p-16f;
        float c = v[i] + p;
        if (c > best) {   // false for NaN, and strict, so ties keep the lower index
            best = c;
            best_index = i;
        }
    }
    if (best_out != nullptr) *best_out = best;
    return best_index;
}

nuv_v1_status nuv_forward_step(const nuv_gguf_model* m, const uint32_t* tokens, uint32_t n_tokens,
                               uint64_t seed, nuv_forward_result* out) {
    const nuv_gguf_tensor_span* head = nuv_forward_head_tensor(m);
    if (tokens == nullptr || out == nullptr || n_tokens == 0 || head == nullptr)
        return NUV_V1_INVALID_ARGUMENT;
    float logits[NUV_MAX_TOKENS] = {};
    if (nuv_quant_project_avx(head, tokens, n_tokens, logits, NUV_MAX_TOKENS) != NUV_V1_OK)
        return NUV_V1_INTERNAL;
    float score = 0.0f;
    uint32_t token = nuv_forward_argmax(logits, NUV_MAX_TOKENS, seed, &score);
    uint64_t samples = uint64_t{n_tokens} * NUV_MAX_TOKENS;
    *out = {token, score, samples, samples};
    return NUV_V1_OK;
}
