// The separation pipeline: every run that is not in raster mode.
//
// It smooths pixel art, enlarges low-resolution art, picks the film factor,
// warns about settings that print badly, refuses settings that cannot
// print, finds and cleans the line art, cleans the colour areas, runs the
// palette stage, prepares the masks of the plate builder, calls it (its
// plates are named and appended through emit_plate) and adds the black
// line-art plate last. A plate with fewer inked film pixels than one
// halftone cell holds is no screen and is left out (drop_unprintable_plates);
// a run left with no plate fails with "Nothing to print: ...". Progress:
// 0.01 "upscaling image" (only when enlarging), 0.02 "detecting line art",
// 0.1 "cleaning image", 0.2 "analyzing palette", 0.45 "rendering screens",
// 1.0 "done".
//
// Refusals, in order: the print width ("Print width must be greater than
// 0."), the memory the run needs against the free memory (from the sizes
// alone, before anything is copied; run_memory.h), the enlargement or
// resampling, the empty layer, the screen angle, the LPI, the film size and
// the screen grid. A run its caller stops ends as cancelled after the stage
// or step it is in. The source image S is the artwork itself while the
// working image is still unchanged (no copy), and every working image is
// freed after its last reader, the rest before the pipeline returns.
#pragma once

#include <cstdint>

#include "engine/core/settings.h"
#include "engine/plates/plate_builder.h"
#include "engine/plates/separation.h"

// Seconds spent in each stretch of one run, for benchmarks.
enum PipelineStage : int32_t {
    kStagePrepare,       // smoothing, enlargement, checks
    kStageLineArt,       // line-art detection and extraction
    kStageCleaning,      // clean option, line-art clean-up, halo, dark gaps
    kStagePalette,       // the palette stage
    kStageMasks,         // dark-shirt gap fill and the print-area masks
    kStagePlates,        // the plate builder (screen path, naming, hand-over)
    kStageLineArtPlate,  // the black line-art plate
    kPipelineStageCount
};

struct PipelineTiming {
    double seconds[kPipelineStageCount];
    ScreenPathTiming screen;  // the plate builder's steps (screen path)
    IndexPathTiming index;    // the index path's stretches
};

// The settings are only read; what the run works out is kept in a run
// record of its own. `timing` may be null.
void run_separation_pipeline(const EngineSettings* settings, const uint8_t* rgba, int32_t width,
                             int32_t height, SeparationResult* result, ProgressFn progress, void* user,
                             PipelineTiming* timing = nullptr);

// The film factor for a working resolution `dpi` (after enlargement by f)
// and the resolution before enlargement `dpi0`.
int32_t film_factor(const EngineSettings* settings, double dpi, double dpi0, int32_t f);

// Block size of pixel art found by the run-length histogram of the rows
// 0, 7, 14, ..., or 0 when the art does not look blocky.
double pixel_block_size(const uint8_t* rgba, int32_t w, int32_t h);
