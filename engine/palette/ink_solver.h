// Ink-weight solver: the weights of the palette entries (entry 0 the bare
// shirt) whose mix reproduces a target colour.
//
// The weights are non-negative and sum to 1. They minimise
//   ½·|Σ w_i·c_i − t|² + ½·ridge·Σ w_i² + Σ w_i·(distance_weight·|c_i − t|² + P_i)
// over the simplex, where c_i are the entry colours and t the target in the
// solver's space (linear light 0..255 when EngineSettings::linear_light is
// on, else sRGB 0..255), and P_i penalises grey inks and over-wide inks for
// targets that do not need them. The quadratic program is solved by pairwise
// coordinate steps that move weight between two entries, so the weights stay
// on the simplex after every step; the gradient is updated incrementally.
//
// Every array is sized by solver_init: a solve allocates nothing. A solver is
// used by one thread at a time; parallel callers give each worker its own
// (solver_clone). The pointer a solve returns stays valid until the next
// solve on the same solver or its release.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_analysis.h"

// Largest palette (shirt included) a solver accepts; palettes hold a few
// dozen entries at most, and the per-entry labels of the engine are bytes.
constexpr int32_t kMaxSolverEntries = 256;

// One supersampling tap offset, in pixels.
struct TapOffset {
    double dx, dy;
};
using TapOffsets = GrowArray<TapOffset>;

struct InkSolver {
    const EngineSettings* engine;  // linear_light and the two penalties
    const uint8_t* image;          // RGBA artwork that solve_at samples; may be null
    int32_t width, height;
    int32_t n;  // palette entries, shirt included
    Rgb shirt;  // palette entry 0
    SolverParams params;
    GrowArray<double> colours;  // 3n: entry colours in the solver's space
    GrowArray<double> gram;     // n·n: gram[j·n + k] = colours_j · colours_k
    GrowArray<float> weights;   // n: working weights
    GrowArray<float> gradient;  // n: working gradient
    GrowArray<float> result;    // n: weights of the last solve
    GrowArray<double> sqdist;   // n: |colours_i − target|²
    TapOffsets taps;
    double mean_diag;          // trace(gram) / n; scales the penalties
    GrowArray<int32_t> grey;   // n: 1 for a mid-lightness neutral ink
    GrowArray<double> spread;  // n: max − min of each entry's sRGB channels
};

// Calls f(&InkSolver::member) for every array the solver owns: the one list
// that solver_release frees and solver_clone copies. A new array member is
// added here.
template <typename F>
inline void for_each_solver_array(F&& f) {
    f(&InkSolver::colours);
    f(&InkSolver::gram);
    f(&InkSolver::weights);
    f(&InkSolver::gradient);
    f(&InkSolver::result);
    f(&InkSolver::sqdist);
    f(&InkSolver::taps);
    f(&InkSolver::grey);
    f(&InkSolver::spread);
}

// The RGBA pixel at (floor(x), floor(y)), each clamped to the image (NaN
// reads as 0). The image must hold at least one pixel.
const uint8_t* clamped_pixel(const uint8_t* image, int32_t width, int32_t height, double x, double y);

// A straight-alpha pixel composited over the shirt in sRGB:
// (1 − a)·shirt + a·pixel per channel, a = alpha / 255.
inline void composite_over_shirt(const uint8_t* p, Rgb shirt, double out[3]) {
    const double a = p[3] / 255.0;
    out[0] = (1.0 - a) * shirt.r + a * p[0];
    out[1] = (1.0 - a) * shirt.g + a * p[1];
    out[2] = (1.0 - a) * shirt.b + a * p[2];
}

// Fills all six fields from the settings.
void init_solver_params(SolverParams* params, const EngineSettings* engine);

// Empties `out` and fills it: for spacing > 0 and taps >= 9 the 3×3 grid of
// offsets −s, 0, s (rows outer, top row first); otherwise the single (0, 0).
void make_tap_offsets(double spacing, int32_t taps, TapOffsets* out);

// Prepares every field; the palette is read, not kept. `solver` may be zeroed
// or released. Returns false (leaving an empty solver with n = 0 whose solves
// return an empty weight vector) when the palette is empty or longer than
// kMaxSolverEntries.
bool solver_init(InkSolver* solver, const EngineSettings* engine, const uint8_t* image, int32_t width,
                 int32_t height, const Palette& palette, double tap_spacing, const SolverParams& params);

// Weights (n floats, each >= 0, summing to 1) for an sRGB target 0..255.
const float* solve_ink_weights(InkSolver* solver, double r, double g, double b);

// Weights for the tap-averaged colour around (x, y) in pixel units, each tap
// composited over the shirt in sRGB and clamped to the image.
const float* solve_at(InkSolver* solver, double x, double y);

// Frees every array and zeroes their counts; the record can be set up again.
void solver_release(InkSolver* solver);

// `dst` (zeroed or released) becomes an independent copy of `src`, for a
// worker thread of a parallel caller. Same results as `src` on every solve.
void solver_clone(InkSolver* dst, const InkSolver& src);
