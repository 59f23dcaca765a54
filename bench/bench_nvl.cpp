// Cost of the delta file's round trip and of the size query that the learn
// loop pays twice per iteration.
#include <benchmark/benchmark.h>

#include <vector>

#include "nuv/nuv_nvl.h"
#include "test_env.h"

// Each iteration rewrites the same file with 131072 cells of value 3 and a step count that grows
// by one per save.
static void BM_NvlSave(benchmark::State& state) {
    scratch_dir dir;
    std::string path = dir.file("model.nvl");
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 3);
    uint64_t steps = 0;
    for (auto _ : state) {
        if (nuv_nvl_save(path.c_str(), cells.data(), cells.size(), ++steps) != NUV_V1_OK)
            state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cells.size()));
}
BENCHMARK(BM_NvlSave);

// The file is written once, before timing, with step count 1. Each iteration reads it back into
// the same buffer and overwrites steps.
static void BM_NvlLoad(benchmark::State& state) {
    scratch_dir dir;
    std::string path = dir.file("model.nvl");
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 3);
    nuv_nvl_save(path.c_str(), cells.data(), cells.size(), 1);
    uint64_t steps = 0;
    for (auto _ : state) {
        if (nuv_nvl_load(path.c_str(), cells.data(), cells.size(), &steps) != NUV_V1_OK)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(cells.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cells.size()));
}
BENCHMARK(BM_NvlLoad);

// Times the size query on its own. No byte counter is set, because the query reads no cells.
static void BM_NvlFileSize(benchmark::State& state) {
    scratch_dir dir;
    std::string path = dir.file("model.nvl");
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 3);
    nuv_nvl_save(path.c_str(), cells.data(), cells.size(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(nuv_nvl_file_size(path.c_str()));
}
BENCHMARK(BM_NvlFileSize);
