#include "engine/plates/screen_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/core/byte_words.h"
#include "engine/core/colour.h"
#include "engine/core/parallel.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr float kInf = std::numeric_limits<float>::infinity();

DotThresholdTable g_table{};
std::once_flag g_table_once;

void build_process_table() { build_dot_threshold_table(g_table); }

inline int64_t floor_to_int(double x) {
    int64_t t = static_cast<int64_t>(x);
    return t - (x < static_cast<double>(t));
}

// Film pixels per block. Within a block the samples of one sub-row are
// evenly spaced, so both cosine terms of the dot are cos(a0 + k step),
// formed from the exact cosine and sine at the block's first sample and a
// per-render table of cos(k step), sin(k step): within a few ulp of the
// library cosine of each sample, and free of any running error.
constexpr int32_t kBlockPixels = 128;

struct RenderCtx {
    const ScreenGeometry* g;
    const float* thresholds;
    const uint8_t* mask;
    const double* xc;      // x cos of every sample column (W2 d, padded to whole blocks)
    const double* xs;      // x sin of every sample column
    const double* step_u;  // cos and sin of k steps along u, then along v (4 x block samples)
    int32_t W, s, W2;
    uint8_t* out;
    double du, dv;          // change of u and of v from one sample to the next
    double inv_du, inv_dv;  // their inverses (0 where the change is 0)
};

// cos 2pi(f - 0.5) and sin 2pi(f - 0.5), f the fractional part of t.
inline void exact_term(double t, double& c, double& sn) {
    double f = t - static_cast<double>(floor_to_int(t));
    double a = kTwoPi * (f - 0.5);
    c = std::cos(a);
    sn = std::sin(a);
}

// floor for |x| < 2^31 without a branch: t = trunc x, and t - 1 exactly
// when x - t is negative (adding +0 first turns -0 into +0).
inline double floor_small(double x) {
    x += 0.0;
    double t = static_cast<double>(static_cast<int32_t>(x));
    return (t + std::copysign(0.5, x - t)) - 0.5;
}

// The samples of one sub-row of one block. u and v are computed exactly as
// a sample-by-sample evaluation computes them; both are monotone along the
// sub-row (every step of their evaluation is a monotone rounding), so the
// cell changes only where floor(u) or floor(v) steps, and those steps are
// found by a prediction checked against the exact values.
struct SubRow {
    const double* xc;
    const double* xs;
    double ysn, ycs, ic;
    double u(int32_t k) const { return (xc[k] + ysn) * ic; }
    double v(int32_t k) const { return (ycs - xs[k]) * ic; }
};

// First k in (k0, end] at which floor(f(k)) differs from fl = floor(f(k0)),
// given the approximate change of f per sample and its inverse.
template <typename Fn>
int32_t next_step(Fn f, int32_t k0, int32_t end, double fl, double step, double inv_step) {
    if (step == 0) return end;
    double target = step > 0 ? fl + 1 : fl;  // f reaches fl + 1, or drops below fl
    double guess = (target - f(k0)) * inv_step;
    if (!(guess > 0)) guess = 0;  // also catches NaN
    int32_t k = guess >= double(end - k0) ? end : k0 + std::max<int32_t>(1, static_cast<int32_t>(guess));
    while (k > k0 + 1 && floor_small(f(k - 1)) != fl) --k;
    while (k < end && floor_small(f(k)) == fl) ++k;
    return k;
}

// 1 when x >= 0 or x is +0, 0 when x is negative: the sign bit, read
// without a floating-point comparison so that the loops below vectorise.
inline uint8_t not_negative(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<uint8_t>(~bits >> 63);
}

// The runs of one sub-row block's samples that fall in one cell: run q
// ends before sample run_end[q] and lies in the cell whose grid index,
// times `stride`, is run_cell[q]. A run ends where floor(u) or floor(v)
// steps, and only the step that was reached is searched again. Returns the
// number of runs.
template <int D>
int32_t cell_runs(const RenderCtx& c, const SubRow& r, int64_t stride, int64_t* run_cell, int32_t* run_end) {
    constexpr int32_t B = kBlockPixels * D;
    const ScreenGeometry& g = *c.g;
    const double fu0 = g.first_u, fv0 = g.first_v, nv = g.count_v;
    auto fu = [&r](int32_t k) { return r.u(k); };
    auto fv = [&r](int32_t k) { return r.v(k); };
    int32_t runs = 0;
    double iu = floor_small(r.u(0)), iv = floor_small(r.v(0));
    int32_t nu = next_step(fu, 0, B, iu, c.du, c.inv_du), nvs = next_step(fv, 0, B, iv, c.dv, c.inv_dv);
    for (int32_t k = 0; k < B;) {
        k = std::min(nu, nvs);
        run_cell[runs] = static_cast<int64_t>((iu - fu0) * nv + (iv - fv0)) * stride;
        run_end[runs++] = k;
        if (k >= B) break;
        if (k == nu) {
            iu = floor_small(r.u(k));
            nu = next_step(fu, k, B, iu, c.du, c.inv_du);
        }
        if (k == nvs) {
            iv = floor_small(r.v(k));
            nvs = next_step(fv, k, B, iv, c.dv, c.inv_dv);
        }
    }
    return runs;
}

// The dot of every sample of one sub-row block (B samples), from the exact
// terms at its first sample and the render's step tables.
template <int32_t B>
void block_dots(const RenderCtx& c, const SubRow& r, double* dot) {
    const double *cku = c.step_u, *sku = c.step_u + B, *ckv = c.step_u + 2 * B, *skv = c.step_u + 3 * B;
    double c0u, s0u, c0v, s0v;
    exact_term(r.u(0), c0u, s0u);
    exact_term(r.v(0), c0v, s0v);
    for (int32_t k = 0; k < B; ++k)
        dot[k] = ((c0u * cku[k] - s0u * sku[k]) + (c0v * ckv[k] - s0v * skv[k])) / 2;
}

// Adds each film pixel's D inked sub-samples of one block to its count.
template <int D>
void add_hits(const uint8_t* hit, uint8_t* cp) {
    for (int32_t p = 0; p < kBlockPixels; ++p) {
        int h = 0;
        for (int k = 0; k < D; ++k) h += hit[p * D + k];
        cp[p] = static_cast<uint8_t>(cp[p] + h);
    }
}

// Calls fn(r, p0) for every block of every sub-row of film row a: r holds
// the sub-row's terms and the block's sample columns, p0 its first pixel.
template <int D, typename Fn>
void for_each_block(const RenderCtx& c, int32_t a, Fn&& fn) {
    const ScreenGeometry& g = *c.g;
    for (int j = 0; j < D; ++j) {
        const double y = ((j + 0.5) / D + a) / c.s;
        SubRow r{.xc = nullptr, .xs = nullptr, .ysn = y * g.sin, .ycs = y * g.cos, .ic = g.inv_cell};
        for (int32_t p0 = 0; p0 < c.W2; p0 += kBlockPixels) {
            r.xc = c.xc + static_cast<size_t>(p0) * D;
            r.xs = c.xs + static_cast<size_t>(p0) * D;
            fn(static_cast<const SubRow&>(r), p0);
        }
    }
}

// Adds the inked sub-samples of every film pixel of row a to counts (which
// holds W2 padded to whole blocks, zeroed by the caller).
//
// A sample is inked when dot >= T: dot - T is negative exactly when
// dot < T (it is +0 when they are equal), and with T = +inf it is -inf,
// with T = -inf +inf, so one sign test covers the empty and solid cells too.
template <int D>
void render_row(const RenderCtx& c, int32_t a, uint8_t* counts) {
    constexpr int32_t B = kBlockPixels * D;
    alignas(32) double thr[B], dot[B];
    alignas(32) uint8_t hit[B];
    int32_t run_end[B];
    int64_t run_cell[B];
    for_each_block<D>(c, a, [&](const SubRow& r, int32_t p0) {
        // Each run's samples take its cell's threshold.
        const int32_t runs = cell_runs<D>(c, r, 1, run_cell, run_end);
        bool finite = false;
        for (int32_t q = 0, k = 0; q < runs; ++q) {
            const double t = c.thresholds[run_cell[q]];
            finite |= std::isfinite(t);
            for (; k < run_end[q]; ++k) thr[k] = t;
        }
        if (finite) {
            block_dots<B>(c, r, dot);
            for (int32_t k = 0; k < B; ++k) hit[k] = not_negative(dot[k] - thr[k]);
        } else {
            for (int32_t k = 0; k < B; ++k) hit[k] = not_negative(-thr[k]);
        }
        add_hits<D>(hit, counts + p0);
    });
}

void render_rows(void* vctx, int32_t b, int32_t e) {
    auto* c = static_cast<RenderCtx*>(vctx);
    int d = c->s >= 2 ? 2 : 3;
    const size_t padded = (static_cast<size_t>(c->W2) + kBlockPixels - 1) / kBlockPixels * kBlockPixels;
    uint8_t* counts = static_cast<uint8_t*>(checked_malloc(padded));
    for (int32_t a = b; a < e; ++a) {
        std::memset(counts, 0, padded);
        if (d == 2)
            render_row<2>(*c, a, counts);
        else
            render_row<3>(*c, a, counts);
        // Counts to bytes, a block at a time (the counts are padded), then the
        // print-area mask.
        const uint8_t limit = static_cast<uint8_t>((d * d + 1) / 2);  // count / d^2 >= 0.5
        uint8_t* o = c->out + static_cast<size_t>(a) * c->W2;
        for (size_t p0 = 0; p0 < padded; p0 += kBlockPixels) {
            for (int32_t k = 0; k < kBlockPixels; ++k)
                counts[p0 + k] = static_cast<uint8_t>(counts[p0 + k] >= limit ? 255 : 0);
        }
        std::memcpy(o, counts, static_cast<size_t>(c->W2));
        if (c->mask) {
            const uint8_t* mrow = c->mask + static_cast<size_t>(a / c->s) * c->W;
            for (int32_t i = 0; i < c->W2; ++i)
                if (mrow[i / c->s] == 0) o[i] = 0;
        }
    }
    std::free(counts);
}

// All plates of one film row at once. The cells' runs and the dot of every
// sample depend only on the shared screen, so a block's runs are found and
// its dots computed once; each plate then reads its own thresholds (stored
// interleaved: cell q of plate i at q n + i) and tests them exactly as
// render_row does.
template <int D>
void render_row_plates(const RenderCtx& c, int32_t n, int32_t a, uint8_t* counts, size_t padded) {
    constexpr int32_t B = kBlockPixels * D;
    alignas(32) double dot[B];
    alignas(32) uint8_t hit[B];
    int32_t run_end[B];
    int64_t run_cell[B];
    for_each_block<D>(c, a, [&](const SubRow& r, int32_t p0) {
        const int32_t runs = cell_runs<D>(c, r, n, run_cell, run_end);
        bool dots = false;
        for (int32_t i = 0; i < n; ++i) {
            // A plate whose runs are all empty cells adds nothing.
            bool finite = false, empty = true;
            for (int32_t q = 0; q < runs; ++q) {
                const float t = c.thresholds[run_cell[q] + i];
                finite |= std::isfinite(t);
                empty &= t == kInf;
            }
            if (empty) continue;
            if (finite && !dots) {
                block_dots<B>(c, r, dot);
                dots = true;
            }
            // A run of a dotted cell tests each dot against its threshold;
            // an empty cell's run (+inf) inks nothing, a solid one's
            // (-inf) everything, as the sign test gives for them.
            for (int32_t q = 0, k = 0; q < runs; ++q) {
                const double t = c.thresholds[run_cell[q] + i];
                if (std::isfinite(t)) {
                    for (; k < run_end[q]; ++k) hit[k] = not_negative(dot[k] - t);
                } else {
                    std::memset(hit + k, t < 0 ? 1 : 0, static_cast<size_t>(run_end[q] - k));
                    k = run_end[q];
                }
            }
            add_hits<D>(hit, counts + static_cast<size_t>(i) * padded + p0);
        }
    });
}

struct PlatesCtx {
    RenderCtx render;
    int32_t n;
    uint8_t* const* out;  // n plates
};

void render_plate_rows(void* vctx, int32_t b, int32_t e) {
    const auto* c = static_cast<const PlatesCtx*>(vctx);
    const RenderCtx& rc = c->render;
    const int d = rc.s >= 2 ? 2 : 3;
    const int32_t s = rc.s, n = c->n;
    const size_t padded = (static_cast<size_t>(rc.W2) + kBlockPixels - 1) / kBlockPixels * kBlockPixels;
    uint8_t* counts = static_cast<uint8_t*>(checked_malloc(padded * static_cast<size_t>(n)));
    const uint8_t limit = static_cast<uint8_t>((d * d + 1) / 2);  // count / d^2 >= 0.5
    for (int32_t a = b; a < e; ++a) {
        std::memset(counts, 0, padded * static_cast<size_t>(n));
        if (d == 2)
            render_row_plates<2>(rc, n, a, counts, padded);
        else
            render_row_plates<3>(rc, n, a, counts, padded);
        const uint8_t* mrow = rc.mask ? rc.mask + static_cast<size_t>(a / s) * rc.W : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t* cp = counts + static_cast<size_t>(i) * padded;
            uint8_t* o = c->out[i] + static_cast<size_t>(a) * rc.W2;
            // Counts are at most d^2 < 128, so byte_word::at_least applies.
            int32_t k = 0;
            for (; k + 8 <= rc.W2; k += 8)
                byte_word::store(o + k, byte_word::at_least(byte_word::load(cp + k), limit));
            for (; k < rc.W2; ++k) o[k] = static_cast<uint8_t>(cp[k] >= limit ? 255 : 0);
            if (mrow)
                for (int32_t x = 0; x < rc.W; ++x)
                    if (mrow[x] == 0) std::memset(o + static_cast<size_t>(x) * s, 0, static_cast<size_t>(s));
        }
    }
    std::free(counts);
}

// Thresholds of n plates' cells, interleaved: cell q of plate i (coverage
// cells[i cell_count + q]) at out[q n + i].
struct ThresholdCtx {
    const float* cells;
    int32_t cell_count, n;
    float* out;
    const EngineSettings* settings;
    const DotThresholdTable* table;
};

void threshold_cells(void* vctx, int32_t b, int32_t e) {
    auto* c = static_cast<ThresholdCtx*>(vctx);
    for (int32_t q = b; q < e; ++q)
        for (int32_t i = 0; i < c->n; ++i)
            c->out[static_cast<size_t>(q) * c->n + i] = coverage_to_threshold(
                c->cells[static_cast<size_t>(i) * c->cell_count + q], c->settings, *c->table);
}

// u and v of an image point, as the renderer computes them.
inline void screen_uv(const ScreenGeometry& g, double x, double y, double& u, double& v) {
    u = (x * g.cos + y * g.sin) * g.inv_cell;
    v = (y * g.cos - x * g.sin) * g.inv_cell;
}

// The grid's floor-extents over the four image corners.
void corner_extents(const ScreenGeometry& g, int32_t w, int32_t h, int64_t lo[2], int64_t hi[2]) {
    const double px[4] = {0, double(w), 0, double(w)}, py[4] = {0, 0, double(h), double(h)};
    double mn[2] = {INFINITY, INFINITY}, mx[2] = {-INFINITY, -INFINITY};
    for (int k = 0; k < 4; ++k) {
        double uv[2];
        screen_uv(g, px[k], py[k], uv[0], uv[1]);
        for (int a = 0; a < 2; ++a) {
            mn[a] = std::min(mn[a], uv[a]);
            mx[a] = std::max(mx[a], uv[a]);
        }
    }
    for (int a = 0; a < 2; ++a) {
        lo[a] = static_cast<int64_t>(std::floor(mn[a]));
        hi[a] = static_cast<int64_t>(std::floor(mx[a]));
    }
}

// Every sample of the image falls in the grid (with one cell of slack for
// rounding) and the grid is as large as the cell count says.
bool geometry_covers(const ScreenGeometry& g, int32_t w, int32_t h, int32_t cell_count) {
    if (!(g.inv_cell > 0) || !std::isfinite(g.inv_cell) || !std::isfinite(g.cos) || !std::isfinite(g.sin))
        return false;
    if (g.count_u <= 0 || g.count_v <= 0 || int64_t(g.count_u) * g.count_v != cell_count) return false;
    if (std::fabs(g.cos) > 1 || std::fabs(g.sin) > 1) return false;
    double reach = (double(w) + double(h)) * g.inv_cell;  // |u|, |v| bound over the image
    if (!(reach < 1e9)) return false;
    int64_t lo[2], hi[2];
    corner_extents(g, w, h, lo, hi);
    const int64_t first[2] = {g.first_u, g.first_v}, count[2] = {g.count_u, g.count_v};
    for (int a = 0; a < 2; ++a)
        if (lo[a] - 1 < first[a] || hi[a] + 1 > first[a] + count[a] - 1) return false;
    return true;
}

}  // namespace

double screen_dot(double fu, double fv) {
    return (std::cos(kTwoPi * (fu - 0.5)) + std::cos(kTwoPi * (fv - 0.5))) / 2;
}

bool make_screen_geometry(double cell, double angle_deg, int32_t w, int32_t h, ScreenGeometry* g) {
    *g = ScreenGeometry{};
    if (!(cell > 0) || !std::isfinite(cell) || !std::isfinite(angle_deg) || w <= 0 || h <= 0) return false;
    double theta = angle_deg * M_PI / 180.0;
    g->cell = cell;
    g->cos = std::cos(theta);
    g->sin = std::sin(theta);
    g->inv_cell = 1.0 / cell;
    if (!std::isfinite(g->inv_cell) || !((double(w) + double(h)) * g->inv_cell < 1e9)) return false;
    int64_t lo[2], hi[2];
    corner_extents(*g, w, h, lo, hi);
    int64_t cu = hi[0] - lo[0] + 5, cv = hi[1] - lo[1] + 5;
    if (cu * cv > INT32_MAX) return false;
    g->first_u = static_cast<int32_t>(lo[0] - 2);
    g->first_v = static_cast<int32_t>(lo[1] - 2);
    g->count_u = static_cast<int32_t>(cu);
    g->count_v = static_cast<int32_t>(cv);
    return true;
}

void build_dot_threshold_table(DotThresholdTable& table) {
    constexpr int32_t n = 256 * 256;
    float* samples = static_cast<float*>(checked_malloc(sizeof(float) * n));
    for (int32_t i = 0; i < 256; ++i)
        for (int32_t j = 0; j < 256; ++j)
            samples[i * 256 + j] = static_cast<float>(screen_dot((i + 0.5) / 256, (j + 0.5) / 256));
    // Any ascending sort gives the same sequence: equal values are interchangeable.
    std::sort(samples, samples + n);
    grow_resize(table, 0);
    grow_resize(table, 1025);
    for (int32_t j = 0; j <= 1024; ++j) {
        int64_t index = static_cast<int64_t>(std::floor((1.0 - j / 1024.0) * 65536.0));
        index = std::clamp<int64_t>(index, 0, n - 1);
        table.data[j] = samples[index];
    }
    table.data[0] = kInf;
    table.data[1024] = -kInf;
    std::free(samples);
}

const DotThresholdTable& screen_threshold_table() {
    std::call_once(g_table_once, build_process_table);
    return g_table;
}

double film_dot_coverage(double coverage, const EngineSettings* settings) {
    double c = coverage > 0 ? (coverage < 1 ? coverage : 1.0) : 0.0;  // NaN reads as 0
    if (c > 0.0015 && c < 1) {
        double m = settings->min_dot, g = settings->dot_gain;
        if (m > 0 && c < m) c = c < m / 2 ? 0.0 : m;
        if (c > 0 && g > 0) {
            // Dot gain p = c + k c (1 - c), k = 4g (g is the gain at 50 %),
            // solved for the film dot c that prints as the requested p.
            double k = 4 * g;
            c = ((1 + k) - std::sqrt((1 + k) * (1 + k) - 4 * k * c)) / (2 * k);
        }
    }
    return c;
}

float coverage_to_threshold(double coverage, const EngineSettings* settings, const DotThresholdTable& table) {
    const double c = film_dot_coverage(coverage, settings);
    if (c >= 0.92) return -kInf;
    if (c <= 0.0015) return kInf;
    if (table.len <= 0) return kInf;
    int64_t index = static_cast<int64_t>(round_half_up(c * 1024));
    index = std::clamp<int64_t>(index, 0, table.len - 1);
    return table.data[index];
}

namespace {

// What a render reads besides the cells: thresholds, sample columns, the
// per-block cosine and sine steps, and the context built on them.
struct RenderSetup {
    GrowArray<float> thresholds;
    GrowArray<double> xc, xs, steps;
    RenderCtx ctx;
};

void release_render(RenderSetup& r) {
    grow_free(r.xc);
    grow_free(r.xs);
    grow_free(r.steps);
    grow_free(r.thresholds);
}

// Checks the sizes and the grid and fills the setup for n plates' cells (n
// grids of cell_count); F is at least 1. False when nothing can be drawn.
bool setup_render(const EngineSettings* settings, int32_t W, int32_t H, const float* cells,
                  int32_t cell_count, int32_t n, const ScreenGeometry& g, const uint8_t* mask, int32_t s,
                  RenderSetup& r) {
    r = RenderSetup{};
    if (!settings || W <= 0 || H <= 0 || !cells || n < 1) return false;
    int64_t W2 = int64_t(s) * W, H2 = int64_t(s) * H;
    int32_t d = s >= 2 ? 2 : 3;  // round(3 / s), halves up, at least 2 from F = 2
    if (W2 > INT32_MAX || H2 > INT32_MAX || !array_size_ok(W2 * H2) ||
        !array_size_ok((W2 + kBlockPixels) * d, sizeof(double)) ||
        !array_size_ok(int64_t(cell_count) * n, sizeof(float)))
        return false;
    if (!geometry_covers(g, W, H, cell_count)) return false;

    const DotThresholdTable& table = screen_threshold_table();
    r.thresholds = grow_zeroed<float>(cell_count * n);
    ThresholdCtx tctx{.cells = cells,
                      .cell_count = cell_count,
                      .n = n,
                      .out = r.thresholds.data,
                      .settings = settings,
                      .table = &table};
    parallel_for(cell_count, threshold_cells, &tctx);

    // Sample columns: x = ((k + 0.5) / d + i) / s for film column i; the
    // last block is padded with the last column, which stays in the grid.
    const int32_t B = kBlockPixels * d;
    const int64_t padded = (W2 + kBlockPixels - 1) / kBlockPixels * kBlockPixels;
    r.xc = grow_zeroed<double>(static_cast<int32_t>(padded * d));
    r.xs = grow_zeroed<double>(static_cast<int32_t>(padded * d));
    for (int64_t i = 0; i < padded; ++i)
        for (int32_t k = 0; k < d; ++k) {
            int64_t col = std::min<int64_t>(i, W2 - 1);
            double x = ((k + 0.5) / d + static_cast<double>(col)) / s;
            r.xc.data[i * d + k] = x * g.cos;
            r.xs.data[i * d + k] = x * g.sin;
        }
    // One sample step is 1 / (d s) image pixels: 2pi cos / (cell d s) of
    // phase along u and -2pi sin / (cell d s) along v.
    double dx = 1.0 / (double(d) * s);
    double du = kTwoPi * g.cos * g.inv_cell * dx, dv = -kTwoPi * g.sin * g.inv_cell * dx;
    r.steps = grow_zeroed<double>(4 * B);
    for (int32_t k = 0; k < B; ++k) {
        r.steps.data[k] = std::cos(k * du);
        r.steps.data[B + k] = std::sin(k * du);
        r.steps.data[2 * B + k] = std::cos(k * dv);
        r.steps.data[3 * B + k] = std::sin(k * dv);
    }
    RenderCtx& ctx = r.ctx;
    ctx.g = &g;
    ctx.thresholds = r.thresholds.data;
    ctx.mask = mask;
    ctx.xc = r.xc.data;
    ctx.xs = r.xs.data;
    ctx.step_u = r.steps.data;
    ctx.W = W;
    ctx.s = s;
    ctx.W2 = static_cast<int32_t>(W2);
    ctx.du = g.cos * g.inv_cell * dx;
    ctx.dv = -g.sin * g.inv_cell * dx;
    ctx.inv_du = ctx.du != 0 ? 1.0 / ctx.du : 0.0;
    ctx.inv_dv = ctx.dv != 0 ? 1.0 / ctx.dv : 0.0;
    return true;
}

// Sizes a plate for every byte to be written by the render: no clearing,
// and the pages are first touched by the workers.
uint8_t* film_plate(GrowArray<uint8_t>& plate, int32_t W2, int32_t H2) {
    grow_reserve(plate, W2 * H2);
    plate.len = W2 * H2;
    return plate.data;
}

}  // namespace

bool render_screen_plate(const EngineSettings* settings, int32_t W, int32_t H, const float* cells,
                         int32_t cell_count, const ScreenGeometry& g, const uint8_t* mask, int32_t F,
                         GrowArray<uint8_t>& plate) {
    grow_resize(plate, 0);
    const int32_t s = std::max(1, F);
    RenderSetup r;
    if (!setup_render(settings, W, H, cells, cell_count, 1, g, mask, s, r)) {
        release_render(r);
        return false;
    }
    r.ctx.out = film_plate(plate, r.ctx.W2, s * H);
    parallel_for(s * H, render_rows, &r.ctx);
    release_render(r);
    return true;
}

bool render_screen_plates(const EngineSettings* settings, int32_t W, int32_t H, const float* cells,
                          int32_t cell_count, int32_t n, const ScreenGeometry& g, const uint8_t* mask,
                          int32_t F, GrowArray<uint8_t>* plates) {
    for (int32_t i = 0; i < n; ++i) grow_resize(plates[i], 0);
    const int32_t s = std::max(1, F);
    RenderSetup r;
    if (!setup_render(settings, W, H, cells, cell_count, n, g, mask, s, r)) {
        release_render(r);
        return false;
    }
    uint8_t** out = static_cast<uint8_t**>(checked_malloc(sizeof(uint8_t*) * static_cast<size_t>(n)));
    for (int32_t i = 0; i < n; ++i) out[i] = film_plate(plates[i], r.ctx.W2, s * H);
    PlatesCtx ctx{.render = r.ctx, .n = n, .out = out};
    parallel_for(s * H, render_plate_rows, &ctx);
    std::free(out);
    release_render(r);
    return true;
}
