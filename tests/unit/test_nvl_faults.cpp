// The delta file under faults a user meets: a disk that fills at any byte of
// a save, a file-size limit, replaced files that are damaged or unreadable,
// links at the delta and at its temporaries, leftovers of other users, a
// newer file saved by another process, recovery from a damaged file, a file
// system that cannot lock, permission bits, and links that another user
// planted in a shared directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fail_inject.h"
#include "gguf_writer.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_state.h"
#include "test_places.h"
#include "test_env.h"
#include "test_fs.h"
#include "test_numbers.h"

namespace {

nuv_v1_status save(const std::string& path, const std::vector<uint8_t>& cells, uint64_t steps,
                   nuv_nvl_save_ctl* ctl = nullptr) {
    return nuv_nvl_save_with(path.c_str(), cells.data(), cells.size(), steps, ctl);
}

uint64_t steps_in(const std::string& path, size_t cells = NUV_DELTA_BYTES) {
    std::vector<uint8_t> back(cells);
    uint64_t steps = ~0ull;
    return nuv_nvl_load(path.c_str(), back.data(), back.size(), &steps) == NUV_V1_OK ? steps : ~0ull;
}

// The files one save may touch, by name, with their bytes ("<none>" for a
// missing one).
std::map<std::string, std::vector<uint8_t>> files_of(const std::string& path) {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const char* suffix : {"", ".prev", ".tmp", ".prev.tmp", ".damaged"}) {
        const std::string name = path + suffix;
        out[suffix] = file_exists(name) ? read_file(name) : std::vector<uint8_t>{'<', 'n', 'o', 'n', 'e', '>'};
    }
    return out;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// A delta file that passes every check but that of its length.
void damage_to_another_length(std::vector<uint8_t>& b) {
    std::vector<uint8_t> cells(16, 5);
    nuv_nvl_header h = {{'N', 'V', 'L', '1'}, 1, cells.size(), 99, nuv_nvl_checksum(cells.data(), cells.size())};
    b.assign(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    b.insert(b.end(), cells.begin(), cells.end());
}

}  // namespace

// On a small file system filled to leave 0 to 70 free pages, with and
// without a reader holding the old file open (so that its pages stay taken
// after the move), a save either completes or leaves the delta and its
// backup byte for byte as they were.
TEST(NvlSaveFaults, FullDiskAtAnyPageChangesNothing) {
    const int got = run_on_small_file_system(4 << 20, [](const std::string& dir) {
        const std::string path = dir + "/d.nvl", filler = dir + "/filler";
        int bad = 0, completed = 0, failed = 0;
        for (int reader_holds = 0; reader_holds < 2; reader_holds++) {
            for (uint64_t free_pages = 0; free_pages <= 70; free_pages++) {
                for (const char* suffix : {"", ".prev", ".damaged"}) unlink((path + suffix).c_str());
                if (save(path, cells_of(NUV_DELTA_BYTES, 1), 1) != NUV_V1_OK) return 100;
                if (save(path, cells_of(NUV_DELTA_BYTES, 2), 2) != NUV_V1_OK) return 101;
                const auto before = files_of(path);
                if (!fill_leaving(dir, filler, free_pages)) return 102;
                const int reader = reader_holds ? open(path.c_str(), O_RDONLY) : -1;
                const nuv_v1_status st = save(path, cells_of(NUV_DELTA_BYTES, 3), 3);
                if (reader >= 0) close(reader);
                unlink(filler.c_str());
                const auto after = files_of(path);
                if (st == NUV_V1_OK) {
                    completed++;
                    const bool whole = steps_in(path) == 3 && after.at(".prev") == before.at("") &&
                                       after.at(".tmp") == before.at(".tmp") &&
                                       after.at(".prev.tmp") == before.at(".prev.tmp");
                    if (!whole) bad++;
                } else {
                    failed++;
                    if (st != NUV_V1_IO_ERROR || after != before) bad++;
                }
                if (bad != 0) {
                    fprintf(stderr, "free_pages=%llu reader=%d status=%d\n",
                            static_cast<unsigned long long>(free_pages), reader_holds, static_cast<int>(st));
                    for (const auto& [name, bytes] : after) {
                        if (before.at(name) != bytes) fprintf(stderr, "changed: 'd.nvl%s'\n", name.c_str());
                    }
                    return 1;
                }
            }
        }
        // The sweep reaches both sides: saves that cannot fit and ones that do.
        return completed > 0 && failed > 0 ? 0 : 103;
    });
    if (got == -2) GTEST_SKIP() << "a file system of the test's own needs root";
    EXPECT_EQ(got, 0);
}

// A file-size limit met at any point of a save fails it like a full disk,
// never with a signal, and changes nothing.
TEST(NvlSaveFaults, FileSizeLimitAtAnyByteChangesNothing) {
    for (uint64_t limit : {0ull, 1ull, 31ull, 32ull, 33ull, 4096ull, 65536ull, 131103ull}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        scratch_dir dir;
        const std::string path = dir.file("d.nvl");
        ASSERT_EQ(save(path, cells_of(NUV_DELTA_BYTES, 1), 1), NUV_V1_OK);
        ASSERT_EQ(save(path, cells_of(NUV_DELTA_BYTES, 2), 2), NUV_V1_OK);
        const auto before = files_of(path);
        const std::vector<uint8_t> cells = cells_of(NUV_DELTA_BYTES, 3);
        EXPECT_EQ(run_with_file_limit(limit, [&] { return static_cast<int>(save(path, cells, 3)); }),
                  NUV_V1_IO_ERROR);
        EXPECT_EQ(files_of(path), before);
    }
}

// Only a file that loads becomes the backup. One that fails its checks is
// kept aside under ".damaged" and the backup stays; an empty one is simply
// replaced.
TEST(NvlSaveFaults, ADamagedTargetIsKeptAsideAndTheBackupStays) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
        bool kept;
    } cases[] = {
        {"cut short", [](std::vector<uint8_t>& b) { b.resize(60); }, true},
        {"header only", [](std::vector<uint8_t>& b) { b.resize(32); }, true},
        {"another version", [](std::vector<uint8_t>& b) { b[4] = 2; }, true},
        {"cut inside its magic", [](std::vector<uint8_t>& b) { b.resize(2); }, true},
        {"payload byte", [](std::vector<uint8_t>& b) { b[40] ^= 1; }, true},
        {"length beyond the file", [](std::vector<uint8_t>& b) { b[15] = 0x7f; }, true},
        {"sound, of another length", damage_to_another_length, true},
        {"no bytes at all", [](std::vector<uint8_t>& b) { b.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("d.nvl");
        ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
        ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
        const std::vector<uint8_t> prev = read_file(path + ".prev");
        std::vector<uint8_t> bytes = read_file(path);
        c.damage(bytes);
        ASSERT_TRUE(write_file(path, bytes));

        nuv_nvl_save_ctl ctl = {};
        EXPECT_EQ(save(path, cells_of(64, 3), 3, &ctl), NUV_V1_OK);
        EXPECT_EQ(steps_in(path, 64), 3u);
        EXPECT_EQ(read_file(path + ".prev"), prev);
        EXPECT_EQ(ctl.set_aside, c.kept ? 1 : 0);
        EXPECT_EQ(file_exists(path + ".damaged"), c.kept);
        if (c.kept) {
            EXPECT_EQ(read_file(path + ".damaged"), bytes);
        }
        EXPECT_EQ(std::string(ctl.name), path);
        EXPECT_FALSE(file_exists(path + ".tmp"));
        EXPECT_FALSE(file_exists(path + ".prev.tmp"));
    }
}

// A file at the name that does not begin as a delta file does is none of
// this program's, whatever state it is in: neither a save nor a recovery
// replaces it, moves it, or keeps it aside; the save says so.
TEST(NvlSaveFaults, AFileThatIsNoDeltaIsNeverReplaced) {
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } files[] = {
        {"text", {'n', 'o', 't', 'e', 's', '\n'}},
        {"a model", gguf_model_146()},
        {"one byte unlike the magic", {'X'}},
        {"a delta's magic in the wrong case", {'n', 'v', 'l', '1', 1, 0, 0, 0}},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        const std::string path = dir.file("d.nvl");
        ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
        ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
        ASSERT_TRUE(write_file(path, bytes));
        const auto before = files_of(path);

        nuv_nvl_save_ctl ctl = {};
        ctl.who = "learn";
        testing::internal::CaptureStderr();
        EXPECT_EQ(save(path, cells_of(64, 3), 3, &ctl), NUV_V1_MALFORMED);
        std::vector<uint8_t> out(64, 0xee);
        uint64_t steps = 1234;
        nuv_nvl_recovery how = NUV_NVL_FOUND_SOUND;
        EXPECT_EQ(nuv_nvl_set_aside(found_place(path).get(), out.data(), out.size(), &steps, &ctl, &how),
                  NUV_V1_MALFORMED);
        const std::string line = "nuv: learn: will not replace '" + path +
                                 "': it is no delta file (it does not begin with NVL1); move it away or name "
                                 "another delta file\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
        EXPECT_EQ(steps, 1234u);
        EXPECT_EQ(files_of(path), before);
        EXPECT_EQ(nuv_nvl_foreign(found_place(path).get()), 1);
    }
    // Damaged or sound, a delta file is one; so is nothing at all.
    scratch_dir dir;
    const std::string path = dir.file("d.nvl");
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{'N', 'V'}}) {
        ASSERT_TRUE(write_file(path, bytes));
        EXPECT_EQ(nuv_nvl_foreign(found_place(path).get()), 0);
    }
    ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
    EXPECT_EQ(nuv_nvl_foreign(found_place(path).get()), 0);
    EXPECT_EQ(nuv_nvl_foreign(found_place(dir.file("missing")).get()), 0);
}

// While a save runs, another user who may write the directory swaps the
// delta's name for a link to a file only root may read. Swapped once the
// save holds its temporary (as it takes the lock of its backup's copy), the
// save, or the recovery of a damaged file, goes on from the file it opened:
// the bytes it keeps aside are that file's, and the link is replaced.
// Swapped between its open and its hold (as it takes its first lock), the
// save finds the name changed and opens it again, which it refuses for a
// link. Either way no file there holds a byte of the other.
TEST(NvlSaveFaults, ANameSwappedDuringASaveIsNeverRead) {
    const struct {
        const char* name;
        int swap_at_lock;
        bool damaged;
        nuv_v1_status status;
    } cases[] = {
        {"a save, swapped once it holds its temporary", 2, false, NUV_V1_OK},
        {"a recovery, swapped once it holds its temporary", 2, true, NUV_V1_OK},
        {"a save, swapped before it holds its temporary", 1, false, NUV_V1_IO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("d.nvl"), vault = dir.file("vault"), secret = vault + "/secret";
        ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
        const std::string words = "root's own words, for root alone";
        const std::vector<uint8_t> secret_bytes(words.begin(), words.end());
        ASSERT_TRUE(write_file(secret, secret_bytes));
        ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
        ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
        std::vector<uint8_t> opened = read_file(path);
        if (c.damaged) opened.resize(50);
        ASSERT_TRUE(write_file(path, opened));

        bool swapped = false;
        on_lock(c.swap_at_lock, [&] {
            const std::string swap = dir.file("swap");
            swapped = symlink(secret.c_str(), swap.c_str()) == 0 && rename(swap.c_str(), path.c_str()) == 0;
        });
        std::vector<uint8_t> out(64);
        uint64_t steps = 0;
        nuv_nvl_recovery how = NUV_NVL_FOUND_SOUND;
        nuv_nvl_save_ctl ctl = {};
        const nuv_v1_status st = c.damaged
                                     ? nuv_nvl_set_aside(found_place(path).get(), out.data(), out.size(), &steps,
                                                         &ctl, &how)
                                     : save(path, cells_of(64, 3), 3);
        fail_nothing();
        ASSERT_TRUE(swapped);
        EXPECT_EQ(st, c.status);
        if (c.status == NUV_V1_OK) {
            EXPECT_FALSE(is_link(path));
            EXPECT_EQ(steps_in(path, 64), c.damaged ? 1u : 3u);
            EXPECT_EQ(read_file(path + (c.damaged ? ".damaged" : ".prev")), opened);
        } else {
            EXPECT_TRUE(is_link(path));
        }
        for (const char* suffix : {".prev", ".damaged", ".tmp", ".prev.tmp"}) {
            if (!file_exists(path + suffix)) continue;
            const std::vector<uint8_t> bytes = read_file(path + suffix);
            EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret_bytes.begin(), secret_bytes.end()), bytes.end())
                << suffix;
        }
        EXPECT_EQ(read_file(secret), secret_bytes);
    }
}

// The backup is the program's own file. A link in its place, which another
// user who may write the directory can put there, is never read: a
// recovery then goes on from zero, and the delta it leads to stays apart.
TEST(NvlSaveFaults, ABackupThatIsALinkIsNeverRead) {
    scratch_dir dir;
    const std::string path = dir.file("d.nvl"), other = dir.file("other.nvl");
    ASSERT_EQ(save(other, cells_of(64, 9), 900), NUV_V1_OK);
    ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
    ASSERT_TRUE(write_file(path, {'N', 'V', 'L', '1', 7}));
    ASSERT_EQ(symlink(other.c_str(), (path + ".prev").c_str()), 0);

    std::vector<uint8_t> out(64, 0xee);
    uint64_t steps = 1234;
    EXPECT_EQ(nuv_nvl_load_backup(found_place(path).get(), out.data(), out.size(), &steps), NUV_V1_IO_ERROR);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(steps, 0u);
    nuv_nvl_recovery how = NUV_NVL_FOUND_SOUND;
    nuv_nvl_save_ctl ctl = {};
    EXPECT_EQ(nuv_nvl_set_aside(found_place(path).get(), out.data(), out.size(), &steps, &ctl, &how), NUV_V1_OK);
    EXPECT_EQ(how, NUV_NVL_FROM_ZERO);
    EXPECT_EQ(steps_in(path, 64), 0u);
    EXPECT_EQ(steps_in(other, 64), 900u);
}

// The names a save keeps old files at take them by a move over whatever
// stands there: a link at ".prev" or ".damaged" is replaced by the kept
// file, its target untouched. A FIFO or a directory there is never
// replaced: the save stops, says so, and changes nothing.
TEST(NvlSaveFaults, KeptFilesReplaceALinkButNoFifoOrDirectory) {
    alarm(20);   // a hang ends the test instead of the run
    for (const char* keep : {".prev", ".damaged"}) {
        for (const std::string kind : {"link", "fifo", "dir"}) {
            SCOPED_TRACE(std::string(keep) + " as " + kind);
            scratch_dir dir;
            const std::string path = dir.file("d.nvl"), at = path + keep, elsewhere = dir.file("elsewhere");
            ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
            const bool damaged = std::string(keep) == ".damaged";
            if (damaged) {
                ASSERT_TRUE(write_file(path, {'N', 'V', 'L', '1', 7}));
            }
            const std::vector<uint8_t> target = read_file(path), theirs = {'t', 'h', 'e', 'i', 'r', 's'};
            ASSERT_TRUE(write_file(elsewhere, theirs));
            remove(at.c_str());
            const int made = kind == "link"   ? symlink(elsewhere.c_str(), at.c_str())
                             : kind == "fifo" ? mkfifo(at.c_str(), 0644)
                                              : mkdir(at.c_str(), 0755);
            ASSERT_EQ(made, 0);

            nuv_nvl_save_ctl ctl = {};
            ctl.who = "learn";
            testing::internal::CaptureStderr();
            const nuv_v1_status st = save(path, cells_of(64, 2), 2, &ctl);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(read_file(elsewhere), theirs);
            if (kind == "link") {
                EXPECT_EQ(st, NUV_V1_OK);
                EXPECT_FALSE(is_link(at));
                EXPECT_EQ(read_file(at), target);
                EXPECT_EQ(steps_in(path, 64), 2u);
            } else {
                EXPECT_EQ(st, NUV_V1_IO_ERROR);
                EXPECT_EQ(said, "nuv: learn: will not replace '" + at + "': it is no regular file; move it away\n");
                EXPECT_EQ(read_file(path), target);
                EXPECT_FALSE(file_exists(path + ".tmp"));
                EXPECT_FALSE(file_exists(path + ".prev.tmp"));
            }
        }
    }
    alarm(0);
}

// A target this user cannot read is no empty one: the save fails and
// replaces nothing. Run as another user, since permissions do not hold for
// root.
TEST(NvlSaveFaults, AnUnreadableTargetFailsTheSave) {
    scratch_dir dir;
    const std::string path = dir.file("d.nvl");
    ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
    ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const auto before = files_of(path);
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    const std::vector<uint8_t> cells = cells_of(64, 3);
    int got = run_as_nobody([&] { return static_cast<int>(save(path, cells, 3)); });
    if (got == -2) got = save(path, cells, 3);   // not root: the mode holds for this user
    EXPECT_EQ(got, NUV_V1_IO_ERROR);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(files_of(path), before);
}

// A temporary with a second name is someone else's file too: the save
// refuses it and touches neither it nor anything else.
TEST(NvlSaveFaults, ATemporaryWithAnotherLinkIsRefused) {
    for (const char* temporary : {".tmp", ".prev.tmp", ".pages.prune.tmp"}) {
        SCOPED_TRACE(temporary);
        scratch_dir dir;
        const std::string path = dir.file("d.nvl");
        const std::vector<uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
        ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
        ASSERT_TRUE(write_file(path + ".pages", std::vector<uint8_t>(1000, 9)));
        ASSERT_TRUE(write_file(dir.file("other"), theirs));
        ASSERT_EQ(link(dir.file("other").c_str(), (path + temporary).c_str()), 0);
        const auto before = files_of(path);
        const std::vector<uint8_t> pages = read_file(path + ".pages");

        if (std::string(temporary) == ".pages.prune.tmp") {
            EXPECT_EQ(nuv_nvl_pages_prune((path + ".pages").c_str(), 10), NUV_V1_IO_ERROR);
        } else {
            EXPECT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_IO_ERROR);
        }
        EXPECT_EQ(read_file(dir.file("other")), theirs);
        EXPECT_EQ(files_of(path), before);
        EXPECT_EQ(read_file(path + ".pages"), pages);
    }
}

// A temporary left behind by another user's killed save, which this user
// may not write, is replaced where the directory allows, and the save goes
// through.
TEST(NvlSaveFaults, AnotherUsersLeftoverTemporaryIsReplaced) {
    scratch_dir dir;
    const std::string path = dir.file("d.nvl");
    ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
    for (const char* temporary : {".tmp", ".prev.tmp"}) {
        ASSERT_TRUE(write_file(path + temporary, {1, 2, 3}));
        ASSERT_EQ(chmod((path + temporary).c_str(), 0644), 0);
    }
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const std::vector<uint8_t> cells = cells_of(64, 2);
    const int got = run_as_nobody([&] { return static_cast<int>(save(path, cells, 2)); });
    if (got == -2) GTEST_SKIP() << "another user's files need root";
    EXPECT_EQ(got, NUV_V1_OK);
    EXPECT_EQ(steps_in(path, 64), 2u);
    EXPECT_EQ(steps_in(path + ".prev", 64), 1u);
    EXPECT_FALSE(file_exists(path + ".tmp"));
    EXPECT_FALSE(file_exists(path + ".prev.tmp"));
}

// A delta path that is a symbolic link is saved to the file it leads to,
// with the temporaries and the backup beside that file, so that every
// spelling of one delta shares one lock and one backup.
TEST(NvlSaveFaults, ALinkedDeltaIsSavedWhereTheLinkLeads) {
    struct Case {
        const char* name;
        std::string link_text;   // "%" stands for the scratch directory
    } cases[] = {
        {"relative", "store/real.nvl"},
        {"absolute", "%/store/real.nvl"},
        {"through a second link", "hop.nvl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        ASSERT_EQ(mkdir(dir.file("store").c_str(), 0755), 0);
        std::string text = c.link_text;
        if (text[0] == '%') text = dir.path + text.substr(1);
        ASSERT_EQ(symlink("store/real.nvl", dir.file("hop.nvl").c_str()), 0);
        ASSERT_EQ(symlink(text.c_str(), dir.file("d.nvl").c_str()), 0);
        const std::string real = dir.file("store/real.nvl");

        // The first save makes the file the dangling link leads to.
        nuv_nvl_save_ctl ctl = {};
        ASSERT_EQ(save(dir.file("d.nvl"), cells_of(64, 1), 1, &ctl), NUV_V1_OK);
        EXPECT_EQ(std::string(ctl.name).substr(std::string(ctl.name).size() - 15), "/store/real.nvl");
        ASSERT_EQ(save(real, cells_of(64, 2), 2), NUV_V1_OK);
        ASSERT_EQ(save(dir.file("d.nvl"), cells_of(64, 3), 3), NUV_V1_OK);
        EXPECT_TRUE(is_link(dir.file("d.nvl")));
        EXPECT_EQ(steps_in(dir.file("d.nvl"), 64), 3u);
        EXPECT_EQ(steps_in(real + ".prev", 64), 2u);
        for (const char* stray : {"d.nvl.prev", "d.nvl.tmp", "d.nvl.prev.tmp", "store/real.nvl.tmp"})
            EXPECT_FALSE(file_exists(dir.file(stray))) << stray;
    }
    // Links that lead round in a circle lead nowhere.
    scratch_dir dir;
    ASSERT_EQ(symlink("b.nvl", dir.file("a.nvl").c_str()), 0);
    ASSERT_EQ(symlink("a.nvl", dir.file("b.nvl").c_str()), 0);
    EXPECT_EQ(save(dir.file("a.nvl"), cells_of(64, 1), 1), NUV_V1_IO_ERROR);
    EXPECT_TRUE(is_link(dir.file("a.nvl")));
}

// A saver with nothing new to give leaves a file that another process saved
// since it last had the file; the file as it had it, or none, it replaces.
TEST(NvlSaveFaults, NothingNewLeavesANewerFile) {
    struct Case {
        const char* name;
        bool file_now;     // a file is there at the save
        bool base_known;   // the saver had a file at its start
        uint64_t base_steps;
        bool left;
    } cases[] = {
        {"another process saved since", true, true, 1, true},
        {"another process made the file", true, false, 0, true},
        {"the file as the saver had it", true, true, 2, false},
        {"no file now", false, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("d.nvl");
        if (c.file_now) {
            ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
        }
        const auto before = files_of(path);
        nuv_nvl_save_ctl ctl = {};
        ctl.unless_moved = 1;
        ctl.base = {c.base_known, c.base_steps, nuv_nvl_checksum(cells_of(64, 2).data(), 64)};
        EXPECT_EQ(save(path, cells_of(64, 5), 5, &ctl), NUV_V1_OK);
        EXPECT_EQ(ctl.left, c.left ? 1 : 0);
        if (c.left) {
            EXPECT_EQ(files_of(path), before);
        } else {
            EXPECT_EQ(steps_in(path, 64), 5u);
        }
    }
}

// Recovery from a damaged file puts the state gone on from at the name in
// the same held step: the name never stands empty, and keeps what it had
// when another process mended it first.
TEST(NvlSaveFaults, RecoveryPutsTheStateGoneOnFromAtTheName) {
    enum Backup { good, missing, damaged };
    const struct {
        Backup backup;
        const char* name;
    } backups[] = {{good, "a good backup"}, {missing, "no backup"}, {damaged, "a damaged backup"}};
    for (const auto& [backup, backup_name] : backups) {
        SCOPED_TRACE(backup_name);
        scratch_dir dir;
        const std::string path = dir.file("d.nvl");
        ASSERT_EQ(save(path, cells_of(64, 1), 500), NUV_V1_OK);
        ASSERT_EQ(save(path, cells_of(64, 2), 700), NUV_V1_OK);
        std::vector<uint8_t> bytes = read_file(path);
        bytes.resize(50);
        ASSERT_TRUE(write_file(path, bytes));
        if (backup == missing) {
            ASSERT_EQ(unlink((path + ".prev").c_str()), 0);
        }
        if (backup == damaged) {
            ASSERT_TRUE(write_file(path + ".prev", bytes));
        }
        const std::vector<uint8_t> prev_before = file_exists(path + ".prev") ? read_file(path + ".prev")
                                                                              : std::vector<uint8_t>();

        std::vector<uint8_t> out(64, 0xee);
        uint64_t steps = 1234;
        nuv_nvl_recovery how = NUV_NVL_FOUND_SOUND;
        nuv_nvl_save_ctl ctl = {};
        EXPECT_EQ(nuv_nvl_set_aside(found_place(path).get(), out.data(), out.size(), &steps, &ctl, &how), NUV_V1_OK);
        EXPECT_EQ(how, backup == good ? NUV_NVL_FROM_BACKUP : NUV_NVL_FROM_ZERO);
        EXPECT_EQ(steps, backup == good ? 500u : 0u);
        EXPECT_EQ(out, backup == good ? cells_of(64, 1) : std::vector<uint8_t>(64, 0));
        EXPECT_EQ(steps_in(path, 64), steps);
        EXPECT_EQ(read_file(path + ".damaged"), bytes);
        if (backup != missing) {
            EXPECT_EQ(read_file(path + ".prev"), prev_before);
        }
        EXPECT_FALSE(file_exists(path + ".tmp"));

        // Mended meanwhile: the file is read as it now is and nothing moves.
        const auto mended = files_of(path);
        EXPECT_EQ(nuv_nvl_set_aside(found_place(path).get(), out.data(), out.size(), &steps, &ctl, &how), NUV_V1_OK);
        EXPECT_EQ(how, NUV_NVL_FOUND_SOUND);
        EXPECT_EQ(files_of(path), mended);
    }
}

// On a file system that cannot lock, whether another process holds a
// temporary cannot be told: no temporary is taken, a leftover or another
// save's is left alone, and the save fails, saying why, with every file as
// it was.
TEST(NvlSaveFaults, ALockTheFileSystemRefusesIsNeverTaken) {
    for (bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "a temporary is there" : "no temporary");
        scratch_dir dir;
        const std::string path = dir.file("d.nvl"), state = dir.file("s.nvst");
        ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
        ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
        ASSERT_TRUE(write_file(path + ".pages", std::vector<uint8_t>(1000, 9)));
        nuv_state_record rec = {};
        ASSERT_EQ(nuv_state_write(state.c_str(), &rec), NUV_V1_OK);
        if (leftover) {
            for (const char* temporary : {".tmp", ".prev.tmp", ".pages.prune.tmp"})
                ASSERT_TRUE(write_file(path + temporary, {1, 2, 3}));
            ASSERT_TRUE(write_file(state + ".tmp", {1, 2, 3}));
        }
        const auto before = files_of(path);
        const std::vector<uint8_t> pages = read_file(path + ".pages"), state_bytes = read_file(state);

        nuv_nvl_save_ctl ctl = {};
        ctl.who = "learn";
        fail_every_lock(true);
        testing::internal::CaptureStderr();
        const nuv_v1_status saved = save(path, cells_of(64, 3), 3, &ctl);
        const std::string said = testing::internal::GetCapturedStderr();
        const nuv_v1_status pruned = nuv_nvl_pages_prune((path + ".pages").c_str(), 10);
        rec.block_count = 7;
        const nuv_v1_status written = nuv_state_write(state.c_str(), &rec);
        fail_nothing();

        EXPECT_EQ(saved, NUV_V1_IO_ERROR);
        EXPECT_EQ(said, "nuv: learn: cannot hold '" + path + ".tmp': its file system refused the lock\n");
        EXPECT_EQ(pruned, NUV_V1_IO_ERROR);
        EXPECT_EQ(written, NUV_V1_IO_ERROR);
        EXPECT_EQ(files_of(path), before);
        EXPECT_EQ(read_file(path + ".pages"), pages);
        EXPECT_EQ(read_file(state), state_bytes);
        EXPECT_EQ(file_exists(state + ".tmp"), leftover);
    }
}

// A replacement grants what the file it replaces granted, and its backup
// too; a first file gets what a new file gets under the umask. Access a
// user narrowed is never widened by a save, a trim or an ingest. The same
// holds where no file can be made without a name, and the temporaries are
// then made under their names.
TEST(NvlSaveFaults, ReplacementsKeepPermissionBits) {
    const mode_t old_umask = umask(022);
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "made without a name" : "made under their names");
        fail_unnamed_files(!unnamed);
        for (mode_t mode : {0600, 0640, 0444, 0604, 0660, 0666}) {
            SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
            scratch_dir dir;
            const std::string path = dir.file("d.nvl"), pages = path + ".pages", state = dir.file("s.nvst");
            ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
            ASSERT_EQ(save(path, cells_of(64, 2), 2), NUV_V1_OK);
            EXPECT_EQ(mode_of(path), mode);
            EXPECT_EQ(mode_of(path + ".prev"), mode);

            // A damaged file kept aside keeps its bits, and so does the file
            // that replaces it.
            std::vector<uint8_t> bytes = read_file(path);
            bytes.resize(40);
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
            ASSERT_TRUE(write_file(path, bytes));
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
            ASSERT_EQ(save(path, cells_of(64, 3), 3), NUV_V1_OK);
            EXPECT_EQ(mode_of(path), mode);
            EXPECT_EQ(mode_of(path + ".damaged"), mode);

            ASSERT_TRUE(write_file(pages, std::vector<uint8_t>(1000, 9)));
            ASSERT_EQ(chmod(pages.c_str(), mode), 0);
            ASSERT_EQ(nuv_nvl_pages_prune(pages.c_str(), 10), NUV_V1_OK);
            EXPECT_EQ(mode_of(pages), mode);

            nuv_state_record rec = {};
            ASSERT_EQ(nuv_state_write(state.c_str(), &rec), NUV_V1_OK);
            ASSERT_EQ(chmod(state.c_str(), mode), 0);
            ASSERT_EQ(nuv_state_write(state.c_str(), &rec), NUV_V1_OK);
            EXPECT_EQ(mode_of(state), mode);
            for (const char* suffix : {".tmp", ".prev.tmp", ".pages.prune.tmp"})
                EXPECT_FALSE(file_exists(path + suffix)) << suffix;
        }
        // First files take the umask: deltas, state files and pages files.
        umask(027);
        scratch_dir dir;
        ASSERT_EQ(save(dir.file("d.nvl"), cells_of(64, 1), 1), NUV_V1_OK);
        EXPECT_EQ(mode_of(dir.file("d.nvl")), 0640u);
        nuv_state_record rec = {};
        ASSERT_EQ(nuv_state_write(dir.file("s.nvst").c_str(), &rec), NUV_V1_OK);
        EXPECT_EQ(mode_of(dir.file("s.nvst")), 0640u);
        const std::vector<uint8_t> src = cells_of(64, 5);
        ASSERT_EQ(nuv_nvl_pages_append(dir.file("p.pages").c_str(), src.data(), src.size(), 1, 100), NUV_V1_OK);
        EXPECT_EQ(mode_of(dir.file("p.pages")), 0640u);
        EXPECT_EQ(read_file(dir.file("p.pages")).size(), 100u);
        umask(022);
    }
    fail_nothing();
    umask(old_umask);
}

// A link in a directory that a user other than the one following it may
// write is followed only when it belongs to that user or to root: anyone
// else may have planted it to lead the user's writes into the user's own
// files. Where only the user may write the directory, links are followed
// as before. (The test runs as root, so "the user's own" is root's.)
TEST(NvlSaveFaults, LinksPlantedInSharedDirectoriesAreNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "links of two users need root";
    const uid_t other = 65534;
    struct Case {
        const char* name;
        mode_t dir_mode;
        uid_t dir_owner;
        uid_t link_owner;
        bool followed;
    } cases[] = {
        {"another user's link where everyone may write (sticky)", 01777, 0, other, false},
        {"the user's own link there", 01777, 0, 0, true},
        {"the directory owner's link there", 01777, other, other, false},
        {"another user's link where everyone may write", 0777, 0, other, false},
        {"another user's link where the group may write", 0770, 0, other, false},
        {"another user's link in that user's own directory", 0755, other, other, false},
        {"the user's own link in another user's directory", 0755, other, 0, true},
        {"another user's link where only the user may write", 0755, 0, other, true},
        {"another user's link where only the user may write (sticky)", 01755, 0, other, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string shared = dir.file("shared"), notes = dir.file("notes"), data = dir.file("data");
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(save(notes, cells_of(64, 7), 7), NUV_V1_OK);
        const std::vector<uint8_t> notes_bytes = read_file(notes);
        ASSERT_TRUE(write_file(data, {'d', 'a', 't', 'a'}));
        const std::string link = shared + "/m.nvl", pages_link = shared + "/m.nvl.pages";
        ASSERT_EQ(symlink(notes.c_str(), link.c_str()), 0);
        ASSERT_EQ(symlink(data.c_str(), pages_link.c_str()), 0);
        for (const std::string& l : {link, pages_link}) ASSERT_EQ(lchown(l.c_str(), c.link_owner, c.link_owner), 0);
        ASSERT_EQ(chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.dir_mode), 0);

        char out[NUV_PATH_BYTES];
        int planted = -1;
        EXPECT_EQ(nuv_plat_final_name(link.c_str(), out, sizeof out, &planted),
                  c.followed ? NUV_V1_OK : NUV_V1_IO_ERROR);
        EXPECT_EQ(planted, c.followed ? 0 : 1);
        EXPECT_EQ(std::string(out), c.followed ? notes : link);

        nuv_nvl_save_ctl ctl = {};
        ctl.who = "learn";
        testing::internal::CaptureStderr();
        const nuv_v1_status saved = save(link, cells_of(64, 1), 1, &ctl);
        // A pages file is found, as a command finds it at its start, before it is held.
        const found_place pages(pages_link);
        nuv_v1_status appended = pages.status;
        if (pages.status == NUV_V1_OK) {
            nuv_nvl_pages_hold hold;
            appended = nuv_nvl_pages_take(pages.get(), nullptr, nullptr, nullptr, "learn", &hold);
            if (appended == NUV_V1_OK) appended = nuv_nvl_pages_append_held(&hold, "learn", "abc", 3, 0, 100);
            nuv_nvl_pages_release(&hold);
        }
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.followed) {
            EXPECT_EQ(saved, NUV_V1_OK);
            EXPECT_EQ(appended, NUV_V1_OK);
            EXPECT_EQ(steps_in(notes, 64), 1u);
            EXPECT_EQ(read_file(notes + ".prev"), notes_bytes);
            EXPECT_EQ(read_file(data).size(), 104u);
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(saved, NUV_V1_IO_ERROR);
            EXPECT_EQ(pages.status, NUV_V1_IO_ERROR);
            EXPECT_EQ(pages.why.why, NUV_NVL_PLANTED);
            EXPECT_EQ(read_file(notes), notes_bytes);
            EXPECT_FALSE(file_exists(notes + ".prev"));
            EXPECT_EQ(read_file(data), std::vector<uint8_t>({'d', 'a', 't', 'a'}));
            EXPECT_EQ(said, "nuv: learn: will not follow '" + link +
                                "', a link that another user made in a shared directory\n");
            EXPECT_EQ(found_place(link).why.why, NUV_NVL_PLANTED);
        }
        EXPECT_TRUE(is_link(link));
        for (const char* stray : {".tmp", ".prev", ".prev.tmp", ".damaged"}) EXPECT_FALSE(file_exists(link + stray)) << stray;
        for (const char* stray : {".tmp", ".prev.tmp", ".damaged"}) EXPECT_FALSE(file_exists(notes + stray)) << stray;
        ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
    }
}

// Cells go to no file that users may read who may not read the file they
// came from: where another file took the name, and lets more users read
// it, or the name stands empty where a first file would, the new file takes
// the grants of the cells' origin instead, and the save says so; a file as
// narrow, or the origin itself as its owner set it since, gives its own.
// Its backup keeps the replaced file's own grants, as it holds that file's
// bytes.
TEST(NvlSaveFaults, CellsAreNeverSavedWiderThanTheirOrigin) {
    if (geteuid() != 0) GTEST_SKIP() << "files of two users need root";
    const uid_t ann = 64001, ben = 64002;
    const mode_t old_umask = umask(022);
    enum standing { ANOTHER_FILE, THE_ORIGIN, NO_FILE };
    const std::string another = "another file took its place, which users may read who may not read that one\n";
    const std::string gone = "its file is gone, and a new file there would let users read it who may not read that "
                             "one\n";
    struct Row {
        const char* name;
        standing at_name;
        uid_t owner;   // of what stands at the name, set to mode
        mode_t mode;
        bool known;    // the cells' origin is known
        bool kept_origin;
    } rows[] = {
        {"another file that everyone may read", ANOTHER_FILE, ann, 0666, true, true},
        {"another user's file, as narrow", ANOTHER_FILE, ben, 0600, true, true},
        {"another file of the origin's owner, narrower", ANOTHER_FILE, ann, 0400, true, false},
        {"the origin, its owner widening it", THE_ORIGIN, ann, 0644, true, false},
        {"no file, where a first file reads wider", NO_FILE, 0, 0644, true, true},
        {"no origin known", ANOTHER_FILE, ben, 0666, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const std::string path = dir.file("d.nvl");
        ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
        ASSERT_EQ(chown(path.c_str(), ann, ann), 0);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        nuv_nvl_origin origin = {};
        std::vector<uint8_t> loaded(64);
        ASSERT_EQ(nuv_nvl_load_with(path.c_str(), loaded.data(), loaded.size(), nullptr, &origin), NUV_V1_OK);
        origin.known = row.known;
        if (row.at_name != THE_ORIGIN) {
            ASSERT_EQ(rename(path.c_str(), dir.file("aside").c_str()), 0);
        }
        if (row.at_name == ANOTHER_FILE) {
            ASSERT_EQ(save(path, cells_of(64, 7), 7), NUV_V1_OK);
        }
        if (row.at_name != NO_FILE) {
            ASSERT_EQ(chown(path.c_str(), row.owner, row.owner), 0);
            ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        }
        nuv_nvl_save_ctl ctl = {};
        ctl.who = "learn";
        ctl.origin = &origin;
        testing::internal::CaptureStderr();
        EXPECT_EQ(save(path, cells_of(64, 2), 2, &ctl), NUV_V1_OK);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctl.kept_origin, row.kept_origin);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, row.kept_origin ? ann : row.owner);
        EXPECT_EQ(st.st_mode & 07777, row.kept_origin ? 0600u : row.mode);
        if (row.at_name != NO_FILE) {
            EXPECT_EQ(mode_of(path + ".prev"), row.mode);
        }
        const std::string saves = "nuv: learn: saves '" + path + "' with the grants of the file its cells came from: ";
        EXPECT_EQ(said, !row.kept_origin ? "" : saves + (row.at_name == NO_FILE ? gone : another));
        // The file saved is the cells' origin from now on.
        nuv_nvl_origin_saved(&origin, &ctl);
        nuv_nvl_save_ctl again = {};
        again.origin = &origin;
        EXPECT_EQ(save(path, cells_of(64, 3), 3, &again), NUV_V1_OK);
        EXPECT_FALSE(again.kept_origin);
    }
    umask(old_umask);
}

// Something put at the claim beside a leftover that a reader keeps locked
// is named by its own name, not the temporary's, and nothing moves.
TEST(NvlSaveFaults, AClaimInTheWayIsNamedByItsOwnName) {
    scratch_dir dir;
    const std::string path = dir.file("d.nvl");
    ASSERT_EQ(save(path, cells_of(64, 1), 1), NUV_V1_OK);
    ASSERT_TRUE(write_file(path + ".tmp", {1, 2, 3}));
    const int reader = open((path + ".tmp").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct flock l = {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(reader, F_OFD_SETLK, &l), 0);
    ASSERT_EQ(mkdir((path + ".tmp.claim").c_str(), 0755), 0);
    const auto before = files_of(path);
    nuv_nvl_save_ctl ctl = {};
    ctl.who = "chat";
    testing::internal::CaptureStderr();
    EXPECT_EQ(save(path, cells_of(64, 2), 2, &ctl), NUV_V1_IO_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nuv: chat: will not use '" + path + ".tmp.claim', which no save made: it is no regular file; move it "
              "away\n");
    close(reader);
    EXPECT_EQ(files_of(path), before);
}
