#include "engine/core/plate_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/plane_index.h"

namespace {

using plane::at;

inline int32_t clamp_radius(int32_t r) { return r < 0 ? 0 : r; }

// The weighted mean of one pixel i over the neighbours i + k step, k0..k1.
inline void smooth_one(const SmoothPassCtx& c, int32_t bpp, size_t i, int64_t k0, int64_t k1, int64_t step) {
    const uint8_t* p = c.src + i * bpp;
    uint8_t* o = c.dst + i * 3;
    const int32_t pr = p[0], pg = p[1], pb = p[2];
    double sv = 0, sr = 0, sg = 0, sb = 0;
    for (int64_t k = k0; k <= k1; ++k) {
        const int64_t n = static_cast<int64_t>(i) + k * step;
        if (c.alpha_rgba[n * 4 + 3] <= kAlphaOpaque) continue;
        const uint8_t* q = c.src + n * bpp;
        float v = c.table[std::abs(q[0] - pr) + std::abs(q[1] - pg) + std::abs(q[2] - pb)];
        sv += v;
        sr += v * static_cast<float>(q[0]);
        sg += v * static_cast<float>(q[1]);
        sb += v * static_cast<float>(q[2]);
    }
    if (sv > 0) {
        o[0] = static_cast<uint8_t>(round_half_up(sr / sv));
        o[1] = static_cast<uint8_t>(round_half_up(sg / sv));
        o[2] = static_cast<uint8_t>(round_half_up(sb / sv));
    } else {
        o[0] = p[0], o[1] = p[1], o[2] = p[2];
    }
}

// Four pixels i .. i + 3 with the same neighbour range: each pixel's sums
// take the same terms in the same order as smooth_one (a neighbour that is
// not opaque adds +0, which leaves a sum unchanged), interleaved so that the
// four pixels' additions overlap.
template <int B>
inline void smooth_four(const SmoothPassCtx& c, size_t i, int64_t k0, int64_t k1, int64_t step) {
    int32_t pc[4][3];
    for (int j = 0; j < 4; ++j)
        for (int ch = 0; ch < 3; ++ch) pc[j][ch] = c.src[(i + j) * B + ch];
    double sv[4] = {0, 0, 0, 0}, sr[4] = {0, 0, 0, 0}, sg[4] = {0, 0, 0, 0}, sb[4] = {0, 0, 0, 0};
    for (int64_t k = k0; k <= k1; ++k) {
        const int64_t n = static_cast<int64_t>(i) + k * step;
        const uint8_t* q = c.src + n * B;
        const uint8_t* a = c.alpha_rgba + n * 4 + 3;
        for (int j = 0; j < 4; ++j) {
            const uint8_t* qj = q + j * B;
            const int32_t d =
                std::abs(qj[0] - pc[j][0]) + std::abs(qj[1] - pc[j][1]) + std::abs(qj[2] - pc[j][2]);
            const float v = a[4 * j] > kAlphaOpaque ? c.table[d] : 0.0f;
            sv[j] += v;
            sr[j] += v * static_cast<float>(qj[0]);
            sg[j] += v * static_cast<float>(qj[1]);
            sb[j] += v * static_cast<float>(qj[2]);
        }
    }
    for (int j = 0; j < 4; ++j) {
        uint8_t* o = c.dst + (i + j) * 3;
        if (sv[j] > 0) {
            o[0] = static_cast<uint8_t>(round_half_up(sr[j] / sv[j]));
            o[1] = static_cast<uint8_t>(round_half_up(sg[j] / sv[j]));
            o[2] = static_cast<uint8_t>(round_half_up(sb[j] / sv[j]));
        } else {
            for (int ch = 0; ch < 3; ++ch) o[ch] = static_cast<uint8_t>(pc[j][ch]);
        }
    }
}

template <int B>
void smooth_pass(const SmoothPassCtx& c, int32_t begin, int32_t end) {
    const int64_t w = c.w, h = c.h, r = c.r;
    if (r < 0) {
        for (int64_t y = begin; y < end; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const size_t i = at(x, y, c.w);
                for (int ch = 0; ch < 3; ++ch) c.dst[i * 3 + ch] = c.src[i * B + ch];
            }
        return;
    }
    if (c.horizontal) {
        for (int64_t y = begin; y < end; ++y) {
            const size_t row = at(0, y, c.w);
            int64_t x = 0;
            // Only neighbours inside the image: the range is clipped per pixel.
            for (; x < w; ++x) smooth_one(c, B, row + x, std::max(-r, -x), std::min(r, w - 1 - x), 1);
        }
        return;
    }
    // Along columns every pixel of a row has the same clipped range. Column
    // tiles keep the rows of the window in cache while the band is walked.
    constexpr int64_t kTile = 128;
    for (int64_t x0 = 0; x0 < w; x0 += kTile) {
        const int64_t x1 = std::min(w, x0 + kTile);
        for (int64_t y = begin; y < end; ++y) {
            const int64_t k0 = std::max(-r, -y), k1 = std::min(r, h - 1 - y);
            int64_t x = x0;
            for (; x + 4 <= x1; x += 4) smooth_four<B>(c, at(x, y, c.w), k0, k1, w);
            for (; x < x1; ++x) smooth_one(c, B, at(x, y, c.w), k0, k1, w);
        }
    }
}

// One line of n bytes at `in` (step `stride`) into `out` (same step): the
// clamped box mean with running sum (kept in 64 bits for any radius).
void box_line_u8(const uint8_t* in, uint8_t* out, int64_t n, int64_t stride, int64_t r) {
    auto v = [&](int64_t i) -> int64_t { return in[std::clamp<int64_t>(i, 0, n - 1) * stride]; };
    // Window -r .. r at x = 0: r + 1 copies of the first value, then 1 .. r.
    int64_t inside = std::min(r, n - 1);
    int64_t sum = (r + 1) * v(0);
    for (int64_t i = 1; i <= inside; ++i) sum += v(i);
    sum += (r - inside) * v(n - 1);
    const int64_t div = 2 * r + 1;
    for (int64_t x = 0; x < n; ++x) {
        out[x * stride] = static_cast<uint8_t>((sum + r) / div);
        sum += v(std::min(x + r + 1, n - 1)) - v(std::max(x - r, int64_t(0)));
    }
}

// Zero-padded running box mean over a line of n floats.
void box_line_f32(const float* in, float* out, int64_t n, int64_t stride, int64_t r) {
    double sum = 0;
    for (int64_t i = 0; i <= std::min(r, n - 1); ++i) sum += in[i * stride];
    const double div = 2.0 * static_cast<double>(r) + 1.0;
    for (int64_t i = 0; i < n; ++i) {
        out[i * stride] = static_cast<float>(sum / div);
        if (i + r + 1 < n) sum += in[(i + r + 1) * stride];
        if (i - r >= 0) sum -= in[(i - r) * stride];
    }
}

// Ring pairs of the 5 x 5 window: first ends; the second end is opposite.
constexpr int kSnapPairs[8][2] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {2, -1}, {2, 0}, {2, 1}};

inline int32_t sq_dist(const uint8_t* a, const uint8_t* b) {
    int32_t dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
    return dr * dr + dg * dg + db * db;
}

}  // namespace

void smooth_pass_rgba(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const SmoothPassCtx*>(ctx);
    if (c->bpp == 3)
        smooth_pass<3>(*c, begin, end);
    else
        smooth_pass<4>(*c, begin, end);
}

void smooth_pass_rgb(void* ctx, int32_t begin, int32_t end) {
    smooth_pass<3>(*static_cast<const SmoothPassCtx*>(ctx), begin, end);
}

void box_blur_u8(uint8_t* plane, int32_t w, int32_t h, int32_t r, uint8_t* scratch) {
    if (r < 1 || w < 1 || h < 1) return;
    for (int64_t y = 0; y < h; ++y) box_line_u8(plane + y * w, scratch + y * w, w, 1, r);
    for (int64_t x = 0; x < w; ++x) box_line_u8(scratch + x, plane + x, h, w, r);
}

void dilate_rows_worker(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const SquareDilateCtx*>(ctx);
    const int64_t w = c->w, r = clamp_radius(c->r);
    for (int64_t y = begin; y < end; ++y) {
        const uint8_t* m = c->mask + y * w;
        uint16_t* o = c->row_sums + y * w;
        int64_t sum = 0;
        for (int64_t x = 0; x <= std::min(r, w - 1); ++x) sum += m[x] != 0;
        for (int64_t x = 0; x < w; ++x) {
            o[x] = static_cast<uint16_t>(std::min<int64_t>(sum, 65535));
            if (x + r + 1 < w) sum += m[x + r + 1] != 0;
            if (x - r >= 0) sum -= m[x - r] != 0;
        }
    }
}

void dilate_cols_worker(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const SquareDilateCtx*>(ctx);
    const int64_t w = c->w, h = c->h, r = clamp_radius(c->r), n = end - begin;
    if (n <= 0) return;
    int32_t* count = static_cast<int32_t*>(checked_calloc(static_cast<size_t>(n), sizeof(int32_t)));
    const uint16_t* sums = c->row_sums + begin;
    for (int64_t y = 0; y <= std::min(r, h - 1); ++y)
        for (int64_t i = 0; i < n; ++i) count[i] += sums[y * w + i] != 0;
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* o = c->dst + y * w + begin;
        for (int64_t i = 0; i < n; ++i) o[i] = count[i] > 0;
        if (y + r + 1 < h) {
            const uint16_t* a = sums + (y + r + 1) * w;
            for (int64_t i = 0; i < n; ++i) count[i] += a[i] != 0;
        }
        if (y - r >= 0) {
            const uint16_t* b = sums + (y - r) * w;
            for (int64_t i = 0; i < n; ++i) count[i] -= b[i] != 0;
        }
    }
    std::free(count);
}

void snap_edges_worker(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const SnapEdgesCtx*>(ctx);
    const int64_t w = c->w, h = c->h;
    for (int64_t y = std::max<int64_t>(begin, 2); y < std::min<int64_t>(end, h - 2); ++y)
        for (int64_t x = 2; x < w - 2; ++x) {
            const uint8_t* p = c->src + at(x, y, c->w) * 3;
            int32_t best = 0;
            const uint8_t *A = nullptr, *B = nullptr;
            for (const auto& d : kSnapPairs) {
                const uint8_t* a = c->src + at(x + d[0], y + d[1], c->w) * 3;
                const uint8_t* b = c->src + at(x - d[0], y - d[1], c->w) * 3;
                int32_t s = sq_dist(a, b);
                if (s > best) best = s, A = a, B = b;
            }
            if (best <= 1599) continue;
            double D = std::sqrt(static_cast<double>(best));
            double da = std::sqrt(static_cast<double>(sq_dist(p, A)));
            double db = std::sqrt(static_cast<double>(sq_dist(p, B)));
            if (da + db <= 1.15 * D && std::min(da, db) >= 0.2 * D) {
                const uint8_t* s = da <= db ? A : B;
                uint8_t* o = c->dst + at(x, y, c->w) * 3;
                o[0] = s[0], o[1] = s[1], o[2] = s[2];
            }
        }
}

void box_blur_rows_f32(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const BoxBlurF32Ctx*>(ctx);
    const int64_t w = c->w, r = clamp_radius(c->r);
    for (int64_t y = begin; y < end; ++y) box_line_f32(c->src + y * w, c->dst + y * w, w, 1, r);
}

// Columns [begin, end) walked row by row, one running sum per column: each
// column sees the same sequence of additions and subtractions as a walk
// down that column alone, and the reads stay row-contiguous.
void box_blur_cols_f32(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const BoxBlurF32Ctx*>(ctx);
    const int64_t w = c->w, h = c->h, r = clamp_radius(c->r), n = end - begin;
    if (n <= 0) return;
    double* sum = static_cast<double*>(checked_calloc(static_cast<size_t>(n), sizeof(double)));
    const double div = 2.0 * static_cast<double>(r) + 1.0;
    for (int64_t y = 0; y <= std::min(r, h - 1); ++y)
        for (int64_t i = 0; i < n; ++i) sum[i] += c->src[y * w + begin + i];
    for (int64_t y = 0; y < h; ++y) {
        float* o = c->dst + y * w + begin;
        for (int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(sum[i] / div);
        if (y + r + 1 < h) {
            const float* a = c->src + (y + r + 1) * w + begin;
            for (int64_t i = 0; i < n; ++i) sum[i] += a[i];
        }
        if (y - r >= 0) {
            const float* b = c->src + (y - r) * w + begin;
            for (int64_t i = 0; i < n; ++i) sum[i] -= b[i];
        }
    }
    std::free(sum);
}

void majority_mask_worker(void* ctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const MajorityCtx*>(ctx);
    const int64_t w = c->w, h = c->h, r = clamp_radius(c->r), stride = w + 1;
    const int32_t* I = c->integral;
    for (int64_t y = begin; y < end; ++y) {
        int64_t y0 = std::max<int64_t>(0, y - r), y1 = std::min<int64_t>(h, y + r + 1);
        for (int64_t x = 0; x < w; ++x) {
            int64_t x0 = std::max<int64_t>(0, x - r), x1 = std::min<int64_t>(w, x + r + 1);
            int64_t S = int64_t(I[y1 * stride + x1]) + I[y0 * stride + x0] - I[y0 * stride + x1] -
                        I[y1 * stride + x0];
            int64_t area = (y1 - y0) * (x1 - x0);
            c->dst[y * w + x] = area < 2 * S;
        }
    }
}

bool build_integral_image(const uint8_t* mask, int32_t w, int32_t h, GrowArray<int32_t>& out) {
    grow_resize(out, 0);
    if (!mask || w < 1 || h < 1) return false;
    int64_t n = (int64_t(w) + 1) * (int64_t(h) + 1);
    if (!array_size_ok(n, sizeof(int32_t)) || int64_t(w) * h > INT32_MAX) return false;
    grow_reserve(out, static_cast<int32_t>(n));
    out.len = static_cast<int32_t>(n);
    const int64_t stride = int64_t(w) + 1;
    int32_t* I = out.data;
    std::memset(I, 0, sizeof(int32_t) * static_cast<size_t>(stride));
    // Row prefix sums, then the column sums added down in blocks of columns:
    // integer sums, so the split does not change a value.
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int64_t y = b; y < e; ++y) {
            int32_t* o = I + (y + 1) * stride;
            const uint8_t* m = mask + y * w;
            int32_t row = 0;
            o[0] = 0;
            for (int64_t x = 0; x < w; ++x) {
                row += m[x] != 0;
                o[x + 1] = row;
            }
        }
    });
    parallel_for_each(static_cast<int32_t>(stride), [&](int32_t b, int32_t e) {
        for (int64_t y = 1; y <= h; ++y) {
            int32_t* o = I + y * stride;
            const int32_t* above = o - stride;
            for (int64_t x = b; x < e; ++x) o[x] += above[x];
        }
    });
    return true;
}
