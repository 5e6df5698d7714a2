#include "engine/core/even_samples.h"

#include <algorithm>
#include <cmath>

SampleLattice sample_lattice(int32_t width, int32_t height, int64_t step) {
    if (width <= 0 || height <= 0) return SampleLattice{std::max(0, width), std::max(0, height), 0, 0};
    if (step <= 1) return SampleLattice{width, height, width, height};
    const int64_t n = int64_t(width) * height;
    const int64_t count = (n + step - 1) / step;
    // Square cells of side d hold one point each: (width / d) (height / d) = count.
    const double d = std::sqrt(double(n) / double(count));
    const double cols = width / d, rows = height / d;
    SampleLattice g{width, height, 1, 1};
    if (cols < 1) {  // a tall strip: one column
        g.rows = static_cast<int32_t>(std::min<int64_t>(height, count));
    } else if (rows < 1) {  // a wide strip: one row
        g.cols = static_cast<int32_t>(std::min<int64_t>(width, count));
    } else {
        g.rows = std::clamp(static_cast<int32_t>(std::llround(rows)), 1, height);
        g.cols = static_cast<int32_t>(std::clamp<int64_t>((count + g.rows - 1) / g.rows, 1, width));
    }
    return g;
}
