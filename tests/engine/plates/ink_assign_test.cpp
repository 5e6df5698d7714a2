/*
 * Drives the pixel and label workers of the ink assignment step one at a time, on images small
 * enough to work out by hand or on pseudo-random ones. Each test fills plain vectors, points a
 * context struct at them, runs a worker over a half-open range of rows or labels, and checks the
 * output buffer. Contexts hold raw pointers, so the vectors must stay alive and keep their size
 * until the worker returns. Palettes put the shirt at entry 0 and inks from 1 up; 255 in a map
 * means no ink. Where results are compared across thread counts, the count is set for the whole
 * process, so those tests set it back to 0 at their end.
 */
#include "engine/plates/ink_assign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/settings.h"

namespace {

// Owns one settings object for the length of a scope: made in the constructor, freed in the
// destructor on whatever path leaves the test. It must not be copied, since both copies would free
// the same pointer.
struct Settings {
    EngineSettings* s;
    Settings() : s(make_engine_settings()) {}
    ~Settings() { free_engine_settings(s); }
};

// The sRGB colour whose Lab is nearest to (L, a, b): a coarse grid, then
// every colour around the best grid point.
Rgb rgb_near_lab(double L, double a, double b) {
    Lab t{L, a, b};
    Rgb best{0, 0, 0};
    double bd = 1e18;
    auto probe = [&](int r, int g, int bl) {
        // The fine pass reaches 8 steps beyond the grid point on both sides, so near the faces of
        // the cube it asks for values such as -8 or 256. They are no colours and are dropped here,
        // which spares the loops any clamping.
        if (r < 0 || g < 0 || bl < 0 || r > 255 || g > 255 || bl > 255) return;
        double d = delta_e76(srgb_to_lab(r, g, bl), t);
        // The strict comparison keeps the first of several equally near colours, so the result
        // depends only on the loop order.
        if (d < bd) bd = d, best = Rgb{r, g, bl};
    };
    // Steps of 8 end at 248; the values 249 to 255 are reached only by the fine pass.
    for (int r = 0; r < 256; r += 8)
        for (int g = 0; g < 256; g += 8)
            for (int bl = 0; bl < 256; bl += 8) probe(r, g, bl);
    // The centre is copied because probe changes best while the fine loops run; bounds read from
    // best itself would move during the search.
    Rgb c = best;
    for (int r = c.r - 8; r <= c.r + 8; ++r)
        for (int g = c.g - 8; g <= c.g + 8; ++g)
            for (int bl = c.b - 8; bl <= c.b + 8; ++bl) probe(r, g, bl);
    return best;
}

// Flattens the palette to three linear values per entry, in the order r, g, b. Channel ch of entry
// k is therefore at 3 * k + ch, the index the tests below use.
std::vector<double> linear_of(const std::vector<Rgb>& pal) {
    std::vector<double> lin;
    for (const Rgb& c : pal)
        for (int v : {c.r, c.g, c.b}) lin.push_back(srgb_to_linear255(v));
    return lin;
}

// A linear congruential step whose unsigned product wraps modulo 2^32. The low 8 bits are dropped
// because they repeat after short periods, and the callers take small remainders of the result.
// The state lives with the caller, so a fixed start value gives the same image on each run.
uint32_t next(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

// ---- simplify_neutral_mix ---------------------------------------------

TEST(SimplifyNeutralMix, Cases) {
    // Palette: 0 shirt, then inks. The dark shirt is near black.
    const std::vector<Rgb> dark = {
        {15, 15, 15}, {200, 200, 200}, {120, 120, 120}, {220, 30, 30}, {30, 200, 40}};
    const std::vector<Rgb> light = {
        {250, 250, 250}, {200, 200, 200}, {120, 120, 120}, {220, 30, 30}, {30, 200, 40}};
    // Entry 0 is left out: the shirt is not an ink, and its share follows from what the inks leave
    // uncovered.
    const std::vector<int32_t> inks = {1, 2, 3, 4};
    struct Case {
        const char* what;
        bool dark_shirt;
        std::vector<float> in;
        bool changes;
        int winner;
    };
    // The first grey case in numbers: linear values are about 147 for 200, 48 for 120 and 1.2 for
    // the shirt, so 0.4 of each ink over 0.2 of shirt gives about 78. That is beyond ink 2, but on
    // the way from the shirt to ink 1, where a weight near 0.53 reaches it. Hence the winner is 1.
    const std::vector<Case> cases = {
        {"light shirt: never changed", false, {0, 0.4f, 0.4f, 0, 0}, false, 0},
        {"dark shirt, one ink: never changed", true, {0, 0.5f, 0, 0, 0}, false, 0},
        {"dark shirt, two greys: one grey tint", true, {0, 0.4f, 0.4f, 0, 0}, true, 1},
        {"dark shirt, greys over full cover", true, {0, 0.8f, 0.7f, 0, 0}, true, 1},
        {"dark shirt, red and green: chromatic mix stays", true, {0, 0, 0, 0.5f, 0.5f}, false, 0},
        {"dark shirt, no positive weight", true, {0, 0, -0.2f, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        const std::vector<Rgb>& pal = c.dark_shirt ? dark : light;
        std::vector<double> lin = linear_of(pal);
        NeutralMixContext ctx{.dark_shirt = uint8_t(c.dark_shirt),
                              .n = int32_t(inks.size()),
                              .ink_list = inks.data(),
                              .linear_palette = lin.data()};
        std::vector<float> w = c.in;
        simplify_neutral_mix(&ctx, w.data());
        if (!c.changes) {
            // Exact equality is right here: an unchanged weight is the same float, and the
            // negative weight must also come back as it was, not clamped to 0.
            EXPECT_EQ(w, c.in) << c.what;
            continue;
        }
        for (size_t k = 1; k < w.size(); ++k)
            if (int(k) != c.winner) {
                // The losing inks must be exactly 0, not just small, since one tint is to replace
                // the whole mix.
                EXPECT_EQ(w[k], 0.0f) << c.what << " ink " << k;
            }
        EXPECT_GT(w[c.winner], 0.0f) << c.what;
        EXPECT_LE(w[c.winner], 1.0f) << c.what;
        // The tint reproduces the mix: the segment point lies within 6 of it.
        double mix[3] = {0, 0, 0}, t = 0;
        // Negative weights count as 0 in the total as well as in the sum below; otherwise the two
        // would not belong to the same mix.
        for (int32_t k : inks) t += std::max(0.0f, c.in[k]);
        for (int ch = 0; ch < 3; ++ch) {
            double s = 0;
            for (int32_t k : inks) s += std::max(0.0f, c.in[k]) * lin[3 * k + ch];
            // Up to full cover the shirt shows through with the rest: 0.4 + 0.4 leaves it 0.2.
            // Over full cover nothing of it is left and the inks are scaled down, so 0.8 + 0.7 is
            // divided by 1.5.
            mix[ch] = t > 1 ? s / t : lin[ch] * (1 - t) + s;
        }
        double pt[3];
        // A single ink at weight w lies at the fraction w of the straight line from shirt to ink
        // in linear light: 0 is the bare shirt, 1 the full ink.
        for (int ch = 0; ch < 3; ++ch) pt[ch] = lin[ch] + w[c.winner] * (lin[3 * c.winner + ch] - lin[ch]);
        EXPECT_LT(delta_e76(linear255_to_lab(pt[0], pt[1], pt[2]), linear255_to_lab(mix[0], mix[1], mix[2])),
                  6)
            << c.what;
    }
}

TEST(SimplifyNeutralMix, NoSegmentNearEnoughKeepsWeights) {
    // A yellow and a blue that mix to near grey: each ink's shirt-to-ink
    // segment passes far from that grey, so no single tint replaces them.
    const std::vector<Rgb> pal = {{10, 10, 10}, {150, 140, 40}, {40, 60, 160}};
    const std::vector<int32_t> inks = {1, 2};
    std::vector<double> lin = linear_of(pal);
    NeutralMixContext ctx{.dark_shirt = 1, .n = 2, .ink_list = inks.data(), .linear_palette = lin.data()};
    std::vector<float> w = {0, 0.5f, 0.5f};
    double m[3];
    // The two halves add up to full cover, so the shirt has no share in this mix.
    for (int ch = 0; ch < 3; ++ch) m[ch] = 0.5 * lin[3 + ch] + 0.5 * lin[6 + ch];
    Lab M = linear255_to_lab(m[0], m[1], m[2]);
    // The bound means a chroma of at most 8. Without this check an edited palette could mix to a
    // clear colour, and the weights would then stay for the reason tested above rather than for
    // lack of a near segment.
    ASSERT_LE(M.a * M.a + M.b * M.b, 64) << "fixture must mix to near grey";
    std::vector<float> before = w;
    simplify_neutral_mix(&ctx, w.data());
    EXPECT_EQ(w, before);
}

// ---- nearest_palette_worker ---------------------------------------------

TEST(NearestPalette, LimitAlphaAndSample) {
    const std::vector<Rgb> pal = {{255, 255, 255}, {200, 20, 20}, {20, 20, 200}};
    const std::vector<int32_t> inks = {1, 2};
    EntryColours E;
    // Must come before the worker runs: the worker compares pixels with these prepared entries and
    // never sees the sRGB palette.
    make_entry_colours(pal.data(), inks.data(), 2, &E);
    // Pixels: exact red; red + 2 in green (just under the limit?); far purple;
    // exact blue but alpha 249; exact blue without a sample.
    const std::vector<Rgb> px = {{200, 20, 20}, {200, 21, 20}, {128, 20, 128}, {20, 20, 200}, {20, 20, 200}};
    const int w = int(px.size());
    std::vector<uint8_t> S, rgba;
    for (const Rgb& c : px) S.insert(S.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)});
    // Only the fourth byte, alpha, carries information here; the colour the worker judges comes
    // from S. Pixel 3 gets 249 and so fails on alpha although its colour is an exact match.
    for (int i = 0; i < w; ++i) rgba.insert(rgba.end(), {0, 0, 0, uint8_t(i == 3 ? 249 : 255)});
    std::vector<int32_t> sample = {0, 1, 2, 3, -1};
    std::vector<float> lab(3 * w);
    std::vector<uint8_t> nearest(w, kNoEntry);
    NearestPaletteCtx ctx{.w = w,
                          .h = 1,
                          .S = S.data(),
                          .rgba = rgba.data(),
                          .sample_index = sample.data(),
                          .entries = &E,
                          .limit = 4.0,
                          .lab = lab.data(),
                          .nearest = nearest.data()};
    nearest_palette_worker(&ctx, 0, 1);
    EXPECT_EQ(nearest, (std::vector<uint8_t>{1, 1, kNoEntry, kNoEntry, kNoEntry}));
    Lab l4 = srgb_to_lab(20, 20, 200);
    // Index 12 is 3 * 4, the L of pixel 4. That pixel has no sample and gets no entry, yet its Lab
    // value must still be written.
    EXPECT_FLOAT_EQ(lab[12], float(l4.L));  // the Lab plane is filled everywhere
}

// ---- assign_ink_worker --------------------------------------------------

struct AssignFixture {
    EntryColours E;
    std::vector<uint8_t> S, rgba;
    std::vector<int32_t> sample;
    std::vector<uint8_t> inked, out;
    // Puts one opaque, inked, sampled pixel through the worker and returns the entry it got. All
    // inputs are set afresh on each call, so one fixture can serve several runs. The two masks are
    // optional; null means that the image has none.
    int32_t run(const EngineSettings* st, Rgb px, const std::vector<Rgb>& pal,
                const uint8_t* line_art = nullptr, const uint8_t* background = nullptr) {
        std::vector<int32_t> inks;
        // Each entry after the first becomes an ink, so an expected result is simply a position in
        // the palette given by the test.
        for (size_t i = 1; i < pal.size(); ++i) inks.push_back(int32_t(i));
        make_entry_colours(pal.data(), inks.data(), int32_t(inks.size()), &E);
        S = {uint8_t(px.r), uint8_t(px.g), uint8_t(px.b)};
        rgba = {0, 0, 0, 255};
        sample = {0};
        inked = {1};
        out = {kNoEntry};
        AssignInkCtx ctx{.w = 1,
                         .h = 1,
                         .sample_index = sample.data(),
                         .inked = inked.data(),
                         .background = background,
                         .line_art = line_art,
                         .S = S.data(),
                         .rgba = rgba.data(),
                         .entries = &E,
                         .settings = st,
                         .assignment = out.data()};
        assign_ink_worker(&ctx, 0, 1);
        return out[0];
    }
};

TEST(AssignInk, CandidateRules) {
    Settings st;
    const Rgb grey50 = rgb_near_lab(50, 3, 0);    // chroma 3
    const Rgb grey80 = rgb_near_lab(80, 0, 0);    // neutral, 30 L* away
    const Rgb grey55 = rgb_near_lab(55, 0, 0);    // neutral, 5 L* away
    const Rgb red = rgb_near_lab(50, 50, 30);     // chromatic
    const Rgb orange = rgb_near_lab(60, 30, 40);  // chromatic
    const Rgb pinkish = rgb_near_lab(52, 20, 0);  // chromatic, chroma 20 (pixel)
    const Rgb white{255, 255, 255};
    struct Case {
        const char* what;
        Rgb px;
        std::vector<Rgb> pal;
        int expect;
    };
    // The third case shows that the rule beats distance. The pixel at about (52, 20, 0) is some 20
    // away from the grey at (55, 0, 0) and some 42 from the orange at (60, 30, 40), yet it must
    // take the orange. In the first case the grey at L 80 is 30 away and drops out, which leaves
    // entry 3.
    const std::vector<Case> cases = {
        {"grey pixel takes the neutral entry within 25 L*", grey50, {white, red, grey80, grey55}, 3},
        {"grey pixel: no neutral within 25 L*, the cheapest entry of the second scan",
         grey50,
         {white, grey80, red},
         1},
        {"chromatic pixel never takes a neutral entry", pinkish, {white, grey55, orange}, 2},
        {"chromatic pixel with only neutral entries gets the shirt", pinkish, {white, grey55, grey80}, 0},
    };
    for (const Case& c : cases) {
        AssignFixture f;
        EXPECT_EQ(f.run(st.s, c.px, c.pal), c.expect) << c.what;
    }
    AssignFixture f;
    // Line art is given as four bytes per pixel. The colour bytes are 0, so only the alpha of 128
    // can mark the pixel.
    uint8_t la[4] = {0, 0, 0, 128};
    EXPECT_EQ(f.run(st.s, grey50, {white, red}, la), kNoEntry) << "line art is never assigned";
    // Unlike line art, the background mask has one byte per pixel.
    uint8_t bg = 1;
    EXPECT_EQ(f.run(st.s, grey50, {white, red}, nullptr, &bg), kNoEntry) << "background is never assigned";
}

// ---- mode_filter_worker -------------------------------------------------

std::vector<uint8_t> mode_reference(const std::vector<uint8_t>& src, int w, int h, int r, int ne) {
    std::vector<uint8_t> out(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t own = src[size_t(y) * w + x];
            // An empty pixel stays empty whatever surrounds it. The early exit is also needed for
            // the code below, where hist[255] would lie outside the histogram.
            if (own == 255) {
                out[size_t(y) * w + x] = 255;
                continue;
            }
            std::vector<int> hist(ne, 0);
            // The window is cut off at the image border rather than padded, so a corner pixel with
            // r = 1 counts only 4 values.
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                    uint8_t v = src[size_t(yy) * w + xx];
                    if (v != 255) ++hist[v];
                }
            // Starting from the own value and replacing it only on a strictly higher count makes
            // the own value win its ties. Since e rises, a tie among other values goes to the
            // lowest.
            int res = own;
            for (int e = 0; e < ne; ++e)
                if (hist[e] > hist[res]) res = e;
            out[size_t(y) * w + x] = uint8_t(res);
        }
    return out;
}

TEST(ModeFilter, TiesKeepOwnValueElseLowest) {
    // Row: 2 2 5 5 (r = 1 on a 4 x 1 image). Pixel 1 sees {2, 2, 5}: 2 wins.
    // Pixel 2 sees {2, 5, 5}: 5 (own) wins. Pixel 0 sees {2, 2}: 2.
    std::vector<uint8_t> src = {2, 2, 5, 5, 3, 1, 255};
    std::vector<uint8_t> dst(src.size());
    // Values must be below entries, so 6 admits 0 to 5, the highest value in the row.
    ModeFilterCtx ctx{.w = 7, .h = 1, .r = 1, .entries = 6, .src = src.data(), .dst = dst.data()};
    mode_filter_worker(&ctx, 0, 1);
    // Pixel 4 (own 3) sees {5, 3, 1}: a three-way tie keeps 3. Pixel 5 (own
    // 1) sees {3, 1}, 255 uncounted: keeps 1. Pixel 6 stays 255.
    EXPECT_EQ(dst, (std::vector<uint8_t>{2, 2, 5, 5, 3, 1, 255}));
    // A tie between two other values, neither the own one: the lower wins.
    std::vector<uint8_t> src2 = {4, 4, 4, 1, 3, 3, 3};
    // With r = 3 the middle pixel sees all seven values: three 4s, three 3s and its own single 1.
    ModeFilterCtx c2{.w = 7, .h = 1, .r = 3, .entries = 6, .src = src2.data(), .dst = dst.data()};
    mode_filter_worker(&c2, 0, 1);
    EXPECT_EQ(dst[3], 3) << "own 1 (count 1) loses to 3 and 4 (3 each); 3 is lower";
}

TEST(ModeFilter, MatchesPlainWindowAtAnyThreadCount) {
    const int w = 97, h = 83, ne = 5;
    uint32_t seed = 7;
    std::vector<uint8_t> src(size_t(w) * h);
    for (auto& v : src) {
        uint32_t q = next(seed) % 8;
        // Draws of 5, 6 and 7 become empty, so roughly three pixels in eight are 255 and windows
        // with few or no counted neighbours occur too.
        v = q >= ne ? 255 : uint8_t(q);
    }
    // A radius of 60 gives a window 121 wide, more than the 97 columns and the 83 rows, so for
    // every pixel it is cut off on at least one side in both directions.
    for (int r : {1, 2, 4, 60}) {
        std::vector<uint8_t> ref = mode_reference(src, w, h, r, ne);
        for (int t : {1, 16}) {
            parallel_set_thread_count(t);
            // 77 is neither an entry below 5 nor 255, so a pixel that no thread wrote shows up as
            // a difference.
            std::vector<uint8_t> dst(src.size(), 77);
            ModeFilterCtx ctx{.w = w, .h = h, .r = r, .entries = ne, .src = src.data(), .dst = dst.data()};
            parallel_for(h, mode_filter_worker, &ctx);
            EXPECT_EQ(dst, ref) << "r " << r << " threads " << t;
        }
    }
    parallel_set_thread_count(0);
}

// ---- warm_tone_mask_worker ----------------------------------------------

TEST(WarmTone, Windows) {
    struct Case {
        double L, C, H;
        uint8_t expect;
    };
    // The second row has hue 70, outside the 20 to 66 passed in the context, and must still be
    // marked; the third differs from it only in lightness and must not be. The hue limits
    // therefore bound the first window only.
    const std::vector<Case> cases = {
        {60, 25, 45, 1},   // skin window
        {80, 20, 70, 1},   // light warm window
        {60, 20, 70, 0},   // same hue and chroma, too dark for the second window
        {60, 3, 45, 0},    // chroma under 6
        {60, 25, 150, 0},  // green
        {25, 25, 45, 0},   // too dark
    };
    const double shirt[3] = {255, 255, 255};
    for (const Case& c : cases) {
        // Turns chroma and hue in degrees into Lab axes: chroma 25 at hue 45 gives a = b = 17.7,
        // and at hue 150 gives a = -21.7, b = 12.5.
        double a = c.C * std::cos(c.H * M_PI / 180), b = c.C * std::sin(c.H * M_PI / 180);
        Rgb px = rgb_near_lab(c.L, a, b);
        uint8_t S[3] = {uint8_t(px.r), uint8_t(px.g), uint8_t(px.b)};
        uint8_t rgba[4] = {0, 0, 0, 255};
        // The mask starts at 9, which is no valid answer, so the check also fails if the worker
        // writes nothing. The pixel needs an assigned entry, because the worker leaves pixels
        // without one untouched.
        uint8_t as = 1, mask = 9;
        WarmToneCtx ctx{.w = 1,
                        .h = 1,
                        .assignment = &as,
                        .S = S,
                        .rgba = rgba,
                        .shirt_lin = shirt,
                        .hue_low = 20,
                        .hue_high = 66,
                        .mask = &mask};
        warm_tone_mask_worker(&ctx, 0, 1);
        EXPECT_EQ(mask, c.expect) << "L " << c.L << " C " << c.C << " H " << c.H;
    }
}

// ---- the per-colour memo of the pixel workers ---------------------------

// The nearest-entry, assignment and warm-tone workers keep one answer per
// colour and alpha: on an image that repeats a few colours at several alphas
// (hits of one slot with a different alpha) among many others (slots taken
// over), every pixel must still get its own colour's answer.
TEST(ColourMemo, WorkersGiveEachPixelItsOwnColoursAnswer) {
    Settings st;
    const std::vector<Rgb> pal = {
        {245, 240, 230}, {200, 60, 40}, {40, 90, 200}, {90, 90, 90}, {230, 170, 130}};
    const std::vector<int32_t> inks = {1, 2, 3, 4};
    EntryColours E;
    make_entry_colours(pal.data(), inks.data(), 4, &E);
    const int w = 131, h = 67, count = w * h;
    // Values on both sides of the opacity limit, with 250 and 249 next to each other, so that an
    // answer kept for one alpha and reused for another would show.
    const uint8_t alphas[5] = {255, 250, 249, 128, 30};
    const uint8_t common[6][3] = {{200, 60, 40}, {205, 150, 120}, {40, 90, 200},
                                  {90, 90, 91},  {250, 250, 250}, {220, 180, 140}};
    uint32_t seed = 11;
    std::vector<uint8_t> S(3 * count), rgba(4 * count), assigned(count), line_art(4 * count, 0);
    std::vector<int32_t> sample(count);
    std::vector<uint8_t> inked(count);
    for (int p = 0; p < count; ++p) {
        const uint32_t pick = next(seed) % 10;
        // About six pixels in ten take one of the repeated colours; the others draw three fresh
        // bytes. The first kind brings repeats, the second pushes kept answers out.
        for (int c = 0; c < 3; ++c) S[3 * p + c] = pick < 6 ? common[pick][c] : uint8_t(next(seed));
        rgba[4 * p + 3] = alphas[next(seed) % 5];
        sample[p] = next(seed) % 7 == 0 ? -1 : p;
        inked[p] = next(seed) % 9 != 0;
        // A made-up input for the warm-tone worker alone. It is separate from the assignment
        // buffer below, which receives the output of the assignment worker.
        assigned[p] = next(seed) % 6 == 0 ? kNoEntry : 1;
    }
    for (int t : {1, 16}) {
        parallel_set_thread_count(t);
        std::vector<float> lab(3 * count);
        // Fresh buffers for each thread count, so that results of the first round cannot hide
        // pixels missed in the second. The 7 in warm is no valid mask value and marks pixels the
        // worker must skip.
        std::vector<uint8_t> nearest(count, kNoEntry), assignment(count, kNoEntry), warm(count, 7);
        NearestPaletteCtx nc{.w = w,
                             .h = h,
                             .S = S.data(),
                             .rgba = rgba.data(),
                             .sample_index = sample.data(),
                             .entries = &E,
                             .limit = 20.0,
                             .lab = lab.data(),
                             .nearest = nearest.data()};
        parallel_for(h, nearest_palette_worker, &nc);
        AssignInkCtx ac{.w = w,
                        .h = h,
                        .sample_index = sample.data(),
                        .inked = inked.data(),
                        .background = nullptr,
                        .line_art = line_art.data(),
                        .S = S.data(),
                        .rgba = rgba.data(),
                        .entries = &E,
                        .settings = st.s,
                        .assignment = assignment.data()};
        parallel_for(h, assign_ink_worker, &ac);
        WarmToneCtx wc{.w = w,
                       .h = h,
                       .assignment = assigned.data(),
                       .S = S.data(),
                       .rgba = rgba.data(),
                       .shirt_lin = E.lin[0],
                       .hue_low = 20,
                       .hue_high = 66,
                       .mask = warm.data()};
        parallel_for(h, warm_tone_mask_worker, &wc);
        int wrong = 0;
        // Stops after five wrong pixels, since one faulty kept answer could otherwise report
        // thousands of the 8777.
        for (int p = 0; p < count && wrong < 5; ++p) {
            const uint8_t* s = &S[3 * p];
            const int A = rgba[4 * p + 3];
            // Asks for the answer to this one colour directly. The function takes no alpha, so the
            // limits on alpha and sample are applied in the comparison below.
            const NearestAnswer na = nearest_palette_colour(E, 20.0, s);
            // The Lab values are compared byte for byte: a kept answer has to be the same floats,
            // not merely close ones. They are checked for pixels without a sample as well.
            const bool near_ok = std::memcmp(&lab[3 * p], na.lab, sizeof na.lab) == 0 &&
                                 nearest[p] == (A > kAlphaOpaque && sample[p] >= 0 ? na.nearest : kNoEntry);
            const bool assign_ok =
                assignment[p] == (sample[p] >= 0 && inked[p] ? assign_ink_colour(E, st.s, s, A) : kNoEntry);
            // A pixel without an entry must still hold the 7 from the start; the others must match
            // the direct answer for their colour and alpha.
            const bool warm_ok =
                warm[p] == (assigned[p] == kNoEntry ? 7 : warm_tone_colour(E.lin[0], 20, 66, s, A));
            if (!(near_ok && assign_ok && warm_ok)) {
                ++wrong;
                ADD_FAILURE() << "pixel " << p << " threads " << t << " nearest " << near_ok << " assign "
                              << assign_ok << " warm " << warm_ok;
            }
        }
    }
    parallel_set_thread_count(0);
}

// ---- blend_partner_worker -----------------------------------------------

struct PartnerFixture {
    EntryColours E;
    std::vector<float> samples;
    // Appends one sample as seven floats: linear r, g, b, then luminance, then L, a, b. The worker
    // reads this flat layout, so neither the order nor the count may change here alone.
    void add_sample(const double* lin) {
        Lab l = linear255_to_lab(lin[0], lin[1], lin[2]);
        samples.insert(samples.end(),
                       {float(lin[0]), float(lin[1]), float(lin[2]), float(luminance(lin[0], lin[1], lin[2])),
                        float(l.L), float(l.a), float(l.b)});
    }
};

TEST(BlendPartner, PicksTheBlendThatExplainsTheSamples) {
    Settings st;
    // Shirt white, inks: red, dark red, blue.
    const std::vector<Rgb> pal = {{255, 255, 255}, {220, 40, 40}, {110, 10, 10}, {40, 40, 220}};
    const std::vector<int32_t> inks = {1, 2, 3};
    PartnerFixture f;
    make_entry_colours(pal.data(), inks.data(), 3, &f.E);
    // Samples of red blended towards white (lighter) and towards dark red.
    for (double l : {0.1, 0.3, 0.5, 0.7}) {
        double m[3];
        // Mixes in linear light: at l = 0.1 the sample is nine tenths red and one tenth shirt. The
        // second mix does the same with dark red, so the eight samples alternate between the two
        // partners.
        for (int c = 0; c < 3; ++c) m[c] = f.E.lin[1][c] + l * (f.E.lin[0][c] - f.E.lin[1][c]);
        f.add_sample(m);
        for (int c = 0; c < 3; ++c) m[c] = f.E.lin[1][c] + l * (f.E.lin[2][c] - f.E.lin[1][c]);
        f.add_sample(m);
    }
    std::vector<InkLabel> labels(3);
    // The pair 0, 8 covers all eight samples. The results start at -2, -2 and 9, none of which is
    // an expected answer (-1 stands for no partner), so a field the worker left alone would fail
    // the checks.
    labels[0] = InkLabel{1, 100, 10, 10, 0, 8, -2, -2, 9};  // red with its blends; every edge a miss
    labels[1] = InkLabel{2, 50, 10, 0, 0, 0, -2, -2, 9};    // dark red, no samples, soft edges
    labels[2] = InkLabel{0, 50, 0, 0, 0, 4, -2, -2, 9};     // shirt label, lighter samples only
    BlendPartnerCtx ctx{
        .labels = labels.data(), .samples = f.samples.data(), .entries = &f.E, .settings = st.s};
    blend_partner_worker(&ctx, 0, 3);
    EXPECT_EQ(labels[0].darker, 2);
    // The shirt is a possible partner like the inks, so entry 0 is a real answer here and not a
    // sign of none.
    EXPECT_EQ(labels[0].lighter, 0);
    // Ten edges with ten misses: 0.6 * 10 = 6 is not above 10, so the label does not count as free
    // of blends.
    EXPECT_EQ(labels[0].no_blend, 0);
    // No samples: every candidate scores 0 and "none" wins; 0.6 * 10 > 0 misses.
    EXPECT_EQ(labels[1].darker, -1);
    EXPECT_EQ(labels[1].lighter, -1);
    EXPECT_EQ(labels[1].no_blend, 1);
    // The shirt is the lightest entry: no lighter partner exists.
    EXPECT_EQ(labels[2].lighter, -1);
}

TEST(BlendPartner, NeutralLabelTakesOnlyNeutralPartners) {
    Settings st;
    const std::vector<Rgb> pal = {{255, 255, 255}, {128, 128, 128}, {230, 60, 60}, {20, 20, 20}};
    const std::vector<int32_t> inks = {1, 2, 3};
    PartnerFixture f;
    make_entry_colours(pal.data(), inks.data(), 3, &f.E);
    // Grey blended towards the red ink: the red would explain them, but a
    // neutral label may only blend with neutral entries.
    for (double l : {0.2, 0.5, 0.8}) {
        double m[3];
        for (int c = 0; c < 3; ++c) m[c] = f.E.lin[1][c] + l * (f.E.lin[2][c] - f.E.lin[1][c]);
        f.add_sample(m);
    }
    InkLabel lab{1, 10, 1, 1, 0, 3, -2, -2, 0};
    BlendPartnerCtx ctx{.labels = &lab, .samples = f.samples.data(), .entries = &f.E, .settings = st.s};
    blend_partner_worker(&ctx, 0, 1);
    // The red is almost as light as the grey (luminance about 0.20 against 0.22 of white), so
    // neither side can be ruled out beforehand and both are checked.
    EXPECT_NE(lab.lighter, 2);
    EXPECT_NE(lab.darker, 2);
}

// ---- remove_isolated_worker ---------------------------------------------

std::vector<uint8_t> isolated_reference(const std::vector<uint8_t>& src, int W, int H, const uint8_t* gap,
                                        const uint8_t* la) {
    // Starting from a copy leaves the border pixels, which lack some of their eight neighbours,
    // and the masked pixels as they were.
    std::vector<uint8_t> out = src;
    const int dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1}, dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    for (int y = 1; y + 1 < H; ++y)
        for (int x = 1; x + 1 < W; ++x) {
            size_t p = size_t(y) * W + x;
            if ((gap && gap[p]) || (la && la[p] >= 128)) continue;
            int same = 0;
            std::vector<int> count(256, 0);
            int top = -1, tc = 0;
            for (int k = 0; k < 8; ++k) {
                uint8_t v = src[size_t(y + dy[k]) * W + x + dx[k]];
                if (v == src[p]) {
                    ++same;
                    continue;
                }
                // The strict comparison gives a tie to the value that reached the count first, in
                // the row-by-row order of dx and dy. 255 is counted like any ink, unlike in the
                // mode filter.
                if (++count[v] > tc) tc = count[v], top = v;
            }
            // Two equal neighbours are not enough to stay, three are. With at most two equal, at
            // least six differ, so top is set whenever the first condition holds.
            if (same <= 2 && top >= 0) out[p] = uint8_t(top);
        }
    return out;
}

TEST(RemoveIsolated, NeighbourCounts) {
    // 3 x 3 with the centre the only inner pixel.
    struct Case {
        const char* what;
        std::vector<uint8_t> map;
        uint8_t expect;
    };
    const std::vector<Case> cases = {
        {"three equal neighbours keep the value", {1, 1, 1, 0, 1, 0, 0, 0, 0}, 1},
        {"two equal neighbours: the majority of the others", {1, 1, 0, 0, 1, 0, 0, 2, 2}, 0},
        {"first value to reach the top count wins ties", {3, 3, 3, 2, 1, 2, 2, 3, 1}, 3},
        {"no ink counts like any value", {255, 255, 255, 255, 4, 255, 4, 0, 0}, 255},
    };
    for (const Case& c : cases) {
        // The worker gets a destination that already holds the map; without whole_rows it is not
        // asked to fill in the pixels it leaves alone.
        std::vector<uint8_t> dst = c.map;
        RemoveIsolatedCtx ctx{.W2 = 3,
                              .H2 = 3,
                              .src = c.map.data(),
                              .gap_mask = nullptr,
                              .line_art_alpha = nullptr,
                              .dst = dst.data()};
        // The range includes the border rows: the worker itself has to leave them out, as the loop
        // over the other eight pixels checks.
        remove_isolated_worker(&ctx, 0, 3);
        EXPECT_EQ(dst[4], c.expect) << c.what;
        for (int i = 0; i < 9; ++i)
            if (i != 4) {
                EXPECT_EQ(dst[i], c.map[i]) << c.what << ": border pixel " << i;
            }
    }
}

TEST(RemoveIsolated, GapMaskAndLineArtKeepTheirPixels) {
    // A one-pixel line of ink 0 at F 1 under line art, inside ink 1: without
    // the line-art rule every line pixel would be taken by its surroundings.
    const int W = 9, H = 5;
    std::vector<uint8_t> map(W * H, 1), la(W * H, 0), gap(W * H, 0);
    // An inner pixel of the line has just two equal neighbours, left and right, and six of ink 1.
    // It is thus right at the limit where it would be replaced.
    for (int x = 0; x < W; ++x) map[2 * W + x] = 0, la[2 * W + x] = 255;
    std::vector<uint8_t> dst = map;
    RemoveIsolatedCtx ctx{.W2 = W,
                          .H2 = H,
                          .src = map.data(),
                          .gap_mask = nullptr,
                          .line_art_alpha = la.data(),
                          .dst = dst.data()};
    remove_isolated_worker(&ctx, 0, H);
    EXPECT_EQ(dst, map);
    std::vector<uint8_t> no_rule = map;
    RemoveIsolatedCtx plain{.W2 = W,
                            .H2 = H,
                            .src = map.data(),
                            .gap_mask = nullptr,
                            .line_art_alpha = nullptr,
                            .dst = no_rule.data()};
    remove_isolated_worker(&plain, 0, H);
    EXPECT_EQ(no_rule[2 * W + 4], 1) << "the fixture shows the fault without the rule";
    // A lone speck in the gap mask stays.
    std::vector<uint8_t> speck(W * H, 1);
    // The speck has no equal neighbour at all, so only the gap mask can keep it.
    speck[2 * W + 4] = 7;
    gap[2 * W + 4] = 1;
    dst = speck;
    RemoveIsolatedCtx g{.W2 = W,
                        .H2 = H,
                        .src = speck.data(),
                        .gap_mask = gap.data(),
                        .line_art_alpha = nullptr,
                        .dst = dst.data()};
    remove_isolated_worker(&g, 0, H);
    EXPECT_EQ(dst[2 * W + 4], 7);
}

TEST(RemoveIsolated, MatchesPlainLoopAtAnyThreadCount) {
    const int W = 131, H = 77;
    uint32_t seed = 3;
    std::vector<uint8_t> map(W * H), gap(W * H), la(W * H);
    for (size_t i = 0; i < map.size(); ++i) {
        uint32_t q = next(seed);
        // Gives 255 for about one pixel in five and otherwise 0 to 3. The masks take higher bits
        // of the same draw, and 200 and 10 lie on either side of the line-art limit of 128.
        map[i] = q % 5 == 4 ? 255 : uint8_t(q % 4);
        gap[i] = (q >> 5) % 13 == 0;
        la[i] = uint8_t((q >> 9) % 7 == 0 ? 200 : 10);
    }
    std::vector<uint8_t> ref = isolated_reference(map, W, H, gap.data(), la.data());
    for (int t : {1, 16}) {
        parallel_set_thread_count(t);
        std::vector<uint8_t> dst = map;
        RemoveIsolatedCtx ctx{.W2 = W,
                              .H2 = H,
                              .src = map.data(),
                              .gap_mask = gap.data(),
                              .line_art_alpha = la.data(),
                              .dst = dst.data()};
        parallel_for(H, remove_isolated_worker, &ctx);
        EXPECT_EQ(dst, ref) << t;
        // Whole rows: the same from a destination of junk.
        std::vector<uint8_t> fresh(map.size(), 0x5A);
        RemoveIsolatedCtx whole{.W2 = W,
                                .H2 = H,
                                .src = map.data(),
                                .gap_mask = gap.data(),
                                .line_art_alpha = la.data(),
                                .dst = fresh.data(),
                                .whole_rows = 1};
        parallel_for(H, remove_isolated_worker, &whole);
        EXPECT_EQ(fresh, ref) << "whole rows, threads " << t;
    }
    parallel_set_thread_count(0);
    // Maps too small to have inner pixels are copied whole.
    const std::vector<uint8_t> thin = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> out(thin.size(), 0x5A);
    RemoveIsolatedCtx two_rows{.W2 = 3,
                               .H2 = 2,
                               .src = thin.data(),
                               .gap_mask = nullptr,
                               .line_art_alpha = nullptr,
                               .dst = out.data(),
                               .whole_rows = 1};
    remove_isolated_worker(&two_rows, 0, 2);
    EXPECT_EQ(out, thin);
}

}  // namespace
