#include "engine/palette/hue_families.h"

#include <algorithm>
#include <cmath>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_extraction.h"

namespace {

constexpr int kSectors = 12;

// One sampled pixel: Lab and linear-light composite over the shirt.
struct HueSamples {
    GrowArray<Lab> lab;
    GrowArray<double> lin;  // three per sample, 0..255 linear light
    GrowArray<double> weight;
};

void free_hue_samples(HueSamples& h) {
    grow_free(h.lab);
    grow_free(h.lin);
    grow_free(h.weight);
}

double hue_degrees(const Lab& c) { return std::fmod(std::atan2(c.b, c.a) * 180.0 / M_PI + 360.0, 360.0); }
double chroma_of(const Lab& c) { return std::sqrt(c.a * c.a + c.b * c.b); }

// Sector 0..11 of a colour, or -1 below the family chroma.
int32_t sector_of(const EngineSettings* s, const Lab& c) {
    if (chroma_of(c) < s->hue_family_chroma) return -1;
    return static_cast<int32_t>(std::floor(hue_degrees(c) / 30.0)) % kSectors;
}

bool sectors_near(int32_t x, int32_t y) {
    int32_t d = std::abs(x - y);
    return d <= 1 || d == kSectors - 1;
}

// Every (N div 30000)-th pixel with alpha >= 128, composited over the shirt
// in linear light; skin-like samples weigh `skin_boost`.
HueSamples sample_hues(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                       Rgb shirt) {
    HueSamples h{};
    if (!rgba || width <= 0 || height <= 0) return h;
    const int64_t N = static_cast<int64_t>(width) * height;
    const int64_t step = std::max<int64_t>(1, N / 30000);
    const double sl[3] = {srgb_to_linear255(shirt.r), srgb_to_linear255(shirt.g), srgb_to_linear255(shirt.b)};
    for (int64_t p = 0; p < N; p += step) {
        const uint8_t* px = rgba + 4 * p;
        if (px[3] < kAlphaInside) continue;
        double f = px[3] / 255.0;
        double lin[3], srgb[3];
        for (int c = 0; c < 3; ++c) {
            lin[c] = (1 - f) * sl[c] + f * srgb_to_linear255(px[c]);
            srgb[c] = linear255_to_srgb(lin[c]);
        }
        Lab lab = srgb_to_lab(srgb[0], srgb[1], srgb[2]);
        double hue = hue_degrees(lab), C = chroma_of(lab);
        double w = 1;
        if (s->skin_boost > 1 && lab.L >= 38 && lab.L <= 90 && C >= 8 && C <= 50 && hue >= 15 && hue <= 75)
            w = s->skin_boost;
        grow_push(h.lab, lab);
        for (int c = 0; c < 3; ++c) grow_push(h.lin, lin[c]);
        grow_push(h.weight, w);
    }
    return h;
}

// Weighted sums per sector and in all.
double sector_sums(const EngineSettings* s, const HueSamples& h, double sums[kSectors]) {
    double total = 0;
    std::fill(sums, sums + kSectors, 0.0);
    for (int32_t i = 0; i < h.lab.len; ++i) {
        total += h.weight.data[i];
        int32_t k = sector_of(s, h.lab.data[i]);
        if (k >= 0) sums[k] += h.weight.data[i];
    }
    return total;
}

struct ReduceContext {
    const EngineSettings* s;
    const HueSamples* smp;
    int32_t m;  // palette entries
    int32_t h;  // pairs
    const int32_t* pair_p;
    const int32_t* pair_q;
    const double* entry_lin;  // 3 per entry
    const Lab* entry_lab;
    float* entry_dist;  // samples x m
    float* pair_cost;   // samples x h
    float* best;        // per sample
    // Active sets for nearest_cost_worker, fixed while it runs.
    const int32_t* active_entries;
    int32_t active_entry_count;
    const int32_t* active_pairs;
    int32_t active_pair_count;
};

// Entry distances and mixing-pair costs of samples [begin, end).
void pair_distance_worker(void* vctx, int32_t begin, int32_t end) {
    const ReduceContext& c = *static_cast<const ReduceContext*>(vctx);
    const EngineSettings* s = c.s;
    const double k = s->mix_pair_weight;
    for (int32_t i = begin; i < end; ++i) {
        const Lab S = c.smp->lab.data[i];
        const double* x = c.smp->lin.data + 3 * i;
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
            if (d < 1e-9) {
                pc[q] = 1e9f;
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
            double mix[3];
            for (int ch = 0; ch < 3; ++ch) mix[ch] = linear255_to_srgb(A[ch] + t * AB[ch]);
            Lab M = srgb_to_lab(mix[0], mix[1], mix[2]);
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

// Best cost per sample over the active entries and pairs.
void nearest_cost_worker(void* vctx, int32_t begin, int32_t end) {
    const ReduceContext& c = *static_cast<const ReduceContext*>(vctx);
    for (int32_t i = begin; i < end; ++i) {
        const float* ed = c.entry_dist + static_cast<int64_t>(i) * c.m;
        const float* pc = c.pair_cost + static_cast<int64_t>(i) * c.h;
        float best = 1e9f;
        for (int32_t e = 0; e < c.active_entry_count; ++e) best = std::min(best, ed[c.active_entries[e]]);
        for (int32_t q = 0; q < c.active_pair_count; ++q) best = std::min(best, pc[c.active_pairs[q]]);
        c.best[i] = best;
    }
}

struct Reducer {
    ReduceContext ctx;
    GrowArray<int32_t> act_e, act_p;
    int32_t n;
};

// Score of an active set: weighted mean best cost plus reduce_penalty times
// the mean of the worst max(1, n/20) costs (from a 0.1-wide histogram).
double score_active(Reducer& r, const uint8_t* active) {
    ReduceContext& c = r.ctx;
    r.act_e.len = 0;
    r.act_p.len = 0;
    for (int32_t e = 0; e < c.m; ++e)
        if (active[e]) grow_push(r.act_e, e);
    for (int32_t q = 0; q < c.h; ++q)
        if (active[c.pair_p[q]] && active[c.pair_q[q]]) grow_push(r.act_p, q);
    c.active_entries = r.act_e.data;
    c.active_entry_count = r.act_e.len;
    c.active_pairs = r.act_p.data;
    c.active_pair_count = r.act_p.len;
    parallel_for(r.n, nearest_cost_worker, &c);

    double sw = 0, swb = 0;
    int32_t bins[1001] = {};
    for (int32_t i = 0; i < r.n; ++i) {
        double w = c.smp->weight.data[i], b = c.best[i];
        sw += w;
        swb += w * b;
        ++bins[std::min<int64_t>(1000, static_cast<int64_t>(b * 10))];
    }
    const int32_t K = std::max(1, r.n / 20);
    int32_t taken = 0;
    double worst = 0;
    for (int32_t b = 1000; b >= 0 && taken < K; --b) {
        int32_t t = std::min(bins[b], K - taken);
        worst += t * ((b + 0.5) / 10);
        taken += t;
    }
    return swb / sw + c.s->reduce_penalty * (worst / K);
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
    HueSamples h = sample_hues(s, rgba, width, height, shirt);
    double sums[kSectors];
    double total = sector_sums(s, h, sums);
    free_hue_samples(h);
    if (total == 0) return 0;
    int32_t count = 0;
    for (int k = 0; k < kSectors; ++k)
        if (sums[k] >= total * s->hue_family_share) ++count;
    return count;
}

void reduce_palette(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                    Palette* palette, int32_t target, double tolerance) {
    if (!palette || palette->len < 3) return;
    HueSamples smp = sample_hues(s, rgba, width, height, palette->data[0]);
    const int32_t n = smp.lab.len;
    const int32_t m = palette->len;
    const int64_t h64 = static_cast<int64_t>(m) * (m - 1) / 2;
    if (n < 100 || !array_size_ok(static_cast<int64_t>(n) * (m + h64), sizeof(float))) {
        free_hue_samples(smp);
        return;
    }
    const int32_t h = static_cast<int32_t>(h64);

    GrowArray<double> entry_lin = grow_zeroed<double>(3 * m);
    GrowArray<Lab> entry_lab = grow_zeroed<Lab>(m);
    for (int32_t e = 0; e < m; ++e) {
        const Rgb c = palette->data[e];
        entry_lin.data[3 * e] = srgb_to_linear255(c.r);
        entry_lin.data[3 * e + 1] = srgb_to_linear255(c.g);
        entry_lin.data[3 * e + 2] = srgb_to_linear255(c.b);
        entry_lab.data[e] = srgb_to_lab(c.r, c.g, c.b);
    }
    GrowArray<int32_t> pp = int_array_zeroed(h), pq = int_array_zeroed(h);
    for (int32_t p = 0, q = 0; p < m; ++p)
        for (int32_t r = p + 1; r < m; ++r, ++q) {
            pp.data[q] = p;
            pq.data[q] = r;
        }
    GrowArray<float> entry_dist = grow_zeroed<float>(n * m);
    GrowArray<float> pair_cost = grow_zeroed<float>(static_cast<int32_t>(static_cast<int64_t>(n) * h));
    GrowArray<float> best = grow_zeroed<float>(n);

    Reducer r{};
    r.n = n;
    r.ctx = ReduceContext{s,
                          &smp,
                          m,
                          h,
                          pp.data,
                          pq.data,
                          entry_lin.data,
                          entry_lab.data,
                          entry_dist.data,
                          pair_cost.data,
                          best.data,
                          nullptr,
                          0,
                          nullptr,
                          0};
    parallel_for(n, pair_distance_worker, &r.ctx);

    // Significant hue families, largest first; protect those an ink serves.
    double sums[kSectors];
    double total = sector_sums(s, smp, sums);
    int32_t sig[kSectors], sig_n = 0;
    for (int k = 0; k < kSectors; ++k)
        if (sums[k] >= s->hue_family_share * total) sig[sig_n++] = k;
    std::stable_sort(sig, sig + sig_n, [&](int32_t x, int32_t y) { return sums[x] > sums[y]; });
    Protection pr{};
    pr.ink_sector = int_array_fill(m, -1);
    for (int32_t e = 1; e < m; ++e) pr.ink_sector.data[e] = sector_of(s, entry_lab.data[e]);
    const int32_t want = std::max(1, target - 1);
    for (int32_t k = 0; k < sig_n && pr.count < want; ++k) {
        bool served = false;
        for (int32_t e = 1; e < m && !served; ++e)
            served = pr.ink_sector.data[e] >= 0 && sectors_near(pr.ink_sector.data[e], sig[k]);
        if (served) pr.sectors[pr.count++] = sig[k];
    }

    GrowArray<uint8_t> active = byte_array_fill(m, 1);
    double W = m - 1 <= target ? score_active(r, active.data) : 0;
    // Removal loop.
    for (int32_t a = m - 1;;) {
        int32_t win = -1;
        double win_score = 0;
        for (int pass = 0; pass < 2 && win < 0; ++pass) {
            bool test = pass == 0 && pr.count > 0;
            if (pass == 1 && pr.count == 0) break;
            for (int32_t i = 1; i < m; ++i) {
                if (!active.data[i]) continue;
                active.data[i] = 0;
                if (!test || respects(pr, active.data, m)) {
                    double sc = score_active(r, active.data);
                    if (win < 0 || sc < win_score) {
                        win = i;
                        win_score = sc;
                    }
                }
                active.data[i] = 1;
            }
        }
        if (win < 0) break;
        if (a <= target && win_score > W + tolerance) break;
        active.data[win] = 0;
        if (a - 1 == target) W = win_score;
        if (a <= 2) break;
        --a;
    }
    // Exchange loop: a kept ink for a removed one, each lowering the score by more than 0.005.
    for (int32_t ex = 0; ex < 6; ++ex) {
        double cur = score_active(r, active.data);
        int32_t bk = -1, bj = -1;
        double bs = cur - 0.005;
        for (int32_t k = 1; k < m; ++k) {
            if (!active.data[k]) continue;
            for (int32_t j = 1; j < m; ++j) {
                if (active.data[j]) continue;
                active.data[k] = 0;
                active.data[j] = 1;
                if (pr.count == 0 || respects(pr, active.data, m)) {
                    double sc = score_active(r, active.data);
                    if (sc < bs) {
                        bs = sc;
                        bk = k;
                        bj = j;
                    }
                }
                active.data[k] = 1;
                active.data[j] = 0;
            }
        }
        if (bk < 0) break;
        active.data[bk] = 0;
        active.data[bj] = 1;
    }

    int32_t out = 1;
    for (int32_t e = 1; e < m; ++e)
        if (active.data[e]) palette->data[out++] = palette->data[e];
    palette->len = out;
    sort_inks_by_luminance(palette);

    grow_free(active);
    grow_free(pr.ink_sector);
    grow_free(r.act_e);
    grow_free(r.act_p);
    grow_free(entry_lin);
    grow_free(entry_lab);
    grow_free(pp);
    grow_free(pq);
    grow_free(entry_dist);
    grow_free(pair_cost);
    grow_free(best);
    free_hue_samples(smp);
}
