// Pixel classifier: an artwork position turned into ink weights.
//
// classify_pixel samples the supersampling taps around a position,
// composites each over the shirt in sRGB, solves the ink weights (on the mean
// colour, or tap by tap across a hard edge) and, on a light shirt, moves the
// bare-shirt share of dark colours into the inks. limit_inks_per_pixel then
// trims the weights of one pixel folded onto ink slots: at most
// max_inks_per_pixel inks, contrast completion of near-full mixes, tiny
// weights dropped, and the decision whether the pixel gets ink at all.
//
// A classifier is used by one thread at a time (its result arrays are reused
// by every call); parallel callers give each worker a classifier_clone.
// Nothing here allocates after classifier_init.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/palette/ink_solver.h"
#include "engine/palette/palette_analysis.h"

struct PixelClassifier {
    const EngineSettings* engine;  // per_tap_solve, light_substrate_test
    InkSolver solver;              // on the same palette, image and params
    const uint8_t* image;          // RGBA artwork; may be null (every tap is then the shirt)
    int32_t width, height;
    int32_t n;                       // palette entries, shirt included
    Rgb shirt;                       // palette entry 0
    GrowArray<ColorRecord> records;  // n: colour record of every entry
    uint8_t light_substrate;         // 1: n > 1, the test is on and the shirt's L* > 50
    TapOffsets taps;
    int32_t tap_count;
    GrowArray<float> result;               // n: weights of the averaged colour
    GrowArray<float> accum;                // n: weights of the per-tap path
    GrowArray<float> scratch;              // n: one tap's weights
    GrowArray<float> tap_r, tap_g, tap_b;  // tap_count: composited colour of each tap
    // L* of the run's palette entries once the palette stage has measured
    // them (RunRecord::palette_lightness), for limit_inks_per_pixel's
    // contrast completion; null until classifier_set_lightness. Not owned.
    const GrowArray<double>* lightness;
};

// Calls f(&PixelClassifier::member) for every array the classifier owns (the
// embedded solver has its own list): the one list that classifier_release
// frees and classifier_clone copies. A new array member is added here.
template <typename F>
inline void for_each_classifier_array(F&& f) {
    f(&PixelClassifier::records);
    f(&PixelClassifier::taps);
    f(&PixelClassifier::result);
    f(&PixelClassifier::accum);
    f(&PixelClassifier::scratch);
    f(&PixelClassifier::tap_r);
    f(&PixelClassifier::tap_g);
    f(&PixelClassifier::tap_b);
}

// Prepares every field, the embedded solver included (same spacing and
// params). Returns false, leaving a classifier whose calls return an empty
// weight vector, when the palette is empty or longer than kMaxSolverEntries.
bool classifier_init(PixelClassifier* c, const EngineSettings* engine, const uint8_t* image, int32_t width,
                     int32_t height, const Palette& palette, double tap_spacing, const SolverParams& params);

// Gives the classifier the run's palette lightness (null: none); kept by
// classifier_clone.
inline void classifier_set_lightness(PixelClassifier* c, const GrowArray<double>* lightness) {
    c->lightness = lightness;
}

// n weights (entry 0 the bare shirt) for the position (x, y) in pixel units:
// a tap at offset (dx, dy) reads the pixel floor(x + dx), floor(y + dy),
// clamped to the image. Valid until the next call on the same classifier.
const float* classify_pixel(PixelClassifier* c, double x, double y);

// Trims the listed entries of `weights` (indexed by ink slot) in place: ink
// limit, contrast completion (only with a non-empty `lightness`, the run's
// palette L* by palette index; null: none), drop of weights below
// min_ink_weight. Returns
// the total weight left on the listed entries, or 0 when the pixel gets no
// ink (every listed weight then 0). Only listed entries are read or written;
// no state, safe on any thread.
double limit_inks_per_pixel(const EngineSettings* engine, const GrowArray<double>* lightness, float* weights,
                            const int32_t* list, int32_t count);

// The same before the palette's lightness is known (no contrast completion).
inline double limit_inks_per_pixel(const EngineSettings* engine, float* weights, const int32_t* list,
                                   int32_t count) {
    return limit_inks_per_pixel(engine, nullptr, weights, list, count);
}

// Resizes `out` to n and fills it with the mean classify_pixel weight of each
// entry over the grid (i·step, j·step) inside width × height (a step of 0
// or less means 7). With one tap a point's weights are worked out once per distinct pixel
// the grid reads (sample_keys.h). Runs on the parallel-for with one
// classifier copy per chunk; the figures do not depend on the thread count.
void estimate_coverage(PixelClassifier* c, int32_t width, int32_t height, int32_t n, int32_t step,
                       GrowArray<double>* out);

// The same with every grid point classified on its own.
void estimate_coverage_plain(PixelClassifier* c, int32_t width, int32_t height, int32_t n, int32_t step,
                             GrowArray<double>* out);

// Frees every array and releases the embedded solver.
void classifier_release(PixelClassifier* c);

// `dst` (zeroed or released) becomes an independent copy of `src`.
void classifier_clone(PixelClassifier* dst, const PixelClassifier& src);
