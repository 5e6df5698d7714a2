// Greedy local search of a palette against the tint cost.
//
// The tint cost measures how far the artwork's colours lie from what a
// halftone print of the palette can reach: each ink as a tint on the shirt
// (the Lab segment shirt..ink) and each ink darkened by the darkest ink (the
// segment ink..darkest), plus a small ink-distance term. The search tries to
// replace one ink by a candidate colour, or to add one while the palette is
// below the target ink count, and keeps a move only when it lowers the
// cost by `local_search_gain`. Candidate moves are evaluated in parallel (the
// distance of every distinct sample colour under every move, then each
// move's weighted mean in sample order) and chosen in their fixed order, so
// the result does not depend on the thread count.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;

struct TintSampleSet {
    const EngineSettings* engine;
    int32_t count;
    const Lab* lab;
    const float* weight;
    double total_weight;
    // Optional, the distinct sample colours (sample_keys.h): every distance
    // depends on the sample's Lab alone, so with `of` set each is computed
    // once per distinct colour, on its sample first[d]. Null: each sample
    // on its own.
    const int32_t* of;
    const int32_t* first;
    int32_t distinct;
};

// Weighted mean tint distance; `per_sample` (optional, count floats)
// receives weight x distance. A palette without inks costs the distance to
// the shirt; an empty sample set costs 0.
double palette_tint_cost(const TintSampleSet& set, const Palette& palette, float* per_sample);

// Palettes of fewer than 3 entries and artworks of fewer than 200 samples
// are left untouched (not re-sorted).
// `target` is the ink count the search may add inks up to.
void refine_palette_local_search(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                                 int32_t target, Palette* palette);

// The same with every sample's distances computed on its own.
void refine_palette_local_search_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width,
                                       int32_t height, int32_t target, Palette* palette);

// Check of the search's fast move cost: the tint cost of `palette` with ink
// `replace` (>= 1) replaced by `candidate`, or with it appended (replace 0),
// as the search evaluates it. Must equal palette_tint_cost of that palette.
double tint_move_cost(const TintSampleSet& set, const Palette& palette, int32_t replace, Rgb candidate);
