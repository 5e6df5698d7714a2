#include "engine/palette/palette_refine.h"

#include <algorithm>
#include <cmath>

#include "engine/core/even_samples.h"
#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/palette/ink_solver.h"
#include "engine/palette/palette_extraction.h"
#include "engine/palette/sample_keys.h"
#include "engine/palette/small_work.h"

namespace {

// About this many pixels are sampled, whatever the image size.
constexpr int64_t kSampleBudget = 30000;
// The ridge toward the current inks grows with the sample count, so that it
// weighs as much against the data at every size (the floor keeps the
// equations regular without samples).
constexpr double kRidgePerSample = 0.001;
constexpr double kRidgeFloor = 0.000001;
// A pass is kept only when it lowers the mean render error by more than this.
constexpr double kMinGain = 0.05;
// A pivot below this is a column without weight: skipped, its ink kept.
constexpr double kSingularPivot = 1e-12;
// Timing estimates for the parallel-for (they decide only whether a loop
// is worth the threads): about 50 ns per entry pair of a solve (some ten
// sweeps of 5 ns), 200 ns an error, 4 per term of a row of the normal
// equations.
constexpr int64_t kSolveNs = 50;
constexpr int64_t kErrorNs = 200;
constexpr int64_t kRowNs = 4;

// Row d of the weight table: the solver's weights of distinct colour d.
void solve_samples_worker(void* vctx, int32_t begin, int32_t end) {
    RenderCostContext& c = *static_cast<RenderCostContext*>(vctx);
    InkSolver solver{};
    solver_init(&solver, c.engine, c.image, c.width, c.height, *c.palette, 0.0, *c.params);
    for (int32_t i = begin; i < end; ++i) {
        const Rgb p = c.samples[c.first[i]];
        const float* w = solve_ink_weights(&solver, p.r, p.g, p.b);
        float* row = c.weights + static_cast<int64_t>(i) * c.c;
        // A solver that took a different number of entries than the palette has would not line up
        // with the table's columns, so such a row is zeroed and its rebuilt colour becomes 0, 0,
        // 0.
        if (solver.n == c.c)
            std::copy(w, w + c.c, row);
        else
            std::fill(row, row + c.c, 0.0f);
    }
    solver_release(&solver);
}

// Error d: CIE76 between distinct colour d and its rebuilt colour (not clamped).
void render_error_worker(void* vctx, int32_t begin, int32_t end) {
    RenderCostContext& c = *static_cast<RenderCostContext*>(vctx);
    const bool lin = c.engine->linear_light;
    for (int32_t i = begin; i < end; ++i) {
        const float* w = c.weights + static_cast<int64_t>(i) * c.c;
        double mix[3] = {0, 0, 0};
        for (int32_t k = 0; k < c.c; ++k)
            for (int ch = 0; ch < 3; ++ch) mix[ch] += w[k] * c.triplets[3 * k + ch];
        // The triplets are linear in this mode, so the mix has to return to sRGB before the Lab
        // conversion.
        if (lin)
            for (double& m : mix) m = linear255_to_srgb(m);
        const Rgb p = c.samples[c.first[i]];
        c.errors[i] = delta_e76(srgb_to_lab(p.r, p.g, p.b), srgb_to_lab(mix[0], mix[1], mix[2]));
    }
}

// Turns a fitted channel into a storable sRGB integer. Least squares has no bounds, so a fit of
// -12.4 becomes 0 and one of 254.6 becomes 255 when `lin` is off. The first clamp also keeps
// out-of-range values away from the linear conversion.
int32_t channel_out(double v, bool lin) {
    v = std::clamp(v, 0.0, 255.0);
    if (lin) v = std::clamp(linear255_to_srgb(v), 0.0, 255.0);
    return static_cast<int32_t>(round_half_up(v));
}

// Solves A X = B in place ([A | B] rows of width m + 3) by Gauss-Jordan
// elimination with partial pivoting; near-singular columns are skipped.
void gauss_jordan(double* rows, int32_t m) {
    const int32_t w = m + 3;
    for (int32_t k = 0; k < m; ++k) {
        int32_t piv = k;
        for (int32_t r = k + 1; r < m; ++r)
            if (std::fabs(rows[r * w + k]) > std::fabs(rows[piv * w + k])) piv = r;
        if (piv != k)
            for (int32_t j = 0; j < w; ++j) std::swap(rows[k * w + j], rows[piv * w + j]);
        const double pv = rows[k * w + k];
        if (std::fabs(pv) < kSingularPivot) continue;
        for (int32_t r = 0; r < m; ++r) {
            if (r == k) continue;
            const double f = rows[r * w + k] / pv;
            if (f == 0) continue;
            for (int32_t j = 0; j < w; ++j) rows[r * w + j] -= f * rows[k * w + j];
        }
    }
}

}  // namespace

void palette_to_triplets(const EngineSettings* s, const Palette& palette, GrowArray<double>* triplets) {
    grow_resize(*triplets, 3 * palette.len);
    for (int32_t e = 0; e < palette.len; ++e) {
        const double v[3] = {static_cast<double>(palette.data[e].r), static_cast<double>(palette.data[e].g),
                             static_cast<double>(palette.data[e].b)};
        for (int ch = 0; ch < 3; ++ch)
            triplets->data[3 * e + ch] = s->linear_light ? srgb_to_linear255(v[ch]) : v[ch];
    }
}

double render_error_cost_parallel(RenderCostContext* ctx, const Palette& palette) {
    if (ctx->n <= 0) return 0.0;
    GrowArray<double> trip{};
    palette_to_triplets(ctx->engine, palette, &trip);
    ctx->palette = &palette;
    ctx->c = palette.len;
    ctx->triplets = trip.data;
    parallel_for_sized(kSolveNs * ctx->distinct * ctx->c * ctx->c, ctx->distinct, solve_samples_worker, ctx);
    parallel_for_sized(kErrorNs * ctx->distinct, ctx->distinct, render_error_worker, ctx);
    double sum = 0;
    for (int32_t i = 0; i < ctx->n; ++i) sum += ctx->errors[ctx->of[i]];
    ctx->triplets = nullptr;
    grow_free(trip);
    return sum / ctx->n;
}

namespace {

// The opaque pixels of an even lattice of about kSampleBudget points.
GrowArray<Rgb> refine_samples(const uint8_t* rgba, int32_t width, int32_t height) {
    GrowArray<Rgb> samples{};
    if (!rgba || width <= 0 || height <= 0) return samples;
    const int64_t N = static_cast<int64_t>(width) * height;
    const int64_t step = std::max<int64_t>(1, N / kSampleBudget);
    for_each_lattice_pixel(sample_lattice(width, height, step), [&](int64_t p) {
        const uint8_t* px = rgba + 4 * p;
        if (px[3] > kAlphaSample) grow_push(samples, Rgb{px[0], px[1], px[2]});
    });
    return samples;
}

// One pass's normal equations [A | B] (m rows of width m + 3) of the inks'
// least-squares fit to the weight table of the palette with triplets
// `trip`, with a ridge of weight lambda toward the current inks (an unused
// ink keeps its colour). rest is scratch (3 per distinct colour).
void normal_equations(const RenderCostContext& ctx, const Rgb* samples, const double* trip, double lambda,
                      GrowArray<double>& rest, GrowArray<double>& rows) {
    const int32_t n = ctx.n, c = ctx.c, m = c - 1, distinct = ctx.distinct;
    const bool lin = ctx.engine->linear_light;
    const float* weights = ctx.weights;
    const int32_t *of = ctx.of, *first = ctx.first;
    const double* S = trip;  // the shirt, entry 0 (never moves)
    // Each distinct colour's target less its shirt share, in the solving space.
    for (int32_t d = 0; d < distinct; ++d) {
        const Rgb p = samples[first[d]];
        const float w0 = weights[static_cast<int64_t>(d) * c];
        const double sp[3] = {static_cast<double>(p.r), static_cast<double>(p.g), static_cast<double>(p.b)};
        for (int ch = 0; ch < 3; ++ch)
            rest.data[3 * d + ch] = (lin ? srgb_to_linear255(sp[ch]) : sp[ch]) - w0 * S[ch];
    }
    std::fill(rows.data, rows.data + rows.len, 0.0);
    const int32_t w3 = m + 3;
    // Row k of the normal equations sums over the samples in sample
    // order on its own: the rows are the tasks.
    parallel_tasks(kRowNs * n * w3, m, [&](int32_t k) {
        double* row = rows.data + k * w3;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t d = of[i];
            const float* w = weights + static_cast<int64_t>(d) * c;
            const double wk = w[k + 1];
            if (wk == 0) continue;
            const double* r = rest.data + 3 * d;
            for (int32_t l = 0; l < m; ++l) row[l] += wk * w[l + 1];
            for (int ch = 0; ch < 3; ++ch) row[m + ch] += wk * r[ch];
        }
    });
    for (int32_t k = 0; k < m; ++k) {
        double* row = rows.data + k * w3;
        row[k] += lambda;
        for (int ch = 0; ch < 3; ++ch) row[m + ch] += lambda * trip[3 * (k + 1) + ch];
    }
}

// The inks of the solved equations into next (entries 1..m), each kept
// within refine_move_limit of its colour at the start of the call.
void fitted_inks(const EngineSettings* s, const GrowArray<double>& rows, int32_t m, const Palette& start,
                 Palette& next) {
    const bool lin = s->linear_light;
    const int32_t w3 = m + 3;
    for (int32_t k = 0; k < m; ++k) {
        const double* row = rows.data + k * w3;
        const double d = row[k] == 0 ? 1.0 : row[k];
        Rgb ink{channel_out(row[m] / d, lin), channel_out(row[m + 1] / d, lin),
                channel_out(row[m + 2] / d, lin)};
        const Rgb st = start.data[k + 1];
        if (s->refine_move_limit > 0) {
            const double diff = delta_e76(make_color_record(ink), make_color_record(st));
            if (diff > s->refine_move_limit) {
                const double f = s->refine_move_limit / diff;
                ink = Rgb{static_cast<int32_t>(round_half_up(st.r + (ink.r - st.r) * f)),
                          static_cast<int32_t>(round_half_up(st.g + (ink.g - st.g) * f)),
                          static_cast<int32_t>(round_half_up(st.b + (ink.b - st.b) * f))};
            }
        }
        next.data[k + 1] = ink;
    }
}

void refine_by_render(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                      Palette* palette, const SolverParams& params, int32_t passes, bool share) {
    if (!palette || passes < 1 || palette->len < 2 || palette->len > kMaxPaletteEntries) return;
    GrowArray<Rgb> samples = refine_samples(rgba, width, height);
    const int32_t n = samples.len;
    const int32_t c = palette->len, m = c - 1;
    GrowArray<uint32_t> keys = grow_zeroed<uint32_t>(n);
    for (int32_t i = 0; i < n; ++i) keys.data[i] = rgb_key(samples.data[i]);
    KeyIndex index{};
    index_keys(keys.data, n, share, &index);
    grow_free(keys);
    const int32_t distinct = index.first.len;
    GrowArray<float> weights = grow_zeroed<float>(static_cast<int32_t>(static_cast<int64_t>(distinct) * c));
    GrowArray<double> errors = grow_zeroed<double>(distinct);
    RenderCostContext ctx{.engine = s,
                          .image = rgba,
                          .width = width,
                          .height = height,
                          .palette = nullptr,
                          .params = &params,
                          .samples = samples.data,
                          .n = n,
                          .c = c,
                          .of = index.of.data,
                          .first = index.first.data,
                          .distinct = distinct,
                          .weights = weights.data,
                          .errors = errors.data,
                          .triplets = nullptr};

    Palette start = grow_copy(*palette);
    Palette work = grow_copy(*palette);
    Palette next = grow_copy(*palette);
    double best = render_error_cost_parallel(&ctx, work);  // leaves the weight table of `work`

    GrowArray<double> trip{}, rows = grow_zeroed<double>(m * (m + 3)),
                              rest = grow_zeroed<double>(3 * distinct);
    const double lambda = kRidgePerSample * n + kRidgeFloor;
    for (int32_t pass = 0; pass < std::max(1, passes); ++pass) {
        // The table holds the weights of `work`: it was filled by the last
        // evaluation, which was either the start or the accepted palette.
        palette_to_triplets(s, work, &trip);
        normal_equations(ctx, samples.data, trip.data, lambda, rest, rows);
        gauss_jordan(rows.data, m);
        fitted_inks(s, rows, m, start, next);
        const double cost = render_error_cost_parallel(&ctx, next);
        if (!(cost < best - kMinGain)) break;
        std::swap(work, next);
        grow_assign(next, work);
        best = cost;
    }

    grow_assign(*palette, work);
    sort_inks_by_luminance(palette);
    grow_free(trip);
    grow_free(rows);
    grow_free(rest);
    grow_free(start);
    grow_free(work);
    grow_free(next);
    grow_free(weights);
    grow_free(errors);
    grow_free(samples);
    free_key_index(&index);
}

}  // namespace

void refine_palette_by_render(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                              Palette* palette, const SolverParams& params, int32_t passes) {
    refine_by_render(s, rgba, width, height, palette, params, passes, true);
}

void refine_palette_by_render_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width,
                                    int32_t height, Palette* palette, const SolverParams& params,
                                    int32_t passes) {
    refine_by_render(s, rgba, width, height, palette, params, passes, false);
}
