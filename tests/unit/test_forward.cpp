// The forward step: head-tensor choice, the perturbed argmax, and the next
// token of small models built in memory.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nuv/nuv_forward.h"
#include "nuv/nuv_quant.h"
#include "gguf_writer.h"
#include "test_env.h"
#include "test_numbers.h"

namespace {

// The seed of the tie-break perturbation in most tests below; its per-index bytes are listed in
// SeedBytesBreakTies.
constexpr uint64_t kChatSeed = 0x14650fb0739d0383ULL;

// Records from empty_model come from calloc, so nuv_gguf_close releases whatever nuv_gguf_open
// mapped before free returns the memory.
struct free_deleter {
    void operator()(nuv_gguf_model* m) const {
        nuv_gguf_close(m);
        free(m);
    }
};
using model_ptr = std::unique_ptr<nuv_gguf_model, free_deleter>;

// An index record as the reader would fill it, but over test buffers.
model_ptr empty_model() {
    // calloc gives the all-zero record that nuv_gguf_close and the head lookup accept: no spans
    // registered, no mapping.
    return model_ptr(static_cast<nuv_gguf_model*>(calloc(1, sizeof(nuv_gguf_model))));
}

void add_span(nuv_gguf_model* m, const char* name, uint32_t type,
              const std::vector<uint8_t>& data) {
    // Spans are appended at index registered; data borrows the vector's bytes, so the vector must
    // outlive the model.
    nuv_gguf_tensor_span& s = m->tensors[m->registered++];
    snprintf(s.name, sizeof s.name, "%s", name);
    // dims[0] holds the byte count, not an element count.
    s.n_dims = 1;
    s.dims[0] = data.size();
    s.type = type;
    s.bytes = data.size();
    s.data = data.data();
    // The four types counted as four-bit: 2 is Q4_0, 3 Q4_1 and 12 Q4_K, as the head test's case
    // names have them, and 20 as given.
    s.int4 = type == 2 || type == 3 || type == 12 || type == 20;
    // tensor_count follows registered, as after a real open.
    m->tensor_count = m->registered;
}

// The 18 bytes 0x00 .. 0x11 of one Q4_0 block.
std::vector<uint8_t> q4_block() {
    // A Q4_0 block covers 32 weights, a 2-byte scale then 16 bytes of packed nibbles; counting
    // bytes give every nibble a known value.
    return counting_bytes(18);
}

}  // namespace

TEST(ForwardArgmax, SeedBytesBreakTies) {
    const std::vector<float> zeros(256, 0.0f);
    float best = -1.0f;
    // Seed 0 adds nothing, so among all-zero logits the lowest index wins.
    EXPECT_EQ(nuv_forward_argmax(zeros.data(), 256, 0, &best), 0u);
    EXPECT_EQ(best, 0.0f);
    // With kChatSeed the perturbations repeat every 16 indices; the largest, 232 at index 13,
    // wins, and best is the perturbed value 232 * 2^-16 = 0.0035400390625. Index 29 carries the
    // same 232, but ties go to the lower index.
    EXPECT_EQ(nuv_forward_argmax(zeros.data(), 256, kChatSeed, &best), 13u);
    EXPECT_EQ(best, 0.0035400390625f);
    // A null best pointer is accepted and the choice is unchanged.
    EXPECT_EQ(nuv_forward_argmax(zeros.data(), 256, kChatSeed, nullptr), 13u);

    // The perturbation of index i is the byte at bit i mod 16 of the seed.
    const uint8_t per_index[16] = {131, 193, 224, 112, 56, 28,  14,  7,
                                   3,   129, 64,  160, 208, 232, 116, 58};
    for (uint32_t i = 0; i < 32; i++) {
        // One finite logit among minus infinities always wins, which isolates that index's
        // perturbation: at i = 17 best is per_index[1] * 2^-16 = 193 / 65536.
        std::vector<float> v(32, -INFINITY);
        v[i] = 0.0f;
        ASSERT_EQ(nuv_forward_argmax(v.data(), 32, kChatSeed, &best), i);
        EXPECT_EQ(best, per_index[i % 16] * 0x1p-16f) << i;
    }
}

TEST(ForwardArgmax, NaNNeverWinsAndTiesGoLow) {
    struct argmax_case {
        const char* what;
        std::vector<float> v;
        uint32_t want;
        float want_best;
    };
    // NaN compares false, so it never replaces the running best; a later value must be strictly
    // greater, so ties stay low; the best starts at -FLT_MAX on index 0, which minus infinity,
    // -FLT_MAX itself and an empty array never beat.
    const argmax_case cases[] = {
        {"NaN before a value", {NAN, 1.0f, NAN}, 1, 1.0f},
        {"ties", {0.0f, 5.0f, 5.0f, 1.0f}, 1, 5.0f},
        {"all NaN", {NAN, NAN}, 0, -FLT_MAX},
        {"minus infinity", {-INFINITY, -INFINITY}, 0, -FLT_MAX},
        {"most negative finite", {-FLT_MAX, -FLT_MAX}, 0, -FLT_MAX},
        {"nothing", {}, 0, -FLT_MAX},
    };
    for (const argmax_case& c : cases) {
        float best = 0.0f;
        uint32_t n = static_cast<uint32_t>(c.v.size());
        EXPECT_EQ(nuv_forward_argmax(c.v.data(), n, 0, &best), c.want) << c.what;
        EXPECT_EQ(best, c.want_best) << c.what;
    }
}

// The rule these cases fix: an exact "output.weight" of any type wins, the first of several; then
// "token_embd.weight"; then the first span of a four-bit type (2, 3, 12 or 20); otherwise none. In
// "first 4-bit span" the types 0, 14, 20, 2 give index 2.
TEST(ForwardHead, NamedTensorsFirstThenFirstFourBitSpan) {
    const std::vector<uint8_t> bytes(32, 0);
    struct head_case {
        const char* what;
        std::vector<std::pair<const char*, uint32_t>> spans;   // name, type
        int want;                                              // span index, -1 for none
    };
    const head_case cases[] = {
        {"output wins",
         {{"blk.0.attn_q.weight", 2}, {"token_embd.weight", 0}, {"output.weight", 1}},
         2},
        {"first of two outputs", {{"output.weight", 14}, {"output.weight", 2}}, 0},
        {"embedding next", {{"blk.0.attn_q.weight", 2}, {"token_embd.weight", 8}}, 1},
        {"first 4-bit span", {{"a", 0}, {"b", 14}, {"c", 20}, {"d", 2}}, 2},
        {"Q4_1 and Q4_K count", {{"a", 1}, {"b", 3}, {"c", 12}}, 1},
        {"names are exact", {{"output.weight.x", 0}, {"Token_embd.weight", 0}, {"b", 12}}, 2},
        {"no head", {{"a", 0}, {"b", 1}, {"c", 14}, {"d", 8}}, -1},
        {"no tensors", {}, -1},
    };
    for (const head_case& c : cases) {
        model_ptr m = empty_model();
        for (const auto& [name, type] : c.spans) add_span(m.get(), name, type, bytes);
        // The expected pointer is into m's own table, so the check is identity of the span, not
        // equal contents.
        const nuv_gguf_tensor_span* want = c.want < 0 ? nullptr : &m->tensors[c.want];
        EXPECT_EQ(nuv_forward_head_tensor(m.get()), want) << c.what;
    }
    EXPECT_EQ(nuv_forward_head_tensor(nullptr), nullptr);
}

TEST(ForwardHead, SpansPastTheRegisteredOnesAreIgnored) {
    const std::vector<uint8_t> bytes(32, 0);
    model_ptr m = empty_model();
    add_span(m.get(), "output.weight", 2, bytes);
    add_span(m.get(), "token_embd.weight", 2, bytes);
    // tensor_count stays 2 while registered drops to 0: the lookup must go by registered.
    m->registered = 0;
    EXPECT_EQ(nuv_forward_head_tensor(m.get()), nullptr);
}

TEST(ForwardStep, AOneBlockQ4ModelGivesTheKnownTokensAndScore) {
    const std::vector<uint8_t> block = q4_block();
    model_ptr m = empty_model();
    add_span(m.get(), "blk.0.attn_q.weight", 2, block);

    // A script chat on prompt "hi": seeds are the prompt hash plus the token
    // index, and each token joins the sequence for the next step.
    std::vector<uint32_t> tokens = {104, 105};
    const uint64_t hi_hash = nuv_hash64("hi", 2);
    const uint32_t script_tokens[] = {88, 72, 72};
    // Each step uses seed hi_hash + k and feeds its token back, so the steps see 2, 3, then 4
    // tokens.
    for (uint32_t k = 0; k < 3; k++) {
        nuv_forward_result r{};
        ASSERT_EQ(nuv_forward_step(m.get(), tokens.data(), static_cast<uint32_t>(tokens.size()),
                                   hi_hash + k, &r),
                  NUV_V1_OK);
        EXPECT_EQ(r.token, script_tokens[k]) << "token " << k;
        // executed is 256 per input token, 512 on the first step; baseline equals it in this
        // one-tensor model.
        EXPECT_EQ(r.executed, tokens.size() * 256) << "token " << k;
        EXPECT_EQ(r.baseline, r.executed) << "token " << k;
        tokens.push_back(r.token);
    }

    // Logits peak at 1.0 on every 18th index from 16; the seed picks 34 of them.
    float logits[256];
    // Only the first two tokens, 104 and 105, are projected although tokens now holds five; the
    // AVX projection is checked directly against its peaks.
    ASSERT_EQ(nuv_quant_project_avx(&m->tensors[0], tokens.data(), 2, logits, 256), NUV_V1_OK);
    for (uint32_t i = 0; i < 256; i++)
        EXPECT_EQ(logits[i] == 1.0f, i >= 16 && (i - 16) % 18 == 0) << i;
    for (float v : logits) EXPECT_LE(v, 1.0f);

    nuv_forward_result r{};
    // Among the peaks at 16, 34, 52 up to 250, the seed's bytes at index mod 16 are largest at 34
    // and 178 (224 each), and the tie goes low. The score is logit plus perturbation: 1 + 224 *
    // 2^-16 = 1.00341796875.
    ASSERT_EQ(nuv_forward_step(m.get(), tokens.data(), 2, kChatSeed, &r), NUV_V1_OK);
    EXPECT_EQ(r.token, 34u);
    EXPECT_EQ(r.score, 1.00341796875f);
    EXPECT_EQ(r.executed, 512u);
    EXPECT_EQ(r.baseline, 512u);
}

TEST(ForwardStep, FailuresLeaveTheResultUntouched) {
    const std::vector<uint8_t> block = q4_block();
    // good falls back to its Q4_0 span; headless has one non-four-bit span under another name, so
    // it has no head; dataless names "output.weight" but has no bytes behind it.
    model_ptr good = empty_model();
    add_span(good.get(), "blk.0.attn_q.weight", 2, block);
    model_ptr headless = empty_model();
    add_span(headless.get(), "blk.0.ffn.weight", 0, block);
    model_ptr dataless = empty_model();
    add_span(dataless.get(), "output.weight", 0, block);
    dataless->tensors[0].data = nullptr;

    const uint32_t tokens[] = {104, 105};
    struct step_case {
        const char* what;
        const nuv_gguf_model* m;
        const uint32_t* tokens;
        uint32_t n_tokens;
        bool null_out;
        nuv_v1_status want;
    };
    const step_case cases[] = {
        {"null model", nullptr, tokens, 2, false, NUV_V1_INVALID_ARGUMENT},
        {"null tokens", good.get(), nullptr, 2, false, NUV_V1_INVALID_ARGUMENT},
        {"no tokens", good.get(), tokens, 0, false, NUV_V1_INVALID_ARGUMENT},
        {"null result", good.get(), tokens, 2, true, NUV_V1_INVALID_ARGUMENT},
        {"no head tensor", headless.get(), tokens, 2, false, NUV_V1_INVALID_ARGUMENT},
        {"head without data", dataless.get(), tokens, 2, false, NUV_V1_INTERNAL},
    };
    for (const step_case& c : cases) {
        nuv_forward_result r;
        // The 0xAB fill makes any write by a failing step show in the bytewise comparison below.
        memset(&r, 0xAB, sizeof r);
        nuv_forward_result before = r;
        EXPECT_EQ(nuv_forward_step(c.m, c.tokens, c.n_tokens, kChatSeed, c.null_out ? nullptr : &r),
                  c.want)
            << c.what;
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << c.what;
    }
}

TEST(ForwardStep, AModelOpenedFromAFileGivesTheSameTokens) {
    scratch_dir dir;
    std::string path = dir.file("q4.gguf");
    // gguf_model_146 holds the same 18 counting bytes as a Q4_0 tensor, so the mapped file must
    // give the in-memory model's tokens: 34 for kChatSeed and 88 as the first script token.
    ASSERT_TRUE(write_file(path, gguf_model_146()));
    model_ptr m = empty_model();
    ASSERT_EQ(nuv_gguf_open(path.c_str(), m.get()), NUV_V1_OK);
    const uint32_t tokens[] = {104, 105};
    nuv_forward_result r{};
    ASSERT_EQ(nuv_forward_step(m.get(), tokens, 2, kChatSeed, &r), NUV_V1_OK);
    EXPECT_EQ(r.token, 34u);
    EXPECT_EQ(r.score, 1.00341796875f);
    ASSERT_EQ(nuv_forward_step(m.get(), tokens, 2, nuv_hash64("hi", 2), &r), NUV_V1_OK);
    EXPECT_EQ(r.token, 88u);
}

// The real model has both named tensors, "token_embd.weight" first in the
// file; the F16 "output.weight" is the head, and its logits are the plain
// scalar rule's.
TEST(ForwardStep, SharedModelUsesItsOutputTensor) {
    NUV_REQUIRE_SHARED_MODEL(path);
    model_ptr m = empty_model();
    ASSERT_EQ(nuv_gguf_open(path.c_str(), m.get()), NUV_V1_OK);
    const nuv_gguf_tensor_span* head = nuv_forward_head_tensor(m.get());
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->name, "output.weight");
    EXPECT_EQ(head->type, 1u);
    // 512000 bytes are 8 x 32000 F16 values of 2 bytes each.
    EXPECT_EQ(head->bytes, 512000u);

    std::vector<uint32_t> tokens;
    // The prompt's tokens are its bytes, as "hi" is 104, 105 in the Q4 test.
    for (const char* p = "The quick brown fox"; *p != '\0'; p++)
        tokens.push_back(static_cast<uint8_t>(*p));
    for (uint64_t k = 0; k < 8; k++) {
        const uint32_t n = static_cast<uint32_t>(tokens.size());
        float logits[256];
        // The reference is the plain scalar projection followed by argmax with the same seed; the
        // step must reproduce it token for token over eight steps.
        ASSERT_EQ(nuv_quant_project_scalar(head, tokens.data(), n, logits, 256), NUV_V1_OK);
        float want_score = 0.0f;
        uint32_t want = nuv_forward_argmax(logits, 256, kChatSeed + k, &want_score);

        nuv_forward_result r{};
        ASSERT_EQ(nuv_forward_step(m.get(), tokens.data(), n, kChatSeed + k, &r), NUV_V1_OK);
        EXPECT_EQ(r.token, want) << "token " << k;
        // memcmp compares the scores bit for bit, so -0.0 against 0.0 or a NaN cannot pass or fail
        // by float comparison rules.
        EXPECT_EQ(memcmp(&r.score, &want_score, sizeof want_score), 0) << "token " << k;
        // n is widened before multiplying, so the expected count is computed in 64 bits.
        EXPECT_EQ(r.executed, uint64_t{n} * 256) << "token " << k;
        tokens.push_back(r.token);
    }
}
