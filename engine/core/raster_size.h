// The size rule of every raster of the engine: w, h >= 1 and w*h at most
// INT32_MAX (the length of a GrowArray). Kernels, filters and stages take
// any other size as invalid and return without touching their buffers.
#pragma once

#include <cstdint>

// w*h when 1 <= w, h and w*h <= INT32_MAX, else 0.
inline int64_t raster_pixel_count(int32_t w, int32_t h) {
    if (w < 1 || h < 1) return 0;
    int64_t n = int64_t(w) * int64_t(h);
    return n <= INT32_MAX ? n : 0;
}
