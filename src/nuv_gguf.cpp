// The GGUF model reader. It owns the bounds-checked cursor over a mapped file,
// the skipping and reading of metadata values, the GGML type table, the parse
// that checks a file and indexes it into a nuv_gguf_model in place, the
// opening and closing of such a record, and the byte tokenizer.
//
// Nothing here allocates or prints. Every pointer put into a record points
// into the read-only view and stays valid until the record is closed.
#include "nuv/nuv_gguf.h"

#include <cstddef>
#include <cstring>

#include "nuv/nuv_platform.h"

static const uint32_t MAX_ARRAY_DEPTH = 4;   // depths 0 to 4: five nested levels
static const uint32_t MAX_DIMS = 8;

// ---------------------------------------------------------------------------
// Cursor reads. A failed integer read consumes nothing.

int nuv_reader_bytes(nuv_reader* r, void* dst, size_t n) {
    if (r == nullptr || dst == nullptr) return 0;
    if (r->pos > r->size || n > r->size - r->pos) return 0;
    if (n > 0) memcpy(dst, r->data + r->pos, n);
    r->pos += n;
    return 1;
}

// Values are assembled byte by byte, so they may sit at any offset and the
// host's byte order does not matter.
static uint64_t load_le(const uint8_t* b, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | b[i];
    return v;
}

int nuv_reader_u32(nuv_reader* r, uint32_t* out) {
    uint8_t b[4];
    if (out == nullptr || !nuv_reader_bytes(r, b, sizeof b)) return 0;
    *out = static_cast<uint32_t>(load_le(b, 4));
    return 1;
}

int nuv_reader_u64(nuv_reader* r, uint64_t* out) {
    uint8_t b[8];
    if (out == nullptr || !nuv_reader_bytes(r, b, sizeof b)) return 0;
    *out = load_le(b, 8);
    return 1;
}

// A string is a reference into the view; one that runs past the end fails
// with its length already consumed.
int nuv_reader_string(nuv_reader* r, const uint8_t** out, uint64_t* len) {
    uint64_t n;
    if (out == nullptr || len == nullptr || !nuv_reader_u64(r, &n)) return 0;
    if (n > r->size - r->pos) return 0;
    *out = r->data + r->pos;
    *len = n;
    r->pos += n;
    return 1;
}

int nuv_gguf_key_is(const uint8_t* key, uint64_t len, const char* literal) {
    if (literal == nullptr) return 0;
    size_t n = strlen(literal);
    if (len != n) return 0;
    return n == 0 || (key != nullptr && memcmp(key, literal, n) == 0);
}

void nuv_copy_bounded(char* dst, size_t cap, const uint8_t* src, uint64_t len) {
    if (dst == nullptr || cap == 0) return;
    size_t n = len < cap - 1 ? static_cast<size_t>(len) : cap - 1;
    if (n > 0) memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---------------------------------------------------------------------------
// Skipping values that nobody reads.

static uint64_t fixed_width(uint32_t type) {
    switch (type) {
    case NUV_GGUF_UINT8: case NUV_GGUF_INT8: case NUV_GGUF_BOOL: return 1;
    case NUV_GGUF_UINT16: case NUV_GGUF_INT16: return 2;
    case NUV_GGUF_UINT32: case NUV_GGUF_INT32: case NUV_GGUF_FLOAT32: return 4;
    case NUV_GGUF_UINT64: case NUV_GGUF_INT64: case NUV_GGUF_FLOAT64: return 8;
    default: return 0;
    }
}

int nuv_gguf_skip_value(nuv_reader* r, uint32_t type, uint32_t depth) {
    if (r == nullptr || type > NUV_GGUF_FLOAT64) return 0;
    if (type == NUV_GGUF_STRING) {
        const uint8_t* s;
        uint64_t n;
        return nuv_reader_string(r, &s, &n);
    }
    if (type == NUV_GGUF_ARRAY) return nuv_gguf_skip_array(r, depth);
    // A skip past the end leaves pos beyond size, so every later read fails.
    if (r->pos > r->size) return 0;
    r->pos += fixed_width(type);
    return r->pos <= r->size;
}

// The fewest bytes one element of a valid type takes: a string's length, an
// array's element type and count, or a fixed-width value.
static uint64_t least_width(uint32_t type) {
    if (type == NUV_GGUF_STRING) return 8;
    if (type == NUV_GGUF_ARRAY) return 12;
    return fixed_width(type);
}

// The work stays bounded by the bytes the file has, whatever count it
// claims: fixed-width elements are skipped in one step, and a count that
// cannot fit in the bytes left fails at once. Both answer what a walk over
// the elements one by one would, a fixed-width skip with the same position.
int nuv_gguf_skip_array(nuv_reader* r, uint32_t depth) {
    if (depth > MAX_ARRAY_DEPTH) return 0;
    uint32_t elem_type;
    uint64_t count;
    if (!nuv_reader_u32(r, &elem_type) || !nuv_reader_u64(r, &count)) return 0;
    if (count == 0) return 1;
    if (elem_type > NUV_GGUF_FLOAT64) return 0;   // the first element fails, consuming nothing
    const uint64_t width = least_width(elem_type);
    const uint64_t left = r->size - r->pos;
    if (elem_type != NUV_GGUF_STRING && elem_type != NUV_GGUF_ARRAY) {
        // Past the end, the walk would stop at the first element that does not fit.
        const uint64_t whole = count <= left / width ? count : left / width + 1;
        r->pos += whole * width;
        return r->pos <= r->size;
    }
    if (count > left / width) return 0;
    for (uint64_t i = 0; i < count; i++)
        if (!nuv_gguf_skip_value(r, elem_type, depth + 1)) return 0;
    return 1;
}

// ---------------------------------------------------------------------------
// The metadata values the engine keeps.

// A UINT64 that was present is consumed even when it does not fit, so the
// caller can tell it apart from a value it still has to skip.
int nuv_gguf_read_meta_u32(nuv_reader* r, uint32_t type, uint32_t* out) {
    if (out == nullptr) return 0;
    if (type == NUV_GGUF_UINT32) return nuv_reader_u32(r, out);
    if (type != NUV_GGUF_UINT64) return 0;
    uint64_t v;
    if (!nuv_reader_u64(r, &v) || v > 0xFFFFFFFFu) return 0;
    *out = static_cast<uint32_t>(v);
    return 1;
}

int nuv_gguf_read_tokens(nuv_reader* r, nuv_gguf_model* m, uint32_t depth) {
    if (m == nullptr || depth > MAX_ARRAY_DEPTH) return 0;
    uint32_t elem_type;
    uint64_t count;
    if (!nuv_reader_u32(r, &elem_type) || !nuv_reader_u64(r, &count)) return 0;
    if (elem_type != NUV_GGUF_STRING || count > NUV_MAX_VOCAB) return 0;
    m->vocab_size = static_cast<uint32_t>(count);
    m->token_count = static_cast<uint32_t>(count);
    if (m->tokens_written < count) m->tokens_written = static_cast<uint32_t>(count);
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* s;
        uint64_t n;
        if (!nuv_reader_string(r, &s, &n)) return 0;
        m->tokens[i].data = s;
        m->tokens[i].len = n;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// GGML tensor types.

int nuv_gguf_type_is_int4(uint32_t type) {
    return type == 2 || type == 3 || type == 12 || type == 20;
}

uint64_t nuv_gguf_type_block_bytes(uint32_t type) {
    switch (type) {
    case 0: return 4;      // F32
    case 1: return 2;      // F16
    case 2: return 18;     // Q4_0
    case 3: return 20;     // Q4_1
    case 6: return 22;     // Q5_0
    case 7: return 24;     // Q5_1
    case 8: return 34;     // Q8_0
    case 10: return 84;    // Q2_K
    case 11: return 110;   // Q3_K
    case 12: return 144;   // Q4_K
    case 13: return 176;   // Q5_K
    case 14: return 210;   // Q6_K
    case 20: return 18;    // IQ4_NL
    default: return 0;     // not supported
    }
}

uint64_t nuv_gguf_type_block_elems(uint32_t type) {
    switch (type) {
    case 2: case 3: case 6: case 7: case 8: case 20: return 32;
    case 10: case 11: case 12: case 13: case 14: return 256;
    default: return 1;
    }
}

uint64_t nuv_align_up(uint64_t x, uint32_t a) {
    uint64_t mask = static_cast<uint64_t>(a) - 1;
    return (x + mask) & ~mask;
}

// 0 also when the size would not fit in 64 bits: a wrapped size would claim
// a tiny tensor for a huge extent.
uint64_t nuv_gguf_tensor_bytes(const nuv_gguf_tensor_span* t) {
    uint64_t e = nuv_gguf_tensor_elements(t);
    if (e == 0) return 0;
    uint64_t k = nuv_gguf_type_block_elems(t->type);
    uint64_t b = nuv_gguf_type_block_bytes(t->type);
    if (k == 0 || b == 0) return 0;
    uint64_t blocks = e / k + (e % k != 0 ? 1 : 0);   // rounded up without e + k - 1
    if (blocks > UINT64_MAX / b) return 0;
    return b * blocks;
}

// ---------------------------------------------------------------------------
// Lookups on an open record.

uint64_t nuv_gguf_tensor_elements(const nuv_gguf_tensor_span* t) {
    if (t == nullptr || t->n_dims == 0) return 0;
    uint64_t product = 1;
    for (uint32_t i = 0; i < t->n_dims && i < MAX_DIMS; i++) {
        uint64_t d = t->dims[i];
        if (d == 0 || product > UINT64_MAX / d) return 0;
        product *= d;
    }
    return product;
}

const nuv_gguf_tensor_span* nuv_gguf_find_tensor(const nuv_gguf_model* m, const char* name) {
    if (m == nullptr || name == nullptr) return nullptr;
    for (uint32_t i = 0; i < m->registered && i < NUV_MAX_TENSORS; i++)
        if (strcmp(m->tensors[i].name, name) == 0) return &m->tensors[i];
    return nullptr;
}

// ---------------------------------------------------------------------------
// The parse: header, metadata, tensor infos, then the data section.

struct arch_param_key {
    const char* key;
    uint32_t nuv_gguf_model::*field;
};

// Both prefixes are taken whatever the file names as its architecture.
static const arch_param_key ARCH_PARAMS[] = {
    {"phi3.context_length", &nuv_gguf_model::context_length},
    {"llama.context_length", &nuv_gguf_model::context_length},
    {"phi3.embedding_length", &nuv_gguf_model::embedding_length},
    {"llama.embedding_length", &nuv_gguf_model::embedding_length},
    {"phi3.block_count", &nuv_gguf_model::block_count},
    {"llama.block_count", &nuv_gguf_model::block_count},
    {"phi3.feed_forward_length", &nuv_gguf_model::feed_forward_length},
    {"llama.feed_forward_length", &nuv_gguf_model::feed_forward_length},
    {"phi3.attention.head_count", &nuv_gguf_model::head_count},
    {"llama.attention.head_count", &nuv_gguf_model::head_count},
    {"phi3.attention.head_count_kv", &nuv_gguf_model::head_count_kv},
    {"llama.attention.head_count_kv", &nuv_gguf_model::head_count_kv},
};

static uint32_t* arch_param_field(nuv_gguf_model* m, const uint8_t* key, uint64_t len) {
    for (const arch_param_key& p : ARCH_PARAMS)
        if (nuv_gguf_key_is(key, len, p.key)) return &(m->*p.field);
    return nullptr;
}

// The version and the tensor count are judged only once all 24 bytes are
// there, so a short file is malformed whatever version it names.
static nuv_v1_status parse_header(nuv_reader* r, nuv_gguf_model* m) {
    uint32_t magic;
    if (!nuv_reader_u32(r, &magic) || magic != NUV_GGUF_MAGIC) return NUV_V1_MALFORMED;
    if (!nuv_reader_u32(r, &m->version) || !nuv_reader_u64(r, &m->tensor_count) ||
        !nuv_reader_u64(r, &m->metadata_count))
        return NUV_V1_MALFORMED;
    if (m->version < 2 || m->version > 3) return NUV_V1_UNSUPPORTED;
    if (m->tensor_count > NUV_MAX_TENSORS) return NUV_V1_UNSUPPORTED;
    return NUV_V1_OK;
}

static nuv_v1_status parse_metadata_entry(nuv_reader* r, nuv_gguf_model* m) {
    const uint8_t* key;
    uint64_t key_len;
    uint32_t type;
    if (!nuv_reader_string(r, &key, &key_len) || !nuv_reader_u32(r, &type)) return NUV_V1_MALFORMED;

    if (type == NUV_GGUF_UINT32 && nuv_gguf_key_is(key, key_len, "general.alignment")) {
        if (!nuv_reader_u32(r, &m->alignment)) return NUV_V1_MALFORMED;
        uint32_t a = m->alignment;
        return a != 0 && (a & (a - 1)) == 0 ? NUV_V1_OK : NUV_V1_UNSUPPORTED;
    }
    if (type == NUV_GGUF_STRING && nuv_gguf_key_is(key, key_len, "general.architecture")) {
        const uint8_t* s;
        uint64_t n;
        if (!nuv_reader_string(r, &s, &n)) return NUV_V1_MALFORMED;
        nuv_copy_bounded(m->arch, sizeof m->arch, s, n);
        return NUV_V1_OK;
    }
    uint32_t* field = arch_param_field(m, key, key_len);
    if (field != nullptr) {
        // A UINT64 too large to keep is consumed and ignored; any other value
        // that was not taken is left for the skip below.
        uint64_t before = r->pos;
        if (nuv_gguf_read_meta_u32(r, type, field) || r->pos != before) return NUV_V1_OK;
    } else if (type == NUV_GGUF_ARRAY && nuv_gguf_key_is(key, key_len, "tokenizer.ggml.tokens")) {
        return nuv_gguf_read_tokens(r, m, 0) ? NUV_V1_OK : NUV_V1_MALFORMED;
    }
    return nuv_gguf_skip_value(r, type, 0) ? NUV_V1_OK : NUV_V1_MALFORMED;
}

static nuv_v1_status parse_tensor_info(nuv_reader* r, nuv_gguf_model* m, nuv_gguf_tensor_span* t) {
    const uint8_t* name;
    uint64_t name_len;
    if (!nuv_reader_string(r, &name, &name_len) || !nuv_reader_u32(r, &t->n_dims))
        return NUV_V1_MALFORMED;
    if (t->n_dims == 0 || t->n_dims > MAX_DIMS) return NUV_V1_UNSUPPORTED;
    nuv_copy_bounded(t->name, sizeof t->name, name, name_len);
    for (uint32_t i = 0; i < t->n_dims; i++)
        if (!nuv_reader_u64(r, &t->dims[i])) return NUV_V1_MALFORMED;
    if (!nuv_reader_u32(r, &t->type) || !nuv_reader_u64(r, &t->offset)) return NUV_V1_MALFORMED;
    if (nuv_gguf_type_block_bytes(t->type) == 0) return NUV_V1_UNSUPPORTED;
    t->int4 = static_cast<uint8_t>(nuv_gguf_type_is_int4(t->type));
    m->registered++;
    return NUV_V1_OK;
}

// Each tensor must lie wholly inside the file. Sizes and positions that do
// not fit in 64 bits are refused rather than wrapped, since a wrapped value
// would point a huge tensor at a few bytes or back into the header.
static nuv_v1_status place_tensors(nuv_gguf_model* m, uint64_t data_start) {
    for (uint64_t i = 0; i < m->tensor_count; i++) {
        nuv_gguf_tensor_span* t = &m->tensors[i];
        uint64_t n = nuv_gguf_tensor_bytes(t);
        if (n == 0) return NUV_V1_MALFORMED;
        if (t->offset > UINT64_MAX - data_start) return NUV_V1_MALFORMED;
        uint64_t pos = data_start + t->offset;
        if (pos > m->size || n > m->size - pos) return NUV_V1_MALFORMED;
        t->file_offset = pos;
        t->bytes = n;
        t->data = m->base + pos;
    }
    return NUV_V1_OK;
}

nuv_v1_status nuv_gguf_parse(nuv_gguf_model* m) {
    if (m == nullptr) return NUV_V1_INVALID_ARGUMENT;
    m->alignment = 32;
    nuv_reader r = {m->base, m->size, 0};

    nuv_v1_status st = parse_header(&r, m);
    for (uint64_t i = 0; st == NUV_V1_OK && i < m->metadata_count; i++)
        st = parse_metadata_entry(&r, m);
    for (uint64_t i = 0; st == NUV_V1_OK && i < m->tensor_count; i++)
        st = parse_tensor_info(&r, m, &m->tensors[i]);
    if (st != NUV_V1_OK) return st;
    return place_tensors(m, nuv_align_up(r.pos, m->alignment));
}

// ---------------------------------------------------------------------------
// Opening and closing a record. Open reads only the header, the metadata and
// the tensor infos; tensor bytes are reached through the view when used.
// Open clears the 3 MB record once. The parse clears nothing, and close
// clears only the fields and the entries that the counts say were written:
// clearing 4 MB more on every open cost about as much as the parse.

nuv_v1_status nuv_gguf_open(const char* path, nuv_gguf_model* m) {
    if (path == nullptr || m == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    memset(m, 0, sizeof *m);
    nuv_plat_view view;
    if (nuv_plat_view_open(path, &view) != NUV_V1_OK) return NUV_V1_IO_ERROR;
    m->base = view.base;
    m->size = view.size;
    m->file_handle = view.file_handle;
    m->mapping_handle = view.mapping_handle;
    nuv_v1_status st = nuv_gguf_parse(m);
    if (st != NUV_V1_OK) nuv_gguf_close(m);
    return st;
}

// Entries [0, count) of a table of cap, or the whole table for a count that
// no parse writes.
static size_t written_entries(uint64_t count, uint32_t cap) {
    return static_cast<size_t>(count < cap ? count : cap);
}

// Close clears the fields before the two tables and the handles after them.
static_assert(offsetof(nuv_gguf_model, file_handle) ==
              offsetof(nuv_gguf_model, tensors) + sizeof(nuv_gguf_tensor_span) * NUV_MAX_TENSORS);
static_assert(offsetof(nuv_gguf_model, mapping_handle) + sizeof(uintptr_t) == sizeof(nuv_gguf_model));

// Every entry a parse writes, even one that fails midway, lies below the
// header's tensor count and below tokens_written; records filled by hand
// may count theirs in registered or token_count, so the larger is taken.
void nuv_gguf_close(nuv_gguf_model* m) {
    if (m == nullptr) return;
    nuv_plat_view view = {m->base, m->size, m->file_handle, m->mapping_handle};
    nuv_plat_view_close(&view);
    const size_t tokens = written_entries(m->tokens_written > m->token_count ? m->tokens_written : m->token_count,
                                          NUV_MAX_VOCAB);
    const size_t tensors = written_entries(m->tensor_count > m->registered ? m->tensor_count : m->registered,
                                           NUV_MAX_TENSORS);
    memset(m, 0, offsetof(nuv_gguf_model, tokens));
    memset(m->tokens, 0, tokens * sizeof m->tokens[0]);
    memset(m->tensors, 0, tensors * sizeof m->tensors[0]);
    m->file_handle = 0;
    m->mapping_handle = 0;
}

// ---------------------------------------------------------------------------
// Byte tokens: every byte of a text is one token, its unsigned value.

uint32_t nuv_byte_tokenize(const char* text, uint32_t* ids, uint32_t max_ids) {
    if (text == nullptr || ids == nullptr || max_ids == 0) return 0;
    uint32_t n = 0;
    while (n < max_ids && text[n] != '\0') {
        ids[n] = static_cast<unsigned char>(text[n]);
        n++;
    }
    return n;
}

uint32_t nuv_byte_detokenize(const uint32_t* ids, uint32_t n_ids, char* out, uint32_t out_cap) {
    if (ids == nullptr || out == nullptr || out_cap == 0) return 0;
    uint32_t n = 0;
    while (n + 1 < out_cap && n < n_ids) {
        uint32_t b = ids[n] & 0xFFu;
        out[n] = b >= 32 && b <= 126 ? static_cast<char>(b) : '.';
        n++;
    }
    out[n] = '\0';
    return n;
}
