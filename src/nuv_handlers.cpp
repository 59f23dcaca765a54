// The opcode handlers: each reads its operands, works on the run context,
// prints its event line on success and counts the statement.
#include "nuv/nuv_handlers.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_forward.h"
#include "nuv/nuv_kernels.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_platform.h"
#include "nuv/nuv_sparse.h"
#include "nuv/nuv_text.h"

using ull = unsigned long long;

// Handlers print to the context's stream when one is set, else standard output.
static FILE* event_stream(const nuv_context* ctx) {
    return ctx != nullptr && ctx->out != nullptr ? ctx->out : stdout;
}

// A statement that ends the script says why on standard error:
// "nuv: <OPCODE> failed line=<n> <key>=<value> rc=<status>".
static nuv_v1_status statement_failed(const char* opcode, const nuv_operands* ops, const char* key,
                                      const char* value, nuv_v1_status st) {
    nuv_line l;
    nuv_line_begin(&l, stderr);
    nuv_line_add(&l, "nuv: %s failed line=%u %s=", opcode, ops->line, key);
    nuv_line_add_text(&l, value);
    nuv_line_add(&l, " rc=%d", static_cast<int>(st));
    nuv_line_end(&l);
    return st;
}

// ---------------------------------------------------------------------------
// Value parsers: a decimal number as strtoull reads it, blanks and a sign
// before it taken, a "-" wrapping round, one past the top read as the top;
// the fallback for an empty text or anything after the digits.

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
    for (uint32_t i = 0; i < ops->count && i < NUV_MAX_OPERANDS; i++) {
        fputc(' ', out);
        nuv_put_text(out, ops->pairs[i].key);
        fputc('=', out);
        nuv_put_text(out, ops->pairs[i].value);
    }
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
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;
    if (path == nullptr || path[0] == '\0')
        return statement_failed("ABSORB_GGUF", ops, "missing", "path", NUV_V1_INVALID_ARGUMENT);

    if (ctx->model_loaded) {
        nuv_gguf_close(&ctx->model);
        ctx->model_loaded = false;
    }
    nuv_plat_forget_error();
    nuv_v1_status status = nuv_gguf_open(path, &ctx->model);
    if (status != NUV_V1_OK) {
        if (status == NUV_V1_IO_ERROR) nuv_nvl_say_unread("ABSORB_GGUF", path, nuv_plat_noted_cause());
        nuv_line l;
        nuv_line_begin(&l, stderr);
        nuv_line_add(&l, "nuv: ABSORB_GGUF failed path=");
        nuv_line_add_text(&l, path);
        nuv_line_add(&l, " rc=%d", static_cast<int>(status));
        nuv_line_end(&l);
        return status;
    }
    ctx->model_loaded = true;

    // Names from the files are escaped: they must not forge a line.
    const nuv_gguf_model* m = &ctx->model;
    fprintf(out, "nuv:event line=%u opcode=ABSORB_GGUF path=", ops->line);
    nuv_put_text(out, path);
    fprintf(out,
            " version=%u tensors=%llu metadata=%llu alignment=%u registered=%u arch=", m->version,
            static_cast<ull>(m->tensor_count),
            static_cast<ull>(m->metadata_count), m->alignment, m->registered);
    nuv_put_text(out, m->arch[0] != '\0' ? m->arch : "unknown");
    fprintf(out, " ctx=%u emb=%u layers=%u vocab=%u\n", m->context_length, m->embedding_length, m->block_count,
            m->vocab_size);
    for (uint32_t i = 0; i < m->registered && i < 4; i++) {
        const nuv_gguf_tensor_span* t = &m->tensors[i];
        fprintf(out, "nuv:tensor index=%u name=", i);
        nuv_put_text(out, t->name);
        fprintf(out, " type=%u dims=%u bytes=%llu file_offset=%llu int4=%u\n", t->type, t->n_dims,
                static_cast<ull>(t->bytes), static_cast<ull>(t->file_offset), static_cast<unsigned>(t->int4));
    }
    ctx->events++;
    return NUV_V1_OK;
}

// ---------------------------------------------------------------------------
// The pulse source: the loaded model's first 4-bit tensor, cut to the
// lattice size, or the 256-byte synthetic pattern when there is none.

const nuv_gguf_tensor_span* nuv_find_int4_tensor(const nuv_context* ctx) {
    if (ctx == nullptr || !ctx->model_loaded) return nullptr;
    for (uint32_t i = 0; i < ctx->model.registered && i < NUV_MAX_TENSORS; i++) {
        if (ctx->model.tensors[i].int4) return &ctx->model.tensors[i];
    }
    return nullptr;
}

const uint8_t* nuv_int4_source(const nuv_context* ctx, uint64_t* bytes) {
    if (bytes == nullptr) return nullptr;
    const nuv_gguf_tensor_span* t = nuv_find_int4_tensor(ctx);
    if (t == nullptr || t->data == nullptr || t->bytes == 0) {
        *bytes = 0;
        return nullptr;
    }
    *bytes = t->bytes < NUV_DELTA_BYTES ? t->bytes : NUV_DELTA_BYTES;
    return t->data;
}

uint64_t nuv_fill_synthetic_int4(uint8_t* buf, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) buf[i] = i % 7 == 0 ? 0 : static_cast<uint8_t>(17 + i % 4);
    return n;
}

// The source that PULSE and INFER_CHAT pulse into the lattice. Without a
// model it is the lattice itself, freshly overwritten with the pattern. The
// first pulse of a context zeroes the lattice over its byte count, and masks
// are set up lazily for that byte count.
static const uint8_t* prepare_pulse(nuv_context* ctx, uint64_t* bytes) {
    const uint8_t* source = nuv_int4_source(ctx, bytes);
    if (source == nullptr) {
        *bytes = NUV_SYNTHETIC_BYTES;
        nuv_fill_synthetic_int4(ctx->lattice, NUV_SYNTHETIC_BYTES);
        source = ctx->lattice;
    }
    if (!ctx->lattice_ready) {
        memset(ctx->lattice, 0, *bytes);
        ctx->lattice_ready = 1;
    }
    if (ctx->masks.blocks == 0) nuv_sparse_masks_init(&ctx->masks, *bytes, NUV_DEFAULT_BLOCK_BYTES);
    return source;
}

// The source that ZPM_SKIP and OMEGA_ROUTE read: never the lattice; the
// synthetic pattern goes into the caller's own buffer.
static const uint8_t* mask_source(const nuv_context* ctx, uint8_t (&synthetic)[NUV_SYNTHETIC_BYTES],
                                  uint64_t* bytes) {
    const uint8_t* source = nuv_int4_source(ctx, bytes);
    if (source != nullptr) return source;
    *bytes = nuv_fill_synthetic_int4(synthetic, NUV_SYNTHETIC_BYTES);
    return synthetic;
}

nuv_v1_status nuv_op_pulse(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    const uint8_t threshold = nuv_parse_threshold(nuv_operands_get(ops, "threshold"), 8);
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;

    uint64_t bytes = 0, executed = 0, baseline = 0;
    const uint8_t* source = prepare_pulse(ctx, &bytes);
    nuv_v1_status status = nuv_kernel_choice.pulse(ctx->lattice, source, &ctx->masks, bytes, threshold,
                                                   &executed, &baseline);
    if (status != NUV_V1_OK) return statement_failed("PULSE", ops, "kernel", nuv_kernel_choice.variant, status);
    ctx->masks.executed = executed;
    ctx->masks.baseline = baseline;
    fprintf(out,
            "nuv:event line=%u opcode=PULSE variant=%s bytes=%llu threshold=%u executed=%llu "
            "baseline=%llu active_blocks=%llu skipped_blocks=%llu\n",
            ops->line, nuv_kernel_choice.variant, static_cast<ull>(bytes), threshold,
            static_cast<ull>(executed), static_cast<ull>(baseline),
            static_cast<ull>(ctx->masks.active_blocks), static_cast<ull>(ctx->masks.skipped_blocks));
    ctx->events++;
    return NUV_V1_OK;
}

// ---------------------------------------------------------------------------
// The mask statements: ZPM_SKIP rebuilds and marks, OMEGA_ROUTE wakes, PRUNE
// puts zero pages to sleep. None of them touches the lattice.

nuv_v1_status nuv_op_zpm_skip(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    const uint64_t block = nuv_parse_u64(nuv_operands_get(ops, "block"), NUV_DEFAULT_BLOCK_BYTES);
    const uint64_t zero_threshold = nuv_parse_u64(nuv_operands_get(ops, "zero_threshold"), 0);
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;

    uint8_t synthetic[NUV_SYNTHETIC_BYTES];
    uint64_t bytes = 0;
    const uint8_t* source = mask_source(ctx, synthetic, &bytes);
    nuv_sparse_masks_init(&ctx->masks, bytes, block);
    nuv_sparse_zpm_mark(&ctx->masks, source, bytes, zero_threshold);
    fprintf(out,
            "nuv:event line=%u opcode=ZPM_SKIP bytes=%llu blocks=%llu block_bytes=%llu "
            "skipped_blocks=%llu zero_threshold=%llu\n",
            ops->line, static_cast<ull>(bytes), static_cast<ull>(ctx->masks.blocks),
            static_cast<ull>(ctx->masks.block_bytes), static_cast<ull>(ctx->masks.skipped_blocks),
            static_cast<ull>(zero_threshold));
    ctx->events++;
    return NUV_V1_OK;
}

nuv_v1_status nuv_op_omega_route(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    const uint32_t fanout = nuv_parse_u32(nuv_operands_get(ops, "fanout"), 2);
    const uint64_t topk = nuv_parse_u64(nuv_operands_get(ops, "topk"), 1);
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;

    uint8_t synthetic[NUV_SYNTHETIC_BYTES];
    uint64_t bytes = 0;
    const uint8_t* source = mask_source(ctx, synthetic, &bytes);
    if (ctx->masks.blocks == 0) nuv_sparse_masks_init(&ctx->masks, bytes, NUV_DEFAULT_BLOCK_BYTES);
    nuv_sparse_omega_route(&ctx->masks, source, bytes, fanout, topk);
    fprintf(out, "nuv:event line=%u opcode=OMEGA_ROUTE blocks=%llu active_blocks=%llu wake_mod=%u min_active=%llu\n",
            ops->line, static_cast<ull>(ctx->masks.blocks), static_cast<ull>(ctx->masks.active_blocks), fanout,
            static_cast<ull>(topk));
    ctx->events++;
    return NUV_V1_OK;
}

nuv_v1_status nuv_op_prune(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;
    nuv_sparse_prune(&ctx->masks);
    fprintf(out, "nuv:event line=%u opcode=PRUNE active_blocks=%llu skipped_blocks=%llu\n", ops->line,
            static_cast<ull>(ctx->masks.active_blocks), static_cast<ull>(ctx->masks.skipped_blocks));
    ctx->events++;
    return NUV_V1_OK;
}

// ---------------------------------------------------------------------------
// Learning: LEARN_CYCLE switches it, loads a saved delta and takes single
// steps; the learn step raises eligible delta cells by one up to the clamp.

int8_t nuv_parse_clamp(const char* text, int8_t fallback) {
    if (text == nullptr || text[0] == '\0') return fallback;
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || std::isnan(v)) return fallback;
    v = std::fabs(v);
    if (v < 1.0) return 1;
    if (v > 7.0) return 7;
    return static_cast<int8_t>(v);
}

// Raises every cell of [start, end) whose lattice byte has a nonzero low
// nibble and whose value is below the clamp.
static void learn_cells(nuv_context* ctx, uint64_t start, uint64_t end, int8_t clamp) {
    int8_t* delta = ctx->learn.delta;
    const uint8_t* lattice = ctx->lattice;
    for (uint64_t i = start; i < end; i++) {
        if ((lattice[i] & 0x0F) != 0 && delta[i] < clamp) delta[i]++;
    }
}

void nuv_learn_state_step(nuv_context* ctx, uint64_t bytes) {
    const uint64_t n = bytes < NUV_DELTA_BYTES ? bytes : NUV_DELTA_BYTES;
    const int8_t clamp = ctx->learn.clamp != 0 ? ctx->learn.clamp : 1;
    const nuv_sparse_masks* m = &ctx->masks;
    if (m->blocks == 0) {
        learn_cells(ctx, 0, n, clamp);
    } else {
        // Block by block: cells of sleeping and zero-page blocks, and cells
        // past the last block, stay as they are.
        const uint64_t bb = m->block_bytes != 0 ? m->block_bytes : NUV_DEFAULT_BLOCK_BYTES;
        for (uint64_t k = 0, start = 0; k < m->blocks && start < n; k++, start += bb) {
            const uint64_t len = n - start < bb ? n - start : bb;
            if (m->route[k] && !m->zero_page[k]) learn_cells(ctx, start, start + len, clamp);
            if (len < bb) break;
        }
    }
    ctx->learn.steps = nuv_sat_add(ctx->learn.steps, 1);
}

nuv_v1_status nuv_op_learn_cycle(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    const char* mode = nuv_operands_get(ops, "mode");
    const char* persist = nuv_operands_get(ops, "persist");
    const int8_t clamp = nuv_parse_clamp(nuv_operands_get(ops, "clamp"), 2);
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;

    uint64_t bytes = 0;
    nuv_int4_source(ctx, &bytes);
    if (bytes == 0) bytes = NUV_SYNTHETIC_BYTES;

    nuv_learn_state* learn = &ctx->learn;
    if (mode == nullptr || strcmp(mode, "start") == 0) {
        learn->active = 1;
        learn->clamp = clamp;
        if (persist != nullptr && persist[0] != '\0') {
            // A missing or damaged file is a fresh start, not a failure; a
            // directory, FIFO or device in its place is. The load goes to a
            // scratch copy: a failed one may leave part or all of a bad
            // payload behind, which a later commit would save as valid. The
            // copy is on the heap: a whole delta is too big for the frame of
            // a caller on a small stack.
            int8_t* loaded = static_cast<int8_t*>(calloc(NUV_DELTA_BYTES, 1));
            if (loaded == nullptr) return statement_failed("LEARN_CYCLE", ops, "persist", persist, NUV_V1_INTERNAL);
            uint64_t steps = 0;
            nuv_plat_forget_error();
            nuv_nvl_origin origin;
            nuv_v1_status st = nuv_nvl_load_with(persist, loaded, NUV_DELTA_BYTES, &steps, &origin);
            const nuv_plat_cause cause = nuv_plat_noted_cause();
            if (st == NUV_V1_OK) {
                memcpy(learn->delta, loaded, NUV_DELTA_BYTES);
                learn->steps = steps;
                learn->origin = origin;
            }
            free(loaded);
            if (st == NUV_V1_IO_ERROR && nuv_plat_kind_of(persist) == NUV_PLAT_OTHER) {
                nuv_nvl_say_unread("LEARN_CYCLE", persist, cause);
                return statement_failed("LEARN_CYCLE", ops, "persist", persist, st);
            }
        }
    } else if (strcmp(mode, "step") == 0) {
        learn->active = 1;
        learn->clamp = clamp;
        nuv_learn_state_step(ctx, bytes);
    } else if (strcmp(mode, "pause") == 0 || strcmp(mode, "stop") == 0) {
        learn->active = 0;
    } else if (strcmp(mode, "commit") == 0) {
        learn->commits++;
    } else {
        return statement_failed("LEARN_CYCLE", ops, "mode", mode, NUV_V1_PARSE_ERROR);
    }
    fprintf(out, "nuv:event line=%u opcode=LEARN_CYCLE mode=%s active=%u steps=%llu clamp=%d delta_bytes=%u\n",
            ops->line, mode != nullptr ? mode : "start", static_cast<unsigned>(learn->active),
            static_cast<ull>(learn->steps), static_cast<int>(learn->clamp), static_cast<unsigned>(NUV_DELTA_BYTES));
    ctx->events++;
    return NUV_V1_OK;
}

// ---------------------------------------------------------------------------
// DELTA_COMMIT reports the delta and, with mode=persist, saves it;
// CACHE_BIND records an arena size.

nuv_v1_status nuv_op_delta_commit(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    const char* mode = nuv_operands_get(ops, "mode");
    const char* target = nuv_operands_get(ops, "target");
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;

    nuv_learn_state* learn = &ctx->learn;
    const uint64_t nonzero =
        nuv_sparse_count_nonzero(reinterpret_cast<const uint8_t*>(learn->delta), NUV_DELTA_BYTES);
    learn->commits++;
    if (mode != nullptr && strcmp(mode, "persist") == 0 && target != nullptr && target[0] != '\0') {
        nuv_nvl_save_ctl ctl = {};
        ctl.who = "DELTA_COMMIT";
        // Cells loaded from a file, or committed before, go to no file that
        // users may read who may not read that one.
        ctl.origin = &learn->origin;
        // The absorbed model is read through its mapping and never written:
        // not as the target, nor as one of the names the save moves.
        if (ctx->model_loaded) ctl.spare = ctx->model.file_handle;
        nuv_v1_status status = nuv_nvl_save_with(target, learn->delta, NUV_DELTA_BYTES, learn->steps, &ctl);
        if (ctl.spared) {
            nuv_line l;
            nuv_line_begin(&l, stderr);
            nuv_line_add(&l, "nuv: DELTA_COMMIT failed line=%u target=", ops->line);
            nuv_line_add_text(&l, target);
            nuv_line_add(&l, " rc=%d; its save would write the absorbed model file", static_cast<int>(status));
            nuv_line_end(&l);
            return status;
        }
        if (status != NUV_V1_OK) return statement_failed("DELTA_COMMIT", ops, "target", target, status);
        nuv_nvl_origin_saved(&learn->origin, &ctl);
    }
    const uint64_t checksum = nuv_nvl_checksum(learn->delta, NUV_DELTA_BYTES);
    fprintf(out, "nuv:event line=%u opcode=DELTA_COMMIT mode=", ops->line);
    nuv_put_text(out, mode != nullptr ? mode : "sidecar_dry_run");
    fprintf(out, " nonzero_delta_bytes=%llu commits=%llu checksum=%llu\n", static_cast<ull>(nonzero),
            static_cast<ull>(learn->commits), static_cast<ull>(checksum));
    ctx->events++;
    return NUV_V1_OK;
}

nuv_v1_status nuv_op_cache_bind(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    const char* arena = nuv_operands_get(ops, "arena");
    const uint64_t bytes = nuv_parse_u64(nuv_operands_get(ops, "bytes"), 0);
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;
    if (arena == nullptr) return statement_failed("CACHE_BIND", ops, "missing", "arena", NUV_V1_INVALID_ARGUMENT);

    if (strcmp(arena, "kv") == 0) ctx->cache.kv_bytes = bytes;
    else if (strcmp(arena, "route") == 0) ctx->cache.route_bytes = bytes;
    else if (strcmp(arena, "delta") == 0) ctx->cache.delta_bytes = bytes;
    fprintf(out, "nuv:event line=%u opcode=CACHE_BIND arena=", ops->line);
    nuv_put_text(out, arena);
    fprintf(out, " native_bound=1 kv_capacity=%u delta_capacity=%u\n", static_cast<unsigned>(NUV_KV_BYTES),
            static_cast<unsigned>(NUV_DELTA_BYTES));
    ctx->events++;
    return NUV_V1_OK;
}

// ---------------------------------------------------------------------------
// INFER_CHAT: per generated token, route, pulse, learn while learning is on,
// and take the next token from the forward step or, failing that, the hash.

uint64_t nuv_prompt_hash(const char* text) {
    return text == nullptr ? NUV_HASH_START : nuv_hash64(text, strlen(text));
}

nuv_v1_status nuv_op_infer_chat(nuv_context* ctx, const nuv_operands* ops) {
    FILE* out = event_stream(ctx);
    const char* prompt = nuv_operands_get(ops, "prompt");
    uint64_t max_tokens = nuv_parse_u64(nuv_operands_get(ops, "max_tokens"), 16);
    if (ctx == nullptr || ops == nullptr) return NUV_V1_INVALID_ARGUMENT;
    if (max_tokens > NUV_MAX_TOKENS) max_tokens = NUV_MAX_TOKENS;

    uint64_t bytes = 0;
    const uint8_t* source = prepare_pulse(ctx, &bytes);
    nuv_chat_state* chat = &ctx->chat;
    nuv_cache_arena* cache = &ctx->cache;
    chat->prompt_hash = nuv_prompt_hash(prompt);

    uint32_t tokens[NUV_MAX_TOKENS];
    uint32_t count = nuv_byte_tokenize(prompt != nullptr ? prompt : "", tokens, NUV_MAX_TOKENS);
    if (count == 0) tokens[count++] = 0;
    fprintf(out,
            "nuv:event line=%u opcode=INFER_CHAT native_loop=1 prompt_hash=%llu max_tokens=%llu "
            "prompt_tokens=%u route_blocks=%llu\n",
            ops->line, static_cast<ull>(chat->prompt_hash), static_cast<ull>(max_tokens), count,
            static_cast<ull>(ctx->masks.blocks));

    for (uint64_t j = 0; j < max_tokens; j++) {
        uint64_t executed = 0, baseline = 0;
        const uint32_t wake = static_cast<uint32_t>((chat->prompt_hash + j) % 7 + 1);
        nuv_sparse_omega_route(&ctx->masks, source, bytes, wake, 1);
        if (nuv_kernel_choice.pulse(ctx->lattice, source, &ctx->masks, bytes, 8, &executed, &baseline) !=
            NUV_V1_OK)
            return statement_failed("INFER_CHAT", ops, "kernel", nuv_kernel_choice.variant, NUV_V1_INTERNAL);
        if (ctx->learn.active) nuv_learn_state_step(ctx, bytes);

        nuv_forward_result next;
        if (ctx->model_loaded &&
            nuv_forward_step(&ctx->model, tokens, count, chat->prompt_hash + j, &next) == NUV_V1_OK) {
            chat->last_token = next.token;
            executed += next.executed;
            baseline += next.baseline;
        } else {
            chat->last_token = static_cast<uint32_t>((chat->prompt_hash ^ executed ^ (j * 1315423911ull)) & 0xFF);
        }
        if (count < NUV_MAX_TOKENS) tokens[count++] = chat->last_token;
        chat->tokens_out++;
        if (cache->kv_used + 4 <= NUV_KV_BYTES) {
            for (int b = 0; b < 4; b++) cache->kv[cache->kv_used + b] = static_cast<uint8_t>(chat->last_token >> (8 * b));
            cache->kv_used += 4;
        }
        const char shown = chat->last_token >= 32 && chat->last_token <= 126 ? static_cast<char>(chat->last_token) : '.';
        fprintf(out,
                "nuv:chat token_index=%llu token=%u text=\"%c\" executed=%llu baseline=%llu active_blocks=%llu\n",
                static_cast<ull>(j), chat->last_token, shown, static_cast<ull>(executed), static_cast<ull>(baseline),
                static_cast<ull>(ctx->masks.active_blocks));
    }
    ctx->events++;
    return NUV_V1_OK;
}
