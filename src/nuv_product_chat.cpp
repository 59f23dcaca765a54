// The chat command, which answers one prompt and then learns one step, and
// the serve command, which keeps a prompt open, answers it through chat and
// learns in the background while no input waits; with the console helpers
// serve needs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_forward.h"
#include "nuv/nuv_platform.h"
#include "nuv/nuv_product.h"
#include "nuv/nuv_product_delta.h"
#include "nuv/nuv_text.h"

using ull = unsigned long long;

// ---- Chat ----

static const uint64_t CHAT_SEED = NUV_HASH_START;

static uint32_t effective_max_tokens(uint32_t max_tokens) {
    return max_tokens == 0 || max_tokens > NUV_MAX_TOKENS ? 64 : max_tokens;
}

// Generates up to max_tokens tokens after the sequence, printing each as a
// character; stops at the first failing forward step or a full sequence.
static void generate(const nuv_gguf_model* model, uint32_t* tokens, uint32_t n, uint32_t max_tokens) {
    for (uint32_t j = 0; j < max_tokens && n < NUV_MAX_TOKENS; j++) {
        nuv_forward_result result;
        if (nuv_forward_step(model, tokens, n, CHAT_SEED + j, &result) != NUV_V1_OK) break;
        tokens[n++] = result.token;
        putchar(result.token >= 32 && result.token <= 126 ? static_cast<int>(result.token) : '.');
    }
    putchar('\n');
}

nuv_v1_status nuv_product_chat(const char* state_path, const char* prompt, uint32_t max_tokens,
                               uint32_t idle_learn_after_sec) {
    nuv_state_record state;
    nuv_state_source source;
    nuv_v1_status st = nuv_product_read_state("chat", state_path, &state, &source);
    if (st != NUV_V1_OK) return st;
    nuv_gguf_model* model = nullptr;
    st = nuv_product_open_model("chat", state.model_path, &model);
    if (st != NUV_V1_OK) return st;
    // Without the buffer chat still answers; it only does not learn.
    int8_t* cells = static_cast<int8_t*>(calloc(NUV_DELTA_BYTES, 1));
    uint64_t steps = 0;
    nuv_product_delta delta = {};
    delta.command = "chat";
    delta.path = state.delta_path;
    delta.state_path = state_path;
    delta.source = &source;
    delta.use = NUV_PRODUCT_READ;
    if (idle_learn_after_sec != 0) delta.use = NUV_PRODUCT_LEARN_IF_MAY;
    if (cells != nullptr) st = nuv_product_delta_open(&delta, nullptr, cells, &steps);
    if (st != NUV_V1_OK) {
        nuv_product_delta_close(&delta);
        free(cells);
        nuv_product_close_model(&model);
        return st;
    }

    uint32_t tokens[NUV_MAX_TOKENS];
    uint32_t n = nuv_byte_tokenize(prompt != nullptr ? prompt : "hi", tokens, NUV_MAX_TOKENS);
    if (n == 0) tokens[n++] = 0;
    fputs("nuv:chat loaded state=", stdout);
    nuv_put_text(stdout, state_path);
    fputs(" arch=", stdout);
    nuv_put_text(stdout, state.arch);
    printf(" layers=%u vocab=%u learn_steps=%llu\n", state.block_count, state.vocab_size, static_cast<ull>(steps));
    printf("nuv:chat output ");
    generate(model, tokens, n, effective_max_tokens(max_tokens));

    if (delta.use != NUV_PRODUCT_READ && cells != nullptr) {
        nuv_product_learn_step(cells, NUV_DELTA_BYTES, steps, "hybrid");
        steps = nuv_sat_add(steps, 1);
        nuv_product_delta_learned(&delta, 1);
        st = nuv_product_delta_save(&delta, cells, steps);
        printf("nuv:idle-learn simulated_after_sec=%u steps=%llu\n", idle_learn_after_sec,
               static_cast<ull>(steps));
    }
    nuv_product_delta_close(&delta);
    free(cells);
    nuv_product_close_model(&model);
    return st;
}

// ---- Serve ----

// The console: whether a line waits, and the pause between ticks.
int nuv_product_input_ready(void) {
    return nuv_plat_input_ready();
}

void nuv_product_sleep_ms(uint32_t ms) {
    nuv_plat_sleep_ms(ms);
}

static const uint32_t SERVE_TICK_MS = 250;
static const size_t SERVE_LINE_BYTES = 1024;

// Serve's learner and settings for one call.
struct serve_session {
    nuv_product_learner l;
    const char* state_path;
    uint32_t max_tokens;
    uint32_t idle_after;
    uint32_t checkpoint_sec;
    int64_t last_input;
    int64_t last_checkpoint;
    nuv_v1_status failed;   // of the first background checkpoint or input read that failed
};

static void serve_stats(const serve_session* s) {
    const nuv_product_learner* l = &s->l;
    const uint64_t used = nuv_product_delta_used(&l->delta);
    const uint64_t r = nuv_product_row_ratio(l->profile, used, l->cap);
    printf("nuv:stats learn_steps=%llu virtual_neural_steps=%llu collapse_ratio=%llux nonzero=%llu "
           "cap_used=%llu cap_bytes=%llu checkpoint_sec=%u idle_after=%u\n",
           static_cast<ull>(l->steps), static_cast<ull>(nuv_sat_mul(l->steps, r)), static_cast<ull>(r),
           static_cast<ull>(nuv_product_count_nonzero(l->cells, NUV_DELTA_BYTES)), static_cast<ull>(used),
           static_cast<ull>(nuv_product_effective_cap(l->cap)), s->checkpoint_sec, s->idle_after);
}

// Answers one input line; false when it ends the session.
static bool serve_line(serve_session* s, const char* line) {
    if (strcmp(line, "/exit") == 0) return false;
    if (strcmp(line, "/stats") == 0) {
        serve_stats(s);
    } else if (line[0] != '\0') {
        printf("nuv:serve paused_learning=1 prompt=\"");
        nuv_put_text(stdout, line);
        printf("\"\n");
        nuv_product_chat(s->state_path, line, s->max_tokens, 0);
    }
    printf("nuv> ");
    fflush(stdout);
    return true;
}

// A checkpoint that fails is said and tried again at the next interval; the
// session goes on, and its exit status will tell.
static void serve_checkpoint(serve_session* s, int64_t now) {
    nuv_product_learner* l = &s->l;
    const uint64_t r = nuv_product_row_ratio(l->profile, nuv_product_delta_used(&l->delta), l->cap);
    int pruned = 0;
    s->last_checkpoint = now;
    nuv_v1_status st = nuv_product_delta_checkpoint(&l->delta, l->cells, l->steps, l->cap, l->profile->page_bytes,
                                                    &pruned);
    if (st != NUV_V1_OK) {
        if (s->failed == NUV_V1_OK) s->failed = st;
        return;
    }
    fputs("\nnuv:background-learn checkpoint profile=", stdout);
    nuv_put_text(stdout, l->name);
    printf(" physical_steps=%llu virtual_neural_steps=%llu collapse_ratio=%llux nonzero=%llu cap_used=%llu "
           "cap_bytes=%llu page_bytes=%llu mode=%s idle_for_sec=%u\nnuv> ",
           static_cast<ull>(l->steps), static_cast<ull>(nuv_sat_mul(l->steps, r)), static_cast<ull>(r),
           static_cast<ull>(nuv_product_count_nonzero(l->cells, NUV_DELTA_BYTES)),
           static_cast<ull>(nuv_product_delta_used(&l->delta)),
           static_cast<ull>(nuv_product_effective_cap(l->cap)), static_cast<ull>(l->profile->page_bytes),
           pruned ? "prune-quality" : "append-learn", nuv_product_seconds_since(now, s->last_input));
    fflush(stdout);
}

// Answers input while there is some, and learns in the background while
// there is none. Returns when the session ends.
static void serve_loop(serve_session* s) {
    char line[SERVE_LINE_BYTES];
    for (;;) {
        const int64_t now = nuv_plat_time_seconds();
        if (nuv_product_input_ready()) {
            if (fgets(line, sizeof line, stdin) == nullptr) {
                // A read that fails ends the session as the end of input
                // does, but the session does not count as a success.
                if (ferror(stdin)) {
                    fprintf(stderr, "nuv: serve: cannot read standard input rc=%d\n",
                            static_cast<int>(NUV_V1_IO_ERROR));
                    if (s->failed == NUV_V1_OK) s->failed = NUV_V1_IO_ERROR;
                }
                return;
            }
            line[strcspn(line, "\r\n")] = '\0';
            s->last_input = nuv_plat_time_seconds();
            if (!serve_line(s, line)) return;
            continue;
        }
        if (s->l.delta.use != NUV_PRODUCT_READ) {
            nuv_product_learner_step(&s->l);
            if (nuv_product_seconds_since(now, s->last_checkpoint) >= s->checkpoint_sec) serve_checkpoint(s, now);
        }
        nuv_product_sleep_ms(SERVE_TICK_MS);
    }
}

nuv_v1_status nuv_product_serve(const char* state_path, uint32_t max_tokens, uint32_t idle_learn_after_sec,
                                uint32_t checkpoint_sec, const char* profile, uint64_t cap_bytes) {
    serve_session s;
    memset(&s, 0, sizeof s);
    nuv_state_record state;
    nuv_v1_status st = nuv_product_learner_begin(&s.l, "serve", state_path, profile, cap_bytes, &state);
    if (st != NUV_V1_OK) return st;
    // Kept open for the whole session; every prompt opens the model anew.
    nuv_gguf_model* model = nullptr;
    st = nuv_product_open_model("serve", state.model_path, &model);
    if (st != NUV_V1_OK) return st;
    st = nuv_product_learner_open(&s.l, &state, NUV_PRODUCT_LEARN_IF_MAY);
    if (st != NUV_V1_OK) {
        nuv_product_close_model(&model);
        return st;
    }

    s.state_path = state_path;
    s.max_tokens = effective_max_tokens(max_tokens);
    s.idle_after = idle_learn_after_sec != 0 ? idle_learn_after_sec : 60;
    s.checkpoint_sec = checkpoint_sec != 0 ? checkpoint_sec : 60;
    s.last_input = nuv_plat_time_seconds();
    s.last_checkpoint = nuv_plat_time_seconds();
    fputs("nuv:serve ready state=", stdout);
    nuv_put_text(stdout, state_path);
    fputs(" arch=", stdout);
    nuv_put_text(stdout, state.arch);
    printf(" layers=%u vocab=%u profile=", state.block_count, state.vocab_size);
    nuv_put_text(stdout, s.l.name);
    fputc('\n', stdout);
    printf("nuv:serve background learning is ON; type /exit to quit, /stats for progress.\n");
    printf("nuv> ");
    fflush(stdout);

    serve_loop(&s);
    // A session that may not learn into the file has nothing to save.
    if (s.l.delta.use != NUV_PRODUCT_READ) st = nuv_product_delta_save(&s.l.delta, s.l.cells, s.l.steps);
    printf("\nnuv:serve shutdown checkpoint steps=%llu nonzero=%llu\n", static_cast<ull>(s.l.steps),
           static_cast<ull>(nuv_product_count_nonzero(s.l.cells, NUV_DELTA_BYTES)));
    nuv_product_learner_end(&s.l);
    nuv_product_close_model(&model);
    // A checkpoint that failed during the session fails it too.
    return st != NUV_V1_OK ? st : s.failed;
}
