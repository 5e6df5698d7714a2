// The screen path's film steps: the banded component walk against the plain
// one, the isolated-dot, trap, speck, edge, knockout and gap-fill rules.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/core/mask_filters.h"
#include "engine/plates/film_components.h"
#include "engine/plates/screen_path.h"
#include "engine/plates/screen_renderer.h"
#include "plate_test_support.h"

namespace {

// The verdict depends on the component's box alone, so it does not change with the order in which
// components are met. ctx must point to an int32_t holding the plate width: at width 97 the limit
// is 97 / 2 = 48, so a box starting at column 47 qualifies and one starting at 48 does not.
bool small_and_left(void* ctx, const FilmComponent& c) {
    // Any rule of the component alone: here, components whose box starts in
    // the left half of the plate.
    return c.min_x < *static_cast<int32_t*>(ctx) / 2;
}

// The serial walk sets the reference once per plate and size limit. The banded walk must then
// match it byte for byte at each band height and thread count, and so must the entry point that
// picks its own banding. Band 1 puts a seam at each row, while 83 equals the plate height, so
// components crossing a seam and an undivided plate are both covered.
TEST(FilmComponents, BandedWalkGivesTheSerialBytes) {
    const int32_t w = 97, h = 83;
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::vector<uint8_t> plate = blob_plate(w, h, seed, 140, 4);
        for (int64_t max_size : {1, 5, 30, 200}) {
            std::vector<uint8_t> ref = plate;
            // w is const and the callback context is a plain void pointer, so the width is passed
            // through this writable copy. It stays in scope for all the calls below that take its
            // address.
            int32_t width = w;
            clear_small_components_serial(ref.data(), w, h, max_size, small_and_left, &width);
            // Without this a plate with nothing to clear would make the comparisons below pass
            // even if the walks did no work. It is checked for each limit, down to 1.
            ASSERT_NE(ref, plate) << "the fixture must clear something";
            at_thread_counts([&](int32_t threads) {
                for (int32_t band : {1, 2, 3, 7, 16, 83}) {
                    std::vector<uint8_t> got = plate;
                    clear_small_components_banded(got.data(), w, h, max_size, small_and_left, &width, band);
                    EXPECT_EQ(got, ref) << "seed " << seed << " max " << max_size << " band " << band
                                        << " threads " << threads;
                }
                std::vector<uint8_t> got = plate;
                clear_small_components(got.data(), w, h, max_size, small_and_left, &width);
                EXPECT_EQ(got, ref);
            });
        }
    }
}

// A plate with one square dot of side `side` at (x, y).
std::vector<uint8_t> dots(int32_t w, int32_t h, std::initializer_list<std::pair<int32_t, int32_t>> at,
                          int32_t side) {
    // The plate starts bare and each entry in the list adds one dot. Nothing is clipped, so x +
    // side must stay within w and y + side within h. Overlapping dots simply merge.
    std::vector<uint8_t> p(size_t(w) * h, 0);
    for (auto [x, y] : at)
        for (int32_t dy = 0; dy < side; ++dy)
            for (int32_t dx = 0; dx < side; ++dx) p[size_t(y + dy) * w + x + dx] = 255;
    return p;
}

// Counts pixels at or above 128, the half-way level, so a faint value left by a step would not
// count as ink.
int32_t inked(const std::vector<uint8_t>& p) {
    int32_t n = 0;
    for (uint8_t v : p) n += v >= 128;
    return n;
}

// With cell = 339 / 45 = 7.533 and F = 1, the size limit is int(0.5 * 56.75) = 28 and the radius
// is floor(10.92 + 0.5) = 11. At F = 2 they are 113 and 22, at F = 3 they are 255 and 33. The dots
// have 4, 16 and 36 pixels, well under those limits, so only the neighbour decides whether they
// stay.
TEST(ScreenPathSteps, IsolatedDotGoesUnlessItsWindowHoldsAnotherDot) {
    TestSettings s;
    const double cell = 339.0 / 45;
    for (int32_t F : {1, 2, 3}) {
        const double P = F * cell;
        const int32_t r = isolated_dot_window_radius(s.s, P);
        EXPECT_EQ(isolated_dot_size_limit(s.s, P), int64_t(0.5 * P * P));
        EXPECT_EQ(r, int32_t(std::floor(1.45 * P + 0.5)));
        // All sizes follow r, so the plate leaves bare film around the dots at each F. At F = 1 it
        // is 88 pixels square and the lone dot starts at (33, 33).
        const int32_t w = 8 * r, h = 8 * r, side = 2 * F;
        // Alone: erased.
        std::vector<uint8_t> alone = dots(w, h, {{3 * r, 3 * r}}, side);
        remove_isolated_dots(alone.data(), w, h, P, s.s);
        EXPECT_EQ(inked(alone), 0) << "F " << F;
        // A neighbour inside the window: both stay. Just outside: both go.
        std::vector<uint8_t> pair = dots(w, h, {{3 * r, 3 * r}, {3 * r + r - side, 3 * r}}, side);
        remove_isolated_dots(pair.data(), w, h, P, s.s);
        EXPECT_EQ(inked(pair), 2 * side * side) << "F " << F;
        // Here 2 * r bare columns separate the dots: at F = 1 they cover columns 22 to 23 and 46
        // to 47. Each is then alone in its window, and both go.
        std::vector<uint8_t> apart = dots(w, h, {{2 * r, 3 * r}, {2 * r + 2 * r + side, 3 * r}}, side);
        remove_isolated_dots(apart.data(), w, h, P, s.s);
        EXPECT_EQ(inked(apart), 0) << "F " << F;
    }
}

// Plates are passed in print order, and an ink may grow only where a plate after it has ink. The
// first part has no later plate, so nothing may change. The second puts a dot on columns 14 to 19,
// touching the later ink that starts at column 20.
TEST(ScreenPathSteps, TrapSpreadsOnlyUnderLaterInks) {
    const int32_t w = 40, h = 30;
    std::vector<uint8_t> a = dots(w, h, {{10, 10}}, 6), b(size_t(w) * h, 0);
    // The later ink covers the right half.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 20; x < w; ++x) b[size_t(y) * w + x] = 255;
    std::vector<uint8_t> one = a;
    uint8_t* single[1] = {one.data()};
    trap_under_later_inks(single, 1, w, h, 4);
    EXPECT_EQ(one, a);
    // Move the dot next to the later ink: it grows by 4 steps, to the right only.
    a = dots(w, h, {{14, 10}}, 6);
    // The step works in place, so it gets copies; a and b stay as the untouched input for the
    // expected values below.
    std::vector<uint8_t> a2 = a, b2 = b;
    uint8_t* two[2] = {a2.data(), b2.data()};
    trap_under_later_inks(two, 2, w, h, 4);
    // The last plate has no ink after it, so it must come back unchanged.
    EXPECT_EQ(b2, b);
    std::vector<uint8_t> grown(a.size());
    // The expected growth comes from the plain dilation of the original dot by the same 4 steps,
    // cut to the columns the later ink covers.
    dilate_mask(a.data(), w, h, 4, grown.data());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            // The || binds tighter than the ?:, so the whole condition picks 255 or 0: original
            // ink stays wherever it was, and new ink counts only from column 20 on.
            const uint8_t want = a[i] || (grown[i] && x >= 20) ? 255 : 0;
            ASSERT_EQ(a2[i], want) << x << "," << y;
        }
    // The loop above would also pass if neither the dilation nor the trap added a pixel; this
    // makes sure that ink was gained.
    EXPECT_GT(inked(a2), inked(a));
}

// Two bounds hold for the limit: at most half the area of the smallest dot, and at most the plain
// value for that F. Setting the minimum dot to 0 lifts the first bound, and the plain values 3, 12
// and 27 must then come back exactly.
TEST(ScreenPathSteps, SpeckLimitKeepsTheSmallestDrawnDot) {
    TestSettings s;
    const double cell = 339.0 / 45;  // 339 DPI at 45 LPI
    struct Row {
        int32_t F;
        int64_t plain;  // int(speck_area F^2)
    } rows[] = {{1, 3}, {2, 12}, {3, 27}};
    for (const Row& row : rows) {
        // Coverage times the cell's area in film pixels gives the dot's area. The cell side grows
        // with F, so the area grows with its square: at F = 2 it is 15.07 squared, about 227
        // pixels.
        const double dot = film_dot_coverage(s->min_dot, s.s) * std::pow(row.F * cell, 2);
        const int64_t limit = speck_size_limit(s.s, row.F, cell);
        EXPECT_LE(limit, int64_t(0.5 * dot)) << "F " << row.F;
        EXPECT_LE(limit, row.plain);
        // Without a minimum dot the plain limit holds: at F = 2, 11 pixels go, 12 stay.
        s->min_dot = 0;
        EXPECT_EQ(speck_size_limit(s.s, row.F, cell), row.plain);
        // s is shared by all rows and the next one reads min_dot at the top of the loop, so a
        // nonzero value has to be put back first.
        s->min_dot = 0.06;
    }
    s->min_dot = 0;
    const int32_t w = 30, h = 20;
    std::vector<uint8_t> p(size_t(w) * h, 0);
    for (int32_t i = 0; i < 11; ++i) p[size_t(2) * w + 2 + i] = 255;   // 11 pixels
    for (int32_t i = 0; i < 12; ++i) p[size_t(10) * w + 2 + i] = 255;  // 12 pixels
    // With the minimum dot at 0 and F = 2 the limit is 12, as checked above. The 12-pixel run has
    // to stay, so the limit is exclusive: a component goes only when it is smaller than the limit.
    remove_specks(p.data(), w, h, speck_size_limit(s.s, 2, cell));
    EXPECT_EQ(inked(p), 12);
    EXPECT_EQ(p[size_t(10) * w + 2], 255);
}

// A flat tint at the minimum dot, rendered and run through the whole screen
// path on a hand-made set-up: every dot the renderer drew is still there.
TEST(ScreenPathSteps, MinimumDotTintSurvivesTheCleanUp) {
    // The same cells, geometry and F are rendered twice: once directly, as the reference, and once
    // inside the screen path, whose finished plate arrives through the callback. Equal counts of
    // whole dots show that the clean-up steps neither erased nor merged any on balance.
    TestSettings s;
    const int32_t w = 48, h = 40;
    std::vector<uint8_t> source(size_t(w) * h * 4);
    for (size_t i = 0; i < source.size(); i += 4)
        source[i] = 250, source[i + 1] = 200, source[i + 2] = 200, source[i + 3] = 255;
    PaletteAnalysis a{};
    grow_push(a.palette, Rgb{255, 255, 255});
    grow_push(a.palette, Rgb{200, 20, 30});
    // The list holds palette indices, not colours: 1 is the red entry, and entry 0 is white.
    grow_push(a.ink_list, 1);
    PlateBuildInput input{};
    input.source = source.data();
    for (double coverage : {0.06, 0.1}) {
        for (int32_t F : {1, 2, 3}) {
            PlateBuilderSetup st{};
            st.settings = s.s, st.input = &input, st.rgba = source.data(), st.w = w, st.h = h;
            st.analysis = &a, st.callback = PlateCollector::take;
            // A fresh collector for each case makes the later check for exactly one plate valid.
            // It is reached through st.user, so it must outlive run_screen_path.
            PlateCollector got;
            st.user = &got;
            st.F = F, st.W2 = F * w, st.H2 = F * h, st.ink_list = a.ink_list.data, st.n = 1;
            ASSERT_TRUE(make_screen_geometry(339.0 / 45, 22.5, w, h, &st.geometry));
            // The grid size is known only once the geometry is made, so the cell array has to be
            // filled after it, with one equal coverage per cell.
            st.cell_count = st.geometry.count_u * st.geometry.count_v;
            st.cells = grow_filled<float>(st.cell_count, float(coverage));
            GrowArray<uint8_t> rendered{};
            ASSERT_TRUE(render_screen_plate(s.s, w, h, st.cells.data, st.cell_count, st.geometry, nullptr, F,
                                            rendered));
            std::vector<uint8_t> before(rendered.data, rendered.data + rendered.len);
            ASSERT_TRUE(run_screen_path(st));
            ASSERT_EQ(got.alpha.size(), 1u);
            // Dots cut by the film's edge are fragments; every whole dot stays.
            const int32_t dots_before = count_components(before, F * w, F * h, true);
            // The plate holds about 48 * 40 / 56.75 = 34 cells by area, whatever F is, since film
            // and cell grow alike. More than 20 whole dots shows that the tint was really drawn,
            // so that two empty films cannot compare equal.
            EXPECT_GT(dots_before, 20);
            EXPECT_EQ(count_components(got.alpha[0], F * w, F * h, true), dots_before)
                << "F " << F << " " << coverage;
            grow_free(rendered);
            grow_free(st.cells);
        }
    }
    free_palette_analysis(&a);
}

// A pixel on the straight edge has a share of 11/16, about 0.69, and stays. The corner is cut on
// two sides, so its share is 11/16 * 11/16 = 121/256, about 0.47, which is below a half, and it
// goes.
TEST(ScreenPathSteps, SolidEdgesAtFilmFactorOne) {
    const int32_t w = 40, h = 40;
    // A large square solid from (10, 10) to (29, 29).
    std::vector<uint8_t> p(size_t(w) * h, 0);
    for (int32_t y = 10; y < 30; ++y)
        for (int32_t x = 10; x < 30; ++x) p[size_t(y) * w + x] = 255;
    std::vector<uint8_t> q = p;
    smooth_solid_edges(q.data(), w, h, 1, 2);
    EXPECT_EQ(q[size_t(20) * w + 10], 255);  // the straight edge stays (11/16)
    EXPECT_EQ(q[size_t(20) * w + 9], 0);     // and does not move out (5/16)
    EXPECT_EQ(q[size_t(10) * w + 10], 0);    // the corner pixel goes (121/256)
    // A halftone of single pixels far from any solid is untouched.
    std::vector<uint8_t> dotsp(size_t(w) * h, 0);
    // Dots every 4 pixels leave 3 bare pixels between neighbours, so no group is large enough to
    // count as a solid.
    for (int32_t y = 1; y < h; y += 4)
        for (int32_t x = 1; x < w; x += 4) dotsp[size_t(y) * w + x] = 255;
    std::vector<uint8_t> r = dotsp;
    smooth_solid_edges(r.data(), w, h, 1, 2);
    EXPECT_EQ(r, dotsp);
    // At F = 2 a halftone is untouched too; the same serial and parallel.
    at_thread_counts([&](int32_t) {
        std::vector<uint8_t> t = dotsp;
        smooth_solid_edges(t.data(), w, h, 2, 2);
        EXPECT_EQ(t, dotsp);
    });
}

TEST(ScreenPathSteps, TiledEdgeSmoothingGivesThePlainBytes) {
    // Solids of many sizes (cores and edges) next to small dots, on plates
    // larger than one tile, with ink reaching the film's edges.
    const int32_t w = 1100, h = 290;
    for (uint32_t seed : {4u, 5u}) {
        std::vector<uint8_t> plate = blob_plate(w, h, seed, 220, 30);
        const std::vector<uint8_t> fine = blob_plate(w, h, seed + 10, 1500, 2);
        // The fine dots are merged into the solids' plate with a different seed, so small ink lies
        // both near the solids and away from them, where the smoothing must tell them apart.
        for (size_t i = 0; i < plate.size(); ++i) plate[i] |= fine[i];
        for (int32_t F : {2, 3})
            for (int32_t c : {0, 2}) {
                std::vector<uint8_t> ref = plate;
                smooth_solid_edges_plain(ref.data(), w, h, F, c);
                // The reference must differ from the input, or a tiled version that did nothing
                // would pass.
                ASSERT_NE(ref, plate);
                at_thread_counts([&](int32_t threads) {
                    std::vector<uint8_t> got = plate;
                    smooth_solid_edges(got.data(), w, h, F, c);
                    EXPECT_EQ(got, ref)
                        << "seed " << seed << " F " << F << " c " << c << " threads " << threads;
                });
            }
    }
}

// The outer dot covers 10 to 29 and the inner one 15 to 24 on both axes. At e = 0 the full 100
// pixels under the inner dot go and 300 stay. At e = 1 the hole is 8 x 8, and at e = 2 it is 6 x
// 6, so 364 of the 400 pixels stay.
TEST(ScreenPathSteps, KnockoutKeepsTheRingAndABand) {
    const int32_t w = 40, h = 40;
    // First ink: a 20 x 20 dot; the later ink's dot nests inside it (10 x 10).
    const std::vector<uint8_t> outer = dots(w, h, {{10, 10}}, 20), inner = dots(w, h, {{15, 15}}, 10);
    for (int32_t e : {0, 1, 2}) {
        std::vector<uint8_t> a = outer, b = inner;
        uint8_t* plates[2] = {a.data(), b.data()};
        knock_out_under_later_inks(plates, 2, w, h, e);
        EXPECT_EQ(b, inner);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const bool in_outer = outer[size_t(y) * w + x] != 0;
                // Within e of the inner dot's edge (square measure) the first ink stays.
                const bool deep = x >= 15 + e && x < 25 - e && y >= 15 + e && y < 25 - e;
                ASSERT_EQ(a[size_t(y) * w + x] != 0, in_outer && !deep)
                    << "e " << e << " at " << x << "," << y;
            }
    }
}

// The source has the ink's own colour throughout, so both one-pixel holes are candidates for
// filling. The mask marks only the one at (12, 12), which must stay open when the mask is given
// and close when it is not.
TEST(ScreenPathSteps, GapFillFillsHolesOfTheInkButNotTheDarkGaps) {
    TestSettings s;
    const int32_t w = 20, h = 20;
    std::vector<uint8_t> source(size_t(w) * h * 4);
    for (size_t i = 0; i < source.size(); i += 4)
        source[i] = 200, source[i + 1] = 20, source[i + 2] = 30, source[i + 3] = 255;
    PaletteAnalysis a{};
    grow_push(a.palette, Rgb{0, 0, 0});
    grow_push(a.palette, Rgb{200, 20, 30});
    grow_push(a.ink_list, 1);
    std::vector<uint8_t> gap(size_t(w) * h, 0);
    gap[size_t(12) * w + 12] = 1;
    PlateBuildInput input{};
    input.source = source.data();
    GrowArray<float> lab{};
    source_lab(source.data(), w, h, lab);
    for (bool with_gap : {false, true}) {
        // A null mask means that no pixel is held back.
        input.gap_fill = with_gap ? gap.data() : nullptr;
        PlateBuilderSetup st{};
        st.settings = s.s, st.input = &input, st.w = w, st.h = h, st.analysis = &a;
        st.F = 1, st.W2 = w, st.H2 = h, st.ink_list = a.ink_list.data, st.n = 1;
        // A solid with two one-pixel holes.
        std::vector<uint8_t> p = dots(w, h, {{4, 4}}, 12);
        p[size_t(8) * w + 8] = 0;
        p[size_t(12) * w + 12] = 0;
        uint8_t* plates[1] = {p.data()};
        fill_plate_gaps(st, plates, lab.data);
        EXPECT_EQ(p[size_t(8) * w + 8], 255);
        EXPECT_EQ(p[size_t(12) * w + 12], with_gap ? 0 : 255);
        EXPECT_EQ(p[size_t(2) * w + 2], 0);  // outside the closing
    }
    grow_free(lab);
    free_palette_analysis(&a);
}

// A later ink solid over more than a tile (the tiles wholly inside it, and
// the ones on its edge), and plates that are empty over whole tiles.
TEST(ScreenPathSteps, TiledTrapAndKnockoutUnderSolidsWiderThanATile) {
    const int32_t W2 = 1100, H2 = 171;
    std::vector<uint8_t> solid(size_t(W2) * H2, 0);
    for (int32_t y = 7; y < 160; ++y)
        for (int32_t x = 0; x < 1000; ++x) solid[size_t(y) * W2 + x] = 255;
    std::vector<uint8_t> first = blob_plate(W2, H2, 21, 120, 9), empty(size_t(W2) * H2, 0);
    // i % W2 is the column. The solid reaches column 999, so from 701 to 999 it lies over a first
    // plate with no ink, where there is nothing to trap or knock out.
    for (size_t i = 0; i < first.size(); ++i)
        if (i % W2 > 700) first[i] = 0;  // no ink over the right-hand tiles
    // The solid comes last so that it is a later ink to both other plates, one of which is empty
    // all over.
    const std::vector<std::vector<uint8_t>> base = {first, empty, solid};
    for (int32_t r : {1, 4, 40}) {  // 40: halos reaching past a tile's height
        std::vector<std::vector<uint8_t>> ref = base, ref_trap = base;
        // The pointers are taken after the copies are made, and the vectors are not resized
        // afterwards, so they stay valid for the calls.
        std::vector<uint8_t*> rp{ref[0].data(), ref[1].data(), ref[2].data()},
            tp{ref_trap[0].data(), ref_trap[1].data(), ref_trap[2].data()};
        knock_out_under_later_inks_plain(rp.data(), 3, W2, H2, r);
        trap_under_later_inks_plain(tp.data(), 3, W2, H2, r);
        at_thread_counts([&](int32_t threads) {
            std::vector<std::vector<uint8_t>> got = base, trap = base;
            std::vector<uint8_t*> gp{got[0].data(), got[1].data(), got[2].data()},
                gt{trap[0].data(), trap[1].data(), trap[2].data()};
            knock_out_under_later_inks(gp.data(), 3, W2, H2, r);
            trap_under_later_inks(gt.data(), 3, W2, H2, r);
            EXPECT_EQ(got, ref) << "knockout e " << r << " threads " << threads;
            EXPECT_EQ(trap, ref_trap) << "trap steps " << r << " threads " << threads;
        });
    }
}

// For each film factor the gap fill, trap and knockout each start from the same three plates. Each
// plain version gives the reference, which must differ from the input, and the tiled version must
// then match it at each thread count.
TEST(ScreenPathSteps, TiledTrapKnockoutAndGapFillGiveThePlainBytes) {
    TestSettings s;
    const int32_t w = 180, h = 66;  // image pixels; at F = 3 more than one tile across
    // A source of three colour areas, partly transparent, near the three inks.
    std::vector<uint8_t> source(size_t(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &source[(size_t(y) * w + x) * 4];
            // The areas are blocks of 24 x 22 pixels whose colour steps by one along both axes:
            // pixel (30, 25) gives (1 + 1) % 3 = 2, the third colour.
            const int area = (x / 24 + y / 22) % 3;
            const uint8_t c[3][3] = {{200, 24, 30}, {30, 90, 180}, {245, 210, 40}};
            // The red channel varies by 0 to 8, so that pixels are close to an ink without
            // equalling it. The largest value is 245 + 8 = 253, which still fits a byte.
            p[0] = uint8_t(c[area][0] + (x * 7 + y * 3) % 9), p[1] = c[area][1], p[2] = c[area][2];
            p[3] = (x + y) % 17 == 0 ? 0 : 255;
        }
    PaletteAnalysis a{};
    for (Rgb c : {Rgb{20, 20, 20}, Rgb{200, 20, 30}, Rgb{30, 90, 180}, Rgb{245, 210, 40}})
        grow_push(a.palette, c);
    // The print order differs from the palette order: the first plate uses palette entry 2 and the
    // second entry 1. Code that mixed up plate position and palette index would pick the wrong
    // colour.
    for (int32_t k : {2, 1, 3}) grow_push(a.ink_list, k);
    std::vector<uint8_t> gap(size_t(w) * h, 0);
    // A row of 180 is not a multiple of 37, so the marked pixels shift from row to row instead of
    // forming columns.
    for (int32_t i = 0; i < w * h; i += 37) gap[size_t(i)] = 1;
    GrowArray<float> lab{};
    source_lab(source.data(), w, h, lab);
    PlateBuildInput input{};
    input.source = source.data();
    for (int32_t F : {1, 2, 3}) {
        const int32_t W2 = F * w, H2 = F * h;
        std::vector<std::vector<uint8_t>> base;
        // The last two arguments grow with F * F and F, as the film's area and lengths do.
        for (uint32_t seed : {7u, 8u, 9u}) base.push_back(blob_plate(W2, H2, seed, 90 * F * F, 6 * F));
        for (bool with_gap : {false, true}) {
            input.gap_fill = with_gap ? gap.data() : nullptr;
            PlateBuilderSetup st{};
            st.settings = s.s, st.input = &input, st.w = w, st.h = h, st.analysis = &a;
            st.F = F, st.W2 = W2, st.H2 = H2, st.ink_list = a.ink_list.data, st.n = 3;
            auto ptrs = [](std::vector<std::vector<uint8_t>>& v) {
                return std::vector<uint8_t*>{v[0].data(), v[1].data(), v[2].data()};
            };
            std::vector<std::vector<uint8_t>> ref = base;
            // ptrs returns a temporary vector of plate pointers, which lives until the end of this
            // statement and so for the whole call.
            fill_plate_gaps_plain(st, ptrs(ref).data(), lab.data);
            ASSERT_NE(ref, base);
            at_thread_counts([&](int32_t threads) {
                std::vector<std::vector<uint8_t>> got = base;
                fill_plate_gaps(st, ptrs(got).data(), lab.data);
                EXPECT_EQ(got, ref) << "gap fill F " << F << " threads " << threads;
                // Colours worked out where they are read, not copied first.
                got = base;
                fill_plate_gaps(st, ptrs(got).data(), nullptr);
                EXPECT_EQ(got, ref) << "gap fill, no Lab copy, F " << F << " threads " << threads;
            });
        }
        for (int32_t steps : {1, 2 * F, 5}) {
            std::vector<std::vector<uint8_t>> ref = base, got = base;
            std::vector<uint8_t*> rp{ref[0].data(), ref[1].data(), ref[2].data()};
            trap_under_later_inks_plain(rp.data(), 3, W2, H2, steps);
            ASSERT_NE(ref, base);
            at_thread_counts([&](int32_t threads) {
                // The step works in place and got is kept between thread counts, so it is reset
                // first; otherwise the second run would trap plates already trapped. The pointers
                // are taken after the assignment, which may replace the buffers.
                got = base;
                std::vector<uint8_t*> gp{got[0].data(), got[1].data(), got[2].data()};
                trap_under_later_inks(gp.data(), 3, W2, H2, steps);
                EXPECT_EQ(got, ref) << "trap F " << F << " steps " << steps << " threads " << threads;
            });
        }
        // At F = 1 and F = 3 the middle value repeats one of the others, which only runs the same
        // case twice.
        for (int32_t e : {1, F, 3}) {
            std::vector<std::vector<uint8_t>> ref = base, got = base;
            std::vector<uint8_t*> rp{ref[0].data(), ref[1].data(), ref[2].data()};
            knock_out_under_later_inks_plain(rp.data(), 3, W2, H2, e);
            ASSERT_NE(ref, base);
            at_thread_counts([&](int32_t threads) {
                got = base;
                std::vector<uint8_t*> gp{got[0].data(), got[1].data(), got[2].data()};
                knock_out_under_later_inks(gp.data(), 3, W2, H2, e);
                EXPECT_EQ(got, ref) << "knockout F " << F << " e " << e << " threads " << threads;
            });
        }
    }
    grow_free(lab);
    free_palette_analysis(&a);
}

}  // namespace
