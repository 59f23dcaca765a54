// The hash-sampled quantised projection: a tensor's bytes as one flat array,
// one byte per (output, token position) picked by a 64-bit hash index and
// decoded to a weight by the tensor's GGML type. No state, no allocation.
#include "nuv/nuv_quant.h"

// The three decoding rules and the GGML types that use them.
enum weight_rule { NIBBLE_RULE, SIX_BIT_RULE, BYTE_RULE };

static constexpr weight_rule rule_of(uint32_t ggml_type) {
    switch (ggml_type) {
    case 2:    // Q4_0
    case 3:    // Q4_1
    case 12:   // Q4_K
        return NIBBLE_RULE;
    case 14:   // Q6_K
        return SIX_BIT_RULE;
    default:   // everything else, the 4-bit IQ4_NL included, reads whole bytes
        return BYTE_RULE;
    }
}

// Weight of sampled byte c. The nibble rule takes the high nibble for odd
// hash indices and the low one for even; the divisions are real divisions,
// since a reciprocal multiplication changes the bits of many byte values.
static constexpr float decode_weight(uint8_t c, uint64_t h, weight_rule rule) {
    switch (rule) {
    case NIBBLE_RULE: {
        int nibble = (h & 1) != 0 ? (c >> 4) & 0x0F : c & 0x0F;
        return static_cast<float>(nibble - 8) / 8.0f;
    }
    case SIX_BIT_RULE:
        return static_cast<float>((c & 0x3F) - 32) / 32.0f;
    case BYTE_RULE:
        break;
    }
    return static_cast<float>(c) / 255.0f;
}

float nuv_quant_sample_weight(const uint8_t* data, uint64_t nbytes, uint64_t h,
                              uint32_t ggml_type) {
    uint8_t c = data != nullptr && nbytes != 0 ? data[h % nbytes] : 0;
    return decode_weight(c, h, rule_of(ggml_type));
}

static bool projection_args_ok(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                               uint32_t n_tokens, const float* out, uint32_t n_out) {
    return w != nullptr && w->data != nullptr && tokens != nullptr && out != nullptr &&
           n_tokens != 0 && n_out != 0;
}

nuv_v1_status nuv_quant_project_scalar(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                                       uint32_t n_tokens, float* out, uint32_t n_out) {
    if (!projection_args_ok(w, tokens, n_tokens, out, n_out)) return NUV_V1_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < n_out; i++) {
        float sum = 0.0f;
        for (uint32_t j = 0; j < n_tokens; j++)
            sum += nuv_quant_sample_weight(w->data, w->bytes, nuv_quant_hash_index(tokens[j], i, j),
                                           w->type);
        out[i] = sum;
    }
    return NUV_V1_OK;
}

// ---------------------------------------------------------------------------
// The vector projection samples the same bytes as the scalar rule without a
// division per sample. For 32-bit token ids, outputs and positions the hash
// index tokens[j]*TOKEN_MUL + i*OUTPUT_MUL + j stays below 2^64, so its
// remainder by n is the sum, mod n, of two remainders: one per token position,
// (tokens[j]*TOKEN_MUL + j) mod n, and one per output, (i*OUTPUT_MUL) mod n,
// which grows by OUTPUT_MUL mod n from one output to the next. Both
// multipliers are odd, so the index's parity is that of the position part
// XOR that of i. Sampled bytes are decoded through a table made by the very
// rule of the sampler, indexed by byte and parity.
static_assert(NUV_QUANT_TOKEN_MUL + NUV_QUANT_OUTPUT_MUL + 1 <= (uint64_t{1} << 32),
              "the hash index of 32-bit operands must not wrap");
static_assert((NUV_QUANT_TOKEN_MUL & NUV_QUANT_OUTPUT_MUL & 1) == 1, "multipliers must be odd");

struct weight_table {
    float w[512];   // [(byte << 1) | parity]
};

static constexpr weight_table make_weight_table(weight_rule rule) {
    weight_table t{};
    for (uint32_t k = 0; k < 512; k++)
        t.w[k] = decode_weight(static_cast<uint8_t>(k >> 1), k & 1, rule);
    return t;
}

static constexpr weight_table kWeightTables[3] = {make_weight_table(NIBBLE_RULE),
                                                  make_weight_table(SIX_BIT_RULE),
                                                  make_weight_table(BYTE_RULE)};

// (a + b) mod n for a, b < n, without overflow for any n.
static uint64_t add_mod(uint64_t a, uint64_t b, uint64_t n) {
    return a >= n - b ? a - (n - b) : a + b;
}

// What one projection samples from.
struct sample_source {
    const uint8_t* data;
    uint64_t n;              // byte count, at least 1
    const float* weights;    // the table of the span's type
    uint64_t output_step;    // OUTPUT_MUL mod n
};

// The position parts of up to 256 consecutive token positions.
struct position_parts {
    uint64_t rem[NUV_MAX_TOKENS];       // (tokens[j]*TOKEN_MUL + j) mod n
    uint32_t parity[NUV_MAX_TOKENS];    // its parity before the remainder
    uint32_t count;
};

static sample_source make_source(const nuv_gguf_tensor_span* w) {
    // Without bytes every sample decodes byte 0: one zero byte does the same.
    static const uint8_t zero_byte = 0;
    sample_source s;
    s.data = w->bytes != 0 ? w->data : &zero_byte;
    s.n = w->bytes != 0 ? w->bytes : 1;
    s.weights = kWeightTables[rule_of(w->type)].w;
    s.output_step = NUV_QUANT_OUTPUT_MUL % s.n;
    return s;
}

static void take_positions(const sample_source& s, const uint32_t* tokens, uint32_t first,
                           uint32_t count, position_parts* p) {
    for (uint32_t k = 0; k < count; k++) {
        uint64_t h = nuv_quant_hash_index(tokens[first + k], 0, first + k);
        p->rem[k] = h % s.n;
        p->parity[k] = static_cast<uint32_t>(h & 1);
    }
    p->count = count;
}

// Adds the weights of positions p to outputs base .. base+L-1, in L lanes
// that each add in position order, starting from +0.0 on the first pass and
// from the output's partial sum after it. out_rem is the output part of base;
// the answer is that of base + L.
template <uint32_t L>
static uint64_t add_lanes(const sample_source& s, const position_parts& p, uint32_t base,
                          uint64_t out_rem, bool first_pass, float* out) {
    uint64_t lane_rem[L];
    uint32_t lane_parity[L];
    float acc[L];
    for (uint32_t k = 0; k < L; k++) {
        lane_rem[k] = out_rem;
        lane_parity[k] = (base + k) & 1;
        acc[k] = first_pass ? 0.0f : out[base + k];
        out_rem = add_mod(out_rem, s.output_step, s.n);
    }
    for (uint32_t j = 0; j < p.count; j++) {
        float lane[L];
        for (uint32_t k = 0; k < L; k++) {
            uint8_t c = s.data[add_mod(p.rem[j], lane_rem[k], s.n)];
            lane[k] = s.weights[(uint32_t{c} << 1) | (p.parity[j] ^ lane_parity[k])];
        }
        for (uint32_t k = 0; k < L; k++) acc[k] += lane[k];
    }
    for (uint32_t k = 0; k < L; k++) out[base + k] = acc[k];
    return out_rem;
}

// Eight lanes as plain float[8] arrays: the compiler turns their additions
// into baseline SSE2 vector adds, so this runs on every x86-64 processor
// without a CPU-feature test. Outputs past the last group of eight take one
// lane each. Every output adds its weights in position order from +0.0, as
// the scalar rule does, so the results are the same bit for bit. Positions are
// taken 256 at a time, each pass adding to the sums of the one before.
nuv_v1_status nuv_quant_project_avx(const nuv_gguf_tensor_span* w, const uint32_t* tokens,
                                    uint32_t n_tokens, float* out, uint32_t n_out) {
    if (!projection_args_ok(w, tokens, n_tokens, out, n_out)) return NUV_V1_INVALID_ARGUMENT;
    const sample_source s = make_source(w);
    position_parts p;
    for (uint32_t first = 0; first < n_tokens; first += p.count) {
        uint32_t left = n_tokens - first;
        take_positions(s, tokens, first, left < NUV_MAX_TOKENS ? left : NUV_MAX_TOKENS, &p);
        bool first_pass = first == 0;
        uint64_t out_rem = 0;
        uint32_t base = 0;
        for (; n_out - base >= 8; base += 8)
            out_rem = add_lanes<8>(s, p, base, out_rem, first_pass, out);
        for (; base < n_out; base++) out_rem = add_lanes<1>(s, p, base, out_rem, first_pass, out);
    }
    return NUV_V1_OK;
}
