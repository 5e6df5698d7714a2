#include "engine/palette/local_search.h"

#include <algorithm>
#include <cmath>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_extraction.h"

namespace {

// Euclidean length. (Lab components stay within a few hundred, so the
// squares cannot overflow and no scaling is needed.)
inline double norm3(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

inline double dist(const Lab& p, const Lab& q) { return norm3(p.L - q.L, p.a - q.a, p.b - q.b); }

// Distance from p to the segment a..b.
inline double seg_dist(const Lab& p, const Lab& a, const Lab& b) {
    double ux = b.L - a.L, uy = b.a - a.a, uz = b.b - a.b;
    double d2 = ux * ux + uy * uy + uz * uz;
    double t = d2 > 0 ? ((p.L - a.L) * ux + (p.a - a.a) * uy + (p.b - a.b) * uz) / d2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return norm3(p.L - (a.L + t * ux), p.a - (a.a + t * uy), p.b - (a.b + t * uz));
}

// The tint cost of a palette given as Lab entries (entry 0 the shirt).
double tint_cost_labs(const TintSampleSet& set, const Lab* e, int32_t count, float* per_sample) {
    if (set.count <= 0 || set.total_weight <= 0) return 0.0;
    int32_t dark = count > 1 ? 1 : 0;  // without inks only the shirt term remains
    for (int32_t j = 2; j < count; ++j)
        if (e[j].L < e[dark].L) dark = j;
    const double c = set.engine->same_ink_limit > 0 ? set.engine->ink_distance_weight : 0.0;
    double sum = 0;
    for (int32_t i = 0; i < set.count; ++i) {
        const Lab& p = set.lab[i];
        const double ds = dist(p, e[0]);
        const double dd = dist(p, e[dark]);
        double v = ds;
        for (int32_t j = 1; j < count; ++j) {
            const double dj = j == dark ? dd : dist(p, e[j]);
            v = std::min(v, seg_dist(p, e[0], e[j]) + c * std::min(ds, dj));
            if (j != dark) v = std::min(v, seg_dist(p, e[j], e[dark]) + c * std::min(dj, dd));
        }
        const float wv = static_cast<float>(set.weight[i] * v);
        if (per_sample) per_sample[i] = wv;
        sum += static_cast<double>(set.weight[i]) * v;
    }
    return sum / set.total_weight;
}

int32_t rgb_round(double v) { return static_cast<int32_t>(round_half_up(v)); }

double rgb_distance(Rgb x, Rgb y) {
    double dr = x.r - y.r, dg = x.g - y.g, db = x.b - y.b;
    return std::sqrt(dr * dr + dg * dg + db * db);
}

// Weighted (or plain) k-means of seeds over a subset of samples; `assign`
// receives the assignment of the last iteration, made before its move.
void seed_kmeans(GrowArray<Lab>& seeds, const Lab* lab, const float* weight, const int32_t* idx, int32_t m,
                 int32_t iterations, int32_t* assign) {
    const int32_t k = seeds.len;
    GrowArray<double> acc = grow_zeroed<double>(4 * k);
    for (int32_t it = 0; it < iterations; ++it) {
        std::fill(acc.data, acc.data + acc.len, 0.0);
        for (int32_t q = 0; q < m; ++q) {
            const Lab& p = lab[idx ? idx[q] : q];
            int32_t bi = 0;
            double bd = dist(p, seeds.data[0]);
            for (int32_t j = 1; j < k; ++j) {
                double d = dist(p, seeds.data[j]);
                if (d < bd) {
                    bd = d;
                    bi = j;
                }
            }
            assign[q] = bi;
            double w = weight ? weight[idx ? idx[q] : q] : 1.0;
            double* a = acc.data + 4 * bi;
            a[0] += w;
            a[1] += w * p.L;
            a[2] += w * p.a;
            a[3] += w * p.b;
        }
        for (int32_t j = 0; j < k; ++j) {
            const double* a = acc.data + 4 * j;
            if (a[0] > 0) seeds.data[j] = Lab{a[1] / a[0], a[2] / a[0], a[3] / a[0]};
        }
    }
    grow_free(acc);
}

// Mean sRGB (weighted or plain) of the samples assigned to each seed, for
// seeds holding at least `least` samples.
void seed_colours(const Rgb* rgb, const float* weight, const int32_t* idx, int32_t m, const int32_t* assign,
                  int32_t k, double least, GrowArray<Rgb>& out) {
    GrowArray<double> acc = grow_zeroed<double>(5 * k);
    for (int32_t q = 0; q < m; ++q) {
        int32_t i = idx ? idx[q] : q;
        double w = weight ? weight[i] : 1.0;
        double* a = acc.data + 5 * assign[q];
        a[0] += 1;
        a[1] += w;
        a[2] += w * rgb[i].r;
        a[3] += w * rgb[i].g;
        a[4] += w * rgb[i].b;
    }
    for (int32_t j = 0; j < k; ++j) {
        const double* a = acc.data + 5 * j;
        if (a[0] < least || a[1] <= 0) continue;
        grow_push(out, Rgb{rgb_round(a[2] / a[1]), rgb_round(a[3] / a[1]), rgb_round(a[4] / a[1])});
    }
    grow_free(acc);
}

// One move: replace ink `replace` (>= 1) by the candidate, or append it (replace = 0).
struct Move {
    int32_t candidate;
    int32_t replace;
};

// Per sample, for the current palette (darkest ink D): the distance to the
// shirt, and the two smallest of m_k = min(shirt..ink k term, ink k..D term)
// over the inks (m_D = its shirt term alone) with the ink of the smallest.
// A move that replaces an ink j != D by a colour that does not become the
// darkest changes only the two terms of j, so the sample's new cost is
// min(d(shirt), the smallest m_k with k != j, the candidate's two terms):
// exactly the minimum the full cost takes, at a constant cost per sample.
struct MoveBase {
    GrowArray<double> ds, m1, m2;
    GrowArray<int32_t> arg1;
    int32_t dark;
};

void free_move_base(MoveBase& b) {
    grow_free(b.ds);
    grow_free(b.m1);
    grow_free(b.m2);
    grow_free(b.arg1);
}

void prepare_move_base(const TintSampleSet& set, const Lab* e, int32_t count, MoveBase& b) {
    int32_t dark = 1;
    for (int32_t j = 2; j < count; ++j)
        if (e[j].L < e[dark].L) dark = j;
    b.dark = dark;
    const double c = set.engine->same_ink_limit > 0 ? set.engine->ink_distance_weight : 0.0;
    grow_resize(b.ds, set.count);
    grow_resize(b.m1, set.count);
    grow_resize(b.m2, set.count);
    grow_resize(b.arg1, set.count);
    for (int32_t i = 0; i < set.count; ++i) {
        const Lab& p = set.lab[i];
        const double ds = dist(p, e[0]), dd = dist(p, e[dark]);
        double m1 = 1e300, m2 = 1e300;
        int32_t a1 = -1;
        for (int32_t j = 1; j < count; ++j) {
            const double dj = j == dark ? dd : dist(p, e[j]);
            double m = seg_dist(p, e[0], e[j]) + c * std::min(ds, dj);
            if (j != dark) m = std::min(m, seg_dist(p, e[j], e[dark]) + c * std::min(dj, dd));
            if (m < m1) {
                m2 = m1;
                m1 = m;
                a1 = j;
            } else if (m < m2) {
                m2 = m;
            }
        }
        b.ds.data[i] = ds;
        b.m1.data[i] = m1;
        b.m2.data[i] = m2;
        b.arg1.data[i] = a1;
    }
}

struct MoveContext {
    const TintSampleSet* set;
    const Lab* palette_lab;
    int32_t count;
    const Lab* cand_lab;
    const Move* moves;
    const MoveBase* base;
    double* cost;
};

void move_cost_worker(void* vctx, int32_t begin, int32_t end) {
    const MoveContext& c = *static_cast<const MoveContext*>(vctx);
    const TintSampleSet& set = *c.set;
    const MoveBase& b = *c.base;
    const int32_t D = b.dark;
    const Lab* e0 = c.palette_lab;
    const double cw = set.engine->same_ink_limit > 0 ? set.engine->ink_distance_weight : 0.0;
    Lab e[kMaxPaletteEntries + 1];
    for (int32_t k = begin; k < end; ++k) {
        const Move mv = c.moves[k];
        const Lab& x = c.cand_lab[mv.candidate];
        const int32_t at = mv.replace > 0 ? mv.replace : c.count;
        // Does the move keep D as the darkest ink (first lowest L* wins)?
        const bool keeps_dark = at != D && (x.L > e0[D].L || (x.L == e0[D].L && at > D));
        if (keeps_dark) {
            double sum = 0;
            for (int32_t i = 0; i < set.count; ++i) {
                const Lab& p = set.lab[i];
                double v = std::min(b.ds.data[i], b.arg1.data[i] == at ? b.m2.data[i] : b.m1.data[i]);
                const double dx = dist(p, x), ds = b.ds.data[i];
                v = std::min(v, seg_dist(p, e0[0], x) + cw * std::min(ds, dx));
                v = std::min(v, seg_dist(p, x, e0[D]) + cw * std::min(dx, dist(p, e0[D])));
                sum += static_cast<double>(set.weight[i]) * v;
            }
            c.cost[k] = sum / set.total_weight;
            continue;
        }
        std::copy(e0, e0 + c.count, e);
        int32_t count = c.count;
        if (mv.replace > 0)
            e[mv.replace] = x;
        else
            e[count++] = x;
        c.cost[k] = tint_cost_labs(set, e, count, nullptr);
    }
}

}  // namespace

double palette_tint_cost(const TintSampleSet& set, const Palette& palette, float* per_sample) {
    GrowArray<Lab> e = grow_zeroed<Lab>(palette.len);
    for (int32_t j = 0; j < palette.len; ++j) e.data[j] = lab_of(palette.data[j]);
    double cost = tint_cost_labs(set, e.data, palette.len, per_sample);
    grow_free(e);
    return cost;
}

double tint_move_cost(const TintSampleSet& set, const Palette& palette, int32_t replace, Rgb candidate) {
    if (palette.len < 2 || palette.len >= kMaxPaletteEntries || replace >= palette.len) return -1;
    GrowArray<Lab> e = grow_zeroed<Lab>(palette.len);
    for (int32_t j = 0; j < palette.len; ++j) e.data[j] = lab_of(palette.data[j]);
    const Lab cand = lab_of(candidate);
    const Move mv{0, std::max(0, replace)};
    MoveBase base{};
    prepare_move_base(set, e.data, palette.len, base);
    double cost = 0;
    MoveContext mc{&set, e.data, palette.len, &cand, &mv, &base, &cost};
    move_cost_worker(&mc, 0, 1);
    free_move_base(base);
    grow_free(e);
    return cost;
}

void refine_palette_local_search(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                                 Palette* palette) {
    if (!palette || palette->len < 3 || palette->len > kMaxPaletteEntries || !rgba || width <= 0 ||
        height <= 0)
        return;
    const Lab shirt = lab_of(palette->data[0]);
    const int64_t N = static_cast<int64_t>(width) * height;
    const int32_t budget = s->local_search_samples;
    const int64_t step = std::max<int64_t>(1, N / (4 * static_cast<int64_t>(std::max(budget, 1))));

    GrowArray<Rgb> rgb{};
    GrowArray<Lab> lab{};
    for (int64_t p = 0; p < N; p += step) {
        const uint8_t* px = rgba + 4 * p;
        if (px[3] <= kAlphaSample) continue;
        Lab l = srgb_to_lab(px[0], px[1], px[2]);
        if (delta_e76(l, shirt) < 5) continue;
        grow_push(rgb, Rgb{px[0], px[1], px[2]});
        grow_push(lab, l);
    }
    if (rgb.len < 200) {
        grow_free(rgb);
        grow_free(lab);
        return;
    }
    if (budget >= 1 && rgb.len > budget) {
        const int64_t n0 = rgb.len;
        for (int32_t k = 0; k < budget; ++k) {
            int32_t from = static_cast<int32_t>(k * n0 / budget);
            rgb.data[k] = rgb.data[from];
            lab.data[k] = lab.data[from];
        }
        rgb.len = lab.len = budget;
    }
    const int32_t n = rgb.len;
    // Dark colours count 0.15, mid and light ones 1, smoothstep between L* 8 and 22.
    GrowArray<float> weight = grow_zeroed<float>(n);
    double W = 0;
    for (int32_t i = 0; i < n; ++i) {
        double L = lab.data[i].L;
        double t = L <= 8 ? 0 : (L >= 22 ? 1 : (L - 8) / 14);
        weight.data[i] = static_cast<float>(0.15 + 0.85 * t * t * (3 - 2 * t));
        W += weight.data[i];
    }
    TintSampleSet set{s, n, lab.data, weight.data, W};
    const int32_t target = s->run.inks;

    // Candidate pool: weighted farthest-point seeds, refined by 10 k-means rounds.
    GrowArray<Lab> seeds{};
    GrowArray<Rgb> pool{};
    GrowArray<int32_t> assign = int_array_zeroed(n);
    {
        int32_t first = 0;
        for (int32_t i = 1; i < n; ++i)
            if (weight.data[i] > weight.data[first]) first = i;
        grow_push(seeds, lab.data[first]);
        const int32_t limit = std::min(target, 12) + 4;
        GrowArray<float> near = grow_filled<float>(n, 1e9f);
        while (seeds.len < limit) {
            const Lab& last = seeds.data[seeds.len - 1];
            int32_t bi = -1;
            double bs = 0;
            for (int32_t i = 0; i < n; ++i) {
                near.data[i] = std::min(near.data[i], static_cast<float>(dist(lab.data[i], last)));
                double sc = static_cast<double>(weight.data[i]) * near.data[i];
                if (bi < 0 || sc > bs) {
                    bi = i;
                    bs = sc;
                }
            }
            if (bi < 0 || bs < 3) break;
            grow_push(seeds, lab.data[bi]);
        }
        grow_free(near);
        seed_kmeans(seeds, lab.data, weight.data, nullptr, n, 10, assign.data);
        seed_colours(rgb.data, weight.data, nullptr, n, assign.data, seeds.len, std::max(15.0, 0.008 * n),
                     pool);
    }

    Palette cur = grow_copy(*palette);
    GrowArray<float> wcost = grow_zeroed<float>(n);
    double cost = palette_tint_cost(set, cur, wcost.data);
    GrowArray<int32_t> order = int_array_zeroed(n);
    GrowArray<Rgb> cands{};
    GrowArray<Lab> cand_lab{}, cur_lab{};
    GrowArray<Move> moves{};
    GrowArray<double> move_cost{};
    GrowArray<float> near = grow_zeroed<float>(n);
    MoveBase base{};

    for (int32_t iter = 0; iter < s->local_search_iterations; ++iter) {
        for (int32_t i = 0; i < n; ++i) order.data[i] = i;
        std::stable_sort(order.data, order.data + n,
                         [&](int32_t x, int32_t y) { return wcost.data[x] > wcost.data[y]; });
        const int32_t worst = std::min(std::max(60, n / 4), n);

        // Iteration seeds among the worst samples, farthest first.
        seeds.len = 0;
        grow_push(seeds, lab.data[order.data[0]]);
        const int32_t want = std::max(1, s->local_search_seeds);
        for (int32_t q = 0; q < worst; ++q) near.data[q] = 1e9f;
        while (seeds.len < want) {
            const Lab& last = seeds.data[seeds.len - 1];
            int32_t bq = -1;
            float bd = -1;
            for (int32_t q = 0; q < worst; ++q) {
                near.data[q] =
                    std::min(near.data[q], static_cast<float>(dist(lab.data[order.data[q]], last)));
                if (near.data[q] > bd) {
                    bd = near.data[q];
                    bq = q;
                }
            }
            grow_push(seeds, lab.data[order.data[bq]]);
        }
        seed_kmeans(seeds, lab.data, nullptr, order.data, worst, 8, assign.data);

        cands.len = 0;
        for (int32_t k = 0; k < pool.len; ++k) {
            bool far = true;
            for (int32_t j = 0; j < cur.len && far; ++j) far = rgb_distance(pool.data[k], cur.data[j]) > 18;
            if (far) grow_push(cands, pool.data[k]);
        }
        seed_colours(rgb.data, nullptr, order.data, worst, assign.data, seeds.len, std::max(20.0, 0.01 * n),
                     cands);
        if (cands.len == 0) break;

        // Every move, evaluated in parallel, then chosen in order.
        grow_resize(cand_lab, cands.len);
        for (int32_t k = 0; k < cands.len; ++k) cand_lab.data[k] = lab_of(cands.data[k]);
        grow_resize(cur_lab, cur.len);
        for (int32_t j = 0; j < cur.len; ++j) cur_lab.data[j] = lab_of(cur.data[j]);
        const bool add = cur.len <= target && cur.len < kMaxPaletteEntries;
        moves.len = 0;
        for (int32_t k = 0; k < cands.len; ++k) {
            for (int32_t j = 1; j < cur.len; ++j) grow_push(moves, Move{k, j});
            if (add) grow_push(moves, Move{k, 0});
        }
        grow_resize(move_cost, moves.len);
        prepare_move_base(set, cur_lab.data, cur.len, base);
        MoveContext mc{&set, cur_lab.data, cur.len, cand_lab.data, moves.data, &base, move_cost.data};
        parallel_for(moves.len, move_cost_worker, &mc);
        int32_t best = -1;
        double best_cost = 0;
        for (int32_t k = 0; k < moves.len; ++k) {
            double c = move_cost.data[k];
            if (moves.data[k].replace == 0) c *= 1 + s->local_search_add_penalty;
            if (best < 0 || c < best_cost) {
                best = k;
                best_cost = c;
            }
        }
        if (best < 0 || best_cost > (1 - s->local_search_gain) * cost) break;
        const Move mv = moves.data[best];
        if (mv.replace > 0)
            cur.data[mv.replace] = cands.data[mv.candidate];
        else
            grow_push(cur, cands.data[mv.candidate]);
        cost = palette_tint_cost(set, cur, wcost.data);
    }

    grow_assign(*palette, cur);
    sort_inks_by_luminance(palette);

    grow_free(cur);
    grow_free(wcost);
    grow_free(order);
    grow_free(cands);
    grow_free(cand_lab);
    grow_free(cur_lab);
    grow_free(moves);
    grow_free(move_cost);
    grow_free(near);
    free_move_base(base);
    grow_free(seeds);
    grow_free(pool);
    grow_free(assign);
    grow_free(weight);
    grow_free(rgb);
    grow_free(lab);
}
