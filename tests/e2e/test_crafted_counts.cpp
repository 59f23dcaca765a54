// Models whose metadata claims far more elements than the file holds bytes
// for, or whose file is huge and almost all hole: every command that opens a
// model answers as a walk over the elements would, without the walk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "command_support.h"
#include "gguf_writer.h"
#include "test_env.h"

namespace {

// A header with no tensors and one metadata entry: an array of `count`
// elements of `type`, of which only `present` bytes are written; the file
// is then stretched to `file_size` bytes of hole (0: not stretched).
struct crafted_array {
    const char* name;
    uint32_t type;
    uint64_t count;
    uint64_t present;
    uint64_t file_size;
    int status;
};

// Bytes of the file before the array's elements.
const uint64_t ARRAY_START = 24 + 8 + 1 + 4 + 4 + 8;

bool write_crafted(const std::string& path, const crafted_array& c) {
    gguf_bytes g;
    gguf_put_header(g, 3, 0, 1);
    gguf_put_kv_head(g, "x", 9);   // ARRAY
    gguf_put_u32(g, c.type);
    gguf_put_u64(g, c.count);
    g.b.resize(g.b.size() + c.present, 0);
    return write_file(path, g.b) && (c.file_size == 0 || truncate(path.c_str(), static_cast<off_t>(c.file_size)) == 0);
}

struct entry_point {
    const char* name;
    std::function<run_result()> run;
    std::string failure;   // its line on standard error for status 3
};

}  // namespace

TEST(CraftedCounts, EveryModelReaderAnswersAsTheWalkWould) {
    const uint64_t e11 = 100000000000ull, tb = 1ull << 40;
    const crafted_array files[] = {
        // One past the file's end, the last element is cut short.
        {"10^11 UINT8 in 10^11 bytes", 0, e11, 0, e11, 3},
        {"10^11 UINT8 with 4 KiB to spare", 0, e11, 0, ARRAY_START + e11 + 4096, 0},
        {"10^11 UINT8 ending at the file's end", 0, e11, 0, ARRAY_START + e11, 0},
        {"2^40 UINT8 in 2^40 bytes", 0, tb, 0, tb, 3},
        {"2^37 UINT64 in 2^40 bytes", 10, tb / 8, 0, tb, 3},
        // The usual lies in small files.
        {"UINT8 count 2^64 - 1", 0, UINT64_MAX, 3, 0, 3},
        {"UINT64 count whose size wraps to 0", 10, 1ull << 61, 16, 0, 3},
        {"STRING count of 2^61", 8, 1ull << 61, 16, 0, 3},
        {"STRING count in a hole of 2^40 bytes", 8, tb, 0, tb, 3},
        {"ARRAY count of 2^64 - 1", 9, UINT64_MAX, 24, 0, 3},
    };

    scratch_dir dir;
    const std::string model = dir.file("m.gguf");
    ASSERT_TRUE(write_file(model, read_file(example_model())));
    const ingested in = ingest_into(dir, model);
    const std::string absorb = "ABSORB_GGUF path=" + model + "\n";
    const std::string script = put_file(dir, "absorb.nuv", bytes_of(absorb));

    const entry_point entries[] = {
        {"ingest", [&] { return run_nuv({"ingest", model, "--out", dir.file("x.nvst"), "--delta", dir.file("x.nvl")}); },
         "nuv: ingest: malformed model file '" + model + "' rc=3\n"},
        {"chat", [&] { return run_nuv({"chat", in.state, "--max-tokens", "2", "--idle-learn-after-sec", "0"}); },
         "nuv: chat: malformed model file '" + model + "' rc=3\n"},
        {"serve", [&] { return run_nuv({"serve", in.state}, "", "/exit\n"); },
         "nuv: serve: malformed model file '" + model + "' rc=3\n"},
        {"ABSORB_GGUF", [&] { return run_nuv({script}); },
         "nuv: ABSORB_GGUF failed path=" + model + " rc=3\n"},
    };
    for (const crafted_array& f : files) {
        ASSERT_TRUE(write_crafted(model, f)) << f.name;
        for (const entry_point& e : entries) {
            SCOPED_TRACE(std::string(f.name) + " / " + e.name);
            run_result r = e.run();
            EXPECT_EQ(r.status, f.status);
            EXPECT_EQ(r.err, f.status == 0 ? "" : e.failure);
        }
    }
}
