// The plates folder's shared internals: the film buffers, byte loops and
// tiles with a halo that the screen path's steps (screen_path.cpp,
// edge_smoothing.cpp, gap_fill.cpp) share, and the index path's pieces
// (index_*.cpp). Not part of the engine's interface: only the plates
// folder's own files include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/byte_words.h"
#include "engine/core/grow_array.h"
#include "engine/core/value_regions.h"
#include "engine/plates/ink_assign.h"

struct IndexPathInput;
struct PixelCoverage;

namespace plate_internal {

// A film byte of this or more is inked.
constexpr uint8_t kInked = 128;

inline size_t film_count(int32_t W2, int32_t H2) { return static_cast<size_t>(W2) * H2; }

// An uninitialised W2 x H2 byte buffer (std::free it).
uint8_t* film_buffer(int32_t W2, int32_t H2);

// dst[i] = a[i] | b[i] for i < n, eight bytes at a time, front to back: a
// word is read before the words behind it are written, so dst may be a, or
// lie before b (in place, p[i] |= p[i + reach], is fine too).
void or_bytes(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n);

// The sum of n bytes of 0/1.
size_t count_bytes(const uint8_t* p, size_t n);

// dst = 1 - src over n bytes of 0/1 (dst may be src).
void flip_bits(uint8_t* dst, const uint8_t* src, size_t n);

// Square dilation of radius r (set = non-zero) into dst as 0/1, on
// parallel_for (`sums`: w x h scratch).
void square_dilate(const uint8_t* mask, int32_t w, int32_t h, int32_t r, uint16_t* sums, uint8_t* dst);

// Bytes of scratch tile_square_dilate needs for a w x h tile and radius r.
size_t square_dilate_scratch(int32_t w, int32_t h, int32_t r);

// Square dilation (set = non-zero, window clipped) of a w x h tile into
// dst as 0/1 on the calling thread: each row, padded with r zeros on both
// sides, gets the OR over its (2r + 1) windows; the rows, padded with r
// zero rows, then get the OR over the (2r + 1) rows around each. dst may
// be m.
void tile_square_dilate(const uint8_t* m, int32_t w, int32_t h, int32_t r, uint8_t* scratch, uint8_t* dst);

// Film tiles with a halo for the steps whose value at a pixel depends on a
// small neighbourhood: the local region is the tile grown by the halo and
// clipped to the film, so at the film's edges the clipping is the one of
// the whole-plate filters, and inside it every value the tile keeps is the
// whole plate's.
// Tiles are wide and short, so their rows stream through memory.
constexpr int32_t kFilmTileW = 512, kFilmTileH = 64;

struct Tile {
    int32_t tx, ty, tw, th;  // the tile
    int32_t lx, ly, lw, lh;  // its local region
};

Tile film_tile(int32_t index, int32_t w, int32_t h, int32_t halo);
int32_t film_tile_count(int32_t w, int32_t h);

// The largest local region of a tile with this halo, in bytes.
size_t film_tile_area(int32_t halo);

// n bytes of a film mask (set = byte >= 128 when Inked, else non-zero) as
// 0/1 into dst; returns the number of set ones.
template <bool Inked>
inline size_t load_span(const uint8_t* src, uint8_t* dst, int32_t n) {
    size_t set = 0;
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const uint64_t v =
            Inked ? byte_word::inked(byte_word::load(src + x)) : byte_word::nonzero(byte_word::load(src + x));
        byte_word::store(dst + x, v);
        set += byte_word::count_ones(v);
    }
    for (; x < n; ++x) {
        dst[x] = Inked ? src[x] >> 7 : src[x] != 0;
        set += dst[x];
    }
    return set;
}

// Copies the local region of a film mask (set = byte >= 128 when Inked,
// else non-zero) as 0/1 into dst; returns the number of set pixels.
template <bool Inked>
inline size_t load_tile(const uint8_t* film, int32_t W2, const Tile& t, uint8_t* dst) {
    size_t set = 0;
    for (int32_t y = 0; y < t.lh; ++y)
        set += load_span<Inked>(film + static_cast<size_t>(t.ly + y) * W2 + t.lx,
                                dst + static_cast<size_t>(y) * t.lw, t.lw);
    return set;
}

// For steps that rewrite each tile of a plate in place: the halo of a tile
// (the part of its local region outside it) is another tile's, so it is
// read from `halos`, a copy of the plate made before the step wherever some
// tile's halo reaches (halo_copy); the tile itself is read from the plate,
// which only this tile writes, before it writes it.
size_t load_tile_inked(const uint8_t* film, const uint8_t* halos, int32_t W2, const Tile& t, uint8_t* dst);

// Copies into `halos` every pixel of the plate that lies within `halo` of
// a tile's edge inside the film: whole rows near the tiles' top and bottom
// edges, the columns near their sides elsewhere.
void halo_copy(uint8_t* halos, const uint8_t* plate, int32_t W2, int32_t H2, int32_t halo);

// The 0/1 inked mask of a film plate (>= 128), rows on parallel_for.
void inked_mask(const uint8_t* plate, int32_t W2, int32_t H2, uint8_t* out);

// n steps of dilate_mask on a tile, in place (scratch: two tiles), going
// back and forth between the tile and the scratch.
void tile_dilate(uint8_t* m, int32_t w, int32_t h, int32_t n, uint8_t* scratch);

// The index path's pieces (index_labels.cpp, index_cleanup.cpp,
// index_plates.cpp), run in order by run_index_path.

// Labels of equal assigned entry with their samples and partners.
struct Labels {
    GrowArray<int32_t> map;  // per pixel, -1 for none
    GrowArray<InkLabel> list;
    GrowArray<uint8_t> entry, no_blend;
    GrowArray<int32_t> darker, lighter;
    GrowArray<uint8_t> skin;
    ValueRuns runs;  // the runs the labels were made from, until the partners are found
};
void free_labels(Labels& L);

// Entry assignment, mode filter, skin mask, labels and partners of the
// coverage's image (`spread`: the spread sample index map; `inked`: per
// sample, whether any ink has coverage there).
void build_labels(const IndexPathInput& in, const PixelCoverage& pc, const int32_t* spread,
                  const uint8_t* inked, Labels& L);

// Dark-neutral ink that takes the line art on a light shirt (list
// position), or -1.
int32_t absorbing_ink(const IndexPathInput& in);

// Hands over the n plates of the film map in list order. The result's own
// sink takes each plate as its coverage bytes, which are the raster's
// alpha; other callbacks get the RGBA raster. With few inks every plate
// comes from one pass of plate bits.
void emit_index_plates(const IndexPathInput& in, const uint8_t* index_map);

}  // namespace plate_internal
