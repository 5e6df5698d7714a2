// The shirt colour: palette entry 0, the colour bare areas show.
//
// dominant_color samples about 60000 pixels into 4096 bins of 4 bits per
// channel and returns the mean of the fullest bin (first filled wins ties);
// white when nothing is opaque enough. A light shirt has luminance > 128.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"

struct EngineSettings;

Rgb dominant_color(const uint8_t* rgba, int32_t width, int32_t height);

// bg 0 white, 1 black, anything else the dominant colour of the image.
Rgb choose_shirt(int32_t bg, const uint8_t* rgba, int32_t width, int32_t height);

inline bool is_light_shirt(Rgb c) { return luminance(c.r, c.g, c.b) > 128; }

// The shirt presets: sets solver_ridge, solver_min_weight and solver_taps
// (the solver defaults), achromatic_chroma and prune_cost (light or dark
// shirt) for the shirt; returns true for a light shirt. Applied once, to the
// palette stage's own copy of the settings (the only stage that reads them).
bool apply_shirt_presets(EngineSettings* s, Rgb shirt);
