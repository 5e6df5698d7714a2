#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"

namespace {

std::vector<uint8_t> noise(size_t n, uint32_t seed, int mod = 256) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>((seed >> 24) % mod);
    }
    return v;
}

// Runs `body` over n items at one thread and at all threads, returning the
// two results of `read` for comparison.
template <typename Run>
void at_one_and_all_threads(Run run) {
    for (int32_t t : {1, 0}) {
        parallel_set_thread_count(t);
        run(t);
    }
    parallel_set_thread_count(0);
}

std::vector<uint8_t> ref_smooth(const std::vector<uint8_t>& src, int bpp, int w, int h, int r, bool horiz,
                                const std::vector<uint8_t>& alpha, const std::vector<float>& table) {
    std::vector<uint8_t> out(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &src[(size_t(y) * w + x) * bpp];
            uint8_t* o = &out[(size_t(y) * w + x) * 3];
            double sv = 0, s[3] = {0, 0, 0};
            for (int k = -r; k <= r; ++k) {
                int nx = horiz ? x + k : x, ny = horiz ? y : y + k;
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                if (alpha[(size_t(ny) * w + nx) * 4 + 3] <= 249) continue;
                const uint8_t* q = &src[(size_t(ny) * w + nx) * bpp];
                float v = table[std::abs(q[0] - p[0]) + std::abs(q[1] - p[1]) + std::abs(q[2] - p[2])];
                sv += v;
                for (int ch = 0; ch < 3; ++ch) s[ch] += v * float(q[ch]);
            }
            for (int ch = 0; ch < 3; ++ch) o[ch] = sv > 0 ? uint8_t(round_half_up(s[ch] / sv)) : p[ch];
        }
    return out;
}

// The row pass on an RGBA image, then the column pass on its result, both
// gated by the image's alpha, against the reference at one and all threads.
void expect_smooth_pair_matches(const std::vector<uint8_t>& rgba, int w, int h, int r,
                                const std::vector<float>& table, const std::string& what) {
    const std::vector<uint8_t> want1 = ref_smooth(rgba, 4, w, h, r, true, rgba, table);
    const std::vector<uint8_t> want2 = ref_smooth(want1, 3, w, h, r, false, rgba, table);
    at_one_and_all_threads([&](int32_t t) {
        std::vector<uint8_t> a(size_t(w) * h * 3), b(size_t(w) * h * 3);
        SmoothPassCtx c1{rgba.data(), 4, w, h, r, 1, rgba.data(), table.data(), a.data()};
        parallel_for(h, smooth_pass_rgba, &c1);
        SmoothPassCtx c2{a.data(), 3, w, h, r, 0, rgba.data(), table.data(), b.data()};
        parallel_for(h, smooth_pass_rgb, &c2);
        EXPECT_EQ(a, want1) << "rows r " << r << " " << what << " threads " << t;
        EXPECT_EQ(b, want2) << "columns r " << r << " " << what << " threads " << t;
    });
}

TEST(PlateFilters, SmoothPassesMatchReference) {
    // Wide enough that rows have an interior run of four-pixel groups and
    // columns span more than one tile, with odd tails.
    const int w = 301, h = 70;
    std::vector<uint8_t> rgba = noise(size_t(w) * h * 4, 5);
    for (size_t i = 0; i < size_t(w) * h; ++i) rgba[4 * i + 3] = (i % 3) ? 255 : uint8_t(i % 250);
    std::vector<float> table(766);
    for (int d = 0; d < 766; ++d) table[d] = float(std::exp(-double(d) * d / 1800.0));
    for (int r : {-1, 0, 2, 5, 53, 400}) {
        expect_smooth_pair_matches(rgba, w, h, r, table, "");
    }
    // With no opaque pixel anywhere the colour is copied.
    std::vector<uint8_t> clear = rgba;
    for (size_t i = 0; i < size_t(w) * h; ++i) clear[4 * i + 3] = 249;
    std::vector<uint8_t> o(size_t(w) * h * 3);
    SmoothPassCtx c{clear.data(), 4, w, h, 3, 1, clear.data(), table.data(), o.data()};
    parallel_for(h, smooth_pass_rgba, &c);
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(o[3 * i + ch], clear[4 * i + ch]);
}

// Flat blocks, a transparent surround with stray colours under it, lone
// dots and a row-wise ramp: windows of one colour, of nothing that counts,
// and windows that just reach a change, across column tiles and bands. With
// table[0] = 1 a window of one class keeps its colour; with another
// table[0] every pixel is averaged.
TEST(PlateFilters, SmoothFlatAreasMatchReference) {
    const int w = 290, h = 150;
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    const std::vector<uint8_t> stray = noise(rgba.size(), 17);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            const int block = (x / 37) + 3 * (y / 29);
            const bool clear = x < 20 || y > 130 || block % 5 == 4;
            for (int ch = 0; ch < 3; ++ch)
                p[ch] = clear            ? stray[(size_t(y) * w + x) * 4 + ch]
                        : block % 5 == 3 ? uint8_t(y * 3 + ch)
                                         : uint8_t(block * 40 + ch * 7);
            p[3] = clear ? uint8_t(stray[(size_t(y) * w + x) * 4 + 3] % 250) : 255;
            if (!clear && (x * 7 + y * 13) % 211 == 0) p[0] ^= 1;  // a lone dot
        }
    for (float t0 : {1.0f, 0.75f}) {
        std::vector<float> table(766);
        for (int d = 0; d < 766; ++d) table[d] = float(std::exp(-double(d) * d / 72.0));
        table[0] = t0;
        for (int r : {0, 1, 6, 53, 300}) {
            expect_smooth_pair_matches(rgba, w, h, r, table, "table[0] " + std::to_string(t0));
        }
    }
}

TEST(PlateFilters, SmoothTwoOpaqueNeighbours) {
    // Row of three: (100,0,0) (200,0,0) (0,0,0); the last is transparent.
    // The middle pixel, r = 1, weights 1 for d = 0 and 0.5 for d = 100:
    // (0.5 * 100 + 1 * 200) / 1.5 = 166.67 -> 167.
    std::vector<uint8_t> rgba = {100, 0, 0, 255, 200, 0, 0, 255, 0, 0, 0, 0};
    std::vector<float> table(766, 0.0f);
    table[0] = 1.0f;
    table[100] = 0.5f;
    std::vector<uint8_t> o(9);
    SmoothPassCtx c{rgba.data(), 4, 3, 1, 1, 1, rgba.data(), table.data(), o.data()};
    smooth_pass_rgba(&c, 0, 1);
    EXPECT_EQ(o[3], 167);
    EXPECT_EQ(o[6], 0);  // its only opaque neighbour is 200 away: weight 0, copied
}

TEST(PlateFilters, SmoothNearTiesRoundAsTheDoubleSums) {
    // Grey rows 98 98 100 101 98 ..., column pass, r = 2. The 100 row's
    // window holds itself and 101 at weight 1 (a mean of exactly 100.5) and
    // three 98s at weight 2^-26 that pull the mean just under it: the double
    // sums keep them (100), float sums lose them (100.5, which would round
    // to 101). Every width gives groups of eight and single pixels.
    std::vector<float> table(766, 0.0f);
    table[0] = 1.0f;
    table[3] = 1.0f;
    table[6] = 1.0f / 67108864.0f;
    const uint8_t rows[5] = {98, 98, 100, 101, 98};
    for (int w : {8, 21, 40}) {
        const int h = 25;
        std::vector<uint8_t> rgb(size_t(w) * h * 3), rgba(size_t(w) * h * 4, 255);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) rgb[(size_t(y) * w + x) * 3 + c] = rows[y % 5];
        const std::vector<uint8_t> want = ref_smooth(rgb, 3, w, h, 2, false, rgba, table);
        ASSERT_EQ(want[(size_t(2) * w) * 3], 100);
        at_one_and_all_threads([&](int32_t t) {
            std::vector<uint8_t> o(rgb.size());
            SmoothPassCtx c{rgb.data(), 3, w, h, 2, 0, rgba.data(), table.data(), o.data()};
            parallel_for(h, smooth_pass_rgb, &c);
            EXPECT_EQ(o, want) << "w " << w << " threads " << t;
        });
    }
}

// Wide windows through smooth_image_pass, which counts each window's
// colours: flat stripes of a few colours (settled from the counts), a
// stretch of noise (too many colours: worked out neighbour by neighbour),
// transparent gaps, and two-colour windows whose means fall exactly on
// k + 1/2 (worked out again). Thin, wide and tall images, radii from the
// counting threshold to past the image, against the reference at one and
// all threads.
TEST(PlateFilters, SmoothWideWindowsMatchReference) {
    struct Case {
        int w, h, r;
    } cases[] = {{3000, 2, 64}, {3000, 3, 700}, {1200, 20, 4000},
                 {9, 900, 80},  {260, 240, 64}, {130, 300, 500}};
    std::vector<float> table(766);
    for (int d = 0; d < 766; ++d) table[d] = float(std::exp(-double(d) * d / 1800.0));
    table[765] = 1.0f;  // black and white weigh alike: as many of each give a mean of exactly 127.5
    for (const Case& k : cases) {
        const std::vector<uint8_t> stray = noise(size_t(k.w) * k.h * 4, uint32_t(k.w + k.r));
        std::vector<uint8_t> rgba(size_t(k.w) * k.h * 4);
        for (int y = 0; y < k.h; ++y)
            for (int x = 0; x < k.w; ++x) {
                const size_t i = size_t(y) * k.w + x;
                uint8_t* p = &rgba[4 * i];
                const int u = k.w > k.h ? x : y, band = u / 23 + (k.w > k.h ? y : x) / 7;
                const bool noisy = u % 1000 > 800, grey = u % 1000 < 150;
                for (int ch = 0; ch < 3; ++ch)
                    p[ch] = noisy  ? stray[4 * i + ch]
                            : grey ? (band % 2 ? 255 : 0)
                                   : uint8_t((band % 5) * 60 + ch * 11);
                p[3] = u % 97 < 5 ? uint8_t(stray[4 * i + 3] % 250) : 255;
            }
        for (int horizontal : {1, 0}) {
            SCOPED_TRACE(testing::Message()
                         << k.w << "x" << k.h << " r " << k.r << " horizontal " << horizontal);
            const std::vector<uint8_t> want = ref_smooth(rgba, 4, k.w, k.h, k.r, horizontal, rgba, table);
            at_one_and_all_threads([&](int32_t) {
                std::vector<uint8_t> o(size_t(k.w) * k.h * 3);
                smooth_image_pass(SmoothPassCtx{rgba.data(), 4, k.w, k.h, k.r, horizontal, rgba.data(),
                                                table.data(), o.data()});
                EXPECT_EQ(o, want);
                // The 3-byte form on the first pass's result.
                std::vector<uint8_t> o2(o.size());
                smooth_image_pass(SmoothPassCtx{o.data(), 3, k.w, k.h, k.r, 1 - horizontal, rgba.data(),
                                                table.data(), o2.data()});
                EXPECT_EQ(o2, ref_smooth(o, 3, k.w, k.h, k.r, !horizontal, rgba, table));
            });
        }
    }
}

TEST(PlateFilters, BoxBlurU8MatchesReference) {
    struct Case {
        int w, h, r;
    };
    // Wider than a 64-column strip, taller than the window, and a radius
    // whose sums are too large for the multiply-and-shift division.
    for (Case c : {Case{13, 9, 1}, Case{13, 9, 4}, Case{5, 3, 20}, Case{1, 1, 3}, Case{40, 1, 2},
                   Case{150, 71, 2}, Case{131, 9, 7}, Case{3, 200, 1}, Case{65, 5, 3000}}) {
        std::vector<uint8_t> p = noise(size_t(c.w) * c.h, uint32_t(c.w * c.r));
        std::vector<uint8_t> rows(p.size()), want(p.size());
        auto cl = [](int i, int n) { return std::clamp(i, 0, n - 1); };
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                int s = 0;
                for (int k = -c.r; k <= c.r; ++k) s += p[size_t(y) * c.w + cl(x + k, c.w)];
                rows[size_t(y) * c.w + x] = uint8_t((s + c.r) / (2 * c.r + 1));
            }
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                int s = 0;
                for (int k = -c.r; k <= c.r; ++k) s += rows[size_t(cl(y + k, c.h)) * c.w + x];
                want[size_t(y) * c.w + x] = uint8_t((s + c.r) / (2 * c.r + 1));
            }
        std::vector<uint8_t> scratch(p.size());
        box_blur_u8(p.data(), c.w, c.h, c.r, scratch.data());
        EXPECT_EQ(p, want) << c.w << "x" << c.h << " r " << c.r;
    }
    // A 0/255 step keeps 0 and 255 at the ends; a constant plane stays.
    std::vector<uint8_t> step(20 * 2), scratch(40);
    for (int y = 0; y < 2; ++y)
        for (int x = 10; x < 20; ++x) step[y * 20 + x] = 255;
    box_blur_u8(step.data(), 20, 2, 3, scratch.data());
    EXPECT_EQ(step[0], 0);
    EXPECT_EQ(step[19], 255);
    std::vector<uint8_t> flat(30, 77);
    box_blur_u8(flat.data(), 6, 5, 2, scratch.data());
    for (uint8_t v : flat) EXPECT_EQ(v, 77);
}

TEST(PlateFilters, SquareDilationMatchesReference) {
    const int w = 70, h = 66;
    std::vector<uint8_t> m = noise(size_t(w) * h, 3, 40);
    for (auto& b : m) b = b == 0 ? 255 : 0;  // sparse 0/255 mask
    for (int r : {-2, 0, 1, 3, 100}) {
        std::vector<uint8_t> want(m.size());
        int rr = std::max(r, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool any = false;
                for (int yy = std::max(0, y - rr); yy <= std::min(h - 1, y + rr) && !any; ++yy)
                    for (int xx = std::max(0, x - rr); xx <= std::min(w - 1, x + rr); ++xx)
                        if (m[size_t(yy) * w + xx]) {
                            any = true;
                            break;
                        }
                want[size_t(y) * w + x] = any;
            }
        at_one_and_all_threads([&](int32_t t) {
            std::vector<uint16_t> sums(m.size());
            std::vector<uint8_t> out(m.size(), 7);
            SquareDilateCtx c{m.data(), w, h, r, sums.data(), out.data()};
            parallel_for(h, dilate_rows_worker, &c);
            parallel_for(w, dilate_cols_worker, &c);
            EXPECT_EQ(out, want) << "r " << r << " threads " << t;
        });
    }
}

TEST(PlateFilters, BoxBlurF32MatchesReference) {
    const int w = 65, h = 70;
    std::vector<float> p(size_t(w) * h);
    std::vector<uint8_t> n = noise(p.size(), 11);
    for (size_t i = 0; i < p.size(); ++i) p[i] = n[i] / 1024.0f;  // sums stay exact in double
    for (int r : {0, 1, 4, 80}) {
        std::vector<float> rows(p.size()), want(p.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0;
                for (int k = -r; k <= r; ++k)
                    if (x + k >= 0 && x + k < w) s += p[size_t(y) * w + x + k];
                rows[size_t(y) * w + x] = float(s / (2 * r + 1));
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0;
                for (int k = -r; k <= r; ++k)
                    if (y + k >= 0 && y + k < h) s += rows[size_t(y + k) * w + x];
                want[size_t(y) * w + x] = float(s / (2 * r + 1));
            }
        at_one_and_all_threads([&](int32_t t) {
            std::vector<float> a(p.size()), b(p.size());
            BoxBlurF32Ctx c1{p.data(), w, h, r, a.data()};
            parallel_for(h, box_blur_rows_f32, &c1);
            BoxBlurF32Ctx c2{a.data(), w, h, r, b.data()};
            parallel_for(w, box_blur_cols_f32, &c2);
            EXPECT_EQ(a, rows) << "r " << r << " threads " << t;
            for (size_t i = 0; i < b.size(); ++i) ASSERT_NEAR(b[i], want[i], 1e-6) << i << " r " << r;
        });
    }
    std::vector<float> ones(6, 1.0f), o(6);
    BoxBlurF32Ctx c{ones.data(), 6, 1, 2, o.data()};
    box_blur_rows_f32(&c, 0, 1);
    EXPECT_FLOAT_EQ(o[0], 0.6f);
    EXPECT_FLOAT_EQ(o[1], 0.8f);
    EXPECT_FLOAT_EQ(o[4], 0.8f);
    EXPECT_FLOAT_EQ(o[5], 0.6f);
}

std::vector<uint8_t> majority(const std::vector<uint8_t>& m, int w, int h, int r) {
    GrowArray<int32_t> I{};
    EXPECT_TRUE(build_integral_image(m.data(), w, h, I));
    std::vector<uint8_t> out(m.size(), 9);
    MajorityCtx c{I.data, w, h, r, out.data()};
    parallel_for(h, majority_mask_worker, &c);
    grow_free(I);
    return out;
}

TEST(PlateFilters, MajorityMatchesReferenceAndItsEdges) {
    const int w = 66, h = 71;
    std::vector<uint8_t> m = noise(size_t(w) * h, 9, 2);
    for (int r : {0, 1, 3, 100}) {
        std::vector<uint8_t> want(m.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int s = 0, area = 0;
                for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                    for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
                        s += m[size_t(yy) * w + xx], ++area;
                want[size_t(y) * w + x] = 2 * s > area;
            }
        at_one_and_all_threads([&](int32_t t) { EXPECT_EQ(majority(m, w, h, r), want) << "r " << r; });
    }
    // 5 of 9 set -> 1, 4 of 9 -> 0 (the tie-free rule), a lone pixel goes,
    // and the 2 x 2 corner window needs 3.
    auto centre = [](std::vector<int> set) {
        std::vector<uint8_t> g(25, 0);
        for (int i : set) g[size_t((1 + i / 3) * 5 + 1 + i % 3)] = 1;
        return majority(g, 5, 5, 1)[12];
    };
    EXPECT_EQ(centre({0, 1, 2, 3, 4}), 1);
    EXPECT_EQ(centre({0, 2, 6, 8}), 0);
    EXPECT_EQ(centre({4}), 0);
    std::vector<uint8_t> corner = {1, 1, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(majority(corner, 3, 3, 1)[0], 1);
    corner[1] = 0;
    EXPECT_EQ(majority(corner, 3, 3, 1)[0], 0);
    GrowArray<int32_t> I{};
    EXPECT_FALSE(build_integral_image(m.data(), 0, 5, I));
    EXPECT_FALSE(build_integral_image(m.data(), 70000, 70000, I));
    EXPECT_EQ(I.len, 0);
}

// The snap rule written plainly, pixel by pixel.
std::vector<uint8_t> ref_snap(const std::vector<uint8_t>& src, int w, int h) {
    static const int pairs[8][2] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {2, -1}, {2, 0}, {2, 1}};
    auto d2 = [](const uint8_t* a, const uint8_t* b) {
        int s = 0;
        for (int ch = 0; ch < 3; ++ch) s += (a[ch] - b[ch]) * (a[ch] - b[ch]);
        return s;
    };
    std::vector<uint8_t> out = src;
    for (int y = 2; y < h - 2; ++y)
        for (int x = 2; x < w - 2; ++x) {
            auto px = [&](int xx, int yy) { return &src[(size_t(yy) * w + xx) * 3]; };
            int best = 0;
            const uint8_t *A = nullptr, *B = nullptr;
            for (const auto& d : pairs) {
                const int s = d2(px(x + d[0], y + d[1]), px(x - d[0], y - d[1]));
                if (s > best) best = s, A = px(x + d[0], y + d[1]), B = px(x - d[0], y - d[1]);
            }
            if (best <= 1599) continue;
            const double D = std::sqrt(double(best)), da = std::sqrt(double(d2(px(x, y), A))),
                         db = std::sqrt(double(d2(px(x, y), B)));
            if (da + db <= 1.15 * D && std::min(da, db) >= 0.2 * D)
                for (int ch = 0; ch < 3; ++ch) out[(size_t(y) * w + x) * 3 + ch] = (da <= db ? A : B)[ch];
        }
    return out;
}

// Flat blocks with blended seams, a noisy patch and pixels that differ from
// a flat window in one channel at one spot of the ring, at several sizes:
// the same as the plain rule at one and all threads.
TEST(PlateFilters, SnapEdgesMatchReference) {
    for (const auto& [w, h] : {std::pair{5, 5}, std::pair{4, 9}, std::pair{97, 80}}) {
        std::vector<uint8_t> img(size_t(w) * h * 3);
        const std::vector<uint8_t> n = noise(img.size(), 9);
        auto colour = [](int block, int ch) { return (block * 37 + ch * 50) % 256; };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &img[(size_t(y) * w + x) * 3];
                const int block = x / 11 + 5 * (y / 9);
                // Seams: the first column of a block blends with the block to
                // its left, the first row with the block above.
                const int other = x % 11 == 0 ? block - 1 : y % 9 == 0 ? block - 5 : block;
                for (int ch = 0; ch < 3; ++ch)
                    p[ch] = block % 7 == 6 ? n[(size_t(y) * w + x) * 3 + ch]
                                           : uint8_t((colour(block, ch) + colour(other, ch)) / 2);
                if ((x * 5 + y * 3) % 41 == 0) p[(x + y) % 3] ^= 0x40;
            }
        const std::vector<uint8_t> want = ref_snap(img, w, h);
        at_one_and_all_threads([&](int32_t t) {
            std::vector<uint8_t> out = img;
            SnapEdgesCtx c{img.data(), w, h, out.data()};
            parallel_for(h, snap_edges_worker, &c);
            EXPECT_EQ(out, want) << w << "x" << h << " threads " << t;
        });
        if (w > 50) {
            EXPECT_NE(want, img);  // something snapped
        }
    }
}

TEST(PlateFilters, SnapEdges) {
    // Flat red on the left, flat blue on the right, one blend column.
    const int w = 9, h = 7;
    auto image = [&](const uint8_t blend[3]) {
        std::vector<uint8_t> img(size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &img[(size_t(y) * w + x) * 3];
                if (x < 4)
                    p[0] = 255;
                else if (x > 4)
                    p[2] = 255;
                else
                    p[0] = blend[0], p[1] = blend[1], p[2] = blend[2];
            }
        return img;
    };
    const uint8_t purple[3] = {128, 0, 128};
    std::vector<uint8_t> src = image(purple), dst = src;
    SnapEdgesCtx c{src.data(), w, h, dst.data()};
    at_one_and_all_threads([&](int32_t) {
        dst = src;
        parallel_for(h, snap_edges_worker, &c);
        for (int y = 0; y < h; ++y) {
            const uint8_t* p = &dst[(size_t(y) * w + 4) * 3];
            bool inside = y >= 2 && y < h - 2;
            EXPECT_EQ(p[0], inside ? 255 : 128) << y;  // equal distances: the first end (red)
            EXPECT_EQ(p[2], inside ? 0 : 128) << y;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (x != 4) {
                    for (int ch = 0; ch < 3; ++ch)
                        EXPECT_EQ(dst[(size_t(y) * w + x) * 3 + ch], src[(size_t(y) * w + x) * 3 + ch]);
                }
    });
    // A noisy image tall enough to be split: the same bytes at any thread count.
    const int nw = 64, nh = 80;
    std::vector<uint8_t> ns = noise(size_t(nw) * nh * 3, 21, 4);
    for (auto& b : ns) b = uint8_t(b * 80);
    std::vector<uint8_t> first;
    at_one_and_all_threads([&](int32_t t) {
        std::vector<uint8_t> out = ns;
        SnapEdgesCtx cc{ns.data(), nw, nh, out.data()};
        parallel_for(nh, snap_edges_worker, &cc);
        if (first.empty()) {
            first = out;
            EXPECT_NE(out, ns);  // something snapped
        } else {
            EXPECT_EQ(out, first) << t;
        }
    });
    // Ends exactly 40 apart (squared 1600) are enough; 39 apart are not.
    std::vector<uint8_t> g(size_t(w) * h * 3);
    auto grey = [&](int d) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t v = x < 4 ? 100 : (x > 4 ? uint8_t(100 + d) : uint8_t(100 + d / 2));
                uint8_t* p = &g[(size_t(y) * w + x) * 3];
                p[0] = v, p[1] = 0, p[2] = 0;
            }
        std::vector<uint8_t> out = g;
        SnapEdgesCtx cc{g.data(), w, h, out.data()};
        parallel_for(h, snap_edges_worker, &cc);
        return out[(size_t(3) * w + 4) * 3];
    };
    EXPECT_EQ(grey(40), 100);
    EXPECT_EQ(grey(39), 100 + 19);
}

}  // namespace
