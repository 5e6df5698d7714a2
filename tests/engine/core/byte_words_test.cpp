// Each word helper against its byte-by-byte form, with the edge bytes
// (0, 1, 0x7F, 0x80, 0x81, 0xFE, 0xFF) in every position of the word.
#include "engine/core/byte_words.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 8>;

uint64_t word(const Bytes& b) { return byte_word::load(b.data()); }
Bytes bytes(uint64_t v) {
    Bytes b;
    byte_word::store(b.data(), v);
    return b;
}

// Words that put every pair of edge bytes side by side in every position.
std::vector<Bytes> edge_words() {
    const uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
    std::vector<Bytes> out;
    for (uint8_t fill : edges)
        for (uint8_t e : edges)
            for (int pos = 0; pos < 8; ++pos) {
                Bytes b;
                b.fill(fill);
                b[pos] = e;
                out.push_back(b);
            }
    return out;
}

TEST(ByteWords, LoadAndStoreKeepByteOrder) {
    const Bytes b{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(word(b), 0x0807060504030201ull);
    EXPECT_EQ(bytes(word(b)), b);
}

TEST(ByteWords, PerByteRulesMatchTheByteForms) {
    const auto words = edge_words();
    for (const Bytes& a : words) {
        const uint64_t v = word(a);
        const Bytes inked = bytes(byte_word::inked(v)), nonzero = bytes(byte_word::nonzero(v));
        bool any_zero = false;
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(inked[j], a[j] >= 128 ? 1 : 0);
            EXPECT_EQ(nonzero[j], a[j] != 0 ? 1 : 0);
            any_zero = any_zero || a[j] == 0;
            for (int k = 0; k < 8; ++k)
                EXPECT_EQ(bytes(byte_word::bit_bytes(v, k))[j], (a[j] >> k) & 1 ? 0xFF : 0);
        }
        EXPECT_EQ(byte_word::has_zero(v), any_zero);
        for (const Bytes& b : words) {
            const Bytes eq = bytes(byte_word::equal(v, word(b)));
            for (int j = 0; j < 8; ++j) EXPECT_EQ(eq[j], a[j] == b[j] ? 1 : 0);
        }
    }
}

TEST(ByteWords, CountOnesOfZeroOneWords) {
    for (uint32_t m = 0; m < 256; ++m) {
        Bytes b{};
        for (int j = 0; j < 8; ++j) b[j] = (m >> j) & 1;
        EXPECT_EQ(byte_word::count_ones(word(b)), static_cast<uint32_t>(std::popcount(m)));
    }
}

TEST(ByteWords, AtLeastBelow128) {
    const uint8_t values[] = {0, 1, 2, 63, 64, 126, 127};
    for (uint32_t limit : {1u, 2u, 64u, 127u, 128u})
        for (uint8_t fill : values)
            for (uint8_t e : values)
                for (int pos = 0; pos < 8; ++pos) {
                    Bytes b;
                    b.fill(fill);
                    b[pos] = e;
                    const Bytes got = bytes(byte_word::at_least(word(b), limit));
                    for (int j = 0; j < 8; ++j) EXPECT_EQ(got[j], b[j] >= limit ? 0xFF : 0) << limit;
                }
}

}  // namespace
