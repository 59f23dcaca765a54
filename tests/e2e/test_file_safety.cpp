// The files of a model as other people and programs meet them: one file
// named in two roles, links that another user planted in a shared
// directory, a file system that cannot lock, and the state file replaced
// whole while commands read it or an ingest fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "command_support.h"
#include "gguf_writer.h"
#include "nuv/nuv_state.h"
#include "test_fs.h"

namespace {

// The commands that read a state file, each as a user would end it.
struct command_run {
    const char* name;
    std::vector<std::string> args;   // after the state path
    const char* stdin_text;
};

const command_run COMMANDS[] = {
    {"chat", {"--max-tokens", "1"}, ""},
    {"learn", {"--seconds", "1", "--checkpoint-sec", "1"}, ""},
    {"serve", {}, "/exit\n"},
};

run_result run_command(const command_run& c, const std::string& state) {
    std::vector<std::string> args = {c.name, state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    return run_nuv(args, "", c.stdin_text);
}

// Rewrites the state file at path to name these model and delta files.
void name_in_state(const std::string& path, const std::string& model, const std::string& delta) {
    nuv_state_record rec;
    ASSERT_EQ(nuv_state_read(path.c_str(), &rec), NUV_V1_OK);
    nuv_state_copy_path(rec.model_path, model.c_str());
    nuv_state_copy_path(rec.delta_path, delta.c_str());
    ASSERT_EQ(nuv_state_write(path.c_str(), &rec), NUV_V1_OK);
}

}  // namespace

// A state file whose files play two roles is refused before anything is
// read or written: no save may move the model aside, append pages to it,
// or write another delta file's companions.
TEST(FileSafety, OneFileInTwoRolesIsRefused) {
    struct Case {
        const char* name;
        const char* model;   // names in the scratch directory
        const char* delta;
        const char* state;
        const char* reason;
    } cases[] = {
        {"the delta file is the model", "m.gguf", "m.gguf", "s.nvst", "the delta file is the model file"},
        {"the delta file is a link to the model", "m.gguf", "alias.nvl", "s.nvst",
         "the delta file is the model file"},
        {"the model is the delta's pages file", "d.nvl.pages", "d.nvl", "s.nvst",
         "the model file is one that saves of the delta file write"},
        {"the model is the delta's backup", "d.nvl.prev", "d.nvl", "s.nvst",
         "the model file is one that saves of the delta file write"},
        {"the model is the claim beside the delta's temporary", "d.nvl.tmp.claim", "d.nvl", "s.nvst",
         "the model file is one that saves of the delta file write"},
        {"the model is the claim beside the pages trim's temporary", "d.nvl.pages.prune.tmp.claim", "d.nvl", "s.nvst",
         "the model file is one that saves of the delta file write"},
        {"the state file is the delta's backup", "m.gguf", "d.nvl", "d.nvl.prev",
         "the state file is one that saves of the delta file write"},
        {"the delta is another delta's pages file", "m.gguf", "t.nvl.pages", "s.nvst",
         "the delta file is named as another delta file's companion"},
    };
    for (const command_run& cmd : COMMANDS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(cmd.name) + ": " + c.name);
            scratch_dir dir;
            const std::vector<uint8_t> model = read_file(example_model());
            ingested in = ingest_into(dir, put_file(dir, c.model, model));
            ASSERT_EQ(symlink(dir.file("m.gguf").c_str(), dir.file("alias.nvl").c_str()), 0);
            const std::string state = dir.file(c.state);
            if (state != in.state) {
                ASSERT_EQ(rename(in.state.c_str(), state.c_str()), 0);
            }
            name_in_state(state, dir.file(c.model), dir.file(c.delta));
            const std::vector<uint8_t> delta = read_file(in.delta);

            run_result r = run_command(cmd, state);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("nuv: ") + cmd.name + ": refused state file '" + state + "': " + c.reason +
                                 " rc=1\n");
            EXPECT_EQ(read_file(dir.file(c.model)), model);
            EXPECT_EQ(read_file(in.delta), delta);
            for (const char* stray : {".tmp", ".prev.tmp", ".damaged", ".pages"}) {
                const std::string name = dir.file(c.delta) + stray;
                EXPECT_TRUE(name == dir.file(c.model) || !file_exists(name)) << stray;
            }
        }
    }
}

// Ingest refuses, with status 1 and nothing touched, a delta or state file
// named as another delta file's companion, and a model file that is the
// state file's own temporary.
TEST(FileSafety, IngestRefusesNamesOfAnotherFilesCompanions) {
    struct Case {
        const char* name;
        const char* model;
        const char* state;
        const char* delta;
        const char* reason;
    } cases[] = {
        {"a delta named as a pages file", "m.gguf", "t.nvst", "d.nvl.pages",
         "the delta file is named as another delta file's companion"},
        {"a delta named as a temporary, in capitals", "m.gguf", "t.nvst", "d.nvl.TMP",
         "the delta file is named as another delta file's companion"},
        {"a state file named as a backup", "m.gguf", "s.nvst.prev", "t.nvl",
         "the state file is named as a delta file's companion"},
        {"a model at the state file's temporary", "s.nvst.tmp", "s.nvst", "t.nvl",
         "the model file is the state file's temporary"},
        {"a model at the claim beside the state file's temporary", "s.nvst.tmp.claim", "s.nvst", "t.nvl",
         "the model file is the state file's temporary"},
        {"a delta named as a claim", "m.gguf", "t.nvst", "d.nvl.tmp.claim",
         "the delta file is named as another delta file's companion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::vector<uint8_t> model = read_file(example_model());
        put_file(dir, c.model, model);
        run_result r = run_nuv({"ingest", dir.file(c.model), "--out", dir.file(c.state), "--delta", dir.file(c.delta)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("nuv: ingest: ") + c.reason + " rc=1\n");
        EXPECT_EQ(read_file(dir.file(c.model)), model);
        EXPECT_FALSE(file_exists(dir.file(c.delta)));
        if (std::string(c.model) != c.state + std::string(".tmp")) {
            EXPECT_FALSE(file_exists(dir.file(c.state)));
        }
    }
}

// In a directory that another user may write (a sticky one that everyone
// may write, or a team's), a second user plants the delta's name or the
// pages file's name as a link to the victim's own files. The victim's
// commands refuse to follow them and say so: learn fails before it learns;
// chat and serve answer, read nothing through the link and learn nothing.
// The victim's files stay as they were.
TEST(FileSafety, LinksAnotherUserPlantedAreNotFollowed) {
    if (target_is_windows()) GTEST_SKIP() << "no other user under Wine";
    if (geteuid() != 0) GTEST_SKIP() << "two users' links need root";
    for (const mode_t shared_mode : {01777, 02770}) {
        for (const command_run& cmd : COMMANDS) {
            for (const char* planted : {".nvl", ".nvl.pages"}) {
                const bool pages = std::string(planted) == ".nvl.pages";
                if (pages && std::string(cmd.name) == "chat") continue;   // chat writes no pages
                SCOPED_TRACE(std::string(cmd.name) + " m" + planted + (shared_mode == 01777 ? " in /tmp" : " in a team's"));
                scratch_dir dir;
                const std::string shared = dir.file("shared"), notes = dir.file("notes");
                ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
                ASSERT_EQ(chmod(shared.c_str(), shared_mode), 0);
                ingested in = {shared + "/m.nvst", shared + "/m.nvl"};
                run_result made = run_nuv({"ingest", example_model(), "--out", in.state, "--delta", in.delta});
                ASSERT_EQ(made.status, 0) << made.err;
                const std::vector<uint8_t> note = {'m', 'y', ' ', 'n', 'o', 't', 'e', 's'};
                ASSERT_TRUE(write_file(notes, note));
                const std::string link = shared + "/m" + planted;
                remove(link.c_str());
                ASSERT_EQ(symlink(notes.c_str(), link.c_str()), 0);
                ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
                const std::vector<uint8_t> delta = pages ? read_file(in.delta) : std::vector<uint8_t>();

                run_result r = run_command(cmd, in.state);
                const std::string says = std::string("nuv: ") + cmd.name + ": ";
                const std::string refused =
                    says + "will not follow '" + link + "', a link that another user made in a shared directory";
                if (std::string(cmd.name) == "learn") {
                    EXPECT_EQ(r.status, 2);
                    EXPECT_EQ(r.out, "");
                    EXPECT_EQ(r.err, refused + "\n" + says + "cannot write " + (pages ? "pages" : "delta") +
                                         " file '" + link + "' rc=2\n");
                } else {
                    EXPECT_EQ(r.status, 0);
                    EXPECT_NE(r.out.find("steps=0"), std::string::npos) << r.out;
                    EXPECT_EQ(r.err, refused + "; this command reads nothing through it and learns nothing\n");
                }
                EXPECT_EQ(read_file(notes), note);
                if (pages) {
                    EXPECT_EQ(read_file(in.delta), delta);
                }
                for (const char* stray : {".tmp", ".prev", ".damaged"}) EXPECT_FALSE(file_exists(notes + stray));
            }
        }
    }
}

// An ingest that fails leaves the state file that was there before byte for
// byte, with no temporary beside it: the earlier state still works.
TEST(FileSafety, AFailedIngestLeavesTheEarlierStateFile) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    const std::vector<uint8_t> state = read_file(in.state);
    const std::string lost = dir.file("nosuchdir/d.nvl");
    run_result r = run_nuv({"ingest", example_model(), "--out", in.state, "--delta", lost});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nuv: ingest: cannot write '" + lost +
                         "': a directory on its path does not exist; create it, or name a file in a directory that "
                         "exists\nnuv: ingest: cannot save delta file '" + lost + "' rc=2\n");
    EXPECT_EQ(read_file(in.state), state);
    EXPECT_FALSE(file_exists(in.state + ".tmp"));
    EXPECT_EQ(run_nuv({"chat", in.state, "--max-tokens", "1"}).status, 0);
}

// Chats started while ingest writes the state file anew, over and over,
// find the old file or the new one, never a torn one.
TEST(FileSafety, ChatsNeverSeeATornStateFile) {
    scratch_dir dir;
    const std::string first = example_model(), second = put_file(dir, "m2.gguf", read_file(example_model()));
    ingested in = ingest_into(dir, first);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<bool> ingesting{true};
    std::mutex m;
    std::vector<std::string> failures;
    int chats = 0;
    std::thread writer([&] {
        for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
            run_result r = run_nuv({"ingest", i % 2 ? first : second, "--out", in.state, "--delta", in.delta});
            if (r.status != 0) {
                std::lock_guard<std::mutex> hold(m);
                failures.push_back("ingest: " + r.err);
            }
        }
        ingesting = false;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            while (ingesting) {
                run_result r = run_nuv({"chat", in.state, "--max-tokens", "1", "--idle-learn-after-sec", "0"});
                std::lock_guard<std::mutex> hold(m);
                chats++;
                if (r.status != 0) failures.push_back("chat: " + r.err);
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << chats << ", first: " << failures.front();
    EXPECT_GT(chats, 0);
}

// On a file system that cannot lock (every lock failing, as on a network
// file system without its lock service), concurrent chats never take a
// temporary on trust: each fails its save, says why, and the delta file and
// its backup stay as they were.
TEST(FileSafety, SavesWhoseLocksAreRefusedFailAndSaySo) {
    if (target_is_windows()) GTEST_SKIP() << "Windows holds its temporaries by sharing, not by locks";
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    put_file(dir, "m.nvl.prev", read_file(in.delta));
    const std::vector<uint8_t> delta = read_file(in.delta), backup = read_file(in.delta + ".prev");
    const std::string says = "nuv: chat: ";
    const std::string err = says + "cannot hold '" + in.delta + ".tmp': its file system refused the lock\n" + says +
                            "cannot save delta file '" + in.delta + "' rc=2; 1 learned step not saved\n";
    for (int round = 0; round < 8; round++) {
        std::vector<run_result> results(3);
        std::vector<std::thread> chats;
        for (run_result& result : results) {
            chats.emplace_back([&] {
                std::vector<std::string> argv = {"env"};
                for (const std::string& setting : no_locks_environment()) argv.push_back(setting);
                const std::vector<std::string> line = nuv_command_line({"chat", in.state, "--max-tokens", "1"});
                argv.insert(argv.end(), line.begin(), line.end());
                result = run_argv(argv);
            });
        }
        for (std::thread& t : chats) t.join();
        for (const run_result& r : results) {
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_EQ(r.err, err);
        }
        ASSERT_EQ(read_file(in.delta), delta) << "round " << round;
        ASSERT_EQ(read_file(in.delta + ".prev"), backup) << "round " << round;
        ASSERT_FALSE(file_exists(in.delta + ".tmp"));
    }
}

// A script never commits over the model it absorbed: neither at its name,
// through a link, nor at a name the save would move the model to.
TEST(FileSafety, AScriptNeverCommitsOverItsModel) {
    struct Case {
        const char* name;
        const char* model;
        const char* target;
        int status;
    } cases[] = {
        {"the model itself", "m.gguf", "m.gguf", 1},
        {"a link to the model", "m.gguf", "alias.nvl", 1},
        {"the model as the target's backup", "d.nvl.prev", "d.nvl", 1},
        {"the model as the target's temporary", "d.nvl.tmp", "d.nvl", 1},
        {"a file of its own", "m.gguf", "d.nvl", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::vector<uint8_t> model = read_file(example_model());
        put_file(dir, c.model, model);
        ASSERT_EQ(symlink(dir.file(c.model).c_str(), dir.file("alias.nvl").c_str()), 0);
        if (c.status == 1) {
            put_file(dir, "d.nvl", std::vector<uint8_t>(10, 1));   // a target to move aside
        }
        run_result r = run_script(dir, std::string("ABSORB_GGUF path=") + c.model + "\nLEARN_CYCLE mode=step\n" +
                                           "DELTA_COMMIT mode=persist target=" + c.target + "\n");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_file(dir.file(c.model)), model);
        if (c.status == 1) {
            EXPECT_EQ(r.err, std::string("nuv: DELTA_COMMIT failed line=3 target=") + c.target +
                                 " rc=1; its save would write the absorbed model file\n");
            EXPECT_EQ(r.out.find("opcode=DELTA_COMMIT"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(load_delta_file(dir.file(c.target)).status, NUV_V1_OK);
        }
    }
}
