// A byte-by-byte GGUF writer for tests, benchmarks and the example model:
// it writes well-formed files and, field by field, malformed ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct gguf_bytes {
    std::vector<uint8_t> b;
};

void gguf_put_u8(gguf_bytes& g, uint8_t v);
void gguf_put_u16(gguf_bytes& g, uint16_t v);
void gguf_put_u32(gguf_bytes& g, uint32_t v);
void gguf_put_u64(gguf_bytes& g, uint64_t v);
void gguf_put_f32(gguf_bytes& g, float v);
void gguf_put_raw(gguf_bytes& g, const void* data, size_t n);
// A GGUF string: 64-bit length, then the bytes.
void gguf_put_str(gguf_bytes& g, std::string_view s);

void gguf_put_header(gguf_bytes& g, uint32_t version, uint64_t tensors, uint64_t kvs);
// A key and its value type; the value itself is up to the caller.
void gguf_put_kv_head(gguf_bytes& g, std::string_view key, uint32_t type);
void gguf_put_kv_u32(gguf_bytes& g, std::string_view key, uint32_t v);
void gguf_put_kv_u64(gguf_bytes& g, std::string_view key, uint64_t v);
void gguf_put_kv_str(gguf_bytes& g, std::string_view key, std::string_view v);
void gguf_put_kv_str_array(gguf_bytes& g, std::string_view key, const std::vector<std::string>& v);
void gguf_put_tensor_info(gguf_bytes& g, std::string_view name, const std::vector<uint64_t>& dims,
                          uint32_t type, uint64_t offset);
// Zero bytes up to the next multiple of alignment.
void gguf_pad_to(gguf_bytes& g, uint64_t alignment);

// One tensor of a whole model built by gguf_build_model.
struct gguf_tensor_def {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    std::vector<uint8_t> data;   // its bytes, placed at the next 32-byte offset
};

struct gguf_model_def {
    uint32_t version = 3;
    std::string arch;                        // empty: no "general.architecture"
    std::vector<std::pair<std::string, uint32_t>> params;   // UINT32 metadata
    std::vector<std::string> tokens;         // empty: no token array
    std::vector<gguf_tensor_def> tensors;
};

std::vector<uint8_t> gguf_build_model(const gguf_model_def& def);

// The 146-byte version-3 model: "general.alignment" 32 and one Q4_0 tensor
// "blk.0.attn_q.weight" of 32 x 1 whose 18 data bytes 0x00..0x11 start at 128.
std::vector<uint8_t> gguf_model_146(void);

// A model of `tokens` token strings and `tensors` Q4_0 tensors of 32 x 1, for
// opening at the record's capacities.
std::vector<uint8_t> gguf_model_with_counts(uint32_t tokens, uint32_t tensors);

// Overwrites a little-endian number inside an already written file image.
void gguf_patch_u32(std::vector<uint8_t>& b, size_t pos, uint32_t v);
void gguf_patch_u64(std::vector<uint8_t>& b, size_t pos, uint64_t v);

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);
