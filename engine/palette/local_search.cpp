#include "engine/palette/local_search.h"

#include <algorithm>
#include <cmath>

#include "engine/core/even_samples.h"
#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_extraction.h"
#include "engine/palette/sample_keys.h"
#include "engine/palette/small_work.h"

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

// Distinct sample colours of a set, and where a sample's figures are kept.
inline int32_t distinct_count(const TintSampleSet& set) { return set.of ? set.distinct : set.count; }
inline const Lab& distinct_lab(const TintSampleSet& set, int32_t d) {
    return set.lab[set.of ? set.first[d] : d];
}
inline int32_t row_of(const TintSampleSet& set, int32_t i) { return set.of ? set.of[i] : i; }

// The ink of lowest L* (the first on ties); 0 without inks, where only the
// shirt term remains.
int32_t darkest_ink(const Lab* e, int32_t count) {
    int32_t dark = count > 1 ? 1 : 0;
    for (int32_t j = 2; j < count; ++j)
        if (e[j].L < e[dark].L) dark = j;
    return dark;
}

inline double ink_distance_weight(const TintSampleSet& set) {
    return set.engine->same_ink_limit > 0 ? set.engine->ink_distance_weight : 0.0;
}

// Tint distance of one colour to the palette e (darkest ink `dark`).
double tint_distance(const Lab& p, const Lab* e, int32_t count, int32_t dark, double c) {
    const double ds = dist(p, e[0]);
    const double dd = dist(p, e[dark]);
    double v = ds;
    for (int32_t j = 1; j < count; ++j) {
        const double dj = j == dark ? dd : dist(p, e[j]);
        v = std::min(v, seg_dist(p, e[0], e[j]) + c * std::min(ds, dj));
        if (j != dark) v = std::min(v, seg_dist(p, e[j], e[dark]) + c * std::min(dj, dd));
    }
    return v;
}

// Weighted mean of per-distinct-colour distances v over the samples, in
// sample order; `per_sample` (optional) receives weight x distance.
double weighted_mean(const TintSampleSet& set, const double* v, float* per_sample) {
    double sum = 0;
    for (int32_t i = 0; i < set.count; ++i) {
        const double vi = v[row_of(set, i)];
        if (per_sample) per_sample[i] = static_cast<float>(set.weight[i] * vi);
        sum += static_cast<double>(set.weight[i]) * vi;
    }
    return sum / set.total_weight;
}

// The tint cost of a palette given as Lab entries (entry 0 the shirt).
double tint_cost_labs(const TintSampleSet& set, const Lab* e, int32_t count, float* per_sample) {
    if (set.count <= 0 || set.total_weight <= 0) return 0.0;
    const int32_t dark = darkest_ink(e, count);
    const double c = ink_distance_weight(set);
    GrowArray<double> v = grow_zeroed<double>(distinct_count(set));
    parallel_for_each_sized(int64_t{3} * v.len * count, v.len, [&](int32_t begin, int32_t end) {
        for (int32_t d = begin; d < end; ++d)
            v.data[d] = tint_distance(distinct_lab(set, d), e, count, dark, c);
    });
    const double cost = weighted_mean(set, v.data, per_sample);
    grow_free(v);
    return cost;
}

int32_t rgb_round(double v) { return static_cast<int32_t>(round_half_up(v)); }

double rgb_distance(Rgb x, Rgb y) {
    double dr = x.r - y.r, dg = x.g - y.g, db = x.b - y.b;
    return std::sqrt(dr * dr + dg * dg + db * db);
}

// Weighted (or plain) k-means of seeds over a subset of samples; `assign`
// receives the assignment of the last iteration, made before its move. The
// nearest seed of a colour is found once per iteration per distinct colour.
void seed_kmeans(GrowArray<Lab>& seeds, const TintSampleSet& set, const float* weight, const int32_t* idx,
                 int32_t m, int32_t iterations, int32_t* assign) {
    const Lab* lab = set.lab;
    const int32_t k = seeds.len;
    GrowArray<double> acc = grow_zeroed<double>(4 * k);
    GrowArray<int32_t> nearest = int_array_zeroed(distinct_count(set));
    for (int32_t it = 0; it < iterations; ++it) {
        std::fill(acc.data, acc.data + acc.len, 0.0);
        std::fill(nearest.data, nearest.data + nearest.len, -1);
        for (int32_t q = 0; q < m; ++q) {
            const Lab& p = lab[idx ? idx[q] : q];
            int32_t& bi = nearest.data[row_of(set, idx ? idx[q] : q)];
            if (bi < 0) {
                bi = 0;
                double bd = dist(p, seeds.data[0]);
                for (int32_t j = 1; j < k; ++j) {
                    double d = dist(p, seeds.data[j]);
                    if (d < bd) {
                        bd = d;
                        bi = j;
                    }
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
    grow_free(nearest);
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

// Per distinct colour, for the current palette (darkest ink D): the distance to the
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

// Entry i of the move base for colour p.
void base_of_colour(const Lab& p, const Lab* e, int32_t count, int32_t dark, double c, MoveBase& b,
                    int32_t i) {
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

void prepare_move_base(const TintSampleSet& set, const Lab* e, int32_t count, MoveBase& b) {
    const int32_t dark = darkest_ink(e, count);
    b.dark = dark;
    const double c = ink_distance_weight(set);
    const int32_t u = distinct_count(set);
    grow_resize(b.ds, u);
    grow_resize(b.m1, u);
    grow_resize(b.m2, u);
    grow_resize(b.arg1, u);
    parallel_for_each_sized(int64_t{9} * u * count, u, [&](int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i) base_of_colour(distinct_lab(set, i), e, count, dark, c, b, i);
    });
}

// Moves [first, first + count) of a list, evaluated in two passes: the
// tint distance of every distinct colour under every move (one item per
// move and colour), then each move's weighted mean in sample order.
struct MoveContext {
    const TintSampleSet* set;
    const Lab* palette_lab;
    int32_t count;
    const Lab* cand_lab;
    const Move* moves;
    const MoveBase* base;
    double* cost;
    int32_t first, batch;
    double* v;  // batch x distinct
};

// The move as the distance pass sees it: its palette, unless it keeps the
// darkest ink, in which case the move base gives each distance.
struct MoveSetup {
    const Lab* x;
    int32_t at;
    bool keeps_dark;
    int32_t count, dark;
    Lab e[kMaxPaletteEntries + 1];
};

void setup_move(const MoveContext& c, const Move mv, MoveSetup& m) {
    const int32_t D = c.base->dark;
    const Lab* e0 = c.palette_lab;
    m.x = &c.cand_lab[mv.candidate];
    m.at = mv.replace > 0 ? mv.replace : c.count;
    // Does the move keep D as the darkest ink (first lowest L* wins)?
    m.keeps_dark = m.at != D && (m.x->L > e0[D].L || (m.x->L == e0[D].L && m.at > D));
    if (m.keeps_dark) return;
    std::copy(e0, e0 + c.count, m.e);
    m.count = c.count;
    if (mv.replace > 0)
        m.e[mv.replace] = *m.x;
    else
        m.e[m.count++] = *m.x;
    m.dark = darkest_ink(m.e, m.count);
}

void move_distance_worker(void* vctx, int32_t begin, int32_t end) {
    const MoveContext& c = *static_cast<const MoveContext*>(vctx);
    const TintSampleSet& set = *c.set;
    const MoveBase& b = *c.base;
    const int32_t D = b.dark;
    const Lab* e0 = c.palette_lab;
    const double cw = ink_distance_weight(set);
    const int32_t u = distinct_count(set);
    MoveSetup m;
    int32_t current = -1;
    for (int32_t item = begin; item < end; ++item) {
        const int32_t k = item / u, i = item % u;
        if (k != current) {
            current = k;
            setup_move(c, c.moves[c.first + k], m);
        }
        const Lab& p = distinct_lab(set, i);
        if (!m.keeps_dark) {
            c.v[item] = tint_distance(p, m.e, m.count, m.dark, cw);
            continue;
        }
        const Lab& x = *m.x;
        double v = std::min(b.ds.data[i], b.arg1.data[i] == m.at ? b.m2.data[i] : b.m1.data[i]);
        const double dx = dist(p, x), ds = b.ds.data[i];
        v = std::min(v, seg_dist(p, e0[0], x) + cw * std::min(ds, dx));
        v = std::min(v, seg_dist(p, x, e0[D]) + cw * std::min(dx, dist(p, e0[D])));
        c.v[item] = v;
    }
}

void move_sum_worker(void* vctx, int32_t begin, int32_t end) {
    const MoveContext& c = *static_cast<const MoveContext*>(vctx);
    const TintSampleSet& set = *c.set;
    const int32_t D = c.base->dark;
    for (int32_t k = begin; k < end; ++k) {
        const Move mv = c.moves[c.first + k];
        const int32_t at = mv.replace > 0 ? mv.replace : c.count;
        const Lab& x = c.cand_lab[mv.candidate];
        const bool keeps_dark =
            at != D && (x.L > c.palette_lab[D].L || (x.L == c.palette_lab[D].L && at > D));
        // The full cost of an empty or weightless set is 0.
        if (!keeps_dark && (set.count <= 0 || set.total_weight <= 0)) {
            c.cost[c.first + k] = 0.0;
            continue;
        }
        c.cost[c.first + k] =
            weighted_mean(set, c.v + static_cast<int64_t>(k) * distinct_count(set), nullptr);
    }
}

// Fills cost[k] for every move; the distance table is held to about 2M
// entries, so long move lists run in batches.
void evaluate_moves(const TintSampleSet& set, const Lab* palette_lab, int32_t count, const Lab* cand_lab,
                    const Move* moves, int32_t move_count, const MoveBase& base, double* cost) {
    const int32_t u = std::max(1, distinct_count(set));
    const int32_t per_batch = std::max(1, (1 << 21) / u);
    GrowArray<double> v = grow_zeroed<double>(
        static_cast<int32_t>(static_cast<int64_t>(std::min(per_batch, std::max(1, move_count))) * u));
    MoveContext mc{.set = &set,
                   .palette_lab = palette_lab,
                   .count = count,
                   .cand_lab = cand_lab,
                   .moves = moves,
                   .base = &base,
                   .cost = cost,
                   .first = 0,
                   .batch = 0,
                   .v = v.data};
    for (mc.first = 0; mc.first < move_count; mc.first += mc.batch) {
        mc.batch = std::min(per_batch, move_count - mc.first);
        const int32_t items = mc.batch * distinct_count(set);
        parallel_for_sized(int64_t{4} * items * count, items, move_distance_worker, &mc);
        parallel_for_sized(int64_t{mc.batch} * set.count, mc.batch, move_sum_worker, &mc);
    }
    grow_free(v);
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
    const Move mv{.candidate = 0, .replace = std::max(0, replace)};
    MoveBase base{};
    prepare_move_base(set, e.data, palette.len, base);
    double cost = 0;
    evaluate_moves(set, e.data, palette.len, &cand, &mv, 1, base, &cost);
    free_move_base(base);
    grow_free(e);
    return cost;
}

namespace {

// Everything one search works on, freed when it goes.
struct SearchWork {
    GrowArray<Rgb> rgb{};  // the samples off the shirt
    GrowArray<Lab> lab{};
    KeyIndex index{};  // their distinct colours
    GrowArray<float> weight{};
    double total_weight = 0;
    GrowArray<Lab> seeds{};
    GrowArray<Rgb> pool{};  // candidate colours of the whole artwork
    GrowArray<int32_t> assign{};
    Palette cur{};               // the palette as the search has it
    GrowArray<float> wcost{};    // weighted cost of every sample under cur
    GrowArray<int32_t> order{};  // samples, costliest first
    GrowArray<Rgb> cands{};
    GrowArray<Lab> cand_lab{}, cur_lab{};
    GrowArray<Move> moves{};
    GrowArray<double> move_cost{};
    GrowArray<float> near{};
    MoveBase base{};

    // Never copied (the copy would free the same arrays).
    ~SearchWork() {
        for (GrowArray<float>* a : {&weight, &wcost, &near}) grow_free(*a);
        for (GrowArray<Lab>* a : {&lab, &seeds, &cand_lab, &cur_lab}) grow_free(*a);
        for (GrowArray<Rgb>* a : {&rgb, &pool, &cur, &cands}) grow_free(*a);
        grow_free(assign);
        grow_free(order);
        grow_free(moves);
        grow_free(move_cost);
        free_move_base(base);
        free_key_index(&index);
    }
};

// The samples off the shirt on an even lattice, cut to the sample budget,
// their distinct colours and their weights: dark colours count 0.15, mid
// and light ones 1, smoothstep between L* 8 and 22. False when fewer than
// 200 samples are left.
bool take_samples(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height, Lab shirt,
                  bool share, SearchWork& k) {
    const int64_t N = static_cast<int64_t>(width) * height;
    const int32_t budget = s->local_search_samples;
    const int64_t step = std::max<int64_t>(1, N / (4 * static_cast<int64_t>(std::max(budget, 1))));
    for_each_lattice_pixel(sample_lattice(width, height, step), [&](int64_t p) {
        const uint8_t* px = rgba + 4 * p;
        if (px[3] <= kAlphaSample) return;
        Lab l = srgb_to_lab(px[0], px[1], px[2]);
        if (delta_e76(l, shirt) < 5) return;
        grow_push(k.rgb, Rgb{px[0], px[1], px[2]});
        grow_push(k.lab, l);
    });
    if (k.rgb.len < 200) return false;
    if (budget >= 1 && k.rgb.len > budget) {
        const int64_t n0 = k.rgb.len;
        for (int32_t i = 0; i < budget; ++i) {
            int32_t from = static_cast<int32_t>(i * n0 / budget);
            k.rgb.data[i] = k.rgb.data[from];
            k.lab.data[i] = k.lab.data[from];
        }
        k.rgb.len = k.lab.len = budget;
    }
    const int32_t n = k.rgb.len;
    GrowArray<uint32_t> keys = grow_zeroed<uint32_t>(n);
    for (int32_t i = 0; i < n; ++i) keys.data[i] = rgb_key(k.rgb.data[i]);
    index_keys(keys.data, n, share, &k.index);
    grow_free(keys);
    k.weight = grow_zeroed<float>(n);
    for (int32_t i = 0; i < n; ++i) {
        double L = k.lab.data[i].L;
        double t = L <= 8 ? 0 : (L >= 22 ? 1 : (L - 8) / 14);
        k.weight.data[i] = static_cast<float>(0.15 + 0.85 * t * t * (3 - 2 * t));
        k.total_weight += k.weight.data[i];
    }
    return true;
}

// Candidate pool: weighted farthest-point seeds (up to min(target, 12) + 4),
// refined by 10 k-means rounds.
void build_pool(const TintSampleSet& set, int32_t target, SearchWork& k) {
    const int32_t n = set.count, u = set.distinct;
    k.assign = int_array_zeroed(n);
    int32_t first = 0;
    for (int32_t i = 1; i < n; ++i)
        if (k.weight.data[i] > k.weight.data[first]) first = i;
    grow_push(k.seeds, k.lab.data[first]);
    const int32_t limit = std::min(target, 12) + 4;
    // Equal colours score alike, so the first best colour is the first best sample.
    GrowArray<float> near = grow_filled<float>(u, 1e9f);
    while (k.seeds.len < limit) {
        const Lab& last = k.seeds.data[k.seeds.len - 1];
        int32_t bi = -1;
        double bs = 0;
        for (int32_t d = 0; d < u; ++d) {
            const int32_t i = k.index.first.data[d];
            near.data[d] = std::min(near.data[d], static_cast<float>(dist(k.lab.data[i], last)));
            double sc = static_cast<double>(k.weight.data[i]) * near.data[d];
            if (bi < 0 || sc > bs) {
                bi = i;
                bs = sc;
            }
        }
        if (bi < 0 || bs < 3) break;
        grow_push(k.seeds, k.lab.data[bi]);
    }
    grow_free(near);
    seed_kmeans(k.seeds, set, k.weight.data, nullptr, n, 10, k.assign.data);
    seed_colours(k.rgb.data, k.weight.data, nullptr, n, k.assign.data, k.seeds.len, std::max(15.0, 0.008 * n),
                 k.pool);
}

// This iteration's candidates: the pool colours far from every ink, and the
// colours of seeds among the worst samples (farthest first, refined by 8
// k-means rounds).
void gather_candidates(const EngineSettings* s, const TintSampleSet& set, SearchWork& k) {
    const int32_t n = set.count;
    for (int32_t i = 0; i < n; ++i) k.order.data[i] = i;
    std::stable_sort(k.order.data, k.order.data + n,
                     [&](int32_t x, int32_t y) { return k.wcost.data[x] > k.wcost.data[y]; });
    const int32_t worst = std::min(std::max(60, n / 4), n);
    k.seeds.len = 0;
    grow_push(k.seeds, k.lab.data[k.order.data[0]]);
    const int32_t want = std::max(1, s->local_search_seeds);
    for (int32_t q = 0; q < worst; ++q) k.near.data[q] = 1e9f;
    while (k.seeds.len < want) {
        const Lab& last = k.seeds.data[k.seeds.len - 1];
        int32_t bq = -1;
        float bd = -1;
        for (int32_t q = 0; q < worst; ++q) {
            k.near.data[q] =
                std::min(k.near.data[q], static_cast<float>(dist(k.lab.data[k.order.data[q]], last)));
            if (k.near.data[q] > bd) {
                bd = k.near.data[q];
                bq = q;
            }
        }
        grow_push(k.seeds, k.lab.data[k.order.data[bq]]);
    }
    seed_kmeans(k.seeds, set, nullptr, k.order.data, worst, 8, k.assign.data);
    k.cands.len = 0;
    for (int32_t c = 0; c < k.pool.len; ++c) {
        bool far = true;
        for (int32_t j = 0; j < k.cur.len && far; ++j) far = rgb_distance(k.pool.data[c], k.cur.data[j]) > 18;
        if (far) grow_push(k.cands, k.pool.data[c]);
    }
    seed_colours(k.rgb.data, nullptr, k.order.data, worst, k.assign.data, k.seeds.len,
                 std::max(20.0, 0.01 * n), k.cands);
}

// Every move (each candidate in place of each ink, and appended while the
// palette is at or below the target), evaluated in parallel, then chosen in
// order: the cheapest, adding weighed by the add penalty. -1 when there is
// no move.
int32_t cheapest_move(const EngineSettings* s, const TintSampleSet& set, int32_t target, SearchWork& k,
                      double* best_cost) {
    grow_resize(k.cand_lab, k.cands.len);
    for (int32_t c = 0; c < k.cands.len; ++c) k.cand_lab.data[c] = lab_of(k.cands.data[c]);
    grow_resize(k.cur_lab, k.cur.len);
    for (int32_t j = 0; j < k.cur.len; ++j) k.cur_lab.data[j] = lab_of(k.cur.data[j]);
    const bool add = k.cur.len <= target && k.cur.len < kMaxPaletteEntries;
    k.moves.len = 0;
    for (int32_t c = 0; c < k.cands.len; ++c) {
        for (int32_t j = 1; j < k.cur.len; ++j) grow_push(k.moves, Move{.candidate = c, .replace = j});
        if (add) grow_push(k.moves, Move{.candidate = c, .replace = 0});
    }
    grow_resize(k.move_cost, k.moves.len);
    prepare_move_base(set, k.cur_lab.data, k.cur.len, k.base);
    evaluate_moves(set, k.cur_lab.data, k.cur.len, k.cand_lab.data, k.moves.data, k.moves.len, k.base,
                   k.move_cost.data);
    int32_t best = -1;
    for (int32_t m = 0; m < k.moves.len; ++m) {
        double c = k.move_cost.data[m];
        if (k.moves.data[m].replace == 0) c *= 1 + s->local_search_add_penalty;
        if (best < 0 || c < *best_cost) {
            best = m;
            *best_cost = c;
        }
    }
    return best;
}

void local_search(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height, int32_t target,
                  Palette* palette, bool share) {
    if (!palette || palette->len < 3 || palette->len > kMaxPaletteEntries || !rgba || width <= 0 ||
        height <= 0)
        return;
    SearchWork k;
    if (!take_samples(s, rgba, width, height, lab_of(palette->data[0]), share, k)) return;
    const int32_t n = k.rgb.len;
    const TintSampleSet set{.engine = s,
                            .count = n,
                            .lab = k.lab.data,
                            .weight = k.weight.data,
                            .total_weight = k.total_weight,
                            .of = k.index.of.data,
                            .first = k.index.first.data,
                            .distinct = k.index.first.len};
    build_pool(set, target, k);

    k.cur = grow_copy(*palette);
    k.wcost = grow_zeroed<float>(n);
    double cost = palette_tint_cost(set, k.cur, k.wcost.data);
    k.order = int_array_zeroed(n);
    k.near = grow_zeroed<float>(n);
    for (int32_t iter = 0; iter < s->local_search_iterations; ++iter) {
        gather_candidates(s, set, k);
        if (k.cands.len == 0) break;
        double best_cost = 0;
        const int32_t best = cheapest_move(s, set, target, k, &best_cost);
        if (best < 0 || best_cost > (1 - s->local_search_gain) * cost) break;
        const Move mv = k.moves.data[best];
        if (mv.replace > 0)
            k.cur.data[mv.replace] = k.cands.data[mv.candidate];
        else
            grow_push(k.cur, k.cands.data[mv.candidate]);
        cost = palette_tint_cost(set, k.cur, k.wcost.data);
    }
    grow_assign(*palette, k.cur);
    sort_inks_by_luminance(palette);
}

}  // namespace

void refine_palette_local_search(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                                 int32_t target, Palette* palette) {
    local_search(s, rgba, width, height, target, palette, true);
}

void refine_palette_local_search_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width,
                                       int32_t height, int32_t target, Palette* palette) {
    local_search(s, rgba, width, height, target, palette, false);
}
