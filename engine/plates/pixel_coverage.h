// Per-pixel ink coverage of the index path: for every image pixel that needs
// one, a sample holding the coverage byte of every ink plate there.
//
// Opaque pixels are solved on an edge-preserving smoothed copy S of the
// artwork as the cheapest mix of up to three entries (the shirt counts), once
// per quantised colour (6 bits a channel) and flat state; partly transparent
// pixels go to a pixel classifier with one tap at the pixel centre. Rules for
// narrow gaps between line-art strokes, thin coloured features, background
// and bright cut-outs then decide what each pixel carries.
//
// Samples: every pixel whose line-art alpha is at most 249 and (with a
// print-area mask) that lies in the print area, numbered in row-major order.
// The coverage of ink i (list position) at sample s is coverage[i].data[s].
//
// Every heavy loop runs on parallel_for. The records of the colour search
// depend only on their key, so they are worked out in parallel over the
// distinct keys of the image; the bytes do not depend on the thread count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_analysis.h"
#include "engine/palette/pixel_classifier.h"
#include "engine/plates/ink_assign.h"

struct PixelCoverageInput {
    const EngineSettings* settings;
    const uint8_t* rgba;  // the prepared artwork, w x h RGBA
    int32_t w, h;
    double image_dpi;               // the artwork's resolution, for the radii given in mm
    const uint8_t* line_art;        // line-art RGBA (w x h); required
    const uint8_t* background;      // per pixel, non-zero: no ink; or null
    const uint8_t* bright_cut;      // per pixel, non-zero: one ink as a tint; or null
    const uint8_t* area_mask_cell;  // per pixel, 0 outside the print area; or null
    double cell;                    // screen period in image pixels
    const Rgb* palette;             // palette entries (0 the shirt)
    const int32_t* ink_list;        // palette indices in plate order
    int32_t n;                      // 0..254
    int32_t entry_count;            // the folded weight vector's length
    const int32_t* entry_map;       // palette index -> palette index of its plate slot
    // The classifier's palette: its entry j is palette index
    // classifier_entries[j]; the palette the set-up's classifier works on.
    const int32_t* classifier_entries;
    int32_t classifier_count;
    SolverParams solver_params;
    NeutralMixContext neutral;  // dark-shirt flag, ink list and linear palette
    // The run's palette lightness, for the contrast completion; or null.
    const GrowArray<double>* lightness;
};

struct PixelCoverage {
    int32_t w, h, n;
    GrowArray<int32_t> sample_index;  // per pixel, -1 for none
    int32_t sample_count;
    GrowArray<GrowArray<uint8_t>> coverage;  // n arrays of sample_count bytes
    GrowArray<uint8_t> S;                    // smoothed RGB, 3 bytes per pixel
    GrowArray<uint8_t> nearest;              // nearest entry per pixel, 255 for none
    GrowArray<uint8_t> flat;                 // 1 in flat regions
    EntryColours entries;                    // shirt and inks in list order
};

// The four stretches of compute_pixel_coverage, slots of its `seconds`.
enum PixelCoverageStage : int32_t {
    kCoverageSamples,    // samples and masks: line art, distance, thin colour, classifier
    kCoverageSmoothing,  // the smoothed image and its edge snapping
    kCoverageFlat,       // entry distances, nearest entries and flat regions
    kCoverageMix,        // the colour search and the per-pixel rules
    kCoverageStageCount
};

// Fills `out` (its arrays released first). False, with `out` empty, when the
// sizes do not fit or a required buffer is missing.
// `seconds`, when given, gets the time of each stretch added to its slot
// (PixelCoverageStage).
bool compute_pixel_coverage(const PixelCoverageInput& in, PixelCoverage* out, double* seconds = nullptr);
void free_pixel_coverage(PixelCoverage* c);

// City-block distance of every pixel to the nearest set pixel of `mask`
// (0/1), capped at `cap`; on parallel_for (rows, then columns).
void line_art_distance(const uint8_t* mask, int32_t w, int32_t h, float cap, float* out);

// Flat-region flags from the nearest-entry map and the Lab plane (see the
// rules in pixel_coverage.cpp). `line_art` is RGBA; `flat` gets 0/1.
void find_flat_regions(const uint8_t* nearest, const float* lab, const uint8_t* rgba, const uint8_t* line_art,
                       int32_t w, int32_t h, const EngineSettings* settings, uint8_t* flat);
