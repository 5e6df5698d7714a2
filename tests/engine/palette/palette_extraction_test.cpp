/*
 * Runs palette extraction on generated images and checks the number of inks, their nearness to the
 * drawn colours, their order and the failure cases. Entry 0 of a palette is the shirt and the inks
 * follow, so a result with three inks has length 4. The main extraction reports failure and leaves
 * the palette alone, while the fallback gives at least one entry in the cases here. Palettes own
 * memory, so each test frees its own.
 */
#include "engine/palette/palette_extraction.h"

#include <gtest/gtest.h>

#include <climits>

#include "tests/engine/palette/palette_fixtures.h"

using namespace fixtures;

namespace {

const Rgb kWhite{255, 255, 255};
const std::vector<Rgb> kThree = {{200, 30, 40}, {20, 60, 170}, {250, 200, 20}};

TEST(ExtractPalette, FindsEachFlatColourOnAFixedShirt) {
    Settings s;
    Image img = disc_artwork(240, 240, kThree);
    Palette p{};
    ASSERT_TRUE(extract_palette(s.s, img.data(), img.w, img.h, 3, &kWhite, &p));
    ASSERT_EQ(p.len, 4);
    EXPECT_EQ(p.data[0].r, 255);
    for (const Rgb& c : kThree) EXPECT_LT(nearest_ink_delta(p, c), 2.0);
    // Starts at 2 to compare inks with inks only; the white shirt in front is lighter than all of
    // them.
    for (int32_t k = 2; k < p.len; ++k) EXPECT_LE(ink_luminance(p.data[k - 1]), ink_luminance(p.data[k]));
    grow_free(p);
}

TEST(ExtractPalette, EstimatesTheShirtFromTheDominantColour) {
    Settings s;
    Image img(200, 200, Rgb{10, 10, 12});
    // About 3600 of 40000 pixels, so the dark ground is clearly dominant and must become entry 0.
    img.fill(50, 50, 110, 110, Rgb{200, 30, 40});
    Palette p{};
    ASSERT_TRUE(extract_palette(s.s, img.data(), img.w, img.h, 4, nullptr, &p));
    EXPECT_LT(delta_e76(make_color_record(p.data[0]), make_color_record(Rgb{10, 10, 12})), 1.0);
    EXPECT_LT(nearest_ink_delta(p, {200, 30, 40}), 3.0);
    grow_free(p);
}

TEST(ExtractPalette, OneFlatColourGivesOneInkWhateverTheTarget) {
    Settings s;
    Image img(120, 120, Rgb{30, 140, 60});
    Palette p{};
    ASSERT_TRUE(extract_palette(s.s, img.data(), img.w, img.h, 6, &kWhite, &p));
    ASSERT_EQ(p.len, 2);
    EXPECT_EQ(p.data[1].r, 30);
    EXPECT_EQ(p.data[1].g, 140);
    // Without a given shirt the flat colour becomes the shirt and nothing is left.
    EXPECT_FALSE(extract_palette(s.s, img.data(), img.w, img.h, 6, nullptr, &p));
    // The length is still that of the first, successful call: a failure does not clear the
    // palette.
    EXPECT_EQ(p.len, 2);
    grow_free(p);
}

TEST(ExtractPalette, FailsWithoutEnoughSamplesAndLeavesThePalette) {
    Settings s;
    struct Case {
        int32_t w, h, opaque;
        bool ok;
    } cases[] = {{10, 10, 49, false}, {10, 5, 50, true}, {0, 10, 0, false}, {10, -3, 0, false}};
    for (const Case& c : cases) {
        // The buffer needs at least one pixel, but the call below gets the raw sizes, zero and
        // negative ones included.
        Image img(std::max(c.w, 1), std::max(c.h, 1), Rgb{200, 30, 40}, 0);
        // Fills row by row until the wanted count is reached; 49 opaque pixels are one too few and
        // 50 are enough.
        for (int32_t i = 0; i < c.opaque; ++i) img.set(i % img.w, i / img.w, Rgb{200, 30, 40});
        Palette p{};
        grow_push(p, Rgb{1, 2, 3});
        EXPECT_EQ(extract_palette(s.s, img.data(), c.w, c.h, 3, &kWhite, &p), c.ok) << c.w << "x" << c.h;
        // Success replaces the entry put in beforehand with shirt and red; failure keeps that
        // single entry.
        EXPECT_EQ(p.len, c.ok ? 2 : 1);
        grow_free(p);
    }
}

TEST(ExtractPalette, PrunesDownToTheTarget) {
    Settings s;
    std::vector<Rgb> six = {{200, 30, 40}, {20, 60, 170},  {250, 200, 20},
                            {30, 150, 60}, {120, 40, 160}, {0, 0, 0}};
    Image img = disc_artwork(300, 200, six);
    for (int32_t target : {1, 2, 4, 6}) {
        Palette p{};
        ASSERT_TRUE(extract_palette(s.s, img.data(), img.w, img.h, target, &kWhite, &p));
        EXPECT_EQ(p.len, target + 1) << target;
        grow_free(p);
    }
}

TEST(SortInks, DarkToLightAndShirtStays) {
    Palette p{};
    for (Rgb c : {Rgb{255, 255, 255}, Rgb{200, 200, 200}, Rgb{10, 10, 10}, Rgb{0, 0, 255}, Rgb{0, 120, 0}})
        grow_push(p, c);
    // Pure blue has a relative luminance of about 0.07 and (0, 120, 0) about 0.13, so blue comes
    // first although its channel value is higher.
    sort_inks_by_luminance(&p);
    EXPECT_EQ(p.data[0].r, 255);
    EXPECT_EQ(p.data[1].r, 10);
    EXPECT_EQ(p.data[2].b, 255);
    EXPECT_EQ(p.data[3].g, 120);
    EXPECT_EQ(p.data[4].r, 200);
    Palette one{};
    grow_push(one, Rgb{5, 5, 5});
    sort_inks_by_luminance(&one);
    EXPECT_EQ(one.len, 1);
    grow_free(p);
    grow_free(one);
}

TEST(ExtractPaletteFallback, EdgeCases) {
    // Transparent or empty: one entry, the given shirt or black.
    Image clear(20, 20, Rgb{9, 9, 9}, 0);
    Palette p{};
    extract_palette_fallback(clear.data(), clear.w, clear.h, 4, 0.25, nullptr, &p);
    ASSERT_EQ(p.len, 1);
    EXPECT_EQ(p.data[0].r, 0);
    extract_palette_fallback(nullptr, 0, 0, 4, 0.25, &kWhite, &p);
    ASSERT_EQ(p.len, 1);
    EXPECT_EQ(p.data[0].r, 255);
    // Fewer samples than the target: the sample colours themselves.
    Image few(4, 1, Rgb{0, 0, 0}, 0);
    few.set(0, 0, {200, 0, 0});
    few.set(2, 0, {0, 0, 200});
    // With no shirt given, the first sample takes entry 0. The palette still holds the previous
    // result, which each call must replace.
    extract_palette_fallback(few.data(), few.w, few.h, 3, 0.25, nullptr, &p);
    ASSERT_EQ(p.len, 2);
    EXPECT_EQ(p.data[0].r, 200);
    EXPECT_EQ(p.data[1].b, 200);
    // A target past what a palette holds is capped, not overflowed.
    Image art = disc_artwork(60, 60, kThree, kWhite, 255);
    // Adding one entry for the shirt to this target would overflow, so the cap has to come first.
    extract_palette_fallback(art.data(), art.w, art.h, INT32_MAX, 0.25, &kWhite, &p);
    EXPECT_GE(p.len, 2);
    EXPECT_LE(p.len, kMaxPaletteEntries);
    grow_free(p);
}

TEST(ExtractPaletteFallback, ClustersAndKeepsTheGivenShirt) {
    Image img = disc_artwork(100, 100, kThree, kWhite, 255);
    Palette p{};
    extract_palette_fallback(img.data(), img.w, img.h, 3, 0.1, &kWhite, &p);
    ASSERT_EQ(p.len, 4);
    EXPECT_EQ(p.data[0].g, 255);
    for (const Rgb& c : kThree) EXPECT_LT(nearest_ink_delta(p, c), 6.0);
    grow_free(p);
}

}  // namespace
