// The palette stage: from the prepared artwork and the settings to the
// PaletteAnalysis the plate builder and the host read.
//
// It fixes the shirt colour (the run record's shirt choice: 0 white, 1
// black, else estimated), applies the shirt presets to its own copy of the
// settings, builds the palette for the requested or the automatic ink count
// (with an optional added grey ink), names standard inks, builds the
// print-area masks, estimates each entry's coverage, groups entries that
// print as one ink, fixes the plate order and measures the reconstruction
// error. The settings are only read; the run record's palette_lightness is
// filled.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;
struct RunRecord;

// Seconds spent in each step of one analyze_palette call, for benchmarks.
enum PaletteStep : int32_t {
    kStepCluster,      // first palette (extraction and its refinements)
    kStepAutoCount,    // hue families, the second palette and the grey ink
    kStepNames,        // standard-ink snapping
    kStepMasks,        // print-area masks
    kStepCoverage,     // coverage estimate
    kStepGroups,       // cell labels, grouping and plate order
    kStepErrorReport,  // reconstruction error
    kPaletteStepCount
};

struct PaletteStageTiming {
    double seconds[kPaletteStepCount];
};

// An artwork the palette's colours are found in when they are not to be
// taken from the analysed image itself.
struct ColourSource {
    const uint8_t* rgba;
    int32_t width, height;
};

struct PaletteStageOptions {
    PaletteStageTiming* timing = nullptr;  // null: not timed
    // With `colours`, the shirt estimate, the palette, the automatic ink
    // count, the grey ink and the standard-ink names come from that artwork,
    // and the masks, coverage, groups and error figures from the analysed
    // image: pixel art that was smoothed before the analysis keeps its own
    // colours as inks, not the blends that the smoothing made along its
    // block edges.
    const ColourSource* colours = nullptr;
    // 1: the print-area masks are left out (the caller builds them from
    // another image), whatever print_area_mask says.
    uint8_t skip_area_masks = 0;
};

// `out` is released first and every field rewritten. `run` gives the image
// DPI and the shirt choice and receives the palette's lightness.
void analyze_palette(const EngineSettings* s, RunRecord* run, const uint8_t* rgba, int32_t width,
                     int32_t height, PaletteAnalysis* out, const PaletteStageOptions& options = {});

// The added grey ink of the automatic ink count: appends a neutral ink (and
// re-sorts) when enough of the artwork is neutral and no neutral ink of the
// right lightness exists. Returns true when an ink was added. Each distinct
// sampled pixel is measured once (sample_keys.h).
bool add_grey_ink(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                  Palette* palette);

// The same with every sample measured on its own.
bool add_grey_ink_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                        Palette* palette);
