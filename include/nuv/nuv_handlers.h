// The opcode handlers, their number parsers and the pulse source they share.
#pragma once

#include <cstdint>

#include "nuv/nuv_context.h"

// Each parser takes the operand text and a fallback of the result's own width. The clamp parser is
// signed, matching the int8_t nuv_learn_state::clamp.
uint64_t nuv_parse_u64(const char* text, uint64_t fallback);
uint32_t nuv_parse_u32(const char* text, uint32_t fallback);
uint8_t nuv_parse_threshold(const char* text, uint8_t fallback);
int8_t nuv_parse_clamp(const char* text, int8_t fallback);

nuv_v1_status nuv_emit_operand_event(nuv_context* ctx, const char* opcode, const nuv_operands* ops);

// The pulse source: the loaded model's first 4-bit tensor, or none.
const nuv_gguf_tensor_span* nuv_find_int4_tensor(const nuv_context* ctx);
// Returns the source start and passes its length back through bytes.
const uint8_t* nuv_int4_source(const nuv_context* ctx, uint64_t* bytes);
// The synthetic pulse source is sized in the core header at NUV_SYNTHETIC_BYTES, 256 bytes.
uint64_t nuv_fill_synthetic_int4(uint8_t* buf, uint64_t n);

// Works on ctx->learn.delta using ctx->learn.clamp and ctx->masks, as the learn-step benchmark
// sets them up. That benchmark passes NUV_DELTA_BYTES, the full length of the delta array.
void nuv_learn_state_step(nuv_context* ctx, uint64_t bytes);
uint64_t nuv_prompt_hash(const char* text);

// Every handler takes the run context and one statement's operands (at most 16 key-value pairs,
// read with nuv_operands_get) and returns a nuv_v1_status.
nuv_v1_status nuv_op_absorb_gguf(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_manifold_addr(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_pulse(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_prune(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_zpm_skip(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_omega_route(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_learn_cycle(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_infer_chat(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_delta_commit(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_cache_bind(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_sync_fence(nuv_context* ctx, const nuv_operands* ops);
nuv_v1_status nuv_op_halt(nuv_context* ctx, const nuv_operands* ops);
