#include "engine/palette/hue_families.h"

#include <algorithm>
#include <cmath>

#include "engine/core/even_samples.h"
#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_extraction.h"
#include "engine/palette/sample_keys.h"
#include "engine/palette/small_work.h"

namespace {

// Twelve hue sectors of 30 degrees.
constexpr int kSectors = 12;
constexpr double kSectorDegrees = 30.0;
// About this many pixels are sampled, whatever the image size.
constexpr int64_t kSampleBudget = 30000;
// Samples within this CIE76 distance of the shirt are bare shirt.
constexpr double kBareShirtDistance = 5.0;
// Fewer samples than this say too little to reduce a palette by.
constexpr int32_t kFewSamples = 100;
// The worst twentieth of the samples makes the score's penalty term; their
// costs are read from a histogram of 0.1-wide bins up to 100 (the last bin
// open-ended).
constexpr int32_t kWorstDivisor = 20;
constexpr int32_t kCostBins = 1000;
constexpr double kBinsPerCost = 10.0;
// An exchange must lower the score by more than this, at most this many times.
constexpr double kExchangeGain = 0.005;
constexpr int32_t kMaxExchanges = 6;
// A pair of entries this close in linear light is one colour: no mix.
constexpr double kSamePairColour = 1e-9;
// A cost no entry or pair reaches.
constexpr float kNoCost = 1e9f;
// Timing estimates for the parallel-for (they decide only whether a loop
// is worth the threads): about 400 ns for the figures of a distinct pixel,
// 140 per entry and pair of its cost row, an eighth of a nanosecond per
// entry and pair a trial reads, 2 per sample a score sums.
constexpr int64_t kFiguresNs = 400;
constexpr int64_t kCostRowNs = 140;
constexpr int64_t kTrialReadsPerNs = 8;
constexpr int64_t kScoreNs = 2;

// One sampled pixel: Lab and linear-light composite over the shirt. Every
// figure of a sample depends on its RGBA pixel alone; `index` gives the
// distinct pixels (sample_keys.h).
struct HueSamples {
    GrowArray<Lab> lab;
    GrowArray<double> lin;  // three per sample, 0..255 linear light
    GrowArray<double> weight;
    KeyIndex index;
};

void free_hue_samples(HueSamples& h) {
    grow_free(h.lab);
    grow_free(h.lin);
    grow_free(h.weight);
    free_key_index(&h.index);
}

double hue_degrees(const Lab& c) { return std::fmod(std::atan2(c.b, c.a) * 180.0 / M_PI + 360.0, 360.0); }
double chroma_of(const Lab& c) { return std::sqrt(c.a * c.a + c.b * c.b); }

// Sector 0..11 of a colour, or -1 below the family chroma.
int32_t sector_of(const EngineSettings* s, const Lab& c) {
    if (chroma_of(c) < s->hue_family_chroma) return -1;
    return static_cast<int32_t>(std::floor(hue_degrees(c) / kSectorDegrees)) % kSectors;
}

bool sectors_near(int32_t x, int32_t y) {
    int32_t d = std::abs(x - y);
    return d <= 1 || d == kSectors - 1;
}

// About N / (N div kSampleBudget) pixels on an even lattice (even_samples.h), those
// with alpha >= 128, composited over the shirt in linear light; skin-like samples weigh `skin_boost`. With
// `share` the colour work is done once per distinct pixel (on its first sample) and copied to the others.
HueSamples sample_hues(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height, Rgb shirt,
                       bool share) {
    HueSamples h{};
    if (!rgba || width <= 0 || height <= 0) return h;
    const int64_t N = static_cast<int64_t>(width) * height;
    const int64_t step = std::max<int64_t>(1, N / kSampleBudget);
    const double sl[3] = {srgb_to_linear255(shirt.r), srgb_to_linear255(shirt.g), srgb_to_linear255(shirt.b)};
    GrowArray<int64_t> at{};
    for_each_lattice_pixel(sample_lattice(width, height, step), [&](int64_t p) {
        if (rgba[4 * p + 3] >= kAlphaInside) grow_push(at, p);
    });
    const int32_t n = at.len;
    h.lab = grow_zeroed<Lab>(n);
    h.lin = grow_zeroed<double>(3 * n);
    h.weight = grow_zeroed<double>(n);
    {
        GrowArray<uint32_t> keys = grow_zeroed<uint32_t>(n);
        for (int32_t i = 0; i < n; ++i) keys.data[i] = rgba_key(rgba + 4 * at.data[i]);
        index_keys(keys.data, n, share, &h.index);
        grow_free(keys);
    }
    const int32_t* first = h.index.first.data;
    // The colour work per distinct pixel, on the parallel-for (each writes its own).
    parallel_for_each_sized(kFiguresNs * h.index.first.len, h.index.first.len,
                            [&](int32_t begin, int32_t end) {
                                for (int32_t d = begin; d < end; ++d) {
                                    const int32_t i = first[d];
                                    const uint8_t* px = rgba + 4 * at.data[i];
                                    const double f = px[3] / 255.0;
                                    double* lin = h.lin.data + 3 * i;
                                    double srgb[3];
                                    for (int c = 0; c < 3; ++c) {
                                        lin[c] = (1 - f) * sl[c] + f * srgb_to_linear255(px[c]);
                                        srgb[c] = linear255_to_srgb(lin[c]);
                                    }
                                    const Lab lab = srgb_to_lab(srgb[0], srgb[1], srgb[2]);
                                    const double hue = hue_degrees(lab), C = chroma_of(lab);
                                    double w = 1;
                                    if (s->skin_boost > 1 && skin_like(lab.L, C, hue)) w = s->skin_boost;
                                    h.lab.data[i] = lab;
                                    h.weight.data[i] = w;
                                }
                            });
    for (int32_t i = 0; i < n; ++i) {
        const int32_t from = first[h.index.of.data[i]];
        if (from == i) continue;
        h.lab.data[i] = h.lab.data[from];
        h.weight.data[i] = h.weight.data[from];
        std::copy(h.lin.data + 3 * from, h.lin.data + 3 * from + 3, h.lin.data + 3 * i);
    }
    grow_free(at);
    return h;
}

// Weighted sums per sector and in all. Bare-shirt samples (within CIE76 5
// of the shirt) are no hue family of the artwork: on a coloured shirt they
// would otherwise protect a shirt-coloured ink at the cost of a real colour.
double sector_sums(const EngineSettings* s, const HueSamples& h, Rgb shirt, double sums[kSectors]) {
    const Lab sl = srgb_to_lab(shirt.r, shirt.g, shirt.b);
    double total = 0;
    std::fill(sums, sums + kSectors, 0.0);
    // The sector of each distinct pixel (-1: none, or bare shirt), then the
    // sums in sample order.
    GrowArray<int32_t> sector = int_array_zeroed(h.index.first.len);
    for (int32_t d = 0; d < sector.len; ++d) {
        const Lab& lab = h.lab.data[h.index.first.data[d]];
        sector.data[d] = delta_e76(lab, sl) < kBareShirtDistance ? -1 : sector_of(s, lab);
    }
    for (int32_t i = 0; i < h.lab.len; ++i) {
        total += h.weight.data[i];
        const int32_t k = sector.data[h.index.of.data[i]];
        if (k >= 0) sums[k] += h.weight.data[i];
    }
    grow_free(sector);
    return total;
}

// One trial set of a scoring round: the current set with `removed` taken
// out and `added` put in (-1 for none); its active entries and pairs are
// slices of the round's flat lists.
struct Trial {
    int32_t removed, added;
    int32_t e_off, e_cnt, p_off, p_cnt;
};

struct ReduceContext {
    const EngineSettings* s;
    const HueSamples* smp;
    int32_t m;  // palette entries
    int32_t h;  // pairs
    const int32_t* pair_p;
    const int32_t* pair_q;
    const double* entry_lin;  // 3 per entry
    const Lab* entry_lab;
    // The tables hold one row per distinct sampled pixel (`first` its first
    // sample): every figure below depends on the pixel alone.
    const int32_t* first;
    int32_t distinct;
    float* entry_dist;          // distinct x m
    float* pair_cost;           // distinct x h
    const int32_t* pair_index;  // m x m: pair of entries (p, q), p != q
    float* base_best;           // per distinct pixel: best cost under the current set
    int32_t* base_arg;          // its argument: entry e, or m + pair
    // The round nearest_cost_worker scores, fixed while it runs. With
    // `rebase` it rebuilds base_best and base_arg for trial 0 (the current
    // set itself); otherwise it fills trial_best (trial-major) for every trial.
    const Trial* trials;
    int32_t trial_count;
    const int32_t* entries;  // flat active-entry lists
    const int32_t* pairs;    // flat active-pair lists
    float* trial_best;
    bool rebase;
};

// Entry distances and mixing-pair costs of distinct pixels [begin, end).
void pair_distance_worker(void* vctx, int32_t begin, int32_t end) {
    const ReduceContext& c = *static_cast<const ReduceContext*>(vctx);
    const EngineSettings* s = c.s;
    const double k = s->mix_pair_weight;
    for (int32_t i = begin; i < end; ++i) {
        const int32_t at = c.first[i];
        const Lab S = c.smp->lab.data[at];
        const double* x = c.smp->lin.data + 3 * at;
        const double CS = chroma_of(S);
        float* ed = c.entry_dist + static_cast<int64_t>(i) * c.m;
        for (int32_t e = 0; e < c.m; ++e) ed[e] = static_cast<float>(delta_e76(S, c.entry_lab[e]));
        float* pc = c.pair_cost + static_cast<int64_t>(i) * c.h;
        for (int32_t q = 0; q < c.h; ++q) {
            const int32_t ip = c.pair_p[q], iq = c.pair_q[q];
            const double* A = c.entry_lin + 3 * ip;
            const double* B = c.entry_lin + 3 * iq;
            double AB[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
            double d = AB[0] * AB[0] + AB[1] * AB[1] + AB[2] * AB[2];
            if (d < kSamePairColour) {
                pc[q] = kNoCost;
                continue;
            }
            double t = ((x[0] - A[0]) * AB[0] + (x[1] - A[1]) * AB[1] + (x[2] - A[2]) * AB[2]) / d;
            t = std::clamp(t, 0.0, 1.0);
            // Halftone mixes below 5 % or above 95 % print as the pure entry;
            // 5..10 % and 90..95 % snap to the smallest printable dot.
            if (t < 0.05)
                t = 0;
            else if (t < 0.1)
                t = 0.1;
            else if (t > 0.95)
                t = 1;
            else if (t > 0.9)
                t = 0.9;
            // The mix in linear light, clamped as the sRGB encoding would be.
            double mix[3];
            for (int ch = 0; ch < 3; ++ch) mix[ch] = std::clamp(A[ch] + t * AB[ch], 0.0, 255.0);
            Lab M = linear255_to_lab(mix[0], mix[1], mix[2]);
            const Lab& P = c.entry_lab[ip];
            const Lab& Q = c.entry_lab[iq];
            // Hue difference of an entry from the sample: sqrt(da^2 + db^2 - dC^2).
            auto hue_term = [&](const Lab& e) {
                double da = e.a - S.a, db = e.b - S.b, dc = chroma_of(e) - CS;
                return std::sqrt(std::max(0.0, da * da + db * db - dc * dc));
            };
            double dl = P.L - Q.L, da = k * (P.a - Q.a), db = k * (P.b - Q.b);
            double Dpq = std::sqrt(dl * dl + da * da + db * db);
            double cost = delta_e76(M, S) + s->mix_weight * ((1 - t) * hue_term(P) + t * hue_term(Q)) +
                          s->mix_spread_weight * std::sqrt(t * (1 - t)) * Dpq + s->flat_blend_offset;
            pc[q] = static_cast<float>(cost);
        }
    }
}

// Best cost per sample over the active entries and pairs of each trial. A
// trial starts from the current best: only samples whose best used the
// removed entry are scored again in full, and the added entry's own costs
// are tried on top; both give exactly the minimum over the trial set. All
// trials of a round share one pass, so a round is one parallel_for.
void nearest_cost_worker(void* vctx, int32_t begin, int32_t end) {
    const ReduceContext& c = *static_cast<const ReduceContext*>(vctx);
    for (int32_t i = begin; i < end; ++i) {
        const float* ed = c.entry_dist + static_cast<int64_t>(i) * c.m;
        const float* pc = c.pair_cost + static_cast<int64_t>(i) * c.h;
        for (int32_t t = 0; t < c.trial_count; ++t) {
            const Trial& tr = c.trials[t];
            bool full = c.rebase;
            if (!full && tr.removed >= 0) {
                const int32_t arg = c.base_arg[i];
                full = arg < c.m ? arg == tr.removed
                                 : (c.pair_p[arg - c.m] == tr.removed || c.pair_q[arg - c.m] == tr.removed);
            }
            const int32_t* ents = c.entries + tr.e_off;
            float best;
            if (full) {
                const int32_t* prs = c.pairs + tr.p_off;
                best = kNoCost;
                int32_t arg = -1;
                for (int32_t e = 0; e < tr.e_cnt; ++e)
                    if (ed[ents[e]] < best) {
                        best = ed[ents[e]];
                        arg = ents[e];
                    }
                for (int32_t q = 0; q < tr.p_cnt; ++q)
                    if (pc[prs[q]] < best) {
                        best = pc[prs[q]];
                        arg = c.m + prs[q];
                    }
                if (c.rebase) {
                    c.base_best[i] = best;
                    c.base_arg[i] = arg;
                    continue;
                }
            } else {
                best = c.base_best[i];
                if (tr.added >= 0) {
                    best = std::min(best, ed[tr.added]);
                    const int32_t* row = c.pair_index + static_cast<int64_t>(tr.added) * c.m;
                    for (int32_t e = 0; e < tr.e_cnt; ++e)
                        if (ents[e] != tr.added) best = std::min(best, pc[row[ents[e]]]);
                }
            }
            c.trial_best[static_cast<int64_t>(t) * c.distinct + i] = best;
        }
    }
}

struct Reducer {
    ReduceContext ctx;
    GrowArray<Trial> trials;
    GrowArray<int32_t> entries, pairs;
    GrowArray<float> trial_best;  // trials x distinct
    int32_t n;                    // samples
    const int32_t* of;            // n: distinct pixel of each sample
    const int32_t* count;         // distinct: its samples
    double weight_sum;            // of all samples, summed in sample order
};

// Starts a round of trials.
void begin_round(Reducer& r) {
    r.trials.len = 0;
    r.entries.len = 0;
    r.pairs.len = 0;
}

// Adds the trial set `active`, which differs from the current set by
// `removed` and `added`.
void add_trial(Reducer& r, const uint8_t* active, int32_t removed, int32_t added) {
    const ReduceContext& c = r.ctx;
    Trial t{.removed = removed,
            .added = added,
            .e_off = r.entries.len,
            .e_cnt = 0,
            .p_off = r.pairs.len,
            .p_cnt = 0};
    for (int32_t e = 0; e < c.m; ++e)
        if (active[e]) grow_push(r.entries, e);
    for (int32_t q = 0; q < c.h; ++q)
        if (active[c.pair_p[q]] && active[c.pair_q[q]]) grow_push(r.pairs, q);
    t.e_cnt = r.entries.len - t.e_off;
    t.p_cnt = r.pairs.len - t.p_off;
    grow_push(r.trials, t);
}

void run_round(Reducer& r, bool rebase) {
    ReduceContext& c = r.ctx;
    c.trials = r.trials.data;
    c.trial_count = r.trials.len;
    c.entries = r.entries.data;
    c.pairs = r.pairs.data;
    c.rebase = rebase;
    if (!rebase)
        grow_resize(r.trial_best, static_cast<int32_t>(static_cast<int64_t>(r.trials.len) * c.distinct));
    c.trial_best = r.trial_best.data;
    parallel_for_sized(int64_t{c.distinct} * (r.entries.len + r.pairs.len) / kTrialReadsPerNs, c.distinct,
                       nearest_cost_worker, &c);
}

// Score of per-sample best costs (`best` per distinct pixel): weighted mean
// plus reduce_penalty times the mean of the worst max(1, n/20) costs (from a
// 0.1-wide histogram).
double score_of(const Reducer& r, const float* best) {
    const ReduceContext& c = r.ctx;
    double swb = 0;
    for (int32_t i = 0; i < r.n; ++i) swb += c.smp->weight.data[i] * static_cast<double>(best[r.of[i]]);
    // The histogram counts each distinct pixel's samples at once.
    int32_t bins[kCostBins + 1] = {};
    for (int32_t d = 0; d < c.distinct; ++d)
        bins[std::min<int64_t>(
            kCostBins, static_cast<int64_t>(static_cast<double>(best[d]) * kBinsPerCost))] += r.count[d];
    const double sw = r.weight_sum;
    const int32_t K = std::max(1, r.n / kWorstDivisor);
    int32_t taken = 0;
    double worst = 0;
    for (int32_t b = kCostBins; b >= 0 && taken < K; --b) {
        int32_t t = std::min(bins[b], K - taken);
        worst += t * ((b + 0.5) / kBinsPerCost);
        taken += t;
    }
    return swb / sw + c.s->reduce_penalty * (worst / K);
}

// Makes `active` the current set and returns its score.
double rebase(Reducer& r, const uint8_t* active) {
    begin_round(r);
    add_trial(r, active, -1, -1);
    run_round(r, true);
    return score_of(r, r.ctx.base_best);
}

// Scores every trial of the round into `scores`.
void score_round(Reducer& r, GrowArray<double>& scores) {
    grow_resize(scores, r.trials.len);
    if (r.trials.len == 0) return;
    run_round(r, false);
    // Each score sums every sample in sample order: the trials are the tasks.
    parallel_tasks(kScoreNs * r.trials.len * r.n, r.trials.len, [&](int32_t t) {
        scores.data[t] = score_of(r, r.trial_best.data + static_cast<int64_t>(t) * r.ctx.distinct);
    });
}

struct Protection {
    int32_t sectors[kSectors];
    int32_t count;
    GrowArray<int32_t> ink_sector;  // per entry; -1 none (entry 0 unused)
};

bool respects(const Protection& pr, const uint8_t* active, int32_t m) {
    for (int32_t k = 0; k < pr.count; ++k) {
        bool ok = false;
        for (int32_t e = 1; e < m && !ok; ++e)
            ok =
                active[e] && pr.ink_sector.data[e] >= 0 && sectors_near(pr.ink_sector.data[e], pr.sectors[k]);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int32_t count_hue_families(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                           Rgb shirt) {
    HueSamples h = sample_hues(s, rgba, width, height, shirt, true);
    double sums[kSectors];
    double total = sector_sums(s, h, shirt, sums);
    free_hue_samples(h);
    if (total == 0) return 0;
    int32_t count = 0;
    for (int k = 0; k < kSectors; ++k)
        if (sums[k] >= total * s->hue_family_share) ++count;
    return count;
}

namespace {

// Everything the reduction scores from: the samples, entry data, pair list
// and both cost tables (filled on the parallel-for), and the scoring state.
struct ReduceTables {
    HueSamples smp;
    GrowArray<double> entry_lin;
    GrowArray<Lab> entry_lab;
    GrowArray<int32_t> pp, pq, pair_index, base_arg, count;
    GrowArray<float> entry_dist, pair_cost, base_best;
    Reducer r;
};

void free_reduce_tables(ReduceTables& t) {
    free_hue_samples(t.smp);
    grow_free(t.entry_lin);
    grow_free(t.entry_lab);
    grow_free(t.pp);
    grow_free(t.pq);
    grow_free(t.pair_index);
    grow_free(t.base_arg);
    grow_free(t.count);
    grow_free(t.entry_dist);
    grow_free(t.pair_cost);
    grow_free(t.base_best);
    grow_free(t.r.trials);
    grow_free(t.r.entries);
    grow_free(t.r.pairs);
    grow_free(t.r.trial_best);
}

// False (nothing kept) with fewer than 100 samples or tables too large.
// With `share` false every sample gets its own table row.
bool build_reduce_tables(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                         const Palette& palette, bool share, ReduceTables& t) {
    t = ReduceTables{};
    t.smp = sample_hues(s, rgba, width, height, palette.data[0], share);
    const int32_t n = t.smp.lab.len;
    const int32_t m = palette.len;
    const int64_t h64 = static_cast<int64_t>(m) * (m - 1) / 2;
    const KeyIndex& index = t.smp.index;
    const int32_t u = index.first.len;
    if (n < kFewSamples || !array_size_ok(static_cast<int64_t>(n) * (m + h64), sizeof(float))) {
        free_reduce_tables(t);
        return false;
    }
    const int32_t h = static_cast<int32_t>(h64);
    t.entry_lin = grow_zeroed<double>(3 * m);
    t.entry_lab = grow_zeroed<Lab>(m);
    for (int32_t e = 0; e < m; ++e) {
        const Rgb c = palette.data[e];
        t.entry_lin.data[3 * e] = srgb_to_linear255(c.r);
        t.entry_lin.data[3 * e + 1] = srgb_to_linear255(c.g);
        t.entry_lin.data[3 * e + 2] = srgb_to_linear255(c.b);
        t.entry_lab.data[e] = srgb_to_lab(c.r, c.g, c.b);
    }
    t.pp = int_array_zeroed(h);
    t.pq = int_array_zeroed(h);
    t.pair_index = int_array_zeroed(m * m);
    for (int32_t p = 0, q = 0; p < m; ++p)
        for (int32_t r = p + 1; r < m; ++r, ++q) {
            t.pp.data[q] = p;
            t.pq.data[q] = r;
            t.pair_index.data[p * m + r] = t.pair_index.data[r * m + p] = q;
        }
    t.entry_dist = grow_zeroed<float>(u * m);
    t.pair_cost = grow_zeroed<float>(static_cast<int32_t>(static_cast<int64_t>(u) * h));
    t.base_best = grow_zeroed<float>(u);
    t.base_arg = int_array_zeroed(u);
    t.r.n = n;
    t.r.of = index.of.data;
    t.count = int_array_zeroed(u);
    for (int32_t i = 0; i < n; ++i) ++t.count.data[index.of.data[i]];
    t.r.count = t.count.data;
    t.r.weight_sum = 0;
    for (int32_t i = 0; i < n; ++i) t.r.weight_sum += t.smp.weight.data[i];
    ReduceContext& c = t.r.ctx;
    c = ReduceContext{};
    c.s = s;
    c.smp = &t.smp;
    c.m = m;
    c.h = h;
    c.pair_p = t.pp.data;
    c.pair_q = t.pq.data;
    c.entry_lin = t.entry_lin.data;
    c.entry_lab = t.entry_lab.data;
    c.first = index.first.data;
    c.distinct = u;
    c.entry_dist = t.entry_dist.data;
    c.pair_cost = t.pair_cost.data;
    c.pair_index = t.pair_index.data;
    c.base_best = t.base_best.data;
    c.base_arg = t.base_arg.data;
    parallel_for_sized(kCostRowNs * u * (m + h), u, pair_distance_worker, &c);
    return true;
}

}  // namespace

double reduction_trial_score(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                             const Palette& palette, const uint8_t* current, int32_t removed, int32_t added,
                             bool incremental, bool share) {
    if (palette.len < 2) return -1;
    ReduceTables t{};
    if (!build_reduce_tables(s, rgba, width, height, palette, share, t)) return -1;
    GrowArray<uint8_t> trial = grow_zeroed<uint8_t>(palette.len);
    std::copy(current, current + palette.len, trial.data);
    if (removed >= 0) trial.data[removed] = 0;
    if (added >= 0) trial.data[added] = 1;
    double score;
    if (incremental) {
        rebase(t.r, current);
        GrowArray<double> scores{};
        begin_round(t.r);
        add_trial(t.r, trial.data, removed, added);
        score_round(t.r, scores);
        score = scores.data[0];
        grow_free(scores);
    } else {
        score = rebase(t.r, trial.data);
    }
    grow_free(trial);
    free_reduce_tables(t);
    return score;
}

namespace {

// The significant hue families (largest first) that some ink serves: the
// reduction keeps an ink near each of them, at most target - 1 of them.
Protection protected_families(const EngineSettings* s, const ReduceTables& tab, const Palette& palette,
                              int32_t target) {
    const int32_t m = palette.len;
    double sums[kSectors];
    double total = sector_sums(s, tab.smp, palette.data[0], sums);
    int32_t sig[kSectors], sig_n = 0;
    for (int k = 0; k < kSectors; ++k)
        if (sums[k] >= s->hue_family_share * total) sig[sig_n++] = k;
    std::stable_sort(sig, sig + sig_n, [&](int32_t x, int32_t y) { return sums[x] > sums[y]; });
    Protection pr{};
    pr.ink_sector = int_array_fill(m, -1);
    for (int32_t e = 1; e < m; ++e) pr.ink_sector.data[e] = sector_of(s, tab.entry_lab.data[e]);
    const int32_t want = std::max(1, target - 1);
    for (int32_t k = 0; k < sig_n && pr.count < want; ++k) {
        bool served = false;
        for (int32_t e = 1; e < m && !served; ++e)
            served = pr.ink_sector.data[e] >= 0 && sectors_near(pr.ink_sector.data[e], sig[k]);
        if (served) pr.sectors[pr.count++] = sig[k];
    }
    return pr;
}

// Removal loop: the cheapest allowed removal, the first one on ties; a
// removal that would leave a protected family without an ink is tried
// only when no other can go. Above the target every ink may go; at or
// below it only while the score stays within `tolerance` of the score at
// the target. At least one ink stays.
void remove_inks(Reducer& r, const Protection& pr, GrowArray<uint8_t>& active, int32_t m, int32_t target,
                 double tolerance, GrowArray<int32_t>& ids, GrowArray<double>& scores) {
    double W = m - 1 <= target ? rebase(r, active.data) : 0;
    for (int32_t a = m - 1;;) {
        rebase(r, active.data);
        int32_t win = -1;
        double win_score = 0;
        for (int pass = 0; pass < 2 && win < 0; ++pass) {
            const bool test = pass == 0 && pr.count > 0;
            if (pass == 1 && pr.count == 0) break;
            begin_round(r);
            ids.len = 0;
            for (int32_t i = 1; i < m; ++i) {
                if (!active.data[i]) continue;
                active.data[i] = 0;
                if (!test || respects(pr, active.data, m)) {
                    add_trial(r, active.data, i, -1);
                    grow_push(ids, i);
                }
                active.data[i] = 1;
            }
            score_round(r, scores);
            for (int32_t t = 0; t < ids.len; ++t)
                if (win < 0 || scores.data[t] < win_score) {
                    win = ids.data[t];
                    win_score = scores.data[t];
                }
        }
        if (win < 0) break;
        if (a <= target && win_score > W + tolerance) break;
        active.data[win] = 0;
        if (a - 1 == target) W = win_score;
        if (a <= 2) break;
        --a;
    }
}

// Exchange loop: a kept ink for a removed one, each lowering the score by
// more than kExchangeGain (the first best one on ties), at most
// kMaxExchanges times; protected families keep their inks.
void exchange_inks(Reducer& r, const Protection& pr, GrowArray<uint8_t>& active, int32_t m,
                   GrowArray<int32_t>& ids, GrowArray<double>& scores) {
    for (int32_t ex = 0; ex < kMaxExchanges; ++ex) {
        const double cur = rebase(r, active.data);
        begin_round(r);
        ids.len = 0;
        for (int32_t k = 1; k < m; ++k) {
            if (!active.data[k]) continue;
            for (int32_t j = 1; j < m; ++j) {
                if (active.data[j]) continue;
                active.data[k] = 0;
                active.data[j] = 1;
                if (pr.count == 0 || respects(pr, active.data, m)) {
                    add_trial(r, active.data, k, j);
                    grow_push(ids, k * m + j);
                }
                active.data[k] = 1;
                active.data[j] = 0;
            }
        }
        score_round(r, scores);
        int32_t best_t = -1;
        double bs = cur - kExchangeGain;
        for (int32_t t = 0; t < ids.len; ++t)
            if (scores.data[t] < bs) {
                bs = scores.data[t];
                best_t = t;
            }
        if (best_t < 0) break;
        active.data[ids.data[best_t] / m] = 0;
        active.data[ids.data[best_t] % m] = 1;
    }
}

void reduce(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height, Palette* palette,
            int32_t target, double tolerance, bool share) {
    if (!palette || palette->len < 3) return;
    ReduceTables tab{};
    if (!build_reduce_tables(s, rgba, width, height, *palette, share, tab)) return;
    const int32_t m = palette->len;
    Protection pr = protected_families(s, tab, *palette, target);
    GrowArray<uint8_t> active = byte_array_fill(m, 1);
    GrowArray<int32_t> ids{};
    GrowArray<double> scores{};
    remove_inks(tab.r, pr, active, m, target, tolerance, ids, scores);
    exchange_inks(tab.r, pr, active, m, ids, scores);

    int32_t out = 1;
    for (int32_t e = 1; e < m; ++e)
        if (active.data[e]) palette->data[out++] = palette->data[e];
    palette->len = out;
    sort_inks_by_luminance(palette);

    grow_free(active);
    grow_free(ids);
    grow_free(scores);
    grow_free(pr.ink_sector);
    free_reduce_tables(tab);
}

}  // namespace

void reduce_palette(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                    Palette* palette, int32_t target, double tolerance) {
    reduce(s, rgba, width, height, palette, target, tolerance, true);
}

void reduce_palette_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                          Palette* palette, int32_t target, double tolerance) {
    reduce(s, rgba, width, height, palette, target, tolerance, false);
}
