// The bundled example script runs from the project root exactly as the
// README shows, over the example model the build writes.
#include <gtest/gtest.h>

#include "test_env.h"

TEST(Example, AllOpcodesTour) {
    run_result r = run_nuv({"examples/phase1_all_opcodes.nuv"}, NUV_SOURCE_DIR);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "nuv:event line=6 opcode=ABSORB_GGUF path=examples/tiny-model.gguf version=3 tensors=4 metadata=8 "
              "alignment=32 registered=4 arch=llama ctx=256 emb=32 layers=1 vocab=256\n"
              "nuv:tensor index=0 name=token_embd.weight type=2 dims=2 bytes=4608 file_offset=4160 int4=1\n"
              "nuv:tensor index=1 name=blk.0.attn_q.weight type=2 dims=2 bytes=576 file_offset=8768 int4=1\n"
              "nuv:tensor index=2 name=blk.0.ffn_norm.weight type=0 dims=1 bytes=128 file_offset=9344 int4=0\n"
              "nuv:tensor index=3 name=output.weight type=2 dims=2 bytes=4608 file_offset=9472 int4=1\n"
              "nuv:event line=9 opcode=MANIFOLD_ADDR operands=2 region=embeddings note=first pass\n"
              "nuv:event line=12 opcode=SYNC_FENCE scope=native learn_steps=0\n"
              "nuv:event line=14 opcode=HALT operands=1 reason=done\n");
}
