// Cost of opening and closing GGUF models: a small file, the shared real
// model, a model at the record's capacities, and a multi-GiB sparse file
// whose open must cost about what a small file's does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_gguf.h"
#include "nuv/nuv_platform.h"
#include "test_env.h"

namespace {

void open_close_loop(benchmark::State& state, const std::string& path) {
    std::unique_ptr<nuv_gguf_model> m(new nuv_gguf_model());
    for (auto _ : state) {
        if (nuv_gguf_open(path.c_str(), m.get()) != NUV_V1_OK) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(m->registered);
        nuv_gguf_close(m.get());
    }
    state.counters["file_MiB"] = static_cast<double>(nuv_plat_file_size(path.c_str())) / (1 << 20);
}

void BM_OpenCloseSmall(benchmark::State& state) {
    scratch_dir dir;
    std::string path = dir.file("small.gguf");
    write_file(path, gguf_model_146());
    open_close_loop(state, path);
}
BENCHMARK(BM_OpenCloseSmall);

void BM_OpenCloseSharedModel(benchmark::State& state) {
    std::string path = shared_model_path();
    if (path.empty()) {
        state.SkipWithError("shared model ../shared/fixtures/llama-2-tiny-random.gguf is absent");
        return;
    }
    open_close_loop(state, path);
}
BENCHMARK(BM_OpenCloseSharedModel);

void BM_OpenCloseAtCapacity(benchmark::State& state) {
    scratch_dir dir;
    std::string path = dir.file("capacity.gguf");
    write_file(path, gguf_model_with_counts(NUV_MAX_VOCAB, NUV_MAX_TENSORS));
    open_close_loop(state, path);
}
BENCHMARK(BM_OpenCloseAtCapacity);

// Four F32 tensors of 1 GiB each; only the header is written, the rest is a hole.
void BM_OpenCloseSparse4GiB(benchmark::State& state) {
    const uint64_t elements = 1ull << 28;
    gguf_bytes g;
    gguf_put_header(g, 3, 4, 0);
    for (uint64_t i = 0; i < 4; i++)
        gguf_put_tensor_info(g, "blk." + std::to_string(i) + ".weight", {elements}, 0, i * elements * 4);
    gguf_pad_to(g, 32);
    scratch_dir dir;
    std::string path = dir.file("sparse.gguf");
    if (!write_file(path, g.b) || truncate(path.c_str(), static_cast<off_t>(g.b.size() + 4 * elements * 4)) != 0) {
        state.SkipWithError("cannot create the sparse file");
        return;
    }
    open_close_loop(state, path);
}
BENCHMARK(BM_OpenCloseSparse4GiB);

}  // namespace
