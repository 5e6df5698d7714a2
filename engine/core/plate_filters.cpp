#include "engine/core/plate_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/plane_index.h"

namespace {

using plane::at;

inline int32_t clamp_radius(int32_t r) { return r < 0 ? 0 : r; }

// The weighted mean of one pixel i over the neighbours i + k step, k0..k1.
inline void smooth_one(const SmoothPassCtx& c, int32_t bpp, size_t i, int64_t k0, int64_t k1, int64_t step) {
    const uint8_t* p = c.src + i * bpp;
    uint8_t* o = c.dst + i * 3;
    const int32_t pr = p[0], pg = p[1], pb = p[2];
    double sv = 0, sr = 0, sg = 0, sb = 0;
    for (int64_t k = k0; k <= k1; ++k) {
        const int64_t n = static_cast<int64_t>(i) + k * step;
        if (c.alpha_rgba[n * 4 + 3] <= kAlphaOpaque) continue;
        const uint8_t* q = c.src + n * bpp;
        float v = c.table[std::abs(q[0] - pr) + std::abs(q[1] - pg) + std::abs(q[2] - pb)];
        sv += v;
        sr += v * static_cast<float>(q[0]);
        sg += v * static_cast<float>(q[1]);
        sb += v * static_cast<float>(q[2]);
    }
    if (sv > 0) {
        o[0] = static_cast<uint8_t>(round_half_up(sr / sv));
        o[1] = static_cast<uint8_t>(round_half_up(sg / sv));
        o[2] = static_cast<uint8_t>(round_half_up(sb / sv));
    } else {
        o[0] = p[0], o[1] = p[1], o[2] = p[2];
    }
}

// True when round_half_up of the exact mean is certain to equal that of
// `mean`, a mean whose sums may be off by `margin` of themselves.
inline bool rounds_alike(double mean, double margin) {
    const double off = std::fabs(mean - std::floor(mean) - 0.5);
    return off > mean * margin + 1e-9;
}

#if defined(__GNUC__) && defined(__x86_64__)
// Eight pixels i .. i + 7 with the same neighbour range, on AVX2. Every lane
// makes the same terms as smooth_one (the float table weight and its float
// products with the channels; a neighbour that is not opaque gives +0) but
// adds them in float, not double. Both sums of n non-negative terms lie
// within gamma = n u / (1 - n u) (u = 2^-24 in float) of the exact sum, so
// each channel's float mean lies within about 2 gamma of the exact mean and
// the double one far closer. A channel whose float mean is further than
// that from every k + 1/2 rounds as the double mean does; a pixel with a
// channel nearer (a tie or a near tie) is worked out again by smooth_one.
// Each neighbour row is read 32 bytes at a time: the caller makes sure
// those reads stay inside the source (up to three pixels past pixel
// i + 7 + k step for 3-byte pixels).
// Eight pixels from `p` as 32-bit lanes holding R, G, B in their low three
// bytes: one 32-byte load (4-byte pixels), or a load of 32 bytes of which the
// first 24 are spread four pixels to each 128-bit half (3-byte pixels).
template <int B>
__attribute__((target("avx2"))) inline __m256i load_eight(const uint8_t* p) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if constexpr (B == 4) {
        return raw;
    } else {
        const __m256i halves = _mm256_permutevar8x32_epi32(raw, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
        const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2,
                                                -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        return _mm256_shuffle_epi8(halves, spread);
    }
}

// The margin a float mean of n terms must keep from a rounding boundary,
// relative to the mean: twice the float bound, with room for the double
// sums' own error and the rounding of this figure. Negative when the float
// bound does not hold (n u >= 1/2): every pixel is then worked out again.
inline double float_mean_margin(int64_t n) {
    const double u = 1.0 / 16777216.0, nu = static_cast<double>(n) * u;
    if (nu >= 0.5) return -1;
    return 2.1 * nu / (1 - nu) + 4.0 * static_cast<double>(n) / 9007199254740992.0;
}

template <int B>
__attribute__((target("avx2"))) void smooth_eight(const SmoothPassCtx& c, size_t i, int64_t k0, int64_t k1,
                                                  int64_t step) {
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const __m256i opaque = _mm256_set1_epi32(kAlphaOpaque);
    const __m256i centre = load_eight<B>(c.src + i * B);
    const __m256i pr = _mm256_and_si256(centre, byte),
                  pg = _mm256_and_si256(_mm256_srli_epi32(centre, 8), byte),
                  pb = _mm256_and_si256(_mm256_srli_epi32(centre, 16), byte);
    __m256 sv = _mm256_setzero_ps(), sr = sv, sg = sv, sb = sv;
    for (int64_t k = k0; k <= k1; ++k) {
        const int64_t n = static_cast<int64_t>(i) + k * step;
        const __m256i q = load_eight<B>(c.src + n * B);
        const __m256i a =
            _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.alpha_rgba + n * 4)), 24);
        const __m256i qr = _mm256_and_si256(q, byte), qg = _mm256_and_si256(_mm256_srli_epi32(q, 8), byte),
                      qb = _mm256_and_si256(_mm256_srli_epi32(q, 16), byte);
        const __m256i d = _mm256_add_epi32(_mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(qr, pr)),
                                                            _mm256_abs_epi32(_mm256_sub_epi32(qg, pg))),
                                           _mm256_abs_epi32(_mm256_sub_epi32(qb, pb)));
        const __m256 on = _mm256_castsi256_ps(_mm256_cmpgt_epi32(a, opaque));
        const __m256 v = _mm256_and_ps(_mm256_i32gather_ps(c.table, d, 4), on);
        sv = _mm256_add_ps(sv, v);
        sr = _mm256_add_ps(sr, _mm256_mul_ps(v, _mm256_cvtepi32_ps(qr)));
        sg = _mm256_add_ps(sg, _mm256_mul_ps(v, _mm256_cvtepi32_ps(qg)));
        sb = _mm256_add_ps(sb, _mm256_mul_ps(v, _mm256_cvtepi32_ps(qb)));
    }
    alignas(32) float tv[8], tr[8], tg[8], tb[8];
    _mm256_store_ps(tv, sv);
    _mm256_store_ps(tr, sr);
    _mm256_store_ps(tg, sg);
    _mm256_store_ps(tb, sb);
    const double margin = float_mean_margin(k1 - k0 + 1);
    for (int j = 0; j < 8; ++j) {
        const uint8_t* p = c.src + (i + j) * B;
        uint8_t* o = c.dst + (i + j) * 3;
        if (!(tv[j] > 0)) {
            o[0] = p[0], o[1] = p[1], o[2] = p[2];
            continue;
        }
        const double v = tv[j], mr = tr[j] / v, mg = tg[j] / v, mb = tb[j] / v;
        if (margin >= 0 && rounds_alike(mr, margin) && rounds_alike(mg, margin) && rounds_alike(mb, margin)) {
            o[0] = static_cast<uint8_t>(round_half_up(mr));
            o[1] = static_cast<uint8_t>(round_half_up(mg));
            o[2] = static_cast<uint8_t>(round_half_up(mb));
        } else {
            smooth_one(c, B, i + j, k0, k1, step);
        }
    }
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#define INKRA_SMOOTH_EIGHT 1
#endif

// Pixels [x, x1) of row y with the neighbour range k0..k1 along `step`:
// groups of eight on AVX2 where their reads stay inside the source, the
// rest one by one.
template <int B>
void smooth_span(const SmoothPassCtx& c, int64_t x, int64_t x1, int64_t y, int64_t k0, int64_t k1,
                 int64_t step) {
#ifdef INKRA_SMOOTH_EIGHT
    if (have_avx2()) {
        const int64_t count = int64_t(c.w) * c.h;
        for (; x + 8 <= x1; x += 8) {
            const int64_t last = static_cast<int64_t>(at(x, y, c.w)) + 7 + k1 * step;
            if (last + 4 >= count) break;
            smooth_eight<B>(c, at(x, y, c.w), k0, k1, step);
        }
    }
#endif
    for (; x < x1; ++x) smooth_one(c, B, at(x, y, c.w), k0, k1, step);
}

// Pixels a and b in one class: both not opaque (neither counts as a
// neighbour), or both opaque with the same colour.
template <int B>
inline bool same_class(const SmoothPassCtx& c, size_t a, size_t b) {
    const bool oa = c.alpha_rgba[a * 4 + 3] > kAlphaOpaque, ob = c.alpha_rgba[b * 4 + 3] > kAlphaOpaque;
    if (oa != ob) return false;
    const uint8_t *p = c.src + a * B, *q = c.src + b * B;
    return !oa || (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]);
}

// What smooth_span_marked does with a pixel: work it out, keep its colour
// (its whole window is one class: when that is one colour every weight is
// table[0] = 1 and the mean that colour exactly; when nothing in it counts
// the colour is copied anyway), or take the result of the pixel before it
// across the pass (its window holds the same pixels in the same order, so
// its mean is the same).
enum SmoothMark : uint8_t { kWorkOut = 0, kKeepColour = 1, kAsPrevious = 2 };

// Pixels [x, x1) of row y as smooth_span does, each as `mark` (indexed from
// x) says; the previous pixel of a pixel i is i - previous, already made.
template <int B>
void smooth_span_marked(const SmoothPassCtx& c, int64_t x, int64_t x1, int64_t y, int64_t k0, int64_t k1,
                        int64_t step, int64_t previous, const uint8_t* mark) {
    const int64_t base = x;
    while (x < x1) {
        if (mark[x - base] != kWorkOut) {
            const size_t i = at(x, y, c.w);
            const uint8_t* from = mark[x - base] == kKeepColour ? c.src + i * B : c.dst + (i - previous) * 3;
            for (int ch = 0; ch < 3; ++ch) c.dst[i * 3 + ch] = from[ch];
            ++x;
            continue;
        }
        int64_t e = x + 1;
        while (e < x1 && mark[e - base] == kWorkOut) ++e;
        smooth_span<B>(c, x, e, y, k0, k1, step);
        x = e;
    }
}

// Pixels a and b the same to the pass: the same colour and both opaque or
// both not.
template <int B>
inline bool same_pixel(const SmoothPassCtx& c, size_t a, size_t b) {
    const uint8_t *p = c.src + a * B, *q = c.src + b * B;
    return (c.alpha_rgba[a * 4 + 3] > kAlphaOpaque) == (c.alpha_rgba[b * 4 + 3] > kAlphaOpaque) &&
           p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

template <int B>
void smooth_pass(const SmoothPassCtx& c, int32_t begin, int32_t end) {
    const int64_t w = c.w, h = c.h, r = c.r;
    if (r < 0) {
        for (int64_t y = begin; y < end; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const size_t i = at(x, y, c.w);
                for (int ch = 0; ch < 3; ++ch) c.dst[i * 3 + ch] = c.src[i * B + ch];
            }
        return;
    }
    // Windows of one class are found by counting class changes between
    // neighbours along the line; that shortcut needs table[0] = 1.
    const bool shortcut = c.table[0] == 1.0f;
    if (c.horizontal) {
        // changes[x]: class changes between pixels 0 .. x of the row;
        // differs[x]: pixels 0 .. x that differ from the pixel above. A row
        // after the first of the band can take the result of the pixel
        // above, already made.
        GrowArray<int32_t> changes = grow_zeroed<int32_t>(c.w), differs = grow_zeroed<int32_t>(c.w);
        GrowArray<uint8_t> mark = byte_array_zeroed(c.w);
        for (int64_t y = begin; y < end; ++y) {
            const size_t row = at(0, y, c.w);
            for (int64_t x = 0; x < w; ++x) {
                changes.data[x] = x == 0 ? 0 : changes.data[x - 1] + !same_class<B>(c, row + x - 1, row + x);
                differs.data[x] = (x == 0 ? 0 : differs.data[x - 1]) +
                                  (y == begin || !same_pixel<B>(c, row + x - c.w, row + x));
            }
            for (int64_t x = 0; x < w; ++x) {
                const int64_t lo = std::max(int64_t(0), x - r), hi = std::min(w - 1, x + r);
                const bool one_class = shortcut && changes.data[hi] == changes.data[lo];
                const bool as_above = differs.data[hi] == (lo > 0 ? differs.data[lo - 1] : 0);
                mark.data[x] = one_class ? kKeepColour : as_above ? kAsPrevious : kWorkOut;
            }
            int64_t x = 0;
            // Only neighbours inside the image: near the ends the range is
            // clipped per pixel; in between every pixel has the full one.
            for (; x < w && x < r; ++x)
                smooth_span_marked<B>(c, x, x + 1, y, -x, std::min(r, w - 1 - x), 1, c.w, mark.data + x);
            const int64_t inner_end = std::max(x, w - r);
            smooth_span_marked<B>(c, x, inner_end, y, -r, r, 1, c.w, mark.data + x);
            for (x = inner_end; x < w; ++x)
                smooth_span_marked<B>(c, x, x + 1, y, std::max(-r, -x), std::min(r, w - 1 - x), 1, c.w,
                                      mark.data + x);
        }
        grow_free(mark);
        grow_free(differs);
        grow_free(changes);
        return;
    }
    // Along columns every pixel of a row has the same clipped range. Column
    // tiles keep the rows of the window in cache while the band is walked;
    // per column, the class changes inside the window (rows lo .. hi) and
    // the rows where it differs from the column to its left are counted as
    // it slides down. The tile to the left is done first, so the result of
    // the pixel to the left is there to take.
    constexpr int64_t kTile = 128;
    int32_t changes[kTile], differs[kTile];
    uint8_t mark[kTile];
    auto change = [&](int64_t y, int64_t x) -> int32_t {
        return !same_class<B>(c, at(x, y - 1, c.w), at(x, y, c.w));
    };
    auto differ = [&](int64_t y, int64_t x) -> int32_t {
        return x > 0 && !same_pixel<B>(c, at(x - 1, y, c.w), at(x, y, c.w));
    };
    for (int64_t x0 = 0; x0 < w; x0 += kTile) {
        const int64_t x1 = std::min(w, x0 + kTile), tw = x1 - x0;
        int64_t lo = std::max(int64_t(0), begin - r), hi = std::min(h - 1, begin + r);
        for (int64_t x = x0; x < x1; ++x) {
            changes[x - x0] = 0;
            differs[x - x0] = x > 0 ? 0 : 1;
            for (int64_t j = lo; j <= hi; ++j) {
                if (j > lo) changes[x - x0] += change(j, x);
                differs[x - x0] += differ(j, x);
            }
        }
        for (int64_t y = begin; y < end; ++y) {
            const int64_t k0 = std::max(-r, -y), k1 = std::min(r, h - 1 - y);
            const int64_t nlo = std::max(int64_t(0), y - r), nhi = std::min(h - 1, y + r);
            for (; hi < nhi; ++hi)
                for (int64_t x = x0; x < x1; ++x) {
                    changes[x - x0] += change(hi + 1, x);
                    differs[x - x0] += differ(hi + 1, x);
                }
            for (; lo < nlo; ++lo)
                for (int64_t x = x0; x < x1; ++x) {
                    changes[x - x0] -= change(lo + 1, x);
                    differs[x - x0] -= differ(lo, x);
                }
            for (int64_t t = 0; t < tw; ++t)
                mark[t] = shortcut && changes[t] == 0 ? kKeepColour
                          : differs[t] == 0           ? kAsPrevious
                                                      : kWorkOut;
            smooth_span_marked<B>(c, x0, x1, y, k0, k1, w, 1, mark);
        }
    }
}

// Wide windows by colour counts. A window's opaque pixels of one colour all
// make the same terms, so their sums are the count times the terms: with
// few colours in a window its mean costs one term per colour instead of one
// per neighbour, and the counts slide along the line in constant time. The
// exact sums of both forms are equal; in double each lies within about
// (taps + colours) u of them (u = 2^-53, non-negative terms), so a channel
// further than that from every k + 1/2 rounds as smooth_one rounds it; a
// channel nearer is worked out by smooth_one. Windows of more colours than
// kWindowColours, or of too many for the counts to pay, are worked out
// neighbour by neighbour.
constexpr int32_t kWindowColours = 48;

struct WindowColours {
    uint32_t rgb[kWindowColours];
    int32_t n[kWindowColours];
    int32_t k;          // distinct colours counted
    bool over;          // more than kWindowColours: nothing is counted
    int64_t over_from;  // line position where it went over
};

inline uint32_t pixel_rgb(const uint8_t* q) {
    return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16;
}

inline void count_add(WindowColours& wc, uint32_t rgb) {
    if (wc.over) return;
    for (int32_t e = 0; e < wc.k; ++e)
        if (wc.rgb[e] == rgb) {
            ++wc.n[e];
            return;
        }
    if (wc.k == kWindowColours) {
        wc.over = true;
        return;
    }
    wc.rgb[wc.k] = rgb;
    wc.n[wc.k++] = 1;
}

inline void count_remove(WindowColours& wc, uint32_t rgb) {
    if (wc.over) return;
    for (int32_t e = 0; e < wc.k; ++e)
        if (wc.rgb[e] == rgb) {
            if (--wc.n[e] == 0) {
                --wc.k;
                wc.rgb[e] = wc.rgb[wc.k];
                wc.n[e] = wc.n[wc.k];
            }
            return;
        }
}

// The window's counts from scratch: `len` pixels from pixel `first`, `step`
// apart; `at` is the line position the window belongs to.
template <int B>
void count_window(const SmoothPassCtx& c, WindowColours& wc, size_t first, int64_t len, int64_t step,
                  int64_t at) {
    wc.k = 0;
    wc.over = false;
    wc.over_from = at;
    for (int64_t j = 0; j < len && !wc.over; ++j) {
        const size_t n = first + static_cast<size_t>(j * step);
        if (c.alpha_rgba[n * 4 + 3] > kAlphaOpaque) count_add(wc, pixel_rgb(c.src + n * B));
    }
}

// The window moves from [lo, hi] to [nlo, nhi] (each end by at most one)
// along a line whose position j is pixel base + j step.
template <int B>
inline void slide_window(const SmoothPassCtx& c, WindowColours& wc, size_t base, int64_t step, int64_t lo,
                         int64_t hi, int64_t nlo, int64_t nhi) {
    auto pixel = [&](int64_t j) { return base + static_cast<size_t>(j * step); };
    const bool was_over = wc.over;
    if (nhi > hi && c.alpha_rgba[pixel(nhi) * 4 + 3] > kAlphaOpaque)
        count_add(wc, pixel_rgb(c.src + pixel(nhi) * B));
    if (nlo > lo && c.alpha_rgba[pixel(lo) * 4 + 3] > kAlphaOpaque)
        count_remove(wc, pixel_rgb(c.src + pixel(lo) * B));
    // A window that went over is counted again once it has moved on by its
    // own length, so that the counting costs a constant per pixel.
    if (wc.over && !was_over) wc.over_from = nlo;
    if (wc.over && nlo - wc.over_from > nhi - nlo)
        count_window<B>(c, wc, pixel(nlo), nhi - nlo + 1, step, nlo);
}

// Pixel i from the counts of its window of `taps` neighbours; false, with
// nothing written, when they cannot settle it.
template <int B>
bool smooth_counted(const SmoothPassCtx& c, size_t i, const WindowColours& wc, int64_t taps) {
    if (wc.over || int64_t(wc.k) * 8 > taps) return false;
    const uint8_t* p = c.src + i * B;
    uint8_t* o = c.dst + i * 3;
    const int32_t pr = p[0], pg = p[1], pb = p[2];
    double sv = 0, sr = 0, sg = 0, sb = 0;
    for (int32_t e = 0; e < wc.k; ++e) {
        const int32_t qr = wc.rgb[e] & 255, qg = (wc.rgb[e] >> 8) & 255, qb = wc.rgb[e] >> 16;
        const float v = c.table[std::abs(qr - pr) + std::abs(qg - pg) + std::abs(qb - pb)];
        const double n = wc.n[e];
        sv += n * v;
        sr += n * (v * static_cast<float>(qr));
        sg += n * (v * static_cast<float>(qg));
        sb += n * (v * static_cast<float>(qb));
    }
    if (!(sv > 0)) {
        o[0] = p[0], o[1] = p[1], o[2] = p[2];
        return true;
    }
    const double margin = 2.1 * static_cast<double>(taps + wc.k + 2) / 9007199254740992.0;
    const double mr = sr / sv, mg = sg / sv, mb = sb / sv;
    if (!rounds_alike(mr, margin) || !rounds_alike(mg, margin) || !rounds_alike(mb, margin)) return false;
    o[0] = static_cast<uint8_t>(round_half_up(mr));
    o[1] = static_cast<uint8_t>(round_half_up(mg));
    o[2] = static_cast<uint8_t>(round_half_up(mb));
    return true;
}

// Pixels [x0, x1) of row y neighbour by neighbour, each with its range
// clipped to the row.
template <int B>
void smooth_row_direct(const SmoothPassCtx& c, int64_t y, int64_t x0, int64_t x1) {
    const int64_t w = c.w, r = c.r;
    const int64_t in0 = std::clamp(r, x0, x1), in1 = std::clamp(w - r, in0, x1);
    for (int64_t x = x0; x < in0; ++x)
        smooth_span<B>(c, x, x + 1, y, std::max(-r, -x), std::min(r, w - 1 - x), 1);
    smooth_span<B>(c, in0, in1, y, -r, r, 1);
    for (int64_t x = in1; x < x1; ++x)
        smooth_span<B>(c, x, x + 1, y, std::max(-r, -x), std::min(r, w - 1 - x), 1);
}

// Pixels [x0, x1) of row y with sliding counts.
template <int B>
void smooth_row_counted(const SmoothPassCtx& c, int64_t y, int64_t x0, int64_t x1) {
    const int64_t w = c.w, r = c.r;
    const size_t base = at(0, y, c.w);
    WindowColours wc;
    int64_t lo = std::max<int64_t>(0, x0 - r), hi = std::min(w - 1, x0 + r);
    count_window<B>(c, wc, base + lo, hi - lo + 1, 1, lo);
    int64_t direct = -1;  // first of the pixels waiting to be worked out directly
    for (int64_t x = x0; x < x1; ++x) {
        const int64_t nlo = std::max<int64_t>(0, x - r), nhi = std::min(w - 1, x + r);
        slide_window<B>(c, wc, base, 1, lo, hi, nlo, nhi);
        lo = nlo, hi = nhi;
        if (smooth_counted<B>(c, base + x, wc, hi - lo + 1)) {
            if (direct >= 0) smooth_row_direct<B>(c, y, direct, x);
            direct = -1;
        } else if (direct < 0) {
            direct = x;
        }
    }
    if (direct >= 0) smooth_row_direct<B>(c, y, direct, x1);
}

// Rows [y0, y1) of the columns [x0, x1) (at most kColumnTile) with sliding
// counts per column; the columns that the counts cannot settle in a row are
// worked out together, eight at a time where they lie side by side.
constexpr int64_t kColumnTile = 16;

template <int B>
void smooth_columns_counted(const SmoothPassCtx& c, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
    const int64_t w = c.w, h = c.h, r = c.r;
    WindowColours wc[kColumnTile];
    int64_t lo = std::max<int64_t>(0, y0 - r), hi = std::min(h - 1, y0 + r);
    for (int64_t x = x0; x < x1; ++x) count_window<B>(c, wc[x - x0], at(x, lo, c.w), hi - lo + 1, w, lo);
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t nlo = std::max<int64_t>(0, y - r), nhi = std::min(h - 1, y + r);
        for (int64_t x = x0; x < x1; ++x)
            slide_window<B>(c, wc[x - x0], static_cast<size_t>(x), w, lo, hi, nlo, nhi);
        lo = nlo, hi = nhi;
        int64_t direct = -1;
        for (int64_t x = x0; x < x1; ++x) {
            if (smooth_counted<B>(c, at(x, y, c.w), wc[x - x0], hi - lo + 1)) {
                if (direct >= 0) smooth_span<B>(c, direct, x, y, lo - y, hi - y, w);
                direct = -1;
            } else if (direct < 0) {
                direct = x;
            }
        }
        if (direct >= 0) smooth_span<B>(c, direct, x1, y, lo - y, hi - y, w);
    }
}

// One piece of a counted pass: a stretch of a row, or rows of a column tile.
struct CountedPieces {
    const SmoothPassCtx* c;
    int64_t lines;   // rows (horizontal) or column tiles
    int64_t pieces;  // stretches per line
};

template <int B>
void smooth_counted_piece(const CountedPieces& cp, int64_t item) {
    const SmoothPassCtx& c = *cp.c;
    const int64_t line = item / cp.pieces, piece = item % cp.pieces;
    const int64_t len = c.horizontal ? c.w : c.h;
    const int64_t a = len * piece / cp.pieces, b = len * (piece + 1) / cp.pieces;
    if (a >= b) return;
    if (c.horizontal)
        smooth_row_counted<B>(c, line, a, b);
    else
        smooth_columns_counted<B>(c, line * kColumnTile, std::min<int64_t>(c.w, (line + 1) * kColumnTile), a,
                                  b);
}

// (sum + r) div (2r + 1) for the sums of a byte box mean, by a multiply and
// a shift where that is exact: with M = 2^32 div d + 1 the quotient of
// n M / 2^32 is n div d whenever n d < 2^32, which holds for every sum
// (at most 255 d + r) while d stays below about 4000.
struct BoxDivide {
    int64_t r, d;
    uint32_t m;  // below 2^32 as d >= 3
    bool fast;
    explicit BoxDivide(int64_t radius)
        : r(radius),
          d(2 * radius + 1),
          m(static_cast<uint32_t>((uint64_t(1) << 32) / uint64_t(d) + 1)),
          fast(uint64_t(255 * d + radius) * uint64_t(d) < (uint64_t(1) << 32)) {}
    uint8_t operator()(int64_t sum) const {
        return static_cast<uint8_t>(fast ? quick(sum) : uint64_t(sum + r) / uint64_t(d));
    }
    // Only where `fast`.
    uint8_t quick(int64_t sum) const {
        return static_cast<uint8_t>((uint64_t(static_cast<uint32_t>(sum + r)) * m) >> 32);
    }
};

// One row of n bytes: the clamped box mean (edge values repeated) with a
// running sum; the window slides without clamping where it lies inside.
void box_row_u8(const uint8_t* in, uint8_t* out, int64_t n, int64_t r, const BoxDivide& div) {
    auto v = [&](int64_t i) -> int64_t { return in[std::clamp<int64_t>(i, 0, n - 1)]; };
    // Window -r .. r at x = 0: r + 1 copies of the first value, then 1 .. r.
    const int64_t inside = std::min(r, n - 1);
    int64_t sum = (r + 1) * v(0);
    for (int64_t i = 1; i <= inside; ++i) sum += v(i);
    sum += (r - inside) * v(n - 1);
    // x moves to x + 1: in[x + r + 1] comes in, in[x - r] goes out; both are
    // inside for x in [r, n - r - 2].
    const int64_t lo = std::min(r, n), hi = std::max(lo, n - r - 1);
    int64_t x = 0;
    for (; x < lo; ++x) {
        out[x] = div(sum);
        sum += v(x + r + 1) - v(x - r);
    }
    for (; x < hi; ++x) {
        out[x] = div(sum);
        sum += in[x + r + 1] - in[x - r];
    }
    for (; x < n; ++x) {
        out[x] = div(sum);
        sum += v(x + r + 1) - v(x - r);
    }
}

// The same mean down the columns [x0, x0 + n) of a w x h plane, n <= 64,
// the running sums of the strip side by side so each row is read in one go.
void box_cols_u8(const uint8_t* in, uint8_t* out, int64_t w, int64_t h, int64_t x0, int64_t n, int64_t r,
                 const BoxDivide& div) {
    int64_t sum[64];  // at most 255 (2r + 1)
    auto row = [&](int64_t y) { return in + std::clamp<int64_t>(y, 0, h - 1) * w + x0; };
    const int64_t inside = std::min(r, h - 1);
    for (int64_t i = 0; i < n; ++i) sum[i] = (r + 1) * row(0)[i] + (r - inside) * row(h - 1)[i];
    for (int64_t k = 1; k <= inside; ++k) {
        const uint8_t* a = row(k);
        for (int64_t i = 0; i < n; ++i) sum[i] += a[i];
    }
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* o = out + y * w + x0;
        if (div.fast)
            for (int64_t i = 0; i < n; ++i) o[i] = div.quick(sum[i]);
        else
            for (int64_t i = 0; i < n; ++i) o[i] = div(sum[i]);
        const uint8_t *a = row(y + r + 1), *b = row(y - r);
        for (int64_t i = 0; i < n; ++i) sum[i] += a[i] - b[i];
    }
}

// Zero-padded running box mean over a line of n floats.
void box_line_f32(const float* in, float* out, int64_t n, int64_t stride, int64_t r) {
    double sum = 0;
    for (int64_t i = 0; i <= std::min(r, n - 1); ++i) sum += in[i * stride];
    const double div = 2.0 * static_cast<double>(r) + 1.0;
    for (int64_t i = 0; i < n; ++i) {
        out[i * stride] = static_cast<float>(sum / div);
        if (i + r + 1 < n) sum += in[(i + r + 1) * stride];
        if (i - r >= 0) sum -= in[(i - r) * stride];
    }
}

// Ring pairs of the 5 x 5 window: first ends; the second end is opposite.
constexpr int kSnapPairs[8][2] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {2, -1}, {2, 0}, {2, 1}};

inline int32_t sq_dist(const uint8_t* a, const uint8_t* b) {
    int32_t dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
    return dr * dr + dg * dg + db * db;
}

}  // namespace

void smooth_pass_rgba(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const SmoothPassCtx*>(ctx);
    if (c->bpp == 3)
        smooth_pass<3>(*c, begin, end);
    else
        smooth_pass<4>(*c, begin, end);
}

void smooth_pass_rgb(void* ctx, int32_t begin, int32_t end) {
    smooth_pass<3>(*static_cast<const SmoothPassCtx*>(ctx), begin, end);
}

void box_blur_u8(uint8_t* plane, int32_t w, int32_t h, int32_t r, uint8_t* scratch) {
    if (r < 1 || w < 1 || h < 1) return;
    const BoxDivide div(r);
    for (int64_t y = 0; y < h; ++y) box_row_u8(plane + y * w, scratch + y * w, w, r, div);
    for (int64_t x = 0; x < w; x += 64)
        box_cols_u8(scratch, plane, w, h, x, std::min<int64_t>(64, w - x), r, div);
}

void dilate_rows_worker(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const SquareDilateCtx*>(ctx);
    const int64_t w = c->w, r = clamp_radius(c->r);
    for (int64_t y = begin; y < end; ++y) {
        const uint8_t* m = c->mask + y * w;
        uint16_t* o = c->row_sums + y * w;
        int64_t sum = 0;
        for (int64_t x = 0; x <= std::min(r, w - 1); ++x) sum += m[x] != 0;
        for (int64_t x = 0; x < w; ++x) {
            o[x] = static_cast<uint16_t>(std::min<int64_t>(sum, 65535));
            if (x + r + 1 < w) sum += m[x + r + 1] != 0;
            if (x - r >= 0) sum -= m[x - r] != 0;
        }
    }
}

void dilate_cols_worker(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const SquareDilateCtx*>(ctx);
    const int64_t w = c->w, h = c->h, r = clamp_radius(c->r), n = end - begin;
    if (n <= 0) return;
    int32_t* count = static_cast<int32_t*>(checked_calloc(static_cast<size_t>(n), sizeof(int32_t)));
    const uint16_t* sums = c->row_sums + begin;
    for (int64_t y = 0; y <= std::min(r, h - 1); ++y)
        for (int64_t i = 0; i < n; ++i) count[i] += sums[y * w + i] != 0;
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* o = c->dst + y * w + begin;
        for (int64_t i = 0; i < n; ++i) o[i] = count[i] > 0;
        if (y + r + 1 < h) {
            const uint16_t* a = sums + (y + r + 1) * w;
            for (int64_t i = 0; i < n; ++i) count[i] += a[i] != 0;
        }
        if (y - r >= 0) {
            const uint16_t* b = sums + (y - r) * w;
            for (int64_t i = 0; i < n; ++i) count[i] -= b[i] != 0;
        }
    }
    std::free(count);
}

void snap_edges_worker(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const SnapEdgesCtx*>(ctx);
    const int64_t w = c->w, h = c->h;
    const int64_t y0 = std::max<int64_t>(begin, 2), y1 = std::min<int64_t>(end, h - 2);
    if (y0 >= y1 || w < 5) return;
    // A 5 x 5 window of one colour has every pair at distance 0 and is
    // passed by: per row of the window, same[x] counts the pixels from x
    // rightwards equal to pixel x (rows y - 2 .. y + 2 kept in a ring).
    auto same_rgb = [](const uint8_t* a, const uint8_t* b) {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    };
    GrowArray<int32_t> same = grow_zeroed<int32_t>(static_cast<int32_t>(5 * w));
    auto fill_row = [&](int64_t y) {
        int32_t* run = same.data + (y % 5) * w;
        const uint8_t* row = c->src + at(0, y, c->w) * 3;
        run[w - 1] = 1;
        for (int64_t x = w - 2; x >= 0; --x)
            run[x] = same_rgb(row + 3 * x, row + 3 * x + 3) ? run[x + 1] + 1 : 1;
    };
    for (int64_t y = y0 - 2; y < y0 + 2; ++y) fill_row(y);
    for (int64_t y = y0; y < y1; ++y) {
        fill_row(y + 2);
        for (int64_t x = 2; x < w - 2; ++x) {
            const uint8_t* p = c->src + at(x, y, c->w) * 3;
            bool flat = true;
            for (int64_t dy = -2; dy <= 2 && flat; ++dy)
                flat = same.data[((y + dy) % 5) * w + x - 2] >= 5 &&
                       same_rgb(c->src + at(x, y + dy, c->w) * 3, p);
            if (flat) continue;
            int32_t best = 0;
            const uint8_t *A = nullptr, *B = nullptr;
            for (const auto& d : kSnapPairs) {
                const uint8_t* a = c->src + at(x + d[0], y + d[1], c->w) * 3;
                const uint8_t* b = c->src + at(x - d[0], y - d[1], c->w) * 3;
                int32_t s = sq_dist(a, b);
                if (s > best) best = s, A = a, B = b;
            }
            if (best <= 1599) continue;
            double D = std::sqrt(static_cast<double>(best));
            double da = std::sqrt(static_cast<double>(sq_dist(p, A)));
            double db = std::sqrt(static_cast<double>(sq_dist(p, B)));
            if (da + db <= 1.15 * D && std::min(da, db) >= 0.2 * D) {
                const uint8_t* s = da <= db ? A : B;
                uint8_t* o = c->dst + at(x, y, c->w) * 3;
                o[0] = s[0], o[1] = s[1], o[2] = s[2];
            }
        }
    }
    grow_free(same);
}

void box_blur_rows_f32(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const BoxBlurF32Ctx*>(ctx);
    const int64_t w = c->w, r = clamp_radius(c->r);
    for (int64_t y = begin; y < end; ++y) box_line_f32(c->src + y * w, c->dst + y * w, w, 1, r);
}

// Columns [begin, end) walked row by row, one running sum per column: each
// column sees the same sequence of additions and subtractions as a walk
// down that column alone, and the reads stay row-contiguous.
void box_blur_cols_f32(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const BoxBlurF32Ctx*>(ctx);
    const int64_t w = c->w, h = c->h, r = clamp_radius(c->r), n = end - begin;
    if (n <= 0) return;
    double* sum = static_cast<double*>(checked_calloc(static_cast<size_t>(n), sizeof(double)));
    const double div = 2.0 * static_cast<double>(r) + 1.0;
    for (int64_t y = 0; y <= std::min(r, h - 1); ++y)
        for (int64_t i = 0; i < n; ++i) sum[i] += c->src[y * w + begin + i];
    for (int64_t y = 0; y < h; ++y) {
        float* o = c->dst + y * w + begin;
        for (int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(sum[i] / div);
        if (y + r + 1 < h) {
            const float* a = c->src + (y + r + 1) * w + begin;
            for (int64_t i = 0; i < n; ++i) sum[i] += a[i];
        }
        if (y - r >= 0) {
            const float* b = c->src + (y - r) * w + begin;
            for (int64_t i = 0; i < n; ++i) sum[i] -= b[i];
        }
    }
    std::free(sum);
}

void majority_mask_worker(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const MajorityCtx*>(ctx);
    const int64_t w = c->w, h = c->h, r = clamp_radius(c->r), stride = w + 1;
    const int32_t* I = c->integral;
    for (int64_t y = begin; y < end; ++y) {
        int64_t y0 = std::max<int64_t>(0, y - r), y1 = std::min<int64_t>(h, y + r + 1);
        for (int64_t x = 0; x < w; ++x) {
            int64_t x0 = std::max<int64_t>(0, x - r), x1 = std::min<int64_t>(w, x + r + 1);
            int64_t S = int64_t(I[y1 * stride + x1]) + I[y0 * stride + x0] - I[y0 * stride + x1] -
                        I[y1 * stride + x0];
            int64_t area = (y1 - y0) * (x1 - x0);
            c->dst[y * w + x] = area < 2 * S;
        }
    }
}

bool build_integral_image(const uint8_t* mask, int32_t w, int32_t h, GrowArray<int32_t>& out) {
    grow_resize(out, 0);
    if (!mask || w < 1 || h < 1) return false;
    int64_t n = (int64_t(w) + 1) * (int64_t(h) + 1);
    if (!array_size_ok(n, sizeof(int32_t)) || int64_t(w) * h > INT32_MAX) return false;
    grow_reserve(out, static_cast<int32_t>(n));
    out.len = static_cast<int32_t>(n);
    const int64_t stride = int64_t(w) + 1;
    int32_t* I = out.data;
    std::memset(I, 0, sizeof(int32_t) * static_cast<size_t>(stride));
    // Row prefix sums, then the column sums added down in blocks of columns:
    // integer sums, so the split does not change a value.
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int64_t y = b; y < e; ++y) {
            int32_t* o = I + (y + 1) * stride;
            const uint8_t* m = mask + y * w;
            int32_t row = 0;
            o[0] = 0;
            for (int64_t x = 0; x < w; ++x) {
                row += m[x] != 0;
                o[x + 1] = row;
            }
        }
    });
    parallel_for_each(static_cast<int32_t>(stride), [&](int32_t b, int32_t e) {
        for (int64_t y = 1; y <= h; ++y) {
            int32_t* o = I + y * stride;
            const int32_t* above = o - stride;
            for (int64_t x = b; x < e; ++x) o[x] += above[x];
        }
    });
    return true;
}

void smooth_image_pass(const SmoothPassCtx& c) {
    if (c.r < kCountedRadius) {
        parallel_for(c.h, c.bpp == 4 ? smooth_pass_rgba : smooth_pass_rgb, const_cast<SmoothPassCtx*>(&c));
        return;
    }
    // Each line is cut into stretches so that thin images keep every
    // processor busy (parallel_for runs fewer than 64 items on one thread),
    // none shorter than its window (each starts by counting its window).
    const int64_t w = c.w, h = c.h;
    const int64_t lines = c.horizontal ? h : (w + kColumnTile - 1) / kColumnTile, len = c.horizontal ? w : h;
    const int64_t items_wanted = std::max<int64_t>(64, 8 * int64_t(parallel_thread_count()));
    const int64_t want = (items_wanted + lines - 1) / lines;
    const int64_t fit = std::max<int64_t>(1, len / std::max<int64_t>(1024, 2 * int64_t(c.r) + 1));
    const CountedPieces cp{&c, lines, std::clamp<int64_t>(want, 1, fit)};
    const int64_t items = lines * cp.pieces;
    parallel_for_each(static_cast<int32_t>(std::min<int64_t>(items, INT32_MAX)), [&](int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) {
            if (c.bpp == 4)
                smooth_counted_piece<4>(cp, i);
            else
                smooth_counted_piece<3>(cp, i);
        }
    });
}
