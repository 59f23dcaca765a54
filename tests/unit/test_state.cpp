// The state file and ingest: the exact bytes of the record, its checked read,
// and the state and delta files that ingest makes, or does not make.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_nvl.h"
#include "fail_inject.h"
#include "nuv/nuv_product_delta.h"
#include "nuv/nuv_state.h"
#include "test_env.h"
#include "test_fs.h"
#include "test_numbers.h"

namespace {

// A text field of the file: the expected characters, then zero bytes only.
void expect_field(const std::vector<uint8_t>& b, size_t off, size_t width, const std::string& text) {
    // Requiring the text to be shorter than the field leaves at least one zero after it; the loop
    // then demands zeros through the field's end, so leftover fill bytes are caught.
    ASSERT_LT(text.size(), width);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + off), text.size()), text)
        << "field at " << off;
    for (size_t i = text.size(); i < width; i++)
        ASSERT_EQ(b[off + i], 0) << "field at " << off << ", byte " << i;
}

// A record with a distinct value in every field.
nuv_state_record sample_record(void) {
    nuv_state_record r;
    // Zeroing first gives padding and unused bytes a fixed value, so byte-for-byte comparisons of
    // records and files are stable.
    memset(&r, 0, sizeof r);
    memcpy(r.magic, "NVST", 4);
    r.version = 1;
    nuv_state_copy_path(r.model_path, "models/m.gguf");
    nuv_state_copy_path(r.delta_path, "deltas/m.nvl");
    memcpy(r.arch, "llama", 5);
    uint32_t* params[] = {&r.context_length, &r.embedding_length, &r.block_count,
                          &r.feed_forward_length, &r.head_count, &r.head_count_kv,
                          &r.vocab_size, &r.registered, &r.token_count};
    // The nine counts get 0x1000 to 0x1008, so a count stored at the wrong offset shows up as a
    // wrong value.
    for (uint32_t i = 0; i < 9; i++) *params[i] = 0x1000 + i;
    r.model_size = 0x123456789aULL;
    // A placeholder, not the record's real checksum: the write computes its own, as the write test
    // checks.
    r.checksum = 0xdeadbeef;
    return r;
}

std::vector<uint8_t> bytes_of(const nuv_state_record& r) {
    // Raw in-memory bytes of the record; the tests expect 1120 of them, the same length as the
    // file.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

void reseal(std::vector<uint8_t>& b) {
    // Recomputes the checksum over the first 1112 bytes and stores it at offset 1112, so an edited
    // field passes the checksum and the read must reject the field itself.
    uint64_t sum = nuv_hash64(b.data(), 1112);
    memcpy(b.data() + 1112, &sum, 8);
}

// Expected value at offset 24 of a freshly made delta file whose 131072 payload bytes are all
// zero.
const uint64_t zero_delta_checksum = 9509283584686752643ULL;

}  // namespace

TEST(StateFile, WritesTheRecordWithItsChecksumAndReadsItBack) {
    scratch_dir dir;
    std::string path = dir.file("m.nvst");
    const nuv_state_record rec = sample_record();
    const std::vector<uint8_t> before = bytes_of(rec);
    ASSERT_EQ(nuv_state_write(path.c_str(), &rec), NUV_V1_OK);
    // The write leaves the caller's record as it was, placeholder checksum included.
    EXPECT_EQ(bytes_of(rec), before);

    std::vector<uint8_t> f = read_file(path);
    // The file is the record's first 1112 bytes followed by an 8-byte hash of exactly those bytes.
    ASSERT_EQ(f.size(), 1120u);
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + 1112, before.begin()));
    EXPECT_EQ(u64_at(f, 1112), nuv_hash64(f.data(), 1112));

    nuv_state_record back;
    memset(&back, 0xcc, sizeof back);
    // Read overwrites every 0xcc byte with the file's bytes; the stored checksum matches
    // nuv_state_checksum of the sample, and a null record gives 0.
    ASSERT_EQ(nuv_state_read(path.c_str(), &back), NUV_V1_OK);
    EXPECT_EQ(bytes_of(back), f);
    EXPECT_EQ(back.checksum, nuv_state_checksum(&rec));
    EXPECT_EQ(nuv_state_checksum(nullptr), 0u);
}

TEST(StateFile, FailedWritesCreateNothingAndLeaveTheOldFile) {
    scratch_dir dir;
    const nuv_state_record rec = sample_record();
    std::string path = dir.file("m.nvst");
    // Null or empty paths and a null record are refused before anything is created; a path in a
    // missing directory is an I/O failure instead.
    EXPECT_EQ(nuv_state_write(nullptr, &rec), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_state_write("", &rec), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_state_write(path.c_str(), nullptr), NUV_V1_INVALID_ARGUMENT);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(nuv_state_write(dir.file("missing/m.nvst").c_str(), &rec), NUV_V1_IO_ERROR);

    // A write that fails on a full disk is a failure, and leaves the file it
    // was to replace as it was, without a temporary beside it.
    ASSERT_EQ(nuv_state_write(path.c_str(), &rec), NUV_V1_OK);
    const std::vector<uint8_t> before = read_file(path);
    nuv_state_record other = rec;
    // Bumping block_count makes the new record differ from the stored one, so an unchanged file
    // afterwards proves the old content survived the failed write.
    other.block_count++;
    int st = run_with_file_limit(100, [&] { return static_cast<int>(nuv_state_write(path.c_str(), &other)); });
    EXPECT_EQ(st, NUV_V1_IO_ERROR);
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(file_exists(path + ".tmp"));
}

TEST(StateFile, ReadRejectsDamagedFilesAndKeepsTheRecord) {
    scratch_dir dir;
    std::string path = dir.file("m.nvst");
    const nuv_state_record rec = sample_record();
    ASSERT_EQ(nuv_state_write(path.c_str(), &rec), NUV_V1_OK);
    const std::vector<uint8_t> good = read_file(path);

    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        nuv_v1_status status;
    };
    std::vector<Case> cases;
    // One byte short is refused; one byte extra is accepted, and the first 1120 bytes are taken as
    // the record.
    cases.push_back({"1119 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), NUV_V1_MALFORMED});
    std::vector<uint8_t> longer = good;
    longer.push_back(7);
    cases.push_back({"1121 bytes", longer, NUV_V1_OK});
    // These offsets reach the magic, the version, the model path's first and last bytes, the delta
    // path, arch, the first count, token_count, the reserved word, model_size, the last
    // checksummed byte and both ends of the checksum; flipping bit 0x20 anywhere breaks the
    // checksum.
    for (size_t off : {0, 4, 8, 519, 600, 1040, 1064, 1096, 1100, 1104, 1111, 1112, 1119}) {
        std::vector<uint8_t> b = good;
        b[off] ^= 0x20;
        cases.push_back({"byte " + std::to_string(off) + " changed", b, NUV_V1_MALFORMED});
    }
    // Resealed, so that the version and the magic themselves are what fails.
    std::vector<uint8_t> v2 = good;
    // Offset 4 holds the version; 2 is refused even under a valid checksum.
    v2[4] = 2;
    reseal(v2);
    cases.push_back({"version 2", v2, NUV_V1_MALFORMED});
    std::vector<uint8_t> magic = good;
    magic[2] = 'X';
    reseal(magic);
    cases.push_back({"magic", magic, NUV_V1_MALFORMED});

    for (const Case& c : cases) {
        ASSERT_TRUE(write_file(path, c.bytes));
        nuv_state_record out;
        memset(&out, 0xcc, sizeof out);
        EXPECT_EQ(nuv_state_read(path.c_str(), &out), c.status) << c.name;
        // A failed read must leave the output all 0xcc, so no partial record reaches the caller;
        // on success it must equal the good file.
        std::vector<uint8_t> want = c.status == NUV_V1_OK ? good : std::vector<uint8_t>(1120, 0xcc);
        EXPECT_EQ(bytes_of(out), want) << c.name;
    }

    nuv_state_record out;
    memset(&out, 0xcc, sizeof out);
    EXPECT_EQ(nuv_state_read(dir.file("missing.nvst").c_str(), &out), NUV_V1_IO_ERROR);
    // What is no regular file cannot be read as one, and a FIFO must not
    // hang the read.
    alarm(20);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    // A FIFO, a directory and /dev/zero each give IO_ERROR for both read and write.
    for (const std::string& odd : {dir.file("fifo"), dir.path, std::string("/dev/zero")}) {
        EXPECT_EQ(nuv_state_read(odd.c_str(), &out), NUV_V1_IO_ERROR) << odd;
        EXPECT_EQ(nuv_state_write(odd.c_str(), &rec), NUV_V1_IO_ERROR) << odd;
    }
    alarm(0);
    EXPECT_EQ(nuv_state_read("", &out), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_state_read(nullptr, &out), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_state_read(path.c_str(), nullptr), NUV_V1_INVALID_ARGUMENT);
    // After every failure above the record still holds its 0xcc fill.
    EXPECT_EQ(bytes_of(out), std::vector<uint8_t>(1120, 0xcc));
}

// A state file's name that changes between the look at it and its open is
// not read, and says so: one that becomes a link after its links were
// followed, and a link that turns into a file before it is read.
TEST(StateFile, ANameThatChangesOnItsWayIsNotRead) {
    scratch_dir dir;
    const std::string path = dir.file("m.nvst"), other = dir.file("other.nvst");
    const nuv_state_record rec = sample_record();
    ASSERT_EQ(nuv_state_write(other.c_str(), &rec), NUV_V1_OK);
    // to_link swaps path for a symbolic link to other; to_file replaces it with a regular state
    // file.
    const auto to_link = [&] {
        unlink(path.c_str());
        EXPECT_EQ(symlink(other.c_str(), path.c_str()), 0);
    };
    const auto to_file = [&] {
        unlink(path.c_str());
        EXPECT_EQ(nuv_state_write(path.c_str(), &rec), NUV_V1_OK);
    };
    // Each row's expected stderr ends with this same line after the row's own reason.
    const std::string failed = "nuv: chat: cannot read state file '" + path + "' rc=2\n";
    const struct {
        const char* name;
        std::function<void()> before, step;
        void (*arm)(const std::string&, const std::function<void(void)>&);
        std::string err;
        bool became_link;
    } rows[] = {
        {"a file that becomes a link", to_file, to_link, before_open_of,
         "nuv: chat: will not read '" + path + "': it became a symbolic link after its links were followed, which "
         "this command does not follow; run it again\n" + failed, true},
        {"a link that becomes a file", to_link, to_file, before_readlink_of,
         "nuv: chat: cannot read '" + path + "': it changed while it was being opened; run this again\n" + failed,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row prepares path with before, arms step at the point that arm names for a path
        // ending in /m.nvst, then expects IO_ERROR, the exact stderr text and the became_link
        // flag.
        row.before();
        row.arm("/m.nvst", row.step);
        nuv_state_record out;
        nuv_state_source source;
        testing::internal::CaptureStderr();
        EXPECT_EQ(nuv_product_read_state("chat", path.c_str(), &out, &source), NUV_V1_IO_ERROR);
        fail_nothing();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
        EXPECT_EQ(source.became_link, row.became_link);
    }
}

TEST(StateFile, CopyPathKeepsAtMost511Characters) {
    struct Case {
        const char* name;
        std::string src;
        std::string stored;
    } cases[] = {
        {"511", std::string(511, 'a'), std::string(511, 'a')},
        {"512", std::string(511, 'b') + "c", std::string(511, 'b')},
        {"short", "x.nvl", "x.nvl"},
    };
    // 511 characters fit whole, a 512th is dropped, and short text is zero-padded over the 0x7f
    // fill to all 512 bytes.
    for (const Case& c : cases) {
        char dst[512];
        memset(dst, 0x7f, sizeof dst);
        nuv_state_copy_path(dst, c.src.c_str());
        std::vector<uint8_t> b(dst, dst + sizeof dst);
        expect_field(b, 0, 512, c.stored);
    }
    char dst[512];
    memset(dst, 0x7f, sizeof dst);
    // A null source leaves the whole 512-byte field zero.
    nuv_state_copy_path(dst, nullptr);
    expect_field(std::vector<uint8_t>(dst, dst + sizeof dst), 0, 512, "");
}

TEST(Ingest, ModelWithoutArchitectureGivesUnknownAndAZeroDelta) {
    scratch_dir dir;
    std::string model = dir.file("m.gguf");
    std::string state = dir.file("m.nvst");
    std::string delta = dir.file("m.nvl");
    std::vector<uint8_t> gguf = gguf_model_146();
    ASSERT_TRUE(write_file(model, gguf));
    ASSERT_EQ(nuv_state_ingest(model.c_str(), state.c_str(), delta.c_str()), NUV_V1_OK);

    std::vector<uint8_t> s = read_file(state);
    ASSERT_EQ(s.size(), 1120u);
    EXPECT_EQ(memcmp(s.data(), "NVST", 4), 0);
    EXPECT_EQ(u32_at(s, 4), 1u);
    expect_field(s, 8, 512, model);
    expect_field(s, 520, 512, delta);
    expect_field(s, 1032, 32, "unknown");
    // Offsets 1064 to 1088 hold the seven model counts, all zero for this model without an
    // architecture.
    for (size_t off = 1064; off < 1092; off += 4) EXPECT_EQ(u32_at(s, off), 0u) << "offset " << off;
    EXPECT_EQ(u32_at(s, 1092), 1u);   // registered
    EXPECT_EQ(u32_at(s, 1096), 0u);   // token_count
    EXPECT_EQ(u32_at(s, 1100), 0u);   // reserved
    EXPECT_EQ(u64_at(s, 1104), gguf.size());
    EXPECT_EQ(u64_at(s, 1112), nuv_hash64(s.data(), 1112));

    std::vector<uint8_t> d = read_file(delta);
    // 32-byte header (magic NVL1, version 1, payload size 131072, a value at 16 that is 0 here,
    // checksum at 24) plus 131072 zero bytes, 131104 in all.
    ASSERT_EQ(d.size(), 131104u);
    EXPECT_EQ(memcmp(d.data(), "NVL1", 4), 0);
    EXPECT_EQ(u32_at(d, 4), 1u);
    EXPECT_EQ(u64_at(d, 8), 131072u);
    EXPECT_EQ(u64_at(d, 16), 0u);
    EXPECT_EQ(u64_at(d, 24), zero_delta_checksum);
    EXPECT_EQ(std::count(d.begin() + 32, d.end(), 0), 131072);
    EXPECT_FALSE(file_exists(delta + ".prev"));

    // Ingest again over a learned delta: the learned file is kept as ".prev".
    std::vector<int8_t> learned(NUV_DELTA_BYTES, 5);
    // The last argument, 9, lands at offset 16, so the .prev copy can be told apart from a fresh
    // zero delta.
    ASSERT_EQ(nuv_nvl_save(delta.c_str(), learned.data(), learned.size(), 9), NUV_V1_OK);
    ASSERT_EQ(nuv_state_ingest(model.c_str(), state.c_str(), delta.c_str()), NUV_V1_OK);
    // A second ingest keeps the learned file as .prev and writes a new zero delta identical to the
    // first one.
    EXPECT_EQ(u64_at(read_file(delta + ".prev"), 16), 9u);
    EXPECT_EQ(read_file(delta), d);
}

TEST(Ingest, CopiesEachModelValueToItsField) {
    scratch_dir dir;
    gguf_model_def def;
    def.arch = "phi3";
    // Each parameter gets a distinct number from 101 to 106, so two fields swapped in the copy
    // would fail.
    def.params = {{"phi3.context_length", 101}, {"phi3.embedding_length", 102},
                  {"phi3.block_count", 103},    {"phi3.feed_forward_length", 104},
                  {"phi3.attention.head_count", 105}, {"phi3.attention.head_count_kv", 106}};
    def.tokens = {"a", "b", "c"};
    def.tensors = {{"t0", {32}, 0, std::vector<uint8_t>(128, 1)},
                   {"t1", {32}, 0, std::vector<uint8_t>(128, 2)}};
    std::string model = dir.file("m.gguf");
    std::vector<uint8_t> gguf = gguf_build_model(def);
    ASSERT_TRUE(write_file(model, gguf));
    std::string state = dir.file("m.nvst");
    ASSERT_EQ(nuv_state_ingest(model.c_str(), state.c_str(), dir.file("m.nvl").c_str()), NUV_V1_OK);

    nuv_state_record r;
    ASSERT_EQ(nuv_state_read(state.c_str(), &r), NUV_V1_OK);
    EXPECT_STREQ(r.arch, "phi3");
    EXPECT_EQ(r.context_length, 101u);
    EXPECT_EQ(r.embedding_length, 102u);
    EXPECT_EQ(r.block_count, 103u);
    EXPECT_EQ(r.feed_forward_length, 104u);
    EXPECT_EQ(r.head_count, 105u);
    EXPECT_EQ(r.head_count_kv, 106u);
    // vocab_size and token_count come from the three tokens; registered is 2 alongside the two
    // tensors t0 and t1.
    EXPECT_EQ(r.vocab_size, 3u);
    EXPECT_EQ(r.registered, 2u);
    EXPECT_EQ(r.token_count, 3u);
    EXPECT_EQ(r.model_size, gguf.size());
}

TEST(Ingest, TheSharedModelsValuesReachTheStateFile) {
    NUV_REQUIRE_SHARED_MODEL(model);
    scratch_dir dir;
    std::string state = dir.file("m.nvst");
    std::string delta = dir.file("m.nvl");
    ASSERT_EQ(nuv_state_ingest(model.c_str(), state.c_str(), delta.c_str()), NUV_V1_OK);
    nuv_state_record r;
    ASSERT_EQ(nuv_state_read(state.c_str(), &r), NUV_V1_OK);
    EXPECT_STREQ(r.model_path, model.c_str());
    EXPECT_STREQ(r.delta_path, delta.c_str());
    EXPECT_STREQ(r.arch, "llama");
    EXPECT_EQ(r.context_length, 4096u);
    EXPECT_EQ(r.embedding_length, 8u);
    EXPECT_EQ(r.block_count, 1u);
    EXPECT_EQ(r.feed_forward_length, 32u);
    EXPECT_EQ(r.head_count, 2u);
    EXPECT_EQ(r.head_count_kv, 2u);
    EXPECT_EQ(r.vocab_size, 32000u);
    EXPECT_EQ(r.registered, 12u);
    EXPECT_EQ(r.token_count, 32000u);
    EXPECT_EQ(r.model_size, 1750560u);
    EXPECT_EQ(nuv_nvl_file_size(delta.c_str()), 131104u);
}

// Stored paths fit their 511-character fields whole; a longer one would be
// cut into the name of some other file, so ingest refuses it untouched.
TEST(Ingest, StoresPathsWholeAndRefusesLongerOnes) {
    scratch_dir dir;
    std::string model = path_of_length(dir.path, 511);
    // delta is 512 characters: the model's first 510 plus "d.". Its 511-character prefix is
    // accepted and stored whole.
    std::string delta = model.substr(0, 510) + "d.";   // the first 511 name another file than the model
    ASSERT_TRUE(write_file(model, gguf_model_146()));
    std::string state = dir.file("m.nvst");
    ASSERT_EQ(nuv_state_ingest(model.c_str(), state.c_str(), delta.substr(0, 511).c_str()), NUV_V1_OK);
    std::vector<uint8_t> s = read_file(state);
    expect_field(s, 8, 512, model);
    expect_field(s, 520, 512, delta.substr(0, 511));
    ASSERT_EQ(remove(state.c_str()), 0);

    // The full 512-character delta is refused before anything is written: neither the state nor
    // the delta file appears.
    EXPECT_EQ(nuv_state_ingest(model.c_str(), state.c_str(), delta.c_str()), NUV_V1_INVALID_ARGUMENT);
    EXPECT_FALSE(file_exists(state));
    EXPECT_FALSE(file_exists(delta));
    std::string long_state = path_of_length(dir.path, 512);
    // A 512-character state path is refused the same way, and nothing is created at it.
    EXPECT_EQ(nuv_state_ingest(model.c_str(), long_state.c_str(), dir.file("x.nvl").c_str()), NUV_V1_INVALID_ARGUMENT);
    EXPECT_FALSE(file_exists(long_state));
    EXPECT_STREQ(nuv_state_ingest_refusal(model.c_str(), state.c_str(), delta.c_str()),
                 "the delta path is longer than 511 characters");
}

// The model, state and delta paths must name three files: through another
// spelling or a link, ingest would otherwise overwrite the model or write
// the delta into the state file.
TEST(Ingest, RefusesPathsThatNameOneFile) {
    scratch_dir dir;
    const std::string model = dir.file("m.gguf");
    ASSERT_TRUE(write_file(model, gguf_model_146()));
    const std::vector<uint8_t> model_bytes = read_file(model);
    ASSERT_EQ(symlink(model.c_str(), dir.file("link.gguf").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    // sub/../m.nvst reaches the same file as m.nvst in dir while differing as text.
    const std::string in_sub = dir.path + "/sub/../m.nvst";
    struct Case {
        std::string state;
        std::string delta;
        const char* reason;
    } cases[] = {
        {model, dir.file("m.nvl"), "the state file is the model file"},
        {dir.path + "/./m.gguf", dir.file("m.nvl"), "the state file is the model file"},
        {dir.file("link.gguf"), dir.file("m.nvl"), "the state file is the model file"},
        {dir.file("m.nvst"), dir.path + "//m.gguf", "the delta file is the model file"},
        {dir.file("m.nvst"), in_sub, "the state file and the delta file are one file"},
        {dir.file("m.nvst"), dir.file("m.nvst"), "the state file and the delta file are one file"},
    };
    // Each spelling (the same string, /./, //, a symbolic link or sub/..) must be caught as one
    // file. The refusal names the pair, and the failed ingest leaves the model bytes intact and
    // creates neither output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state + " " + c.delta);
        EXPECT_STREQ(nuv_state_ingest_refusal(model.c_str(), c.state.c_str(), c.delta.c_str()), c.reason);
        EXPECT_EQ(nuv_state_ingest(model.c_str(), c.state.c_str(), c.delta.c_str()), NUV_V1_INVALID_ARGUMENT);
        EXPECT_EQ(read_file(model), model_bytes);
        EXPECT_FALSE(file_exists(dir.file("m.nvst")));
        EXPECT_FALSE(file_exists(dir.file("m.nvl")));
    }
    // Reaching the model through a link is accepted when the state and delta files are distinct:
    // no refusal.
    EXPECT_EQ(nuv_state_ingest_refusal(dir.file("link.gguf").c_str(), dir.file("m.nvst").c_str(),
                                       dir.file("m.nvl").c_str()),
              nullptr);
}

TEST(Ingest, FailuresCreateNoFile) {
    scratch_dir dir;
    std::string model = dir.file("m.gguf");
    std::string state = dir.file("m.nvst");
    std::string delta = dir.file("m.nvl");
    ASSERT_TRUE(write_file(model, gguf_model_146()));
    std::string not_gguf = dir.file("text.gguf");
    // 64 'x' bytes are not GGUF and give MALFORMED; a built model with version 4 gives
    // UNSUPPORTED.
    ASSERT_TRUE(write_file(not_gguf, std::vector<uint8_t>(64, 'x')));
    std::string v4 = dir.file("v4.gguf");
    gguf_model_def def;
    def.version = 4;
    ASSERT_TRUE(write_file(v4, gguf_build_model(def)));

    struct Case {
        const char* name;
        const char* model;
        const char* state;
        const char* delta;
        nuv_v1_status status;
    } cases[] = {
        {"null model", nullptr, state.c_str(), delta.c_str(), NUV_V1_INVALID_ARGUMENT},
        {"empty model", "", state.c_str(), delta.c_str(), NUV_V1_INVALID_ARGUMENT},
        {"null state", model.c_str(), nullptr, delta.c_str(), NUV_V1_INVALID_ARGUMENT},
        {"empty state", model.c_str(), "", delta.c_str(), NUV_V1_INVALID_ARGUMENT},
        {"null delta", model.c_str(), state.c_str(), nullptr, NUV_V1_INVALID_ARGUMENT},
        {"empty delta", model.c_str(), state.c_str(), "", NUV_V1_INVALID_ARGUMENT},
        {"missing model", "/nonexistent/m.gguf", state.c_str(), delta.c_str(), NUV_V1_IO_ERROR},
        {"not GGUF", not_gguf.c_str(), state.c_str(), delta.c_str(), NUV_V1_MALFORMED},
        {"GGUF version 4", v4.c_str(), state.c_str(), delta.c_str(), NUV_V1_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        // Each bad argument or model fails with its own status and leaves neither the state nor
        // the delta file behind.
        EXPECT_EQ(nuv_state_ingest(c.model, c.state, c.delta), c.status) << c.name;
        EXPECT_FALSE(file_exists(state)) << c.name;
        EXPECT_FALSE(file_exists(delta)) << c.name;
    }

    // No state file, no delta file.
    EXPECT_EQ(nuv_state_ingest(model.c_str(), dir.file("missing/m.nvst").c_str(), delta.c_str()),
              NUV_V1_IO_ERROR);
    // When the state file cannot be written, no delta file is left either.
    EXPECT_FALSE(file_exists(delta));

    // The state file takes its place only once the delta it names is saved.
    const std::string lost_delta = dir.file("missing/m.nvl");
    const char* failed = nullptr;
    // With the delta unsaveable, ingest_files returns IO_ERROR and sets failed to the very delta
    // string passed in (the pointers compare equal); neither the state file nor its .tmp exists
    // afterwards.
    EXPECT_EQ(nuv_state_ingest_files(model.c_str(), state.c_str(), lost_delta.c_str(), nullptr, &failed),
              NUV_V1_IO_ERROR);
    EXPECT_EQ(failed, lost_delta.c_str());
    EXPECT_FALSE(file_exists(state));
    EXPECT_FALSE(file_exists(state + ".tmp"));
}
