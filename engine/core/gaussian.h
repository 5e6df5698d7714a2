// Separable Gaussian blur of a float plane (w*h floats, row-major).
//
// Radius c = ceil(2.5 sigma), at least 1 (1 when that is below 2); the
// 2c+1 weights exp(-j^2 / (2 sigma^2)) are normalised to sum to 1 and held
// as floats. Rows, then columns; every sum is formed in double in the order
// j = -c..c and stored as float; indices beyond the plane are clamped (edge
// pixels repeated), so a radius larger than the plane is well defined.
// dst may be src; scratch must differ from both. Both passes run on
// parallel_for and give the same bytes at any thread count.
//
// Sizes as in kernels.h (nothing is touched for an invalid size). A sigma
// that is not a positive finite number copies src to dst. The radius is
// limited to 2^20 (sigma about 420000), where the kernel is truncated.
#pragma once

#include <cstdint>

// The radius c that gaussian_blur uses for sigma (0 for a sigma it does not blur with).
int32_t gaussian_radius(double sigma);

void gaussian_blur(const float* src, int32_t w, int32_t h, double sigma, float* scratch, float* dst);

// gaussian_blur of `plane` in place, for a plane most of whose rows are
// zero (a sparse mask as floats): only the bands of rows within two radii
// of a row holding a non-zero value are blurred, each as its own plane,
// and every other row is set to +0. The bytes are those of gaussian_blur:
// a row farther than one radius from every non-zero row blurs to +0, and a
// band's clamped edge repeats a zero row exactly where the whole plane
// would read zero rows. Falls back to the whole plane when the bands cover
// most of it.
void gaussian_blur_sparse_rows(float* plane, int32_t w, int32_t h, double sigma, float* scratch);
