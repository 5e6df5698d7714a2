// The screen path's film-resolution steps, exposed one by one so each can
// be checked on its own; run_screen_path (plate_builder.h) runs them in
// order: render, isolated dots, trap, specks, solid edges, knockout under
// later inks, dark-gap knockout, gap fill, hand-over.
//
// Plates are W2 x H2 bytes of 0 or 255 (a byte of 128 or more is inked), in
// ink-list order. Every step runs its per-pixel work and its filters on
// parallel_for and gives the same bytes at any thread count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/plates/plate_builder.h"

// The isolated-dot limits for P = F x cell film pixels per screen period:
// size max(4, isolated_dot_area P^2), window half-width
// round(isolated_dot_window P) (2 when below 3).
int64_t isolated_dot_size_limit(const EngineSettings* s, double P);
int32_t isolated_dot_window_radius(const EngineSettings* s, double P);

// Erases every component of at most the size limit whose window (centred on
// its bounding box, clipped to the film) holds no other inked pixel of the
// plate as it was before the step.
void remove_isolated_dots(uint8_t* plate, int32_t W2, int32_t H2, double P, const EngineSettings* s);

// Each plate, from the last of the list to the first, spreads by `steps`
// dilation steps onto the pixels that the later plates ink, and nowhere
// else.
// On film tiles with a halo of `steps`; _plain runs dilate_mask on the
// whole plate, for comparison.
void trap_under_later_inks(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t steps);
void trap_under_later_inks_plain(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t steps);

// The speck limit: components of fewer film pixels go. It is
// int(speck_area F^2), but never more than half the smallest dot that the
// renderer draws at this screen (the film dot of min_dot, in film pixels
// (F cell)^2), so a tint at the minimum dot keeps its dots.
int64_t speck_size_limit(const EngineSettings* s, int32_t F, double cell);
void remove_specks(uint8_t* plate, int32_t W2, int32_t H2, int64_t limit);

// Redraws the boundary of solid areas from a blurred copy (core erosion c
// image pixels; at F >= 2 square filters of c F and a box blur of radius F
// on the ink's bounding box).
// At F >= 2 the work is split into tiles with a halo, so each tile stays in
// cache and tiles far from any edge are skipped; smooth_solid_edges_plain
// is the same rule on the whole crop at once, for comparison.
void smooth_solid_edges(uint8_t* plate, int32_t W2, int32_t H2, int32_t F, int32_t c);
void smooth_solid_edges_plain(uint8_t* plate, int32_t W2, int32_t H2, int32_t F, int32_t c);

// Each plate, from the last of the list to the first, is cleared where it
// lies more than e film pixels (square measure) inside the union of the
// later plates; with e = 0 wherever a later plate inks.
// The work is split into film tiles with a halo of e; the _plain form is
// the same rule with whole-plate filters, for comparison.
void knock_out_under_later_inks(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t e);
void knock_out_under_later_inks_plain(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t e);

// The gap fill (binary film): for each ink in list order, the holes of its
// plate that its closing of radius max(1, F) covers and whose source colour
// is the ink's (or much nearer to it than to what prints there) become that
// ink alone. Pixels of the input's gap_fill mask stay empty. `lab` holds
// three floats (L, a, b) per image pixel of the source (source_lab), or is
// null: then each colour the rule reads is worked out from the source as
// source_lab would store it.
// Film tiles with a halo of 2 max(1, F) make the decisions; _plain is the
// whole-plate form, for comparison.
void fill_plate_gaps(const PlateBuilderSetup& s, uint8_t* const* plates, const float* lab);
void fill_plate_gaps_plain(const PlateBuilderSetup& s, uint8_t* const* plates, const float* lab);

// L, a, b of every source pixel (three floats each).
void source_lab(const uint8_t* rgba, int32_t w, int32_t h, GrowArray<float>& lab);
