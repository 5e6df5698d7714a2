#include "engine/plates/hires_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/core/grow_array.h"
#include "engine/core/parallel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kPatternSlots = 16;
// A bin goes from 0 to building by the one call that claims it, and to ready once its bytes are in
// place. Readers use the shared bytes in the ready state only.
constexpr uint8_t kPatternBuilding = 1, kPatternReady = 2;

// srgb_to_linear255 of every byte value.
struct ByteLinear {
    // Lookup replaces a conversion call per channel in the per-pixel loops.
    double v[256];
    ByteLinear() {
        for (int32_t i = 0; i < 256; ++i) v[i] = srgb_to_linear255(i);
    }
};

// composite_linear through the byte table (the same sums).
inline void composite_linear(const ByteLinear& t, const double* shirt_lin, const uint8_t* s, int32_t A,
                             double* out) {
    const double a = A >= kFullCoverAlpha ? 1.0 : A / double(kFullCoverAlpha);
    for (int c = 0; c < 3; ++c) out[c] = shirt_lin[c] * (1 - a) + t.v[s[c]] * a;
}

// std::floor without a library call, for the film coordinates and levels
// here (|x| < 2^52; others go to std::floor).
inline double floor_exact(double x) {
    // The negated test also sends NaN to std::floor, as casting NaN to an integer is undefined.
    if (!(std::fabs(x) < 4503599627370496.0)) return std::floor(x);
    // The cast cuts toward zero, which is too high for negative fractions: -1.5 becomes -1, and
    // the next line lowers it to -2.
    const double t = static_cast<double>(static_cast<int64_t>(x));
    return t > x ? t - 1.0 : t;
}

// round_half_up on floor_exact.
inline double round_half_up_exact(double x) {
    // Comparing the fraction avoids forming x + 0.5, which can itself round up to the next integer
    // for values just below a half. Halves go upward: 2.5 gives 3 and -2.5 gives -2.
    const double f = floor_exact(x);
    return (x - f) >= 0.5 ? f + 1.0 : f;
}

// The 16 entries of the dither pattern of colour bin `key`, dark to light.
void build_pattern(const HiresIndexCtx& c, int32_t key, uint8_t* pattern) {
    const EntryColours& E = *c.entries;
    const EngineSettings* st = c.settings;
    const int32_t cr = ((key >> 12) & 63) * 4 + 2, cg = ((key >> 6) & 63) * 4 + 2, cb = (key & 63) * 4 + 2;
    const double cl[3] = {srgb_to_linear255(cr), srgb_to_linear255(cg), srgb_to_linear255(cb)};
    const Lab clab = srgb_to_lab(cr, cg, cb);
    const double c_chroma = std::sqrt(clab.a * clab.a + clab.b * clab.b);
    const double cos_limit = std::cos(st->mix_hue_angle * kPi / 180.0);
    // The parts of the cost that do not change with the carried error.
    double fixed[kMaxInkEntries];
    for (int32_t j = 0; j < E.count; ++j) {
        double hue = lab_hue_difference(E.lab[j], clab);
        if (st->mix_hue_angle > 0 && E.chroma[j] >= kHueChromaMin && c_chroma >= st->mix_chroma_min) {
            const double cosang = (E.lab[j].a * clab.a + E.lab[j].b * clab.b) / (E.chroma[j] * c_chroma);
            if (cosang < cos_limit) hue += st->mix_hue_penalty;
        }
        fixed[j] = st->mix_weight * hue + st->hires_param * delta_e76(E.lab[j], clab);
    }
    double err[3] = {0, 0, 0};
    for (int32_t k = 0; k < kPatternSlots; ++k) {
        double t[3];
        for (int ch = 0; ch < 3; ++ch)
            t[ch] = std::clamp(cl[ch] + st->pattern_error_weight * err[ch], 0.0, 255.0);
        const Lab tl = srgb_to_lab(linear255_to_srgb(t[0]), linear255_to_srgb(t[1]), linear255_to_srgb(t[2]));
        int32_t best = 0;
        double best_cost = 1e18;
        for (int32_t j = 0; j < E.count; ++j) {
            const double cost = delta_e76(E.lab[j], tl) + fixed[j];
            if (cost < best_cost) {
                best_cost = cost;
                best = j;
            }
        }
        pattern[k] = static_cast<uint8_t>(best);
        for (int ch = 0; ch < 3; ++ch) err[ch] += cl[ch] - E.lin[best][ch];
    }
    std::stable_sort(pattern, pattern + kPatternSlots,
                     [&](uint8_t a, uint8_t b) { return E.lab[a].L < E.lab[b].L; });
}

// cos 2 pi t for t in [0, 0.25]: its Taylor series in z = (2 pi t)^2 to
// z^10 (the rest is below 2e-17), by Horner's rule.
inline double cos_quarter_turn(double t) {
    constexpr double kTwoPi = 6.283185307179586476925286766559;
    // (-1)^k / (2k)! for k = 10 down to 0.
    constexpr double kTerm[11] = {1.0 / 2432902008176640000.0,
                                  -1.0 / 6402373705728000.0,
                                  1.0 / 20922789888000.0,
                                  -1.0 / 87178291200.0,
                                  1.0 / 479001600.0,
                                  -1.0 / 3628800.0,
                                  1.0 / 40320.0,
                                  -1.0 / 720.0,
                                  1.0 / 24.0,
                                  -1.0 / 2.0,
                                  1.0};
    // z stays below 2.5 on the allowed range of t, which is what keeps the cut-off series
    // accurate. Callers must fold larger angles first.
    const double a = kTwoPi * t, z = a * a;
    double p = kTerm[0];
    for (int k = 1; k < 11; ++k) p = p * z + kTerm[k];
    return p;
}

}  // namespace

int32_t hires_dot_rank(const DotThresholdTable& t, double s) {
    // Halving without branches: the answer stays in [base, base + len].
    const float* base = t.data;
    for (int32_t len = 1024; len > 1;) {
        const int32_t half = len / 2;
        // If the last threshold of the lower half is <= s, the answer is in that half or at its
        // end; otherwise the whole half is passed over. Ten halvings bring 1024 candidates down to
        // one.
        base = base[half - 1] <= s ? base : base + half;
        len -= half;
    }
    // The last comparison separates "here" from "one further", which is also how 1024 comes out
    // when no threshold is low enough.
    return static_cast<int32_t>(base - t.data) + (*base <= s ? 0 : 1);
}

double hires_dot_estimate(double fu, double fv) {
    const auto term = [](double f) {
        const double t = std::fabs(f - 0.5);
        // Beyond a quarter turn, cos(2 pi t) equals -cos(2 pi (0.5 - t)), which keeps the series
        // in its range. The term is 1 at f = 0.5, 0 at 0.25 and -1 at 0, so the dot peaks at the
        // cell centre.
        return t <= 0.25 ? cos_quarter_turn(t) : -cos_quarter_turn(0.5 - t);
    };
    return (term(fu) + term(fv)) / 2;
}

void hires_pixel_tables(const HiresIndexCtx* ctx, uint8_t* valid, double* lum) {
    const HiresIndexCtx& c = *ctx;
    const double* shirt = c.entries->lin[0];
    parallel_for_each(c.H, [&](int32_t b, int32_t e) {
        const ByteLinear t;
        for (size_t q = static_cast<size_t>(b) * c.W; q < static_cast<size_t>(e) * c.W; ++q) {
            const int32_t s = c.sample_index[q];
            // The sign test comes first because a negative sample index must not be used to read
            // inked.
            valid[q] = s >= 0 && c.inked[s] && !(c.background && c.background[q]);
            double lin[3];
            composite_linear(t, shirt, c.S + 3 * q, c.rgba[4 * q + 3], lin);
            // Luminance is filled for invalid pixels too; the renderer skips those by their valid
            // flag.
            lum[q] = luminance(lin[0], lin[1], lin[2]);
        }
    });
}

void hires_index_worker(void* ctx, int32_t begin, int32_t end) {
    render_hires_index_rows(static_cast<const HiresIndexCtx*>(ctx), begin, end);
}

namespace {

// A film pixel's footprint of at most this share of valid image pixels
// (bilinear weight) gets no ink: it lies mostly outside what prints.
constexpr double kMinValidShare = 0.5;
// The nearest-entry pull of the pattern dither reaches this multiple of the
// nearest-entry limit the flat regions use: a pixel near a flat region may
// be a little farther from the entry and still be pulled towards it.
constexpr double kPatternNearScale = 1.5;
// A pixel whose flat weight exceeds this is inside a flat region: the
// nearest entries vote; above kFlatPullMin it is pulled towards its nearest
// entry by its flat weight.
constexpr double kFlatVoteMin = 0.97;
constexpr double kFlatPullMin = 0.01;
// A pixel without a label under its footprint takes the first label within
// this many image pixels (square rings, row-major): a film pixel on a thin
// gap between labels still blends.
constexpr int32_t kLabelSearchRadius = 3;

// One call's buffers: the columns of the footprint and the dither
// patterns it has built.
struct RowBuffers {
    GrowArray<int32_t> cache;  // per colour bin, the pattern's number in `store`, or -1
    GrowArray<uint8_t> store;  // kPatternSlots entries per pattern
    // The footprint's columns and weights are the same on every row.
    GrowArray<int32_t> col0, col1;
    GrowArray<double> colf;

    explicit RowBuffers(const HiresIndexCtx& ctx)
        : cache(int_array_fill(kHiresColourBins, -1)),
          store{},
          col0(grow_zeroed<int32_t>(ctx.W2)),
          col1(grow_zeroed<int32_t>(ctx.W2)),
          colf(grow_zeroed<double>(ctx.W2)) {
        const int32_t F = std::max(1, ctx.F), W = ctx.W;
        for (int32_t x = 0; x < ctx.W2; ++x) {
            const double sx = (x + 0.5) / F - 0.5;
            const double flx = std::floor(sx);
            col0.data[x] = std::clamp(static_cast<int32_t>(flx), 0, W - 1);
            col1.data[x] = std::min(W - 1, static_cast<int32_t>(flx) + 1);
            colf.data[x] = sx - flx;
        }
    }
    RowBuffers(const RowBuffers&) = delete;
    RowBuffers& operator=(const RowBuffers&) = delete;
    ~RowBuffers() {
        grow_free(colf);
        grow_free(col1);
        grow_free(col0);
        grow_free(store);
        grow_free(cache);
    }
};

// One call's read-only view of its inputs. It is kept apart from the
// buffers, which the pattern building grows, so that the per-pixel rules
// can hold these values in registers across the map's byte stores.
struct RowRender {
    const HiresIndexCtx& c;
    const EntryColours& E;
    const EngineSettings* st;
    const ScreenGeometry& g;
    int32_t F, W, H, W2;
    bool partners;
    double snap, near_limit;
    const double* shirt;
    const ByteLinear& lin_of;
    const int32_t *col0, *col1;
    const double* colf;

    RowRender(const HiresIndexCtx& ctx, const RowBuffers& B, const ByteLinear& lin)
        : c(ctx),
          E(*ctx.entries),
          st(ctx.settings),
          g(*ctx.geometry),
          F(std::max(1, ctx.F)),
          W(ctx.W),
          H(ctx.H),
          W2(ctx.W2),
          partners(ctx.settings->hires_partner_flag == 1 && ctx.label_map),
          snap(ctx.settings->hires_snap),
          near_limit(kPatternNearScale * ctx.settings->nearest_entry_limit),
          shirt(ctx.entries->lin[0]),
          lin_of(lin),
          col0(B.col0.data),
          col1(B.col1.data),
          colf(B.colf.data) {}
};

// The rows of one film row's footprints.
struct FilmRow {
    int32_t y, j0, j1;
    double fy, Y;
};

FilmRow film_row(const RowRender& R, int32_t y) {
    const double sy = (y + 0.5) / R.F - 0.5;
    const double fly = std::floor(sy);
    return FilmRow{.y = y,
                   .j0 = std::clamp(static_cast<int32_t>(fly), 0, R.H - 1),
                   .j1 = std::min(R.H - 1, static_cast<int32_t>(fly) + 1),
                   .fy = sy - fly,
                   .Y = (y + 0.5) / R.F};
}

// A film pixel's four image neighbours, their bilinear weights and which
// are valid (P: the valid weight), and its screen position; the dot value,
// which the flat vote does not need, is worked out on demand.
struct Footprint {
    size_t nb[4];
    double wt[4];
    bool valid[4];
    double P, X, Y;
    double fu = 0, fv = 0;  // the screen cell position, set by dot_estimate
};

[[gnu::always_inline]] inline void make_footprint(const RowRender& R, const FilmRow& row, int32_t x,
                                                  Footprint& f) {
    const int32_t i0 = R.col0[x], i1 = R.col1[x], W = R.W;
    const double fx = R.colf[x], fy = row.fy;
    f.nb[0] = static_cast<size_t>(row.j0) * W + i0, f.nb[1] = static_cast<size_t>(row.j0) * W + i1;
    f.nb[2] = static_cast<size_t>(row.j1) * W + i0, f.nb[3] = static_cast<size_t>(row.j1) * W + i1;
    f.wt[0] = (1 - fx) * (1 - fy), f.wt[1] = fx * (1 - fy), f.wt[2] = (1 - fx) * fy, f.wt[3] = fx * fy;
    f.P = 0;
    for (int k = 0; k < 4; ++k) {
        f.valid[k] = R.c.valid[f.nb[k]] != 0;
        f.P += f.valid[k] ? f.wt[k] : 0.0;  // P is never -0, so + 0.0 keeps it
    }
    f.X = (x + 0.5) / R.F;
    f.Y = row.Y;
}

// The dot value's estimate (setting the cell position).
[[gnu::always_inline]] inline double dot_estimate(const ScreenGeometry& g, Footprint& f) {
    const double u = (f.X * g.cos + f.Y * g.sin) * g.inv_cell, v = (f.Y * g.cos - f.X * g.sin) * g.inv_cell;
    f.fu = u - floor_exact(u), f.fv = v - floor_exact(v);
    return hires_dot_estimate(f.fu, f.fv);
}

// Whether the dot reaches t: the estimate, and the exact value where the
// estimate is too near the threshold.
[[gnu::always_inline]] inline bool dot_at_least(const ScreenGeometry& g, Footprint& f, double t) {
    const double d = dot_estimate(g, f);
    if (d >= t + kHiresDotSlack) return true;
    if (d < t - kHiresDotSlack) return false;
    return screen_dot(f.fu, f.fv) >= t;
}

// The footprint's label (the heaviest valid labelled neighbour, else the
// first within kLabelSearchRadius) and its heaviest valid neighbour.
[[gnu::always_inline]] inline int32_t footprint_label(const RowRender& R, const Footprint& f, int32_t& top) {
    const HiresIndexCtx& c = R.c;
    int32_t label = -1;
    double lw = -1, tw = -1;
    top = -1;
    for (int k = 0; k < 4; ++k) {
        if (!f.valid[k]) continue;
        if (f.wt[k] > tw) tw = f.wt[k], top = k;
        const int32_t l = c.label_map[f.nb[k]];
        if (l >= 0 && f.wt[k] > lw) lw = f.wt[k], label = l;
    }
    if (label >= 0) return label;
    const int32_t W = R.W, H = R.H;
    const int32_t cx = std::min(W - 1, static_cast<int32_t>(f.X)),
                  cy = std::min(H - 1, static_cast<int32_t>(f.Y));
    for (int32_t r = 1; r <= kLabelSearchRadius && label < 0; ++r)
        for (int32_t yy = std::max(0, cy - r); yy <= std::min(H - 1, cy + r) && label < 0; ++yy)
            for (int32_t xx = std::max(0, cx - r); xx <= std::min(W - 1, cx + r); ++xx) {
                const int32_t l = c.label_map[static_cast<size_t>(yy) * W + xx];
                if (l >= 0) {
                    label = l;
                    break;
                }
            }
    return label;
}

// The partner blend: a labelled pixel (not skin, not marked no-blend) is
// its label's entry screened with its darker or lighter partner by how its
// luminance lies between theirs. False when the rule does not apply.
[[gnu::always_inline]] inline bool partner_blend(const RowRender& R, Footprint& f, uint8_t& out) {
    const HiresIndexCtx& c = R.c;
    const EntryColours& E = R.E;
    int32_t top;
    const int32_t label = footprint_label(R, f, top);
    const bool skin = c.skin && c.skin[f.nb[top]];
    if (label < 0 || c.label_no_blend[label] || skin) return false;
    double Ypx = 0;
    for (int k = 0; k < 4; ++k)
        if (f.valid[k]) Ypx += f.wt[k] * c.luminance[f.nb[k]];
    Ypx /= f.P;
    const int32_t e = c.label_entry[label];
    const double Ye = E.Y[e];
    const int32_t dk = c.label_darker[label], lt = c.label_lighter[label];
    int32_t dot_choice, rest_choice;
    double b;
    if (Ye > Ypx && dk >= 0) {
        b = std::clamp((Ye - Ypx) / (Ye - E.Y[dk]), 0.0, 1.0);
        dot_choice = dk;
        rest_choice = e;
    } else {
        dot_choice = e;
        rest_choice = e;
        b = 1;
        if (Ye < Ypx && lt >= 0) {
            const double fr = (Ypx - Ye) / (E.Y[lt] - Ye);
            rest_choice = lt;
            b = fr < 0 ? 1.0 : 1 - std::min(1.0, fr);
        }
    }
    const double snap = R.snap;
    double level;
    if (b < snap)
        level = 0;
    else if (b > 1 - snap)
        level = 255;
    else
        level = 255 * (b - snap) / (1 - 2 * snap);
    const int32_t lv = std::clamp(static_cast<int32_t>(round_half_up_exact(level)), 0, 255);
    // The dot lies in [-1, 1]: outside that range the threshold decides
    // alone, and equal choices need no dot.
    int32_t choice = rest_choice;
    const double t = c.byte_threshold[lv];
    if (dot_choice != rest_choice && t <= 1 && (t <= -1 || dot_at_least(R.g, f, t))) choice = dot_choice;
    out = choice > 0 ? static_cast<uint8_t>(choice - 1) : kNoEntry;
    return true;
}

// Majority vote of the nearest entries in flat areas (flat weight m above
// kFlatVoteMin): false when too few neighbours have a nearest entry.
[[gnu::always_inline]] inline bool flat_vote(const RowRender& R, const Footprint& f, uint8_t& out) {
    const HiresIndexCtx& c = R.c;
    double votes[4];
    int32_t ids[4], nid = 0;
    double total = 0;
    for (int k = 0; k < 4; ++k) {
        if (!f.valid[k] || c.nearest[f.nb[k]] == kNoEntry) continue;
        const int32_t id = c.nearest[f.nb[k]];
        int32_t q = 0;
        while (q < nid && ids[q] != id) ++q;
        if (q == nid) ids[nid] = id, votes[nid++] = 0;
        votes[q] += f.wt[k];
        total += f.wt[k];
    }
    if (nid == 0 || total < f.P / 2) return false;
    int32_t win = ids[0];
    double wv = votes[0];
    for (int32_t q = 1; q < nid; ++q)
        if (votes[q] > wv || (votes[q] == wv && ids[q] < win)) win = ids[q], wv = votes[q];
    out = win > 0 ? static_cast<uint8_t>(win - 1) : kNoEntry;
    return true;
}

// The dither pattern of colour bin `key`: from the run's shared patterns
// when another call has made it, else built here (and handed to the
// others when first).
inline const uint8_t* pattern_of(const RowRender& R, RowBuffers& B, int32_t key) {
    const HiresIndexCtx& c = R.c;
    if (c.shared_state &&
        std::atomic_ref<uint8_t>(c.shared_state[key]).load(std::memory_order_acquire) == kPatternReady)
        return c.shared_patterns + static_cast<size_t>(key) * kPatternSlots;
    int32_t pat = B.cache.data[key];
    if (pat < 0) {
        pat = B.store.len / kPatternSlots;
        grow_resize(B.store, B.store.len + kPatternSlots);
        uint8_t* built = B.store.data + static_cast<size_t>(pat) * kPatternSlots;
        build_pattern(c, key, built);
        B.cache.data[key] = pat;
        // A pattern depends on its bin alone: the first call to build it
        // hands it to the others.
        uint8_t expected = 0;
        if (c.shared_state &&
            std::atomic_ref<uint8_t>(c.shared_state[key])
                .compare_exchange_strong(expected, kPatternBuilding, std::memory_order_relaxed)) {
            std::memcpy(c.shared_patterns + static_cast<size_t>(key) * kPatternSlots, built, kPatternSlots);
            std::atomic_ref<uint8_t>(c.shared_state[key]).store(kPatternReady, std::memory_order_release);
        }
    }
    return B.store.data + static_cast<size_t>(pat) * kPatternSlots;
}

// Pattern dithering of the pixel's colour (pulled towards its nearest
// entry by the flat weight m), the slot chosen by the dot's rank.
[[gnu::always_inline]] inline uint8_t pattern_dither(const RowRender& R, RowBuffers& B, Footprint& f,
                                                     double m) {
    const HiresIndexCtx& c = R.c;
    const EntryColours& E = R.E;
    double mix[3] = {0, 0, 0};
    for (int k = 0; k < 4; ++k)
        if (f.valid[k]) {
            double lin[3];
            composite_linear(R.lin_of, R.shirt, c.S + 3 * f.nb[k], c.rgba[4 * f.nb[k] + 3], lin);
            for (int ch = 0; ch < 3; ++ch) mix[ch] += f.wt[k] * lin[ch];
        }
    double rgb[3];
    for (int ch = 0; ch < 3; ++ch) rgb[ch] = linear255_to_srgb(mix[ch] / f.P);
    if (m > kFlatPullMin) {
        const Lab L = srgb_to_lab(rgb[0], rgb[1], rgb[2]);
        int32_t ne = -1;
        double nd = R.near_limit;
        for (int32_t j = 0; j < E.count; ++j) {
            const double d = delta_e76(E.lab[j], L);
            if (d < nd) nd = d, ne = j;
        }
        if (ne >= 0) {
            const int32_t t[3] = {E.rgb[ne].r, E.rgb[ne].g, E.rgb[ne].b};
            for (int ch = 0; ch < 3; ++ch) rgb[ch] += m * (t[ch] - rgb[ch]);
        }
    }
    int32_t q[3];
    for (int ch = 0; ch < 3; ++ch)
        q[ch] = std::clamp(static_cast<int32_t>(round_half_up_exact(rgb[ch])), 0, 255);
    const int32_t key = (q[0] >> 2) * 4096 + (q[1] >> 2) * 64 + (q[2] >> 2);
    const uint8_t* pattern = pattern_of(R, B, key);
    // The thresholds fall along the table: where the estimate's rank holds
    // for both ends of its slack, it is the dot's.
    const double d = dot_estimate(R.g, f);
    const float* th = c.table->data;
    int32_t rank = hires_dot_rank(*c.table, d);
    if (!(std::fabs(d) <= 2) || (rank < 1024 && !(th[rank] <= d - kHiresDotSlack)) ||
        (rank > 0 && !(th[rank - 1] > d + kHiresDotSlack)))
        rank = hires_dot_rank(*c.table, screen_dot(f.fu, f.fv));
    const int32_t slot = std::min(kPatternSlots - 1, kPatternSlots * rank / 1024);
    const int32_t choice = pattern[slot];
    return choice > 0 ? static_cast<uint8_t>(choice - 1) : kNoEntry;
}

// Every film pixel gets a value: an ink position, or kNoEntry where no
// rule inks it. The rules in order: line art on a dark shirt and a
// footprint mostly outside the art stay empty; the partner blend; the flat
// vote; the pattern dither.
[[gnu::always_inline]] inline uint8_t film_pixel(const RowRender& R, RowBuffers& B, const FilmRow& row,
                                                 int32_t x) {
    const HiresIndexCtx& c = R.c;
    const size_t fp = static_cast<size_t>(row.y) * R.W2 + x;
    if (c.dark_shirt && c.film_line_alpha && c.film_line_alpha[fp] >= kAlphaInside) return kNoEntry;
    Footprint f;
    make_footprint(R, row, x, f);
    if (f.P < kMinValidShare) return kNoEntry;
    uint8_t out;
    if (R.partners && partner_blend(R, f, out)) return out;
    double m = 0;
    for (int k = 0; k < 4; ++k)
        if (f.valid[k]) m += f.wt[k] * c.flat_weight[f.nb[k]];
    m /= f.P;
    if (m > kFlatVoteMin && flat_vote(R, f, out)) return out;
    return pattern_dither(R, B, f, m);
}

}  // namespace

// Flattened (every call of the rules inlined into the row loop): the render
// is the index path's longest stage, and the rules as functions must cost
// no more than the one loop body they replace.
[[gnu::flatten]] void render_hires_index_rows(const HiresIndexCtx* ctx, int32_t first_row, int32_t end_row) {
    const ByteLinear lin_of;
    RowBuffers B(*ctx);
    const RowRender R(*ctx, B, lin_of);
    // A stopped run leaves the rest of the map unmade: its caller drops it.
    for (int32_t y = first_row; y < end_row && !run_stopped(R.st); ++y) {
        const FilmRow row = film_row(R, y);
        uint8_t* out = ctx->index_map + static_cast<size_t>(y) * R.W2;
        for (int32_t x = 0; x < R.W2; ++x) out[x] = film_pixel(R, B, row, x);
    }
}
