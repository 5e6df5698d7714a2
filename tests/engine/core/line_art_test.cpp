/*
 * Checks a line art detector against generated pictures whose outline and fill pixels are known in
 * advance. Artwork paints the shapes and records the two maps, the detector writes an RGBA layer,
 * and the tests compare that layer's alpha with the maps. The detector tests cover both parameter
 * sets, thread counts, masks, rejected sizes and the first-pass settings. The last test bypasses
 * the detector and holds its edge step against a brute-force closing. A layer can be passed to
 * several detections in turn and is freed once at the end.
 */
#include "engine/core/line_art.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "raster_fixtures.h"

namespace {

using fixtures::at_one_and_all_threads;
using fixtures::same_bytes;

// A generated artwork on a white ground: a red disk, a blue rectangle and
// a yellow ellipse, each optionally outlined by a grey stroke of value
// `ink`, `stroke` pixels wide (straddling the fill's edge).
struct Artwork {
    int w, h;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> stroke_px;  // 1 on the outline
    std::vector<uint8_t> fill_px;    // 1 inside a fill, at least 6 pixels from any outline

    Artwork(int w_, int h_, int stroke, uint8_t alpha = 255, uint8_t ink = 20)
        : w(w_), h(h_), rgba(size_t(4) * w_ * h_, 255), stroke_px(size_t(w_) * h_), fill_px(size_t(w_) * h_) {
        // Positions and radii scale with the image, but the disk takes both radii from the width
        // so that it stays round. The proportions keep the shapes and their strokes apart at the
        // sizes used here. This matters because stroke_px is never cleared when a later shape
        // paints over an earlier one.
        struct Shape {
            double cx, cy, rx, ry;
            bool box;
            uint8_t r, g, b;
        } shapes[] = {{0.30 * w, 0.32 * h, 0.18 * w, 0.18 * w, false, 220, 40, 40},
                      {0.70 * w, 0.35 * h, 0.17 * w, 0.20 * h, true, 40, 90, 210},
                      {0.50 * w, 0.75 * h, 0.30 * w, 0.14 * h, false, 245, 215, 50}};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                size_t i = size_t(y) * w + x;
                uint8_t* p = &rgba[4 * i];
                p[3] = alpha;
                for (const Shape& s : shapes) {
                    // Signed distance (in pixels, approximately) from the shape's edge; < 0 inside.
                    double dx = (x + 0.5 - s.cx), dy = (y + 0.5 - s.cy), dist;
                    // The box distance is the larger overhang of the two axes. The ellipse
                    // distance is exact for the disk but only approximate for the wide ellipse: at
                    // 320x260 its radii are 96 and 36.4, so one pixel outwards at its left or
                    // right end adds only about 0.38, and the stroke is wider there.
                    if (s.box)
                        dist = std::max(std::fabs(dx) - s.rx, std::fabs(dy) - s.ry);
                    else
                        dist = (std::sqrt((dx / s.rx) * (dx / s.rx) + (dy / s.ry) * (dy / s.ry)) - 1.0) *
                               std::min(s.rx, s.ry);
                    if (dist < 0) p[0] = s.r, p[1] = s.g, p[2] = s.b;
                    // Runs after the fill so that ink covers the inner half of the stroke: a
                    // stroke of 4 takes distances from -2 to 2. Without the test for a positive
                    // stroke, a pixel at distance exactly 0 would be inked even when no outline is
                    // wanted.
                    if (stroke > 0 && std::fabs(dist) <= stroke / 2.0) {
                        p[0] = p[1] = p[2] = ink;
                        stroke_px[i] = 1;
                    }
                }
            }
        // Needs a second pass over the image, since the search below looks at outline pixels in
        // rows that the first pass reaches later.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                size_t i = size_t(y) * w + x;
                bool far = true;
                for (int dy = -6; dy <= 6 && far; ++dy)
                    for (int dx = -6; dx <= 6 && far; ++dx) {
                        int xx = x + dx, yy = y + dy;
                        // Positions outside the image count as free of outline, so a fill near the
                        // border can still qualify.
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                        if (stroke_px[size_t(yy) * w + xx]) far = false;
                    }
                const uint8_t* p = &rgba[4 * i];
                // The white ground is told from a fill by colour alone, which works because no
                // shape is pure white.
                fill_px[i] = far && !(p[0] == 255 && p[1] == 255 && p[2] == 255) && !stroke_px[i];
            }
    }
};

// Copies every fourth byte, so the result stays valid after the layer is freed. An empty layer
// gives an empty vector.
std::vector<uint8_t> alpha_of(const LineArtLayer& l) {
    std::vector<uint8_t> a(l.rgba.len / 4);
    for (size_t i = 0; i < a.size(); ++i) a[i] = l.rgba.data[4 * i + 3];
    return a;
}

LineArtParams light() {
    LineArtParams p;
    line_art_params_light(p);
    return p;
}

TEST(DetectLineArt, OutlinesComeOutStrongAndFillsEmpty) {
    Artwork art(320, 260, 4);
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark-shirt set" : "light-shirt set");
        LineArtParams p = light();
        // Written over the light values, so any field the dark set left alone would keep its light
        // setting.
        if (dark) line_art_params_dark(p);
        LineArtLayer layer{};
        detect_line_art(p, art.rgba.data(), art.w, art.h, nullptr, layer);
        ASSERT_EQ(layer.present, 1);
        ASSERT_EQ(layer.rgba.len, 4 * art.w * art.h);
        auto a = alpha_of(layer);
        int stroke = 0, stroke_high = 0, fill = 0, fill_inked = 0, white_inked = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            if (art.stroke_px[i]) stroke++, stroke_high += a[i] >= 200;
            if (art.fill_px[i]) fill++, fill_inked += a[i] > 0;
            const uint8_t* px = &art.rgba[4 * i];
            bool white = px[0] == 255 && px[1] == 255 && px[2] == 255;
            if (white) {
                // white far from the outlines takes no ink
                int x = int(i) % art.w, y = int(i) / art.w;
                // The margin also keeps the unchecked index below in range: x is at least 9 and at
                // most w - 9, so x + dx stays within 1 to w - 1.
                bool far = x > 8 && y > 8 && x < art.w - 8 && y < art.h - 8;
                for (int dy = -8; dy <= 8 && far; ++dy)
                    for (int dx = -8; dx <= 8 && far; ++dx)
                        if (art.stroke_px[size_t(y + dy) * art.w + x + dx]) far = false;
                white_inked += far && a[i] > 0;
            }
            EXPECT_TRUE(a[i] == 0 || a[i] > 5);
            // The OR is zero only if all three colour bytes are, so the layer must be black even
            // where its alpha is 0.
            EXPECT_EQ(layer.rgba.data[4 * i] | layer.rgba.data[4 * i + 1] | layer.rgba.data[4 * i + 2], 0);
        }
        // These two minimum counts keep the ratio and zero checks below from passing on an almost
        // empty map.
        EXPECT_GT(stroke, 1000);
        EXPECT_GT(fill, 10000);
        EXPECT_GE(stroke_high, stroke * 95 / 100) << stroke_high << " of " << stroke;
        EXPECT_EQ(fill_inked, 0);
        EXPECT_EQ(white_inked, 0);
        free_line_art_layer(layer);
    }
}

TEST(DetectLineArt, WithoutStrokesNothingIsDetected) {
    Artwork art(320, 260, 0);
    LineArtLayer layer{};
    detect_line_art(light(), art.rgba.data(), art.w, art.h, nullptr, layer);
    EXPECT_EQ(layer.present, 1);  // the detector ran
    for (uint8_t v : alpha_of(layer)) ASSERT_EQ(v, 0);
    free_line_art_layer(layer);
}

TEST(DetectLineArt, SameBytesAtAnyThreadCount) {
    Artwork art(200, 180, 3);
    auto [one, all] = at_one_and_all_threads([&] {
        LineArtLayer layer{};
        detect_line_art(light(), art.rgba.data(), art.w, art.h, nullptr, layer);
        auto a = alpha_of(layer);
        free_line_art_layer(layer);
        return a;
    });
    EXPECT_TRUE(same_bytes(one, all));
    // Two empty results would also compare equal, so a minimum of inked pixels is required.
    EXPECT_GT(std::count_if(one.begin(), one.end(), [](uint8_t v) { return v > 0; }), 500);
}

TEST(DetectLineArt, TransparentOrMaskedOutArtworkGivesAnEmptyLayer) {
    Artwork faint(160, 140, 4, 15);  // alpha 15: never near-neutral
    Artwork art(160, 140, 4);
    std::vector<uint8_t> none(size_t(160) * 140, 0), left(size_t(160) * 140, 0);
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 80; ++x) left[size_t(y) * 160 + x] = 1;
    // This one layer goes through all five calls below without being freed in between.
    LineArtLayer layer = {byte_array_fill(12, 9), 0};  // previous contents are replaced
    detect_line_art(light(), faint.rgba.data(), 160, 140, nullptr, layer);
    EXPECT_EQ(layer.present, 1);
    for (uint8_t v : alpha_of(layer)) ASSERT_EQ(v, 0);
    detect_line_art(light(), art.rgba.data(), 160, 140, none.data(), layer);
    for (uint8_t v : alpha_of(layer)) ASSERT_EQ(v, 0);
    detect_line_art(light(), art.rgba.data(), 160, 140, left.data(), layer);
    auto a = alpha_of(layer);
    int inside = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!left[i]) {
            ASSERT_EQ(a[i], 0) << i;
        }
        inside += a[i] > 0;
    }
    EXPECT_GT(inside, 500);
    detect_line_art(light(), nullptr, 0, 140, nullptr, layer);  // bad size: empty, not run
    EXPECT_EQ(layer.rgba.len, 0);
    EXPECT_EQ(layer.present, 0);
    // 70000 x 70000 is 4.9 billion pixels, more than a 32-bit count holds. The null image is
    // acceptable because the size is rejected first.
    detect_line_art(light(), nullptr, 70000, 70000, nullptr, layer);
    EXPECT_EQ(layer.rgba.len, 0);
    free_line_art_layer(layer);
}

TEST(DetectLineArt, LightSetRunsItsFirstPassWithTheFixedValues) {
    // Mid-grey outlines (luminance 110) are beyond the second pass's
    // luminance limit: only the first pass finds them.
    Artwork art(200, 180, 3, 255, 110);
    auto inked = [&](const LineArtParams& p) {
        LineArtLayer layer{};
        detect_line_art(p, art.rgba.data(), art.w, art.h, nullptr, layer);
        auto a = alpha_of(layer);
        free_line_art_layer(layer);
        return a;
    };
    LineArtParams base = light(), noise = light(), explicit_fixed = light(), zeros = light();
    // The switch pass1_from_record is left as the light set has it, so equal output shows that
    // these values are not read.
    noise.pass1_radius = noise.pass1_min_closing = noise.pass1_max_luminance = 1;
    noise.pass1_strong_depth = noise.pass1_weak_depth = 1;
    // With the switch on, the record's values are read, and these must reproduce the output of the
    // fixed ones.
    explicit_fixed.pass1_from_record = 1;
    explicit_fixed.pass1_radius = 6, explicit_fixed.pass1_min_closing = 115,
    explicit_fixed.pass1_max_luminance = 145;
    explicit_fixed.pass1_strong_depth = 36, explicit_fixed.pass1_weak_depth = 18;
    zeros.pass1_from_record = 1;  // the record's zeros, read: the first pass marks nothing
    auto a = inked(base);
    int stroke = 0, found = 0;
    for (size_t i = 0; i < a.size(); ++i)
        stroke += art.stroke_px[i], found += art.stroke_px[i] && a[i] >= 128;
    EXPECT_GT(found, stroke / 5);
    EXPECT_EQ(a, inked(noise));
    EXPECT_EQ(a, inked(explicit_fixed));
    auto z = inked(zeros);
    EXPECT_EQ(std::count_if(z.begin(), z.end(), [](uint8_t v) { return v > 0; }), 0);
}

// Closing by brute force: the minimum over the clipped window of the
// maximum over the clipped window.
TEST(LineArtEdgeTest, MatchesBruteForceClosingAndOnlySetsBits) {
    const int w = 70, h = 66;
    auto l08 = fixtures::random_plane(w, h, 5, 0, 200);
    auto neutral = fixtures::random_mask(w, h, 6, 70);
    // Radius 0 makes the closing equal to the plane, so every depth is 0 and only the preset pixel
    // may be set.
    for (int radius : {0, 2, 6}) {
        std::vector<float> dil(l08.size()), clo(l08.size());
        for (int pass = 0; pass < 2; ++pass)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Pass 0 stores the window maximum of the plane in dil, and pass 1 stores the
                    // window minimum of dil in clo. The second needs the whole of the first.
                    const std::vector<float>& src = pass ? dil : l08;
                    float m = pass ? INFINITY : -INFINITY;
                    for (int yy = std::max(0, y - radius); yy <= std::min(h - 1, y + radius); ++yy)
                        for (int xx = std::max(0, x - radius); xx <= std::min(w - 1, x + radius); ++xx)
                            m = pass ? std::min(m, src[yy * w + xx]) : std::max(m, src[yy * w + xx]);
                    (pass ? clo : dil)[y * w + x] = m;
                }
        std::vector<uint8_t> strong(l08.size(), 0), weak(l08.size(), 0);
        // Pixel 0 is expected to be 1 below whatever its values are.
        strong[0] = weak[0] = 1;  // set bits stay set
        std::vector<float> w1(l08.size()), w2(l08.size()), sc(l08.size());
        LineArtPlanes pl{w,           h,         l08.data(), neutral.data(), strong.data(),
                         weak.data(), w1.data(), w2.data(),  sc.data()};
        // The reference uses the whole radius, so the fraction has to be dropped: 2.9 must act as
        // 2, not 3.
        line_art_edge_test(pl, radius + 0.9, 60, 150, 40, 20);
        for (int i = 0; i < w * h; ++i) {
            bool test = neutral[i] && clo[i] >= 60 && l08[i] <= 150;
            // For example, a closing of 100 over a value of 70 gives depth 30: enough for weak
            // (20) but not for strong (40).
            double depth = double(clo[i]) - l08[i];
            ASSERT_EQ(strong[i], (i == 0) || (test && depth >= 40)) << radius << " " << i;
            ASSERT_EQ(weak[i], (i == 0) || (test && depth >= 20)) << radius << " " << i;
        }
    }
}

}  // namespace
