#include "engine/core/line_art_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "line_art_fixtures.h"
#include "raster_fixtures.h"

namespace {

using fixtures::at_one_and_all_threads;
using fixtures::same_bytes;
using namespace line_art_fixtures;

std::vector<uint8_t> to_vector(const GrowArray<uint8_t>& a) {
    return std::vector<uint8_t>(a.data, a.data + a.len);
}

LineArtParams dark_params(int32_t closing, int32_t dilation) {
    LineArtParams p;
    line_art_params_dark(p);
    p.coarse_closing_steps = closing;
    p.coarse_dilation_steps = dilation;
    return p;
}

std::vector<uint8_t> coarse(const LineArtParams& p, const Image& img) {
    GrowArray<uint8_t> r{};
    coarse_color_mask(p, img.rgba.data(), img.w, img.h, r);
    auto v = to_vector(r);
    grow_free(r);
    return v;
}

// A block region that the mask's 2-step opening keeps as it is: a rectangle
// of a x b blocks with c more blocks on the row below it, dilated by a 3x3
// square and then a plus (the 5x5 square without its corners).
std::set<std::pair<int, int>> stable_region(int a, int b, int c) {
    std::vector<std::pair<int, int>> k;
    for (int y = 0; y < b; ++y)
        for (int x = 0; x < a; ++x) k.push_back({x, y});
    for (int x = 0; x < c; ++x) k.push_back({x, b});
    std::set<std::pair<int, int>> s;
    for (auto [x, y] : k)
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                if (!(std::abs(dx) == 2 && std::abs(dy) == 2)) s.insert({x + dx, y + dy});
    return s;
}

// Paints the blocks of a region, moved by (bx, by), green on the black image.
void paint_blocks(Image& img, const std::set<std::pair<int, int>>& region, int bx, int by) {
    for (auto [x, y] : region)
        for (int py = 0; py < 4; ++py)
            for (int px = 0; px < 4; ++px) img.set(4 * (x + bx) + px, 4 * (y + by) + py, {0, 200, 0, 255});
}

bool any_set(const std::vector<uint8_t>& m) {
    return std::any_of(m.begin(), m.end(), [](uint8_t v) { return v != 0; });
}

TEST(CoarseColorMask, BlackAndDarkRedBlocksAreOff) {
    const Rgba fills[] = {{200, 20, 20, 255}, {9, 9, 9, 255}, {0, 0, 0, 255}, {250, 250, 250, 20}};
    for (const Rgba& f : fills) {
        Image img(64, 48, f);
        EXPECT_FALSE(any_set(coarse(dark_params(20, 2), img)))
            << int(f.r) << "," << int(f.g) << "," << int(f.a);
    }
    // A bright block of the same grid is on, and the mask is 0/1.
    Image img(64, 48, {0, 0, 0, 255});
    paint_blocks(img, stable_region(2, 5, 0), 4, 3);
    const auto m = coarse(dark_params(20, 2), img);
    EXPECT_TRUE(any_set(m));
    EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](uint8_t v) { return v <= 1; }));
}

TEST(CoarseColorMask, SmallRegionLimitIs50BlocksOrTheGridShare) {
    // On 100 x 80 blocks the limit is 50; on 250 x 200 blocks it is
    // 0.0012 * 50000 = 60.
    struct Case {
        int bw, bh, a, b, c;
        size_t blocks;
        bool kept;
    } cases[] = {{100, 80, 3, 3, 1, 49, false},
                 {100, 80, 2, 5, 0, 50, true},
                 {250, 200, 3, 5, 0, 59, false},
                 {250, 200, 2, 6, 1, 60, true}};
    for (const Case& c : cases) {
        const auto region = stable_region(c.a, c.b, c.c);
        ASSERT_EQ(region.size(), c.blocks);
        Image img(4 * c.bw, 4 * c.bh, {0, 0, 0, 255});
        paint_blocks(img, region, 20, 20);
        EXPECT_EQ(any_set(coarse(dark_params(20, 2), img)), c.kept) << c.blocks << " of " << c.bw * c.bh;
    }
}

TEST(CoarseColorMask, MinorRegionsGoAndHolesAreFilled) {
    // Largest region 600 blocks; one of 60 (a tenth) goes, one of 100 (a
    // sixth) stays. No closing and no dilation, so the opened blocks show.
    const auto large = stable_region(14, 29, 7), tenth = stable_region(2, 6, 1),
               sixth = stable_region(4, 9, 0);
    ASSERT_EQ(large.size(), 600u);
    ASSERT_EQ(tenth.size(), 60u);
    ASSERT_EQ(sixth.size(), 100u);
    Image img(4 * 120, 4 * 60, {0, 0, 0, 255});
    paint_blocks(img, large, 5, 5);
    paint_blocks(img, tenth, 50, 10);
    paint_blocks(img, sixth, 90, 10);
    const auto m = coarse(dark_params(0, 0), img);
    auto block_centre = [&](int bx, int by) { return m[size_t(4 * by + 2) * img.w + 4 * bx + 2]; };
    EXPECT_EQ(block_centre(5 + 7, 5 + 14), 1);  // inside the large region
    EXPECT_EQ(block_centre(50, 12), 0);         // the tenth
    EXPECT_EQ(block_centre(91, 13), 1);         // the sixth

    // A ring comes back filled.
    Image ring(4 * 60, 4 * 60, {0, 0, 0, 255});
    for (int i = 0; i < 30; ++i)
        for (auto [x, y] : std::vector<std::pair<int, int>>{{i, 0}, {i, 29}, {0, i}, {29, i}})
            paint_blocks(ring, stable_region(1, 1, 0), 10 + x, 10 + y);
    const auto r = coarse(dark_params(0, 0), ring);
    EXPECT_EQ(r[size_t(4 * 25 + 2) * ring.w + 4 * 25 + 2], 1);  // centre of the hole
    EXPECT_EQ(r[size_t(2) * ring.w + 2], 0);                    // outside the ring
}

TEST(CoarseColorMask, UpsamplingOfOneBlockDropsItsCorners) {
    const int bw = 5, bh = 5, w = 20, h = 20;
    std::vector<uint8_t> d(bw * bh, 0), out(w * h, 9);
    d[2 * bw + 2] = 1;
    upsample_block_mask(d.data(), bw, bh, w, h, out.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool in_block = x >= 8 && x < 12 && y >= 8 && y < 12;
            const bool corner = (x == 8 || x == 11) && (y == 8 || y == 11);
            EXPECT_EQ(out[y * w + x], in_block && !corner ? 1 : 0) << x << "," << y;
        }
}

// The plane that extract_line_art or line_art_alpha makes of an image.
using PlaneOf = void (*)(const uint8_t*, int32_t, int32_t, const uint8_t*, GrowArray<uint8_t>&);
std::vector<uint8_t> plane_of(PlaneOf f, const Image& img, const uint8_t* area = nullptr) {
    GrowArray<uint8_t> r{};
    f(img.rgba.data(), img.w, img.h, area, r);
    auto v = to_vector(r);
    grow_free(r);
    return v;
}

TEST(ExtractLineArt, DarkDeepNonRedStrokesOnly) {
    struct Case {
        Rgba ground, stroke;
        int width;
        bool found;
    } cases[] = {
        {{40, 60, 220, 255}, {0, 0, 0, 255}, 3, true},        // black on blue
        {{240, 240, 240, 255}, {30, 30, 30, 255}, 5, true},   // dark grey on white
        {{250, 20, 20, 255}, {0, 0, 0, 255}, 3, false},       // black on red: the red plane reaches 0.6
        {{240, 240, 240, 255}, {80, 80, 80, 255}, 5, false},  // brighter than 60
        {{40, 60, 220, 255}, {0, 0, 0, 255}, 3, false},       // outside the area mask (below)
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        Image img(80, 60, c.ground);
        img.line(10, 30, 70, 30, c.width, c.stroke);
        const std::vector<uint8_t> none(size_t(img.w) * img.h, 0);
        const auto r = plane_of(extract_line_art, img, k == 4 ? none.data() : nullptr);
        EXPECT_EQ(r[30 * img.w + 40] >= 200, c.found) << "case " << k;
        if (!c.found) {
            EXPECT_FALSE(any_set(r)) << "case " << k;
        }
        EXPECT_EQ(r[5 * img.w + 40], 0) << "case " << k;  // the ground
    }
}

TEST(RefineLineArt, RedAreasAndPiecesGoEvenWithAZeroPlane) {
    Image img(120, 80, {230, 230, 230, 255});
    img.rect(0, 0, 40, 80, {240, 10, 10, 255});  // a red area on the left
    LineArtLayer layer = layer_of(img.w, img.h);
    auto paint = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) layer.rgba.data[4 * (y * img.w + x) + 3] = 255;
    };
    paint(5, 10, 35, 14);                             // a stroke inside the red area
    paint(50, 20, 110, 23);                           // a long stroke on the grey
    paint(60, 60, 65, 65);                            // a speck of 25 pixels
    layer.rgba.data[4 * (70 * img.w + 100) + 3] = 3;  // a faint value below 6
    const std::vector<uint8_t> before(layer.rgba.data, layer.rgba.data + layer.rgba.len);

    GrowArray<uint8_t> empty{};
    refine_line_art(layer, empty, img.rgba.data(), img.w, img.h);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), layer.rgba.data));

    GrowArray<uint8_t> zeros = grow_zeroed<uint8_t>(img.w * img.h);
    refine_line_art(layer, zeros, img.rgba.data(), img.w, img.h);
    auto alpha = [&](int x, int y) { return layer.rgba.data[4 * (y * img.w + x) + 3]; };
    EXPECT_EQ(alpha(20, 12), 0);
    EXPECT_EQ(alpha(80, 21), 255);
    EXPECT_EQ(alpha(62, 62), 0);
    EXPECT_EQ(alpha(100, 70), 0);

    // The extracted plane raises the alpha where it is larger.
    for (int x = 50; x < 110; ++x) zeros.data[40 * img.w + x] = zeros.data[41 * img.w + x] = 180;
    refine_line_art(layer, zeros, img.rgba.data(), img.w, img.h);
    EXPECT_EQ(alpha(80, 40), 180);
    EXPECT_EQ(alpha(80, 21), 255);
    grow_free(zeros);
    free_line_art_layer(layer);
}

TEST(LineArtAlpha, NearBlackStrokesOnTheDarkSideOfTheirEdge) {
    struct Case {
        Rgba ground, stroke;
        int width;
        bool found;
    } cases[] = {
        {{128, 128, 128, 255}, {0, 0, 0, 255}, 3, true},     {{200, 200, 200, 255}, {5, 5, 5, 255}, 5, true},
        {{128, 128, 128, 255}, {25, 25, 25, 255}, 3, false},  // above 14 when blurred
        {{128, 128, 128, 255}, {0, 0, 0, 100}, 3, false},     // alpha below 128
        {{128, 128, 128, 255}, {0, 60, 0, 255}, 3, false},    // not neutral (spread 60)
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        Image img(90, 50, c.ground);
        img.line(10, 25, 80, 25, c.width, c.stroke);
        const auto r = plane_of(line_art_alpha, img);
        EXPECT_EQ(r[25 * img.w + 45], c.found ? 255 : 0) << "case " << k;
        EXPECT_EQ(r[10 * img.w + 45], 0) << "case " << k;
        EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](uint8_t v) { return v == 0 || v == 255; }));
    }
    Image img(90, 50, {128, 128, 128, 255});
    img.line(10, 25, 80, 25, 3, {0, 0, 0, 255});
    const std::vector<uint8_t> none(size_t(img.w) * img.h, 0);
    EXPECT_FALSE(any_set(plane_of(line_art_alpha, img, none.data())));
}

TEST(MergeLineArtAlpha, RaisesNeverLowers) {
    LineArtLayer layer = layer_of(4, 1);
    const uint8_t old[4] = {200, 0, 100, 255}, plane_v[4] = {0, 50, 150, 10}, want[4] = {200, 50, 150, 255};
    for (int i = 0; i < 4; ++i) layer.rgba.data[4 * i + 3] = old[i];
    GrowArray<uint8_t> plane = grow_zeroed<uint8_t>(4);
    std::copy(plane_v, plane_v + 4, plane.data);
    merge_line_art_alpha(layer, plane);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(layer.rgba.data[4 * i + 3], want[i]);
    GrowArray<uint8_t> empty{};
    merge_line_art_alpha(layer, empty);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(layer.rgba.data[4 * i + 3], want[i]);
    grow_free(plane);
    free_line_art_layer(layer);
}

TEST(LineArtExtraction, SameBytesAtOneAndSixteenThreads) {
    const Image img = dark_shirt_artwork(161, 123);
    const LineArtParams p = dark_params(20, 2);
    auto [one, all] = at_one_and_all_threads([&] {
        auto area = coarse(p, img);
        LineArtLayer layer{};
        detect_line_art(p, img.rgba.data(), img.w, img.h, area.data(), layer);
        GrowArray<uint8_t> plane{}, complete{};
        extract_line_art(img.rgba.data(), img.w, img.h, area.data(), plane);
        refine_line_art(layer, plane, img.rgba.data(), img.w, img.h);
        line_art_alpha(img.rgba.data(), img.w, img.h, area.data(), complete);
        merge_line_art_alpha(layer, complete);
        std::vector<uint8_t> out = area;
        out.insert(out.end(), plane.data, plane.data + plane.len);
        out.insert(out.end(), layer.rgba.data, layer.rgba.data + layer.rgba.len);
        grow_free(plane);
        grow_free(complete);
        free_line_art_layer(layer);
        return out;
    });
    EXPECT_TRUE(same_bytes(one, all));
    // The fixture exercises every stage: the area, the plane and the alpha.
    const size_t n = size_t(img.w) * img.h;
    EXPECT_TRUE(std::any_of(one.begin(), one.begin() + n, [](uint8_t v) { return v == 1; }));
    EXPECT_TRUE(std::any_of(one.begin() + n, one.begin() + 2 * n, [](uint8_t v) { return v > 200; }));
}

}  // namespace
