/*
 * Splits a byte image into connected regions of equal value, working on horizontal runs instead of
 * single pixels. label_value_runs stores the runs row by row, joins touching ones through a
 * union-find and numbers the resulting regions; value_region_map then paints those numbers back
 * onto pixels. Runs touch only through a shared column, so diagonal neighbours stay apart.
 */
#include "engine/core/value_regions.h"

#include <algorithm>

#include "engine/core/parallel.h"
#include "engine/core/run_union.h"

namespace {

// Unites each run of row y with the runs of equal value on row y - 1 that
// share a column with it. `parent` is the runs' union-find.
void unite_with_row_above(const ValueRuns& R, int32_t* parent, int32_t y) {
    // Both rows are sorted by column, so one merge walk finds every overlap: the run that ends
    // first can meet nothing further and is passed. Ends are exclusive: 0–3 and 3–5 do not
    // overlap.
    int32_t i = R.first.data[y], j = R.first.data[y - 1];
    const int32_t ie = R.first.data[y + 1], je = R.first.data[y];
    while (i < ie && j < je) {
        if (R.x0.data[i] < R.x1.data[j] && R.x0.data[j] < R.x1.data[i] && R.value.data[i] == R.value.data[j])
            run_unite(parent, i, j);
        if (R.x1.data[i] < R.x1.data[j])
            ++i;
        else
            ++j;
    }
}

}  // namespace

void label_value_runs(const uint8_t* values, int32_t w, int32_t h, int32_t none, ValueRuns& R) {
    free_value_runs(R);
    R.w = w, R.h = h;
    R.first = grow_zeroed<int32_t>(h + 1);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const uint8_t* row = values + static_cast<size_t>(y) * w;
            int32_t n = 0;
            // Counts run starts, which must match the runs filled in below. With none = 0, the row
            // 5 5 0 5 counts 2.
            for (int32_t x = 0; x < w; ++x) n += row[x] != none && (x == 0 || row[x - 1] != row[x]);
            R.first.data[y + 1] = n;
        }
    });
    // Turns counts into start indices: rows with 2, 0 and 3 runs give first = 0, 2, 2, 5. Each
    // band can then fill its own slots without locking.
    for (int32_t y = 0; y < h; ++y) R.first.data[y + 1] += R.first.data[y];
    const int32_t runs = R.first.data[h];
    R.x0 = grow_unfilled<int32_t>(runs);
    R.x1 = grow_unfilled<int32_t>(runs);
    R.value = grow_unfilled<uint8_t>(runs);
    GrowArray<int32_t> parent = grow_unfilled<int32_t>(runs);
    GrowArray<uint8_t> joined = byte_array_zeroed(h);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const uint8_t* row = values + static_cast<size_t>(y) * w;
            int32_t r = R.first.data[y];
            for (int32_t x = 0; x < w;) {
                const uint8_t v = row[x];
                int32_t end = x + 1;
                while (end < w && row[end] == v) ++end;
                if (v != none) {
                    R.x0.data[r] = x, R.x1.data[r] = end, R.value.data[r] = v, parent.data[r] = r;
                    ++r;
                }
                x = end;
            }
            // The row above a band's first row belongs to another band and may not be filled yet,
            // so that join waits for the serial loop below.
            if (y > b) {
                unite_with_row_above(R, parent.data, y);
                joined.data[y] = 1;
            }
        }
    });
    for (int32_t y = 1; y < h; ++y)
        if (!joined.data[y]) unite_with_row_above(R, parent.data, y);
    grow_free(joined);

    // Parents are below their children: one pass in run order flattens every
    // run onto its root and numbers the roots.
    R.region = grow_unfilled<int32_t>(runs);
    // Since p < r, p already points at its root: parents 0, 0, 1 become 0, 0, 0. A root is its
    // region's lowest run, so the numbering does not depend on how the rows were split into bands.
    for (int32_t r = 0; r < runs; ++r) {
        const int32_t p = parent.data[r];
        if (p == r) {
            R.region.data[r] = R.head.len;
            grow_push(R.head, r);
        } else {
            parent.data[r] = parent.data[p];
            R.region.data[r] = R.region.data[parent.data[r]];
        }
    }
    grow_free(parent);
}

void free_value_runs(ValueRuns& R) {
    grow_free(R.first);
    grow_free(R.x0);
    grow_free(R.x1);
    grow_free(R.value);
    grow_free(R.region);
    grow_free(R.head);
}

// map needs room for w × h entries; pixels outside every run get -1.
void value_region_map(const ValueRuns& R, int32_t* map) {
    parallel_for_each(R.h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            int32_t* row = map + static_cast<size_t>(y) * R.w;
            int32_t x = 0;
            for (int32_t r = R.first.data[y]; r < R.first.data[y + 1]; ++r) {
                for (; x < R.x0.data[r]; ++x) row[x] = -1;
                for (; x < R.x1.data[r]; ++x) row[x] = R.region.data[r];
            }
            for (; x < R.w; ++x) row[x] = -1;
        }
    });
}
