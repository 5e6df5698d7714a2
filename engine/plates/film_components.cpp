/*
 * Finds connected groups of inked pixels in a plate and zeroes those that are small enough and
 * that the callback accepts. The banded form goes through fixed phases: runs per band, unions
 * inside bands, unions across band edges, totals on root runs, callback decisions, then writes to
 * the plate. From the merge on, the run, parent, component and clear arrays share one global run
 * index. The serial form works on single pixels with a stack and a visited map.
 */
#include "engine/plates/film_components.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/byte_words.h"
#include "engine/core/grow_array.h"
#include "engine/core/kernels.h"
#include "engine/core/parallel.h"
#include "engine/core/run_union.h"

namespace {

// 128 is a byte's top bit, which is why row_runs can test eight pixels at once by masking a word
// with kHigh; another threshold would need different word tests there.
constexpr uint8_t kInked = 128;

inline bool inked(const uint8_t* p, size_t i) { return p[i] >= kInked; }

// The 8 neighbours of (x, y) inside rows [y_lo, y_hi) and columns [0, w).
template <typename Visit>
inline void each_neighbour(int32_t x, int32_t y, int32_t w, int32_t y_lo, int32_t y_hi, Visit&& visit) {
    const int32_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < w ? x + 1 : x;
    const int32_t ya = y > y_lo ? y - 1 : y, yb = y + 1 < y_hi ? y + 1 : y;
    for (int32_t yy = ya; yy <= yb; ++yy)
        for (int32_t xx = x0; xx <= x1; ++xx)
            if (xx != x || yy != y) visit(xx, yy);
}

// Expects a box that starts inverted (min at w or h, max at -1), so that the first pixel sets all
// four sides.
inline void grow_box(FilmComponent& c, int32_t x, int32_t y) {
    ++c.size;
    c.min_x = std::min(c.min_x, x);
    c.max_x = std::max(c.max_x, x);
    c.min_y = std::min(c.min_y, y);
    c.max_y = std::max(c.max_y, y);
}

// A run of inked pixels of one row: columns x0..x1 (inclusive).
struct Run {
    int32_t x0, x1, y;
};

// The runs of row y, appended.
void row_runs(const uint8_t* row, int32_t w, int32_t y, GrowArray<Run>& out) {
    // Runs leave in rising column order with at least one empty pixel between them, as join_rows
    // needs. With columns 3..12 inked and w = 20, single bytes take x to 3, one word takes it to
    // 11, single bytes to 13, and the run is 3..12.
    int32_t x = 0;
    while (x < w) {
        // Skip empty bytes, eight at a time where possible.
        while (x + 8 <= w && (byte_word::load(row + x) & byte_word::kHigh) == 0) x += 8;
        while (x < w && row[x] < kInked) ++x;
        if (x >= w) break;
        const int32_t x0 = x;
        while (x + 8 <= w && (byte_word::load(row + x) & byte_word::kHigh) == byte_word::kHigh) x += 8;
        while (x < w && row[x] >= kInked) ++x;
        grow_push(out, Run{.x0 = x0, .x1 = x - 1, .y = y});
    }
}

// Joins the runs [pa, pb) of one row with the runs [ca, cb) of the next
// wherever they touch 8-connectedly (columns overlapping within one).
void join_rows(const Run* runs, int32_t* parent, int32_t pa, int32_t pb, int32_t ca, int32_t cb) {
    int32_t i = pa, j = ca;
    while (i < pb && j < cb) {
        const Run &p = runs[i], &c = runs[j];
        // The + 1 admits diagonal contact: a run ending at column 4 touches one starting at 5, but
        // not one starting at 6.
        if (p.x1 + 1 < c.x0) {
            ++i;
        } else if (c.x1 + 1 < p.x0) {
            ++j;
        } else {
            run_unite(parent, i, j);
            // The run that ends first can touch nothing further on, while the other may still
            // reach the next run. On equal ends either may advance, as the next run in each row
            // starts at least two columns later.
            if (p.x1 < c.x1)
                ++i;
            else
                ++j;
        }
    }
}

// One band's runs with their row starts (rows + 1 entries) and union-find
// parents (band-local indices).
struct Band {
    int32_t y0, y1;
    GrowArray<Run> runs;
    GrowArray<int32_t> row_start;
    GrowArray<int32_t> parent;
};

void label_band(const uint8_t* plate, int32_t w, Band& b) {
    grow_resize(b.row_start, b.y1 - b.y0 + 1);
    for (int32_t y = b.y0; y < b.y1; ++y) {
        b.row_start.data[y - b.y0] = b.runs.len;
        row_runs(plate + static_cast<size_t>(y) * w, w, y, b.runs);
    }
    b.row_start.data[b.y1 - b.y0] = b.runs.len;
    grow_resize(b.parent, b.runs.len);
    for (int32_t i = 0; i < b.runs.len; ++i) b.parent.data[i] = i;
    for (int32_t r = 1; r < b.y1 - b.y0; ++r)
        join_rows(b.runs.data, b.parent.data, b.row_start.data[r - 1], b.row_start.data[r],
                  b.row_start.data[r], b.row_start.data[r + 1]);
}

}  // namespace

void clear_small_components_banded(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                                   void* ctx, int32_t band_rows) {
    if (!plate || w <= 0 || h <= 0 || max_size < 1 || !test) return;
    band_rows = std::max(1, std::min(band_rows, h));
    // Rounds up, so every band has at least one row: h = 100 with band_rows = 16 gives 7 bands,
    // the last holding rows 96..99.
    const int32_t nb = (h + band_rows - 1) / band_rows;
    // No constructor runs on these bands; the zeroed bytes serve as their empty arrays, to which
    // label_band appends.
    Band* bands = static_cast<Band*>(checked_calloc(static_cast<size_t>(nb), sizeof(Band)));
    for (int32_t b = 0; b < nb; ++b)
        bands[b].y0 = b * band_rows, bands[b].y1 = std::min(h, (b + 1) * band_rows);
    // Runs and their band-local unions, band by band in parallel.
    parallel_for_each(nb, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) label_band(plate, w, bands[i]);
    });
    // One global index space: band b's runs start at offset[b].
    GrowArray<int32_t> offset = grow_zeroed<int32_t>(nb + 1);
    // Bands with 5, 0 and 3 runs get offsets 0, 5, 5 and a total of 8.
    for (int32_t b = 0; b < nb; ++b) offset.data[b + 1] = offset.data[b] + bands[b].runs.len;
    const int32_t total = offset.data[nb];
    GrowArray<Run> runs = grow_zeroed<Run>(total);
    GrowArray<int32_t> parent = grow_zeroed<int32_t>(total);
    parallel_for_each(nb, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) {
            const int32_t o = offset.data[i];
            for (int32_t k = 0; k < bands[i].runs.len; ++k) {
                runs.data[o + k] = bands[i].runs.data[k];
                // Parents move by the same offset as their runs, so each band's trees stay intact
                // and no two bands' trees meet yet.
                parent.data[o + k] = bands[i].parent.data[k] + o;
            }
        }
    });
    // The rows on either side of each band edge.
    for (int32_t b = 0; b + 1 < nb; ++b) {
        // This loop is serial because a component may cross several edges, so unions at different
        // edges can change the same tree.
        const Band &u = bands[b], &d = bands[b + 1];
        const int32_t last = u.y1 - u.y0 - 1;
        join_rows(runs.data, parent.data, offset.data[b] + u.row_start.data[last],
                  offset.data[b] + u.row_start.data[last + 1], offset.data[b + 1] + d.row_start.data[0],
                  offset.data[b + 1] + d.row_start.data[1]);
    }
    for (int32_t b = 0; b < nb; ++b) {
        grow_free(bands[b].runs);
        grow_free(bands[b].row_start);
        grow_free(bands[b].parent);
    }
    std::free(bands);
    // Roots, then each component's size and box on its root.
    GrowArray<FilmComponent> comp = grow_zeroed<FilmComponent>(total);
    for (int32_t i = 0; i < total; ++i) {
        const int32_t r = run_find_root(parent.data, i);
        // Storing the root flattens the trees: the parallel passes below find it in one read, and
        // a root is a run that is its own parent.
        parent.data[i] = r;
        FilmComponent& c = comp.data[r];
        const Run& run = runs.data[i];
        // A run has at least one pixel, so size 0 marks the root's first run. Without this the
        // zeroed box would hold min_x and min_y at 0.
        if (c.size == 0) c.min_x = run.x0, c.max_x = run.x1, c.min_y = run.y, c.max_y = run.y;
        c.size += run.x1 - run.x0 + 1;
        c.min_x = std::min(c.min_x, run.x0);
        c.max_x = std::max(c.max_x, run.x1);
        c.min_y = std::min(c.min_y, run.y);
        c.max_y = std::max(c.max_y, run.y);
    }
    // Decisions on the unchanged plate (roots only), then the clearing.
    GrowArray<uint8_t> clear = grow_zeroed<uint8_t>(total);
    // The callback can run on several workers at once and in no fixed order, so ctx must bear
    // concurrent use.
    parallel_for_each(total, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i)
            if (parent.data[i] == i && comp.data[i].size <= max_size)
                clear.data[i] = test(ctx, comp.data[i]) ? 1 : 0;
    });
    // A separate pass, because a run's root may lie in another worker's range and its decision
    // must be there already. Runs never overlap, so neither do the writes.
    parallel_for_each(total, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i)
            if (clear.data[parent.data[i]]) {
                const Run& run = runs.data[i];
                std::memset(plate + static_cast<size_t>(run.y) * w + run.x0, 0,
                            static_cast<size_t>(run.x1 - run.x0 + 1));
            }
    });
    grow_free(clear);
    grow_free(comp);
    grow_free(parent);
    grow_free(runs);
    grow_free(offset);
}

void clear_small_components(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                            void* ctx) {
    // About eight bands per thread, at least 16 rows each.
    const int32_t bands = parallel_thread_count() * 8;
    // With 4 threads, h = 1000 gives 32 rows per band; h = 200 would give 7, so the floor raises
    // it to 16 and 13 bands result.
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
        FilmComponent c{.size = 0, .min_x = w, .max_x = -1, .min_y = h, .max_y = -1};
        pixels.len = 0;
        // Marked when pushed, not when popped; otherwise several neighbours could push one pixel
        // and it would be counted more than once.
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
        // Clearing at once cannot change a later component: every inked neighbour of these pixels
        // already belongs to this one.
        if (c.size <= max_size && test(ctx, c))
            for (int32_t k = 0; k < pixels.len; ++k) plate[pixels.data[k]] = 0;
    }
    grow_free(stack);
    grow_free(pixels);
    std::free(visited);
}
