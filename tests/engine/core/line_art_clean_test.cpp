#include "engine/core/line_art_clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/gaussian.h"
#include "engine/core/kernels.h"
#include "engine/core/settings.h"
#include "line_art_fixtures.h"
#include "raster_fixtures.h"

namespace {

using fixtures::at_one_and_all_threads;
using fixtures::same_bytes;
using namespace line_art_fixtures;

std::vector<uint8_t> alpha_of(const LineArtLayer& l) {
    std::vector<uint8_t> a(l.rgba.len / 4);
    for (size_t i = 0; i < a.size(); ++i) a[i] = l.rgba.data[4 * i + 3];
    return a;
}

// A layer whose alpha is `a` over [x0, x1) x [y0, y1).
LineArtLayer layer_with(int w, int h, int x0, int y0, int x1, int y1, uint8_t a) {
    LineArtLayer l = layer_of(w, h);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) l.rgba.data[4 * (y * w + x) + 3] = a;
    return l;
}

TEST(CleanLineArtEdges, AbsentLayerIsUntouched) {
    Image img(20, 20, {0, 0, 0, 255});
    LineArtLayer l = layer_with(20, 20, 5, 5, 10, 10, 200);
    l.present = 0;
    const std::vector<uint8_t> before(l.rgba.data, l.rgba.data + l.rgba.len);
    clean_line_art_edges(l, img.rgba.data(), 20, 20, 2);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), l.rgba.data));
    free_line_art_layer(l);
}

TEST(CleanLineArtEdges, AlphaFollowsTheStrokeOnHighContrast) {
    // A black vertical stroke (columns 20..24) on white, with a grey edge
    // column 25 whose value changes down the rows; the old mask covers
    // columns 20..25. Contrast c is about 255: alpha 255 up to L = 0.3 c
    // (76.5), 0 from the midpoint (127.5), linear between.
    struct Row {
        int y;
        uint8_t grey;
        int alpha;
    } rows[] = {{8, 60, 255}, {16, 100, 138}, {24, 128, 0}, {32, 76, 255}};
    Image img(50, 40, {255, 255, 255, 255});
    img.rect(20, 0, 25, 40, {0, 0, 0, 255});
    for (const Row& r : rows) img.rect(25, r.y - 2, 26, r.y + 3, {r.grey, r.grey, r.grey, 255});
    LineArtLayer l = layer_with(50, 40, 20, 0, 26, 40, 255);
    clean_line_art_edges(l, img.rgba.data(), 50, 40, 2);
    const auto a = alpha_of(l);
    for (const Row& r : rows) {
        EXPECT_NEAR(a[r.y * 50 + 25], r.alpha, 1) << "grey " << int(r.grey);
        EXPECT_EQ(a[r.y * 50 + 22], 255);
        EXPECT_EQ(a[r.y * 50 + 27], 0);  // white, inside the zone
        EXPECT_EQ(a[r.y * 50 + 40], 0);  // outside the zone
    }
    free_line_art_layer(l);
}

TEST(CleanLineArtEdges, BrightColourfulStrokesGoFlatAreasKeepTheOldMask) {
    // A saturated red stroke (spread 255, L 54) on white: alpha 0 although
    // the old mask says 255.
    Image red(40, 30, {255, 255, 255, 255});
    red.rect(10, 0, 15, 30, {255, 0, 0, 255});
    LineArtLayer l = layer_with(40, 30, 10, 0, 15, 30, 255);
    clean_line_art_edges(l, red.rgba.data(), 40, 30, 2);
    const auto a = alpha_of(l);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](uint8_t v) { return v == 0; }));
    free_line_art_layer(l);

    // A flat grey area with a little texture (contrast below 30, no
    // colour): the old mask, as 0/255, inside the zone.
    Image flat(40, 30, {120, 120, 120, 255});
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            if ((x + y) % 5 == 0) flat.set(x, y, {135, 135, 135, 255});
    LineArtLayer f = layer_with(40, 30, 10, 10, 20, 20, 255);
    for (int x = 10; x < 20; ++x) f.rgba.data[4 * (15 * 40 + x) + 3] = 100;  // a row below 128
    clean_line_art_edges(f, flat.rgba.data(), 40, 30, 2);
    const auto b = alpha_of(f);
    EXPECT_EQ(b[12 * 40 + 12], 255);
    EXPECT_EQ(b[15 * 40 + 15], 0);
    EXPECT_EQ(b[12 * 40 + 21], 0);  // in the zone, outside the old mask
    free_line_art_layer(f);
}

std::vector<uint8_t> clean(const Image& img, uint8_t widen, const EngineSettings& s) {
    GrowArray<uint8_t> r{};
    clean_artwork(s, img.rgba.data(), img.w, img.h, r, widen);
    std::vector<uint8_t> v(r.data, r.data + r.len);
    grow_free(r);
    return v;
}

EngineSettings default_settings() {
    EngineSettings s{};
    init_engine_settings(&s);
    return s;
}

TEST(CleanArtwork, FlatNoiseTakesTheBlurEdgesAndBorderStay) {
    const EngineSettings s = default_settings();
    // Left half dark grey, right half light grey, each with +-1 noise.
    const int w = 60, h = 30;
    Image img(w, h, {0, 0, 0, 255});
    fixtures::Lcg g(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = uint8_t((x < 30 ? 60 : 200) + int(g.next() % 3) - 1);
            img.set(x, y, {v, uint8_t(v + 1), v, uint8_t(100 + x)});
        }
    const auto plain = clean(img, 0, s), wide = clean(img, 1, s);
    // The red channel blurred with sigma clean_sigma, for the flat areas.
    std::vector<float> red(size_t(w) * h), scratch(red.size());
    for (size_t i = 0; i < red.size(); ++i) red[i] = img.rgba[4 * i];
    gaussian_blur(red.data(), w, h, s.clean_sigma, scratch.data(), red.data());
    auto at = [&](const std::vector<uint8_t>& v, int x, int y, int k) {
        return v[4 * (size_t(y) * w + x) + k];
    };
    for (int y = 1; y < h - 1; ++y) {
        // Far from the edge: the blur, in both forms.
        for (int x : {8, 50}) {
            const int want = int(std::floor(red[size_t(y) * w + x] + 0.5f));
            EXPECT_EQ(at(plain, x, y, 0), want);
            EXPECT_EQ(at(wide, x, y, 0), want);
        }
        // At the edge (gradient far above 14) nothing changes; five pixels
        // away only the widened gradient protects the pixel.
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(at(plain, 29, y, k), at(img.rgba, 29, y, k));
            EXPECT_EQ(at(wide, 25, y, k), at(img.rgba, 25, y, k));
        }
    }
    int changed = 0;
    for (int y = 1; y < h - 1; ++y) changed += at(plain, 24, y, 0) != at(img.rgba, 24, y, 0);
    EXPECT_GT(changed, 5);
    // Alpha and the border never change.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(at(plain, x, y, 3), at(img.rgba, x, y, 3));
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
                for (int k = 0; k < 3; ++k) EXPECT_EQ(at(plain, x, y, k), at(img.rgba, x, y, k));
            }
        }
}

// The clean option written out plainly, pixel by pixel in one thread: the
// gradient of the sigma-1 blur of the raw luminance (0 on the border),
// spread by the square maximum when widened, and each inner pixel's R, G, B
// moved towards its own blur. The blurs and the maximum filter are the
// kernels' own (tested on their own against references).
std::vector<uint8_t> plain_clean(const Image& img, bool widen, const EngineSettings& s) {
    const int w = img.w, h = img.h;
    const size_t n = size_t(w) * h;
    std::vector<float> yb(n), scratch(n), grad(n, 0.0f), ch[3];
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &img.rgba[4 * i];
        yb[i] = float(luminance(p[0], p[1], p[2]));
    }
    gaussian_blur(yb.data(), w, h, 1.0, scratch.data(), yb.data());
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const size_t i = size_t(y) * w + x;
            const double gx = double(yb[i + 1]) - yb[i - 1], gy = double(yb[i + w]) - yb[i - w];
            const double m = std::max(std::fabs(gx), std::fabs(gy));
            grad[i] = m == 0 ? 0.0f : float(m * std::sqrt((gx / m) * (gx / m) + (gy / m) * (gy / m)));
        }
    if (widen) {
        std::vector<float> t(n);
        max_filter_square(grad.data(), w, h, int(std::ceil(2 * s.clean_sigma)), scratch.data(), t.data());
        grad.swap(t);
    }
    for (int c = 0; c < 3; ++c) {
        ch[c].resize(n);
        for (size_t i = 0; i < n; ++i) ch[c][i] = img.rgba[4 * i + c];
        gaussian_blur(ch[c].data(), w, h, s.clean_sigma, scratch.data(), ch[c].data());
    }
    std::vector<uint8_t> out = img.rgba;
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const size_t i = size_t(y) * w + x;
            double u = (grad[i] - s.clean_ramp_low) / (s.clean_ramp_high - s.clean_ramp_low);
            u = grad[i] <= s.clean_ramp_low ? 0.0 : grad[i] >= s.clean_ramp_high ? 1.0 : u;
            const double weight = 1.0 - (3.0 - 2.0 * u) * u * u;
            if (!(weight > 0.01)) continue;
            for (int c = 0; c < 3; ++c) {
                const double v = out[4 * i + c];
                out[4 * i + c] = uint8_t(std::clamp(round_half_up(v + (ch[c][i] - v) * weight), 0.0, 255.0));
            }
        }
    return out;
}

TEST(CleanArtwork, BothFormsMatchThePlainFormAtOneAndSixteenThreads) {
    const EngineSettings s = default_settings();
    // Flat noisy areas, a hard edge and a soft ramp, on an odd size.
    const int w = 83, h = 71;
    Image img(w, h, {0, 0, 0, 255});
    fixtures::Lcg g(11);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int base = x < 30 ? 40 : x < 50 ? 40 + (x - 30) * 8 : 230;
            const uint8_t v = uint8_t(std::clamp(base + int(g.next() % 9) - 4, 0, 255));
            img.set(x, y, {v, uint8_t(255 - v), uint8_t((v + y) % 256), uint8_t(g.next() % 256)});
        }
    for (bool widen : {false, true}) {
        const auto want = plain_clean(img, widen, s);
        auto [one, all] = at_one_and_all_threads([&] { return clean(img, widen, s); });
        EXPECT_TRUE(same_bytes(one, want)) << widen;
        EXPECT_TRUE(same_bytes(all, want)) << widen;
    }
}

TEST(CleanArtwork, ThinImagesComeBackAsCopies) {
    const EngineSettings s = default_settings();
    for (auto [w, h] : {std::pair{2, 40}, std::pair{40, 2}, std::pair{1, 1}}) {
        Image img = dark_shirt_artwork(w, h);
        EXPECT_TRUE(same_bytes(clean(img, 1, s), img.rgba)) << w << "x" << h;
        GrowArray<uint8_t> plain{}, widened{};
        clean_artwork_pair(s, img.rgba.data(), w, h, plain, widened);
        EXPECT_TRUE(same_bytes(std::vector<uint8_t>(plain.data, plain.data + plain.len), img.rgba));
        EXPECT_TRUE(same_bytes(std::vector<uint8_t>(widened.data, widened.data + widened.len), img.rgba));
        grow_free(plain);
        grow_free(widened);
    }
}

TEST(LineArtCleanUp, SameBytesAtOneAndSixteenThreads) {
    const EngineSettings s = default_settings();
    Image img = dark_shirt_artwork(131, 97);
    fixtures::Lcg g(5);
    for (size_t i = 0; i < img.rgba.size(); ++i)
        img.rgba[i] = uint8_t(std::clamp(int(img.rgba[i]) + int(g.next() % 7) - 3, 0, 255));
    auto [one, all] = at_one_and_all_threads([&] {
        std::vector<uint8_t> out = clean(img, 0, s), wide = clean(img, 1, s);
        // The pair gives both forms from one set of blurs.
        GrowArray<uint8_t> plain{}, widened{};
        clean_artwork_pair(s, img.rgba.data(), img.w, img.h, plain, widened);
        EXPECT_TRUE(same_bytes(out, std::vector<uint8_t>(plain.data, plain.data + plain.len)));
        EXPECT_TRUE(same_bytes(wide, std::vector<uint8_t>(widened.data, widened.data + widened.len)));
        grow_free(plain);
        grow_free(widened);
        out.insert(out.end(), wide.begin(), wide.end());
        LineArtLayer l = layer_of(img.w, img.h);
        for (int i = 0; i < img.w * img.h; ++i) l.rgba.data[4 * i + 3] = img.rgba[4 * i] < 60 ? 255 : 0;
        clean_line_art_edges(l, img.rgba.data(), img.w, img.h, 3);
        out.insert(out.end(), l.rgba.data, l.rgba.data + l.rgba.len);
        free_line_art_layer(l);
        return out;
    });
    EXPECT_TRUE(same_bytes(one, all));
}

}  // namespace
