// The delta file: its exact bytes, the checked load, the replacement that
// keeps the previous file, and that no failure or kill ever loses the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <cstring>
#include <random>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_state.h"
#include "test_env.h"
#include "fail_inject.h"
#include "test_fs.h"
#include "test_numbers.h"
#include "test_places.h"

namespace {

nuv_v1_status save(const std::string& path, const std::vector<uint8_t>& cells, uint64_t steps) {
    return nuv_nvl_save(path.c_str(), cells.data(), cells.size(), steps);
}

}  // namespace

TEST(NvlChecksum, MatchesKnownValuesAndIsZeroWithoutData) {
    EXPECT_EQ(nuv_nvl_checksum("abc", 3), 0xe16801510db89efdULL);
    EXPECT_EQ(nuv_nvl_checksum("", 0), 0x14650fb0739d0383ULL);
    EXPECT_EQ(nuv_nvl_checksum(nullptr, 3), 0u);
}

TEST(NvlSave, WritesTheExactFileAndLoadsItBack) {
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    std::vector<uint8_t> cells(128);
    for (size_t i = 0; i < cells.size(); i++) cells[i] = static_cast<uint8_t>(i & 7);
    ASSERT_EQ(save(path, cells, 42), NUV_V1_OK);

    std::vector<uint8_t> f = read_file(path);
    ASSERT_EQ(f.size(), 160u);
    EXPECT_EQ(memcmp(f.data(), "NVL1\x01\x00\x00\x00", 8), 0);
    EXPECT_EQ(u64_at(f, 8), 128u);
    EXPECT_EQ(u64_at(f, 16), 42u);
    EXPECT_EQ(u64_at(f, 24), nuv_hash64(cells.data(), cells.size()));
    EXPECT_TRUE(std::equal(cells.begin(), cells.end(), f.begin() + 32));
    EXPECT_EQ(nuv_nvl_file_size(path.c_str()), 160u);
    EXPECT_FALSE(file_exists(path + ".tmp"));
    EXPECT_FALSE(file_exists(path + ".prev"));

    std::vector<uint8_t> back(128, 0xee);
    uint64_t steps = 0;
    ASSERT_EQ(nuv_nvl_load(path.c_str(), back.data(), back.size(), &steps), NUV_V1_OK);
    EXPECT_EQ(steps, 42u);
    EXPECT_EQ(back, cells);
    EXPECT_EQ(nuv_nvl_load(path.c_str(), back.data(), back.size(), nullptr), NUV_V1_OK);
}

TEST(NvlSave, KeepsTheReplacedFileAsPrev) {
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
    std::vector<uint8_t> first = read_file(path);
    ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
    std::vector<uint8_t> second = read_file(path);
    EXPECT_EQ(read_file(path + ".prev"), first);
    ASSERT_EQ(save(path, cells_of(64, 3), 3), NUV_V1_OK);
    EXPECT_EQ(read_file(path + ".prev"), second);
    EXPECT_FALSE(file_exists(path + ".tmp"));
    // The backup is a file of its own: the next save leaves it intact.
    ASSERT_EQ(save(path, cells_of(64, 4), 4), NUV_V1_OK);
    EXPECT_EQ(u64_at(read_file(path + ".prev"), 16), 3u);
}

TEST(NvlSave, RejectsBadArgumentsAndCreatesNothing) {
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    uint8_t cell = 1;
    struct Case {
        const char* name;
        const char* path;
        const void* data;
        uint64_t length;
    } cases[] = {
        {"null path", nullptr, &cell, 1},
        {"empty path", "", &cell, 1},
        {"null data", path.c_str(), nullptr, 1},
        {"zero length", path.c_str(), &cell, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nuv_nvl_save(c.path, c.data, c.length, 0), NUV_V1_INVALID_ARGUMENT) << c.name;
        EXPECT_FALSE(file_exists(path)) << c.name;
        EXPECT_FALSE(file_exists(path + ".tmp")) << c.name;
    }
    EXPECT_EQ(save(dir.file("missing/d.nvl"), cells_of(8, 0), 0), NUV_V1_IO_ERROR);
}

// Names whose companions would be cut must not be used at all: the longest,
// ".tmp.claim", of a 1014-character path is cut to "<path>.tmp.clai",
// another file.
TEST(NvlSave, RefusesPathsTooLongForTheirCompanions) {
    scratch_dir dir;
    std::string fits = path_of_length(dir.path, NUV_PATH_BYTES - 1 - strlen(".tmp.claim"));
    ASSERT_EQ(save(fits, cells_of(8, 1), 1), NUV_V1_OK);
    ASSERT_EQ(save(fits, cells_of(8, 2), 2), NUV_V1_OK);
    EXPECT_EQ(u64_at(read_file(fits + ".prev"), 16), 1u);

    std::string too_long = path_of_length(dir.path, NUV_PATH_BYTES - strlen(".tmp.claim"));
    std::vector<uint8_t> old_target = {1, 2, 3};
    std::vector<uint8_t> bystander = {4, 5, 6};
    ASSERT_TRUE(write_file(too_long, old_target));
    ASSERT_TRUE(write_file(too_long + ".tmp.clai", bystander));
    EXPECT_EQ(save(too_long, cells_of(8, 3), 3), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(read_file(too_long), old_target);
    EXPECT_EQ(read_file(too_long + ".tmp.clai"), bystander);
    EXPECT_FALSE(file_exists(too_long + ".tmp"));
}

// Every name formed beside a file refuses to be cut, since a cut name can
// name another file: the forming itself, for each companion, and each of
// its users given a path one character too long for its longest companion,
// which answer 1 and touch neither the file nor the one the cut name names.
TEST(CompanionNames, ANameCutShortIsRefusedWhereverItIsFormed) {
    for (uint32_t c = 0; c < NUV_NVL_COMPANIONS; c++) {
        const auto companion = static_cast<nuv_nvl_companion>(c);
        SCOPED_TRACE(nuv_nvl_suffix(companion));
        const size_t room = NUV_PATH_BYTES - 1 - strlen(nuv_nvl_suffix(companion));
        char out[NUV_PATH_BYTES];
        EXPECT_EQ(nuv_nvl_companion_name(std::string(room, 'a').c_str(), companion, out, sizeof out), NUV_V1_OK);
        EXPECT_EQ(strlen(out), NUV_PATH_BYTES - 1);
        EXPECT_EQ(nuv_nvl_companion_name(std::string(room + 1, 'a').c_str(), companion, out, sizeof out),
                  NUV_V1_INVALID_ARGUMENT);
        EXPECT_STREQ(out, "");
    }

    const std::vector<uint8_t> cells(8, 1);
    const struct {
        const char* name;
        const char* longest;   // the companion that would be cut
        std::function<nuv_v1_status(const std::string&)> form;
    } users[] = {
        {"a save", ".prev.tmp", [&](const std::string& p) { return save(p, cells, 1); }},
        {"a recovery", ".prev.tmp",
         [&](const std::string& p) {
             std::vector<uint8_t> out(cells.size());
             uint64_t steps = 0;
             nuv_nvl_recovery how = NUV_NVL_FOUND_SOUND;
             nuv_nvl_save_ctl ctl = {};
             const found_place at(p);
             return at.status != NUV_V1_OK ? at.status
                                           : nuv_nvl_set_aside(at.get(), out.data(), out.size(), &steps, &ctl, &how);
         }},
        {"a pages hold", ".prune.tmp",
         [](const std::string& p) {
             nuv_nvl_pages_hold h;
             const found_place at(p);
             if (at.status != NUV_V1_OK) return at.status;
             const nuv_v1_status st = nuv_nvl_pages_take(at.get(), nullptr, nullptr, nullptr, nullptr, &h);
             nuv_nvl_pages_release(&h);
             return st;
         }},
        {"a pages trim", ".prune.tmp", [](const std::string& p) { return nuv_nvl_pages_prune(p.c_str(), 1); }},
        {"a state file's replacement", ".tmp",
         [](const std::string& p) {
             nuv_state_record rec = {};
             return nuv_state_write(p.c_str(), &rec);
         }},
    };
    for (const auto& user : users) {
        SCOPED_TRACE(user.name);
        scratch_dir dir;
        const std::string path = path_of_length(dir.path, NUV_PATH_BYTES - strlen(user.longest));
        const std::string cut = (path + user.longest).substr(0, NUV_PATH_BYTES - 1);
        const std::vector<uint8_t> old = {1, 2, 3}, bystander = {4, 5, 6};
        ASSERT_TRUE(write_file(path, old));
        ASSERT_TRUE(write_file(cut, bystander));
        EXPECT_EQ(user.form(path), NUV_V1_INVALID_ARGUMENT);
        EXPECT_EQ(read_file(path), old);
        EXPECT_EQ(read_file(cut), bystander);
        EXPECT_FALSE(file_exists(path + ".tmp"));
    }
}

// rename() replaces here, so an empty target is simply replaced; being empty
// it is not worth a backup, and an older backup stays.
TEST(NvlSave, ReplacesAnEmptyTargetWithoutBackup) {
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    std::vector<uint8_t> old_prev = {9, 9};
    ASSERT_TRUE(write_file(path, {}));
    ASSERT_TRUE(write_file(path + ".prev", old_prev));
    ASSERT_EQ(save(path, cells_of(16, 1), 5), NUV_V1_OK);
    EXPECT_EQ(nuv_nvl_file_size(path.c_str()), 48u);
    EXPECT_EQ(read_file(path + ".prev"), old_prev);
}

TEST(NvlSave, FailedReplacementLeavesTheTargetAsItWas) {
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    ASSERT_EQ(save(path, cells_of(16, 1), 1), NUV_V1_OK);
    std::vector<uint8_t> old_file = read_file(path);

    // The old file cannot be linked as ".prev" while a directory holds that
    // name: the target stays in place and the temporary goes.
    ASSERT_EQ(mkdir((path + ".prev").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(path + ".prev/keep", {1}));
    EXPECT_EQ(save(path, cells_of(16, 2), 2), NUV_V1_IO_ERROR);
    EXPECT_EQ(read_file(path), old_file);
    EXPECT_FALSE(file_exists(path + ".tmp"));
    EXPECT_TRUE(file_exists(path + ".prev/keep"));

    // A directory in the target's place cannot be renamed over.
    std::string blocked = dir.file("blocked.nvl");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    EXPECT_EQ(save(blocked, cells_of(16, 3), 3), NUV_V1_IO_ERROR);
    EXPECT_FALSE(file_exists(blocked + ".tmp"));
    EXPECT_FALSE(file_exists(blocked + ".prev"));
    struct stat st;
    ASSERT_EQ(stat(blocked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A save that fails at any of its moves or flushes leaves the target and
// its backup exactly as they were, and no temporary behind.
TEST(NvlSave, FailedMovesAndFlushesChangeNothing) {
    struct Case {
        const char* name;
        void (*arm)(void);
    } cases[] = {
        {"the new file's move", [] { fail_rename_to("/d.nvl"); }},
        {"the backup's move", [] { fail_rename_to("/d.nvl.prev"); }},
        {"the new file's flush", [] { fail_fsync_of("/d.nvl.tmp"); }},
        {"the backup's flush", [] { fail_fsync_of("/d.nvl.prev.tmp"); }},
    };
    for (const Case& c : cases) {
        scratch_dir dir;
        std::string path = dir.file("d.nvl");
        ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
        ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
        const std::vector<uint8_t> target = read_file(path), prev = read_file(path + ".prev");
        c.arm();
        EXPECT_EQ(save(path, cells_of(64, 3), 3), NUV_V1_IO_ERROR) << c.name;
        fail_nothing();
        EXPECT_EQ(read_file(path), target) << c.name;
        EXPECT_EQ(read_file(path + ".prev"), prev) << c.name;
        EXPECT_FALSE(file_exists(path + ".tmp")) << c.name;
        EXPECT_FALSE(file_exists(path + ".prev.tmp")) << c.name;
        // The next save goes through as if nothing had happened.
        ASSERT_EQ(save(path, cells_of(64, 4), 4), NUV_V1_OK) << c.name;
        EXPECT_EQ(read_file(path + ".prev"), target) << c.name;
    }

    // When the old file cannot even be put back, the backup still holds the
    // earlier file and the name a complete one.
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
    ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
    const std::vector<uint8_t> prev = read_file(path + ".prev");
    fail_rename_to("/d.nvl.prev");
    fail_rename_to("/d.nvl", 2);   // the move that would put the old file back
    EXPECT_EQ(save(path, cells_of(64, 3), 3), NUV_V1_IO_ERROR);
    fail_nothing();
    EXPECT_EQ(read_file(path + ".prev"), prev);
    std::vector<uint8_t> back(64);
    EXPECT_EQ(nuv_nvl_load(path.c_str(), back.data(), back.size(), nullptr), NUV_V1_OK);
    EXPECT_FALSE(file_exists(path + ".prev.tmp"));
}

// A full disk may show in the payload write or only when the buffered bytes
// are flushed; either way the save fails and changes nothing.
TEST(NvlSave, FullDiskLeavesTargetAndBackupUntouched) {
    struct Case {
        const char* name;
        uint64_t limit;
        size_t cells;
    } cases[] = {
        {"payload write short", 1000, NUV_DELTA_BYTES},
        {"buffered bytes fail on flush", 40, 100},
        {"header fails on flush", 16, 100},
    };
    for (const Case& c : cases) {
        scratch_dir dir;
        std::string path = dir.file("d.nvl");
        ASSERT_EQ(save(path, cells_of(4, 1), 1), NUV_V1_OK);
        ASSERT_EQ(save(path, cells_of(4, 2), 2), NUV_V1_OK);
        std::vector<uint8_t> target = read_file(path);
        std::vector<uint8_t> prev = read_file(path + ".prev");
        std::vector<uint8_t> cells = cells_of(c.cells, 3);
        int st = run_with_file_limit(c.limit, [&] { return static_cast<int>(save(path, cells, 3)); });
        EXPECT_EQ(st, NUV_V1_IO_ERROR) << c.name;
        EXPECT_EQ(read_file(path), target) << c.name;
        EXPECT_EQ(read_file(path + ".prev"), prev) << c.name;
        EXPECT_FALSE(file_exists(path + ".tmp")) << c.name;
    }
}

// A child saves two payloads in turn and is killed at random moments; the
// target must always be there and load whole, as one payload or the other.
TEST(NvlSave, KilledSaverNeverLosesTheFile) {
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    const std::vector<uint8_t> payload[2] = {cells_of(NUV_DELTA_BYTES, 1), cells_of(NUV_DELTA_BYTES, 2)};
    ASSERT_EQ(save(path, payload[0], 0), NUV_V1_OK);

    std::mt19937 rng(20240601);
    std::vector<uint8_t> back(NUV_DELTA_BYTES);
    int seen[2] = {0, 0};
    int gaps = 0;
    for (int kill_no = 0; kill_no < 100; kill_no++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (uint64_t i = 1;; i++) save(path, payload[i % 2], i % 2);
        }
        // Until the kill, watch the name as another reader would: it must
        // never be missing, not even between two steps of one save.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 6000);
        while (std::chrono::steady_clock::now() < until)
            if (nuv_nvl_file_size(path.c_str()) != 32 + NUV_DELTA_BYTES) gaps++;
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        uint64_t steps = 99;
        ASSERT_EQ(nuv_nvl_load(path.c_str(), back.data(), back.size(), &steps), NUV_V1_OK)
            << "after kill " << kill_no;
        ASSERT_LT(steps, 2u);
        ASSERT_EQ(back, payload[steps]) << "after kill " << kill_no;
        seen[steps]++;
    }
    EXPECT_EQ(gaps, 0) << "moments in which the target name held no complete file";
    RecordProperty("loads_of_first_payload", seen[0]);
    RecordProperty("loads_of_second_payload", seen[1]);
}

// Makes something other than a regular file at path; true on success.
bool make_odd(const std::string& path, const std::string& kind) {
    if (kind == "fifo") return mkfifo(path.c_str(), 0644) == 0;
    if (kind == "dir") return mkdir(path.c_str(), 0755) == 0;
    return symlink((path + ".elsewhere").c_str(), path.c_str()) == 0;
}

bool is_odd(const std::string& path, const std::string& kind) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (kind == "fifo") return S_ISFIFO(st.st_mode);
    if (kind == "dir") return S_ISDIR(st.st_mode);
    return S_ISLNK(st.st_mode) && !file_exists(path + ".elsewhere");
}

// A directory or a FIFO in the place of any file a save writes or replaces,
// or a link in the place of a temporary, answers 2 at once and is left as it
// is, and so are the other files; a FIFO would otherwise hang the open.
TEST(NvlSave, NeverWritesThroughWhatIsNoRegularFile) {
    alarm(20);   // a hang ends the test instead of the run
    const char* const files[] = {"d.nvl", "d.nvl.prev", "d.nvl.tmp", "d.nvl.prev.tmp"};
    for (const char* name : files) {
        const bool temporary = std::string(name).find(".tmp") != std::string::npos;
        for (const std::string kind : {"fifo", "dir", "link"}) {
            if (kind == "link" && !temporary) continue;
            SCOPED_TRACE(std::string(name) + " as " + kind);
            scratch_dir dir;
            const std::string path = dir.file("d.nvl");
            ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
            ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
            std::map<std::string, std::vector<uint8_t>> before;
            for (const char* f : files) before[f] = read_file(dir.file(f));
            remove(dir.file(name).c_str());
            ASSERT_TRUE(make_odd(dir.file(name), kind));

            EXPECT_EQ(save(path, cells_of(64, 3), 3), NUV_V1_IO_ERROR);
            EXPECT_TRUE(is_odd(dir.file(name), kind));
            for (const char* f : files) {
                if (std::string(f) != name) {
                    EXPECT_EQ(read_file(dir.file(f)), before[f]) << f;
                }
            }
        }
    }
    // Nothing is made beside a device either.
    EXPECT_EQ(save("/dev/null", cells_of(8, 1), 1), NUV_V1_IO_ERROR);
    EXPECT_FALSE(file_exists("/dev/null.tmp"));
    alarm(0);
}

TEST(NvlLoad, RefusesWhatIsNoRegularFileAtOnce) {
    alarm(20);
    scratch_dir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    std::vector<uint8_t> buf(128);
    for (const std::string& odd : {dir.file("fifo"), dir.path, std::string("/dev/zero")}) {
        EXPECT_EQ(nuv_nvl_load(odd.c_str(), buf.data(), buf.size(), nullptr), NUV_V1_IO_ERROR) << odd;
        EXPECT_EQ(nuv_nvl_pages_append(odd.c_str(), buf.data(), buf.size(), 0, 10), NUV_V1_IO_ERROR) << odd;
    }
    alarm(0);
}

TEST(NvlLoad, RejectsDamagedFiles) {
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    const std::vector<uint8_t> cells = cells_of(128, 5);
    ASSERT_EQ(save(path, cells, 7), NUV_V1_OK);
    const std::vector<uint8_t> good = read_file(path);

    enum Buffer { untouched, prefix, payload };
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
        nuv_v1_status status;
        Buffer buffer;
    } cases[] = {
        {"header short", [](std::vector<uint8_t>& b) { b.resize(31); }, NUV_V1_MALFORMED, untouched},
        {"magic", [](std::vector<uint8_t>& b) { b[3] = '2'; }, NUV_V1_MALFORMED, untouched},
        {"version 2", [](std::vector<uint8_t>& b) { b[4] = 2; }, NUV_V1_MALFORMED, untouched},
        {"stored length", [](std::vector<uint8_t>& b) { b[8] = 127; }, NUV_V1_MALFORMED, untouched},
        {"payload short", [](std::vector<uint8_t>& b) { b.resize(32 + 100); }, NUV_V1_MALFORMED, prefix},
        {"payload byte", [](std::vector<uint8_t>& b) { b[32 + 60] ^= 1; }, NUV_V1_MALFORMED, payload},
        {"checksum byte", [](std::vector<uint8_t>& b) { b[24] ^= 1; }, NUV_V1_MALFORMED, payload},
        {"trailing bytes", [](std::vector<uint8_t>& b) { b.push_back(1); }, NUV_V1_OK, payload},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        ASSERT_TRUE(write_file(path, bytes));
        std::vector<uint8_t> buf(128, 0xee);
        uint64_t steps = 1234;
        EXPECT_EQ(nuv_nvl_load(path.c_str(), buf.data(), buf.size(), &steps), c.status) << c.name;
        EXPECT_EQ(steps, c.status == NUV_V1_OK ? 7u : 1234u) << c.name;
        std::vector<uint8_t> want(128, 0xee);
        if (c.buffer == prefix) std::copy(bytes.begin() + 32, bytes.end(), want.begin());
        if (c.buffer == payload) std::copy(bytes.begin() + 32, bytes.begin() + 160, want.begin());
        EXPECT_EQ(buf, want) << c.name;
    }
}

TEST(NvlLoad, ArgumentAndOpenErrorsLeaveTheBuffer) {
    scratch_dir dir;
    std::string path = dir.file("d.nvl");
    ASSERT_EQ(save(path, cells_of(128, 5), 7), NUV_V1_OK);
    std::vector<uint8_t> buf(128, 0xee);
    uint64_t steps = 1234;
    EXPECT_EQ(nuv_nvl_load(nullptr, buf.data(), 128, &steps), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_nvl_load("", buf.data(), 128, &steps), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_nvl_load(path.c_str(), nullptr, 128, &steps), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_nvl_load(path.c_str(), buf.data(), 0, &steps), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_nvl_load(dir.file("missing.nvl").c_str(), buf.data(), 128, &steps), NUV_V1_IO_ERROR);
    EXPECT_EQ(nuv_nvl_load(path.c_str(), buf.data(), 64, &steps), NUV_V1_MALFORMED);
    EXPECT_EQ(buf, std::vector<uint8_t>(128, 0xee));
    EXPECT_EQ(steps, 1234u);
}

TEST(NvlFileSize, AnswersZeroForAnythingButANonEmptyFile) {
    scratch_dir dir;
    ASSERT_TRUE(write_file(dir.file("empty"), {}));
    ASSERT_TRUE(write_file(dir.file("three"), {1, 2, 3}));
    EXPECT_EQ(nuv_nvl_file_size(dir.file("missing").c_str()), 0u);
    EXPECT_EQ(nuv_nvl_file_size(dir.file("empty").c_str()), 0u);
    EXPECT_EQ(nuv_nvl_file_size(dir.path.c_str()), 0u);
    EXPECT_EQ(nuv_nvl_file_size(""), 0u);
    EXPECT_EQ(nuv_nvl_file_size(nullptr), 0u);
    EXPECT_EQ(nuv_nvl_file_size(dir.file("three").c_str()), 3u);
}
