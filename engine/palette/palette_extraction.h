// First ink palette of an artwork: the shirt colour as entry 0 followed by
// the ink colours, dark to light.
//
// extract_palette samples at most about 90 000 opaque pixels (alpha > 24),
// works in CIE L*a*b*, weights saturated and skin-like samples up, evens out
// over-represented colour regions on a 16x16x16 Lab grid, seeds clusters
// from 27 hue/lightness buckets and runs a weighted k-means that prunes
// redundant clusters and splits off poorly served colours until the cluster
// count fits the target. Ink colours are the plain sRGB means of each
// cluster's samples. It fails (palette untouched) with 49 or fewer usable
// samples or when no bucket can seed a cluster.
//
// extract_palette_fallback is a plain RGB k-means with farthest-point
// seeding that always writes a palette.
//
// A sample's figures and its k-means assignment depend on its colour alone:
// they are worked out once per distinct sample colour (sample_keys.h), on
// parallel_for when that is worth it (per-colour outputs, so the same
// result at any thread count); the sums run over every sample in sample
// order on the calling thread. No state is kept between calls.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;

// Luminance 0.2126 R + 0.7152 G + 0.0722 B of the 0..255 sRGB integers.
double ink_luminance(Rgb c);

// Skin-like colour: lightness 38..90, chroma 8..50 and hue 15..75 degrees
// (the palette stages weigh such samples up by skin_boost).
bool skin_like(double L, double C, double hue);

// Stable dark-to-light order of entries 1..n-1; entry 0 stays.
void sort_inks_by_luminance(Palette* palette);

// True with the palette emptied and rewritten; false with it untouched.
// `shirt` null: the shirt colour is estimated from the samples.
bool extract_palette(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                     int32_t target, const Rgb* shirt, Palette* palette);

// The same with every sample's figures and assignment worked out on its
// own, equal colours included.
bool extract_palette_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                           int32_t target, const Rgb* shirt, Palette* palette);

// Always writes a palette of at least one entry. `blend` pulls each ink
// toward its cluster's most saturated members.
void extract_palette_fallback(const uint8_t* rgba, int32_t width, int32_t height, int32_t target,
                              double blend, const Rgb* shirt, Palette* palette);
