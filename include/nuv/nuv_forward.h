// The forward step: 256 byte-token logits from a model's head tensor, and the
// seed-perturbed argmax that picks the next token from them.
#pragma once

#include <cstdint>

#include "nuv/nuv_core.h"
#include "nuv/nuv_gguf.h"

struct nuv_forward_result {
    uint32_t token;      // 0 to 255
    float score;         // the winning perturbed logit
    uint64_t executed;   // weight samples taken: tokens x 256
    uint64_t baseline;   // the same as executed
};

// Picks the token that follows tokens[0 .. n_tokens-1]. 1 for a NULL model,
// tokens or out, no tokens, or no head tensor; 99 when the projection fails;
// out is untouched on both.
nuv_v1_status nuv_forward_step(const nuv_gguf_model* m, const uint32_t* tokens, uint32_t n_tokens,
                               uint64_t seed, nuv_forward_result* out);

// Internal to the forward step, declared here for the tests.
// "output.weight", else "token_embd.weight", else the first 4-bit tensor, else NULL.
const nuv_gguf_tensor_span* nuv_forward_head_tensor(const nuv_gguf_model* m);
// Index of the greatest v[i] + a seed byte x 2^-16; ties to the lowest index,
// NaN never wins. Writes the winning value to best_out when it is not NULL.
uint32_t nuv_forward_argmax(const float* v, uint32_t n, uint64_t seed, float* best_out);
