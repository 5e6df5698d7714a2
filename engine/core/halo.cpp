#include "engine/core/halo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/components.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/raster_buffer.h"

namespace {

// Line-art alpha above which a pixel is a line-art seed, and from which the
// careful mode replaces it whatever its colour.
constexpr int kSeedAlpha = 12;
constexpr int kSolidLineAlpha = 128;
// Zone: the seed dilated by this many steps.
constexpr int32_t kZoneSteps = 5;
// A pixel this much darker than its source (raw luminance) is halo.
constexpr double kDarker = 12.0;
// Careful mode: the largest distance from the shade h*q of the source colour.
constexpr double kShadeDistance = 30.0;
// CIE76 distance below which a colour over the shirt is the shirt.
constexpr double kShirtDistance = 12.0;

// Zone states.
constexpr uint8_t kOutsideZone = 0, kUnvisited = 1, kVisited = 2;

inline double raw_luminance(const uint8_t* p) { return luminance(p[0], p[1], p[2]); }

// |p - h q| of two RGB vectors, scaled by the largest component so the
// squares cannot overflow.
double shade_distance(const uint8_t* p, const uint8_t* q, double hq) {
    double d[3], m = 0.0;
    for (int k = 0; k < 3; ++k) {
        d[k] = p[k] - hq * q[k];
        m = std::max(m, std::fabs(d[k]));
    }
    if (m == 0.0) return 0.0;
    double s = 0.0;
    for (double v : d) s += (v / m) * (v / m);
    return m * std::sqrt(s);
}

struct HaloWalk {
    int32_t w, h;
    const uint8_t* src;
    const uint8_t* line;
    uint8_t* out;
    uint8_t* zone;
    const uint8_t* label;
    uint8_t* prop;
    int32_t* queue;
    int64_t tail;
    bool forceful;
    double threshold;

    bool seed(int64_t i) const { return line[4 * i + 3] > kSeedAlpha; }

    void copy(int64_t p, int64_t s) {
        std::memcpy(out + 4 * p, out + 4 * s, 4);
        prop[p] = prop[s];
        visit(p);
    }
    void keep(int64_t p) {
        prop[p] = label[p];
        visit(p);
    }
    void visit(int64_t p) {
        zone[p] = kVisited;
        queue[tail++] = static_cast<int32_t>(p);
    }

    // Visits zone pixel p reached from s (the halo pixel test).
    void test(int64_t p, int64_t s) {
        if (zone[p] != kUnvisited) return;
        if (seed(p)) {
            if (forceful || line[4 * p + 3] >= kSolidLineAlpha) return copy(p, s);
        } else if (label[p] != prop[s]) {
            return;  // left for a source on its own side
        }
        const uint8_t* pc = src + 4 * p;
        const uint8_t* qc = out + 4 * s;
        if (raw_luminance(pc) >= raw_luminance(qc) - kDarker) return keep(p);
        if (forceful) return copy(p, s);
        // h: how far p lies along q's direction (the shade of q it is).
        const double qq = double(qc[0]) * qc[0] + double(qc[1]) * qc[1] + double(qc[2]) * qc[2];
        const double pq = double(pc[0]) * qc[0] + double(pc[1]) * qc[1] + double(pc[2]) * qc[2];
        const double hq = qq > 0.0 ? std::min(1.0, pq / qq) : 0.0;
        if (hq < threshold) return keep(p);
        if (shade_distance(pc, qc, hq) <= kShadeDistance) return copy(p, s);
        keep(p);
    }
};

// Background label of one pixel: transparent, in the background mask, or
// the shirt's colour once composited over it.
uint8_t background_label(const uint8_t* p, const uint8_t* background, int64_t i, Rgb shirt,
                         const ColorRecord& shirt_lab) {
    if (p[3] < kAlphaTransparent) return 1;
    if (background && background[i]) return 1;
    const double t = p[3] / 255.0;
    const Lab c = srgb_to_lab(shirt.r * (1.0 - t) + p[0] * t, shirt.g * (1.0 - t) + p[1] * t,
                              shirt.b * (1.0 - t) + p[2] * t);
    return delta_e76(c, shirt_lab) < kShirtDistance;
}

// Whether pixel (x, y) or one of its 4-neighbours is in the zone.
inline bool touches_zone(const uint8_t* zone, int64_t i, int32_t x, int32_t y, int32_t w, int32_t h) {
    return zone[i] || (x > 0 && zone[i - 1]) || (x + 1 < w && zone[i + 1]) || (y > 0 && zone[i - w]) ||
           (y + 1 < h && zone[i + w]);
}

// The outer ring of the zone (pixels outside it with a 4-neighbour inside),
// in row-major order, into queue; returns its length. Rows are counted and
// written in parallel at offsets from a prefix sum of the counts.
int64_t zone_ring(const uint8_t* zone, int32_t w, int32_t h, int32_t* queue) {
    RasterBuffer<int64_t> start(int64_t(h) + 1);
    auto ring_row = [&](int32_t y, int32_t* dst) {
        int64_t k = 0;
        for (int32_t x = 0; x < w; ++x) {
            const int64_t i = int64_t(y) * w + x;
            if (zone[i] || !touches_zone(zone, i, x, y, w, h)) continue;
            if (dst) dst[k] = static_cast<int32_t>(i);
            ++k;
        }
        return k;
    };
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) start[y + 1] = ring_row(y, nullptr);
    });
    start[0] = 0;
    for (int32_t y = 0; y < h; ++y) start[y + 1] += start[y];
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) ring_row(y, queue + start[y]);
    });
    return start[h];
}

}  // namespace

void treat_halo(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* line_rgba, Rgb shirt,
                double threshold, const uint8_t* background, GrowArray<uint8_t>& result) {
    const int64_t n = size_raster(result, w, h, 4);
    if (!n) return;
    uint8_t* out = result.data;
    parallel_copy(out, rgba, 4 * w, h);
    RasterBuffer<uint8_t> zone(n), label(n), prop(n);
    parallel_pixels(w, h, [&](int64_t i) { zone[i] = line_rgba[4 * i + 3] > kSeedAlpha; });
    dilate_mask(zone, w, h, kZoneSteps, zone);
    // Labels only for the zone and its 4-neighbours (the Lab conversion is
    // the costly part); the rest is never read.
    const ColorRecord shirt_lab = make_color_record(shirt);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int64_t i = int64_t(y) * w + x;
                const uint8_t l = touches_zone(zone, i, x, y, w, h)
                                      ? background_label(rgba + 4 * i, background, i, shirt, shirt_lab)
                                      : 0;
                label[i] = prop[i] = l;
            }
    });
    RasterBuffer<int32_t> queue(n);
    HaloWalk walk{w, h, rgba, line_rgba, out, zone, label, prop, queue, 0, threshold < 0.0, threshold};
    walk.tail = zone_ring(zone, w, h, queue);
    for (int64_t head = 0; head < walk.tail; ++head) {
        const int32_t s = queue[head];
        int32_t x, y, nb[4];
        pixel_xy(s, w, x, y);
        neighbours4(s, x, y, w, h, nb);  // left, right, up, down
        for (int32_t p : nb)
            if (p >= 0) walk.test(p, s);
    }
}

void fill_dark_gaps(const uint8_t* rgba, int32_t w, int32_t h, GrowArray<uint8_t>& result) {
    const int64_t n = size_raster(result, w, h, 4);
    if (!n) return;
    uint8_t* out = result.data;
    parallel_copy(out, rgba, 4 * w, h);
    RasterBuffer<float> lum(n), opened(n), scratch(n);
    parallel_pixels(w, h,
                    [&](int64_t i) { lum[i] = static_cast<float>(luminance_over_white(rgba + 4 * i)); });
    // Grey opening with a 5x5 square: light details narrower than 5 pixels go.
    min_filter_square(lum, w, h, 2, scratch, opened);
    max_filter_square(opened, w, h, 2, scratch, opened);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int64_t i = int64_t(y) * w + x;
                const double l = lum[i], o = opened[i];
                if (!(l < 120.0 && o < 55.0 && l - o > 10.0)) continue;
                // The first strictly darkest pixel of the 7x7 window, in scan order.
                int64_t best = i;
                float best_l = lum[i];
                for (int32_t yy = std::max(0, y - 3); yy <= std::min(h - 1, y + 3); ++yy)
                    for (int32_t xx = std::max(0, x - 3); xx <= std::min(w - 1, x + 3); ++xx) {
                        const int64_t j = int64_t(yy) * w + xx;
                        if (lum[j] < best_l) best = j, best_l = lum[j];
                    }
                if (best != i) std::memcpy(out + 4 * i, rgba + 4 * best, 3);
            }
    });
}
