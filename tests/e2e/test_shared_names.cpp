// Names that another user controls: a state file another member linked or
// made leads no command where its maker could not write; first files have
// what a plain create gives them in their directory; a name that a save or
// trim will remove or replace, held by another user or standing in its way,
// is found before anything is learned; no learned byte goes into a pages
// file that someone who may not read the delta file can read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_proc.h"
#include "users_support.h"

namespace {

// The system's own account, whose group the user database knows it by.
const user DAEMON = {"daemon", 1, 1, {}};

}  // namespace

// Ben links the team's state file name to Ann's own state file, which names
// her private delta file by its full path. None of Ann's commands reads
// through his link: each is refused, and her private files stay as they were.
TEST(SharedNames, AStateFileLinkAnotherMemberMadeIsNotRead) {
    NUV_REQUIRE_OTHER_USERS();
    scratch_dir dir;
    const home_files team = set_up(dir, ANN.uid, TEAM, 0660, 02770);
    const std::string own = private_dir(dir, "ann", ANN);
    const std::string own_state = state_of(ANN, team.home, own + "/p.nvl");
    ASSERT_EQ(rename(own_state.c_str(), (own + "/p.nvst").c_str()), 0);
    ASSERT_EQ(chown((own + "/p.nvl").c_str(), ANN.uid, ANN.gid), 0);
    own_delta(own + "/p.nvl", ANN, 0600, 777);
    const auto before = contents_of(own);
    const std::string link = team.home + "/s.nvst";
    plant(link, own + "/p.nvst", BEN);
    for (const char* command : {"chat", "learn", "serve"}) {
        SCOPED_TRACE(command);
        run_result r = run_command(ANN, command, link);
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, not_followed(command, link) + "; this command reads nothing through it\nnuv: " + command +
                             ": cannot read state file '" + link + "' rc=2\n");
        EXPECT_EQ(contents_of(own), before);
    }
}

// A state file that another user made names a delta file in a directory of
// the maker's own, which the maker then turns into a link to the private
// directory of the user who runs it: Ben's state file in the team's
// directory for Ann, and Ann's state file in her home for root. Learn is
// refused, chat and serve read nothing there and learn nothing, and the
// private directory keeps every byte.
TEST(SharedNames, AStateFileAnotherUserMadeLeadsNoWriteWhereItsMakerCouldNotWrite) {
    NUV_REQUIRE_OTHER_USERS();
    struct Row {
        const char* name;
        const user* maker;
        const user* runner;
        bool in_team;   // else in the maker's home
    } rows[] = {
        {"Ben's state file, run by Ann", &BEN, &ANN, true},
        {"Ann's state file, run by root", &ANN, &ROOT, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files team = set_up(dir, ANN.uid, TEAM, 0660, 02770);
        const std::string victim = private_dir(dir, "victim", *row.runner);
        own_delta(victim + "/p.nvl", *row.runner, 0600, 4242);
        const std::string maker_home = dir.file("maker");
        ASSERT_EQ(mkdir(maker_home.c_str(), 0755), 0);
        ASSERT_EQ(chown(maker_home.c_str(), row.maker->uid, row.maker->gid), 0);
        const std::string x = maker_home + "/x";
        ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
        const std::string state = state_of(*row.maker, row.in_team ? team.home : maker_home, x + "/p.nvl");
        ASSERT_EQ(remove((x + "/p.nvl").c_str()), 0);
        ASSERT_EQ(rmdir(x.c_str()), 0);
        plant(x, victim, *row.maker);
        const auto before = contents_of(victim);
        char resolved[4096];
        ASSERT_NE(realpath(victim.c_str(), resolved), nullptr);
        const std::string says = "will not use '" + x + "/p.nvl': the state file '" + state + "' belongs to user " +
                                 std::to_string(row.maker->uid) + ", who may not write '" + resolved +
                                 "', where it leads; ";
        for (const std::string command : {"learn", "chat", "serve"}) {
            SCOPED_TRACE(command);
            run_result r = run_command(*row.runner, command, state);
            if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
            if (command == "learn") {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, "nuv: learn: " + says + "make a state file of your own with nuv ingest\n" +
                                     "nuv: learn: cannot write delta file '" + x + "/p.nvl' rc=2\n");
            } else {
                // Each prompt serve answers reads the state file anew, as chat.
                const std::string reads_nothing = says + "this command reads nothing from it and learns nothing\n";
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "nuv: " + command + ": " + reads_nothing +
                                     (command == "serve" ? "nuv: chat: " + reads_nothing : ""));
            }
            if (command == "chat") {
                EXPECT_NE(r.out.find(" learn_steps=0\n"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find("nuv:idle-learn"), std::string::npos) << r.out;
            }
            EXPECT_EQ(contents_of(victim), before);
        }
    }
}

// A state file that one member made for a delta file where that member may
// write works for another member as for the maker: in the state file's own
// directory, or in a directory its maker may write through a group the user
// database gives them. One that leads to a directory its maker may not
// write is refused, whoever could write there.
TEST(SharedNames, ATeamsStateFileWorksForEveryMember) {
    NUV_REQUIRE_OTHER_USERS();
    struct Row {
        const char* name;
        const user* maker;
        gid_t team;
        const char* delta_in;   // a directory beside the team's, or "" for the team's own
        bool works;
    } rows[] = {
        {"a member's, for the team's delta in the team's directory", &BEN, TEAM, "", true},
        {"a member's the user database knows, for a delta in another team directory", &DAEMON, DAEMON.gid,
         "deltas", true},
        {"an outsider's, for a delta in another team directory", &CAL, TEAM, "deltas", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files team = set_up(dir, ANN.uid, row.team, 0660, 02770);
        const user member = {"member", BEN.uid == row.maker->uid ? ANN.uid : BEN.uid, BEN.gid, {row.team}};
        std::string delta_dir = team.home;
        if (row.delta_in[0] != '\0') {
            delta_dir = dir.file(row.delta_in);
            ASSERT_EQ(mkdir(delta_dir.c_str(), 02770), 0);
            ASSERT_EQ(chown(delta_dir.c_str(), 0, row.team), 0);
            ASSERT_EQ(chmod(delta_dir.c_str(), 02770), 0);
        }
        const std::string delta = delta_dir + "/t.nvl";
        const std::string state = state_of(*row.maker, team.home, delta);
        ASSERT_EQ(chown(delta.c_str(), ANN.uid, row.team), 0);
        ASSERT_EQ(chmod(delta.c_str(), 0660), 0);
        run_result r = run_argv(as_user(member, learn_for(state, 1)));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, row.works ? 0 : 2) << r.err;
        EXPECT_EQ(load_delta_file(delta).steps != 0, row.works);
        if (row.works) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// A file the program makes where none was has what touch gives it there:
// under a directory's default access list, that list masked by the mode
// and no umask, so that the list's user may chat on it; elsewhere the umask.
TEST(SharedNames, FirstFilesGetWhatAPlainCreateGets) {
    NUV_REQUIRE_OTHER_USERS();
    if (!have_access_lists()) GTEST_SKIP() << "getfacl and setfacl are needed";
    for (const bool listed : {true, false}) {
        for (const mode_t mask : {mode_t{077}, mode_t{022}}) {
            SCOPED_TRACE(std::string(listed ? "a default list" : "no list") + ", umask 0" +
                         std::to_string(mask == 077 ? 77 : 22));
            scratch_dir dir;
            const std::string shared = dir.file("shared");
            ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
            ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
            if (listed) {
                set_list({"-m", "u:" + std::to_string(ANN.uid) + ":rwx"}, shared);
                set_list({"-d", "-m", "u::rwx,u:" + std::to_string(ANN.uid) + ":rwx,g::---,o::---"}, shared);
            }
            const std::string touched = shared + "/touched";
            ASSERT_EQ(run_argv({"/bin/sh", "-c", "umask " + std::to_string(mask == 077 ? 77 : 22) + "; touch " +
                                                     touched}).status,
                      0);
            const std::string model = shared + "/m.gguf";
            ASSERT_TRUE(write_file(model, read_file(example_model())));
            ASSERT_EQ(chmod(model.c_str(), 0644), 0);
            const std::string state = shared + "/s.nvst", delta = shared + "/d.nvl";
            const mode_t old = umask(mask);
            run_result made = run_nuv({"ingest", model, "--out", state, "--delta", delta});
            run_result learned = run_nuv(learn_for(state, 1));
            umask(old);
            ASSERT_EQ(made.status, 0) << made.err;
            ASSERT_EQ(learned.status, 0) << learned.err;
            for (const std::string& f : {state, delta, delta + ".pages", delta + ".prev"}) {
                SCOPED_TRACE(f);
                EXPECT_EQ(look(f).mode, look(touched).mode);
                EXPECT_EQ(access_list(f).substr(access_list(f).find('\n')), access_list(touched).substr(
                                                                                 access_list(touched).find('\n')));
            }
            if (listed) {
                run_result r = run_argv(as_user(ANN, chat_args(state)));
                if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

// In a directory that everyone may write, with the sticky bit, an outsider
// puts a file of theirs at each name that Ann's saves or trims would remove
// or replace; in her own directory, something no save replaces stands
// there. Learn is refused at its start, naming the file and what to do, so
// that no learned step is lost; chat learns nothing where its save would
// meet the name, and says so.
TEST(SharedNames, NamesInTheWayOfASaveAreFoundBeforeLearning) {
    NUV_REQUIRE_OTHER_USERS();
    struct Row {
        const char* suffix;
        bool sticky;         // an outsider's file in a sticky directory, else something in her own directory
        const char* what;    // for her own directory: "fifo", "dir" or "link"
    } rows[] = {
        {".tmp", true, ""},        {".tmp.claim", true, ""},         {".prev", true, ""},
        {".prev.tmp", true, ""},   {".pages.prune.tmp", true, ""},   {".pages.prune.tmp.claim", true, ""},
        {".damaged", true, ""},
        {".prev", false, "fifo"},  {".tmp", false, "link"},          {".prev.tmp", false, "dir"},
        {".pages.prune.tmp", false, "fifo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.suffix) + " " + (row.sticky ? "held" : row.what));
        scratch_dir dir;
        const std::string home = dir.file("d");
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(chmod(home.c_str(), row.sticky ? 01777 : 0700), 0);
        if (!row.sticky) {
            ASSERT_EQ(chown(home.c_str(), ANN.uid, ANN.gid), 0);
        }
        const std::string model = home + "/m.gguf";
        ASSERT_TRUE(write_file(model, read_file(example_model())));
        ASSERT_EQ(chmod(model.c_str(), 0644), 0);
        const std::string state = home + "/s.nvst", delta = home + "/d.nvl", name = delta + row.suffix;
        run_result made = run_argv(as_user(ANN, {"ingest", model, "--out", state, "--delta", delta}));
        if (not_run(made)) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_EQ(made.status, 0) << made.err;
        std::string why;
        if (row.sticky) {
            ASSERT_EQ(run_argv(acting_as(CAL, {"/bin/sh", "-c", ": > \"$0\"", name})).status, 0);
            why = "is another user's file (user " + std::to_string(CAL.uid) + ") in a sticky directory, which this "
                  "user may not remove or replace; ask its owner to remove it";
        } else {
            const std::string w = row.what;
            if (w == "fifo") {
                ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
            }
            if (w == "dir") {
                ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
            }
            if (w == "link") {
                ASSERT_EQ(symlink("elsewhere", name.c_str()), 0);
            }
            ASSERT_EQ(lchown(name.c_str(), ANN.uid, ANN.gid), 0);
            why = "is no regular file, which its saves never replace; move it away";
        }
        // A damaged delta file is kept aside at ".damaged".
        const bool damaged = std::string(row.suffix) == ".damaged";
        if (damaged) {
            std::vector<uint8_t> bytes = read_file(delta);
            bytes[100] ^= 1;
            ASSERT_TRUE(write_file(delta, bytes));
        }
        const bool pages = std::string(row.suffix).rfind(".pages", 0) == 0;
        const std::string file = pages ? delta + ".pages" : delta;
        const std::vector<uint8_t> before = read_file(delta);
        run_result r = run_argv(as_user(ANN, learn_for(state, 2)));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nuv: learn: may not write '" + file + "': '" + name + "' " + why + "\nnuv: learn: cannot "
                         "write " + (pages ? "pages" : "delta") + " file '" + file + "' rc=2\n");
        EXPECT_EQ(read_file(delta), before);
        r = run_argv(as_user(ANN, chat_args(state)));
        EXPECT_EQ(r.status, 0) << r.err;
        if (pages) {
            EXPECT_EQ(r.err, "");   // chat writes no pages
        } else {
            EXPECT_EQ(r.err, (damaged ? "nuv: chat: damaged delta file '" + delta + "' rc=3; starting from zero\n"
                                      : std::string()) +
                                 "nuv: chat: may not write '" + file + "': '" + name + "' " +
                                 why.substr(0, why.rfind(';')) + "; this command learns nothing\n");
            EXPECT_EQ(read_file(delta), before);
        }
    }
}

// Ann keeps a delta file that only she may read in the team's directory.
// A pages file there that Ben may read (his own, one that grants more than
// her delta file, or one with a second name in his reach) gets no learned
// byte: learn is refused at its start and says why.
TEST(SharedNames, NoLearnedByteGoesWhereSomeoneWhoMayNotReadTheDeltaReads) {
    NUV_REQUIRE_OTHER_USERS();
    struct Row {
        const char* name;
        const user* owner;
        mode_t mode;
        bool second_name;
        std::string why;   // after "may not write '<pages>'"
    } rows[] = {
        {"Ben's own, that everyone may write", &BEN, 0666, false,
         ": it belongs to another user (user " + std::to_string(BEN.uid) +
             "), who may not read the delta file but could read what is learned; move it away"},
        {"Ann's, that her group may read", &ANN, 0640, false, ""},
        {"Ann's, with a second name", &ANN, 0600, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files team = set_up(dir, ANN.uid, TEAM, 0600, 02770);
        const std::string pages = team.delta + ".pages", other = team.home + "/other";
        own_file(pages, *row.owner, row.mode, {});
        if (row.second_name) {
            ASSERT_EQ(link(pages.c_str(), other.c_str()), 0);
        }
        const std::string why =
            !row.why.empty() ? row.why
            : row.second_name
                ? ": '" + pages + "' has a second name, so that a write there would write another file; move it away"
                : ": users may read it who may not read '" + team.delta + "'; give it the delta file's grants (chgrp " +
                      std::to_string(TEAM) + " '" + pages + "' && chmod 0600 '" + pages + "'), or move it away";
        run_result r = run_argv(as_user(ANN, learn_for(team.state, 2)));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "nuv: learn: may not write '" + pages + "'" + why +
                             "\nnuv: learn: cannot write pages file '" + pages + "' rc=2\n");
        EXPECT_EQ(read_file(pages), std::vector<uint8_t>{});
        EXPECT_EQ(load_delta_file(team.delta).steps, 0u);
    }
}

namespace {

// The command line run by the user under the umask.
std::vector<std::string> with_umask(const user& u, const char* mask, const std::vector<std::string>& args) {
    std::vector<std::string> line = {"/bin/sh", "-c", std::string("umask ") + mask + "; exec \"$@\"", "sh"};
    const std::vector<std::string> command = nuv_command_line(args);
    line.insert(line.end(), command.begin(), command.end());
    return acting_as(u, line);
}

// The example model copied into dir and ingested by the user under the
// umask, naming the state and delta files given.
run_result ingested_by(const user& u, const char* mask, const scratch_dir& dir, const std::string& state,
                       const std::string& delta) {
    const std::string model = put_file(dir, "m.gguf", read_file(example_model()));
    EXPECT_EQ(chmod(model.c_str(), 0644), 0);
    return run_argv(with_umask(u, mask, {"ingest", model, "--out", state, "--delta", delta}));
}

}  // namespace

// Pages files lock nobody out of learning. Two users who take turns to
// learn in a directory everyone may write, under a umask of 000, each save,
// though each one's saves make the delta file theirs; so does a user whose
// saves make it theirs under an access list that denies a third. A team
// that shares its files as the docs say each learns; where the pages file
// was left out, its owner is told the chgrp and chmod that mend it.
TEST(SharedNames, PagesFilesLockNobodyOut) {
    NUV_REQUIRE_OTHER_USERS();
    {
        SCOPED_TRACE("two users taking turns, umask 000");
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        const std::string state = dir.file("s.nvst"), delta = dir.file("d.nvl");
        run_result r = ingested_by(ANN, "000", dir, state, delta);
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_EQ(r.status, 0) << r.err;
        uint64_t steps = 0;
        for (const user* u : {&ANN, &BEN, &ANN, &BEN}) {
            SCOPED_TRACE(u->name);
            r = run_argv(with_umask(*u, "000", learn_for(state, 2)));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_GT(load_delta_file(delta).steps, steps);
            steps = load_delta_file(delta).steps;
            EXPECT_EQ(look(delta), (access_of{u->uid, u->gid, 0666}));
        }
    }
    if (have_access_lists()) {
        SCOPED_TRACE("a user whose saves make the delta file theirs, under an access list that denies another");
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        const std::string state = dir.file("s.nvst"), delta = dir.file("d.nvl"), pages = delta + ".pages";
        run_result r = ingested_by(ANN, "022", dir, state, delta);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run_argv(with_umask(ANN, "022", learn_for(state, 2))).status, 0);
        for (const std::string& f : {delta, pages})
            set_list({"-m", "u:" + std::to_string(BEN.uid) + ":rw,u:" + std::to_string(CAL.uid) + ":---"}, f);
        const uint64_t pages_before = read_file(pages).size();
        r = run_argv(with_umask(BEN, "022", learn_for(state, 4)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(pages).size() - pages_before, count_of(r.out, "nuv:learn checkpoint ") * MIB);
        EXPECT_EQ(look(delta).owner, BEN.uid);
        EXPECT_TRUE(may(ANN, "-r", delta));
        EXPECT_FALSE(may(CAL, "-r", delta));
        EXPECT_FALSE(may(CAL, "-r", pages));
    }
    {
        SCOPED_TRACE("the docs' team recipe");
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        const std::string team = dir.file("team");
        ASSERT_EQ(mkdir(team.c_str(), 0770), 0);
        ASSERT_EQ(chown(team.c_str(), 0, TEAM), 0);
        ASSERT_EQ(chmod(team.c_str(), 0770), 0);
        const std::string state = team + "/s.nvst", delta = team + "/model.nvl", pages = delta + ".pages";
        run_result r = ingested_by(ANN, "022", dir, state, delta);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run_argv(with_umask(ANN, "022", learn_for(state, 1))).status, 0);
        ASSERT_EQ(run_argv(acting_as(ANN, {"chgrp", std::to_string(TEAM), delta})).status, 0);
        ASSERT_EQ(run_argv(acting_as(ANN, {"chmod", "0660", delta})).status, 0);
        r = run_argv(with_umask(ANN, "022", learn_for(state, 1)));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "nuv: learn: may not write '" + pages + "': users may read it who may not read '" + delta +
                             "'; give it the delta file's grants (chgrp " + std::to_string(TEAM) + " '" + pages +
                             "' && chmod 0660 '" + pages + "'), or move it away\nnuv: learn: cannot write pages "
                             "file '" + pages + "' rc=2\n");
        ASSERT_EQ(run_argv(acting_as(ANN, {"chgrp", std::to_string(TEAM), delta, pages})).status, 0);
        ASSERT_EQ(run_argv(acting_as(ANN, {"chmod", "0660", delta, pages})).status, 0);
        for (const user* u : {&ANN, &BEN, &ANN}) {
            SCOPED_TRACE(u->name);
            r = run_argv(with_umask(*u, "022", learn_for(state, 1)));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(look(delta), (access_of{u->uid, TEAM, 0660}));
        }
    }
}
