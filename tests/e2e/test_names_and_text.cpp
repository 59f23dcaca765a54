// Text and file names as the user gives them: a non-ASCII prompt generates
// what its UTF-8 bytes generate, and every file that the commands and
// scripts read or write may have a name outside ASCII, or a name as long as a
// state file holds, with the longer names derived from it. On Windows these
// cross into the system as wide text, and no code page or short path limit
// may stand in the way.
#include <gtest/gtest.h>

#include <memory>

#include "command_support.h"
#include "gguf_writer.h"
#include "nuv/nuv_forward.h"
#include "nuv/nuv_gguf.h"
#include "test_fs.h"

namespace {

// What chat prints after the prompt's bytes, worked out here with the
// library's own forward step and the seeds that chat gives it.
std::string generated_after(const std::string& model_path, const std::string& prompt, uint32_t max_tokens) {
    auto model = std::make_unique<nuv_gguf_model>();
    EXPECT_EQ(nuv_gguf_open(model_path.c_str(), model.get()), NUV_V1_OK);
    uint32_t tokens[NUV_MAX_TOKENS];
    uint32_t n = nuv_byte_tokenize(prompt.c_str(), tokens, NUV_MAX_TOKENS);
    const uint32_t start = n;
    for (uint32_t j = 0; j < max_tokens && n < NUV_MAX_TOKENS; j++) {
        nuv_forward_result r;
        if (nuv_forward_step(model.get(), tokens, n, NUV_HASH_START + j, &r) != NUV_V1_OK) break;
        tokens[n++] = r.token;
    }
    nuv_gguf_close(model.get());
    char text[NUV_MAX_TOKENS + 1];
    return std::string(text, nuv_byte_detokenize(tokens + start, n - start, text, sizeof text));
}

// Ingest, two chats (the second keeps the first one's delta as ".prev"),
// and a learn run over the cap, whose checkpoints trim a pages file beside
// the delta through its ".prune.tmp"; every name is relative to dir, where
// the commands run.
void run_commands_on(const scratch_dir& dir, const std::string& model, const std::string& state,
                     const std::string& delta) {
    ASSERT_TRUE(write_file(dir.file(model), read_file(example_model())));
    run_result r = run_nuv({"ingest", model, "--out", state, "--delta", delta}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nuv:ingest ok state=" + state + " delta=" + delta + "\n");

    for (uint64_t run = 1; run <= 2; run++) {
        r = run_nuv({"chat", state, "--max-tokens", "4"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(split_lines(r.out).at(0), "nuv:chat loaded state=" + state +
                                                " arch=llama layers=1 vocab=256 learn_steps=" +
                                                std::to_string(run - 1));
        EXPECT_EQ(load_delta_file(dir.file(delta)).steps, run);
    }
    EXPECT_EQ(load_delta_file(dir.file(delta + ".prev")).steps, 1u);
    EXPECT_FALSE(file_exists(dir.file(delta + ".tmp")));

    std::vector<uint8_t> pages(1000000);
    for (size_t i = 0; i < pages.size(); i++) pages[i] = static_cast<uint8_t>(i ^ (i >> 8));
    ASSERT_TRUE(write_file(dir.file(delta + ".pages"), pages));
    const uint64_t cap = 500000;
    r = run_nuv({"learn", state, "--seconds", "3", "--checkpoint-sec", "1", "--cap-bytes", std::to_string(cap)},
                dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    const std::string names = " delta=" + delta + " pages=" + delta + ".pages";
    EXPECT_EQ(lines.back().substr(lines.back().size() - std::min(names.size(), lines.back().size())), names);
    // A stalled second may leave the run without a checkpoint; each one
    // keeps the pages' tail, as much as the delta file leaves of the cap.
    const bool trimmed = lines.size() > 1;
    const size_t keep = cap - DELTA_FILE_BYTES;
    EXPECT_EQ(read_file(dir.file(delta + ".pages")),
              trimmed ? std::vector<uint8_t>(pages.end() - keep, pages.end()) : pages);
    EXPECT_FALSE(file_exists(dir.file(delta + ".pages.prune.tmp")));
}

}  // namespace

TEST(CommandLineText, ANonAsciiPromptGeneratesFromItsUtf8Bytes) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    // Latin letters that Western code pages also hold, Cyrillic that they do
    // not, and CJK with an emoji beyond sixteen bits.
    const std::string prompts[] = {"héllo wörld", "привет", "日本 😀"};
    for (const std::string& prompt : prompts) {
        SCOPED_TRACE(prompt);
        run_result r =
            run_nuv({"chat", in.state, "--prompt", prompt, "--max-tokens", "32", "--idle-learn-after-sec", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[1], "nuv:chat output " + generated_after(example_model(), prompt, 32));
    }
    // The model tells those bytes from the same text in a code page.
    EXPECT_NE(generated_after(example_model(), "héllo wörld", 32),
              generated_after(example_model(), "h\xe9llo w\xf6rld", 32));
}

TEST(FileNames, EveryFileMayHaveANonAsciiName) {
    scratch_dir dir;
    // No single code page holds all of these.
    const std::string model = "modèle-модель-模型😀.gguf", state = "état-состояние.nvst", delta = "дельта-δ.nvl";
    run_commands_on(dir, model, state, delta);

    // A script of such a name absorbs the model and saves the delta under
    // their names.
    const std::string script = "скрипт-é.nuv";
    put_file(dir, script,
             bytes_of("ABSORB_GGUF path=" + model + "\nLEARN_CYCLE persist=" + delta +
                      "\nLEARN_CYCLE mode=step\nDELTA_COMMIT mode=persist target=" + delta + "\n"));
    const std::vector<uint8_t> saved = read_file(dir.file(delta));
    run_result r = run_nuv({script}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("nuv:event line=1 opcode=ABSORB_GGUF path=" + model + " version=3 ", 0), 0u)
        << lines.front();
    EXPECT_EQ(lines.back().rfind("nuv:event line=4 opcode=DELTA_COMMIT mode=persist ", 0), 0u) << lines.back();
    EXPECT_EQ(read_file(dir.file(delta + ".prev")), saved);
    EXPECT_EQ(load_delta_file(dir.file(delta)).status, NUV_V1_OK);

    // A name that leads nowhere is shown as given.
    r = run_nuv({"chat", "nowhere-ü.nvst"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "nuv: chat: cannot read state file 'nowhere-ü.nvst' rc=2\n");
}

TEST(FileNames, EveryFileMayHaveAPathAsLongAsAStateFileHolds) {
    scratch_dir dir;
    // 511 characters from the directory the commands run in, the most that a
    // state file holds; the derived names are longer, and the full names
    // longer still.
    const std::string base = path_of_length(dir.path, dir.path.size() + 1 + 511).substr(dir.path.size() + 1);
    auto named = [&](const std::string& ext) { return base.substr(0, base.size() - ext.size()) + ext; };
    run_commands_on(dir, named(".gguf"), named(".nvst"), named(".nvl"));

    const std::string script = named(".nuv");
    put_file(dir, script, bytes_of("LEARN_CYCLE mode=step\n"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{script}, {"run", script}}) {
        run_result r = run_nuv(args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "nuv:event line=1 opcode=LEARN_CYCLE mode=step active=1 steps=1 clamp=2 delta_bytes=131072\n");
    }
}
