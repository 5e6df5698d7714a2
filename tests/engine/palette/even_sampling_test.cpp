// The palette stages sample large artworks on an even lattice: no image
// size may line the samples up in a few columns and lose a colour.
#include "engine/core/even_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/core/run_record.h"
#include "engine/palette/palette_stage.h"
#include "tests/engine/palette/palette_fixtures.h"
#include "tests/sanitizers.h"

using namespace fixtures;

namespace {

struct LatticeCase {
    int32_t w, h;
    int64_t step;
};

// Sizes whose width is a multiple of the step (where a raster-order stride
// visits a few columns only), their odd neighbours, strips and small images.
const LatticeCase kLatticeCases[] = {
    {3000, 3000, 300}, {3001, 3000, 300}, {6000, 6000, 1200}, {6000, 4000, 800},
    {2400, 1200, 96},  {20000, 2, 1333},  {2, 20000, 1333},   {200000, 20, 133},
    {1, 1, 5},         {7, 3, 1},         {300, 300, 300000}, {640, 480, 2},
};

// Every point lies inside the image, no pixel is visited twice, the count is
// what the step asks for, and the visited columns (and rows) are spread
// evenly over the whole width (and height).
TEST(SampleLattice, SpreadsTheStepsPointsEvenlyOverBothAxes) {
    for (const LatticeCase& c : kLatticeCases) {
        const SampleLattice g = sample_lattice(c.w, c.h, c.step);
        const int64_t n = int64_t(c.w) * c.h, want = c.step <= 1 ? n : (n + c.step - 1) / c.step;
        const std::string name =
            std::to_string(c.w) + "x" + std::to_string(c.h) + " step " + std::to_string(c.step);
        EXPECT_GE(lattice_count(g), std::min(n, want)) << name;
        EXPECT_LT(lattice_count(g), want + g.rows) << name;
        std::vector<uint8_t> seen(static_cast<size_t>(n)), col(static_cast<size_t>(c.w)),
            row(static_cast<size_t>(c.h));
        int64_t visited = 0, last = -1;
        bool ordered = true, distinct = true;
        for_each_lattice_pixel(g, [&](int64_t p) {
            ASSERT_GE(p, 0) << name;
            ASSERT_LT(p, n) << name;
            ordered = ordered && p > last;
            distinct = distinct && !seen[size_t(p)];
            seen[size_t(p)] = col[size_t(p % c.w)] = row[size_t(p / c.w)] = 1;
            last = p;
            ++visited;
        });
        EXPECT_TRUE(ordered) << name;
        EXPECT_TRUE(distinct) << name;
        EXPECT_EQ(visited, lattice_count(g)) << name;
        for (const std::vector<uint8_t>* axis : {&col, &row}) {
            std::vector<int64_t> at;
            for (size_t i = 0; i < axis->size(); ++i)
                if ((*axis)[i]) at.push_back(int64_t(i));
            ASSERT_FALSE(at.empty()) << name;
            // Points one share of the axis apart, each in the middle of its share.
            const double share = double(axis->size()) / double(at.size());
            for (size_t i = 1; i < at.size(); ++i) {
                EXPECT_GE(at[i] - at[i - 1], std::floor(share)) << name;
                EXPECT_LE(at[i] - at[i - 1], std::ceil(share)) << name;
            }
            EXPECT_LE(at.front(), share / 2 + 1) << name;
            EXPECT_LE(double(axis->size()) - 1 - double(at.back()), share / 2 + 1) << name;
        }
    }
}

// A step of 1 visits every pixel in raster order: small images are sampled
// exactly as before.
TEST(SampleLattice, StepOneVisitsEveryPixelInOrder) {
    for (int64_t step : {int64_t{0}, int64_t{1}}) {
        const SampleLattice g = sample_lattice(37, 11, step);
        int64_t next = 0;
        for_each_lattice_pixel(g, [&](int64_t p) { EXPECT_EQ(p, next++); });
        EXPECT_EQ(next, 37 * 11);
    }
    EXPECT_EQ(lattice_count(sample_lattice(0, 10, 3)), 0);
    EXPECT_EQ(lattice_count(sample_lattice(10, -1, 3)), 0);
}

// One disc of the art: its colour, centre (as shares of the width and the
// height) and radius in pixels.
struct Patch {
    Rgb colour;
    double cx, cy, r;
};

// White art with a large red disc and a blue bar, and smaller discs of
// purple, green, yellow, orange and cyan, each covering 0.5 % of the area.
// Each small disc is centred midway between two columns that a raster-order
// stride of N div 30000 pixels visits when the width is a multiple of it,
// the layout that such a stride misses.
Image disc_scene(int32_t w, int32_t h) {
    Image img(w, h, Rgb{255, 255, 255}, 255);
    const double small = std::sqrt(0.005 * w * h / M_PI);
    const int64_t step = std::max<int64_t>(1, int64_t(w) * h / 30000);
    const Patch patches[] = {
        {{220, 30, 30}, 0.3, 0.35, 0.2 * std::min(w, h)},
        {{130, 40, 170}, 0.73, 0.17, small},
        {{40, 170, 60}, 0.81, 0.43, small},
        {{240, 220, 30}, 0.62, 0.62, small},
        {{245, 140, 20}, 0.12, 0.83, small},
        {{30, 200, 220}, 0.52, 0.9, small},
    };
    for (const Patch& p : patches) {
        const double cx = p.r == small ? std::floor(p.cx * w / step) * step + step / 2.0 : p.cx * w;
        const double cy = p.cy * h;
        for (int32_t y = std::max(0, int32_t(cy - p.r)); y < std::min(h, int32_t(cy + p.r) + 1); ++y)
            for (int32_t x = std::max(0, int32_t(cx - p.r)); x < std::min(w, int32_t(cx + p.r) + 1); ++x) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                if (dx * dx + dy * dy <= p.r * p.r) img.set(x, y, p.colour);
            }
    }
    img.fill(w / 10, h * 3 / 4, w * 9 / 20, h * 4 / 5, Rgb{30, 50, 200});
    return img;
}

struct SizeCase {
    int32_t w, h;
};

// Sizes the palette stage sees: round ones (the width a multiple of the
// sampling steps) and odd neighbours; 6000 x 6000 and 4800 x 2400 are
// 3000 x 3000 and 2400 x 1200 art enlarged twice for a 30 cm print.
const SizeCase kSizes[] = {
    {2000, 2000}, {2001, 2000}, {2400, 1200}, {2401, 1199}, {3000, 3000}, {3001, 3000}, {4000, 3000},
    {4001, 2999}, {4800, 2400}, {6000, 4000}, {6001, 4000}, {6000, 6000}, {5999, 6000},
};

// Every colour that covers 0.5 % of the art keeps a printed ink of its own,
// at the automatic and at a fixed ink count.
TEST(EvenSampling, EveryColourOfHalfAPercentKeepsAnInkAtAnySize) {
    SKIP_UNDER_TSAN();
    const Rgb colours[] = {{220, 30, 30},  {30, 50, 200},  {130, 40, 170}, {40, 170, 60},
                           {240, 220, 30}, {245, 140, 20}, {30, 200, 220}};
    for (const SizeCase& c : kSizes) {
        const Image img = disc_scene(c.w, c.h);
        for (int32_t eff : {2, 1}) {
            Settings s;
            init_host_run_settings(&s->run);
            s->run.bg = 0;
            s->run.eff = eff;
            s->run.lib = 0;
            s->print_area_mask = 0;  // not what is tested, and a full-size pass
            RunRecord rec = start_run_record(s->run, c.w / (s->run.cm / 2.54));
            PaletteAnalysis a{};
            analyze_palette(s.s, &rec, img.data(), img.w, img.h, &a);
            free_run_record(&rec);
            // The printed inks: the palette entries of the plate list.
            Palette printed{};
            grow_push(printed, a.palette.data[0]);
            for (int32_t i = 0; i < a.ink_list.len; ++i)
                grow_push(printed, a.palette.data[a.ink_list.data[i]]);
            double worst = 0;
            for (const Rgb& col : colours) worst = std::max(worst, nearest_ink_delta(printed, col));
            EXPECT_LT(worst, 5.0) << c.w << "x" << c.h << " eff " << eff << ": " << a.ink_list.len << " inks";
            std::printf("[ sizes    ] %dx%d eff %d: %d inks, worst dE %.2f\n", c.w, c.h, eff, a.ink_list.len,
                        worst);
            grow_free(printed);
            free_palette_analysis(&a);
        }
    }
}

}  // namespace
