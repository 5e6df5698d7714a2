#include "engine/plates/film_components.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/grow_array.h"
#include "engine/core/kernels.h"
#include "engine/core/parallel.h"

namespace {

constexpr uint8_t kInked = 128;

inline bool inked(const uint8_t* p, size_t i) { return p[i] >= kInked; }

inline uint64_t word8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The 8 neighbours of (x, y) inside rows [y_lo, y_hi) and columns [0, w).
template <typename Visit>
inline void each_neighbour(int32_t x, int32_t y, int32_t w, int32_t y_lo, int32_t y_hi, Visit&& visit) {
    const int32_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < w ? x + 1 : x;
    const int32_t ya = y > y_lo ? y - 1 : y, yb = y + 1 < y_hi ? y + 1 : y;
    for (int32_t yy = ya; yy <= yb; ++yy)
        for (int32_t xx = x0; xx <= x1; ++xx)
            if (xx != x || yy != y) visit(xx, yy);
}

inline void grow_box(FilmComponent& c, int32_t x, int32_t y) {
    ++c.size;
    c.min_x = std::min(c.min_x, x);
    c.max_x = std::max(c.max_x, x);
    c.min_y = std::min(c.min_y, y);
    c.max_y = std::max(c.max_y, y);
}

// One band's findings: pixels to clear and the seeds of components that
// reach over the band's edges.
struct BandOut {
    GrowArray<int32_t> clear;     // pixel indices
    GrowArray<int32_t> deferred;  // one pixel per crossing band-local piece
};

struct BandedWalk {
    uint8_t* plate;
    int32_t w, h, band_rows;
    int64_t max_size;
    ComponentTest test;
    void* ctx;
    uint8_t* visited;  // w * h, each band writes its own rows
    BandOut* out;
};

// Walks the components inside band b. A piece that touches an inked pixel
// of the row above or below the band is deferred.
void walk_band(BandedWalk& bw, int32_t b) {
    const int32_t w = bw.w, y0 = b * bw.band_rows, y1 = std::min(bw.h, y0 + bw.band_rows);
    const uint8_t* p = bw.plate;
    uint8_t* vis = bw.visited;
    BandOut& out = bw.out[b];
    GrowArray<int32_t> stack{}, pixels{};
    const size_t begin = static_cast<size_t>(y0) * w, end = static_cast<size_t>(y1) * w;
    for (size_t start = begin; start < end; ++start) {
        if ((start & 7) == 0 && start + 8 <= end && word8(p + start) == 0) {
            start += 7;
            continue;
        }
        if (vis[start] || !inked(p, start)) continue;
        FilmComponent c{0, w, -1, bw.h, -1};
        bool crosses = false;
        pixels.len = 0;
        stack.len = 0;
        vis[start] = 1;
        grow_push(stack, static_cast<int32_t>(start));
        while (stack.len > 0) {
            const int32_t i = stack.data[--stack.len];
            const int32_t y = i / w, x = i - y * w;
            grow_box(c, x, y);
            if (c.size <= bw.max_size) grow_push(pixels, i);
            // Inked pixels just outside the band join this piece in the whole plate.
            if ((y == y0 && y0 > 0) || (y == y1 - 1 && y1 < bw.h)) {
                const int32_t yo = y == y0 && y0 > 0 ? y0 - 1 : -1;
                const int32_t yu = y == y1 - 1 && y1 < bw.h ? y1 : -1;
                for (int32_t xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) {
                    if (yo >= 0 && inked(p, static_cast<size_t>(yo) * w + xx)) crosses = true;
                    if (yu >= 0 && inked(p, static_cast<size_t>(yu) * w + xx)) crosses = true;
                }
            }
            each_neighbour(x, y, w, y0, y1, [&](int32_t xx, int32_t yy) {
                const size_t j = static_cast<size_t>(yy) * w + xx;
                if (vis[j] || !inked(p, j)) return;
                vis[j] = 1;
                grow_push(stack, static_cast<int32_t>(j));
            });
        }
        if (crosses)
            grow_push(out.deferred, static_cast<int32_t>(start));
        else if (c.size <= bw.max_size && bw.test(bw.ctx, c))
            for (int32_t k = 0; k < pixels.len; ++k) grow_push(out.clear, pixels.data[k]);
    }
    grow_free(stack);
    grow_free(pixels);
}

// Walks the whole component of `seed` across bands, giving up once it has
// more than max_size pixels. Marks stay set on a component that was decided
// (its other seeds are skipped) and are undone on one that was too large.
void walk_deferred(BandedWalk& bw, uint8_t* mark, int32_t seed, GrowArray<int32_t>& stack,
                   GrowArray<int32_t>& seen, GrowArray<int32_t>& clear) {
    if (mark[seed]) return;
    const int32_t w = bw.w;
    const uint8_t* p = bw.plate;
    FilmComponent c{0, w, -1, bw.h, -1};
    stack.len = 0;
    seen.len = 0;
    mark[seed] = 1;
    grow_push(seen, seed);
    grow_push(stack, seed);
    bool large = false;
    while (stack.len > 0 && !large) {
        const int32_t i = stack.data[--stack.len];
        const int32_t y = i / w, x = i - y * w;
        grow_box(c, x, y);
        if (c.size > bw.max_size) {
            large = true;
            break;
        }
        each_neighbour(x, y, w, 0, bw.h, [&](int32_t xx, int32_t yy) {
            const int32_t j = yy * w + xx;
            if (mark[j] || !inked(p, static_cast<size_t>(j))) return;
            mark[j] = 1;
            grow_push(seen, j);
            grow_push(stack, j);
        });
    }
    if (large) {
        for (int32_t k = 0; k < seen.len; ++k) mark[seen.data[k]] = 0;
        return;
    }
    if (bw.test(bw.ctx, c))
        for (int32_t k = 0; k < seen.len; ++k) grow_push(clear, seen.data[k]);
}

}  // namespace

void clear_small_components_banded(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                                   void* ctx, int32_t band_rows) {
    if (!plate || w <= 0 || h <= 0 || max_size < 1 || !test) return;
    band_rows = std::max(1, std::min(band_rows, h));
    const int32_t bands = (h + band_rows - 1) / band_rows;
    const size_t count = static_cast<size_t>(w) * h;
    uint8_t* visited = static_cast<uint8_t*>(checked_malloc(count));
    parallel_copy<uint8_t>(visited, nullptr, w, h);
    BandOut* out = static_cast<BandOut*>(checked_calloc(static_cast<size_t>(bands), sizeof(BandOut)));
    BandedWalk bw{plate, w, h, band_rows, max_size, test, ctx, visited, out};
    parallel_for_each(bands, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) walk_band(bw, i);
    });

    // Crossing components, whole, in band order; `visited` is reused as the mark.
    parallel_copy<uint8_t>(visited, nullptr, w, h);
    GrowArray<int32_t> stack{}, seen{}, clear{};
    for (int32_t b = 0; b < bands; ++b)
        for (int32_t k = 0; k < out[b].deferred.len; ++k)
            walk_deferred(bw, visited, out[b].deferred.data[k], stack, seen, clear);

    // Every decision was made on the unchanged plate; now clear.
    for (int32_t b = 0; b < bands; ++b) {
        for (int32_t k = 0; k < out[b].clear.len; ++k) plate[out[b].clear.data[k]] = 0;
        grow_free(out[b].clear);
        grow_free(out[b].deferred);
    }
    for (int32_t k = 0; k < clear.len; ++k) plate[clear.data[k]] = 0;
    grow_free(stack);
    grow_free(seen);
    grow_free(clear);
    std::free(out);
    std::free(visited);
}

void clear_small_components(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                            void* ctx) {
    // About eight bands per thread, at least 16 rows each.
    const int32_t bands = parallel_thread_count() * 8;
    int32_t rows = std::max(16, (h + bands - 1) / std::max(1, bands));
    clear_small_components_banded(plate, w, h, max_size, test, ctx, rows);
}

void clear_small_components_serial(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                                   void* ctx) {
    if (!plate || w <= 0 || h <= 0 || max_size < 1 || !test) return;
    const size_t count = static_cast<size_t>(w) * h;
    uint8_t* visited = static_cast<uint8_t*>(checked_calloc(count, 1));
    GrowArray<int32_t> stack{}, pixels{};
    for (size_t start = 0; start < count; ++start) {
        if (visited[start] || !inked(plate, start)) continue;
        FilmComponent c{0, w, -1, h, -1};
        pixels.len = 0;
        visited[start] = 1;
        grow_push(stack, static_cast<int32_t>(start));
        while (stack.len > 0) {
            const int32_t i = stack.data[--stack.len];
            const int32_t y = i / w, x = i - y * w;
            grow_box(c, x, y);
            grow_push(pixels, i);
            each_neighbour(x, y, w, 0, h, [&](int32_t xx, int32_t yy) {
                const size_t j = static_cast<size_t>(yy) * w + xx;
                if (visited[j] || !inked(plate, j)) return;
                visited[j] = 1;
                grow_push(stack, static_cast<int32_t>(j));
            });
        }
        if (c.size <= max_size && test(ctx, c))
            for (int32_t k = 0; k < pixels.len; ++k) plate[pixels.data[k]] = 0;
    }
    grow_free(stack);
    grow_free(pixels);
    std::free(visited);
}
