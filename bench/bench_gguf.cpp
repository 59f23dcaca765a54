// Cost of opening and closing GGUF models: a small file, the shared real
// model (directly, through a script of ABSORB_GGUF statements, and against
// the floor of mapping it and clearing one record), a model at the record's
// capacities, and a multi-GiB sparse file whose open must cost about what a
// small file's does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_gguf.h"
#include "nuv/nuv_platform.h"
#include "nuv/nuv_v1.h"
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

// The shared model's path, or "" with the benchmark marked skipped.
std::string shared_model_or_skip(benchmark::State& state) {
    std::string path = shared_model_path();
    if (path.empty()) state.SkipWithError("shared model ../shared/fixtures/llama-2-tiny-random.gguf is absent");
    return path;
}

void BM_OpenCloseSmall(benchmark::State& state) {
    scratch_dir dir;
    std::string path = dir.file("small.gguf");
    write_file(path, gguf_model_146());
    open_close_loop(state, path);
}
BENCHMARK(BM_OpenCloseSmall);

void BM_OpenCloseSharedModel(benchmark::State& state) {
    std::string path = shared_model_or_skip(state);
    if (path.empty()) return;
    open_close_loop(state, path);
}
BENCHMARK(BM_OpenCloseSharedModel);

// The same model absorbed by a script of many ABSORB_GGUF statements, each
// closing the model before it; the events go to /dev/null. statement_time is
// the time of one statement.
void BM_AbsorbScriptSharedModel(benchmark::State& state) {
    const int statements = 200;
    std::string model = shared_model_or_skip(state);
    if (model.empty()) return;
    scratch_dir dir;
    std::string script;
    for (int i = 0; i < statements; i++) script += "ABSORB_GGUF path=" + model + "\n";
    std::string path = dir.file("absorb.nuv");
    write_file(path, std::vector<uint8_t>(script.begin(), script.end()));

    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (saved < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        state.SkipWithError("cannot send standard output to /dev/null");
        if (saved >= 0) close(saved);
        if (null >= 0) close(null);
        return;
    }
    for (auto _ : state) {
        if (nuv_v1_run_file(path.c_str()) != NUV_V1_OK) {
            state.SkipWithError("the script failed");
            break;
        }
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    state.counters["statement_time"] = benchmark::Counter(
        statements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AbsorbScriptSharedModel);

// The floor under an open and close of the shared model: the same read-only
// view, a bare walk of its header (every byte before the tensor data, read
// as words, without parsing them), one clear of a whole record, and the
// view's release.
void BM_MapWalkClearSharedModel(benchmark::State& state) {
    std::string path = shared_model_or_skip(state);
    if (path.empty()) return;
    std::unique_ptr<nuv_gguf_model> m(new nuv_gguf_model());
    // Where the header ends, from one real open.
    if (nuv_gguf_open(path.c_str(), m.get()) != NUV_V1_OK || m->registered == 0) {
        state.SkipWithError("cannot open the model");
        return;
    }
    uint64_t header_bytes = m->size;
    for (uint32_t i = 0; i < m->registered; i++)
        if (m->tensors[i].file_offset < header_bytes) header_bytes = m->tensors[i].file_offset;
    nuv_gguf_close(m.get());
    for (auto _ : state) {
        nuv_plat_view view;
        if (nuv_plat_view_open(path.c_str(), &view) != NUV_V1_OK || view.size < header_bytes) {
            state.SkipWithError("cannot map the model");
            break;
        }
        memset(m.get(), 0, sizeof *m);
        uint64_t sum = 0;
        for (uint64_t at = 0; at + 8 <= header_bytes; at += 8) {
            uint64_t word;
            memcpy(&word, view.base + at, sizeof word);
            sum += word;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
        nuv_plat_view_close(&view);
    }
    state.counters["header_KiB"] = static_cast<double>(header_bytes) / 1024;
}
BENCHMARK(BM_MapWalkClearSharedModel);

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
