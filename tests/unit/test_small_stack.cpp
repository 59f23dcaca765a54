// The exported functions on a caller's thread with a small stack: the model
// record, the run context and every statement's buffers must fit in 256 KiB,
// a quarter of Windows' default stack. A frame that does not fit ends the
// test binary at the thread's guard page.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_v1.h"
#include "test_env.h"
#include "test_fs.h"

namespace {

const size_t SMALL_STACK = 256 * 1024;

nuv_v1_status on_small_stack(const std::function<nuv_v1_status()>& fn) {
    struct job {
        const std::function<nuv_v1_status()>* fn;
        nuv_v1_status status;
    } j = {&fn, NUV_V1_INTERNAL};
    pthread_attr_t attr;
    pthread_t thread;
    EXPECT_EQ(pthread_attr_init(&attr), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, SMALL_STACK), 0);
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            job* jj = static_cast<job*>(arg);
            jj->status = (*jj->fn)();
            return nullptr;
        },
        &j);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    if (rc == 0) pthread_join(thread, nullptr);
    return j.status;
}

// A small llama-shaped model with a 4-bit output head, so that PULSE reads a
// tensor and INFER_CHAT takes the forward step.
std::string small_model(const scratch_dir& dir) {
    gguf_model_def def;
    def.arch = "llama";
    for (int b = 0; b < 256; b++) def.tokens.push_back(std::string(1, static_cast<char>(b)));
    std::vector<uint8_t> head(256 * 18);
    for (size_t i = 0; i < head.size(); i++) head[i] = static_cast<uint8_t>(i * 37 + 11);
    def.tensors = {{"output.weight", {32, 256}, 2, head}};
    return put_file(dir, "small.gguf", gguf_build_model(def));
}

std::vector<std::string> models(const scratch_dir& dir) {
    std::vector<std::string> out = {small_model(dir)};
    if (!shared_model_path().empty()) out.push_back(shared_model_path());
    return out;
}

}  // namespace

TEST(SmallStack, AbsorbOpensAndRefusesModels) {
    scratch_dir dir;
    for (const std::string& model : models(dir)) {
        SCOPED_TRACE(model);
        EXPECT_EQ(on_small_stack([&] { return nuv_v1_absorb_gguf(model.c_str()); }), NUV_V1_OK);
    }
    std::vector<uint8_t> cut_bytes = gguf_model_146();
    cut_bytes.resize(100);
    const std::string cut = put_file(dir, "cut.gguf", cut_bytes);
    EXPECT_EQ(on_small_stack([&] { return nuv_v1_absorb_gguf(cut.c_str()); }), NUV_V1_MALFORMED);
    EXPECT_EQ(on_small_stack([&] { return nuv_v1_absorb_gguf(dir.file("missing.gguf").c_str()); }),
              NUV_V1_IO_ERROR);
}

// Run twice, so that the second run's LEARN_CYCLE loads the delta file the
// first run's DELTA_COMMIT saved.
TEST(SmallStack, ScriptsAbsorbPulseLearnChatAndCommit) {
    scratch_dir dir;
    for (const std::string& model : models(dir)) {
        SCOPED_TRACE(model);
        const std::string delta = dir.file("delta.nvl");
        const std::string text = "ABSORB_GGUF path=" + model + "\nPULSE\nLEARN_CYCLE mode=start persist=" + delta +
                                 "\nLEARN_CYCLE mode=step\nINFER_CHAT prompt=\"hello there\" max_tokens=8\n"
                                 "DELTA_COMMIT mode=persist target=" + delta + "\n";
        const std::string script = put_file(dir, "s.nuv", std::vector<uint8_t>(text.begin(), text.end()));
        testing::internal::CaptureStdout();
        EXPECT_EQ(on_small_stack([&] { return nuv_v1_run_file(script.c_str()); }), NUV_V1_OK);
        EXPECT_TRUE(file_exists(delta));
        EXPECT_EQ(on_small_stack([&] { return nuv_v1_run_file(script.c_str()); }), NUV_V1_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("nuv:event line=6 opcode=DELTA_COMMIT mode=persist"), std::string::npos) << out;
    }
}
