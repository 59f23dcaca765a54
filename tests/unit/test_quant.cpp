// The quantised projection: weight decoding per type, the hash index, the
// argument checks, and the vector projection against the plain scalar rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "nuv/nuv_quant.h"
#include "test_numbers.h"

namespace {

// Views bytes without copying: data points into the vector, which must outlive the span and must
// not reallocate.
nuv_gguf_tensor_span span_over(const std::vector<uint8_t>& bytes, uint32_t type) {
    nuv_gguf_tensor_span s{};
    s.type = type;
    s.bytes = bytes.size();
    s.data = bytes.data();
    return s;
}

using project_fn = nuv_v1_status (*)(const nuv_gguf_tensor_span*, const uint32_t*, uint32_t, float*,
                                     uint32_t);
// Tests that loop over these hold the vector projection to the same outcomes as the scalar one.
const project_fn kProjections[] = {nuv_quant_project_scalar, nuv_quant_project_avx};

}  // namespace

TEST(QuantSample, DecodesTheSampledByteByType) {
    struct sample_case {
        uint32_t type;
        uint8_t byte;
        uint64_t h;
        float want;
    };
    // The byte is picked by h mod 1, so it is byte 0 here. Nibble types decode nibble/8 - 1: 0x9C
    // has low nibble 12, giving 0.5 for even h, and high nibble 9, giving 0.125 for odd h. Type 14
    // decodes (byte & 63)/32 - 1, so 0xFF gives 0.96875. Every other type, unknown 99 included,
    // decodes byte/255.
    const sample_case cases[] = {
        // Nibble types: odd index takes the high nibble, even the low one.
        {2, 0x9C, 1, 0.125f}, {2, 0x9C, 2, 0.5f}, {3, 0x9C, 7, 0.125f}, {12, 0x9C, 0, 0.5f},
        {2, 0x00, 3, -1.0f}, {12, 0xF7, 5, 0.875f},
        // Six-bit rule ignores the top two bits.
        {14, 0xFF, 0, 0.96875f}, {14, 0x40, 1, -1.0f}, {14, 0x20, 0, 0.0f},
        // Byte rule, type 20 included: a real division by 255.
        {0, 0xFF, 0, 1.0f}, {0, 0x9C, 1, 156.0f / 255.0f}, {20, 0x9C, 1, 156.0f / 255.0f},
        {20, 0xFF, 2, 1.0f}, {1, 0x03, 0, 3.0f / 255.0f}, {99, 0x07, 1, 7.0f / 255.0f},
    };
    for (const sample_case& c : cases) {
        float got = nuv_quant_sample_weight(&c.byte, 1, c.h, c.type);
        EXPECT_EQ(got, c.want) << "type " << c.type << " byte " << int{c.byte} << " h " << c.h;
    }
    // Division, not a reciprocal product: they differ for these bytes.
    const uint8_t three = 3;
    // In float, 3/255 and 3 x (1/255) round differently, so this check pins the division.
    EXPECT_NE(nuv_quant_sample_weight(&three, 1, 0, 0), 3.0f * (1.0f / 255.0f));
}

TEST(QuantSample, NoDataDecodesByteZero) {
    const uint8_t byte = 0xFF;
    for (uint32_t type : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 10u, 11u, 12u, 13u, 14u, 20u, 1000u}) {
        // Byte 0 decodes to -1 under the nibble and six-bit rules and to 0 under the byte rule.
        float want = type == 2 || type == 3 || type == 12 || type == 14 ? -1.0f : 0.0f;
        // Null data and zero length both read as byte 0 rather than touching the 0xFF byte.
        EXPECT_EQ(nuv_quant_sample_weight(nullptr, 16, 5, type), want) << "type " << type;
        EXPECT_EQ(nuv_quant_sample_weight(&byte, 0, 5, type), want) << "type " << type;
    }
}

TEST(QuantSample, IndexWrapsByUnsignedRemainder) {
    std::vector<uint8_t> data = counting_bytes(256);
    // The index is h mod 256, and 1315423911 mod 256 = 167.
    EXPECT_EQ(nuv_quant_sample_weight(data.data(), 256, 1315423911, 0), 167.0f / 255.0f);
    EXPECT_EQ(nuv_quant_sample_weight(data.data(), 256, UINT64_MAX, 0), 1.0f);   // byte 255
    // 2^64 - 1 is a multiple of 255.
    EXPECT_EQ(nuv_quant_sample_weight(data.data(), 255, UINT64_MAX, 0), 0.0f);
}

TEST(QuantProject, Q4KGivesTheKnownOutputsOnBothPaths) {
    // Type 12 is a nibble type, and each output is a sum of one sample per token, here four values
    // from -1 to 0.875.
    std::vector<uint8_t> data = counting_bytes(256);
    nuv_gguf_tensor_span w = span_over(data, 12);
    const uint32_t tokens[] = {1, 2, 3, 4};
    const float first8[] = {0.75f, -2.0f, -2.0f, -1.0f, -1.0f, 0.0f, 0.0f, 1.0f};
    float scalar[32], vec[32];
    ASSERT_EQ(nuv_quant_project_scalar(&w, tokens, 4, scalar, 32), NUV_V1_OK);
    ASSERT_EQ(nuv_quant_project_avx(&w, tokens, 4, vec, 32), NUV_V1_OK);
    for (int i = 0; i < 8; i++) EXPECT_EQ(scalar[i], first8[i]) << i;
    // Comparing bits rather than values also catches a difference in the sign of zero.
    EXPECT_EQ(memcmp(scalar, vec, sizeof scalar), 0);
}

TEST(QuantProject, OutputsBeyondTheLastFullGroupFollowTheScalarRule) {
    std::vector<uint8_t> data = counting_bytes(256);
    nuv_gguf_tensor_span w = span_over(data, 12);
    const uint32_t tokens[] = {1, 2, 3, 4};
    // Counts below and between multiples of eight leave a tail that the vector path must handle as
    // the scalar one does.
    for (uint32_t n_out : {1u, 7u, 13u}) {
        float scalar[13], vec[13];
        // Only the first n_out entries are compared.
        ASSERT_EQ(nuv_quant_project_scalar(&w, tokens, 4, scalar, n_out), NUV_V1_OK);
        ASSERT_EQ(nuv_quant_project_avx(&w, tokens, 4, vec, n_out), NUV_V1_OK);
        EXPECT_EQ(memcmp(scalar, vec, n_out * sizeof(float)), 0) << n_out << " outputs";
    }
}

TEST(QuantProject, LargeTokenIdsAreHashedAsGiven) {
    std::vector<uint8_t> data = counting_bytes(251);
    nuv_gguf_tensor_span w = span_over(data, 0);
    const uint32_t tokens[] = {4294967295u};
    for (project_fn project : kProjections) {
        float out[8];
        ASSERT_EQ(project(&w, tokens, 1, out, 8), NUV_V1_OK);
        EXPECT_EQ(out[0], 1.0f / 255.0f);     // (2^32-1) x 1315423911 = 1 mod 251
        EXPECT_EQ(out[5], 100.0f / 255.0f);   // + 5 x 2654435761 = 100 mod 251
    }
}

TEST(QuantProject, ArgumentErrorsLeaveOutputUntouched) {
    std::vector<uint8_t> data = counting_bytes(64);
    nuv_gguf_tensor_span w = span_over(data, 2);
    nuv_gguf_tensor_span no_data = w;
    no_data.data = nullptr;
    const uint32_t tokens[] = {104, 105};
    struct arg_case {
        const char* what;
        const nuv_gguf_tensor_span* w;
        const uint32_t* tokens;
        uint32_t n_tokens;
        bool null_out;
        uint32_t n_out;
    };
    const arg_case cases[] = {
        {"null span", nullptr, tokens, 2, false, 16}, {"no data", &no_data, tokens, 2, false, 16},
        {"null tokens", &w, nullptr, 2, false, 16},   {"null out", &w, tokens, 2, true, 16},
        {"no tokens", &w, tokens, 0, false, 16},       {"no outputs", &w, tokens, 2, false, 0},
    };
    for (project_fn project : kProjections) {
        for (const arg_case& c : cases) {
            float out[16];
            // 42 marks every entry, so any write made before the argument check is caught.
            std::fill(std::begin(out), std::end(out), 42.0f);
            EXPECT_EQ(project(c.w, c.tokens, c.n_tokens, c.null_out ? nullptr : out, c.n_out),
                      NUV_V1_INVALID_ARGUMENT)
                << c.what;
            // With null out the local array was never passed, so it must simply still hold 42.
            for (float v : out) ASSERT_EQ(v, 42.0f) << c.what;
        }
    }
}

// A one-byte span makes every sample read that byte; with token 0 at position
// 0, output 0 has an even hash index and output 1 an odd one.
TEST(QuantProject, VectorDecodesEveryByteAsTheSampler) {
    const uint32_t token0 = 0;
    for (uint32_t type : {0u, 2u, 3u, 12u, 14u, 20u}) {
        for (uint32_t c = 0; c < 256; c++) {
            const uint8_t byte = static_cast<uint8_t>(c);
            nuv_gguf_tensor_span w{};
            w.type = type;
            w.bytes = 1;
            w.data = &byte;
            float out[2];
            ASSERT_EQ(nuv_quant_project_avx(&w, &token0, 1, out, 2), NUV_V1_OK);
            for (uint64_t parity = 0; parity < 2; parity++) {
                // The sampler with h equal to the parity decodes the byte as an even or odd index
                // would, the low or high nibble for nibble types; memcmp compares the bits.
                float want = nuv_quant_sample_weight(&byte, 1, parity, type);
                ASSERT_EQ(memcmp(&out[parity], &want, sizeof want), 0)
                    << "type " << type << " byte " << c << " parity " << parity;
            }
        }
    }
}

// Random spans of every decoding rule, sizes from one byte to a few MiB, token
// sequences up to and past 256, output counts that are not multiples of eight:
// the vector projection must reproduce the plain scalar rule bit for bit.
TEST(QuantProject, VectorEqualsScalarBitForBit) {
    // A fixed seed, so a failure repeats.
    std::mt19937_64 rng(0x6e75765f7175616eULL);
    const uint32_t types[] = {0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14, 20, 77};
    // Sizes run from one byte up and sit around 256 and near 1 MiB and 4 MiB.
    const size_t sizes[] = {1, 2, 3, 17, 18, 255, 256, 257, 4093, 65521, (1u << 20) + 1,
                            (4u << 20) - 3};
    struct shape {
        uint32_t n_tokens, n_out;
    };
    const shape shapes[] = {{1, 256}, {256, 256}, {2, 13}, {9, 7}, {513, 24}, {37, 259}};
    std::vector<uint8_t> data;
    for (size_t size : sizes) {
        data.resize(size);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        for (uint32_t type : types) {
            nuv_gguf_tensor_span w = span_over(data, type);
            for (const shape& s : shapes) {
                std::vector<uint32_t> tokens(s.n_tokens);
                // About half the shapes use ids below 256 and the others any 32-bit id.
                uint32_t id_mask = (rng() & 1) != 0 ? 0xFF : 0xFFFFFFFF;   // byte ids or any
                for (uint32_t& t : tokens) t = static_cast<uint32_t>(rng()) & id_mask;
                // got starts as NaN, so an output that the vector path leaves unwritten cannot
                // match.
                std::vector<float> want(s.n_out), got(s.n_out, NAN);
                const uint32_t* ids = tokens.data();
                const uint32_t n = s.n_tokens;
                ASSERT_EQ(nuv_quant_project_scalar(&w, ids, n, want.data(), s.n_out), NUV_V1_OK);
                ASSERT_EQ(nuv_quant_project_avx(&w, ids, n, got.data(), s.n_out), NUV_V1_OK);
                ASSERT_EQ(memcmp(want.data(), got.data(), s.n_out * sizeof(float)), 0)
                    << "size " << size << " type " << type << " tokens " << s.n_tokens
                    << " outputs " << s.n_out;
            }
        }
    }
}

TEST(QuantProject, ZeroByteSpanDecodesByteZero) {
    const uint8_t byte = 0xFF;
    nuv_gguf_tensor_span w{};
    // bytes stays 0 while data points at 0xFF, so the span must decode as byte 0 without reading
    // it.
    w.data = &byte;
    const uint32_t tokens[] = {1, 2, 3};
    for (uint32_t type : {0u, 2u, 14u}) {
        w.type = type;
        // Byte 0 gives 0 under the byte rule and -1 per token under the nibble and six-bit rules,
        // so three tokens sum to -3 in every output.
        float want = type == 0 ? 0.0f : -3.0f;
        for (project_fn project : kProjections) {
            float out[9];
            ASSERT_EQ(project(&w, tokens, 3, out, 9), NUV_V1_OK);
            for (float v : out) EXPECT_EQ(v, want) << "type " << type;
        }
    }
}
