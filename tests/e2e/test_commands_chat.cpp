// The chat command as a user runs it: the lines it prints, how many tokens
// it generates, and the one learn step it saves afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "command_support.h"
#include "gguf_writer.h"
#include "test_fs.h"

namespace {

std::string loaded_line(const ingested& in, uint64_t learn_steps) {
    // learn_steps is the step count read from the delta at load, which is 0 right after ingest.
    return "nuv:chat loaded state=" + in.state + " arch=llama layers=1 vocab=256 learn_steps=" +
           std::to_string(learn_steps);
}

// The generated characters of a chat's output line.
std::string generated(const std::string& line) {
    const std::string head = "nuv:chat output ";
    EXPECT_EQ(line.substr(0, head.size()), head);
    // Taking the smaller size keeps substr from throwing on a line shorter than the prefix, so a
    // wrong line fails the check above instead of aborting the test.
    std::string text = line.substr(std::min(head.size(), line.size()));
    // Every generated character must be printable ASCII, 32 through 126.
    for (char ch : text) EXPECT_TRUE(ch >= 32 && ch <= 126) << int(ch);
    return text;
}

}  // namespace

TEST(ChatCommand, EachRunLearnsOneStepAndSavesIt) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    std::string first_text;
    // Run 0 loads learn_steps=0 and saves step 1. Run 1 loads 1 and saves 2, so each run's saved
    // count is run + 1.
    for (uint64_t run = 0; run < 2; run++) {
        run_result r = run_nuv({"chat", in.state});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], loaded_line(in, run));
        std::string text = generated(lines[1]);
        EXPECT_EQ(text.size(), 64u);
        // Generation does not depend on the delta.
        if (run == 0) first_text = text;
        EXPECT_EQ(text, first_text);
        // Without the option, idle learning is simulated after 60 seconds.
        EXPECT_EQ(lines[2], "nuv:idle-learn simulated_after_sec=60 steps=" + std::to_string(run + 1));
        delta_file d = load_delta_file(in.delta);
        ASSERT_EQ(d.status, NUV_V1_OK);
        EXPECT_EQ(d.steps, run + 1);
    }
    // Steps 0 and 1 of "hybrid" from zero cells.
    std::vector<int8_t> want(NUV_DELTA_BYTES, 0);
    // The expected cells come from the library's own learn step at indices 0 and 1, matching the
    // two saves.
    nuv_product_learn_step(want.data(), want.size(), 0, "hybrid");
    nuv_product_learn_step(want.data(), want.size(), 1, "hybrid");
    EXPECT_EQ(load_delta_file(in.delta).cells, want);
}

TEST(ChatCommand, WithoutIdleLearningNothingIsSaved) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    const std::vector<uint8_t> before = read_file(in.delta);
    // A value of 0 turns idle learning off: only two lines print, the delta keeps every byte and
    // no .prev backup is made.
    run_result r = run_nuv({"chat", in.state, "--idle-learn-after-sec", "0"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], loaded_line(in, 0));
    EXPECT_EQ(generated(lines[1]).size(), 64u);
    EXPECT_EQ(read_file(in.delta), before);
    EXPECT_FALSE(file_exists(in.delta + ".prev"));
}

TEST(ChatCommand, TokenCountsFollowThePromptAndTheLimit) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    // The sequence holds 256 tokens, prompt included. "hi" is 2 tokens, so a limit of 256 yields
    // 254; 250 a's leave room for 6; prompts of 256 or more leave none. Limits of 0 and 300 both
    // fall back to the default of 64.
    struct Case {
        std::string prompt;
        std::string max_tokens;
        size_t generated;
    } cases[] = {
        {"hi", "3", 3},
        {"hi", "256", 254},   // the sequence fills up first
        {"hi", "0", 64},
        {"hi", "300", 64},
        {"", "5", 5},   // starts from the single token 0
        {std::string(250, 'a'), "0", 6},
        {std::string(256, 'a'), "10", 0},
        {std::string(300, 'a'), "10", 0},
    };
    for (const Case& c : cases) {
        run_result r = run_nuv({"chat", in.state, "--prompt", c.prompt, "--max-tokens", c.max_tokens,
                                "--idle-learn-after-sec", "0"});
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        // On failure, the prompt length and the limit name the case.
        EXPECT_EQ(generated(lines[1]).size(), c.generated) << c.prompt.size() << " " << c.max_tokens;
    }
    // The same prompt gives the same text; another prompt another one.
    run_result a = run_nuv({"chat", in.state, "--prompt", "abc", "--idle-learn-after-sec", "0"});
    run_result b = run_nuv({"chat", in.state, "--prompt", "abc", "--idle-learn-after-sec", "0"});
    run_result c = run_nuv({"chat", in.state, "--prompt", "xyz", "--idle-learn-after-sec", "0"});
    EXPECT_EQ(a.out, b.out);
    // Only the output lines are compared, since the loaded lines of both runs are the same.
    EXPECT_NE(split_lines(a.out)[1], split_lines(c.out)[1]);
}

TEST(ChatCommand, ModelWithoutAHeadStillLearns) {
    scratch_dir dir;
    gguf_model_def def;
    def.arch = "llama";
    // The model's only tensor is a norm weight, so the state reports no layers and no vocabulary
    // and the output line is empty. The idle step still runs and is saved after the given 5
    // seconds.
    def.tensors = {{"blk.0.ffn_norm.weight", {8}, 0, std::vector<uint8_t>(32, 0)}};
    ASSERT_TRUE(write_file(dir.file("headless.gguf"), gguf_build_model(def)));
    ingested in = ingest_into(dir, dir.file("headless.gguf"));
    run_result r = run_nuv({"chat", in.state, "--idle-learn-after-sec", "5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "nuv:chat loaded state=" + in.state +
                         " arch=llama layers=0 vocab=0 learn_steps=0\n"
                         "nuv:chat output \n"
                         "nuv:idle-learn simulated_after_sec=5 steps=1\n");
}

// A damaged delta is kept aside where no save replaces it; chat goes on
// from the backup that the damaged file's own save left.
TEST(ChatCommand, ADamagedDeltaFileIsKeptAside) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    // This save records 500 steps with every cell at -7. Chat later finds a .prev holding 0 steps.
    put_delta(in.delta, 500, -7);
    std::vector<uint8_t> bytes = read_file(in.delta);
    bytes[100] ^= 1;   // the checksum no longer matches
    ASSERT_TRUE(write_file(in.delta, bytes));

    run_result r = run_nuv({"chat", in.state});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out)[0], loaded_line(in, 0));
    // The damaged file is moved to .damaged byte for byte, and chat loads .prev instead, so it
    // starts at learn_steps=0 rather than 500.
    EXPECT_EQ(r.err, "nuv: chat: damaged delta file '" + in.delta + "' rc=3; kept as '" + in.delta +
                         ".damaged', continuing from '" + in.delta + ".prev' learn_steps=0\n");
    EXPECT_EQ(read_file(in.delta + ".damaged"), bytes);
    // What is saved is one step from the backup's zero cells, not the
    // damaged payload.
    delta_file d = load_delta_file(in.delta);
    ASSERT_EQ(d.status, NUV_V1_OK);
    EXPECT_EQ(d.steps, 1u);
    // From zero cells, one step leaves every cell at 1, nowhere near the damaged -7.
    EXPECT_EQ(d.cells, std::vector<int8_t>(NUV_DELTA_BYTES, 1));
}

TEST(ChatCommand, FailuresSayWhy) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    // A hundred zero bytes make a state file that can be read but is malformed, rc=3.
    ASSERT_TRUE(write_file(dir.file("bad.nvst"), std::vector<uint8_t>(100, 0)));
    // A model that has gone since ingest.
    scratch_dir other;
    ASSERT_TRUE(write_file(other.file("gone.gguf"), read_file(example_model())));
    ingested gone = ingest_into(other, other.file("gone.gguf"));
    // The state made in other still names the removed model, so chat fails when it opens the
    // model, not when it reads the state.
    ASSERT_EQ(remove(other.file("gone.gguf").c_str()), 0);
    struct Case {
        std::string state;
        int status;
        std::string err;
    } cases[] = {
        {dir.file("none.nvst"), 2, "nuv: chat: cannot read state file '" + dir.file("none.nvst") + "' rc=2\n"},
        {dir.file("bad.nvst"), 3, "nuv: chat: malformed state file '" + dir.file("bad.nvst") + "' rc=3\n"},
        {dir.path, 2,
         "nuv: chat: cannot read '" + dir.path + "'" + is_a_directory + "nuv: chat: cannot read state file '" +
             dir.path + "' rc=2\n"},
        {gone.state, 2, "nuv: chat: cannot read model file '" + other.file("gone.gguf") + "' rc=2\n"},
    };
    // No failure prints anything on stdout. A directory in place of the state file gives the
    // directory message and then the read failure, both rc=2.
    for (const Case& c : cases) {
        run_result r = run_nuv({"chat", c.state});
        EXPECT_EQ(r.status, c.status) << c.state;
        EXPECT_EQ(r.out, "") << c.state;
        EXPECT_EQ(r.err, c.err) << c.state;
    }

    // A name in the way of its save is found before it learns: it answers,
    // learns nothing and says why.
    ASSERT_EQ(mkdir((in.delta + ".tmp").c_str(), 0755), 0);
    // With .tmp taken by a directory, chat still prints its loaded and output lines but no
    // idle-learn line, and the saved step count stays at 0.
    run_result r = run_nuv({"chat", in.state, "--max-tokens", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.err, "nuv: chat: may not write '" + in.delta + "': '" + in.delta +
                         ".tmp' is no regular file, which its saves never replace; this command learns nothing\n");
    EXPECT_EQ(load_delta_file(in.delta).steps, 0u);
}

TEST(ChatCommand, TheSharedModelChatsAndLearnsAStep) {
    // This runs only where the shared model is present. With a limit of 8, the output holds
    // exactly 8 characters, and the idle step still saves one step.
    NUV_REQUIRE_SHARED_MODEL(model);
    scratch_dir dir;
    ingested in = ingest_into(dir, model);
    run_result r = run_nuv({"chat", in.state, "--prompt", "Once upon a time", "--max-tokens", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "nuv:chat loaded state=" + in.state + " arch=llama layers=1 vocab=32000 learn_steps=0");
    EXPECT_EQ(generated(lines[1]).size(), 8u);
    EXPECT_EQ(lines[2], "nuv:idle-learn simulated_after_sec=60 steps=1");
}
