/*
 * Checks the raster kernels (the 1-2-1 blur, the square and disk maximum filters, and binary disk
 * morphology) against slow loops that apply each definition pixel by pixel. The comparison tests
 * share one path: a generated plane goes through the kernel at one thread and at all threads, the
 * first result is compared with the loop, and the second with the first. Equality is byte for
 * byte, so a loop must round exactly where its kernel does. Small hand-worked cases cover borders,
 * extreme radii and rejected sizes.
 */
#include "engine/core/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "raster_fixtures.h"

namespace {

using fixtures::at_one_and_all_threads;
using fixtures::random_mask;
using fixtures::random_plane;
using fixtures::same_bytes;

// Plain reference loops: the definitions, written out directly.
std::vector<float> ref_blur_121(const std::vector<float>& s, int w, int h) {
    // The horizontal pass is rounded to float in t before the vertical pass reads it. Swapping the
    // passes, or keeping t in double, could change last bits and fail the byte comparison. Clamped
    // coordinates make a border pixel stand in for its missing neighbour.
    std::vector<float> t(s.size()), d(s.size());
    auto cx = [&](int x) { return std::clamp(x, 0, w - 1); };
    auto cy = [&](int y) { return std::clamp(y, 0, h - 1); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            t[y * w + x] =
                float((double(s[y * w + cx(x - 1)]) + 2.0 * s[y * w + x] + s[y * w + cx(x + 1)]) * 0.25);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d[y * w + x] =
                float((double(t[cy(y - 1) * w + x]) + 2.0 * t[y * w + x] + t[cy(y + 1) * w + x]) * 0.25);
    return d;
}

// The window is cut at the plane's edges, so outside pixels take no part, and `in` receives
// offsets from the centre, not coordinates. Starting from -INFINITY keeps the result right for
// planes that are negative throughout.
template <typename InWindow>
std::vector<float> ref_max(const std::vector<float>& s, int w, int h, int r, InWindow in) {
    std::vector<float> d(s.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float m = -INFINITY;
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
                    if (in(xx - x, yy - y)) m = std::max(m, s[yy * w + xx]);
            d[y * w + x] = m;
        }
    return d;
}

// Dilation gives 1 when the disk holds a set pixel, erosion when it holds no unset one. Pixels
// beyond the border count as neither, so the border does not erode. Any nonzero input is set, but
// the output is only 0 or 1.
std::vector<uint8_t> ref_disk_morph(const std::vector<uint8_t>& s, int w, int h, int r, bool dilate) {
    std::vector<uint8_t> d(s.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool any_set = false, any_unset = false;
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                    int64_t dx = xx - x, dy = yy - y;
                    if (dx * dx + dy * dy > int64_t(r) * r) continue;
                    (s[yy * w + xx] ? any_set : any_unset) = true;
                }
            d[y * w + x] = dilate ? any_set : !any_unset;
        }
    return d;
}

// The blur test uses only w and h; the other comparison tests also use r. In the one-column and
// one-row planes, both neighbours across the thin direction clamp to the pixel itself.
struct Dims {
    int w, h, r;
};
// Sizes with >= 64 rows run on several threads; the others on one. Radii
// cover 0, the plus shape, the arithmetic cases, and larger than the plane.
const Dims kDims[] = {{97, 71, 0}, {97, 71, 1},  {97, 71, 3}, {80, 67, 8},  {1, 70, 2},
                      {70, 1, 2},  {13, 9, 200}, {5, 66, 7},  {64, 64, 63}, {3, 3, 1}};

TEST(Blur121, MatchesReferenceAndIsTheSameAtAnyThreadCount) {
    for (Dims d : kDims) {
        SCOPED_TRACE(testing::Message() << d.w << "x" << d.h);
        auto src = random_plane(d.w, d.h, d.w * 31 + d.h);
        auto [one, all] = at_one_and_all_threads([&] {
            // The blur overwrites its source, so each run needs a fresh copy; otherwise the second
            // run would blur the first one's result.
            std::vector<float> s = src, t(src.size());
            blur_121(s.data(), d.w, d.h, t.data(), s.data());  // in place
            return s;
        });
        EXPECT_TRUE(same_bytes(one, ref_blur_121(src, d.w, d.h)));
        EXPECT_TRUE(same_bytes(one, all));
    }
}

TEST(Blur121, ConstantStaysConstantAndEdgesWeighTheirOwnPixel) {
    std::vector<float> c(7 * 5, 42.5f), t(c.size()), d(c.size());
    blur_121(c.data(), 7, 5, t.data(), d.data());
    for (float v : d) EXPECT_EQ(v, 42.5f);
    std::vector<float> row = {4, 0, 0, 8}, t2(4), d2(4);
    blur_121(row.data(), 4, 1, t2.data(), d2.data());
    EXPECT_EQ(d2[0], 3.0f);  // (4 + 2*4 + 0) / 4
    EXPECT_EQ(d2[3], 6.0f);  // (0 + 2*8 + 8) / 4
}

TEST(MaxFilterSquare, MatchesReferenceAndIsTheSameAtAnyThreadCount) {
    for (Dims d : kDims) {
        SCOPED_TRACE(testing::Message() << d.w << "x" << d.h << " r " << d.r);
        auto src = random_plane(d.w, d.h, d.r * 7 + d.w, -50, 50);
        auto [one, all] = at_one_and_all_threads([&] {
            std::vector<float> s = src, t(src.size());
            max_filter_square(s.data(), d.w, d.h, d.r, t.data(), s.data());  // in place
            return s;
        });
        EXPECT_TRUE(same_bytes(one, ref_max(src, d.w, d.h, d.r, [](int, int) { return true; })));
        EXPECT_TRUE(same_bytes(one, all));
    }
}

// The whole plane lies below -1e9, so a filter that started its maximum at such a "small enough"
// constant would return the constant instead of -1.5e9.
TEST(MaxFilterSquare, RadiusBeyondThePlaneGivesTheGlobalMaximumEvenBelowMinusABillion) {
    std::vector<float> s = random_plane(6, 4, 3, -3e9f, -2e9f), t(24), d(24);
    s[17] = -1.5e9f;
    max_filter_square(s.data(), 6, 4, 1000, t.data(), d.data());
    for (float v : d) EXPECT_EQ(v, -1.5e9f);
}

TEST(MaxFilterDisk, MatchesReferenceAndIsTheSameAtAnyThreadCount) {
    for (Dims d : kDims) {
        SCOPED_TRACE(testing::Message() << d.w << "x" << d.h << " r " << d.r);
        auto src = random_plane(d.w, d.h, d.r * 5 + d.h);
        auto [one, all] = at_one_and_all_threads([&] {
            std::vector<float> out(src.size());
            max_filter_disk(src.data(), d.w, d.h, d.r, out.data());
            return out;
        });
        int64_t rr = int64_t(d.r) * d.r;
        EXPECT_TRUE(same_bytes(one, ref_max(src, d.w, d.h, d.r, [&](int dx, int dy) {
                                   return int64_t(dx) * dx + int64_t(dy) * dy <= rr;
                               })));
        EXPECT_TRUE(same_bytes(one, all));
    }
}

TEST(MaxFilterDisk, RadiusOneIsThePlusShape) {
    std::vector<float> s(25, 0), d(25);
    s[12] = 9;  // centre of 5x5
    max_filter_disk(s.data(), 5, 5, 1, d.data());
    // Index 12 is the centre, 7 and 17 lie above and below it, 11 and 13 beside it. Diagonals have
    // squared distance 2, more than 1, and stay 0.
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(d[i], (i == 7 || i == 11 || i == 12 || i == 13 || i == 17) ? 9 : 0) << i;
}

// Both rules must give the same widest offset in row dy. For r = 5, dy = 3, counting stops at 4,
// since 9 + 16 = 25 fits in 25.5 but 9 + 25 = 34 does not; the root rule floors sqrt(16) to 4. The
// squares are whole numbers, so the extra 0.5 admits no further pixel.
TEST(DiskHalfWidth, AgreesWithBothCountingRules) {
    for (int r = 0; r <= 300; ++r)
        for (int dy = -r; dy <= r; ++dy) {
            int k = 0;  // counted up while dy^2 + k^2 <= r^2 + 0.5 and k <= r
            while (k + 1 <= r && double(dy) * dy + double(k + 1) * (k + 1) <= double(r) * r + 0.5) ++k;
            int by_root = int(std::floor(std::sqrt(double(r) * r - double(dy) * dy) + 1e-9));
            ASSERT_EQ(disk_half_width(r, dy), k) << r << " " << dy;
            ASSERT_EQ(k, by_root) << r << " " << dy;
        }
    // A row outside the disk has no pixels, which -1 tells apart from the single pixel of
    // half-width 0.
    EXPECT_EQ(disk_half_width(3, 4), -1);
}

TEST(BinaryDiskMorph, MatchesReferenceAndIsTheSameAtAnyThreadCount) {
    for (Dims d : kDims)
        for (int dilate = 0; dilate <= 1; ++dilate) {
            SCOPED_TRACE(testing::Message() << d.w << "x" << d.h << " r " << d.r << " dilate " << dilate);
            auto src = random_mask(d.w, d.h, d.r + 11 * dilate, dilate ? 4 : 96, 255);
            auto [one, all] = at_one_and_all_threads([&] {
                // The filler 77 is neither 0 nor 1, so a pixel the kernel fails to write shows up
                // in the comparison.
                std::vector<uint8_t> out(src.size(), 77);
                binary_disk_morph(src.data(), d.w, d.h, d.r, uint8_t(dilate), out.data());
                return out;
            });
            EXPECT_TRUE(same_bytes(one, ref_disk_morph(src, d.w, d.h, d.r, dilate)));
            EXPECT_TRUE(same_bytes(one, all));
        }
}

// With radius 3 on four rows, every disk crosses the border, yet a full mask stays full. A
// negative radius means an empty window: dilation finds nothing set and gives 0, erosion finds
// nothing unset and gives 1, whatever the input.
TEST(BinaryDiskMorph, BorderDoesNotErodeAndNegativeRadiusFills) {
    std::vector<uint8_t> full(9 * 4, 255), empty(9 * 4, 0), out(9 * 4);
    binary_disk_morph(full.data(), 9, 4, 3, 0, out.data());
    for (uint8_t v : out) EXPECT_EQ(v, 1);
    binary_disk_morph(empty.data(), 9, 4, 3, 1, out.data());
    for (uint8_t v : out) EXPECT_EQ(v, 0);
    binary_disk_morph(full.data(), 9, 4, -1, 1, out.data());
    for (uint8_t v : out) EXPECT_EQ(v, 0);
    binary_disk_morph(empty.data(), 9, 4, -1, 0, out.data());
    for (uint8_t v : out) EXPECT_EQ(v, 1);
}

TEST(Kernels, BadSizesTouchNothing) {
    EXPECT_EQ(raster_pixel_count(0, 5), 0);
    EXPECT_EQ(raster_pixel_count(5, -1), 0);
    EXPECT_EQ(raster_pixel_count(70000, 70000), 0);  // 4.9e9 pixels: beyond int32
    // The largest square that fits: 46340 squared is 2147395600, just under the int32 limit of
    // 2147483647, while 46341 squared exceeds it.
    EXPECT_EQ(raster_pixel_count(46340, 46340), int64_t(46340) * 46340);
    for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-3, 2}, {70000, 70000}}) {
        // Null buffers: any access would crash (and the sanitizer build reports it).
        blur_121(nullptr, w, h, nullptr, nullptr);
        max_filter_square(nullptr, w, h, 3, nullptr, nullptr);
        max_filter_disk(nullptr, w, h, 3, nullptr);
        binary_disk_morph(nullptr, w, h, 3, 1, nullptr);
    }
}

}  // namespace
