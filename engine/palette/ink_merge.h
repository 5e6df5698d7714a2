// Merging of near-duplicate inks.
//
// Every pair of similar inks (close in CIE76, hue and lightness, neither a
// dark neutral) is tried as three replacements: keep the first, keep the
// second, or their coverage-weighted mix. Each replacement is judged with
// the ink-weight solver on up to `merge_samples` pixels, the most promising
// again with the pixel classifier (the per-pixel assignment the plates use),
// and the one that passes every limit with the least harm is applied; then
// the search starts again, at most 8 times. Solver and classifier passes run
// once per distinct sampled pixel (sample_keys.h), on parallel_for when that
// is worth it (one solver or classifier copy per chunk, results per pixel,
// sums over every sample in sample order), so the outcome does not depend on
// the thread count.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;

// Palettes of fewer than 4 entries are left untouched; otherwise the last
// accepted palette (or the input), sorted dark to light.
void merge_similar_inks(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                        Palette* palette, const SolverParams& params);

// The same with the solver and the classifier run on every sample.
void merge_similar_inks_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                              Palette* palette, const SolverParams& params);
