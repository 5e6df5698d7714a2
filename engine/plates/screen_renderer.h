// The halftone screen: one square grid of cells rotated by the screen angle
// for every plate of a job, one round cosine dot per cell whose size follows
// the cell's coverage, rendered binary at film resolution.
//
// Screen coordinates of an image point (x right, y down, image pixels):
// u = (x cos + y sin) / cell, v = (y cos - x sin) / cell; its cell is
// (floor u, floor v), index (floor u - first_u) * count_v + (floor v - first_v).
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"

struct ScreenGeometry {
    double cell;  // screen period in image pixels (image DPI / LPI)
    double cos;   // cosine and sine of the screen angle
    double sin;
    double inv_cell;  // 1 / cell
    int32_t first_u;  // first cell of the grid along u and v
    int32_t first_v;
    int32_t count_u;  // cells along u and v
    int32_t count_v;
};

// 1025 thresholds: entry j inks the share j / 1024 of a cell's area. Entry 0
// is +inf (nothing), entry 1024 -inf (everything); 1..1023 fall from near 1
// to near -1.
using DotThresholdTable = GrowArray<float>;

// The cosine dot at fractional screen coordinates (each in [0, 1)):
// (cos 2pi(fu - 0.5) + cos 2pi(fv - 0.5)) / 2, 1 at the cell centre and -1
// at its corners. A point is inked where the dot is >= the cell threshold.
double screen_dot(double fu, double fv);

// Fills the geometry for a w x h image: the grid spans the four corners'
// cells with a margin of two cells on each side. False when cell is not a
// positive finite number, a size is not positive or the grid would not fit
// an int32 cell count.
bool make_screen_geometry(double cell, double angle_deg, int32_t w, int32_t h, ScreenGeometry* g);

// Samples the dot on a 256 x 256 grid, sorts the samples and picks the
// 1025 entries (replaces the table's contents).
void build_dot_threshold_table(DotThresholdTable& table);

// The process-wide table, built on first use under a once-guard.
const DotThresholdTable& screen_threshold_table();

// The threshold of one cell: coverage clamped to 0..1, the minimum-dot rule
// (settings min_dot) and the inverted dot-gain model (settings dot_gain),
// then -inf from 0.92 (solid), +inf up to 0.0015 (empty), else the table
// entry at round(c * 1024).
// The film dot of a requested coverage: clamped to 0..1, then (between
// 0.0015 and 1) the minimum-dot rule and the inverted dot-gain model.
double film_dot_coverage(double coverage, const EngineSettings* settings);

float coverage_to_threshold(double coverage, const EngineSettings* settings, const DotThresholdTable& table);

// Renders one binary plate of (s W) x (s H) bytes (0 or 255), s = max(1, F),
// into `plate` (resized). `cells` holds cell_count = count_u * count_v
// coverages laid out as the geometry's grid; `mask`, when not null, is one
// byte per image pixel, and the plate is 0 wherever it is 0. False, with
// `plate` empty, when sizes are not positive, the film size does not fit,
// the cell count does not match the grid or the grid does not cover the
// image.
bool render_screen_plate(const EngineSettings* settings, int32_t W, int32_t H, const float* cells,
                         int32_t cell_count, const ScreenGeometry& g, const uint8_t* mask, int32_t F,
                         GrowArray<uint8_t>& plate);

// The n plates of n cell grids (grid i at cells + i cell_count) on the same
// screen, in one pass: each sample's cell and dot are worked out once for
// all of them. Every plate holds the bytes render_screen_plate gives for its
// grid; false, with every plate empty, where that would be false or n < 1.
bool render_screen_plates(const EngineSettings* settings, int32_t W, int32_t H, const float* cells,
                          int32_t cell_count, int32_t n, const ScreenGeometry& g, const uint8_t* mask,
                          int32_t F, GrowArray<uint8_t>* plates);
