#include "engine/core/colour.h"

#include <cmath>
#include <mutex>

namespace {

// sRGB decoding curve (IEC 61966-2-1): c / 12.92 below 0.04045, else
// ((c + 0.055) / 1.055)^2.4.
double srgb_decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

float g_linear[4097];
std::once_flag g_linear_once;

void fill_linear_table() {
    for (int i = 0; i <= 4096; ++i) g_linear[i] = static_cast<float>(255.0 * srgb_decode(i / 4096.0));
}

// CIE 1976 f(t): cube root above (6/29)^3, else the linear segment
// (kappa t + 16) / 116 with kappa = 24389/27.
double lab_f(double t) {
    return t > 0.008856451679035631 ? std::cbrt(t) : (903.2962962962963 * t + 16.0) / 116.0;
}

// srgb_decode(c / 255) for a channel value c; whole values 0..255 come
// from a table of exactly those results (built once, thread-safely, as a
// function-local static), so 8-bit colours skip the pow() and give the same
// bits.
double srgb_decode_channel(double c) {
    static const struct Decode8 {
        double v[256];
        Decode8() {
            for (int i = 0; i < 256; ++i) v[i] = srgb_decode(i / 255.0);
        }
    } table;
    if (c >= 0 && c <= 255) {
        int i = static_cast<int>(c);
        if (i == c) return table.v[i];
    }
    return srgb_decode(c / 255.0);
}

}  // namespace

void build_linear_table() { std::call_once(g_linear_once, fill_linear_table); }

const float* linear_table() {
    build_linear_table();
    return g_linear;
}

double srgb_to_linear255(double x) {
    const float* t = linear_table();
    double p = x <= 0 ? 0.0 : (x >= 255 ? 4096.0 : x * 4096.0 / 255.0);
    int i = static_cast<int>(p);
    if (i > 4095) return t[4096];
    return t[i] + (p - i) * (static_cast<double>(t[i + 1]) - t[i]);
}

double linear255_to_srgb(double x) {
    if (x <= 0) return 0.0;
    if (x >= 255) return 255.0;
    double y = x / 255.0;
    if (y <= 0.0031308) return y * 12.92 * 255.0;
    return (1.055 * std::pow(y, 1.0 / 2.4) - 0.055) * 255.0;
}

// sRGB (D65) to XYZ with the IEC matrix, normalised by the D65 white
// (0.95047, 1, 1.08883), then CIE 1976 L*a*b*.
namespace {

// Linear-light RGB (0..1) to Lab.
Lab linear_to_lab(double rl, double gl, double bl) {
    double X = (0.4124564 * rl + 0.3575761 * gl + 0.1804375 * bl) / 0.95047;
    double Y = 0.2126729 * rl + 0.7151522 * gl + 0.072175 * bl;
    double Z = (0.0193339 * rl + 0.119192 * gl + 0.9503041 * bl) / 1.08883;
    double fx = lab_f(X), fy = lab_f(Y), fz = lab_f(Z);
    return Lab{116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

}  // namespace

Lab srgb_to_lab(double r, double g, double b) {
    return linear_to_lab(srgb_decode_channel(r), srgb_decode_channel(g), srgb_decode_channel(b));
}

Lab linear255_to_lab(double r, double g, double b) { return linear_to_lab(r / 255.0, g / 255.0, b / 255.0); }

ColorRecord make_color_record(Rgb c) {
    Lab lab = srgb_to_lab(c.r, c.g, c.b);
    ColorRecord out{};
    out.L = lab.L;
    out.a = lab.a;
    out.b = lab.b;
    double m = std::fmax(std::fabs(lab.a), std::fabs(lab.b));
    out.chroma = m == 0 ? 0.0 : m * std::sqrt((lab.a / m) * (lab.a / m) + (lab.b / m) * (lab.b / m));
    out.hue = std::fmod(std::atan2(lab.b, lab.a) * 180.0 / M_PI + 360.0, 360.0);
    out.rgb = c;
    return out;
}

double delta_e76_lab(double L1, double a1, double b1, double L2, double a2, double b2) {
    double dL = L1 - L2, da = a1 - a2, db = b1 - b2;
    return std::sqrt(dL * dL + da * da + db * db);
}

double hue_difference(const ColorRecord& x, const ColorRecord& y) {
    bool gx = x.chroma < 10, gy = y.chroma < 10;
    if (gx && gy) return 0.0;
    if (gx != gy) return 180.0;
    double d = std::fabs(x.hue - y.hue);
    return d > 180 ? 360 - d : d;
}

double hsv_hue(double r, double g, double b) {
    double mx = std::fmax(r, std::fmax(g, b)), mn = std::fmin(r, std::fmin(g, b));
    if (mx == mn) return 0.0;
    double d = mx - mn, h;
    if (r == mx)
        h = std::fmod((g - b) / d, 6.0);
    else if (g == mx)
        h = (b - r) / d + 2.0;
    else
        h = (r - g) / d + 4.0;
    h *= 60.0;
    return h < 0 ? h + 360.0 : h;
}
