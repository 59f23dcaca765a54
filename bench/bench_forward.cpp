// Speed of the forward step in weight samples per second, over a token
// sequence of 1, 16 and 256 byte tokens (chat rescans the whole sequence for
// every generated token, so the long case dominates a long reply).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "nuv/nuv_forward.h"
#include "nuv/nuv_gguf.h"
#include "test_env.h"

namespace {

std::vector<uint32_t> byte_tokens(uint32_t n) {
    std::mt19937 rng(7);
    std::vector<uint32_t> tokens(n);
    for (uint32_t& t : tokens) t = rng() & 0xFF;
    return tokens;
}

void run_steps(benchmark::State& state, const nuv_gguf_model* m) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    const std::vector<uint32_t> tokens = byte_tokens(n);
    uint64_t seed = 0x14650fb0739d0383ULL;
    for (auto _ : state) {
        nuv_forward_result r;
        if (nuv_forward_step(m, tokens.data(), n, seed++, &r) != NUV_V1_OK) {
            state.SkipWithError("forward step failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["samples"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n * 256, benchmark::Counter::kIsRate);
}

struct model_deleter {
    void operator()(nuv_gguf_model* m) const {
        nuv_gguf_close(m);
        free(m);
    }
};

// One Q4_0 head tensor of 4608 random bytes (256 blocks), indexed in memory.
void BM_ForwardQ4(benchmark::State& state) {
    static std::vector<uint8_t> bytes = [] {
        std::mt19937 rng(11);
        std::vector<uint8_t> v(4608);
        for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
        return v;
    }();
    nuv_gguf_model* m = static_cast<nuv_gguf_model*>(calloc(1, sizeof(nuv_gguf_model)));
    nuv_gguf_tensor_span& s = m->tensors[0];
    snprintf(s.name, sizeof s.name, "blk.0.attn_q.weight");
    s.n_dims = 1;
    s.dims[0] = 8192;
    s.type = 2;
    s.bytes = bytes.size();
    s.data = bytes.data();
    s.int4 = 1;
    m->registered = 1;
    m->tensor_count = 1;
    run_steps(state, m);
    free(m);
}
BENCHMARK(BM_ForwardQ4)->Arg(1)->Arg(16)->Arg(256);

// The shared real model: its F16 "output.weight" of 512000 bytes is the head.
void BM_ForwardSharedModel(benchmark::State& state) {
    std::unique_ptr<nuv_gguf_model, model_deleter> m(
        static_cast<nuv_gguf_model*>(calloc(1, sizeof(nuv_gguf_model))));
    std::string path = shared_model_path();
    if (path.empty() || nuv_gguf_open(path.c_str(), m.get()) != NUV_V1_OK) {
        state.SkipWithError("shared model does not open");
        return;
    }
    run_steps(state, m.get());
}
BENCHMARK(BM_ForwardSharedModel)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
