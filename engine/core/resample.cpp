#include "engine/core/resample.h"

#include <cmath>
#include <cstdlib>

#include "engine/core/parallel.h"

namespace {

// One output position of a one-dimensional pass: `count` taps from
// `first` in the tap index/weight arrays, and the sum of their weights.
struct TapSpan {
    int32_t first;
    int32_t count;
    double weight_sum;
};

// The taps of every output position of a resize from n to m samples. Taps
// of weight 0 are left out; source indices are clamped to [0, n - 1].
struct TapTable {
    GrowArray<TapSpan> spans;
    GrowArray<int32_t> index;
    GrowArray<double> weight;
};

void free_taps(TapTable& t) {
    grow_free(t.spans);
    grow_free(t.index);
    grow_free(t.weight);
}

// Scale x = n / m, support r = 2x when shrinking else 2 (the kernel's
// support, stretched over the source when shrinking), centre
// g = (c + 0.5)x - 0.5 (pixel centres aligned), taps floor(g - r) + 1 .. floor(g + r) at distance
// (j - g) / x when shrinking, else j - g.
TapTable build_resize_taps(int32_t n, int32_t m) {
    TapTable t{};
    double x = static_cast<double>(n) / m;
    double r = x > 1 ? 2.0 * x : 2.0;
    t.spans = grow_zeroed<TapSpan>(m);
    for (int32_t c = 0; c < m; ++c) {
        double g = (c + 0.5) * x - 0.5;
        int64_t j0 = static_cast<int64_t>(std::floor(g - r)) + 1;
        int64_t j1 = static_cast<int64_t>(std::floor(g + r));
        TapSpan& s = t.spans.data[c];
        s.first = t.index.len;
        for (int64_t j = j0; j <= j1; ++j) {
            double dist = x > 1 ? (j - g) / x : j - g;
            double wt = keys_kernel(std::fabs(dist));
            if (wt == 0) continue;
            int64_t jc = j < 0 ? 0 : (j > n - 1 ? n - 1 : j);
            grow_push(t.index, static_cast<int32_t>(jc));
            grow_push(t.weight, wt);
            s.weight_sum += wt;
            ++s.count;
        }
    }
    return t;
}

// Premultiplied pixel (R a, G a, B a, A) with a = A / 255.
inline void premultiply(const uint8_t* p, float* q) {
    float a = p[3] / 255.0f;
    q[0] = p[0] * a;
    q[1] = p[1] * a;
    q[2] = p[2] * a;
    q[3] = p[3];
}

inline uint8_t channel_byte(double v) {
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<uint8_t>(static_cast<int32_t>(v + 0.5));
}

// Back from premultiplied floats to an RGBA8 pixel (the resampler's rule).
inline void unpremultiply_resampled(const float* q, uint8_t* p) {
    double A = q[3];
    if (A < 0) {
        p[0] = p[1] = p[2] = p[3] = 0;
        return;
    }
    double div = 1.0;
    if (A > 255) {
        A = 255;
    } else if (A > 0.5) {
        div = A / 255.0;
    } else {
        p[0] = p[1] = p[2] = 0;
        p[3] = static_cast<uint8_t>(static_cast<int32_t>(A + 0.5));
        return;
    }
    for (int ch = 0; ch < 3; ++ch) p[ch] = channel_byte(q[ch] / div);
    p[3] = static_cast<uint8_t>(static_cast<int32_t>(A + 0.5));
}

struct ResampleCtx {
    const uint8_t* src;
    int32_t w, h, W, H;
    const TapTable* tx;
    const TapTable* ty;
    float* mid;  // W x h premultiplied floats after the horizontal pass
    uint8_t* out;
};

// Horizontal pass, one item per source row: premultiply the row, then each
// output column is the weighted mean of its taps.
void resample_rows(void* vctx, int32_t b, int32_t e) {
    auto* c = static_cast<ResampleCtx*>(vctx);
    float* row = static_cast<float*>(checked_malloc(sizeof(float) * 4 * static_cast<size_t>(c->w)));
    const TapSpan* spans = c->tx->spans.data;
    const int32_t* idx = c->tx->index.data;
    const double* wts = c->tx->weight.data;
    for (int32_t y = b; y < e; ++y) {
        const uint8_t* s = c->src + static_cast<size_t>(y) * c->w * 4;
        for (int32_t x = 0; x < c->w; ++x) premultiply(s + 4 * x, row + 4 * x);
        float* o = c->mid + static_cast<size_t>(y) * c->W * 4;
        for (int32_t X = 0; X < c->W; ++X) {
            const TapSpan& sp = spans[X];
            double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            for (int32_t t = sp.first; t < sp.first + sp.count; ++t) {
                const float* v = row + 4 * idx[t];
                double wt = wts[t];
                a0 += wt * v[0];
                a1 += wt * v[1];
                a2 += wt * v[2];
                a3 += wt * v[3];
            }
            double sum = sp.weight_sum != 0 ? sp.weight_sum : 1.0;
            o[4 * X + 0] = static_cast<float>(a0 / sum);
            o[4 * X + 1] = static_cast<float>(a1 / sum);
            o[4 * X + 2] = static_cast<float>(a2 / sum);
            o[4 * X + 3] = static_cast<float>(a3 / sum);
        }
    }
    std::free(row);
}

// Vertical pass, one item per output row. Each value is the same weighted
// mean over the column's taps, in tap order, as a pass over a transposed
// image would form it; running it by rows keeps the reads sequential. The
// float result is then converted back to RGBA8.
void resample_cols(void* vctx, int32_t b, int32_t e) {
    auto* c = static_cast<ResampleCtx*>(vctx);
    size_t n4 = 4 * static_cast<size_t>(c->W);
    double* acc = static_cast<double*>(checked_malloc(sizeof(double) * n4));
    const TapTable* ty = c->ty;
    for (int32_t Y = b; Y < e; ++Y) {
        const TapSpan& sp = ty->spans.data[Y];
        for (size_t i = 0; i < n4; ++i) acc[i] = 0;
        for (int32_t t = sp.first; t < sp.first + sp.count; ++t) {
            const float* v = c->mid + static_cast<size_t>(ty->index.data[t]) * n4;
            double wt = ty->weight.data[t];
            for (size_t i = 0; i < n4; ++i) acc[i] += wt * v[i];
        }
        double sum = sp.weight_sum != 0 ? sp.weight_sum : 1.0;
        uint8_t* o = c->out + static_cast<size_t>(Y) * n4;
        for (int32_t X = 0; X < c->W; ++X) {
            float q[4];
            for (int ch = 0; ch < 4; ++ch) q[ch] = static_cast<float>(acc[4 * X + ch] / sum);
            unpremultiply_resampled(q, o + 4 * X);
        }
    }
    std::free(acc);
}

// The 4-tap table of an enlargement by f: s = (X + 0.5) / f - 0.5,
// i = floor(s), taps i - 1 + n (n = 0..3) clamped, weight k(|s - (i - 1 + n)|).
struct Taps4 {
    int32_t index[4];
    double weight[4];
};

GrowArray<Taps4> build_upscale_taps(int32_t n, int32_t f) {
    int32_t m = n * f;
    GrowArray<Taps4> t = grow_zeroed<Taps4>(m);
    for (int32_t X = 0; X < m; ++X) {
        double s = (X + 0.5) / f - 0.5;
        int64_t i = static_cast<int64_t>(std::floor(s));
        for (int k = 0; k < 4; ++k) {
            int64_t j = i - 1 + k;
            t.data[X].weight[k] = keys_kernel(std::fabs(s - static_cast<double>(j)));
            t.data[X].index[k] = static_cast<int32_t>(j < 0 ? 0 : (j > n - 1 ? n - 1 : j));
        }
    }
    return t;
}

struct UpscaleCtx {
    const uint8_t* src;
    int32_t w, h, W2, H2;
    const Taps4* tx;
    const Taps4* ty;
    float* mid;  // W2 x h premultiplied floats
    uint8_t* out;
};

void upscale_rows(void* vctx, int32_t b, int32_t e) {
    auto* c = static_cast<UpscaleCtx*>(vctx);
    float* row = static_cast<float*>(checked_malloc(sizeof(float) * 4 * static_cast<size_t>(c->w)));
    for (int32_t y = b; y < e; ++y) {
        const uint8_t* s = c->src + static_cast<size_t>(y) * c->w * 4;
        for (int32_t x = 0; x < c->w; ++x) premultiply(s + 4 * x, row + 4 * x);
        float* o = c->mid + static_cast<size_t>(y) * c->W2 * 4;
        for (int32_t X = 0; X < c->W2; ++X) {
            const Taps4& tp = c->tx[X];
            double a[4] = {0, 0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                const float* v = row + 4 * tp.index[k];
                for (int ch = 0; ch < 4; ++ch) a[ch] += tp.weight[k] * v[ch];
            }
            for (int ch = 0; ch < 4; ++ch) o[4 * X + ch] = static_cast<float>(a[ch]);
        }
    }
    std::free(row);
}

void upscale_cols(void* vctx, int32_t b, int32_t e) {
    auto* c = static_cast<UpscaleCtx*>(vctx);
    size_t n4 = 4 * static_cast<size_t>(c->W2);
    for (int32_t Y = b; Y < e; ++Y) {
        const Taps4& tp = c->ty[Y];
        const float* r[4];
        for (int k = 0; k < 4; ++k) r[k] = c->mid + static_cast<size_t>(tp.index[k]) * n4;
        uint8_t* o = c->out + static_cast<size_t>(Y) * n4;
        for (size_t X = 0; X < static_cast<size_t>(c->W2); ++X) {
            double A = 0;
            for (int k = 0; k < 4; ++k) A += tp.weight[k] * r[k][4 * X + 3];
            A = A < 0 ? 0 : (A > 255 ? 255 : A);
            uint8_t* p = o + 4 * X;
            if (A > 0.5) {
                double div = A / 255.0;
                for (int ch = 0; ch < 3; ++ch) {
                    double v = 0;
                    for (int k = 0; k < 4; ++k) v += tp.weight[k] * r[k][4 * X + ch];
                    p[ch] = channel_byte(v / div);
                }
            } else {
                p[0] = p[1] = p[2] = 0;
            }
            p[3] = static_cast<uint8_t>(static_cast<int32_t>(A + 0.5));
        }
    }
}

// Sizes of an RGBA8 image and of its float copy, checked in 64 bits.
bool image_fits(int64_t w, int64_t h) {
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return false;
    int64_t n = w * h;  // below 2^62
    return n <= INT32_MAX / 4 && array_size_ok(n * 4, sizeof(float));
}

// A fresh output of n bytes, each written by the last pass (no clearing).
// It is separate storage, so a source that lives in the caller's output
// array stays valid until the caller's array takes the result (hand_over).
GrowArray<uint8_t> fresh_output(int64_t n) {
    GrowArray<uint8_t> a{};
    grow_reserve(a, static_cast<int32_t>(n));
    a.len = static_cast<int32_t>(n);
    return a;
}

void hand_over(GrowArray<uint8_t>& out, GrowArray<uint8_t>& fresh) {
    grow_free(out);
    out = fresh;
    fresh = GrowArray<uint8_t>{};
}

}  // namespace

// Keys' cubic convolution kernel with a = -0.5: (a + 2)t^3 - (a + 3)t^2 + 1
// below 1, a t^3 - 5a t^2 + 8a t - 4a below 2.
double keys_kernel(double t) {
    if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1.0;
    if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4.0 * t + 2.0;
    return 0.0;
}

bool resample_rgba(const uint8_t* src, int32_t w, int32_t h, int32_t W, int32_t H, GrowArray<uint8_t>& out) {
    grow_resize(out, 0);
    if (!src || !image_fits(w, h) || !image_fits(W, H) || !image_fits(W, h)) return false;
    TapTable tx = build_resize_taps(w, W);
    TapTable ty = build_resize_taps(h, H);
    // Every element of the intermediate image is written by the first pass,
    // so it is not cleared (and its pages are first touched in parallel).
    float* mid = static_cast<float*>(checked_malloc(sizeof(float) * 4 * static_cast<size_t>(W) * h));
    GrowArray<uint8_t> result = fresh_output(int64_t(W) * H * 4);
    ResampleCtx ctx{
        .src = src, .w = w, .h = h, .W = W, .H = H, .tx = &tx, .ty = &ty, .mid = mid, .out = result.data};
    parallel_for(h, resample_rows, &ctx);
    parallel_for(H, resample_cols, &ctx);
    std::free(mid);
    free_taps(tx);
    free_taps(ty);
    hand_over(out, result);
    return true;
}

bool upscale_rgba(const uint8_t* src, int32_t w, int32_t h, int32_t f, GrowArray<uint8_t>& out) {
    grow_resize(out, 0);
    if (!src || f < 2 || !image_fits(w, h)) return false;
    int64_t W2 = int64_t(w) * f, H2 = int64_t(h) * f;
    if (!image_fits(W2, H2) || !image_fits(W2, h)) return false;
    GrowArray<Taps4> tx = build_upscale_taps(w, f);
    GrowArray<Taps4> ty = build_upscale_taps(h, f);
    float* mid = static_cast<float*>(checked_malloc(sizeof(float) * 4 * static_cast<size_t>(W2 * h)));
    GrowArray<uint8_t> result = fresh_output(W2 * H2 * 4);
    UpscaleCtx ctx{.src = src,
                   .w = w,
                   .h = h,
                   .W2 = static_cast<int32_t>(W2),
                   .H2 = static_cast<int32_t>(H2),
                   .tx = tx.data,
                   .ty = ty.data,
                   .mid = mid,
                   .out = result.data};
    parallel_for(h, upscale_rows, &ctx);
    parallel_for(static_cast<int32_t>(H2), upscale_cols, &ctx);
    std::free(mid);
    grow_free(tx);
    grow_free(ty);
    hand_over(out, result);
    return true;
}
