// The gap fill of the screen path on binary film (fill_plate_gaps,
// screen_path.h): holes of a plate inside its closing whose source colour
// is the ink's become that ink.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/core/big_blocks.h"
#include "engine/core/colour.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_internal.h"
#include "engine/plates/screen_path.h"

using namespace plate_internal;

namespace {

// Colour distances (CIE76 Delta E) of the gap fill's rule. Within
// kGapSameInk of the ink a hole counts as the ink's own colour: a small
// difference, well under the distance between two inks of a palette.
// Otherwise it still takes the ink when what prints there is more than
// kGapClearlyNearer farther away than the ink is: only clearly nearer
// colours pass, so a hole whose colour lies between two inks is left open.
constexpr double kGapSameInk = 8;
constexpr double kGapClearlyNearer = 10;

// The gap fill's colour rule, shared by both forms: the Lab of every ink of
// the list and of the shirt, the source and its Lab, the dark-gap mask.
struct GapFillRule {
    const PlateBuilderSetup* s;
    const float* lab;  // L, a, b per source pixel, or null: from the source where asked
    GrowArray<Lab> ink;
    Lab shirt;
};

GapFillRule make_gap_fill_rule(const PlateBuilderSetup& s, const float* lab) {
    GapFillRule r{.s = &s, .lab = lab, .ink = grow_zeroed<Lab>(s.n), .shirt = Lab{}};
    const Palette& pal = s.analysis->palette;
    for (int32_t i = 0; i < s.n; ++i) {
        const Rgb c = pal.data[s.ink_list[i]];
        r.ink.data[i] = srgb_to_lab(c.r, c.g, c.b);
    }
    r.shirt = srgb_to_lab(pal.data[0].r, pal.data[0].g, pal.data[0].b);
    return r;
}

void release_gap_fill_rule(GapFillRule& r) { grow_free(r.ink); }

// Whether film pixel (x, y) (index j; source pixel q), a hole of plate k
// inside its closing, becomes ink k: the source is inside the art, the
// pixel is not a dark gap opened to the shirt on purpose, and its colour is
// within kGapSameInk of ink k or kGapClearlyNearer farther from whatever
// prints there (the nearest inked plate's ink, else the shirt) than from
// ink k.
bool gap_fill_wanted(const GapFillRule& r, uint8_t* const* plates, int32_t x, int32_t y, size_t j, size_t q,
                     int32_t k) {
    const PlateBuilderSetup& s = *r.s;
    if (s.input->source[q * 4 + 3] < kAlphaInside) return false;
    if (s.input->gap_fill && film_mask_test(s.input->gap_fill, s.w, s.h, s.F, x, y)) return false;
    float own[3];
    const float* c = r.lab ? r.lab + q * 3 : own;
    if (!r.lab) {
        // The colour as source_lab stores it.
        const uint8_t* px = s.input->source + q * 4;
        const Lab v = srgb_to_lab(px[0], px[1], px[2]);
        own[0] = static_cast<float>(v.L), own[1] = static_cast<float>(v.a), own[2] = static_cast<float>(v.b);
    }
    const Lab* ink = r.ink.data;
    const double d = delta_e76_lab(c[0], c[1], c[2], ink[k].L, ink[k].a, ink[k].b);
    if (d <= kGapSameInk) return true;
    double m = -1;
    for (int32_t i = 0; i < s.n; ++i) {
        if (plates[i][j] < kInked) continue;
        const double di = delta_e76_lab(c[0], c[1], c[2], ink[i].L, ink[i].a, ink[i].b);
        if (m < 0 || di < m) m = di;
    }
    if (m < 0) m = delta_e76_lab(c[0], c[1], c[2], r.shirt.L, r.shirt.a, r.shirt.b);
    return m > d + kGapClearlyNearer;
}

}  // namespace

void source_lab(const uint8_t* rgba, int32_t w, int32_t h, GrowArray<float>& lab) {
    grow_resize(lab, 0);
    const int64_t n = 3 * int64_t(w) * h;
    if (!array_size_ok(n, sizeof(float))) return;
    grow_resize(lab, static_cast<int32_t>(n));
    float* o = lab.data;
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + i * 4;
        if (p[3] < kAlphaInside) return;  // never read
        const Lab c = srgb_to_lab(p[0], p[1], p[2]);
        o[i * 3] = static_cast<float>(c.L), o[i * 3 + 1] = static_cast<float>(c.a);
        o[i * 3 + 2] = static_cast<float>(c.b);
    });
}

void fill_plate_gaps_plain(const PlateBuilderSetup& s, uint8_t* const* plates, const float* lab) {
    const int32_t W2 = s.W2, H2 = s.H2, F = s.F, n = s.n, r = std::max(1, F);
    GapFillRule rule = make_gap_fill_rule(s, lab);
    uint8_t* closed = film_buffer(W2, H2);
    for (int32_t k = 0; k < n; ++k) {
        uint8_t* pk = plates[k];
        // The closing's complement: dilate the plate, complement, dilate again.
        parallel_pixels(W2, H2, [&](int64_t j) { closed[j] = pk[j] >= kInked; });
        dilate_mask(closed, W2, H2, r, closed);
        parallel_pixels(W2, H2, [&](int64_t j) { closed[j] = !closed[j]; });
        dilate_mask(closed, W2, H2, r, closed);
        parallel_for_each(H2, [&](int32_t b, int32_t e) {
            for (int32_t y = b; y < e; ++y) {
                const size_t row = static_cast<size_t>(y) * W2;
                const size_t srow = static_cast<size_t>(y / F) * s.w;
                for (int32_t x = 0; x < W2; ++x) {
                    const size_t j = row + x;
                    if (pk[j] >= kInked || closed[j]) continue;
                    if (!gap_fill_wanted(rule, plates, x, y, j, srow + x / F, k)) continue;
                    for (int32_t i = 0; i < n; ++i) plates[i][j] = 0;
                    pk[j] = 255;
                }
            }
        });
    }
    std::free(closed);
    release_gap_fill_rule(rule);
}

void fill_plate_gaps(const PlateBuilderSetup& s, uint8_t* const* plates, const float* lab) {
    const int32_t W2 = s.W2, H2 = s.H2, F = s.F, n = s.n, r = std::max(1, F);
    GapFillRule rule = make_gap_fill_rule(s, lab);
    // The closing of radius r at a pixel depends on the plate within 2r.
    const int32_t halo = 2 * r, tiles = film_tile_count(W2, H2);
    const size_t area = film_tile_area(halo);
    uint8_t* fill = film_buffer(W2, H2);
    parallel_copy<uint8_t>(fill, nullptr, W2, H2);
    GrowArray<uint8_t> filled = grow_zeroed<uint8_t>(tiles);
    for (int32_t k = 0; k < n; ++k) {
        uint8_t* pk = plates[k];
        // Decisions on the plates as they are, then the fills: a decision
        // reads the other plates only at its own pixel, and the closing of
        // plate k as it was before this ink's fills.
        parallel_for_each(tiles, [&](int32_t b, int32_t e) {
            uint8_t* buf = static_cast<uint8_t*>(checked_malloc(area * 3));
            for (int32_t ti = b; ti < e; ++ti) {
                const Tile t = film_tile(ti, W2, H2, halo);
                const size_t ln = static_cast<size_t>(t.lw) * t.lh;
                const size_t set = load_tile<true>(pk, W2, t, buf);
                if (set == 0 || set == ln) continue;  // no closing, or no hole
                tile_dilate(buf, t.lw, t.lh, r, buf + ln);
                for (size_t q = 0; q < ln; ++q) buf[q] = !buf[q];
                tile_dilate(buf, t.lw, t.lh, r, buf + ln);  // the closing's complement
                bool any = false;
                for (int32_t y = t.ty; y < t.ty + t.th; ++y) {
                    const size_t row = static_cast<size_t>(y) * W2;
                    const size_t srow = static_cast<size_t>(y / F) * s.w;
                    const uint8_t* outside = buf + static_cast<size_t>(y - t.ly) * t.lw - t.lx;
                    for (int32_t x0 = t.tx; x0 < t.tx + t.tw; x0 += 8) {
                        const int32_t x1 = std::min(x0 + 8, t.tx + t.tw);
                        // Eight pixels with no hole inside the closing are passed over.
                        if (x1 - x0 == 8 && ((byte_word::inked(byte_word::load(pk + row + x0)) |
                                              byte_word::load(outside + x0)) ^
                                             byte_word::kLow) == 0)
                            continue;
                        for (int32_t x = x0; x < x1; ++x) {
                            const size_t j = row + x;
                            if (pk[j] >= kInked || outside[x]) continue;
                            if (!gap_fill_wanted(rule, plates, x, y, j, srow + x / F, k)) continue;
                            fill[j] = 1;
                            any = true;
                        }
                    }
                }
                filled.data[ti] = any;
            }
            std::free(buf);
        });
        parallel_for_each(tiles, [&](int32_t b, int32_t e) {
            for (int32_t ti = b; ti < e; ++ti) {
                if (!filled.data[ti]) continue;
                filled.data[ti] = 0;
                const Tile t = film_tile(ti, W2, H2, 0);
                for (int32_t y = t.ty; y < t.ty + t.th; ++y)
                    for (int32_t x = t.tx; x < t.tx + t.tw; ++x) {
                        const size_t j = static_cast<size_t>(y) * W2 + x;
                        if (x + 8 <= t.tx + t.tw && byte_word::load(fill + j) == 0) {
                            x += 7;  // none of these eight is filled
                            continue;
                        }
                        if (!fill[j]) continue;
                        fill[j] = 0;
                        for (int32_t i = 0; i < n; ++i) plates[i][j] = 0;
                        pk[j] = 255;
                    }
            }
        });
    }
    grow_free(filled);
    std::free(fill);
    release_gap_fill_rule(rule);
}
