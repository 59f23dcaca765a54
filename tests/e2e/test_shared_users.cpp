// Who may use a delta that several users of one machine share: saves by
// root and by the members of a group keep its owner, group, bits and access
// list, or are refused and say why; a user who may only read it never takes
// it over; and the temporaries of a private delta are never open to
// another user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "users_support.h"

namespace {

// What a step of a row says on standard error.
enum says { SAYS_NOTHING, SAYS_READER, SAYS_REFUSED };

std::string reader_line(const std::string& command, const std::string& delta) {
    return "nuv: " + command + ": may not write '" + delta +
           "': this user may only read it, or may not write its directory; this command learns nothing\n";
}

std::string refused_lines(const std::string& command, const std::string& delta) {
    return "nuv: " + command + ": may not write '" + delta +
           "': this user may only read it, or may not write its directory; run this as a user who may write "
           "both\nnuv: " +
           command + ": cannot write delta file '" + delta + "' rc=2\n";
}

// The arguments and input of a command as the rows name it.
run_result run_as(const user& u, const std::string& command, const std::string& state) {
    if (command == "learn") return run_argv(as_user(u, learn_args(state)));
    if (command == "serve") return run_argv(as_user(u, {"serve", state}), "", "/exit\n");
    return run_argv(as_user(u, chat_args(state)));
}

// Every file a save may touch, with its bytes, owner, group and bits.
struct snapshot {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<access_of> access;
    bool operator==(const snapshot&) const = default;
};

snapshot snapshot_of(const std::string& delta) {
    snapshot s;
    for (const char* suffix : {"", ".prev", ".pages", ".damaged", ".tmp", ".prev.tmp", ".pages.prune.tmp"}) {
        const std::string name = delta + suffix;
        const bool there = file_exists(name);
        s.bytes.push_back(there ? read_file(name) : std::vector<uint8_t>{'<', 'n', 'o', 'n', 'e', '>'});
        s.access.push_back(there ? look(name) : access_of{0, 0, 0});
    }
    return s;
}

}  // namespace

// Each row is a delta file as its owner set it up, and commands of other
// users in turn. A save keeps the group where the saver may set it, the
// owner where the saver is root, and the bits; the delta's backup and a
// pages file made anew grant the same. A user who may only read the delta
// (by its bits, whatever the directory allows) chats and serves from it,
// learns nothing into it and says so; learn is refused at its start. Files
// are then byte for byte as they were, and their owner learns on.
TEST(SharedUsers, SavesKeepWhoMayUseTheDelta) {
    NUV_REQUIRE_OTHER_USERS();
    struct Step {
        const user* who;
        const char* command;   // "chat", "learn" or "serve"
        says said;
        access_of after;   // of the delta file
    };
    struct Row {
        const char* name;
        access_of delta;
        mode_t home_mode;
        std::vector<Step> steps;
    };
    const access_of ann_private = {ANN.uid, ANN.gid, 0600}, team_reads = {ANN.uid, TEAM, 0640},
                    all_read = {ANN.uid, TEAM, 0644};
    const Row rows[] = {
        {"root saves a user's private delta, and the user goes on",
         ann_private,
         0700,
         {{&ROOT, "chat", SAYS_NOTHING, ann_private},
          {&ROOT, "learn", SAYS_NOTHING, ann_private},
          {&ANN, "learn", SAYS_NOTHING, ann_private}}},
        {"two members of its group save it in turn",
         {ANN.uid, TEAM, 0660},
         0770,
         {{&BEN, "chat", SAYS_NOTHING, {BEN.uid, TEAM, 0660}},
          {&ANN, "chat", SAYS_NOTHING, {ANN.uid, TEAM, 0660}},
          {&BEN, "learn", SAYS_NOTHING, {BEN.uid, TEAM, 0660}},
          {&ANN, "learn", SAYS_NOTHING, {ANN.uid, TEAM, 0660}}}},
        {"a member of its group, which may only read it",
         team_reads,
         0770,
         {{&BEN, "chat", SAYS_READER, team_reads},
          {&BEN, "serve", SAYS_READER, team_reads},
          {&BEN, "learn", SAYS_REFUSED, team_reads},
          {&ANN, "learn", SAYS_NOTHING, team_reads}}},
        {"a user who may only read it, in a directory that everyone may write",
         all_read,
         0777,
         {{&CAL, "chat", SAYS_READER, all_read},
          {&CAL, "serve", SAYS_READER, all_read},
          {&CAL, "learn", SAYS_REFUSED, all_read},
          {&ANN, "chat", SAYS_NOTHING, all_read}}},
        {"a user outside its group, whose members have what all have",
         {ANN.uid, TEAM, 0666},
         0777,
         {{&CAL, "chat", SAYS_NOTHING, {CAL.uid, CAL.gid, 0666}}}},
    };
    const mode_t old_umask = umask(022);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, row.home_mode);
        for (const Step& step : row.steps) {
            SCOPED_TRACE(std::string(step.who->name) + " " + step.command);
            const snapshot before = snapshot_of(h.delta);
            run_result r = run_as(*step.who, step.command, h.state);
            if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
            if (step.said != SAYS_NOTHING) {
                EXPECT_EQ(r.status, step.said == SAYS_REFUSED ? 2 : 0) << r.err;
                EXPECT_EQ(r.err, step.said == SAYS_REFUSED ? refused_lines(step.command, h.delta)
                                                           : reader_line(step.command, h.delta));
                EXPECT_EQ(r.out.find("nuv:idle-learn"), std::string::npos);
                EXPECT_TRUE(snapshot_of(h.delta) == before) << "a file changed";
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(look(h.delta), step.after);
            // The backup, the saver's copy of the file it keeps, is given
            // what the new file is.
            EXPECT_EQ(look(h.delta + ".prev"), step.after);
            if (file_exists(h.delta + ".pages")) {
                const access_of pages = look(h.delta + ".pages");
                EXPECT_EQ(pages.group, step.after.group);
                EXPECT_EQ(pages.mode, step.after.mode);
            }
        }
    }
    umask(old_umask);
}

// A save that cannot give the new file what the replaced file granted, to
// whom it granted it, is refused before anything moves, and says why and
// what to do (where the grants tell it at the start, the command learns
// nothing, and says so then): a group whose members may more or less than everyone, which
// the saver is no member of; an owner that the superuser may not give the
// file to (a file system that keeps root from giving files away, and keeps
// no access lists, as NFS), who would lose access; an access list that the
// file system refuses to the new file.
TEST(SharedUsers, GrantsThatCannotBeKeptRefuseTheSave) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to refuse a call");
    if (!have_access_lists()) GTEST_SKIP() << "getfacl and setfacl are needed for access lists";
    struct Row {
        const char* name;
        access_of delta;
        mode_t home_mode;
        const char* list;   // given to the delta with setfacl -m, or NULL
        const user* saver;
        std::vector<std::string> refused;   // calls that strace fails
        const char* why;
        const char* remedy;
        bool foreseen;   // told from the grants at the start: the command then learns nothing
    };
    const char* const no_group = ": this user is not a member of its group, whose members' access to it would change";
    const Row rows[] = {
        {"a user outside its group, whose members may less than all", {ANN.uid, TEAM, 0646}, 0777, nullptr, &CAL,
         {}, no_group, "run this as a member of that group", true},
        {"a user its list names, outside its group, whose members may more than all", {ANN.uid, TEAM, 0660}, 0777,
         "u:64003:rw", &CAL, {}, no_group, "run this as a member of that group", true},
        {"root, where it may not give the new file to the owner, nor the owner an entry in its list",
         {ANN.uid, ANN.gid, 0600}, 0700, nullptr, &ROOT,
         {"inject=fchown:error=EPERM", "inject=fsetxattr:error=EOPNOTSUPP"},
         ": its owner cannot be given the new file, and would lose their access to it", "run this as its owner",
         false},
        {"the owner, where the new file may not have the list", {ANN.uid, ANN.gid, 0600}, 0700, "u:64002:rw", &ANN,
         {"inject=fsetxattr:error=EOPNOTSUPP"},
         ": its access list cannot be given to the new file, whose named users and groups would lose their access "
         "to it", "save it where its list can be kept, or remove the list (setfacl -b)", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, row.delta.owner, row.delta.group, row.delta.mode, row.home_mode);
        if (row.list != nullptr) set_list({"-m", row.list}, h.delta);
        const snapshot before = snapshot_of(h.delta);
        const std::string list = access_list(h.delta);
        run_result r = run_argv(failing(row.refused, as_user(*row.saver, chat_args(h.state))));
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        if (row.foreseen) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "nuv: chat: may not write '" + h.delta + "'" + row.why + "; this command learns nothing\n");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "nuv: chat: will not replace '" + h.delta + "'" + row.why + "; " + row.remedy +
                                 "\nnuv: chat: cannot save delta file '" + h.delta +
                                 "' rc=2; 1 learned step not saved\n");
        }
        EXPECT_TRUE(snapshot_of(h.delta) == before) << "a file changed";
        EXPECT_EQ(access_list(h.delta), list);

        // Its owner learns on.
        r = run_argv(as_user(ANN, chat_args(h.state)));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(load_delta_file(h.delta).steps, 1u);
        EXPECT_EQ(access_list(h.delta), list);
    }
}

// A save gives the new file, its backup and a pages file made anew the
// replaced file's access list exactly: the users it names keep what they
// had, the group gains nothing, and a directory's default list adds
// nothing, to a file that had a list or to one that had none.
TEST(SharedUsers, AnAccessListIsKeptExactly) {
    NUV_REQUIRE_OTHER_USERS();
    if (!have_access_lists()) GTEST_SKIP() << "getfacl and setfacl are needed for access lists";
    struct Row {
        const char* name;
        const char* list;      // the delta's, or NULL
        const char* default_list;   // the home directory's, or NULL
        const char* command;
    };
    const Row rows[] = {
        {"a list that names a user", "u:64002:rw", nullptr, "chat"},
        {"the same, in a directory whose default list names another", "u:64002:rw", "u:64003:rw", "learn"},
        {"no list, in a directory whose default list names a user", nullptr, "u:64003:rw", "learn"},
    };
    const mode_t old_umask = umask(022);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        const home_files h = set_up(dir, ANN.uid, ANN.gid, 0600, 0711);
        if (row.list != nullptr) set_list({"-m", row.list}, h.delta);
        if (row.default_list != nullptr) set_list({"-d", "-m", row.default_list}, h.home);
        const std::string list = access_list(h.delta);
        const access_of before = look(h.delta);

        run_result r = run_as(ANN, row.command, h.state);
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(look(h.delta), before);
        for (const char* suffix : {"", ".prev", ".pages"}) {
            if (suffix == std::string(".pages") && !file_exists(h.delta + suffix)) continue;
            EXPECT_EQ(access_list(h.delta + suffix), list) << suffix;
        }
        // The user it names may still write it; the one the directory
        // names may not even read it.
        const std::string delta = h.delta;
        EXPECT_EQ(exit_status_of(start_as(BEN, [&] {
                      const int fd = open(delta.c_str(), O_RDWR);
                      if (fd >= 0) close(fd);
                      return fd >= 0 ? 0 : 1;
                  })),
                  row.list != nullptr ? 0 : 1);
        EXPECT_EQ(exit_status_of(start_as(CAL, [&] { return access(delta.c_str(), R_OK) == 0 ? 1 : 0; })), 0);
    }
    umask(old_umask);
}

// A user who may write the delta but not the directory that holds it may
// not replace it: chat and serve read it and learn nothing, learn is
// refused at its start, and a script's commit and an ingest into that
// directory fail, saying that the directory is closed to this user.
TEST(SharedUsers, ADirectoryClosedToTheUserKeepsItsFiles) {
    NUV_REQUIRE_OTHER_USERS();
    scratch_dir dir;
    const home_files h = set_up(dir, ANN.uid, ANN.gid, 0666, 0755);
    const std::string script = dir.file("commit.nuv"), state = h.home + "/n.nvst";
    const std::string text = "DELTA_COMMIT mode=persist target=" + h.delta + "\n";
    ASSERT_TRUE(write_file(script, std::vector<uint8_t>(text.begin(), text.end())));
    const std::string closed = "': this user may not write its directory; run this as a user who may\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        int status;
        std::string err;
    } rows[] = {
        {"chat", chat_args(h.state), "", 0, reader_line("chat", h.delta)},
        {"serve", {"serve", h.state}, "/exit\n", 0, reader_line("serve", h.delta)},
        {"learn", learn_args(h.state), "", 2, refused_lines("learn", h.delta)},
        {"a script's commit", {"run", script}, "", 2,
         "nuv: DELTA_COMMIT: cannot make '" + h.delta + ".tmp" + closed +
             "nuv: DELTA_COMMIT failed line=1 target=" + h.delta + " rc=2\n"},
        {"ingest", {"ingest", h.home + "/m.gguf", "--out", state, "--delta", h.delta}, "", 2,
         "nuv: ingest: cannot make '" + state + ".tmp" + closed + "nuv: ingest: cannot write state file '" + state +
             "' rc=2\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const snapshot before = snapshot_of(h.delta);
        run_result r = run_argv(as_user(BEN, row.args), "", row.input);
        if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(r.err, row.err);
        EXPECT_TRUE(snapshot_of(h.delta) == before) << "a file changed";
        EXPECT_FALSE(file_exists(state));
    }
}

// While a save of a private delta is held up (its flushes made slow), another
// user tries again and again to open its temporaries: not once does an open
// succeed, though the temporaries are there to be seen.
TEST(SharedUsers, APrivateDeltasTemporariesAreNeverOpenToAnother) {
    NUV_REQUIRE_OTHER_USERS();
    NUV_REQUIRE_STRACE("to hold a save up");
    const mode_t old_umask = umask(022);
    scratch_dir dir;
    const home_files h = set_up(dir, ANN.uid, ANN.gid, 0600, 0755);
    const std::string done = dir.file("done");
    const pid_t prober = start_as(CAL, [&] {
        int seen = 0, opened = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (access(done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < give_up) {
            for (const char* suffix : {".tmp", ".prev.tmp"}) {
                const std::string name = h.delta + suffix;
                struct stat st;
                if (lstat(name.c_str(), &st) == 0) seen++;
                const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0) {
                    opened++;
                    close(fd);
                }
            }
        }
        return opened != 0 ? 1 : seen == 0 ? 2 : 0;
    });
    ASSERT_GT(prober, 0);
    const std::vector<std::string> slow_flushes = {"-o", "/dev/null", "-e", "inject=fsync:delay_enter=400000"};
    run_result r = run_argv(traced(slow_flushes, as_user(ANN, chat_args(h.state))));
    ASSERT_TRUE(write_file(done, {}));
    const int probed = exit_status_of(prober);
    umask(old_umask);
    if (not_run(r)) GTEST_SKIP() << "other users may not run the program here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probed, 0) << (probed == 1 ? "another user opened a temporary" : "the temporaries were never seen");
    EXPECT_EQ(look(h.delta), (access_of{ANN.uid, ANN.gid, 0600}));
}

