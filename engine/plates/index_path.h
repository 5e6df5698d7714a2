// The index path of the plate builder: every film pixel gets at most one
// ink, from one film-resolution ink-index map, and all plates are cut from
// that map.
//
// Road: the per-pixel coverage (pixel_coverage.h); on a light shirt the
// samples spread up to two steps into the line art; labels of equal assigned
// entry with their blend partners; the film render (hires_index.h); on a
// light shirt the darkest near-neutral ink takes the line art (and
// line_art_taken, when given, becomes 1); the dark-shirt gap fill opens the
// shirt; isolated pixels and small regions merge into their surroundings;
// then each ink's plate is its own film pixels plus a spread of F dilation
// steps under the inks that follow it in the list.
//
// Pixels under line art (film line-art alpha >= 128) keep what the line-art
// rules gave them through the clean-up passes: the absorbing ink on a light
// shirt, no ink on a dark one.
//
// Everything is allocated per call and freed before it returns. The heavy
// passes run on parallel_for; the serial orders that bear on the bytes
// (spreading, labels, the small-region merge) are kept, so the plates do not
// depend on the thread count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/value_regions.h"
#include "engine/plates/pixel_coverage.h"
#include "engine/plates/plate_builder.h"
#include "engine/plates/screen_renderer.h"
#include "engine/plates/separation.h"

struct IndexPathInput {
    PixelCoverageInput coverage;  // settings, artwork, line art, masks, palette and inks
    uint8_t* line_art_taken;      // out, or null: set to 1 when an ink plate took the line art
    IndexPathTiming* timing;      // receives the stage times; may be null
    int32_t F, W2, H2;            // film factor (>= 1) and film size F w x F h
    ScreenGeometry geometry;
    const uint8_t* gap_fill;  // 0/1 per image pixel, or null
    PlateCallback callback;
    void* user;
};

// Makes and hands over the n plates in list order. False when the inputs do
// not fit (no plate is emitted then).
bool run_index_path(const IndexPathInput& in);

// The same from the plate builder's set-up (its settings, image DPI and
// palette lightness); `line_art_taken` as in IndexPathInput.
bool run_index_path(const PlateBuilderSetup& s, uint8_t* line_art_taken);

// Pieces of the road, for tests.

// The sample index map spread into line-art pixels up to two steps from a
// sampled pixel (4-neighbours, row-major seeds, order left, right, up, down).
void spread_samples(const int32_t* sample_index, const uint8_t* line_art, int32_t w, int32_t h,
                    int32_t* spread);

// The 4-connected regions of equal value of `assignment` (255: none) as
// labels numbered in the order of their first pixel (row-major): `map`
// (replaced) gets each pixel's label or -1, `list` (emptied first) one
// record per label with its entry and pixel count, partners -1. With
// `keep_runs` the runs the labels were made from are handed over there.
void label_regions(const uint8_t* assignment, int32_t w, int32_t h, GrowArray<int32_t>& map,
                   GrowArray<InkLabel>& list, ValueRuns* keep_runs = nullptr);

// Adds the labels' boundary counts: for every pair of right or lower
// neighbours of different labels with a labelled first pixel, one edge to
// the first pixel's label and, when the second is labelled, one to its;
// a miss to the first when the second has no label, else to both when the
// first pixel's step_miss bit for the pair is set (bit 0 right, bit 1 down).
void label_boundary_counts(const int32_t* map, const uint8_t* step_miss, const ValueRuns& runs,
                           GrowArray<InkLabel>& list);

// The sampled pixels of every label: its k-th pixel in row-major order for
// k = 0, stride, 2 stride ... goes to pixels[sample_first + k / stride] while
// k / stride < sample_count (stride per label).
void label_sample_pixels(const ValueRuns& runs, const InkLabel* list, const int32_t* stride, int32_t* pixels);

// Merges every 4-connected region of at most `limit` film pixels into the
// most frequent other index around it (lowest on ties, 255 a candidate),
// regions in the order of their first pixel, each on the current map. A
// region touching the gap mask stays; on a dark shirt (film_line_alpha given)
// a region under line art changes only to 255.
void merge_small_regions(uint8_t* map, int32_t W2, int32_t H2, int32_t limit, const uint8_t* gap_mask,
                         const uint8_t* dark_line_alpha);

// The index map's plate of ink k into `plate` (W2 x H2 bytes, 0/255): the
// pixels of k, and those within F dilation steps of them that carry a later
// ink.
void index_plate(const uint8_t* map, int32_t W2, int32_t H2, int32_t k, int32_t F, uint8_t* plate);

// All n plates of the map at once: per film pixel bit k is set when the
// pixel is on ink k's plate (as index_plate). For n <= 8 inks and a map of
// ink positions 0..n - 1 and 255 only; false otherwise (nothing written).
bool index_plate_bits(const uint8_t* map, int32_t W2, int32_t H2, int32_t n, int32_t F, uint8_t* bits);
