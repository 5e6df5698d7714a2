/*
 * Checks the report on how closely a separation reproduces its artwork. Its two results, solved
 * and classified, are each summarised by mean, 95th percentile and share of errors above 20. The
 * tests paint an artwork, build a classifier from the same pixels, palette and parameters, and
 * pass it to the report with an ink map and a list of printing inks. The classifier has to be
 * initialised before the first report and released after the last. Summaries and grid spacing are
 * also tested on their own.
 */
#include "engine/palette/error_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/core/parallel.h"
#include "palette_fixtures.h"

namespace {

using fixtures::Image;
using fixtures::OwnedPalette;
using fixtures::params_of;
using fixtures::Settings;

// The caller owns the returned array and has to release it with grow_free.
GrowArray<double> values_of(std::initializer_list<double> v) {
    GrowArray<double> a{};
    for (double x : v) grow_push(a, x);
    return a;
}

TEST(ErrorReport, SummarizeErrors) {
    ErrorSummary s;
    GrowArray<double> one = values_of({7.5});
    // With one value the percentile index is floor(0.95·1) = 0, so mean and percentile are both
    // that value.
    summarize_errors(&s, one);
    EXPECT_EQ(s.mean, 7.5);
    EXPECT_EQ(s.p95, 7.5);
    EXPECT_EQ(s.percent_over_20, 0.0);
    // Twenty values, given out of order: index floor(0.95·20) = 19 is the largest;
    // exactly 20 does not count as above 20.
    GrowArray<double> twenty{};
    // 7 and 20 share no factor, so (i * 7) % 20 visits 0 to 19 once each in mixed order, giving
    // the values 10 to 29.
    for (int i = 0; i < 20; ++i) grow_push(twenty, static_cast<double>((i * 7) % 20 + 10));
    summarize_errors(&s, twenty);
    EXPECT_EQ(s.p95, 29.0);
    EXPECT_DOUBLE_EQ(s.mean, 19.5);
    // Nine of the twenty values lie above 20, and 9 / 20 is 45 percent.
    EXPECT_DOUBLE_EQ(s.percent_over_20, 45.0);  // 21..29
    GrowArray<double> empty{};
    // s still holds the figures of the previous call, so the zeros below must have been written by
    // this one.
    summarize_errors(&s, empty);
    EXPECT_EQ(s.mean, 0.0);
    EXPECT_EQ(s.p95, 0.0);
    // The 95th percentile is the element a full ascending sort puts there,
    // with ties and values that differ only as doubles.
    for (int32_t n : {2, 19, 20, 21, 137, 1000}) {
        GrowArray<double> v{};
        // The base value repeats after 97 steps, which gives ties in the longer arrays, and every
        // fifth element is raised by 1e-12 to make near-ties as well.
        for (int32_t i = 0; i < n; ++i) grow_push(v, (i * 7919 % 97) / 3.0 + (i % 5 == 0 ? 1e-12 : 0.0));
        std::vector<float> sorted(v.data, v.data + n);
        std::stable_sort(sorted.begin(), sorted.end());
        summarize_errors(&s, v);
        EXPECT_EQ(s.p95, sorted[static_cast<size_t>(0.95 * n)]) << n;
        grow_free(v);
    }
    grow_free(one);
    grow_free(twenty);
}

TEST(ErrorReport, GridStep) {
    // The expected steps fit the longer side divided by 350 with a floor of 6: 7000 gives 20, 7175
    // gives 20.5, and 100 would give less than 1. Width and height are each the longer side once.
    EXPECT_EQ(error_grid_step(100, 100), 6);
    EXPECT_EQ(error_grid_step(7000, 50), 20);
    EXPECT_EQ(error_grid_step(50, 7175), 21);  // 20.5 rounds up
    EXPECT_EQ(error_grid_step(0, 0), 6);
}

// Red dots on every sixth row and column of a white 100 × 100 artwork: a
// step-6 grid (17 × 17 points) sees only red.
TEST(ErrorReport, ShirtOnlyPaletteMeasuresTheBareShirt) {
    Settings e;
    Image img(100, 100, {255, 255, 255});
    for (int y = 0; y < 100; y += 6)
        for (int x = 0; x < 100; x += 6) img.set(x, y, {200, 30, 40});
    OwnedPalette pal({{255, 255, 255}});
    PixelClassifier k{};
    classifier_init(&k, e.s, img.data(), img.w, img.h, pal.p, 1.0, params_of(e.s));
    ReconstructionStats st;
    // A palette of only the shirt has nothing to map or print, so map and ink list may both be
    // null.
    separation_error_report(&st, e.s, img.data(), img.w, img.h, pal.p, nullptr, &k, params_of(e.s), nullptr,
                            0);
    // The sampled points are all red and can only be shown as white, so this one distance is the
    // expected mean of both results.
    const double red_to_white = delta_e76(srgb_to_lab(200, 30, 40), srgb_to_lab(255, 255, 255));
    EXPECT_NEAR(st.classified.mean, red_to_white, 1e-9);
    EXPECT_NEAR(st.solved.mean, red_to_white, 1e-9);
    EXPECT_EQ(st.classified.percent_over_20, 100.0);
    classifier_release(&k);
}

TEST(ErrorReport, FlatInksReproduceAndThreadCountDoesNotMatter) {
    Settings e;
    Image img(160, 120, {255, 255, 255});
    img.fill(10, 10, 80, 60, {200, 30, 40});
    img.fill(60, 50, 150, 110, {30, 90, 180});
    img.fill(0, 100, 40, 120, {20, 20, 22}, 100);  // half-transparent black over the shirt
    OwnedPalette pal({{255, 255, 255}, {200, 30, 40}, {30, 90, 180}, {20, 20, 22}});
    // The identity map sends each palette entry to its own plate; the ink list leaves out 0, the
    // shirt, which is not printed.
    const int32_t map[] = {0, 1, 2, 3}, inks[] = {1, 2, 3};
    const SolverParams p = params_of(e.s);
    PixelClassifier k{};
    // One classifier serves both thread counts, so a difference between the two reports can only
    // come from the reporting itself.
    classifier_init(&k, e.s, img.data(), img.w, img.h, pal.p, 1.0, p);
    ReconstructionStats one, all;
    parallel_set_thread_count(1);
    separation_error_report(&one, e.s, img.data(), img.w, img.h, pal.p, map, &k, p, inks, 3);
    parallel_set_thread_count(0);
    separation_error_report(&all, e.s, img.data(), img.w, img.h, pal.p, map, &k, p, inks, 3);
    // Exact equality is intended: the figures must not depend on how the work was divided or in
    // which order threads finished.
    EXPECT_EQ(one.solved.mean, all.solved.mean);
    EXPECT_EQ(one.solved.p95, all.solved.p95);
    EXPECT_EQ(one.classified.mean, all.classified.mean);
    EXPECT_EQ(one.classified.p95, all.classified.p95);
    EXPECT_EQ(one.classified.percent_over_20, all.classified.percent_over_20);
    EXPECT_LT(one.solved.mean, 2.0);
    EXPECT_LT(one.classified.mean, 3.0);
    EXPECT_LT(one.classified.percent_over_20, 5.0);

    // The same inks with the blue ink folded onto the red plate: a real fault
    // the report must see, and an empty ink list prints bare shirt.
    const int32_t folded[] = {0, 1, 1, 3};
    ReconstructionStats bad;
    separation_error_report(&bad, e.s, img.data(), img.w, img.h, pal.p, folded, &k, p, inks, 3);
    // Blue pixels now show as red in the classified result, which must raise its mean by more than
    // 5.
    EXPECT_GT(bad.classified.mean, one.classified.mean + 5.0);
    // The solved result works from the ink list, which is unchanged, so the folded map must not
    // move it at all.
    EXPECT_EQ(bad.solved.mean, one.solved.mean);
    separation_error_report(&bad, e.s, img.data(), img.w, img.h, pal.p, map, &k, p, nullptr, 0);
    EXPECT_GT(bad.classified.percent_over_20, 30.0);
    // Out-of-range map entries and list items are ignored, not followed.
    const int32_t wild_map[] = {0, 99, -5, 3}, wild_inks[] = {1, 0, 77, -1, 3};
    separation_error_report(&bad, e.s, img.data(), img.w, img.h, pal.p, wild_map, &k, p, wild_inks, 5);
    EXPECT_GT(bad.classified.mean, 0.0);
    classifier_release(&k);
}

// A one-tap report measures each distinct pixel once: the same figures as
// measuring every grid point, at 1 and 16 threads; nine taps always measure
// every point.
TEST(ErrorReport, SharedMeasurementsMatchThePlainReport) {
    Settings e;
    const Image img = fixtures::mixed_artwork(130);
    OwnedPalette pal({{255, 255, 255}, {190, 40, 50}, {30, 70, 160}, {240, 190, 30}, {40, 140, 70}});
    const int32_t map[] = {0, 1, 2, 3, 4}, inks[] = {1, 2, 3, 4};
    const SolverParams p = params_of(e.s);
    // Compares all three figures exactly, since sharing a measurement must not change even the
    // last bit.
    auto same = [](const ErrorSummary& a, const ErrorSummary& b) {
        return a.mean == b.mean && a.p95 == b.p95 && a.percent_over_20 == b.percent_over_20;
    };
    for (double spacing : {0.0, 1.0}) {
        PixelClassifier k{};
        classifier_init(&k, e.s, img.data(), img.w, img.h, pal.p, spacing, p);
        ReconstructionStats plain, shared;
        fixtures::use_threads(1);
        // The plain report at one thread is the reference, taken again for each spacing because
        // the classifier differs.
        separation_error_report_plain(&plain, e.s, img.data(), img.w, img.h, pal.p, map, &k, p, inks, 4);
        // Makes sure the artwork gives real errors, so that the comparisons below are not just
        // zero against zero.
        EXPECT_GT(plain.classified.mean, 0.5);
        for (int32_t threads : {1, 16}) {
            fixtures::use_threads(threads);
            separation_error_report(&shared, e.s, img.data(), img.w, img.h, pal.p, map, &k, p, inks, 4);
            EXPECT_TRUE(same(shared.solved, plain.solved)) << spacing << " " << threads;
            EXPECT_TRUE(same(shared.classified, plain.classified)) << spacing << " " << threads;
        }
        // Restores the thread setting before the next spacing and for later tests.
        fixtures::use_threads(0);
        classifier_release(&k);
    }
}

TEST(ErrorReport, EmptyInputsGiveZeros) {
    Settings e;
    Image img(4, 4);
    OwnedPalette pal({{255, 255, 255}, {0, 0, 0}});
    Palette empty{};
    PixelClassifier k{};
    classifier_init(&k, e.s, img.data(), 4, 4, pal.p, 1.0, params_of(e.s));
    ReconstructionStats st;
    // The pixel pointer and the classifier are valid here; the zero width and height alone must
    // lead to zeros instead of a division by no samples.
    separation_error_report(&st, e.s, img.data(), 0, 0, pal.p, nullptr, &k, params_of(e.s), nullptr, 0);
    EXPECT_EQ(st.classified.mean, 0.0);
    separation_error_report(&st, e.s, img.data(), 4, 4, empty, nullptr, &k, params_of(e.s), nullptr, 0);
    EXPECT_EQ(st.solved.p95, 0.0);
    classifier_release(&k);
}

}  // namespace
