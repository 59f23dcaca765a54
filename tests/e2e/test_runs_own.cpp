// What a run holds stays its own: a file another user puts at the delta's
// name while a run learns gets no learned cell; another user's state file
// replaces only what its maker could; a directory removed under a run is
// found again from its path, under every rule the start judged; and a link
// with a second name counts as planted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_proc.h"
#include "users_support.h"

namespace {

const struct {
    const char* name;
    const user* runner;
} RUNNERS[] = {{"run by a member", &ANN}, {"run by root", &ROOT}};

std::string user_words(const user& u) {
    return u.uid == 0 ? "0 (root)" : std::to_string(u.uid);
}

// A learn of the user's in the background, with its output in files.
struct background_learn {
    pid_t pid = -1;
    std::string out, err;
    background_learn(const scratch_dir& dir, const user& u, const std::string& state, int seconds)
        : out(dir.file("learn.out")), err(dir.file("learn.err")) {
        pid = spawn_argv(as_user(u, learn_for(state, seconds)), "", "/dev/null", out, err);
    }
    bool checkpointed(int count) const {
        return wait_until([&] { return count_of(text_of(read_file(out)), "nuv:learn checkpoint ") >= count; },
                          60000);
    }
    std::string said() const { return text_of(read_file(err)); }
};

bool stopped(pid_t pid) {
    const std::string stat = text_of(read_file("/proc/" + std::to_string(pid) + "/stat"));
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'T' || stat[paren + 2] == 't');
}

// True while the process holds a file inside dir open: it is in the middle
// of a save or a checkpoint there.
bool holds_a_file_in(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : list_dir(fds)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0) return true;
    }
    return false;
}

// Runs step while the process is stopped between two of its saves in dir,
// as another user would act at any moment a run is not saving.
void between_saves(pid_t pid, const std::string& dir, const std::function<void()>& step) {
    for (;;) {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return stopped(pid); }, 10000));
        if (!holds_a_file_in(pid, dir)) break;
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    step();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
}

void remove_tree(const std::string& path) {
    ASSERT_EQ(run_argv({"rm", "-rf", path}).status, 0);
}

}  // namespace

// A member who may write the team's directory but not read the runner's
// private delta moves it and its pages file aside once learn has made its
// first checkpoint, and puts a delta of their own there that everyone may
// read. The run goes on, saying so once, and every file the member may
// read afterwards holds the member's own bytes or none: the learned cells
// keep the grants of the file they came from.
TEST(RunsOwn, AFilePutAtTheDeltasNameGetsNoLearnedCell) {
    NUV_REQUIRE_OTHER_USERS();
    for (const auto& row : RUNNERS) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        const std::string team = dir.file("team"), delta = team + "/d.nvl";
        ASSERT_EQ(mkdir(team.c_str(), 02770), 0);
        ASSERT_EQ(chown(team.c_str(), ANN.uid, TEAM), 0);
        ASSERT_EQ(chmod(team.c_str(), 02770), 0);
        const std::string state = state_of(ANN, team, delta);
        own_delta(delta, ANN, 0600, 10);
        background_learn run(dir, *row.runner, state, 5);
        ASSERT_GT(run.pid, 0);
        const bool started = run.checkpointed(1);
        // The member's file takes the name in one move.
        const std::string theirs = team + "/theirs";
        const std::vector<uint8_t> planted = own_delta(theirs, BEN, 0666, 99);
        ASSERT_EQ(link(delta.c_str(), (team + "/moved").c_str()), 0);
        ASSERT_EQ(rename((delta + ".pages").c_str(), (team + "/moved.pages").c_str()), 0);
        ASSERT_EQ(rename(theirs.c_str(), delta.c_str()), 0);
        const int status = wait_nuv(run.pid);
        if (status == 126 || status == 127) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_TRUE(started) << run.said();
        EXPECT_EQ(status, 0) << run.said();
        EXPECT_EQ(run.said(), "nuv: learn: saves '" + delta +
                                  "' with the grants of the file its cells came from: another file took its place, "
                                  "which users may read who may not read that one\n");
        for (const kept_file& f : contents_of(team)) {
            if (f.name == "m.gguf" || f.name == "s.nvst") continue;   // no learned cell, and readable to all
            if (may(BEN, "-r", team + "/" + f.name)) {
                EXPECT_TRUE(f.bytes == planted || f.bytes.empty()) << f;
            }
        }
        EXPECT_EQ(look(delta), (access_of{ANN.uid, ANN.gid, 0600}));
        // A checkpoint after the move made the pages file anew, with the cells' grants.
        if (file_exists(delta + ".pages")) {
            EXPECT_EQ(look(delta + ".pages"), (access_of{ANN.uid, ANN.gid, 0600}));
        }
        EXPECT_EQ(load_delta_file(delta).status, NUV_V1_OK);
    }
}

// Another user's state file leads, through a link of its maker's among its
// directories, into a sticky directory where the runner keeps a backup of
// their own at the name a save would move the replaced file over, which
// the maker could never replace. Learn is refused, naming that file and its
// owner; chat reads nothing and learns nothing; the backup keeps every
// byte, its owner and its mode. Root is held to the same rule.
TEST(RunsOwn, AnotherUsersStateFileReplacesOnlyWhatItsMakerCould) {
    NUV_REQUIRE_OTHER_USERS();
    for (const auto& row : RUNNERS) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        const std::string sticky = dir.file("sticky"), home = dir.file("maker");
        ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
        ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), BEN.uid, BEN.gid), 0);
        plant(home + "/L", sticky, BEN);
        const std::string delta = home + "/L/st.nvl";
        const std::string state = state_of(BEN, home, delta);
        ASSERT_EQ(remove((sticky + "/st.nvl").c_str()), 0);
        own_delta(sticky + "/st.nvl.prev", *row.runner, 0600, 4242);
        const auto before = contents_of(sticky);
        const std::string says = "will not use '" + delta + "': the state file '" + state + "' belongs to user " +
                                 std::to_string(BEN.uid) + ", who may not replace '" + delta +
                                 ".prev', a file of user " + user_words(*row.runner) + " in a sticky directory; ";
        run_result r = run_argv(as_user(*row.runner, learn_for(state, 1)));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "nuv: learn: " + says + "make a state file of your own with nuv ingest\n" +
                             "nuv: learn: cannot write delta file '" + delta + "' rc=2\n");
        r = run_argv(as_user(*row.runner, chat_args(state)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "nuv: chat: " + says + "this command reads nothing from it and learns nothing\n");
        EXPECT_EQ(contents_of(sticky), before);
    }
}

// The owner removes the directory learn saves in, between two of its
// checkpoints, and makes it again: the next checkpoint finds it from the
// path and the learning is saved there. Where it is not made again, the
// save says that the directory was removed, and what to do.
TEST(RunsOwn, ADirectoryRemovedUnderLearnIsFoundAgain) {
    if (target_is_windows()) GTEST_SKIP() << "a process cannot be stopped from here under Wine";
    for (const bool made_again : {true, false}) {
        SCOPED_TRACE(made_again ? "made again" : "not made again");
        scratch_dir dir;
        const std::string proj = dir.file("proj"), delta = proj + "/d.nvl", model = dir.file("m.gguf");
        ASSERT_EQ(mkdir(proj.c_str(), 0755), 0);
        ASSERT_TRUE(write_file(model, read_file(example_model())));
        ASSERT_EQ(run_nuv({"ingest", model, "--out", dir.file("m.nvst"), "--delta", delta}).status, 0);
        background_learn run(dir, ROOT, dir.file("m.nvst"), 5);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(run.checkpointed(1)) << run.said();
        between_saves(run.pid, proj, [&] {
            remove_tree(proj);
            if (made_again) {
                ASSERT_EQ(mkdir(proj.c_str(), 0755), 0);
            }
        });
        const int status = wait_nuv(run.pid);
        const std::string out = text_of(read_file(run.out));
        if (made_again) {
            EXPECT_EQ(status, 0) << run.said();
            EXPECT_EQ(run.said(), "");
            const size_t at = out.find("nuv:learn complete profile=hybrid physical_steps=");
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_EQ(load_delta_file(delta).steps, number(out.substr(at + 49, out.find(' ', at + 49) - at - 49)));
        } else {
            EXPECT_EQ(status, 2);
            const std::string said = run.said();
            const std::string removed = "nuv: learn: cannot write '" + delta +
                                        "': the directory this command worked in was removed; create it again, or "
                                        "name a file in a directory that exists\nnuv: learn: cannot save delta file '" +
                                        delta + "' rc=2; ";
            EXPECT_EQ(said.rfind(removed, 0), 0u) << said;
            EXPECT_NE(said.find(" learned steps not saved\n"), std::string::npos) << said;
            EXPECT_FALSE(file_exists(proj));
        }
    }
}

// Serve started on a terminal while its delta's directory is missing learns
// in the background; once the directory is made, a checkpoint saves there.
TEST(RunsOwn, AServeStartedWithoutItsDirectorySavesThereOnceItIsMade) {
    if (target_is_windows()) GTEST_SKIP() << "under Wine a pseudo-terminal is no console";
    scratch_dir dir;
    const std::string sub = dir.file("sub"), delta = sub + "/d.nvl", model = dir.file("m.gguf");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(model, read_file(example_model())));
    ASSERT_EQ(run_nuv({"ingest", model, "--out", dir.file("m.nvst"), "--delta", delta}).status, 0);
    remove_tree(sub);
    pty_nuv p = start_nuv_on_pty({"serve", dir.file("m.nvst"), "--checkpoint-sec", "1"});
    ASSERT_GT(p.pid, 0);
    ASSERT_TRUE(pty_wait_for(p, "nuv> ", 1, 10000)) << p.out;
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const size_t made_at = p.out.size();
    const std::string checkpoint = "\nnuv:background-learn checkpoint ";
    EXPECT_TRUE(pty_wait_for(p, checkpoint, count_of(p.out, checkpoint) + 1, 10000)) << p.out;
    pty_type(p, "/exit\n");
    const int status = pty_finish(p, 10000);
    // A checkpoint made before the directory was may have failed, and said so.
    const bool failed = p.out.find("cannot save delta file") != std::string::npos;
    EXPECT_EQ(status, failed ? 2 : 0) << p.out;
    EXPECT_NE(p.out.find(checkpoint, made_at), std::string::npos) << p.out;
    const delta_file d = load_delta_file(delta);
    EXPECT_EQ(d.status, NUV_V1_OK);
    EXPECT_GT(d.steps, 0u);
}

// The maker of a state file removes the directory it names, which the run
// holds, between two checkpoints, and puts a link to the runner's private
// directory (root's own, for root) in its place. The run finds the path
// again, judges the maker again where it now leads, and saves nothing
// there: nothing in that directory changes.
TEST(RunsOwn, ADirectoryRemovedAndLinkedElsewhereChangesNothingThere) {
    NUV_REQUIRE_OTHER_USERS();
    for (const auto& row : RUNNERS) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        const std::string home = dir.file("maker"), x = home + "/x", delta = x + "/p.nvl";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(x.c_str(), 0777), 0);
        ASSERT_EQ(chmod(x.c_str(), 0777), 0);
        for (const std::string& d : {home, x}) ASSERT_EQ(chown(d.c_str(), BEN.uid, BEN.gid), 0);
        const std::string state = state_of(BEN, home, delta);
        own_file(delta, BEN, 0666, read_file(delta));
        const std::string victim = private_dir(dir, "victim", *row.runner);
        own_delta(victim + "/p.nvl", *row.runner, 0600, 4242);
        const auto before = contents_of(victim);
        char resolved[4096];
        ASSERT_NE(realpath(victim.c_str(), resolved), nullptr);
        background_learn run(dir, *row.runner, state, 5);
        ASSERT_GT(run.pid, 0);
        const bool started = run.checkpointed(1);
        if (started) {
            between_saves(run.pid, x, [&] {
                remove_tree(x);
                plant(x, victim, BEN);
            });
        }
        const int status = wait_nuv(run.pid);
        if (status == 126 || status == 127) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_TRUE(started) << run.said();
        EXPECT_EQ(status, 2);
        const std::string said = run.said();
        const std::string refused = "nuv: learn: will not use '" + delta + "': the state file '" + state +
                                    "' belongs to user " + std::to_string(BEN.uid) + ", who may not write '" +
                                    resolved + "', where it leads; make a state file of your own with nuv ingest\n" +
                                    "nuv: learn: cannot save delta file '" + delta + "' rc=2; ";
        EXPECT_EQ(said.rfind(refused, 0), 0u) << said;
        EXPECT_EQ(contents_of(victim), before);
    }
}

// Where the kernel lets anyone hard-link another user's file, a member
// links the runner's own link (to the runner's private delta) into the
// team's directory under the name the runner's team state file gives. A
// link with a second name counts as planted there, whoever owns it: learn
// is refused and the private delta, its backup and the team's directory
// are as they were.
TEST(RunsOwn, ALinkWithASecondNameCountsAsPlanted) {
    NUV_REQUIRE_OTHER_USERS();
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string home = dir.file("ann"), priv = home + "/priv", pub = home + "/pub", team = dir.file("team");
    for (const std::string& d : {home, priv, pub}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(chown(d.c_str(), ANN.uid, ANN.gid), 0);
    }
    ASSERT_EQ(chmod(priv.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(team.c_str(), 02770), 0);
    ASSERT_EQ(chown(team.c_str(), 0, TEAM), 0);
    ASSERT_EQ(chmod(team.c_str(), 02770), 0);
    own_delta(priv + "/model.nvl", ANN, 0600, 77);
    plant(pub + "/latest.nvl", priv + "/model.nvl", ANN);
    const std::string delta = team + "/d.nvl";
    const std::string state = state_of(ANN, home, delta);
    ASSERT_EQ(remove(delta.c_str()), 0);
    ASSERT_EQ(link((pub + "/latest.nvl").c_str(), delta.c_str()), 0);
    const auto before = contents_of(priv);
    run_result r = run_argv(as_user(ANN, learn_for(state, 1)));
    if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, not_followed("learn", delta) + "\nnuv: learn: cannot write delta file '" + delta + "' rc=2\n");
    EXPECT_EQ(contents_of(priv), before);
    EXPECT_EQ(list_dir(team), std::vector<std::string>({"d.nvl"}));
}
