#include "engine/plates/hires_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"

namespace {

// A W x H image of one colour at film factor F, every pixel sampled and
// inked, one label over all of it (entry 1) unless told otherwise.
struct Render {
    EngineSettings* st;
    int32_t W, H, F;
    EntryColours E;
    std::vector<int32_t> sample, label_map;
    std::vector<uint8_t> inked, S, rgba, nearest, film_alpha;
    std::vector<float> flat;
    std::vector<uint8_t> label_entry{1}, no_blend{0};
    std::vector<int32_t> darker{-1}, lighter{-1};
    DotThresholdTable table{};
    float byte_threshold[256];
    ScreenGeometry g{};
    uint8_t dark = 0;

    Render(int32_t w, int32_t h, int32_t f, std::vector<Rgb> palette, Rgb colour)
        : st(init_engine_settings(static_cast<EngineSettings*>(std::calloc(1, sizeof(EngineSettings))))),
          W(w),
          H(h),
          F(f) {
        std::vector<int32_t> inks;
        for (size_t i = 1; i < palette.size(); ++i) inks.push_back(int32_t(i));
        make_entry_colours(palette.data(), inks.data(), int32_t(inks.size()), &E);
        sample.resize(size_t(w) * h);
        for (size_t i = 0; i < sample.size(); ++i) sample[i] = int32_t(i);
        inked.assign(sample.size(), 1);
        label_map.assign(sample.size(), 0);
        for (size_t i = 0; i < sample.size(); ++i)
            S.insert(S.end(), {uint8_t(colour.r), uint8_t(colour.g), uint8_t(colour.b)}),
                rgba.insert(rgba.end(), {0, 0, 0, 255});
        nearest.assign(sample.size(), kNoEntry);
        flat.assign(sample.size(), 0.0f);
        build_dot_threshold_table(table);
        for (int b = 0; b < 256; ++b) byte_threshold[b] = coverage_to_threshold(b / 255.0, st, table);
        make_screen_geometry(3.0, 22.5, w, h, &g);
    }
    ~Render() {
        grow_free(table);
        free_engine_settings(st);
    }
    std::vector<uint8_t> run() {
        HiresIndexCtx c{};
        c.W2 = F * W, c.H2 = F * H, c.F = F, c.W = W, c.H = H;
        c.dark_shirt = dark;
        c.film_line_alpha = film_alpha.empty() ? nullptr : film_alpha.data();
        c.sample_index = sample.data();
        c.inked = inked.data();
        c.flat_weight = flat.data();
        c.label_map = label_map.data();
        c.label_entry = label_entry.data();
        c.label_no_blend = no_blend.data();
        c.label_darker = darker.data();
        c.label_lighter = lighter.data();
        c.S = S.data();
        c.rgba = rgba.data();
        c.nearest = nearest.data();
        c.entries = &E;
        c.byte_threshold = byte_threshold;
        c.table = &table;
        c.geometry = &g;
        c.settings = st;
        std::vector<uint8_t> valid(sample.size());
        std::vector<double> lum(sample.size());
        hires_pixel_tables(&c, valid.data(), lum.data());
        c.valid = valid.data();
        c.luminance = lum.data();
        // Junk to start from: the render writes every pixel.
        std::vector<uint8_t> map(size_t(c.W2) * c.H2, 0x5A);
        c.index_map = map.data();
        parallel_for(c.H2, hires_index_worker, &c);
        return map;
    }
};

int count(const std::vector<uint8_t>& m, uint8_t v) { return int(std::count(m.begin(), m.end(), v)); }

const Rgb kWhite{255, 255, 255}, kRed{200, 30, 30}, kDarkRed{110, 10, 10};

TEST(HiresIndex, FootprintNeedsHalfItsWeightOnInkedSamples) {
    Render r(8, 8, 2, {kWhite, kRed}, kRed);
    for (int y = 0; y < 8; ++y)
        for (int x = 4; x < 8; ++x) r.inked[size_t(y) * 8 + x] = 0;
    std::vector<uint8_t> map = r.run();
    // Left half inked red solid (pixel lighter than ink is solid), right half
    // empty; the boundary film column of each image pixel follows its side.
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(map[size_t(y) * 16 + x], 0) << x << "," << y;
        for (int x = 8; x < 16; ++x) EXPECT_EQ(map[size_t(y) * 16 + x], kNoEntry) << x << "," << y;
    }
}

TEST(HiresIndex, DarkShirtLineArtStaysEmpty) {
    Render r(6, 6, 1, {{20, 20, 20}, kRed}, kRed);
    r.dark = 1;
    r.film_alpha.assign(36, 0);
    r.film_alpha[14] = 128;
    r.film_alpha[15] = 127;
    std::vector<uint8_t> map = r.run();
    EXPECT_EQ(map[14], kNoEntry);
    EXPECT_EQ(map[15], 0);
}

TEST(HiresIndex, PartnerBlending) {
    // A mid red between the shirt and red, with the shirt as lighter
    // partner: a halftone of red over bare shirt.
    {
        Render r(24, 24, 2, {kWhite, kRed}, {228, 150, 150});
        r.lighter = {0};
        std::vector<uint8_t> map = r.run();
        EXPECT_GT(count(map, 0), 200);
        EXPECT_GT(count(map, kNoEntry), 200);
        EXPECT_EQ(count(map, 0) + count(map, kNoEntry), int(map.size()));
    }
    // The same colour without a lighter partner: red solid.
    {
        Render r(24, 24, 2, {kWhite, kRed}, {228, 150, 150});
        std::vector<uint8_t> map = r.run();
        EXPECT_EQ(count(map, 0), int(map.size()));
    }
    // Darker than the ink with a darker partner: dots of dark red in red.
    {
        Render r(24, 24, 2, {kWhite, kRed, kDarkRed}, {150, 20, 20});
        r.darker = {2};
        std::vector<uint8_t> map = r.run();
        EXPECT_GT(count(map, 1), 100);
        EXPECT_GT(count(map, 0), 100);
        EXPECT_EQ(count(map, 0) + count(map, 1), int(map.size()));
    }
    // Within the snap limit of the pure ink: no dots at all.
    {
        Render r(24, 24, 2, {kWhite, kRed}, {202, 34, 34});
        r.lighter = {0};
        std::vector<uint8_t> map = r.run();
        EXPECT_EQ(count(map, 0), int(map.size()));
    }
}

TEST(HiresIndex, FlatVoteForTheShirtLeavesThePixelEmpty) {
    Render r(8, 8, 2, {kWhite, kRed}, {250, 248, 248});
    r.label_map.assign(64, -1);
    r.flat.assign(64, 1.0f);
    r.nearest.assign(64, 0);
    for (int i = 0; i < 32; ++i) r.nearest[i] = 1;  // top half votes red
    std::vector<uint8_t> map = r.run();
    EXPECT_EQ(map[size_t(2) * 16 + 5], 0);
    EXPECT_EQ(map[size_t(13) * 16 + 5], kNoEntry);
}

TEST(HiresIndex, PatternDitherIsTheSameAtAnyThreadCount) {
    // No labels and no flat areas: every pixel is dithered from a pattern; a
    // ramp of colours makes many patterns.
    Render r(64, 48, 2, {kWhite, kRed, {30, 40, 190}, {20, 20, 20}}, kRed);
    r.label_map.assign(r.label_map.size(), -1);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* s = &r.S[(size_t(y) * 64 + x) * 3];
            s[0] = uint8_t(x * 4), s[1] = uint8_t(y * 5), s[2] = uint8_t(255 - x * 3);
        }
    parallel_set_thread_count(1);
    std::vector<uint8_t> one = r.run();
    parallel_set_thread_count(16);
    std::vector<uint8_t> many = r.run();
    parallel_set_thread_count(0);
    EXPECT_EQ(one, many);
    for (uint8_t v : {0, 1, 2}) EXPECT_GT(count(one, v), 50) << int(v);
    EXPECT_GT(count(one, kNoEntry), 50);
}

TEST(HiresIndex, DotRankIsTheFirstThresholdAtOrBelow) {
    // Against a plain scan of the run's table: every threshold itself and
    // its neighbours (ties and runs of equal thresholds), both infinities,
    // NaN and scattered dots.
    DotThresholdTable t{};
    build_dot_threshold_table(t);
    const auto scan = [&](double s) {
        int32_t i = 0;
        while (i < 1024 && !(t.data[i] <= s)) ++i;
        return i;
    };
    std::vector<double> s = {INFINITY, -INFINITY, NAN, 2.0, -2.0};
    for (int32_t i = 0; i <= 1024; ++i) {
        const double v = t.data[i];
        s.insert(s.end(), {v, std::nextafter(v, 3.0), std::nextafter(v, -3.0)});
    }
    uint32_t seed = 11;
    for (int i = 0; i < 5000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s.push_back((seed >> 8) / 8388608.0 - 1.0);
    }
    for (double v : s) ASSERT_EQ(hires_dot_rank(t, v), scan(v)) << v;
    grow_free(t);
}

TEST(HiresIndex, DotEstimateStaysWithinItsSlack) {
    // The render trusts the estimate only where it is farther than the slack
    // from a threshold, so it must never be off by more anywhere in the
    // cell: a fine grid, the quarter points and their neighbours, and
    // scattered values.
    std::vector<double> f;
    for (int i = 0; i <= 4096; ++i) f.push_back(i / 4096.0);
    for (double e : {0.25, 0.5, 0.75})
        f.push_back(std::nextafter(e, 0.0)), f.push_back(std::nextafter(e, 1.0));
    f.push_back(std::nextafter(0.0, 1.0)), f.push_back(std::nextafter(1.0, 0.0));
    uint32_t seed = 7;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        f.push_back((seed >> 8) / 16777216.0);
    }
    double worst = 0;
    for (double u : f)
        for (double v : {0.0, 0.1234567, u, 1.0 - u, 0.5})
            worst = std::max(worst, std::fabs(hires_dot_estimate(u, v) - screen_dot(u, v)));
    EXPECT_LT(worst, kHiresDotSlack / 100);
}

}  // namespace
