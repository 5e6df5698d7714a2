/*
 * Checks the colour conversions against reference values, hand-worked cases and the sRGB formula
 * written out separately. The tests share no state and can run in any order. Tolerances differ on
 * purpose: loose where references are rounded or a table is used, exact where the result must be a
 * definite number.
 */
#include "engine/core/colour.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The sRGB decoding curve on a 0..255 scale, straight up to 0.04045 and a power above; the
// yardstick for both directions.
double exact_linear255(double x) {
    double c = x / 255.0;
    return 255.0 * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

struct LabCase {
    Rgb in;
    double L, a, b;
};

// Reference values: CIE L*a*b* (D65, 2 degrees) of sRGB colours, computed
// with the IEC 61966-2-1 matrix and published in colour-science tables.
TEST(Colour, SrgbToLabMatchesPublishedValues) {
    const LabCase cases[] = {
        {{0, 0, 0}, 0.0, 0.0, 0.0},
        {{255, 255, 255}, 100.0, 0.0, 0.0},
        {{255, 0, 0}, 53.2408, 80.0925, 67.2032},
        {{0, 255, 0}, 87.7347, -86.1827, 83.1793},
        {{0, 0, 255}, 32.2970, 79.1875, -107.8602},
        {{128, 128, 128}, 53.5850, 0.0, 0.0},
        {{5, 5, 5}, 1.3707, 0.0, 0.0},  // linear branch of f
    };
    for (const LabCase& c : cases) {
        Lab lab = srgb_to_lab(c.in.r, c.in.g, c.in.b);
        EXPECT_NEAR(lab.L, c.L, 0.01) << c.in.r << "," << c.in.g << "," << c.in.b;
        EXPECT_NEAR(lab.a, c.a, 0.01) << c.in.r << "," << c.in.g << "," << c.in.b;
        EXPECT_NEAR(lab.b, c.b, 0.01) << c.in.r << "," << c.in.g << "," << c.in.b;
    }
}

TEST(Colour, ColorRecordChromaHueAndDistance) {
    ColorRecord red = make_color_record({255, 0, 0});
    EXPECT_NEAR(red.chroma, std::hypot(80.0925, 67.2032), 0.02);
    EXPECT_NEAR(red.hue, std::atan2(67.2032, 80.0925) * 180 / M_PI, 0.01);
    EXPECT_EQ(red.rgb.r, 255);
    ColorRecord blue = make_color_record({0, 0, 255});
    // Blue has a negative b, so atan2 gives about -54 degrees; the hue must be wrapped to about
    // 306.
    EXPECT_GT(blue.hue, 180.0);
    EXPECT_LT(blue.hue, 360.0);
    ColorRecord black = make_color_record({0, 0, 0});
    EXPECT_EQ(black.chroma, 0.0);
    // Black is the origin of Lab, so the distance equals the length of red's own vector.
    EXPECT_NEAR(delta_e76(red, black), std::sqrt(53.2408 * 53.2408 + 80.0925 * 80.0925 + 67.2032 * 67.2032),
                0.02);
    // The differences are 3, 4 and 0, which gives exactly 5.
    Lab a{50, 10, -10}, b{53, 14, -10};
    EXPECT_DOUBLE_EQ(delta_e76(a, b), 5.0);
}

TEST(Colour, HueDifference) {
    ColorRecord g1{}, g2{}, x{}, y{};
    // Low chroma makes hue meaningless: two such colours differ by 0, and one against red by the
    // full 180, not by red's hue of about 40.
    g1.chroma = 3;
    g2.chroma = 8;
    EXPECT_EQ(hue_difference(g1, g2), 0.0);
    ColorRecord red = make_color_record({255, 0, 0});
    EXPECT_EQ(hue_difference(g1, red), 180.0);
    x.chroma = y.chroma = 40;
    // The difference goes the short way across 0, giving 20 and not 340.
    x.hue = 350;
    y.hue = 10;
    EXPECT_DOUBLE_EQ(hue_difference(x, y), 20.0);
}

TEST(Colour, HsvHue) {
    EXPECT_DOUBLE_EQ(hsv_hue(255, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(hsv_hue(0, 255, 0), 120.0);
    EXPECT_DOUBLE_EQ(hsv_hue(0, 0, 255), 240.0);
    EXPECT_NEAR(hsv_hue(255, 0, 128), 330.0, 0.2);
    EXPECT_DOUBLE_EQ(hsv_hue(7, 7, 7), 0.0);
    EXPECT_DOUBLE_EQ(hsv_hue(255, 255, 0), 60.0);  // red wins the tie
}

TEST(Colour, LinearTableAndCurve) {
    EXPECT_EQ(srgb_to_linear255(0), 0.0);
    EXPECT_NEAR(srgb_to_linear255(255), 255.0, 1e-4);
    // Inputs outside 0..255 are held to the ends of the range.
    EXPECT_NEAR(srgb_to_linear255(-3), 0.0, 1e-9);
    EXPECT_NEAR(srgb_to_linear255(300), 255.0, 1e-4);
    for (int v = 0; v <= 255; ++v) EXPECT_NEAR(srgb_to_linear255(v), exact_linear255(v), 2e-3) << v;
    EXPECT_NEAR(srgb_to_linear255(128), exact_linear255(128), 1e-3);
    const float* t = linear_table();
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_NEAR(t[4096], 255.0f, 1e-4);
    // The inverse is exact: a round trip returns the byte value.
    for (int v = 0; v <= 255; v += 5) EXPECT_NEAR(linear255_to_srgb(exact_linear255(v)), v, 1e-9) << v;
    EXPECT_EQ(linear255_to_srgb(-1), 0.0);
    EXPECT_EQ(linear255_to_srgb(255), 255.0);
    // The scale of 255 cancels out on the straight segment, leaving a plain factor of 12.92.
    EXPECT_NEAR(linear255_to_srgb(0.1), 0.1 * 12.92, 1e-12);  // linear segment
}

TEST(Colour, RoundHalfUp) {
    EXPECT_EQ(round_half_up(127.5), 128.0);
    EXPECT_EQ(round_half_up(127.49), 127.0);
    // Halves go up, not away from zero: -0.5 gives 0, not -1.
    EXPECT_EQ(round_half_up(-0.5), 0.0);
    EXPECT_EQ(round_half_up(-1.2), -1.0);
}

}  // namespace
