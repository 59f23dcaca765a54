// The script runner's learn step: one pass over the 131072 delta cells.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "nuv/nuv_context.h"
#include "nuv/nuv_handlers.h"
#include "nuv/nuv_sparse.h"

// Starts from a calloc'd context, so every member is zero except what is set below. The masks
// cover all 131072 bytes in 32-byte blocks. Argument 1 sets the route entry of every even-indexed
// block (0, 2, 4, ...) to 0.
static void BM_LearnStep(benchmark::State& state) {
    nuv_context* ctx = static_cast<nuv_context*>(calloc(1, sizeof(nuv_context)));
    // The product i * 7 is truncated to a byte, so the lattice repeats a pattern; for example i =
    // 37 gives 259, which stores 3.
    for (uint64_t i = 0; i < NUV_DELTA_BYTES; i++) ctx->lattice[i] = static_cast<uint8_t>(i * 7);
    ctx->learn.clamp = 7;
    nuv_sparse_masks_init(&ctx->masks, NUV_DELTA_BYTES, NUV_DEFAULT_BLOCK_BYTES);
    if (state.range(0) != 0) {
        for (uint64_t k = 0; k < ctx->masks.blocks; k += 2) ctx->masks.route[k] = 0;   // half asleep
    }
    for (auto _ : state) {
        memset(ctx->learn.delta, 0, sizeof ctx->learn.delta);   // keep cells below the clamp
        nuv_learn_state_step(ctx, NUV_DELTA_BYTES);
        benchmark::DoNotOptimize(ctx->learn.delta[NUV_DELTA_BYTES - 1]);
    }
    // kIsIterationInvariantRate multiplies the 131072 cells by the iteration count and divides by
    // elapsed time, giving cells per second.
    state.counters["cells_per_second"] =
        benchmark::Counter(static_cast<double>(NUV_DELTA_BYTES), benchmark::Counter::kIsIterationInvariantRate);
    free(ctx);
}
BENCHMARK(BM_LearnStep)->Arg(0)->Arg(1)->ArgNames({"half_asleep"});
