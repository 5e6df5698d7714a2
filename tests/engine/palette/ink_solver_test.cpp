/*
 * Holds the ink solver to two slower solvers written out here, and to what a weight vector must
 * be: finite, not negative, summing to 1. The first reference starts from the palette and works in
 * double, so it also covers the tables that solver_init builds. The second reads those tables and
 * repeats the float rounding, so it can be compared bit for bit. Each case changes settings or
 * parameters first, then initialises, then solves. A result that is needed after another solve is
 * copied into a vector.
 */
#include "engine/palette/ink_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solver_fixtures.h"

namespace {

using fixtures::Image;
using fixtures::OwnedPalette;
using fixtures::params_of;
using fixtures::Settings;

// Releases the solver at the end of the scope, also when a failed ASSERT returns early from the
// test. The `{}` initialiser gives the release a defined state even if solver_init was never
// reached.
struct Solver {
    InkSolver s{};
    ~Solver() { solver_release(&s); }
};

// Smoothstep: 0 up to u = 0, 1 from u = 1, with zero slope at both ends, so a penalty fades in
// without a jump at its limit. For example u = 0.2 gives 2.6 * 0.04 = 0.104, and u = 0.5 gives
// 0.5.
double smooth(double u) {
    u = u < 0 ? 0 : (u > 1 ? 1 : u);
    return (3 - 2 * u) * u * u;
}

// Plain reference of the pairwise coordinate descent: the gradient is
// recomputed from scratch before every pair step (in double precision), the
// objective's terms written out one by one.
std::vector<double> reference_solve(const EngineSettings* e, const Palette& pal, const SolverParams& p,
                                    double R, double G, double B) {
    const int n = pal.len;
    std::vector<double> c(3 * n), t = {R, G, B};
    // Inks and target must go through the same conversion, or the distances and the gradient would
    // mix two colour spaces.
    auto lin = [&](double v) { return e->linear_light ? srgb_to_linear255(v) : v; };
    for (int i = 0; i < n; ++i) {
        c[3 * i] = lin(pal.data[i].r);
        c[3 * i + 1] = lin(pal.data[i].g);
        c[3 * i + 2] = lin(pal.data[i].b);
    }
    for (double& v : t) v = lin(v);
    // The target's channel spread is taken from the unconverted arguments, so the penalty limits
    // stay in 0..255 sRGB units even when the solve itself runs in linear light. The colour (140,
    // 70, 75) has spread 70.
    const double v = std::max(R, std::max(G, B)) - std::min(R, std::min(G, B));
    double trace = 0;
    for (int i = 0; i < n; ++i)
        trace += c[3 * i] * c[3 * i] + c[3 * i + 1] * c[3 * i + 1] + c[3 * i + 2] * c[3 * i + 2];
    // Mean squared length of the colour vectors, that is the mean of the gram diagonal. It brings
    // the penalties to the scale of the gradient's dot products.
    const double md = trace / n;
    std::vector<double> pen(n, 0.0), sq(n);
    int nearest = 0;
    for (int i = 0; i < n; ++i) {
        double d = 0;
        for (int k = 0; k < 3; ++k) d += (c[3 * i + k] - t[k]) * (c[3 * i + k] - t[k]);
        sq[i] = d;
        // The strict comparison leaves a tie with the lower index. The solver's start depends on
        // this choice, so both references make it alike.
        if (d < sq[nearest]) nearest = i;
        // Entry 0 is the shirt: it can be the nearest entry, hence the order of these lines, but
        // it gets no penalty.
        if (i == 0) continue;
        ColorRecord rec = make_color_record(pal.data[i]);
        const bool grey = rec.L > 25 && rec.L < 85 && rec.chroma < 10;
        // The grey penalty grows over 25 units of spread above the limit. With a limit of 30 and a
        // target spread of 70, (70 - 30) / 25 is 1.6, which smooth() clamps to the full penalty.
        if (grey && v > e->grey_penalty_limit)
            pen[i] += e->grey_penalty_weight * md * smooth((v - e->grey_penalty_limit) / 25);
        const Rgb q = pal.data[i];
        const double spread = std::max(q.r, std::max(q.g, q.b)) - std::min(q.r, std::min(q.g, q.b));
        // Penalises an ink by how much wider its channel spread is than the target's, growing over
        // 60 units above the limit. A pure red (spread 255) is hit for a neutral target and left
        // alone for a saturated one.
        if (spread - v > e->range_penalty_limit)
            pen[i] += e->range_penalty_weight * md * smooth((spread - v - e->range_penalty_limit) / 60);
    }
    std::vector<double> w(n, 0.0);
    // All the weight on one entry is a valid start. The pair steps only move weight between two
    // entries, so the sum stays 1 from here on.
    w[nearest] = 1;
    // Derivative by w[i] of half the squared error of the mix, half the ridge times the squared
    // weights, and the two terms linear in w: distance and penalty.
    auto grad = [&](int i) {
        double mix[3] = {0, 0, 0};
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < 3; ++k) mix[k] += w[j] * c[3 * j + k];
        double g = p.ridge * w[i] + p.distance_weight * sq[i] + pen[i];
        for (int k = 0; k < 3; ++k) g += c[3 * i + k] * (mix[k] - t[k]);
        return g;
    };
    auto dot = [&](int a, int b) {
        return c[3 * a] * c[3 * b] + c[3 * a + 1] * c[3 * b + 1] + c[3 * a + 2] * c[3 * b + 2];
    };
    for (int it = 0; it < p.max_iterations && n > 1; ++it) {
        double largest = 0;
        for (int j = 0; j < n; ++j)
            for (int k = j + 1; k < n; ++k) {
                // Curvature of the objective along the move "more j, less k": the squared distance
                // between the two colours plus twice the ridge. It is near zero for equal colours
                // without a ridge, where the division below would fail.
                const double a = dot(j, j) + dot(k, k) - 2 * dot(j, k) + 2 * p.ridge;
                if (a < 1e-9) continue;
                // Exact minimum along that line. A positive step moves weight from k to j. It is
                // then clamped so that neither weight turns negative: with w[j] = 0.2 and w[k] =
                // 0.3, a step of 0.5 becomes 0.3 and a step of -0.4 becomes -0.2.
                double step = -(grad(j) - grad(k)) / a;
                if (step > w[k])
                    step = w[k];
                else if (step < -w[j])
                    step = -w[j];
                w[j] += step;
                w[k] -= step;
                largest = std::max(largest, std::fabs(step));
            }
        // One full sweep without a step as large as the tolerance ends the solve.
        if (largest < p.tolerance) break;
    }
    std::vector<double> r(n);
    double sum = 0;
    // The assignment happens before the addition, so the sum counts the kept weights only. As the
    // weights sum to 1, the largest is at least 1/n, and a threshold up to that leaves something
    // to divide by.
    for (int i = 0; i < n; ++i) sum += r[i] = w[i] < p.min_weight ? 0 : w[i];
    for (double& x : r) x /= sum;
    return r;
}

// The solve step by step as its formulas read, with float weights and
// gradient and the plain O(n) column update: the tuned solver (pairs with
// both weights zero passed over, gram rows read for columns) must give the
// same bits.
std::vector<float> literal_solve(const InkSolver& s, double R, double G, double B) {
    // Takes colours, gram matrix, flags and parameters from the solver, so solver_init must have
    // succeeded. An error in those tables would pass unseen here; reference_solve is the check for
    // that.
    const int n = s.n;
    const double* col = s.colours.data;
    const double* gram = s.gram.data;
    const SolverParams& p = s.params;
    const EngineSettings* e = s.engine;
    const double v = std::max(R, std::max(G, B)) - std::min(R, std::min(G, B));
    double t[3] = {R, G, B};
    if (e->linear_light)
        for (double& c : t) c = srgb_to_linear255(c);
    std::vector<double> sq(n);
    int nearest = 0;
    for (int i = 0; i < n; ++i) {
        double d = 0;
        for (int k = 0; k < 3; ++k) d += (col[3 * i + k] - t[k]) * (col[3 * i + k] - t[k]);
        sq[i] = d;
        if (d < sq[nearest]) nearest = i;
    }
    // Weights and gradient are stored as float while the arithmetic runs in double. The bit
    // comparison depends on rounding at the same places as the solver, so a cast or an addition
    // must not be moved here alone.
    std::vector<float> w(n, 0.0f), g(n);
    w[nearest] = 1.0f;
    for (int i = 0; i < n; ++i) {
        double pen = 0;
        if (i >= 1) {
            if (s.grey.data[i] && e->grey_penalty_weight > 0 && v > e->grey_penalty_limit)
                pen += e->grey_penalty_weight * s.mean_diag * smooth((v - e->grey_penalty_limit) / 25.0);
            const double d = s.spread.data[i] - v;
            if (e->range_penalty_weight > 0 && d > e->range_penalty_limit)
                pen += e->range_penalty_weight * s.mean_diag * smooth((d - e->range_penalty_limit) / 60.0);
        }
        // Row i of the gram matrix times the weights equals the dot product of colour i with the
        // current mix, so the mix itself is never formed.
        double mixdot = 0;
        for (int j = 0; j < n; ++j) mixdot += w[j] * gram[i * n + j];
        g[i] = static_cast<float>(p.ridge * w[i] + p.distance_weight * sq[i] -
                                  (col[3 * i] * t[0] + col[3 * i + 1] * t[1] + col[3 * i + 2] * t[2]) +
                                  mixdot + pen);
    }
    for (int it = 0; it < p.max_iterations && n > 1; ++it) {
        double largest = 0;
        for (int j = 0; j < n; ++j)
            for (int k = j + 1; k < n; ++k) {
                const double a = gram[j * n + j] + gram[k * n + k] - 2 * gram[j * n + k] + 2 * p.ridge;
                if (a < 1e-9) continue;
                // Both gradients are widened before the subtraction, so the difference is not
                // rounded to float.
                double step = -(double(g[j]) - double(g[k])) / a;
                if (step > w[k])
                    step = w[k];
                else if (step < -double(w[j]))
                    step = -double(w[j]);
                // If both weights are zero, the clamp turns any step into zero and the pair ends
                // here with nothing changed. That is why the tuned solver may pass over such pairs
                // and still give the same bits.
                if (step == 0) continue;
                w[j] = static_cast<float>(w[j] + step);
                w[k] = static_cast<float>(w[k] - step);
                // Moving `step` from k to j shifts the mix by step times (colour j - colour k).
                // Each gradient entry therefore changes by the difference of two gram columns, at
                // O(n) per pair instead of a full recomputation.
                for (int l = 0; l < n; ++l)
                    g[l] = static_cast<float>(g[l] + (gram[l * n + j] - gram[l * n + k]) * step);
                // The ridge part touches only the two moved weights. It is a second rounded store
                // on purpose: folding it into the loop above could change the last bit.
                g[j] = static_cast<float>(g[j] + step * p.ridge);
                g[k] = static_cast<float>(g[k] - step * p.ridge);
                largest = std::max(largest, std::fabs(step));
            }
        if (largest < p.tolerance) break;
    }
    std::vector<float> r(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += r[i] = w[i] < p.min_weight ? 0.0f : w[i];
    for (float& x : r) x = static_cast<float>(x / sum);
    return r;
}

// Palettes used across the tests: white or black shirt, then inks.
const Rgb kSix[] = {{255, 255, 255}, {200, 30, 40}, {30, 90, 180},
                    {250, 210, 30},  {40, 150, 70}, {20, 20, 22}};
// Entry 10 (128, 128, 126) is nearly neutral and of middle lightness, so it passes the grey test
// and lets the comparisons reach the grey penalty. The six-colour set has no such ink; its (20,
// 20, 22) is darker than L 25.
const Rgb kTwelve[] = {{20, 20, 20},    {245, 245, 240}, {200, 30, 40},   {30, 90, 180},
                       {250, 210, 30},  {40, 150, 70},   {235, 110, 30},  {100, 50, 140},
                       {235, 120, 160}, {20, 150, 150},  {128, 128, 126}, {130, 75, 40}};

// Takes the first n colours. The caller owns the palette and frees it with grow_free.
Palette palette_from(const Rgb* c, int n) {
    Palette p{};
    for (int i = 0; i < n; ++i) grow_push(p, c[i]);
    return p;
}

TEST(InkSolver, WeightsLieOnTheSimplexForAnyColour) {
    Settings e;
    for (int linear = 0; linear <= 1; ++linear) {
        e->linear_light = static_cast<uint8_t>(linear);
        for (int n : {1, 2, 6, 12}) {
            // Sizes 1, 2 and 6 are prefixes of the six-colour set, so entry 0 stays the white
            // shirt; size 12 switches to the dark one.
            Palette pal = n <= 6 ? palette_from(kSix, n) : palette_from(kTwelve, n);
            Solver s;
            ASSERT_TRUE(solver_init(&s.s, e.s, nullptr, 0, 0, pal, 0.0, params_of(e.s)));
            // A coarse cube of targets, plus values outside 0..255 and NaN.
            std::vector<std::array<double, 3>> targets;
            // Steps of 51 hit both 0 and 255 exactly: six values per channel, 216 targets.
            for (int r = 0; r <= 255; r += 51)
                for (int g = 0; g <= 255; g += 51)
                    for (int b = 0; b <= 255; b += 51) targets.push_back({double(r), double(g), double(b)});
            targets.push_back({-40.0, 300.0, NAN});
            for (const auto& t : targets) {
                const float* w = solve_ink_weights(&s.s, t[0], t[1], t[2]);
                double sum = 0;
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(std::isfinite(w[i]));
                    ASSERT_GE(w[i], 0.0f);
                    sum += w[i];
                }
                ASSERT_NEAR(sum, 1.0, 1e-5) << "n=" << n << " target " << t[0] << "," << t[1] << "," << t[2];
            }
            // The solver is released only after this, at the end of the block, so its release must
            // not need the caller's palette.
            grow_free(pal);
        }
    }
}

TEST(InkSolver, MatchesPlainReferenceLoop) {
    Settings e;
    const SolverParams p = params_of(e.s);
    for (int n : {6, 12}) {
        Palette pal = n == 6 ? palette_from(kSix, 6) : palette_from(kTwelve, 12);
        Solver s;
        solver_init(&s.s, e.s, nullptr, 0, 0, pal, 0.0, p);
        for (int r = 0; r <= 255; r += 51)
            for (int g = 0; g <= 255; g += 51)
                for (int b = 0; b <= 255; b += 51) {
                    const float* w = solve_ink_weights(&s.s, r, g, b);
                    std::vector<double> ref = reference_solve(e.s, pal, p, r, g, b);
                    std::vector<float> literal = literal_solve(s.s, r, g, b);
                    for (int i = 0; i < n; ++i) {
                        // Float against double, and an updated gradient against a fresh one, drift
                        // apart slightly, hence the margin. The literal form rounds like the
                        // solver and must match exactly.
                        ASSERT_NEAR(w[i], ref[i], 2e-3) << r << "," << g << "," << b;
                        ASSERT_EQ(w[i], literal[i]) << r << "," << g << "," << b;
                    }
                }
        grow_free(pal);
    }
}

TEST(InkSolver, ReproducesAnInkAndAMixOfTwo) {
    Settings e;
    OwnedPalette pal({{255, 255, 255}, {200, 30, 40}, {30, 90, 180}});
    Solver s;
    solver_init(&s.s, e.s, nullptr, 0, 0, pal.p, 0.0, params_of(e.s));
    const float* w = solve_ink_weights(&s.s, 200, 30, 40);
    // The bound is below 1 because the ridge favours spread-out weights and can pull a little away
    // even from an exact ink.
    EXPECT_GT(w[1], 0.97f);
    // Half red, half blue in linear light: the mix should split about evenly.
    double mix[3];
    const Rgb a = pal.p.data[1], b = pal.p.data[2];
    const int ca[3] = {a.r, a.g, a.b}, cb[3] = {b.r, b.g, b.b};
    // The average is formed in linear light and encoded again, since the solver takes sRGB values.
    // For the red channel, 200 and 30 give about 148 this way, where a plain average would give
    // 115.
    for (int k = 0; k < 3; ++k)
        mix[k] = linear255_to_srgb(0.5 * srgb_to_linear255(ca[k]) + 0.5 * srgb_to_linear255(cb[k]));
    w = solve_ink_weights(&s.s, mix[0], mix[1], mix[2]);
    EXPECT_NEAR(w[1], 0.5, 0.06);
    EXPECT_NEAR(w[2], 0.5, 0.06);
    EXPECT_LT(w[0], 0.05f);
}

TEST(InkSolver, MinWeightDropsSmallWeightsAndFallsBackWhenAllAreSmall) {
    Settings e;
    OwnedPalette pal({{255, 255, 255}, {200, 30, 40}, {30, 90, 180}, {250, 210, 30}});
    SolverParams p = params_of(e.s);
    Solver s;
    solver_init(&s.s, e.s, nullptr, 0, 0, pal.p, 0.0, p);
    const float* w = solve_ink_weights(&s.s, 150, 80, 110);
    std::vector<float> raw(w, w + 4);
    // The same solve with a threshold between the smallest positive and the
    // others: the small weights vanish, the rest are renormalised.
    float second = 0, smallest = 2;
    // `smallest` starts at 2, above any weight, and `second` uses 0 for "not found yet". The two
    // loops find the two lowest distinct positive weights.
    for (float v : raw)
        if (v > 0) smallest = std::min(smallest, v);
    for (float v : raw)
        if (v > smallest) second = second == 0 ? v : std::min(second, v);
    // Without two distinct positive weights no threshold could separate them, and the rest of the
    // test would show nothing.
    ASSERT_GT(second, smallest);
    p.min_weight = 0.5 * (smallest + second);
    solver_init(&s.s, e.s, nullptr, 0, 0, pal.p, 0.0, p);
    w = solve_ink_weights(&s.s, 150, 80, 110);
    double kept = 0;
    // Sum of the weights that survive the threshold. Dividing by it gives the expected result:
    // weights 0.1, 0.3 and 0.6 with a threshold of 0.2 become 0, 1/3 and 2/3.
    for (float v : raw) kept += v >= p.min_weight ? v : 0;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w[i], raw[i] >= p.min_weight ? raw[i] / kept : 0.0, 1e-5);
    // Every weight under the threshold: renormalised without it.
    p.min_weight = 2.0;
    // No weight can reach 2, so dropping the small ones would leave a sum of zero. The result must
    // then be close to the solve without a threshold.
    solver_init(&s.s, e.s, nullptr, 0, 0, pal.p, 0.0, p);
    w = solve_ink_weights(&s.s, 150, 80, 110);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w[i], raw[i], 1e-3);
}

TEST(InkSolver, GreyPenaltyActsOnColouredTargetsOnly) {
    Settings e;
    // Ink 1 is a mid grey (L* about 50, chroma about 0): a grey ink.
    OwnedPalette pal({{255, 255, 255}, {119, 119, 119}, {200, 30, 40}, {20, 20, 22}});
    // Sets the penalty before building a fresh solver. The weight is returned by value, because
    // the solver is released when the lambda ends.
    auto grey_weight = [&](double pen, double r, double g, double b) {
        e->grey_penalty_weight = pen;
        Solver s;
        solver_init(&s.s, e.s, nullptr, 0, 0, pal.p, 0.0, params_of(e.s));
        EXPECT_EQ(s.s.grey.data[1], 1);
        // The sum is zero only if none of the others is flagged: the shirt is too light, the red
        // too colourful and the near-black too dark.
        EXPECT_EQ(s.s.grey.data[0] + s.s.grey.data[2] + s.s.grey.data[3], 0);
        return solve_ink_weights(&s.s, r, g, b)[1];
    };
    // A dull red (spread 70 > 30) that a grey-plus-red mix fits.
    EXPECT_LT(grey_weight(0.04, 140, 70, 75), grey_weight(0.0, 140, 70, 75) - 0.02);
    // A grey target: spread 0, no penalty.
    EXPECT_EQ(grey_weight(0.04, 119, 119, 119), grey_weight(0.0, 119, 119, 119));
}

TEST(InkSolver, SpreadPenaltyKeepsWideInksOutOfNeutrals) {
    Settings e;
    OwnedPalette pal({{255, 255, 255}, {255, 0, 0}, {40, 110, 110}});
    // A neutral can be mixed from the red and the teal. The red's spread exceeds a neutral
    // target's by 255, the teal's by only 70.
    auto red_weight = [&](double pen, double r, double g, double b) {
        e->range_penalty_weight = pen;
        Solver s;
        solver_init(&s.s, e.s, nullptr, 0, 0, pal.p, 0.0, params_of(e.s));
        return solve_ink_weights(&s.s, r, g, b)[1];
    };
    EXPECT_LT(red_weight(0.06, 110, 110, 110), red_weight(0.0, 110, 110, 110) - 0.02);
    // A saturated target (spread 255): 255 − 255 is not above the limit.
    EXPECT_EQ(red_weight(0.06, 255, 0, 0), red_weight(0.0, 255, 0, 0));
}

TEST(InkSolver, NoIterationsGivesTheNearestEntry) {
    Settings e;
    OwnedPalette pal({{255, 255, 255}, {200, 30, 40}, {30, 90, 180}});
    SolverParams p = params_of(e.s);
    // Without iterations the start itself is returned. In sRGB terms the squared distance of (60,
    // 80, 160) is 1400 to the blue, 36500 to the red and 77675 to the white.
    p.max_iterations = 0;
    Solver s;
    solver_init(&s.s, e.s, nullptr, 0, 0, pal.p, 0.0, p);
    const float* w = solve_ink_weights(&s.s, 60, 80, 160);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1], 0.0f);
    EXPECT_EQ(w[2], 1.0f);
}

TEST(InkSolver, DegeneratePalettes) {
    Settings e;
    const SolverParams p = params_of(e.s);
    Solver s;
    Palette empty{};
    // An empty palette is refused, yet both solve calls below must still return a pointer that is
    // not null.
    EXPECT_FALSE(solver_init(&s.s, e.s, nullptr, 0, 0, empty, 2.0, p));
    EXPECT_EQ(s.s.n, 0);
    EXPECT_NE(solve_ink_weights(&s.s, 10, 20, 30), nullptr);
    EXPECT_NE(solve_at(&s.s, 3, 4), nullptr);

    OwnedPalette one({{0, 0, 0}});
    ASSERT_TRUE(solver_init(&s.s, e.s, nullptr, 0, 0, one.p, 2.0, p));
    EXPECT_EQ(solve_ink_weights(&s.s, 200, 100, 0)[0], 1.0f);

    // Two equal entries and no ridge: every pair is degenerate and skipped.
    OwnedPalette twins({{255, 255, 255}, {90, 90, 90}, {90, 90, 90}});
    SolverParams q = p;
    // The curvature for entries 1 and 2 is now exactly 0, which would divide by zero if the pair
    // were not skipped. Pairs with the white entry still move.
    q.ridge = 0;
    ASSERT_TRUE(solver_init(&s.s, e.s, nullptr, 0, 0, twins.p, 0.0, q));
    const float* w = solve_ink_weights(&s.s, 150, 150, 150);
    // Only the sum is checked, since any split between two equal inks gives the same mix.
    EXPECT_NEAR(w[0] + w[1] + w[2], 1.0, 1e-6);

    // One entry more than the solver takes. The refusal must also reset n, which the previous
    // successful call had set.
    Palette huge = grow_zeroed<Rgb>(kMaxSolverEntries + 1);
    EXPECT_FALSE(solver_init(&s.s, e.s, nullptr, 0, 0, huge, 0.0, p));
    EXPECT_EQ(s.s.n, 0);
    grow_free(huge);
}

TEST(InkSolver, TapOffsets) {
    TapOffsets t{};
    make_tap_offsets(2.0, 9, &t);
    // Row by row, with dx running fastest: nine taps form a 3 × 3 grid around the centre, one
    // spacing apart.
    const double want[9][2] = {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {0, 0}, {2, 0}, {-2, 2}, {0, 2}, {2, 2}};
    ASSERT_EQ(t.len, 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(t.data[i].dx, want[i][0]);
        EXPECT_EQ(t.data[i].dy, want[i][1]);
    }
    // Zero or negative spacing leaves the centre tap alone. The same list is refilled, so its
    // length must shrink from 9 to 1.
    for (double s : {0.0, -1.0}) {
        make_tap_offsets(s, 9, &t);
        ASSERT_EQ(t.len, 1);
        EXPECT_EQ(t.data[0].dx, 0.0);
        EXPECT_EQ(t.data[0].dy, 0.0);
    }
    grow_free(t);
}

TEST(InkSolver, SolveAtAveragesClampedCompositesOverTheShirt) {
    Settings e;
    // 4 × 4 image, every pixel different; one half-transparent pixel.
    Image img(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) img.set(x, y, Rgb{40 * x + 10, 50 * y + 20, 200 - 30 * x}, 255);
    img.set(0, 0, Rgb{0, 0, 0}, 128);
    OwnedPalette pal({{250, 240, 230}, {200, 30, 40}, {30, 90, 180}, {20, 20, 22}});
    const SolverParams p = params_of(e.s);
    // `s` samples the image itself; `plain` has no image and is handed the colour computed by
    // hand, so a difference points at the sampling.
    Solver s, plain;
    solver_init(&s.s, e.s, img.data(), img.w, img.h, pal.p, 2.0, p);
    solver_init(&plain.s, e.s, nullptr, 0, 0, pal.p, 0.0, p);
    // Taps at x, y in {−2, 0, 2}: −2 clamps to column/row 0.
    double acc[3] = {0, 0, 0};
    // Because -2 and 0 both land on index 0, the half-transparent pixel (0, 0) counts four times
    // of nine, (2, 0) and (0, 2) twice each and (2, 2) once.
    for (int dy : {-2, 0, 2})
        for (int dx : {-2, 0, 2}) {
            const int x = std::max(0, dx), y = std::max(0, dy);
            const uint8_t* q = &img.px[(y * 4 + x) * 4];
            // Composites over entry 0 of the palette. Alpha 128 over the shirt's red of 250 gives
            // 127 / 255 * 250, about 124.5.
            const double a = q[3] / 255.0;
            const int sh[3] = {250, 240, 230};
            for (int k = 0; k < 3; ++k) acc[k] += (1 - a) * sh[k] + a * q[k];
        }
    const float* w = solve_at(&s.s, 0.0, 0.0);
    std::vector<float> got(w, w + 4);
    const float* want = solve_ink_weights(&plain.s, acc[0] / 9, acc[1] / 9, acc[2] / 9);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], want[i]);

    // Spacing 0: one tap, the pixel itself (fractions floor; far positions clamp).
    Solver one;
    solver_init(&one.s, e.s, img.data(), img.w, img.h, pal.p, 0.0, p);
    // Floors to pixel (2, 1), whose colour is (90, 70, 140). One opaque tap needs no blending, so
    // the weights must be equal exactly, not just nearly as above.
    w = solve_at(&one.s, 2.7, 1.2);
    got.assign(w, w + 4);
    const uint8_t* q = &img.px[(1 * 4 + 2) * 4];
    want = solve_ink_weights(&plain.s, q[0], q[1], q[2]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]);
    // Converting such a position to an integer is undefined in C++ when it does not fit or is NaN,
    // so it has to be bounded before the conversion.
    EXPECT_NE(solve_at(&one.s, 1e9, -1e9), nullptr);
    EXPECT_NE(solve_at(&one.s, NAN, NAN), nullptr);
}

TEST(InkSolver, CloneSolvesAlike) {
    Settings e;
    Palette pal = palette_from(kTwelve, 12);
    Solver a, b;
    solver_init(&a.s, e.s, nullptr, 0, 0, pal, 0.0, params_of(e.s));
    solver_clone(&b.s, a.s);
    const float* wa = solve_ink_weights(&a.s, 120, 60, 200);
    std::vector<float> va(wa, wa + 12);
    const float* wb = solve_ink_weights(&b.s, 120, 60, 200);
    // The clone needs a weight buffer of its own, or solving with one would overwrite the other's
    // result.
    EXPECT_NE(wa, wb);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(va[i], wb[i]);
    grow_free(pal);
}

}  // namespace
