// The run context of one script and the operands of one statement.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nuv/nuv_core.h"
#include "nuv/nuv_gguf.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_sparse.h"

inline constexpr uint32_t NUV_MAX_OPERANDS = 16;
inline constexpr size_t NUV_KV_BYTES = 65536;

struct nuv_operand_pair {
    char key[32];
    char value[256];
};

struct nuv_operands {
    uint32_t line;
    uint32_t count;
    nuv_operand_pair pairs[NUV_MAX_OPERANDS];
};

struct nuv_cache_arena {
    uint8_t kv[NUV_KV_BYTES];
    uint64_t kv_bytes;
    uint64_t route_bytes;
    uint64_t delta_bytes;
    uint64_t kv_used;
};

struct nuv_learn_state {
    int8_t delta[NUV_DELTA_BYTES];
    uint8_t active;
    uint64_t steps;
    uint64_t commits;
    int8_t clamp;
    nuv_nvl_origin origin;   // the file the cells were loaded from, then the one last committed to
};

struct nuv_chat_state {
    uint64_t prompt_hash;
    uint64_t tokens_out;
    uint32_t last_token;
};

// Zero-filled at creation; every member's zero state is its initial state.
struct nuv_context {
    FILE* out;
    uint64_t events;
    nuv_gguf_model model;
    nuv_sparse_masks masks;
    nuv_cache_arena cache;
    nuv_learn_state learn;
    nuv_chat_state chat;
    uint8_t lattice[NUV_DELTA_BYTES];
    uint8_t lattice_ready;
    bool model_loaded;
    bool halted;
};

// Closes the context's model, if one is loaded. Safe on null and repeatable.
void nuv_context_release(nuv_context* ctx);

// Value of the first pair with the key, or null.
const char* nuv_operands_get(const nuv_operands* ops, const char* key);
