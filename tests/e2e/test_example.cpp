// The bundled example script runs from the project root exactly as the
// README shows, over the example model the build writes.
#include <gtest/gtest.h>

#include <string>

#include "nuv/nuv_v1.h"
#include "test_env.h"

// Any change to the example script, the example model the build writes, or the text of any event
// line breaks this test, since it compares the whole output.
TEST(Example, TheAllOpcodesScriptPrintsItsExactLines) {
    // The library is set up in this test process before its active variant is asked for.
    nuv_v1_init();
    // The PULSE lines below name whatever variant is active here, so the expected text does not
    // fix which variant a given machine selects.
    const std::string variant = nuv_v1_active_variant("pulse");
    // The run starts in the source root, as the README shows, so relative names such as
    // examples/tiny-model.gguf resolve there and appear unchanged in the output.
    run_result r = run_nuv({"examples/phase1_all_opcodes.nuv"}, NUV_SOURCE_DIR);
    EXPECT_EQ(r.status, 0);
    // An empty error stream means no opcode warned or failed along the way.
    EXPECT_EQ(r.err, "");
    // The tensors lie end to end: 4160 + 4608 = 8768, 8768 + 576 = 9344, 9344 + 128 = 9472.
    // ZPM_SKIP splits 4608 bytes into 64-byte blocks, giving blocks=72, the count that OMEGA_ROUTE
    // and INFER_CHAT then report.
    EXPECT_EQ(r.out,
              "nuv:event line=7 opcode=ABSORB_GGUF path=examples/tiny-model.gguf version=3 tensors=4 metadata=8 alignment=32 registered=4 arch=llama ctx=256 emb=32 layers=1 vocab=256\n"
              "nuv:tensor index=0 name=token_embd.weight type=2 dims=2 bytes=4608 file_offset=4160 int4=1\n"
              "nuv:tensor index=1 name=blk.0.attn_q.weight type=2 dims=2 bytes=576 file_offset=8768 int4=1\n"
              "nuv:tensor index=2 name=blk.0.ffn_norm.weight type=0 dims=1 bytes=128 file_offset=9344 int4=0\n"
              "nuv:tensor index=3 name=output.weight type=2 dims=2 bytes=4608 file_offset=9472 int4=1\n"
              "nuv:event line=10 opcode=MANIFOLD_ADDR operands=2 region=embeddings note=first pass\n"
              "nuv:event line=13 opcode=CACHE_BIND arena=kv native_bound=1 kv_capacity=65536 delta_capacity=131072\n"
              "nuv:event line=17 opcode=ZPM_SKIP bytes=4608 blocks=72 block_bytes=64 skipped_blocks=17 zero_threshold=63\n"
              "nuv:event line=20 opcode=OMEGA_ROUTE blocks=72 active_blocks=30 wake_mod=3 min_active=4\n"
              "nuv:event line=21 opcode=PRUNE active_blocks=30 skipped_blocks=17\n"
              "nuv:event line=24 opcode=PULSE variant=" + variant + " bytes=4608 threshold=12 executed=3840 baseline=9216 active_blocks=30 skipped_blocks=17\n"
              "nuv:event line=25 opcode=PULSE variant=" + variant + " bytes=4608 threshold=12 executed=3840 baseline=9216 active_blocks=30 skipped_blocks=17\n"
              "nuv:event line=28 opcode=LEARN_CYCLE mode=start active=1 steps=0 clamp=3 delta_bytes=131072\n"
              "nuv:event line=29 opcode=INFER_CHAT native_loop=1 prompt_hash=14704071328938444203 max_tokens=8 prompt_tokens=11 route_blocks=72\n"
              "nuv:chat token_index=0 token=119 text=\"w\" executed=6656 baseline=12032 active_blocks=30\n"
              "nuv:chat token_index=1 token=119 text=\"w\" executed=5376 baseline=12288 active_blocks=18\n"
              "nuv:chat token_index=2 token=119 text=\"w\" executed=5248 baseline=12544 active_blocks=15\n"
              "nuv:chat token_index=3 token=119 text=\"w\" executed=5504 baseline=12800 active_blocks=15\n"
              "nuv:chat token_index=4 token=119 text=\"w\" executed=5888 baseline=13056 active_blocks=16\n"
              "nuv:chat token_index=5 token=92 text=\"\\\" executed=11136 baseline=13312 active_blocks=55\n"
              "nuv:chat token_index=6 token=237 text=\".\" executed=9344 baseline=13568 active_blocks=39\n"
              "nuv:chat token_index=7 token=237 text=\".\" executed=8448 baseline=13824 active_blocks=30\n"
              "nuv:event line=30 opcode=LEARN_CYCLE mode=step active=1 steps=9 clamp=3 delta_bytes=131072\n"
              "nuv:event line=31 opcode=LEARN_CYCLE mode=pause active=0 steps=9 clamp=3 delta_bytes=131072\n"
              "nuv:event line=34 opcode=DELTA_COMMIT mode=sidecar_dry_run nonzero_delta_bytes=1623 commits=1 checksum=14416682363171602746\n"
              "nuv:event line=37 opcode=SYNC_FENCE scope=native learn_steps=9\n"
              "nuv:event line=39 opcode=HALT operands=1 reason=done\n");
}
