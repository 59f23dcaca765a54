// The learning rule of the commands: profile lookups, the two passes and the
// schedule that runs them, the collapse ratio, the capacity cap, the pages
// checkpoint, the progress bar and the figures of the checkpoint line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_product.h"
#include "test_env.h"
#include "test_fs.h"
#include "test_numbers.h"

namespace {

// Indices whose cell differs between a and b.
std::set<uint64_t> changed(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
    std::set<uint64_t> out;
    // Walks the length of a, so b must be at least as long; the callers pass equal sizes.
    for (uint64_t i = 0; i < a.size(); i++) {
        if (a[i] != b[i]) out.insert(i);
    }
    return out;
}

// The cells that a pass with this stride and first cell should visit below length; the set is
// empty when first is at or past length.
std::set<uint64_t> every(uint64_t stride, uint64_t first, uint64_t length) {
    std::set<uint64_t> out;
    for (uint64_t i = first; i < length; i += stride) out.insert(i);
    return out;
}

// Cells of every value, so that both passes change something wherever they go.
std::vector<int8_t> varied_cells(void) {
    std::vector<int8_t> cells(NUV_DELTA_BYTES);
    // 37 is odd, so any 256 consecutive cells take all 256 byte values. For example, cells 0, 1
    // and 7 hold 11, 48 and 14 (270 wrapped).
    for (uint64_t i = 0; i < cells.size(); i++) cells[i] = static_cast<int8_t>(i * 37 + 11);
    return cells;
}

// Captures what the progress bar writes to stdout, so it can be compared as a string.
std::string bar(uint64_t done, uint64_t total) {
    testing::internal::CaptureStdout();
    nuv_product_progress_bar(done, total);
    return testing::internal::GetCapturedStdout();
}

std::string expected_bar(uint64_t filled) {
    // 46 characters: two brackets around 44 cells. There is no trailing newline, since the
    // captured output must equal this exactly.
    std::string s(46, '.');
    s.front() = '[';
    s.back() = ']';
    for (uint64_t i = 0; i < filled; i++) s[1 + i] = '#';
    return s;
}

}  // namespace

// Names match whole and by case. "Hybrid", "hybrid " with a space, the empty name and null all get
// the defaults of 1 step, 1 MiB and ratio 1, which "cpu-quality" shares.
TEST(ProductProfiles, KnownNamesGetTheirValuesAndOthersTheDefaults) {
    struct Case {
        const char* name;
        uint64_t steps, page_bytes, ratio;
    } cases[] = {
        {"tov-daemon", 8192, 16 * MIB, 60000}, {"tov-100k", 16384, 2 * MIB, 100000},
        {"tov-sweet", 8192, 8 * MIB, 60000},   {"tov-edge", 8192, 4 * MIB, 60000},
        {"tov-max", 4096, 2 * MIB, 48000},     {"tov-fast", 1, MIB, 3000},
        {"hybrid", 1, MIB, 1800},              {"cpu-quality", 1, MIB, 1},
        {"foo", 1, MIB, 1},                    {"Hybrid", 1, MIB, 1},
        {"hybrid ", 1, MIB, 1},                {"", 1, MIB, 1},
        {nullptr, 1, MIB, 1},
    };
    for (const Case& c : cases) {
        const char* label = c.name != nullptr ? c.name : "(null)";
        EXPECT_EQ(nuv_product_profile_steps(c.name), c.steps) << label;
        EXPECT_EQ(nuv_product_profile_page_bytes(c.name), c.page_bytes) << label;
        EXPECT_EQ(nuv_product_profile_ratio(c.name), c.ratio) << label;
        // Away from the cap every profile keeps its static ratio.
        EXPECT_EQ(nuv_product_collapse_ratio(c.name, 0, 0), c.ratio) << label;
    }
}

TEST(ProductProfiles, StrIsComparesWholeNamesAndRefusesNull) {
    // Only exact, case-sensitive equality gives 1; a null first argument gives 0 even against the
    // empty string.
    EXPECT_EQ(nuv_product_str_is("hybrid", "hybrid"), 1);
    EXPECT_EQ(nuv_product_str_is("", ""), 1);
    EXPECT_EQ(nuv_product_str_is("hybri", "hybrid"), 0);
    EXPECT_EQ(nuv_product_str_is("hybrid2", "hybrid"), 0);
    EXPECT_EQ(nuv_product_str_is("HYBRID", "hybrid"), 0);
    EXPECT_EQ(nuv_product_str_is(nullptr, "hybrid"), 0);
    EXPECT_EQ(nuv_product_str_is(nullptr, ""), 0);
}

TEST(ProductPasses, EachStepSetsTheStrideAndFirstCellOfAPass) {
    // The rows fit these rules. Fast: stride = step mod 251 + 1 and first = step mod stride, so
    // step 500 gives 249 + 1 = 250 and 500 mod 250 = 0. Quality: stride = (17 x step, wrapping in
    // 64 bits) mod 1021 + 17 and first = step mod stride, so step 61 gives 1037 mod 1021 + 17 = 33
    // and 61 mod 33 = 28.
    struct Case {
        bool quality;
        uint64_t step, stride, first;
    } cases[] = {
        {false, 0, 1, 0},
        {false, 1, 2, 1},
        {false, 7, 8, 7},
        {false, 250, 251, 250},
        {false, 251, 1, 0},
        {false, 500, 250, 0},
        {false, UINT64_MAX, 69, 51},
        {true, 0, 17, 0},
        {true, 1, 34, 1},
        {true, 60, 1037, 60},
        {true, 61, 33, 28},
        // The smallest step whose product with 17 wraps 64 bits: it wraps to 16.
        {true, 1085102592571150096ULL, 33, 31},
    };
    for (const Case& c : cases) {
        // 5 is lowered by the quality pass; -5 is raised by the fast pass.
        std::vector<int8_t> before(NUV_DELTA_BYTES, c.quality ? 5 : -5);
        std::vector<int8_t> after = before;
        // The fill value moves under either pass, so every visited cell changes and the changed
        // set equals the visited set.
        if (c.quality) nuv_product_quality_pass(after.data(), after.size(), c.step);
        else nuv_product_fast_pass(after.data(), after.size(), c.step);
        // Whole-set equality means that a missed cell and a touched cell off the stride both fail.
        EXPECT_EQ(changed(before, after), every(c.stride, c.first, NUV_DELTA_BYTES))
            << (c.quality ? "quality" : "fast") << " step " << c.step;
    }
}

// Fast adds one to any cell below 2 and leaves 2 and above alone. Quality moves cells whose
// magnitude is above 1 one step toward zero, so -1, 0 and 1 stay.
TEST(ProductPasses, FastRaisesCellsUnderTwoQualityShrinksCellsBeyondOne) {
    // value before, after a fast pass, after a quality pass (both with stride 1
    // or 17 from cell 0, so cell 0 is always visited).
    struct Case {
        int8_t before, fast, quality;
    } cases[] = {
        {-128, -127, -127}, {-5, -4, -4}, {-2, -1, -1}, {-1, 0, -1}, {0, 1, 0},
        {1, 2, 1},          {2, 2, 1},    {5, 5, 4},    {127, 127, 126},
    };
    for (const Case& c : cases) {
        int8_t fast[1] = {c.before};
        int8_t quality[1] = {c.before};
        // This is step 0 over one cell: fast has stride 1 and quality stride 17, both from cell 0,
        // so the single cell is visited.
        nuv_product_fast_pass(fast, 1, 0);
        nuv_product_quality_pass(quality, 1, 0);
        EXPECT_EQ(fast[0], c.fast) << "before " << int(c.before);
        EXPECT_EQ(quality[0], c.quality) << "before " << int(c.before);
    }
}

TEST(ProductPasses, RepeatedFastPassesStopAtTwoAndStayInsideTheLength) {
    // The 64 cells past length stay 0 and want keeps them 0, so a pass that writes beyond length
    // fails the comparison.
    std::vector<int8_t> cells(NUV_DELTA_BYTES + 64, 0);
    const uint64_t length = NUV_DELTA_BYTES;
    std::vector<int8_t> want(cells.size(), 0);
    for (int8_t level = 1; level <= 3; level++) {
        nuv_product_fast_pass(cells.data(), length, 0);
        // Zero cells climb to 1, then to 2, then stay at 2 on the third pass.
        for (uint64_t i = 0; i < length; i++) want[i] = level < 2 ? level : 2;
        EXPECT_EQ(cells, want) << "pass " << int(level);
    }
    // A length that is no multiple of the stride: nothing at or past it moves.
    std::vector<int8_t> short_cells(100, -5);
    // Quality at step 0 strides 17 over 90 cells and visits 0 through 85. Fast at step 250 starts
    // at cell 250, past 90, so it visits nothing.
    nuv_product_quality_pass(short_cells.data(), 90, 0);
    nuv_product_fast_pass(short_cells.data(), 90, 250);
    for (uint64_t i = 90; i < 100; i++) EXPECT_EQ(short_cells[i], -5) << i;
    // Null cells with a non-zero length must return without crashing.
    nuv_product_fast_pass(nullptr, 10, 0);
    nuv_product_quality_pass(nullptr, 10, 0);
}

// Hybrid runs fast on every step and quality on every eighth (0 and 8, but not 1 or 12), and
// unknown and null names keep the same eight-step rhythm. tov-fast runs only fast and cpu-quality
// only quality. The larger profiles run quality only at some multiples of their steps: tov-edge
// runs it at 16384 but not at 8192.
TEST(ProductLearnStep, EveryProfileRunsItsPassesOnItsSchedule) {
    struct Case {
        const char* profile;
        uint64_t step;
        bool fast, quality;
    } cases[] = {
        {"hybrid", 0, true, true},          {"hybrid", 1, true, false},
        {"hybrid", 8, true, true},          {"hybrid", 12, true, false},
        {"tov-fast", 0, true, false},       {"tov-fast", 8, true, false},
        {"cpu-quality", 0, false, true},    {"cpu-quality", 3, false, true},
        {"tov-daemon", 8192, true, true},   {"tov-daemon", 8193, true, false},
        {"tov-daemon", 4096, true, false},  {"tov-sweet", 16384, true, true},
        {"tov-sweet", 8191, true, false},   {"tov-edge", 8192, true, false},
        {"tov-edge", 16384, true, true},    {"tov-100k", 16384, true, false},
        {"tov-100k", 32768, true, true},    {"tov-max", 4096, true, true},
        {"tov-max", 4097, true, false},     {"foo", 8, true, true},
        {"foo", 9, true, false},            {nullptr, 16, true, true},
        {nullptr, 17, true, false},
    };
    for (const Case& c : cases) {
        std::vector<int8_t> want = varied_cells();
        // The reference applies fast before quality. Order matters: a cell of 1 visited by both
        // ends at 1 this way (fast to 2, quality back to 1) but at 2 the other way round.
        if (c.fast) nuv_product_fast_pass(want.data(), want.size(), c.step);
        if (c.quality) nuv_product_quality_pass(want.data(), want.size(), c.step);
        std::vector<int8_t> got = varied_cells();
        // The learn step must change exactly what the chosen passes would, and touch no other
        // cell.
        nuv_product_learn_step(got.data(), got.size(), c.step, c.profile);
        EXPECT_EQ(got, want) << (c.profile != nullptr ? c.profile : "(null)") << " step " << c.step;
    }
}

TEST(ProductLearnStep, ZeroCellsRiseOnlyUnderTheFastPass) {
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 0);
    // At step 0 of hybrid, fast with stride 1 lifts every 0 to 1 and quality leaves 1 alone, so
    // all cells end at 1.
    nuv_product_learn_step(cells.data(), cells.size(), 0, "hybrid");
    EXPECT_EQ(nuv_product_count_nonzero(cells.data(), cells.size()), NUV_DELTA_BYTES);
    EXPECT_EQ(changed(std::vector<int8_t>(NUV_DELTA_BYTES, 1), cells), std::set<uint64_t>());

    std::vector<int8_t> zero(NUV_DELTA_BYTES, 0);
    cells = zero;
    // At step 1, fast strides 2 from cell 1 and quality does not run, so only the odd cells rise.
    nuv_product_learn_step(cells.data(), cells.size(), 1, "hybrid");
    EXPECT_EQ(changed(zero, cells), every(2, 1, NUV_DELTA_BYTES));
    cells = zero;
    // Quality alone never moves a 0.
    nuv_product_learn_step(cells.data(), cells.size(), 0, "cpu-quality");
    EXPECT_EQ(cells, zero);
}

TEST(ProductCollapseRatio, TheDaemonsRatioFallsAsTheCapFillsAndOthersKeepTheirs) {
    // For tov-daemon the ratio steps down as used reaches 80, 90 and 97 percent of cap, each bound
    // inclusive. It falls to 1 once used reaches the cap.
    const uint64_t cap = 1000000;
    struct Case {
        uint64_t used, ratio;
    } cases[] = {
        {0, 60000},      {799999, 60000}, {800000, 40000}, {899999, 40000}, {900000, 20000},
        {969999, 20000}, {970000, 10000}, {999999, 10000}, {1000000, 1},    {UINT64_MAX, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.used, cap), c.ratio) << "used " << c.used;
    // Cap 0 is the 1 TiB default.
    EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", 0, 0), 60000u);
    // One byte below 80 percent of the default cap still gives 60000; the threshold itself gives
    // 40000.
    EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", NUV_DEFAULT_CAP_BYTES * 80 / 100 - 1, 0), 60000u);
    EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", NUV_DEFAULT_CAP_BYTES * 80 / 100, 0), 40000u);
    EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", NUV_DEFAULT_CAP_BYTES, 0), 1u);
    // Other profiles keep their ratio whatever the use.
    const char* others[] = {"tov-100k", "hybrid", "tov-fast", "cpu-quality", "tov-sweet", "foo"};
    for (const char* p : others) {
        // Use at the cap, or far past it, leaves the ratios of the other profiles unchanged.
        EXPECT_EQ(nuv_product_collapse_ratio(p, cap, cap), nuv_product_profile_ratio(p)) << p;
        EXPECT_EQ(nuv_product_collapse_ratio(p, UINT64_MAX, cap), nuv_product_profile_ratio(p)) << p;
    }
}

TEST(ProductCollapseRatio, TheDaemonsThresholdsHoldForCapsWhoseProductsPass64Bits) {
    // Thresholds as exact floors of cap x 80, 90 and 97 percent.
    struct Cap {
        uint64_t cap, t80, t90, t97;
    } caps[] = {
        {UINT64_MAX, 14757395258967641292ULL, 16602069666338596453ULL, 17893341751498265066ULL},
        // The first cap for which cap x 97 no longer fits 64 bits.
        {190172619316593316ULL, 152138095453274652ULL, 171155357384933984ULL, 184467440737095516ULL},
    };
    for (const Cap& c : caps) {
        SCOPED_TRACE("cap " + std::to_string(c.cap));
        // Each threshold is checked one below and at its exact floor, so an estimate off by one,
        // or a product that wrapped, moves a boundary and fails. For cap 2^64 - 1, cap x 80 would
        // wrap; the expected 14757395258967641292 is the true floor of 80 percent.
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.t80 - 1, c.cap), 60000u);
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.t80, c.cap), 40000u);
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.t90 - 1, c.cap), 40000u);
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.t90, c.cap), 20000u);
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.t97 - 1, c.cap), 20000u);
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.t97, c.cap), 10000u);
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.cap - 1, c.cap), 10000u);
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", c.cap, c.cap), 1u);
        // Small use on a huge cap: a wrapped threshold near 0 would lower the ratio here.
        EXPECT_EQ(nuv_product_collapse_ratio("tov-daemon", 1000, c.cap), 60000u);
    }
}

TEST(ProductCap, ACapBelowTheDeltaEstimateIsRefusedAndSaid) {
    // A cap below the 131136-byte estimate printed in the message fails with one stderr line. A
    // cap equal to it passes, 0 is the default cap and passes, and success prints nothing.
    struct Case {
        uint64_t cap;
        nuv_v1_status status;
        std::string err;
    } cases[] = {
        {131135, NUV_V1_UNSUPPORTED, "nuv: cap exceeded delta_est_bytes=131136 cap_bytes=131135\n"},
        {1, NUV_V1_UNSUPPORTED, "nuv: cap exceeded delta_est_bytes=131136 cap_bytes=1\n"},
        {131136, NUV_V1_OK, ""},
        {0, NUV_V1_OK, ""},
        {UINT64_MAX, NUV_V1_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cap " + std::to_string(c.cap));
        testing::internal::CaptureStderr();
        EXPECT_EQ(nuv_product_cap_check(c.cap), c.status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

// A name cut to the buffer would name another file: none is given instead.
TEST(ProductCap, ThePagesPathAddsPagesToTheDeltaPathWithinTheBuffer) {
    char buf[NUV_PATH_BYTES];
    // ".pages" is appended to the whole delta path.
    nuv_product_pages_path("d/x.nvl", buf, sizeof buf);
    EXPECT_STREQ(buf, "d/x.nvl.pages");
    nuv_product_pages_path(nullptr, buf, sizeof buf);
    // A null delta path falls back to "model.nvl" as the base.
    EXPECT_STREQ(buf, "model.nvl.pages");
    nuv_product_pages_path("d/x.nvl", buf, 8);
    // "d/x.nvl.pages" needs 14 bytes with its terminator, more than 8, so the buffer is left
    // empty.
    EXPECT_STREQ(buf, "");
}

TEST(ProductCap, CapUsedCountsOnlyTheDeltaAndPagesFiles) {
    // Used bytes are the size of the delta file plus its ".pages" companion; a missing file counts
    // as 0.
    scratch_dir dir;
    std::string delta = dir.file("m.nvl");
    // Nothing is saved yet, so the count is 0.
    EXPECT_EQ(nuv_product_cap_used(delta.c_str()), 0u);
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 1);
    ASSERT_EQ(nuv_nvl_save(delta.c_str(), cells.data(), cells.size(), 3), NUV_V1_OK);
    EXPECT_EQ(nuv_product_cap_used(delta.c_str()), DELTA_FILE_BYTES);
    ASSERT_TRUE(write_file(delta + ".pages", std::vector<uint8_t>(1000, 7)));
    EXPECT_EQ(nuv_product_cap_used(delta.c_str()), DELTA_FILE_BYTES + 1000);
    // The previous copy and other companions do not count.
    ASSERT_EQ(nuv_nvl_save(delta.c_str(), cells.data(), cells.size(), 4), NUV_V1_OK);
    EXPECT_EQ(nuv_product_cap_used(delta.c_str()), DELTA_FILE_BYTES + 1000);
}

TEST(ProductPagesCheckpoint, AppendsOrTrimsByTheCap) {
    std::vector<int8_t> cells(NUV_DELTA_BYTES);
    for (uint64_t i = 0; i < cells.size(); i++) cells[i] = static_cast<int8_t>(i % 5);
    // The rows fit this rule, with cap 0 as the default and page_bytes 0 as 1 MiB. If used plus
    // page_bytes is at most cap, page_bytes of generated data are appended (pruned 0). Otherwise
    // nothing is appended, and the pages keep their newest min(size, cap x 80 / 100, cap - delta
    // file) bytes (pruned 1). For example, cap 1000000 with 900000 bytes of pages keeps the last
    // 800000.
    struct Case {
        const char* label;
        uint64_t pages_before;   // bytes of an existing pages file; 0 for none
        uint64_t cap;
        uint64_t page_bytes;
        int pruned;
        uint64_t pages_after;   // 0: no pages file
    } cases[] = {
        {"cap 200000, no pages", 0, 200000, MIB, 1, 0},
        {"default cap appends", 0, 0, MIB, 0, MIB},
        {"page bytes 0 are 1 MiB", 0, 0, 0, 0, MIB},
        {"exactly the cap appends", 100, DELTA_FILE_BYTES + 100 + 4096, 4096, 0, 100 + 4096},
        {"one byte over trims", 600000, DELTA_FILE_BYTES + 600000 + 4095, 4096, 1,
         (DELTA_FILE_BYTES + 600000 + 4095) * 80 / 100},
        {"a short file is kept whole", 100, DELTA_FILE_BYTES + 100 + 4095, 4096, 1, 100},
        // Below a cap of 655520 bytes, 80 % of it and the delta file would
        // pass it together: the pages keep only what the delta file leaves.
        {"the smallest cap", 600000, NUV_MIN_CAP_BYTES, MIB, 1, NUV_MIN_CAP_BYTES - DELTA_FILE_BYTES},
        {"cap 200000", 600000, 200000, MIB, 1, 200000 - DELTA_FILE_BYTES},
        {"cap 600000", 600000, 600000, MIB, 1, 600000 - DELTA_FILE_BYTES},
        {"cap 655520 keeps 80 %", 600000, 655520, MIB, 1, 524416},
        {"cap 1000000 keeps 80 %", 900000, 1000000, MIB, 1, 800000},
    };
    for (const Case& c : cases) {
        scratch_dir dir;
        std::string delta = dir.file("m.nvl");
        std::string pages = delta + ".pages";
        ASSERT_EQ(nuv_nvl_save(delta.c_str(), cells.data(), cells.size(), 9), NUV_V1_OK);
        // Byte i is i x 7, so the kept tail shows which bytes survived.
        std::vector<uint8_t> old(c.pages_before);
        for (uint64_t i = 0; i < old.size(); i++) old[i] = static_cast<uint8_t>(i * 7);
        if (c.pages_before != 0) {
            ASSERT_TRUE(write_file(pages, old));
        }

        // -1 is neither expected answer, so a call that leaves the flag unset fails the check.
        int pruned = -1;
        EXPECT_EQ(nuv_product_pages_checkpoint(delta.c_str(), cells.data(), cells.size(), 9, c.cap, c.page_bytes,
                                               &pruned),
                  NUV_V1_OK)
            << c.label;
        EXPECT_EQ(pruned, c.pruned) << c.label;
        EXPECT_EQ(nuv_nvl_file_size(pages.c_str()), c.pages_after) << c.label;
        if (c.pruned == 1) {
            // After a trim, the delta file and the pages fit the cap together.
            EXPECT_LE(nuv_product_cap_used(delta.c_str()), c.cap) << c.label;
        }
        EXPECT_EQ(file_exists(pages), c.pages_after != 0) << c.label;
        if (c.pruned == 1 && c.pages_after != 0) {
            // Trimming keeps the newest bytes.
            std::vector<uint8_t> tail(old.end() - static_cast<long>(c.pages_after), old.end());
            EXPECT_EQ(read_file(pages), tail) << c.label;
        } else if (c.pruned == 0) {
            // The appended bytes are the generator's, seeded by the step count.
            std::string ref = dir.file("ref");
            if (c.pages_before != 0) {
                ASSERT_TRUE(write_file(ref, old));
            }
            // Appending the same number of bytes, with the same cells and step count, onto a copy
            // of the old file must reproduce the checkpoint's output byte for byte.
            ASSERT_EQ(nuv_nvl_pages_append(ref.c_str(), cells.data(), cells.size(), 9,
                                           c.pages_after - c.pages_before),
                      NUV_V1_OK);
            EXPECT_EQ(read_file(pages), read_file(ref)) << c.label;
        }
    }
}

TEST(ProductPagesCheckpoint, AcceptsANullPrunedFlagAndRefusesBadCellsAndTooLongNames) {
    scratch_dir dir;
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 1);
    std::string delta = dir.file("m.nvl");
    // No delta file exists yet and pruned is null. With cap 0 meaning the default, the 4096-byte
    // page is appended and the pages file is created.
    EXPECT_EQ(nuv_product_pages_checkpoint(delta.c_str(), cells.data(), cells.size(), 0, 0, 4096, nullptr),
              NUV_V1_OK);
    EXPECT_EQ(nuv_nvl_file_size((delta + ".pages").c_str()), 4096u);
    // Bad cells reach the append, which refuses them.
    int pruned = -1;
    // The flag is set to 0 even though the call fails.
    EXPECT_EQ(nuv_product_pages_checkpoint(delta.c_str(), nullptr, 0, 0, 0, 4096, &pruned),
              NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(pruned, 0);

    // The longest delta path whose pages name and the pages trim's name
    // still fit, and one longer: the checkpoint holds the trim's name.
    const size_t longest = NUV_PATH_BYTES - 1 - strlen(".pages.prune.tmp.claim");
    std::string fits = path_of_length(dir.path, longest);
    EXPECT_EQ(nuv_product_pages_checkpoint(fits.c_str(), cells.data(), cells.size(), 0, 0, 4096, nullptr),
              NUV_V1_OK);
    EXPECT_TRUE(file_exists(fits + ".pages"));
    std::string too_long = path_of_length(dir.path, longest + 1);
    // A path one byte longer is refused before any pages file is made.
    EXPECT_EQ(nuv_product_pages_checkpoint(too_long.c_str(), cells.data(), cells.size(), 0, 0, 4096, nullptr),
              NUV_V1_INVALID_ARGUMENT);
    EXPECT_FALSE(file_exists(too_long + ".pages"));
    // No file is left under the trim name cut to the buffer either.
    EXPECT_FALSE(file_exists((too_long + ".pages.prune.tmp.claim").substr(0, NUV_PATH_BYTES - 1)));
}

TEST(ProductPagesCheckpoint, PageBytesPastTheTopOfTheRangeTrim) {
    // used + page bytes passes 2^64, which is over any cap. Run where files
    // cannot grow far, so that a wrapped sum would fail instead of filling
    // the disk.
    scratch_dir dir;
    std::string delta = dir.file("m.nvl");
    std::vector<int8_t> cells(NUV_DELTA_BYTES, 1);
    ASSERT_EQ(nuv_nvl_save(delta.c_str(), cells.data(), cells.size(), 0), NUV_V1_OK);
    ASSERT_TRUE(write_file(delta + ".pages", std::vector<uint8_t>(100, 7)));
    // Chosen so that the delta file + 100 + page_bytes equals exactly 2^64, which a plain 64-bit
    // sum would wrap to 0.
    const uint64_t page_bytes = UINT64_MAX - DELTA_FILE_BYTES - 100 + 1;
    // Files are limited to 8 MiB here; the lambda returns 0 only if the call succeeds and reports
    // a trim.
    int rc = run_with_file_limit(8 * MIB, [&] {
        int pruned = -1;
        nuv_v1_status st =
            nuv_product_pages_checkpoint(delta.c_str(), cells.data(), cells.size(), 0, 0, page_bytes, &pruned);
        return st == NUV_V1_OK && pruned == 1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    // The 100 existing bytes are under the trim target, so they stay whole, and nothing is
    // appended.
    EXPECT_EQ(nuv_nvl_file_size((delta + ".pages").c_str()), 100u);
}

TEST(ProductOutput, TheProgressBarFillsItsShareOf44Cells) {
    // Filled cells are floor(44 x done / total), with done held at total and a total of 0 giving
    // none. So 3/5 gives 132/5 = 26, 44/45 gives 43 and 10/5 gives 44. The last rows need 44 x
    // done beyond 64 bits: (2^64 - 2)/(2^64 - 1) gives 44 less a fraction, so 43.
    struct Case {
        uint64_t done, total, filled;
    } cases[] = {
        {0, 0, 0},
        {7, 0, 0},
        {0, 5, 0},
        {5, 5, 44},
        {1, 2, 22},
        {3, 5, 26},
        {2, 10, 8},
        {10, 5, 44},
        {1, 45, 0},
        {44, 45, 43},
        // Products past 64 bits still give the true share.
        {UINT64_MAX - 1, UINT64_MAX, 43},
        {1ULL << 63, UINT64_MAX, 22},
        {UINT64_MAX / 44 + 1, UINT64_MAX / 44 * 2, 22},
        {UINT64_MAX, UINT64_MAX, 44},
    };
    for (const Case& c : cases) EXPECT_EQ(bar(c.done, c.total), expected_bar(c.filled)) << c.done << "/" << c.total;
}

TEST(ProductOutput, CountNonzeroCountsEveryNonZeroCellWithinTheLength) {
    // Null cells count as 0 whatever the length.
    EXPECT_EQ(nuv_product_count_nonzero(nullptr, 100), 0u);
    std::vector<int8_t> cells(1000, 0);
    cells[0] = 1;
    cells[500] = -128;
    cells[999] = 127;
    // Cells 0, 500 and 999 hold 1, -128 and 127, and all three count; length 999 leaves out the
    // last.
    EXPECT_EQ(nuv_product_count_nonzero(cells.data(), cells.size()), 3u);
    EXPECT_EQ(nuv_product_count_nonzero(cells.data(), 999), 2u);
    EXPECT_EQ(nuv_product_count_nonzero(cells.data(), 0), 0u);
}

TEST(ProductOutput, SkipRatioAndWriteSizeFollowEachProfile) {
    // The skip ratio is 1 - 1/ratio, so 60000 gives 0.99998333, and ratios 1 and 0 give 0. The
    // write size is the page bytes in MiB.
    struct Case {
        const char* profile;
        const char* skip;
        const char* mib;
    } cases[] = {
        {"tov-daemon", "0.99998333", "16.000"}, {"tov-100k", "0.99999000", "2.000"},
        {"tov-sweet", "0.99998333", "8.000"},   {"tov-edge", "0.99998333", "4.000"},
        {"tov-max", "0.99997917", "2.000"},     {"tov-fast", "0.99966667", "1.000"},
        {"hybrid", "0.99944444", "1.000"},      {"cpu-quality", "0.00000000", "1.000"},
        {"foo", "0.00000000", "1.000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixed("%.8f", nuv_product_skip_ratio(nuv_product_profile_ratio(c.profile))), c.skip) << c.profile;
        EXPECT_EQ(fixed("%.3f", nuv_product_write_mib(nuv_product_profile_page_bytes(c.profile))), c.mib)
            << c.profile;
    }
    // The daemon's falling ratio: 10000 near the cap, none at it.
    EXPECT_EQ(fixed("%.8f", nuv_product_skip_ratio(10000)), "0.99990000");
    EXPECT_EQ(fixed("%.8f", nuv_product_skip_ratio(1)), "0.00000000");
    EXPECT_EQ(fixed("%.8f", nuv_product_skip_ratio(0)), "0.00000000");
}
