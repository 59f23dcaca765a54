// The GGUF model reader: a read-only mapping of one model file indexed in
// place into a fixed-size record, with bounded value reads, the GGML type
// table, tensor lookups, and the byte tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv/nuv_core.h"

struct nuv_gguf_str_ref {
    const uint8_t* data;
    uint64_t len;
};

struct nuv_gguf_tensor_span {
    char name[128];
    uint32_t n_dims;
    uint64_t dims[8];
    uint32_t type;
    uint64_t file_offset;   // absolute, from the start of the file
    uint64_t offset;        // as stored, from the start of the data section
    uint64_t bytes;
    const uint8_t* data;    // base + file_offset
    uint8_t int4;
};

struct nuv_gguf_model {
    const uint8_t* base;
    uint64_t size;
    uint32_t version;
    // The most token references any token array wrote since the record was
    // cleared: a later, shorter array leaves entries past token_count.
    uint32_t tokens_written;
    uint64_t tensor_count;
    uint64_t metadata_count;
    uint32_t alignment;
    uint32_t registered;
    char arch[32];
    uint32_t context_length;
    uint32_t embedding_length;
    uint32_t block_count;
    uint32_t feed_forward_length;
    uint32_t head_count;
    uint32_t head_count_kv;
    uint32_t vocab_size;
    uint32_t token_count;
    nuv_gguf_str_ref tokens[NUV_MAX_VOCAB];
    nuv_gguf_tensor_span tensors[NUV_MAX_TENSORS];
    uintptr_t file_handle;
    uintptr_t mapping_handle;
};

static_assert(sizeof(void*) != 8 || sizeof(nuv_gguf_tensor_span) == 248);
static_assert(sizeof(void*) != 8 || sizeof(nuv_gguf_model) == 3113088);

// Bounds-checked cursor over the mapped file.
struct nuv_reader {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

enum : uint32_t {
    NUV_GGUF_UINT8 = 0, NUV_GGUF_INT8 = 1, NUV_GGUF_UINT16 = 2, NUV_GGUF_INT16 = 3,
    NUV_GGUF_UINT32 = 4, NUV_GGUF_INT32 = 5, NUV_GGUF_FLOAT32 = 6, NUV_GGUF_BOOL = 7,
    NUV_GGUF_STRING = 8, NUV_GGUF_ARRAY = 9, NUV_GGUF_UINT64 = 10, NUV_GGUF_INT64 = 11,
    NUV_GGUF_FLOAT64 = 12,
};

inline constexpr uint32_t NUV_GGUF_MAGIC = 0x46554747;   // "GGUF" read little-endian

// Value reads: 1 on success, 0 on failure.
int nuv_reader_bytes(nuv_reader* r, void* dst, size_t n);
int nuv_reader_u32(nuv_reader* r, uint32_t* out);
int nuv_reader_u64(nuv_reader* r, uint64_t* out);
int nuv_reader_string(nuv_reader* r, const uint8_t** out, uint64_t* len);
int nuv_gguf_key_is(const uint8_t* key, uint64_t len, const char* literal);
void nuv_copy_bounded(char* dst, size_t cap, const uint8_t* src, uint64_t len);
int nuv_gguf_skip_value(nuv_reader* r, uint32_t type, uint32_t depth);
int nuv_gguf_skip_array(nuv_reader* r, uint32_t depth);
int nuv_gguf_read_meta_u32(nuv_reader* r, uint32_t type, uint32_t* out);
int nuv_gguf_read_tokens(nuv_reader* r, nuv_gguf_model* m, uint32_t depth);

// GGML type table.
int nuv_gguf_type_is_int4(uint32_t type);
uint64_t nuv_gguf_type_block_bytes(uint32_t type);
uint64_t nuv_gguf_type_block_elems(uint32_t type);
uint64_t nuv_align_up(uint64_t x, uint32_t a);
uint64_t nuv_gguf_tensor_bytes(const nuv_gguf_tensor_span* t);

// Lookups on an open record.
uint64_t nuv_gguf_tensor_elements(const nuv_gguf_tensor_span* t);
const nuv_gguf_tensor_span* nuv_gguf_find_tensor(const nuv_gguf_model* m, const char* name);

// Validates and indexes the mapped bytes of an opened record (base, size and
// handles set, all else zero: the parse clears nothing itself). Used by
// nuv_gguf_open; exposed for fuzzing.
nuv_v1_status nuv_gguf_parse(nuv_gguf_model* m);

// Clears the whole record, maps the file and parses it; on failure the
// record is all zero and holds nothing.
nuv_v1_status nuv_gguf_open(const char* path, nuv_gguf_model* m);
// Releases the view and leaves the record all zero, writing only what an
// open or a parse may have filled. Safe on an all-zero record and repeatable.
void nuv_gguf_close(nuv_gguf_model* m);

// Byte tokens: one token per byte of text.
uint32_t nuv_byte_tokenize(const char* text, uint32_t* ids, uint32_t max_ids);
uint32_t nuv_byte_detokenize(const uint32_t* ids, uint32_t n_ids, char* out, uint32_t out_cap);
