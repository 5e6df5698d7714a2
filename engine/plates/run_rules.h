// The rules and texts that the separation pipeline and raster mode share:
// the enlargement of low-resolution art, an automatic shirt on art with a
// transparent surround, and the refusals and warnings both give. The texts
// are shown to the user as they are.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/core/colour.h"

constexpr char kEmptyLayer[] = "The source layer is empty or hidden.";
constexpr char kLpiAndWidthNotPositive[] = "LPI and print width must be greater than 0.";
// printf format of the enlargement warning; %d is the factor.
constexpr char kEnlargedFormat[] = "Low-resolution image enlarged %dx to print at 300 DPI.";

// Art below kUpscaleBelowDpi is enlarged (when auto_upscale is on) towards
// kUpscaleTargetDpi, by a whole factor of at most kMaxUpscale.
constexpr double kUpscaleBelowDpi = 290;
constexpr double kUpscaleTargetDpi = 300;
constexpr int32_t kMaxUpscale = 4;

// The enlargement of art at `dpi` (1: none).
inline int32_t upscale_factor(uint8_t auto_upscale, double dpi) {
    if (auto_upscale == 1 && dpi < kUpscaleBelowDpi)
        return static_cast<int32_t>(std::min<double>(kMaxUpscale, std::ceil(kUpscaleTargetDpi / dpi)));
    return 1;
}

// Every kTransparentStep-th pixel is sampled for the transparent share; from
// kTransparentShare of transparent samples on, the art has a transparent
// surround.
constexpr int64_t kTransparentStep = 211;
constexpr double kTransparentShare = 0.03;

// Share of the sampled pixels of an RGBA image of `pixels` pixels (at least
// one) whose alpha is below kAlphaTransparent.
inline double transparent_share(const uint8_t* rgba, int64_t pixels) {
    int64_t samples = 0, transparent = 0;
    for (int64_t i = 0; i < pixels; i += kTransparentStep, ++samples)
        transparent += rgba[i * 4 + 3] < kAlphaTransparent;
    return double(transparent) / double(samples);
}

// The shirt choice a run uses (RunSettings::bg): an automatic shirt (2) on
// art with a transparent surround prints on black (1).
inline int32_t shirt_choice_for(int32_t bg, double transparent) {
    return transparent >= kTransparentShare && bg == 2 ? 1 : bg;
}
