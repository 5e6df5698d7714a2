// The parallel raster kernel against a plain serial loop written straight
// from the rules, and at one thread against all threads.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/shirt.h"
#include "tests/engine/plates/raster_test_support.h"

namespace {

// Recomputes raster mode one film pixel at a time and demands that the parallel kernel produce
// identical bytes. The serial version picks the enlargement factor and the shirt, turns the
// artwork into a coverage plane, then screens that plane into dots and averages their colour. The
// parameterised test computes this reference once for a case, runs the real kernel at 1, 3 and 16
// threads, and compares size, coverage, colour and the ink warning. Because the comparison is
// exact, float rounding and the order of arithmetic in the serial loop matter as much as the
// formulas.
struct Reference {
    int32_t W2 = 0, H2 = 0, f = 1;
    std::vector<uint8_t> coverage, rgb;
    int64_t dots = 0;
};

// Serial raster mode: coverage plane, then one pass over the film pixels.
Reference reference_raster(const RunSettings& run, const std::vector<uint8_t>& px, int32_t w, int32_t h) {
    Reference out;
    int64_t n = 0, t = 0;
    // Samples every 211th pixel for alpha below 25. With bg 2, a transparent share of 3 % or more
    // makes the shirt black without consulting choose_shirt.
    for (int64_t i = 0; i < int64_t(w) * h; i += 211) ++n, t += px[i * 4 + 3] < 25;
    double dpi = w / (run.cm / 2.54);
    // At 170 DPI, 300 / 170 is 1.76 and rounds up to 2. At 60 DPI the quotient 5 is capped at 4.
    // From 290 DPI upward the artwork keeps its size.
    out.f = (run.auto_upscale == 1 && dpi < 290) ? int32_t(std::min(4.0, std::ceil(300 / dpi))) : 1;
    Rgb shirt = (double(t) / n >= 0.03 && run.bg == 2) ? Rgb{0, 0, 0} : choose_shirt(run.bg, px.data(), w, h);
    Lab sl = srgb_to_lab(shirt.r, shirt.g, shirt.b);
    // Knock 50 gives lo 12.5 and span 45, so coverage is zero up to 12.5 dE from the shirt and
    // full from 57.5 dE.
    double k = std::max(0.0, std::min(100.0, run.knock)), lo = 0.25 * k, span = 0.5 * k + 20;
    auto cov = [&](double r, double g, double b) {
        return std::clamp((delta_e76(srgb_to_lab(r, g, b), sl) - lo) / span, 0.0, 1.0);
    };
    // Coverage is rounded to float here, before interpolation. Keeping doubles could tip a film
    // pixel near a dot's edge the other way and break the byte comparison.
    std::vector<float> plane(size_t(w) * h);
    std::unordered_map<uint32_t, float> cache;
    for (int64_t i = 0; i < int64_t(w) * h; ++i) {
        const uint8_t* p = &px[i * 4];
        if (p[3] < 128) {
            plane[i] = 0;
        } else if (p[3] == 255) {
            uint32_t key = p[0] << 16 | p[1] << 8 | p[2];
            auto it = cache.find(key);
            if (it == cache.end()) it = cache.emplace(key, float(cov(p[0], p[1], p[2]))).first;
            plane[i] = it->second;
        } else {
            // Alphas 128 to 254 are blended over the shirt first, so a half-transparent edge is
            // judged by the colour it would show on the fabric. Such blends bypass the cache,
            // whose key has no alpha.
            double a = p[3] / 255.0;
            plane[i] = float(cov(shirt.r * (1 - a) + p[0] * a, shirt.g * (1 - a) + p[1] * a,
                                 shirt.b * (1 - a) + p[2] * a));
        }
    }
    const double pi = 3.14159265358979;
    double th = run.angle * pi / 180, T = dpi * out.f / run.lpi;
    out.W2 = out.f * w, out.H2 = out.f * h;
    out.coverage.assign(size_t(out.W2) * out.H2, 0);
    out.rgb.assign(size_t(out.W2) * out.H2 * 3, 0);
    // Maps a film pixel centre back to artwork pixels. At f = 3, X = 5 gives s = 1.33, so pixels 1
    // and 2 are mixed with fraction 0.33; X = 0 gives -0.33 and clamps to pixel 0 with fraction 0.
    // At f = 1 the fraction is 0 and nothing is mixed.
    auto tap = [&](int32_t X, int32_t lim, int32_t& i0, int32_t& i1, double& fr) {
        double s = (X + 0.5) / out.f - 0.5;
        i0 = std::clamp(int32_t(std::floor(s)), 0, lim - 1);
        i1 = std::min(i0 + 1, lim - 1);
        fr = std::clamp(s - i0, 0.0, 1.0);
    };
    for (int32_t Y = 0; Y < out.H2; ++Y)
        for (int32_t X = 0; X < out.W2; ++X) {
            double xc = X + 0.5, yc = Y + 0.5;
            double u = (xc * std::cos(th) + yc * std::sin(th)) / T,
                   v = (yc * std::cos(th) - xc * std::sin(th)) / T;
            // Offsets from the centre of the rotated screen cell, in cells, from -0.5 to just
            // below 0.5.
            double p = u - std::floor(u) - 0.5, q = v - std::floor(v) - 0.5;
            int32_t x0, x1, y0, y1;
            double fx, fy;
            tap(X, w, x0, x1, fx);
            tap(Y, h, y0, y1, fy);
            double wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            int64_t idx[4] = {int64_t(y0) * w + x0, int64_t(y0) * w + x1, int64_t(y1) * w + x0,
                              int64_t(y1) * w + x1};
            double C =
                wt[0] * plane[idx[0]] + wt[1] * plane[idx[1]] + wt[2] * plane[idx[2]] + wt[3] * plane[idx[3]];
            // Up to half coverage a round dot of area C grows from the cell centre. Above half,
            // the unprinted remainder 1 - C is a round hole at the cell corners, hence the
            // distances 0.5 - |p| and 0.5 - |q|. Below 0.06 and above 0.94 the screen is skipped
            // for blank and solid.
            bool dot;
            if (C < 0.06)
                dot = false;
            else if (C > 0.94)
                dot = true;
            else if (C <= 0.5)
                dot = C > pi * (p * p + q * q);
            else
                dot = !(1 - C > pi * ((0.5 - std::fabs(p)) * (0.5 - std::fabs(p)) +
                                      (0.5 - std::fabs(q)) * (0.5 - std::fabs(q))));
            // Unprinted pixels keep zero in both planes, and the comparison includes those zeros.
            if (!dot) continue;
            ++out.dots;
            size_t o = size_t(Y) * out.W2 + X;
            out.coverage[o] = 255;
            // Weighting by alpha keeps the hidden colour of transparent neighbours out of printed
            // edges. The fallback to 1 avoids dividing by zero.
            double a[4], s = 0;
            for (int i = 0; i < 4; ++i) a[i] = wt[i] * px[idx[i] * 4 + 3], s += a[i];
            if (s <= 0) s = 1;
            for (int ch = 0; ch < 3; ++ch) {
                double m = a[0] * px[idx[0] * 4 + ch] + a[1] * px[idx[1] * 4 + ch] +
                           a[2] * px[idx[2] * 4 + ch] + a[3] * px[idx[3] * 4 + ch];
                out.rgb[o * 3 + ch] = uint8_t(std::trunc(m / s + 0.5));
            }
        }
    return out;
}

struct KernelCase {
    const char* label;
    int32_t w, h;
    double cm, lpi, angle, knock;
    int32_t bg;
};

// Test names show the label, not the record's bytes.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.label; }

class RasterReference : public ::testing::TestWithParam<KernelCase> {};

TEST_P(RasterReference, SameBytesAsSerialLoopAtAnyThreadCount) {
    const KernelCase& c = GetParam();
    std::vector<uint8_t> art = mixed_image(c.w, c.h);
    RasterRun run;
    RunSettings& rs = run.settings->run;
    rs.cm = c.cm, rs.lpi = c.lpi, rs.angle = c.angle, rs.knock = c.knock, rs.bg = c.bg;
    Reference ref = reference_raster(rs, art, c.w, c.h);
    for (int32_t threads : {1, 3, 16}) {
        parallel_set_thread_count(threads);
        // A run can change bg from 2 to 1 when it settles on a black shirt, so the case's value is
        // put back before the next thread count. The reference was computed before any run for the
        // same reason.
        run.settings->run.bg = c.bg;
        SeparationResult& r = run.run(art, c.w, c.h);
        ASSERT_EQ(r.ok, 1) << r.error;
        ASSERT_EQ(r.plates.len, 1);
        EXPECT_EQ(r.film_width, ref.W2);
        EXPECT_EQ(r.film_height, ref.H2);
        EXPECT_EQ(r.scale, ref.f);
        const Plate& p = r.plates.data[0];
        ASSERT_EQ(size_t(p.coverage.len), ref.coverage.size());
        ASSERT_EQ(size_t(p.rgb.len), ref.rgb.size());
        EXPECT_EQ(0, std::memcmp(p.coverage.data, ref.coverage.data(), ref.coverage.size()))
            << c.label << " coverage differs at " << threads << " threads";
        EXPECT_EQ(0, std::memcmp(p.rgb.data, ref.rgb.data(), ref.rgb.size()))
            << c.label << " colour differs at " << threads << " threads";
        char want[128];
        std::snprintf(want, sizeof want, "Ink coverage %d%% of the print area: the rest is the shirt.",
                      int(std::trunc(100.0 * ref.dots / (double(ref.W2) * ref.H2) + 0.5)));
        EXPECT_STREQ(r.warning_text[r.warning_count - 1], want);
    }
    parallel_set_thread_count(0);
}

// The widths and print sizes give 320, 100, 170 and 60 DPI, which yield factors 1, 3, 2 and 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, RasterReference,
    ::testing::Values(KernelCase{"f1_white", 240, 180, 2.54 * 240 / 320, 40, 22.5, 50, 0},
                      KernelCase{"f3_black_45", 150, 130, 2.54 * 1.5, 45, 45, 20, 1},
                      KernelCase{"f2_auto_odd_angle", 97, 211, 2.54 * 97 / 170, 33.3, 13, 80, 2},
                      KernelCase{"f4_knock0", 70, 64, 2.54 * 70 / 60, 25, 22.5, 0, 0}),
    [](const ::testing::TestParamInfo<KernelCase>& i) { return std::string(i.param.label); });

}  // namespace
