/*
 * Turns a position in the artwork or a target colour into weights over the palette entries.
 * solver_init must run first: it converts the palette to the solver's space and precomputes the
 * Gram matrix, the penalty inputs and the tap offsets. solve_at averages the taps around a
 * position and hands the mean sRGB colour to solve_ink_weights, which starts from the nearest
 * entry, shifts weight between pairs and trims the outcome. Solves on one record share its work
 * arrays, so each overwrites the previous result.
 */
#include "engine/palette/ink_solver.h"

#include <algorithm>
#include <cmath>

#include "engine/core/scalar.h"

namespace {

// v clamped to 0..limit − 1 (NaN reads as 0).
double clamp_index(double v, int32_t limit) {
    // NaN fails the comparison, so the negated test catches it; v <= 0.0 would let it through to
    // the integer cast in clamped_pixel, which is undefined for NaN.
    if (!(v > 0.0)) return 0.0;
    if (v > limit - 1) return limit - 1;
    return v;
}

// Channel clamped to the sRGB range; NaN reads as 0.
double clamp_channel(double v) {
    if (!(v > 0.0)) return 0.0;
    return v > 255.0 ? 255.0 : v;
}

// The empty solver: n = 0, and a result pointer that is never null.
void zero_solver(InkSolver* s) {
    s->n = 0;
    s->mean_diag = 0.0;
    grow_reserve(s->result, 1);
    s->result.len = 0;
}

}  // namespace

void init_solver_params(SolverParams* p, const EngineSettings* e) {
    p->min_weight = e->solver_min_weight;
    p->ridge = e->solver_ridge;
    p->taps = e->solver_taps;
    p->distance_weight = kSolverDistanceWeight;
    p->max_iterations = kSolverMaxIterations;
    p->tolerance = kSolverTolerance;
}

void make_tap_offsets(double s, int32_t taps, TapOffsets* out) {
    out->len = 0;
    if (s > 0.0 && taps >= 9) {
        grow_reserve(*out, 9);
        for (int32_t row = -1; row <= 1; ++row)
            for (int32_t col = -1; col <= 1; ++col) grow_push(*out, TapOffset{.dx = col * s, .dy = row * s});
        return;
    }
    // Spacing 0 (or fewer than nine taps asked for): one tap at the position itself.
    grow_push(*out, TapOffset{0.0, 0.0});
}

bool solver_init(InkSolver* s, const EngineSettings* e, const uint8_t* image, int32_t width, int32_t height,
                 const Palette& palette, double spacing, const SolverParams& params) {
    // engine and image are borrowed: both must outlive the solver and its clones, since solves
    // read them again.
    s->engine = e;
    s->image = image;
    s->width = width;
    s->height = height;
    s->params = params;
    s->shirt = palette.len > 0 ? palette.data[0] : Rgb{255, 255, 255};
    make_tap_offsets(spacing, params.taps, &s->taps);
    const int32_t n = palette.len;
    if (n < 1 || n > kMaxSolverEntries) {
        zero_solver(s);
        return false;
    }
    build_linear_table();
    s->n = n;
    grow_reset_zeroed(s->colours, 3 * n);
    const bool linear = e->linear_light != 0;
    for (int32_t i = 0; i < n; ++i) {
        const Rgb c = palette.data[i];
        double* o = s->colours.data + 3 * i;
        o[0] = linear ? srgb_to_linear255(c.r) : c.r;
        o[1] = linear ? srgb_to_linear255(c.g) : c.g;
        o[2] = linear ? srgb_to_linear255(c.b) : c.b;
    }
    grow_reset_zeroed(s->gram, n * n);
    double trace = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        const double* cj = s->colours.data + 3 * j;
        for (int32_t k = 0; k < n; ++k) {
            const double* ck = s->colours.data + 3 * k;
            s->gram.data[j * n + k] = cj[0] * ck[0] + cj[1] * ck[1] + cj[2] * ck[2];
        }
        trace += s->gram.data[j * n + j];
    }
    // Puts the penalties on the squared-colour scale of the gradient. In sRGB, a black shirt with
    // one ink (255, 0, 0) has trace 65025 and a mean of 32512.5.
    s->mean_diag = trace / n;
    grow_reset_zeroed(s->weights, n);
    grow_reset_zeroed(s->gradient, n);
    grow_reset_zeroed(s->result, n);
    grow_reset_zeroed(s->sqdist, n);
    grow_reset_zeroed(s->grey, n);
    grow_reset_zeroed(s->spread, n);
    for (int32_t i = 0; i < n; ++i) {
        const Rgb c = palette.data[i];
        const ColorRecord rec = make_color_record(c);
        // A grey ink: mid lightness (25 < L* < 85) and nearly neutral (chroma < 10).
        s->grey.data[i] = (i >= 1 && rec.L > 25.0 && rec.L < 85.0 && rec.chroma < 10.0) ? 1 : 0;
        // Taken from the sRGB channels even in linear light, because solve_ink_weights compares it
        // with the sRGB spread of the target.
        const int32_t hi = std::max(c.r, std::max(c.g, c.b));
        const int32_t lo = std::min(c.r, std::min(c.g, c.b));
        s->spread.data[i] = hi - lo;
    }
    return true;
}

// Long by design: the per-pixel solve (start point, projected gradient
// descent, clean-up) reads one set of work arrays throughout, on the hot path.
const float* solve_ink_weights(InkSolver* s, double R, double G, double B) {
    const int32_t n = s->n;
    float* result = s->result.data;
    if (n < 1) return result;
    const EngineSettings* e = s->engine;
    const double* col = s->colours.data;
    const double* gram = s->gram.data;
    float* w = s->weights.data;
    float* grad = s->gradient.data;
    double* sqdist = s->sqdist.data;
    const SolverParams& p = s->params;
    R = clamp_channel(R);
    G = clamp_channel(G);
    B = clamp_channel(B);

    // RGB spread of the sRGB target: how strongly coloured it is.
    const double v = std::max(R, std::max(G, B)) - std::min(R, std::min(G, B));
    double t[3] = {R, G, B};
    if (e->linear_light) {
        for (double& c : t) c = srgb_to_linear255(c);
    }

    int32_t nearest = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double d0 = col[3 * i] - t[0], d1 = col[3 * i + 1] - t[1], d2 = col[3 * i + 2] - t[2];
        sqdist[i] = d0 * d0 + d1 * d1 + d2 * d2;
        if (sqdist[i] < sqdist[nearest]) nearest = i;
        w[i] = 0.0f;
    }
    w[nearest] = 1.0f;

    // Gradient of ½|Σ w_i c_i − t|² + ½ ridge Σ w_i² + Σ w_i (distance_weight·sqdist_i + P_i)
    // at the start point, where Σ_j w_j gram[i][j] = gram[i][nearest].
    const double beta = e->grey_penalty_weight, theta = e->grey_penalty_limit;
    const double gamma = e->range_penalty_weight, phi = e->range_penalty_limit;
    const double grey_pen =
        (beta > 0.0 && v > theta) ? beta * s->mean_diag * smooth_unit((v - theta) / 25.0) : 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double* ci = col + 3 * i;
        double pen = 0.0;
        if (i >= 1) {
            if (s->grey.data[i]) pen += grey_pen;
            // How much wider the ink is than the target: with an ink spread of 200, a target
            // spread of 50 and a limit of 60, d is 150 and smooth_unit gets 90 / 60 = 1.5.
            const double d = s->spread.data[i] - v;
            if (gamma > 0.0 && d > phi) pen += gamma * s->mean_diag * smooth_unit((d - phi) / 60.0);
        }
        // The distance and penalty terms are linear in the weights, so their gradient is constant:
        // they enter once here, and the steps below update just the Gram and ridge parts.
        const double g = p.ridge * w[i] + p.distance_weight * sqdist[i] -
                         (ci[0] * t[0] + ci[1] * t[1] + ci[2] * t[2]) + gram[i * n + nearest] + pen;
        grad[i] = static_cast<float>(g);
    }

    if (p.max_iterations > 0 && n > 1) {
        const double ridge = p.ridge;
        for (int32_t it = 0; it < p.max_iterations; ++it) {
            double largest = 0.0;
            for (int32_t j = 0; j < n - 1; ++j) {
                const double* gj = gram + j * n;
                for (int32_t k = j + 1; k < n; ++k) {
                    // With both weights 0 the clamp below forces the step to 0
                    // whichever its sign, so the pair can be passed over early.
                    if (w[j] == 0.0f && w[k] == 0.0f) continue;
                    const double* gk = gram + k * n;
                    // Curvature of the objective along w_j += step, w_k −= step.
                    const double a = gj[j] + gk[k] - 2.0 * gj[k] + 2.0 * ridge;
                    // Without ridge, a is the squared distance between the two colours, so a pair
                    // of equal colours would divide by zero.
                    if (a < 1e-9) continue;
                    // The objective is quadratic along this line, so one unclamped step reaches
                    // its minimum. With gradients −30 for j and 10 for k and a = 100, step is 0.4:
                    // j gains 0.4 and k loses it.
                    double step = -(static_cast<double>(grad[j]) - static_cast<double>(grad[k])) / a;
                    // Neither weight may drop below 0. If w[k] is 0.25, a step of 0.4 is cut to
                    // 0.25 and k ends at exactly 0.
                    if (step > w[k]) {
                        step = w[k];
                    } else if (step < -static_cast<double>(w[j])) {
                        step = -static_cast<double>(w[j]);
                    }
                    if (step == 0.0) continue;
                    w[j] = static_cast<float>(w[j] + step);
                    w[k] = static_cast<float>(w[k] - step);
                    // gram is symmetric (each entry the same three products in
                    // the same order), so column j is row j: contiguous reads.
                    for (int32_t l = 0; l < n; ++l)
                        grad[l] = static_cast<float>(grad[l] + (gj[l] - gk[l]) * step);
                    grad[j] = static_cast<float>(grad[j] + step * ridge);
                    grad[k] = static_cast<float>(grad[k] - step * ridge);
                    if (std::fabs(step) > largest) largest = std::fabs(step);
                }
            }
            // The test is strict: with a tolerance of 0 the loop runs to max_iterations even when
            // nothing moves.
            if (largest < p.tolerance) break;
        }
    }

    double sum = 0.0, positive = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Weights 0.70, 0.28 and 0.02 with min_weight 0.05 become 0.70, 0.28 and 0; dividing by
        // their sum 0.98 gives about 0.714 and 0.286. The division also removes rounding drift
        // gathered by the float steps.
        result[i] = w[i] < p.min_weight ? 0.0f : w[i];
        sum += result[i];
        if (w[i] > 0.0f) positive += w[i];
    }
    if (sum > 0.0) {
        for (int32_t i = 0; i < n; ++i) result[i] = static_cast<float>(result[i] / sum);
    } else if (positive > 0.0) {
        // No weight reached min_weight, as with four weights of 0.25 and a minimum of 0.3, so the
        // untrimmed ones are normalised instead.
        for (int32_t i = 0; i < n; ++i) result[i] = w[i] > 0.0f ? static_cast<float>(w[i] / positive) : 0.0f;
    } else {
        for (int32_t i = 0; i < n; ++i) result[i] = 0.0f;
        result[nearest] = 1.0f;
    }
    return result;
}

const uint8_t* clamped_pixel(const uint8_t* image, int32_t width, int32_t height, double x, double y) {
    // Clamping comes before the cast, because a double outside the integer range cannot be
    // converted. The index is 64-bit: 30000 × 30000 pixels take 3.6e9 bytes, beyond int32_t.
    const int64_t col = static_cast<int64_t>(clamp_index(std::floor(x), width));
    const int64_t row = static_cast<int64_t>(clamp_index(std::floor(y), height));
    return image + 4 * (row * width + col);
}

const float* solve_at(InkSolver* s, double x, double y) {
    double acc[3] = {0.0, 0.0, 0.0};
    const int32_t count = s->taps.len;
    const bool have_image = s->image && s->width > 0 && s->height > 0;
    for (int32_t i = 0; i < count; ++i) {
        double px[3] = {double(s->shirt.r), double(s->shirt.g), double(s->shirt.b)};
        if (have_image) {
            const TapOffset o = s->taps.data[i];
            composite_over_shirt(clamped_pixel(s->image, s->width, s->height, x + o.dx, y + o.dy), s->shirt,
                                 px);
        }
        // Taps are composited before averaging, so transparent ones count as shirt: on a white
        // shirt, one opaque black tap and eight clear ones average to about 226.7 per channel.
        for (int c = 0; c < 3; ++c) acc[c] += px[c];
    }
    const double inv = count > 0 ? 1.0 / count : 1.0;
    return solve_ink_weights(s, acc[0] * inv, acc[1] * inv, acc[2] * inv);
}

void solver_release(InkSolver* s) {
    for_each_solver_array([s](auto member) { grow_free(s->*member); });
    s->n = 0;
    s->mean_diag = 0.0;
}

void solver_clone(InkSolver* dst, const InkSolver& src) {
    *dst = src;
    // The assignment above copied the array pointers, so until this loop ends dst shares storage
    // with src. Each pointer is replaced without being freed, which is why dst must own no arrays
    // on entry.
    for_each_solver_array([dst, &src](auto member) { dst->*member = grow_copy(src.*member); });
}
