// What the engine statements leave in the run context: lattice bytes, mask
// setup, learned cells, the chat counters and the token store.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_handlers.h"
#include "nuv/nuv_lexer.h"
#include "nuv/nuv_opcode.h"
#include "nuv/nuv_sparse.h"
#include "nuv/nuv_v1.h"
#include "test_env.h"

namespace {

// A zero-filled context whose events go nowhere.
struct quiet_context {
    // Allocated with calloc, so every counter, flag, mask and buffer in the context starts at
    // zero.
    nuv_context* ctx;
    // nuv_v1_init runs for every fixture, after the event stream is open.
    quiet_context() : ctx(static_cast<nuv_context*>(calloc(1, sizeof(nuv_context)))) {
        ctx->out = fopen("/dev/null", "w");
        nuv_v1_init();
    }
    // Teardown order: close the event stream, then let nuv_context_release free what the handlers
    // attached, then free the calloc block itself.
    ~quiet_context() {
        fclose(ctx->out);
        nuv_context_release(ctx);
        free(ctx);
    }
    nuv_v1_status run(nuv_op_fn op, const std::string& operands) {
        nuv_operands ops;
        EXPECT_EQ(nuv_lexer_parse_operands(operands.c_str(), 1, &ops), NUV_V1_OK);
        return op(ctx, &ops);
    }
    // Copies the first n lattice bytes so a whole region can be compared at once; n must not
    // exceed the lattice size.
    std::vector<uint8_t> lattice(size_t n) const { return std::vector<uint8_t>(ctx->lattice, ctx->lattice + n); }
};

// Cycles a 28-byte period, so byte 30 repeats period[2]; period must hold at least 28 bytes.
std::vector<uint8_t> repeat28(std::vector<uint8_t> period, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) out[i] = period[i % 28];
    return out;
}

}  // namespace

// With no model absorbed, the first pulse sets up masks over 256 bytes (8 blocks of 32). Both
// executed and baseline are 512, two nibble cells per byte.
TEST(PulseState, WithoutModelThePatternPulsesItself) {
    // The pattern pulsed with itself at threshold 8 and at 15, one period.
    const std::vector<uint8_t> t8 = {0x00, 0x24, 0x26, 0x20, 0x22, 0x24, 0x26, 0x00, 0x22, 0x24,
                                     0x26, 0x20, 0x22, 0x24, 0x00, 0x20, 0x22, 0x24, 0x26, 0x20,
                                     0x22, 0x00, 0x26, 0x20, 0x22, 0x24, 0x26, 0x20};
    quiet_context c;
    ASSERT_EQ(c.run(nuv_op_pulse, ""), NUV_V1_OK);
    EXPECT_EQ(c.lattice(256), std::vector<uint8_t>(256, 0));   // the first pulse runs on zeros
    EXPECT_EQ(c.ctx->lattice_ready, 1);
    EXPECT_EQ(c.ctx->masks.blocks, 8u);
    EXPECT_EQ(c.ctx->masks.block_bytes, 32u);
    EXPECT_EQ(c.ctx->masks.executed, 512u);
    EXPECT_EQ(c.ctx->masks.baseline, 512u);
    EXPECT_EQ(c.ctx->events, 1u);
    // Pulses two and three give the same pattern, period 28, over the first 256 bytes. Every byte
    // from 256 up to NUV_DELTA_BYTES stays zero, so pulses touch only the masked span.
    for (int pulse = 2; pulse <= 3; pulse++) {
        ASSERT_EQ(c.run(nuv_op_pulse, ""), NUV_V1_OK);
        EXPECT_EQ(c.lattice(256), repeat28(t8, 256)) << "pulse " << pulse;
        EXPECT_EQ(c.lattice(NUV_DELTA_BYTES), [&] {
            std::vector<uint8_t> v = repeat28(t8, 256);
            v.resize(NUV_DELTA_BYTES, 0);
            return v;
        }());
    }
    // At threshold 15, byte 3 keeps a low nibble of 8, which the threshold-8 pattern resets to 0.
    ASSERT_EQ(c.run(nuv_op_pulse, "threshold=15"), NUV_V1_OK);
    EXPECT_EQ(c.lattice(8), (std::vector<uint8_t>{0x00, 0x24, 0x26, 0x28, 0x22, 0x24, 0x26, 0x00}));
    // At thresholds 1 and 2 all 256 bytes come out zero, yet executed stays 512: the counter
    // counts cells visited, not cells changed.
    for (const char* low : {"threshold=1", "threshold=2"}) {
        ASSERT_EQ(c.run(nuv_op_pulse, low), NUV_V1_OK);
        EXPECT_EQ(c.lattice(256), std::vector<uint8_t>(256, 0)) << low;
        EXPECT_EQ(c.ctx->masks.executed, 512u);
    }
}

// Once a model is absorbed, the masks span just its 4-bit tensor: one block, and executed 36 = 18
// bytes × 2 cells.
TEST(PulseState, PulsesOverAModelTensorBuildUpTheLattice) {
    scratch_dir dir;
    const std::string model = put_file(dir, "q4.gguf", gguf_model_146());
    quiet_context c;
    ASSERT_EQ(c.run(nuv_op_absorb_gguf, "path=" + model), NUV_V1_OK);
    ASSERT_EQ(c.run(nuv_op_pulse, ""), NUV_V1_OK);
    // Byte 18 lies past the 18-byte tensor and stays zero.
    EXPECT_EQ(c.lattice(19), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0x10, 0x11, 0}));
    // The second pulse adds each nibble again at the default threshold 8: 0x01 becomes 0x02 and
    // 0x11 becomes 0x22. But 0x04 + 0x04 = 0x08 reaches 8 and resets, which zeroes bytes 4 to 7.
    ASSERT_EQ(c.run(nuv_op_pulse, ""), NUV_V1_OK);
    EXPECT_EQ(c.lattice(19), (std::vector<uint8_t>{0x00, 0x02, 0x04, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0x20, 0x22, 0}));
    EXPECT_EQ(c.ctx->masks.blocks, 1u);
    EXPECT_EQ(c.ctx->masks.executed, 36u);
}

// With no model there is no source: a non-null bytes pointer is set to 0, and a null context also
// answers null.
TEST(PulseSource, IsTheFirstFourBitTensorOrNone) {
    quiet_context c;
    uint64_t bytes = 99;
    EXPECT_EQ(nuv_int4_source(c.ctx, nullptr), nullptr);
    EXPECT_EQ(nuv_int4_source(c.ctx, &bytes), nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(nuv_int4_source(nullptr, &bytes), nullptr);

    scratch_dir dir;
    gguf_model_def def;
    // The type-0 tensor is passed over. Of the two type-2 tensors, the first in order (18 bytes)
    // is chosen even though a larger one follows.
    def.tensors = {{"f32", {4}, 0, std::vector<uint8_t>(16, 9)},
                   {"small", {32}, 2, std::vector<uint8_t>(18, 1)},
                   {"large", {32, 8192}, 2, std::vector<uint8_t>(8192 * 18, 2)}};
    ASSERT_EQ(c.run(nuv_op_absorb_gguf, "path=" + put_file(dir, "m.gguf", gguf_build_model(def))), NUV_V1_OK);
    const uint8_t* src = nuv_int4_source(c.ctx, &bytes);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(bytes, 18u);
    // The source pointer is the absorbed tensor's own data, and nuv_find_int4_tensor returns that
    // same entry.
    EXPECT_EQ(src, c.ctx->model.tensors[1].data);
    EXPECT_EQ(nuv_find_int4_tensor(c.ctx), &c.ctx->model.tensors[1]);

    uint8_t pattern[16];
    // Fills the whole buffer it is given and returns the count written.
    EXPECT_EQ(nuv_fill_synthetic_int4(pattern, 16), 16u);
    EXPECT_EQ(std::vector<uint8_t>(pattern, pattern + 16),
              (std::vector<uint8_t>{0x00, 0x12, 0x13, 0x14, 0x11, 0x12, 0x13, 0x00, 0x11, 0x12, 0x13, 0x14, 0x11,
                                    0x12, 0x00, 0x14}));
}

// Each lattice byte has one signed delta. A step adds one where the low nibble is non-zero and the
// delta is below the clamp, within the first bytes cells only.
TEST(LearnStep, CellsUnderANonZeroNibbleRiseByOneUpToTheClamp) {
    quiet_context c;
    nuv_context* ctx = c.ctx;
    ctx->learn.clamp = 2;
    ctx->lattice[5] = 0x13;
    ctx->learn.delta[5] = 1;
    ctx->lattice[6] = 0x10;   // only the low nibble counts
    ctx->lattice[7] = 0x01;
    // A step raises by exactly one, so -128 becomes -127 rather than jumping toward the clamp.
    ctx->learn.delta[7] = -128;
    ctx->lattice[8] = 0x0F;
    ctx->learn.delta[8] = 5;   // above the clamp: kept
    ctx->lattice[300] = 0x01; // beyond the byte count
    nuv_learn_state_step(ctx, 256);
    EXPECT_EQ(ctx->learn.delta[5], 2);
    EXPECT_EQ(ctx->learn.delta[6], 0);
    EXPECT_EQ(ctx->learn.delta[7], -127);
    EXPECT_EQ(ctx->learn.delta[8], 5);
    EXPECT_EQ(ctx->learn.delta[300], 0);
    nuv_learn_state_step(ctx, 256);
    EXPECT_EQ(ctx->learn.delta[5], 2);   // clamp reached
    // steps counts calls, not cells changed.
    EXPECT_EQ(ctx->learn.steps, 2u);
    ctx->learn.clamp = 0;   // never set: counts as 1
    ctx->learn.delta[9] = 0;
    ctx->lattice[9] = 1;
    nuv_learn_state_step(ctx, 0);   // no cells, still a step
    EXPECT_EQ(ctx->learn.steps, 3u);
    // With clamp 0 taken as 1, cell 9 rises from 0 to 1 once and then stays.
    nuv_learn_state_step(ctx, 256);
    EXPECT_EQ(ctx->learn.delta[9], 1);
    nuv_learn_state_step(ctx, 256);
    EXPECT_EQ(ctx->learn.delta[9], 1);
}

// Blocks 0 and 3 learn. Cells 128..511, past the masks, learn nothing even though the step is
// given 512 bytes.
TEST(LearnStep, OnlyAwakeBlocksThatAreNoZeroPageLearn) {
    quiet_context c;
    nuv_context* ctx = c.ctx;
    // Every low nibble is 1, so every cell inside an eligible block rises.
    memset(ctx->lattice, 0x01, 512);
    nuv_sparse_masks_init(&ctx->masks, 128, 32);   // covers cells 0..127
    ctx->masks.route[1] = 0;                       // asleep
    ctx->masks.zero_page[2] = 1;                   // a zero page, though routed
    nuv_learn_state_step(ctx, 512);
    for (int i = 0; i < 512; i++) {
        const int block = i / 32;
        const int8_t want = block == 0 || block == 3 ? 1 : 0;
        ASSERT_EQ(ctx->learn.delta[i], want) << "cell " << i;
    }
}

// LEARN_CYCLE mode=step covers the source length: the 1000-byte tensor with a model, 256 synthetic
// bytes without one. delta[covered - 1] rises and delta[covered] does not, which pins the exact
// edge.
TEST(LearnStep, LearnCycleCoversTheSourceLength) {
    scratch_dir dir;
    gguf_model_def def;   // a 1000-byte 4-bit tensor: 50 blocks of Q4_1
    def.tensors = {{"q41", {1600}, 3, std::vector<uint8_t>(1000, 3)}};
    const std::string model = put_file(dir, "m.gguf", gguf_build_model(def));
    for (const bool with_model : {false, true}) {
        SCOPED_TRACE(with_model ? "with a model" : "without a model");
        quiet_context c;
        if (with_model) {
            ASSERT_EQ(c.run(nuv_op_absorb_gguf, "path=" + model), NUV_V1_OK);
        }
        // The lattice is filled past both lengths, so only the source length limits coverage.
        memset(c.ctx->lattice, 0x01, 2048);
        ASSERT_EQ(c.run(nuv_op_learn_cycle, "mode=step"), NUV_V1_OK);
        const int covered = with_model ? 1000 : 256;
        EXPECT_EQ(c.ctx->learn.delta[covered - 1], 1);
        EXPECT_EQ(c.ctx->learn.delta[covered], 0);
        EXPECT_EQ(c.ctx->learn.active, 1);
    }
}

// The magnitude is truncated toward zero and held to 1..7: -3.9 gives 3, 0.2 gives 0 raised to 1,
// and 9 or any infinity gives 7. "4x" uses its leading number; no number, or nan, gives the
// fallback 2.
TEST(ParseClamp, TakesTheTruncatedMagnitudeWithinOneToSevenOrTheFallback) {
    struct Case {
        const char* text;
        int8_t want;
    } cases[] = {{"9", 7},   {"-3.9", 3}, {"0.2", 1}, {"0", 1},   {"2.9", 2},  {"4x", 4},
                 {"abc", 2}, {"", 2},     {"nan", 2}, {"inf", 7}, {"-inf", 7}, {"1e300", 7}};
    for (const Case& c : cases) EXPECT_EQ(nuv_parse_clamp(c.text, 2), c.want) << c.text;
    EXPECT_EQ(nuv_parse_clamp(nullptr, 2), 2);
}

// Three tokens are each stored as a 4-byte little-endian word, so kv_used = 3 × 4 = 12, and the
// last word, 102, equals last_token. The lattice is not touched.
TEST(ChatState, CountersGrowAcrossStatementsAndTheTokenStoreStopsWhenFull) {
    quiet_context c;
    ASSERT_EQ(c.run(nuv_op_infer_chat, "prompt=hi max_tokens=3"), NUV_V1_OK);
    EXPECT_EQ(c.ctx->chat.prompt_hash, 11225901572736472872ull);
    EXPECT_EQ(c.ctx->chat.tokens_out, 3u);
    EXPECT_EQ(c.ctx->chat.last_token, 102u);
    EXPECT_EQ(c.ctx->cache.kv_used, 12u);
    EXPECT_EQ(std::vector<uint8_t>(c.ctx->cache.kv, c.ctx->cache.kv + 12),
              (std::vector<uint8_t>{168, 0, 0, 0, 15, 0, 0, 0, 102, 0, 0, 0}));
    EXPECT_EQ(c.lattice(256), std::vector<uint8_t>(256, 0));
    // max_tokens=0 still hashes the new prompt and counts an event, but adds no tokens.
    ASSERT_EQ(c.run(nuv_op_infer_chat, "prompt=x max_tokens=0"), NUV_V1_OK);
    EXPECT_EQ(c.ctx->chat.tokens_out, 3u);
    EXPECT_EQ(c.ctx->chat.prompt_hash, nuv_hash64("x", 1));
    EXPECT_EQ(c.ctx->events, 2u);
    // The store takes 16384 tokens and no more.
    for (int i = 0; i < 64; i++) ASSERT_EQ(c.run(nuv_op_infer_chat, "max_tokens=256"), NUV_V1_OK);
    // tokens_out counts every generated token, 16387 in all, but the store stops at 65536 bytes =
    // 16384 × 4. So the last three tokens generated are not stored.
    EXPECT_EQ(c.ctx->chat.tokens_out, 3u + 64 * 256);
    EXPECT_EQ(c.ctx->cache.kv_used, 65536u);
}

// Only lowercase kv and route with a numeric byte count are recorded: bytes=x leaves delta_bytes
// at 0, and KV does not overwrite kv_bytes. events stands at 4 after four accepted statements and
// one rejected one.
TEST(CacheBind, RecordsNamedArenasOnly) {
    quiet_context c;
    ASSERT_EQ(c.run(nuv_op_cache_bind, "arena=kv bytes=4096"), NUV_V1_OK);
    ASSERT_EQ(c.run(nuv_op_cache_bind, "arena=route bytes=1048576"), NUV_V1_OK);
    ASSERT_EQ(c.run(nuv_op_cache_bind, "arena=delta bytes=x"), NUV_V1_OK);
    ASSERT_EQ(c.run(nuv_op_cache_bind, "arena=KV bytes=1"), NUV_V1_OK);
    EXPECT_EQ(c.ctx->cache.kv_bytes, 4096u);
    EXPECT_EQ(c.ctx->cache.route_bytes, 1048576u);
    EXPECT_EQ(c.ctx->cache.delta_bytes, 0u);
    EXPECT_EQ(c.run(nuv_op_cache_bind, "bytes=10"), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(c.ctx->events, 4u);
}

// Each run prints three event lines. The second run's first line still reports learn_steps=0 after
// the first run's two learning steps.
TEST(RunFile, EveryScriptStartsFromTheZeroState) {
    scratch_dir dir;
    const std::string text = "SYNC_FENCE\nLEARN_CYCLE mode=step\nLEARN_CYCLE mode=step\n";
    const std::string path = put_file(dir, "s.nuv", std::vector<uint8_t>(text.begin(), text.end()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(nuv_v1_run_file(path.c_str()), NUV_V1_OK);
    EXPECT_EQ(nuv_v1_run_file(path.c_str()), NUV_V1_OK);
    std::vector<std::string> lines = split_lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "nuv:event line=1 opcode=SYNC_FENCE scope=native learn_steps=0");
    EXPECT_EQ(lines[3], lines[0]);
}
