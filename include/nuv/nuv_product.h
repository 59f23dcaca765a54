// The console commands: ingest, learn, chat and serve, with their learning
// profiles, passes and capacity cap.
#pragma once

#include <cstdint>

#include "nuv/nuv_core.h"

inline constexpr uint64_t NUV_DEFAULT_CAP_BYTES = 1099511627776ULL;   // 1 TiB
inline constexpr uint64_t NUV_MIN_CAP_BYTES = 131136;

nuv_v1_status nuv_product_ingest(const char* gguf_path, const char* state_path, const char* delta_path);
nuv_v1_status nuv_product_learn(const char* state_path, uint32_t seconds, uint32_t checkpoint_sec,
                                const char* profile, uint64_t target_steps, uint64_t cap_bytes);
nuv_v1_status nuv_product_chat(const char* state_path, const char* prompt, uint32_t max_tokens,
                               uint32_t idle_learn_after_sec);
nuv_v1_status nuv_product_serve(const char* state_path, uint32_t max_tokens, uint32_t idle_learn_after_sec,
                                uint32_t checkpoint_sec, const char* profile, uint64_t cap_bytes);
