/*
 * Checks how palette inks are replaced by named basic colours. snap_to_basic_colors edits the
 * palette in place and fills a parallel list of names, with null for the shirt at index 0 and for
 * inks left alone. The tests cover the distance limit, the one-to-one matching, the later
 * improvement pass that compares against the artwork, and the pixel sampling. Since the palette is
 * overwritten, a test that repeats a run needs a new one.
 */
#include "engine/palette/basic_colours.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engine/core/parallel.h"
#include "solver_fixtures.h"

namespace {

using fixtures::Image;
using fixtures::OwnedPalette;
using fixtures::params_of;
using fixtures::Settings;

// Scans the whole basic colour list in Lab and keeps the smallest distance; 1e9 is only a start
// value larger than any real one. Tests use it to confirm their own premises.
double nearest_basic(Rgb c) {
    double best = 1e9;
    for (const BasicColor& b : BASIC_COLORS)
        best = std::min(best, delta_e76(srgb_to_lab(c.r, c.g, c.b), srgb_to_lab(b.r, b.g, b.b)));
    return best;
}

// Frees the array of name pointers when the test ends, also after a failed ASSERT; the strings
// themselves are not freed here.
struct Names {
    GrowArray<const char*> n{};
    ~Names() { grow_free(n); }
};

bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

TEST(BasicColours, CloseInksTakeTheMatchAndItsNameFarOnesStay) {
    Settings e;
    // Ink 2 lies more than 6 from every basic colour.
    const Rgb far = {150, 110, 190};
    // If a basic colour closer to this ink is ever added, the test stops here and shows that the
    // fixture, not the snapping, needs attention.
    ASSERT_GT(nearest_basic(far), 6.0);
    Image img(60, 20, {255, 255, 255});
    img.fill(0, 0, 20, 20, {21, 20, 22});
    img.fill(20, 0, 40, 20, far);
    OwnedPalette pal({{255, 255, 255}, {21, 20, 22}, far});
    Names names;
    snap_to_basic_colors(e.s, img.data(), img.w, img.h, &pal.p, params_of(e.s), &names.n);
    // One name slot per palette entry, shirt included, so names and palette share the same index.
    ASSERT_EQ(names.n.len, 3);
    EXPECT_EQ(names.n.data[0], nullptr);
    EXPECT_TRUE(same(pal.p.data[0], {255, 255, 255}));
    EXPECT_TRUE(same(pal.p.data[1], {20, 20, 22}));
    ASSERT_NE(names.n.data[1], nullptr);
    EXPECT_STREQ(names.n.data[1], "Black");
    EXPECT_TRUE(same(pal.p.data[2], far));
    EXPECT_EQ(names.n.data[2], nullptr);
}

TEST(BasicColours, InksNeverShareABasicColour) {
    Settings e;
    e->basic_snap_limit = 0;  // no limit: every matched ink is replaced
    Image img(30, 10, {255, 255, 255});
    // Three nearly equal reds compete for the same match, so at least two of them have to settle
    // for another basic colour.
    img.fill(0, 0, 10, 10, {200, 30, 40});
    img.fill(10, 0, 20, 10, {198, 32, 41});
    img.fill(20, 0, 30, 10, {203, 28, 44});
    OwnedPalette pal({{255, 255, 255}, {200, 30, 40}, {198, 32, 41}, {203, 28, 44}});
    Names names;
    snap_to_basic_colors(e.s, img.data(), img.w, img.h, &pal.p, params_of(e.s), &names.n);
    std::set<std::string> seen;
    for (int i = 1; i < 4; ++i) {
        ASSERT_NE(names.n.data[i], nullptr);
        seen.insert(names.n.data[i]);
    }
    // The set drops repeated names, so a size of 3 proves that no two inks got the same one.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen.count("Red"));
}

// An ink between Orange and Gold, nearer Orange: the initial matching takes
// Orange; on Gold artwork the render cost prefers Gold and the improvement
// pass switches, on Orange artwork it keeps Orange. Same at any thread count.
TEST(BasicColours, ImprovementPassActsOnlyWhereTheArtworkAsksForIt) {
    Settings e;
    e->basic_snap_limit = 0;
    const Rgb ink = {233, 122, 32};
    const Lab ink_lab = srgb_to_lab(ink.r, ink.g, ink.b);
    ASSERT_LT(delta_e76(ink_lab, srgb_to_lab(235, 110, 30)), delta_e76(ink_lab, srgb_to_lab(215, 160, 40)));
    for (int gold = 0; gold <= 1; ++gold) {
        Image img(40, 40, {255, 255, 255});
        img.fill(5, 5, 35, 35, gold ? Rgb{215, 160, 40} : Rgb{235, 110, 30});
        const char* want = gold ? "Gold" : "Orange";
        for (int threads : {1, 0}) {
            parallel_set_thread_count(threads);
            // Built anew for each thread count: the previous run replaced the ink with a basic
            // colour, and starting from that would no longer test the switch.
            OwnedPalette pal({{255, 255, 255}, ink});
            Names names;
            snap_to_basic_colors(e.s, img.data(), img.w, img.h, &pal.p, params_of(e.s), &names.n);
            ASSERT_NE(names.n.data[1], nullptr);
            EXPECT_STREQ(names.n.data[1], want) << threads;
        }
        // The thread count outlives the test, so it is put back to 0 for those that follow.
        parallel_set_thread_count(0);
    }
}

TEST(BasicColours, SamplesFallBackToEveryOpaquePixel) {
    Image img(10, 10, {250, 250, 250});    // within 8 of the white shirt everywhere
    img.fill(0, 0, 10, 1, {0, 0, 0}, 10);  // a transparent row is never sampled
    GrowArray<Rgb> s{};
    collect_basic_samples(img.data(), img.w, img.h, {255, 255, 255}, &s);
    // 100 pixels less the 10 in the row of alpha 10 leaves 90.
    EXPECT_EQ(s.len, 90);
    Image mixed(10, 10, {250, 250, 250});
    mixed.fill(0, 0, 10, 6, {200, 30, 40});  // 60 distinct pixels: no fallback
    collect_basic_samples(mixed.data(), mixed.w, mixed.h, {255, 255, 255}, &s);
    // The same array is passed again without clearing; 60 rather than 150 shows that the call
    // replaces earlier samples.
    EXPECT_EQ(s.len, 60);
    Image few(10, 10, {250, 250, 250});
    few.fill(0, 0, 10, 2, {200, 30, 40});  // 20 distinct: then all 100 again
    collect_basic_samples(few.data(), few.w, few.h, {255, 255, 255}, &s);
    // The 20 distinct pixels stay in the list and the 100 opaque ones are added, so the distinct
    // ones count twice.
    EXPECT_EQ(s.len, 120);
    collect_basic_samples(nullptr, 0, 0, {255, 255, 255}, &s);
    EXPECT_EQ(s.len, 0);
    grow_free(s);
}

TEST(BasicColours, DegenerateInputs) {
    Settings e;
    Names names;
    OwnedPalette shirt({{255, 255, 255}});
    snap_to_basic_colors(e.s, nullptr, 0, 0, &shirt.p, params_of(e.s), &names.n);
    ASSERT_EQ(names.n.len, 1);
    EXPECT_EQ(names.n.data[0], nullptr);
    Palette empty{};
    snap_to_basic_colors(e.s, nullptr, 0, 0, &empty, params_of(e.s), &names.n);
    // The list held one entry from the call before and must shrink to match the empty palette.
    EXPECT_EQ(names.n.len, 0);
    // No artwork: the initial matching alone decides.
    OwnedPalette pal({{255, 255, 255}, {201, 31, 40}});
    snap_to_basic_colors(e.s, nullptr, 0, 0, &pal.p, params_of(e.s), &names.n);
    EXPECT_STREQ(names.n.data[1], "Red");
    // More inks than basic colours: the ones left over stay unnamed.
    Palette many{};
    grow_push(many, Rgb{255, 255, 255});
    // i stops at 29, so 8 * i reaches 232 and 255 - 8 * i falls to 23, both inside the 0 to 255
    // range.
    for (int i = 0; i < 30; ++i) grow_push(many, Rgb{8 * i, 100, 255 - 8 * i});
    snap_to_basic_colors(e.s, nullptr, 0, 0, &many, params_of(e.s), &names.n);
    EXPECT_EQ(names.n.len, 31);
    grow_free(many);
}

}  // namespace
