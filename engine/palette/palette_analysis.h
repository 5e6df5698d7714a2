// The palette records: Palette, IndexList, SolverParams, ReconstructionStats
// and PaletteAnalysis, the palette stage's output that the plate builder and
// the host read.
//
// A Palette's entry 0 is the shirt; entries 1.. are the inks. The analysis
// owns every array in it except the strings the ink names point to.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"

using Palette = GrowArray<Rgb>;

// Most palette entries (shirt included) any stage builds: per-pixel entry
// labels are bytes and 255 means "none".
constexpr int32_t kMaxPaletteEntries = 255;

struct IndexList {
    int32_t id;
    GrowArray<int32_t> items;
};

// Ink-weight solver parameters (filled from EngineSettings by
// init_solver_params; their defaults, kSolverRidge and the rest, are named
// beside the solver fields in settings.h).
struct SolverParams {
    double min_weight;
    double ridge;
    int32_t taps;
    double distance_weight;
    int32_t max_iterations;
    double tolerance;
};

struct ErrorSummary {
    double mean;
    double p95;
    double percent_over_20;
};

struct ReconstructionStats {
    ErrorSummary solved;      // the plain ink-weight solve
    ErrorSummary classified;  // the printed mix
};

struct PaletteAnalysis {
    Palette palette;
    int32_t entry_count;
    GrowArray<int32_t> entry_map;  // palette index whose plate each entry prints on; 0 = bare shirt
    GrowArray<IndexList> groups;
    GrowArray<ColorRecord> records;
    GrowArray<int32_t> ink_list;         // palette indices of the ink plates, in print order
    GrowArray<double> group_coverage;    // estimated share per palette index
    GrowArray<uint8_t> area_mask_close;  // print-area masks, width * height
    GrowArray<uint8_t> area_mask_cell;
    GrowArray<uint8_t> area_mask_open;
    uint8_t masks_present;
    ReconstructionStats stats;
    SolverParams solver_params;
    GrowArray<const char*> ink_names;  // standard ink names per entry, null where none; not owned
    int32_t light_shirt;
};

// Calls f(&PaletteAnalysis::member) for every plain array the analysis owns
// (groups, whose items are owned too, is freed apart): the one list that
// free_palette_analysis frees. A new array member is added here.
template <typename F>
inline void for_each_analysis_array(F&& f) {
    f(&PaletteAnalysis::palette);
    f(&PaletteAnalysis::entry_map);
    f(&PaletteAnalysis::records);
    f(&PaletteAnalysis::ink_list);
    f(&PaletteAnalysis::group_coverage);
    f(&PaletteAnalysis::area_mask_close);
    f(&PaletteAnalysis::area_mask_cell);
    f(&PaletteAnalysis::area_mask_open);
    f(&PaletteAnalysis::ink_names);
}

// Frees every owned array (the groups' item lists included) and leaves the
// record empty; the ink names' strings are not owned.
void free_palette_analysis(PaletteAnalysis* a);

// Frees the items of every list and the array itself.
void free_index_lists(GrowArray<IndexList>& lists);

// dst becomes a deep copy of src (dst's items are freed first).
void index_lists_assign(GrowArray<IndexList>& dst, const GrowArray<IndexList>& src);

// Grows the capacity to at least n (from 8 or the current one, doubling);
// items are moved.
void index_lists_reserve(GrowArray<IndexList>& lists, int32_t n);
