#include "engine/core/line_art.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/gaussian.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/ramp.h"

namespace {

// First edge-test pass of the light-shirt set: radius, minimum closing,
// maximum luminance, strong depth, weak depth.
constexpr double kFixedPass1[5] = {6, 115, 145, 36, 18};

// Every plane and mask below is written whole before it is read, except
// the strong and weak masks, which are zeroed; fresh pages are first
// touched by the parallel passes.
template <typename T>
T* alloc_plane(int64_t count) {
    return static_cast<T*>(plane_alloc(static_cast<size_t>(count) * sizeof(T)));
}

// Every buffer of one detection, allocated once and shared by the steps.
struct Detection {
    int32_t w, h;
    int64_t n;
    const uint8_t* rgba;
    const uint8_t* area;
    float *L, *L16, *L08, *scratch, *work1, *work2;
    uint8_t *neutral, *cand, *cand2, *near_bright, *strong, *weak, *picked;
    uint8_t *joined, *d5, *d7, *d16, *alpha;  // share the storage of the first six
    GrowArray<uint8_t> open, grown, reach;
};

void detection_alloc(Detection& d) {
    const int64_t n = d.n;
    float** planes[] = {&d.L, &d.L16, &d.L08, &d.scratch, &d.work1, &d.work2};
    for (float** p : planes) *p = alloc_plane<float>(n);
    uint8_t** masks[] = {&d.neutral, &d.cand, &d.cand2, &d.near_bright, &d.strong, &d.weak, &d.picked};
    for (uint8_t** m : masks) *m = alloc_plane<uint8_t>(n);
    // The masks of the soft alpha live in masks whose use ends with the
    // region growth of the strokes (fewer fresh pages per call).
    d.joined = d.neutral;
    d.d5 = d.cand2;
    d.d7 = d.near_bright;
    d.d16 = d.strong;
    d.alpha = d.weak;
    parallel_copy<uint8_t>(d.strong, nullptr, d.w, d.h);
    parallel_copy<uint8_t>(d.weak, nullptr, d.w, d.h);
    d.open = d.grown = d.reach = GrowArray<uint8_t>{};
}

void detection_free(Detection& d) {
    float* planes[] = {d.L, d.L16, d.L08, d.scratch, d.work1, d.work2};
    for (float* p : planes) plane_free(p, sizeof(float) * static_cast<size_t>(d.n));
    uint8_t* masks[] = {d.neutral, d.cand, d.cand2, d.near_bright, d.strong, d.weak, d.picked};
    for (uint8_t* m : masks) plane_free(m, static_cast<size_t>(d.n));
    grow_free(d.open);
    grow_free(d.grown);
    grow_free(d.reach);
}

// Luminance over white and the near-neutral and candidate masks (0/1).
// Artwork is mostly runs of one colour: a pixel whose bytes equal the
// previous pixel's in the row takes its three values (the same bytes give
// the same values).
void luminance_and_candidates(Detection& d, const LineArtParams& p) {
    const int32_t w = d.w;
    parallel_for_each(d.h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            uint32_t last = 0;
            float last_l = 0.0f;
            uint8_t last_neutral = 0, last_cand = 0;
            for (int64_t i = int64_t(y) * w, end = i + w; i < end; ++i) {
                const uint8_t* px = d.rgba + 4 * i;
                uint32_t key;
                std::memcpy(&key, px, 4);
                if (i == int64_t(y) * w || key != last) {
                    double c[3];
                    composite_over_white(px, c);
                    const double L = luminance(c[0], c[1], c[2]);
                    const double spread = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
                    last_l = static_cast<float>(L);
                    last_neutral = px[3] >= 16 && spread <= p.max_channel_spread;
                    last_cand = last_neutral && L <= p.max_stroke_luminance;
                    last = key;
                }
                d.L[i] = last_l;
                d.neutral[i] = last_neutral;
                d.cand[i] = last_cand;
            }
        }
    });
}

// Dark valley at pixel (x, y): for some distance s in 2..6, both pixels of
// a pair at +-s along the row, the column, the diagonal or the
// anti-diagonal lie inside the image and the darker of them is brighter
// than the pixel (in L16) by at least 22.
bool dark_valley(const Detection& d, int32_t x, int32_t y) {
    static const int32_t dirs[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    const int32_t w = d.w, h = d.h;
    const double centre = d.L16[int64_t(y) * w + x];
    for (int32_t s = 2; s <= 6; ++s)
        for (const auto& dir : dirs) {
            const int32_t x1 = x + s * dir[0], y1 = y + s * dir[1];
            const int32_t x2 = x - s * dir[0], y2 = y - s * dir[1];
            if (x1 < 0 || x1 >= w || y1 < 0 || y1 >= h || x2 < 0 || x2 >= w || y2 < 0 || y2 >= h) continue;
            const double lo = std::min(d.L16[int64_t(y1) * w + x1], d.L16[int64_t(y2) * w + x2]);
            if (lo - centre >= 22.0) return true;
        }
    return false;
}

// The picked mask (0/255) from the candidate, opening, bright and edge masks.
void pick_strokes(Detection& d) {
    const uint8_t* open = d.open.data;
    parallel_pixels(d.w, d.h, [&](int64_t i) {
        bool pick;
        if (!d.cand2[i])
            pick = d.strong[i];
        else if (!open[i])
            pick = true;  // thin: did not survive the opening
        else if (d.near_bright[i])
            pick =
                d.strong[i] || dark_valley(d, static_cast<int32_t>(i % d.w), static_cast<int32_t>(i / d.w));
        else
            pick = d.strong[i];
        d.picked[i] = pick ? 255 : 0;
    });
}

// The soft alpha of one pixel (0..255); sets joined when the pixel is taken
// in only through its own edge strength, away from the grown strokes.
uint8_t soft_alpha(const Detection& d, int64_t i, float S, float surround, float proximity, uint8_t& joined) {
    joined = 0;
    double prox = proximity;
    if (prox < 0.02 && !d.d16[i]) return 0;
    if (d.area && !d.area[i]) return 0;
    const double r = double(surround) - 14.0;
    const double a = smoothstep(ramp(r, 40.0, 80.0));
    if (prox < 0.02 && a < 0.5) return 0;
    double e = 0.0;
    if (a > 0.0) {
        const double dd = std::max(r, 1.0);
        const double u =
            std::max((double(surround) - d.L16[i]) / dd, 0.85 * (double(surround) - d.L08[i]) / dd);
        if (prox < 0.02) {
            if (u < 0.5) return 0;
            joined = 1;
            prox = 1.0;
        }
        double t = std::min(1.0, (u - 0.38) / 0.22 + 0.5);
        if (t < 0.0) t = 0.0;
        e = smoothstep(t);
    }
    const double f = smoothstep(ramp(S, 0.3, 0.7));
    const double v = prox * ((1.0 - a) * f + a * e);
    return static_cast<uint8_t>(round_half_up(255.0 * std::min(1.0, smoothstep(ramp(v, 0.35, 0.65)))));
}

void edge_test_passes(Detection& d, const LineArtParams& p) {
    const LineArtPlanes planes{d.w, d.h, d.L08, d.neutral, d.strong, d.weak, d.work1, d.work2, d.scratch};
    if (p.pass1_from_record)
        line_art_edge_test(planes, p.pass1_radius, p.pass1_min_closing, p.pass1_max_luminance,
                           p.pass1_strong_depth, p.pass1_weak_depth);
    else
        line_art_edge_test(planes, kFixedPass1[0], kFixedPass1[1], kFixedPass1[2], kFixedPass1[3],
                           kFixedPass1[4]);
    line_art_edge_test(planes, p.pass2_radius, p.pass2_min_closing, p.pass2_max_luminance,
                       p.pass2_strong_depth, p.pass2_weak_depth);
}

// Steps 3 to 9: the picked strokes grown into the weak edges.
void find_strokes(Detection& d, const LineArtParams& p) {
    const int32_t w = d.w, h = d.h;
    gaussian_blur(d.L, w, h, 1.6, d.scratch, d.L16);
    max_filter_square(d.L, w, h, 4, d.scratch, d.work1);  // M4
    parallel_pixels(w, h, [&](int64_t i) {
        // without greyish pixels that have no markedly brighter surround
        d.cand2[i] = d.cand[i] && !(d.L[i] > 48.0f && double(d.work1[i]) - d.L[i] < 35.0);
        d.near_bright[i] = d.L16[i] >= p.bright_level;
    });
    dilate_mask(d.near_bright, w, h, 6, d.near_bright);
    const int32_t steps = std::max(3, static_cast<int32_t>(round_half_up(std::max(w, h) / 600.0)));
    open_mask(d.cand, w, h, steps, d.open);
    gaussian_blur(d.L, w, h, 0.8, d.scratch, d.L08);
    edge_test_passes(d, p);
    pick_strokes(d);
    remove_small_specks(d.picked, w, h, 80);
    remove_short_components(d.picked, w, h, 45);
    uint8_t* seed = d.cand;  // the candidate mask is no longer needed
    parallel_pixels(w, h, [&](int64_t i) { seed[i] = d.picked[i] && (!d.area || d.area[i]); });
    grow_region(seed, d.weak, w, h, 12, d.grown);
}

// Steps 10 to 13: the soft planes, the alpha, the joined pixels' link to
// the strokes, and the last clean-ups. Alpha ends in d.alpha.
void soft_alpha_plane(Detection& d) {
    const int32_t w = d.w, h = d.h;
    const uint8_t* grown = d.grown.data;
    float* S = d.work1;
    parallel_pixels(w, h, [&](int64_t i) { S[i] = grown[i] ? 1.0f : 0.0f; });
    gaussian_blur(S, w, h, 1.3, d.scratch, S);
    float* surround = d.work2;
    max_filter_square(d.L16, w, h, 4, d.scratch, surround);
    gaussian_blur(surround, w, h, 2.0, d.scratch, surround);
    dilate_mask(grown, w, h, 5, d.d5);
    dilate_mask(grown, w, h, 7, d.d7);
    dilate_mask(grown, w, h, 16, d.d16);
    float* prox = d.L;  // the luminance is no longer needed
    parallel_pixels(w, h, [&](int64_t i) { prox[i] = d.d5[i] ? 1.0f : d.d7[i] ? 0.5f : 0.0f; });
    gaussian_blur(prox, w, h, 1.0, d.scratch, prox);
    uint8_t* seeds = d.picked;  // reused: not joined with alpha >= 128
    parallel_pixels(w, h, [&](int64_t i) {
        d.alpha[i] = soft_alpha(d, i, S[i], surround[i], prox[i], d.joined[i]);
        seeds[i] = !d.joined[i] && d.alpha[i] >= 128;
    });
    grow_region(seeds, d.joined, w, h, 16, d.reach);
    parallel_pixels(w, h, [&](int64_t i) {
        if (d.joined[i] && !d.reach.data[i]) d.alpha[i] = 0;
    });
    remove_faint_components(d.alpha, w, h);
    remove_small_specks(d.alpha, w, h, 80);
}

}  // namespace

void line_art_params_dark(LineArtParams& p) {
    p = LineArtParams{60, 70, 110, 1, 5, 22, 38, 24, 12, 3, 22, 34, 22, 12, 20, 2};
}

void line_art_params_light(LineArtParams& p) {
    p = LineArtParams{75, 60, 110, 0, 0, 0, 0, 0, 0, 3, 70, 75, 40, 20, 8, 4};
}

void line_art_edge_test(const LineArtPlanes& pl, double radius, double min_closing, double max_luminance,
                        double strong_depth, double weak_depth) {
    if (!raster_pixel_count(pl.w, pl.h)) return;
    const int32_t k = static_cast<int32_t>(radius);
    // Closing: the maximum filter, then the maximum filter of its negation,
    // negated back (a minimum of maxima).
    max_filter_square(pl.l08, pl.w, pl.h, k, pl.scratch, pl.work1);
    parallel_pixels(pl.w, pl.h, [&](int64_t i) { pl.work1[i] = -pl.work1[i]; });
    max_filter_square(pl.work1, pl.w, pl.h, k, pl.scratch, pl.work2);
    parallel_pixels(pl.w, pl.h, [&](int64_t i) {
        if (!pl.neutral[i]) return;
        const double closing = -double(pl.work2[i]);
        if (closing < min_closing || pl.l08[i] > max_luminance) return;
        const double depth = closing - pl.l08[i];
        if (depth >= strong_depth) pl.strong[i] = 1;
        if (depth >= weak_depth) pl.weak[i] = 1;
    });
}

void detect_line_art(const LineArtParams& params, const uint8_t* rgba, int32_t w, int32_t h,
                     const uint8_t* area_mask, LineArtLayer& layer) {
    const int64_t n = raster_pixel_count(w, h);
    layer.rgba.len = 0;
    layer.present = 0;
    if (!n || !array_size_ok(4 * n)) return;
    grow_reserve(layer.rgba, static_cast<int32_t>(4 * n));  // every byte is written below
    layer.rgba.len = static_cast<int32_t>(4 * n);
    Detection d{};
    d.w = w;
    d.h = h;
    d.n = n;
    d.rgba = rgba;
    d.area = area_mask;
    detection_alloc(d);
    luminance_and_candidates(d, params);
    find_strokes(d, params);
    soft_alpha_plane(d);
    parallel_pixels(w, h, [&](int64_t i) {
        uint8_t* px = layer.rgba.data + 4 * i;
        px[0] = px[1] = px[2] = 0;
        px[3] = d.alpha[i] > 5 ? d.alpha[i] : 0;
    });
    layer.present = 1;
    detection_free(d);
}

void free_line_art_layer(LineArtLayer& layer) {
    grow_free(layer.rgba);
    layer.present = 0;
}
