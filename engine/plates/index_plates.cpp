// The index path's plates: each ink's film pixels plus the spread under
// the later inks (index_plate), all at once as plate bits for few inks
// (index_plate_bits), and their hand-over (emit_index_plates).
#include <algorithm>
#include <cstring>

#include "engine/core/byte_words.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/plates/index_path.h"
#include "engine/plates/ink_assign.h"
#include "engine/plates/plate_internal.h"
#include "engine/plates/plate_sink.h"

namespace {

// The reach of F steps of dilate_mask (square and plus steps alternating)
// from one pixel: for each row offset dy = -F..F the half-width of the run
// of columns it covers (-1 for none), found by dilating a lone pixel. The
// reach is symmetric and each of its rows one run of columns.
GrowArray<int32_t> spread_reach(int32_t F) {
    const int32_t side = 2 * F + 1;
    GrowArray<uint8_t> dot = byte_array_zeroed(side * side), grown = byte_array_zeroed(side * side);
    dot.data[F * side + F] = 1;
    dilate_mask(dot.data, side, side, F, grown.data);
    GrowArray<int32_t> reach = int_array_fill(side, -1);
    for (int32_t dy = -F; dy <= F; ++dy)
        for (int32_t dx = -F; dx <= F; ++dx)
            if (grown.data[(dy + F) * side + dx + F])
                reach.data[dy + F] = std::max(reach.data[dy + F], std::abs(dx));
    grow_free(grown);
    grow_free(dot);
    return reach;
}

// The inks that occur on each film row: four 64-bit words per row.
GrowArray<uint64_t> row_inks(const uint8_t* map, int32_t W2, int32_t H2) {
    GrowArray<uint64_t> sets = grow_zeroed<uint64_t>(4 * H2);
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            uint64_t* set = sets.data + 4 * static_cast<size_t>(y);
            const uint8_t* row = map + static_cast<size_t>(y) * W2;
            for (int32_t x = 0; x < W2; ++x) set[row[x] >> 6] |= uint64_t(1) << (row[x] & 63);
        }
    });
    return sets;
}

inline bool row_has(const uint64_t* set, int32_t v) { return (set[v >> 6] >> (v & 63)) & 1; }

// A later ink than k (k + 1 .. 254) on the row.
inline bool row_has_later(const uint64_t* set, int32_t k) {
    for (int32_t v = k + 1; v < kNoEntry; ++v)
        if (row_has(set, v)) return true;
    return false;
}
// Calls set(i, inked) for every film pixel of ink k's plate: its own pixels,
// and a pixel of a later ink within the F-step reach of one of them (the
// same as dilating k's pixels with dilate_mask, which clips at the border as
// the runs are clipped here). Per row, the reach is the OR over dy of the
// row y + dy widened by its half-width, a sliding count each.
template <typename Set>
void plate_pixels(const uint8_t* map, int32_t W2, int32_t H2, int32_t k, const GrowArray<int32_t>& reach,
                  const GrowArray<uint64_t>& inks, Set&& set) {
    const int32_t F = reach.len / 2;
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        GrowArray<uint8_t> near = byte_array_zeroed(W2);
        for (int32_t y = b; y < e; ++y) {
            const uint8_t* row = map + static_cast<size_t>(y) * W2;
            bool any_later = row_has_later(inks.data + 4 * static_cast<size_t>(y), k);
            if (any_later) {
                // Only rows within reach that hold ink k can spread it here.
                bool k_near = false;
                for (int32_t dy = -F; dy <= F && !k_near; ++dy)
                    k_near =
                        y + dy >= 0 && y + dy < H2 && row_has(inks.data + 4 * static_cast<size_t>(y + dy), k);
                any_later = k_near;
            }
            if (any_later) {
                std::memset(near.data, 0, static_cast<size_t>(W2));
                for (int32_t dy = -F; dy <= F; ++dy) {
                    const int32_t yy = y + dy, hw = reach.data[dy + F];
                    if (yy < 0 || yy >= H2 || hw < 0) continue;
                    const uint8_t* src = map + static_cast<size_t>(yy) * W2;
                    int32_t count = 0;
                    for (int32_t x = 0; x < std::min(hw, W2); ++x) count += src[x] == k;
                    for (int32_t x = 0; x < W2; ++x) {
                        if (x + hw < W2) count += src[x + hw] == k;
                        if (count) near.data[x] = 1;
                        if (x - hw >= 0) count -= src[x - hw] == k;
                    }
                }
            }
            for (int32_t x = 0; x < W2; ++x) {
                const uint8_t v = row[x];
                const bool on = v == k || (any_later && v != kNoEntry && v > k && near.data[x]);
                set(static_cast<size_t>(y) * W2 + x, on);
            }
        }
        grow_free(near);
    });
}

// Ink positions that fit one byte of plate bits.
constexpr int32_t kPlateBitInks = 8;

// out[i] = 255 where bit k (0..7) of bits[i] is set, else 0; eight at a time.
void bit_bytes(const uint8_t* bits, int32_t k, uint8_t* out, int32_t n) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) byte_word::store(out + i, byte_word::bit_bytes(byte_word::load(bits + i), k));
    for (; i < n; ++i) out[i] = (bits[i] >> k) & 1 ? 255 : 0;
}

// Whether the plate bits fit the map: n <= 8 inks, and no value other than
// an ink position or kNoEntry on any row.
bool plate_bits_fit(int32_t n, int32_t H2, const GrowArray<uint64_t>& inks) {
    if (n < 1 || n > kPlateBitInks) return false;
    uint64_t all[4] = {};
    for (int32_t y = 0; y < H2; ++y)
        for (int w = 0; w < 4; ++w) all[w] |= inks.data[4 * static_cast<size_t>(y) + w];
    for (int32_t v = n; v < kNoEntry; ++v)
        if (row_has(all, v)) return false;
    return true;
}

// The plate bits of the map (see index_plate_bits), given its reach, for a
// map that plate_bits_fit: row(y, bits) is called once per film row, on
// parallel_for, with the row's bits.
template <typename Row>
void plate_bits(const uint8_t* map, int32_t W2, int32_t H2, int32_t n, const GrowArray<int32_t>& reach,
                Row&& row) {
    const int32_t F = reach.len / 2;
    // own[v]: the bit of ink v; upto[v]: the plates a pixel of ink v can
    // be on (its own and the earlier inks).
    uint8_t own[256] = {}, upto[256] = {};
    for (int32_t v = 0; v < n; ++v) {
        own[v] = static_cast<uint8_t>(1u << v);
        upto[v] = static_cast<uint8_t>((2u << v) - 1);
    }
    // The distinct half-widths of the reach, and which one each row offset
    // uses (-1 none).
    GrowArray<int32_t> widths = int_array_fill(reach.len, -1), which = int_array_fill(reach.len, -1);
    int32_t nw = 0;
    for (int32_t j = 0; j < reach.len; ++j) {
        const int32_t hw = reach.data[j];
        if (hw < 0) continue;
        int32_t d = 0;
        while (d < nw && widths.data[d] != hw) ++d;
        if (d == nw) widths.data[nw++] = hw;
        which.data[j] = d;
    }
    const int32_t side = 2 * F + 1;
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        // A ring of the source rows y - F .. y + F, each ORed over every
        // half-width: row r in slot r % side.
        GrowArray<uint8_t> padded = byte_array_zeroed(W2 + 2 * F), dst = byte_array_zeroed(W2);
        GrowArray<uint8_t> ring = byte_array_zeroed(side * nw * W2);
        const auto wide = [&](int32_t r, int32_t d) {
            return ring.data + (static_cast<size_t>(r % side) * nw + d) * W2;
        };
        const auto widen = [&](int32_t r) {
            const uint8_t* src = map + static_cast<size_t>(r) * W2;
            uint8_t* pad = padded.data + F;
            for (int32_t x = 0; x < W2; ++x) pad[x] = own[src[x]];
            for (int32_t d = 0; d < nw; ++d) {
                uint8_t* out = wide(r, d);
                std::memset(out, 0, static_cast<size_t>(W2));
                const int32_t hw = std::min(widths.data[d], F);
                for (int32_t dx = -hw; dx <= hw; ++dx)
                    plate_internal::or_bytes(out, out, pad + dx, static_cast<size_t>(W2));
            }
        };
        for (int32_t r = std::max(0, b - F); r < std::min(H2, b + F); ++r) widen(r);
        for (int32_t y = b; y < e; ++y) {
            if (y + F < H2) widen(y + F);
            std::memset(dst.data, 0, static_cast<size_t>(W2));
            for (int32_t dy = -F; dy <= F; ++dy) {
                const int32_t yy = y + dy, d = which.data[dy + F];
                if (yy >= 0 && yy < H2 && d >= 0)
                    plate_internal::or_bytes(dst.data, dst.data, wide(yy, d), static_cast<size_t>(W2));
            }
            const uint8_t* src = map + static_cast<size_t>(y) * W2;
            for (int32_t x = 0; x < W2; ++x) dst.data[x] &= upto[src[x]];
            row(y, static_cast<const uint8_t*>(dst.data));
        }
        grow_free(ring);
        grow_free(dst);
        grow_free(padded);
    });
    grow_free(which);
    grow_free(widths);
}

}  // namespace

bool index_plate_bits(const uint8_t* map, int32_t W2, int32_t H2, int32_t n, int32_t F, uint8_t* bits) {
    GrowArray<int32_t> reach = spread_reach(std::max(1, F));
    GrowArray<uint64_t> inks = row_inks(map, W2, H2);
    const bool ok = plate_bits_fit(n, H2, inks);
    if (ok)
        plate_bits(map, W2, H2, n, reach, [&](int32_t y, const uint8_t* row) {
            std::memcpy(bits + static_cast<size_t>(y) * W2, row, static_cast<size_t>(W2));
        });
    grow_free(inks);
    grow_free(reach);
    return ok;
}

void index_plate(const uint8_t* map, int32_t W2, int32_t H2, int32_t k, int32_t F, uint8_t* plate) {
    GrowArray<int32_t> reach = spread_reach(std::max(1, F));
    GrowArray<uint64_t> inks = row_inks(map, W2, H2);
    plate_pixels(map, W2, H2, k, reach, inks, [&](size_t i, bool on) { plate[i] = on ? 255 : 0; });
    grow_free(inks);
    grow_free(reach);
}

void plate_internal::emit_index_plates(const IndexPathInput& in, const uint8_t* index_map) {
    const PixelCoverageInput& ci = in.coverage;
    const int32_t n = ci.n, F = std::max(1, in.F), W2 = in.W2, H2 = in.H2;
    const int32_t film = W2 * H2;
    GrowArray<int32_t> reach = spread_reach(F);
    GrowArray<uint64_t> inks = row_inks(index_map, W2, H2);
    const bool one_pass = plate_bits_fit(n, H2, inks);
    if (in.callback == emit_plate) {
        GrowArray<uint8_t> cover[kPlateBitInks] = {};
        if (one_pass) {
            for (int32_t k = 0; k < n; ++k) cover[k] = grow_unfilled<uint8_t>(film);
            plate_bits(index_map, W2, H2, n, reach, [&](int32_t y, const uint8_t* row) {
                for (int32_t k = 0; k < n; ++k)
                    bit_bytes(row, k, cover[k].data + static_cast<size_t>(y) * W2, W2);
            });
        }
        for (int32_t k = 0; k < n; ++k) {
            GrowArray<uint8_t> plate{};
            if (one_pass) {
                plate = cover[k];
            } else {
                plate = grow_unfilled<uint8_t>(film);
                plate_pixels(index_map, W2, H2, k, reach, inks,
                             [&](size_t i, bool on) { plate.data[i] = on ? 255 : 0; });
            }
            emit_plate_coverage(in.user, ci.ink_list[k], plate);
            grow_free(plate);
        }
    } else {
        GrowArray<uint8_t> rgba = grow_unfilled<uint8_t>(film * 4), bits{};
        if (one_pass) {
            bits = grow_unfilled<uint8_t>(film);
            plate_bits(index_map, W2, H2, n, reach, [&](int32_t y, const uint8_t* row) {
                std::memcpy(bits.data + static_cast<size_t>(y) * W2, row, static_cast<size_t>(W2));
            });
        }
        for (int32_t k = 0; k < n; ++k) {
            const Rgb c = ci.palette[ci.ink_list[k]];
            const uint32_t on_px =
                uint32_t(c.r & 255) | uint32_t(c.g & 255) << 8 | uint32_t(c.b & 255) << 16 | 255u << 24;
            if (one_pass) {
                parallel_for_each(H2, [&](int32_t b, int32_t e) {
                    const size_t first = static_cast<size_t>(b) * W2, end = static_cast<size_t>(e) * W2;
                    for (size_t i = first; i < end; ++i) {
                        const uint32_t v = (bits.data[i] >> k) & 1 ? on_px : 0u;
                        std::memcpy(rgba.data + 4 * i, &v, 4);
                    }
                });
            } else {
                plate_pixels(index_map, W2, H2, k, reach, inks, [&](size_t i, bool on) {
                    const uint32_t v = on ? on_px : 0u;
                    std::memcpy(rgba.data + 4 * i, &v, 4);
                });
            }
            if (in.callback) in.callback(in.user, ci.ink_list[k], rgba.data, W2, H2);
        }
        grow_free(bits);
        grow_free(rgba);
    }
    grow_free(inks);
    grow_free(reach);
}
