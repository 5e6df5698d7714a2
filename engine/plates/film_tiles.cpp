// The film tiles and byte loops that the screen path's steps share (see
// plate_internal.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/big_blocks.h"
#include "engine/core/grow_array.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/plates/plate_internal.h"

namespace plate_internal {

namespace {

// ORs each unit of p (a line of `total` units of `unit` bytes, 0/1) with
// the ones up to L - 1 units after it, clipped to the line, by doubling:
// after the levels, p[i] is the OR over [i, i + span) with span the largest
// power of two not above L, so [i, i + L) is p[i] | p[i + L - span].
// Returns span.
int32_t or_spans(uint8_t* p, int32_t total, int32_t L, size_t unit) {
    // For L = 5 the span goes 1, 2, 4 and 4 is returned; the caller's p[i] | p[i + 1] then covers
    // the five units from i.
    int32_t span = 1;
    for (; 2 * span <= L; span *= 2) {
        const size_t reach = static_cast<size_t>(span) * unit, end = static_cast<size_t>(total) * unit;
        // Works in place because or_bytes moves forward and its second source lies ahead of what
        // it has written. The last span units keep their value, as nothing follows them within the
        // line.
        if (reach < end) or_bytes(p, p, p + reach, end - reach);
    }
    return span;
}

// One step of dilate_mask on a w x h 0/1 tile, serially: a 3 x 3 square on
// even steps, a plus on odd ones, clipped to the tile. dst differs from src.
void tile_dilate_step(const uint8_t* src, int32_t w, int32_t h, bool square, uint8_t* rows, uint8_t* dst) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = src + static_cast<size_t>(y) * w;
        uint8_t* o = rows + static_cast<size_t>(y) * w;
        // A single column has no a[1], and w - 2 would wrap to a huge size_t.
        if (w == 1) {
            o[0] = a[0];
            continue;
        }
        o[0] = a[0] | a[1];
        or_bytes(o + 1, a, a + 2, static_cast<size_t>(w - 2));
        or_bytes(o + 1, o + 1, a + 1, static_cast<size_t>(w - 2));
        o[w - 1] = a[w - 2] | a[w - 1];
    }
    for (int32_t y = 0; y < h; ++y) {
        // The square takes the widened rows above and below, the plus takes the source rows, so a
        // lone pixel grows to 9 or to 5. At the tile's edge the row stands in for its missing
        // neighbour, which adds nothing.
        const uint8_t* up = (square ? rows : src) + static_cast<size_t>(y > 0 ? y - 1 : y) * w;
        const uint8_t* down = (square ? rows : src) + static_cast<size_t>(y + 1 < h ? y + 1 : y) * w;
        const uint8_t* mid = rows + static_cast<size_t>(y) * w;
        uint8_t* o = dst + static_cast<size_t>(y) * w;
        or_bytes(o, mid, up, static_cast<size_t>(w));
        or_bytes(o, o, down, static_cast<size_t>(w));
    }
}

}  // namespace

uint8_t* film_buffer(int32_t W2, int32_t H2) {
    return static_cast<uint8_t*>(checked_malloc(film_count(W2, H2)));
}

void or_bytes(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    // dst may equal a source or lie before it, since each word is loaded before it is stored. A
    // dst shortly after a source would feed merged bytes back in.
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = byte_word::load(a + i) | byte_word::load(b + i);
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) dst[i] = a[i] | b[i];
}

size_t count_bytes(const uint8_t* p, size_t n) {
    size_t set = 0, i = 0;
    for (; i + 8 <= n; i += 8) set += byte_word::count_ones(byte_word::load(p + i));
    // The tail adds the byte values themselves, so the input must hold just 0 and 1.
    for (; i < n; ++i) set += p[i];
    return set;
}

void flip_bits(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    // Flips the lowest bit alone: 0 and 1 swap, but 255 would become 254, still nonzero.
    for (; i + 8 <= n; i += 8) byte_word::store(dst + i, byte_word::load(src + i) ^ byte_word::kLow);
    for (; i < n; ++i) dst[i] = src[i] ^ 1;
}

void square_dilate(const uint8_t* mask, int32_t w, int32_t h, int32_t r, uint16_t* sums, uint8_t* dst) {
    SquareDilateCtx c{.mask = mask, .w = w, .h = h, .r = r, .row_sums = sums, .dst = dst};
    parallel_for(h, dilate_rows_worker, &c);
    parallel_for(w, dilate_cols_worker, &c);
}

size_t square_dilate_scratch(int32_t w, int32_t h, int32_t r) {
    // The h + 2r padded rows, then one padded line: w = 10, h = 6, r = 2 needs 100 + 14 bytes. r
    // must not be negative.
    return static_cast<size_t>(h + 2 * r) * w + static_cast<size_t>(w + 2 * r);
}

void tile_square_dilate(const uint8_t* m, int32_t w, int32_t h, int32_t r, uint8_t* scratch, uint8_t* dst) {
    r = std::max(0, r);
    // The window's width. With r zeros on both sides of the line, the L cells from padded index x
    // are the image columns x - r to x + r, so no window needs clipping.
    const int32_t L = 2 * r + 1;
    uint8_t* rows = scratch;  // h + 2r rows
    uint8_t* line = scratch + static_cast<size_t>(h + 2 * r) * w;
    std::memset(rows, 0, static_cast<size_t>(r) * w);
    std::memset(rows + static_cast<size_t>(h + r) * w, 0, static_cast<size_t>(r) * w);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = m + static_cast<size_t>(y) * w;
        std::memset(line, 0, static_cast<size_t>(r));  // the last row's doubling wrote here
        std::memset(line + r + w, 0, static_cast<size_t>(r));
        uint8_t* in = line + r;
        for (int32_t x = 0; x < w; ++x) in[x] = a[x] != 0;
        const int32_t span = or_spans(line, w + 2 * r, L, 1);
        // For r = 2, L is 5 and span 4: line[x] | line[x + 1] covers padded cells x..x + 4, which
        // are columns x - 2..x + 2.
        or_bytes(rows + static_cast<size_t>(y + r) * w, line, line + L - span, static_cast<size_t>(w));
    }
    // The same doubling down the columns, with a whole row as the unit. m is no longer read by
    // now, so dst may be m.
    const int32_t span = or_spans(rows, h + 2 * r, L, static_cast<size_t>(w));
    or_bytes(dst, rows, rows + static_cast<size_t>(L - span) * w, static_cast<size_t>(w) * h);
}

Tile film_tile(int32_t index, int32_t w, int32_t h, int32_t halo) {
    const int32_t tiles_x = (w + kFilmTileW - 1) / kFilmTileW;
    Tile t;
    t.tx = (index % tiles_x) * kFilmTileW, t.ty = (index / tiles_x) * kFilmTileH;
    t.tw = std::min(kFilmTileW, w - t.tx), t.th = std::min(kFilmTileH, h - t.ty);
    // The halo is cut at the film's border, so t.tx - t.lx can be smaller than halo, and is 0 for
    // the first column of tiles.
    t.lx = std::max(0, t.tx - halo), t.ly = std::max(0, t.ty - halo);
    t.lw = std::min(w, t.tx + t.tw + halo) - t.lx, t.lh = std::min(h, t.ty + t.th + halo) - t.ly;
    return t;
}

int32_t film_tile_count(int32_t w, int32_t h) {
    return ((w + kFilmTileW - 1) / kFilmTileW) * ((h + kFilmTileH - 1) / kFilmTileH);
}

size_t film_tile_area(int32_t halo) {
    // An upper bound for one tile with its halo, as clipping can just shrink it; one buffer of
    // this size fits any tile.
    return static_cast<size_t>(kFilmTileW + 2 * halo) * static_cast<size_t>(kFilmTileH + 2 * halo);
}

size_t load_tile_inked(const uint8_t* film, const uint8_t* halos, int32_t W2, const Tile& t, uint8_t* dst) {
    size_t set = 0;
    for (int32_t y = 0; y < t.lh; ++y) {
        const int32_t gy = t.ly + y;
        const size_t row = static_cast<size_t>(gy) * W2;
        uint8_t* o = dst + static_cast<size_t>(y) * t.lw;
        if (gy < t.ty || gy >= t.ty + t.th) {
            set += load_span<true>(halos + row + t.lx, o, t.lw);
            continue;
        }
        // The tile's own pixels come from film and all around them from halos, so the load does
        // not depend on what film holds outside this tile. Either side is 0 wide at the film's
        // border.
        const int32_t left = t.tx - t.lx, right = t.lx + t.lw - (t.tx + t.tw);
        set += load_span<true>(halos + row + t.lx, o, left);
        set += load_span<true>(film + row + t.tx, o + left, t.tw);
        set += load_span<true>(halos + row + t.tx + t.tw, o + left + t.tw, right);
    }
    return set;
}

void halo_copy(uint8_t* halos, const uint8_t* plate, int32_t W2, int32_t H2, int32_t halo) {
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const size_t row = static_cast<size_t>(y) * W2;
            const int32_t in = y % kFilmTileH;
            // Rows within halo of a tile's top or bottom edge are copied whole, since the tiles
            // above and below read them across their full width. Other rows need just the strips
            // around the vertical tile edges; the rest of halos is left untouched, so tiles must
            // not be loaded with a larger halo.
            if (in < halo || in >= kFilmTileH - halo) {
                std::memcpy(halos + row, plate + row, static_cast<size_t>(W2));
                continue;
            }
            for (int32_t x = 0; x < W2; x += kFilmTileW) {
                const int32_t lo = std::max(0, x - halo), hi = std::min(W2, x + halo);
                std::memcpy(halos + row + lo, plate + row + lo, static_cast<size_t>(hi - lo));
            }
        }
    });
}

void inked_mask(const uint8_t* plate, int32_t W2, int32_t H2, uint8_t* out) {
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        const size_t begin = static_cast<size_t>(b) * W2, end = static_cast<size_t>(e) * W2;
        size_t i = begin;
        for (; i + 8 <= end; i += 8) byte_word::store(out + i, byte_word::inked(byte_word::load(plate + i)));
        // The shift maps 0..127 to 0 and 128..255 to 1.
        for (; i < end; ++i) out[i] = plate[i] >> 7;
    });
}

void tile_dilate(uint8_t* m, int32_t w, int32_t h, int32_t n, uint8_t* scratch) {
    // scratch must hold 2 * w * h bytes: the row pass in the first half, the alternate image in
    // the second.
    uint8_t* rows = scratch;
    uint8_t* other = scratch + static_cast<size_t>(w) * h;
    uint8_t *from = m, *to = other;
    for (int32_t step = 0; step < n; ++step) {
        tile_dilate_step(from, w, h, (step & 1) == 0, rows, to);
        std::swap(from, to);
    }
    // After an odd n the result lies in the scratch half: n = 3 goes m, other, m, other and is
    // copied back. With n = 0 m stays as it was.
    if (from != m) std::memcpy(m, from, static_cast<size_t>(w) * h);
}

}  // namespace plate_internal
