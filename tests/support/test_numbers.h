// Numbers that the unit and end-to-end tests share: the sizes of the learned
// state's files, numbers read out of a file's bytes, numbers printed as the
// commands print them, and the numbered byte patterns that tests fill
// buffers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nuv/nuv_core.h"

inline constexpr uint64_t MIB = 1048576;

// A delta file: its 32-byte header, then one byte per cell.
inline constexpr uint64_t DELTA_FILE_BYTES = 32 + NUV_DELTA_BYTES;

// The little-endian number of 4 or 8 bytes at offset off of a file's bytes.
inline uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}

inline uint64_t u64_at(const std::vector<uint8_t>& b, size_t off) {
    uint64_t v = 0;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// v printed with a printf format such as "%.3f", as the commands print it.
inline std::string fixed(const char* format, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

// n bytes counting up from 0, wrapping at 256.
inline std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
    return v;
}

// n delta cells that differ from one salt to the next: i * 7 + salt.
inline std::vector<uint8_t> cells_of(size_t n, uint8_t salt) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + salt);
    return v;
}
