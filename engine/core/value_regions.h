// 4-connected regions of equal value in a byte plane, labelled by runs on
// parallel_for.
//
// Pixels of the value `none` belong to no region (kEveryValue: every pixel
// belongs to one). Each row is cut into runs
// [x0, x1) of one value; runs of neighbouring rows with the same value that
// share a column are joined. Each band of rows a worker gets finds and joins
// its own runs; the rows where two bands meet are joined after, on the
// calling thread. A join links the higher root to the lower, so a region's
// root is its first run in row-major order, and the regions are numbered in
// the order of their first pixels: the numbers do not depend on the thread
// count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/parallel.h"

struct ValueRuns {
    int32_t w, h;
    GrowArray<int32_t> first;   // h + 1 entries: row y holds runs [first[y], first[y + 1])
    GrowArray<int32_t> x0, x1;  // per run, row-major
    GrowArray<uint8_t> value;   // per run
    GrowArray<int32_t> region;  // per run: its region's number
    GrowArray<int32_t> head;    // per region: its first run
};

// A `none` that no byte equals.
constexpr int32_t kEveryValue = -1;

// Labels `values` (w x h, w and h >= 1); `out` is replaced. `none` is a byte
// value or kEveryValue.
void label_value_runs(const uint8_t* values, int32_t w, int32_t h, int32_t none, ValueRuns& out);
void free_value_runs(ValueRuns& r);

// Each pixel's region number, -1 for `none` (w x h int32), rows on
// parallel_for.
void value_region_map(const ValueRuns& r, int32_t* map);

// Calls f(y, r) for every run r of every row y, rows on parallel_for (each
// row's runs in order on one worker).
template <typename F>
void for_each_row_run(const ValueRuns& R, F&& f) {
    parallel_for_each(R.h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y)
            for (int32_t r = R.first.data[y]; r < R.first.data[y + 1]; ++r) f(y, r);
    });
}
