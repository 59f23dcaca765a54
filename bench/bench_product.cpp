// Cost of the learn loop's work: one learn step per profile, and one whole
// iteration as the learn command runs it (two clock readings, the two file
// sizes behind the cap use, the collapse ratio and the learn step).
#include <benchmark/benchmark.h>

#include <vector>

#include "nuv/nuv_nvl.h"
#include "nuv/nuv_platform.h"
#include "nuv/nuv_product.h"
#include "test_env.h"

static void BM_ProfileLearnStep(benchmark::State& state, const char* profile) {
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 0);
    const uint64_t per_iteration = nuv_product_profile_steps(profile);
    uint64_t steps = 0;
    for (auto _ : state) {
        nuv_product_learn_step(cells.data(), cells.size(), steps, profile);
        steps += per_iteration;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_ProfileLearnStep, hybrid, "hybrid");
BENCHMARK_CAPTURE(BM_ProfileLearnStep, tov_fast, "tov-fast");
BENCHMARK_CAPTURE(BM_ProfileLearnStep, cpu_quality, "cpu-quality");
BENCHMARK_CAPTURE(BM_ProfileLearnStep, tov_daemon, "tov-daemon");
BENCHMARK_CAPTURE(BM_ProfileLearnStep, tov_100k, "tov-100k");
BENCHMARK_CAPTURE(BM_ProfileLearnStep, tov_sweet, "tov-sweet");
BENCHMARK_CAPTURE(BM_ProfileLearnStep, tov_edge, "tov-edge");
BENCHMARK_CAPTURE(BM_ProfileLearnStep, tov_max, "tov-max");

// One iteration of the learn loop, beside a delta file and a pages file as
// a running learn command has them.
static void BM_LearnIteration(benchmark::State& state, const char* profile) {
    scratch_dir dir;
    std::string delta = dir.file("m.nvl");
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 0);
    nuv_nvl_save(delta.c_str(), cells.data(), cells.size(), 0);
    nuv_nvl_pages_append((delta + ".pages").c_str(), cells.data(), cells.size(), 0, 4096);
    char pages[NUV_PATH_BYTES];
    nuv_product_pages_path(delta.c_str(), pages, sizeof pages);
    const uint64_t per_iteration = nuv_product_profile_steps(profile);
    const int64_t start = nuv_plat_time_seconds();
    uint64_t steps = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nuv_plat_time_seconds() - start);
        const uint64_t used = nuv_nvl_file_size(delta.c_str()) + nuv_nvl_file_size(pages);
        benchmark::DoNotOptimize(nuv_product_collapse_ratio(profile, used, 0));
        nuv_product_learn_step(cells.data(), cells.size(), steps, profile);
        steps += per_iteration;
        benchmark::DoNotOptimize(nuv_plat_time_seconds() - start);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_LearnIteration, hybrid, "hybrid");
BENCHMARK_CAPTURE(BM_LearnIteration, tov_fast, "tov-fast");
BENCHMARK_CAPTURE(BM_LearnIteration, tov_daemon, "tov-daemon");
