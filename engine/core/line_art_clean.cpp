#include "engine/core/line_art_clean.h"

#include <algorithm>
#include <cmath>

#include "engine/core/colour.h"
#include "engine/core/gaussian.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/ramp.h"
#include "engine/core/raster_buffer.h"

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
    parallel_pixels(w, h, [&](int64_t i) {
        old[i] = px[4 * i + 3] >= 128;
        lum[i] = static_cast<float>(luminance_over_white(rgba + 4 * i));
        work[i] = -lum[i];
    });
    dilate_mask(old, w, h, r, zone);
    const int32_t disk = std::max(4 * r, r + 1);
    max_filter_disk(lum, w, h, disk, mx);
    max_filter_disk(work, w, h, disk, neg_mn);  // minus the local minimum
    const double sigma = std::max(1.0, 0.7 * r);
    gaussian_blur(mx, w, h, sigma, work, mx);
    gaussian_blur(neg_mn, w, h, sigma, work, neg_mn);
    parallel_pixels(w, h, [&](int64_t i) {
        const double u = zone[i] ? edge_alpha(lum[i], mx[i], -double(neg_mn[i]), old[i], rgba + 4 * i) : 0.0;
        px[4 * i + 3] = static_cast<uint8_t>(round_half_up(255.0 * u));
    });
}

void clean_artwork(const EngineSettings& settings, const uint8_t* rgba, int32_t w, int32_t h,
                   GrowArray<uint8_t>& result, uint8_t widen) {
    const int64_t n = size_raster(result, w, h, 4);
    if (!n) return;
    uint8_t* out = result.data;
    parallel_copy(out, rgba, 4 * w, h);
    if (w < 3 || h < 3) return;  // no inner pixel
    const double sigma = settings.clean_sigma;
    RasterBuffer<float> blurred[3] = {RasterBuffer<float>(n), RasterBuffer<float>(n), RasterBuffer<float>(n)};
    RasterBuffer<float> yb(n), grad(n), scratch(n);
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + 4 * i;
        for (int k = 0; k < 3; ++k) blurred[k][i] = p[k];
        yb[i] = static_cast<float>(luminance(p[0], p[1], p[2]));  // raw: alpha ignored
    });
    for (auto& plane : blurred) gaussian_blur(plane, w, h, sigma, scratch, plane);
    gaussian_blur(yb, w, h, 1.0, scratch, yb);
    // Central differences of the blurred luminance; 0 on the border.
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int64_t i = int64_t(y) * w + x;
                if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
                    grad[i] = 0.0f;
                    continue;
                }
                grad[i] = static_cast<float>(
                    gradient_length(double(yb[i + 1]) - yb[i - 1], double(yb[i + w]) - yb[i - w]));
            }
    });
    if (widen) max_filter_square(grad, w, h, widen_radius(sigma, w, h), scratch, grad);
    const double low = settings.clean_ramp_low, high = settings.clean_ramp_high;
    parallel_for_each(h - 2, [&](int32_t b, int32_t e) {
        for (int32_t y = b + 1; y < e + 1; ++y)
            for (int32_t x = 1; x < w - 1; ++x) {
                const int64_t i = int64_t(y) * w + x;
                const double weight = 1.0 - smoothstep(ramp(grad[i], low, high));
                if (!(weight > 0.01)) continue;
                uint8_t* p = out + 4 * i;
                for (int k = 0; k < 3; ++k) {
                    const double c = p[k], v = round_half_up(c + (blurred[k][i] - c) * weight);
                    p[k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
                }
            }
    });
}
