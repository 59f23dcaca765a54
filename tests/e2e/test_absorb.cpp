// ABSORB_GGUF end to end: the event and tensor lines of real and generated
// models, and how a failed open ends the script.
#include <gtest/gtest.h>

#include <string>

#include "gguf_writer.h"
#include "test_env.h"

// The second line adds an operand x=1 and prints the same event and tensor lines, so an unknown
// operand is no error. Only the line number differs between the two events.
TEST(Absorb, ASmallModelPrintsItsEventAndTensorLineEachTime) {
    scratch_dir dir;
    std::string m = put_file(dir, "m.gguf", gguf_model_146());
    run_result r = run_script(dir, "ABSORB_GGUF path=" + m + "\nABSORB_GGUF path=" + m + " x=1\n");
    // This is the text after the line number, shared by both events. Each event is followed by its
    // single tensor line, so the whole output is four lines.
    const std::string event =
        " opcode=ABSORB_GGUF path=" + m +
        " version=3 tensors=1 metadata=1 alignment=32 registered=1 arch=unknown ctx=0 emb=0 layers=0 vocab=0\n"
        "nuv:tensor index=0 name=blk.0.attn_q.weight type=2 dims=2 bytes=18 file_offset=128 int4=1\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "nuv:event line=1" + event + "nuv:event line=2" + event);
    EXPECT_EQ(r.err, "");
}

TEST(Absorb, PrintsAtMostFourTensorLinesAndTheArchitectureParameters) {
    scratch_dir dir;
    gguf_model_def five;
    five.arch = "phi3";
    five.params = {{"phi3.context_length", 2048}, {"llama.embedding_length", 64}, {"phi3.block_count", 3}};
    five.tokens = {"a", "b", "c"};
    for (int i = 0; i < 5; i++)
        five.tensors.push_back({"t" + std::to_string(i), {4}, 0, std::vector<uint8_t>(16, 1)});
    gguf_model_def none;
    none.arch = std::string(40, 'x');   // kept to its first 31 bytes
    std::vector<uint8_t> five_bytes = gguf_build_model(five);
    // Tensor data is 16 bytes each, placed 32 bytes apart, the last unpadded.
    const uint64_t data_start = five_bytes.size() - 4 * 32 - 16;
    // For a 1000-byte file, data_start is 1000 - 128 - 16 = 856. The printed offsets of t0 to t3
    // are then 856, 888, 920 and 952, and t4 gets no line.
    std::string m5 = put_file(dir, "five.gguf", five_bytes);
    std::string m0 = put_file(dir, "none.gguf", gguf_build_model(none));

    run_result r = run_script(dir, "ABSORB_GGUF path=" + m5 + "\nABSORB_GGUF path=" + m0 + "\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = split_lines(r.out);
    // There are six lines: an event and four tensor lines for the five-tensor model, then a bare
    // event for the model without tensors.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    // The expected emb=64 comes from a key under the llama prefix even though the architecture is
    // phi3, while ctx and layers come from phi3 keys.
    EXPECT_EQ(lines[0], "nuv:event line=1 opcode=ABSORB_GGUF path=" + m5 +
                            " version=3 tensors=5 metadata=5 alignment=32 registered=5 arch=phi3 ctx=2048 "
                            "emb=64 layers=3 vocab=3");
    for (uint64_t i = 0; i < 4; i++) {
        EXPECT_EQ(lines[1 + i], "nuv:tensor index=" + std::to_string(i) + " name=t" + std::to_string(i) +
                                    " type=0 dims=1 bytes=16 file_offset=" + std::to_string(data_start + 32 * i) +
                                    " int4=0");
    }
    // The model without tensors still reports one metadata entry, and its 40-byte architecture is
    // printed cut to 31 bytes.
    EXPECT_EQ(lines[5], "nuv:event line=2 opcode=ABSORB_GGUF path=" + m0 +
                            " version=3 tensors=0 metadata=1 alignment=32 registered=0 arch=" +
                            std::string(31, 'x') + " ctx=0 emb=0 layers=0 vocab=0");
}

// A version 2 header whose architecture string is empty prints arch=unknown, the same word the
// first test's model prints.
TEST(Absorb, EmptyArchitecturePrintsUnknown) {
    scratch_dir dir;
    gguf_bytes g;
    gguf_put_header(g, 2, 0, 1);
    gguf_put_kv_str(g, "general.architecture", "");
    std::string m = put_file(dir, "m.gguf", g.b);
    run_result r = run_script(dir, "ABSORB_GGUF path=" + m + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "nuv:event line=1 opcode=ABSORB_GGUF path=" + m +
                         " version=2 tensors=0 metadata=1 alignment=32 registered=0 arch=unknown ctx=0 emb=0 "
                         "layers=0 vocab=0\n");
}

TEST(Absorb, FailuresEndTheScript) {
    scratch_dir dir;
    std::vector<uint8_t> short_file = gguf_model_146();
    short_file.resize(20);
    std::vector<uint8_t> version4 = gguf_model_146();
    // Byte 4 is the first byte of the little-endian version that follows the four-byte GGUF magic.
    // Setting it to 4 makes the header claim version 4, which fails with rc=6, while a file cut to
    // 20 bytes fails with rc=3.
    version4[4] = 4;
    std::string good = put_file(dir, "good.gguf", gguf_model_146());
    std::string bad3 = put_file(dir, "short.gguf", short_file);
    std::string bad6 = put_file(dir, "v4.gguf", version4);
    std::string empty = put_file(dir, "empty.gguf", {});
    const std::string missing = dir.file("missing.gguf");
    struct Case {
        std::string target;
        int status;
    } cases[] = {{missing, 2}, {empty, 2}, {dir.path, 2}, {bad3, 3}, {bad6, 6}};
    // Each failure's rc becomes the exit status. The SYNC_FENCE event shows the script ran up to
    // the absorb, and nothing else reaches stdout.
    for (const Case& c : cases) {
        run_result r = run_script(dir, "SYNC_FENCE\nABSORB_GGUF path=" + c.target + "\nHALT\n");
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.out, "nuv:event line=1 opcode=SYNC_FENCE scope=native learn_steps=0\n") << c.target;
        EXPECT_EQ(r.err, "nuv: ABSORB_GGUF failed path=" + c.target + " rc=" + std::to_string(c.status) + "\n");
    }
    for (const char* operands : {"", "path=", "file=x"}) {
        run_result r = run_script(dir, std::string("ABSORB_GGUF ") + operands + "\nHALT\n");
        EXPECT_EQ(r.status, 1) << operands;
        EXPECT_EQ(r.out, "") << operands;
        EXPECT_EQ(r.err, "nuv: ABSORB_GGUF failed line=1 missing=path rc=1\n") << operands;
    }
    // A model loaded before a failed absorb does not keep the script going.
    run_result r = run_script(dir, "ABSORB_GGUF path=" + good + "\nABSORB_GGUF path=" + missing + "\n");
    // The good model's event and tensor line are printed first, yet the later failure still sets
    // the status to 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(split_lines(r.out).size(), 2u);
}

TEST(Absorb, TheSharedModelPrintsItsEventAndFirstFourTensors) {
    // This runs only where the shared model is present. It reports 12 tensors, but only indices 0
    // to 3 get tensor lines.
    NUV_REQUIRE_SHARED_MODEL(model);
    scratch_dir dir;
    run_result r = run_script(dir, "ABSORB_GGUF path=" + model + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "nuv:event line=1 opcode=ABSORB_GGUF path=" + model +
                  " version=3 tensors=12 metadata=18 alignment=32 registered=12 arch=llama ctx=4096 emb=8 "
                  "layers=1 vocab=32000\n"
                  "nuv:tensor index=0 name=token_embd.weight type=1 dims=2 bytes=512000 file_offset=724416 int4=0\n"
                  "nuv:tensor index=1 name=blk.0.attn_q.weight type=1 dims=2 bytes=128 file_offset=1236416 int4=0\n"
                  "nuv:tensor index=2 name=blk.0.attn_k.weight type=1 dims=2 bytes=128 file_offset=1236544 int4=0\n"
                  "nuv:tensor index=3 name=blk.0.attn_v.weight type=1 dims=2 bytes=128 file_offset=1236672 int4=0\n");
}
