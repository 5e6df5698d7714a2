#include "engine/core/gaussian.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/grow_array.h"
#include "engine/core/kernels.h"
#include "engine/core/parallel.h"

namespace {

constexpr int32_t kMaxRadius = 1 << 20;

inline size_t at(int64_t y, int32_t w) { return static_cast<size_t>(y * w); }

// One row of the row pass: t[x] = sum_j wt[j] s[x+j], j = -c..c in that
// order, in double. The interior (every tap inside the row) is summed tap by
// tap over a row of doubles, which keeps each pixel's order of additions
// and lets the compiler vectorise across x; the ends clamp their index.
void blur_row(const float* s, int32_t w, const float* wt, int32_t c, double* acc, float* t) {
    const int32_t lo = std::min(c, w), hi = std::max(lo, w - c);  // interior [lo, hi)
    for (int32_t x = lo; x < hi; ++x) acc[x] = 0.0;
    for (int32_t j = -c; j <= c; ++j) {
        const double k = wt[j + c];
        const float* sj = s + j;
        for (int32_t x = lo; x < hi; ++x) acc[x] += k * sj[x];
    }
    for (int32_t x = lo; x < hi; ++x) t[x] = static_cast<float>(acc[x]);
    auto edge = [&](int32_t x) {
        double a = 0.0;
        for (int32_t j = -c; j <= c; ++j) a += double(wt[j + c]) * s[std::clamp(x + j, 0, w - 1)];
        t[x] = static_cast<float>(a);
    };
    for (int32_t x = 0; x < lo; ++x) edge(x);
    for (int32_t x = hi; x < w; ++x) edge(x);
}

}  // namespace

int32_t gaussian_radius(double sigma) {
    if (!(sigma > 0.0) || !std::isfinite(sigma)) return 0;
    const double c = std::ceil(2.5 * sigma);
    if (c < 2.0) return 1;
    return c > kMaxRadius ? kMaxRadius : static_cast<int32_t>(c);
}

void gaussian_blur(const float* src, int32_t w, int32_t h, double sigma, float* scratch, float* dst) {
    const int64_t count = raster_pixel_count(w, h);
    if (!count) return;
    const int32_t c = gaussian_radius(sigma);
    if (c == 0) {
        if (src != dst) std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(count));
        return;
    }
    // Weights: exp(-j^2 / (2 sigma^2)) in double, stored as float, then each
    // divided by the double sum S and stored as float again.
    float* wt = static_cast<float*>(checked_malloc(sizeof(float) * (2 * static_cast<size_t>(c) + 1)));
    double S = 0.0;
    for (int32_t j = -c; j <= c; ++j) {
        const double g = std::exp(-double(j) * j / (2.0 * sigma * sigma));
        wt[j + c] = static_cast<float>(g);
        S += g;
    }
    for (int32_t j = -c; j <= c; ++j) wt[j + c] = static_cast<float>(wt[j + c] / S);

    parallel_for_each(h, [&](int32_t b, int32_t e) {
        double* acc = static_cast<double*>(checked_malloc(sizeof(double) * static_cast<size_t>(w)));
        for (int32_t y = b; y < e; ++y) blur_row(src + at(y, w), w, wt, c, acc, scratch + at(y, w));
        std::free(acc);
    });
    // Columns: each output row is zeroed, then weight[j] * scratch[y+j] is
    // added for j = -c..c with the row index clamped.
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        double* acc = static_cast<double*>(checked_malloc(sizeof(double) * static_cast<size_t>(w)));
        for (int32_t y = b; y < e; ++y) {
            for (int32_t x = 0; x < w; ++x) acc[x] = 0.0;
            for (int32_t j = -c; j <= c; ++j) {
                const double k = wt[j + c];
                const float* t = scratch + at(std::clamp<int64_t>(int64_t(y) + j, 0, h - 1), w);
                for (int32_t x = 0; x < w; ++x) acc[x] += k * t[x];
            }
            float* d = dst + at(y, w);
            for (int32_t x = 0; x < w; ++x) d[x] = static_cast<float>(acc[x]);
        }
        std::free(acc);
    });
    std::free(wt);
}
