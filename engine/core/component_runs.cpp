/*
 * Labels the connected regions of a byte mask as horizontal runs, then measures or erases them
 * from those runs. Labelling scans the mask twice: one pass counts the runs of each row so that
 * the arrays can be sized once, the next fills every run's fixed slot and links it to overlapping
 * runs above. Summaries and clearing then work from the row offsets and roots alone, without
 * searching the mask again. They therefore need a finished labelling, and clearing needs a mask of
 * the same width.
 */
#include "engine/core/component_runs.h"

#include <algorithm>
#include <cstring>

#include "engine/core/byte_words.h"
#include "engine/core/parallel.h"
#include "engine/core/plane_index.h"
#include "engine/core/raster_size.h"
#include "engine/core/run_union.h"

namespace {

using plane::at;

using byte_word::kHigh;
using byte_word::load;

// Calls emit(x0, x1) for every run of bytes >= mv in the row, left to right.
// Thresholds 128 and 1 skip eight bytes at a time where the word decides.
template <typename Emit>
void scan_row(const uint8_t* row, int32_t w, uint8_t mv, Emit&& emit) {
    int32_t x = 0;
    while (x < w) {
        // A word is skipped only if all eight bytes are below mv; the byte loop after it finds the
        // exact start and handles a row end of fewer than eight bytes.
        if (mv == 128)
            while (x + 8 <= w && (load(row + x) & kHigh) == 0) x += 8;
        else if (mv == 1)
            while (x + 8 <= w && load(row + x) == 0) x += 8;
        while (x < w && row[x] < mv) ++x;
        if (x >= w) break;
        const int32_t start = x;
        if (mv == 128) {
            while (x + 8 <= w && (load(row + x) & kHigh) == kHigh) x += 8;
        } else if (mv == 1) {
            while (x + 8 <= w && !byte_word::has_zero(load(row + x))) x += 8;
        }
        while (x < w && row[x] >= mv) ++x;
        emit(start, x);
    }
}

// Joins the runs of row y to the runs of row y - 1 that share a column.
void join_rows(ComponentRuns& c, int32_t y) {
    // Walks both sorted rows together, at a cost linear in their runs. The strict comparisons keep
    // diagonal contact apart: [2, 5) and [5, 7) share no column, since 5 < 5 fails. The run ending
    // first can meet nothing further, so it is the one passed.
    const MaskRun* r = c.runs.data;
    int32_t* parent = c.root.data;
    int32_t i = c.row_start.data[y - 1], j = c.row_start.data[y];
    const int32_t i_end = c.row_start.data[y], j_end = c.row_start.data[y + 1];
    while (i < i_end && j < j_end) {
        if (r[i].x0 < r[j].x1 && r[j].x0 < r[i].x1) run_unite(parent, i, j);
        if (r[i].x1 < r[j].x1)
            ++i;
        else if (r[j].x1 < r[i].x1)
            ++j;
        else
            ++i, ++j;
    }
}

}  // namespace

void label_component_runs(const uint8_t* mask, int32_t w, int32_t h, uint8_t min_value, uint8_t with_max,
                          ComponentRuns& out, int32_t band_rows) {
    free_component_runs(out);
    if (!raster_pixel_count(w, h)) return;
    // A threshold of 0 would make every pixel set, so it counts as 1.
    const uint8_t mv = std::max<uint8_t>(min_value, 1);
    out.w = w;
    out.h = h;
    grow_resize(out.row_start, h + 1);
    int32_t* start = out.row_start.data;
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            int32_t n = 0;
            scan_row(mask + at(y, w), w, mv, [&](int32_t, int32_t) { ++n; });
            start[y + 1] = n;
        }
    });
    // Turns counts into offsets: rows with 2, 0 and 3 runs give 0, 2, 2, 5.
    for (int32_t y = 0; y < h; ++y) start[y + 1] += start[y];
    const int32_t total = start[h];
    grow_reserve(out.runs, total);
    grow_reserve(out.root, total);
    out.runs.len = out.root.len = total;
    if (with_max) {
        grow_reserve(out.run_max, total);
        out.run_max.len = total;
    }
    // At least 8 rows a band: h = 1000 gives 8, h = 4096 gives 16.
    const int32_t B = band_rows > 0 ? band_rows : std::max(8, (h + 255) / 256);
    const int32_t bands = (h + B - 1) / B;
    parallel_for_each(bands, [&](int32_t b, int32_t e) {
        for (int32_t band = b; band < e; ++band) {
            const int32_t y0 = band * B, y1 = std::min(h, y0 + B);
            for (int32_t y = y0; y < y1; ++y) {
                const uint8_t* row = mask + at(y, w);
                int32_t i = start[y];
                scan_row(row, w, mv, [&](int32_t x0, int32_t x1) {
                    out.runs.data[i] = MaskRun{.x0 = x0, .x1 = x1};
                    out.root.data[i] = i;
                    if (with_max) out.run_max.data[i] = *std::max_element(row + x0, row + x1);
                    ++i;
                });
                // A band's first row is left out, because the row above belongs to another band
                // that may still be unwritten.
                if (y > y0) join_rows(out, y);
            }
        }
    });
    for (int32_t band = 1; band < bands; ++band) join_rows(out, band * B);
    int32_t* root = out.root.data;
    // One ascending pass is enough: parents have lower indices, so root[i]'s own entry is already
    // final. Parents 0, 0, 1 become 0, 0, 0.
    for (int32_t i = 0; i < total; ++i) root[i] = root[root[i]];
}

void free_component_runs(ComponentRuns& c) {
    grow_free(c.runs);
    grow_free(c.row_start);
    grow_free(c.root);
    grow_free(c.run_max);
    c.w = c.h = 0;
}

void component_summaries(const ComponentRuns& c, GrowArray<RunComponent>& out) {
    grow_reserve(out, c.runs.len);
    out.len = c.runs.len;
    if (!c.runs.len) return;
    for (int32_t y = 0; y < c.h; ++y)
        for (int32_t i = c.row_start.data[y]; i < c.row_start.data[y + 1]; ++i) {
            const MaskRun& r = c.runs.data[i];
            const uint8_t m = c.run_max.len ? c.run_max.data[i] : 0;
            RunComponent& s = out.data[c.root.data[i]];
            if (c.root.data[i] == i) {  // a component's first run comes first
                // Runs [2, 5) on row 0 and [1, 3) on row 1 end as size 5, columns 1 to 4, rows 0
                // to 1.
                s = RunComponent{.size = r.x1 - r.x0,
                                 .min_x = r.x0,
                                 .max_x = r.x1 - 1,
                                 .min_y = y,
                                 .max_y = y,
                                 .max_value = m};
                continue;
            }
            s.size += r.x1 - r.x0;
            s.min_x = std::min(s.min_x, r.x0);
            s.max_x = std::max(s.max_x, r.x1 - 1);
            // Rows are visited in ascending order, so the latest is the largest and min_y never
            // changes.
            s.max_y = y;
            s.max_value = std::max(s.max_value, m);
        }
}

void clear_marked_components(uint8_t* mask, const ComponentRuns& c, const uint8_t* clear) {
    if (!c.runs.len) return;
    // Rows touch separate bytes, so they can be cleared in parallel.
    parallel_for_each(c.h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y)
            for (int32_t i = c.row_start.data[y]; i < c.row_start.data[y + 1]; ++i)
                if (clear[c.root.data[i]]) {
                    const MaskRun& r = c.runs.data[i];
                    std::memset(mask + at(y, c.w) + r.x0, 0, static_cast<size_t>(r.x1 - r.x0));
                }
    });
}
