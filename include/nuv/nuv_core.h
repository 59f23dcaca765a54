// Shared basics of every unit: the status codes, the fixed capacities and the
// 64-bit hash behind checksums, page bytes, block routing and prompt hashes.
#pragma once

#include <cstddef>
#include <cstdint>

enum nuv_v1_status : uint32_t {
    NUV_V1_OK = 0,
    NUV_V1_INVALID_ARGUMENT = 1,
    NUV_V1_IO_ERROR = 2,
    NUV_V1_MALFORMED = 3,
    NUV_V1_UNKNOWN_OPCODE = 4,
    NUV_V1_PARSE_ERROR = 5,
    NUV_V1_UNSUPPORTED = 6,
    NUV_V1_INTERNAL = 99,
};

inline constexpr uint64_t NUV_DELTA_BYTES = 131072;       // delta cells, lattice, pulse source cap
inline constexpr uint32_t NUV_MAX_TOKENS = 256;           // token sequence, logits per forward step
inline constexpr uint32_t NUV_MAX_VOCAB = 131072;         // token references of a model
inline constexpr uint32_t NUV_MAX_TENSORS = 4096;         // tensor spans of a model
inline constexpr uint64_t NUV_MAX_BLOCKS = 4096;          // mask blocks
inline constexpr uint64_t NUV_DEFAULT_BLOCK_BYTES = 32;   // mask block size
inline constexpr uint64_t NUV_SYNTHETIC_BYTES = 256;      // synthetic pulse source
inline constexpr size_t NUV_PATH_BYTES = 1024;            // buffers of derived file names

// FNV-1a in shape, with the engine's own start value (also the hash of "").
inline constexpr uint64_t NUV_HASH_START = 0x14650fb0739d0383ULL;
inline constexpr uint64_t NUV_HASH_PRIME = 0x100000001b3ULL;

inline uint64_t nuv_hash64_step(uint64_t h, uint8_t byte) {
    return (h ^ byte) * NUV_HASH_PRIME;
}

inline uint64_t nuv_hash64(const void* data, uint64_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t h = NUV_HASH_START;
    for (uint64_t i = 0; i < n; i++) h = nuv_hash64_step(h, p[i]);
    return h;
}

// Counts of steps and their products stop at the largest value instead of
// wrapping to a small one.
inline uint64_t nuv_sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline uint64_t nuv_sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
