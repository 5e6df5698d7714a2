// Even sampling of an image for the palette stages.
//
// A stage that takes about N / step of an image's N pixels visits the
// points of a lattice spread evenly over both axes: `cols` points across
// each of `rows` rows, every point at the centre of its share of the width
// and of the height. A raster-order stride (pixels 0, step, 2 step, ...)
// would put every sample into the same few columns whenever the width is a
// multiple of the step, so that a colour between those columns is never
// seen; the lattice depends on no such accident of the size.
//
// A step of 1 or less visits every pixel; so does any step on an image of
// fewer than two steps' worth of pixels. Points are visited row by row, left
// to right, and each is a distinct pixel. Nothing here allocates or keeps
// state.
#pragma once

#include <cstdint>
#include <type_traits>

struct SampleLattice {
    int32_t width, height;  // of the image
    int32_t cols, rows;     // points per lattice row, lattice rows
};

// C = ceil(width * height / step) points, or fewer than C + rows; an empty
// lattice for an empty image.
SampleLattice sample_lattice(int32_t width, int32_t height, int64_t step);

inline int64_t lattice_count(const SampleLattice& g) { return int64_t(g.cols) * g.rows; }

// Column of point i (0 <= i < cols) and row of lattice row j (0 <= j < rows):
// floor((i + 0.5) * width / cols), in integers.
inline int32_t lattice_x(const SampleLattice& g, int32_t i) {
    return static_cast<int32_t>((2 * int64_t(i) + 1) * g.width / (2 * int64_t(g.cols)));
}
inline int32_t lattice_y(const SampleLattice& g, int32_t j) {
    return static_cast<int32_t>((2 * int64_t(j) + 1) * g.height / (2 * int64_t(g.rows)));
}

// Calls visit(p) with the row-major pixel index p of every point, in order.
// A visit that returns bool stops the walk by returning false.
template <class Visit>
void for_each_lattice_pixel(const SampleLattice& g, Visit&& visit) {
    for (int32_t j = 0; j < g.rows; ++j) {
        const int64_t row = int64_t(lattice_y(g, j)) * g.width;
        for (int32_t i = 0; i < g.cols; ++i) {
            if constexpr (std::is_void_v<decltype(visit(row))>) {
                visit(row + lattice_x(g, i));
            } else if (!visit(row + lattice_x(g, i))) {
                return;
            }
        }
    }
}
