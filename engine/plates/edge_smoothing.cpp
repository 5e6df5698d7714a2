// The solid-edge smoothing of the screen path: the boundary of solid areas
// redrawn from a blurred copy, at F = 1 on the whole plate and at F >= 2 on
// tiles of the ink's bounding box (smooth_solid_edges, screen_path.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/big_blocks.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_internal.h"
#include "engine/plates/screen_path.h"

using namespace plate_internal;

namespace {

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
            while (x + 8 <= W2 && byte_word::inked(byte_word::load(p + x)) == 0)
                x += 8;  // no ink in these eight
            for (; x < W2; ++x)
                if (p[x] >= kInked) {
                    lo = x;
                    break;
                }
            if (lo >= 0) {
                x = W2;
                while (x - 8 > lo && byte_word::inked(byte_word::load(p + x - 8)) == 0) x -= 8;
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
            for (; x + 8 <= tx + tw; x += 8)
                meet |= byte_word::load(ink_zone + r + x) & byte_word::load(bg_zone + r + x);
            for (; x < tx + tw; ++x) meet |= ink_zone[r + x] & bg_zone[r + x];
        }
        if (!meet) continue;
        size_t i = 0;
        for (; i + 8 <= ln; i += 8) byte_word::store(blur + i, byte_word::load(I + i) * 0xFF);
        for (; i < ln; ++i) blur[i] = I[i] ? 255 : 0;
        box_blur_u8(blur, lw, lh, t.F, scratch);
        box_blur_u8(blur, lw, lh, t.F, scratch);
        for (int32_t y = ty; y < ty + th; ++y) {
            uint8_t* p = t.plate + static_cast<size_t>(t.y0 + y) * t.W2 + t.x0;
            const size_t r = static_cast<size_t>(y - ly) * lw - lx;
            int32_t x = tx;
            for (; x + 8 <= tx + tw; x += 8) {
                // Where both zones hold, 255 if the blur reaches 128, else 0.
                const uint64_t m =
                    (byte_word::load(ink_zone + r + x) & byte_word::load(bg_zone + r + x)) * 0xFF;
                const uint64_t v = byte_word::inked(byte_word::load(blur + r + x)) * 0xFF;
                byte_word::store(p + x, (byte_word::load(p + x) & ~m) | (v & m));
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
            for (; x + 8 <= w; x += 8) byte_word::store(o + x, byte_word::inked(byte_word::load(p + x)));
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

}  // namespace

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
