/*
 * Snaps palette inks to a fixed table of named colours in three stages, all inside
 * snap_to_basic_colors. Samples of the artwork are gathered first, then a greedy one-to-one
 * matching by distance fills a working palette. Trial swaps follow, each judged by
 * render_error_cost, which solves the samples on parallel chunks and averages their errors. The
 * caller's palette is written only at the end, so distances are measured from the original inks
 * throughout. Palette entry 0 is the shirt, and loops over inks therefore start at 1.
 */
#include "engine/palette/basic_colours.h"

#include <algorithm>
#include <vector>

#include "engine/core/even_samples.h"
#include "engine/core/parallel.h"
#include "engine/palette/ink_solver.h"

// Row order matters: a colour is referred to by its row index throughout, and of two rows equally
// far from an ink the earlier one is tried first.
const BasicColor BASIC_COLORS[kBasicColorCount] = {
    {"Black", 20, 20, 22},      {"White", 245, 245, 240},      {"Light Gray", 190, 190, 186},
    {"Gray", 128, 128, 126},    {"Dark Gray", 70, 70, 72},     {"Red", 200, 30, 40},
    {"Dark Red", 140, 20, 30},  {"Maroon", 90, 20, 30},        {"Orange", 235, 110, 30},
    {"Yellow", 250, 210, 30},   {"Gold", 215, 160, 40},        {"Cream", 240, 220, 185},
    {"Skin", 240, 190, 155},    {"Dark Skin", 190, 125, 95},   {"Brown", 130, 75, 40},
    {"Dark Brown", 80, 45, 30}, {"Green", 40, 150, 70},        {"Dark Green", 25, 80, 45},
    {"Teal", 20, 150, 150},     {"Light Blue", 100, 170, 225}, {"Blue", 30, 90, 180},
    {"Navy", 25, 35, 70},       {"Purple", 100, 50, 140},      {"Pink", 235, 120, 160},
    {"Magenta", 200, 30, 120},  {"Silver", 165, 168, 172},
};

namespace {

constexpr int64_t kSampleTarget = 6000;  // samples aimed at
constexpr int32_t kFewSamples = 49;      // at or below: every opaque pixel is added as well
constexpr int32_t kCandidates = 5;       // free basic colours tried per ink and pass
constexpr int32_t kPasses = 2;           // improvement passes, the second only after a change
// Samples within this CIE76 distance of the shirt are bare shirt: left out
// unless too few others remain.
constexpr double kShirtDistance = 8.0;
// A candidate is kept only when it lowers the render cost by more than 5 %
// and 0.05 besides: only a clear gain replaces a match.
constexpr double kKeepRatio = 0.95;
// With a cost of 10 a candidate must come in below 0.95 * 10 - 0.05 = 9.45. Once the cost is about
// 0.05 or less the bar is no longer positive, so no swap is accepted.
constexpr double kKeepMargin = 0.05;
// The mix penalty applies only where the inks carry some weight at all.
constexpr double kInkWeightFloor = 0.05;

Rgb basic_rgb(int32_t j) { return Rgb{BASIC_COLORS[j].r, BASIC_COLORS[j].g, BASIC_COLORS[j].b}; }

// Shared by all chunks of one evaluation: `proto` is only cloned from, and `errors` has one slot
// per sample, so chunks write to disjoint ranges.
struct CostContext {
    const BasicSnapCostContext* ctx;
    const InkSolver* proto;
    double* errors;
};

// Solving needs a mutable solver, so each chunk works on its own clone and releases it at the end.
void cost_samples(const CostContext& cc, int32_t begin, int32_t end) {
    const BasicSnapCostContext& ctx = *cc.ctx;
    InkSolver solver{};
    solver_clone(&solver, *cc.proto);
    const int32_t n = solver.n;
    const double* colours = solver.colours.data;
    const double p = ctx.engine->basic_snap_mix_weight;
    for (int32_t s = begin; s < end; ++s) {
        const Rgb c = ctx.samples->data[s];
        const float* w = solve_ink_weights(&solver, c.r, c.g, c.b);
        double mix[3] = {0.0, 0.0, 0.0};
        for (int32_t i = 0; i < n; ++i)
            for (int32_t k = 0; k < 3; ++k) mix[k] += w[i] * colours[3 * i + k];
        // With linear_light the solver's colours are in linear light, so the mix is formed there
        // and must be encoded to sRGB before the Lab conversion.
        if (ctx.engine->linear_light)
            for (double& v : mix) v = linear255_to_srgb(v);
        const Lab sample = ctx.sample_labs ? ctx.sample_labs->data[s] : lab_of(c);
        double e = delta_e76(sample, srgb_to_lab(mix[0], mix[1], mix[2]));
        // Mix penalty: 0 for one ink alone, p·(1 − 1/k) for an even spread over k inks.
        if (p > 0.0 && n >= 2) {
            double largest = 0.0, sum = 0.0;
            // Starts at 1 because the shirt's weight is not ink. Ink weights 0.6 and 0.2 give 1 -
            // 0.6 / 0.8 = 0.25, adding a quarter of p to the error.
            for (int32_t i = 1; i < n; ++i) {
                largest = std::max(largest, static_cast<double>(w[i]));
                sum += w[i];
            }
            // The floor also keeps the division away from a zero sum where the shirt alone carries
            // the sample.
            if (sum > kInkWeightFloor) e += p * (1.0 - largest / sum);
        }
        cc.errors[s] = e;
    }
    solver_release(&solver);
}

struct Pair {
    double d;
    int32_t ink, basic;
};

}  // namespace

void collect_basic_samples(const uint8_t* image, int32_t width, int32_t height, Rgb shirt,
                           GrowArray<Rgb>* out) {
    // Emptied before the checks, so a missing or empty image yields no samples rather than those
    // of an earlier call.
    out->len = 0;
    if (!image || width < 1 || height < 1) return;
    const int64_t count = static_cast<int64_t>(width) * height;
    // An image of 1000 x 1200 pixels gives a stride of 200; below 12000 pixels the integer
    // division leaves a stride of 1.
    const int64_t stride = std::max<int64_t>(1, count / kSampleTarget);
    const SampleLattice lattice = sample_lattice(width, height, stride);
    const Lab shirt_lab = lab_of(shirt);
    // The second pass, only after too few samples, takes every opaque pixel.
    for (int pass = 0; pass < 2; ++pass) {
        for_each_lattice_pixel(lattice, [&](int64_t i) {
            const uint8_t* p = image + 4 * i;
            if (p[3] <= kAlphaSample) return;
            const Rgb c{p[0], p[1], p[2]};
            if (pass == 0 && delta_e76(lab_of(c), shirt_lab) < kShirtDistance) return;
            grow_push(*out, c);
        });
        // The second pass appends without clearing, so samples found by the first count twice and
        // keep extra weight against the bare shirt.
        if (out->len > kFewSamples) break;
    }
}
double render_error_cost(const BasicSnapCostContext& ctx, const Palette& palette) {
    const int32_t count = ctx.samples ? ctx.samples->len : 0;
    if (count < 1) return 0.0;
    InkSolver solver{};
    if (!solver_init(&solver, ctx.engine, ctx.image, ctx.width, ctx.height, palette, 0.0, ctx.params)) {
        solver_release(&solver);
        return 0.0;
    }
    std::vector<double> errors(static_cast<size_t>(count));
    CostContext cc{.ctx = &ctx, .proto = &solver, .errors = errors.data()};
    parallel_for_each(count, [&cc](int32_t b, int32_t e) { cost_samples(cc, b, e); });
    double sum = 0.0;
    for (double e : errors) sum += e;
    solver_release(&solver);
    return sum / count;
}

void snap_to_basic_colors(const EngineSettings* engine, const uint8_t* image, int32_t width, int32_t height,
                          Palette* palette, const SolverParams& params, GrowArray<const char*>* names) {
    const int32_t n = palette->len;
    grow_reset_zeroed(*names, n);
    // Names are already sized and null here. The return also guards the read of entry 0 below when
    // the palette is empty.
    if (n < 2) return;

    GrowArray<Rgb> samples{};
    collect_basic_samples(image, width, height, palette->data[0], &samples);
    // Computed once because the cost is evaluated many times: with 8 inks, up to 1 + 2 * 8 * 5 =
    // 81 times over the same samples.
    GrowArray<Lab> labs = grow_zeroed<Lab>(samples.len);
    for (int32_t s = 0; s < samples.len; ++s) labs.data[s] = lab_of(samples.data[s]);
    const BasicSnapCostContext ctx{.engine = engine,
                                   .image = image,
                                   .width = width,
                                   .height = height,
                                   .params = params,
                                   .samples = &samples,
                                   .sample_labs = &labs};

    ColorRecord basic[kBasicColorCount];
    for (int32_t j = 0; j < kBasicColorCount; ++j) basic[j] = make_color_record(basic_rgb(j));
    std::vector<ColorRecord> ink(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) ink[i] = make_color_record(palette->data[i]);
    uint8_t taken[kBasicColorCount] = {};
    // -1 means unmatched. Entry 0 keeps it, as do inks left over once the table is used up.
    std::vector<int32_t> match(static_cast<size_t>(n), -1);
    Palette work = grow_copy(*palette);

    // Initial matching: globally closest pairs first, one basic colour per ink.
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<size_t>(n - 1) * kBasicColorCount);
    for (int32_t i = 1; i < n; ++i)
        for (int32_t j = 0; j < kBasicColorCount; ++j)
            pairs.push_back({.d = delta_e76(ink[i], basic[j]), .ink = i, .basic = j});
    // Stable, so equal distances keep the push order: lower ink first, then earlier table row.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.d < b.d; });
    for (const Pair& p : pairs) {
        // If two inks are both nearest to Red at distances 3 and 5, the first takes it and the
        // second falls to its nearest colour still free.
        if (match[p.ink] >= 0 || taken[p.basic]) continue;
        match[p.ink] = p.basic;
        taken[p.basic] = 1;
        work.data[p.ink] = basic_rgb(p.basic);
    }

    // Improvement passes: try the closest free basic colours of each ink and
    // keep one that lowers the render cost enough.
    if (samples.len > 0) {
        double cost = render_error_cost(ctx, work);
        Palette trial = grow_copy(work);
        for (int32_t pass = 0; pass < kPasses; ++pass) {
            bool changed = false;
            for (int32_t i = 1; i < n; ++i) {
                std::vector<Pair> free;
                // Rebuilt for each ink, since a swap frees the old match for the inks that follow.
                // With 26 or more inks nothing is free and no trial runs.
                for (int32_t j = 0; j < kBasicColorCount; ++j)
                    if (!taken[j]) free.push_back({.d = delta_e76(ink[i], basic[j]), .ink = i, .basic = j});
                std::stable_sort(free.begin(), free.end(),
                                 [](const Pair& a, const Pair& b) { return a.d < b.d; });
                const int32_t tries = std::min<int32_t>(kCandidates, static_cast<int32_t>(free.size()));
                for (int32_t t = 0; t < tries; ++t) {
                    const int32_t j = free[t].basic;
                    // Resets the whole trial to the accepted state, undoing the previous candidate
                    // whether or not it was kept.
                    std::copy(work.data, work.data + n, trial.data);
                    trial.data[i] = basic_rgb(j);
                    const double c = render_error_cost(ctx, trial);
                    // The bar moves with `cost`: after one candidate is kept, the next for the
                    // same ink must beat that lower cost by the full margin.
                    if (c < kKeepRatio * cost - kKeepMargin) {
                        if (match[i] >= 0) taken[match[i]] = 0;
                        taken[j] = 1;
                        match[i] = j;
                        work.data[i] = trial.data[i];
                        cost = c;
                        changed = true;
                    }
                }
            }
            // Without a change, another pass would repeat the same trials against the same cost.
            if (!changed) break;
        }
        grow_free(trial);
    }

    // Replacement: only inks close enough to their match take it and its name.
    const double limit = engine->basic_snap_limit;
    for (int32_t i = 1; i < n; ++i) {
        const int32_t j = match[i];
        if (j < 0) continue;
        // A limit of zero or less switches the test off and every matched ink is replaced. An ink
        // beyond the limit keeps its own colour and a null name.
        if (limit > 0.0 && delta_e76(ink[i], basic[j]) > limit) continue;
        palette->data[i] = basic_rgb(j);
        names->data[i] = BASIC_COLORS[j].name;
    }
    grow_free(work);
    grow_free(labs);
    grow_free(samples);
}
