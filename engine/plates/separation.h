// The engine's entry point and its result.
//
// run_separation fills a SeparationResult that the caller allocated
// zero-filled and seeded (scale 1, the analysis' solver params). Raster mode
// (run.raster == 1) makes one halftoned full-colour layer; otherwise the
// separation pipeline makes one plate per ink plus the optional line-art
// plate. Failure is ok == 0 with an error text; non-fatal problems are at
// most four warnings. The result owns its plates, warnings and analysis;
// free_separation_result releases them all. A caller may stop a run
// (settings->stop): it then ends soon as cancelled, with no plates.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_analysis.h"

// The largest film of any run, in film pixels. The bridge script reads
// answers up to the same bound, so a run whose film would pass it is refused
// when it starts, before any work, rather than after the user applies it.
constexpr int64_t kMaxFilmPixels = 400000000;

constexpr int32_t kPlateLineArt = -2;
constexpr int32_t kPlateRaster = -3;

struct Plate {
    int32_t k;  // palette index of the ink; -2 line-art plate; -3 raster layer
    int32_t r, g, b;
    char name[96];
    GrowArray<uint8_t> coverage;  // film_width * film_height, 0 none .. 255 full
    GrowArray<uint8_t> rgb;       // raster layer only: 3 bytes per film pixel
};

using PlateList = GrowArray<Plate>;

struct SeparationResult {
    int32_t film_width;
    int32_t film_height;
    int32_t scale;  // film pixels per artwork pixel along each axis
    double image_dpi;
    double film_dpi;
    PlateList plates;
    GrowArray<const char*> warning_list;
    char warning_text[4][256];
    int32_t warning_count;
    PaletteAnalysis analysis;
    uint8_t ok;
    char error[200];
};

using ProgressFn = void (*)(void* user, double fraction, const char* stage);
using PlateCallback = void (*)(void* user, int32_t k, const uint8_t* rgba, int32_t width, int32_t height);

void run_separation(const EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                    SeparationResult* result, ProgressFn progress, void* user);

// Keeps the first four warnings, each cut to 255 characters.
void add_warning(SeparationResult* r, const char* text);

// Appends to the (empty on entry) error text, keeping at most 199 characters.
void set_error(SeparationResult* r, const char* text);

// The error text of a run that its caller stopped.
constexpr char kRunCancelled[] = "The run was cancelled.";

// When the caller has asked the run to stop (run_stopped): frees the plates
// made so far, sets the error kRunCancelled and returns true; the caller
// then releases its own work and returns at once.
bool end_if_stopped(const EngineSettings* s, SeparationResult* r);

// False, with the error "The film of W x H pixels is too large ...", when a
// film of film_w x film_h pixels would pass kMaxFilmPixels (no overflow for
// any positive sizes).
bool film_size_fits(SeparationResult* r, int64_t film_w, int64_t film_h);

// The refusal of a halftone cell smaller than a film pixel.
constexpr char kCellBelowFilmPixel[] =
    "LPI is too high for this print size: a halftone cell would be smaller than a film pixel.";

// False, with an error text, when a screen of `lpi` lines per inch cannot
// print on a film of film_w x film_h pixels (both positive) at film_dpi:
// a halftone cell (film_dpi / lpi film pixels) smaller than a film pixel; a
// film that would be empty, holding less than one cell along its longer
// side; or a print less than a millimetre long. Past these, every size the
// stages derive from cells and millimetres is at most about the film's
// longer side. Compares in doubles only: any film_dpi and lpi may be given.
bool screen_fits_film(SeparationResult* r, double film_dpi, double lpi, int64_t film_w, int64_t film_h);

// A film pixel is inked when its coverage is 128 or more (what a binary film
// prints, and what the host's coverage figures and preview count).
//
// The fewest inked film pixels a plate needs to be a screen: one halftone
// cell, (film_dpi / lpi)^2 rounded up, and at least 1 (so an LPI or film
// resolution that is not positive and finite asks only for some ink).
int64_t least_screen_pixels(double film_dpi, double lpi);

struct PlateSieve {
    int32_t removed;      // plates left out
    uint8_t removed_ink;  // 1 when one of them had at least one inked film pixel
};

// Leaves out of the plate list every plate but the raster layer that has
// fewer than `least` inked film pixels among its first film_width *
// film_height coverage bytes, freeing it; the others keep their order and
// names. Counts on the parallel-for and stops counting a plate once it has
// enough, with the same outcome at any thread count.
PlateSieve drop_unprintable_plates(SeparationResult* r, int64_t least);

void plate_list_reserve(PlateList& list, int32_t n);
// Moves the plate to the end of the list; the source's arrays become empty.
void plate_list_push(PlateList& list, Plate& plate);
void plate_free(Plate& plate);

// Seeds a zero-filled result as the job runner does: scale 1, solver params
// {0.04, kSolverRidge, kSolverTaps, kSolverDistanceWeight, kSolverMaxIterations,
// kSolverTolerance}, light-shirt flag 1.
void seed_separation_result(SeparationResult* r);

// A new zero-filled, seeded result. Paired with free_separation_result;
// never null.
SeparationResult* make_separation_result();

// Frees the analysis, the warning list, every plate and the plate list, and
// then the record itself (allocated with calloc).
void free_separation_result(SeparationResult* r);
