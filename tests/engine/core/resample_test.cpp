/*
 * Compares resample_rgba and upscale_rgba byte for byte with slow, single-threaded references
 * written out below. Each comparison runs at one thread and at the default count, so a result that
 * depends on how rows are split shows up as a difference. The references share keys_kernel with
 * the engine, which is why its values are tested separately. The remaining tests need no
 * reference: they check unchanged sizes, the colour of transparent pixels, single-pixel input and
 * refused sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/resample.h"

namespace {

// Same seed, same pixels. Bytes come from the top of the generator state, since the low bits of
// such a generator repeat after short periods.
std::vector<uint8_t> random_rgba(int32_t w, int32_t h, uint32_t seed) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    uint32_t s = seed;
    for (size_t i = 0; i < p.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        p[i] = static_cast<uint8_t>(s >> 24);
    }
    // Some fully transparent and some opaque pixels, for both alpha rules.
    for (size_t i = 0; i < p.size() / 4; ++i) {
        // The order matters where both rules apply: pixels 0, 35, 70 and so on are first cleared
        // and then end up opaque.
        if (i % 7 == 0) p[4 * i + 3] = 0;
        if (i % 5 == 0) p[4 * i + 3] = 255;
    }
    return p;
}

// The resampler written out literally: premultiplied floats, each row
// resampled with taps computed in place, the transposed image's rows (the
// columns) resampled the same way, then converted back reading transposed.
void ref_resample_line(const float* in, int32_t n, int32_t m, float* out) {
    // x is the number of source pixels per output pixel. When shrinking, the kernel is stretched
    // by x so that it covers all the source; when enlarging, its reach stays at 2.
    double x = double(n) / m, r = x > 1 ? 2 * x : 2;
    for (int32_t c = 0; c < m; ++c) {
        // g is the centre of output pixel c in source coordinates. For 100 -> 10, x is 10 and r is
        // 20, so pixel 0 has g = 4.5 and its taps run from -15 to 24.
        double g = (c + 0.5) * x - 0.5, sum = 0, acc[4] = {0, 0, 0, 0};
        for (int64_t j = int64_t(std::floor(g - r)) + 1; j <= int64_t(std::floor(g + r)); ++j) {
            double wt = keys_kernel(std::fabs(x > 1 ? (j - g) / x : j - g));
            if (wt == 0) continue;
            // Taps beyond either end reuse the edge pixel, so in that example -15 to -1 all read
            // pixel 0.
            int64_t jc = j < 0 ? 0 : (j >= n ? n - 1 : j);
            for (int ch = 0; ch < 4; ++ch) acc[ch] += wt * in[4 * jc + ch];
            sum += wt;
        }
        // Dividing by the sum of weights keeps a flat area flat, as the sampled weights of a
        // stretched kernel need not add up to a fixed value.
        for (int ch = 0; ch < 4; ++ch) out[4 * c + ch] = float(acc[ch] / sum);
    }
}

// Clamps first, then rounds halves up: 199.2 gives 199 and 199.5 gives 200.
uint8_t ref_byte(double v) { return v < 0 ? 0 : (v > 255 ? 255 : uint8_t(int(v + 0.5))); }

// Resizes w x h to W x H, rows first. The buffers go from pre (h rows of w) to mid (h rows of W),
// then to tr (W rows of h) and fin (W rows of H), so fin is indexed by column first. Sums are
// double but stored as float between passes; changing either precision could move a rounded byte.
std::vector<uint8_t> ref_resample(const std::vector<uint8_t>& src, int32_t w, int32_t h, int32_t W,
                                  int32_t H) {
    std::vector<float> pre(size_t(w) * h * 4), mid(size_t(W) * h * 4), tr(size_t(W) * h * 4),
        fin(size_t(W) * H * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        float a = src[4 * i + 3] / 255.0f;
        // Colour is weighted by alpha while alpha itself stays on the 0 to 255 scale, so a
        // transparent pixel adds no colour to its neighbours.
        for (int ch = 0; ch < 3; ++ch) pre[4 * i + ch] = src[4 * i + ch] * a;
        pre[4 * i + 3] = src[4 * i + 3];
    }
    for (int32_t y = 0; y < h; ++y) ref_resample_line(&pre[size_t(y) * w * 4], w, W, &mid[size_t(y) * W * 4]);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < W; ++x)
            for (int ch = 0; ch < 4; ++ch)
                tr[(size_t(x) * h + y) * 4 + ch] = mid[(size_t(y) * W + x) * 4 + ch];
    for (int32_t x = 0; x < W; ++x) ref_resample_line(&tr[size_t(x) * h * 4], h, H, &fin[size_t(x) * H * 4]);
    std::vector<uint8_t> out(size_t(W) * H * 4);
    for (int32_t Y = 0; Y < H; ++Y)
        for (int32_t X = 0; X < W; ++X) {
            const float* q = &fin[(size_t(X) * H + Y) * 4];
            uint8_t* p = &out[(size_t(Y) * W + X) * 4];
            // The kernel has negative lobes, so alpha can leave 0 to 255. Below 0 the pixel is
            // cleared, above 255 the colour is not divided, and up to 0.5 the colour is dropped to
            // avoid dividing by almost nothing. In between, the weighting is undone: alpha 128 and
            // stored colour 100 give 100 / (128 / 255), about 199.
            double A = q[3];
            if (A < 0) {
                p[0] = p[1] = p[2] = p[3] = 0;
                continue;
            }
            double div = 1;
            if (A > 255)
                A = 255;
            else if (A > 0.5)
                div = A / 255;
            else
                div = 0;
            for (int ch = 0; ch < 3; ++ch) p[ch] = div == 0 ? 0 : ref_byte(q[ch] / div);
            p[3] = uint8_t(int(A + 0.5));
        }
    return out;
}

// Reference for whole-number enlargement by f. It always uses four taps per axis and filters rows
// into mid, then columns straight into bytes.
std::vector<uint8_t> ref_upscale(const std::vector<uint8_t>& src, int32_t w, int32_t h, int32_t f) {
    int32_t W2 = w * f, H2 = h * f;
    auto taps = [f](int32_t X, int32_t n, int32_t* idx, double* wt) {
        // For f = 2 and X = 0, s is -0.25. Floor gives i = -1, where a plain cast would give 0, so
        // the taps are -2, -1, 0 and 1, and the first three clamp to pixel 0.
        double s = (X + 0.5) / f - 0.5;
        int64_t i = int64_t(std::floor(s));
        for (int k = 0; k < 4; ++k) {
            int64_t j = i - 1 + k;
            // No division by a sum is needed later: at unit spacing the four weights add up to 1.
            // Halfway between pixels they are -0.0625, 0.5625, 0.5625 and -0.0625.
            wt[k] = keys_kernel(std::fabs(s - double(j)));
            idx[k] = int32_t(j < 0 ? 0 : (j >= n ? n - 1 : j));
        }
    };
    std::vector<float> mid(size_t(W2) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t X = 0; X < W2; ++X) {
            int32_t idx[4];
            double wt[4], acc[4] = {0, 0, 0, 0};
            taps(X, w, idx, wt);
            for (int k = 0; k < 4; ++k) {
                const uint8_t* p = &src[(size_t(y) * w + idx[k]) * 4];
                float a = p[3] / 255.0f;
                float pm[4] = {p[0] * a, p[1] * a, p[2] * a, float(p[3])};
                for (int ch = 0; ch < 4; ++ch) acc[ch] += wt[k] * pm[ch];
            }
            for (int ch = 0; ch < 4; ++ch) mid[(size_t(y) * W2 + X) * 4 + ch] = float(acc[ch]);
        }
    std::vector<uint8_t> out(size_t(W2) * H2 * 4);
    for (int32_t Y = 0; Y < H2; ++Y) {
        int32_t idx[4];
        double wt[4];
        taps(Y, h, idx, wt);
        for (int32_t X = 0; X < W2; ++X) {
            // Alpha is summed and clamped before the colours because each colour is divided by it.
            double A = 0;
            for (int k = 0; k < 4; ++k) A += wt[k] * mid[(size_t(idx[k]) * W2 + X) * 4 + 3];
            A = A < 0 ? 0 : (A > 255 ? 255 : A);
            uint8_t* p = &out[(size_t(Y) * W2 + X) * 4];
            for (int ch = 0; ch < 3; ++ch) {
                double v = 0;
                for (int k = 0; k < 4; ++k) v += wt[k] * mid[(size_t(idx[k]) * W2 + X) * 4 + ch];
                p[ch] = A > 0.5 ? ref_byte(v / (A / 255)) : 0;
            }
            p[3] = uint8_t(int(A + 0.5));
        }
    }
    return out;
}

// Copies len elements, not cap, so comparing the result with a reference checks the output size as
// well.
std::vector<uint8_t> as_vector(const GrowArray<uint8_t>& a) {
    return std::vector<uint8_t>(a.data, a.data + a.len);
}

// The zeros at 1 and 2 are compared exactly: they let a same-size resample take each pixel from
// itself alone.
TEST(Resample, KeysKernelValues) {
    EXPECT_EQ(keys_kernel(0), 1.0);
    EXPECT_EQ(keys_kernel(1), 0.0);
    EXPECT_EQ(keys_kernel(2), 0.0);
    EXPECT_EQ(keys_kernel(3), 0.0);
    EXPECT_DOUBLE_EQ(keys_kernel(0.5), 0.5625);
    EXPECT_DOUBLE_EQ(keys_kernel(1.5), -0.0625);
}

TEST(Resample, MatchesPlainReferenceAtOneAndAllThreads) {
    struct Case {
        int32_t w, h, W, H;
    };
    // Shrinks, enlargements, mixed, one-pixel edges and a 100 -> 10 shrink
    // whose taps reach 20 source pixels either side. Heights of 64 and more
    // put both passes on several threads.
    const Case cases[] = {{17, 13, 17, 13}, {40, 70, 16, 28},  {9, 66, 23, 130}, {31, 5, 8, 77},
                          {1, 1, 3, 2},     {100, 64, 10, 70}, {5, 1, 1, 1},     {64, 80, 64, 33}};
    for (const Case& c : cases) {
        std::vector<uint8_t> src = random_rgba(c.w, c.h, uint32_t(c.w * 131 + c.h));
        std::vector<uint8_t> want = ref_resample(src, c.w, c.h, c.W, c.H);
        GrowArray<uint8_t> out{};
        // 0 selects the default thread count. The second run writes into the array already filled
        // by the first, so reuse of a sized output is covered too.
        for (int32_t threads : {1, 0}) {
            parallel_set_thread_count(threads);
            ASSERT_TRUE(resample_rgba(src.data(), c.w, c.h, c.W, c.H, out));
            EXPECT_EQ(as_vector(out), want) << c.w << "x" << c.h << " -> " << c.W << "x" << c.H << " at "
                                            << parallel_thread_count() << " threads";
        }
        grow_free(out);
    }
    parallel_set_thread_count(0);
}

TEST(Resample, SameSizeKeepsPixelsAndTransparentColourStaysOut) {
    std::vector<uint8_t> src = random_rgba(19, 11, 7);
    GrowArray<uint8_t> out{};
    ASSERT_TRUE(resample_rgba(src.data(), 19, 11, 19, 11, out));
    for (size_t i = 0; i < src.size() / 4; ++i) {
        // Any pixel with alpha 1 or more must survive weighting and unweighting exactly. With
        // alpha 0 its colour is lost, so all four bytes come out as 0.
        if (src[4 * i + 3] >= 1)
            for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(out.data[4 * i + ch], src[4 * i + ch]) << i;
        else
            for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(out.data[4 * i + ch], 0) << i;
    }
    // An opaque red row end next to transparent green: after shrinking and
    // enlarging, opaque output keeps pure red, never a red-green mix.
    std::vector<uint8_t> two(8 * 8 * 4, 0);
    // Columns 0 to 3 are opaque red; columns 4 to 7 hold green with alpha 0. Weighted by alpha,
    // the green vanishes and red equals alpha everywhere, so the division gives 255 even at partly
    // transparent edges.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* p = &two[(y * 8 + x) * 4];
            if (x < 4)
                p[0] = 255, p[3] = 255;
            else
                p[1] = 255;
        }
    for (int32_t W : {3, 13}) {
        ASSERT_TRUE(resample_rgba(two.data(), 8, 8, W, 8, out));
        for (int32_t i = 0; i < out.len / 4; ++i) {
            const uint8_t* p = &out.data[4 * i];
            if (p[3] > 0) {
                EXPECT_EQ(p[1], 0) << "W " << W << " pixel " << i;
                EXPECT_EQ(p[0], 255) << "W " << W << " pixel " << i;
            } else {
                EXPECT_EQ(p[0] + p[1] + p[2], 0);
            }
        }
    }
    grow_free(out);
}

TEST(Upscale, MatchesPlainReferenceAtOneAndAllThreads) {
    struct Case {
        int32_t w, h, f;
    };
    // The one-pixel and two-pixel widths are narrower than the four taps, so clamping happens at
    // both ends of a row.
    const Case cases[] = {{1, 1, 3}, {7, 5, 2}, {33, 20, 4}, {2, 40, 3}, {5, 70, 2}};
    for (const Case& c : cases) {
        std::vector<uint8_t> src = random_rgba(c.w, c.h, uint32_t(c.w + 17 * c.h));
        std::vector<uint8_t> want = ref_upscale(src, c.w, c.h, c.f);
        GrowArray<uint8_t> out{};
        for (int32_t threads : {1, 0}) {
            parallel_set_thread_count(threads);
            ASSERT_TRUE(upscale_rgba(src.data(), c.w, c.h, c.f, out));
            EXPECT_EQ(as_vector(out), want) << c.w << "x" << c.h << " by " << c.f;
        }
        grow_free(out);
    }
    parallel_set_thread_count(0);
}

// With a single source pixel all the taps clamp to it and the weights add up to 1, so 3 x 3 copies
// of 4 bytes make 36. A transparent pixel loses its colour instead of being copied.
TEST(Upscale, OnePixelBecomesCopies) {
    const uint8_t px[4] = {200, 100, 50, 255};
    GrowArray<uint8_t> out{};
    ASSERT_TRUE(upscale_rgba(px, 1, 1, 3, out));
    ASSERT_EQ(out.len, 36);
    for (int i = 0; i < 9; ++i)
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(out.data[4 * i + ch], px[ch]);
    const uint8_t clear[4] = {200, 100, 50, 0};
    ASSERT_TRUE(upscale_rgba(clear, 1, 1, 2, out));
    for (int32_t i = 0; i < out.len; ++i) EXPECT_EQ(out.data[i], 0);
    grow_free(out);
}

TEST(Resample, BadSizesFailWithEmptyOutput) {
    const uint8_t px[4] = {1, 2, 3, 4};
    // Starts with 12 bytes so that the length of 0 after the first refusal shows the call itself
    // emptied the array.
    GrowArray<uint8_t> out = byte_array_fill(12, 9);
    EXPECT_FALSE(resample_rgba(px, 0, 1, 4, 4, out));
    EXPECT_EQ(out.len, 0);
    EXPECT_FALSE(resample_rgba(px, 1, 1, 4, 0, out));
    EXPECT_FALSE(resample_rgba(px, 1, 1, -4, 4, out));
    EXPECT_FALSE(resample_rgba(nullptr, 1, 1, 4, 4, out));
    // Products that overflow 32 bits (and the buffers' limits) are refused
    // before anything is allocated.
    EXPECT_FALSE(resample_rgba(px, 1, 1, 70000, 70000, out));
    // Here the byte count, 4 * (2^31 - 1)^2, is almost 2^64 and does not fit in a signed 64-bit
    // integer either.
    EXPECT_FALSE(resample_rgba(px, 1, 1, INT32_MAX, INT32_MAX, out));
    EXPECT_FALSE(upscale_rgba(px, 1, 1, 1, out));
    EXPECT_FALSE(upscale_rgba(px, 1, 1, 0, out));
    // px holds one pixel, so the size has to be refused before any source is read: 90000 x 90000
    // is 8.1 billion pixels.
    EXPECT_FALSE(upscale_rgba(px, 30000, 30000, 3, out));
    EXPECT_FALSE(upscale_rgba(px, 1, 1, INT32_MAX, out));
    EXPECT_EQ(out.len, 0);
    grow_free(out);
}

}  // namespace
