// Eight bytes at a time as one 64-bit word, for the mask and plate loops
// that skip or combine bytes in bulk. Byte j of a word is p[j] (the engine
// builds for little-endian targets only). Every function gives, per byte,
// exactly what the byte-by-byte form gives; tests/engine/core/
// byte_words_test.cpp checks each against it at the edge bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "byte j of a word is p[j]");

namespace byte_word {

constexpr uint64_t kLow = 0x0101010101010101ull;   // 0x01 in every byte
constexpr uint64_t kHigh = 0x8080808080808080ull;  // 0x80 in every byte
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;  // 0x7F in every byte

// p[0..7] as one word; p need not be aligned.
inline uint64_t load(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// 0x01 in every byte that is 128 or more, else 0.
inline uint64_t inked(uint64_t v) { return (v >> 7) & kLow; }

// 0x01 in every byte that is not 0, else 0: adding 0x7F to the low seven
// bits of a byte sets its top bit when any of them is set, and no sum
// carries into the next byte.
inline uint64_t nonzero(uint64_t v) { return inked(((v & kLow7) + kLow7) | v); }

// 0x01 in every byte where a and b are equal, else 0 (nonzero of a ^ b,
// inverted).
inline uint64_t equal(uint64_t a, uint64_t b) {
    const uint64_t x = a ^ b;
    return ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;
}

// The number of 0x01 bytes of a word of 0/1 bytes: the multiply adds every
// byte into the top one (at most 8, so nothing carries out of a byte).
inline uint32_t count_ones(uint64_t v) { return static_cast<uint32_t>((v * kLow) >> 56); }

// Whether some byte is 0. Exact: a borrow can only start at a zero byte, so
// the lowest flagged byte is always a zero one.
inline bool has_zero(uint64_t v) { return ((v - kLow) & ~v & kHigh) != 0; }

// 0xFF in every byte whose bit k (0..7) is set, else 0.
inline uint64_t bit_bytes(uint64_t v, int k) { return ((v >> k) & kLow) * 0xFF; }

// 0xFF in every byte that is at least `limit`, else 0, for bytes below 128
// and 1 <= limit <= 128: adding 128 - limit sets a byte's top bit exactly
// where it reaches the limit, and no sum carries into the next byte.
inline uint64_t at_least(uint64_t v, uint32_t limit) {
    return (((v + (128 - limit) * kLow) >> 7) & kLow) * 0xFF;
}

}  // namespace byte_word
