// Delta files as the executable leaves them on disk: every save keeps the
// file it replaced as ".prev" and leaves no ".tmp" behind, and a save that
// fails leaves the target as it was. These run through each platform's own
// file replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "gguf_writer.h"
#include "test_env.h"

namespace fs = std::filesystem;

namespace {

// The step count stored in a whole delta file, or -1 for anything else.
int64_t saved_steps(const std::string& path) {
    std::vector<uint8_t> b = read_file(path);
    if (b.size() != 32 + 131072 || memcmp(b.data(), "NVL1", 4) != 0) return -1;
    uint64_t steps;
    memcpy(&steps, b.data() + 16, sizeof steps);
    return static_cast<int64_t>(steps);
}

// One run: load the delta (a fresh start when it is missing), one learn
// step, save it over the file it came from.
run_result step_and_save(const scratch_dir& dir, const std::string& target) {
    return run_script(dir, "LEARN_CYCLE persist=" + target + "\nLEARN_CYCLE mode=step\n"
                           "DELTA_COMMIT mode=persist target=" + target + "\n");
}

}  // namespace

TEST(DeltaFile, EverySaveKeepsTheFileItReplaced) {
    scratch_dir dir;
    const std::string target = dir.file("d.nvl");
    for (int64_t run = 1; run <= 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        run_result r = step_and_save(dir, target);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(saved_steps(target), run);
        // The third save replaces the backup that the second one made.
        EXPECT_EQ(saved_steps(target + ".prev"), run == 1 ? -1 : run - 1);
        EXPECT_FALSE(fs::exists(target + ".tmp"));
    }
}

TEST(DeltaFile, AnEmptyTargetIsReplacedAndABlockedSaveLeavesTheTarget) {
    scratch_dir dir;
    // An empty file counts as missing: it is replaced and not kept.
    put_file(dir, "empty.nvl", {});
    run_result r = step_and_save(dir, "empty.nvl");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(saved_steps(dir.file("empty.nvl")), 1);
    EXPECT_FALSE(fs::exists(dir.file("empty.nvl.prev")));

    // A directory cannot be replaced by the delta.
    fs::create_directory(dir.file("sub.nvl"));
    r = step_and_save(dir, "sub.nvl");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(fs::is_directory(dir.file("sub.nvl")));
    EXPECT_FALSE(fs::exists(dir.file("sub.nvl.tmp")));

    // When the old file cannot take the backup name, the old file stays.
    ASSERT_EQ(step_and_save(dir, "kept.nvl").status, 0);
    fs::create_directory(dir.file("kept.nvl.prev"));
    r = step_and_save(dir, "kept.nvl");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(saved_steps(dir.file("kept.nvl")), 1);
    EXPECT_TRUE(fs::is_directory(dir.file("kept.nvl.prev")));
    EXPECT_FALSE(fs::exists(dir.file("kept.nvl.tmp")));
}

// A backup, or a temporary left behind by a killed save, that has become
// read-only (Windows can neither replace nor write such a file) does not
// make the saves fail: it is the program's own file.
TEST(DeltaFile, AReadOnlyBackupOrLeftoverIsReplaced) {
    for (const char* suffix : {".prev", ".tmp", ".prev.tmp"}) {
        SCOPED_TRACE(suffix);
        scratch_dir dir;
        const std::string target = dir.file("d.nvl");
        for (int64_t run = 1; run <= 2; run++) ASSERT_EQ(step_and_save(dir, target).status, 0);
        if (std::string(suffix) != ".prev") {
            ASSERT_TRUE(write_file(target + suffix, {1, 2, 3}));
        }
        ASSERT_EQ(chmod((target + suffix).c_str(), 0444), 0);
        run_result r = step_and_save(dir, target);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(saved_steps(target), 3);
        EXPECT_EQ(saved_steps(target + ".prev"), 2);
        EXPECT_FALSE(fs::exists(target + ".tmp"));
        EXPECT_FALSE(fs::exists(target + ".prev.tmp"));
    }
}
