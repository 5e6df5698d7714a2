#include "engine/core/halo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The walk's state of each pixel in one byte, so that a step reads one
// byte of the pixel and one of its source: the zone state, the background
// label, the propagated label, and whether the pixel is a line-art seed and
// a solid one.
constexpr uint8_t kStateMask = 3;  // kOutsideZone, kUnvisited, kVisited
constexpr uint8_t kLabel = 4, kProp = 8, kSeed = 16, kSolid = 32;

struct HaloWalk {
    const uint8_t* src;
    uint8_t* out;
    uint8_t* st;
    int32_t* queue;
    int64_t tail;
    bool forceful;
    double threshold;

    void copy(int64_t p, int64_t s) {
        std::memcpy(out + 4 * p, out + 4 * s, 4);
        st[p] = static_cast<uint8_t>((st[p] & ~(kStateMask | kProp)) | kVisited | (st[s] & kProp));
        queue[tail++] = static_cast<int32_t>(p);
    }
    void keep(int64_t p) {  // the pixel's own label propagates
        st[p] = static_cast<uint8_t>((st[p] & ~(kStateMask | kProp)) | kVisited | ((st[p] & kLabel) << 1));
        queue[tail++] = static_cast<int32_t>(p);
    }

    // Visits zone pixel p reached from s (the halo pixel test).
    void test(int64_t p, int64_t s) {
        const uint8_t sp = st[p];
        if ((sp & kStateMask) != kUnvisited) return;
        if (sp & kSeed) {
            if (forceful || (sp & kSolid)) return copy(p, s);
        } else if (((sp & kLabel) << 1) != (st[s] & kProp)) {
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

// Rows per band of the gap fill, and the rows of luminance it needs on
// either side (two for the minimum, two more for the maximum after it;
// the 7x7 search needs three).
constexpr int32_t kGapBand = 32;
constexpr int32_t kGapHalo = 4;
// A gap is a pixel below kGapLight (luminance over white) that the 5x5
// opening darkens below kGapDark by more than kGapDepth: a light pixel
// inside a dark area. It takes the colour of the darkest pixel within
// kGapSearch of it (the 7x7 window).
constexpr double kGapLight = 120.0;
constexpr double kGapDark = 55.0;
constexpr double kGapDepth = 10.0;
constexpr int32_t kGapSearch = 3;

template <bool Max>
inline float pick(float a, float b) {
    return Max ? std::max(a, b) : std::min(a, b);
}

// dst[x] = the minimum (or maximum) of src over x - 2..x + 2, clipped to the row.
template <bool Max>
void window5(const float* src, int32_t w, float* dst) {
    auto clipped = [&](int32_t x) {
        float v = src[std::max(0, x - 2)];
        for (int32_t k = std::max(0, x - 2) + 1; k <= std::min(w - 1, x + 2); ++k) v = pick<Max>(v, src[k]);
        dst[x] = v;
    };
    int32_t x = 0;
    for (; x < std::min(w, 2); ++x) clipped(x);
#if defined(__SSE2__)
    // pick(a, b) per lane as the SSE minimum or maximum of (b, a), which
    // returns a on ties as std::min and std::max do; the same picks in the
    // same order.
    auto sse_pick = [](__m128 a, __m128 b) { return Max ? _mm_max_ps(b, a) : _mm_min_ps(b, a); };
    for (; x + 4 + 2 <= w; x += 4) {
        const __m128 l = sse_pick(_mm_loadu_ps(src + x - 2), _mm_loadu_ps(src + x - 1));
        const __m128 r = sse_pick(_mm_loadu_ps(src + x), _mm_loadu_ps(src + x + 1));
        _mm_storeu_ps(dst + x, sse_pick(sse_pick(l, r), _mm_loadu_ps(src + x + 2)));
    }
#endif
    for (; x + 2 < w; ++x)
        dst[x] = pick<Max>(pick<Max>(pick<Max>(src[x - 2], src[x - 1]), pick<Max>(src[x], src[x + 1])),
                           src[x + 2]);
    for (; x < w; ++x) clipped(x);
}

// dst[x] = the minimum (or maximum) over the rows first..last (consecutive
// rows of w values) at column x. The SSE path computes pick(d, r) per lane
// as (r < d ? r : d), or (r > d ? r : d): what std::min and std::max give.
template <bool Max>
void column_extreme(const float* first, const float* last, int32_t w, float* dst) {
    std::memcpy(dst, first, sizeof(float) * static_cast<size_t>(w));
    for (const float* r = first + w; r <= last; r += w) {
        int32_t x = 0;
#if defined(__SSE2__)
        for (; x + 4 <= w; x += 4) {
            const __m128 t = _mm_loadu_ps(r + x), d = _mm_loadu_ps(dst + x);
            _mm_storeu_ps(dst + x, Max ? _mm_max_ps(t, d) : _mm_min_ps(t, d));
        }
#endif
        for (; x < w; ++x) dst[x] = pick<Max>(dst[x], r[x]);
    }
}

}  // namespace

void treat_halo(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* line_rgba, Rgb shirt,
                double threshold, const uint8_t* background, GrowArray<uint8_t>& result) {
    const int64_t n = size_raster(result, w, h, 4);
    if (!n) return;
    uint8_t* out = result.data;
    parallel_copy(out, rgba, 4 * w, h);
    if (!line_rgba) return;  // no line art: nothing to treat
    RasterBuffer<uint8_t> zone(n), st(n);
    parallel_pixels(w, h, [&](int64_t i) { zone[i] = line_rgba[4 * i + 3] > kSeedAlpha; });
    dilate_mask(zone, w, h, kZoneSteps, zone);
    // Labels only for the zone and its 4-neighbours (the Lab conversion is
    // the costly part); the rest is never read.
    const ColorRecord shirt_lab = make_color_record(shirt);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            // The label of the last pixel that was labelled: artwork is
            // mostly runs of one colour, and the same bytes and background
            // byte give the same label.
            uint32_t last_key = 0;
            uint8_t last_bg = 0, last_label = 0, have_last = 0;
            for (int32_t x = 0; x < w; ++x) {
                const int64_t i = int64_t(y) * w + x;
                uint8_t v = zone[i] ? kUnvisited : kOutsideZone;
                if (touches_zone(zone, i, x, y, w, h)) {
                    uint32_t key;
                    std::memcpy(&key, rgba + 4 * i, 4);
                    const uint8_t bg = background ? background[i] != 0 : 0;
                    if (!have_last || key != last_key || bg != last_bg) {
                        last_label = background_label(rgba + 4 * i, background, i, shirt, shirt_lab);
                        last_key = key, last_bg = bg, have_last = 1;
                    }
                    if (last_label) v |= kLabel | kProp;
                }
                const uint8_t a = line_rgba[4 * i + 3];
                if (a > kSeedAlpha) v |= kSeed;
                if (a >= kSolidLineAlpha) v |= kSolid;
                st[i] = v;
            }
        }
    });
    RasterBuffer<int32_t> queue(n);
    HaloWalk walk{.src = rgba,
                  .out = out,
                  .st = st,
                  .queue = queue,
                  .tail = 0,
                  .forceful = threshold < 0.0,
                  .threshold = threshold};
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
    if (!size_raster(result, w, h, 4)) return;
    uint8_t* out = result.data;
    parallel_copy(out, rgba, 4 * w, h);
    // Band by band, each with its own small planes: the luminance of the
    // band and kGapHalo rows either side, its 5x5 minimum (two rows of
    // halo) and the opening. Minima and maxima are exact selections, so
    // a window taken row by row gives the same values as a whole-plane
    // filter; every decision reads only the input.
    const int32_t bands = static_cast<int32_t>((int64_t(h) + kGapBand - 1) / kGapBand);
    const OverWhiteTable over_white;
    parallel_for_each(bands, [&](int32_t b, int32_t e) {
        const size_t row = static_cast<size_t>(w);
        RasterBuffer<float> lum(int64_t(kGapBand + 2 * kGapHalo) * w),
            line(int64_t(kGapBand + 2 * kGapHalo) * w), mn(int64_t(kGapBand + kGapHalo) * w),
            opened(int64_t(kGapBand) * w);
        for (int32_t band = b; band < e; ++band) {
            const int32_t y0 = band * kGapBand, y1 = std::min(h, y0 + kGapBand);
            const int32_t l0 = std::max(0, y0 - kGapHalo), l1 = std::min(h, y1 + kGapHalo);
            const int32_t m0 = std::max(0, y0 - 2), m1 = std::min(h, y1 + 2);
            auto L = [&](int32_t y) { return lum + (y - l0) * row; };
            for (int32_t y = l0; y < l1; ++y) {
                const uint8_t* p = rgba + 4 * (int64_t(y) * w);
                float* d = L(y);
                for (int32_t x = 0; x < w; ++x) d[x] = static_cast<float>(over_white.luminance_of(p + 4 * x));
                window5<false>(d, w, line + (y - l0) * row);
            }
            for (int32_t y = m0; y < m1; ++y)
                column_extreme<false>(line + (std::max(0, y - 2) - l0) * row,
                                      line + (std::min(h - 1, y + 2) - l0) * row, w, mn + (y - m0) * row);
            for (int32_t y = m0; y < m1; ++y) window5<true>(mn + (y - m0) * row, w, line + (y - m0) * row);
            for (int32_t y = y0; y < y1; ++y)
                column_extreme<true>(line + (std::max(0, y - 2) - m0) * row,
                                     line + (std::min(h - 1, y + 2) - m0) * row, w, opened + (y - y0) * row);
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const double l = L(y)[x], o = opened[(y - y0) * row + x];
                    if (!(l < kGapLight && o < kGapDark && l - o > kGapDepth)) continue;
                    // The first strictly darkest pixel of the 7x7 window, in scan order.
                    int32_t bx = x, by = y;
                    float best = L(y)[x];
                    for (int32_t yy = std::max(0, y - kGapSearch); yy <= std::min(h - 1, y + kGapSearch);
                         ++yy)
                        for (int32_t xx = std::max(0, x - kGapSearch); xx <= std::min(w - 1, x + kGapSearch);
                             ++xx)
                            if (L(yy)[xx] < best) bx = xx, by = yy, best = L(yy)[xx];
                    if (bx != x || by != y)
                        std::memcpy(out + 4 * (int64_t(y) * w + x), rgba + 4 * (int64_t(by) * w + bx), 3);
                }
        }
    });
}
