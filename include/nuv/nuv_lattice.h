// The INT4 lattice: two unsigned 4-bit cells per byte, the even cell in the
// low nibble. Inline helpers with no checks: the caller keeps index in range.
#pragma once

#include <cstddef>
#include <cstdint>

struct nuv_lattice_pos {
    size_t byte;
    bool high;
};

inline size_t nuv_lattice_bytes_for(size_t count) {
    return (count + 1) >> 1;
}

inline nuv_lattice_pos nuv_lattice_locate(size_t index) {
    return nuv_lattice_pos{index >> 1, (index & 1) != 0};
}

inline uint8_t nuv_lattice_get(const uint8_t* lattice, size_t index) {
    const nuv_lattice_pos pos = nuv_lattice_locate(index);
    const uint8_t b = lattice[pos.byte];
    return pos.high ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F);
}

inline void nuv_lattice_set(uint8_t* lattice, size_t index, uint8_t value) {
    const nuv_lattice_pos pos = nuv_lattice_locate(index);
    const uint8_t b = lattice[pos.byte];
    const uint8_t v = value & 0x0F;
    lattice[pos.byte] = pos.high ? static_cast<uint8_t>((b & 0x0F) | (v << 4))
                                 : static_cast<uint8_t>((b & 0xF0) | v);
}
