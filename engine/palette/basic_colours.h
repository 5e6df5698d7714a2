// Basic-colour snapping: inks matched one-to-one to a fixed table of 26
// named basic colours, the matching improved against a render-error cost on
// a sample of the artwork, and each ink within basic_snap_limit ΔE76 of its
// match replaced by the match and given its name.
//
// The names point into BASIC_COLORS and are never freed. The cost
// evaluations run their samples on the parallel-for (one solver copy per
// chunk, one error slot per sample, summed in sample order), so the outcome
// does not depend on the thread count.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_analysis.h"

struct BasicColor {
    const char* name;
    int32_t r, g, b;
};

constexpr int32_t kBasicColorCount = 26;
extern const BasicColor BASIC_COLORS[kBasicColorCount];

// What render_error_cost measures against: the artwork's samples (not
// composited) and the solver set-up of the run.
struct BasicSnapCostContext {
    const EngineSettings* engine;
    const uint8_t* image;
    int32_t width, height;
    SolverParams params;
    const GrowArray<Rgb>* samples;
    const GrowArray<Lab>* sample_labs;  // Lab of each sample; null: computed per call
};

// Mean over the samples of the ΔE76 between the sample and the solver's mix
// on `palette`, plus basic_snap_mix_weight·(1 − largest / sum of the ink
// weights) for samples spread over several inks. 0 without samples or with
// an empty palette.
double render_error_cost(const BasicSnapCostContext& ctx, const Palette& palette);

// The artwork's samples: about pixels / stride pixels on an even lattice
// (stride max(1, pixels / 6000), even_samples.h) with alpha > 24 that lie at
// least 8 ΔE76 from the shirt, each as its own colour; when that gives 49 or
// fewer, the same visit is appended again taking every one with alpha > 24.
void collect_basic_samples(const uint8_t* image, int32_t width, int32_t height, Rgb shirt,
                           GrowArray<Rgb>* out);

// Resizes `names` to the palette length, all null, then snaps and names inks
// of `palette` (entry 0, the shirt, is never changed or named).
void snap_to_basic_colors(const EngineSettings* engine, const uint8_t* image, int32_t width, int32_t height,
                          Palette* palette, const SolverParams& params, GrowArray<const char*>* names);
