// RGBA8 resampling with the Keys cubic convolution kernel (a = -0.5) on
// premultiplied alpha, so transparent pixels lend no colour to opaque ones.
//
// resample_rgba maps any w x h to any W x H (the kernel is stretched when
// shrinking); upscale_rgba enlarges by a whole factor f >= 2 through a fixed
// 4-tap table per axis. Both are separable, run each pass through
// parallel_for, take the source read-only and replace `out` (the source may
// be the array `out` itself: the result is built apart and then takes the
// array's place). They return
// false, leaving `out` empty, when a size is not positive, f < 2, or a
// buffer size (computed in 64 bits) would not fit.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"

// Keys kernel, t = |distance|: 1.5t^3 - 2.5t^2 + 1 below 1,
// -0.5t^3 + 2.5t^2 - 4t + 2 below 2, else 0.
double keys_kernel(double t);

bool resample_rgba(const uint8_t* src, int32_t w, int32_t h, int32_t W, int32_t H, GrowArray<uint8_t>& out);

bool upscale_rgba(const uint8_t* src, int32_t w, int32_t h, int32_t f, GrowArray<uint8_t>& out);
