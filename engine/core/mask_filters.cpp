#include "engine/core/mask_filters.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/core/byte_words.h"
#include "engine/core/component_runs.h"
#include "engine/core/components.h"
#include "engine/core/kernels.h"
#include "engine/core/parallel.h"
#include "engine/core/plane_index.h"

namespace {

using plane::at;

// Bytes are ORed eight at a time as 64-bit words: OR is bitwise, so the
// result is the same as byte by byte.
using byte_word::load;
using byte_word::store;

// out = each byte ORed with its left and right neighbours where they exist.
void horizontal_or3(const uint8_t* s, int32_t w, uint8_t* out) {
    if (w == 1) {
        out[0] = s[0];
        return;
    }
    out[0] = s[0] | s[1];
    int32_t x = 1;
    for (; x + 9 <= w; x += 8) store(out + x, load(s + x - 1) | load(s + x) | load(s + x + 1));
    for (; x + 1 < w; ++x) out[x] = s[x - 1] | s[x] | s[x + 1];
    out[w - 1] = s[w - 2] | s[w - 1];
}

// out = a | b | c over w bytes (a or c may be null where the row is missing).
void or_rows(const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t w, uint8_t* out) {
    if (!a && !c) {
        std::memcpy(out, b, static_cast<size_t>(w));
        return;
    }
    if (!a || !c) a = c = (a ? a : c);
    int32_t x = 0;
    for (; x + 8 <= w; x += 8) store(out + x, load(a + x) | load(b + x) | load(c + x));
    for (; x < w; ++x) out[x] = a[x] | b[x] | c[x];
}

// Step counts up to this run in bands; larger ones step the whole mask.
constexpr int32_t kMaxBandSteps = 32;

// Rows per band of dilate_mask: the band and its halo (the step count above
// and below) go through every step inside the worker's cache, so the mask
// is read and written once per call instead of once per step.
int32_t dilate_band_rows(int32_t w, int32_t n) {
    const int64_t fit = (int64_t(512) << 10) / (3 * int64_t(w)) - 2 * int64_t(n);  // three band buffers
    return static_cast<int32_t>(std::clamp<int64_t>(fit, std::max(32, 2 * n), 1 << 20));
}

// Runs the n steps on the rows [y0, y1) of src into dst. Rows within n of a
// band edge that is not an image edge are wrong after n steps only inside
// the halo (errors move one row per step), so each step computes just the
// rows that later steps still read, and the band's own rows come out exact.
void dilate_band(const uint8_t* src, int32_t w, int32_t h, int32_t n, int32_t y0, int32_t y1, uint8_t* bufs,
                 uint8_t* dst) {
    const int32_t top = std::max(0, y0 - n), bottom = std::min(h, y1 + n), R = bottom - top;
    const size_t band = size_t(R) * w;
    uint8_t* cur = bufs;
    uint8_t* horiz = bufs + band;
    uint8_t* nxt = bufs + 2 * band;
    std::memcpy(cur, src + at(top, w), band);
    for (int32_t k = 0; k < n; ++k) {
        const int32_t lo = top > 0 ? k + 1 : 0, hi = bottom < h ? R - (k + 1) : R;
        const int32_t hlo = std::max(0, lo - 1), hhi = std::min(R, hi + 1);
        for (int32_t r = hlo; r < hhi; ++r) horizontal_or3(cur + at(r, w), w, horiz + at(r, w));
        // Square: horizontal ORs of the rows above, at and below. Plus: the
        // own row's horizontal OR with the bare pixels above and below.
        const uint8_t* vert = (k % 2 == 0) ? horiz : cur;
        for (int32_t r = lo; r < hi; ++r)
            or_rows(r > 0 ? vert + at(r - 1, w) : nullptr, horiz + at(r, w),
                    r + 1 < R ? vert + at(r + 1, w) : nullptr, w, nxt + at(r, w));
        std::swap(cur, nxt);
    }
    std::memcpy(dst + at(y0, w), cur + at(y0 - top, w), size_t(y1 - y0) * w);
}

// Sizes a result array to w*h bytes, its contents left to the caller to
// overwrite, and returns w*h; an invalid size leaves it empty and returns 0.
int64_t size_result(GrowArray<uint8_t>& result, int32_t w, int32_t h) {
    const int64_t count = raster_pixel_count(w, h);
    result.len = 0;
    grow_reserve(result, static_cast<int32_t>(count));
    result.len = static_cast<int32_t>(count);
    return count;
}

// The city-block distance of every pixel to the nearest set pixel of `set`
// (non-zero), capped at cap (< the largest T), then dst |= value where it is
// at most b: the distances down each column (two sweeps, strips of columns
// on parallel_for), then along each row the least of those plus the column
// offset (two sweeps per row). `dist` holds w * h values of T.
template <typename T>
void diamond_or(const uint8_t* set, int32_t w, int32_t h, int64_t b, uint8_t value, T* dist, uint8_t* dst) {
    const T cap = static_cast<T>(std::min<int64_t>(b + 1, std::numeric_limits<T>::max() - 1));
    constexpr int32_t kStrip = 64;
    parallel_for_each((w + kStrip - 1) / kStrip, [&](int32_t sb, int32_t se) {
        const int32_t x0 = sb * kStrip, x1 = std::min(w, se * kStrip);
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* s = set + at(y, w);
            T* d = dist + at(y, w);
            const T* up = y > 0 ? dist + at(y - 1, w) : nullptr;
            for (int32_t x = x0; x < x1; ++x)
                d[x] = s[x] ? T(0) : up ? std::min<T>(cap, static_cast<T>(up[x] + 1)) : cap;
        }
        for (int32_t y = h - 2; y >= 0; --y) {
            T* d = dist + at(y, w);
            const T* down = dist + at(y + 1, w);
            for (int32_t x = x0; x < x1; ++x) d[x] = std::min<T>(d[x], static_cast<T>(down[x] + 1));
        }
    });
    parallel_for_each(h, [&](int32_t rb, int32_t re) {
        for (int32_t y = rb; y < re; ++y) {
            T* d = dist + at(y, w);
            for (int32_t x = 1; x < w; ++x) d[x] = std::min<T>(d[x], static_cast<T>(d[x - 1] + 1));
            for (int32_t x = w - 2; x >= 0; --x) d[x] = std::min<T>(d[x], static_cast<T>(d[x + 1] + 1));
            uint8_t* o = dst + at(y, w);
            for (int32_t x = 0; x < w; ++x)
                if (d[x] <= b) o[x] |= value;
        }
    });
}

// n steps at once, in time linear in the pixels whatever n. The a = (n + 1)
// / 2 square steps and b = n / 2 plus steps move a pixel by exactly the
// offsets of a square of radius a plus a diamond (|dx| + |dy|) of radius b.
// A point of that sum splits into a square part towards it and a diamond
// remainder whose in-between point lies in the box of its two ends, so
// inside the image: the border does not change what is reached. So each
// bit of the result is the bit's square dilation (running counts, as
// dilate_square) widened by the diamond (city-block distances). A mask of
// one non-zero value (0/1, 0/255) takes one such pass, any other one pass
// per bit that occurs.
void dilate_octagon(const uint8_t* src, int32_t w, int32_t h, int32_t n, uint8_t* dst) {
    const size_t count = size_t(w) * h;
    const int32_t a = (n + 1) / 2, b = n / 2;
    // Per row: the OR of its bytes and the AND of its non-zero bytes.
    GrowArray<uint8_t> row_or = byte_array_zeroed(h), row_and = byte_array_zeroed(h);
    parallel_for_each(h, [&](int32_t rb, int32_t re) {
        for (int32_t y = rb; y < re; ++y) {
            uint8_t o = 0, n_and = 0xFF;
            for (const uint8_t *p = src + at(y, w), *e = p + w; p < e; ++p) {
                o |= *p;
                if (*p) n_and &= *p;
            }
            row_or.data[y] = o, row_and.data[y] = n_and;
        }
    });
    uint8_t bits = 0, one = 0xFF;
    for (int32_t y = 0; y < h; ++y) bits |= row_or.data[y], one &= row_and.data[y];
    grow_free(row_and);
    grow_free(row_or);
    // One pass for all bits when every set byte is the same value (src is
    // then read only by the first step, so dst may be src), else one per bit.
    const bool single = one == bits;
    uint8_t* square = static_cast<uint8_t*>(checked_malloc(count));
    void* dist = checked_malloc(count * (b < 65534 ? sizeof(uint16_t) : sizeof(int32_t)));
    uint8_t* plane = single ? nullptr : static_cast<uint8_t*>(checked_malloc(count));
    uint8_t* out = single || dst != src ? dst : static_cast<uint8_t*>(checked_malloc(count));
    auto diamond = [&](uint8_t value) {
        if (b < 65534)
            diamond_or(square, w, h, b, value, static_cast<uint16_t*>(dist), out);
        else
            diamond_or(square, w, h, b, value, static_cast<int32_t*>(dist), out);
    };
    if (single) {
        dilate_square(src, w, h, a, square);
        parallel_copy(out, static_cast<const uint8_t*>(nullptr), w, h);
        if (bits) diamond(bits);
    } else {
        parallel_copy(out, static_cast<const uint8_t*>(nullptr), w, h);
        for (int bit = 0; bit < 8; ++bit) {
            const uint8_t v = static_cast<uint8_t>(1u << bit);
            if (!(bits & v)) continue;
            parallel_pixels(w, h, [&](int64_t i) { plane[i] = src[i] & v; });
            dilate_square(plane, w, h, a, square);
            diamond(v);
        }
    }
    if (out != dst) {
        parallel_copy(dst, static_cast<const uint8_t*>(out), w, h);
        std::free(out);
    }
    std::free(plane);
    std::free(dist);
    std::free(square);
}

}  // namespace

void dilate_mask(const uint8_t* src, int32_t w, int32_t h, int32_t n, uint8_t* dst) {
    const int64_t count = raster_pixel_count(w, h);
    if (!count) return;
    if (n <= 0) {
        if (src != dst) std::memcpy(dst, src, static_cast<size_t>(count));
        return;
    }
    // Once every pixel's reach covers the image (w + h square steps, and as
    // many plus steps, are more than enough), further steps change nothing.
    n = static_cast<int32_t>(std::min<int64_t>(n, 2 * (int64_t(w) + h)));
    if (n > kMaxBandSteps) {
        dilate_octagon(src, w, h, n, dst);
        return;
    }
    // Bands read their halo from the source while others write: in place,
    // the source is copied first.
    uint8_t* copy = nullptr;
    if (src == dst) {
        copy = static_cast<uint8_t*>(checked_malloc(static_cast<size_t>(count)));
        parallel_copy(copy, src, w, h);
        src = copy;
    }
    const int32_t B = dilate_band_rows(w, n);
    const int64_t n_halo = std::min<int64_t>(B, h) + 2 * int64_t(std::min(n, h));
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        uint8_t* bufs = static_cast<uint8_t*>(checked_malloc(3 * static_cast<size_t>(n_halo) * w));
        for (int32_t y0 = b; y0 < e; y0 += B) dilate_band(src, w, h, n, y0, std::min(e, y0 + B), bufs, dst);
        std::free(bufs);
    });
    std::free(copy);
}

void dilate_square(const uint8_t* src, int32_t w, int32_t h, int32_t r, uint8_t* dst) {
    const int64_t count = raster_pixel_count(w, h);
    if (!count) return;
    if (r <= 0) {
        parallel_pixels(w, h, [&](int64_t i) { dst[i] = src[i] != 0; });
        return;
    }
    // A window wider than the image sees what one of the image's size sees.
    r = std::min(r, std::max(w, h));
    // Rows: 1 where a set pixel lies within r along the row. The count is of
    // the set pixels in [x - r, x + r].
    uint8_t* across = static_cast<uint8_t*>(checked_malloc(static_cast<size_t>(count)));
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const uint8_t* s = src + at(y, w);
            uint8_t* o = across + at(y, w);
            int32_t c = 0;
            for (int32_t x = 0; x < std::min(r, w); ++x) c += s[x] != 0;
            for (int32_t x = 0; x < w; ++x) {
                if (x + r < w) c += s[x + r] != 0;
                o[x] = c > 0;
                if (x >= r) c -= s[x - r] != 0;
            }
        }
    });
    // Columns: counts of the rows [y - r, y + r] per column over the rows
    // [y0, y1) of the columns [x0, x1), started from the rows above y0.
    auto columns = [&](int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t* c) {
        std::fill(c + x0, c + x1, 0);
        auto add = [&](int64_t y, int32_t sign) {
            const uint8_t* a = across + at(y, w);
            for (int32_t x = x0; x < x1; ++x) c[x] += sign * a[x];
        };
        for (int64_t y = std::max<int64_t>(0, int64_t(y0) - r); y < std::min<int64_t>(h, int64_t(y0) + r);
             ++y)
            add(y, 1);
        for (int32_t y = y0; y < y1; ++y) {
            if (int64_t(y) + r < h) add(int64_t(y) + r, 1);
            uint8_t* o = dst + at(y, w);
            for (int32_t x = x0; x < x1; ++x) o[x] = c[x] > 0;
            if (y >= r) add(int64_t(y) - r, -1);
        }
    };
    int32_t* counts = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * static_cast<size_t>(w)));
    if (int64_t(r) * 32 <= h) {
        // Stretches of rows, each with counts of its own: the start costs 2r rows.
        parallel_for_each(h, [&](int32_t b, int32_t e) {
            int32_t* c = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * static_cast<size_t>(w)));
            columns(0, w, b, e, c);
            std::free(c);
        });
    } else {
        // Wide windows: strips of columns, each down the whole height once.
        constexpr int32_t kStrip = 32;
        parallel_for_each((w + kStrip - 1) / kStrip, [&](int32_t b, int32_t e) {
            for (int32_t s = b; s < e; ++s) columns(s * kStrip, std::min(w, (s + 1) * kStrip), 0, h, counts);
        });
    }
    std::free(counts);
    std::free(across);
}

void open_mask(const uint8_t* src, int32_t w, int32_t h, int32_t n, GrowArray<uint8_t>& result) {
    const int64_t count = size_result(result, w, h);
    if (!count) return;
    uint8_t* m = result.data;
    // Erosion as the complement of the dilated complement: pixels outside
    // the image are never in the complement, so they count as set.
    parallel_pixels(w, h, [&](int64_t i) { m[i] = src[i] == 0; });
    dilate_mask(m, w, h, n, m);
    parallel_pixels(w, h, [&](int64_t i) { m[i] = m[i] == 0; });
    dilate_mask(m, w, h, n, m);
}

void remove_small_specks(uint8_t* mask, int32_t w, int32_t h, int32_t n) {
    if (!raster_pixel_count(w, h) || n <= 1) return;  // every component has at least one pixel
    drop_components(mask, w, h, 128, 0, [&](const RunComponent& c) { return c.size < n; });
}

void remove_short_components(uint8_t* mask, int32_t w, int32_t h, int32_t n) {
    if (!raster_pixel_count(w, h) || n <= 1) return;  // every box is at least one pixel long
    // The longer side of the box, max - min + 1, is below n.
    drop_components(mask, w, h, 128, 0, [&](const RunComponent& c) {
        return std::max(c.max_x - c.min_x, c.max_y - c.min_y) < n - 1;
    });
}

void remove_faint_components(uint8_t* mask, int32_t w, int32_t h) {
    if (!raster_pixel_count(w, h)) return;
    drop_components(mask, w, h, 30, 1, [](const RunComponent& c) { return c.max_value <= 234; });
}

void grow_region(const uint8_t* seed, const uint8_t* allowed, int32_t w, int32_t h, int32_t n,
                 GrowArray<uint8_t>& result) {
    const int64_t count = size_result(result, w, h);
    if (!count) return;
    uint8_t* m = result.data;
    parallel_copy(m, seed, w, h);
    // Breadth-first by steps: a pixel gained at step k+1 has a neighbour
    // gained at step k (had that neighbour been set earlier, the pixel would
    // have been gained earlier), so after the first step, which scans the
    // whole mask, only the neighbours of the last step's pixels are looked
    // at. Pixels are marked as they are gained; a step reads only pixels set
    // before it began, through its frontier.
    GrowArray<int32_t> frontier{}, next{};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t i = int64_t(y) * w + x;
            if (x + 8 <= w && load(allowed + i) == 0) {  // nothing allowed: skip eight pixels
                x += 7;
                continue;
            }
            if (m[i] || !allowed[i]) continue;
            if ((x > 0 && seed[i - 1]) || (x + 1 < w && seed[i + 1]) || (y > 0 && seed[i - w]) ||
                (y + 1 < h && seed[i + w]))
                grow_push(frontier, static_cast<int32_t>(i));
        }
    for (int32_t i = 0; i < frontier.len; ++i) m[frontier.data[i]] = 1;
    for (int32_t step = 1; step < n && frontier.len > 0; ++step) {
        next.len = 0;
        for (int32_t f = 0; f < frontier.len; ++f) {
            const int32_t i = frontier.data[f];
            int32_t nb[4];
            int32_t x, y;
            pixel_xy(i, w, x, y);
            neighbours4(i, x, y, w, h, nb);
            for (int32_t j : nb) {
                if (j < 0 || m[j] || !allowed[j]) continue;
                m[j] = 1;
                grow_push(next, j);
            }
        }
        std::swap(frontier, next);
    }
    grow_free(frontier);
    grow_free(next);
}

void flood_background(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* line_rgba, Rgb shirt,
                      GrowArray<uint8_t>& result) {
    const int64_t count = size_result(result, w, h);
    if (!count) return;
    uint8_t* m = result.data;
    auto near = [](int32_t v, int32_t ref) { return v - ref <= 17 && ref - v <= 17; };
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + 4 * i;
        m[i] = !(line_rgba && line_rgba[4 * i + 3] >= 128) &&
               (p[3] < 25 || (near(p[0], shirt.r) && near(p[1], shirt.g) && near(p[2], shirt.b)));
    });
    // What a flood from the border through 4-neighbour candidates reaches:
    // the candidate components that touch the border.
    drop_components(m, w, h, 1, 0, [&](const RunComponent& c) {
        return c.min_x > 0 && c.max_x < w - 1 && c.min_y > 0 && c.max_y < h - 1;
    });
    dilate_mask(m, w, h, 3, m);
    if (line_rgba)
        parallel_pixels(w, h, [&](int64_t i) {
            if (line_rgba[4 * i + 3] > 199) m[i] = 0;
        });
}
