// Source buffers shared by the mask and kernel tests. Each is an exact-size
// heap vector, so the sanitizer build catches any read past its end.
#pragma once

#include <cstdint>
#include <vector>

// 128 bytes: block 0 (of 32) all zero, then 0x11, 0x12, 0x13, 0x14 repeating.
inline std::vector<uint8_t> quiet_first_block_source(void) {
    std::vector<uint8_t> v(128, 0);
    for (size_t i = 32; i < v.size(); i++) v[i] = static_cast<uint8_t>(0x11 + i % 4);
    return v;
}

// The script runner's synthetic pulse source: 0 at multiples of 7, else 17 + (i mod 4).
inline std::vector<uint8_t> synthetic_source(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = i % 7 == 0 ? 0 : static_cast<uint8_t>(17 + i % 4);
    return v;
}
