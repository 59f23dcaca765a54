// A run works in the directories found when it started: a link that the
// maker of a state file swaps on the delta's path while a run learns, or
// again and again while chats run, leads no save into the private files of
// the user who runs it, nor root's; and a link of the runner's own cannot
// lead another user's state file there either.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_proc.h"
#include "users_support.h"

namespace {

// The maker's home (theirs, 0755) with a directory x that everyone may
// write, a link L to it, and a state file that names L/p.nvl, whose delta
// file everyone may write too.
struct maker_files {
    std::string home, x, link, state, delta;
};

maker_files maker_with_link(const scratch_dir& dir, const user& maker) {
    maker_files m;
    m.home = dir.file("maker");
    m.x = m.home + "/x";
    m.link = m.home + "/L";
    EXPECT_EQ(mkdir(m.home.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(m.x.c_str(), 0777), 0);
    EXPECT_EQ(chmod(m.x.c_str(), 0777), 0);
    for (const std::string& d : {m.home, m.x}) EXPECT_EQ(chown(d.c_str(), maker.uid, maker.gid), 0);
    plant(m.link, m.x, maker);
    m.state = state_of(maker, m.home, m.link + "/p.nvl");
    m.delta = m.x + "/p.nvl";
    own_file(m.delta, maker, 0666, read_file(m.delta));
    return m;
}

// The maker turns the link to target in one move, as `ln -s` and `mv -T` do.
void swap_link(const maker_files& m, const std::string& target, const user& maker) {
    const std::string fresh = m.link + ".new";
    plant(fresh, target, maker);
    ASSERT_EQ(rename(fresh.c_str(), m.link.c_str()), 0);
}

// Where a run may not write: a private directory of the runner's, holding
// a delta file of theirs (root's own directory for root).
std::string victim_of(const scratch_dir& dir, const user& runner) {
    const std::string victim = private_dir(dir, "victim", runner);
    own_delta(victim + "/p.nvl", runner, 0600, 4242);
    return victim;
}

// Ben's link and state file, and the runner's private directory as it was.
struct swap_scene {
    scratch_dir dir;
    maker_files m;
    std::string victim;
    std::vector<kept_file> before;
    explicit swap_scene(const user& runner) {
        EXPECT_EQ(chmod(dir.path.c_str(), 0755), 0);
        m = maker_with_link(dir, BEN);
        victim = victim_of(dir, runner);
        before = contents_of(victim);
    }
};

const struct {
    const char* name;
    const user* runner;
} RUNNERS[] = {{"run by a user", &ANN}, {"run by root", &ROOT}};

}  // namespace

// The maker swaps the link to the runner's private directory once learn has
// made its first checkpoint: every later checkpoint and the final save
// still go where the run was judged to go, and the private files keep every
// byte, their owner and their mode.
TEST(BoundDirs, ALinkSwappedWhileLearnRunsMovesNoSave) {
    NUV_REQUIRE_OTHER_USERS();
    for (const auto& row : RUNNERS) {
        SCOPED_TRACE(row.name);
        const swap_scene s(*row.runner);
        const maker_files& m = s.m;
        const std::string out = s.dir.file("out"), err = s.dir.file("err");
        const pid_t pid = spawn_argv(as_user(*row.runner, learn_for(m.state, 4)), "", "/dev/null", out, err);
        ASSERT_GT(pid, 0);
        const bool started = wait_until(
            [&] { return text_of(read_file(out)).find("nuv:learn checkpoint ") != std::string::npos; }, 60000);
        swap_link(m, s.victim, BEN);
        const int status = wait_nuv(pid);
        if (status == 126 || status == 127) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_TRUE(started) << text_of(read_file(err));
        EXPECT_EQ(status, 0) << text_of(read_file(err));
        EXPECT_EQ(text_of(read_file(err)), "");
        EXPECT_EQ(contents_of(s.victim), s.before);
        // Every checkpoint's pages, and the final save's steps, are in x.
        const std::string said = text_of(read_file(out));
        EXPECT_EQ(read_file(m.x + "/p.nvl.pages").size(), count_of(said, "nuv:learn checkpoint ") * MIB);
        const size_t at = said.find("nuv:learn complete profile=hybrid physical_steps=");
        ASSERT_NE(at, std::string::npos) << said;
        EXPECT_EQ(load_delta_file(m.delta).steps, number(said.substr(at + 49, said.find(' ', at + 49) - at - 49)));
        expect_no_temporaries(m.delta);
    }
}

// The maker swaps the link back and forth while chats run one after
// another: each chat saves where it found the delta file at its start, or,
// found in the runner's private directory, reads nothing there and learns
// nothing. No save mixes the two, and the private files keep every byte,
// their owner and their mode.
TEST(BoundDirs, ALinkSwappedInALoopMixesNoTwoDirectories) {
    NUV_REQUIRE_OTHER_USERS();
    for (const auto& row : RUNNERS) {
        SCOPED_TRACE(row.name);
        const swap_scene s(*row.runner);
        const maker_files& m = s.m;
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done) {
                swap_link(m, s.victim, BEN);
                swap_link(m, m.x, BEN);
            }
        });
        int runs = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (runs < 5 || std::chrono::steady_clock::now() < end) {
            run_result r = run_argv(as_user(*row.runner, chat_args(m.state)));
            if (not_run(r)) break;
            EXPECT_EQ(r.status, 0) << r.err;
            runs++;
        }
        done = true;
        swapper.join();
        if (runs == 0) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(contents_of(s.victim), s.before);
        EXPECT_EQ(load_delta_file(m.delta).status, NUV_V1_OK);
        expect_no_temporaries(m.delta);
        expect_no_temporaries(s.victim + "/p.nvl");
    }
}

// In a directory that everyone may write and that is not sticky, the
// runner's own link at the name another user's state file gives leads into
// the runner's private directory, where that user may not write: learn is
// refused and chat reads nothing there, judged where the link leads.
TEST(BoundDirs, ALinkOfTheRunnersOwnLeadsNoOtherUsersStateFileIntoTheirFiles) {
    NUV_REQUIRE_OTHER_USERS();
    for (const auto& row : RUNNERS) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        const std::string shared = dir.file("shared"), home = dir.file("maker");
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), BEN.uid, BEN.gid), 0);
        const std::string mine = shared + "/mine.nvl";
        const std::string state = state_of(BEN, home, mine);
        ASSERT_EQ(remove(mine.c_str()), 0);
        const std::string victim = victim_of(dir, *row.runner);
        plant(mine, victim + "/p.nvl", *row.runner);
        const auto before = contents_of(victim);
        char resolved[4096];
        ASSERT_NE(realpath(victim.c_str(), resolved), nullptr);
        const std::string says = "will not use '" + mine + "': the state file '" + state + "' belongs to user " +
                                 std::to_string(BEN.uid) + ", who may not write '" + resolved + "', where it leads; ";
        run_result r = run_argv(as_user(*row.runner, learn_for(state, 1)));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "nuv: learn: " + says + "make a state file of your own with nuv ingest\n" +
                             "nuv: learn: cannot write delta file '" + mine + "' rc=2\n");
        r = run_argv(as_user(*row.runner, chat_args(state)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "nuv: chat: " + says + "this command reads nothing from it and learns nothing\n");
        EXPECT_NE(r.out.find(" learn_steps=0\n"), std::string::npos) << r.out;
        EXPECT_EQ(contents_of(victim), before);
        EXPECT_EQ(list_dir(shared), std::vector<std::string>({"mine.nvl"}));
    }
}
