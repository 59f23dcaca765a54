// Number parsers, the operand event and the handlers that need nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gguf_writer.h"
#include "test_env.h"
#include "test_fs.h"

#include "nuv/nuv_handlers.h"
#include "nuv/nuv_lexer.h"
#include "nuv/nuv_v1.h"

TEST(ParseU64, TakesAWholeDecimalElseTheFallback) {
    struct Case {
        const char* text;
        uint64_t want;
    } cases[] = {
        {"42", 42}, {"0", 0}, {"4x", 7}, {"0x10", 7}, {"7 ", 7}, {"+", 7}, {"-", 7},
        {"  ", 7}, {"", 7}, {" 7", 7}, {"+7", 7}, {"-1", 18446744073709551615ull},
        {"18446744073709551615", 18446744073709551615ull},
        {"99999999999999999999999", 18446744073709551615ull}, {"abc", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(nuv_parse_u64(c.text, 7), c.want) << '"' << c.text << '"';
    EXPECT_EQ(nuv_parse_u64(nullptr, 7), 7u);
}

TEST(ParseU32AndThreshold, ValuesOutOfRangeTakeTheFallback) {
    EXPECT_EQ(nuv_parse_u32("4294967295", 2), 4294967295u);
    // Unlike the 64-bit parser, a value above 2^32 - 1 or "-1" takes the fallback instead of a
    // saturated or wrapped value.
    EXPECT_EQ(nuv_parse_u32("4294967296", 2), 2u);
    EXPECT_EQ(nuv_parse_u32("-1", 2), 2u);
    EXPECT_EQ(nuv_parse_u32(nullptr, 2), 2u);
    struct Case {
        const char* text;
        uint8_t want;
    } cases[] = {{"3", 3}, {"15", 15}, {"1", 1}, {"16", 8}, {"0", 8}, {"-1", 8},
                 {"abc", 8}, {"", 8}, {"256", 8}, {"259", 8}};
    for (const Case& c : cases) EXPECT_EQ(nuv_parse_threshold(c.text, 8), c.want) << c.text;
    EXPECT_EQ(nuv_parse_threshold(nullptr, 8), 8);
}

// A zero-filled context whose events land in a memory stream.
struct captured_context {
    nuv_context* ctx;
    char* buf = nullptr;
    size_t len = 0;
    // calloc zeroes every context field. Events then go to a memory stream whose buffer and length
    // open_memstream keeps in buf and len.
    captured_context() : ctx(static_cast<nuv_context*>(calloc(1, sizeof(nuv_context)))) {
        ctx->out = open_memstream(&buf, &len);
    }
    ~captured_context() {
        // The stream is closed before its buffer is freed, because closing finalises buf. The
        // context's own resources are released before the block itself is freed.
        fclose(ctx->out);
        free(buf);
        nuv_context_release(ctx);
        free(ctx);
    }
    std::string text() {
        // buf and len are only brought up to date when the stream is flushed.
        fflush(ctx->out);
        return std::string(buf, len);
    }
};

static nuv_operands parse(const char* text, uint32_t line) {
    nuv_operands ops;
    // A lexer refusal marks the test failed but still returns ops, so the test goes on.
    EXPECT_EQ(nuv_lexer_parse_operands(text, line, &ops), NUV_V1_OK);
    return ops;
}

TEST(PlainHandlers, ManifoldAddrEchoesPairs) {
    captured_context c;
    // The quoted value is echoed without its quotes, and the empty value `e=` is kept as a pair.
    // Each event raises the count in ctx->events.
    nuv_operands ops = parse("a=1 b=\"x y\" e=", 3);
    EXPECT_EQ(nuv_op_manifold_addr(c.ctx, &ops), NUV_V1_OK);
    ops = parse("", 4);
    EXPECT_EQ(nuv_op_manifold_addr(c.ctx, &ops), NUV_V1_OK);
    EXPECT_EQ(c.text(),
              "nuv:event line=3 opcode=MANIFOLD_ADDR operands=3 a=1 b=x y e=\n"
              "nuv:event line=4 opcode=MANIFOLD_ADDR operands=0\n");
    EXPECT_EQ(c.ctx->events, 2u);
}

TEST(PlainHandlers, SyncFenceShowsTheStepsAndHaltStopsTheScript) {
    captured_context c;
    // The fence ignores its operands and prints this step count from the context.
    c.ctx->learn.steps = 12;
    nuv_operands ops = parse("ignored=1", 1);
    EXPECT_EQ(nuv_op_sync_fence(c.ctx, &ops), NUV_V1_OK);
    ops = parse("why=done", 2);
    EXPECT_EQ(nuv_op_halt(c.ctx, &ops), NUV_V1_OK);
    EXPECT_TRUE(c.ctx->halted);
    EXPECT_EQ(c.text(),
              "nuv:event line=1 opcode=SYNC_FENCE scope=native learn_steps=12\n"
              "nuv:event line=2 opcode=HALT operands=1 why=done\n");
    EXPECT_EQ(c.ctx->events, 2u);
}

TEST(PlainHandlers, NullArgumentsAnswerOneAndPrintNothing) {
    captured_context c;
    nuv_operands ops = parse("", 1);
    EXPECT_EQ(nuv_emit_operand_event(c.ctx, nullptr, &ops), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_op_manifold_addr(c.ctx, nullptr), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_op_sync_fence(c.ctx, nullptr), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_op_halt(c.ctx, nullptr), NUV_V1_INVALID_ARGUMENT);
    // halted was set by the null-operand HALT call above, even though that call returned an error.
    EXPECT_TRUE(c.ctx->halted);   // HALT ends the script whatever the printer said
    EXPECT_EQ(nuv_op_halt(nullptr, &ops), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(c.text(), "");
    EXPECT_EQ(c.ctx->events, 0u);
}

TEST(AbsorbGguf, MissingPathAnswersOneAndKeepsState) {
    captured_context c;
    // An absent path, an empty path or only other keys are all refused before any event is
    // printed.
    for (const char* text : {"", "path=", "other=x"}) {
        nuv_operands ops = parse(text, 1);
        EXPECT_EQ(nuv_op_absorb_gguf(c.ctx, &ops), NUV_V1_INVALID_ARGUMENT) << text;
    }
    EXPECT_EQ(c.text(), "");
    EXPECT_EQ(c.ctx->events, 0u);
}

TEST(ExportedApi, InitVersionAndVariantNamesAreFixed) {
    // A second init also succeeds.
    EXPECT_EQ(nuv_v1_init(), NUV_V1_OK);
    EXPECT_EQ(nuv_v1_init(), NUV_V1_OK);
    EXPECT_STREQ(nuv_v1_version(), "0.4.0-phase4");
    struct Case {
        const char* word;
        const char* want;
    } cases[] = {{"opcode_dispatch", "direct_function_pointer"}, {"gguf", "native_mmap"},
                 {"learn", "sidecar_delta_phase4"},          {"chat", "native_control_loop_phase4"},
                 {"Pulse", "native_stub"},                   {"GGUF", "native_stub"},
                 {"", "native_stub"},                        {"other", "native_stub"}};
    for (const Case& c : cases) EXPECT_STREQ(nuv_v1_active_variant(c.word), c.want) << c.word;
    EXPECT_STREQ(nuv_v1_active_variant(nullptr), "unknown");
    // The pulse variant depends on the build, so either of two names is accepted. The lookup is
    // case-sensitive, as "Pulse" and "GGUF" show.
    const std::string pulse = nuv_v1_active_variant("pulse");
    EXPECT_TRUE(pulse == "avx2" || pulse == "scalar_ref") << pulse;
}

TEST(ExportedApi, RunFileAndAbsorbRefuseEmptyAndMissingPaths) {
    EXPECT_EQ(nuv_v1_run_file(nullptr), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_v1_run_file(""), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_v1_run_file("/nonexistent/script.nuv"), NUV_V1_IO_ERROR);
    EXPECT_EQ(nuv_v1_absorb_gguf(nullptr), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_v1_absorb_gguf(""), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_v1_absorb_gguf("/nonexistent/model.gguf"), NUV_V1_IO_ERROR);
}

TEST(ExportedApi, RunFileReleasesTheModelOnEveryPath) {
    scratch_dir dir;
    const std::string model = put_file(dir, "m.gguf", gguf_model_146());
    const std::string failing = "ABSORB_GGUF path=" + model + "\nNOT_AN_OPCODE\n";
    const std::string ending = "ABSORB_GGUF path=" + model + "\n";
    put_file(dir, "fail.nuv", std::vector<uint8_t>(failing.begin(), failing.end()));
    put_file(dir, "end.nuv", std::vector<uint8_t>(ending.begin(), ending.end()));
    // Descriptor counts before and after show the model file is closed on both the failing and the
    // ending script, and after a direct absorb.
    const size_t before = open_descriptors();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nuv_v1_run_file(dir.file("fail.nuv").c_str()), NUV_V1_UNKNOWN_OPCODE);
    EXPECT_EQ(nuv_v1_run_file(dir.file("end.nuv").c_str()), NUV_V1_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nuv: parse error line=2 unknown_opcode=NOT_AN_OPCODE\n");
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(nuv_v1_absorb_gguf(model.c_str()), NUV_V1_OK);
    EXPECT_EQ(open_descriptors(), before);
}
