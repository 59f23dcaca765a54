// The opcode handlers: each reads its operands, works on the run context,
// prints its event line on success and counts the statement.
#include "nuv/nuv_handlers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

using ull = unsigned long long;

// Handlers print to the context's stream when one is set, else standard output.
static FILE* event_stream(const nuv_context* ctx) {
    return ctx != nullptr && ctx->out != nullptr ? ctx->out : stdout;
}

// ---------------------------------------------------------------------------
// Value parsers: a clean decimal number in range, or the fallback.

uint64_t nuv_parse_u64(const char* text, uint64_t fallback) {
    if (text == nullptr || text[0] == '\0') return fallback;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text || *end != '\0') return fallback;
    return static_cast<uint64_t>(v);
}

uint32_t nuv_parse_u32(const char* text, uint32_t fallback) {
    uint64_t v = nuv_parse_u64(text, fallback);
    return v <= 0xFFFFFFFFull ? static_cast<uint32_t>(v) : fallback;
}

uint8_t nuv_parse_threshold(const char* text, uint8_t fallback) {
    uint64_t v = nuv_parse_u64(text, fallback);
    return v >= 1 && v <= 15 ? static_cast<uint8_t>(v) : fallback;
}

// ---------------------------------------------------------------------------
// The operand event and the handlers that need nothing else.

nuv_v1_status nuv_emit_operand_event(nuv_context* ctx, const char* opcode, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    if (ctx == nullptr || opcode == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;
    fprintf(out, "nuv:event line=%u opcode=%s operands=%u", ops->line, opcode, ops->count);
    for (uint32_t i = 0; i < ops->count && i < NUV_MAX_OPERANDS; i++)
        fprintf(out, " %s=%s", ops->pairs[i].key, ops->pairs[i].value);
    fputc('\n', out);
    ctx->events++;
    return NUV_V1_OK;
}

nuv_v1_status nuv_op_manifold_addr(nuv_context* ctx, const nuv_operands* ops) {
    return nuv_emit_operand_event(ctx, "MANIFOLD_ADDR", ops);
}

nuv_v1_status nuv_op_sync_fence(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    fprintf(out, "nuv:event line=%u opcode=SYNC_FENCE scope=native learn_steps=%llu\n", ops->line,
            static_cast<ull>(ctx->learn.steps));
    ctx->events++;
    return NUV_V1_OK;
}

nuv_v1_status nuv_op_halt(nuv_context* ctx, const nuv_operands* ops) {
    nuv_v1_status status = nuv_emit_operand_event(ctx, "HALT", ops);
    if (ctx != nullptr) ctx->halted = true;
    return status;
}

// ---------------------------------------------------------------------------
// ABSORB_GGUF: replaces the context's model with the file at "path".

nuv_v1_status nuv_op_absorb_gguf(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    const char* path = nuv_operands_get(ops, "path");
    if (ctx == nullptr || ops == nullptr || path == nullptr || path[0] == '\0')
        return NUV_V1_INVALID_ARGUMENT;

    if (ctx->model_loaded) {
        nuv_gguf_close(&ctx->model);
        ctx->model_loaded = false;
    }
    nuv_v1_status status = nuv_gguf_open(path, &ctx->model);
    if (status != NUV_V1_OK) {
        fprintf(stderr, "nuv: ABSORB_GGUF failed path=%s rc=%d\n", path, static_cast<int>(status));
        return status;
    }
    ctx->model_loaded = true;

    const nuv_gguf_model* m = &ctx->model;
    fprintf(out,
            "nuv:event line=%u opcode=ABSORB_GGUF path=%s version=%u tensors=%llu metadata=%llu "
            "alignment=%u registered=%u arch=%s ctx=%u emb=%u layers=%u vocab=%u\n",
            ops->line, path, m->version, static_cast<ull>(m->tensor_count),
            static_cast<ull>(m->metadata_count), m->alignment, m->registered,
            m->arch[0] != '\0' ? m->arch : "unknown", m->context_length, m->embedding_length,
            m->block_count, m->vocab_size);
    for (uint32_t i = 0; i < m->registered && i < 4; i++) {
        const nuv_gguf_tensor_span* t = &m->tensors[i];
        fprintf(out, "nuv:tensor index=%u name=%s type=%u dims=%u bytes=%llu file_offset=%llu int4=%u\n",
                i, t->name, t->type, t->n_dims, static_cast<ull>(t->bytes),
                static_cast<ull>(t->file_offset), static_cast<unsigned>(t->int4));
    }
    ctx->events++;
    return NUV_V1_OK;
}

// ---------------------------------------------------------------------------
// Statements whose engines are not built yet answer 99 and print nothing.

nuv_v1_status nuv_op_pulse(nuv_context*, const nuv_operands*) { return NUV_V1_INTERNAL; }
nuv_v1_status nuv_op_prune(nuv_context*, const nuv_operands*) { return NUV_V1_INTERNAL; }
nuv_v1_status nuv_op_zpm_skip(nuv_context*, const nuv_operands*) { return NUV_V1_INTERNAL; }
nuv_v1_status nuv_op_omega_route(nuv_context*, const nuv_operands*) { return NUV_V1_INTERNAL; }
nuv_v1_status nuv_op_learn_cycle(nuv_context*, const nuv_operands*) { return NUV_V1_INTERNAL; }
nuv_v1_status nuv_op_infer_chat(nuv_context*, const nuv_operands*) { return NUV_V1_INTERNAL; }
nuv_v1_status nuv_op_delta_commit(nuv_context*, const nuv_operands*) { return NUV_V1_INTERNAL; }
nuv_v1_status nuv_op_cache_bind(nuv_context*, const nuv_operands*) { return NUV_V1_INTERNAL; }
