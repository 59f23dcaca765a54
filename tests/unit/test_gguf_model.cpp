// Opening GGUF files into a model record: header, metadata and tensor index
// checks with their statuses, refused wrap-arounds, capacities, what a failed
// open leaves behind, and the shared real model.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_gguf.h"
#include "test_env.h"
#include "test_fs.h"

namespace {

// Positions of fields inside the 146-byte model.
const size_t AT_VERSION = 4;
// The 146-byte model's layout: a 24-byte header (magic, version, two 8-byte counts); the key
// "general.alignment" as an 8-byte length, 17 bytes and a 4-byte type, so its u32 value sits at
// 53; the tensor info from 57: name length, 19-byte name to 84, n_dims, extents at 88 and 96, type
// at 104, offset at 108 to 116; padding to 128; then 18 data bytes up to 146.
const size_t AT_ALIGNMENT = 53;
const size_t AT_N_DIMS = 84;
const size_t AT_DIM0 = 88;
const size_t AT_DIM1 = 96;
const size_t AT_TYPE = 104;
const size_t AT_OFFSET = 108;

// One tensor info as gguf_put_tensor_info writes it; offset counts from the start of the data, not
// of the file.
struct info {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    uint64_t offset;
};

// A version-3 file: header, the key/values that `kvs` writes, the tensor
// infos, zero padding to 32 when there are tensors, then `data` bytes
// counting up from 0.
std::vector<uint8_t> model_bytes(uint64_t kv_count, const std::function<void(gguf_bytes&)>& kvs,
                                 const std::vector<info>& infos, size_t data = 18) {
    gguf_bytes g;
    gguf_put_header(g, 3, infos.size(), kv_count);
    if (kvs) kvs(g);
    for (const info& t : infos) gguf_put_tensor_info(g, t.name, t.dims, t.type, t.offset);
    // Metadata-only files get no padding, so they end right after their last key/value.
    if (!infos.empty()) gguf_pad_to(g, 32);
    // The default 18 bytes are one Q4_0 block of 32 elements, the size that the one-tensor model's
    // extents {32, 1} need.
    for (size_t i = 0; i < data; i++) gguf_put_u8(g, static_cast<uint8_t>(i));
    return g.b;
}

std::vector<uint8_t> metadata_only(uint64_t kv_count, const std::function<void(gguf_bytes&)>& kvs) {
    return model_bytes(kv_count, kvs, {}, 0);
}

// The 146-byte model with its one tensor described otherwise.
std::vector<uint8_t> one_tensor(std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    // With extents {32, 1}, type 2 and offset 0 these are exactly the bytes of gguf_model_146, as
    // the first test asserts.
    return model_bytes(1, [](gguf_bytes& g) { gguf_put_kv_u32(g, "general.alignment", 32); },
                       {{"blk.0.attn_q.weight", dims, type, offset}});
}

// Each of these variants changes one field of the 146-byte model, at a position named above.
std::vector<uint8_t> m146_u32(size_t pos, uint32_t v) {
    std::vector<uint8_t> b = gguf_model_146();
    gguf_patch_u32(b, pos, v);
    return b;
}

std::vector<uint8_t> m146_u64(size_t pos, uint64_t v) {
    std::vector<uint8_t> b = gguf_model_146();
    gguf_patch_u64(b, pos, v);
    return b;
}

std::vector<uint8_t> m146_cut(size_t n) {
    std::vector<uint8_t> b = gguf_model_146();
    b.resize(n);
    return b;
}

// A bare 24-byte header with the given counts and nothing after it.
std::vector<uint8_t> header(uint32_t version, uint64_t tensors, uint64_t kvs) {
    gguf_bytes g;
    gguf_put_header(g, version, tensors, kvs);
    return g.b;
}

// Byte by byte, so padding and every table entry count; a failed open or a close must leave the
// record like this.
bool is_all_zero(const nuv_gguf_model* m) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m);
    for (size_t i = 0; i < sizeof *m; i++)
        if (p[i] != 0) return false;
    return true;
}

// Lines of /proc/self/maps that map the given file.
size_t mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    // Lines of /proc/self/maps end with the mapped file's path, so matching the tail counts that
    // file's mappings.
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) n++;
    return n;
}

std::string view_text(const nuv_gguf_str_ref& s) {
    // Token texts are views into the mapping without a terminating NUL; the length comes from the
    // record, so "\0x" compares as two bytes.
    return std::string(reinterpret_cast<const char*>(s.data), s.len);
}

// A model of five tokens and five Q4_0 tensors, with where each token and
// each tensor info starts, and where each info's n_dims, type and offset
// sit, for cutting or patching the file at the n-th of them.
struct marked_model {
    std::vector<uint8_t> bytes;
    // Byte positions in bytes, one per token or tensor info, in file order.
    std::vector<size_t> token_at, tensor_at, n_dims_at, type_at, offset_at;
};

marked_model five_and_five() {
    marked_model mm;
    gguf_bytes g;
    gguf_put_header(g, 3, 5, 2);
    gguf_put_kv_str(g, "general.architecture", "llama");
    gguf_put_kv_head(g, "tokenizer.ggml.tokens", NUV_GGUF_ARRAY);
    // An array value is its element type, then an 8-byte count, then the elements.
    gguf_put_u32(g, NUV_GGUF_STRING);
    gguf_put_u64(g, 5);
    for (char c = 'a'; c < 'f'; c++) {
        mm.token_at.push_back(g.b.size());
        // Each token is four copies of one letter, "aaaa" to "eeee".
        gguf_put_str(g, std::string(4, c));
    }
    for (uint64_t i = 0; i < 5; i++) {
        mm.tensor_at.push_back(g.b.size());
        // Offsets 32 * i match the padding below, so each tensor's 18 bytes start in a 32-byte
        // slot of their own.
        gguf_put_tensor_info(g, "blk." + std::to_string(i) + ".w", {32, 1}, 2, 32 * i);
        // Positions are taken back from the end of the info just written: offset 8 bytes, type 4,
        // two extents 16, n_dims 4.
        mm.n_dims_at.push_back(g.b.size() - 8 - 4 - 2 * 8 - 4);
        mm.type_at.push_back(g.b.size() - 8 - 4);
        mm.offset_at.push_back(g.b.size() - 8);
    }
    gguf_pad_to(g, 32);
    for (uint64_t i = 0; i < 5; i++) {
        for (uint8_t b = 0; b < 18; b++) gguf_put_u8(g, b);
        // The last block is not padded, so the file ends exactly where the fifth tensor's data
        // ends and cutting one byte makes it run past.
        if (i < 4) gguf_pad_to(g, 32);
    }
    mm.bytes = g.b;
    return mm;
}

class GgufFile : public ::testing::Test {
protected:
    scratch_dir dir;
    // A heap record, so the address sanitizer sees any write past its end.
    std::unique_ptr<nuv_gguf_model> m{new nuv_gguf_model()};

    // Closes whatever the last open left, so no mapping or descriptor outlives the test.
    ~GgufFile() override { nuv_gguf_close(m.get()); }

    nuv_v1_status open_bytes(const std::vector<uint8_t>& bytes, const std::string& name = "m.gguf") {
        // Closed first, so every case starts from a released record.
        nuv_gguf_close(m.get());
        std::string path = dir.file(name);
        // Every case rewrites the same file name.
        EXPECT_TRUE(write_file(path, bytes));
        return nuv_gguf_open(path.c_str(), m.get());
    }

    // Opens each case; a failure must leave the record all zero.
    struct open_case {
        std::string name;
        std::vector<uint8_t> bytes;
        nuv_v1_status status;
        std::function<void(const nuv_gguf_model&)> check;
    };
    // A failure is checked for an all-zero record; a success only by its check, which may be null.
    void expect_opens(const std::vector<open_case>& cases) {
        for (const open_case& c : cases) {
            SCOPED_TRACE(c.name);
            nuv_v1_status st = open_bytes(c.bytes);
            EXPECT_EQ(st, c.status);
            if (st != NUV_V1_OK) {
                EXPECT_TRUE(is_all_zero(m.get()));
            } else if (c.check) {
                c.check(*m);
            }
        }
    }
};

}  // namespace

TEST_F(GgufFile, TheOneTensorModelFillsEveryFieldOfTheRecord) {
    std::vector<uint8_t> bytes = gguf_model_146();
    ASSERT_EQ(bytes.size(), 146u);
    ASSERT_EQ(bytes, one_tensor({32, 1}, 2, 0));
    ASSERT_EQ(open_bytes(bytes), NUV_V1_OK);

    // An open record holds a mapping and both handles.
    EXPECT_NE(m->base, nullptr);
    EXPECT_EQ(m->size, 146u);
    EXPECT_EQ(m->version, 3u);
    EXPECT_EQ(m->tensor_count, 1u);
    EXPECT_EQ(m->metadata_count, 1u);
    EXPECT_EQ(m->alignment, 32u);
    EXPECT_EQ(m->registered, 1u);
    // The model has no architecture key, so arch stays empty and every parameter stays zero.
    EXPECT_STREQ(m->arch, "");
    EXPECT_EQ(m->context_length + m->embedding_length + m->block_count + m->feed_forward_length +
                  m->head_count + m->head_count_kv,
              0u);
    EXPECT_EQ(m->vocab_size, 0u);
    EXPECT_EQ(m->token_count, 0u);
    EXPECT_NE(m->file_handle, 0u);
    EXPECT_NE(m->mapping_handle, 0u);

    const nuv_gguf_tensor_span& t = m->tensors[0];
    EXPECT_STREQ(t.name, "blk.0.attn_q.weight");
    // n_dims and the extents come from the info as written; the third extent, beyond n_dims, stays
    // 0.
    EXPECT_EQ(t.n_dims, 2u);
    EXPECT_EQ(t.dims[0], 32u);
    EXPECT_EQ(t.dims[1], 1u);
    EXPECT_EQ(t.dims[2], 0u);
    EXPECT_EQ(t.type, 2u);
    EXPECT_EQ(t.offset, 0u);
    // 128 is the end of the infos, 116, rounded up to the alignment of 32.
    EXPECT_EQ(t.file_offset, 128u);
    // 32 elements of Q4_0 take one 18-byte block.
    EXPECT_EQ(t.bytes, 18u);
    EXPECT_EQ(t.int4, 1);
    // data points into the mapping itself, at the tensor's file position.
    EXPECT_EQ(t.data, m->base + 128);
    EXPECT_EQ(t.file_offset + t.bytes, m->size);
    for (uint8_t i = 0; i < 18; i++) EXPECT_EQ(t.data[i], i);
    // Entries past registered stay zero.
    EXPECT_EQ(m->tensors[1].name[0], '\0');
    EXPECT_EQ(m->tensors[1].data, nullptr);

    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "blk.0.attn_q.weight"), &m->tensors[0]);
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "output.weight"), nullptr);
    // Elements are the product of the extents, 32 x 1.
    EXPECT_EQ(nuv_gguf_tensor_elements(&t), 32u);
}

TEST_F(GgufFile, AlteredOneTensorModelsOpenOrFailWithTheirStatus) {
    // at(n) checks that the tensor's data starts at file position n and points into the mapping
    // there.
    auto at = [](uint64_t file_offset) {
        return [file_offset](const nuv_gguf_model& mm) {
            EXPECT_EQ(mm.tensors[0].file_offset, file_offset);
            EXPECT_EQ(mm.tensors[0].data, mm.base + file_offset);
        };
    };
    // The same key with a UINT64 value, which the reader skips for alignment.
    auto alignment_u64 = [](gguf_bytes& g) { gguf_put_kv_u64(g, "general.alignment", 64); };
    // Cutting to 145 or to 116, the end of the infos, or offset 1 (129 + 18 = 147) puts data past
    // the end. Alignment moves the data start, 116 rounded up: 1 gives 116, 8 gives 120, 16 and 64
    // give 128, 256 gives 256, past the file. 0, 48 and 2^31 + 1 are not powers of two and are
    // unsupported. n_dims 0 and 9 are refused. Q4_1 needs 20 bytes and F16 64 for 32 elements,
    // more than the 18 there.
    expect_opens({
        {"one byte shorter", m146_cut(145), NUV_V1_MALFORMED, nullptr},
        {"tensor info without padding or data", m146_cut(116), NUV_V1_MALFORMED, nullptr},
        {"offset 1 runs one byte past the end", m146_u64(AT_OFFSET, 1), NUV_V1_MALFORMED, nullptr},
        {"offset beyond the end", m146_u64(AT_OFFSET, 1000), NUV_V1_MALFORMED, nullptr},
        {"version 2", m146_u32(AT_VERSION, 2), NUV_V1_OK, at(128)},
        {"alignment 1", m146_u32(AT_ALIGNMENT, 1), NUV_V1_OK, at(116)},
        {"alignment 8", m146_u32(AT_ALIGNMENT, 8), NUV_V1_OK, at(120)},
        {"alignment 16", m146_u32(AT_ALIGNMENT, 16), NUV_V1_OK, at(128)},
        {"alignment 64", m146_u32(AT_ALIGNMENT, 64), NUV_V1_OK, at(128)},
        {"alignment 256", m146_u32(AT_ALIGNMENT, 256), NUV_V1_MALFORMED, nullptr},
        {"alignment 0", m146_u32(AT_ALIGNMENT, 0), NUV_V1_UNSUPPORTED, nullptr},
        {"alignment 48", m146_u32(AT_ALIGNMENT, 48), NUV_V1_UNSUPPORTED, nullptr},
        {"alignment 2^31 + 1", m146_u32(AT_ALIGNMENT, 0x80000001u), NUV_V1_UNSUPPORTED, nullptr},
        {"alignment as UINT64 is skipped", model_bytes(1, alignment_u64, {{"blk.0.attn_q.weight", {32, 1}, 2, 0}}),
         NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             // The UINT64 entry left the default of 32, so the data still starts at 128.
             EXPECT_EQ(mm.alignment, 32u);
             EXPECT_EQ(mm.tensors[0].file_offset, 128u);
         }},
        {"n_dims 0", m146_u32(AT_N_DIMS, 0), NUV_V1_UNSUPPORTED, nullptr},
        {"n_dims 9", m146_u32(AT_N_DIMS, 9), NUV_V1_UNSUPPORTED, nullptr},
        {"type 4", m146_u32(AT_TYPE, 4), NUV_V1_UNSUPPORTED, nullptr},
        {"type 5", m146_u32(AT_TYPE, 5), NUV_V1_UNSUPPORTED, nullptr},
        {"type 9", m146_u32(AT_TYPE, 9), NUV_V1_UNSUPPORTED, nullptr},
        {"type 15", m146_u32(AT_TYPE, 15), NUV_V1_UNSUPPORTED, nullptr},
        {"type 3 needs 20 bytes", m146_u32(AT_TYPE, 3), NUV_V1_MALFORMED, nullptr},
        {"type 20", m146_u32(AT_TYPE, 20), NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             // Type 20 is sized like Q4_0, 18 bytes per 32 elements, and is flagged four-bit.
             EXPECT_EQ(mm.tensors[0].int4, 1);
             EXPECT_EQ(mm.tensors[0].bytes, 18u);
         }},
        {"type 1 (F16, 64 bytes) does not fit", m146_u32(AT_TYPE, 1), NUV_V1_MALFORMED, nullptr},
        {"zero extent", m146_u64(AT_DIM1, 0), NUV_V1_MALFORMED, nullptr},
        {"2^32 x 2^32 elements", [] {
             // The product 2^32 x 2^32 = 2^64 wraps to 0 in 64 bits and must be refused, not read
             // as an empty tensor.
             std::vector<uint8_t> b = m146_u64(AT_DIM0, 1ull << 32);
             gguf_patch_u64(b, AT_DIM1, 1ull << 32);
             return b;
         }(),
         NUV_V1_MALFORMED, nullptr},
    });
}

TEST_F(GgufFile, HeadersAreCheckedForLengthMagicVersionAndCounts) {
    // Version 3 written big-endian reads as 0x03000000 in little-endian order.
    std::vector<uint8_t> big_endian = header(3, 0, 0);
    gguf_patch_u32(big_endian, AT_VERSION, 0x03000000u);
    std::vector<uint8_t> short_v9 = header(9, 0, 0);
    // 20 bytes cannot hold the 24-byte header, so the length check answers MALFORMED before the
    // version could answer UNSUPPORTED.
    short_v9.resize(20);
    std::vector<uint8_t> bad_magic = header(3, 0, 0);
    // The fourth magic byte changed, giving "GGUG".
    bad_magic[3] = 'G';
    std::vector<uint8_t> short_header = header(3, 0, 0);
    // One byte short of the 24-byte header.
    short_header.resize(23);
    // A header alone opens with nothing registered, the default alignment of 32 and size 24.
    auto empty_index = [](const nuv_gguf_model& mm) {
        EXPECT_EQ(mm.registered, 0u);
        EXPECT_EQ(mm.alignment, 32u);
        EXPECT_EQ(mm.size, 24u);
    };
    // Versions 2 and 3 open; 1 and 4 are unsupported. Tensor counts above 4096 are refused up
    // front as unsupported, while 4096 tensors and a huge key/value count fail only when the bytes
    // run out.
    expect_opens({
        {"three bytes", {'G', 'G', 'U'}, NUV_V1_MALFORMED, nullptr},
        {"20 bytes naming version 9", short_v9, NUV_V1_MALFORMED, nullptr},
        {"23 bytes", short_header, NUV_V1_MALFORMED, nullptr},
        {"magic GGUG", bad_magic, NUV_V1_MALFORMED, nullptr},
        {"version 1", header(1, 0, 0), NUV_V1_UNSUPPORTED, nullptr},
        {"version 4", header(4, 0, 0), NUV_V1_UNSUPPORTED, nullptr},
        {"big-endian version", big_endian, NUV_V1_UNSUPPORTED, nullptr},
        {"version 3, nothing else", header(3, 0, 0), NUV_V1_OK, empty_index},
        {"version 2, nothing else", header(2, 0, 0), NUV_V1_OK, empty_index},
        {"4097 tensors", header(3, 4097, 0), NUV_V1_UNSUPPORTED, nullptr},
        {"2^64 - 1 tensors", header(3, UINT64_MAX, 0), NUV_V1_UNSUPPORTED, nullptr},
        {"4096 tensors, none there", header(3, 4096, 0), NUV_V1_MALFORMED, nullptr},
        {"2^64 - 1 key/values, none there", header(3, 0, UINT64_MAX), NUV_V1_MALFORMED, nullptr},
    });
}

TEST_F(GgufFile, ArchitectureParametersAreReadOnlyUnderPhi3AndLlamaKeys) {
    struct row {
        const char* suffix;
        // The record field that each suffix fills.
        uint32_t nuv_gguf_model::*field;
    };
    const row rows[] = {
        {"context_length", &nuv_gguf_model::context_length},
        {"embedding_length", &nuv_gguf_model::embedding_length},
        {"block_count", &nuv_gguf_model::block_count},
        {"feed_forward_length", &nuv_gguf_model::feed_forward_length},
        {"attention.head_count", &nuv_gguf_model::head_count},
        {"attention.head_count_kv", &nuv_gguf_model::head_count_kv},
    };
    // Every parameter field, so each open can check that all but the addressed one stay 0.
    const uint32_t* fields[] = {&m->context_length, &m->embedding_length, &m->block_count,
                                &m->feed_forward_length, &m->head_count, &m->head_count_kv};
    for (const row& r : rows) {
        // Prefixes match exactly: "phi3." and "llama." are read, while "gemma." and the
        // capitalised "Llama." open without filling any field.
        for (std::string prefix : {"phi3.", "llama.", "gemma.", "Llama."}) {
            std::string key = prefix + r.suffix;
            SCOPED_TRACE(key);
            // One key set to 77 per open; open_bytes closes the previous open first.
            ASSERT_EQ(open_bytes(metadata_only(1, [&](gguf_bytes& g) { gguf_put_kv_u32(g, key, 77); })),
                      NUV_V1_OK);
            // Exactly one field may be 77, and only under a known prefix.
            bool known = prefix == "phi3." || prefix == "llama.";
            for (const uint32_t* f : fields)
                EXPECT_EQ(*f, known && f == &(m.get()->*r.field) ? 77u : 0u);
        }
    }
}

TEST_F(GgufFile, MetadataValuesAreReadSkippedOrRefusedByKeyAndType) {
    auto kv_u32 = [](const char* key, uint32_t v) {
        return [=](gguf_bytes& g) { gguf_put_kv_u32(g, key, v); };
    };
    // Token arrays alternate "" and the two bytes "\0x"; any other element type gets 4-byte zeros
    // instead.
    auto tokens = [](uint32_t elem_type, uint64_t count) {
        return [=](gguf_bytes& g) {
            gguf_put_kv_head(g, "tokenizer.ggml.tokens", NUV_GGUF_ARRAY);
            gguf_put_u32(g, elem_type);
            gguf_put_u64(g, count);
            for (uint64_t i = 0; i < count; i++) {
                if (elem_type == NUV_GGUF_STRING) gguf_put_str(g, i % 2 ? std::string("\0x", 2) : "");
                else gguf_put_u32(g, 0);
            }
        };
    };
    // levels arrays, each holding one element, the innermost one UINT8 byte; a second key/value
    // after them shows whether parsing went on.
    auto nested = [](int levels) {
        return [=](gguf_bytes& g) {
            gguf_put_kv_head(g, "general.nested", NUV_GGUF_ARRAY);
            for (int i = 1; i < levels; i++) {
                gguf_put_u32(g, NUV_GGUF_ARRAY);
                gguf_put_u64(g, 1);
            }
            gguf_put_u32(g, NUV_GGUF_UINT8);
            gguf_put_u64(g, 1);
            gguf_put_u8(g, 1);
            gguf_put_kv_u32(g, "llama.block_count", 5);
        };
    };
    // Letters cycle through the alphabet, so a cut at any length shows.
    std::string arch40(40, 'a');
    for (size_t i = 0; i < arch40.size(); i++) arch40[i] = static_cast<char>('a' + i % 26);

    expect_opens({
        {"block_count as UINT64 32",
         metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_u64(g, "llama.block_count", 32); }), NUV_V1_OK,
         [](const nuv_gguf_model& mm) { EXPECT_EQ(mm.block_count, 32u); }},
        {"block_count as UINT64 2^32 keeps the earlier value, next entry still read",
         metadata_only(3,
                       [](gguf_bytes& g) {
                           gguf_put_kv_u32(g, "llama.block_count", 7);
                           // 2^32 does not fit the 32-bit field: the value is dropped rather than
                           // truncated, leaving the 7 before it.
                           gguf_put_kv_u64(g, "llama.block_count", 1ull << 32);
                           gguf_put_kv_u32(g, "llama.attention.head_count", 5);
                       }),
         NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             EXPECT_EQ(mm.block_count, 7u);
             EXPECT_EQ(mm.head_count, 5u);
         }},
        {"block_count as INT32 is skipped",
         metadata_only(2,
                       [](gguf_bytes& g) {
                           // A mismatched type is consumed and ignored: its 4 bytes are skipped
                           // and the next key is still read.
                           gguf_put_kv_head(g, "llama.block_count", NUV_GGUF_INT32);
                           gguf_put_u32(g, 9);
                           gguf_put_kv_u32(g, "llama.embedding_length", 8);
                       }),
         NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             EXPECT_EQ(mm.block_count, 0u);
             EXPECT_EQ(mm.embedding_length, 8u);
         }},
        {"block_count as a string is skipped",
         metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_str(g, "llama.block_count", "32"); }), NUV_V1_OK,
         [](const nuv_gguf_model& mm) { EXPECT_EQ(mm.block_count, 0u); }},
        {"block_count UINT32 cut short",
         [] {
             std::vector<uint8_t> b = metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_u32(g, "llama.block_count", 1); });
             // Header 24, key length 8, the 17 bytes of "llama.block_count", type 4, then 2 of the
             // 4 value bytes.
             b.resize(24 + 8 + 17 + 4 + 2);
             return b;
         }(),
         NUV_V1_MALFORMED, nullptr},
        {"block_count UINT64 cut short",
         [] {
             std::vector<uint8_t> b = metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_u64(g, "llama.block_count", 1); });
             // The same cut, with 6 of the 8 UINT64 value bytes.
             b.resize(24 + 8 + 17 + 4 + 6);
             return b;
         }(),
         NUV_V1_MALFORMED, nullptr},
        {"the later context length wins",
         metadata_only(2,
                       [](gguf_bytes& g) {
                           gguf_put_kv_u32(g, "phi3.context_length", 4096);
                           // Both prefixes fill the same field, and the later entry wins.
                           gguf_put_kv_u32(g, "llama.context_length", 2048);
                       }),
         NUV_V1_OK, [](const nuv_gguf_model& mm) { EXPECT_EQ(mm.context_length, 2048u); }},
        {"the later alignment wins",
         model_bytes(2,
                     [](gguf_bytes& g) {
                         gguf_put_kv_u32(g, "general.alignment", 64);
                         // 130 is 24 for the header, two alignment entries of 33 bytes, then 8 + 8
                         // for the name, 4 n_dims, 8 extent, 4 type and 8 offset; 8 rounds it to
                         // 136, where 64 would have given 192.
                         gguf_put_kv_u32(g, "general.alignment", 8);
                     },
                     {{"abcdefgh", {32}, 2, 0}}),
         NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             EXPECT_EQ(mm.alignment, 8u);
             EXPECT_EQ(mm.tensors[0].file_offset, 136u);   // infos end at 130
         }},
        {"a second alignment is checked too",
         metadata_only(2,
                       [](gguf_bytes& g) {
                           gguf_put_kv_u32(g, "general.alignment", 64);
                           // Each alignment entry is checked as it comes, so a valid first value
                           // does not let 3 through.
                           gguf_put_kv_u32(g, "general.alignment", 3);
                       }),
         NUV_V1_UNSUPPORTED, nullptr},
        {"alignment under another spelling is skipped", metadata_only(1, kv_u32("general.Alignment", 48)),
         NUV_V1_OK, [](const nuv_gguf_model& mm) { EXPECT_EQ(mm.alignment, 32u); }},
        {"alignment cut short",
         [] {
             std::vector<uint8_t> b = metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_u32(g, "general.alignment", 8); });
             // Header, key length, 17-byte key, type, then 3 of the 4 value bytes.
             b.resize(24 + 8 + 17 + 4 + 3);
             return b;
         }(),
         NUV_V1_MALFORMED, nullptr},
        {"architecture of 40 bytes keeps 31",
         metadata_only(1, [&](gguf_bytes& g) { gguf_put_kv_str(g, "general.architecture", arch40); }),
         NUV_V1_OK, [&](const nuv_gguf_model& mm) { EXPECT_EQ(std::string(mm.arch), arch40.substr(0, 31)); }},
        {"architecture of another type is skipped", metadata_only(1, kv_u32("general.architecture", 1)),
         NUV_V1_OK, [](const nuv_gguf_model& mm) { EXPECT_STREQ(mm.arch, ""); }},
        {"architecture cut short",
         [] {
             std::vector<uint8_t> b =
                 metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_str(g, "general.architecture", "llama"); });
             // Header 24, key length 8, the 20-byte "general.architecture", type 4, string length
             // 8, then 3 of the 5 bytes of "llama".
             b.resize(24 + 8 + 20 + 4 + 8 + 3);
             return b;
         }(),
         NUV_V1_MALFORMED, nullptr},
        {"token array of 131072 strings", metadata_only(1, tokens(NUV_GGUF_STRING, NUV_MAX_VOCAB)), NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             // At the limit of NUV_MAX_VOCAB strings; tokens point into the mapping, so the last,
             // two-byte token ends exactly at the file's end.
             EXPECT_EQ(mm.vocab_size, NUV_MAX_VOCAB);
             EXPECT_EQ(mm.token_count, NUV_MAX_VOCAB);
             EXPECT_EQ(view_text(mm.tokens[0]), "");
             EXPECT_EQ(view_text(mm.tokens[NUV_MAX_VOCAB - 1]), std::string("\0x", 2));
             EXPECT_EQ(mm.tokens[NUV_MAX_VOCAB - 1].data + 2, mm.base + mm.size);
         }},
        {"token array of 131073 strings", metadata_only(1, tokens(NUV_GGUF_STRING, NUV_MAX_VOCAB + 1)),
         NUV_V1_MALFORMED, nullptr},
        {"token array of UINT32", metadata_only(1, tokens(NUV_GGUF_UINT32, 2)), NUV_V1_MALFORMED, nullptr},
        {"token array cut short",
         [&] {
             // The last token's text is one byte short.
             std::vector<uint8_t> b = metadata_only(1, tokens(NUV_GGUF_STRING, 4));
             b.resize(b.size() - 1);
             return b;
         }(),
         NUV_V1_MALFORMED, nullptr},
        {"tokens as a single string are skipped",
         metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_str(g, "tokenizer.ggml.tokens", "abc"); }), NUV_V1_OK,
         [](const nuv_gguf_model& mm) { EXPECT_EQ(mm.vocab_size, 0u); }},
        {"a later token array replaces the first",
         metadata_only(2,
                       [](gguf_bytes& g) {
                           gguf_put_kv_str_array(g, "tokenizer.ggml.tokens", {"a", "b", "c"});
                           gguf_put_kv_str_array(g, "tokenizer.ggml.tokens", {"x"});
                       }),
         NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             // The counts follow the second array alone: one token.
             EXPECT_EQ(mm.vocab_size, 1u);
             EXPECT_EQ(mm.token_count, 1u);
             EXPECT_EQ(view_text(mm.tokens[0]), "x");
             EXPECT_EQ(view_text(mm.tokens[1]), "b");   // the first array's entries beyond are left
         }},
        {"value type 13",
         metadata_only(1,
                       [](gguf_bytes& g) {
                           // Value type 13 is refused as malformed, unlike unknown keys of the
                           // types below, which are skipped.
                           gguf_put_kv_head(g, "general.odd", 13);
                           gguf_put_u32(g, 0);
                       }),
         NUV_V1_MALFORMED, nullptr},
        {"unknown keys of every type are skipped",
         metadata_only(4,
                       [](gguf_bytes& g) {
                           // Unknown keys are skipped whatever their type: string, FLOAT64 and
                           // array of strings; the count of 4 covers all of them, and block_count
                           // after them is still read.
                           gguf_put_kv_str(g, "general.name", "tiny");
                           gguf_put_kv_head(g, "general.f", NUV_GGUF_FLOAT64);
                           gguf_put_u64(g, 0);
                           gguf_put_kv_str_array(g, "tokenizer.ggml.merges", {"a b"});
                           gguf_put_kv_u32(g, "llama.block_count", 3);
                       }),
         NUV_V1_OK, [](const nuv_gguf_model& mm) { EXPECT_EQ(mm.block_count, 3u); }},
        {"arrays nested five deep", metadata_only(2, nested(5)), NUV_V1_OK,
         [](const nuv_gguf_model& mm) { EXPECT_EQ(mm.block_count, 5u); }},
        {"arrays nested six deep", metadata_only(2, nested(6)), NUV_V1_MALFORMED, nullptr},
        {"key cut short", [] {
             std::vector<uint8_t> b = metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_u32(g, "general.x", 1); });
             // The 9-byte key "general.x" cut after 3 of its bytes.
             b.resize(24 + 8 + 3);
             return b;
         }(),
         NUV_V1_MALFORMED, nullptr},
        {"value type cut short", [] {
             std::vector<uint8_t> b = metadata_only(1, [](gguf_bytes& g) { gguf_put_kv_u32(g, "general.x", 1); });
             // Cut in the middle of the 4-byte value type, after the whole key.
             b.resize(24 + 8 + 9 + 2);
             return b;
         }(),
         NUV_V1_MALFORMED, nullptr},
    });
}

TEST_F(GgufFile, TensorInfosAreIndexedAsWrittenAndRefusedWhenCut) {
    // A 200-byte name cycling through the alphabet, so the 127 kept bytes are checked exactly.
    std::string long_name(200, 'n');
    for (size_t i = 0; i < long_name.size(); i++) long_name[i] = static_cast<char>('a' + i % 26);
    // The cuts use the 146-byte model's layout: 60 falls in the name length at 57..65 and 70 in
    // the name at 65..84. Tensor "b" at offset 1 ends at 19, past the 18 data bytes.
    expect_opens({
        {"eight dimensions", one_tensor({32, 1, 1, 1, 1, 1, 1, 1}, 2, 0), NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             EXPECT_EQ(mm.tensors[0].n_dims, 8u);
             EXPECT_EQ(mm.tensors[0].dims[7], 1u);
             EXPECT_EQ(mm.tensors[0].bytes, 18u);
         }},
        {"a 200-byte name keeps 127", model_bytes(0, nullptr, {{long_name, {32}, 2, 0}}), NUV_V1_OK,
         [&](const nuv_gguf_model& mm) {
             // Names keep 127 bytes, and lookup compares whole names, so only the cut name finds
             // the tensor.
             EXPECT_EQ(std::string(mm.tensors[0].name), long_name.substr(0, 127));
             EXPECT_EQ(nuv_gguf_find_tensor(&mm, long_name.substr(0, 127).c_str()), &mm.tensors[0]);
             EXPECT_EQ(nuv_gguf_find_tensor(&mm, long_name.c_str()), nullptr);
         }},
        {"an empty name", model_bytes(0, nullptr, {{"", {32}, 2, 0}}), NUV_V1_OK,
         [](const nuv_gguf_model& mm) { EXPECT_EQ(nuv_gguf_find_tensor(&mm, ""), &mm.tensors[0]); }},
        {"same name and offset twice", model_bytes(0, nullptr, {{"w", {32}, 2, 0}, {"w", {16}, 2, 0}}), NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             // Duplicates are both registered in file order, and lookup answers the first.
             EXPECT_EQ(mm.registered, 2u);
             EXPECT_EQ(mm.tensors[1].dims[0], 16u);
             EXPECT_EQ(mm.tensors[0].file_offset, mm.tensors[1].file_offset);
             EXPECT_EQ(nuv_gguf_find_tensor(&mm, "w"), &mm.tensors[0]);
         }},
        {"out of order, unaligned and overlapping",
         model_bytes(0, nullptr, {{"late", {32}, 2, 46}, {"early", {32}, 2, 0}, {"whole", {16}, 0, 0}}, 64),
         NUV_V1_OK,
         [](const nuv_gguf_model& mm) {
             // The data is the last 64 bytes of the file; offsets need not be sorted, aligned or
             // disjoint: "late" ends at 46 + 18 = 64, and "whole", 16 F32 values, spans all 64.
             uint64_t start = mm.size - 64;
             EXPECT_EQ(mm.tensors[0].file_offset, start + 46);
             EXPECT_EQ(mm.tensors[0].file_offset + mm.tensors[0].bytes, mm.size);
             EXPECT_EQ(mm.tensors[1].file_offset, start);
             EXPECT_EQ(mm.tensors[2].bytes, 64u);
             EXPECT_EQ(mm.tensors[2].int4, 0);
             EXPECT_EQ(mm.tensors[2].data, mm.base + start);
         }},
        {"the second tensor runs past the end", model_bytes(0, nullptr, {{"a", {32}, 2, 0}, {"b", {32}, 2, 1}}),
         NUV_V1_MALFORMED, nullptr},
        {"cut in the name length", m146_cut(60), NUV_V1_MALFORMED, nullptr},
        {"cut in the name", m146_cut(70), NUV_V1_MALFORMED, nullptr},
        {"cut before n_dims", m146_cut(AT_N_DIMS), NUV_V1_MALFORMED, nullptr},
        {"cut in the first extent", m146_cut(AT_DIM0 + 4), NUV_V1_MALFORMED, nullptr},
        {"cut in the last extent", m146_cut(AT_DIM1 + 7), NUV_V1_MALFORMED, nullptr},
        {"cut in the type", m146_cut(AT_TYPE + 2), NUV_V1_MALFORMED, nullptr},
        {"cut in the offset", m146_cut(AT_OFFSET + 4), NUV_V1_MALFORMED, nullptr},
    });
}

// A size or a position that would wrap past 2^64 must not turn into a small
// tensor inside the file.
TEST_F(GgufFile, SizesAndPositionsThatWrapAreRefused) {
    // F32 4 x (2^62 + 1) is 2^64 + 4, F16 2 x 4 x (2^61 + 1) is 2^64 + 8, and 542551296285575048
    // Q8_0 blocks of 34 bytes are 2^64 + 16: wrapped, each would fit the 18 bytes. An offset of
    // 2^64 - 128 plus the data start 128 wraps to 0, the header; 2^64 - 100 wraps to 28 and 2^64 -
    // 1 to 127.
    expect_opens({
        {"16 bytes of F32 fit", one_tensor({4}, 0, 0), NUV_V1_OK,
         [](const nuv_gguf_model& mm) { EXPECT_EQ(mm.tensors[0].bytes, 16u); }},
        {"F32 of 2^62 + 1 elements (4 bytes if wrapped)", one_tensor({(1ull << 62) + 1}, 0, 0), NUV_V1_MALFORMED,
         nullptr},
        {"F16 of 4 x (2^61 + 1) (8 bytes if wrapped)", one_tensor({4, (1ull << 61) + 1}, 1, 0), NUV_V1_MALFORMED,
         nullptr},
        {"Q8_0 past 2^64 / 34 blocks (16 bytes if wrapped)", one_tensor({32, 542551296285575048ull}, 8, 0),
         NUV_V1_MALFORMED, nullptr},
        {"Q6_K of 2^64 - 1 elements", one_tensor({UINT64_MAX}, 14, 0), NUV_V1_MALFORMED, nullptr},
        {"offset 2^64 - 128 (the header if wrapped)", m146_u64(AT_OFFSET, UINT64_MAX - 127), NUV_V1_MALFORMED,
         nullptr},
        {"offset 2^64 - 100", m146_u64(AT_OFFSET, UINT64_MAX - 99), NUV_V1_MALFORMED, nullptr},
        {"offset 2^64 - 1", m146_u64(AT_OFFSET, UINT64_MAX), NUV_V1_MALFORMED, nullptr},
    });
}

TEST_F(GgufFile, OpensAtFullCapacityAndRefusesOneTokenMore) {
    // Both tables are filled to their last entry: NUV_MAX_VOCAB tokens and NUV_MAX_TENSORS
    // tensors.
    ASSERT_EQ(open_bytes(gguf_model_with_counts(NUV_MAX_VOCAB, NUV_MAX_TENSORS)), NUV_V1_OK);
    EXPECT_STREQ(m->arch, "llama");
    EXPECT_EQ(m->vocab_size, NUV_MAX_VOCAB);
    EXPECT_EQ(m->token_count, NUV_MAX_VOCAB);
    EXPECT_EQ(view_text(m->tokens[NUV_MAX_VOCAB - 1]), "t131071");
    EXPECT_EQ(m->registered, NUV_MAX_TENSORS);
    const nuv_gguf_tensor_span& last = m->tensors[NUV_MAX_TENSORS - 1];
    EXPECT_STREQ(last.name, "blk.4095.weight");
    // Each tensor takes a 32-byte slot, so the last, 4095, starts at 4095 x 32 and ends at the
    // file's end.
    EXPECT_EQ(last.offset, 4095u * 32);
    EXPECT_EQ(last.file_offset + last.bytes, m->size);
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "blk.4095.weight"), &last);

    // One token over the limit fails; open_bytes first closes the full record, so the zero check
    // covers every table after a full open.
    EXPECT_EQ(open_bytes(gguf_model_with_counts(NUV_MAX_VOCAB + 1, 1)), NUV_V1_MALFORMED);
    EXPECT_TRUE(is_all_zero(m.get()));
}

// A parse that stops at the n-th token or tensor has written the entries
// before it and part of the n-th; whatever it got to, the record is all zero
// once closed, as it is after a whole open.
TEST_F(GgufFile, ClosingLeavesNothingOfAParseThatStoppedAtAnyTokenOrTensor) {
    const marked_model five = five_and_five();
    // Copies of the five-and-five file, cut to n bytes or with one 4- or 8-byte field changed.
    auto cut = [&](size_t n) {
        std::vector<uint8_t> b = five.bytes;
        b.resize(n);
        return b;
    };
    auto patched = [&](size_t pos, uint64_t v, bool wide) {
        std::vector<uint8_t> b = five.bytes;
        if (wide) gguf_patch_u64(b, pos, v);
        else gguf_patch_u32(b, pos, static_cast<uint32_t>(v));
        return b;
    };
    auto token_arrays = [](const std::vector<std::string>& first, const std::vector<std::string>& second) {
        return metadata_only(2, [&](gguf_bytes& g) {
            gguf_put_kv_str_array(g, "tokenizer.ggml.tokens", first);
            gguf_put_kv_str_array(g, "tokenizer.ggml.tokens", second);
        });
    };
    // Cutting the last byte stops the parse after the shorter second array has overwritten the
    // first two of the five entries.
    std::vector<uint8_t> shorter_then_cut = token_arrays({"a", "b", "c", "d", "e"}, {"x", "y"});
    shorter_then_cut.resize(shorter_then_cut.size() - 1);
    struct row {
        std::string name;
        std::vector<uint8_t> bytes;
        nuv_v1_status status;
    };
    // type_at[2] - 3 lies in the third info's last extent, and offset_at[4] + 5 in the fifth
    // info's offset.
    const row rows[] = {
        {"whole", five.bytes, NUV_V1_OK},
        {"cut in the first token's length", cut(five.token_at[0] + 4), NUV_V1_MALFORMED},
        {"cut in the third token's text", cut(five.token_at[2] + 10), NUV_V1_MALFORMED},
        {"cut in the last token's text", cut(five.token_at[4] + 11), NUV_V1_MALFORMED},
        {"cut in the first tensor's name", cut(five.tensor_at[0] + 10), NUV_V1_MALFORMED},
        {"cut in the third tensor's extents", cut(five.type_at[2] - 3), NUV_V1_MALFORMED},
        {"cut in the last tensor's offset", cut(five.offset_at[4] + 5), NUV_V1_MALFORMED},
        {"the first tensor of type 4", patched(five.type_at[0], 4, false), NUV_V1_UNSUPPORTED},
        {"the fourth tensor of type 4", patched(five.type_at[3], 4, false), NUV_V1_UNSUPPORTED},
        {"the fourth tensor of 9 dimensions", patched(five.n_dims_at[3], 9, false), NUV_V1_UNSUPPORTED},
        {"the second tensor's data past the end", patched(five.offset_at[1], 1000, true), NUV_V1_MALFORMED},
        {"the last tensor's data cut", cut(five.bytes.size() - 1), NUV_V1_MALFORMED},
        {"a shorter token array after a longer one", token_arrays({"a", "b", "c"}, {"x"}), NUV_V1_OK},
        {"a shorter token array after a longer one, cut", shorter_then_cut, NUV_V1_MALFORMED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(open_bytes(r.bytes), r.status);
        // Close must clear every entry the parse wrote, including the first array's entries beyond
        // a later, shorter one.
        nuv_gguf_close(m.get());
        EXPECT_TRUE(is_all_zero(m.get()));
    }
}

// Counts that no parse writes, as in a record filled by something else, clear
// the whole tables and nothing past them (the record is on the heap, where
// the address sanitizer sees an overrun).
TEST_F(GgufFile, CloseClearsTheWholeTablesForCountsPastTheirCapacity) {
    // Every count now reads 0x5A in each byte, far past each table's capacity; base and both
    // handles are cleared so close finds no mapping or handle and only clears.
    memset(m.get(), 0x5A, sizeof *m);
    m->base = nullptr;
    m->file_handle = 0;
    m->mapping_handle = 0;
    nuv_gguf_close(m.get());
    EXPECT_TRUE(is_all_zero(m.get()));
}

TEST_F(GgufFile, OpenArgumentsLeaveTheRecordUntouched) {
    std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_file(path, gguf_model_146()));
    memset(m.get(), 0x5A, sizeof *m);
    // Null path, empty path and null record are refused before anything in the record is written.
    EXPECT_EQ(nuv_gguf_open(nullptr, m.get()), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_gguf_open("", m.get()), NUV_V1_INVALID_ARGUMENT);
    EXPECT_EQ(nuv_gguf_open(path.c_str(), nullptr), NUV_V1_INVALID_ARGUMENT);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m.get());
    size_t changed = 0;
    for (size_t i = 0; i < sizeof *m; i++) changed += p[i] != 0x5A;
    EXPECT_EQ(changed, 0u);
    // Zeroed again so the fixture's closing destructor sees no garbage counts.
    memset(m.get(), 0, sizeof *m);
}

TEST_F(GgufFile, FailedOpensHoldNothing) {
    std::string empty = dir.file("empty.gguf"), short20 = dir.file("short.gguf");
    std::string v4 = dir.file("v4.gguf"), fifo = dir.file("fifo.gguf"), good = dir.file("good.gguf");
    std::vector<uint8_t> twenty = header(3, 0, 0);
    twenty.resize(20);
    ASSERT_TRUE(write_file(empty, {}));
    ASSERT_TRUE(write_file(short20, twenty));
    ASSERT_TRUE(write_file(v4, header(4, 0, 0)));
    ASSERT_TRUE(write_file(good, gguf_model_146()));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct row {
        std::string path;
        nuv_v1_status status;
    };
    // Missing, empty, directory and FIFO paths give IO_ERROR; the 20-byte file and version 4 reach
    // the header checks.
    const row rows[] = {
        {dir.file("missing.gguf"), NUV_V1_IO_ERROR},
        {empty, NUV_V1_IO_ERROR},
        {dir.path, NUV_V1_IO_ERROR},
        {fifo, NUV_V1_IO_ERROR},
        {short20, NUV_V1_MALFORMED},
        {v4, NUV_V1_UNSUPPORTED},
    };

    // Counted before the rounds: a failed open must hold no descriptor, a successful one exactly
    // one, and three rounds show nothing builds up.
    size_t fds_before = open_descriptors();
    for (int round = 0; round < 3; round++) {
        for (const row& r : rows) {
            SCOPED_TRACE(r.path);
            // Refilled each time, so the zero check proves the failed open cleared the whole
            // record.
            memset(m.get(), 0x5A, sizeof *m);
            EXPECT_EQ(nuv_gguf_open(r.path.c_str(), m.get()), r.status);
            EXPECT_TRUE(is_all_zero(m.get()));
            EXPECT_EQ(mappings_of(r.path), 0u);
        }
        ASSERT_EQ(nuv_gguf_open(good.c_str(), m.get()), NUV_V1_OK);
        EXPECT_EQ(mappings_of(good), 1u);
        // The open record holds one descriptor besides its single mapping.
        EXPECT_EQ(open_descriptors(), fds_before + 1);
        nuv_gguf_close(m.get());
        EXPECT_EQ(mappings_of(good), 0u);
    }
    EXPECT_EQ(open_descriptors(), fds_before);
}

TEST_F(GgufFile, CloseReleasesOnceAndIsSafeToRepeat) {
    // Closing null or an all-zero record does nothing.
    nuv_gguf_close(nullptr);
    nuv_gguf_close(m.get());   // an all-zero record
    EXPECT_TRUE(is_all_zero(m.get()));

    std::string path = dir.file("m.gguf");
    ASSERT_TRUE(write_file(path, gguf_model_146()));
    size_t fds_before = open_descriptors();
    auto second = std::unique_ptr<nuv_gguf_model>(new nuv_gguf_model());
    ASSERT_EQ(nuv_gguf_open(path.c_str(), m.get()), NUV_V1_OK);
    ASSERT_EQ(nuv_gguf_open(path.c_str(), second.get()), NUV_V1_OK);   // shared reading
    // Each record maps the file on its own.
    EXPECT_NE(m->base, second->base);
    EXPECT_EQ(mappings_of(path), 2u);

    nuv_gguf_close(m.get());
    EXPECT_TRUE(is_all_zero(m.get()));
    EXPECT_EQ(mappings_of(path), 1u);
    EXPECT_EQ(second->tensors[0].data[17], 17);   // the other record's view is intact
    // A second close of the same record finds it zero and releases nothing again.
    nuv_gguf_close(m.get());
    EXPECT_TRUE(is_all_zero(m.get()));
    // second still holds its one descriptor.
    EXPECT_EQ(open_descriptors(), fds_before + 1);

    nuv_gguf_close(second.get());
    EXPECT_EQ(mappings_of(path), 0u);
    EXPECT_EQ(open_descriptors(), fds_before);
}

// Open reads the header, metadata and tensor infos only: the pages of a large
// tensor far from the header are never brought into memory.
TEST_F(GgufFile, OpenReadsNoTensorBytes) {
    const uint64_t elements = 16ull << 20;   // 64 MiB of F32
    std::vector<uint8_t> head = model_bytes(0, nullptr, {{"big", {elements}, 0, 0}}, 0);
    std::string path = dir.file("sparse.gguf");
    ASSERT_TRUE(write_file(path, head));
    // Extending with truncate leaves the tensor bytes as a hole, so no page of them is in memory
    // unless open reads it.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(head.size() + elements * 4)), 0);

    ASSERT_EQ(nuv_gguf_open(path.c_str(), m.get()), NUV_V1_OK);
    ASSERT_EQ(m->tensors[0].bytes, elements * 4);
    EXPECT_EQ(m->tensors[0].file_offset + m->tensors[0].bytes, m->size);

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t skip = 8u << 20;   // clear of any read-ahead around the header
    const size_t len = static_cast<size_t>(m->size) - skip;
    // One residency byte per page, rounded up.
    std::vector<unsigned char> resident((len + page - 1) / page);
    // mincore takes a non-const address; bit 0 of each byte tells whether that page is resident.
    ASSERT_EQ(mincore(const_cast<uint8_t*>(m->base) + skip, len, resident.data()), 0);
    size_t in_memory = 0;
    for (unsigned char r : resident) in_memory += r & 1;
    EXPECT_EQ(in_memory, 0u);
}

TEST(GgufSharedModel, IndexMatchesKnownFacts) {
    NUV_REQUIRE_SHARED_MODEL(path);
    std::unique_ptr<nuv_gguf_model> m(new nuv_gguf_model());
    ASSERT_EQ(nuv_gguf_open(path.c_str(), m.get()), NUV_V1_OK);

    // 1750560 is the data start 724416 plus output.weight's offset 514144 and its 512000 bytes.
    EXPECT_EQ(m->size, 1750560u);
    EXPECT_EQ(m->version, 3u);
    EXPECT_EQ(m->tensor_count, 12u);
    EXPECT_EQ(m->registered, 12u);
    EXPECT_EQ(m->metadata_count, 18u);
    EXPECT_EQ(m->alignment, 32u);
    EXPECT_STREQ(m->arch, "llama");
    EXPECT_EQ(m->context_length, 4096u);
    EXPECT_EQ(m->embedding_length, 8u);
    EXPECT_EQ(m->block_count, 1u);
    EXPECT_EQ(m->feed_forward_length, 32u);
    EXPECT_EQ(m->head_count, 2u);
    EXPECT_EQ(m->head_count_kv, 2u);
    EXPECT_EQ(m->vocab_size, 32000u);
    EXPECT_EQ(m->token_count, 32000u);
    const uint8_t* prev_end = m->base;
    // Token views must rise through the file in order and stay inside it.
    for (uint32_t i = 0; i < m->token_count; i++) {
        const nuv_gguf_str_ref& t = m->tokens[i];
        ASSERT_GE(t.data, prev_end + 8) << "token " << i;   // each after its own length field
        ASSERT_LE(t.data + t.len, m->base + m->size) << "token " << i;
        prev_end = t.data + t.len;
    }
    // The entry past the 32000 tokens was never written.
    EXPECT_EQ(m->tokens[32000].data, nullptr);

    struct row {
        const char* name;
        uint32_t type;
        std::vector<uint64_t> dims;
        uint64_t offset;
    };
    const row rows[] = {
        {"token_embd.weight", 1, {8, 32000}, 0},
        {"blk.0.attn_q.weight", 1, {8, 8}, 512000},
        {"blk.0.attn_k.weight", 1, {8, 8}, 512128},
        {"blk.0.attn_v.weight", 1, {8, 8}, 512256},
        {"blk.0.attn_output.weight", 1, {8, 8}, 512384},
        {"blk.0.ffn_gate.weight", 1, {8, 32}, 512512},
        {"blk.0.ffn_up.weight", 1, {8, 32}, 513024},
        {"blk.0.ffn_down.weight", 1, {32, 8}, 513536},
        {"blk.0.attn_norm.weight", 0, {8}, 514048},
        {"blk.0.ffn_norm.weight", 0, {8}, 514080},
        {"output_norm.weight", 0, {8}, 514112},
        {"output.weight", 1, {8, 32000}, 514144},
    };
    for (uint32_t i = 0; i < 12; i++) {
        const row& r = rows[i];
        const nuv_gguf_tensor_span& t = m->tensors[i];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(t.name, r.name);
        EXPECT_EQ(t.type, r.type);
        ASSERT_EQ(t.n_dims, r.dims.size());
        uint64_t elements = 1;
        for (size_t d = 0; d < r.dims.size(); d++) {
            EXPECT_EQ(t.dims[d], r.dims[d]);
            elements *= r.dims[d];
        }
        EXPECT_EQ(t.offset, r.offset);
        // Every tensor's data starts at 724416 plus its offset.
        EXPECT_EQ(t.file_offset, 724416u + r.offset);
        // F32 (type 0) takes 4 bytes per element and F16 (type 1) 2: 8 x 32000 x 2 = 512000.
        EXPECT_EQ(t.bytes, elements * (r.type == 0 ? 4 : 2));
        EXPECT_EQ(t.data, m->base + t.file_offset);
        EXPECT_EQ(t.int4, 0);
        EXPECT_EQ(nuv_gguf_find_tensor(m.get(), r.name), &t);
    }
    EXPECT_EQ(m->tensors[11].file_offset + m->tensors[11].bytes, m->size);
    nuv_gguf_close(m.get());
    EXPECT_TRUE(is_all_zero(m.get()));
}
