/*
 * Carries image-resolution line art and masks up to film resolution, F film pixels per image pixel
 * on each axis. Every routine maps a film pixel's centre back to a source position and blends the
 * four pixels around it; alpha keeps the blended value, while masks are cut at one half.
 * upscale_line_art builds on upscale_alpha, and the two workers apply the gap-fill mask through
 * the same test that film_mask_test offers for a single pixel. The workers write only the film
 * rows they are given, so separate row ranges can run side by side.
 */
#include "engine/plates/plate_finishing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/parallel.h"

namespace {

// One axis of upscale_alpha: the two source positions and the weight.
struct AlphaTap {
    int32_t lo, hi;
    float f;
};

AlphaTap alpha_tap(int32_t x, int32_t F, int32_t n) {
    // Maps centre to centre: at F = 2, film pixel 1 falls at 0.25, a quarter of the way from
    // source pixel 0 to 1. Film pixel 0 falls at -0.25 and is held at 0.
    const double t = std::max(0.0, (x + 0.5) / F - 0.5);
    int32_t lo = static_cast<int32_t>(t);
    if (lo >= n) lo = n - 1;
    // On the last source pixel both taps coincide, so the weight has no effect and nothing is read
    // past the edge.
    const int32_t hi = lo < n - 1 ? lo + 1 : lo;
    return AlphaTap{.lo = lo, .hi = hi, .f = static_cast<float>(t - lo)};
}

// One axis of the film mask test.
struct MaskTap {
    int32_t lo, hi;
    double f;
};

MaskTap mask_tap(int32_t x, int32_t F, int32_t n) {
    const double b = (x + 0.5) / F - 0.5;
    // The floor matters left of the first centre: at F = 2, film pixel 0 gives -0.25, floor -1 and
    // weight 0.75. Truncation would give a weight of -0.25. Both taps then clamp to pixel 0, so
    // the edge value is simply repeated.
    const double c = std::floor(b);
    const int64_t ci = static_cast<int64_t>(c);
    return MaskTap{.lo = static_cast<int32_t>(std::clamp<int64_t>(ci, 0, n - 1)),
                   .hi = static_cast<int32_t>(std::clamp<int64_t>(ci + 1, 0, n - 1)),
                   .f = b - c};
}

inline bool mask_mix(const uint8_t* mask, int32_t W, const MaskTap& tx, const MaskTap& ty) {
    const uint8_t* r0 = mask + static_cast<size_t>(ty.lo) * W;
    const uint8_t* r1 = mask + static_cast<size_t>(ty.hi) * W;
    const double top = (1 - tx.f) * r0[tx.lo] + tx.f * r0[tx.hi];
    const double bottom = (1 - tx.f) * r1[tx.lo] + tx.f * r1[tx.hi];
    // The cut assumes mask bytes of 0 and 1; larger values would pass with tiny weights. A lone
    // set pixel fills its 2 x 2 block at F = 2 (0.75 * 0.75 = 0.5625), but at F = 4 its block
    // loses the four corners (0.625 * 0.625 = 0.39).
    return (1 - ty.f) * top + ty.f * bottom >= 0.5;
}

// Calls set(x) for every film column x of film row y where the test holds.
template <typename Set>
void mask_row(const uint8_t* mask, int32_t W, int32_t H, int32_t F, int32_t W2, int32_t y, Set&& set) {
    const MaskTap ty = mask_tap(y, F, H);
    // A row whose two source rows hold no set byte has nothing to do.
    const uint8_t* r0 = mask + static_cast<size_t>(ty.lo) * W;
    const uint8_t* r1 = mask + static_cast<size_t>(ty.hi) * W;
    bool any = false;
    // The blend is a weighted mean of these two rows, so if both are zero it can never reach one
    // half.
    for (int32_t i = 0; i < W && !any; ++i) any = r0[i] | r1[i];
    if (!any) return;
    for (int32_t x = 0; x < W2; ++x)
        if (mask_mix(mask, W, mask_tap(x, F, W), ty)) set(x);
}

}  // namespace

bool upscale_alpha(const uint8_t* rgba, int32_t W, int32_t H, int32_t F, GrowArray<uint8_t>& out) {
    // Emptied before any check, so a false return leaves no stale data.
    grow_resize(out, 0);
    F = std::max(1, F);
    if (!rgba || W <= 0 || H <= 0) return false;
    const int64_t W2 = int64_t(F) * W, H2 = int64_t(F) * H;
    if (W2 > INT32_MAX || H2 > INT32_MAX || !array_size_ok(W2 * H2)) return false;
    // The column taps are the same for every film row, so they are worked out once and shared
    // read-only by all chunks.
    AlphaTap* cols = static_cast<AlphaTap*>(checked_malloc(sizeof(AlphaTap) * static_cast<size_t>(W2)));
    for (int32_t x = 0; x < W2; ++x) cols[x] = alpha_tap(x, F, W);
    grow_reserve(out, static_cast<int32_t>(W2 * H2));
    out.len = static_cast<int32_t>(W2 * H2);
    uint8_t* o = out.data;
    parallel_for_each(static_cast<int32_t>(H2), [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const AlphaTap ty = alpha_tap(y, F, H);
            const uint8_t* top = rgba + static_cast<size_t>(ty.lo) * W * 4 + 3;
            const uint8_t* bot = rgba + static_cast<size_t>(ty.hi) * W * 4 + 3;
            uint8_t* row = o + static_cast<size_t>(y) * W2;
            for (int32_t x = 0; x < W2; ++x) {
                const AlphaTap& tx = cols[x];
                const float a = top[tx.lo * 4] + (top[tx.hi * 4] - top[tx.lo * 4]) * tx.f;
                const float c = bot[tx.lo * 4] + (bot[tx.hi * 4] - bot[tx.lo * 4]) * tx.f;
                // A blend of bytes stays within 0..255, so adding 0.5 rounds to nearest without
                // wrapping. Between alphas 0 and 200 at F = 2, the two film pixels get 50 and 150.
                row[x] = static_cast<uint8_t>(a + (c - a) * ty.f + 0.5f);
            }
        }
    });
    std::free(cols);
    return true;
}

bool upscale_line_art(const LineArtLayer& layer, int32_t W, int32_t H, int32_t F, LineArtLayer& out) {
    // `out` must not be the same object as `layer`, because its buffer is emptied before the
    // source is read.
    grow_resize(out.rgba, 0);
    out.present = 0;
    F = std::max(1, F);
    if (W <= 0 || H <= 0 || layer.rgba.len != int64_t(W) * H * 4) return false;
    const int64_t W2 = int64_t(F) * W, H2 = int64_t(F) * H;
    if (W2 > INT32_MAX || H2 > INT32_MAX || !array_size_ok(W2 * H2 * 4)) return false;
    GrowArray<uint8_t> alpha{};
    if (!upscale_alpha(layer.rgba.data, W, H, F, alpha)) return false;
    grow_reserve(out.rgba, static_cast<int32_t>(W2 * H2 * 4));
    out.rgba.len = static_cast<int32_t>(W2 * H2 * 4);
    const uint8_t* src = layer.rgba.data;
    uint8_t* dst = out.rgba.data;
    parallel_for_each(static_cast<int32_t>(H2), [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            // Colour comes from the source pixel that contains the film pixel, without blending;
            // only alpha is interpolated. At F = 3, film rows 3 to 5 read source row 1.
            const uint8_t* srow = src + static_cast<size_t>(y / F) * W * 4;
            const uint8_t* arow = alpha.data + static_cast<size_t>(y) * W2;
            uint8_t* drow = dst + static_cast<size_t>(y) * W2 * 4;
            for (int32_t x = 0; x < W2; ++x) {
                uint8_t* p = drow + static_cast<size_t>(x) * 4;
                const uint8_t a = arow[x];
                // Fully transparent film pixels become all zero, whatever colour the source holds
                // there.
                if (a == 0) {
                    std::memset(p, 0, 4);
                    continue;
                }
                const uint8_t* s = srow + static_cast<size_t>(x / F) * 4;
                p[0] = s[0], p[1] = s[1], p[2] = s[2], p[3] = a;
            }
        }
    });
    grow_free(alpha);
    out.present = 1;
    return true;
}

// Needs a non-null mask. Positions beyond the edge read the nearest border pixel through the
// clamped taps.
bool film_mask_test(const uint8_t* mask, int32_t W, int32_t H, int32_t F, int32_t x, int32_t y) {
    F = std::max(1, F);
    return mask_mix(mask, W, mask_tap(x, F, W), mask_tap(y, F, H));
}

void upsample_mask_worker(void* vctx, int32_t begin, int32_t end) {
    auto* c = static_cast<UpsampleMaskCtx*>(vctx);
    const uint8_t* mask = c->input ? c->input->gap_fill : nullptr;
    // Without a gap-fill mask the index map and marks stay untouched.
    if (!mask) return;
    for (int32_t y = begin; y < end; ++y) {
        const size_t row = static_cast<size_t>(y) * c->W2;
        mask_row(mask, c->W, c->H, std::max(1, c->F), c->W2, y, [&](int32_t x) {
            // 255 stands for no ink in the index map, and the mark records that the mask put it
            // there.
            c->index_map[row + x] = 255;
            c->mark[row + x] = 1;
        });
    }
}

void mask_clear_worker(void* vctx, int32_t begin, int32_t end) {
    auto* c = static_cast<MaskClearCtx*>(vctx);
    const uint8_t* mask = c->input ? c->input->gap_fill : nullptr;
    if (!mask) return;
    for (int32_t y = begin; y < end; ++y) {
        const size_t row = static_cast<size_t>(y) * c->W2;
        mask_row(mask, c->W, c->H, std::max(1, c->F), c->W2, y, [&](int32_t x) {
            // The pixel is cleared in every plate, so no ink is left to print in the gap.
            for (int32_t i = 0; i < c->ink_count; ++i) c->plates[i][row + x] = 0;
        });
    }
}
