// The learned state as a user's data: several commands saving one delta file
// at once, deltas that are damaged, unreadable or no files at all, and the
// capacity cap on the delta and pages files together.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "command_support.h"
#include "gguf_writer.h"
#include "nuv/nuv_state.h"
#include "test_fs.h"

namespace {

using steady = std::chrono::steady_clock;

// The numbers after "key=" in the text, wherever the key stands.
std::vector<uint64_t> numbers_after(const std::string& text, const std::string& key) {
    std::vector<uint64_t> out;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        out.push_back(std::strtoull(text.c_str() + at + key.size(), nullptr, 10));
    return out;
}

// What several commands saved, as they said it, and how they ended.
struct saves_seen {
    std::mutex m;
    std::set<uint64_t> steps = {0};   // ingest's
    std::vector<std::string> failures;

    void add(const run_result& r, const std::string& key) {
        std::lock_guard<std::mutex> hold(m);
        if (r.status != 0) failures.push_back("status " + std::to_string(r.status) + ": " + r.err);
        for (uint64_t n : numbers_after(r.out, key)) steps.insert(n);
    }
};

// Writes a delta of `steps` steps whose cells all hold `cell`.
void put_delta(const std::string& path, uint64_t steps, int8_t cell) {
    std::vector<int8_t> cells(NUV_DELTA_BYTES, cell);
    ASSERT_EQ(nuv_nvl_save(path.c_str(), cells.data(), cells.size(), steps), NUV_V1_OK);
}

}  // namespace

// Chat loops and learn runs save one delta file all at once while a reader
// loads it over and over: every load succeeds, every command succeeds, and
// the files left hold counts that the commands saved.
TEST(LearnedState, ConcurrentCommandsNeverTearTheDelta) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    saves_seen seen;
    const steady::time_point until = steady::now() + std::chrono::seconds(3);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; i++) {
        writers.emplace_back([&] {
            while (steady::now() < until)
                seen.add(run_nuv({"chat", in.state, "--max-tokens", "1"}), "idle-learn simulated_after_sec=60 steps=");
        });
    }
    for (int i = 0; i < 2; i++) {
        writers.emplace_back([&] {
            seen.add(run_nuv({"learn", in.state, "--seconds", "3", "--checkpoint-sec", "1"}), " physical_steps=");
        });
    }
    std::atomic<uint64_t> loads{0}, failed_loads{0};
    std::thread reader([&] {
        std::vector<uint8_t> cells(NUV_DELTA_BYTES);
        while (steady::now() < until) {
            for (const std::string& path : {in.delta, in.delta + ".prev"}) {
                if (nuv_nvl_load(path.c_str(), cells.data(), cells.size(), nullptr) != NUV_V1_OK &&
                    (path == in.delta || file_exists(path)))
                    failed_loads++;
                loads++;
            }
        }
    });
    for (std::thread& t : writers) t.join();
    reader.join();

    EXPECT_EQ(seen.failures, std::vector<std::string>());
    EXPECT_EQ(failed_loads.load(), 0u) << "of " << loads.load() << " loads";
    delta_file target = load_delta_file(in.delta), prev = load_delta_file(in.delta + ".prev");
    ASSERT_EQ(target.status, NUV_V1_OK);
    ASSERT_EQ(prev.status, NUV_V1_OK);
    EXPECT_EQ(seen.steps.count(target.steps), 1u) << target.steps;
    EXPECT_EQ(seen.steps.count(prev.steps), 1u) << prev.steps;
    EXPECT_FALSE(file_exists(in.delta + ".tmp"));
    EXPECT_FALSE(file_exists(in.delta + ".prev.tmp"));
}

// A delta file that fails its checks is kept aside under a name no save
// touches, and the command goes on from the backup when that loads, else
// from zero, saying which. One that is there but cannot be read is refused
// and left alone.
TEST(LearnedState, DamagedAndUnreadableDeltas) {
    struct Command {
        std::vector<std::string> args;   // after the state path
        const char* name;
        const char* stdin_text;
        uint64_t steps_added_at_least;
    } commands[] = {
        // A run that starts just before a second ends may take no step.
        {{"--seconds", "1", "--checkpoint-sec", "5"}, "learn", "", 0},
        {{"--max-tokens", "1"}, "chat", "", 1},
        {{}, "serve", "/exit\n", 0},
    };
    enum Kind { damaged_with_backup, damaged_without_backup, damaged_backup_too, directory, unreadable };
    for (const Command& cmd : commands) {
        for (Kind kind : {damaged_with_backup, damaged_without_backup, damaged_backup_too, directory, unreadable}) {
            SCOPED_TRACE(std::string(cmd.name) + " case " + std::to_string(kind));
            scratch_dir dir;
            // The model lies where another user may read it too.
            ingested in = ingest_into(dir, put_file(dir, "m.gguf", read_file(example_model())));
            const std::string& d = in.delta;
            put_delta(d, 500, 2);   // becomes the backup
            put_delta(d, 700, 3);
            std::vector<uint8_t> bytes = read_file(d);
            bytes.resize(1000);
            std::vector<std::string> argv = {cmd.name, in.state};
            argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
            std::vector<std::string> line = nuv_command_line(argv);
            const std::string says = std::string("nuv: ") + cmd.name + ": ";

            std::string err;
            int status = 0;
            uint64_t start_steps = 0;
            if (kind == directory) {
                ASSERT_EQ(remove(d.c_str()), 0);
                ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
                err = says + "cannot read delta file '" + d + "' rc=2\n";
                status = 2;
            } else if (kind == unreadable) {
                if (target_is_windows()) continue;   // no other user under Wine
                bytes = read_file(d);
                ASSERT_EQ(chmod(d.c_str(), 0600), 0);
                // Permissions do not hold for root: the command runs as nobody.
                if (geteuid() == 0) {
                    if (access("/usr/bin/setpriv", X_OK) != 0) continue;
                    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
                    line.insert(line.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
                } else {
                    ASSERT_EQ(chmod(d.c_str(), 0), 0);
                }
                err = says + "cannot read delta file '" + d + "' rc=2\n";
                status = 2;
            } else {
                ASSERT_TRUE(write_file(d, bytes));
                err = says + "damaged delta file '" + d + "' rc=3; kept as '" + d + ".damaged', ";
                if (kind == damaged_with_backup) {
                    err += "continuing from '" + d + ".prev' learn_steps=500\n";
                    start_steps = 500;
                } else {
                    err += "starting from zero\n";
                }
                if (kind == damaged_without_backup) {
                    ASSERT_EQ(remove((d + ".prev").c_str()), 0);
                }
                if (kind == damaged_backup_too) {
                    ASSERT_TRUE(write_file(d + ".prev", bytes));
                }
            }
            const std::vector<uint8_t> backup_before = read_file(d + ".prev");

            run_result r = run_argv(line, "", cmd.stdin_text);
            // Where nobody may run the program at all, there is nothing to see.
            if (kind == unreadable && geteuid() == 0 && (r.status == 126 || r.status == 127)) continue;
            EXPECT_EQ(r.status, status) << r.out;
            EXPECT_EQ(r.err, err);
            EXPECT_FALSE(file_exists(d + ".pages"));
            if (status != 0) {
                EXPECT_EQ(read_file(d + ".prev"), backup_before);
                EXPECT_EQ(r.out, "");
                if (kind == unreadable) {
                    EXPECT_EQ(read_file(d), bytes);
                }
                EXPECT_FALSE(file_exists(d + ".damaged"));
                continue;
            }
            EXPECT_EQ(read_file(d + ".damaged"), bytes);
            // Only a file that loads becomes the backup: the state the
            // command went on from, which stood at the name from its start.
            if (kind == damaged_with_backup) {
                EXPECT_EQ(read_file(d + ".prev"), backup_before);
            } else {
                delta_file backup = load_delta_file(d + ".prev");
                EXPECT_EQ(backup.status, NUV_V1_OK);
                EXPECT_EQ(backup.steps, 0u);
            }
            delta_file now = load_delta_file(d);
            ASSERT_EQ(now.status, NUV_V1_OK);
            EXPECT_GE(now.steps, start_steps + cmd.steps_added_at_least);
            EXPECT_NE(r.out.find("steps=" + std::to_string(now.steps)), std::string::npos) << r.out;
        }
    }
}

// A state, delta, persist or script file that is a FIFO or a directory is
// refused at once with status 2; nothing waits for a writer that never comes.
TEST(LearnedState, FilesThatAreNoRegularFiles) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const std::string fifo = dir.file("fifo");
    // A state file whose delta is the FIFO.
    nuv_state_record rec;
    ASSERT_EQ(nuv_state_read(in.state.c_str(), &rec), NUV_V1_OK);
    nuv_state_copy_path(rec.delta_path, fifo.c_str());
    const std::string odd_state = dir.file("odd.nvst");
    ASSERT_EQ(nuv_state_write(odd_state.c_str(), &rec), NUV_V1_OK);
    const std::string persist = "LEARN_CYCLE persist=fifo\n";
    put_file(dir, "persist.nuv", std::vector<uint8_t>(persist.begin(), persist.end()));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"learn", fifo}, "nuv: learn: cannot read state file '" + fifo + "' rc=2\n"},
        {{"chat", dir.path}, "nuv: chat: cannot read state file '" + dir.path + "' rc=2\n"},
        {{"serve", fifo}, "nuv: serve: cannot read state file '" + fifo + "' rc=2\n"},
        {{"learn", odd_state}, "nuv: learn: cannot read delta file '" + fifo + "' rc=2\n"},
        {{"chat", odd_state}, "nuv: chat: cannot read delta file '" + fifo + "' rc=2\n"},
        {{"serve", odd_state}, "nuv: serve: cannot read delta file '" + fifo + "' rc=2\n"},
        {{"run", fifo}, "nuv: run: cannot read script '" + fifo + "' rc=2\n"},
        {{fifo}, "nuv: run: cannot read script '" + fifo + "' rc=2\n"},
        {{dir.file("persist.nuv")}, "nuv: LEARN_CYCLE failed line=1 persist=fifo rc=2\n"},
    };
    for (const Case& c : cases) {
        run_result r = run_nuv(c.args, dir.path, "/exit\n");
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// Learn under small caps beside a pages file that has grown large: every
// trim leaves delta and pages within the cap together.
TEST(LearnedState, SmallCapsHoldDeltaAndPagesTogether) {
    scratch_dir dir;
    ingested in = ingest_into(dir, example_model());
    ASSERT_TRUE(write_file(in.delta + ".pages", std::vector<uint8_t>(MIB, 7)));
    for (uint64_t cap : {uint64_t{300000}, NUV_MIN_CAP_BYTES}) {
        run_result r = run_nuv({"learn", in.state, "--seconds", "3", "--checkpoint-sec", "1", "--cap-bytes",
                                std::to_string(cap)});
        ASSERT_EQ(r.status, 0) << r.err;
        for (uint64_t used : numbers_after(r.out, " cap_used=")) EXPECT_LE(used, cap) << r.out;
        // A checkpoint trims the pages to what the delta file leaves of the
        // cap (a run held up for a second may make none).
        if (r.out.find("nuv:learn checkpoint ") != std::string::npos) {
            EXPECT_EQ(nuv_product_cap_used(in.delta.c_str()), cap);
        }
    }
}
