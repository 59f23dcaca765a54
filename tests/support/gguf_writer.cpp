// Byte-level GGUF writer used by tests, benchmarks and the example model.
#include "gguf_writer.h"

#include <cstdio>
#include <cstring>

// Appends n bytes verbatim; with put_le it is the only way bytes reach g.b, so the buffer only
// ever grows at its end.
void gguf_put_raw(gguf_bytes& g, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    g.b.insert(g.b.end(), p, p + n);
}

// Writes the low n bytes of v, least significant first: v = 0x0102 with n = 2 appends 02 then 01.
// Bytes of v above the nth are dropped.
static void put_le(gguf_bytes& g, uint64_t v, int n) {
    for (int i = 0; i < n; i++) g.b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void gguf_put_u8(gguf_bytes& g, uint8_t v) { put_le(g, v, 1); }
void gguf_put_u16(gguf_bytes& g, uint16_t v) { put_le(g, v, 2); }
void gguf_put_u32(gguf_bytes& g, uint32_t v) { put_le(g, v, 4); }
void gguf_put_u64(gguf_bytes& g, uint64_t v) { put_le(g, v, 8); }

// The float's bit pattern is copied into an integer so that it goes out as four little-endian
// bytes with no numeric conversion.
void gguf_put_f32(gguf_bytes& g, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    put_le(g, bits, 4);
}

void gguf_put_str(gguf_bytes& g, std::string_view s) {
    gguf_put_u64(g, s.size());
    gguf_put_raw(g, s.data(), s.size());
}

// The tensor and key-value counts are written as given and not checked against what the caller
// writes after them, so files whose counts disagree with their body can be built.
void gguf_put_header(gguf_bytes& g, uint32_t version, uint64_t tensors, uint64_t kvs) {
    gguf_put_raw(g, "GGUF", 4);
    gguf_put_u32(g, version);
    gguf_put_u64(g, tensors);
    gguf_put_u64(g, kvs);
}

void gguf_put_kv_head(gguf_bytes& g, std::string_view key, uint32_t type) {
    gguf_put_str(g, key);
    gguf_put_u32(g, type);
}

// Value type 4 is GGUF's UINT32; the u64 and string writers below put 10 and 8 in the same place.
void gguf_put_kv_u32(gguf_bytes& g, std::string_view key, uint32_t v) {
    gguf_put_str(g, key);
    gguf_put_u32(g, 4);
    gguf_put_u32(g, v);
}

void gguf_put_kv_u64(gguf_bytes& g, std::string_view key, uint64_t v) {
    gguf_put_str(g, key);
    gguf_put_u32(g, 10);
    gguf_put_u64(g, v);
}

void gguf_put_kv_str(gguf_bytes& g, std::string_view key, std::string_view v) {
    gguf_put_str(g, key);
    gguf_put_u32(g, 8);
    gguf_put_str(g, v);
}

// An array value: type 9, then the element type 8 for strings, the element count, and each string
// with its own 64-bit length.
void gguf_put_kv_str_array(gguf_bytes& g, std::string_view key, const std::vector<std::string>& v) {
    gguf_put_str(g, key);
    gguf_put_u32(g, 9);
    gguf_put_u32(g, 8);
    gguf_put_u64(g, v.size());
    for (const std::string& s : v) gguf_put_str(g, s);
}

// The dimension count is written as a u32 and each dimension as a u64; offset counts from the
// start of the data section, not from the start of the file.
void gguf_put_tensor_info(gguf_bytes& g, std::string_view name, const std::vector<uint64_t>& dims,
                          uint32_t type, uint64_t offset) {
    gguf_put_str(g, name);
    gguf_put_u32(g, static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) gguf_put_u64(g, d);
    gguf_put_u32(g, type);
    gguf_put_u64(g, offset);
}

// alignment is used as a divisor, so it must not be zero; a buffer already on a multiple of it
// gets no bytes.
void gguf_pad_to(gguf_bytes& g, uint64_t alignment) {
    while (g.b.size() % alignment != 0) g.b.push_back(0);
}

std::vector<uint8_t> gguf_build_model(const gguf_model_def& def) {
    // The key-value count must match the entries written below: every param, plus one each for the
    // architecture and the token array when they are present.
    uint64_t kvs = def.params.size() + (def.arch.empty() ? 0 : 1) + (def.tokens.empty() ? 0 : 1);
    gguf_bytes g;
    gguf_put_header(g, def.version, def.tensors.size(), kvs);
    if (!def.arch.empty()) gguf_put_kv_str(g, "general.architecture", def.arch);
    for (const auto& [key, value] : def.params) gguf_put_kv_u32(g, key, value);
    if (!def.tokens.empty()) gguf_put_kv_str_array(g, "tokenizer.ggml.tokens", def.tokens);

    // Each offset is the running sum of the earlier tensors' sizes, each rounded up to 32: an
    // 18-byte tensor puts the next one at 32, a 40-byte one puts the next one 64 further on.
    uint64_t offset = 0;
    for (const gguf_tensor_def& t : def.tensors) {
        gguf_put_tensor_info(g, t.name, t.dims, t.type, offset);
        offset += (t.data.size() + 31) / 32 * 32;
    }
    // The data section starts on a 32-byte boundary of the file, so the offsets, also multiples of
    // 32, stay aligned within the file.
    gguf_pad_to(g, 32);
    for (const gguf_tensor_def& t : def.tensors) {
        gguf_put_raw(g, t.data.data(), t.data.size());
        // Padding goes only between tensors, so the file ends right after the last tensor's bytes.
        if (&t != &def.tensors.back()) gguf_pad_to(g, 32);
    }
    return g.b;
}

std::vector<uint8_t> gguf_model_146(void) {
    gguf_bytes g;
    // Size worked out: header 24 bytes, the alignment key 33, the tensor info 59, making 116;
    // padding to 128 and 18 data bytes give 146.
    gguf_put_header(g, 3, 1, 1);
    gguf_put_kv_u32(g, "general.alignment", 32);
    gguf_put_tensor_info(g, "blk.0.attn_q.weight", {32, 1}, 2, 0);
    gguf_pad_to(g, 32);
    for (uint8_t i = 0; i < 18; i++) gguf_put_u8(g, i);
    return g.b;
}

std::vector<uint8_t> gguf_model_with_counts(uint32_t tokens, uint32_t tensors) {
    gguf_model_def def;
    def.arch = "llama";
    // Names are appended piece by piece: g++ 12 at -O2 warns falsely about
    // "literal" + std::string.
    for (uint32_t i = 0; i < tokens; i++) {
        std::string t = "t";
        def.tokens.push_back(t.append(std::to_string(i)));
    }
    // Every tensor gets the same 18 bytes 0..17, the size of the single tensor in the 146-byte
    // model.
    std::vector<uint8_t> data(18);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < tensors; i++) {
        std::string name = "blk.";
        name.append(std::to_string(i)).append(".weight");
        def.tensors.push_back({name, {32, 1}, 2, data});
    }
    return gguf_build_model(def);
}

// at() makes a position past the end throw std::out_of_range; bytes before the first bad position
// are already overwritten by then.
static void patch_le(std::vector<uint8_t>& b, size_t pos, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.at(pos + i) = static_cast<uint8_t>(v >> (8 * i));
}

void gguf_patch_u32(std::vector<uint8_t>& b, size_t pos, uint32_t v) { patch_le(b, pos, v, 4); }
void gguf_patch_u64(std::vector<uint8_t>& b, size_t pos, uint64_t v) { patch_le(b, pos, v, 8); }

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // An empty image skips fwrite; success also needs fclose to succeed, since buffered bytes are
    // written out there.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that cannot be opened answers an empty vector, the same as an empty file; a read
    // error just ends the loop with what was read so far.
    if (f == nullptr) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}
