/*
 * Checks a halftone screen renderer at each stage: the threshold table, the rule that turns a
 * coverage into a threshold, the rotated cell grid, and the finished plates of 0 and 255 bytes. A
 * render test first makes the geometry, because its count_u and count_v set how many cell
 * coverages must be supplied, then passes cells, geometry and an optional mask to the renderer.
 * Results are held against a slow reference, against other thread counts, against joint rendering
 * of several plates, or against measured dot shapes. The thread count lives outside the settings
 * object, so tests that change it put it back to 0 at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/plates/screen_renderer.h"

namespace {

// Each call makes a separate settings object that the calling test owns: it may change fields
// freely and must release it with free_engine_settings.
EngineSettings* defaults() { return make_engine_settings(); }

// The renderer written out plainly: every sub-sample's cell and fractional
// screen coordinates from scratch, two library cosines per sample.
std::vector<uint8_t> ref_render(const EngineSettings* st, int32_t W, int32_t H,
                                const std::vector<float>& cells, const ScreenGeometry& g, const uint8_t* mask,
                                int32_t F, std::vector<int>* counts = nullptr) {
    // A film factor below 1 is taken as 1, the same reading that BadInputIsRefused expects of the
    // renderer.
    int32_t s = std::max(1, F);
    // Sub-samples per film pixel side: 3 without enlargement, otherwise 3 / s rounded but at least
    // 2. For F = 2, 1.5 rounds up to 2; for F = 3, 1 is lifted to 2. A film pixel thus takes 9
    // samples at factor 1 and 4 at factors 2 and 3.
    int32_t d = F < 2 ? 3 : std::max(2, int32_t(round_half_up(3.0 / s)));
    const DotThresholdTable& table = screen_threshold_table();
    std::vector<float> thr(cells.size());
    // Coverage is constant within a cell, so one threshold per cell is enough and the sample loop
    // never returns to the coverages.
    for (size_t i = 0; i < cells.size(); ++i) thr[i] = coverage_to_threshold(cells[i], st, table);
    std::vector<uint8_t> out(size_t(s) * W * s * H);
    // The value -1 marks film pixels that the mask skips, so they can't be mistaken for pixels
    // that were sampled and got no ink.
    if (counts) counts->assign(out.size(), -1);
    for (int32_t a = 0; a < s * H; ++a)
        for (int32_t i = 0; i < s * W; ++i) {
            // The mask has image resolution while a and i count film pixels, so both are divided
            // by s. The output was zeroed on allocation, so a skipped pixel stays blank.
            if (mask && mask[size_t(a / s) * W + i / s] == 0) continue;
            int count = 0;
            for (int j = 0; j < d; ++j)
                for (int k = 0; k < d; ++k) {
                    // Sample centres in image pixels, not film pixels, so the dots keep their
                    // place on the image at any film factor. With s = 2, d = 2, a = 3 and j = 0, y
                    // is (0.25 + 3) / 2 = 1.625.
                    double y = ((j + 0.5) / d + a) / s, x = ((k + 0.5) / d + i) / s;
                    // Rotates the point into the screen's axes and scales it so that one cell is
                    // one unit: the whole part then names the cell and the fraction is the place
                    // inside it.
                    double u = (x * g.cos + y * g.sin) * g.inv_cell, v = (y * g.cos - x * g.sin) * g.inv_cell;
                    // Rotated coordinates can be negative. Subtracting the floor keeps the
                    // fraction in 0..1 there too: -0.25 gives 0.75, where truncation would give
                    // -0.25.
                    double fu = u - std::floor(u), fv = v - std::floor(v);
                    // Cells are stored with v running fastest, so a step in u skips count_v
                    // entries. Subtracting first_u and first_v turns signed cell numbers into
                    // indexes from 0.
                    float T = thr[size_t((int64_t(std::floor(u)) - g.first_u) * g.count_v +
                                         (int64_t(std::floor(v)) - g.first_v))];
                    if (T == INFINITY) continue;
                    if (T == -INFINITY || screen_dot(fu, fv) >= T) ++count;
                }
            // A film pixel is inked when at least half of its samples are. Of 4 samples 2 suffice,
            // while of 9 it takes 5, since 4 / 9 is below 0.5.
            out[size_t(a) * s * W + i] = double(count) / (d * d) >= 0.5 ? 255 : 0;
            if (counts) (*counts)[size_t(a) * s * W + i] = count;
        }
    return out;
}

// Repeatable noise: a seed gives the same grid on each run, because the unsigned arithmetic wraps
// in a defined way. Bits 8 to 23 are scaled to -0.05..1.05, so the grids also reach the coverages
// that print nothing or solid.
std::vector<float> random_cells(const ScreenGeometry& g, uint32_t seed) {
    std::vector<float> c(size_t(g.count_u) * g.count_v);
    for (float& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = float((seed >> 8) & 0xFFFF) / 65535.0f * 1.1f - 0.05f;  // a little outside 0..1 too
    }
    return c;
}

// Rebuilds the table's ordering from 65536 dot values taken at the centres of a 256 x 256 raster.
// Entry j stands for coverage j / 1024, and a sample prints when its dot value reaches the
// threshold, so higher entries need lower thresholds.
TEST(ScreenThresholds, TableShape) {
    DotThresholdTable t{};
    build_dot_threshold_table(t);
    ASSERT_EQ(t.len, 1025);
    // The ends are infinite so that coverage 0 prints no sample and full coverage prints each one,
    // whatever the dot function returns.
    EXPECT_EQ(t.data[0], INFINITY);
    EXPECT_EQ(t.data[1024], -INFINITY);
    std::vector<float> samples;
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 256; ++j) samples.push_back(float(screen_dot((i + 0.5) / 256, (j + 0.5) / 256)));
    std::sort(samples.begin(), samples.end());
    // One table step is 65536 / 1024 = 64 samples. Entry 512 leaves the upper half of the sorted
    // values at or above it, from index 32768; entry 1 leaves only the top 64, from index 65472.
    EXPECT_EQ(t.data[512], samples[32768]);
    EXPECT_EQ(t.data[1], samples[65472]);
    for (int j = 1; j < 1024; ++j) EXPECT_LE(t.data[j + 1], t.data[j]) << j;
    EXPECT_GT(t.data[1], 0.99f);
    EXPECT_LT(t.data[1023], -0.99f);
    // The process table is the same table, built once whoever comes first.
    std::vector<std::thread> th;
    std::vector<const DotThresholdTable*> seen(6);
    // Each thread writes its own element of a vector that is already full size, so no lock is
    // needed. The joins below must come before the pointers are read.
    for (int i = 0; i < 6; ++i) th.emplace_back([&seen, i] { seen[i] = &screen_threshold_table(); });
    for (auto& x : th) x.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    for (int j = 0; j < 1025; ++j) EXPECT_EQ(seen[0]->data[j], t.data[j]);
    grow_free(t);
}

TEST(ScreenThresholds, CoverageRules) {
    EngineSettings* st = defaults();
    const DotThresholdTable& t = screen_threshold_table();
    // The expected table entry for a coverage, rounded to the nearest of the 1024 steps: 0.01
    // gives 10.24, so entry 10.
    auto entry = [&](double c) { return t.data[int(round_half_up(c * 1024))]; };
    // Inverse of the dot gain c = x + 0.4 * x * (1 - x): it finds the smaller coverage x that
    // grows to c in print. The ends stay put, 0 to 0 and 1 to 1, while 0.5 becomes about 0.404.
    auto gain = [](double c) { return (1.4 - std::sqrt(1.96 - 1.6 * c)) / 0.8; };
    struct Case {
        double coverage;
        float want;
    };
    // Coverages below 0.03 vanish, and those from 0.03 to 0.06 are raised to 0.06 before the gain
    // correction. The solid cut applies after the correction, at 0.92: 0.9493 corrects to about
    // 0.9198 and keeps its dot, while 0.9495 corrects to about 0.9201 and prints solid. NaN prints
    // nothing.
    const Case cases[] = {
        {-0.5, INFINITY},          {0.0, INFINITY},
        {0.0015, INFINITY},        {0.02, INFINITY},
        {0.0299, INFINITY},        {0.03, entry(gain(0.06))},
        {0.05, entry(gain(0.06))}, {0.06, entry(gain(0.06))},
        {0.5, entry(gain(0.5))},   {0.9493, entry(gain(0.9493))},
        {0.9495, -INFINITY},       {1.0, -INFINITY},
        {3.0, -INFINITY},          {NAN, INFINITY},
    };
    for (const Case& c : cases) EXPECT_EQ(coverage_to_threshold(c.coverage, st, t), c.want) << c.coverage;
    EXPECT_NEAR(gain(0.06), 0.0434, 1e-4);
    // Without minimum dot and gain the coverage picks its entry directly.
    st->min_dot = 0;
    st->dot_gain = 0;
    EXPECT_EQ(coverage_to_threshold(0.01, st, t), entry(0.01));
    EXPECT_EQ(coverage_to_threshold(0.5, st, t), t.data[512]);
    EXPECT_EQ(coverage_to_threshold(0.92, st, t), -INFINITY);
    // With no table entries to look up, the answer is the threshold that prints nothing.
    DotThresholdTable empty{};
    EXPECT_EQ(coverage_to_threshold(0.5, st, empty), INFINITY);
    free_engine_settings(st);
}

TEST(ScreenGeometryGrid, CoversTheImageWithMargin) {
    // Every image corner, and every point of the image edges, falls in a grid
    // cell with two cells of margin on each side, at any angle; the grid is
    // no larger than that margin needs.
    struct {
        double cell, angle;
        int32_t w, h;
    } cases[] = {{6.5, 22.5, 40, 30}, {6.5, 45, 40, 30}, {3, 0, 17, 9},    {2.2, 90, 9, 31},
                 {10, 13, 1, 1},      {1.5, -30, 64, 5}, {7, 180, 20, 20}, {4, 333.3, 50, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cell << " " << c.angle << " " << c.w << "x" << c.h);
        ScreenGeometry g{};
        ASSERT_TRUE(make_screen_geometry(c.cell, c.angle, c.w, c.h, &g));
        EXPECT_DOUBLE_EQ(g.cell * g.inv_cell, 1.0);
        EXPECT_NEAR(g.cos * g.cos + g.sin * g.sin, 1.0, 1e-15);
        // Lowest and highest cell numbers met along the edges. A rotated coordinate is linear in x
        // and y, so its extremes lie at the corners, which t = 0 and t = 1 hit exactly.
        double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
        for (int32_t k = 0; k <= 40; ++k) {
            const double t = k / 40.0;
            const double edge[4][2] = {
                {t * c.w, 0}, {t * c.w, double(c.h)}, {0, t * c.h}, {double(c.w), t * c.h}};
            for (const auto& p : edge) {
                const double u = (p[0] * g.cos + p[1] * g.sin) / c.cell;
                const double v = (p[1] * g.cos - p[0] * g.sin) / c.cell;
                EXPECT_GE(std::floor(u), g.first_u + 2) << p[0] << "," << p[1];
                // The last cell is first_u + count_u - 1, so two spare cells beyond the image put
                // the limit at count_u - 3.
                EXPECT_LE(std::floor(u), g.first_u + g.count_u - 3) << p[0] << "," << p[1];
                EXPECT_GE(std::floor(v), g.first_v + 2) << p[0] << "," << p[1];
                EXPECT_LE(std::floor(v), g.first_v + g.count_v - 3) << p[0] << "," << p[1];
                lo[0] = std::min(lo[0], std::floor(u)), hi[0] = std::max(hi[0], std::floor(u));
                lo[1] = std::min(lo[1], std::floor(v)), hi[1] = std::max(hi[1], std::floor(v));
            }
        }
        // The margin is exactly two cells: the outermost cells reached are
        // the third from each end.
        EXPECT_EQ(lo[0], g.first_u + 2);
        EXPECT_EQ(hi[0], g.first_u + g.count_u - 3);
        EXPECT_EQ(lo[1], g.first_v + 2);
        EXPECT_EQ(hi[1], g.first_v + g.count_v - 3);
    }
    ScreenGeometry g{};
    EXPECT_FALSE(make_screen_geometry(0, 45, 10, 10, &g));
    EXPECT_FALSE(make_screen_geometry(NAN, 45, 10, 10, &g));
    EXPECT_FALSE(make_screen_geometry(5, 45, 0, 10, &g));
    // At this cell size one side of the image alone spans about 10^14 cells, so the function has
    // to refuse before it narrows a count to int32.
    EXPECT_FALSE(make_screen_geometry(1e-9, 45, 100000, 100000, &g));  // cell count beyond int32
}

TEST(ScreenRender, MatchesPlainReferenceAtOneAndAllThreads) {
    EngineSettings* st = defaults();
    struct Case {
        int32_t w, h, F;
        double cell, angle;
        bool mask;
    };
    const Case cases[] = {{37, 29, 1, 5.3, 22.5, false}, {37, 29, 1, 4.0, 45, true},
                          {23, 41, 2, 6.1, 45, false},   {23, 41, 2, 3.7, 22.5, true},
                          {19, 25, 3, 7.9, 22.5, false}, {70, 3, 1, 2.5, 45, false},
                          {1, 1, 2, 3.0, 45, false}};
    for (const Case& c : cases) {
        ScreenGeometry g{};
        ASSERT_TRUE(make_screen_geometry(c.cell, c.angle, c.w, c.h, &g));
        // The grid size depends on cell and angle, so the coverages can only be made once the
        // geometry is known.
        std::vector<float> cells = random_cells(g, uint32_t(c.w * 7 + c.h));
        std::vector<uint8_t> mask(size_t(c.w) * c.h, 1);
        // The multiplier leaves remainder 1 when divided by 5, so with a 64-bit size_t this clears
        // every fifth pixel, from the first. The widths of the masked cases aren't multiples of 5,
        // so the holes shift from row to row.
        for (size_t i = 0; i < mask.size(); ++i)
            if ((i * 2654435761u) % 5 == 0) mask[i] = 0;
        const uint8_t* m = c.mask ? mask.data() : nullptr;
        std::vector<int> counts;
        std::vector<uint8_t> want = ref_render(st, c.w, c.h, cells, g, m, c.F, &counts);
        GrowArray<uint8_t> plate{};
        // The second pass renders into the array already filled by the first, so reuse of a plate
        // that holds old bytes is exercised as well.
        for (int32_t threads : {1, 0}) {
            parallel_set_thread_count(threads);
            ASSERT_TRUE(
                render_screen_plate(st, c.w, c.h, cells.data(), int32_t(cells.size()), g, m, c.F, plate));
            ASSERT_EQ(size_t(plate.len), want.size());
            // The running cosines stay within ~1e-14 of the library's; a
            // sample that close to its threshold may differ: allow 1 in 10^4.
            size_t diff = 0;
            for (size_t i = 0; i < want.size(); ++i) diff += plate.data[i] != want[i];
            // The division is in whole numbers. These plates have from 4 to 4275 film pixels, so
            // the allowance comes to 0 and each byte has to match.
            EXPECT_LE(diff, want.size() / 10000) << c.w << "x" << c.h << " F " << c.F << " at " << threads;
            if (c.F == 2 && c.w > 1) {
                // Exactly half of the 2 x 2 sub-samples inked is a set pixel.
                size_t half = 0;
                for (size_t i = 0; i < want.size(); ++i)
                    if (counts[i] == 2) {
                        ++half;
                        EXPECT_EQ(plate.data[i], 255) << i;
                    }
                // Makes sure the random grid really produced ties; otherwise the check above could
                // pass without having run.
                EXPECT_GT(half, 10u);
            }
        }
        grow_free(plate);
    }
    parallel_set_thread_count(0);
    free_engine_settings(st);
}

// Compares with a single-thread render rather than the reference, so no rounding allowance is
// needed: how the work is split must not change a byte.
TEST(ScreenRender, SameBytesAtEveryThreadCount) {
    EngineSettings* st = defaults();
    ScreenGeometry g{};
    ASSERT_TRUE(make_screen_geometry(4.3, 22.5, 120, 90, &g));
    std::vector<float> cells = random_cells(g, 99);
    GrowArray<uint8_t> one{}, many{};
    parallel_set_thread_count(1);
    ASSERT_TRUE(render_screen_plate(st, 120, 90, cells.data(), int32_t(cells.size()), g, nullptr, 2, one));
    for (int32_t t : {3, 8, 16}) {
        parallel_set_thread_count(t);
        ASSERT_TRUE(
            render_screen_plate(st, 120, 90, cells.data(), int32_t(cells.size()), g, nullptr, 2, many));
        ASSERT_EQ(many.len, one.len);
        EXPECT_EQ(0, std::memcmp(one.data, many.data, size_t(one.len))) << t << " threads";
    }
    parallel_set_thread_count(0);
    grow_free(one);
    grow_free(many);
    free_engine_settings(st);
}

// All plates in one pass give each plate's own render, byte for byte: grids
// that mix empty, solid and dotted cells (a plate of only empty cells, one
// of only solid ones among them), with and without a mask, F 1 to 3, odd
// sizes and one that is a single pixel, at 1 and 16 threads.
TEST(ScreenRender, PlatesTogetherMatchEachPlateAlone) {
    EngineSettings* st = defaults();
    struct Case {
        int32_t w, h, F, n;
        double cell, angle;
        bool mask;
    };
    const Case cases[] = {{61, 47, 2, 4, 4.3, 22.5, true}, {37, 29, 1, 3, 5.3, 45, false},
                          {19, 25, 3, 2, 7.9, 22.5, true}, {150, 7, 2, 5, 3.1, 67.5, false},
                          {1, 1, 2, 2, 3.0, 45, false},    {23, 41, 2, 1, 6.1, 0, true}};
    for (const Case& c : cases) {
        ScreenGeometry g{};
        ASSERT_TRUE(make_screen_geometry(c.cell, c.angle, c.w, c.h, &g));
        const size_t count = size_t(g.count_u) * g.count_v;
        std::vector<float> cells;
        for (int32_t i = 0; i < c.n; ++i) {
            std::vector<float> grid = random_cells(g, uint32_t(c.w * 31 + c.h * 7 + i));
            if (i == 1) std::fill(grid.begin(), grid.end(), 0.0f);  // nothing
            if (i == 2) std::fill(grid.begin(), grid.end(), 1.0f);  // solid
            // Keeps every third cell's random coverage and sets the others to empty or solid: q =
            // 1 and 5 become 0, q = 2 and 4 become 1. Dotted, empty and solid cells therefore lie
            // side by side in one grid.
            if (i == 3)
                for (size_t q = 0; q < count; ++q)
                    if (q % 3) grid[q] = q % 2 ? 0.0f : 1.0f;
            // The joint call takes one block of coverages with the grids end to end, so plate i
            // starts at i * count. The single renders below read the same block at that offset.
            cells.insert(cells.end(), grid.begin(), grid.end());
        }
        std::vector<uint8_t> mask(size_t(c.w) * c.h, 1);
        for (size_t i = 0; i < mask.size(); ++i)
            if ((i * 2654435761u) % 7 == 0) mask[i] = 0;
        const uint8_t* m = c.mask ? mask.data() : nullptr;
        // The arrays start empty and are refilled at each thread count, so they are freed only
        // after the refusal checks, which need a plate that still has content.
        std::vector<GrowArray<uint8_t>> alone(size_t(c.n)), together(size_t(c.n));
        for (int32_t threads : {1, 16}) {
            parallel_set_thread_count(threads);
            for (int32_t i = 0; i < c.n; ++i)
                ASSERT_TRUE(render_screen_plate(st, c.w, c.h, cells.data() + size_t(i) * count,
                                                int32_t(count), g, m, c.F, alone[size_t(i)]));
            ASSERT_TRUE(render_screen_plates(st, c.w, c.h, cells.data(), int32_t(count), c.n, g, m, c.F,
                                             together.data()));
            for (int32_t i = 0; i < c.n; ++i) {
                ASSERT_EQ(together[size_t(i)].len, alone[size_t(i)].len);
                EXPECT_EQ(0, std::memcmp(together[size_t(i)].data, alone[size_t(i)].data,
                                         size_t(alone[size_t(i)].len)))
                    << c.w << "x" << c.h << " F " << c.F << " plate " << i << " at " << threads;
            }
        }
        // Refused like a single plate: no plates, or a short grid.
        EXPECT_FALSE(
            render_screen_plates(st, c.w, c.h, cells.data(), int32_t(count), 0, g, m, c.F, together.data()));
        EXPECT_FALSE(render_screen_plates(st, c.w, c.h, cells.data(), int32_t(count) - 1, c.n, g, m, c.F,
                                          together.data()));
        // This plate held a full render before the refused calls, so a length of 0 shows that a
        // refusal empties the output instead of leaving the old plate in place.
        EXPECT_EQ(together[0].len, 0);
        for (auto& p : alone) grow_free(p);
        for (auto& p : together) grow_free(p);
    }
    parallel_set_thread_count(0);
    free_engine_settings(st);
}

// Running sums over one dot's pixels: the count, the coordinates, their squares and their product.
// Centre, variances and covariance follow from these without storing the pixels.
struct Blob {
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};

// 4-connected inked components of a binary plate, away from the border.
std::vector<Blob> blobs(const GrowArray<uint8_t>& p, int32_t W, int32_t H) {
    // -1 means not yet visited and 0 means already queued. Marking a pixel when it is pushed, not
    // when it is popped, keeps it from entering the stack twice.
    std::vector<int32_t> label(size_t(W) * H, -1);
    std::vector<Blob> out;
    std::vector<int32_t> stack;
    for (int32_t start = 0; start < W * H; ++start) {
        if (p.data[start] == 0 || label[start] >= 0) continue;
        Blob b;
        bool edge = false;
        stack.push_back(start);
        label[start] = 0;
        while (!stack.empty()) {
            int32_t q = stack.back();
            stack.pop_back();
            int32_t x = q % W, y = q / W;
            // A component that touches the border may be cut off, which would spoil its size and
            // centre. It is still followed to its end, so that its remaining pixels aren't taken
            // for a new dot later.
            edge |= x == 0 || y == 0 || x == W - 1 || y == H - 1;
            b.n += 1, b.sx += x, b.sy += y, b.sxx += double(x) * x, b.syy += double(y) * y,
                b.sxy += double(x) * y;
            const int32_t nb[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            for (auto& o : nb) {
                int32_t nx = x + o[0], ny = y + o[1];
                if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                int32_t r = ny * W + nx;
                if (p.data[r] && label[r] < 0) label[r] = 0, stack.push_back(r);
            }
        }
        if (!edge) out.push_back(b);
    }
    return out;
}

TEST(ScreenRender, UniformCoverageGivesRoundDotsAtTheScreenPeriod) {
    EngineSettings* st = defaults();
    const int32_t w = 128, h = 96;
    for (double angle : {22.5, 45.0})
        for (int32_t F : {1, 2}) {
            const double cell = F == 1 ? 16.0 : 10.0;  // dots of 7 to 8 film pixels across
            ScreenGeometry g{};
            ASSERT_TRUE(make_screen_geometry(cell, angle, w, h, &g));
            std::vector<float> cells(size_t(g.count_u) * g.count_v, 0.3f);
            GrowArray<uint8_t> p{};
            ASSERT_TRUE(render_screen_plate(st, w, h, cells.data(), int32_t(cells.size()), g, nullptr, F, p));
            int32_t W2 = w * F, H2 = h * F;
            std::vector<Blob> dots = blobs(p, W2, H2);
            ASSERT_GT(dots.size(), 20u);
            double period = cell * F;
            // Round: equal second moments, no skew; all dots the same size.
            for (const Blob& b : dots) {
                double mx = b.sx / b.n, my = b.sy / b.n;
                // Variance as the mean of the squares less the square of the mean. A round dot
                // spreads equally in x and y and has a covariance near 0; a stretched or slanted
                // one fails one of the two checks.
                double vx = b.sxx / b.n - mx * mx, vy = b.syy / b.n - my * my, cxy = b.sxy / b.n - mx * my;
                EXPECT_NEAR(vx / vy, 1.0, 0.25) << "angle " << angle << " F " << F;
                EXPECT_LT(std::fabs(cxy) / vx, 0.2);
                // The constant 3 gives small dots some room, as their pixel count shifts with
                // where the centre falls on the pixel raster.
                EXPECT_NEAR(b.n, dots[0].n, 0.2 * dots[0].n + 3);
            }
            // Nearest neighbour: one period away, along the screen angle
            // (mod 90 degrees).
            for (size_t i = 0; i < dots.size(); ++i) {
                double xi = dots[i].sx / dots[i].n, yi = dots[i].sy / dots[i].n, best = 1e9, bx = 0, by = 0;
                for (size_t j = 0; j < dots.size(); ++j) {
                    if (j == i) continue;
                    double dx = dots[j].sx / dots[j].n - xi, dy = dots[j].sy / dots[j].n - yi;
                    double dd = std::hypot(dx, dy);
                    if (dd < best) best = dd, bx = dx, by = dy;
                }
                EXPECT_NEAR(best, period, 0.6) << "angle " << angle << " F " << F;
                // The nearest neighbour may lie in any of four directions 90 degrees apart, so the
                // angle is folded into 0..90, with 360 added first to make it positive: -67.5
                // becomes 292.5 and then 22.5. The check below also accepts a difference close to
                // 90, where the folding wraps.
                double a = std::fmod(std::atan2(by, bx) * 180 / M_PI + 360.0, 90.0);
                EXPECT_LT(std::min(std::fabs(a - angle), std::fabs(std::fabs(a - angle) - 90)), 6.0)
                    << "angle " << angle << " F " << F;
            }
            // Inked share: the dot-gain-corrected coverage (0.3 -> 0.2293).
            double inked = 0;
            for (int32_t i = 0; i < p.len; ++i) inked += p.data[i] != 0;
            double want = (1.4 - std::sqrt(1.96 - 1.6 * 0.3)) / 0.8;
            EXPECT_NEAR(inked / p.len, want, 0.02) << "angle " << angle << " F " << F;
            grow_free(p);
        }
    free_engine_settings(st);
}

TEST(ScreenRender, CutsMaskAndShare) {
    EngineSettings* st = defaults();
    const int32_t w = 50, h = 40;
    ScreenGeometry g{};
    ASSERT_TRUE(make_screen_geometry(5.0, 45, w, h, &g));
    struct Case {
        float coverage;
        double lo, hi;  // inked share
    };
    // The bounds enclose the gain-corrected coverage, not the requested one: 0.5 prints about
    // 0.404 and 0.8 about 0.719. The value 0.031 is raised to 0.06 first and prints about 0.043,
    // whereas 0.029 falls below the cut.
    const Case cases[] = {{0.0f, 0, 0}, {0.0015f, 0, 0},    {0.029f, 0, 0},     {0.95f, 1, 1},
                          {1.0f, 1, 1}, {0.5f, 0.37, 0.45}, {0.8f, 0.66, 0.78}, {0.031f, 0.02, 0.07}};
    GrowArray<uint8_t> p{};
    for (const Case& c : cases) {
        std::vector<float> cells(size_t(g.count_u) * g.count_v, c.coverage);
        ASSERT_TRUE(render_screen_plate(st, w, h, cells.data(), int32_t(cells.size()), g, nullptr, 2, p));
        ASSERT_EQ(p.len, 4 * w * h);
        double inked = 0;
        for (int32_t i = 0; i < p.len; ++i) {
            ASSERT_TRUE(p.data[i] == 0 || p.data[i] == 255);
            inked += p.data[i] != 0;
        }
        EXPECT_GE(inked / p.len, c.lo) << c.coverage;
        EXPECT_LE(inked / p.len, c.hi) << c.coverage;
    }
    // Where the mask is zero nothing prints, even at full coverage.
    std::vector<float> full(size_t(g.count_u) * g.count_v, 1.0f);
    // Any nonzero mask byte lets ink through: 255 here, 1 in the tests above.
    std::vector<uint8_t> mask(size_t(w) * h, 255);
    for (int32_t y = 10; y < 20; ++y)
        for (int32_t x = 5; x < 30; ++x) mask[size_t(y) * w + x] = 0;
    ASSERT_TRUE(render_screen_plate(st, w, h, full.data(), int32_t(full.size()), g, mask.data(), 3, p));
    for (int32_t a = 0; a < 3 * h; ++a)
        for (int32_t i = 0; i < 3 * w; ++i)
            EXPECT_EQ(p.data[size_t(a) * 3 * w + i], mask[size_t(a / 3) * w + i / 3] ? 255 : 0);
    grow_free(p);
    free_engine_settings(st);
}

TEST(ScreenRender, BadInputIsRefused) {
    EngineSettings* st = defaults();
    ScreenGeometry g{};
    ASSERT_TRUE(make_screen_geometry(5.0, 22.5, 20, 20, &g));
    std::vector<float> cells(size_t(g.count_u) * g.count_v, 0.5f);
    int32_t n = int32_t(cells.size());
    // Starts with ten bytes in the plate, so the length check after the first refusal proves that
    // old content is dropped.
    GrowArray<uint8_t> p = byte_array_fill(10, 1);
    EXPECT_FALSE(render_screen_plate(st, 0, 20, cells.data(), n, g, nullptr, 1, p));
    EXPECT_EQ(p.len, 0);
    EXPECT_FALSE(render_screen_plate(st, 20, -1, cells.data(), n, g, nullptr, 1, p));
    EXPECT_FALSE(render_screen_plate(st, 20, 20, nullptr, n, g, nullptr, 1, p));
    EXPECT_FALSE(render_screen_plate(nullptr, 20, 20, cells.data(), n, g, nullptr, 1, p));
    EXPECT_FALSE(render_screen_plate(st, 20, 20, cells.data(), n - 1, g, nullptr, 1, p));
    // A grid made for a smaller image does not cover this one.
    EXPECT_FALSE(render_screen_plate(st, 200, 200, cells.data(), n, g, nullptr, 1, p));
    ScreenGeometry shifted = g;
    // With a margin of two cells, this shift puts the outermost cell the image reaches at index 0.
    // It is still inside the grid, yet the call must refuse: the margin itself is part of what the
    // renderer requires.
    shifted.first_u += 2;
    EXPECT_FALSE(render_screen_plate(st, 20, 20, cells.data(), n, shifted, nullptr, 1, p));
    // Film sizes whose product overflows 32 bits.
    EXPECT_FALSE(render_screen_plate(st, 40000, 40000, cells.data(), n, g, nullptr, 3, p));
    EXPECT_FALSE(render_screen_plate(st, 20, 20, cells.data(), n, g, nullptr, INT32_MAX, p));
    EXPECT_EQ(p.len, 0);
    // Film factor 0 or below reads as 1.
    EXPECT_TRUE(render_screen_plate(st, 20, 20, cells.data(), n, g, nullptr, 0, p));
    EXPECT_EQ(p.len, 400);
    grow_free(p);
    free_engine_settings(st);
}

}  // namespace
