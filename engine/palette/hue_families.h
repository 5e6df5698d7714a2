// Judging a palette by the hues of the artwork.
//
// count_hue_families counts the twelve 30-degree hue sectors that carry a
// noticeable share of the artwork's chromatic pixels (the automatic ink
// count builds on it).
//
// reduce_palette cuts an overshoot palette back to a target ink count. An
// ink set is scored by how well each sampled pixel is reached by one entry
// printed solid or by a halftone mix of two entries (two inks, or an ink on
// the shirt): the weighted mean cost plus a penalty on the worst 5 percent.
// Inks go one at a time, the cheapest loss first, never the last ink near a
// major hue family while another can go instead; below the target removal
// goes on only within `tolerance` of the score at the target; then up to six
// exchanges of a kept ink for a removed one. The cost tables are filled
// once per call on parallel_for, one row per distinct sampled pixel
// (sample_keys.h); every score is one parallel pass over them.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;

int32_t count_hue_families(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                           Rgb shirt);

// Palettes of fewer than 3 entries and artworks of fewer than 100 samples
// are left untouched; otherwise the shirt and the kept inks, sorted.
void reduce_palette(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                    Palette* palette, int32_t target, double tolerance);

// The same with a table row for every sample, equal pixels included.
void reduce_palette_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                          Palette* palette, int32_t target, double tolerance);

// Check of the reduction's incremental scoring: the score of the set
// `current` (one flag per entry) with entry `removed` cleared and `added`
// set (-1 for none), scored from the current set's best costs
// (incremental) or from scratch. Both must agree, and agree with the
// tables of one row per sample (share false). -1 when the artwork gives too
// few samples.
double reduction_trial_score(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                             const Palette& palette, const uint8_t* current, int32_t removed, int32_t added,
                             bool incremental, bool share = true);
