// The palette stage: from the prepared artwork and the settings to the
// PaletteAnalysis the plate builder and the host read.
//
// It fixes the shirt colour (run.bg 0 white, 1 black, else estimated),
// applies the shirt presets, builds the palette for the requested or the
// automatic ink count (with an optional added grey ink), names standard
// inks, builds the print-area masks, estimates each entry's coverage,
// groups entries that print as one ink, fixes the plate order and measures
// the reconstruction error. It writes run.inks only transiently (it ends at
// the requested count) and leaves palette_lightness filled.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;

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

// `out` is released first and every field rewritten. `timing` may be null.
// With `colours`, the shirt estimate, the palette, the automatic ink count,
// the grey ink and the standard-ink names come from that artwork, and the
// masks, coverage, groups and error figures from `rgba`: pixel art that was
// smoothed before the analysis keeps its own colours as inks, not the
// blends that the smoothing made along its block edges.
void analyze_palette(EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                     PaletteAnalysis* out, PaletteStageTiming* timing = nullptr,
                     const ColourSource* colours = nullptr);

// The added grey ink of the automatic ink count: appends a neutral ink (and
// re-sorts) when enough of the artwork is neutral and no neutral ink of the
// right lightness exists. Returns true when an ink was added. Each distinct
// sampled pixel is measured once (sample_keys.h).
bool add_grey_ink(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                  Palette* palette);

// The same with every sample measured on its own.
bool add_grey_ink_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                        Palette* palette);
