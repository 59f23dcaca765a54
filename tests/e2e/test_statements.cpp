// The engine statements end to end: exact event lines of PULSE, the mask
// statements, LEARN_CYCLE, DELTA_COMMIT, CACHE_BIND and INFER_CHAT, with and
// without a model, and the files they read and write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command_support.h"
#include "gguf_writer.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_v1.h"
#include "test_env.h"

namespace {

// Models every case may absorb, written into the case's directory:
// q4.gguf (one 18-byte Q4_0 tensor), big.gguf (a first 4-bit tensor of more
// than 131072 bytes), f32.gguf (no 4-bit tensor at all).
void put_models(const scratch_dir& dir) {
    put_file(dir, "q4.gguf", gguf_model_146());
    gguf_model_def big;
    // The tensor data holds 8192 blocks of 18 bytes, 147456 in all, which is more than the 131072
    // bytes that a pulse reports for this model, so PULSE shows its cap. Filling the data with i %
    // 251 keeps most bytes nonzero.
    std::vector<uint8_t> data(8192 * 18);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i % 251);
    // The type code 0 tensor holds 8 floats in 32 bytes, and the code 2 tensor is 32 by 8192. The
    // PULSE cases read 131072 reported bytes as 4096 blocks of 32 bytes.
    big.tensors = {{"norm", {8}, 0, std::vector<uint8_t>(32, 0)}, {"big.weight", {32, 8192}, 2, data}};
    put_file(dir, "big.gguf", gguf_build_model(big));
    gguf_model_def f32;
    // With only a type 0 tensor, the script falls back to the 256-byte synthetic source, as PULSE
    // after this model shows.
    f32.tensors = {{"norm", {8}, 0, std::vector<uint8_t>(32, 7)}};
    put_file(dir, "f32.gguf", gguf_build_model(f32));
}

// The output without the model's own lines, so cases show only what they test.
std::string statement_lines(const std::string& out) {
    // Dropped lines are not renumbered: the line= of each kept event still counts every script
    // line, ABSORB_GGUF included.
    std::string kept;
    for (const std::string& line : split_lines(out)) {
        // rfind with start position 0 is a prefix test. Only tensor listing lines and
        // ABSORB_GGUF's own event are removed, so a statement's failure or an unexpected event
        // still shows.
        if (line.rfind("nuv:tensor ", 0) == 0 || line.find(" opcode=ABSORB_GGUF ") != std::string::npos) continue;
        kept += line + "\n";
    }
    return kept;
}

// The expected PULSE lines take the variant name from the library itself, so the cases hold
// whichever variant nuv_v1_init makes active.
std::string pulse_variant(void) {
    nuv_v1_init();
    return nuv_v1_active_variant("pulse");
}

// A case leaves status and err at their defaults when it expects success with nothing on standard
// error.
struct StatementCase {
    std::string script;
    std::string out;   // after statement_lines
    int status = 0;
    std::string err = "";
};

// Each case gets a fresh directory with all three models, so a file or mask from one case never
// reaches the next.
void run_statement_cases(const std::vector<StatementCase>& cases) {
    for (const StatementCase& c : cases) {
        scratch_dir dir;
        put_models(dir);
        run_result r = run_script(dir, c.script);
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(statement_lines(r.out), c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
    }
}

// line is the 1-based script line that the event reports, and rest is everything after the
// variant.
std::string pulse_line(int line, const std::string& rest) {
    return "nuv:event line=" + std::to_string(line) + " opcode=PULSE variant=" + pulse_variant() + " " + rest + "\n";
}

}  // namespace

// On the 256-byte synthetic source a pulse sees 8 blocks of 32 bytes and executes twice the bytes:
// 512. q4.gguf's 18 bytes make one block and 36 executed. A later source keeps the mask already
// made, so its block count stays until a new mask is built.
TEST(Statements, PulseFollowsTheSourceTheThresholdAndEarlierMasks) {
    // Threshold 15 is taken, while 0, 16, abc, an empty value and an unknown key all leave the
    // default of 8.
    const std::string base = "bytes=256 threshold=8 executed=512 baseline=512 active_blocks=8 skipped_blocks=0";
    run_statement_cases({
        {"PULSE\nPULSE\nPULSE threshold=15\n",
         pulse_line(1, base) + pulse_line(2, base) +
             pulse_line(3, "bytes=256 threshold=15 executed=512 baseline=512 active_blocks=8 skipped_blocks=0")},
        {"PULSE threshold=0\nPULSE threshold=16\nPULSE threshold=abc\nPULSE threshold=\nPULSE other=1\n",
         pulse_line(1, base) + pulse_line(2, base) + pulse_line(3, base) + pulse_line(4, base) + pulse_line(5, base)},
        {"ABSORB_GGUF path=q4.gguf\nPULSE\n",
         pulse_line(2, "bytes=18 threshold=8 executed=36 baseline=36 active_blocks=1 skipped_blocks=0")},
        {"ABSORB_GGUF path=big.gguf\nPULSE\n",
         pulse_line(2, "bytes=131072 threshold=8 executed=262144 baseline=262144 active_blocks=4096 skipped_blocks=0")},
        {"ABSORB_GGUF path=f32.gguf\nPULSE\n", pulse_line(2, base)},
        // Masks made for the synthetic source cover only its 8 blocks.
        {"PULSE\nABSORB_GGUF path=big.gguf\nPULSE\n",
         pulse_line(1, base) +
             pulse_line(3, "bytes=131072 threshold=8 executed=512 baseline=262144 active_blocks=8 skipped_blocks=0")},
        {"ABSORB_GGUF path=big.gguf\nPULSE\nABSORB_GGUF path=f32.gguf\nPULSE\n",
         pulse_line(2, "bytes=131072 threshold=8 executed=262144 baseline=262144 active_blocks=4096 skipped_blocks=0") +
             pulse_line(4, "bytes=256 threshold=8 executed=512 baseline=512 active_blocks=4096 skipped_blocks=0")},
    });
}

// ZPM_SKIP replaces the mask with one of its own block size. OMEGA_ROUTE marks blocks to wake.
// PRUNE reports whatever mask is current, and 0 and 0 when there is none.
TEST(Statements, MaskStatementsMarkRouteAndPruneTheSourcesBlocks) {
    auto zpm = [](int line, const std::string& rest) {
        return "nuv:event line=" + std::to_string(line) + " opcode=ZPM_SKIP " + rest + "\n";
    };
    auto route = [](int line, const std::string& rest) {
        return "nuv:event line=" + std::to_string(line) + " opcode=OMEGA_ROUTE " + rest + "\n";
    };
    auto prune = [](int line, const std::string& rest) {
        return "nuv:event line=" + std::to_string(line) + " opcode=PRUNE " + rest + "\n";
    };
    // With zero_threshold=27, 5 of the 8 synthetic blocks are skipped, and PRUNE then counts 3
    // active. At 28 all 8 are skipped. block=0, x and 12abc keep 32 bytes; block=1 gives 256
    // one-byte blocks, 37 skipped; block=1000 gives one block covering all 256 bytes.
    run_statement_cases({
        {"PRUNE\nPRUNE x=1\n", prune(1, "active_blocks=0 skipped_blocks=0") + prune(2, "active_blocks=0 skipped_blocks=0")},
        {"ZPM_SKIP\n", zpm(1, "bytes=256 blocks=8 block_bytes=32 skipped_blocks=0 zero_threshold=0")},
        {"ZPM_SKIP zero_threshold=27\nPRUNE\nZPM_SKIP zero_threshold=28\n",
         zpm(1, "bytes=256 blocks=8 block_bytes=32 skipped_blocks=5 zero_threshold=27") +
             prune(2, "active_blocks=3 skipped_blocks=5") +
             zpm(3, "bytes=256 blocks=8 block_bytes=32 skipped_blocks=8 zero_threshold=28")},
        {"ZPM_SKIP block=0\nZPM_SKIP block=1\nZPM_SKIP block=1000\nZPM_SKIP block=x\nZPM_SKIP block=12abc\n",
         zpm(1, "bytes=256 blocks=8 block_bytes=32 skipped_blocks=0 zero_threshold=0") +
             zpm(2, "bytes=256 blocks=256 block_bytes=1 skipped_blocks=37 zero_threshold=0") +
             zpm(3, "bytes=256 blocks=1 block_bytes=1000 skipped_blocks=0 zero_threshold=0") +
             zpm(4, "bytes=256 blocks=8 block_bytes=32 skipped_blocks=0 zero_threshold=0") +
             zpm(5, "bytes=256 blocks=8 block_bytes=32 skipped_blocks=0 zero_threshold=0")},
        {"ABSORB_GGUF path=big.gguf\nZPM_SKIP\nZPM_SKIP block=1\n",
         zpm(2, "bytes=131072 blocks=4096 block_bytes=32 skipped_blocks=0 zero_threshold=0") +
             zpm(3, "bytes=131072 blocks=4096 block_bytes=1 skipped_blocks=17 zero_threshold=0")},
        {"OMEGA_ROUTE\n", route(1, "blocks=8 active_blocks=6 wake_mod=2 min_active=1")},
        {"OMEGA_ROUTE fanout=1\nOMEGA_ROUTE fanout=0\nOMEGA_ROUTE fanout=100 topk=5\n",
         route(1, "blocks=8 active_blocks=8 wake_mod=1 min_active=1") +
             route(2, "blocks=8 active_blocks=8 wake_mod=0 min_active=1") +
             route(3, "blocks=8 active_blocks=5 wake_mod=100 min_active=5")},
        {"OMEGA_ROUTE fanout=4294967296 topk=x\n", route(1, "blocks=8 active_blocks=6 wake_mod=2 min_active=1")},
        {"ZPM_SKIP zero_threshold=27\nOMEGA_ROUTE\nOMEGA_ROUTE fanout=100 topk=5\n",
         zpm(1, "bytes=256 blocks=8 block_bytes=32 skipped_blocks=5 zero_threshold=27") +
             route(2, "blocks=8 active_blocks=3 wake_mod=2 min_active=1") +
             route(3, "blocks=8 active_blocks=3 wake_mod=100 min_active=5")},
        {"OMEGA_ROUTE\nPRUNE\nZPM_SKIP\nPRUNE\n",
         route(1, "blocks=8 active_blocks=6 wake_mod=2 min_active=1") + prune(2, "active_blocks=6 skipped_blocks=0") +
             zpm(3, "bytes=256 blocks=8 block_bytes=32 skipped_blocks=0 zero_threshold=0") +
             prune(4, "active_blocks=8 skipped_blocks=0")},
        // Masks of 4096 blocks routed over the 256-byte synthetic source:
        // the empty blocks hash to the odd start value, so the even ones wake.
        {"ABSORB_GGUF path=big.gguf\nPULSE\nABSORB_GGUF path=f32.gguf\nOMEGA_ROUTE\n",
         pulse_line(2, "bytes=131072 threshold=8 executed=262144 baseline=262144 active_blocks=4096 skipped_blocks=0") +
             route(4, "blocks=4096 active_blocks=2050 wake_mod=2 min_active=1")},
    });
}

TEST(Statements, LearnCycleFollowsItsModeClampAndPersistFile) {
    auto learn = [](int line, const std::string& rest) {
        return "nuv:event line=" + std::to_string(line) + " opcode=LEARN_CYCLE " + rest + " delta_bytes=131072\n";
    };
    // The checksum is the one every all-zero delta in these cases reports. commits=2 because
    // LEARN_CYCLE mode=commit has already counted one commit.
    const std::string zero_commit = " nonzero_delta_bytes=0 commits=2 checksum=9509283584686752643\n";
    run_statement_cases({
        {"LEARN_CYCLE\n", learn(1, "mode=start active=1 steps=0 clamp=2")},
        {"LEARN_CYCLE mode=step\n", learn(1, "mode=step active=1 steps=1 clamp=2")},
        {"LEARN_CYCLE mode=stop\n", learn(1, "mode=stop active=0 steps=0 clamp=0")},
        {"LEARN_CYCLE mode=commit\nDELTA_COMMIT\n",
         learn(1, "mode=commit active=0 steps=0 clamp=0") +
             "nuv:event line=2 opcode=DELTA_COMMIT mode=sidecar_dry_run" + zero_commit},
        {"LEARN_CYCLE clamp=3\nLEARN_CYCLE mode=pause clamp=5\nLEARN_CYCLE mode=step clamp=-6.5\n",
         learn(1, "mode=start active=1 steps=0 clamp=3") + learn(2, "mode=pause active=0 steps=0 clamp=3") +
             learn(3, "mode=step active=1 steps=1 clamp=6")},
        {"LEARN_CYCLE clamp=9\nLEARN_CYCLE clamp=0.2\nLEARN_CYCLE clamp=nan\nLEARN_CYCLE clamp=-inf\n",
         learn(1, "mode=start active=1 steps=0 clamp=7") + learn(2, "mode=start active=1 steps=0 clamp=1") +
             learn(3, "mode=start active=1 steps=0 clamp=2") + learn(4, "mode=start active=1 steps=0 clamp=7")},
        {"SYNC_FENCE\nLEARN_CYCLE mode=Start\nHALT\n",
         "nuv:event line=1 opcode=SYNC_FENCE scope=native learn_steps=0\n", 5,
         "nuv: LEARN_CYCLE failed line=2 mode=Start rc=5\n"},
        {"LEARN_CYCLE mode=restart\n", "", 5, "nuv: LEARN_CYCLE failed line=1 mode=restart rc=5\n"},
        {"LEARN_CYCLE mode=\n", "", 5, "nuv: LEARN_CYCLE failed line=1 mode= rc=5\n"},
        // A directory in the delta file's place is no delta, and no fresh
        // start either.
        {"LEARN_CYCLE persist=.\n", "", 2,
         "nuv: LEARN_CYCLE: cannot read '.'" + is_a_directory + "nuv: LEARN_CYCLE failed line=1 persist=. rc=2\n"},
        // A missing delta file is a fresh start: the count stays.
        {"LEARN_CYCLE mode=step\nLEARN_CYCLE persist=missing.nvl\n",
         learn(1, "mode=step active=1 steps=1 clamp=2") + learn(2, "mode=start active=1 steps=1 clamp=2")},
    });
}

// The first run learns two steps and persists them. The second run loads the file and starts from
// steps=2, which SYNC_FENCE then confirms.
TEST(Statements, DeltaCarriesOverBetweenRuns) {
    scratch_dir dir;
    run_result first = run_script(dir,
                                  "LEARN_CYCLE mode=step\nLEARN_CYCLE mode=step\n"
                                  "DELTA_COMMIT mode=persist target=out.nvl\n");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(split_lines(first.out).back(),
              "nuv:event line=3 opcode=DELTA_COMMIT mode=persist nonzero_delta_bytes=0 commits=1 "
              "checksum=9509283584686752643");
    std::vector<uint8_t> file = read_file(dir.file("out.nvl"));
    // 131072 delta cells plus a 32-byte header.
    ASSERT_EQ(file.size(), 131104u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "NVL1");
    EXPECT_EQ(file[16], 2);   // the step count travels with the cells

    run_result second = run_script(dir, "LEARN_CYCLE persist=out.nvl\nSYNC_FENCE\n");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out,
              "nuv:event line=1 opcode=LEARN_CYCLE mode=start active=1 steps=2 clamp=2 delta_bytes=131072\n"
              "nuv:event line=2 opcode=SYNC_FENCE scope=native learn_steps=2\n");

    // A saved count of 42 is taken; a damaged file is ignored.
    std::vector<int8_t> cells(131072, 0);
    ASSERT_EQ(nuv_nvl_save(dir.file("d42.nvl").c_str(), cells.data(), cells.size(), 42), NUV_V1_OK);
    file = read_file(dir.file("d42.nvl"));
    // Byte 100 lies past the header, among the cells. The second LEARN_CYCLE keeps the 42 loaded
    // on the line before rather than resetting it.
    file[100] ^= 1;
    put_file(dir, "bad.nvl", file);
    run_result loads = run_script(dir, "LEARN_CYCLE persist=d42.nvl\nLEARN_CYCLE persist=bad.nvl\n");
    EXPECT_EQ(loads.status, 0);
    EXPECT_EQ(loads.out,
              "nuv:event line=1 opcode=LEARN_CYCLE mode=start active=1 steps=42 clamp=2 delta_bytes=131072\n"
              "nuv:event line=2 opcode=LEARN_CYCLE mode=start active=1 steps=42 clamp=2 delta_bytes=131072\n");
}

// Every DELTA_COMMIT adds one to the count and echoes its mode unchecked (dry, Persist). A persist
// without a target, or with an empty one, writes nothing. A target in a missing directory stops
// the script with rc 2 after the earlier lines ran.
TEST(Statements, DeltaCommitCountsCommitsAndWritesOnlyAPersistWithATarget) {
    auto commit = [](int line, const std::string& mode, int commits) {
        return "nuv:event line=" + std::to_string(line) + " opcode=DELTA_COMMIT mode=" + mode +
               " nonzero_delta_bytes=0 commits=" + std::to_string(commits) + " checksum=9509283584686752643\n";
    };
    run_statement_cases({
        {"DELTA_COMMIT\n", commit(1, "sidecar_dry_run", 1)},
        {"DELTA_COMMIT mode=persist\nDELTA_COMMIT mode=persist target=\nDELTA_COMMIT mode=dry target=x.nvl\n"
         "DELTA_COMMIT mode=Persist target=x.nvl\n",
         commit(1, "persist", 1) + commit(2, "persist", 2) + commit(3, "dry", 3) + commit(4, "Persist", 4)},
        {"SYNC_FENCE\nDELTA_COMMIT mode=persist target=nodir/out.nvl\nHALT\n",
         "nuv:event line=1 opcode=SYNC_FENCE scope=native learn_steps=0\n", 2,
         "nuv: DELTA_COMMIT: cannot write 'nodir/out.nvl': a directory on its path does not exist; create it, or "
         "name a file in a directory that exists\nnuv: DELTA_COMMIT failed line=2 target=nodir/out.nvl rc=2\n"},
    });
    // Only a persist commit with a target writes a file.
    scratch_dir dir;
    run_result r = run_script(dir, "DELTA_COMMIT mode=persist\nDELTA_COMMIT mode=dry target=x.nvl\n");
    EXPECT_EQ(r.status, 0);
    size_t files = 0;
    // Counts every entry in the case directory except s.nuv. Zero means neither commit wrote a
    // file.
    for (auto& e : std::filesystem::directory_iterator(dir.path)) files += e.path().filename() != "s.nuv";
    EXPECT_EQ(files, 0u);
}

// Any arena name, even an empty or upper-case one, is reported with the same capacities. Only a
// missing arena key fails, with rc 1.
TEST(Statements, CacheBindReportsAnyArenaAndNeedsOne) {
    auto bind = [](int line, const std::string& arena) {
        return "nuv:event line=" + std::to_string(line) + " opcode=CACHE_BIND arena=" + arena +
               " native_bound=1 kv_capacity=65536 delta_capacity=131072\n";
    };
    run_statement_cases({
        {"CACHE_BIND arena=kv bytes=4096\nCACHE_BIND arena=route bytes=1048576\nCACHE_BIND arena=KV\n"
         "CACHE_BIND arena=other\nCACHE_BIND arena=\n",
         bind(1, "kv") + bind(2, "route") + bind(3, "KV") + bind(4, "other") + bind(5, "")},
        {"CACHE_BIND bytes=10\nHALT\n", "", 1, "nuv: CACHE_BIND failed line=1 missing=arena rc=1\n"},
    });
}

// Without a model the route covers the 8 synthetic blocks. With q4.gguf, executed is the 36 pulse
// bytes plus 256 for each token in the sequence: 36+512=548 for the 2-token prompt, then 804 and
// 1060. max_tokens=0 emits only the event; the empty prompt still counts 1 token.
TEST(Statements, InferChatGeneratesUpTo256TokensAndLearnsAStepForEach) {
    auto event = [](int line, const std::string& rest) {
        return "nuv:event line=" + std::to_string(line) + " opcode=INFER_CHAT native_loop=1 " + rest + "\n";
    };
    run_statement_cases({
        {"INFER_CHAT prompt=hi max_tokens=3\n",
         event(1, "prompt_hash=11225901572736472872 max_tokens=3 prompt_tokens=2 route_blocks=8") +
             "nuv:chat token_index=0 token=168 text=\".\" executed=128 baseline=512 active_blocks=2\n"
             "nuv:chat token_index=1 token=15 text=\".\" executed=128 baseline=512 active_blocks=2\n"
             "nuv:chat token_index=2 token=102 text=\"f\" executed=512 baseline=512 active_blocks=8\n"},
        {"ABSORB_GGUF path=q4.gguf\nINFER_CHAT prompt=hi max_tokens=3\n",
         event(2, "prompt_hash=11225901572736472872 max_tokens=3 prompt_tokens=2 route_blocks=1") +
             "nuv:chat token_index=0 token=88 text=\"X\" executed=548 baseline=548 active_blocks=1\n"
             "nuv:chat token_index=1 token=72 text=\"H\" executed=804 baseline=804 active_blocks=1\n"
             "nuv:chat token_index=2 token=72 text=\"H\" executed=1060 baseline=1060 active_blocks=1\n"},
        {"INFER_CHAT prompt=hi max_tokens=0\nINFER_CHAT max_tokens=0\n",
         event(1, "prompt_hash=11225901572736472872 max_tokens=0 prompt_tokens=2 route_blocks=8") +
             event(2, "prompt_hash=1469598103934665603 max_tokens=0 prompt_tokens=1 route_blocks=8")},
    });
    // Counts only: the cap, the defaults, and one learn step per token.
    scratch_dir dir;
    run_result r = run_script(dir,
                              "INFER_CHAT max_tokens=1000\nINFER_CHAT max_tokens=abc\nINFER_CHAT max_tokens=\n"
                              "LEARN_CYCLE mode=pause\nLEARN_CYCLE\nINFER_CHAT max_tokens=5 prompt=\"\"\nSYNC_FENCE\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = split_lines(r.out);
    // max_tokens=1000 is capped: 1 event and 256 tokens. abc and an empty value each give the
    // default of 16. Then come the two LEARN_CYCLE events, 1 event and 5 tokens, and SYNC_FENCE.
    // learn_steps=5 shows that tokens made before LEARN_CYCLE started learned nothing.
    ASSERT_EQ(lines.size(), 1u + 256 + 1 + 16 + 1 + 16 + 2 + 1 + 5 + 1);
    EXPECT_NE(lines[0].find(" max_tokens=256 "), std::string::npos);
    EXPECT_EQ(lines.back(), "nuv:event line=7 opcode=SYNC_FENCE scope=native learn_steps=5");
}

// The model has no 4-bit tensor, so the pulse covers the synthetic source's 512. Token j adds 256
// for each of the 5+j tokens then in the sequence: the first token's baseline is 512+1280=1792.
TEST(Statements, InferChatOnTheSharedModelAddsTheForwardStepsCost) {
    NUV_REQUIRE_SHARED_MODEL(model);
    scratch_dir dir;
    run_result r = run_script(dir, "ABSORB_GGUF path=" + model + "\nINFER_CHAT prompt=hello max_tokens=4\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split_lines(statement_lines(r.out));
    ASSERT_EQ(lines.size(), 5u);
    // No 4-bit tensor: the synthetic source, and the forward step's cost on
    // top of the pulse (256 per token in the sequence).
    EXPECT_EQ(lines[0], "nuv:event line=2 opcode=INFER_CHAT native_loop=1 prompt_hash=" +
                            std::to_string(nuv_hash64("hello", 5)) + " max_tokens=4 prompt_tokens=5 route_blocks=8");
    for (int j = 0; j < 4; j++) {
        // fwd only labels a failure message; the check itself looks for the full baseline field.
        const std::string fwd = std::to_string(256 * (5 + j));
        EXPECT_NE(lines[1 + j].find(" baseline=" + std::to_string(512 + 256 * (5 + j)) + " "), std::string::npos)
            << lines[1 + j] << " " << fwd;
    }
}
