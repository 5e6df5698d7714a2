// Equal samples share their work.
//
// The palette stages sample a few tens of thousands of pixels, and flat
// artwork repeats a few hundred colours across them. Every per-sample figure
// those stages compute is a function of the sample's pixel alone, so it is
// computed once per distinct pixel (on the sample that shows it first) and
// read back through the index; sums over the samples still run over every
// sample in sample order, which keeps every result bit for bit.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"

struct KeyIndex {
    GrowArray<int32_t> of;     // per item: its distinct key's number
    GrowArray<int32_t> first;  // per distinct key, in order of first appearance: its first item
};

// Fills `out` for keys[0..n). With share false every item is its own key
// (of[i] = first[i] = i): the plain form the shared one is checked against.
void index_keys(const uint32_t* keys, int32_t n, bool share, KeyIndex* out);

void free_key_index(KeyIndex* index);

inline uint32_t rgb_key(Rgb c) {
    return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b);
}

// The four bytes of an RGBA pixel.
inline uint32_t rgba_key(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
