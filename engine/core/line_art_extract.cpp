#include "engine/core/line_art_extract.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/core/colour.h"
#include "engine/core/component_runs.h"
#include "engine/core/components.h"
#include "engine/core/gaussian.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/ramp.h"
#include "engine/core/raster_buffer.h"

namespace {

// The figures of the dark-shirt operations (channel values and
// luminances 0..255, distances in pixels). Each names what it measures;
// the values are the operations' tuning, and the golden runs pin them.
//
// Red-dominant: R at least kRedFloor and neither G nor B above
// kRedShare R. Red areas are art, not line art, even where dark.
constexpr double kRedFloor = 10.0;
constexpr double kRedShare = 0.22;
// The red plane is blurred this wide; from kRedArea of it a pixel lies in
// a red area.
constexpr double kRedSigma = 3.5;
constexpr double kRedArea = 0.6;
// A block shows something: mean alpha from kBlockAlpha, brightest mean
// channel above kBlockBlack (else it is black).
constexpr double kBlockAlpha = 25.0;
constexpr double kBlockBlack = 9.0;
// Coarse mask regions: small below kSmallBlocks blocks or kSmallShare of
// the grid, whichever is more; minor below kMinorShare of the largest.
constexpr int64_t kSmallBlocks = 50;
constexpr double kSmallShare = 0.0012;
constexpr double kMinorShare = 0.15;
// extract_line_art: the brightest channel blurred by kValueSigma and closed
// over kClosingRadius; a core stroke lies at least kCoreDepth below the
// closing and is at most kCoreValue bright. Strength ramps over the
// depth kDepthFrom..kDepthFull and fades over the value kFadeFrom..
// kFadeFull; it is blurred by kStrengthSigma and mapped to coverage over
// kCoverFrom..kCoverFull.
constexpr double kValueSigma = 0.8;
constexpr int32_t kClosingRadius = 6;
constexpr double kCoreDepth = 30.0;
constexpr float kCoreValue = 60.0f;
constexpr double kDepthFrom = 12.0;
constexpr double kDepthFull = 32.0;
constexpr double kFadeFrom = 48.0;
constexpr double kFadeFull = 68.0;
constexpr double kStrengthSigma = 0.7;
constexpr double kCoverFrom = 0.35;
constexpr double kCoverFull = 0.65;
// Strokes below kStrokeSpeck pixels or shorter than kStrokeLength on their
// longer side are noise; the zone around the core strokes (and around the
// seeds of line_art_alpha) reaches kZoneSteps.
constexpr int32_t kStrokeSpeck = 60;
constexpr int32_t kStrokeLength = 40;
constexpr int32_t kZoneSteps = 3;
// Alpha below this is too faint to print.
constexpr uint8_t kFaintAlpha = 6;
// line_art_alpha: a neutral pixel (alpha from kAlphaInside, channel spread
// at most kNeutralSpread) is a seed at L08 of at most kSeedLuminance below
// a closing (radius kSeedClosing) by kClosedDepth or a brighter surround
// (radius kEdgeRadius) by kBrighterSurround. Seeds whose kSeedGrowth-step
// dilation is below kSeedSpeck pixels or kSeedLength long go; the result is
// the dark side of an edge of at least kEdgeContrast (L08 blurred by
// kFineSigma, L12 by kLocalSigma), its specks below kAlphaSpeck pixels gone.
constexpr double kNeutralSpread = 45.0;
constexpr float kSeedLuminance = 14.0f;
constexpr int32_t kSeedClosing = 8;
constexpr int32_t kEdgeRadius = 3;
constexpr double kClosedDepth = 12.0;
constexpr double kBrighterSurround = 40.0;
constexpr int32_t kSeedGrowth = 2;
constexpr int32_t kSeedSpeck = 120;
constexpr int32_t kSeedLength = 25;
constexpr double kEdgeContrast = 12.0;
constexpr double kFineSigma = 0.8;
constexpr double kLocalSigma = 1.2;
constexpr int32_t kAlphaSpeck = 40;

inline bool red_dominant(double r, double g, double b) {
    return r >= kRedFloor && std::max(g, b) <= kRedShare * r;
}

// The red plane (1 at red-dominant pixels, else 0), blurred.
void blurred_red(const uint8_t* rgba, int32_t w, int32_t h, float* scratch, float* red) {
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + 4 * i;
        red[i] = red_dominant(p[0], p[1], p[2]) ? 1.0f : 0.0f;
    });
    gaussian_blur_sparse_rows(red, w, h, kRedSigma, scratch);
}

// Side of a 4x4 block of the coarse grid.
constexpr int32_t kBlock = 4;

// Block test: the block shows something that is neither black nor dark red.
void block_means_mask(const uint8_t* rgba, int32_t w, int32_t h, int32_t bw, int32_t bh, uint8_t* blocks) {
    parallel_for_each(bh, [&](int32_t b, int32_t e) {
        for (int32_t by = b; by < e; ++by)
            for (int32_t bx = 0; bx < bw; ++bx) {
                const int32_t x0 = bx * kBlock, x1 = std::min(w, x0 + kBlock);
                const int32_t y0 = by * kBlock, y1 = std::min(h, y0 + kBlock);
                int64_t sum[4] = {0, 0, 0, 0};
                for (int32_t y = y0; y < y1; ++y)
                    for (int32_t x = x0; x < x1; ++x) {
                        const uint8_t* p = rgba + 4 * (int64_t(y) * w + x);
                        for (int k = 0; k < 4; ++k) sum[k] += p[k];
                    }
                const double n = double(x1 - x0) * (y1 - y0);
                const double r = sum[0] / n, g = sum[1] / n, bl = sum[2] / n, a = sum[3] / n;
                blocks[int64_t(by) * bw + bx] =
                    a >= kBlockAlpha && std::max({r, g, bl}) > kBlockBlack && !red_dominant(r, g, bl);
            }
    });
}

// Clears, in place, the 4-connected regions of a 0/1 grid that `drop(size)`
// names (decided on the grid as it was, as a walk that clears each region
// once it has walked it would).
template <typename Drop>
void clear_regions(uint8_t* m, int32_t w, int32_t h, Drop&& drop) {
    drop_components(m, w, h, 1, 0, [&](const RunComponent& c) { return drop(c.size); });
}

// Size of the largest 4-connected region of a 0/1 grid (0 when none).
int64_t largest_region(const uint8_t* m, int32_t w, int32_t h) {
    ComponentRuns c{};
    label_component_runs(m, w, h, 1, 0, c);
    GrowArray<RunComponent> s{};
    component_summaries(c, s);
    int64_t largest = 0;
    for (int32_t i = 0; i < c.runs.len; ++i)
        if (c.root.data[i] == i) largest = std::max(largest, s.data[i].size);
    grow_free(s);
    free_component_runs(c);
    return largest;
}

// Sets every unset pixel that the border cannot reach through unset
// 4-neighbours (the holes of the mask).
void fill_holes(uint8_t* m, int32_t w, int32_t h, int32_t* stack) {
    const int64_t n = int64_t(w) * h;
    RasterBuffer<uint8_t> outside(n);
    parallel_copy<uint8_t>(outside, nullptr, w, h);
    int64_t top = 0;
    auto push = [&](int64_t i) {
        if (m[i] || outside[i]) return;
        outside[i] = 1;
        stack[top++] = static_cast<int32_t>(i);
    };
    for (int32_t x = 0; x < w; ++x) push(x), push(int64_t(h - 1) * w + x);
    for (int32_t y = 0; y < h; ++y) push(int64_t(y) * w), push(int64_t(y) * w + w - 1);
    while (top > 0) {
        const int32_t i = stack[--top];
        int32_t x, y, nb[4];
        pixel_xy(i, w, x, y);
        neighbours4(i, x, y, w, h, nb);
        for (int32_t j : nb)
            if (j >= 0) push(j);
    }
    parallel_pixels(w, h, [&](int64_t i) { m[i] = !outside[i]; });
}

// Erosion of a 0/1 mask by n dilation steps, as the complement of the
// dilated complement (outside the grid counts as set), into dst.
void erode_steps(const uint8_t* src, int32_t w, int32_t h, int32_t n, uint8_t* dst) {
    parallel_pixels(w, h, [&](int64_t i) { dst[i] = !src[i]; });
    dilate_mask(dst, w, h, n, dst);
    parallel_pixels(w, h, [&](int64_t i) { dst[i] = !dst[i]; });
}

// Position of pixel coordinate p on the block grid of n blocks: the lower
// block, the upper one and the weight of the upper one.
struct GridTap {
    int32_t lo, hi;
    double f;
};

GridTap grid_tap(int32_t p, int32_t n) {
    const double u = (p + 0.5) / kBlock - 0.5;
    const int32_t lo = std::clamp(static_cast<int32_t>(std::floor(u)), 0, n - 1);
    return GridTap{.lo = lo, .hi = std::min(lo + 1, n - 1), .f = std::clamp(u - lo, 0.0, 1.0)};
}

inline bool inside(const uint8_t* area, int64_t i) { return !area || area[i]; }

// Whether any byte of a w x h mask is set (rows checked in parallel).
bool any_set(const uint8_t* m, int32_t w, int32_t h) {
    std::atomic<bool> found{false};
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        const uint8_t* p = m + int64_t(b) * w;
        if (std::any_of(p, p + int64_t(e - b) * w, [](uint8_t v) { return v != 0; })) found = true;
    });
    return found;
}

}  // namespace

void upsample_block_mask(const uint8_t* d, int32_t bw, int32_t bh, int32_t w, int32_t h, uint8_t* out) {
    if (!raster_pixel_count(w, h) || !raster_pixel_count(bw, bh)) return;
    RasterBuffer<GridTap> cols(w);
    for (int32_t x = 0; x < w; ++x) cols[x] = grid_tap(x, bw);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const GridTap ty = grid_tap(y, bh);
            const uint8_t* r0 = d + int64_t(ty.lo) * bw;
            const uint8_t* r1 = d + int64_t(ty.hi) * bw;
            uint8_t* o = out + int64_t(y) * w;
            for (int32_t x = 0; x < w; ++x) {
                const GridTap& tx = cols[x];
                const double top = (1.0 - tx.f) * (r0[tx.lo] != 0) + tx.f * (r0[tx.hi] != 0);
                const double bottom = (1.0 - tx.f) * (r1[tx.lo] != 0) + tx.f * (r1[tx.hi] != 0);
                o[x] = (1.0 - ty.f) * top + ty.f * bottom >= 0.5;
            }
        }
    });
}

void coarse_color_mask(const LineArtParams& params, const uint8_t* rgba, int32_t w, int32_t h,
                       GrowArray<uint8_t>& result) {
    if (!size_raster(result, w, h, 1)) return;
    const int32_t bw = static_cast<int32_t>((int64_t(w) + kBlock - 1) / kBlock);
    const int32_t bh = static_cast<int32_t>((int64_t(h) + kBlock - 1) / kBlock);
    const int64_t nb = int64_t(bw) * bh;
    RasterBuffer<uint8_t> blocks(nb), work(nb);
    RasterBuffer<int32_t> stack(nb);
    GrowArray<uint8_t> opened{};
    block_means_mask(rgba, w, h, bw, bh, blocks);
    open_mask(blocks, bw, bh, 2, opened);
    uint8_t* o = opened.data;
    const int64_t min_blocks =
        std::max<int64_t>(kSmallBlocks, static_cast<int64_t>(round_half_up(kSmallShare * double(nb))));
    clear_regions(o, bw, bh, [&](int64_t size) { return size < min_blocks; });
    // Closing, united with the opened mask.
    dilate_mask(o, bw, bh, params.coarse_closing_steps, work);
    erode_steps(work, bw, bh, params.coarse_closing_steps, blocks);
    uint8_t* m = blocks;
    parallel_pixels(bw, bh, [&](int64_t i) { m[i] = m[i] || o[i]; });
    const double keep_from = kMinorShare * double(largest_region(m, bw, bh));
    clear_regions(m, bw, bh, [&](int64_t size) { return double(size) < keep_from; });
    fill_holes(m, bw, bh, stack);
    dilate_mask(m, bw, bh, params.coarse_dilation_steps, m);
    upsample_block_mask(m, bw, bh, w, h, result.data);
    grow_free(opened);
}

void extract_line_art(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* area_mask,
                      GrowArray<uint8_t>& result) {
    const int64_t n = size_raster(result, w, h, 1);
    if (!n) return;
    // value becomes the scratch plane once blurred, red the strength once
    // the core is found.
    RasterBuffer<float> value(n), open(n), closing(n), red(n);
    RasterBuffer<uint8_t> core(n);
    // The brightest channel, lightly blurred, and its depth below the
    // grey-level closing of radius 6.
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + 4 * i;
        value[i] = std::max({p[0], p[1], p[2]});
    });
    gaussian_blur(value, w, h, kValueSigma, closing, open);
    float* scratch = value;
    closing_square(open, w, h, kClosingRadius, scratch, closing);
    blurred_red(rgba, w, h, scratch, red);
    auto depth = [&](int64_t i) { return double(closing[i]) - open[i]; };
    // Core strokes: deep, dark and not red.
    parallel_pixels(w, h, [&](int64_t i) {
        core[i] = inside(area_mask, i) && depth(i) >= kCoreDepth && open[i] <= kCoreValue &&
                          double(red[i]) < kRedArea
                      ? 255
                      : 0;
    });
    remove_small_specks(core, w, h, kStrokeSpeck);
    remove_short_components(core, w, h, kStrokeLength);
    if (!any_set(core, w, h)) {  // no zone: the strength, and so the result, is 0 everywhere
        parallel_copy<uint8_t>(result.data, nullptr, w, h);
        return;
    }
    dilate_mask(core, w, h, kZoneSteps, core);  // the zone
    float* strength = red;
    parallel_pixels(w, h, [&](int64_t i) {
        strength[i] = core[i] && inside(area_mask, i)
                          ? static_cast<float>(smoothstep(ramp(depth(i), kDepthFrom, kDepthFull)) *
                                               (1.0 - smoothstep(ramp(open[i], kFadeFrom, kFadeFull))))
                          : 0.0f;
    });
    gaussian_blur_sparse_rows(strength, w, h, kStrengthSigma, scratch);
    uint8_t* out = result.data;
    parallel_pixels(w, h, [&](int64_t i) {
        out[i] = static_cast<uint8_t>(
            round_half_up(255.0 * smoothstep(ramp(strength[i], kCoverFrom, kCoverFull))));
    });
    remove_faint_components(out, w, h);
    remove_small_specks(out, w, h, kStrokeSpeck);
}

void refine_line_art(LineArtLayer& layer, const GrowArray<uint8_t>& extracted, const uint8_t* rgba, int32_t w,
                     int32_t h) {
    const int64_t n = raster_pixel_count(w, h);
    if (!n || extracted.len == 0 || extracted.len != n || layer.rgba.len != 4 * n) return;
    RasterBuffer<float> red(n), scratch(n);
    RasterBuffer<uint8_t> alpha(n);
    blurred_red(rgba, w, h, scratch, red);
    uint8_t* px = layer.rgba.data;
    parallel_pixels(w, h, [&](int64_t i) {
        alpha[i] = double(red[i]) >= kRedArea ? 0 : std::max(px[4 * i + 3], extracted.data[i]);
    });
    remove_small_specks(alpha, w, h, kStrokeSpeck);
    remove_short_components(alpha, w, h, kStrokeLength);
    parallel_pixels(w, h, [&](int64_t i) { px[4 * i + 3] = alpha[i] < kFaintAlpha ? 0 : alpha[i]; });
}

void line_art_alpha(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* area_mask,
                    GrowArray<uint8_t>& result) {
    const int64_t n = size_raster(result, w, h, 1);
    if (!n) return;
    // lum becomes L12; c8 becomes max(C8, X3) and x3 the minimum N3 once
    // the seeds are found.
    RasterBuffer<float> lum(n), l08(n), c8(n), x3(n), scratch(n);
    RasterBuffer<uint8_t> seeds(n), kept(n);
    const OverWhiteTable over_white;
    parallel_pixels(w, h,
                    [&](int64_t i) { lum[i] = static_cast<float>(over_white.luminance_of(rgba + 4 * i)); });
    gaussian_blur(lum, w, h, kFineSigma, scratch, l08);
    // Near-black neutral pixels first: without any, nothing is set and the
    // filters below are not needed.
    uint8_t* out = result.data;
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + 4 * i;
        double c[3];
        over_white.composite(p, c);
        const bool neutral = p[3] >= kAlphaInside &&
                             std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) <= kNeutralSpread;
        seeds[i] = neutral && inside(area_mask, i) && l08[i] <= kSeedLuminance ? 255 : 0;
    });
    if (!any_set(seeds, w, h)) {
        parallel_copy<uint8_t>(out, nullptr, w, h);
        return;
    }
    float* l12 = lum;
    gaussian_blur(lum, w, h, kLocalSigma, scratch, l12);
    closing_square(l08, w, h, kSeedClosing, scratch, c8);
    max_filter_square(l08, w, h, kEdgeRadius, scratch, x3);
    // Seeds: those below a closed or brighter surround.
    parallel_pixels(w, h, [&](int64_t i) {
        const double l = l08[i];
        if (seeds[i] && !(c8[i] - l >= kClosedDepth || x3[i] - l >= kBrighterSurround)) seeds[i] = 0;
    });
    // Seeds whose dilation is a speck or a short piece go.
    dilate_mask(seeds, w, h, kSeedGrowth, kept);
    remove_small_specks(kept, w, h, kSeedSpeck);
    remove_short_components(kept, w, h, kSeedLength);
    parallel_pixels(w, h, [&](int64_t i) { seeds[i] = seeds[i] && kept[i] >= kAlphaInside ? 1 : 0; });
    if (!any_set(seeds, w, h)) {  // no zone: nothing is set
        parallel_copy<uint8_t>(out, nullptr, w, h);
        return;
    }
    float *m = c8, *n3 = x3;
    parallel_pixels(w, h, [&](int64_t i) { m[i] = std::max(c8[i], x3[i]); });
    min_filter_square(l08, w, h, kEdgeRadius, scratch, n3);
    uint8_t* zone = kept;
    dilate_mask(seeds, w, h, kZoneSteps, zone);
    // The dark side of a local edge.
    parallel_pixels(w, h, [&](int64_t i) {
        const double hi = m[i], lo = n3[i];
        out[i] = zone[i] && inside(area_mask, i) && hi - lo >= kEdgeContrast && (lo + hi) / 2.0 >= l12[i]
                     ? 255
                     : 0;
    });
    remove_small_specks(out, w, h, kAlphaSpeck);
}

void merge_line_art_alpha(LineArtLayer& layer, const GrowArray<uint8_t>& plane) {
    if (plane.len == 0 || int64_t(plane.len) * 4 != layer.rgba.len) return;
    uint8_t* px = layer.rgba.data;
    parallel_for_each(plane.len, [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i)
            if (plane.data[i] > px[4 * int64_t(i) + 3]) px[4 * int64_t(i) + 3] = plane.data[i];
    });
}
