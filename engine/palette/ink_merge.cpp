#include "engine/palette/ink_merge.h"

#include <algorithm>
#include <cmath>

#include "engine/core/even_samples.h"
#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/palette/ink_solver.h"
#include "engine/palette/palette_extraction.h"
#include "engine/palette/palette_refine.h"
#include "engine/palette/pixel_classifier.h"
#include "engine/palette/sample_keys.h"
#include "engine/palette/small_work.h"

namespace {

// Samples within this CIE76 distance of the shirt are bare shirt: no ink
// prints there, so they cannot tell two inks apart.
constexpr double kBareShirtDistance = 5.0;
// The lattice step is a third of the even spacing for the budget, so the
// budget is spent before the walk ends: a large opaque artwork fills it
// from its upper part.
constexpr int64_t kLatticeDivisor = 3;
// An iteration applies at most one merge: at most this many inks go in one call.
constexpr int32_t kMaxMerges = 8;
// A sample is affected by a pair when the pair's solver weights there sum
// above this: the pixels the replacement would print differently.
constexpr float kAffectedWeight = 0.15f;
// Inks from this weight on count toward a sample's ink distance; fainter
// ones barely colour it.
constexpr double kInkDistanceWeight = 0.05;
// Automatic ink count: the largest rise of the mean ink distance over the
// affected samples, so that a merge does not print them with far inks.
constexpr double kInkDistanceRise = 3.0;
// A classifier error above this CIE76 counts in the share of large errors.
constexpr double kLargeError = 20.0;
// Among passing candidates the mean rise decides; the 95th-percentile rise
// breaks near ties at a tenth of its weight.
constexpr double kP95RiseWeight = 0.1;
// Timing estimates for parallel_for_sized (they decide only whether a loop
// is worth the threads): about 50 ns per entry pair of a solve, 60 of a
// classification.
constexpr int64_t kSolveNs = 50;
constexpr int64_t kClassifyNs = 60;

// Read by all workers at once, so it is complete before the first evaluation. index, rgb and lab
// run in parallel, n long; engine, image and params are borrowed.
struct MergeContext {
    const EngineSettings* engine;
    const uint8_t* image;
    int32_t width, height;
    const SolverParams* params;
    GrowArray<int64_t> index;  // row-major pixel index of each sample (64-bit: w * h may pass INT32_MAX)
    GrowArray<Rgb> rgb;
    GrowArray<Lab> lab;
    int32_t n;
    // Every figure of a sample depends on its RGBA pixel alone: it is worked
    // out on the first sample of each distinct pixel and copied to the rest.
    KeyIndex distinct;
};

// Copies figure(i) of each distinct pixel's first sample to its other samples.
template <typename Copy>
void copy_to_equal_samples(const MergeContext& c, Copy copy) {
    for (int32_t i = 0; i < c.n; ++i) {
        const int32_t from = c.distinct.first.data[c.distinct.of.data[i]];
        if (from != i) copy(from, i);
    }
}

// Solver figures of one palette: per-sample render error and per-entry
// weights (entry-major: weights[e * n + i]).
struct SolveEvaluation {
    GrowArray<float> errors;
    GrowArray<float> weights;
    int32_t entries;
};

struct ClassifierStats {
    double mean;
    double p95;
    double share_above_20;  // percent
    double affected_mean;
    double affected_p90;
    GrowArray<float> errors;
};

// Owns its palette and affected list (sample numbers, not pixel indices); free_candidates releases
// both.
struct MergeCandidate {
    double score;
    Palette palette;
    GrowArray<int32_t> affected;
    double affected_mean;
    double affected_rise;
};

// Rebuilt colour of weights over triplets, back in sRGB, and its CIE76 error.
float rebuild_error(const EngineSettings* s, const float* w, int32_t stride, const double* trip, int32_t c,
                    const Lab& target) {
    // Entry k's weight sits at w[k * stride]: 1 for one pixel's own array, n for the entry-major
    // table.
    double mix[3] = {0, 0, 0};
    for (int32_t k = 0; k < c; ++k)
        for (int ch = 0; ch < 3; ++ch) mix[ch] += static_cast<double>(w[k * stride]) * trip[3 * k + ch];
    if (s->linear_light)
        for (double& m : mix) m = linear255_to_srgb(m);
    return static_cast<float>(delta_e76(srgb_to_lab(mix[0], mix[1], mix[2]), target));
}

// The solver pass leaves stats null, the classifier pass eval.
struct EvalJob {
    const MergeContext* ctx;
    const Palette* palette;
    const double* trip;
    SolveEvaluation* eval;
    ClassifierStats* stats;
};

// Each chunk builds its own solver, as solve_ink_weights works in arrays the solver holds; chunks
// write to different samples and need no lock.
void solver_eval_worker(void* vctx, int32_t begin, int32_t end) {
    const EvalJob& j = *static_cast<const EvalJob*>(vctx);
    const MergeContext& c = *j.ctx;
    const int32_t e = j.palette->len;
    InkSolver solver{};
    solver_init(&solver, c.engine, c.image, c.width, c.height, *j.palette, 0.0, *c.params);
    for (int32_t d = begin; d < end; ++d) {
        const int32_t i = c.distinct.first.data[d];
        const Rgb p = c.rgb.data[i];
        const float* w = solve_ink_weights(&solver, p.r, p.g, p.b);
        // A palette the solver refuses leaves n at 0 and no e values to read; the weights are then
        // 0.
        for (int32_t k = 0; k < e; ++k)
            j.eval->weights.data[static_cast<int64_t>(k) * c.n + i] = solver.n == e ? w[k] : 0.0f;
        j.eval->errors.data[i] =
            rebuild_error(c.engine, j.eval->weights.data + i, c.n, j.trip, e, c.lab.data[i]);
    }
    solver_release(&solver);
}

void merge_cost_solver(const MergeContext& c, const Palette& palette, SolveEvaluation* eval) {
    GrowArray<double> trip{};
    palette_to_triplets(c.engine, palette, &trip);
    eval->entries = palette.len;
    grow_resize(eval->errors, c.n);
    grow_resize(eval->weights, static_cast<int32_t>(static_cast<int64_t>(c.n) * palette.len));
    EvalJob job{.ctx = &c, .palette = &palette, .trip = trip.data, .eval = eval, .stats = nullptr};
    const int32_t u = c.distinct.first.len;
    parallel_for_sized(kSolveNs * u * palette.len * palette.len, u, solver_eval_worker, &job);
    copy_to_equal_samples(c, [&](int32_t from, int32_t i) {
        for (int32_t k = 0; k < palette.len; ++k)
            eval->weights.data[static_cast<int64_t>(k) * c.n + i] =
                eval->weights.data[static_cast<int64_t>(k) * c.n + from];
        eval->errors.data[i] = eval->errors.data[from];
    });
    grow_free(trip);
}

// Classifies at image positions, not from stored colours, which is why each sample keeps its pixel
// index.
void classifier_eval_worker(void* vctx, int32_t begin, int32_t end) {
    const EvalJob& j = *static_cast<const EvalJob*>(vctx);
    const MergeContext& c = *j.ctx;
    const int32_t e = j.palette->len;
    PixelClassifier cl{};
    classifier_init(&cl, c.engine, c.image, c.width, c.height, *j.palette, 0.0, *c.params);
    float w[kMaxPaletteEntries];
    int32_t list[kMaxPaletteEntries];
    for (int32_t k = 1; k < e; ++k) list[k - 1] = k;
    for (int32_t d = begin; d < end; ++d) {
        const int32_t i = c.distinct.first.data[d];
        const int64_t idx = c.index.data[i];
        const float* f =
            classify_pixel(&cl, static_cast<double>(idx % c.width), static_cast<double>(idx / c.width));
        for (int32_t k = 0; k < e; ++k) w[k] = cl.n == e ? f[k] : 0.0f;
        limit_inks_per_pixel(c.engine, w, list, e - 1);
        double inks = 0;
        for (int32_t k = 1; k < e; ++k) inks += w[k];
        // What the inks leave after the limit goes to the shirt: 0.5 and 0.3 leave 0.2. A sum past
        // 1 leaves 0.
        w[0] = static_cast<float>(std::max(0.0, 1.0 - inks));
        j.stats->errors.data[i] = rebuild_error(c.engine, w, 1, j.trip, e, c.lab.data[i]);
    }
    classifier_release(&cl);
}

// Value at floor(q * count) of the ascending-sorted values.
double percentile(GrowArray<float>& scratch, int32_t count, double q) {
    // Sorts scratch in place and needs a count of at least 1. For 10 values and q = 0.95 the index
    // is floor(9.5) = 9, the largest.
    std::sort(scratch.data, scratch.data + count);
    int32_t k = std::min(count - 1, static_cast<int32_t>(std::floor(q * count)));
    return scratch.data[k];
}

void merge_cost_classifier(const MergeContext& c, const Palette& palette, const GrowArray<int32_t>* affected,
                           ClassifierStats* st) {
    GrowArray<double> trip{};
    palette_to_triplets(c.engine, palette, &trip);
    grow_resize(st->errors, c.n);
    EvalJob job{.ctx = &c, .palette = &palette, .trip = trip.data, .eval = nullptr, .stats = st};
    const int32_t u = c.distinct.first.len;
    parallel_for_sized(kClassifyNs * u * palette.len * palette.len, u, classifier_eval_worker, &job);
    copy_to_equal_samples(c, [&](int32_t from, int32_t i) { st->errors.data[i] = st->errors.data[from]; });
    grow_free(trip);

    double sum = 0;
    int32_t over = 0;
    for (int32_t i = 0; i < c.n; ++i) {
        sum += st->errors.data[i];
        if (st->errors.data[i] > kLargeError) ++over;
    }
    st->mean = sum / c.n;
    st->share_above_20 = 100.0 * over / c.n;
    GrowArray<float> tmp = grow_copy(st->errors);
    st->p95 = percentile(tmp, c.n, 0.95);
    st->affected_mean = st->affected_p90 = 0;
    if (affected && affected->len > 0) {
        const int32_t m = affected->len;
        double as = 0;
        for (int32_t k = 0; k < m; ++k) {
            tmp.data[k] = st->errors.data[affected->data[k]];
            as += tmp.data[k];
        }
        st->affected_mean = as / m;
        st->affected_p90 = percentile(tmp, m, 0.9);
    }
    grow_free(tmp);
}

// Mean ink distance over the affected samples: per sample the weight-averaged
// CIE76 of the inks holding at least 0.05 of it.
double mean_ink_distance(const MergeContext& c, const SolveEvaluation& ev, const Lab* entry_lab,
                         const GrowArray<int32_t>& affected) {
    double total = 0;
    for (int32_t q = 0; q < affected.len; ++q) {
        const int32_t i = affected.data[q];
        double sw = 0, sd = 0;
        for (int32_t k = 1; k < ev.entries; ++k) {
            const double w = ev.weights.data[static_cast<int64_t>(k) * c.n + i];
            if (w < kInkDistanceWeight) continue;
            sw += w;
            sd += w * delta_e76(entry_lab[k], c.lab.data[i]);
        }
        total += sw > 0 ? sd / sw : 0.0;
    }
    return total / affected.len;
}

// Empties the list but keeps its own storage for the next round.
void free_candidates(GrowArray<MergeCandidate>& cands) {
    for (int32_t k = 0; k < cands.len; ++k) {
        grow_free(cands.data[k].palette);
        grow_free(cands.data[k].affected);
    }
    cands.len = 0;
}

// The working palette without entries i and j, with `colour` appended.
Palette variant_palette(const Palette& work, int32_t i, int32_t j, Rgb colour) {
    // i and j are 1 or more, so the shirt stays entry 0. Of five entries, replacing 2 and 4 leaves
    // 0, 1, 3 and the new colour.
    Palette p{};
    grow_reserve(p, work.len - 1);
    for (int32_t k = 0; k < work.len; ++k)
        if (k != i && k != j) grow_push(p, work.data[k]);
    grow_push(p, colour);
    return p;
}

// Weighs each channel by the two coverage totals, whose sum must be above 0. Without linear light,
// 100 and 200 with totals 30 and 10 give 5000 / 40 = 125.
Rgb mixed_colour(const EngineSettings* s, Rgb ci, Rgb cj, double wi, double wj) {
    auto mix = [&](int32_t a, int32_t b) {
        if (!s->linear_light) return static_cast<int32_t>(round_half_up((a * wi + b * wj) / (wi + wj)));
        double v = (srgb_to_linear255(a) * wi + srgb_to_linear255(b) * wj) / (wi + wj);
        return static_cast<int32_t>(round_half_up(linear255_to_srgb(v)));
    };
    return Rgb{mix(ci.r, cj.r), mix(ci.g, cj.g), mix(ci.b, cj.b)};
}

// Every array one merge call works on, freed in one place.
struct MergeWork {
    Palette work;  // the working palette
    SolveEvaluation base, ev;
    ClassifierStats ref, st;
    GrowArray<MergeCandidate> cands;
    GrowArray<ColorRecord> rec;
    GrowArray<Lab> base_lab, var_lab;
    GrowArray<int32_t> affected;
};

void free_merge_work(MergeWork& w) {
    free_candidates(w.cands);
    grow_free(w.cands);
    grow_free(w.work);
    grow_free(w.base.errors);
    grow_free(w.base.weights);
    grow_free(w.ev.errors);
    grow_free(w.ev.weights);
    grow_free(w.ref.errors);
    grow_free(w.st.errors);
    grow_free(w.rec);
    grow_free(w.base_lab);
    grow_free(w.var_lab);
    grow_free(w.affected);
}

void free_merge_context(MergeContext& c) {
    grow_free(c.index);
    grow_free(c.rgb);
    grow_free(c.lab);
    free_key_index(&c.distinct);
}

// The merge samples: pixels of an even lattice, opaque enough and not bare
// shirt, until the budget is spent; then their distinct pixels.
void take_merge_samples(MergeContext& c, Rgb shirt_rgb, bool share) {
    const EngineSettings* s = c.engine;
    const uint8_t* rgba = c.image;
    if (rgba && c.width > 0 && c.height > 0) {
        const Lab shirt = srgb_to_lab(shirt_rgb.r, shirt_rgb.g, shirt_rgb.b);
        const int64_t N = static_cast<int64_t>(c.width) * c.height;
        const int32_t K = std::max(0, s->merge_samples);
        const int64_t g = std::max<int64_t>(1, N / std::max(K, 1));
        const int64_t step = std::max<int64_t>(1, g / kLatticeDivisor);
        for_each_lattice_pixel(sample_lattice(c.width, c.height, step), [&](int64_t p) {
            if (c.rgb.len >= K) return false;
            const uint8_t* px = rgba + 4 * p;
            if (px[3] <= kAlphaSample) return true;
            Lab l = srgb_to_lab(px[0], px[1], px[2]);
            if (delta_e76(l, shirt) < kBareShirtDistance) return true;
            grow_push(c.index, p);
            grow_push(c.rgb, Rgb{px[0], px[1], px[2]});
            grow_push(c.lab, l);
            return true;
        });
    }
    c.n = c.rgb.len;
    GrowArray<uint32_t> keys = grow_zeroed<uint32_t>(c.n);
    for (int32_t i = 0; i < c.n; ++i) keys.data[i] = rgba_key(rgba + 4 * c.index.data[i]);
    index_keys(keys.data, c.n, share, &c.distinct);
    grow_free(keys);
}

// The colour tests of a pair of inks, in this order: neither is a dark
// neutral, within the same-ink limit (when set), the hue, lightness and
// colour-difference limits.
bool pair_may_merge(const EngineSettings* s, const ColorRecord& ri, const ColorRecord& rj) {
    if (dark_neutral(s, ri) || dark_neutral(s, rj)) return false;
    const double de = delta_e76(ri, rj);
    if (s->same_ink_limit > 0 && de > s->same_ink_limit) return false;
    if (hue_difference(ri, rj) > s->merge_hue_limit) return false;
    if (std::fabs(ri.L - rj.L) > s->merge_lightness_limit) return false;
    return de <= s->merge_delta_limit;
}

// The three replacements of inks i and j (keep i, keep j, their
// coverage-weighted mix), each judged by the solver against the base
// figures of the working palette; those that pass every limit become
// candidates. w.affected holds the pair's affected samples.
void add_pair_candidates(const MergeContext& c, MergeWork& w, int32_t i, int32_t j, double Wi, double Wj,
                         double base_sum) {
    const EngineSettings* s = c.engine;
    const bool automatic = s->run.eff == 2;
    const int32_t m = w.affected.len;
    const Rgb variants[3] = {w.work.data[i], w.work.data[j],
                             mixed_colour(s, w.work.data[i], w.work.data[j], Wi, Wj)};
    for (const Rgb& colour : variants) {
        Palette vp = variant_palette(w.work, i, j, colour);
        merge_cost_solver(c, vp, &w.ev);
        double new_aff = 0, base_aff = 0, new_sum = 0;
        for (int32_t q = 0; q < m; ++q) {
            new_aff += w.ev.errors.data[w.affected.data[q]];
            base_aff += w.base.errors.data[w.affected.data[q]];
        }
        for (int32_t q = 0; q < c.n; ++q) new_sum += w.ev.errors.data[q];
        const double aff_mean = new_aff / m, aff_rise = (new_aff - base_aff) / m;
        const double overall = (new_sum - base_sum) / c.n;
        bool pass = aff_mean <= s->merge_error_ratio_a && aff_rise <= s->merge_error_ratio_b &&
                    overall <= s->merge_share_limit;
        if (pass && automatic) {
            grow_resize(w.var_lab, vp.len);
            for (int32_t k = 0; k < vp.len; ++k)
                w.var_lab.data[k] = srgb_to_lab(vp.data[k].r, vp.data[k].g, vp.data[k].b);
            pass = mean_ink_distance(c, w.ev, w.var_lab.data, w.affected) -
                       mean_ink_distance(c, w.base, w.base_lab.data, w.affected) <=
                   kInkDistanceRise;
        }
        if (!pass) {
            grow_free(vp);
            continue;
        }
        grow_push(w.cands, MergeCandidate{.score = overall + aff_rise * m / c.n,
                                          .palette = vp,
                                          .affected = grow_copy(w.affected),
                                          .affected_mean = aff_mean,
                                          .affected_rise = aff_rise});
    }
}

// The candidates of one iteration, sorted by score (generation order among
// equal scores): every pair of inks that passes the colour tests and has
// affected samples, tried as its three replacements.
void solver_candidates(const MergeContext& c, MergeWork& w) {
    merge_cost_solver(c, w.work, &w.base);
    grow_resize(w.rec, w.work.len);
    grow_resize(w.base_lab, w.work.len);
    for (int32_t k = 0; k < w.work.len; ++k) {
        w.rec.data[k] = make_color_record(w.work.data[k]);
        w.base_lab.data[k] = Lab{w.rec.data[k].L, w.rec.data[k].a, w.rec.data[k].b};
    }
    double base_sum = 0;
    for (int32_t i = 0; i < c.n; ++i) base_sum += w.base.errors.data[i];

    free_candidates(w.cands);
    for (int32_t i = 1; i < w.work.len; ++i)
        for (int32_t j = i + 1; j < w.work.len; ++j) {
            if (!pair_may_merge(c.engine, w.rec.data[i], w.rec.data[j])) continue;
            const float* wi = w.base.weights.data + static_cast<int64_t>(i) * c.n;
            const float* wj = w.base.weights.data + static_cast<int64_t>(j) * c.n;
            double Wi = 0, Wj = 0;
            w.affected.len = 0;
            for (int32_t q = 0; q < c.n; ++q) {
                Wi += wi[q];
                Wj += wj[q];
                if (wi[q] + wj[q] > kAffectedWeight) grow_push(w.affected, q);
            }
            if (w.affected.len == 0) continue;
            add_pair_candidates(c, w, i, j, Wi, Wj, base_sum);
        }
    std::stable_sort(w.cands.data, w.cands.data + w.cands.len,
                     [](const MergeCandidate& x, const MergeCandidate& y) { return x.score < y.score; });
}

// The best of the first merge_max_steps candidates by the classifier, -1
// when none passes its limits against the working palette (w.ref) and the
// first palette of the call; the earlier one on equal values.
int32_t choose_candidate(const MergeContext& c, MergeWork& w, double first_mean, double first_p95) {
    const EngineSettings* s = c.engine;
    const ClassifierStats& ref = w.ref;
    ClassifierStats& st = w.st;
    int32_t chosen = -1;
    double chosen_value = 0;
    const int32_t examine = std::min(std::max(0, s->merge_max_steps), w.cands.len);
    GrowArray<float> tmp{};
    for (int32_t k = 0; k < examine; ++k) {
        const MergeCandidate& cd = w.cands.data[k];
        merge_cost_classifier(c, cd.palette, &cd.affected, &st);
        const int32_t m = cd.affected.len;
        grow_resize(tmp, m);
        double ra = 0;
        for (int32_t q = 0; q < m; ++q) {
            tmp.data[q] = ref.errors.data[cd.affected.data[q]];
            ra += tmp.data[q];
        }
        const double ref_aff_mean = ra / m;
        const double ref_aff_p90 = percentile(tmp, m, 0.9);
        const bool fail = st.mean - ref.mean > s->merge_rise_mean || st.p95 - ref.p95 > s->merge_rise_p95 ||
                          st.share_above_20 - ref.share_above_20 > s->merge_limit_c ||
                          st.mean - first_mean > s->merge_limit_d || st.p95 - first_p95 > s->merge_limit_e ||
                          st.affected_mean - ref_aff_mean > s->merge_limit_f ||
                          st.affected_p90 - ref_aff_p90 > s->merge_limit_g;
        if (fail) continue;
        const double value = (st.mean - ref.mean) + kP95RiseWeight * (st.p95 - ref.p95);
        if (chosen < 0 || value < chosen_value) {
            chosen = k;
            chosen_value = value;
        }
    }
    grow_free(tmp);
    return chosen;
}

void merge_inks(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height, Palette* palette,
                const SolverParams& params, bool share) {
    if (!palette || palette->len < 4 || palette->len > kMaxPaletteEntries) return;
    MergeContext c{.engine = s,
                   .image = rgba,
                   .width = width,
                   .height = height,
                   .params = &params,
                   .index = {},
                   .rgb = {},
                   .lab = {},
                   .n = 0,
                   .distinct = {}};
    take_merge_samples(c, palette->data[0], share);
    MergeWork w{};
    w.work = grow_copy(*palette);
    // The first palette's classifier figures, taken in the first iteration.
    double first_mean = 0, first_p95 = 0;
    for (int32_t iter = 0; iter < kMaxMerges && c.n > 0 && w.work.len >= 4; ++iter) {
        solver_candidates(c, w);
        if (w.cands.len == 0) break;
        merge_cost_classifier(c, w.work, nullptr, &w.ref);
        if (iter == 0) {
            first_mean = w.ref.mean;
            first_p95 = w.ref.p95;
        }
        const int32_t chosen = choose_candidate(c, w, first_mean, first_p95);
        if (chosen < 0) break;
        grow_assign(w.work, w.cands.data[chosen].palette);
    }
    grow_assign(*palette, w.work);
    sort_inks_by_luminance(palette);
    free_merge_work(w);
    free_merge_context(c);
}

}  // namespace

void merge_similar_inks(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                        Palette* palette, const SolverParams& params) {
    merge_inks(s, rgba, width, height, palette, params, true);
}

void merge_similar_inks_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                              Palette* palette, const SolverParams& params) {
    merge_inks(s, rgba, width, height, palette, params, false);
}
