// People who share a directory, and what one who may write it, but not the
// other's files, can make the other's commands do: no link another user
// made is followed into a file the commands write or the delta they load;
// no reader's lock on a leftover holds up a writer; a writer who cannot
// give the new file to its owner leaves the owner their access, or may not
// learn into it; a name too long for the names beside it is refused before
// anything is learned.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nuv/nuv_state.h"
#include "test_proc.h"
#include "users_support.h"

namespace {

// The system's own account, whose group the user database knows it by.
const user DAEMON = {"daemon", 1, 1, {}};

}  // namespace

// Ann's private directory holds her thesis and a delta of her own. Ben, who
// may write their team's directory, puts links there at the names Ann's
// commands write and load. Ann's learn refuses them at its start; her chat
// and serve answer, read nothing through them and learn nothing; a link
// that appears while learn runs (its checkpoints trimming the pages file)
// is not written through. Ann's own link there is followed, but not by Ben.
TEST(SharedDirs, LinksAnotherMemberMadeAreNotFollowed) {
    NUV_REQUIRE_OTHER_USERS();
    struct Row {
        const char* name;
        const char* planted;   // ".nvl" or ".nvl.pages"
        bool to_thesis;        // else to her private delta
        const char* command;
    };
    const Row rows[] = {
        {"the pages file, for learn", ".nvl.pages", true, "learn"},
        {"the pages file, for serve", ".nvl.pages", true, "serve"},
        {"the delta, for learn", ".nvl", false, "learn"},
        {"the delta, for chat", ".nvl", false, "chat"},
        {"the delta, for serve", ".nvl", false, "serve"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files team = set_up(dir, ANN.uid, TEAM, 0660, 02770);
        const std::string own = dir.file("ann");
        ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        ASSERT_EQ(chown(own.c_str(), ANN.uid, ANN.gid), 0);
        const std::vector<uint8_t> thesis = own_file(own + "/thesis.txt", ANN, 0600, bytes_of("chapter one\n"));
        const std::vector<uint8_t> secret = own_delta(own + "/secret.nvl", ANN, 0600, 777);
        const std::string link = team.home + "/m" + row.planted;
        plant(link, row.to_thesis ? own + "/thesis.txt" : own + "/secret.nvl", BEN);

        const std::string command = row.command;
        run_result r = command == "learn" ? run_argv(as_user(ANN, learn_for(team.state, 2)))
                       : command == "serve" ? run_argv(as_user(ANN, {"serve", team.state}), "", "/exit\n")
                                            : run_argv(as_user(ANN, chat_args(team.state)));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        if (command == "learn") {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, not_followed(command, link) + "\nnuv: learn: cannot write " +
                                 (row.to_thesis ? "pages" : "delta") + " file '" + link + "' rc=2\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, not_followed(command, link) + READS_NOTHING);
            if (!row.to_thesis) {
                EXPECT_NE(r.out.find("steps=0"), std::string::npos) << r.out;
            }
        }
        EXPECT_EQ(read_file(own + "/thesis.txt"), thesis);
        EXPECT_EQ(read_file(own + "/secret.nvl"), secret);
        EXPECT_TRUE(is_link(link));
        for (const char* stray : {".tmp", ".prev", ".prev.tmp", ".damaged", ".prune.tmp"}) {
            EXPECT_FALSE(file_exists(own + "/thesis.txt" + stray)) << stray;
            EXPECT_FALSE(file_exists(own + "/secret.nvl" + stray)) << stray;
        }
    }
}

TEST(SharedDirs, ALinkMadeWhileLearnRunsIsNotWrittenThrough) {
    NUV_REQUIRE_OTHER_USERS();
    scratch_dir dir;
    const home_files team = set_up(dir, ANN.uid, TEAM, 0660, 02770);
    const std::string own = dir.file("ann"), out = dir.file("out"), err = dir.file("err");
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), ANN.uid, ANN.gid), 0);
    const std::vector<uint8_t> thesis = own_file(own + "/thesis.txt", ANN, 0600, bytes_of("chapter one\n"));
    // Every checkpoint after the first trims the pages file.
    std::vector<std::string> args = learn_for(team.state, 3);
    args.insert(args.end(), {"--cap-bytes", "1500000"});
    const pid_t pid = spawn_argv(as_user(ANN, args), "", "/dev/null", out, err);
    ASSERT_GT(pid, 0);
    const bool checkpointed =
        wait_until([&] { return read_file(out).size() > 0 && file_exists(team.delta + ".pages"); }, 20000);
    plant(team.delta + ".pages", own + "/thesis.txt", BEN);
    const int status = wait_nuv(pid);
    if (status == 126 || status == 127) GTEST_SKIP() << "other users may not run the program here";
    EXPECT_TRUE(checkpointed);
    // Whether a checkpoint met the link depends on the moment it came; none
    // wrote through it.
    EXPECT_TRUE(status == 0 || status == 2) << status;
    EXPECT_EQ(read_file(own + "/thesis.txt"), thesis);
    EXPECT_FALSE(file_exists(own + "/thesis.txt.prune.tmp"));
    EXPECT_EQ(load_delta_file(team.delta).status, NUV_V1_OK);
}

// Root, running in Ann's own directory, follows none of her links into its
// own files, and reads nothing through them.
TEST(SharedDirs, RootFollowsNoLinkOfTheUserWhoseDirectoryItRunsIn) {
    NUV_REQUIRE_OTHER_USERS();
    for (const char* planted : {".nvl", ".nvl.pages"}) {
        for (const char* command : {"learn", "chat"}) {
            const bool pages = std::string(planted) == ".nvl.pages";
            if (pages && std::string(command) == "chat") continue;   // chat writes no pages
            SCOPED_TRACE(std::string(command) + " m" + planted);
            scratch_dir dir;
            const home_files h = set_up(dir, ANN.uid, ANN.gid, 0644, 0755);
            const std::string vault = dir.file("root");
            ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
            const std::vector<uint8_t> mine = pages ? own_file(vault + "/log", ROOT, 0600, bytes_of("root's own\n"))
                                                    : own_delta(vault + "/log", ROOT, 0600, 555);
            const std::string link = h.home + "/m" + planted;
            plant(link, vault + "/log", ANN);
            run_result r = run_nuv(std::string(command) == "learn" ? learn_for(h.state, 2) : chat_args(h.state));
            if (std::string(command) == "learn") {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, not_followed(command, link) + "\nnuv: learn: cannot write " +
                                     (pages ? "pages" : "delta") + " file '" + link + "' rc=2\n");
            } else {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, not_followed(command, link) + READS_NOTHING);
                EXPECT_NE(r.out.find(" learn_steps=0\n"), std::string::npos) << r.out;
            }
            EXPECT_EQ(read_file(vault + "/log"), mine);
        }
    }
}

// A link of Ann's own in the team's directory leads her saves to the file
// she meant; Ben, for whom it is another user's link, does not follow it.
TEST(SharedDirs, AUsersOwnLinkIsFollowedByThatUserAlone) {
    NUV_REQUIRE_OTHER_USERS();
    scratch_dir dir;
    const home_files team = set_up(dir, ANN.uid, TEAM, 0660, 02770);
    const std::string real = team.home + "/real.nvl";
    ASSERT_EQ(rename(team.delta.c_str(), real.c_str()), 0);
    plant(team.delta, "real.nvl", ANN);

    run_result r = run_argv(as_user(ANN, chat_args(team.state)));
    if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_link(team.delta));
    EXPECT_EQ(load_delta_file(real).steps, 1u);
    EXPECT_TRUE(file_exists(real + ".prev"));

    const std::vector<uint8_t> saved = read_file(real);
    r = run_argv(as_user(BEN, chat_args(team.state)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, not_followed("chat", team.delta) + READS_NOTHING);
    EXPECT_EQ(read_file(real), saved);
}

// A save and a checkpoint killed once they named their temporaries leave
// them behind; an outsider, who may read them as the delta's others may,
// locks each as a reader may (flock, shared or exclusive; a POSIX or an
// open file description's read lock). The next saves of both members, and
// a checkpoint's, replace them at once: nothing waits, nothing fails.
TEST(SharedDirs, NoReaderHoldsUpASave) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to kill a save on its way");
    const std::pair<lock_kind, const char*> kinds[] = {
        {FLOCK_SHARED, "flock, shared"},
        {FLOCK_EXCLUSIVE, "flock, exclusive"},
        {POSIX_READ, "a POSIX read lock"},
        {OFD_READ, "a read lock of an open file description"},
    };
    for (const auto& [kind, name] : kinds) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        const home_files h = set_up(dir, ANN.uid, TEAM, 0664, 02775);
        const std::string prune_tmp = h.delta + ".pages.prune.tmp";
        run_result killed =
            run_argv(traced({"-o", "/dev/null", "-e", "inject=unlinkat:signal=KILL:when=1"},
                            as_user(ANN, learn_for(h.state, 3))));
        if (not_run(killed)) GTEST_SKIP() << "other users may not run the program here";
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        killed = run_argv(traced({"-o", "/dev/null", "-e", "inject=fsync:signal=KILL:when=2"},
                                 as_user(BEN, chat_args(h.state))));
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const std::vector<std::string> leftovers = {h.delta + ".tmp", h.delta + ".prev.tmp", prune_tmp};
        for (const std::string& f : leftovers) ASSERT_TRUE(file_exists(f)) << f;

        const pid_t reader = hold_for_reading(CAL, leftovers, kind);
        ASSERT_GT(reader, 0) << "the outsider could not lock the leftovers";
        const uint64_t before = load_delta_file(h.delta).steps;
        run_result r = run_argv(as_user(ANN, learn_for(h.state, 2)));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        r = run_argv(as_user(BEN, chat_args(h.state)));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        stop_holding(reader);
        EXPECT_GT(load_delta_file(h.delta).steps, before);
        expect_no_temporaries(h.delta);
    }
}

// A user who may write the delta but cannot give the new file to its owner
// (anyone but root, and root where the file system keeps it from giving
// files away) leaves the owner their access: through the group kept,
// where the owner is one of its members, through everyone's bits, or
// through an entry for the owner in its access list. After the writer's
// chat, learn or script commit, the owner still reads and learns, and no
// third user gains access.
TEST(SharedDirs, AWriterWhoCannotGiveTheFileAwayLeavesItsOwnerTheirAccess) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to keep root from giving files away");
    if (!have_access_lists()) GTEST_SKIP() << "getfacl and setfacl are needed for access lists";
    const user ben_of_daemons = {"ben", BEN.uid, BEN.gid, {DAEMON.gid}};
    struct Row {
        const char* name;
        const user* owner;
        access_of delta;
        mode_t home_mode;
        const char* list;        // the delta's and, with x, its directory's entry for the writer; or NULL
        const user* writer;
        bool owner_entry;        // the owner is given an entry in the list
        std::vector<std::string> refused;   // calls of the writer's that strace fails
    };
    const Row rows[] = {
        {"a writer by access list, in the owner's own directory", &ANN, {ANN.uid, ANN.gid, 0600}, 0700, "u:64002:rw",
         &BEN, true, {}},
        {"a member, where the owner is one of the group's members", &DAEMON, {DAEMON.uid, DAEMON.gid, 0660}, 02770,
         nullptr, &ben_of_daemons, false, {}},
        {"a member, where the user database does not know the owner", &ANN, {ANN.uid, TEAM, 0660}, 02770, nullptr, &BEN,
         true, {}},
        {"anyone, where everyone may what the owner may", &ANN, {ANN.uid, ANN.gid, 0666}, 0777, nullptr, &CAL, false,
         {}},
        {"root, where it may not give the new file to the owner", &ANN, {ANN.uid, ANN.gid, 0600}, 0700, nullptr, &ROOT,
         true, {"inject=fchown:error=EPERM"}},
    };
    for (const Row& row : rows) {
        for (const char* command : {"chat", "learn", "DELTA_COMMIT"}) {
            SCOPED_TRACE(std::string(row.name) + ", " + command);
            scratch_dir dir;
            const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, row.home_mode);
            if (row.list != nullptr) {
                set_list({"-m", row.list}, h.delta);
                set_list({"-m", std::string(row.list) + "x"}, h.home);
            }
            const bool outsider_read = may(CAL, "-r", h.delta);
            const std::string script = dir.file("commit.nuv");
            put_file(dir, "commit.nuv",
                     bytes_of("LEARN_CYCLE mode=start persist=" + h.delta + "\nLEARN_CYCLE mode=step\n"
                              "DELTA_COMMIT mode=persist target=" + h.delta + "\n"));
            ASSERT_EQ(chmod(script.c_str(), 0644), 0);
            const std::string c = command;
            const std::vector<std::string> args = c == "chat"    ? chat_args(h.state)
                                                  : c == "learn" ? learn_for(h.state, 1)
                                                                 : std::vector<std::string>{"run", script};
            run_result r = run_argv(failing(row.refused, as_user(*row.writer, args)));
            if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(look(h.delta).owner, row.writer->uid);
            const std::string list = access_list(h.delta);
            EXPECT_EQ(list.find("user:" + std::to_string(row.owner->uid) + ":rw-\n") != std::string::npos,
                      row.owner_entry)
                << list;
            EXPECT_EQ(list.find("mask::") != std::string::npos, row.owner_entry || row.list != nullptr) << list;

            const uint64_t steps = load_delta_file(h.delta).steps;
            EXPECT_GT(steps, 0u);
            EXPECT_TRUE(may(*row.owner, "-r", h.delta));
            EXPECT_TRUE(may(*row.owner, "-w", h.delta));
            EXPECT_EQ(may(CAL, "-r", h.delta), outsider_read);
            r = run_argv(as_user(*row.owner, chat_args(h.state)));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find(" learn_steps=" + std::to_string(steps) + "\n"), std::string::npos) << r.out;
            EXPECT_EQ(load_delta_file(h.delta).steps, steps + 1);
            EXPECT_EQ(may(CAL, "-r", h.delta), outsider_read);
        }
    }
}

// Where the owner's access can be kept by none of those (an entry for the
// owner in the list would need a mask that widens the group's access), or
// the writer may not give the new file its group, whose members may more
// than everyone, the writer is taken for one who may only read: learn is
// refused at its start, chat answers and learns nothing, a script's commit
// fails, each saying why; no file changes.
TEST(SharedDirs, GrantsAWriterCannotKeepTurnItToAReader) {
    NUV_REQUIRE_OTHER_USERS();
    if (!have_access_lists()) GTEST_SKIP() << "getfacl and setfacl are needed for access lists";
    struct Row {
        const char* name;
        access_of delta;
        const char* list;
        const char* why;
        const char* remedy;
    };
    const Row rows[] = {
        {"an owner whom the list cannot keep without widening the group's access", {ANN.uid, TEAM, 0700},
         "u:64002:rw,g::rwx,m::rw", ": its owner cannot be given the new file, and would lose their access to it",
         "run this as its owner"},
        {"a group the writer is no member of", {ANN.uid, ANN.gid, 0660}, "u:64002:rw",
         ": this user is not a member of its group, whose members' access to it would change",
         "run this as a member of that group"},
    };
    for (const Row& row : rows) {
      for (const char* command : {"chat", "learn", "DELTA_COMMIT"}) {
        SCOPED_TRACE(std::string(row.name) + ", " + command);
        const std::string why = row.why;
        scratch_dir dir;
        const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, 0700);
        set_list({"-m", row.list}, h.delta);
        set_list({"-m", "u:64002:rwx"}, h.home);
        const std::vector<uint8_t> bytes = read_file(h.delta);
        const std::string list = access_list(h.delta);
        const access_of before = look(h.delta);
        const std::string script = dir.file("commit.nuv");
        put_file(dir, "commit.nuv",
                 bytes_of("LEARN_CYCLE mode=start persist=" + h.delta + "\nDELTA_COMMIT mode=persist target=" +
                          h.delta + "\n"));
        ASSERT_EQ(chmod(script.c_str(), 0644), 0);
        const std::string c = command;
        run_result r = c == "chat"    ? run_argv(as_user(BEN, chat_args(h.state)))
                       : c == "learn" ? run_argv(as_user(BEN, learn_for(h.state, 1)))
                                      : run_argv(as_user(BEN, {"run", script}));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        if (c == "chat") {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "nuv: chat: may not write '" + h.delta + "'" + why + "; this command learns nothing\n");
            EXPECT_EQ(r.out.find("nuv:idle-learn"), std::string::npos) << r.out;
        } else if (c == "learn") {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "nuv: learn: may not write '" + h.delta + "'" + why + "; " + row.remedy +
                                 "\nnuv: learn: cannot write delta file '" + h.delta + "' rc=2\n");
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "nuv: DELTA_COMMIT: will not replace '" + h.delta + "'" + why + "; " + row.remedy +
                                 "\nnuv: DELTA_COMMIT failed line=2 target=" + h.delta + " rc=2\n");
        }
        EXPECT_EQ(read_file(h.delta), bytes);
        EXPECT_EQ(access_list(h.delta), list);
        EXPECT_EQ(look(h.delta), before);
        expect_no_temporaries(h.delta);
        EXPECT_FALSE(file_exists(h.delta + ".prev"));
      }
    }
}

// A delta or pages name that leads, through its link, to a name too long
// for the names formed beside it is refused at the start of learn, before
// any step is learned (and so none is lost), saying why; chat answers and
// learns nothing. The longest name that fits is used as any other.
TEST(SharedDirs, NamesTooLongForTheirCompanionsAreRefusedBeforeLearning) {
    if (target_is_windows())
        GTEST_SKIP() << "Windows spells the name a link leads to in a form of its own, of another length";
    struct Row {
        const char* name;
        const char* linked;   // ".nvl" or ".nvl.pages"
        size_t length;        // of the name the link leads to
        bool fits;
    };
    const Row rows[] = {
        {"the longest delta name", ".nvl", 1013, true},
        {"a delta name a byte longer", ".nvl", 1014, false},
        {"a delta name of 1023 bytes", ".nvl", 1023, false},
        {"the longest pages name", ".nvl.pages", 1007, true},
        {"a pages name a byte longer", ".nvl.pages", 1008, false},
    };
    for (const Row& row : rows) {
        for (const char* command : {"learn", "chat"}) {
            const bool pages = std::string(row.linked) == ".nvl.pages";
            if (pages && std::string(command) == "chat") continue;   // chat writes no pages
            SCOPED_TRACE(std::string(row.name) + ", " + command);
            scratch_dir dir;
            ingested in = ingest_into(dir, example_model());
            ASSERT_EQ(mkdir(dir.file("long").c_str(), 0755), 0);
            const std::string target = path_of_length(dir.file("long"), row.length);
            const std::string link = in.delta + (pages ? ".pages" : "");
            if (!pages) {
                ASSERT_EQ(rename(in.delta.c_str(), target.c_str()), 0);
            }
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            const std::string c = command;
            run_result r = run_nuv(c == "learn" ? learn_for(in.state, 1) : chat_args(in.state));
            const std::string says = "nuv: " + c + ": may not write '" + link +
                                     "': its name, with its links followed, is too long for the names formed "
                                     "beside it (at most " +
                                     std::to_string(pages ? 1007 : 1013) + " bytes); ";
            if (row.fits) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(file_exists(target));
            } else if (c == "learn") {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, says + "give it a shorter name\nnuv: learn: cannot write " +
                                     (pages ? "pages" : "delta") + " file '" + link + "' rc=1\n");
                EXPECT_EQ(r.out, "");
            } else {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, says + "this command learns nothing\n");
            }
            EXPECT_EQ(r.err.find("not saved"), std::string::npos);
        }
    }
}

// A relative link is measured by the name it reaches, not by the way it
// goes there: "w/d.nvl" leading to "../long/..." reaches a name five bytes
// shorter than the text "w/../long/...", and one that fits is used.
TEST(SharedDirs, ARelativeLinkIsMeasuredByTheNameItReaches) {
    if (target_is_windows()) GTEST_SKIP() << "Windows spells the name a link leads to in a form of its own";
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    ASSERT_EQ(mkdir(dir.file("long").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("w").c_str(), 0755), 0);
    const std::string target = path_of_length(dir.file("long"), 1010);
    ASSERT_EQ(rename(in.delta.c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(("../" + target.substr(dir.path.size() + 1)).c_str(), dir.file("w/d.nvl").c_str()), 0);
    nuv_state_record rec;
    ASSERT_EQ(nuv_state_read(in.state.c_str(), &rec), NUV_V1_OK);
    nuv_state_copy_path(rec.delta_path, dir.file("w/d.nvl").c_str());
    ASSERT_EQ(nuv_state_write(in.state.c_str(), &rec), NUV_V1_OK);
    run_result r = run_nuv(learn_for(in.state, 1));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GT(load_delta_file(target).steps, 0u);
    EXPECT_TRUE(is_link(dir.file("w/d.nvl")));
}

// A delta name that leaves its file system no room for the names formed
// beside it (".tmp.claim"), or beside its pages file (".prune.tmp.claim"),
// is refused by ingest, and by learn before it learns anything; chat learns
// only where its own save's names fit. No learned step is ever lost to a
// name too long, and the longest name that fits learns with its pages file.
TEST(SharedDirs, NamesLongerThanTheirFileSystemAllowsLoseNoLearning) {
    if (target_is_windows()) GTEST_SKIP() << "Windows tells no file system's longest name here";
    // 233, 234, 245 and 250 bytes where a file system allows 255.
    scratch_dir probe;
    const long name_max = pathconf(probe.path.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 30);
    const size_t most = static_cast<size_t>(name_max);
    struct Row {
        size_t length;          // of the delta file's name, in one directory
        const char* refused;    // "" for the delta file, ".pages" for its pages file, NULL for neither
        size_t at_most;         // the longest last part that fits there
    } rows[] = {{most - 22, nullptr, 0}, {most - 21, ".pages", most - 16}, {most - 10, ".pages", most - 16},
                {most - 5, "", most - 10}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        scratch_dir dir;
        const ingested in = ingest_into(dir, example_model());
        const std::string delta = dir.file(std::string(row.length - 4, 'd') + ".nvl");
        const std::string state = dir.file("s.nvst");
        const std::string refused = row.refused != nullptr ? delta + row.refused : "";
        const std::string too_long = "': its last part, with its links followed, is too long for the names formed "
                                     "beside it on its file system (at most " +
                                     std::to_string(row.at_most) + " bytes)";
        run_result r = run_nuv({"ingest", example_model(), "--out", state, "--delta", delta});
        if (row.refused == nullptr) {
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "nuv: ingest: will not write '" + refused + too_long +
                                 "; give it a shorter name\nnuv: ingest: cannot save delta file '" + delta +
                                 "' rc=1\n");
            EXPECT_FALSE(file_exists(state));
            EXPECT_FALSE(file_exists(delta));
            // Such a state file, made otherwise, spends no learning either.
            nuv_state_record record;
            ASSERT_EQ(nuv_state_read(in.state.c_str(), &record), NUV_V1_OK);
            nuv_state_copy_path(record.delta_path, delta.c_str());
            ASSERT_EQ(nuv_state_write(state.c_str(), &record), NUV_V1_OK);
            ASSERT_TRUE(write_file(delta, read_file(in.delta)));
        }

        r = run_nuv(learn_for(state, 3));
        if (row.refused == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_GE(read_file(delta + ".pages").size(), MIB);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "nuv: learn: may not write '" + refused + too_long + "; give it a shorter name\n" +
                                 "nuv: learn: cannot write " + (row.refused[0] == '\0' ? "delta" : "pages") +
                                 " file '" + refused + "' rc=1\n");
        }
        const uint64_t steps = load_delta_file(delta).steps;
        r = run_nuv(chat_args(state));
        EXPECT_EQ(r.status, 0);
        const bool chat_refused = row.refused != nullptr && row.refused[0] == '\0';
        const std::string learns_nothing = "nuv: chat: may not write '" + delta + too_long + "; this command learns "
                                           "nothing\n";
        EXPECT_EQ(r.err, chat_refused ? learns_nothing : "");
        EXPECT_EQ(load_delta_file(delta).steps, chat_refused ? steps : steps + 1);
    }
}
