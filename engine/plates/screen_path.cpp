#include "engine/plates/screen_path.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/plates/film_components.h"
#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_sink.h"
#include "engine/plates/screen_renderer.h"

namespace {

constexpr uint8_t kInked = 128;

inline size_t film_count(int32_t W2, int32_t H2) { return static_cast<size_t>(W2) * H2; }

uint8_t* film_buffer(int32_t W2, int32_t H2) {
    return static_cast<uint8_t*>(checked_malloc(film_count(W2, H2)));
}

// Eight bytes at a time, front to back: a word is read before the words
// behind it are written, so in place (p[i] |= p[i + reach]) is fine too.
inline uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// dst[i] = a[i] | b[i] for i < n; dst may be a, or lie before b.
void or_bytes(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = load8(a + i) | load8(b + i);
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) dst[i] = a[i] | b[i];
}

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Per byte of a word: 1 where it is inked (>= 128), else 0.
inline uint64_t inked8(uint64_t v) { return (v >> 7) & kOnes; }

// Per byte of a word: 1 where it is not 0, else 0.
inline uint64_t nonzero8(uint64_t v) {
    return inked8(((v & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | v);
}

inline void store8(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The number of 1 bytes in a word of 0/1 bytes: the multiply adds every
// byte into the top one (at most 8, so nothing carries out of a byte).
inline uint32_t ones8(uint64_t v) { return static_cast<uint32_t>((v * kOnes) >> 56); }

// The sum of n bytes of 0/1.
size_t count_bytes(const uint8_t* p, size_t n) {
    size_t set = 0, i = 0;
    for (; i + 8 <= n; i += 8) set += ones8(load8(p + i));
    for (; i < n; ++i) set += p[i];
    return set;
}

// dst = 1 - src over n bytes of 0/1 (dst may be src).
void flip_bits(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) store8(dst + i, load8(src + i) ^ kOnes);
    for (; i < n; ++i) dst[i] = src[i] ^ 1;
}

// f(i) for every film pixel, rows on parallel_for.
template <typename Fn>
void each_film_pixel(int32_t W2, int32_t H2, Fn&& f) {
    parallel_pixels(W2, H2, f);
}

// Square dilation of radius r (set = non-zero) into dst as 0/1.
void square_dilate(const uint8_t* mask, int32_t w, int32_t h, int32_t r, uint16_t* sums, uint8_t* dst) {
    SquareDilateCtx c{.mask = mask, .w = w, .h = h, .r = r, .row_sums = sums, .dst = dst};
    parallel_for(h, dilate_rows_worker, &c);
    parallel_for(w, dilate_cols_worker, &c);
}

// The isolated-dot window test: the window's inked pixels, counted on the
// plate as it was before the step, are no more than the dot's own.
struct DotWindow {
    const uint8_t* plate;
    int32_t W2, H2, r;
};

bool dot_is_isolated(void* vctx, const FilmComponent& c) {
    const auto* d = static_cast<const DotWindow*>(vctx);
    const int64_t cx = (int64_t(c.min_x) + c.max_x) / 2, cy = (int64_t(c.min_y) + c.max_y) / 2;
    const int64_t x0 = std::max<int64_t>(0, cx - d->r), x1 = std::min<int64_t>(d->W2, cx + d->r + 1);
    const int64_t y0 = std::max<int64_t>(0, cy - d->r), y1 = std::min<int64_t>(d->H2, cy + d->r + 1);
    int64_t S = 0;
    for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* row = d->plate + y * d->W2;
        int64_t x = x0;
        for (; x + 8 <= x1; x += 8) {
            uint64_t v;
            std::memcpy(&v, row + x, 8);
            S += ones8(inked8(v));
        }
        for (; x < x1; ++x) S += row[x] >= kInked;
        if (S > c.size) return false;  // another dot shares the window
    }
    return true;
}

bool always(void*, const FilmComponent&) { return true; }

// The ink's bounding box in the plate, or false when it has no ink.
bool ink_box(const uint8_t* plate, int32_t W2, int32_t H2, int32_t box[4]) {
    struct Rows {
        int32_t min_x, max_x;
    };
    Rows* rows = static_cast<Rows*>(checked_malloc(sizeof(Rows) * static_cast<size_t>(H2)));
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const uint8_t* p = plate + static_cast<size_t>(y) * W2;
            int32_t lo = -1, hi = -1, x = 0;
            while (x + 8 <= W2 && inked8(load8(p + x)) == 0) x += 8;  // no ink in these eight
            for (; x < W2; ++x)
                if (p[x] >= kInked) {
                    lo = x;
                    break;
                }
            if (lo >= 0) {
                x = W2;
                while (x - 8 > lo && inked8(load8(p + x - 8)) == 0) x -= 8;
                for (--x; x >= lo; --x)
                    if (p[x] >= kInked) {
                        hi = x;
                        break;
                    }
            }
            rows[y] = Rows{.min_x = lo, .max_x = hi};
        }
    });
    box[0] = W2, box[1] = -1, box[2] = H2, box[3] = -1;
    for (int32_t y = 0; y < H2; ++y) {
        if (rows[y].min_x < 0) continue;
        box[0] = std::min(box[0], rows[y].min_x);
        box[1] = std::max(box[1], rows[y].max_x);
        box[2] = std::min(box[2], y);
        box[3] = y;
    }
    std::free(rows);
    return box[1] >= 0;
}

void smooth_edges_f1(uint8_t* plate, int32_t W, int32_t H, int32_t c) {
    const size_t n = film_count(W, H);
    uint8_t* I = film_buffer(W, H);
    uint8_t* t = film_buffer(W, H);
    uint8_t* ink_zone = film_buffer(W, H);
    uint8_t* bg_zone = film_buffer(W, H);
    parallel_pixels(W, H, [&](int64_t i) { I[i] = plate[i] >= kInked; });
    // Ink core: not reached by c steps from the background; zone: c + 2 steps from it.
    parallel_pixels(W, H, [&](int64_t i) { t[i] = !I[i]; });
    dilate_mask(t, W, H, c, t);
    parallel_pixels(W, H, [&](int64_t i) { t[i] = !t[i]; });
    dilate_mask(t, W, H, c + 2, ink_zone);
    dilate_mask(I, W, H, c, t);
    parallel_pixels(W, H, [&](int64_t i) { t[i] = !t[i]; });
    dilate_mask(t, W, H, c + 2, bg_zone);
    std::free(t);
    float* B = static_cast<float*>(checked_malloc(sizeof(float) * n));
    float* S = static_cast<float*>(checked_malloc(sizeof(float) * n));
    parallel_pixels(W, H, [&](int64_t i) { B[i] = I[i]; });
    blur_121(B, W, H, S, B);
    blur_121(B, W, H, S, B);
    parallel_pixels(W, H, [&](int64_t i) {
        if (ink_zone[i] && bg_zone[i]) plate[i] = B[i] >= 0.5f ? 255 : 0;
    });
    std::free(S);
    std::free(B);
    std::free(bg_zone);
    std::free(ink_zone);
    std::free(I);
}

// ORs each unit of p (a line of `total` units of `unit` bytes, 0/1) with
// the ones up to L - 1 units after it, clipped to the line, by doubling:
// after the levels, p[i] is the OR over [i, i + span) with span the largest
// power of two not above L, so [i, i + L) is p[i] | p[i + L - span].
// Returns span.
int32_t or_spans(uint8_t* p, int32_t total, int32_t L, size_t unit) {
    int32_t span = 1;
    for (; 2 * span <= L; span *= 2) {
        const size_t reach = static_cast<size_t>(span) * unit, end = static_cast<size_t>(total) * unit;
        if (reach < end) or_bytes(p, p, p + reach, end - reach);
    }
    return span;
}

// Bytes of scratch tile_square_dilate needs for a w x h tile and radius r.
size_t square_dilate_scratch(int32_t w, int32_t h, int32_t r) {
    return static_cast<size_t>(h + 2 * r) * w + static_cast<size_t>(w + 2 * r);
}

// Square dilation (set = non-zero, window clipped) of a w x h tile into
// dst as 0/1 on the calling thread: each row, padded with r zeros on both
// sides, gets the OR over its (2r + 1) windows; the rows, padded with r
// zero rows, then get the OR over the (2r + 1) rows around each. dst may
// be m.
void tile_square_dilate(const uint8_t* m, int32_t w, int32_t h, int32_t r, uint8_t* scratch, uint8_t* dst) {
    r = std::max(0, r);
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
        or_bytes(rows + static_cast<size_t>(y + r) * w, line, line + L - span, static_cast<size_t>(w));
    }
    const int32_t span = or_spans(rows, h + 2 * r, L, static_cast<size_t>(w));
    or_bytes(dst, rows, rows + static_cast<size_t>(L - span) * w, static_cast<size_t>(w) * h);
}

// Output tiles of the edge smoothing at F >= 2. A tile is worked out on its
// own with a halo of (2c + 2) F pixels, clipped to the crop: the zones reach
// (c + 2) F from a core, a core c F from its pixel, and the two box blurs
// 2 F; inside that halo every value is the one the whole crop would give,
// and at the crop's own edges the clipping is the same.
constexpr int32_t kEdgeTile = 128;

struct EdgeTiles {
    const uint8_t* I;  // the crop's ink as 0/1, unchanged while tiles are written
    uint8_t* plate;
    int32_t W2, x0, y0, w, h, F, c, halo, tiles_x;
};

void smooth_edge_tiles(const EdgeTiles& t, int32_t begin, int32_t end) {
    const int32_t side = kEdgeTile + 2 * t.halo;
    const size_t n = static_cast<size_t>(side) * side;
    uint8_t* buf = static_cast<uint8_t*>(checked_malloc(n * 5));
    uint8_t *I = buf, *a = buf + n, *ink_zone = buf + 2 * n, *bg_zone = buf + 3 * n, *blur = buf + 4 * n;
    // The dilations' scratch (the larger radius), which also serves the blur.
    uint8_t* scratch = static_cast<uint8_t*>(
        checked_malloc(std::max(n, square_dilate_scratch(side, side, (t.c + 2) * t.F))));
    for (int32_t tile = begin; tile < end; ++tile) {
        const int32_t tx = (tile % t.tiles_x) * kEdgeTile, ty = (tile / t.tiles_x) * kEdgeTile;
        const int32_t tw = std::min(kEdgeTile, t.w - tx), th = std::min(kEdgeTile, t.h - ty);
        const int32_t lx = std::max(0, tx - t.halo), ly = std::max(0, ty - t.halo);
        const int32_t lw = std::min(t.w, tx + tw + t.halo) - lx, lh = std::min(t.h, ty + th + t.halo) - ly;
        const size_t ln = static_cast<size_t>(lw) * lh;
        size_t set = 0;
        for (int32_t y = 0; y < lh; ++y) {
            const uint8_t* src = t.I + static_cast<size_t>(ly + y) * t.w + lx;
            std::memcpy(I + static_cast<size_t>(y) * lw, src, static_cast<size_t>(lw));
            set += count_bytes(src, static_cast<size_t>(lw));
        }
        if (set == 0 || set == ln) continue;  // no ink core, or no background core, near this tile
        // The ink core (I eroded by c F) and its zone; no core near the tile,
        // no zone.
        flip_bits(a, I, ln);
        tile_square_dilate(a, lw, lh, t.c * t.F, scratch, a);
        flip_bits(a, a, ln);
        if (count_bytes(a, ln) == 0) continue;
        tile_square_dilate(a, lw, lh, (t.c + 2) * t.F, scratch, ink_zone);
        // The background core and its zone.
        tile_square_dilate(I, lw, lh, t.c * t.F, scratch, a);
        flip_bits(a, a, ln);
        if (count_bytes(a, ln) == 0) continue;
        tile_square_dilate(a, lw, lh, (t.c + 2) * t.F, scratch, bg_zone);
        // The blur only matters where both zones meet inside the tile.
        uint64_t meet = 0;
        for (int32_t y = ty; y < ty + th; ++y) {
            const size_t r = static_cast<size_t>(y - ly) * lw - lx;
            int32_t x = tx;
            for (; x + 8 <= tx + tw; x += 8) meet |= load8(ink_zone + r + x) & load8(bg_zone + r + x);
            for (; x < tx + tw; ++x) meet |= ink_zone[r + x] & bg_zone[r + x];
        }
        if (!meet) continue;
        size_t i = 0;
        for (; i + 8 <= ln; i += 8) store8(blur + i, load8(I + i) * 0xFF);
        for (; i < ln; ++i) blur[i] = I[i] ? 255 : 0;
        box_blur_u8(blur, lw, lh, t.F, scratch);
        box_blur_u8(blur, lw, lh, t.F, scratch);
        for (int32_t y = ty; y < ty + th; ++y) {
            uint8_t* p = t.plate + static_cast<size_t>(t.y0 + y) * t.W2 + t.x0;
            const size_t r = static_cast<size_t>(y - ly) * lw - lx;
            int32_t x = tx;
            for (; x + 8 <= tx + tw; x += 8) {
                // Where both zones hold, 255 if the blur reaches 128, else 0.
                const uint64_t m = (load8(ink_zone + r + x) & load8(bg_zone + r + x)) * 0xFF;
                const uint64_t v = inked8(load8(blur + r + x)) * 0xFF;
                store8(p + x, (load8(p + x) & ~m) | (v & m));
            }
            for (; x < tx + tw; ++x)
                if (ink_zone[r + x] && bg_zone[r + x]) p[x] = blur[r + x] >= 128 ? 255 : 0;
        }
    }
    std::free(scratch);
    std::free(buf);
}

// The part of the film the edge smoothing reads: the ink's bounding box and
// a margin past the reach of its dilations and blur, clipped to the film.
struct EdgeCrop {
    int32_t x0, y0, w, h;
};

bool edge_crop(const uint8_t* plate, int32_t W2, int32_t H2, int32_t F, int32_t c, EdgeCrop& k) {
    int32_t box[4];
    if (!ink_box(plate, W2, H2, box)) return false;
    const int32_t m = (c + 3) * F + 4;
    k.x0 = std::max(0, box[0] - m);
    k.y0 = std::max(0, box[2] - m);
    k.w = std::min(W2 - 1, box[1] + m) - k.x0 + 1;
    k.h = std::min(H2 - 1, box[3] + m) - k.y0 + 1;
    return true;
}

void smooth_edges_film(uint8_t* plate, int32_t W2, int32_t H2, int32_t F, int32_t c) {
    EdgeCrop k;
    if (!edge_crop(plate, W2, H2, F, c, k)) return;
    const int32_t x0 = k.x0, y0 = k.y0, w = k.w, h = k.h;
    uint8_t* I = film_buffer(w, h);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const uint8_t* p = plate + static_cast<size_t>(y0 + y) * W2 + x0;
            uint8_t* o = I + static_cast<size_t>(y) * w;
            int32_t x = 0;
            for (; x + 8 <= w; x += 8) store8(o + x, inked8(load8(p + x)));
            for (; x < w; ++x) o[x] = p[x] >= kInked;
        }
    });
    const int32_t cc = std::max(0, c);
    const int32_t tiles_x = (w + kEdgeTile - 1) / kEdgeTile, tiles_y = (h + kEdgeTile - 1) / kEdgeTile;
    EdgeTiles t{.I = I,
                .plate = plate,
                .W2 = W2,
                .x0 = x0,
                .y0 = y0,
                .w = w,
                .h = h,
                .F = F,
                .c = cc,
                .halo = std::max((2 * cc + 2) * F, 2 * F),
                .tiles_x = tiles_x};
    parallel_for_each(tiles_x * tiles_y, [&](int32_t b, int32_t e) { smooth_edge_tiles(t, b, e); });
    std::free(I);
}

// The plain form of the smoothing at F >= 2 on the whole crop, for tests.
void smooth_edges_film_plain(uint8_t* plate, int32_t W2, int32_t H2, int32_t F, int32_t c) {
    EdgeCrop k;
    if (!edge_crop(plate, W2, H2, F, c, k)) return;
    const int32_t x0 = k.x0, y0 = k.y0, w = k.w, h = k.h;
    uint8_t* I = film_buffer(w, h);
    uint8_t* t = film_buffer(w, h);
    uint8_t* ink_zone = film_buffer(w, h);
    uint8_t* bg_zone = film_buffer(w, h);
    uint16_t* sums = static_cast<uint16_t*>(checked_malloc(sizeof(uint16_t) * film_count(w, h)));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            I[static_cast<size_t>(y) * w + x] = plate[static_cast<size_t>(y0 + y) * W2 + x0 + x] >= kInked;
    const size_t n = film_count(w, h);
    for (size_t i = 0; i < n; ++i) t[i] = !I[i];
    square_dilate(t, w, h, c * F, sums, t);
    for (size_t i = 0; i < n; ++i) t[i] = !t[i];
    square_dilate(t, w, h, (c + 2) * F, sums, ink_zone);
    square_dilate(I, w, h, c * F, sums, t);
    for (size_t i = 0; i < n; ++i) t[i] = !t[i];
    square_dilate(t, w, h, (c + 2) * F, sums, bg_zone);
    std::free(sums);
    for (size_t i = 0; i < n; ++i) I[i] = I[i] ? 255 : 0;
    box_blur_u8(I, w, h, F, t);
    box_blur_u8(I, w, h, F, t);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t r = static_cast<size_t>(y) * w + x;
            if (ink_zone[r] && bg_zone[r])
                plate[static_cast<size_t>(y0 + y) * W2 + x0 + x] = I[r] >= 128 ? 255 : 0;
        }
    std::free(bg_zone);
    std::free(ink_zone);
    std::free(t);
    std::free(I);
}

// The gap fill's colour rule, shared by both forms: the Lab of every ink of
// the list and of the shirt, the source and its Lab, the dark-gap mask.
struct GapFillRule {
    const PlateBuilderSetup* s;
    const float* lab;  // L, a, b per source pixel, or null: from the source where asked
    GrowArray<Lab> ink;
    Lab shirt;
};

GapFillRule make_gap_fill_rule(const PlateBuilderSetup& s, const float* lab) {
    GapFillRule r{.s = &s, .lab = lab, .ink = grow_zeroed<Lab>(s.n), .shirt = Lab{}};
    const Palette& pal = s.analysis->palette;
    for (int32_t i = 0; i < s.n; ++i) {
        const Rgb c = pal.data[s.ink_list[i]];
        r.ink.data[i] = srgb_to_lab(c.r, c.g, c.b);
    }
    r.shirt = srgb_to_lab(pal.data[0].r, pal.data[0].g, pal.data[0].b);
    return r;
}

void release_gap_fill_rule(GapFillRule& r) { grow_free(r.ink); }

// Whether film pixel (x, y) (index j; source pixel q), a hole of plate k
// inside its closing, becomes ink k: the source is inside the art, the
// pixel is not a dark gap opened to the shirt on purpose, and its colour is
// within 8 of ink k or much (10) farther from whatever prints there (the
// nearest inked plate's ink, else the shirt) than from ink k.
bool gap_fill_wanted(const GapFillRule& r, uint8_t* const* plates, int32_t x, int32_t y, size_t j, size_t q,
                     int32_t k) {
    const PlateBuilderSetup& s = *r.s;
    if (s.input->source[q * 4 + 3] < kAlphaInside) return false;
    if (s.input->gap_fill && film_mask_test(s.input->gap_fill, s.w, s.h, s.F, x, y)) return false;
    float own[3];
    const float* c = r.lab ? r.lab + q * 3 : own;
    if (!r.lab) {
        // The colour as source_lab stores it.
        const uint8_t* px = s.input->source + q * 4;
        const Lab v = srgb_to_lab(px[0], px[1], px[2]);
        own[0] = static_cast<float>(v.L), own[1] = static_cast<float>(v.a), own[2] = static_cast<float>(v.b);
    }
    const Lab* ink = r.ink.data;
    const double d = delta_e76_lab(c[0], c[1], c[2], ink[k].L, ink[k].a, ink[k].b);
    if (d <= 8) return true;
    double m = -1;
    for (int32_t i = 0; i < s.n; ++i) {
        if (plates[i][j] < kInked) continue;
        const double di = delta_e76_lab(c[0], c[1], c[2], ink[i].L, ink[i].a, ink[i].b);
        if (m < 0 || di < m) m = di;
    }
    if (m < 0) m = delta_e76_lab(c[0], c[1], c[2], r.shirt.L, r.shirt.a, r.shirt.b);
    return m > d + 10;
}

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

Tile film_tile(int32_t index, int32_t w, int32_t h, int32_t halo) {
    const int32_t tiles_x = (w + kFilmTileW - 1) / kFilmTileW;
    Tile t;
    t.tx = (index % tiles_x) * kFilmTileW, t.ty = (index / tiles_x) * kFilmTileH;
    t.tw = std::min(kFilmTileW, w - t.tx), t.th = std::min(kFilmTileH, h - t.ty);
    t.lx = std::max(0, t.tx - halo), t.ly = std::max(0, t.ty - halo);
    t.lw = std::min(w, t.tx + t.tw + halo) - t.lx, t.lh = std::min(h, t.ty + t.th + halo) - t.ly;
    return t;
}

int32_t film_tile_count(int32_t w, int32_t h) {
    return ((w + kFilmTileW - 1) / kFilmTileW) * ((h + kFilmTileH - 1) / kFilmTileH);
}

// The largest local region of a tile with this halo, in bytes.
size_t film_tile_area(int32_t halo) {
    return static_cast<size_t>(kFilmTileW + 2 * halo) * static_cast<size_t>(kFilmTileH + 2 * halo);
}

// Copies the local region of a film mask (set = byte >= 128 when Inked,
// else non-zero) as 0/1 into dst; returns the number of set pixels.
// n bytes of a film mask (set = byte >= 128 when Inked, else non-zero) as
// 0/1 into dst; returns the number of set ones.
template <bool Inked>
size_t load_span(const uint8_t* src, uint8_t* dst, int32_t n) {
    size_t set = 0;
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const uint64_t v = Inked ? inked8(load8(src + x)) : nonzero8(load8(src + x));
        store8(dst + x, v);
        set += ones8(v);
    }
    for (; x < n; ++x) {
        dst[x] = Inked ? src[x] >> 7 : src[x] != 0;
        set += dst[x];
    }
    return set;
}

template <bool Inked>
size_t load_tile(const uint8_t* film, int32_t W2, const Tile& t, uint8_t* dst) {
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
        const int32_t left = t.tx - t.lx, right = t.lx + t.lw - (t.tx + t.tw);
        set += load_span<true>(halos + row + t.lx, o, left);
        set += load_span<true>(film + row + t.tx, o + left, t.tw);
        set += load_span<true>(halos + row + t.tx + t.tw, o + left + t.tw, right);
    }
    return set;
}

// Copies into `halos` every pixel of the plate that lies within `halo` of
// a tile's edge inside the film: whole rows near the tiles' top and bottom
// edges, the columns near their sides elsewhere.
void halo_copy(uint8_t* halos, const uint8_t* plate, int32_t W2, int32_t H2, int32_t halo) {
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const size_t row = static_cast<size_t>(y) * W2;
            const int32_t in = y % kFilmTileH;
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

// The 0/1 inked mask of a film plate (>= 128), rows on parallel_for.
void inked_mask(const uint8_t* plate, int32_t W2, int32_t H2, uint8_t* out) {
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        const size_t begin = static_cast<size_t>(b) * W2, end = static_cast<size_t>(e) * W2;
        size_t i = begin;
        for (; i + 8 <= end; i += 8) store8(out + i, inked8(load8(plate + i)));
        for (; i < end; ++i) out[i] = plate[i] >> 7;
    });
}

// One step of dilate_mask on a w x h 0/1 tile, serially: a 3 x 3 square on
// even steps, a plus on odd ones, clipped to the tile. dst differs from src.
void tile_dilate_step(const uint8_t* src, int32_t w, int32_t h, bool square, uint8_t* rows, uint8_t* dst) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = src + static_cast<size_t>(y) * w;
        uint8_t* o = rows + static_cast<size_t>(y) * w;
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
        const uint8_t* up = (square ? rows : src) + static_cast<size_t>(y > 0 ? y - 1 : y) * w;
        const uint8_t* down = (square ? rows : src) + static_cast<size_t>(y + 1 < h ? y + 1 : y) * w;
        const uint8_t* mid = rows + static_cast<size_t>(y) * w;
        uint8_t* o = dst + static_cast<size_t>(y) * w;
        or_bytes(o, mid, up, static_cast<size_t>(w));
        or_bytes(o, o, down, static_cast<size_t>(w));
    }
}

// n steps of dilate_mask on a tile, in place (scratch: two tiles), going
// back and forth between the tile and the scratch.
void tile_dilate(uint8_t* m, int32_t w, int32_t h, int32_t n, uint8_t* scratch) {
    uint8_t* rows = scratch;
    uint8_t* other = scratch + static_cast<size_t>(w) * h;
    uint8_t *from = m, *to = other;
    for (int32_t step = 0; step < n; ++step) {
        tile_dilate_step(from, w, h, (step & 1) == 0, rows, to);
        std::swap(from, to);
    }
    if (from != m) std::memcpy(m, from, static_cast<size_t>(w) * h);
}

// The hand-over raster of one plate: (r, g, b, v) where v > 0, else 0,
// written a pixel (one 32-bit word) at a time.
void fill_raster(uint8_t* raster, const uint8_t* plate, int32_t W2, int32_t H2, Rgb c) {
    const uint8_t rgb[4] = {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b),
                            0};
    uint32_t colour, alpha_one;
    const uint8_t one[4] = {0, 0, 0, 1};
    std::memcpy(&colour, rgb, 4);
    std::memcpy(&alpha_one, one, 4);  // v times this puts v in the fourth byte
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        const size_t begin = static_cast<size_t>(b) * W2, end = static_cast<size_t>(e) * W2;
        uint32_t* out = reinterpret_cast<uint32_t*>(raster) + begin;
        const uint8_t* v = plate + begin;
        for (size_t i = 0; i < end - begin; ++i) out[i] = v[i] ? colour | v[i] * alpha_one : 0;
    });
}

}  // namespace

int64_t isolated_dot_size_limit(const EngineSettings* s, double P) {
    const double a = s->isolated_dot_area * P * P;
    return a > 4 ? static_cast<int64_t>(a) : 4;
}

int32_t isolated_dot_window_radius(const EngineSettings* s, double P) {
    const int32_t r = static_cast<int32_t>(round_half_up(s->isolated_dot_window * P));
    return r < 3 ? 2 : r;
}

void remove_isolated_dots(uint8_t* plate, int32_t W2, int32_t H2, double P, const EngineSettings* s) {
    DotWindow d{.plate = plate, .W2 = W2, .H2 = H2, .r = isolated_dot_window_radius(s, P)};
    clear_small_components(plate, W2, H2, isolated_dot_size_limit(s, P), dot_is_isolated, &d);
}

void trap_under_later_inks_plain(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t steps) {
    if (n < 2 || steps <= 0) return;  // the last plate has no later ink to spread under
    uint8_t* A = film_buffer(W2, H2);
    uint8_t* grown = film_buffer(W2, H2);
    parallel_copy(A, plates[n - 1], W2, H2);
    for (int32_t i = n - 2; i >= 0; --i) {
        uint8_t* p = plates[i];
        dilate_mask(p, W2, H2, steps, grown);  // a 0/255 plate stays 0/255
        parallel_pixels(W2, H2, [&](int64_t j) {
            const uint8_t v = std::max(p[j], std::min(grown[j], A[j]));
            p[j] = v >= kInked ? 255 : 0;
            A[j] = std::max(A[j], p[j]);
        });
    }
    std::free(grown);
    std::free(A);
}

void trap_under_later_inks(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t steps) {
    if (n < 2 || steps <= 0) return;
    // A: where a later plate inks, as 0/1 (the plain form keeps their
    // maximum byte, which is inked exactly there).
    uint8_t* A = film_buffer(W2, H2);
    uint8_t* before = film_buffer(W2, H2);
    inked_mask(plates[n - 1], W2, H2, A);
    const int32_t tiles = film_tile_count(W2, H2);
    const size_t area = film_tile_area(steps);
    for (int32_t i = n - 2; i >= 0; --i) {
        uint8_t* p = plates[i];
        // Tiles read the plate as it was (their halo may be another tile's).
        halo_copy(before, p, W2, H2, steps);
        parallel_for_each(tiles, [&](int32_t b, int32_t e) {
            uint8_t* buf = static_cast<uint8_t*>(checked_malloc(area * 3));
            for (int32_t ti = b; ti < e; ++ti) {
                const Tile t = film_tile(ti, W2, H2, steps);
                const size_t ln = static_cast<size_t>(t.lw) * t.lh;
                // Without ink near the tile the plate neither grows nor adds to A here.
                if (load_tile_inked(p, before, W2, t, buf) == 0) continue;
                tile_dilate(buf, t.lw, t.lh, steps, buf + ln);
                for (int32_t y = t.ty; y < t.ty + t.th; ++y) {
                    uint8_t* row = p + static_cast<size_t>(y) * W2;
                    uint8_t* arow = A + static_cast<size_t>(y) * W2;
                    const uint8_t* g = buf + static_cast<size_t>(y - t.ly) * t.lw - t.lx;
                    // The plate spreads onto later ink only (to 255); then it joins A.
                    int32_t x = t.tx;
                    for (; x + 8 <= t.tx + t.tw; x += 8) {
                        const uint64_t a = load8(arow + x), v = load8(row + x) | (load8(g + x) & a) * 0xFF;
                        store8(row + x, v);
                        store8(arow + x, a | inked8(v));
                    }
                    for (; x < t.tx + t.tw; ++x) {
                        if (g[x] && arow[x]) row[x] = 255;
                        arow[x] |= row[x] >> 7;
                    }
                }
            }
            std::free(buf);
        });
    }
    std::free(before);
    std::free(A);
}

int64_t speck_size_limit(const EngineSettings* s, int32_t F, double cell) {
    int64_t limit = static_cast<int64_t>(s->speck_area * F * F);
    if (s->min_dot > 0) {
        const double P = F * cell;
        const double dot = film_dot_coverage(s->min_dot, s) * P * P;  // the smallest drawn dot, film pixels
        limit = std::min(limit, static_cast<int64_t>(0.5 * dot));
    }
    return limit;
}

void remove_specks(uint8_t* plate, int32_t W2, int32_t H2, int64_t limit) {
    if (limit > 1) clear_small_components(plate, W2, H2, limit - 1, always, nullptr);
}

void smooth_solid_edges(uint8_t* plate, int32_t W2, int32_t H2, int32_t F, int32_t c) {
    if (F < 2)
        smooth_edges_f1(plate, W2, H2, c);
    else
        smooth_edges_film(plate, W2, H2, F, c);
}

void smooth_solid_edges_plain(uint8_t* plate, int32_t W2, int32_t H2, int32_t F, int32_t c) {
    if (F < 2)
        smooth_edges_f1(plate, W2, H2, c);
    else
        smooth_edges_film_plain(plate, W2, H2, F, c);
}

void knock_out_under_later_inks_plain(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t e) {
    if (n < 2) return;
    uint8_t* A = film_buffer(W2, H2);
    uint8_t* Z = e > 0 ? film_buffer(W2, H2) : nullptr;
    uint16_t* sums =
        e > 0 ? static_cast<uint16_t*>(checked_malloc(sizeof(uint16_t) * film_count(W2, H2))) : nullptr;
    parallel_pixels(W2, H2, [&](int64_t j) { A[j] = plates[n - 1][j] >= kInked; });
    for (int32_t i = n - 2; i >= 0; --i) {
        uint8_t* p = plates[i];
        if (e > 0) {
            parallel_pixels(W2, H2, [&](int64_t j) { Z[j] = !A[j]; });
            square_dilate(Z, W2, H2, e, sums, Z);
            parallel_pixels(W2, H2, [&](int64_t j) {
                if (!Z[j]) p[j] = 0;
                A[j] |= p[j] >= kInked;
            });
        } else {
            parallel_pixels(W2, H2, [&](int64_t j) {
                if (A[j]) p[j] = 0;
                A[j] |= p[j] >= kInked;
            });
        }
    }
    std::free(sums);
    std::free(Z);
    std::free(A);
}

void knock_out_under_later_inks(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t e) {
    if (n < 2) return;
    if (e <= 0) {
        knock_out_under_later_inks_plain(plates, n, W2, H2, e);
        return;
    }
    // A: where a later plate inks (0/1), read by the tiles with a halo, so
    // each plate's tiles write the next A (A or this plate) into `next`.
    uint8_t* A = film_buffer(W2, H2);
    uint8_t* next = film_buffer(W2, H2);
    inked_mask(plates[n - 1], W2, H2, A);
    const int32_t tiles = film_tile_count(W2, H2);
    const size_t area = film_tile_area(e);
    for (int32_t i = n - 2; i >= 0; --i) {
        uint8_t* p = plates[i];
        // The plate goes where the whole (2e + 1) square around a pixel is
        // later ink: the complement of the square dilation of A's complement.
        parallel_for_each(tiles, [&](int32_t b, int32_t end) {
            uint8_t* buf = static_cast<uint8_t*>(checked_malloc(area));
            uint8_t* scratch = static_cast<uint8_t*>(
                checked_malloc(square_dilate_scratch(kFilmTileW + 2 * e, kFilmTileH + 2 * e, e)));
            for (int32_t ti = b; ti < end; ++ti) {
                const Tile t = film_tile(ti, W2, H2, e);
                const size_t ln = static_cast<size_t>(t.lw) * t.lh;
                const size_t set = load_tile<false>(A, W2, t, buf);
                // No later ink near the tile: nothing goes; all later ink:
                // the whole tile goes.
                const int keep = set == 0 ? 1 : set == ln ? 0 : -1;
                if (keep < 0) {
                    flip_bits(buf, buf, ln);
                    tile_square_dilate(buf, t.lw, t.lh, e, scratch, buf);
                }
                for (int32_t y = t.ty; y < t.ty + t.th; ++y) {
                    const size_t o = static_cast<size_t>(y) * W2;
                    uint8_t *row = p + o, *an = next + o;
                    const uint8_t* ar = A + o;
                    const uint8_t* z = buf + static_cast<size_t>(y - t.ly) * t.lw - t.lx;
                    int32_t x = t.tx;
                    for (; x + 8 <= t.tx + t.tw; x += 8) {
                        const uint64_t zm = keep < 0 ? load8(z + x) * 0xFF : keep ? ~0ull : 0;
                        const uint64_t v = load8(row + x) & zm;
                        store8(row + x, v);
                        store8(an + x, load8(ar + x) | inked8(v));
                    }
                    for (; x < t.tx + t.tw; ++x) {
                        if (keep < 0 ? !z[x] : !keep) row[x] = 0;
                        an[x] = ar[x] | row[x] >> 7;
                    }
                }
            }
            std::free(scratch);
            std::free(buf);
        });
        std::swap(A, next);
    }
    std::free(next);
    std::free(A);
}

void source_lab(const uint8_t* rgba, int32_t w, int32_t h, GrowArray<float>& lab) {
    grow_resize(lab, 0);
    const int64_t n = 3 * int64_t(w) * h;
    if (!array_size_ok(n, sizeof(float))) return;
    grow_resize(lab, static_cast<int32_t>(n));
    float* o = lab.data;
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + i * 4;
        if (p[3] < kAlphaInside) return;  // never read
        const Lab c = srgb_to_lab(p[0], p[1], p[2]);
        o[i * 3] = static_cast<float>(c.L), o[i * 3 + 1] = static_cast<float>(c.a);
        o[i * 3 + 2] = static_cast<float>(c.b);
    });
}

void fill_plate_gaps_plain(const PlateBuilderSetup& s, uint8_t* const* plates, const float* lab) {
    const int32_t W2 = s.W2, H2 = s.H2, F = s.F, n = s.n, r = std::max(1, F);
    GapFillRule rule = make_gap_fill_rule(s, lab);
    uint8_t* closed = film_buffer(W2, H2);
    for (int32_t k = 0; k < n; ++k) {
        uint8_t* pk = plates[k];
        // The closing's complement: dilate the plate, complement, dilate again.
        parallel_pixels(W2, H2, [&](int64_t j) { closed[j] = pk[j] >= kInked; });
        dilate_mask(closed, W2, H2, r, closed);
        parallel_pixels(W2, H2, [&](int64_t j) { closed[j] = !closed[j]; });
        dilate_mask(closed, W2, H2, r, closed);
        parallel_for_each(H2, [&](int32_t b, int32_t e) {
            for (int32_t y = b; y < e; ++y) {
                const size_t row = static_cast<size_t>(y) * W2;
                const size_t srow = static_cast<size_t>(y / F) * s.w;
                for (int32_t x = 0; x < W2; ++x) {
                    const size_t j = row + x;
                    if (pk[j] >= kInked || closed[j]) continue;
                    if (!gap_fill_wanted(rule, plates, x, y, j, srow + x / F, k)) continue;
                    for (int32_t i = 0; i < n; ++i) plates[i][j] = 0;
                    pk[j] = 255;
                }
            }
        });
    }
    std::free(closed);
    release_gap_fill_rule(rule);
}

void fill_plate_gaps(const PlateBuilderSetup& s, uint8_t* const* plates, const float* lab) {
    const int32_t W2 = s.W2, H2 = s.H2, F = s.F, n = s.n, r = std::max(1, F);
    GapFillRule rule = make_gap_fill_rule(s, lab);
    // The closing of radius r at a pixel depends on the plate within 2r.
    const int32_t halo = 2 * r, tiles = film_tile_count(W2, H2);
    const size_t area = film_tile_area(halo);
    uint8_t* fill = film_buffer(W2, H2);
    parallel_copy<uint8_t>(fill, nullptr, W2, H2);
    GrowArray<uint8_t> filled = grow_zeroed<uint8_t>(tiles);
    for (int32_t k = 0; k < n; ++k) {
        uint8_t* pk = plates[k];
        // Decisions on the plates as they are, then the fills: a decision
        // reads the other plates only at its own pixel, and the closing of
        // plate k as it was before this ink's fills.
        parallel_for_each(tiles, [&](int32_t b, int32_t e) {
            uint8_t* buf = static_cast<uint8_t*>(checked_malloc(area * 3));
            for (int32_t ti = b; ti < e; ++ti) {
                const Tile t = film_tile(ti, W2, H2, halo);
                const size_t ln = static_cast<size_t>(t.lw) * t.lh;
                const size_t set = load_tile<true>(pk, W2, t, buf);
                if (set == 0 || set == ln) continue;  // no closing, or no hole
                tile_dilate(buf, t.lw, t.lh, r, buf + ln);
                for (size_t q = 0; q < ln; ++q) buf[q] = !buf[q];
                tile_dilate(buf, t.lw, t.lh, r, buf + ln);  // the closing's complement
                bool any = false;
                for (int32_t y = t.ty; y < t.ty + t.th; ++y) {
                    const size_t row = static_cast<size_t>(y) * W2;
                    const size_t srow = static_cast<size_t>(y / F) * s.w;
                    const uint8_t* outside = buf + static_cast<size_t>(y - t.ly) * t.lw - t.lx;
                    for (int32_t x0 = t.tx; x0 < t.tx + t.tw; x0 += 8) {
                        const int32_t x1 = std::min(x0 + 8, t.tx + t.tw);
                        // Eight pixels with no hole inside the closing are passed over.
                        if (x1 - x0 == 8 &&
                            ((inked8(load8(pk + row + x0)) | load8(outside + x0)) ^ kOnes) == 0)
                            continue;
                        for (int32_t x = x0; x < x1; ++x) {
                            const size_t j = row + x;
                            if (pk[j] >= kInked || outside[x]) continue;
                            if (!gap_fill_wanted(rule, plates, x, y, j, srow + x / F, k)) continue;
                            fill[j] = 1;
                            any = true;
                        }
                    }
                }
                filled.data[ti] = any;
            }
            std::free(buf);
        });
        parallel_for_each(tiles, [&](int32_t b, int32_t e) {
            for (int32_t ti = b; ti < e; ++ti) {
                if (!filled.data[ti]) continue;
                filled.data[ti] = 0;
                const Tile t = film_tile(ti, W2, H2, 0);
                for (int32_t y = t.ty; y < t.ty + t.th; ++y)
                    for (int32_t x = t.tx; x < t.tx + t.tw; ++x) {
                        const size_t j = static_cast<size_t>(y) * W2 + x;
                        if (x + 8 <= t.tx + t.tw && load8(fill + j) == 0) {
                            x += 7;  // none of these eight is filled
                            continue;
                        }
                        if (!fill[j]) continue;
                        fill[j] = 0;
                        for (int32_t i = 0; i < n; ++i) plates[i][j] = 0;
                        pk[j] = 255;
                    }
            }
        });
    }
    grow_free(filled);
    std::free(fill);
    release_gap_fill_rule(rule);
}

namespace {

// Adds the time since the last lap to one step of the setup's timing record.
struct StepClock {
    ScreenPathTiming* timing;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    void lap(ScreenPathStep step) {
        const auto now = std::chrono::steady_clock::now();
        if (timing) timing->seconds[step] += std::chrono::duration<double>(now - last).count();
        last = now;
    }
};

}  // namespace

bool run_screen_path(PlateBuilderSetup& s) {
    StepClock clock{s.timing};
    const EngineSettings* st = s.settings;
    const int32_t n = s.n, W2 = s.W2, H2 = s.H2, F = s.F;
    if (n < 1) return true;
    GrowArray<uint8_t>* plates =
        static_cast<GrowArray<uint8_t>*>(checked_calloc(static_cast<size_t>(n), sizeof(GrowArray<uint8_t>)));
    uint8_t** p = static_cast<uint8_t**>(checked_calloc(static_cast<size_t>(n), sizeof(uint8_t*)));

    // Render every ink on the shared screen.
    const bool rendered = render_screen_plates(st, s.w, s.h, s.cells.data, s.cell_count, n, s.geometry,
                                               s.area_mask_open, F, plates);
    for (int32_t i = 0; i < n; ++i) p[i] = plates[i].data;
    const bool binary = st->binary_film == 1;
    const double P = F * s.geometry.cell;

    // Each step runs while the run goes on: a run its caller stopped skips
    // the rest (a step over the plates one by one also stops between them).
    bool go = rendered;
    auto next = [&](ScreenPathStep done) {
        clock.lap(done);
        return go = go && !run_stopped(st);
    };
    // Isolated dots.
    if (next(kStepRender) && binary && st->remove_isolated_dots) {
        for (int32_t i = 0; i < n && !run_stopped(st); ++i) remove_isolated_dots(p[i], W2, H2, P, st);
    }
    // Trap under later inks.
    if (next(kStepIsolatedDots) && st->trap_px > 0) trap_under_later_inks(p, n, W2, H2, F * st->trap_px);
    // Specks.
    if (next(kStepTrap) && binary && st->speck_area > 0) {
        const int64_t limit = speck_size_limit(st, F, s.geometry.cell);
        for (int32_t i = 0; i < n && !run_stopped(st); ++i) remove_specks(p[i], W2, H2, limit);
    }
    // Solid edges.
    if (next(kStepSpecks) && binary && st->smooth_solid_edges)
        for (int32_t i = 0; i < n && !run_stopped(st); ++i)
            smooth_solid_edges(p[i], W2, H2, F, st->solid_edge_core);
    // Knockout under later inks, but for a band of e film pixels.
    if (next(kStepSolidEdges) && st->later_ink_knockout == 1) {
        const int32_t e = st->knockout_overlap_px >= 1 ? std::max(1, F * st->knockout_overlap_px) : 0;
        knock_out_under_later_inks(p, n, W2, H2, e);
    }
    // Dark gaps show the shirt.
    if (next(kStepKnockout) && s.input->gap_fill) {
        MaskClearCtx c{.F = F, .H = s.h, .W2 = W2, .W = s.w, .input = s.input, .ink_count = n, .plates = p};
        parallel_for(H2, mask_clear_worker, &c);
    }
    // Gap fill.
    // Few pixels are ever asked about, so their colours are worked out where
    // they are (the size rule is the one of a whole Lab copy of the source).
    if (next(kStepDarkGaps) && binary && array_size_ok(3 * int64_t(s.w) * s.h, sizeof(float)))
        fill_plate_gaps(s, p, nullptr);
    if (!next(kStepGapFill)) {
        for (int32_t i = 0; i < n; ++i) grow_free(plates[i]);
        std::free(p);
        std::free(plates);
        return false;
    }
    // Hand-over, in list order; each plate is freed before its callback.
    // The result's own sink keeps a plate's bytes as they are: they are the
    // raster's alpha.
    const bool sink = s.callback == emit_plate;
    uint8_t* raster = sink ? nullptr : static_cast<uint8_t*>(checked_malloc(film_count(W2, H2) * 4));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = s.ink_list[i];
        if (sink) {
            emit_plate_coverage(s.user, k, plates[i]);
            p[i] = nullptr;
            continue;
        }
        fill_raster(raster, p[i], W2, H2, s.analysis->palette.data[k]);
        grow_free(plates[i]);
        p[i] = nullptr;
        if (s.callback) s.callback(s.user, k, raster, W2, H2);
    }
    clock.lap(kStepHandOver);
    std::free(raster);
    std::free(p);
    std::free(plates);
    return true;
}
