// Pixel neighbourhoods of a row-major plane (engine/core only): the column
// and row of a pixel index and its 4-neighbours, for the walks that follow
// pixels one by one (halo treatment, geodesic growth, hole filling).
// Connected components themselves are labelled by runs (component_runs.h).
#pragma once

#include <cstdint>

// Column and row of pixel i (one division).
inline void pixel_xy(int32_t i, int32_t w, int32_t& x, int32_t& y) {
    y = i / w;
    x = i - y * w;
}

// The 4-neighbours of pixel i at (x, y) (left, right, up, down), -1 where outside.
inline void neighbours4(int32_t i, int32_t x, int32_t y, int32_t w, int32_t h, int32_t nb[4]) {
    nb[0] = x > 0 ? i - 1 : -1;
    nb[1] = x + 1 < w ? i + 1 : -1;
    nb[2] = y > 0 ? i - w : -1;
    nb[3] = y + 1 < h ? i + w : -1;
}
