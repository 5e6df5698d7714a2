#include "engine/plates/screen_renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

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

// Pixels between exact re-evaluations of the running cosines. The rotation
// recurrence drifts by about one ulp per step, so a run of 32 pixels (64
// or 96 steps) stays within ~1e-14 of the direct cosine.
constexpr int32_t kAnchorPixels = 32;

struct RenderCtx {
    const ScreenGeometry* g;
    const float* thresholds;
    const uint8_t* mask;
    const double* xc;  // x * cos of every sample column (W2 * d)
    const double* xs;  // x * sin of every sample column
    int32_t W, s, W2;
    uint8_t* out;
    double step_cos, step_sin;    // rotation of one sample step along u
    double stepv_cos, stepv_sin;  // ... and along v
};

// The dot's two cosine terms at a sample, exactly: c = cos 2pi(f - 0.5),
// with f the fractional part, and the matching sine for the recurrence.
inline void exact_term(double t, double& c, double& sn) {
    double f = t - static_cast<double>(floor_to_int(t));
    double a = kTwoPi * (f - 0.5);
    c = std::cos(a);
    sn = std::sin(a);
}

// One film row, D sub-rows. Samples along a sub-row are evenly spaced by
// 1 / (D s) image pixels, so both cosine terms advance by a fixed rotation
// per sample; the D sub-rows are independent chains, stepped together.
template <int D>
void render_row(const RenderCtx& c, int32_t a, uint8_t* counts) {
    const ScreenGeometry& g = *c.g;
    double ysn[D], ycs[D];
    double cu[D], su[D], cv[D], sv[D];
    for (int j = 0; j < D; ++j) {
        double y = ((j + 0.5) / D + a) / c.s;
        ysn[j] = y * g.sin;
        ycs[j] = y * g.cos;
    }
    const double ic = g.inv_cell;
    const int64_t fu0 = g.first_u, fv0 = g.first_v, nv = g.count_v;
    for (int32_t i = 0; i < c.W2; ++i) {
        int n = 0;
        const int32_t m0 = i * D;
        if (i % kAnchorPixels == 0) {
            for (int j = 0; j < D; ++j) {
                exact_term((c.xc[m0] + ysn[j]) * ic, cu[j], su[j]);
                exact_term((ycs[j] - c.xs[m0]) * ic, cv[j], sv[j]);
            }
        }
        for (int k = 0; k < D; ++k) {
            const int32_t m = m0 + k;
            const double xcm = c.xc[m], xsm = c.xs[m];
            for (int j = 0; j < D; ++j) {
                double u = (xcm + ysn[j]) * ic;
                double v = (ycs[j] - xsm) * ic;
                int64_t cell = (floor_to_int(u) - fu0) * nv + (floor_to_int(v) - fv0);
                double t = c.thresholds[cell];
                n += (cu[j] + cv[j]) / 2 >= t;
                double cu1 = cu[j] * c.step_cos - su[j] * c.step_sin;
                double su1 = su[j] * c.step_cos + cu[j] * c.step_sin;
                double cv1 = cv[j] * c.stepv_cos - sv[j] * c.stepv_sin;
                double sv1 = sv[j] * c.stepv_cos + cv[j] * c.stepv_sin;
                cu[j] = cu1;
                su[j] = su1;
                cv[j] = cv1;
                sv[j] = sv1;
            }
        }
        counts[i] = static_cast<uint8_t>(n);
    }
}

void render_rows(void* vctx, int32_t b, int32_t e) {
    auto* c = static_cast<RenderCtx*>(vctx);
    int d = c->s >= 2 ? 2 : 3;
    uint8_t* counts = static_cast<uint8_t*>(checked_malloc(static_cast<size_t>(c->W2)));
    for (int32_t a = b; a < e; ++a) {
        if (d == 2)
            render_row<2>(*c, a, counts);
        else
            render_row<3>(*c, a, counts);
        uint8_t* o = c->out + static_cast<size_t>(a) * c->W2;
        const uint8_t* mrow = c->mask ? c->mask + static_cast<size_t>(a / c->s) * c->W : nullptr;
        for (int32_t i = 0; i < c->W2; ++i) {
            bool on = 2 * counts[i] >= d * d;
            if (mrow && mrow[i / c->s] == 0) on = false;
            o[i] = on ? 255 : 0;
        }
    }
    std::free(counts);
}

struct ThresholdCtx {
    const float* cells;
    float* out;
    const EngineSettings* settings;
    const DotThresholdTable* table;
};

void threshold_cells(void* vctx, int32_t b, int32_t e) {
    auto* c = static_cast<ThresholdCtx*>(vctx);
    for (int32_t i = b; i < e; ++i) c->out[i] = coverage_to_threshold(c->cells[i], c->settings, *c->table);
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

float coverage_to_threshold(double coverage, const EngineSettings* settings, const DotThresholdTable& table) {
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
    if (c >= 0.92) return -kInf;
    if (c <= 0.0015) return kInf;
    if (table.len <= 0) return kInf;
    int64_t index = static_cast<int64_t>(round_half_up(c * 1024));
    index = std::clamp<int64_t>(index, 0, table.len - 1);
    return table.data[index];
}

bool render_screen_plate(const EngineSettings* settings, int32_t W, int32_t H, const float* cells,
                         int32_t cell_count, const ScreenGeometry& g, const uint8_t* mask, int32_t F,
                         GrowArray<uint8_t>& plate) {
    grow_resize(plate, 0);
    int32_t s = std::max(1, F);
    if (W <= 0 || H <= 0 || !cells) return false;
    int64_t W2 = int64_t(s) * W, H2 = int64_t(s) * H;
    int32_t d = s >= 2 ? 2 : 3;  // round(3 / s), halves up, at least 2 from F = 2
    if (W2 > INT32_MAX || H2 > INT32_MAX || !array_size_ok(W2 * H2) || !array_size_ok(W2 * d, sizeof(double)))
        return false;
    if (!geometry_covers(g, W, H, cell_count)) return false;

    const DotThresholdTable& table = screen_threshold_table();
    GrowArray<float> thresholds = grow_zeroed<float>(cell_count);
    ThresholdCtx tctx{cells, thresholds.data, settings, &table};
    parallel_for(cell_count, threshold_cells, &tctx);

    // Sample columns: x = ((k + 0.5) / d + i) / s for film column i.
    int32_t n = static_cast<int32_t>(W2 * d);
    GrowArray<double> xc = grow_zeroed<double>(n), xs = grow_zeroed<double>(n);
    for (int32_t i = 0; i < W2; ++i)
        for (int32_t k = 0; k < d; ++k) {
            double x = ((k + 0.5) / d + i) / s;
            xc.data[i * d + k] = x * g.cos;
            xs.data[i * d + k] = x * g.sin;
        }
    double dx = 1.0 / (double(d) * s);
    double du = kTwoPi * g.cos * g.inv_cell * dx, dv = -kTwoPi * g.sin * g.inv_cell * dx;

    grow_resize(plate, static_cast<int32_t>(W2 * H2));
    RenderCtx ctx{&g,          thresholds.data,          mask,       xc.data,      xs.data,      W,
                  s,           static_cast<int32_t>(W2), plate.data, std::cos(du), std::sin(du), std::cos(dv),
                  std::sin(dv)};
    parallel_for(static_cast<int32_t>(H2), render_rows, &ctx);
    grow_free(xc);
    grow_free(xs);
    grow_free(thresholds);
    return true;
}
