// The film-resolution ink-index render of the index path: every film pixel
// gets at most one ink, from the four image pixels around its centre.
//
// Per film pixel the first rule that holds decides:
// - on a dark shirt, film pixels under line art (alpha >= 128) get no ink;
// - fewer than half of the footprint's weight on inked samples: no ink;
// - partner blending: the pixel's label entry and its darker or lighter
//   partner, dithered by the shared halftone dot at the blend level;
// - in flat areas (mean flat weight above 0.97) the weighted vote of the
//   neighbours' nearest entries;
// - else a 16-slot dither pattern of the pixel's colour over all entries
//   (shirt included), its entries sorted dark to light, read at the dot's
//   rank, so the darkest entries sit at the cell centres.
// The film index map holds ink positions (0..n - 1) or 255: the render writes
// every pixel of its rows, 255 where no rule inks it.
//
// hires_index_worker is a ParallelBody over film rows. Each call keeps its
// own colour cache and pattern store; rows are written by one call each and
// every input is read only, so the map does not depend on the split.
#pragma once

#include <cstdint>

#include "engine/core/settings.h"
#include "engine/plates/ink_assign.h"
#include "engine/plates/screen_renderer.h"

constexpr int32_t kHiresColourBins = 1 << 18;  // 64 x 64 x 64 colour bins

struct HiresIndexCtx {
    int32_t W2, H2, F, W, H;
    uint8_t dark_shirt;
    const uint8_t* film_line_alpha;  // W2 x H2, or null
    const int32_t* sample_index;     // spread sample index map, W x H
    const uint8_t* inked;            // per sample
    const uint8_t* background;       // W x H, or null
    const float* flat_weight;        // W x H, 0..1
    // Labels (null when partner blending is off): per pixel, and per label
    // its entry, no-blend flag and darker and lighter partners (-1 none).
    const int32_t* label_map;
    const uint8_t* label_entry;
    const uint8_t* label_no_blend;
    const int32_t* label_darker;
    const int32_t* label_lighter;
    const uint8_t* skin;     // W x H, or null
    const uint8_t* S;        // smoothed RGB, W x H
    const uint8_t* rgba;     // the artwork (alpha)
    const uint8_t* nearest;  // W x H, 255 for none
    const EntryColours* entries;
    const float* byte_threshold;     // 256: coverage_to_threshold(b / 255)
    const DotThresholdTable* table;  // the run's dot threshold table
    const ScreenGeometry* geometry;
    const EngineSettings* settings;  // hires_partner_flag, hires_snap, nearest_entry_limit, ...
    // Per image pixel, made by hires_pixel_tables from the fields above:
    // 1 where the pixel's sample is inked and it is not background, and the
    // luminance of its composite colour.
    const uint8_t* valid;
    const double* luminance;
    // Optional, shared by the calls of one render: a pattern per colour bin
    // (kHiresColourBins x 16 entries) and its state per bin (0 none, 1 being
    // written, 2 ready), all zero at first. A pattern depends on its bin
    // alone, so sharing changes no byte of the map; without them each call
    // builds every pattern it needs.
    uint8_t* shared_patterns;
    uint8_t* shared_state;
    uint8_t* index_map;  // W2 x H2
};

// Fills the per-pixel tables `valid` (W x H bytes) and `luminance` (W x H
// doubles) of a context; on parallel_for over image rows.
void hires_pixel_tables(const HiresIndexCtx* ctx, uint8_t* valid, double* luminance);

// screen_dot(fu, fv) for fu, fv in [0, 1] within kHiresDotSlack, without
// library calls. The render decides by it where the dot is farther than
// the slack from every threshold it is compared with, and by screen_dot
// elsewhere, so the map is the same as with screen_dot alone.
constexpr double kHiresDotSlack = 1e-12;
double hires_dot_estimate(double fu, double fv);

// The first index i in 0..1023 of the dot threshold table (thresholds
// falling from +inf at 0) whose threshold is <= s; 1024 when none.
int32_t hires_dot_rank(const DotThresholdTable& t, double s);

void hires_index_worker(void* ctx, int32_t begin, int32_t end);
void render_hires_index_rows(const HiresIndexCtx* ctx, int32_t first_row, int32_t end_row);
