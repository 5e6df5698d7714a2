#include "engine/core/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/core/grow_array.h"
#include "engine/core/parallel.h"
#include "engine/core/plane_index.h"

namespace {

// Stands for positions outside the image while a maximum is scanned: it
// never wins against a pixel of the image (whatever its value), so every
// output is the maximum over the in-image part of the window.
constexpr float kOutside = -std::numeric_limits<float>::infinity();

using plane::at;

// d[x] = max(d[x], t[x]) over n values. The SSE path computes
// (t > d ? t : d) per lane, the same value std::max(d, t) gives.
void raise_to(float* d, const float* t, int64_t n) {
    int64_t x = 0;
#if defined(__SSE2__)
    for (; x + 4 <= n; x += 4) _mm_storeu_ps(d + x, _mm_max_ps(_mm_loadu_ps(t + x), _mm_loadu_ps(d + x)));
#endif
    for (; x < n; ++x) d[x] = std::max(d[x], t[x]);
}

// out[x] = (a[x] + 2 b[x] + c[x]) / 4, formed in double left to right and
// stored as float. The SSE2 path does the same operations per lane.
void weigh_121(const float* a, const float* b, const float* c, int64_t n, float* out) {
    int64_t x = 0;
#if defined(__SSE2__)
    const __m128d two = _mm_set1_pd(2.0), quarter = _mm_set1_pd(0.25);
    auto half = [&](__m128 va, __m128 vb, __m128 vc) {
        const __m128d s =
            _mm_add_pd(_mm_add_pd(_mm_cvtps_pd(va), _mm_mul_pd(two, _mm_cvtps_pd(vb))), _mm_cvtps_pd(vc));
        return _mm_cvtpd_ps(_mm_mul_pd(s, quarter));
    };
    for (; x + 4 <= n; x += 4) {
        const __m128 va = _mm_loadu_ps(a + x), vb = _mm_loadu_ps(b + x), vc = _mm_loadu_ps(c + x);
        const __m128 lo = half(va, vb, vc);
        const __m128 hi = half(_mm_movehl_ps(va, va), _mm_movehl_ps(vb, vb), _mm_movehl_ps(vc, vc));
        _mm_storeu_ps(out + x, _mm_movelh_ps(lo, hi));
    }
#endif
    for (; x < n; ++x) out[x] = static_cast<float>((double(a[x]) + 2.0 * b[x] + c[x]) * 0.25);
}

// Scratch of one 1-D running maximum with half-width up to d over rows of
// up to w values: the padded row P and the block maxima G and H.
struct RunMaxScratch {
    float* buf;
    int64_t cap;
};

RunMaxScratch run_max_scratch(int32_t w, int32_t d) {
    int64_t cap = int64_t(w) + 4 * int64_t(d) + 1;
    return RunMaxScratch{static_cast<float*>(checked_malloc(sizeof(float) * 3 * static_cast<size_t>(cap))),
                         cap};
}

// out[x] = max of s over [x-d, x+d] clipped to [0, w), by van Herk/Gil-Werman:
// the row padded by d outside values on the left (to a whole number of
// blocks of 2d+1), a forward maximum G and a backward maximum H within each
// block, then out[x] = max(H[x], G[x+2d]): two comparisons per pixel
// whatever d is. d must be at most w (a larger d sees the same window).
void running_max_row(const float* s, int32_t w, int32_t d, const RunMaxScratch& sc, float* out) {
    if (d <= 0) {
        std::memcpy(out, s, sizeof(float) * static_cast<size_t>(w));
        return;
    }
    const int64_t L = 2 * int64_t(d) + 1;
    const int64_t E = ((int64_t(w) + 4 * int64_t(d)) / L) * L;  // >= w + 2d
    float* P = sc.buf;
    float* G = sc.buf + sc.cap;
    float* H = sc.buf + 2 * sc.cap;
    for (int64_t i = 0; i < d; ++i) P[i] = kOutside;
    std::memcpy(P + d, s, sizeof(float) * static_cast<size_t>(w));
    for (int64_t i = int64_t(d) + w; i < E; ++i) P[i] = kOutside;
    for (int64_t b = 0; b < E; b += L) {
        G[b] = P[b];
        for (int64_t i = b + 1; i < b + L; ++i) G[i] = std::max(G[i - 1], P[i]);
        H[b + L - 1] = P[b + L - 1];
        for (int64_t i = b + L - 2; i >= b; --i) H[i] = std::max(H[i + 1], P[i]);
    }
    std::memcpy(out, H, sizeof(float) * static_cast<size_t>(w));
    raise_to(out, G + 2 * d, w);  // max(H[x], G[x + 2d])
}

void copy_plane(const float* src, float* dst, int64_t count) {
    if (src != dst) std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(count));
}

// One output row of binary_disk_morph. Crow points at the prefix counts
// of row y; rows y+dy for dy in [dy_lo, dy_hi] are available there (stride
// apart) and lie inside the image. Row offset by row offset, each pixel's
// segment [x-k, x+k] clipped to the row is tested for a set byte (dilation)
// or for an unset one (erosion); the interior needs no clipping.
void disk_morph_row(int32_t w, int32_t r, const int32_t* k, uint8_t dilate, const int32_t* Crow,
                    int64_t stride, int32_t dy_lo, int32_t dy_hi, uint8_t* d) {
    const int32_t dy0 = std::max(-r, dy_lo), dy1 = std::min(r, dy_hi);
    std::memset(d, dilate ? 0 : 1, static_cast<size_t>(w));
    for (int32_t dy = dy0; dy <= dy1; ++dy) {
        const int32_t kk = k[dy + r];
        const int32_t* c = Crow + static_cast<ptrdiff_t>(stride * dy);
        auto clipped = [&](int32_t x) {
            const int32_t lo = std::max(0, x - kk), hi = std::min(w - 1, x + kk);
            const int32_t set = c[hi + 1] - c[lo];
            if (dilate)
                d[x] |= set > 0;
            else
                d[x] &= set == hi - lo + 1;
        };
        const int32_t in0 = std::min(kk, w), in1 = std::max(in0, w - kk);  // interior [in0, in1)
        for (int32_t x = 0; x < in0; ++x) clipped(x);
        const int32_t len = 2 * kk + 1;
        if (dilate)
            for (int32_t x = in0; x < in1; ++x) d[x] |= (c[x + kk + 1] - c[x - kk]) > 0;
        else
            for (int32_t x = in0; x < in1; ++x) d[x] &= (c[x + kk + 1] - c[x - kk]) == len;
        for (int32_t x = in1; x < w; ++x) clipped(x);
    }
}

}  // namespace

bool cpu_has_avx() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
#else
    return false;
#endif
}

int32_t disk_half_width(int32_t r, int32_t dy) {
    const int64_t rr = int64_t(r) * r, yy = int64_t(dy) * dy;
    if (r < 0 || yy > rr) return -1;
    int64_t k = static_cast<int64_t>(std::sqrt(static_cast<double>(rr - yy)));
    while (k > 0 && k * k + yy > rr) --k;  // the square root is exact to an integer step
    while ((k + 1) * (k + 1) + yy <= rr) ++k;
    return static_cast<int32_t>(k);
}

void blur_121(const float* src, int32_t w, int32_t h, float* scratch, float* dst) {
    if (!raster_pixel_count(w, h)) return;
    // Row pass: t = (s[x-1] + 2 s[x] + s[x+1]) / 4 in double, edges clamped.
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const float* s = src + at(y, w);
            float* t = scratch + at(y, w);
            if (w == 1) {
                t[0] = s[0];
                continue;
            }
            t[0] = static_cast<float>((double(s[0]) + 2.0 * s[0] + s[1]) * 0.25);
            weigh_121(s, s + 1, s + 2, int64_t(w) - 2, t + 1);
            t[w - 1] = static_cast<float>((double(s[w - 2]) + 2.0 * s[w - 1] + s[w - 1]) * 0.25);
        }
    });
    // Column pass on the scratch plane, row index clamped the same way.
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const float* up = scratch + at(std::max(y - 1, 0), w);
            const float* mid = scratch + at(y, w);
            const float* dn = scratch + at(std::min(y + 1, h - 1), w);
            weigh_121(up, mid, dn, w, dst + at(y, w));
        }
    });
}

void max_filter_square(const float* src, int32_t w, int32_t h, int32_t r, float* scratch, float* dst) {
    const int64_t count = raster_pixel_count(w, h);
    if (!count) return;
    if (r <= 0) {
        copy_plane(src, dst, count);
        return;
    }
    const int32_t rx = std::min(r, w), ry = std::min(r, h);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        RunMaxScratch sc = run_max_scratch(w, rx);
        for (int32_t y = b; y < e; ++y) running_max_row(src + at(y, w), w, rx, sc, scratch + at(y, w));
        std::free(sc.buf);
    });
    // Columns: the first row of the window copied, then a running maximum.
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const int32_t y0 = std::max(0, y - ry), y1 = std::min(h - 1, y + ry);
            float* d = dst + at(y, w);
            std::memcpy(d, scratch + at(y0, w), sizeof(float) * static_cast<size_t>(w));
            for (int32_t yy = y0 + 1; yy <= y1; ++yy) {
                const float* t = scratch + at(yy, w);
                raise_to(d, t, w);
            }
        }
    });
}

void min_filter_square(const float* src, int32_t w, int32_t h, int32_t r, float* scratch, float* dst) {
    if (!raster_pixel_count(w, h)) return;
    parallel_pixels(w, h, [&](int64_t i) { dst[i] = -src[i]; });
    max_filter_square(dst, w, h, r, scratch, dst);
    parallel_pixels(w, h, [&](int64_t i) { dst[i] = -dst[i]; });
}

void closing_square(const float* src, int32_t w, int32_t h, int32_t r, float* scratch, float* dst) {
    max_filter_square(src, w, h, r, scratch, dst);
    min_filter_square(dst, w, h, r, scratch, dst);
}

void max_filter_disk(const float* src, int32_t w, int32_t h, int32_t r, float* dst) {
    const int64_t count = raster_pixel_count(w, h);
    if (!count) return;
    if (r <= 0) {
        copy_plane(src, dst, count);
        return;
    }
    // A disk wider than w + h covers every in-image offset: same result.
    r = static_cast<int32_t>(std::min<int64_t>(r, int64_t(w) + h));
    // Half-width per row distance |dy| (non-increasing). The rows at the
    // distances that share a half-width are merged pointwise before their
    // one running maximum: the running maximum of a pointwise maximum is
    // the maximum of the running maxima, and each value is an exact
    // selection. So each output row costs one running maximum per distinct
    // half-width (6 for r = 8) instead of one per row of the disk.
    int32_t* k = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * (static_cast<size_t>(r) + 1)));
    for (int32_t dy = 0; dy <= r; ++dy) k[dy] = std::min(disk_half_width(r, dy), w);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        RunMaxScratch sc = run_max_scratch(w, std::min(r, w));
        float* row = static_cast<float*>(checked_malloc(sizeof(float) * 2 * static_cast<size_t>(w)));
        float* merged = row + w;
        for (int32_t y = b; y < e; ++y) {
            float* d = dst + at(y, w);
            for (int32_t x = 0; x < w; ++x) d[x] = kOutside;
            for (int32_t g0 = 0; g0 <= r;) {
                int32_t g1 = g0;  // the distances g0..g1 share a half-width
                while (g1 < r && k[g1 + 1] == k[g0]) ++g1;
                bool any = false;
                for (int32_t a = g0; a <= g1; ++a)
                    for (int32_t yy : {y - a, y + a}) {
                        if (yy < 0 || yy >= h || (a == 0 && yy != y - a)) continue;
                        if (!any)
                            std::memcpy(merged, src + at(yy, w), sizeof(float) * static_cast<size_t>(w));
                        else
                            raise_to(merged, src + at(yy, w), w);
                        any = true;
                    }
                if (any) {
                    running_max_row(merged, w, k[g0], sc, row);
                    raise_to(d, row, w);
                }
                g0 = g1 + 1;
            }
        }
        std::free(row);
        std::free(sc.buf);
    });
    std::free(k);
}

void binary_disk_morph(const uint8_t* src, int32_t w, int32_t h, int32_t r, uint8_t dilate, uint8_t* dst) {
    const int64_t count = raster_pixel_count(w, h);
    if (!count) return;
    if (r < 0) {
        std::memset(dst, dilate ? 0 : 1, static_cast<size_t>(count));
        return;
    }
    r = static_cast<int32_t>(std::min<int64_t>(r, int64_t(w) + h));
    // Half-widths k(-r..r), clipped to the row length.
    int32_t* k = static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * (2 * static_cast<size_t>(r) + 1)));
    for (int32_t dy = -r; dy <= r; ++dy) k[dy + r] = std::min(disk_half_width(r, dy), w);
    // Prefix counts C[y][x] = set bytes in columns 0..x-1 of row y. Each
    // worker handles its rows in bands and counts the band's rows plus r
    // above and below into its own table, small enough to stay in cache;
    // the halo rows are counted again by the neighbouring band.
    const int64_t stride = int64_t(w) + 1;
    const int32_t B = std::max<int32_t>(16, static_cast<int32_t>((int64_t(256) << 10) / (4 * stride)));
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        const int64_t band_rows = std::min<int64_t>(h, int64_t(std::min(B, e - b)) + 2 * int64_t(r));
        int32_t* C =
            static_cast<int32_t*>(checked_malloc(sizeof(int32_t) * static_cast<size_t>(stride * band_rows)));
        for (int32_t y0 = b; y0 < e; y0 += B) {
            const int32_t y1 = std::min(e, y0 + B);
            const int32_t top = static_cast<int32_t>(std::max<int64_t>(0, int64_t(y0) - r));
            const int32_t bottom = static_cast<int32_t>(std::min<int64_t>(h, int64_t(y1) + r));
            for (int32_t y = top; y < bottom; ++y) {
                const uint8_t* s = src + at(y, w);
                int32_t* c = C + static_cast<size_t>(stride * (y - top));
                c[0] = 0;
                for (int32_t x = 0; x < w; ++x) c[x + 1] = c[x] + (s[x] != 0);
            }
            for (int32_t y = y0; y < y1; ++y)
                disk_morph_row(w, r, k, dilate, C + static_cast<size_t>(stride * (y - top)), stride, top - y,
                               bottom - 1 - y, dst + at(y, w));
        }
        std::free(C);
    });
    std::free(k);
}
