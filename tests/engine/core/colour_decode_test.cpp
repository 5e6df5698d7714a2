// srgb_to_lab takes whole channel values from a decode table: the bits must
// equal the plain curve's, for every 8-bit value and for values in between.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/colour.h"

namespace {

// The conversion written out plainly: sRGB curve, IEC matrix, D65 white, CIE 1976 f.
Lab plain_lab(double r, double g, double b) {
    auto dec = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto f = [](double t) {
        return t > 0.008856451679035631 ? std::cbrt(t) : (903.2962962962963 * t + 16.0) / 116.0;
    };
    double rl = dec(r / 255.0), gl = dec(g / 255.0), bl = dec(b / 255.0);
    double X = (0.4124564 * rl + 0.3575761 * gl + 0.1804375 * bl) / 0.95047;
    double Y = 0.2126729 * rl + 0.7151522 * gl + 0.072175 * bl;
    double Z = (0.0193339 * rl + 0.119192 * gl + 0.9503041 * bl) / 1.08883;
    return Lab{116.0 * f(Y) - 16.0, 500.0 * (f(X) - f(Y)), 200.0 * (f(Y) - f(Z))};
}

TEST(Colour, SrgbToLabTableGivesTheCurvesBits) {
    const double others[] = {0, 37, 128, 255};
    for (int i = 0; i < 256; ++i)
        for (double o : others) {
            const double in[3][3] = {{double(i), o, 255 - o}, {o, double(i), o}, {255 - o, o, double(i)}};
            for (const auto& c : in) {
                Lab a = srgb_to_lab(c[0], c[1], c[2]), b = plain_lab(c[0], c[1], c[2]);
                ASSERT_EQ(a.L, b.L) << i;
                ASSERT_EQ(a.a, b.a) << i;
                ASSERT_EQ(a.b, b.b) << i;
            }
        }
    // Fractional and out-of-range channels take the curve itself.
    for (double v : {0.5, 127.25, 254.999, -3.0, 260.0}) {
        Lab a = srgb_to_lab(v, 100, 200), b = plain_lab(v, 100, 200);
        EXPECT_EQ(a.L, b.L) << v;
        EXPECT_EQ(a.a, b.a) << v;
        EXPECT_EQ(a.b, b.b) << v;
    }
}

}  // namespace
