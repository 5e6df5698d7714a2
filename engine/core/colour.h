// Colour types and conversions: sRGB bytes, linear light on a 0..255 scale,
// CIE L*a*b* under D65, and the colour differences the engine uses.
//
// srgb_to_linear255 is a table lookup with linear interpolation (4097
// entries, built once per process, thread-safely); linear255_to_srgb uses
// the exact curve. Results are doubles; callers round as they need.
#pragma once

#include <cmath>
#include <cstdint>

struct Rgb {
    int32_t r, g, b;
};

struct Lab {
    double L, a, b;
};

// A colour with its Lab, chroma sqrt(a^2 + b^2), hue angle in degrees in
// [0, 360) and the 8-bit colour it was made from (in `rgb`, since `b` is
// already the Lab coordinate).
struct ColorRecord {
    double L, a, b, chroma, hue;
    Rgb rgb;
};

// Alpha cut points shared by every stage.
constexpr int kAlphaSample = 24;       // A > 24: opaque enough to sample a colour from
constexpr int kAlphaTransparent = 25;  // A < 25: transparent
constexpr int kAlphaInside = 128;      // A >= 128: inside (masks, areas, line art)
constexpr int kAlphaOpaque = 249;      // A > 249: opaque

Lab srgb_to_lab(double r, double g, double b);
// Lab of a linear-light colour on the 0..255 scale: srgb_to_lab of its
// encoding without the decode (equal up to rounding).
Lab linear255_to_lab(double r, double g, double b);
ColorRecord make_color_record(Rgb c);
// Lab of an 8-bit sRGB colour.
inline Lab lab_of(Rgb c) { return srgb_to_lab(c.r, c.g, c.b); }

template <typename A, typename B>
inline double delta_e76(const A& x, const B& y);

double hue_difference(const ColorRecord& x, const ColorRecord& y);
double hsv_hue(double r, double g, double b);

void build_linear_table();
// The table's 4097 entries (built on first call).
const float* linear_table();
double srgb_to_linear255(double x);
double linear255_to_srgb(double x);

// Luminance 0.2126 R + 0.7152 G + 0.0722 B.
inline double luminance(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

// Each channel of an RGBA pixel composited over white, c' = c t + (1 - t) 255
// with t = A / 255.
inline void composite_over_white(const uint8_t* px, double c[3]) {
    const double t = px[3] / 255.0;
    for (int k = 0; k < 3; ++k) c[k] = px[k] * t + (1.0 - t) * 255.0;
}

// Luminance of an RGBA pixel composited over white.
inline double luminance_over_white(const uint8_t* px) {
    double c[3];
    composite_over_white(px, c);
    return luminance(c[0], c[1], c[2]);
}

// The same composite and luminance from per-alpha tables (t = A/255 and
// (1 - t) 255, and for opaque pixels, where the composite is the colour
// itself, the three weighted channels, added in luminance()'s order): the
// same bits without a division per pixel. For loops over whole images.
struct OverWhiteTable {
    double t[256], rest[256], wr[256], wg[256], wb[256];
    OverWhiteTable() {
        for (int a = 0; a < 256; ++a) {
            t[a] = a / 255.0;
            rest[a] = (1.0 - t[a]) * 255.0;
            wr[a] = 0.2126 * a;
            wg[a] = 0.7152 * a;
            wb[a] = 0.0722 * a;
        }
    }
    void composite(const uint8_t* p, double c[3]) const {
        const double u = t[p[3]], r = rest[p[3]];
        for (int k = 0; k < 3; ++k) c[k] = p[k] * u + r;
    }
    double luminance_of(const uint8_t* p) const {
        if (p[3] == 255) return wr[p[0]] + wg[p[1]] + wb[p[2]];
        double c[3];
        composite(p, c);
        return luminance(c[0], c[1], c[2]);
    }
};

// Rounds halves up: the floor, plus one when the fraction is at least 0.5.
// Inline: it runs per pixel and channel in most stages.
inline double round_half_up(double x) {
    const double f = std::floor(x);
    return (x - f) >= 0.5 ? f + 1.0 : f;
}

double delta_e76_lab(double L1, double a1, double b1, double L2, double a2, double b2);

template <typename A, typename B>
inline double delta_e76(const A& x, const B& y) {
    return delta_e76_lab(x.L, x.a, x.b, y.L, y.a, y.b);
}
