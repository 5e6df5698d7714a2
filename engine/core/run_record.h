// What one run works out as it goes, kept apart from the settings it only
// reads: the settings record is the caller's and stays as it was given,
// while the run writes its findings here for the stages that come later.
// A run starts a fresh record (start_run_record) and frees it with
// free_run_record.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"

struct RunRecord {
    // Resolution of the working image: width / (print width in cm / 2.54),
    // after any enlargement.
    double image_dpi;
    // The shirt choice the run uses (RunSettings::bg): the caller's, except
    // that an automatic shirt on art with a transparent surround becomes 1
    // (black).
    int32_t shirt_choice;
    // The plate builder took the line art into an ink plate, so no separate
    // line-art plate is made.
    uint8_t line_art_from_ink;
    // L* of every palette entry (entry 0 the shirt), filled by the palette
    // stage; empty until then.
    GrowArray<double> palette_lightness;
};

// A fresh record for a run of `run` on a working image of `image_dpi`: the
// shirt choice as the user gave it.
inline RunRecord start_run_record(const RunSettings& run, double image_dpi) {
    return RunRecord{
        .image_dpi = image_dpi, .shirt_choice = run.bg, .line_art_from_ink = 0, .palette_lightness = {}};
}

inline void free_run_record(RunRecord* r) {
    if (r) grow_free(r->palette_lightness);
}
