#include "engine/palette/pixel_classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/core/parallel.h"
#include "palette_fixtures.h"

namespace {

using fixtures::Image;
using fixtures::OwnedPalette;
using fixtures::params_of;
using fixtures::Settings;

struct Classifier {
    PixelClassifier c{};
    ~Classifier() { classifier_release(&c); }
};

std::vector<float> copy(const float* w, int n) { return std::vector<float>(w, w + n); }

// Black left half, white right half, on a white shirt.
TEST(PixelClassifier, HardEdgeIsSolvedTapByTapFlatAreaOnTheMean) {
    Settings e;
    Image img(8, 8, {255, 255, 255});
    img.fill(0, 0, 4, 8, {0, 0, 0});
    OwnedPalette pal({{255, 255, 255}, {20, 20, 22}, {128, 128, 126}});
    const SolverParams p = params_of(e.s);
    Classifier nine, one;
    classifier_init(&nine.c, e.s, img.data(), img.w, img.h, pal.p, 1.0, p);
    classifier_init(&one.c, e.s, img.data(), img.w, img.h, pal.p, 0.0, p);
    ASSERT_EQ(nine.c.tap_count, 9);
    ASSERT_EQ(one.c.tap_count, 1);

    // At (4, 4) the taps read columns 3, 4, 5: a black column and two white.
    std::vector<float> edge = copy(classify_pixel(&nine.c, 4.0, 4.0), 3);
    std::vector<float> sum(3, 0.0f);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const float* w = classify_pixel(&one.c, 4.0 + dx, 4.0 + dy);
            for (int k = 0; k < 3; ++k) sum[k] += w[k];
        }
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(edge[k], sum[k] / 9.0f, 1e-6);
    EXPECT_GT(edge[1], 0.25f);  // a third of the taps are black

    // Per-tap solving off: the mean (a grey) is solved once, and it differs.
    e->per_tap_solve = 0;
    std::vector<float> mean = copy(classify_pixel(&nine.c, 4.0, 4.0), 3);
    EXPECT_GT(std::fabs(mean[2] - edge[2]), 0.1f);
    e->per_tap_solve = 1;

    // A flat area is the one-tap answer.
    std::vector<float> flat = copy(classify_pixel(&nine.c, 1.5, 3.0), 3);
    const float* w = classify_pixel(&one.c, 1.5, 3.0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(flat[k], w[k]);
}

TEST(PixelClassifier, LightShirtMovesShirtShareOfDarkColoursIntoInks) {
    Settings e;
    // Colours of L* about 30 and about 70 (neutral greys), each a mix of
    // shirt and black ink under the plain solve.
    const Rgb dark = {71, 71, 71}, light = {171, 171, 171};
    for (int shirt_light = 0; shirt_light <= 1; ++shirt_light) {
        const Rgb shirt = shirt_light ? Rgb{255, 255, 255} : Rgb{15, 15, 15};
        const Rgb ink = shirt_light ? Rgb{20, 20, 22} : Rgb{245, 245, 240};
        OwnedPalette pal({shirt, ink});
        for (Rgb c : {dark, light}) {
            Image img(3, 3, c);
            Classifier k;
            classifier_init(&k.c, e.s, img.data(), 3, 3, pal.p, 1.0, params_of(e.s));
            EXPECT_EQ(k.c.light_substrate, shirt_light);
            std::vector<float> w = copy(classify_pixel(&k.c, 1, 1), 2);
            const float* raw = solve_ink_weights(&k.c.solver, c.r, c.g, c.b);
            ASSERT_GT(raw[0], 0.05f);
            EXPECT_NEAR(w[0] + w[1], 1.0f, 1e-6);
            if (shirt_light && c.r == dark.r) {
                EXPECT_EQ(w[0], 0.0f);
            } else {
                EXPECT_EQ(w[0], raw[0]);
            }
        }
    }
    // A pixel on bare shirt alone (no sweeps, the shirt the nearest entry):
    // the nearest ink by CIE76 takes the moved share.
    OwnedPalette pal({{200, 200, 200}, {250, 250, 0}, {255, 0, 255}});
    Image img(1, 1, {80, 80, 80});  // L* about 34
    SolverParams p = params_of(e.s);
    p.max_iterations = 0;
    Classifier k;
    classifier_init(&k.c, e.s, img.data(), 1, 1, pal.p, 0.0, p);
    ASSERT_EQ(solve_ink_weights(&k.c.solver, 80, 80, 80)[0], 1.0f);
    std::vector<float> w = copy(classify_pixel(&k.c, 0, 0), 3);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1], 1.0f);  // yellow lies nearer in Lab than magenta
    EXPECT_EQ(w[2], 0.0f);
    e->light_substrate_test = 0;
    classifier_init(&k.c, e.s, img.data(), 1, 1, pal.p, 0.0, p);
    EXPECT_EQ(k.c.light_substrate, 0);
    EXPECT_EQ(classify_pixel(&k.c, 0, 0)[0], 1.0f);
}

struct LimitCase {
    const char* what;
    std::vector<float> in;  // weights of the listed slots 1..n
    std::vector<float> out;
    double total;
};

TEST(PixelClassifier, LimitInksPerPixel) {
    Settings e;
    const LimitCase cases[] = {
        {"four inks, limit three", {0.4f, 0.3f, 0.2f, 0.1f}, {0.4f / 0.9f, 0.3f / 0.9f, 0.2f / 0.9f, 0}, 1.0},
        {"three inks fit", {0.5f, 0.3f, 0.2f}, {0.5f, 0.3f, 0.2f}, 1.0},
        {"tie goes to list order", {0.25f, 0.25f, 0.25f, 0.25f}, {1 / 3.f, 1 / 3.f, 1 / 3.f, 0}, 1.0},
        {"small weight dropped, total kept", {0.5f, 0.02f}, {0.52f * 0.5f / 0.5f, 0}, 0.52},
        {"total 0.05 after drop: no ink", {0.05f}, {0}, 0.0},
        {"all tiny: no ink", {0.03f, 0.03f}, {0, 0}, 0.0},
    };
    const int32_t list[] = {1, 2, 3, 4};
    for (const LimitCase& c : cases) {
        std::vector<float> w(5, 0.0f);
        w[0] = 0.77f;  // slot 0 is not listed and never touched
        for (size_t i = 0; i < c.in.size(); ++i) w[i + 1] = c.in[i];
        const double total = limit_inks_per_pixel(e.s, w.data(), list, static_cast<int32_t>(c.in.size()));
        EXPECT_NEAR(total, c.total, 1e-6) << c.what;
        EXPECT_EQ(w[0], 0.77f) << c.what;
        for (size_t i = 0; i < c.out.size(); ++i) EXPECT_NEAR(w[i + 1], c.out[i], 1e-5) << c.what;
    }
    // Without rescaling the dropped weight is lost.
    e->rescale_kept_weights = 0;
    std::vector<float> w = {0, 0.5f, 0.02f};
    EXPECT_NEAR(limit_inks_per_pixel(e.s, w.data(), list, 2), 0.5, 1e-6);
    // An empty list changes nothing.
    w = {0.3f, 0.7f};
    EXPECT_EQ(limit_inks_per_pixel(e.s, w.data(), list, 0), 0.0);
    EXPECT_EQ(w[1], 0.7f);
}

TEST(PixelClassifier, ContrastCompletionFillsNearlyFullContrastingMixes) {
    Settings e;
    GrowArray<double> L{};
    grow_push(L, 95.0);  // light shirt
    grow_push(L, 20.0);  // dark ink: contrast 75
    grow_push(L, 85.0);  // light ink: contrast 10
    const int32_t dark[] = {1}, light[] = {2};
    // Dark ink at 0.95 (above the 0.92 ramp end): completed to full.
    std::vector<float> w = {0.05f, 0.95f, 0};
    EXPECT_NEAR(limit_inks_per_pixel(e.s, &L, w.data(), dark, 1), 1.0, 1e-6);
    EXPECT_NEAR(w[1], 1.0f, 1e-6);
    // At 0.85 the total ramp gives b = smoothstep(0.5) = 0.5: halfway there.
    w = {0.15f, 0.85f, 0};
    EXPECT_NEAR(limit_inks_per_pixel(e.s, &L, w.data(), dark, 1), 0.85 + 0.5 * 0.15, 1e-5);
    // Below 0.78, or without contrast, nothing happens.
    w = {0.3f, 0.7f, 0};
    EXPECT_NEAR(limit_inks_per_pixel(e.s, &L, w.data(), dark, 1), 0.7, 1e-6);
    w = {0.05f, 0, 0.95f};
    EXPECT_NEAR(limit_inks_per_pixel(e.s, &L, w.data(), light, 1), 0.95, 1e-6);
    // Lightness not known yet (no list, or an empty one): no completion.
    const GrowArray<double> none{};
    for (const GrowArray<double>* unknown : {static_cast<const GrowArray<double>*>(nullptr), &none}) {
        w = {0.05f, 0.95f, 0};
        EXPECT_NEAR(limit_inks_per_pixel(e.s, unknown, w.data(), dark, 1), 0.95, 1e-6);
    }
    w = {0.05f, 0.95f, 0};
    EXPECT_NEAR(limit_inks_per_pixel(e.s, w.data(), dark, 1), 0.95, 1e-6);
    grow_free(L);
}

// Plain reference: the grid mean of classify_pixel on one classifier.
std::vector<double> reference_coverage(PixelClassifier* c, int w, int h, int step) {
    std::vector<double> sum(c->n, 0.0);
    int count = 0;
    for (int y = 0; y < h; y += step)
        for (int x = 0; x < w; x += step) {
            const float* v = classify_pixel(c, x, y);
            for (int k = 0; k < c->n; ++k) sum[k] += v[k];
            ++count;
        }
    for (double& s : sum) s /= count;
    return sum;
}

TEST(PixelClassifier, EstimateCoverageMatchesPlainLoopAtAnyThreadCount) {
    Settings e;
    Image img(90, 70, {255, 255, 255});
    img.fill(10, 10, 50, 40, {200, 30, 40});
    img.fill(40, 30, 85, 65, {30, 90, 180});
    img.fill(0, 55, 30, 70, {20, 20, 22}, 128);
    OwnedPalette pal({{255, 255, 255}, {200, 30, 40}, {30, 90, 180}, {20, 20, 22}});
    Classifier k;
    classifier_init(&k.c, e.s, img.data(), img.w, img.h, pal.p, 1.0, params_of(e.s));
    std::vector<double> ref = reference_coverage(&k.c, img.w, img.h, 7);
    GrowArray<double> one{}, all{}, seven{};
    parallel_set_thread_count(1);
    estimate_coverage(&k.c, img.w, img.h, 4, 0, &one);
    parallel_set_thread_count(0);
    estimate_coverage(&k.c, img.w, img.h, 4, 0, &all);
    estimate_coverage(&k.c, img.w, img.h, 4, 7, &seven);
    ASSERT_EQ(one.len, 4);
    ASSERT_EQ(all.len, 4);
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(one.data[i], ref[i], 1e-12);
        EXPECT_EQ(one.data[i], all.data[i]);
        EXPECT_EQ(one.data[i], seven.data[i]);
        sum += one.data[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_GT(one.data[1], 0.1);
    // The output has exactly n entries, extra ones zero; bad sizes give zeros.
    estimate_coverage(&k.c, img.w, img.h, 6, 7, &one);
    ASSERT_EQ(one.len, 6);
    EXPECT_EQ(one.data[5], 0.0);
    estimate_coverage(&k.c, 0, 0, 4, 7, &one);
    ASSERT_EQ(one.len, 4);
    EXPECT_EQ(one.data[0], 0.0);
    estimate_coverage(&k.c, img.w, img.h, -3, -1, &one);
    EXPECT_EQ(one.len, 0);
    grow_free(one);
    grow_free(all);
    grow_free(seven);
}

// One-tap coverage classifies each distinct pixel once: the same figures as
// classifying every grid point, at 1 and 16 threads, for grids that do and
// do not reach the last row and column.
TEST(PixelClassifier, SharedCoverageMatchesThePlainLoop) {
    Settings e;
    const Image img = fixtures::mixed_artwork(125);
    OwnedPalette pal({{255, 255, 255}, {190, 40, 50}, {30, 70, 160}, {240, 190, 30}, {40, 140, 70}});
    for (double spacing : {0.0, 1.0}) {
        Classifier k;
        classifier_init(&k.c, e.s, img.data(), img.w, img.h, pal.p, spacing, params_of(e.s));
        for (int32_t step : {1, 4, 12}) {
            GrowArray<double> plain{}, shared{};
            fixtures::use_threads(1);
            estimate_coverage_plain(&k.c, img.w, img.h, 5, step, &plain);
            for (int32_t threads : {1, 16}) {
                fixtures::use_threads(threads);
                estimate_coverage(&k.c, img.w, img.h, 5, step, &shared);
                ASSERT_EQ(shared.len, 5);
                for (int32_t i = 0; i < 5; ++i)
                    EXPECT_EQ(shared.data[i], plain.data[i]) << spacing << " " << step << " " << threads;
            }
            fixtures::use_threads(0);
            grow_free(plain);
            grow_free(shared);
        }
    }
}

TEST(PixelClassifier, DegenerateInputs) {
    Settings e;
    const SolverParams p = params_of(e.s);
    Classifier k;
    Palette empty{};
    EXPECT_FALSE(classifier_init(&k.c, e.s, nullptr, 0, 0, empty, 1.0, p));
    EXPECT_NE(classify_pixel(&k.c, 0, 0), nullptr);
    GrowArray<double> cov{};
    estimate_coverage(&k.c, 10, 10, 0, 0, &cov);
    EXPECT_EQ(cov.len, 0);
    // A zero-sized image: every tap is the shirt.
    OwnedPalette pal({{10, 10, 10}, {250, 250, 250}});
    ASSERT_TRUE(classifier_init(&k.c, e.s, nullptr, 0, 0, pal.p, 1.0, p));
    const float* w = classify_pixel(&k.c, 5, 5);
    EXPECT_EQ(w[0], 1.0f);
    estimate_coverage(&k.c, 3, 3, 2, 1, &cov);
    EXPECT_EQ(cov.data[0], 1.0);
    grow_free(cov);
}

}  // namespace
