// Raster mode: the screen's geometry, the knockout ramp, the shirt, the
// enlargement factor, names, warnings, progress and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/core/colour.h"
#include "tests/engine/plates/raster_test_support.h"

namespace {

// Runs raster mode on small synthetic images and measures the finished plate instead of comparing
// stored output. Flat colours make the expected result computable: ramp gives the coverage a
// colour should have, the share of pixels at 255 gives what was printed, and find_dots recovers
// individual dots for checks on shape, spacing and angle. The tests set up a RasterRun, change its
// settings, call run and then read the result. Some settings are read back as well, since a run
// writes the resolved shirt mode and the image DPI into them.
double dot_share(const Plate& p) {
    int64_t on = 0;
    for (int32_t i = 0; i < p.coverage.len; ++i) on += p.coverage.data[i] == 255;
    return double(on) / p.coverage.len;
}

// Lengths are in film pixels and the area is a pixel count. A dot that touches the edge may be cut
// off, which shifts its centroid and distorts its moments, so the geometry checks skip it.
struct Dot {
    double cx, cy;  // centroid of the pixel centres
    double area;
    double sxx, syy, sxy;  // second central moments
    double r_max;          // farthest pixel centre from the centroid
    bool touches_edge;
};

// 4-connected components of the printed pixels.
std::vector<Dot> find_dots(const Plate& p, int32_t W, int32_t H) {
    // Pixels are marked when pushed, not when popped, so a pixel reached from two neighbours is
    // counted once. Using four neighbours keeps dots that meet at a corner separate.
    std::vector<int32_t> seen(size_t(W) * H, 0), stack;
    std::vector<Dot> dots;
    for (int32_t start = 0; start < W * H; ++start) {
        if (p.coverage.data[start] != 255 || seen[start]) continue;
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, n = 0;
        bool edge = false;
        std::vector<int32_t> members;
        stack.assign(1, start);
        seen[start] = 1;
        while (!stack.empty()) {
            int32_t i = stack.back();
            stack.pop_back();
            members.push_back(i);
            int32_t x = i % W, y = i / W;
            double xc = x + 0.5, yc = y + 0.5;
            n += 1, sx += xc, sy += yc, sxx += xc * xc, syy += yc * yc, sxy += xc * yc;
            edge |= x == 0 || y == 0 || x == W - 1 || y == H - 1;
            const int32_t nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (auto& q : nb) {
                if (q[0] < 0 || q[1] < 0 || q[0] >= W || q[1] >= H) continue;
                int32_t j = q[1] * W + q[0];
                if (p.coverage.data[j] == 255 && !seen[j]) seen[j] = 1, stack.push_back(j);
            }
        }
        double cx = sx / n, cy = sy / n, r2 = 0;
        // The farthest distance needs the final centroid, so the members are kept for this second
        // pass.
        for (int32_t i : members)
            r2 = std::max(r2, std::pow(i % W + 0.5 - cx, 2) + std::pow(i / W + 0.5 - cy, 2));
        // The variances come from the running sums as the mean square minus the squared mean; the
        // covariance follows the same pattern.
        dots.push_back(
            {cx, cy, n, sxx / n - cx * cx, syy / n - cy * cy, sxy / n - cx * cy, std::sqrt(r2), edge});
    }
    return dots;
}

// Expected coverage of a flat opaque colour on a shirt for a knockout value.
double ramp(Rgb c, Rgb shirt, double knock) {
    // Knock 0 reaches full coverage at 20 dE. Knock 100 stays at zero up to 25 dE and is full at
    // 95. The knock value is not clamped here, so callers pass one within 0 to 100.
    double e = delta_e76(srgb_to_lab(c.r, c.g, c.b), srgb_to_lab(shirt.r, shirt.g, shirt.b));
    return std::clamp((e - 0.25 * knock) / (0.5 * knock + 20), 0.0, 1.0);
}

// Mid-grey on a white shirt at 300 DPI: T = 300 / 15 = 20 film pixels per line.
TEST(RasterScreen, FlatGreyGivesRoundDotsOnTheRotatedGrid) {
    for (double angle : {22.5, 45.0}) {
        SCOPED_TRACE(angle);
        const int32_t W = 300, H = 300;
        RasterRun run;
        run.settings->run.cm = 2.54;  // 300 px over one inch: 300 DPI, f = 1
        run.settings->run.lpi = 15;
        run.settings->run.angle = angle;
        run.settings->run.knock = 100;
        std::vector<uint8_t> art = flat_image(W, H, 128, 128, 128, 255);
        SeparationResult& r = run.run(art, W, H);
        ASSERT_EQ(r.ok, 1) << r.error;
        ASSERT_EQ(r.film_width, W);
        const Plate& p = r.plates.data[0];
        // Grey 128 lies about 46 dE from white, so C is about (46.4 - 25) / 70 = 0.31. The bounds
        // that follow keep the dots large enough to measure on a pixel grid and small enough to
        // stay separate: with 20-pixel cells, the radius is about 6 pixels.
        double C = ramp({128, 128, 128}, {255, 255, 255}, 100);
        ASSERT_GT(C, 0.2);
        ASSERT_LT(C, 0.45);
        const double T = 20, th = angle * M_PI / 180;

        std::vector<Dot> dots = find_dots(p, W, H);
        int inner = 0;
        for (const Dot& d : dots) {
            if (d.touches_edge) continue;
            ++inner;
            // Centred in its screen cell: u and v at half a line.
            double u = (d.cx * std::cos(th) + d.cy * std::sin(th)) / T;
            // v is the coordinate across u, turned by the same angle. A fraction of 0.5 means the
            // centroid sits in the middle of its cell; the tolerance of 0.03 is 0.6 film pixels.
            double v = (d.cy * std::cos(th) - d.cx * std::sin(th)) / T;
            EXPECT_NEAR(u - std::floor(u), 0.5, 0.03);
            EXPECT_NEAR(v - std::floor(v), 0.5, 0.03);
            // Round: the area is C cells, the moments are isotropic (no
            // ellipse) and the dot fills its enclosing circle (a square
            // would fill 2 / pi of it).
            EXPECT_NEAR(d.area / (T * T), C, 0.03);
            // l1 and l2 are the eigenvalues of the moment matrix, that is, the variances along the
            // dot's longest and shortest axes. A circle gives a ratio of 1 whatever the screen
            // angle.
            double tr = d.sxx + d.syy, det = d.sxx * d.syy - d.sxy * d.sxy;
            double l1 = tr / 2 + std::sqrt(tr * tr / 4 - det), l2 = tr / 2 - std::sqrt(tr * tr / 4 - det);
            EXPECT_LT(l1 / l2, 1.2);
            // r_max reaches a pixel's centre, so half a pixel is added to approximate the dot's
            // outer edge.
            EXPECT_GT(d.area / (M_PI * (d.r_max + 0.5) * (d.r_max + 0.5)), 0.8);
        }
        // There are about 225 cells; the lower bound leaves room for the dots dropped at the
        // border.
        EXPECT_GT(inner, 150);  // about (300 / 20)^2 cells

        // Period measured without the formula: the nearest neighbour of a dot
        // lies T away along the screen angle (modulo 90 degrees).
        int measured = 0;
        for (const Dot& d : dots) {
            if (d.touches_edge) continue;
            double best = 1e9, bx = 0, by = 0;
            for (const Dot& e : dots) {
                if (&e == &d || e.touches_edge) continue;
                double dx = e.cx - d.cx, dy = e.cy - d.cy, dd = std::hypot(dx, dy);
                if (dd < best) best = dd, bx = dx, by = dy;
            }
            if (best > 1e8) continue;
            ++measured;
            EXPECT_NEAR(best, T, 0.3);
            // A square grid has neighbours in four directions at right angles, so the direction is
            // reduced to 0 to 90 degrees. Adding 360 first keeps fmod's result from going
            // negative. The check below takes the shorter way round, so 89.5 and 0.5 would count
            // as 1 degree apart.
            double a = std::fmod(std::atan2(by, bx) * 180 / M_PI + 360, 90.0);
            EXPECT_LT(
                std::min(std::fabs(a - std::fmod(angle, 90.0)), 90 - std::fabs(a - std::fmod(angle, 90.0))),
                1.5);
        }
        EXPECT_GT(measured, 150);
        // This share includes the cut dots at the border, so it checks total ink independently of
        // the component search.
        EXPECT_NEAR(dot_share(p), C, 0.02);
    }
}

TEST(RasterScreen, HalfCoverageDotsFillHalfTheCell) {
    // A grey on white whose coverage under knock 0 is near 0.5.
    RasterRun run;
    run.settings->run.cm = 2.54, run.settings->run.lpi = 15, run.settings->run.knock = 0;
    // At knock 0 coverage is dE / 20, so the search darkens white until the grey is 10 dE away. It
    // stops at the first value at or just above 0.5, around the point where separate dots give way
    // to holes. The test on g keeps the unsigned byte from wrapping below zero.
    uint8_t g = 255;
    while (g > 0 && ramp({g, g, g}, {255, 255, 255}, 0) < 0.5) --g;
    std::vector<uint8_t> art = flat_image(300, 300, g, g, g, 255);
    SeparationResult& r = run.run(art, 300, 300);
    ASSERT_EQ(r.ok, 1);
    EXPECT_NEAR(dot_share(r.plates.data[0]), ramp({g, g, g}, {255, 255, 255}, 0), 0.02);
}

// bg is the setting passed to the run; shirt is the colour that setting should resolve to, white
// for 0 and black for 1. It feeds the expected ramp and is checked against the palette.
struct RampCase {
    Rgb colour, shirt;
    int32_t bg;
    double knock;
};

TEST(RasterCoverage, FollowsTheDeltaERampAndTheKnockout) {
    const RampCase cases[] = {
        {{255, 255, 255}, {255, 255, 255}, 0, 0},   // the shirt itself: nothing
        {{200, 200, 200}, {255, 255, 255}, 0, 0},   // near 20 dE: full at knock 0
        {{200, 200, 200}, {255, 255, 255}, 0, 50},  // partial
        {{150, 90, 60}, {255, 255, 255}, 0, 100},   // partial at knock 100
        {{60, 60, 60}, {0, 0, 0}, 1, 100},          // black shirt
        {{30, 30, 30}, {0, 0, 0}, 1, 100},          // within 25 dE at knock 100: nothing
        {{60, 60, 60}, {0, 0, 0}, 1, 250},          // knock above 100 counts as 100
        {{200, 200, 200}, {255, 255, 255}, 0, -5},  // below 0 counts as 0
    };
    for (const RampCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.colour.r << "," << c.colour.g << "," << c.colour.b << " knock " << c.knock);
        RasterRun run;
        // 200 pixels over 200/300 inch is 300 DPI, so nothing is enlarged and a screen cell is 300
        // / 20 = 15 film pixels wide.
        run.settings->run.cm = 2.54 * 200 / 300, run.settings->run.lpi = 20;
        run.settings->run.bg = c.bg, run.settings->run.knock = c.knock;
        std::vector<uint8_t> art = flat_image(200, 200, c.colour.r, c.colour.g, c.colour.b, 255);
        SeparationResult& r = run.run(art, 200, 200);
        ASSERT_EQ(r.ok, 1);
        // Clamping happens here because ramp does not do it: knock 250 must print like 100, and -5
        // like 0.
        double want = ramp(c.colour, c.shirt, std::clamp(c.knock, 0.0, 100.0));
        // The screen goes blank below 0.06 and solid above 0.94, so those ranges are compared
        // exactly. Grey 200 is about 19.4 dE from white: knock 0 gives 0.97 and a solid plate,
        // knock 50 gives (19.4 - 12.5) / 45 = 0.15 and dots.
        double share = dot_share(r.plates.data[0]);
        if (want < 0.06)
            EXPECT_EQ(share, 0);
        else if (want > 0.94)
            EXPECT_EQ(share, 1);
        else
            EXPECT_NEAR(share, want, 0.02);
        EXPECT_EQ(r.analysis.palette.len, 1);
        EXPECT_EQ(r.analysis.palette.data[0].r, c.shirt.r);
    }
}

TEST(RasterCoverage, AlphaBelowHalfPrintsNothingAndPrintedColourIsTheArtwork) {
    RasterRun run;
    run.settings->run.cm = 2.54, run.settings->run.bg = 0;
    // Alpha 127 is just under the cutoff of 128, so this strong red must print nothing even though
    // its colour is far from the white shirt.
    std::vector<uint8_t> art = flat_image(300, 300, 200, 20, 30, 127);
    SeparationResult& r = run.run(art, 300, 300);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(dot_share(r.plates.data[0]), 0);
    // At 300 DPI there is no enlargement warning, which puts the coverage warning at index 0.
    EXPECT_STREQ(r.warning_text[0], "Ink coverage 0% of the print area: the rest is the shirt.");

    art = flat_image(300, 300, 200, 20, 30, 255);
    SeparationResult& r2 = run.run(art, 300, 300);
    const Plate& p = r2.plates.data[0];
    EXPECT_EQ(dot_share(p), 1);
    // The plate is solid, so any sampled pixel must carry the artwork's colour. The stride of 997
    // spreads the samples over different columns.
    for (int32_t i = 0; i < p.coverage.len; i += 997)
        EXPECT_TRUE(p.rgb.data[3 * i] == 200 && p.rgb.data[3 * i + 1] == 20 && p.rgb.data[3 * i + 2] == 30);
}

TEST(RasterShirt, AutomaticShirtOnTransparentArtBecomesBlack) {
    // 10 % of the artwork transparent (a band at the bottom), the rest light grey.
    std::vector<uint8_t> art = flat_image(200, 200, 230, 230, 230, 255);
    for (size_t i = size_t(200) * 180 * 4; i < art.size(); i += 4) art[i + 3] = 0;
    RasterRun run;
    run.settings->run.bg = 2;
    SeparationResult& r = run.run(art, 200, 200);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(run.settings->run.bg, 2);  // the settings are only read
    ASSERT_EQ(r.analysis.palette.len, 1);
    EXPECT_EQ(r.analysis.palette.data[0].r, 0);
    EXPECT_EQ(r.analysis.palette.data[0].g, 0);
    EXPECT_EQ(r.analysis.palette.data[0].b, 0);

    // Fully opaque: the automatic shirt is the dominant colour; bg stays 2.
    art = flat_image(200, 200, 230, 230, 230, 255);
    run.settings->run.bg = 2;
    SeparationResult& r2 = run.run(art, 200, 200);
    EXPECT_EQ(run.settings->run.bg, 2);
    EXPECT_EQ(r2.analysis.palette.data[0].r, 230);
    EXPECT_EQ(dot_share(r2.plates.data[0]), 0);  // all of it is shirt
}

struct UpscaleCase {
    int32_t width;  // at 2.54 cm the width in pixels is the DPI
    int32_t f;
};

TEST(RasterResolution, EnlargementFactorForLowResolutionArt) {
    const UpscaleCase cases[] = {{300, 1}, {100, 3}, {60, 4}, {290, 1}, {289, 2}, {20, 4}};
    for (const UpscaleCase& c : cases) {
        SCOPED_TRACE(c.width);
        RasterRun run;
        run.settings->run.cm = 2.54;
        std::vector<uint8_t> art = flat_image(c.width, 50, 0, 0, 0, 255);
        SeparationResult& r = run.run(art, c.width, 50);
        ASSERT_EQ(r.ok, 1);
        EXPECT_EQ(r.scale, c.f);
        EXPECT_EQ(r.film_width, c.f * c.width);
        EXPECT_EQ(r.film_height, c.f * 50);
        EXPECT_DOUBLE_EQ(r.image_dpi, c.width);
        EXPECT_DOUBLE_EQ(r.film_dpi, double(c.width) * c.f);
        const Plate& p = r.plates.data[0];
        EXPECT_EQ(p.coverage.len, r.film_width * r.film_height);
        EXPECT_EQ(p.rgb.len, 3 * r.film_width * r.film_height);
        ASSERT_EQ(r.warning_count, c.f > 1 ? 2 : 1);
        if (c.f > 1) {
            EXPECT_EQ(std::string(r.warning_text[0]),
                      "Low-resolution image enlarged " + std::to_string(c.f) + "x to print at 300 DPI.");
        }
    }
    // Without auto_upscale the film is the artwork's size.
    RasterRun run;
    run.settings->run.cm = 2.54, run.settings->run.auto_upscale = 0;
    std::vector<uint8_t> art = flat_image(60, 50, 0, 0, 0, 255);
    EXPECT_EQ(run.run(art, 60, 50).scale, 1);
}

TEST(RasterRun, PlateNameWarningsAndProgressInOrder) {
    struct NameCase {
        double lpi;
        const char* name;
    } names[] = {
        {45, "Raster 45 LPI"}, {22.5, "Raster 23 LPI"}, {22.4, "Raster 22 LPI"}, {0.4, "Raster 0 LPI"}};
    for (const NameCase& c : names) {
        RasterRun run;
        // 150 DPI: f = 2, and a film of 800 pixels holds a cell of 0.4 LPI.
        run.settings->run.lpi = c.lpi, run.settings->run.cm = 2.54 * 400 / 150;
        std::vector<uint8_t> art = flat_image(400, 80, 0, 0, 0, 255);
        SeparationResult& r = run.run(art, 400, 80);
        ASSERT_EQ(r.ok, 1);
        ASSERT_EQ(r.plates.len, 1);
        const Plate& p = r.plates.data[0];
        EXPECT_STREQ(p.name, c.name);
        EXPECT_EQ(p.k, -3);
        EXPECT_EQ(p.r, 200);
        EXPECT_EQ(p.g, 200);
        EXPECT_EQ(p.b, 200);
        EXPECT_EQ(r.error[0], 0);
        ASSERT_EQ(r.warning_count, 2);
        ASSERT_EQ(r.warning_list.len, 2);
        EXPECT_STREQ(r.warning_list.data[0], "Low-resolution image enlarged 2x to print at 300 DPI.");
        EXPECT_STREQ(r.warning_list.data[1], "Ink coverage 100% of the print area: the rest is the shirt.");
        const std::vector<std::pair<double, std::string>> want = {
            {0.05, "making raster"}, {0.4, "making raster"}, {1.0, "done"}};
        EXPECT_EQ(run.progress.reports, want);
    }
}

TEST(RasterRun, WorksWithoutProgressCallback) {
    RasterRun run;
    run.settings->run.cm = 2.54 * 64 / 300;  // 300 DPI
    std::vector<uint8_t> art = flat_image(64, 64, 10, 10, 10, 255);
    EXPECT_EQ(run.run(art, 64, 64, false).ok, 1);
}

// Describes one input that must be refused. w and h are the dimensions claimed to the run and need
// not match the size of the pixel buffer behind them.
struct ErrorCase {
    const char* label;
    double lpi, cm;
    int32_t w, h;
    bool transparent, null_pixels;
    const char* error;  // null: any text naming the film size
    int reports;        // progress reports made before the failure
};

TEST(RasterRun, BadInputFailsCleanly) {
    const char* kSettings = "LPI and print width must be greater than 0.";
    const char* kEmpty = "The source layer is empty or hidden.";
    // The separation pipeline's texts for a screen the film cannot hold.
    const char* kCell =
        "LPI is too high for this print size: a halftone cell would be smaller than a film pixel.";
    const char* kNoCell =
        "Print width is too small for this LPI: the film would hold less than one halftone cell.";
    const char* kUnderMm = "Print width is too small: the print would be less than a millimetre long.";
    const ErrorCase cases[] = {
        {"lpi0", 0, 30, 10, 10, false, false, kSettings, 0},
        {"lpi_neg", -5, 30, 10, 10, false, false, kSettings, 0},
        {"cm0", 45, 0, 10, 10, false, false, kSettings, 0},
        {"cm_nan", 45, NAN, 10, 10, false, false, kSettings, 0},
        {"lpi_inf", INFINITY, 30, 10, 10, false, false, kSettings, 0},
        {"cm_denormal", 45, 4.9e-324, 10, 10, false, false, kSettings, 0},
        {"zero_size_bad_lpi", 0, 30, 0, 0, false, false, kSettings, 0},
        {"zero_size", 45, 30, 0, 0, false, false, kEmpty, 0},
        {"zero_width", 45, 30, 0, 10, false, false, kEmpty, 0},
        {"negative", 45, 30, -4, 10, false, false, kEmpty, 0},
        {"transparent", 45, 30, 40, 40, true, false, kEmpty, 0},
        {"null_pixels", 45, 30, 40, 40, false, true, kEmpty, 0},
        {"film_too_large", 45, 30, 30000, 30000, false, false, nullptr, 0},
        {"film_just_above_limit", 45, 100, 20000, 20001, false, false, nullptr, 0},  // f = 1
        {"film_too_large_f4", 45, 1000, 14000, 14000, false, false, nullptr, 0},
        {"overflowing_dims", 45, 1e9, INT32_MAX, INT32_MAX, false, false, nullptr, 0},
        {"lpi_1e300", 1e300, 30, 40, 40, false, false, kCell, 0},
        {"cm_1e300_film_dpi_0", 45, 1e300, 40, 40, false, false, kCell, 0},
        {"lpi999_at_152dpi", 999, 2.54 * 40 / 152, 40, 40, false, false, kCell, 0},  // f = 2: 0.3 px a cell
        {"cm_1e-300", 45, 1e-300, 40, 40, false, false, kNoCell, 0},
        {"lpi_1e-300", 1e-300, 30, 40, 40, false, false, kNoCell, 0},
        {"print_of_half_a_mm", 1000, 0.05, 40, 40, false, false, kUnderMm, 0},  // a cell is 2 film pixels
    };
    std::vector<uint8_t> small = flat_image(40, 40, 50, 50, 50, 255);
    std::vector<uint8_t> clear = flat_image(40, 40, 50, 50, 50, 0);
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        RasterRun run;
        run.settings->run.lpi = c.lpi, run.settings->run.cm = c.cm;
        // The huge cases are refused before any pixel is read.
        const uint8_t* px = c.null_pixels ? nullptr : (c.transparent ? clear.data() : small.data());
        SeparationResult& r = run.run(px, c.w, c.h);
        EXPECT_EQ(r.ok, 0);
        if (c.error)
            EXPECT_STREQ(r.error, c.error);
        else
            EXPECT_NE(std::string(r.error).find("too large"), std::string::npos) << r.error;
        EXPECT_LT(std::strlen(r.error), 200u);
        EXPECT_EQ(r.plates.len, 0);
        EXPECT_EQ(r.warning_count, 0);
        EXPECT_EQ(int(run.progress.reports.size()), c.reports);
    }
}

}  // namespace
