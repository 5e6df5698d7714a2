// 4-connected components of a byte mask, labelled by runs on parallel_for.
//
// A pixel is set when its byte is at least `min_value` (1..255). The set
// pixels of each row are cut into runs [x0, x1); runs of neighbouring rows
// that share a column are joined. Bands of rows find their runs and join
// them on parallel_for, each band writing only its own runs; the rows where
// two bands meet are joined after, on the calling thread. Every join links
// the higher root to the lower one, so each component ends with its first
// run in row-major order as its root, whatever the band height or the
// thread count: the labels, and everything derived from them, are the same
// at any thread count.
//
// The clean-ups built on it decide from the components of the unchanged
// mask and clear last, so they give the same bytes as a raster-order flood
// fill that clears each component as soon as it is found.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"

struct MaskRun {
    int32_t x0, x1;  // columns [x0, x1) of one row
};

struct ComponentRuns {
    int32_t w, h;
    GrowArray<MaskRun> runs;       // row-major
    GrowArray<int32_t> row_start;  // h + 1 entries: row y holds runs [row_start[y], row_start[y + 1])
    GrowArray<int32_t> root;       // per run: the first run of its component
    GrowArray<uint8_t> run_max;    // per run, when asked for: its largest byte
};

// Per component, kept at its root's index (other entries are unused).
struct RunComponent {
    int64_t size;
    int32_t min_x, max_x, min_y, max_y;
    uint8_t max_value;
};

// Labels the mask (w, h valid as in kernels.h). with_max also records each
// run's largest byte. band_rows <= 0 picks the band height itself.
void label_component_runs(const uint8_t* mask, int32_t w, int32_t h, uint8_t min_value, uint8_t with_max,
                          ComponentRuns& out, int32_t band_rows = 0);

void free_component_runs(ComponentRuns& c);

// Size, box and (when recorded) largest byte of every component.
void component_summaries(const ComponentRuns& c, GrowArray<RunComponent>& out);

// Zeroes every run whose root has clear[root] != 0, rows on parallel_for.
void clear_marked_components(uint8_t* mask, const ComponentRuns& c, const uint8_t* clear);

// Labels, summarises, asks drop(component) at each root and clears the
// dropped components.
template <typename Drop>
void drop_components(uint8_t* mask, int32_t w, int32_t h, uint8_t min_value, uint8_t with_max, Drop&& drop,
                     int32_t band_rows = 0) {
    ComponentRuns c{};
    label_component_runs(mask, w, h, min_value, with_max, c, band_rows);
    GrowArray<RunComponent> s{};
    component_summaries(c, s);
    GrowArray<uint8_t> clear = byte_array_zeroed(c.runs.len);
    bool any = false;
    for (int32_t i = 0; i < c.runs.len; ++i)
        if (c.root.data[i] == i && drop(static_cast<const RunComponent&>(s.data[i])))
            clear.data[i] = 1, any = true;
    if (any) clear_marked_components(mask, c, clear.data);
    grow_free(clear);
    grow_free(s);
    free_component_runs(c);
}
