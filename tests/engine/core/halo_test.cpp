#include "engine/core/halo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "line_art_fixtures.h"
#include "raster_fixtures.h"

namespace {

using fixtures::at_one_and_all_threads;
using fixtures::same_bytes;
using namespace line_art_fixtures;

constexpr Rgba kRed{250, 0, 0, 255};
constexpr Rgb kWhiteShirt{255, 255, 255};

std::vector<uint8_t> halo(const Image& img, const std::vector<uint8_t>& line, double threshold,
                          Rgb shirt = kWhiteShirt, const uint8_t* background = nullptr) {
    GrowArray<uint8_t> r{};
    treat_halo(img.rgba.data(), img.w, img.h, line.data(), shirt, threshold, background, r);
    std::vector<uint8_t> v(r.data, r.data + r.len);
    grow_free(r);
    return v;
}

// A line-art RGBA (black, alpha a) over the rectangle [x0, x1) x [y0, y1).
void paint_line(std::vector<uint8_t>& line, int w, int x0, int y0, int x1, int y1, uint8_t a) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) line[4 * (size_t(y) * w + x) + 3] = a;
}

Rgba pixel(const std::vector<uint8_t>& v, int w, int x, int y) {
    const uint8_t* p = &v[4 * (size_t(y) * w + x)];
    return {p[0], p[1], p[2], p[3]};
}

bool same(Rgba a, Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

TEST(TreatHalo, NoLineArtAboveTwelveCopiesTheImage) {
    Image img = dark_shirt_artwork(50, 40);
    std::vector<uint8_t> line(img.rgba.size(), 0);
    paint_line(line, img.w, 10, 10, 40, 30, 12);
    for (double t : {-1.0, 0.35}) EXPECT_TRUE(same_bytes(halo(img, line, t), img.rgba));
    GrowArray<uint8_t> r{};
    treat_halo(img.rgba.data(), img.w, img.h, nullptr, kWhiteShirt, -1.0, nullptr, r);
    EXPECT_TRUE(same_bytes(std::vector<uint8_t>(r.data, r.data + r.len), img.rgba));
    grow_free(r);
}

// A red field with a vertical stroke in it (columns 20..22, rows 5..34) whose
// pixels carry `stroke` colour and line-art alpha `alpha`.
struct StrokeCase {
    Rgba stroke;
    uint8_t alpha;
    double threshold;
    bool replaced;
};

TEST(TreatHalo, ForcefulAndCarefulModes) {
    const StrokeCase cases[] = {
        {{0, 0, 0, 255}, 255, -1.0, true},      // forceful: every line-art pixel
        {{0, 0, 0, 255}, 60, -1.0, true},       // forceful, faint line art
        {{0, 0, 0, 255}, 255, 0.35, true},      // careful, alpha 128 or more
        {{0, 0, 0, 255}, 60, 0.35, false},      // careful, faint black: h = 0
        {{150, 0, 0, 255}, 60, 0.35, true},     // dark red from red: h = 0.6, a shade of it
        {{0, 0, 150, 255}, 60, 0.35, false},    // dark blue from red: h = 0
        {{150, 0, 0, 255}, 60, 0.7, false},     // h = 0.6 below the threshold
        {{200, 60, 60, 255}, 60, 0.35, false},  // h = 0.8 but 85 away from the shade
    };
    for (const StrokeCase& c : cases) {
        Image img(44, 40, kRed);
        img.rect(20, 5, 23, 35, c.stroke);
        std::vector<uint8_t> line(img.rgba.size(), 0);
        paint_line(line, img.w, 20, 5, 23, 35, c.alpha);
        const auto out = halo(img, line, c.threshold);
        const Rgba got = pixel(out, img.w, 21, 20);
        EXPECT_TRUE(same(got, c.replaced ? kRed : c.stroke))
            << int(c.stroke.r) << "," << int(c.stroke.b) << " alpha " << int(c.alpha) << " t " << c.threshold
            << ": got " << int(got.r) << "," << int(got.g) << "," << int(got.b);
    }
}

TEST(TreatHalo, LightPixelsAndOtherSidesKeepTheirColour) {
    // Navy shirt, transparent ground, a red box, a black stroke along the
    // box's left edge. In the zone: a white pixel in the box (never darker
    // than the red it is reached from), and a dark grey pixel on the ground
    // whose neighbours are all background (label 1) while it is not: it is
    // never visited. A near-black pixel in the box is darker than the red
    // by more than 12: replaced in the forceful mode, kept in the careful one.
    const Rgba ground{255, 255, 255, 0}, white{255, 255, 255, 255}, grey{60, 60, 60, 255},
        dark{20, 20, 20, 255};
    Image img(60, 40, ground);
    img.rect(20, 5, 55, 35, kRed);
    img.rect(18, 5, 21, 35, {0, 0, 0, 255});
    img.set(23, 20, white);
    img.set(15, 20, grey);
    img.set(23, 12, dark);
    std::vector<uint8_t> line(img.rgba.size(), 0);
    paint_line(line, img.w, 18, 5, 21, 35, 255);
    for (double t : {-1.0, 0.35}) {
        const auto out = halo(img, line, t, Rgb{0, 0, 128});
        EXPECT_TRUE(same(pixel(out, img.w, 23, 20), white)) << t;
        EXPECT_TRUE(same(pixel(out, img.w, 15, 20), grey)) << t;
        // The stroke takes the whole RGBA of the side it is reached from
        // first (row 30: away from the white pixel, which the forceful mode
        // spreads over the darker red of the zone).
        const Rgba s = pixel(out, img.w, 19, 30);
        EXPECT_TRUE(same(s, kRed) || same(s, ground)) << t;
        EXPECT_TRUE(same(pixel(out, img.w, 23, 12), t < 0 ? kRed : dark)) << t;
    }
}

// The halo walk as plain loops: direct dilation, labels of every pixel,
// the ring in row-major order and the same first-in first-out walk.
std::vector<uint8_t> reference_halo(const Image& img, const std::vector<uint8_t>& line, Rgb shirt,
                                    double threshold, const uint8_t* bg) {
    const int w = img.w, h = img.h;
    const size_t n = size_t(w) * h;
    std::vector<uint8_t> out = img.rgba, zone(n), label(n), prop(n);
    for (size_t i = 0; i < n; ++i) zone[i] = line[4 * i + 3] > 12;
    for (int step = 0; step < 5; ++step) {
        std::vector<uint8_t> z = zone;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (step % 2 == 1 && dx != 0 && dy != 0) continue;  // odd steps: plus
                        const int xx = x + dx, yy = y + dy;
                        if (xx >= 0 && yy >= 0 && xx < w && yy < h && zone[size_t(yy) * w + xx])
                            z[size_t(y) * w + x] = 1;
                    }
        zone = z;
    }
    const ColorRecord sl = make_color_record(shirt);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &img.rgba[4 * i];
        const double t = p[3] / 255.0;
        const Lab c = srgb_to_lab(shirt.r * (1 - t) + p[0] * t, shirt.g * (1 - t) + p[1] * t,
                                  shirt.b * (1 - t) + p[2] * t);
        label[i] = prop[i] = p[3] < 25 || (bg && bg[i]) || delta_e76(c, sl) < 12;
    }
    std::vector<int> q;
    auto nbs = [&](int i) {
        const int x = i % w, y = i / w;
        return std::vector<int>{x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1,
                                y + 1 < h ? i + w : -1};
    };
    for (int i = 0; i < int(n); ++i)
        if (!zone[i])
            for (int j : nbs(i))
                if (j >= 0 && zone[j]) {
                    q.push_back(i);
                    break;
                }
    auto Y = [](const uint8_t* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
    for (size_t head = 0; head < q.size(); ++head) {
        const int s = q[head];
        for (int p : nbs(s)) {
            if (p < 0 || zone[p] != 1) continue;
            const bool seed = line[4 * p + 3] > 12;
            int act = 0;  // 1 copy, 2 keep
            if (seed && (threshold < 0 || line[4 * p + 3] >= 128)) act = 1;
            if (!act && !seed && label[p] != prop[s]) continue;
            const uint8_t* pc = &img.rgba[4 * size_t(p)];
            const uint8_t* qc = &out[4 * size_t(s)];
            if (!act && Y(pc) >= Y(qc) - 12) act = 2;
            if (!act && threshold < 0) act = 1;
            if (!act) {
                const double qq = qc[0] * qc[0] + qc[1] * qc[1] + qc[2] * qc[2];
                const double hh =
                    qq > 0 ? std::min(1.0, (pc[0] * qc[0] + pc[1] * qc[1] + pc[2] * qc[2]) / qq) : 0;
                const double d = std::sqrt(std::pow(pc[0] - hh * qc[0], 2) + std::pow(pc[1] - hh * qc[1], 2) +
                                           std::pow(pc[2] - hh * qc[2], 2));
                act = hh >= threshold && d <= 30 ? 1 : 2;
            }
            if (act == 1) {
                std::memcpy(&out[4 * size_t(p)], &out[4 * size_t(s)], 4);
                prop[p] = prop[s];
            } else {
                prop[p] = label[p];
            }
            zone[p] = 2;
            q.push_back(p);
        }
    }
    return out;
}

// A generated artwork whose line art is a soft copy of its dark strokes,
// with a band of transparency and a background mask on the left.
struct HaloFixture {
    Image img = dark_shirt_artwork(97, 83);
    std::vector<uint8_t> line, bg;
    HaloFixture() : line(img.rgba.size(), 0), bg(size_t(img.w) * img.h, 0) {
        fixtures::Lcg g(7);
        img.rect(0, 76, 97, 83, {30, 30, 30, 0});
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x) {
                const size_t i = size_t(y) * img.w + x;
                const uint8_t* p = &img.rgba[4 * i];
                const bool motif = x >= 12 && x < 86 && y >= 12 && y < 71;
                if (motif && p[0] < 40 && p[1] < 40 && p[2] < 40)
                    line[4 * i + 3] = uint8_t(100 + g.next() % 156);
                if (g.next() % 97 == 0) line[4 * i + 3] = uint8_t(g.next() % 40);
                bg[i] = x < 12;
            }
    }
};

TEST(TreatHalo, MatchesThePlainWalkAtOneAndSixteenThreads) {
    const HaloFixture f;
    for (double t : {-1.0, 0.35})
        for (Rgb shirt : {Rgb{0, 0, 0}, kWhiteShirt}) {
            const auto want = reference_halo(f.img, f.line, shirt, t, f.bg.data());
            auto [one, all] =
                at_one_and_all_threads([&] { return halo(f.img, f.line, t, shirt, f.bg.data()); });
            EXPECT_TRUE(same_bytes(one, want)) << t;
            EXPECT_TRUE(same_bytes(all, want)) << t;
            EXPECT_FALSE(same_bytes(want, f.img.rgba));  // the fixture is changed
        }
}

std::vector<uint8_t> gaps(const Image& img) {
    GrowArray<uint8_t> r{};
    fill_dark_gaps(img.rgba.data(), img.w, img.h, r);
    std::vector<uint8_t> v(r.data, r.data + r.len);
    grow_free(r);
    return v;
}

TEST(FillDarkGaps, LightGapsInDarkAreasOnly) {
    Image img(30, 30, {0, 0, 0, 255});
    img.rect(5, 5, 25, 6, {90, 90, 90, 255});  // a one-pixel grey line (L 90)
    img.set(15, 20, {130, 130, 130, 255});     // a light speck (L 130)
    const auto out = gaps(img);
    EXPECT_TRUE(same(pixel(out, img.w, 10, 5), {0, 0, 0, 255}));
    EXPECT_TRUE(same(pixel(out, img.w, 15, 20), {130, 130, 130, 255}));
    // A light image has no dark area: an exact copy.
    Image light = dark_shirt_artwork(40, 30);
    for (size_t i = 0; i < light.rgba.size(); i += 4)
        light.rgba[i + 1] = std::max<uint8_t>(light.rgba[i + 1], 200);
    EXPECT_TRUE(same_bytes(gaps(light), light.rgba));
}

TEST(FillDarkGaps, MatchesPlainWindowsAtOneAndSixteenThreads) {
    // Dark noise with light specks and lines, some of it translucent.
    Image img(73, 61, {0, 0, 0, 255});
    fixtures::Lcg g(11);
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        const uint8_t v = uint8_t(g.next() % 40);
        img.rgba[i] = v, img.rgba[i + 1] = uint8_t(g.next() % 40), img.rgba[i + 2] = v;
        if (g.next() % 7 == 0) img.rgba[i] = img.rgba[i + 1] = img.rgba[i + 2] = uint8_t(60 + g.next() % 80);
        if (g.next() % 13 == 0) img.rgba[i + 3] = uint8_t(200 + g.next() % 56);
    }
    const int w = img.w, h = img.h;
    std::vector<double> L(size_t(w) * h), mn(L.size()), O(L.size());
    for (size_t i = 0; i < L.size(); ++i) {
        const uint8_t* p = &img.rgba[4 * i];
        const double t = p[3] / 255.0;
        L[i] = float(0.2126 * (p[0] * t + (1 - t) * 255) + 0.7152 * (p[1] * t + (1 - t) * 255) +
                     0.0722 * (p[2] * t + (1 - t) * 255));
    }
    auto window = [&](const std::vector<double>& src, int x, int y, int r, bool maximum) {
        double v = maximum ? -1e30 : 1e30;
        for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
            for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
                v = maximum ? std::max(v, src[size_t(yy) * w + xx]) : std::min(v, src[size_t(yy) * w + xx]);
        return v;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mn[size_t(y) * w + x] = window(L, x, y, 2, false);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) O[size_t(y) * w + x] = window(mn, x, y, 2, true);
    std::vector<uint8_t> want = img.rgba;
    int filled = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            if (!(L[i] < 120 && O[i] < 55 && L[i] - O[i] > 10)) continue;
            size_t best = i;
            for (int yy = std::max(0, y - 3); yy <= std::min(h - 1, y + 3); ++yy)
                for (int xx = std::max(0, x - 3); xx <= std::min(w - 1, x + 3); ++xx)
                    if (L[size_t(yy) * w + xx] < L[best]) best = size_t(yy) * w + xx;
            if (best != i) std::memcpy(&want[4 * i], &img.rgba[4 * best], 3), ++filled;
        }
    ASSERT_GT(filled, 100);
    auto [one, all] = at_one_and_all_threads([&] { return gaps(img); });
    EXPECT_TRUE(same_bytes(one, want));
    EXPECT_TRUE(same_bytes(all, want));
}

}  // namespace
