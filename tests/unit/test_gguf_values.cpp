// The GGUF reader's lowest layer: cursor reads, value skips, the metadata
// readers, the type table and byte sizes, the span lookups, and byte tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_gguf.h"

namespace {

nuv_reader reader_over(const std::vector<uint8_t>& b, uint64_t pos = 0) {
    return nuv_reader{b.data(), b.size(), pos};
}

// Value-initialises the model on the heap. The tests below rely on a fresh model having zero
// counts, zero registered tensors and null token pointers.
std::unique_ptr<nuv_gguf_model> new_model() {
    return std::unique_ptr<nuv_gguf_model>(new nuv_gguf_model());
}

// The body of an ARRAY value (type code already read) nested `levels` deep,
// whose innermost array holds two UINT8.
std::vector<uint8_t> nested_array_body(int levels) {
    gguf_bytes g;
    for (int i = 1; i < levels; i++) {
        gguf_put_u32(g, NUV_GGUF_ARRAY);
        gguf_put_u64(g, 1);
    }
    gguf_put_u32(g, NUV_GGUF_UINT8);
    gguf_put_u64(g, 2);
    gguf_put_u8(g, 7);
    gguf_put_u8(g, 7);
    return g.b;
}

// Writes a header declaring `count` elements but only `present` strings, "tok0", "tok1", and so
// on. Setting present below count gives a body that is cut short. Each string is an 8-byte length
// followed by its bytes, so "tok0" takes 12 bytes.
std::vector<uint8_t> string_array_body(uint32_t elem_type, uint64_t count, uint64_t present) {
    gguf_bytes g;
    gguf_put_u32(g, elem_type);
    gguf_put_u64(g, count);
    for (uint64_t i = 0; i < present; i++) gguf_put_str(g, "tok" + std::to_string(i));
    return g.b;
}

}  // namespace

TEST(GgufReader, ReadsStayInsideTheView) {
    std::vector<uint8_t> b = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    uint8_t sink[16];

    // At pos == size, a zero-byte read still succeeds and a one-byte read fails without moving
    // pos. Only a position beyond size counts as spent.
    nuv_reader r = reader_over(b, b.size());
    EXPECT_EQ(nuv_reader_bytes(&r, sink, 0), 1);
    EXPECT_EQ(nuv_reader_bytes(&r, sink, 1), 0);
    EXPECT_EQ(r.pos, b.size());

    // A 4-byte read with 3 bytes left is refused whole. Neither pos nor the output is changed.
    r = reader_over(b, 6);   // three bytes left
    uint32_t v32 = 99;
    EXPECT_EQ(nuv_reader_u32(&r, &v32), 0);
    EXPECT_EQ(r.pos, 6u);
    EXPECT_EQ(v32, 99u);

    r = reader_over(b, b.size() + 1);   // a spent reader fails even for 0 bytes
    EXPECT_EQ(nuv_reader_bytes(&r, sink, 0), 0);

    // A null reader or null destination fails before anything is consumed.
    r = reader_over(b);
    EXPECT_EQ(nuv_reader_bytes(nullptr, sink, 1), 0);
    EXPECT_EQ(nuv_reader_bytes(&r, nullptr, 1), 0);
    EXPECT_EQ(r.pos, 0u);
}

TEST(GgufReader, IntegersAreLittleEndianAtAnyOffset) {
    std::vector<uint8_t> b = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Offset 1 shows the reads need no alignment. Bytes 01 02 03 04 assemble least significant
    // first into 0x04030201.
    nuv_reader r = reader_over(b, 1);
    uint32_t v32 = 0;
    ASSERT_EQ(nuv_reader_u32(&r, &v32), 1);
    EXPECT_EQ(v32, 0x04030201u);
    EXPECT_EQ(r.pos, 5u);

    r = reader_over(b, 1);
    uint64_t v64 = 0;
    ASSERT_EQ(nuv_reader_u64(&r, &v64), 1);
    EXPECT_EQ(v64, 0x0807060504030201ull);
    EXPECT_EQ(r.pos, 9u);
}

TEST(GgufReader, StringsPointIntoTheViewAndFailWhenCutShort) {
    gguf_bytes g;
    gguf_put_str(g, "");
    gguf_put_str(g, "abc");
    gguf_put_u64(g, 5);   // claims five bytes, only two follow
    gguf_put_raw(g, "xy", 2);
    nuv_reader r = reader_over(g.b);
    const uint8_t* s = nullptr;
    uint64_t n = 99;

    // The empty string is just its 8-byte length, so pos goes from 0 to 8.
    ASSERT_EQ(nuv_reader_string(&r, &s, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(r.pos, 8u);

    ASSERT_EQ(nuv_reader_string(&r, &s, &n), 1);
    EXPECT_EQ(n, 3u);
    // The result points into the caller's buffer at offset 16 (length at 8..15) rather than to a
    // copy, so it is valid only while that buffer lives.
    EXPECT_EQ(s, g.b.data() + 16);
    EXPECT_EQ(memcmp(s, "abc", 3), 0);
    EXPECT_EQ(r.pos, 19u);

    // The length 5 at bytes 19..26 is read, but only 2 bytes follow. The call fails with pos at
    // 27, and n keeps its earlier 3, so outputs are written only on success.
    EXPECT_EQ(nuv_reader_string(&r, &s, &n), 0);
    EXPECT_EQ(r.pos, 27u);   // the length was consumed
    EXPECT_EQ(n, 3u);

    // Four bytes cannot hold the 8-byte length, so this fails with pos 0 instead of being spent.
    gguf_bytes short_len;
    gguf_put_u32(short_len, 1);
    r = reader_over(short_len.b);
    EXPECT_EQ(nuv_reader_string(&r, &s, &n), 0);
    EXPECT_EQ(r.pos, 0u);
}

TEST(GgufReader, FixedWidthValuesSkipTheirWidthOrSpendTheReader) {
    struct row {
        const char* name;
        uint32_t type;
        uint64_t width;
    };
    const row rows[] = {{"UINT8", NUV_GGUF_UINT8, 1},     {"INT8", NUV_GGUF_INT8, 1},
                        {"BOOL", NUV_GGUF_BOOL, 1},       {"UINT16", NUV_GGUF_UINT16, 2},
                        {"INT16", NUV_GGUF_INT16, 2},     {"UINT32", NUV_GGUF_UINT32, 4},
                        {"INT32", NUV_GGUF_INT32, 4},     {"FLOAT32", NUV_GGUF_FLOAT32, 4},
                        {"UINT64", NUV_GGUF_UINT64, 8},   {"INT64", NUV_GGUF_INT64, 8},
                        {"FLOAT64", NUV_GGUF_FLOAT64, 8}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // For width 1, short_by_one is empty, so the refused case still has a valid reader over
        // zero bytes.
        std::vector<uint8_t> exact(c.width), short_by_one(c.width - 1);
        nuv_reader r = reader_over(exact);
        EXPECT_EQ(nuv_gguf_skip_value(&r, c.type, 0), 1);
        EXPECT_EQ(r.pos, c.width);

        r = reader_over(short_by_one);
        EXPECT_EQ(nuv_gguf_skip_value(&r, c.type, 0), 0);
        // A too-short fixed value leaves pos beyond size rather than where it started. The next
        // two calls show a spent reader refuses even a zero-byte read and any later skip.
        EXPECT_GT(r.pos, r.size);   // spent: nothing more can be read
        uint8_t sink;
        EXPECT_EQ(nuv_reader_bytes(&r, &sink, 0), 0);
        EXPECT_EQ(nuv_gguf_skip_value(&r, NUV_GGUF_UINT8, 0), 0);
    }
}

TEST(GgufReader, StringsAndArraysAreSkippedWholeOrRefused) {
    // 12-byte header plus three 4-byte elements, ending at 24.
    gguf_bytes three_u32;
    gguf_put_u32(three_u32, NUV_GGUF_UINT32);
    gguf_put_u64(three_u32, 3);
    for (uint32_t i = 0; i < 3; i++) gguf_put_u32(three_u32, i);

    // Count 0 with an unknown element type succeeds at 12, so the element type only matters once
    // an element is skipped.
    gguf_bytes empty_bad_type;
    gguf_put_u32(empty_bad_type, 200);
    gguf_put_u64(empty_bad_type, 0);

    gguf_bytes one_bad_type;
    gguf_put_u32(one_bad_type, 13);
    gguf_put_u64(one_bad_type, 1);
    gguf_put_u64(one_bad_type, 0);

    // Must fail from the count alone; walking would run into bytes the buffer lacks.
    gguf_bytes lying_count;   // claims 2^64 - 1 bytes, holds 3
    gguf_put_u32(lying_count, NUV_GGUF_UINT8);
    gguf_put_u64(lying_count, UINT64_MAX);
    gguf_put_raw(lying_count, "abc", 3);

    gguf_bytes strings;
    gguf_put_u32(strings, NUV_GGUF_STRING);
    gguf_put_u64(strings, 2);
    gguf_put_str(strings, "one");
    gguf_put_str(strings, "");

    gguf_bytes one_string;
    gguf_put_str(one_string, "hello");

    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t type;
        int ok;
        uint64_t pos;   // checked on success
    };
    const row rows[] = {
        {"array of three UINT32", three_u32.b, NUV_GGUF_ARRAY, 1, 24},
        {"empty array of type 200", empty_bad_type.b, NUV_GGUF_ARRAY, 1, 12},
        {"array of one type 13", one_bad_type.b, NUV_GGUF_ARRAY, 0, 0},
        {"array count beyond the file", lying_count.b, NUV_GGUF_ARRAY, 0, 0},
        {"array of strings", strings.b, NUV_GGUF_ARRAY, 1, strings.b.size()},
        {"string", one_string.b, NUV_GGUF_STRING, 1, 13},
        {"five nested levels", nested_array_body(5), NUV_GGUF_ARRAY, 1, 4 * 12 + 14},
        {"six nested levels", nested_array_body(6), NUV_GGUF_ARRAY, 0, 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        nuv_reader r = reader_over(c.bytes);
        EXPECT_EQ(nuv_gguf_skip_value(&r, c.type, 0), c.ok);
        // Only successes pin the end position. The refusals here may stop anywhere.
        if (c.ok) {
            EXPECT_EQ(r.pos, c.pos);
        }
    }

    std::vector<uint8_t> any(16);
    nuv_reader r = reader_over(any);
    // An unknown value type is refused without consuming anything.
    EXPECT_EQ(nuv_gguf_skip_value(&r, 13, 0), 0);
    EXPECT_EQ(r.pos, 0u);
    // The 16 zero bytes would otherwise be read as a header, yet pos stays 0. The 5 alone causes
    // the refusal before any byte is read.
    EXPECT_EQ(nuv_gguf_skip_array(&r, 5), 0);
    EXPECT_EQ(r.pos, 0u);
}

namespace {

// An array's element type and count, followed by `left` bytes that the
// reader claims to hold. Skips of fixed-width elements never read those
// bytes, so a claim far beyond the buffer shows a count that is not walked.
struct claimed_array {
    // Holds only the 12-byte header. `reader` claims `left` more bytes than exist, so any success
    // or failure there must come from arithmetic on the count; a real read past the header would
    // overrun.
    std::vector<uint8_t> head;
    nuv_reader reader(uint64_t left) const { return nuv_reader{head.data(), head.size() + left, 0}; }
};

claimed_array array_head(uint32_t elem_type, uint64_t count) {
    gguf_bytes g;
    gguf_put_u32(g, elem_type);
    gguf_put_u64(g, count);
    return {g.b};
}

}  // namespace

// For example, "UINT32 whose last element is cut" has 9 bytes left. Two elements take 8, the third
// would end at 12, so pos is 12 + 12 and exceeds the claimed size of 21.
TEST(GgufReader, FixedWidthArraysAreSkippedInOneStepAsTheWalkWould) {
    // A failed skip ends where the element-by-element walk would: just past
    // the first element that does not fit, a spent reader.
    const uint64_t tb = 1ull << 40;
    struct row {
        const char* name;
        uint32_t type;
        uint64_t count;
        uint64_t left;
        int ok;
        uint64_t pos;
    };
    // The wrap rows guard against a check of count * width <= left. For example, 2^61 * 8 wraps to
    // 0, which would seem to fit, yet with 16 bytes left only two UINT64 fit and pos ends past the
    // third at 12 + 24. Likewise, (2^62 + 1) * 4 wraps to 4, so one INT32 fits and the second ends
    // at 12 + 8.
    const row rows[] = {
        {"UINT8 exactly filling", NUV_GGUF_UINT8, 5, 5, 1, 12 + 5},
        {"UINT8 one past", NUV_GGUF_UINT8, 6, 5, 0, 12 + 6},
        {"UINT32 with a partial element left", NUV_GGUF_UINT32, 2, 9, 1, 12 + 8},
        {"UINT32 whose last element is cut", NUV_GGUF_UINT32, 3, 9, 0, 12 + 12},
        {"INT16 with nothing left", NUV_GGUF_INT16, 1, 0, 0, 12 + 2},
        {"FLOAT64 count past the bytes", NUV_GGUF_FLOAT64, UINT64_MAX, 20, 0, 12 + 24},
        // Counts whose byte size wraps around 64 bits to a small number.
        {"UINT64 count times 8 is 2^64", NUV_GGUF_UINT64, 1ull << 61, 16, 0, 12 + 24},
        {"UINT16 count times 2 is 2^64", NUV_GGUF_UINT16, 1ull << 63, 0, 0, 12 + 2},
        {"INT32 count times 4 wraps to 4", NUV_GGUF_INT32, (1ull << 62) + 1, 4, 0, 12 + 8},
        // A terabyte of claimed elements in a terabyte of bytes.
        {"2^40 BOOL filling 2^40 bytes", NUV_GGUF_BOOL, tb, tb, 1, 12 + tb},
        {"2^40 + 1 UINT8 in 2^40 bytes", NUV_GGUF_UINT8, tb + 1, tb, 0, 12 + tb + 1},
        {"2^40 FLOAT32 in 2^42 - 1 bytes", NUV_GGUF_FLOAT32, tb, 4 * tb - 1, 0, 12 + 4 * tb},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        claimed_array a = array_head(c.type, c.count);
        nuv_reader r = a.reader(c.left);
        EXPECT_EQ(nuv_gguf_skip_value(&r, NUV_GGUF_ARRAY, 0), c.ok);
        // Position is checked on failure too, against where a per-element walk would stop.
        EXPECT_EQ(r.pos, c.pos);
    }
}

TEST(GgufReader, ArrayCountsBeyondTheBytesLeftFailAtOnce) {
    // Every string takes at least its 8 length bytes and every array its 12
    // header bytes, so these counts cannot be met: the skip fails without
    // walking (a walk would read past the buffer, which holds the header only).
    struct row {
        const char* name;
        uint32_t type;
        uint64_t count;
        uint64_t left;
    };
    // For example, 3 strings need at least 3 * 8 = 24 bytes but 23 are claimed. Two arrays need 2
    // * 12 = 24 as well. 2^61 strings times 8 wraps to 0, which must still be refused.
    const row rows[] = {
        {"strings, one more than 8-byte lengths fit", NUV_GGUF_STRING, 3, 23},
        {"strings, 2^40 in a terabyte", NUV_GGUF_STRING, 1ull << 40, 1ull << 40},
        {"strings, 2^61 (8 bytes each wraps)", NUV_GGUF_STRING, 1ull << 61, 1ull << 40},
        {"arrays, one more than 12-byte heads fit", NUV_GGUF_ARRAY, 2, 23},
        {"arrays, UINT64_MAX", NUV_GGUF_ARRAY, UINT64_MAX, 1ull << 40},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        claimed_array a = array_head(c.type, c.count);
        nuv_reader r = a.reader(c.left);
        // Only the header is real memory, so a walk that read even one element here would overrun.
        EXPECT_EQ(nuv_gguf_skip_value(&r, NUV_GGUF_ARRAY, 0), 0);
    }
    // A count that fits is still walked element by element.
    gguf_bytes two_empty;
    gguf_put_u32(two_empty, NUV_GGUF_STRING);
    gguf_put_u64(two_empty, 2);
    gguf_put_str(two_empty, "");
    gguf_put_str(two_empty, "");
    // Two empty strings are 16 bytes after the header, exactly the buffer, so the walk ends at its
    // end.
    nuv_reader r = reader_over(two_empty.b);
    EXPECT_EQ(nuv_gguf_skip_value(&r, NUV_GGUF_ARRAY, 0), 1);
    EXPECT_EQ(r.pos, two_empty.b.size());
}

TEST(GgufReader, AMetaU32IsAUint32OrAUint64ThatFits) {
    struct row {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> bytes;
        int ok;
        uint32_t out;   // 77 when nothing is stored
        uint64_t pos;
    };
    // Encodes the low n bytes of v least significant first. Rows use it to build values whose
    // length is cut short.
    auto le = [](uint64_t v, int n) {
        std::vector<uint8_t> b;
        for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return b;
    };
    // A UINT64 of 2^32 is refused after its 8 bytes are consumed (pos 8), and out is left alone.
    // Any other type is refused before reading (pos 0), as is either width when cut short.
    const row rows[] = {
        {"UINT32 32", NUV_GGUF_UINT32, le(32, 4), 1, 32, 4},
        {"UINT64 max u32", NUV_GGUF_UINT64, le(0xFFFFFFFFu, 8), 1, 0xFFFFFFFFu, 8},
        {"UINT64 2^32", NUV_GGUF_UINT64, le(1ull << 32, 8), 0, 77, 8},
        {"INT32", NUV_GGUF_INT32, le(32, 4), 0, 77, 0},
        {"FLOAT32", NUV_GGUF_FLOAT32, le(0x42000000, 4), 0, 77, 0},
        {"STRING", NUV_GGUF_STRING, le(0, 8), 0, 77, 0},
        {"INT64", NUV_GGUF_INT64, le(32, 8), 0, 77, 0},
        {"UINT32 cut short", NUV_GGUF_UINT32, le(32, 3), 0, 77, 0},
        {"UINT64 cut short", NUV_GGUF_UINT64, le(32, 7), 0, 77, 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        nuv_reader r = reader_over(c.bytes);
        uint32_t out = 77;
        EXPECT_EQ(nuv_gguf_read_meta_u32(&r, c.type, &out), c.ok);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(r.pos, c.pos);
    }
}

TEST(GgufReader, TokenArraysFillTheTableUpToItsCapacity) {
    auto m = new_model();
    // One string per table slot. Entry i is "tok" followed by i, so the last slot, NUV_MAX_VOCAB -
    // 1, is named "tok131071".
    std::vector<uint8_t> full = string_array_body(NUV_GGUF_STRING, NUV_MAX_VOCAB, NUV_MAX_VOCAB);
    nuv_reader r = reader_over(full);
    ASSERT_EQ(nuv_gguf_read_tokens(&r, m.get(), 0), 1);
    EXPECT_EQ(r.pos, full.size());
    EXPECT_EQ(m->vocab_size, NUV_MAX_VOCAB);
    EXPECT_EQ(m->token_count, NUV_MAX_VOCAB);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->tokens[0].data), m->tokens[0].len), "tok0");
    const nuv_gguf_str_ref& last = m->tokens[NUV_MAX_VOCAB - 1];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.data), last.len), "tok131071");
    // Token entries point into the buffer. The last one ends exactly at the buffer's end, so the
    // whole array was consumed.
    EXPECT_EQ(last.data + last.len, full.data() + full.size());

    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t depth;
        int ok;
        uint32_t count;
    };
    // "one past the capacity" fails with count 0 from the header alone, since no strings follow.
    // "cut short after two" shows both counts take the declared 3 even though only two strings
    // were read. "too deep" is refused at depth 5.
    const row rows[] = {
        {"empty", string_array_body(NUV_GGUF_STRING, 0, 0), 0, 1, 0},
        {"one past the capacity", string_array_body(NUV_GGUF_STRING, NUV_MAX_VOCAB + 1, 0), 0, 0, 0},
        {"not strings", string_array_body(NUV_GGUF_UINT32, 1, 0), 0, 0, 0},
        {"cut short after two", string_array_body(NUV_GGUF_STRING, 3, 2), 0, 0, 3},
        {"too deep", string_array_body(NUV_GGUF_STRING, 1, 1), 5, 0, 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        m = new_model();
        r = reader_over(c.bytes);
        EXPECT_EQ(nuv_gguf_read_tokens(&r, m.get(), c.depth), c.ok);
        EXPECT_EQ(m->vocab_size, c.count);
        EXPECT_EQ(m->token_count, c.count);
    }
    // Entries read before the failure stay; the failing one is not touched.
    EXPECT_EQ(m->tokens[0].len, 0u);
    m = new_model();
    std::vector<uint8_t> cut = string_array_body(NUV_GGUF_STRING, 3, 2);
    r = reader_over(cut);
    EXPECT_EQ(nuv_gguf_read_tokens(&r, m.get(), 0), 0);
    // "tok1" is 4 bytes. Slot 2 keeps the null pointer of the fresh model because the third string
    // was never present.
    EXPECT_EQ(m->tokens[1].len, 4u);
    EXPECT_EQ(m->tokens[2].data, nullptr);
}

TEST(GgufReader, KeysCompareExactlyAndCopiesStayBoundedAndTerminated) {
    const uint8_t* key = reinterpret_cast<const uint8_t*>("general.alignment");
    // The comparison needs the given length to match the whole name and every byte to agree, so a
    // 16-byte prefix and a case change both fail, and length 0 matches "".
    EXPECT_EQ(nuv_gguf_key_is(key, 17, "general.alignment"), 1);
    EXPECT_EQ(nuv_gguf_key_is(key, 16, "general.alignment"), 0);
    EXPECT_EQ(nuv_gguf_key_is(reinterpret_cast<const uint8_t*>("general.Alignment"), 17,
                              "general.alignment"),
              0);
    EXPECT_EQ(nuv_gguf_key_is(key, 0, ""), 1);

    std::string forty(40, 'x');
    // Cycling A..Z makes any slip in the cut-off point visible.
    for (size_t i = 0; i < forty.size(); i++) forty[i] = static_cast<char>('A' + i % 26);
    char dst[32];
    memset(dst, '#', sizeof dst);
    nuv_copy_bounded(dst, sizeof dst, reinterpret_cast<const uint8_t*>(forty.data()), forty.size());
    // std::string stops at the first NUL, so this checks that 31 bytes were copied and the 32nd
    // slot holds the terminator.
    EXPECT_EQ(std::string(dst), forty.substr(0, 31));

    // Copies by length, not up to a NUL: the embedded NUL and 0xff pass through, then a terminator
    // is put at index 5.
    nuv_copy_bounded(dst, sizeof dst, reinterpret_cast<const uint8_t*>("a\0b\xff" "c"), 5);
    EXPECT_EQ(memcmp(dst, "a\0b\xff" "c\0", 6), 0);

    // Capacity 1 leaves room for the terminator alone.
    nuv_copy_bounded(dst, 1, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(dst[0], '\0');
}

TEST(GgufTypes, EveryTypeCodeHasItsBlockSizeAndFourBitFlag) {
    struct row {
        uint32_t type;
        uint64_t block_bytes;
        uint64_t block_elems;
        int int4;
    };
    const row known[] = {{0, 4, 1, 0},      {1, 2, 1, 0},      {2, 18, 32, 1},   {3, 20, 32, 1},
                         {6, 22, 32, 0},    {7, 24, 32, 0},    {8, 34, 32, 0},   {10, 84, 256, 0},
                         {11, 110, 256, 0}, {12, 144, 256, 1}, {13, 176, 256, 0}, {14, 210, 256, 0},
                         {20, 18, 32, 1}};
    for (uint32_t type = 0; type < 64; type++) {
        SCOPED_TRACE("type " + std::to_string(type));
        // A code absent from the table gives 0 block bytes, 1 element per block and no four-bit
        // flag.
        row want = {type, 0, 1, 0};
        for (const row& k : known)
            if (k.type == type) want = k;
        EXPECT_EQ(nuv_gguf_type_block_bytes(type), want.block_bytes);
        EXPECT_EQ(nuv_gguf_type_block_elems(type), want.block_elems);
        EXPECT_EQ(nuv_gguf_type_is_int4(type), want.int4);
    }
    // Codes far past 63 also give 0 bytes.
    EXPECT_EQ(nuv_gguf_type_block_bytes(0xFFFFFFFFu), 0u);
}

TEST(GgufTypes, AlignUpRoundsToTheNextMultiple) {
    EXPECT_EQ(nuv_align_up(116, 32), 128u);
    EXPECT_EQ(nuv_align_up(128, 32), 128u);
    EXPECT_EQ(nuv_align_up(0, 32), 0u);
    for (uint64_t x : {0ull, 1ull, 117ull, 1ull << 40})
        EXPECT_EQ(nuv_align_up(x, 1), x);
    // The result 2^31 against an input of 1 shows the rounding is done in 64 bits.
    EXPECT_EQ(nuv_align_up(1, 1u << 31), 1ull << 31);
}

TEST(GgufTypes, TensorSizesAreExactOrZeroWhenTheyPass64Bits) {
    auto span = [](uint32_t type, std::vector<uint64_t> dims) {
        // Zero-initialising keeps unused dims and fields at 0. Only the first n_dims entries are
        // set.
        nuv_gguf_tensor_span t = {};
        t.type = type;
        t.n_dims = static_cast<uint32_t>(dims.size());
        for (size_t i = 0; i < dims.size(); i++) t.dims[i] = dims[i];
        return t;
    };
    struct row {
        const char* name;
        nuv_gguf_tensor_span t;
        uint64_t elements;
        uint64_t bytes;
    };
    const uint64_t two32 = 1ull << 32;
    // Bytes are blocks rounded up times block bytes. For example, Q8_0 with 33 elements is 2
    // blocks * 34 = 68 bytes, and Q4_K with 257 is 2 * 144 = 288. Types 4 and 9 have no block
    // size, so bytes are 0 while elements are still counted.
    const row rows[] = {
        {"Q4_0 32x1", span(2, {32, 1}), 32, 18},
        {"F32 10", span(0, {10}), 10, 40},
        {"F16 8x8", span(1, {8, 8}), 64, 128},
        {"Q8_0 33", span(8, {33}), 33, 68},
        {"Q4_K 257", span(12, {257}), 257, 288},
        {"IQ4_NL 64", span(20, {64}), 64, 36},
        {"type 4", span(4, {32}), 32, 0},
        {"type 9", span(9, {32}), 32, 0},
        {"zero extent", span(0, {4, 0, 4}), 0, 0},
        {"no dimensions", span(0, {}), 0, 0},
        {"2^32 x (2^32 - 1)", span(1, {two32, two32 - 1}), UINT64_MAX - two32 + 1, 0},
        {"2^32 x 2^32", span(0, {two32, two32}), 0, 0},
        {"eight dims", span(0, {1, 2, 1, 2, 1, 2, 1, 2}), 16, 64},
        // Sizes that do not fit in 64 bits are 0, never a wrapped small size.
        {"F32 2^62 + 1", span(0, {(1ull << 62) + 1}), (1ull << 62) + 1, 0},
        {"F16 4 x (2^61 + 1)", span(1, {4, (1ull << 61) + 1}), (1ull << 63) + 4, 0},
        {"Q8_0 blocks past 2^64 / 34", span(8, {32, 542551296285575048ull}),
         32 * 542551296285575048ull, 0},
        // The rounded-up block count must not wrap either.
        {"Q6_K 2^64 - 1", span(14, {UINT64_MAX}), UINT64_MAX, 210ull << 56},
        {"Q4_K 2^64 - 255", span(12, {UINT64_MAX - 254}), UINT64_MAX - 254, 144ull << 56},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nuv_gguf_tensor_elements(&c.t), c.elements);
        EXPECT_EQ(nuv_gguf_tensor_bytes(&c.t), c.bytes);
    }
    EXPECT_EQ(nuv_gguf_tensor_elements(nullptr), 0u);
    EXPECT_EQ(nuv_gguf_tensor_bytes(nullptr), 0u);
}

TEST(GgufLookup, FindTensorTakesTheFirstRegisteredMatch) {
    auto m = new_model();
    // A fresh model has nothing registered, so no name matches.
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "output.weight"), nullptr);   // closed record
    EXPECT_EQ(nuv_gguf_find_tensor(nullptr, "output.weight"), nullptr);

    const char* names[] = {"a", "output.weight", "output.weight", "hidden"};
    // Names are written straight into the slots. The search only sees slots below `registered`.
    for (int i = 0; i < 4; i++) strcpy(m->tensors[i].name, names[i]);
    m->registered = 3;   // "hidden" is filled but not registered
    // Slots 1 and 2 share the name and slot 1 is returned, so the scan stops at the first match.
    // The next lines show matching is exact and case-sensitive over the whole name.
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "output.weight"), &m->tensors[1]);
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "a"), &m->tensors[0]);
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "Output.weight"), nullptr);
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "output"), nullptr);
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), "hidden"), nullptr);
    EXPECT_EQ(nuv_gguf_find_tensor(m.get(), nullptr), nullptr);
}

TEST(ByteTokens, TokenizeGivesOneIdPerByteUpToTheLimit) {
    struct row {
        const char* text;
        uint32_t max_ids;
        std::vector<uint32_t> ids;
    };
    // Each byte becomes its unsigned value, so "\xe9" is 233 rather than a negative number. Output
    // stops after max_ids ids, and 0 writes none.
    const row rows[] = {
        {"hi", 256, {104, 105}},
        {"hi", 1, {104}},
        {"\xe9", 256, {233}},
        {"", 256, {}},
        {"\x01\x7f\x80\xff", 256, {1, 127, 128, 255}},
        {"abc", 0, {}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.text);
        // The 0xDEAD filler shows any write past the n ids returned.
        std::vector<uint32_t> ids(8, 0xDEAD);
        uint32_t n = nuv_byte_tokenize(c.text, ids.data(), c.max_ids);
        ASSERT_EQ(n, c.ids.size());
        for (uint32_t i = 0; i < n; i++) EXPECT_EQ(ids[i], c.ids[i]);
        EXPECT_EQ(ids[n], 0xDEADu);   // no terminator written
    }
    uint32_t ids[4];
    EXPECT_EQ(nuv_byte_tokenize(nullptr, ids, 4), 0u);
    EXPECT_EQ(nuv_byte_tokenize("a", nullptr, 4), 0u);
}

TEST(ByteTokens, DetokenizeGivesPrintableLowBytesOrDotsWithinTheCapacity) {
    struct row {
        std::vector<uint32_t> ids;
        uint32_t out_cap;
        const char* text;
    };
    // Only the low byte of an id is used: 321 is 256 + 65, which gives 'A'. Bytes 32..126 print as
    // themselves and every other byte prints as '.'. out_cap counts the terminator, so a capacity
    // of 3 gives "AB" and a capacity of 1 gives "".
    const row rows[] = {
        {{104, 105}, 16, "hi"},
        {{104, 0, 200, 321}, 16, "h..A"},
        {{104, 105}, 1, ""},
        {{65, 66, 67, 68, 69}, 3, "AB"},
        {{31, 32, 126, 127, 0x100 + 'z'}, 16, ". ~.z"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.text);
        char out[32];
        memset(out, '#', sizeof out);
        uint32_t n = nuv_byte_detokenize(c.ids.data(), static_cast<uint32_t>(c.ids.size()), out, c.out_cap);
        // The return value counts characters written, without the terminator.
        EXPECT_EQ(n, strlen(c.text));
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[c.out_cap], '#');   // nothing beyond the capacity
    }
    char out[4] = "##";
    uint32_t id = 65;
    // Zero ids still write an empty string when there is room.
    EXPECT_EQ(nuv_byte_detokenize(&id, 0, out, 4), 0u);
    EXPECT_STREQ(out, "");
    out[0] = '#';
    // Null ids, a null output or a capacity of 0 return 0. The check on out[0] shows nothing was
    // written.
    EXPECT_EQ(nuv_byte_detokenize(nullptr, 1, out, 4), 0u);
    EXPECT_EQ(nuv_byte_detokenize(&id, 1, nullptr, 4), 0u);
    EXPECT_EQ(nuv_byte_detokenize(&id, 1, out, 0), 0u);
    EXPECT_EQ(out[0], '#');
}
