#include "engine/core/mask_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "engine/core/kernels.h"
#include "raster_fixtures.h"

namespace {

using fixtures::at_one_and_all_threads;
using fixtures::mask_from_text;
using fixtures::random_mask;
using fixtures::same_bytes;

std::vector<uint8_t> vec(const GrowArray<uint8_t>& a) { return std::vector<uint8_t>(a.data, a.data + a.len); }

// Step by step as defined: OR over the in-image 3x3 square (even steps) or
// plus (odd steps) of the previous step's bytes.
std::vector<uint8_t> ref_dilate(std::vector<uint8_t> m, int w, int h, int n) {
    for (int k = 0; k < n; ++k) {
        std::vector<uint8_t> o(m.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t v = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (k % 2 == 1 && dx != 0 && dy != 0) continue;
                        int xx = x + dx, yy = y + dy;
                        if (xx >= 0 && xx < w && yy >= 0 && yy < h) v |= m[yy * w + xx];
                    }
                o[y * w + x] = v;
            }
        m = o;
    }
    return m;
}

// Step by step as defined: the next mask is a copy of the current one plus
// every zero, allowed pixel with a non-zero 4-neighbour in the current one.
std::vector<uint8_t> ref_grow(std::vector<uint8_t> cur, const std::vector<uint8_t>& allowed, int w, int h,
                              int n) {
    for (int step = 0; step < std::max(n, 1); ++step) {
        std::vector<uint8_t> next = cur;
        bool added = false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int i = y * w + x;
                if (cur[i] || !allowed[i]) continue;
                if ((x > 0 && cur[i - 1]) || (x + 1 < w && cur[i + 1]) || (y > 0 && cur[i - w]) ||
                    (y + 1 < h && cur[i + w]))
                    next[i] = 1, added = true;
            }
        cur = next;
        if (!added) break;
    }
    return cur;
}

// Component labels by repeated relaxation (no stack, no visited map).
std::vector<uint8_t> ref_remove_specks(std::vector<uint8_t> m, int w, int h, int n) {
    std::vector<int> lab(m.size(), -1);
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i] >= 128) lab[i] = int(i);
    for (bool changed = true; changed;) {
        changed = false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int i = y * w + x;
                if (lab[i] < 0) continue;
                for (int j :
                     {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1})
                    if (j >= 0 && lab[j] >= 0 && lab[j] < lab[i]) lab[i] = lab[j], changed = true;
            }
    }
    std::vector<int> size(m.size(), 0);
    for (int l : lab)
        if (l >= 0) ++size[l];
    for (size_t i = 0; i < m.size(); ++i)
        if (lab[i] >= 0 && size[lab[i]] < n) m[i] = 0;
    return m;
}

int count_set(const std::vector<uint8_t>& m) {
    return int(std::count_if(m.begin(), m.end(), [](uint8_t v) { return v; }));
}

TEST(DilateSquare, SameBytesAsTheFloatMaximumFilterAtOneAndSixteenThreads) {
    // Radii from one pixel to past the image, through both column forms
    // (stretches of rows for small radii, column strips for wide ones).
    struct Case {
        int w, h, pct, r;
    } cases[] = {{97, 300, 2, 1}, {97, 300, 2, 2}, {61, 300, 1, 10}, {61, 700, 1, 10}, {130, 71, 1, 3},
                 {130, 71, 1, 9}, {33, 40, 3, 39}, {33, 40, 3, 500}, {1, 90, 5, 4},    {90, 1, 5, 4},
                 {5, 5, 0, 2},    {5, 5, 100, 2},  {40, 30, 2, 0}};
    for (Case k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " r " << k.r);
        auto m = random_mask(k.w, k.h, k.w * 7 + k.r, k.pct, 255);
        std::vector<float> plane(m.size()), scratch(m.size()), out(m.size());
        for (size_t i = 0; i < m.size(); ++i) plane[i] = m[i] ? 1.0f : 0.0f;
        max_filter_square(plane.data(), k.w, k.h, k.r, scratch.data(), out.data());
        std::vector<uint8_t> want(m.size());
        for (size_t i = 0; i < m.size(); ++i) want[i] = out[i] > 0.0f;
        auto [one, all] = at_one_and_all_threads([&] {
            std::vector<uint8_t> d(m.size(), 7);
            dilate_square(m.data(), k.w, k.h, k.r, d.data());
            return d;
        });
        EXPECT_TRUE(same_bytes(one, want));
        EXPECT_TRUE(same_bytes(all, want));
    }
}

TEST(DilateMask, MatchesReferenceAndIsTheSameAtAnyThreadCount) {
    struct Case {
        int w, h, n;
        uint8_t on;
    } cases[] = {{97, 71, 1, 1},  {97, 71, 2, 255}, {90, 66, 5, 1},     {1, 70, 3, 1},
                 {70, 1, 3, 255}, {9, 64, 40, 1},   {20000, 70, 3, 255}};  // the last one runs in several
                                                                           // bands per worker
    for (Case k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " n " << k.n);
        auto src = random_mask(k.w, k.h, k.n, 2, k.on);
        auto [one, all] = at_one_and_all_threads([&] {
            std::vector<uint8_t> m = src;
            dilate_mask(m.data(), k.w, k.h, k.n, m.data());  // in place
            return m;
        });
        EXPECT_TRUE(same_bytes(one, ref_dilate(src, k.w, k.h, k.n)));
        EXPECT_TRUE(same_bytes(one, all));
        for (uint8_t v : one) ASSERT_TRUE(v == 0 || v == k.on);  // the bytes' own form is kept
    }
}

// More steps than the bands take are made at once (a square, then a
// diamond): the same bytes as step by step, for odd and even counts, reaches
// past the border and masks of several byte values (each bit on its own).
TEST(DilateMask, ManyStepsMatchStepByStep) {
    struct Case {
        int w, h, n;
        bool mixed;
    } cases[] = {{61, 47, 33, false}, {61, 47, 34, true}, {50, 9, 57, true},
                 {9, 50, 40, false},  {40, 30, 90, true}, {120, 3, 75, false}};
    for (Case k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " n " << k.n << " mixed " << k.mixed);
        std::vector<uint8_t> src = random_mask(k.w, k.h, k.n, 1, 255);
        if (k.mixed) {
            const std::vector<uint8_t> other = random_mask(k.w, k.h, k.n + 1, 1, 0x81);
            const std::vector<uint8_t> third = random_mask(k.w, k.h, k.n + 2, 1, 2);
            for (size_t i = 0; i < src.size(); ++i) src[i] = (src[i] & 0x3C) | other[i] | third[i];
        }
        src[0] = src[0] ? src[0] : 4;  // a corner pixel, so the reach meets the border
        const std::vector<uint8_t> want = ref_dilate(src, k.w, k.h, k.n);
        auto [one, all] = at_one_and_all_threads([&] {
            std::vector<uint8_t> m = src, d(src.size(), 7);
            dilate_mask(m.data(), k.w, k.h, k.n, d.data());
            dilate_mask(m.data(), k.w, k.h, k.n, m.data());  // in place
            EXPECT_TRUE(same_bytes(d, m));
            return m;
        });
        EXPECT_TRUE(same_bytes(one, want));
        EXPECT_TRUE(same_bytes(all, want));
    }
    // A reach of more than 2^16 pixels: n king and rook steps carry a pixel
    // exactly n columns along a row of three.
    const int w = 140000, n = 131071;
    std::vector<uint8_t> m(size_t(w) * 3, 0);
    m[size_t(w)] = 1;
    dilate_mask(m.data(), w, 3, n, m.data());
    for (int y = 0; y < 3; ++y)
        for (int x : {0, n - 1, n, n + 1, w - 1}) EXPECT_EQ(m[size_t(y) * w + x], x <= n ? 1 : 0) << x;
}

TEST(DilateMask, StepsAlternateSquareAndPlus) {
    for (auto [n, want] : {std::pair{0, 1}, {1, 9}, {2, 21}, {3, 45}}) {
        std::vector<uint8_t> m(15 * 15, 0), d(m.size());
        m[7 * 15 + 7] = 1;
        dilate_mask(m.data(), 15, 15, n, d.data());
        EXPECT_EQ(count_set(d), want) << n;  // 5x5 less 4 corners; 7x7 less 4 corners
        EXPECT_EQ(d[(7 - n) * 15 + 7 - n], n <= 1 ? 1 : 0) << n;
    }
    std::vector<uint8_t> m(40 * 30, 0), d(m.size());
    m[0] = 255;
    dilate_mask(m.data(), 40, 30, INT32_MAX, d.data());  // as many steps as it takes, no more
    EXPECT_EQ(count_set(d), 40 * 30);
}

TEST(OpenMask, RemovesThinLinesKeepsBlocksAndTheBorder) {
    // A band two pixels thick survives at the border (outside counts as
    // set); 1-pixel lines go; a 3x3 block stays.
    auto m = mask_from_text({
        "##########",
        "##########",
        "..........",
        ".###...###",
        ".###..#...",
        ".###..#...",
        "......#...",
        "#.........",
    });
    GrowArray<uint8_t> r = byte_array_fill(3, 9);  // previous contents are replaced
    open_mask(m.data(), 10, 8, 1, r);
    auto want = mask_from_text(
        {
            "##########",
            "##########",
            "..........",
            ".###......",
            ".###......",
            ".###......",
            "..........",
            "..........",
        },
        1);
    EXPECT_EQ(vec(r), want);  // 0/1 from a 0/255 source
    open_mask(m.data(), 0, 7, 1, r);
    EXPECT_EQ(r.len, 0);
    grow_free(r);
}

TEST(RemoveSmallSpecks, KeepsComponentsOfExactlyNAndClearsNMinusOne) {
    // An L of 5, a bar of 4, and loose pixels that touch only diagonally.
    auto m = mask_from_text({
        "#.......#.",
        "#..####..#",
        "##.......#",
        "#...#...#.",
        "..........",
    });
    remove_small_specks(m.data(), 10, 5, 5);
    auto want = mask_from_text({
        "#.........",
        "#.........",
        "##........",
        "#.........",
        "..........",
    });
    EXPECT_EQ(m, want);
}

TEST(RemoveSmallSpecks, WeakBytesAreNeverClearedAndNeverJoin) {
    // 128 | 127 | 128: the 127 byte splits two single pixels and survives.
    std::vector<uint8_t> m = {128, 127, 128, 1, 0, 200};
    std::vector<uint8_t> same = m;
    remove_small_specks(m.data(), 6, 1, 1);
    EXPECT_EQ(m, same);  // n = 1 changes nothing
    remove_small_specks(m.data(), 6, 1, 2);
    EXPECT_EQ(m, (std::vector<uint8_t>{0, 127, 0, 1, 0, 0}));
}

TEST(RemoveSmallSpecks, MatchesReferenceOnAGeneratedMask) {
    for (int n : {2, 7, 30}) {
        auto m = random_mask(61, 47, n, 45, 255);
        for (size_t i = 0; i < m.size(); i += 13) m[i] = 100;  // weak bytes scattered in
        auto want = ref_remove_specks(m, 61, 47, n);
        remove_small_specks(m.data(), 61, 47, n);
        EXPECT_EQ(m, want) << n;
    }
}

TEST(RemoveShortComponents, ExtentOneUnderAndAtTheLimit) {
    // Components whose longer sides are 44, 45 (a 1-pixel line), 29 and 30
    // (columns), and a 50-long row of 127s that is never a component.
    const int w = 60, h = 40;
    std::vector<uint8_t> base(w * h, 0);
    auto box = [&](int x0, int y0, int bw, int bh, uint8_t v) {
        for (int y = y0; y < y0 + bh; ++y)
            for (int x = x0; x < x0 + bw; ++x) base[y * w + x] = v;
    };
    box(0, 0, 44, 10, 255);
    box(0, 12, 45, 1, 200);
    box(50, 0, 1, 29, 128);
    box(55, 0, 2, 30, 255);
    box(0, 39, 50, 1, 127);
    struct Case {
        int n;
        bool keep44, keep45, keep29, keep30;
    } cases[] = {{45, false, true, false, false}, {30, true, true, false, true}, {1, true, true, true, true}};
    for (Case k : cases) {
        auto m = base;
        remove_short_components(m.data(), w, h, k.n);
        EXPECT_EQ(m[9 * w + 43], k.keep44 ? 255 : 0) << k.n;
        EXPECT_EQ(m[12 * w + 44], k.keep45 ? 200 : 0) << k.n;
        EXPECT_EQ(m[28 * w + 50], k.keep29 ? 128 : 0) << k.n;
        EXPECT_EQ(m[29 * w + 56], k.keep30 ? 255 : 0) << k.n;
        EXPECT_EQ(m[39 * w + 10], 127) << k.n;
    }
}

TEST(RemoveFaintComponents, PeakDecidesAndWeakBytesDoNotJoin) {
    // Row: a component 30..235 (kept), a 29 gap, a component of 234s (cleared),
    // weak bytes 1..29 (untouched), a lone 235 (kept).
    std::vector<uint8_t> m = {30, 100, 235, 29, 234, 234, 0, 1, 29, 15, 0, 235};
    remove_faint_components(m.data(), int(m.size()), 1);
    EXPECT_EQ(m, (std::vector<uint8_t>{30, 100, 235, 29, 0, 0, 0, 1, 29, 15, 0, 235}));
}

TEST(GrowRegion, MatchesStepByStepReference) {
    for (int n : {0, 1, 3, 12, 200}) {
        auto allowed = random_mask(83, 67, n + 5, 70, 255);
        auto seed = random_mask(83, 67, n + 9, 1, 255);
        seed[5] = 7;  // seed bytes are kept as they are
        GrowArray<uint8_t> r{};
        grow_region(seed.data(), allowed.data(), 83, 67, n, r);
        EXPECT_EQ(vec(r), ref_grow(seed, allowed, 83, 67, n)) << n;
        EXPECT_EQ(r.data[5], 7);
        grow_free(r);
    }
}

TEST(GrowRegion, EmptySeedStaysEmptyAndZeroStepsStillGrowOnce) {
    std::vector<uint8_t> seed(12, 0), allowed(12, 1);
    GrowArray<uint8_t> r{};
    grow_region(seed.data(), allowed.data(), 4, 3, 5, r);
    EXPECT_EQ(vec(r), seed);
    seed[0] = 255;
    grow_region(seed.data(), allowed.data(), 4, 3, 0, r);
    EXPECT_EQ(vec(r), (std::vector<uint8_t>{255, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    grow_region(seed.data(), allowed.data(), 0, 3, 0, r);
    EXPECT_EQ(r.len, 0);
    grow_free(r);
}

struct Art {
    int w, h;
    std::vector<uint8_t> rgba;
    Art(int w_, int h_, uint8_t r, uint8_t g, uint8_t b) : w(w_), h(h_), rgba(size_t(4) * w_ * h_) {
        for (int i = 0; i < w * h; ++i) set(i % w, i / w, r, g, b, 255);
    }
    void set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        uint8_t* p = &rgba[4 * (size_t(y) * w + x)];
        p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
};

TEST(FloodBackground, ReachesFromTheBorderWithinTheTolerance) {
    const Rgb shirt{100, 100, 100};
    // Left half: shirt colour off by 17 (candidate); right half off by 18.
    Art a(40, 20, 117, 83, 100);
    for (int y = 0; y < 20; ++y)
        for (int x = 20; x < 40; ++x) a.set(x, y, 118, 100, 100, 255);
    a.set(30, 10, 0, 0, 0, 24);  // transparent, but enclosed: not reached
    GrowArray<uint8_t> r{};
    flood_background(a.rgba.data(), 40, 20, nullptr, shirt, r);
    EXPECT_EQ(r.data[10 * 40 + 5], 1);
    EXPECT_EQ(r.data[10 * 40 + 22], 1);  // within the 3-step dilation
    EXPECT_EQ(r.data[10 * 40 + 23], 0);
    EXPECT_EQ(r.data[10 * 40 + 30], 0);
    // A non-background border encloses everything: nothing is reached.
    Art b(12, 12, 0, 0, 0);
    for (int y = 1; y < 11; ++y)
        for (int x = 1; x < 11; ++x) b.set(x, y, 100, 100, 100, 0);
    flood_background(b.rgba.data(), 12, 12, nullptr, shirt, r);
    EXPECT_EQ(count_set(vec(r)), 0);
    grow_free(r);
}

// The flood written out plainly: a stack from the border seeds through
// 4-neighbour candidates, then the 3-step dilation and the line-art clear.
std::vector<uint8_t> plain_flood(const Art& a, const std::vector<uint8_t>& line, Rgb shirt) {
    const int w = a.w, h = a.h;
    auto near = [](int v, int ref) { return std::abs(v - ref) <= 17; };
    auto candidate = [&](int i) {
        const uint8_t* p = &a.rgba[4 * size_t(i)];
        if (line[4 * size_t(i) + 3] >= 128) return false;
        return p[3] < 25 || (near(p[0], shirt.r) && near(p[1], shirt.g) && near(p[2], shirt.b));
    };
    std::vector<uint8_t> m(size_t(w) * h, 0);
    std::vector<int> stack;
    auto push = [&](int i) {
        if (!m[i] && candidate(i)) m[i] = 1, stack.push_back(i);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1) push(y * w + x);
    while (!stack.empty()) {
        const int i = stack.back(), x = i % w, y = i / w;
        stack.pop_back();
        if (x > 0) push(i - 1);
        if (x + 1 < w) push(i + 1);
        if (y > 0) push(i - w);
        if (y + 1 < h) push(i + w);
    }
    dilate_mask(m.data(), w, h, 3, m.data());
    for (size_t i = 0; i < m.size(); ++i)
        if (line[4 * i + 3] > 199) m[i] = 0;
    return m;
}

TEST(FloodBackground, SameBytesAsThePlainFloodAtOneAndSixteenThreads) {
    // Blobs of shirt colour, art colour and transparency at several
    // densities, with line art of every alpha band, on tall odd sizes so
    // that the reached regions wind across many bands.
    const Rgb shirt{200, 40, 90};
    for (auto [w, h, pct] : {std::tuple{71, 301, 55}, {123, 260, 62}, {40, 300, 75}, {9, 7, 60}}) {
        Art a(w, h, 0, 0, 0);
        std::vector<uint8_t> line(size_t(4) * w * h, 0);
        fixtures::Lcg g(uint64_t(w) * h + pct);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t r = g.next() % 100;
                if (r < uint32_t(pct))
                    a.set(x, y, uint8_t(200 + g.next() % 35 - 17), uint8_t(40 + g.next() % 35 - 17), 90, 255);
                else if (r < uint32_t(pct) + 5)
                    a.set(x, y, 0, 0, 0, uint8_t(g.next() % 40));
                else
                    a.set(x, y, 10, 200, 10, 255);
                const uint32_t l = g.next() % 100;
                line[4 * (size_t(y) * w + x) + 3] = l < 3 ? 130 : l < 6 ? 220 : l < 8 ? 199 : 0;
            }
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const auto want = plain_flood(a, line, shirt);
        auto [one, all] = at_one_and_all_threads([&] {
            GrowArray<uint8_t> r{};
            flood_background(a.rgba.data(), w, h, line.data(), shirt, r);
            auto v = vec(r);
            grow_free(r);
            return v;
        });
        EXPECT_TRUE(same_bytes(one, want));
        EXPECT_TRUE(same_bytes(all, want));
    }
}

TEST(FloodBackground, LineArtBlocksAndClears) {
    const Rgb shirt{255, 255, 255};
    Art a(30, 9, 255, 255, 255);
    std::vector<uint8_t> line(size_t(4) * 30 * 9, 0);
    for (int y = 0; y < 9; ++y) line[4 * (y * 30 + 10) + 3] = 150;  // a wall of alpha 150 at x = 10
    line[4 * (4 * 30 + 3) + 3] = 200;                               // alpha 200 in the open
    GrowArray<uint8_t> r{};
    flood_background(a.rgba.data(), 30, 9, line.data(), shirt, r);
    EXPECT_EQ(r.data[4 * 30 + 3], 0);  // cleared
    EXPECT_EQ(r.data[4 * 30 + 2], 1);
    EXPECT_EQ(r.data[4 * 30 + 10], 1);  // not a candidate, reached by the dilation
    EXPECT_EQ(r.data[4 * 30 + 11], 1);  // the right side is seeded from its own border
    flood_background(a.rgba.data(), 30, 0, nullptr, shirt, r);
    EXPECT_EQ(r.len, 0);
    grow_free(r);
}

TEST(MaskFilters, BadSizesTouchNothing) {
    GrowArray<uint8_t> r = byte_array_fill(4, 1);
    for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-1, -1}, {70000, 70000}}) {
        dilate_mask(nullptr, w, h, 3, nullptr);
        remove_small_specks(nullptr, w, h, 5);
        remove_short_components(nullptr, w, h, 5);
        remove_faint_components(nullptr, w, h);
        open_mask(nullptr, w, h, 2, r);
        EXPECT_EQ(r.len, 0);
        grow_region(nullptr, nullptr, w, h, 2, r);
        EXPECT_EQ(r.len, 0);
        flood_background(nullptr, w, h, nullptr, Rgb{0, 0, 0}, r);
        EXPECT_EQ(r.len, 0);
    }
    grow_free(r);
}

}  // namespace
