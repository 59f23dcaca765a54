// The ingest and learn commands as a user runs them: the files they make,
// the checkpoint and completion lines field by field, targets, the cap, and
// a delta file that survives the process being killed at any moment.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "command_support.h"
#include "gguf_writer.h"
#include "test_fs.h"
#include "test_proc.h"

namespace {

const char* const CHECKPOINT_KEYS[] = {
    "physical_steps", "virtual_neural_steps", "collapse_ratio", "physical_steps_per_sec",
    "virtual_steps_per_sec", "virtual_gops", "skip_ratio", "nonzero", "cap_used", "cap_bytes", "cap_pct",
    "page_bytes", "write_mib_per_checkpoint", "mode", "eta_sec", "eta_target_sec", "target_steps",
};

// One checkpoint line taken apart: the bar's "#" count and the fields.
struct checkpoint_line {
    uint64_t filled;
    std::map<std::string, std::string> f;
};

// Checks the line's frame (prefix, 44-cell bar, the fields in their order)
// and answers its parts.
checkpoint_line parse_checkpoint(const std::string& line, const std::string& profile) {
    checkpoint_line c = {0, {}};
    const std::string head = "nuv:learn checkpoint profile=" + profile + " [";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    std::string cells = line.substr(head.size(), 44);
    c.filled = cells.find_first_not_of('#');
    if (c.filled == std::string::npos) c.filled = 44;
    EXPECT_EQ(cells, std::string(c.filled, '#') + std::string(44 - c.filled, '.')) << line;
    EXPECT_EQ(line.substr(head.size() + 44, 2), "] ") << line;
    auto fields = fields_of(line.substr(head.size() + 46));
    EXPECT_EQ(fields.size(), std::size(CHECKPOINT_KEYS)) << line;
    for (size_t i = 0; i < fields.size() && i < std::size(CHECKPOINT_KEYS); i++) {
        EXPECT_EQ(fields[i].first, CHECKPOINT_KEYS[i]) << line;
        c.f[fields[i].first] = fields[i].second;
    }
    return c;
}

std::string completion_line(const std::string& profile, uint64_t steps, uint64_t ratio, uint64_t nonzero,
                            uint64_t cap_used, uint64_t cap, const std::string& delta) {
    return "nuv:learn complete profile=" + profile + " physical_steps=" + std::to_string(steps) +
           " virtual_neural_steps=" + std::to_string(steps * ratio) + " collapse_ratio=" + std::to_string(ratio) +
           "x nonzero=" + std::to_string(nonzero) + " cap_used=" + std::to_string(cap_used) +
           " cap_bytes=" + std::to_string(cap) + " delta=" + delta + " pages=" + delta + ".pages";
}

// Checks the fields that follow from the counter, the ratio and the clock:
// the virtual figures, the rate over the seconds elapsed (known from eta_sec
// while the run is not over) and the bar of a run without target.
void check_rates(const checkpoint_line& c, uint64_t ratio, uint32_t seconds, bool timed_bar) {
    const uint64_t steps = number(c.f.at("physical_steps"));
    const uint64_t per_sec = number(c.f.at("physical_steps_per_sec"));
    const uint64_t vps = number(c.f.at("virtual_steps_per_sec"));
    const uint64_t eta = number(c.f.at("eta_sec"));
    EXPECT_EQ(c.f.at("collapse_ratio"), std::to_string(ratio) + "x");
    EXPECT_EQ(number(c.f.at("virtual_neural_steps")), steps * ratio);
    EXPECT_EQ(vps, per_sec * ratio);
    EXPECT_EQ(c.f.at("virtual_gops"), fixed("%.3f", static_cast<double>(vps) / 1e9));
    EXPECT_EQ(c.f.at("skip_ratio"), fixed("%.8f", ratio > 1 ? 1.0 - 1.0 / static_cast<double>(ratio) : 0.0));
    ASSERT_LE(eta, seconds - 1);   // a checkpoint comes a second after the start at the earliest
    if (eta == 0) return;          // how long the run had gone is unknown then
    const uint64_t elapsed = seconds - eta;
    EXPECT_EQ(per_sec, steps / elapsed);
    if (timed_bar) {
        EXPECT_EQ(c.filled, elapsed * 44 / seconds);
    }
}

}  // namespace

TEST(IngestCommand, MakesTheStateAndAZeroDelta) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    EXPECT_EQ(nuv_nvl_file_size(in.state.c_str()), 1120u);
    EXPECT_EQ(nuv_nvl_file_size(in.delta.c_str()), DELTA_FILE_BYTES);
    delta_file d = load_delta_file(in.delta);
    EXPECT_EQ(d.status, NUV_V1_OK);
    EXPECT_EQ(d.steps, 0u);
    EXPECT_EQ(nonzero_of(d.cells), 0u);

}

// Every refusal and failure of ingest says why, makes no file, and leaves
// the model as it was: paths too long for the state file, paths that name
// one file, and files that are no regular files.
TEST(IngestCommand, RefusalsAndFailuresSayWhyAndMakeNoFile) {
    scratch_dir dir;
    const std::string model = dir.file("m.gguf");
    ASSERT_TRUE(write_file(model, read_file(example_model())));
    const std::vector<uint8_t> model_bytes = read_file(model);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const std::string x_state = dir.file("x.nvst"), x_delta = dir.file("x.nvl");
    const std::string long_delta = path_of_length(dir.path, 512);
    const std::string ingest_says = "nuv: ingest: ";
    // A model whose name is one that saves of the delta file "y.nvl" write,
    // and state paths that lead to such names through links.
    const std::string work_model = dir.file("y.nvl.tmp");
    ASSERT_TRUE(write_file(work_model, model_bytes));
    ASSERT_EQ(symlink("x.nvl", dir.file("to-delta.nvst").c_str()), 0);
    ASSERT_EQ(symlink("x.nvl.prev", dir.file("to-prev.nvst").c_str()), 0);
    const std::string saves_write = " is one that saves of the delta file write rc=1";
    // A write that fails says why, in a line of its own.
    const std::string no_directory =
        ": a directory on its path does not exist; create it, or name a file in a directory that exists\n";
    const std::string no_file = ": it is no regular file; move it away\n";
    struct Case {
        std::string model, state, delta;
        int status;
        std::string err;
    } cases[] = {
        {dir.file("none.gguf"), x_state, x_delta, 2, "cannot read model file '" + dir.file("none.gguf") + "' rc=2"},
        {model, model, x_delta, 1, "the state file is the model file rc=1"},
        {model, dir.path + "/./m.gguf", x_delta, 1, "the state file is the model file rc=1"},
        {model, x_state, dir.path + "//m.gguf", 1, "the delta file is the model file rc=1"},
        {model, x_state, x_state, 1, "the state file and the delta file are one file rc=1"},
        {model, x_state, long_delta, 1, "the delta path is longer than 511 characters rc=1"},
        {work_model, x_state, dir.file("y.nvl"), 1, "the model file" + saves_write},
        {model, x_delta + ".tmp", x_delta, 1, "the state file" + saves_write},
        {model, x_delta + ".prev", x_delta, 1, "the state file" + saves_write},
        {model, x_delta + ".prev.tmp", x_delta, 1, "the state file" + saves_write},
        {model, x_delta + ".damaged", x_delta, 1, "the state file" + saves_write},
        {model, x_delta + ".pages", x_delta, 1, "the state file" + saves_write},
        {model, x_delta + ".pages.prune.tmp", x_delta, 1, "the state file" + saves_write},
        {model, dir.file("to-delta.nvst"), x_delta, 1, "the state file" + saves_write},
        {model, dir.file("to-prev.nvst"), x_delta, 1, "the state file" + saves_write},
        {model, dir.file("no/x.nvst"), x_delta, 2,
         "cannot write '" + dir.file("no/x.nvst") + "'" + no_directory + ingest_says + "cannot write state file '" +
             dir.file("no/x.nvst") + "' rc=2"},
        {model, dir.file("fifo"), x_delta, 2,
         "will not replace '" + dir.file("fifo") + "'" + no_file + ingest_says + "cannot write state file '" +
             dir.file("fifo") + "' rc=2"},
        {model, dir.path, x_delta, 2,
         "will not replace '" + dir.path + "'" + is_a_directory + ingest_says + "cannot write state file '" + dir.path +
             "' rc=2"},
        {model, x_state, dir.file("no/x.nvl"), 2,
         "cannot write '" + dir.file("no/x.nvl") + "'" + no_directory + ingest_says + "cannot save delta file '" +
             dir.file("no/x.nvl") + "' rc=2"},
        {model, x_state, dir.file("fifo"), 2,
         "will not replace '" + dir.file("fifo") + "'" + no_file + ingest_says + "cannot save delta file '" +
             dir.file("fifo") + "' rc=2"},
        {model, x_state, dir.path, 2,
         "will not replace '" + dir.path + "'" + is_a_directory + ingest_says + "cannot save delta file '" + dir.path +
             "' rc=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // Windows programs do not see a dangling POSIX link as a link.
        if (target_is_windows() && c.state.find("/to-") != std::string::npos) continue;
        run_result r = run_nuv({"ingest", c.model, "--out", c.state, "--delta", c.delta});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ingest_says + c.err + "\n");
        EXPECT_EQ(read_file(model), model_bytes);
        EXPECT_EQ(read_file(work_model), model_bytes);
        EXPECT_FALSE(file_exists(dir.file("y.nvl")));
        EXPECT_FALSE(file_exists(x_delta + ".prev"));
        // A failed ingest leaves no state file naming a delta it did not write.
        EXPECT_FALSE(file_exists(x_state));
        EXPECT_FALSE(file_exists(x_delta));
        EXPECT_FALSE(file_exists(long_delta));
    }
}

TEST(LearnCommand, ATimedRunPrintsACheckpointEachSecondAndACompletionLine) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    run_result r = run_nuv({"learn", in.state, "--seconds", "3", "--checkpoint-sec", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    const uint64_t checkpoints = lines.size() - 1;
    EXPECT_LE(checkpoints, 3u);

    uint64_t last_steps = 0;
    for (uint64_t k = 1; k <= checkpoints; k++) {
        SCOPED_TRACE(lines[k - 1]);
        checkpoint_line c = parse_checkpoint(lines[k - 1], "hybrid");
        check_rates(c, 1800, 3, true);
        const uint64_t steps = number(c.f.at("physical_steps"));
        EXPECT_GT(steps, last_steps);
        last_steps = steps;
        const uint64_t nonzero = number(c.f.at("nonzero"));
        EXPECT_GT(nonzero, 0u);
        EXPECT_LE(nonzero, NUV_DELTA_BYTES);
        // cap_used counts this checkpoint's page; cap_pct was taken before it.
        EXPECT_EQ(number(c.f.at("cap_used")), DELTA_FILE_BYTES + k * MIB);
        EXPECT_EQ(c.f.at("cap_pct"), fixed("%.6f", static_cast<double>(DELTA_FILE_BYTES + (k - 1) * MIB) /
                                                       1099511627776.0 * 100.0));
        if (k == 1) {
            EXPECT_EQ(c.f.at("cap_pct"), "0.000012");
        }
        EXPECT_EQ(c.f.at("cap_bytes"), "1099511627776");
        EXPECT_EQ(c.f.at("page_bytes"), "1048576");
        EXPECT_EQ(c.f.at("write_mib_per_checkpoint"), "1.000");
        EXPECT_EQ(c.f.at("mode"), "append-learn");
        EXPECT_EQ(c.f.at("eta_target_sec"), "0");
        EXPECT_EQ(c.f.at("target_steps"), "0");
    }

    // The completion line tells what the files hold.
    delta_file d = load_delta_file(in.delta);
    ASSERT_EQ(d.status, NUV_V1_OK);
    EXPECT_GE(d.steps, last_steps);
    EXPECT_EQ(nuv_nvl_file_size((in.delta + ".pages").c_str()), checkpoints * MIB);
    EXPECT_EQ(lines.back(), completion_line("hybrid", d.steps, 1800, nonzero_of(d.cells),
                                            DELTA_FILE_BYTES + checkpoints * MIB, NUV_DEFAULT_CAP_BYTES, in.delta));
}

TEST(LearnCommand, DaemonUnderATightCapTrimsInsteadOfAppending) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    const uint64_t target = 1000000000000000000ULL;
    run_result r = run_nuv({"learn", in.state, "--seconds", "2", "--checkpoint-sec", "1", "--profile", "tov-daemon",
                            "--cap-bytes", "1000000", "--target-steps", std::to_string(target)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    for (size_t k = 0; k + 1 < lines.size(); k++) {
        SCOPED_TRACE(lines[k]);
        checkpoint_line c = parse_checkpoint(lines[k], "tov-daemon");
        check_rates(c, 60000, 2, false);
        const uint64_t steps = number(c.f.at("physical_steps"));
        const uint64_t vps = number(c.f.at("virtual_steps_per_sec"));
        EXPECT_EQ(steps % 8192, 0u);
        // With a target the bar shows the share of it reached.
        EXPECT_EQ(c.filled, static_cast<uint64_t>(static_cast<unsigned __int128>(steps * 60000) * 44 / target));
        EXPECT_EQ(number(c.f.at("eta_target_sec")), vps != 0 ? (target - steps * 60000) / vps : 0);
        EXPECT_EQ(c.f.at("target_steps"), std::to_string(target));
        EXPECT_EQ(number(c.f.at("cap_used")), DELTA_FILE_BYTES);
        EXPECT_EQ(c.f.at("cap_bytes"), "1000000");
        EXPECT_EQ(c.f.at("cap_pct"), "13.110400");
        EXPECT_EQ(c.f.at("page_bytes"), "16777216");
        EXPECT_EQ(c.f.at("write_mib_per_checkpoint"), "16.000");
        EXPECT_EQ(c.f.at("mode"), "prune-quality");
    }
    EXPECT_FALSE(file_exists(in.delta + ".pages"));
    delta_file d = load_delta_file(in.delta);
    ASSERT_EQ(d.status, NUV_V1_OK);
    EXPECT_EQ(lines.back(),
              completion_line("tov-daemon", d.steps, 60000, nonzero_of(d.cells), DELTA_FILE_BYTES, 1000000, in.delta));
}

TEST(LearnCommand, TargetsCountTheLoadedStepsToo) {
    struct Case {
        const char* profile;
        uint64_t loaded_steps;
        uint64_t target;
        uint64_t steps;   // where the loop stops
        uint64_t ratio;
    } cases[] = {
        {"hybrid", 1000, 18000, 1010, 1800},
        {"foo", 0, 5, 5, 1},
        {"cpu-quality", 7, 3, 10, 1},
        {"tov-daemon", 0, 60000ULL * 8192 * 3, 8192 * 3, 60000},
        {"tov-fast", 2, 3001, 4, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        scratch_dir dir;
        ingested in = ingest_into(dir, example_model());
        std::vector<int8_t> cells(NUV_DELTA_BYTES, 0);
        ASSERT_EQ(nuv_nvl_save(in.delta.c_str(), cells.data(), cells.size(), c.loaded_steps), NUV_V1_OK);
        run_result r = run_nuv({"learn", in.state, "--seconds", "60", "--checkpoint-sec", "60", "--profile",
                                c.profile, "--target-steps", std::to_string(c.target)});
        ASSERT_EQ(r.status, 0) << r.err;

        // Each iteration's step is the counter before it advances.
        const uint64_t per_iteration = nuv_product_profile_steps(c.profile);
        for (uint64_t s = c.loaded_steps; s < c.steps; s += per_iteration)
            nuv_product_learn_step(cells.data(), cells.size(), s, c.profile);
        delta_file d = load_delta_file(in.delta);
        ASSERT_EQ(d.status, NUV_V1_OK);
        EXPECT_EQ(d.steps, c.steps);
        EXPECT_EQ(d.cells, cells);
        EXPECT_EQ(r.out, completion_line(c.profile, c.steps, c.ratio, nonzero_of(cells), DELTA_FILE_BYTES,
                                         NUV_DEFAULT_CAP_BYTES, in.delta) +
                             "\n");
    }
}

TEST(LearnCommand, RefusesBadStateFilesAndSmallCapsBeforeAnyWork) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    // Without the delta file, a refused run must not make one.
    ASSERT_EQ(remove(in.delta.c_str()), 0);
    ASSERT_TRUE(write_file(dir.file("bad.nvst"), std::vector<uint8_t>(1120, 'x')));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"learn", dir.file("none.nvst")}, 2, "nuv: learn: cannot read state file '" + dir.file("none.nvst") + "' rc=2\n"},
        {{"learn", dir.file("bad.nvst")}, 3, "nuv: learn: malformed state file '" + dir.file("bad.nvst") + "' rc=3\n"},
        {{"learn", dir.path}, 2,
         "nuv: learn: cannot read '" + dir.path + "'" + is_a_directory + "nuv: learn: cannot read state file '" +
             dir.path + "' rc=2\n"},
        {{"learn", in.state, "--cap-bytes", "131135"}, 6, "nuv: cap exceeded delta_est_bytes=131136 cap_bytes=131135\n"},
        {{"learn", in.state, "--cap-bytes", "100000"}, 6, "nuv: cap exceeded delta_est_bytes=131136 cap_bytes=100000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label_of(c.args));
        run_result r = run_nuv(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(file_exists(in.delta));
    EXPECT_FALSE(file_exists(in.delta + ".pages"));
}

TEST(LearnCommand, FailedSavesSayHowManyStepsWereLost) {
    if (target_is_windows()) GTEST_SKIP() << "no file-size limit on Windows";
    // Every save meets a file-size limit below the delta file's size.
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    auto learn_limited = [&](const std::string& seconds, const std::string& checkpoint_sec) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 100; exec \"$@\"", "sh"};
        const std::vector<std::string> line =
            nuv_command_line({"learn", in.state, "--seconds", seconds, "--checkpoint-sec", checkpoint_sec});
        argv.insert(argv.end(), line.begin(), line.end());
        return run_argv(argv);
    };

    // A failed checkpoint ends the run at once: no line on standard output,
    // the reason on standard error, with the steps that are lost.
    const std::string failed_save = "nuv: learn: cannot write '" + in.delta +
                                    "': it would pass the largest file this process or its file system allows; "
                                    "raise the limit (ulimit -f) or free some room\nnuv: learn: cannot save delta "
                                    "file '" + in.delta + "' rc=2";
    auto says_lost_steps = [&](const std::string& err, bool may_be_none) {
        if (may_be_none && err == failed_save + "\n") return;   // a run that took no step
        const std::string lost = "; ";
        ASSERT_EQ(err.rfind(failed_save + lost, 0), 0u) << err;
        const std::string rest = err.substr(failed_save.size() + lost.size());
        const size_t blank = rest.find(' ');
        ASSERT_NE(blank, std::string::npos) << err;
        EXPECT_GT(number(rest.substr(0, blank)), 0u) << err;
        EXPECT_TRUE(rest.substr(blank) == " learned steps not saved\n" || rest.substr(blank) == " learned step not saved\n")
            << err;
    };
    const std::vector<uint8_t> before = read_file(in.delta);
    run_result r = learn_limited("5", "1");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    says_lost_steps(r.err, false);
    // A failed final save still prints the completion line.
    r = learn_limited("1", "5");
    EXPECT_EQ(r.status, 2);
    says_lost_steps(r.err, true);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].rfind("nuv:learn complete profile=hybrid physical_steps=", 0), 0u);
    EXPECT_NE(lines[0].find(" cap_used=" + std::to_string(DELTA_FILE_BYTES) +
                            " cap_bytes=1099511627776 delta=" + in.delta + " pages=" + in.delta + ".pages"),
              std::string::npos);
    EXPECT_EQ(read_file(in.delta), before);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>({"m.nvl", "m.nvst"}));
}

// A directory on the delta's path that is gone is found when a command
// starts: learn is refused before it learns anything; chat answers from
// zero cells, as on a first run, and its save says why.
TEST(LearnCommand, ADeltaDirectoryThatIsGoneIsFoundAtTheStart) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string state = dir.file("m.nvst");
    const std::string delta = dir.file("sub/m.nvl");
    ASSERT_EQ(run_nuv({"ingest", example_model(), "--out", state, "--delta", delta}).status, 0);
    ASSERT_EQ(remove(delta.c_str()), 0);
    ASSERT_EQ(rmdir(dir.file("sub").c_str()), 0);
    const std::string why =
        "': a directory on its path does not exist; create it, or name a file in a directory that exists";

    run_result r = run_nuv({"learn", state, "--seconds", "5", "--checkpoint-sec", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nuv: learn: may not write '" + delta + why + "\nnuv: learn: cannot write delta file '" + delta +
                         "' rc=2\n");

    r = run_nuv({"chat", state, "--max-tokens", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(split_lines(r.out).size(), 3u) << r.out;
    EXPECT_NE(r.out.find(" learn_steps=0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "nuv: chat: cannot write '" + delta + why + "\nnuv: chat: cannot save delta file '" + delta +
                         "' rc=2; 1 learned step not saved\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>({"m.nvst"}));
}

namespace {

// A learn run to be killed: at a fixed moment, or a few milliseconds after
// its directory sees the first file made or written, which is the start of
// its first checkpoint.
struct victim {
    pid_t pid;
    int watch;   // inotify descriptor, -1 for a fixed moment
    long long delay_us;
    long long kill_at_us;   // -1 until known
    bool killed;
};

long long monotonic_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool saw_a_write(int watch) {
    alignas(inotify_event) char buf[4096];
    bool seen = false;
    ssize_t n;
    while ((n = read(watch, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
            if ((e->mask & (IN_CREATE | IN_MODIFY | IN_MOVED_TO)) != 0) seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return seen;
}

// Kills every victim at its moment; none lives longer than limit_us.
void kill_all(std::vector<victim>& vs, long long limit_us) {
    const long long start = monotonic_us();
    for (size_t left = vs.size(); left != 0;) {
        const long long now = monotonic_us();
        long long wait_us = 20000;
        std::vector<pollfd> pfds;
        for (victim& v : vs) {
            if (v.killed) continue;
            if ((v.kill_at_us >= 0 && v.kill_at_us <= now) || now - start >= limit_us) {
                kill(v.pid, SIGKILL);
                v.killed = true;
                left--;
                continue;
            }
            if (v.kill_at_us >= 0) wait_us = std::min(wait_us, v.kill_at_us - now);
            else pfds.push_back({v.watch, POLLIN, 0});
        }
        if (left == 0) break;
        poll(pfds.data(), pfds.size(), static_cast<int>((wait_us + 999) / 1000));
        for (victim& v : vs) {
            if (!v.killed && v.kill_at_us < 0 && saw_a_write(v.watch)) v.kill_at_us = monotonic_us() + v.delay_us;
        }
    }
}

}  // namespace

TEST(LearnCommand, DeltaFileLoadsAfterAKillAtAnyMoment) {
    std::mt19937 rng(20240611);
    const int rounds = 5, per_round = 4;
    for (int round = 0; round < rounds; round++) {
        std::vector<scratch_dir> dirs(per_round);
        std::vector<ingested> ins;
        std::vector<victim> vs;
        for (int i = 0; i < per_round; i++) {
            ins.push_back(ingest_into(dirs[i], example_model()));
            // The first of each round dies at any moment of its first second;
            // the others within the few milliseconds of their checkpoint.
            // Delays below 4 ms, most of them short: the delta save comes
            // first and takes about a millisecond.
            const long long r = static_cast<long long>(rng() % 4000);
            victim v = {-1, -1, r * r / 4000, -1, false};
            if (i == 0) {
                v.kill_at_us = monotonic_us() + static_cast<long long>(rng() % 1200000);
            } else {
                v.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                ASSERT_GE(v.watch, 0);
                ASSERT_GE(inotify_add_watch(v.watch, dirs[i].path.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
            }
            v.pid = spawn_nuv({"learn", ins[i].state, "--seconds", "5", "--checkpoint-sec", "1"});
            ASSERT_GT(v.pid, 0);
            vs.push_back(v);
        }
        kill_all(vs, 2500000);
        for (int i = 0; i < per_round; i++) {
            if (vs[i].watch >= 0) close(vs[i].watch);
            EXPECT_EQ(wait_nuv(vs[i].pid), 128 + SIGKILL);
            delta_file d = load_delta_file(ins[i].delta);
            EXPECT_EQ(d.status, NUV_V1_OK) << "round " << round << " victim " << i << " delay " << vs[i].delay_us;
        }
    }
}

namespace {

// The value of key in the first line of text that holds it.
uint64_t field_in(const std::string& text, const std::string& key) {
    for (const std::string& line : split_lines(text)) {
        for (const auto& [k, v] : fields_of(line)) {
            if (k == key) return number(v);
        }
    }
    ADD_FAILURE() << "no " << key << " in " << text;
    return 0;
}

}  // namespace

// Step counts and targets stop at the top of their range instead of
// wrapping round to small numbers: a target at the top beside steps already
// learned, and a stored count just below the top, in every command.
TEST(LearnCommand, CountsStopAtTheTopInsteadOfWrapping) {
    const uint64_t top = UINT64_MAX;
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    put_delta(in.delta, 1000, 1);
    run_result r = run_nuv({"learn", in.state, "--seconds", "2", "--checkpoint-sec", "1", "--target-steps",
                            std::to_string(top)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(field_in(r.out, "physical_steps"), 1000u) << r.out;
    if (r.out.find("nuv:learn checkpoint ") != std::string::npos) {
        EXPECT_EQ(field_in(r.out, "target_steps"), top);
    }

    put_delta(in.delta, top - 2, 1);
    for (uint64_t expected : {top - 1, top, top}) {
        r = run_nuv({"chat", in.state, "--max-tokens", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(split_lines(r.out).back(), "nuv:idle-learn simulated_after_sec=60 steps=" + std::to_string(expected));
    }
    r = run_nuv({"learn", in.state, "--seconds", "1", "--checkpoint-sec", "5", "--profile", "tov-100k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field_in(r.out, "physical_steps"), top);
    EXPECT_EQ(field_in(r.out, "virtual_neural_steps"), top);
    r = run_nuv({"serve", in.state}, "", "/stats\n/exit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field_in(r.out, "learn_steps"), top);
    EXPECT_EQ(field_in(r.out, "virtual_neural_steps"), top);
    EXPECT_EQ(load_delta_file(in.delta).steps, top);
}
