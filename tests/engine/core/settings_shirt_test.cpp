/*
 * Checks the default engine settings, the choice of a shirt colour from an image and the presets
 * that depend on that colour. The tests build settings with fresh(), may change them through
 * apply_shirt_presets, and release them with free_engine_settings. Images are plain RGBA byte
 * vectors filled with one colour, some then altered pixel by pixel, before their data pointer goes
 * to dominant_color or choose_shirt.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/core/settings.h"
#include "engine/core/shirt.h"

namespace {

EngineSettings* fresh() { return make_engine_settings(); }

TEST(EngineSettings, DefaultsSpotCheck) {
    EngineSettings* s = fresh();
    EXPECT_EQ(s->preset_achromatic_chroma, 16);
    EXPECT_EQ(s->refine_passes, 6);
    EXPECT_EQ(s->linear_light, 1);
    EXPECT_EQ(s->merge_error_ratio_b, 4);
    EXPECT_EQ(s->mix_spread_weight, 0.1);
    EXPECT_EQ(s->solver_taps, 9);
    EXPECT_EQ(s->achromatic_chroma, 10);
    EXPECT_EQ(s->prune_cost, 0.15);
    EXPECT_EQ(s->dot_gain, 0.1);
    EXPECT_EQ(s->min_dot, 0.06);
    EXPECT_EQ(s->run.inks, 0);  // run is left to the caller
    free_engine_settings(s);
}

TEST(EngineSettings, SecondRunStartsFromTheDefaults) {
    EngineSettings* a = fresh();
    apply_shirt_presets(a, {0, 0, 0});
    a->merge_rise_mean = 0.5;
    EXPECT_EQ(a->achromatic_chroma, 16);
    // The second object is made while the first, changed one is still alive, so a 16 or 0.5 read
    // from it would mean that the two share state.
    EngineSettings* b = fresh();
    EXPECT_EQ(b->achromatic_chroma, 10);
    EXPECT_EQ(b->merge_rise_mean, 0.15);
    free_engine_settings(a);
    free_engine_settings(b);
}

std::vector<uint8_t> image(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    std::vector<uint8_t> v(size_t(w) * h * 4);
    for (size_t i = 0; i < v.size(); i += 4) {
        v[i] = r;
        v[i + 1] = g;
        v[i + 2] = b;
        v[i + 3] = a;
    }
    return v;
}

// `i` counts pixels in row order, not bytes; the alpha set by image() stays as it was.
void set_px(std::vector<uint8_t>& v, int i, uint8_t r, uint8_t g, uint8_t b) {
    v[i * 4] = r;
    v[i * 4 + 1] = g;
    v[i * 4 + 2] = b;
}

TEST(Shirt, DominantColor) {
    // Alpha 24 is too faint to count: the red is ignored and the result is white, the same as for
    // an image without pixels.
    auto clear = image(10, 10, 200, 0, 0, 24);
    Rgb c = dominant_color(clear.data(), 10, 10);
    EXPECT_EQ(c.r, 255);
    EXPECT_EQ(c.g, 255);
    c = dominant_color(nullptr, 0, 0);
    EXPECT_EQ(c.b, 255);

    // Half blue, half red, blue first: equal counts, the first bin wins.
    auto half = image(10, 10, 255, 0, 0, 255);
    for (int i = 0; i < 50; ++i) set_px(half, i, 0, 0, 255);
    c = dominant_color(half.data(), 10, 10);
    EXPECT_EQ(c.r, 0);
    EXPECT_EQ(c.b, 255);

    // (250,10,10) and (245,5,12) share a bin and are averaged, with the mean
    // 127.5-style halves rounded up.
    auto same = image(2, 1, 250, 10, 10, 255);
    set_px(same, 1, 245, 5, 12);
    c = dominant_color(same.data(), 2, 1);
    EXPECT_EQ(c.r, 248);  // 247.5 rounds up
    EXPECT_EQ(c.g, 8);    // 7.5 rounds up
    EXPECT_EQ(c.b, 11);

    // (255,0,0) and (239,0,0) fall into different bins: the first stays.
    auto diff = image(3, 1, 255, 0, 0, 255);
    // Two pixels at 239 outvote one at 255, and the result is exactly 239, so the bins were not
    // averaged together.
    set_px(diff, 1, 239, 0, 0);
    set_px(diff, 2, 239, 0, 0);
    c = dominant_color(diff.data(), 3, 1);
    EXPECT_EQ(c.r, 239);
}

TEST(Shirt, ChoiceAndPresets) {
    auto img = image(4, 4, 10, 200, 30, 255);
    EXPECT_EQ(choose_shirt(0, img.data(), 4, 4).r, 255);
    EXPECT_EQ(choose_shirt(1, img.data(), 4, 4).g, 0);
    EXPECT_EQ(choose_shirt(2, img.data(), 4, 4).g, 200);

    EngineSettings* s = fresh();
    EXPECT_FALSE(apply_shirt_presets(s, {0, 0, 0}));
    EXPECT_EQ(s->prune_cost, 0.3);
    EXPECT_EQ(s->solver_ridge, 0.08);
    // The light presets go onto settings that already hold the dark ones, so prune_cost must move
    // from 0.3 to 0.7.
    EXPECT_TRUE(apply_shirt_presets(s, {255, 255, 255}));
    EXPECT_EQ(s->prune_cost, 0.7);
    EXPECT_EQ(s->solver_min_weight, 0.008);
    EXPECT_EQ(s->solver_taps, 9);
    EXPECT_EQ(s->achromatic_chroma, 16);
    // Luminance exactly 128 is dark.
    EXPECT_FALSE(apply_shirt_presets(s, {128, 128, 128}));
    EXPECT_FALSE(is_light_shirt({128, 128, 128}));
    free_engine_settings(s);
}

}  // namespace
