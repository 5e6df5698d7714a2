// Plate naming and hand-over, and the film upsampling of alpha, line art
// and the gap-fill mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_sink.h"
#include "tests/engine/plates/plate_test_support.h"

namespace {

TEST(PlateNames, FollowTheNamingRule) {
    PaletteAnalysis a{};
    for (Rgb c : {Rgb{255, 255, 255}, Rgb{10, 10, 10}, Rgb{0, 20, 137}, Rgb{200, 30, 40}, Rgb{1, 2, 3}})
        grow_push(a.palette, c);
    const std::string long_name(120, 'x');
    const char* names[] = {nullptr, "Black", nullptr, nullptr};  // entry 4 lies beyond the array
    for (const char* n : names) grow_push(a.ink_names, n);
    char out[96];
    struct Row {
        int32_t k;
        std::string want;
    } rows[] = {
        {kPlateLineArt, "Ink Black Lineart"},
        {1, "Ink Black #0A0A0A ~Black"},
        {2, "Ink 2 #001489 ~PMS Reflex Blue C"},
    };
    for (const Row& r : rows) {
        make_plate_name(&a, r.k, out);
        EXPECT_EQ(std::string(out), r.want);
    }
    make_plate_name(&a, 4, out);  // no name entry: the index
    EXPECT_EQ(std::string(out).rfind("Ink 4 #010203 ~", 0), 0u) << out;
    make_plate_name(&a, 3, out);
    EXPECT_EQ(std::string(out).rfind("Ink 3 #C81E28 ~PMS ", 0), 0u) << out;
    // The line-art name does not depend on the palette.
    make_plate_name(nullptr, kPlateLineArt, out);
    EXPECT_STREQ(out, "Ink Black Lineart");
    // A long standard name is cut at 95 characters.
    a.ink_names.data[3] = long_name.c_str();
    make_plate_name(&a, 3, out);
    EXPECT_EQ(std::string(out), "Ink " + long_name.substr(0, 91));
    free_palette_analysis(&a);
}

TEST(PlateHandOver, PlatesKeepEmissionOrderAndTheRastersAlpha) {
    SeparationResult* r = static_cast<SeparationResult*>(std::calloc(1, sizeof(SeparationResult)));
    seed_separation_result(r);
    for (Rgb c : {Rgb{255, 255, 255}, Rgb{10, 10, 10}, Rgb{200, 30, 40}}) grow_push(r->analysis.palette, c);
    PlateSinkContext sink{.result = r, .analysis = &r->analysis};
    const int32_t w = 7, h = 3;
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 37);
    emit_plate(&sink, 2, rgba.data(), w, h);
    emit_plate(&sink, 1, rgba.data(), w, h);
    ASSERT_EQ(r->plates.len, 2);
    EXPECT_EQ(r->plates.data[0].k, 2);
    EXPECT_EQ(r->plates.data[0].r, 200);
    EXPECT_EQ(r->plates.data[1].k, 1);
    for (int32_t i = 0; i < w * h; ++i)
        EXPECT_EQ(r->plates.data[0].coverage.data[i], rgba[size_t(i) * 4 + 3]);
    EXPECT_EQ(r->plates.data[1].coverage.len, w * h);
    EXPECT_EQ(r->plates.data[1].rgb.len, 0);
    free_separation_result(r);
}

TEST(FilmUpsampling, AlphaLineArtAndMaskTest) {
    const int32_t W = 5, H = 4;
    std::vector<uint8_t> rgba(size_t(W) * H * 4, 0);
    for (int32_t i = 0; i < W * H; ++i) {
        rgba[size_t(i) * 4] = uint8_t(10 + i), rgba[size_t(i) * 4 + 3] = uint8_t(i < 5 ? i + 1 : 13 * i);
    }
    GrowArray<uint8_t> a{};
    ASSERT_TRUE(upscale_alpha(rgba.data(), W, H, 1, a));
    for (int32_t i = 0; i < W * H; ++i) EXPECT_EQ(a.data[i], rgba[size_t(i) * 4 + 3]);
    // F = 3: the last film columns and rows clamp to the last image pixel.
    ASSERT_TRUE(upscale_alpha(rgba.data(), W, H, 3, a));
    EXPECT_EQ(a.data[size_t(3 * H - 1) * (3 * W) + 3 * W - 1], rgba[size_t(W * H - 1) * 4 + 3]);
    EXPECT_EQ(a.data[0], rgba[3]);
    grow_free(a);
    // Line art: alphas of 1 to 5 keep their colour and alpha at F = 1.
    LineArtLayer layer{}, film{};
    layer.rgba = grow_copy(GrowArray<uint8_t>{rgba.data(), int32_t(rgba.size()), int32_t(rgba.size())});
    layer.present = 1;
    ASSERT_TRUE(upscale_line_art(layer, W, H, 1, film));
    EXPECT_EQ(film.present, 1);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(film.rgba.data[i * 4], 10 + i);
        EXPECT_EQ(film.rgba.data[i * 4 + 3], i + 1);
    }
    free_line_art_layer(layer);
    free_line_art_layer(film);
    // A lone set mask pixel at (2, 1): at F = 2 its 2 x 2 block; at F = 3
    // the block's centre and its four direct neighbours.
    std::vector<uint8_t> mask(size_t(W) * H, 0);
    mask[1 * W + 2] = 1;
    for (int32_t F : {2, 3}) {
        int32_t set = 0;
        for (int32_t y = 0; y < F * H; ++y)
            for (int32_t x = 0; x < F * W; ++x) {
                const bool t = film_mask_test(mask.data(), W, H, F, x, y);
                set += t;
                const int32_t dx = x - 2 * F, dy = y - F;
                bool want = dx >= 0 && dx < F && dy >= 0 && dy < F;
                if (F == 3) want = want && (dx == 1 || dy == 1);
                EXPECT_EQ(t, want) << "F " << F << " at " << x << "," << y;
            }
        EXPECT_EQ(set, F == 2 ? 4 : 5);
    }
}

}  // namespace
