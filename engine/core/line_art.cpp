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

// The detector's figures (luminances 0..255 over white, distances in
// pixels). Each names what it measures; the values are the detector's
// tuning, and the golden runs pin them.
//
// Alpha from which a pixel shows enough of its colour to be called neutral.
constexpr int kNeutralAlpha = 16;
// Blur of the luminance for the valley test and the surround (L16), and
// for the edge test (L08).
constexpr double kValleySigma = 1.6;
constexpr double kEdgeSigma = 0.8;
// A greyish candidate (luminance above kGreyish) without a surround at
// least kBrighterSurround brighter within kSurroundRadius is no stroke.
constexpr float kGreyish = 48.0f;
constexpr double kBrighterSurround = 35.0;
constexpr int32_t kSurroundRadius = 4;
// Near-bright: within this many dilation steps of a bright pixel.
constexpr int32_t kNearBrightSteps = 6;
// The opening that tells thin candidates from wide ones: one step per
// kOpeningSpan pixels of the longer side, at least kMinOpening.
constexpr double kOpeningSpan = 600.0;
constexpr int32_t kMinOpening = 3;
// Dark valley: a pair of pixels at +-s, s in kValleyNear..kValleyFar,
// whose darker one is at least kValleyDepth brighter than the pixel.
constexpr int32_t kValleyNear = 2;
constexpr int32_t kValleyFar = 6;
constexpr double kValleyDepth = 22.0;
// Picked strokes below kStrokeSpeck pixels or shorter than kStrokeLength
// on their longer side are noise, not line art.
constexpr int32_t kStrokeSpeck = 80;
constexpr int32_t kStrokeLength = 45;
// Geodesic growth of the strokes into the weak edges.
constexpr int32_t kGrowSteps = 12;
// The soft planes: blur of the grown strokes, blur of the surround's
// maximum, the three proximity rings (full inside kNearRing, half inside
// kMidRing) and the reach of the alpha (kFarRing), the proximity's blur.
constexpr double kStrokeSigma = 1.3;
constexpr double kSurroundSigma = 2.0;
constexpr int32_t kNearRing = 5;
constexpr int32_t kMidRing = 7;
constexpr int32_t kFarRing = 16;
constexpr double kProximitySigma = 1.0;
// A joined pixel must reach a solid one (alpha 128 or more, not joined)
// through joined pixels within this many steps.
constexpr int32_t kJoinSteps = 16;
// Alpha 1..5 is left out of the layer: too faint to print.
constexpr uint8_t kFaintAlpha = 5;

// soft_alpha: below kNoProximity a pixel is away from every stroke. The
// surround counts as bright from kSurroundFloor + kBrightFrom on, fully
// from kSurroundFloor + kBrightFull; where it is bright the pixel's own
// depth decides (how far it lies below the surround, as a share of it,
// L08 weighed at kFineDepthWeight), else the strokes' blur. The depth ramp
// is centred on kDepthMid with slope 1 / kDepthSpan; a pixel away from the
// strokes joins only from a depth share of kJoinDepth.
constexpr double kNoProximity = 0.02;
constexpr double kSurroundFloor = 14.0;
constexpr double kBrightFrom = 40.0;
constexpr double kBrightFull = 80.0;
constexpr double kFineDepthWeight = 0.85;
constexpr double kJoinDepth = 0.5;
constexpr double kDepthMid = 0.38;
constexpr double kDepthSpan = 0.22;
// The strokes' blur counts from kStrokeFrom, fully from kStrokeFull; the
// alpha rises from kAlphaFrom to kAlphaFull of the blend of both.
constexpr double kStrokeFrom = 0.3;
constexpr double kStrokeFull = 0.7;
constexpr double kAlphaFrom = 0.35;
constexpr double kAlphaFull = 0.65;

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
                    last_neutral = px[3] >= kNeutralAlpha && spread <= p.max_channel_spread;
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

// Dark valley at pixel (x, y): for some distance s in kValleyNear..
// kValleyFar, both pixels of a pair at +-s along the row, the column, the
// diagonal or the anti-diagonal lie inside the image and the darker of
// them is brighter than the pixel (in L16) by at least kValleyDepth.
bool dark_valley(const Detection& d, int32_t x, int32_t y) {
    static const int32_t dirs[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    const int32_t w = d.w, h = d.h;
    const double centre = d.L16[int64_t(y) * w + x];
    for (int32_t s = kValleyNear; s <= kValleyFar; ++s)
        for (const auto& dir : dirs) {
            const int32_t x1 = x + s * dir[0], y1 = y + s * dir[1];
            const int32_t x2 = x - s * dir[0], y2 = y - s * dir[1];
            if (x1 < 0 || x1 >= w || y1 < 0 || y1 >= h || x2 < 0 || x2 >= w || y2 < 0 || y2 >= h) continue;
            const double lo = std::min(d.L16[int64_t(y1) * w + x1], d.L16[int64_t(y2) * w + x2]);
            if (lo - centre >= kValleyDepth) return true;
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
    if (prox < kNoProximity && !d.d16[i]) return 0;
    if (d.area && !d.area[i]) return 0;
    const double r = double(surround) - kSurroundFloor;
    const double a = smoothstep(ramp(r, kBrightFrom, kBrightFull));
    if (prox < kNoProximity && a < 0.5) return 0;  // away from the strokes only a bright surround lets it in
    double e = 0.0;
    if (a > 0.0) {
        const double dd = std::max(r, 1.0);
        const double u = std::max((double(surround) - d.L16[i]) / dd,
                                  kFineDepthWeight * (double(surround) - d.L08[i]) / dd);
        if (prox < kNoProximity) {
            if (u < kJoinDepth) return 0;
            joined = 1;
            prox = 1.0;
        }
        double t = std::min(1.0, (u - kDepthMid) / kDepthSpan + 0.5);
        if (t < 0.0) t = 0.0;
        e = smoothstep(t);
    }
    const double f = smoothstep(ramp(S, kStrokeFrom, kStrokeFull));
    const double v = prox * ((1.0 - a) * f + a * e);
    return static_cast<uint8_t>(
        round_half_up(255.0 * std::min(1.0, smoothstep(ramp(v, kAlphaFrom, kAlphaFull)))));
}

void edge_test_passes(Detection& d, const LineArtParams& p) {
    const LineArtPlanes planes{.w = d.w,
                               .h = d.h,
                               .l08 = d.L08,
                               .neutral = d.neutral,
                               .strong = d.strong,
                               .weak = d.weak,
                               .work1 = d.work1,
                               .work2 = d.work2,
                               .scratch = d.scratch};
    if (p.pass1_from_record)
        line_art_edge_test(planes, p.pass1_radius, p.pass1_min_closing, p.pass1_max_luminance,
                           p.pass1_strong_depth, p.pass1_weak_depth);
    else
        line_art_edge_test(planes, kFixedPass1[0], kFixedPass1[1], kFixedPass1[2], kFixedPass1[3],
                           kFixedPass1[4]);
    line_art_edge_test(planes, p.pass2_radius, p.pass2_min_closing, p.pass2_max_luminance,
                       p.pass2_strong_depth, p.pass2_weak_depth);
}

// The picked strokes grown into the weak edges: the blurred planes, the
// second candidate and near-bright masks, the opening, both edge-test
// passes, the pick and its clean-up, then the geodesic growth.
void find_strokes(Detection& d, const LineArtParams& p) {
    const int32_t w = d.w, h = d.h;
    gaussian_blur(d.L, w, h, kValleySigma, d.scratch, d.L16);
    max_filter_square(d.L, w, h, kSurroundRadius, d.scratch, d.work1);
    parallel_pixels(w, h, [&](int64_t i) {
        // without greyish pixels that have no markedly brighter surround
        d.cand2[i] = d.cand[i] && !(d.L[i] > kGreyish && double(d.work1[i]) - d.L[i] < kBrighterSurround);
        d.near_bright[i] = d.L16[i] >= p.bright_level;
    });
    dilate_mask(d.near_bright, w, h, kNearBrightSteps, d.near_bright);
    const int32_t steps =
        std::max(kMinOpening, static_cast<int32_t>(round_half_up(std::max(w, h) / kOpeningSpan)));
    open_mask(d.cand, w, h, steps, d.open);
    gaussian_blur(d.L, w, h, kEdgeSigma, d.scratch, d.L08);
    edge_test_passes(d, p);
    pick_strokes(d);
    remove_small_specks(d.picked, w, h, kStrokeSpeck);
    remove_short_components(d.picked, w, h, kStrokeLength);
    uint8_t* seed = d.cand;  // the candidate mask is no longer needed
    parallel_pixels(w, h, [&](int64_t i) { seed[i] = d.picked[i] && (!d.area || d.area[i]); });
    grow_region(seed, d.weak, w, h, kGrowSteps, d.grown);
}

// The soft planes, the alpha, the joined pixels' link to the strokes, and
// the last clean-ups. Alpha ends in d.alpha.
void soft_alpha_plane(Detection& d) {
    const int32_t w = d.w, h = d.h;
    const uint8_t* grown = d.grown.data;
    float* S = d.work1;
    parallel_pixels(w, h, [&](int64_t i) { S[i] = grown[i] ? 1.0f : 0.0f; });
    gaussian_blur(S, w, h, kStrokeSigma, d.scratch, S);
    float* surround = d.work2;
    max_filter_square(d.L16, w, h, kSurroundRadius, d.scratch, surround);
    gaussian_blur(surround, w, h, kSurroundSigma, d.scratch, surround);
    dilate_mask(grown, w, h, kNearRing, d.d5);
    dilate_mask(grown, w, h, kMidRing, d.d7);
    dilate_mask(grown, w, h, kFarRing, d.d16);
    float* prox = d.L;  // the luminance is no longer needed
    parallel_pixels(w, h, [&](int64_t i) { prox[i] = d.d5[i] ? 1.0f : d.d7[i] ? 0.5f : 0.0f; });
    gaussian_blur(prox, w, h, kProximitySigma, d.scratch, prox);
    uint8_t* seeds = d.picked;  // reused: not joined with alpha >= 128
    parallel_pixels(w, h, [&](int64_t i) {
        d.alpha[i] = soft_alpha(d, i, S[i], surround[i], prox[i], d.joined[i]);
        seeds[i] = !d.joined[i] && d.alpha[i] >= kAlphaInside;
    });
    grow_region(seeds, d.joined, w, h, kJoinSteps, d.reach);
    parallel_pixels(w, h, [&](int64_t i) {
        if (d.joined[i] && !d.reach.data[i]) d.alpha[i] = 0;
    });
    remove_faint_components(d.alpha, w, h);
    remove_small_specks(d.alpha, w, h, kStrokeSpeck);
}

}  // namespace

void line_art_params_dark(LineArtParams& p) {
    p = LineArtParams{.max_stroke_luminance = 60,
                      .max_channel_spread = 70,
                      .bright_level = 110,
                      .pass1_from_record = 1,
                      .pass1_radius = 5,
                      .pass1_min_closing = 22,
                      .pass1_max_luminance = 38,
                      .pass1_strong_depth = 24,
                      .pass1_weak_depth = 12,
                      .pass2_radius = 3,
                      .pass2_min_closing = 22,
                      .pass2_max_luminance = 34,
                      .pass2_strong_depth = 22,
                      .pass2_weak_depth = 12,
                      .coarse_closing_steps = 20,
                      .coarse_dilation_steps = 2};
}

void line_art_params_light(LineArtParams& p) {
    // Pass 1 takes kFixedPass1; the coarse colour mask is not run on light
    // shirts, so its steps are not read.
    p = LineArtParams{.max_stroke_luminance = 75,
                      .max_channel_spread = 60,
                      .bright_level = 110,
                      .pass1_from_record = 0,
                      .pass1_radius = 0,
                      .pass1_min_closing = 0,
                      .pass1_max_luminance = 0,
                      .pass1_strong_depth = 0,
                      .pass1_weak_depth = 0,
                      .pass2_radius = 3,
                      .pass2_min_closing = 70,
                      .pass2_max_luminance = 75,
                      .pass2_strong_depth = 40,
                      .pass2_weak_depth = 20,
                      .coarse_closing_steps = 8,
                      .coarse_dilation_steps = 4};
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
        px[3] = d.alpha[i] > kFaintAlpha ? d.alpha[i] : 0;
    });
    layer.present = 1;
    detection_free(d);
}

void free_line_art_layer(LineArtLayer& layer) {
    grow_free(layer.rgba);
    layer.present = 0;
}
