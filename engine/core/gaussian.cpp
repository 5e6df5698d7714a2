#include "engine/core/gaussian.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define INKRA_WIDE_TAPS 1
#endif

#include "engine/core/grow_array.h"
#include "engine/core/kernels.h"
#include "engine/core/parallel.h"
#include "engine/core/plane_index.h"

namespace {

constexpr int32_t kMaxRadius = 1 << 20;
constexpr size_t kRingRows = 65;  // taps kept in a ring: up to radius 32
// The taps reach ceil(2.5 sigma), at least 1: the weight there is about 4 %
// of the centre's (exp(-2.5^2 / 2)), and the sum is normalised.
constexpr double kRadiusSigmas = 2.5;
// Padding of the ring's row stride (floats), so that it is no power of two.
constexpr int64_t kRingPad = 16;
// More bands than this run as one whole-plane blur: each band is a
// parallel call of its own.
constexpr int32_t kMaxBands = 64;

using plane::at;

#if defined(INKRA_WIDE_TAPS)
// The AVX form of the loop below, 16 pixels a step; returns the first pixel
// it left. (AVX-512 was tried: no faster, the loads and conversions bound it.)
__attribute__((target("avx"))) int32_t sum_taps_256(const float* const* taps, int32_t n, const float* wt,
                                                    int64_t off, int32_t x, int32_t x1, float* out) {
    for (; x + 16 <= x1; x += 16) {
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(),
                a3 = _mm256_setzero_pd();
        for (int32_t j = 0; j < n; ++j) {
            const __m256d k = _mm256_set1_pd(wt[j]);
            const float* p = taps[j] + x + off;
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(k, _mm256_cvtps_pd(_mm_loadu_ps(p))));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(k, _mm256_cvtps_pd(_mm_loadu_ps(p + 4))));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(k, _mm256_cvtps_pd(_mm_loadu_ps(p + 8))));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(k, _mm256_cvtps_pd(_mm_loadu_ps(p + 12))));
        }
        _mm_storeu_ps(out + x, _mm256_cvtpd_ps(a0));
        _mm_storeu_ps(out + x + 4, _mm256_cvtpd_ps(a1));
        _mm_storeu_ps(out + x + 8, _mm256_cvtpd_ps(a2));
        _mm_storeu_ps(out + x + 12, _mm256_cvtpd_ps(a3));
    }
    return x;
}

#endif

// out[x] = sum over j of wt[j] * taps[j][x + off], j = 0..n-1 in that
// order, formed from zero in double and stored as float, for x in [x0, x1).
// The vector paths do the same operations per pixel (a product of two
// doubles, then a sum), two or four pixels per register, so the bytes are
// the same.
void sum_taps(const float* const* taps, int32_t n, const float* wt, int64_t off, int32_t x0, int32_t x1,
              float* out) {
    int32_t x = x0;
#if defined(INKRA_WIDE_TAPS)
    if (cpu_has_avx()) x = sum_taps_256(taps, n, wt, off, x, x1, out);
#endif
#if defined(__SSE2__)
    for (; x + 8 <= x1; x += 8) {
        __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
        for (int32_t j = 0; j < n; ++j) {
            const __m128d k = _mm_set1_pd(wt[j]);
            const float* p = taps[j] + x + off;
            const __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + 4);
            a0 = _mm_add_pd(a0, _mm_mul_pd(k, _mm_cvtps_pd(v0)));
            a1 = _mm_add_pd(a1, _mm_mul_pd(k, _mm_cvtps_pd(_mm_movehl_ps(v0, v0))));
            a2 = _mm_add_pd(a2, _mm_mul_pd(k, _mm_cvtps_pd(v1)));
            a3 = _mm_add_pd(a3, _mm_mul_pd(k, _mm_cvtps_pd(_mm_movehl_ps(v1, v1))));
        }
        _mm_storeu_ps(out + x, _mm_movelh_ps(_mm_cvtpd_ps(a0), _mm_cvtpd_ps(a1)));
        _mm_storeu_ps(out + x + 4, _mm_movelh_ps(_mm_cvtpd_ps(a2), _mm_cvtpd_ps(a3)));
    }
#endif
    for (; x < x1; ++x) {
        double acc = 0.0;
        for (int32_t j = 0; j < n; ++j) acc += double(wt[j]) * taps[j][x + off];
        out[x] = static_cast<float>(acc);
    }
}

// One row of the row pass: t[x] = sum_j wt[j] s[x+j], j = -c..c. The
// interior (every tap inside the row) reads directly; the ends clamp.
void blur_row(const float* s, int32_t w, const float* wt, int32_t c, const float** taps, float* t) {
    const int32_t lo = std::min(c, w), hi = std::max(lo, w - c);  // interior [lo, hi)
    for (int32_t j = 0; j <= 2 * c; ++j) taps[j] = s + j;         // tap j of pixel x is s[x - c + j]
    sum_taps(taps, 2 * c + 1, wt, -int64_t(c), lo, hi, t);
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
    const double c = std::ceil(kRadiusSigmas * sigma);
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

    const size_t ntaps = 2 * static_cast<size_t>(c) + 1;
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        const float** taps = static_cast<const float**>(checked_malloc(sizeof(float*) * ntaps));
        for (int32_t y = b; y < e; ++y) blur_row(src + at(y, w), w, wt, c, taps, scratch + at(y, w));
        std::free(taps);
    });
    // Columns: each output row sums weight[j] * scratch[y+j] for j = -c..c
    // from zero, with the row index clamped. Up to kRingRows taps, the rows
    // in use are kept in a ring whose row stride is not a power of two: rows
    // of 1024 or 4096 floats read straight from the plane would all fall
    // into the same few sets of the first-level cache. Wider kernels (far
    // beyond the cache anyway) read the plane's rows directly.
    const bool use_ring = ntaps <= kRingRows;
    const int64_t ring_stride = int64_t(w) + kRingPad;
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        const float** taps = static_cast<const float**>(checked_malloc(sizeof(float*) * ntaps));
        float* ring = use_ring ? static_cast<float*>(
                                     checked_malloc(sizeof(float) * ntaps * static_cast<size_t>(ring_stride)))
                               : nullptr;
        auto row_of = [&](int64_t u) {  // the row that unclamped row u reads
            return scratch + at(std::clamp<int64_t>(u, 0, h - 1), w);
        };
        auto slot_of = [&](int64_t u) {
            const int64_t slot = ((u % int64_t(ntaps)) + int64_t(ntaps)) % int64_t(ntaps);
            return ring + static_cast<size_t>(slot * ring_stride);
        };
        auto load = [&](int64_t u) {
            std::memcpy(slot_of(u), row_of(u), sizeof(float) * static_cast<size_t>(w));
        };
        if (use_ring)
            for (int64_t u = int64_t(b) - c; u < int64_t(b) + c; ++u) load(u);
        for (int32_t y = b; y < e; ++y) {
            if (use_ring) load(int64_t(y) + c);
            for (int32_t j = 0; j <= 2 * c; ++j) {
                const int64_t u = int64_t(y) - c + j;
                taps[j] = use_ring ? slot_of(u) : row_of(u);
            }
            sum_taps(taps, 2 * c + 1, wt, 0, 0, w, dst + at(y, w));
        }
        std::free(ring);
        std::free(taps);
    });
    std::free(wt);
}

void gaussian_blur_sparse_rows(float* plane, int32_t w, int32_t h, double sigma, float* scratch) {
    if (!raster_pixel_count(w, h)) return;
    const int32_t c = gaussian_radius(sigma);
    if (c == 0) return;
    uint8_t* live = static_cast<uint8_t*>(checked_malloc(static_cast<size_t>(h)));
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const float* r = plane + at(y, w);
            live[y] = std::any_of(r, r + w, [](float v) { return v != 0.0f; });
        }
    });
    // Bands [s0, s1) of the rows within 2c of a live row, merged where they
    // meet; each keeps the rows within c of its live rows.
    struct Band {
        int64_t s0, s1, out0, out1;
    };
    GrowArray<Band> bands{};
    int64_t covered = 0;
    for (int64_t y = 0; y < h;) {
        if (!live[y]) {
            ++y;
            continue;
        }
        int64_t last = y;
        for (int64_t u = y + 1; u < h && u <= last + 4 * int64_t(c) + 1; ++u)
            if (live[u]) last = u;
        const Band band{.s0 = std::max<int64_t>(0, y - 2 * int64_t(c)),
                        .s1 = std::min<int64_t>(h, last + 2 * int64_t(c) + 1),
                        .out0 = std::max<int64_t>(0, y - c),
                        .out1 = std::min<int64_t>(h, last + c + 1)};
        grow_push(bands, band);
        covered += band.s1 - band.s0;
        y = last + 1;
    }
    std::free(live);
    // Each band is a parallel call of its own: many small bands, or bands
    // over most rows, go faster as one whole-plane blur.
    if (bands.len > kMaxBands || 2 * covered > h) {
        grow_free(bands);
        gaussian_blur(plane, w, h, sigma, scratch, plane);
        return;
    }
    int64_t next = 0;  // rows below `next` are done
    auto zero_rows = [&](int64_t a, int64_t b) {
        if (b > a) std::memset(plane + at(a, w), 0, sizeof(float) * static_cast<size_t>((b - a) * w));
    };
    for (int32_t i = 0; i < bands.len; ++i) {
        const Band& band = bands.data[i];
        zero_rows(next, band.s0);
        gaussian_blur(plane + at(band.s0, w), w, static_cast<int32_t>(band.s1 - band.s0), sigma,
                      scratch + at(band.s0, w), plane + at(band.s0, w));
        zero_rows(band.s0, band.out0);
        zero_rows(band.out1, band.s1);
        next = band.s1;
    }
    zero_rows(next, h);
    grow_free(bands);
}
