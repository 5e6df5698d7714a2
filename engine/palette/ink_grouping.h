// From the final palette to plates: cell labels, ink groups, plate order.
//
// label_grid labels a coarse grid of cells (about 700 along the longer side)
// with the nearest palette entry in Lab and counts the cell edges between
// different labels. group_inks maps entries that are practically the shirt
// to no ink and gathers near-duplicate entries into one group printed by its
// most-covering member, never gathering two tonal steps of one hue that
// touch often. order_ink_families chains such tonal steps into families and
// gives the plate order: families by coverage, tones within a family from
// the shirt's side outwards (lightest first on a light shirt).
//
// Every array here is indexed by palette entry (0 = the shirt) and sized by
// the palette; indices outside an input array read as 0.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_analysis.h"

// Edge counts between cell labels. contact is n·n, symmetric, zero diagonal;
// boundary[a] counts every edge between a cell labelled a and another label.
struct LabelContacts {
    GrowArray<double> contact;
    GrowArray<double> boundary;
    int32_t n;
};

// Fills a zeroed (or freed) record for the palette's entry count. The grid
// labelling runs on the parallel-for; an empty palette or image gives no
// contacts. Only the first 256 entries can label a cell (labels are bytes).
void label_grid(const uint8_t* image, int32_t width, int32_t height, const Palette& palette,
                LabelContacts* contacts);

void free_label_contacts(LabelContacts* contacts);

// Fills `records` (one per entry), `map` (resized to the entry count; the
// palette index of the printing ink, 0 for bare shirt) and `groups` (emptied
// first; id = the printing ink, items = members in joining order).
void group_inks(const EngineSettings* engine, const Palette& palette, const GrowArray<double>& entry_coverage,
                const LabelContacts& contacts, GrowArray<int32_t>* map, GrowArray<IndexList>* groups,
                GrowArray<ColorRecord>* records);

// Empties `ink_list` and fills it with the group ids in plate order.
// shirt_sign is −1 for a light shirt (L* >= 50), +1 otherwise; ink_coverage
// is indexed by ink id.
void order_ink_families(const EngineSettings* engine, const GrowArray<IndexList>& groups,
                        const GrowArray<ColorRecord>& records, const GrowArray<double>& ink_coverage,
                        const LabelContacts& contacts, int32_t shirt_sign, GrowArray<int32_t>* ink_list);

// Root of i in the union-find forest `parent`, pointing every element on the
// way at the root.
int32_t uf_find(int32_t* parent, int32_t i);
