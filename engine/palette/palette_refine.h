// Palette refinement by the ink-weight solver.
//
// Each pass solves the weights of a fixed set of sample colours (about
// 30 000 pixels, alpha > 24) with the current inks, fits new ink colours to
// those weights by ridge-regularised least squares (normal equations solved
// by Gauss-Jordan elimination), keeps every ink within `refine_move_limit`
// (CIE76) of its colour at the start of the call, and keeps the new palette
// only when the render error (mean CIE76 between each sample and its rebuilt
// colour) falls by more than 0.05. Equal sample colours share one solve
// (sample_keys.h). Solves and errors run on parallel_for with one solver per
// worker call; each row of the normal equations is summed in sample order by
// one task, so results do not depend on the thread count.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;

// What the two parallel bodies of the render error read and write.
struct RenderCostContext {
    const EngineSettings* engine;
    const uint8_t* image;
    int32_t width, height;
    const Palette* palette;  // the palette being evaluated
    const SolverParams* params;
    const Rgb* samples;
    int32_t n;
    int32_t c;               // palette entries
    const int32_t* of;       // n: distinct colour of each sample
    const int32_t* first;    // distinct: first sample of each distinct colour
    int32_t distinct;        // distinct sample colours
    float* weights;          // distinct x c
    double* errors;          // distinct
    const double* triplets;  // 3 x c, solving space
};

// Triplets of every entry: R, G, B, in linear light (0..255) when
// `linear_light` is on, else the sRGB values.
void palette_to_triplets(const EngineSettings* s, const Palette& palette, GrowArray<double>* triplets);

// Mean CIE76 render error of the context's samples under `palette`; the
// context's weight and error tables (sized distinct x palette.len and
// distinct) are refilled, one solve per distinct colour. 0 without samples.
double render_error_cost_parallel(RenderCostContext* ctx, const Palette& palette);

// Does nothing with passes < 1 or fewer than 2 entries; otherwise the best
// palette found, sorted dark to light.
void refine_palette_by_render(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                              Palette* palette, const SolverParams& params, int32_t passes);

// The same with every sample solved on its own, equal colours included.
void refine_palette_by_render_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width,
                                    int32_t height, Palette* palette, const SolverParams& params,
                                    int32_t passes);
