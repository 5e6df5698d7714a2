// The plate builder: from the prepared artwork and the palette analysis to
// one binary film plate per ink, handed over one at a time.
//
// build_plates runs the set-up that both output paths share (film size,
// screen geometry, classifier, linear palette, dark-shirt flag, ink list,
// masks), chooses the path and lets it make and emit the plates:
// - the index path (line art present, 1..254 inks): every film pixel gets
//   at most one ink from a film-resolution ink-index map;
// - the screen path (every other run): each ink is its own halftone plate
//   rendered from the per-cell stacked coverage, cleaned at film resolution
//   and cut out under the inks that follow it.
// Plates come in ink-list order through the callback as W2 x H2 RGBA rasters
// (alpha = plate value 0/255, RGB = the ink colour, transparent black where
// there is no ink) that belong to the builder and are valid only during the
// call. The builder reads its inputs only; the pipeline owns and frees them.
//
// Entries: palette index g (0 the shirt); the classifier may work on fewer
// entries than the palette (see PlateBuilderSetup::classifier_entries). A
// palette index whose slot has no plate (its coverage was below the palette
// stage's cut) is left out of the classifier, so its pixels are solved with
// the inks that do print.
//
// Everything is allocated per call and freed before build_plates returns;
// the heavy loops run on parallel_for and give the same bytes at any thread
// count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_analysis.h"
#include "engine/palette/pixel_classifier.h"
#include "engine/plates/screen_renderer.h"
#include "engine/plates/separation.h"

struct RunRecord;

// Filled by the pipeline right before build_plates. Every mask is one byte
// per image pixel (w x h); the RGBA images are straight-alpha w x h x 4.
struct PlateBuildInput {
    int32_t film_factor;        // film pixels per image pixel per axis; below 1 reads as 1
    const uint8_t* line_art;    // line-art RGBA (alpha >= 128 line art, >= 250 solid), or null
    const uint8_t* background;  // non-zero: background that prints no ink, or null
    const uint8_t* source;      // the working RGBA before cleaning; always present
    const uint8_t* bright_cut;  // non-zero: bright area cut out of the line art, or null
    const uint8_t* gap_fill;    // 0/1 dark-shirt gap-fill mask: no ink prints there, or null
};

// Seconds spent in each step of the screen path, for benchmarks.
enum ScreenPathStep : int32_t {
    kStepCells,         // cell coverage grids
    kStepRender,        // screen rendering
    kStepIsolatedDots,  // isolated-dot removal
    kStepTrap,          // trap under later inks
    kStepSpecks,        // speck removal
    kStepSolidEdges,    // solid-edge smoothing
    kStepKnockout,      // knockout under later inks
    kStepDarkGaps,      // dark-gap knockout
    kStepGapFill,       // gap fill
    kStepHandOver,      // hand-over rasters and the callbacks
    kScreenPathStepCount
};

struct ScreenPathTiming {
    double seconds[kScreenPathStepCount];
};

// Seconds spent in each stretch of the index path, for benchmarks (the
// pixel coverage's four stretches come first).
enum IndexPathStage : int32_t {
    kIndexSamples,    // line-art mask, samples, distance map, thin colour
    kIndexSmoothing,  // the smoothed image and its edge snapping
    kIndexFlat,       // nearest entries and flat regions
    kIndexMix,        // the colour search and the per-pixel rules
    kIndexLabels,     // assignment, mode filter, skin mask, labels and partners
    kIndexRender,     // film line art, spreading, flat weight and the film render
    kIndexCleanup,    // absorption, gap fill, isolated pixels, small regions
    kIndexEmission,   // the plates and their hand-over
    kIndexStageCount
};
struct IndexPathTiming {
    double seconds[kIndexStageCount];
};
// The set-up both paths receive. Built by plate_builder_setup, released by
// plate_builder_release; the paths read it and write only `cells` (the
// screen path) and the plates they make.
struct PlateBuilderSetup {
    const EngineSettings* settings;
    double image_dpi;                    // the working image's resolution (the run record's)
    const GrowArray<double>* lightness;  // the run's palette lightness (the run record's)
    const PlateBuildInput* input;
    const uint8_t* rgba;  // the prepared artwork (RGBA, w x h)
    int32_t w, h;
    const PaletteAnalysis* analysis;
    PlateCallback callback;
    void* user;

    int32_t F;       // film factor, at least 1
    int32_t W2, H2;  // film size F w x F h
    ScreenGeometry geometry;
    int32_t cell_count;  // geometry.count_u * geometry.count_v

    const int32_t* ink_list;   // palette indices in plate order (the analysis' ink_list)
    int32_t n;                 // its length
    int32_t entry_count;       // palette entries, shirt included (the folded vector's length)
    const int32_t* entry_map;  // palette index -> the palette index of the plate slot it prints on

    // The classifier works on the printing entries only: entry j of its
    // palette is palette index classifier_entries[j] (entry 0 the shirt).
    // An entry whose slot is neither the shirt nor on the ink list has no
    // plate and is left out, so its colour is solved with the printing inks.
    PixelClassifier classifier;
    GrowArray<int32_t> classifier_entries;

    GrowArray<double> linear_palette;  // 3 doubles per palette entry: srgb_to_linear255 of R, G, B
    uint8_t dark_shirt;                // the shirt's (entry 0) L* is below 50

    const uint8_t* area_mask_cell;  // the analysis' print-area masks when present, else null
    const uint8_t* area_mask_open;

    ScreenPathTiming* timing;       // null, or a record the screen path adds its step times to
    IndexPathTiming* index_timing;  // null, or a record the index path adds its stage times to

    // Cell coverage grids, one per ink of the list, cell_count floats each
    // (ink i at i * cell_count, index (iu) * count_v + iv). Filled only when
    // the screen path runs.
    GrowArray<float> cells;
};

// Why a set-up cannot be made (all but kPlateSetupOk are refusals of the
// run's settings or sizes; the pipeline checks them before anything heavy).
enum PlateSetupStatus : int32_t {
    kPlateSetupOk,
    kPlateSetupBadInput,    // missing buffers, sizes not positive
    kPlateSetupFilmSize,    // W2 x H2 above kMaxFilmPixels
    kPlateSetupGrid,        // no screen grid for this cell size (LPI too high or not finite)
    kPlateSetupClassifier,  // the palette is empty or too long for the classifier
    kPlateRenderFailed,     // a plate could not be rendered
    kPlateSetupCells        // the screen path's grids (a float per cell and ink) would not fit an array
};

// The screen geometry the set-up makes for a w x h artwork at film factor F,
// with its refusals: a cell (image DPI / LPI) not positive and finite, a
// grid whose cell count does not fit, or a cell smaller than one film pixel
// (F cell < 1: no dot can be drawn, and the grid would outgrow the film).
PlateSetupStatus plate_screen_geometry(const EngineSettings* settings, double image_dpi, int32_t w, int32_t h,
                                       int32_t F, ScreenGeometry* g);

// The set-up's sizes, geometry, classifier, linear palette and dark-shirt
// flag, at the image DPI and with the palette lightness of `run`. `s` is
// zeroed first. On a refusal nothing is left to release.
PlateSetupStatus plate_builder_setup(PlateBuilderSetup* s, const EngineSettings* settings,
                                     const RunRecord* run, const PlateBuildInput* input, const uint8_t* rgba,
                                     int32_t w, int32_t h, const PaletteAnalysis* analysis,
                                     PlateCallback callback, void* user);
void plate_builder_release(PlateBuilderSetup* s);

// Folds classifier weights (one per classifier entry) onto the plate slots:
// `folded` (entry_count floats) is zeroed and slot entry_map[g] of every
// classifier entry's palette index g receives its weight.
void fold_classifier_weights(const PlateBuilderSetup& s, const float* weights, float* folded);

// The cell coverage grids (stacked coverage from the last ink of the list
// to the first) and, when cell_grid_pass is on, the post-pass that clears
// isolated faint cells. Runs on parallel_for with one classifier copy per
// chunk; the grids do not depend on the thread count.
void fill_cell_coverage(PlateBuilderSetup& s);

// Stacked coverage of one cell, from the last ink of the list to the first:
// ink i gets min(1, the sum of the positive folded weights of inks i..n-1)
// when its own weight is positive, else it stays as it is (0). out[i *
// stride] is ink i's coverage.
void stack_coverage(const float* folded, int32_t entry_count, const int32_t* ink_list, int32_t n, float* out,
                    int32_t stride);

// The post-pass alone, on n grids of count_u x count_v cells.
void clear_faint_cells(float* cells, int32_t n, int32_t count_u, int32_t count_v);

// The path rule: the index path runs when index_path and index_coverage are
// on, same_ink_limit is above 0, line art is present and 1 <= n <= 254.
bool index_path_chosen(const EngineSettings* settings, const PlateBuildInput* input, int32_t n);

// The screen path: renders, cleans, hands over the plates of `s`. False,
// with nothing emitted, when a plate cannot be rendered.
bool run_screen_path(PlateBuilderSetup& s);

// The separation core. Reads the settings and the run record's image DPI
// and palette lightness; writes only the record's line_art_from_ink (the
// index path). Returns the set-up's status; on a refusal no plate is
// emitted. An empty ink list emits nothing and succeeds. `timing` and
// `index_timing`, when not null, receive the screen path's step times and
// the index path's stage times.
PlateSetupStatus build_plates(const EngineSettings* settings, RunRecord* run, const PlateBuildInput* input,
                              const uint8_t* rgba, int32_t w, int32_t h, const PaletteAnalysis* analysis,
                              PlateCallback callback, void* user, ScreenPathTiming* timing = nullptr,
                              IndexPathTiming* index_timing = nullptr);
