#include "engine/core/line_art_clean.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/gaussian.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/plane_index.h"
#include "engine/core/ramp.h"
#include "engine/core/raster_buffer.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define INKRA_WIDE_BLEND 1
#endif

namespace {

// New alpha (0..1) of a zone pixel from its luminance l, the blurred local
// maximum and minimum, the old 0/1 mask and the raw colour.
double edge_alpha(double l, double mx, double mn, uint8_t old, const uint8_t* px) {
    const double c = mx - mn;              // local contrast
    const double b = ramp(c, 30.0, 50.0);  // how far the contrast can be trusted
    double d = old;
    // 1 up to 0.3 c above the minimum, 0 from the midpoint (0.5 c) up.
    if (c > 1e-6) d = std::clamp((0.4 * c + mn - l) / (0.2 * c) + 0.5, 0.0, 1.0);
    const double spread = std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]});
    // Bright and colourful: never line art.
    const double i = smoothstep(ramp(l, 28.0, 45.0)) * smoothstep(ramp(spread, 20.0, 40.0));
    if (i > 0.5) return 0.0;
    return (1.0 - i) * (d * b + (1.0 - b) * old);
}

// sqrt(gx^2 + gy^2), scaled by the larger component so the squares cannot
// overflow; 0 when both are 0.
double gradient_length(double gx, double gy) {
    const double m = std::max(std::fabs(gx), std::fabs(gy));
    if (m == 0.0) return 0.0;
    const double u = gx / m, v = gy / m;
    return m * std::sqrt(u * u + v * v);
}

// Radius of the widening maximum filter: ceil(2 sigma), at least 1 (and 1
// for a sigma that is not a finite number), at most the image's extent.
int32_t widen_radius(double sigma, int32_t w, int32_t h) {
    const double r = std::ceil(2.0 * sigma);
    if (!(r >= 1.0)) return 1;
    return static_cast<int32_t>(std::min(r, double(w) + h));
}

}  // namespace

void clean_line_art_edges(LineArtLayer& layer, const uint8_t* rgba, int32_t w, int32_t h, int32_t r) {
    const int64_t n = raster_pixel_count(w, h);
    if (!n || layer.present != 1 || layer.rgba.len != 4 * n) return;
    uint8_t* px = layer.rgba.data;
    RasterBuffer<uint8_t> old(n), zone(n);
    RasterBuffer<float> lum(n), mx(n), neg_mn(n), work(n);
    const OverWhiteTable over_white;
    parallel_pixels(w, h, [&](int64_t i) {
        old[i] = px[4 * i + 3] >= kAlphaInside;
        lum[i] = static_cast<float>(over_white.luminance_of(rgba + 4 * i));
        work[i] = -lum[i];
    });
    dilate_mask(old, w, h, r, zone);
    // max(4r, r + 1) in 64 bits; a disk wider than the image sees the same
    // as one of w + h.
    const int32_t disk = static_cast<int32_t>(
        std::min<int64_t>(std::max<int64_t>(4 * int64_t(r), int64_t(r) + 1), int64_t(w) + h));
    max_filter_disk(lum, w, h, disk, mx);
    max_filter_disk(work, w, h, disk, neg_mn);  // minus the local minimum
    // The local extremes smoothed in proportion to the zone (at least sigma 1),
    // so that the alpha varies gently across it.
    const double sigma = std::max(1.0, 0.7 * r);
    gaussian_blur(mx, w, h, sigma, work, mx);
    gaussian_blur(neg_mn, w, h, sigma, work, neg_mn);
    parallel_pixels(w, h, [&](int64_t i) {
        const double u = zone[i] ? edge_alpha(lum[i], mx[i], -double(neg_mn[i]), old[i], rgba + 4 * i) : 0.0;
        px[4 * i + 3] = static_cast<uint8_t>(round_half_up(255.0 * u));
    });
}

namespace {

using plane::at;

// The planes of the clean option: the blurred R, G and B, and the gradient
// of the blurred raw luminance (0 on the border).
struct CleanPlanes {
    int32_t w, h;
    RasterBuffer<float> r, g, b, grad, scratch;
    explicit CleanPlanes(int32_t w_, int32_t h_)
        : w(w_),
          h(h_),
          r(int64_t(w_) * h_),
          g(int64_t(w_) * h_),
          b(int64_t(w_) * h_),
          grad(int64_t(w_) * h_),
          scratch(int64_t(w_) * h_) {}
};

void make_clean_planes(const EngineSettings& settings, const uint8_t* rgba, CleanPlanes& cp) {
    const int32_t w = cp.w, h = cp.h;
    // The luminance is blurred and differentiated in the g plane before
    // g is filled with the green channel.
    float* yb = cp.g;
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + 4 * i;
        yb[i] = static_cast<float>(luminance(p[0], p[1], p[2]));  // raw: alpha ignored
    });
    gaussian_blur(yb, w, h, 1.0, cp.scratch, yb);
    // Central differences of the blurred luminance; 0 on the border.
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int64_t i = int64_t(y) * w + x;
                cp.grad[i] = x == 0 || y == 0 || x == w - 1 || y == h - 1
                                 ? 0.0f
                                 : static_cast<float>(gradient_length(double(yb[i + 1]) - yb[i - 1],
                                                                      double(yb[i + w]) - yb[i - w]));
            }
    });
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + 4 * i;
        cp.r[i] = p[0];
        cp.g[i] = p[1];
        cp.b[i] = p[2];
    });
    for (float* plane : {cp.r.get(), cp.g.get(), cp.b.get()})
        gaussian_blur(plane, w, h, settings.clean_sigma, cp.scratch, plane);
}

#if defined(INKRA_WIDE_BLEND)
// Pixels [x, x1) of one row of blend_towards_blur, four a step, with the
// scalar loop's operations per pixel in the same order (ramp, smoothstep,
// the move, round half up, clamp); a weight of 0.01 or less becomes 0,
// which moves nothing (v + (b - v) 0 = v, an integer). Returns the first
// pixel it left.
__attribute__((target("avx"))) int32_t blend_row_avx(const float* grad, const float* const* blurred,
                                                     double low, double high, int32_t x, int32_t x1,
                                                     uint8_t* row) {
    const __m256d vlow = _mm256_set1_pd(low), vhigh = _mm256_set1_pd(high), span = _mm256_set1_pd(high - low);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0),
                  three = _mm256_set1_pd(3.0), least = _mm256_set1_pd(0.01), half = _mm256_set1_pd(0.5),
                  top = _mm256_set1_pd(255.0);
    __m128i take[3], put[3], lanes[3];
    for (int c = 0; c < 3; ++c) {
        alignas(16) uint8_t t[16], p[16], l[16];
        for (int j = 0; j < 16; ++j) {
            t[j] = j % 4 == 0 ? uint8_t(j + c) : 0x80;  // channel c of pixel j/4 into lane j/4
            p[j] = j % 4 == c ? uint8_t(j - c) : 0x80;  // the low byte of lane j/4 back to channel c
            l[j] = j % 4 == c ? 0xFF : 0;
        }
        take[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
        put[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        lanes[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(l));
    }
    for (; x + 4 <= x1; x += 4) {
        const __m256d g = _mm256_cvtps_pd(_mm_loadu_ps(grad + x));
        __m256d u = _mm256_div_pd(_mm256_sub_pd(g, vlow), span);
        u = _mm256_blendv_pd(u, one, _mm256_cmp_pd(g, vhigh, _CMP_GE_OQ));
        u = _mm256_blendv_pd(u, zero, _mm256_cmp_pd(g, vlow, _CMP_LE_OQ));
        __m256d weight = _mm256_sub_pd(
            one, _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(three, _mm256_mul_pd(two, u)), u), u));
        weight = _mm256_and_pd(weight, _mm256_cmp_pd(weight, least, _CMP_GT_OQ));
        uint8_t* p = row + 4 * x;
        __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        for (int c = 0; c < 3; ++c) {
            const __m256d v = _mm256_cvtepi32_pd(_mm_shuffle_epi8(px, take[c]));
            const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(blurred[c] + x));
            const __m256d t = _mm256_add_pd(v, _mm256_mul_pd(_mm256_sub_pd(b, v), weight));
            const __m256d f = _mm256_floor_pd(t);
            __m256d r = _mm256_blendv_pd(f, _mm256_add_pd(f, one),
                                         _mm256_cmp_pd(_mm256_sub_pd(t, f), half, _CMP_GE_OQ));
            r = _mm256_min_pd(_mm256_max_pd(r, zero), top);
            const __m128i back = _mm_shuffle_epi8(_mm256_cvttpd_epi32(r), put[c]);
            px = _mm_blendv_epi8(px, back, lanes[c]);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), px);
    }
    return x;
}
#endif

// Each result = the image with each inner pixel's R, G, B moved towards
// the blur by 1 - smoothstep(ramp of its gradient plane). Every row of
// every result is written once, copied and blended while it is in cache,
// and the blurred planes are read once for all results.
void blend_towards_blur(const EngineSettings& settings, const uint8_t* rgba, const CleanPlanes& cp,
                        const float* const* grads, GrowArray<uint8_t>* const* results, int32_t count) {
    const int32_t w = cp.w, h = cp.h;
    for (int32_t k = 0; k < count; ++k)
        if (!size_raster(*results[k], w, h, 4)) return;
    const double low = settings.clean_ramp_low, high = settings.clean_ramp_high;
    const float* blurred[3] = {cp.r, cp.g, cp.b};
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y)
            for (int32_t k = 0; k < count; ++k) {
                uint8_t* row = results[k]->data + at(y, w) * 4;
                std::memcpy(row, rgba + at(y, w) * 4, 4 * static_cast<size_t>(w));
                if (y == 0 || y == h - 1) continue;
                const float* grad = grads[k] + at(y, w);
                int32_t x = 1;
#if defined(INKRA_WIDE_BLEND)
                if (cpu_has_avx()) {
                    const float* rows[3] = {blurred[0] + at(y, w), blurred[1] + at(y, w),
                                            blurred[2] + at(y, w)};
                    x = blend_row_avx(grad, rows, low, high, x, w - 1, row);
                }
#endif
                for (; x < w - 1; ++x) {
                    const double weight = 1.0 - smoothstep(ramp(grad[x], low, high));
                    if (!(weight > 0.01)) continue;
                    uint8_t* p = row + 4 * x;
                    const int64_t i = int64_t(y) * w + x;
                    for (int c = 0; c < 3; ++c) {
                        const double v = p[c], t = round_half_up(v + (blurred[c][i] - v) * weight);
                        p[c] = static_cast<uint8_t>(std::clamp(t, 0.0, 255.0));
                    }
                }
            }
    });
}

// An image with no inner pixel comes back as a copy; returns false then.
bool copy_if_thin(const uint8_t* rgba, int32_t w, int32_t h, GrowArray<uint8_t>& result) {
    if (w >= 3 && h >= 3) return false;
    if (size_raster(result, w, h, 4)) parallel_copy(result.data, rgba, 4 * w, h);
    return true;
}

}  // namespace

void clean_artwork(const EngineSettings& settings, const uint8_t* rgba, int32_t w, int32_t h,
                   GrowArray<uint8_t>& result, uint8_t widen) {
    if (!raster_pixel_count(w, h) || !array_size_ok(4 * int64_t(w) * h)) {
        result.len = 0;
        return;
    }
    if (copy_if_thin(rgba, w, h, result)) return;
    CleanPlanes cp(w, h);
    make_clean_planes(settings, rgba, cp);
    if (widen)
        max_filter_square(cp.grad, w, h, widen_radius(settings.clean_sigma, w, h), cp.scratch, cp.grad);
    const float* grad = cp.grad;
    GrowArray<uint8_t>* out = &result;
    blend_towards_blur(settings, rgba, cp, &grad, &out, 1);
}

void clean_artwork_pair(const EngineSettings& settings, const uint8_t* rgba, int32_t w, int32_t h,
                        GrowArray<uint8_t>& plain, GrowArray<uint8_t>& widened) {
    if (!raster_pixel_count(w, h) || !array_size_ok(4 * int64_t(w) * h)) {
        plain.len = widened.len = 0;
        return;
    }
    if (copy_if_thin(rgba, w, h, plain)) {
        copy_if_thin(rgba, w, h, widened);
        return;
    }
    CleanPlanes cp(w, h);
    make_clean_planes(settings, rgba, cp);
    RasterBuffer<float> wide(int64_t(w) * h);
    max_filter_square(cp.grad, w, h, widen_radius(settings.clean_sigma, w, h), cp.scratch, wide);
    const float* grads[2] = {cp.grad, wide};
    GrowArray<uint8_t>* outs[2] = {&plain, &widened};
    blend_towards_blur(settings, rgba, cp, grads, outs, 2);
}
