// Offsets into a row-major plane of width w, computed in 64 bits so that
// y * w cannot overflow int32 on large planes. A file brings them in with
// `using plane::at;`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plane {

// Start of row y.
inline size_t at(int64_t y, int32_t w) { return static_cast<size_t>(y * w); }

// Pixel (x, y).
inline size_t at(int64_t x, int64_t y, int32_t w) { return static_cast<size_t>(y * w + x); }

}  // namespace plane
