#include "engine/plates/pixel_coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/palette/ink_solver.h"
#include "tests/engine/plates/index_fixtures.h"

namespace {

// The coverage inputs of a job with an identity entry map.
struct CoverageRun {
    EngineSettings* st;
    std::vector<int32_t> ident;
    std::vector<double> lin;
    PixelCoverageInput in{};
    PixelCoverage out{};

    CoverageRun()
        : st(init_engine_settings(static_cast<EngineSettings*>(std::calloc(1, sizeof(EngineSettings))))) {}
    ~CoverageRun() {
        free_pixel_coverage(&out);
        free_engine_settings(st);
    }
    bool run(const IndexJob& j, double dpi) {
        st->run.lpi = 45;
        ident.resize(j.palette.size());
        for (size_t i = 0; i < ident.size(); ++i) ident[i] = int32_t(i);
        lin.clear();
        for (const Rgb& c : j.palette)
            for (int v : {c.r, c.g, c.b}) lin.push_back(srgb_to_linear255(v));
        in.settings = st;
        in.image_dpi = dpi;
        in.rgba = j.rgba.data();
        in.w = j.w, in.h = j.h;
        in.image_dpi = dpi;
        in.line_art = j.line_art.data();
        in.background = j.background.empty() ? nullptr : j.background.data();
        in.bright_cut = j.bright_cut.empty() ? nullptr : j.bright_cut.data();
        in.cell = dpi / 45.0;
        in.palette = j.palette.data();
        in.ink_list = j.ink_list.data();
        in.n = int32_t(j.ink_list.size());
        in.entry_count = int32_t(j.palette.size());
        in.entry_map = ident.data();
        in.classifier_entries = ident.data();
        in.classifier_count = int32_t(ident.size());
        init_solver_params(&in.solver_params, st);
        in.neutral =
            NeutralMixContext{uint8_t(srgb_to_lab(j.palette[0].r, j.palette[0].g, j.palette[0].b).L < 50),
                              in.n, in.ink_list, lin.data()};
        return compute_pixel_coverage(in, &out);
    }
    // Coverage bytes of pixel (x, y), one per ink; empty without a sample.
    std::vector<uint8_t> at(int x, int y) const {
        const int32_t s = out.sample_index.data[size_t(y) * out.w + x];
        std::vector<uint8_t> v;
        if (s < 0) return v;
        for (int32_t i = 0; i < out.n; ++i) v.push_back(out.coverage.data[i].data[s]);
        return v;
    }
};

IndexJob blank(int w, int h, Rgb shirt, std::vector<Rgb> inks) {
    IndexJob j;
    j.w = w, j.h = h;
    j.rgba.assign(size_t(w) * h * 4, 0);
    j.line_art.assign(size_t(w) * h * 4, 0);
    j.palette = {shirt};
    for (size_t i = 0; i < inks.size(); ++i) {
        j.palette.push_back(inks[i]);
        j.ink_list.push_back(int32_t(i + 1));
    }
    return j;
}

void paint(IndexJob& j, int x, int y, Rgb c, uint8_t a = 255) {
    uint8_t* p = &j.rgba[(size_t(y) * j.w + x) * 4];
    p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b), p[3] = a;
}

TEST(PixelCoverage, SamplesSkipSolidLineArtAndTheOutsideOfThePrintArea) {
    IndexJob j = blank(4, 1, {255, 255, 255}, {{200, 30, 30}});
    j.line_art[4 * 0 + 3] = 250;  // solid line art: no sample
    j.line_art[4 * 1 + 3] = 249;  // not solid: a sample
    std::vector<uint8_t> area = {1, 1, 1, 0};
    CoverageRun r;
    r.in.area_mask_cell = area.data();
    // run() fills in but keeps area_mask_cell.
    ASSERT_TRUE(r.run(j, 100));
    EXPECT_EQ(std::vector<int32_t>(r.out.sample_index.data, r.out.sample_index.data + 4),
              (std::vector<int32_t>{-1, 0, 1, -1}));
    EXPECT_EQ(r.out.sample_count, 2);
}

TEST(PixelCoverage, WithoutSmoothingTheArtworkColourIsUsed) {
    // same_ink_limit 0 skips the smoothing; S must still hold a colour (the
    // artwork's), never unset bytes.
    IndexJob j = clip_art(40, 40, {255, 255, 255}, 2);
    CoverageRun r;
    r.st->same_ink_limit = 0;
    r.st->snap_colour_edges = 0;
    ASSERT_TRUE(r.run(j, 100));
    for (size_t i = 0; i < size_t(40) * 40; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(r.out.S.data[3 * i + c], j.rgba[4 * i + c]) << i;
}

TEST(PixelCoverage, PixelRules) {
    // Isolated opaque pixels on a transparent ground: the smoothing sees no
    // opaque neighbour, so S is each pixel's own colour.
    const Rgb red{200, 30, 30}, blue{30, 40, 190};
    IndexJob j = blank(40, 5, {255, 255, 255}, {red, blue});
    j.background.assign(40 * 5, 0);
    j.bright_cut.assign(40 * 5, 0);
    paint(j, 2, 2, red);                                              // plain red: solid red
    paint(j, 8, 2, red), j.background[2 * 40 + 8] = 1;                // background: nothing
    paint(j, 14, 2, {227, 142, 142}), j.bright_cut[2 * 40 + 14] = 1;  // bright cut: a red tint
    paint(j, 20, 2, {227, 142, 142}), j.bright_cut[2 * 40 + 20] = 1, j.background[2 * 40 + 20] = 1;
    paint(j, 26, 2, {201, 29, 31});  // the same 6-bit bucket as red
    paint(j, 32, 2, blue);
    CoverageRun r;
    ASSERT_TRUE(r.run(j, 40));
    EXPECT_EQ(r.at(2, 2), (std::vector<uint8_t>{255, 0}));
    EXPECT_EQ(r.at(8, 2), (std::vector<uint8_t>{0, 0}));
    std::vector<uint8_t> tint = r.at(14, 2);
    EXPECT_EQ(tint[1], 0);
    // t = 0.74 of the way from the shirt to red in linear light, as an sRGB
    // byte: 221.
    EXPECT_GE(tint[0], 215);
    EXPECT_LE(tint[0], 226);
    EXPECT_EQ(r.at(20, 2), (std::vector<uint8_t>{0, 0})) << "a bright cut in the background prints nothing";
    EXPECT_EQ(r.at(26, 2), r.at(2, 2)) << "one record per colour bucket";
    EXPECT_EQ(r.at(32, 2), (std::vector<uint8_t>{0, 255}));
    EXPECT_EQ(r.at(0, 0), (std::vector<uint8_t>{0, 0})) << "transparent: no ink";
}

TEST(PixelCoverage, NarrowGapPrintsItsDominantInkSolid) {
    // Two vertical strokes of line art with a one-pixel gap of pale red
    // between them: the gap pixel carries red at 255 only, while the same
    // pale red away from the strokes keeps its stacked coverage.
    const Rgb red{200, 30, 30};
    IndexJob j = blank(60, 9, {255, 255, 255}, {red});
    const Rgb pale{237, 170, 170};
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 60; ++x) paint(j, x, y, pale);
    for (int y = 0; y < 9; ++y)
        for (int x : {10, 12}) {
            paint(j, x, y, {10, 10, 10});
            j.line_art[(size_t(y) * 60 + x) * 4 + 3] = 255;
        }
    CoverageRun r;
    r.st->snap_colour_edges = 0;
    ASSERT_TRUE(r.run(j, 120));
    const std::vector<uint8_t> far = r.at(45, 4);
    ASSERT_EQ(far.size(), 1u);
    EXPECT_GT(far[0], 40);
    EXPECT_LT(far[0], 200);
    EXPECT_EQ(r.at(11, 4), (std::vector<uint8_t>{255}));
}

TEST(PixelCoverage, SameAtOneAndSixteenThreads) {
    IndexJob j = clip_art(90, 70, {20, 20, 22}, 2);
    // Soft edges: partly transparent pixels around the shapes.
    for (size_t i = 0; i < size_t(90) * 70; ++i)
        if (j.rgba[4 * i + 3] == 0 && i % 3 == 0) j.rgba[4 * i + 3] = uint8_t(60 + i % 150);
    std::vector<std::vector<uint8_t>> got;
    for (int t : {1, 16}) {
        parallel_set_thread_count(t);
        CoverageRun r;
        ASSERT_TRUE(r.run(j, 150));
        std::vector<uint8_t> all(r.out.S.data, r.out.S.data + r.out.S.len);
        all.insert(all.end(), r.out.nearest.data, r.out.nearest.data + r.out.nearest.len);
        all.insert(all.end(), r.out.flat.data, r.out.flat.data + r.out.flat.len);
        // Samples are numbered in row-major order.
        int32_t next = 0;
        for (int32_t i = 0; i < r.out.sample_index.len; ++i) {
            const bool has = j.line_art[4 * size_t(i) + 3] <= 249;
            ASSERT_EQ(r.out.sample_index.data[i], has ? next++ : -1) << i << " at " << t << " threads";
        }
        for (int32_t i = 0; i < r.out.n; ++i)
            all.insert(all.end(), r.out.coverage.data[i].data,
                       r.out.coverage.data[i].data + r.out.sample_count);
        got.push_back(all);
    }
    parallel_set_thread_count(0);
    EXPECT_EQ(got[0], got[1]);
}

// Flat regions written plainly: a fill from every unvisited pixel in raster
// order, its outline steps counted as it grows.
std::vector<uint8_t> flat_reference(const std::vector<uint8_t>& nearest, const std::vector<float>& lab,
                                    const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& la, int w,
                                    int h, double edge, double share) {
    std::vector<uint8_t> flat(nearest.size(), 0), seen(nearest.size(), 0);
    const int dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
    for (int start = 0; start < w * h; ++start) {
        if (seen[start] || nearest[start] == 255) continue;
        std::vector<int> region = {start};
        seen[start] = 1;
        long steps = 0, hard = 0;
        for (size_t i = 0; i < region.size(); ++i) {
            const int p = region[i], x = p % w, y = p / w;
            for (int k = 0; k < 4; ++k) {
                const int nx = x + dx[k], ny = y + dy[k];
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                const int q = ny * w + nx;
                if (nearest[q] == nearest[start]) {
                    if (!seen[q]) seen[q] = 1, region.push_back(q);
                    continue;
                }
                ++steps;
                const int pr = std::clamp(y + 2 * dy[k], 0, h - 1) * w + std::clamp(x + 2 * dx[k], 0, w - 1);
                bool is_hard = la[4 * pr + 3] >= 128 || rgba[4 * pr + 3] < 128;
                double d2 = 0;
                for (int c = 0; c < 3; ++c)
                    d2 += double(lab[3 * p + c] - lab[3 * pr + c]) * (lab[3 * p + c] - lab[3 * pr + c]);
                hard += is_hard || std::sqrt(d2) >= edge;
            }
        }
        if (steps == 0 || double(hard) >= share * double(steps))
            for (int p : region) flat[p] = 1;
    }
    return flat;
}

// Blocks of a few entries, some crossed by noise, with outlines that are
// hard by colour, by line art or by transparency on some sides only: the
// regions come out flat or not, at 1 and 16 threads (tall enough that every
// row is a band of its own at 16).
TEST(FlatRegions, MatchThePlainFillAtAnyThreadCount) {
    CoverageRun r;
    const int w = 120, h = 96, count = w * h;
    uint32_t seed = 5;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    std::vector<uint8_t> nearest(count), rgba(4 * count, 255), la(4 * count, 0);
    std::vector<float> lab(3 * count);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int p = y * w + x, block = x / 17 + 7 * (y / 13);
            const bool noisy = block % 4 == 1 && next() % 3 == 0;
            nearest[p] = block % 9 == 8 ? 255 : uint8_t(noisy ? next() % 4 : block % 4);
            for (int c = 0; c < 3; ++c) lab[3 * p + c] = float(nearest[p] * (block % 3 == 0 ? 2.5 : 9.0) + c);
            if (block % 5 == 2 && x % 17 == 0) la[4 * p + 3] = 200;
            if (block % 7 == 3 && y % 13 == 0) rgba[4 * p + 3] = 90;
        }
    const std::vector<uint8_t> want =
        flat_reference(nearest, lab, rgba, la, w, h, r.st->flat_edge_delta, r.st->flat_outline_share);
    ASSERT_NE(std::count(want.begin(), want.end(), 1), 0);
    ASSERT_NE(std::count(want.begin(), want.end(), 0), 0);
    for (int t : {1, 16}) {
        parallel_set_thread_count(t);
        std::vector<uint8_t> got(count, 7);
        find_flat_regions(nearest.data(), lab.data(), rgba.data(), la.data(), w, h, r.st, got.data());
        EXPECT_EQ(got, want) << "threads " << t;
    }
    parallel_set_thread_count(0);
}

// Small and wide masks (the wide one split into column groups at 16
// threads), at 1 and 16 threads.
TEST(LineArtDistance, MatchesBreadthFirstSteps) {
    for (const auto& [w, h] : {std::pair{53, 41}, std::pair{300, 70}}) {
        std::vector<uint8_t> mask(size_t(w) * h, 0);
        uint32_t seed = 11;
        for (auto& m : mask) {
            seed = seed * 1664525u + 1013904223u;
            m = (seed >> 24) < 4;
        }
        for (float cap : {3.0f, 7.0f, 200.0f}) {
            std::vector<float> want(mask.size(), cap);
            std::deque<int> q;
            for (int i = 0; i < w * h; ++i)
                if (mask[i]) want[i] = 0, q.push_back(i);
            while (!q.empty()) {
                int p = q.front();
                q.pop_front();
                if (want[p] + 1 >= cap) continue;
                int x = p % w, y = p / w;
                for (int n :
                     {x > 0 ? p - 1 : -1, x + 1 < w ? p + 1 : -1, y > 0 ? p - w : -1, y + 1 < h ? p + w : -1})
                    if (n >= 0 && want[n] > want[p] + 1) want[n] = want[p] + 1, q.push_back(n);
            }
            for (int t : {1, 16}) {
                parallel_set_thread_count(t);
                std::vector<float> got(mask.size());
                line_art_distance(mask.data(), w, h, cap, got.data());
                EXPECT_EQ(got, want) << w << "x" << h << " cap " << cap << " threads " << t;
            }
            parallel_set_thread_count(0);
        }
    }
}

}  // namespace
