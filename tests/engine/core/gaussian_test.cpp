/*
 * Checks the separable Gaussian blur byte for byte against plain loops, at one thread and at all
 * threads. ref_gaussian fixes the radius rule, the rounding and the order of summation, so a
 * faster kernel has to keep all three. Further tests cover the radius, the sum of the weights,
 * constant planes, and sigmas or sizes for which there is nothing to blur. The sparse-row variant
 * is then held to the bytes of the whole-plane blur.
 */
#include "engine/core/gaussian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "raster_fixtures.h"

namespace {

using fixtures::at_one_and_all_threads;
using fixtures::same_bytes;

// The blur written out directly: clamped indices everywhere, sums from zero
// in the order j = -c..c in double.
std::vector<float> ref_gaussian(const std::vector<float>& s, int w, int h, double sigma) {
    // Sigma 1.6 gives a radius of 4, and 3.0 gives ceil(7.5) = 8. A result of 0 or 1 becomes 1, so
    // there is at least one neighbour on each side.
    int c = int(std::ceil(2.5 * sigma));
    if (c < 2) c = 1;
    std::vector<float> wt(2 * c + 1);
    double S = 0;
    for (int j = -c; j <= c; ++j) {
        double g = std::exp(-double(j) * j / (2 * sigma * sigma));
        // Each weight is rounded to float here and again after the division, while S adds up the
        // unrounded doubles. Changing either step can alter the last bit and fail the byte
        // comparison.
        wt[j + c] = float(g);
        S += g;
    }
    for (float& v : wt) v = float(v / S);
    std::vector<float> t(s.size()), d(s.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double a = 0;
            // The sum stays in double and is rounded to float once per pass, when it is stored.
            for (int j = -c; j <= c; ++j) a += double(wt[j + c]) * s[y * w + std::clamp(x + j, 0, w - 1)];
            t[y * w + x] = float(a);
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double a = 0;
            for (int j = -c; j <= c; ++j) a += double(wt[j + c]) * t[std::clamp(y + j, 0, h - 1) * w + x];
            d[y * w + x] = float(a);
        }
    return d;
}

TEST(GaussianBlur, MatchesReferenceAndIsTheSameAtAnyThreadCount) {
    // Sigma 10 on 13x9 has a radius of 25, wider than the plane, so samples are clamped on both
    // sides at once. The planes with one row or one column make one of the two passes read the
    // same pixel throughout.
    struct Case {
        int w, h;
        double sigma;
    } cases[] = {{97, 71, 0.3},
                 {97, 71, 0.8},
                 {90, 66, 1.6},
                 {80, 70, 3.0},
                 {13, 9, 10.0},
                 {1, 70, 2.0},
                 {70, 1, 2.0},
                 {3, 64, 0.7},
                 {40, 66, 15.0},
                 // Rows whose lengths leave every vector width a remainder.
                 {331, 40, 3.0},
                 {57, 130, 1.0},
                 {24, 90, 4.0}};
    for (Case k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " sigma " << k.sigma);
        auto src = fixtures::random_plane(k.w, k.h, k.w + k.h);
        auto [one, all] = at_one_and_all_threads([&] {
            std::vector<float> s = src, t(src.size());
            gaussian_blur(s.data(), k.w, k.h, k.sigma, t.data(), s.data());  // in place
            return s;
        });
        EXPECT_TRUE(same_bytes(one, ref_gaussian(src, k.w, k.h, k.sigma)));
        EXPECT_TRUE(same_bytes(one, all));
    }
}

TEST(GaussianBlur, RadiusFollowsSigmaAndTheWeightsSumToOne) {
    // The radii 1 to 8 follow ceil(2.5 * sigma): 0.79 gives 1.975 and so 2. Zero, negative, NaN
    // and infinite sigmas give 0, which means no blur.
    struct Case {
        double sigma;
        int radius;
    } cases[] = {{0.3, 1}, {0.79, 2}, {0.8, 2}, {1.6, 4},     {3.0, 8},
                 {0.0, 0}, {-1.0, 0}, {NAN, 0}, {INFINITY, 0}};
    for (Case k : cases) {
        EXPECT_EQ(gaussian_radius(k.sigma), k.radius) << k.sigma;
        if (k.radius == 0) continue;
        // An impulse in a row of 41 spreads over exactly 2c+1 pixels.
        std::vector<float> row(41, 0), t(41), d(41);
        // Pixel 20 is the middle. The largest radius here, 8, reaches pixels 12 to 28, so no
        // weight is clamped at an end and counted twice.
        row[20] = 1;
        gaussian_blur(row.data(), 41, 1, k.sigma, t.data(), d.data());
        double sum = 0;
        int support = 0;
        for (float v : d) sum += v, support += v > 0;
        EXPECT_EQ(support, 2 * k.radius + 1) << k.sigma;
        // The weights are floats, so their sum is 1 only up to rounding.
        EXPECT_NEAR(sum, 1.0, 1e-6) << k.sigma;
    }
}

TEST(GaussianBlur, ConstantPlaneStaysConstantUpToTheEdges) {
    // Sigma 3 has radius 8, so among 17 rows only row 8 is reached without clamping.
    std::vector<float> c(23 * 17, 200.0f), t(c.size()), d(c.size());
    gaussian_blur(c.data(), 23, 17, 3.0, t.data(), d.data());
    for (float v : d) {
        EXPECT_EQ(v, d[0]);  // the edges sum the same weights in the same order
        EXPECT_NEAR(v, 200.0f, 200.0f * 1e-6f);
    }
}

TEST(GaussianBlur, NoBlurSigmaCopiesAndBadSizesTouchNothing) {
    // d starts at -1 so that a call that wrote nothing would show.
    std::vector<float> s = fixtures::random_plane(5, 4, 1), t(20), d(20, -1);
    gaussian_blur(s.data(), 5, 4, 0.0, t.data(), d.data());
    EXPECT_EQ(d, s);
    // Null buffers: both sizes, one empty and one of 4.9e9 pixels, must be turned away before any
    // access.
    gaussian_blur(nullptr, 0, 4, 1.0, nullptr, nullptr);
    gaussian_blur(nullptr, 70000, 70000, 1.0, nullptr, nullptr);
}

// Planes whose non-zero rows lie in groups: near the top and bottom
// edges, two groups close enough to share a band, one far from the rest,
// and a case dense enough for the whole-plane fallback; -0 values too.
TEST(GaussianBlurSparseRows, SameBytesAsTheWholePlane) {
    // Sigma 3.5 has radius 9, so rows 40 and 55 spread over 31..49 and 46..64, which overlap,
    // while row 120 stays apart. In the third case the spreads cover rows 1 to 89 of 90. The last
    // plane has no filled rows.
    struct Case {
        int w, h;
        double sigma;
        std::vector<int> rows;
    } cases[] = {{37, 200, 3.5, {0, 1, 40, 55, 120, 199}},
                 {37, 200, 0.7, {3, 4, 5, 100, 196}},
                 {16, 90, 3.5, {10, 11, 12, 13, 20, 30, 40, 50, 60, 70, 80}},
                 {9, 60, 1.0, {}}};
    for (const Case& k : cases) {
        std::vector<float> p(size_t(k.w) * k.h, 0.0f);
        fixtures::Lcg g(k.h + k.w);
        for (int y : k.rows)
            for (int x = 0; x < k.w; ++x) p[size_t(y) * k.w + x] = g.next() % 3 == 0 ? 1.0f : 0.0f;
        // -0 equals 0 but has different bytes. A sum started from zero turns it into +0, so a row
        // skipped and left as it was would fail the comparison.
        p[size_t(k.h / 2) * k.w + 1] = -0.0f;
        std::vector<float> want(p.size()), t(p.size());
        gaussian_blur(p.data(), k.w, k.h, k.sigma, t.data(), want.data());
        auto [one, all] = fixtures::at_one_and_all_threads([&] {
            // The sparse variant overwrites its input, so each run starts from its own copy of p.
            std::vector<float> q = p, s(p.size());
            gaussian_blur_sparse_rows(q.data(), k.w, k.h, k.sigma, s.data());
            return q;
        });
        EXPECT_TRUE(fixtures::same_bytes(one, want)) << k.h << " " << k.sigma;
        EXPECT_TRUE(fixtures::same_bytes(all, want)) << k.h << " " << k.sigma;
    }
}

}  // namespace
