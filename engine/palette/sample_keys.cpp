/*
 * Numbers equal keys in order of first appearance: keys 7, 9, 7 give of = 0, 1, 0 and first = 0,
 * 1. The hash table stores only these numbers and reads the key itself back through first.
 */
#include "engine/palette/sample_keys.h"

void index_keys(const uint32_t* keys, int32_t n, bool share, KeyIndex* out) {
    if (n < 0) n = 0;
    grow_resize(out->of, n);
    out->first.len = 0;
    if (!share) {
        grow_resize(out->first, n);
        for (int32_t i = 0; i < n; ++i) out->of.data[i] = out->first.data[i] = i;
        return;
    }
    // Open addressing, linear probing, at most half full; a slot holds a
    // distinct key's number, -1 when empty.
    int32_t bits = 4;
    while (bits < 30 && (int64_t{1} << bits) < 2 * static_cast<int64_t>(n)) ++bits;
    // For 100 keys the table has 256 slots; the empty ones are what ends a probe for a new key.
    const uint32_t mask = (uint32_t{1} << bits) - 1;
    GrowArray<int32_t> table = int_array_fill(static_cast<int32_t>(mask + 1), -1);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t key = keys[i];
        // The product wraps modulo 2^32 and its top bits choose the slot.
        uint32_t slot = (key * 2654435761u) >> (32 - bits);
        for (;;) {
            const int32_t d = table.data[slot];
            if (d < 0) {
                table.data[slot] = out->first.len;
                out->of.data[i] = out->first.len;
                grow_push(out->first, i);
                break;
            }
            if (keys[out->first.data[d]] == key) {
                out->of.data[i] = d;
                break;
            }
            slot = (slot + 1) & mask;
        }
    }
    grow_free(table);
}

void free_key_index(KeyIndex* index) {
    grow_free(index->of);
    grow_free(index->first);
}
