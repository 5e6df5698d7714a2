#include "engine/core/component_runs.h"

#include <gtest/gtest.h>

#include <vector>

#include "component_walk.h"
#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "raster_fixtures.h"

namespace {

using fixtures::at_one_and_all_threads;
using fixtures::random_mask;

// m holds w * h bytes in row-major order; name only labels failure messages.
struct Fixture {
    const char* name;
    int32_t w, h;
    std::vector<uint8_t> m;
};

// A serpentine of 255 one pixel wide: one component that crosses every
// band edge many times, its first pixel top left.
std::vector<uint8_t> serpentine(int32_t w, int32_t h) {
    std::vector<uint8_t> m(size_t(w) * h, 0);
    for (int32_t y = 0; y < h; y += 2)
        for (int32_t x = 0; x < w; ++x) m[size_t(y) * w + x] = 255;
    // Each odd row holds one joining pixel, at the right end for y = 1, at the left for y = 3, and
    // so on in turn. Without them the full rows would be separate components.
    for (int32_t y = 1; y < h; y += 2) m[size_t(y) * w + ((y / 2) % 2 ? 0 : w - 1)] = 255;
    return m;
}

// Combs whose teeth hang from the bottom row: each tooth is its own run
// and joins the others only at the last row, so roots are merged late.
std::vector<uint8_t> combs(int32_t w, int32_t h) {
    std::vector<uint8_t> m(size_t(w) * h, 0);
    // For w = 40 the teeth stand at x = 0, 3, ..., 39: fourteen of them, with two empty columns
    // between neighbours.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; x += 3) m[size_t(y) * w + x] = 200;
    for (int32_t x = 0; x < w; ++x) m[size_t(h - 1) * w + x] = 200;
    return m;
}

// Every fixture, with weak bytes (below 128, some at 30..127) mixed in.
std::vector<Fixture> fixtures_list() {
    std::vector<Fixture> f;
    for (int pct : {10, 45, 60, 95}) {
        auto m = random_mask(131, 97, pct, pct, 255);
        // These bytes run from 30 to 127 and those of the next loop from 128 to 255, so components
        // can differ in max_value. Both loops overwrite zeros too, so they add pixels as well as
        // change some.
        for (size_t i = 0; i < m.size(); i += 17) m[i] = uint8_t(30 + i % 98);
        for (size_t i = 5; i < m.size(); i += 23) m[i] = uint8_t(128 + i % 128);
        f.push_back({"random", 131, 97, m});
    }
    f.push_back({"serpentine", 37, 90, serpentine(37, 90)});
    f.push_back({"combs", 40, 61, combs(40, 61)});
    f.push_back({"solid", 13, 11, std::vector<uint8_t>(13 * 11, 255)});
    f.push_back({"empty", 13, 11, std::vector<uint8_t>(13 * 11, 0)});
    f.push_back({"one row", 70, 1, random_mask(70, 1, 3, 60, 255)});
    f.push_back({"one column", 1, 70, random_mask(1, 70, 4, 60, 255)});
    f.push_back({"one pixel", 1, 1, std::vector<uint8_t>{255}});
    return f;
}

// The plain form: a raster-order flood fill that reports each component.
std::vector<RunComponent> walked(std::vector<uint8_t> m, int32_t w, int32_t h, uint8_t min_value) {
    std::vector<RunComponent> out;
    std::vector<int32_t> stack(m.size());
    walk_components(m.data(), w, h, min_value, stack.data(), 0, [&](const ComponentStats& s, const auto&) {
        out.push_back({.size = s.size,
                       .min_x = s.min_x,
                       .max_x = s.max_x,
                       .min_y = s.min_y,
                       .max_y = s.max_y,
                       .max_value = s.max_value});
    });
    return out;
}

std::vector<RunComponent> labelled(const std::vector<uint8_t>& m, int32_t w, int32_t h, uint8_t min_value,
                                   int32_t band_rows) {
    ComponentRuns c{};
    label_component_runs(m.data(), w, h, min_value, 1, c, band_rows);
    GrowArray<RunComponent> s{};
    component_summaries(c, s);
    std::vector<RunComponent> out;
    // A run that is its own root stands for its whole component, so only its summary is taken. The
    // copies go into a std::vector because both buffers are freed before returning.
    for (int32_t i = 0; i < c.runs.len; ++i)
        if (c.root.data[i] == i) out.push_back(s.data[i]);
    grow_free(s);
    free_component_runs(c);
    return out;
}

TEST(ComponentRuns, SummariesMatchTheFloodFillAtEveryBandHeight) {
    // Roots are first runs in row-major order, as the flood fill finds its
    // components, so both lists come in the same order.
    for (const Fixture& f : fixtures_list())
        for (uint8_t mv : {uint8_t(1), uint8_t(30), uint8_t(128)}) {
            // The weak bytes of the fixtures start at 30, so they count at thresholds 1 and 30 but
            // not at 128, where they split components instead.
            const auto want = walked(f.m, f.w, f.h, mv);
            for (int32_t band : {1, 2, 3, 7, 0}) {
                const auto got = labelled(f.m, f.w, f.h, mv, band);
                // This must stop the test on a mismatch, since the loop below indexes want by the
                // length of got.
                ASSERT_EQ(got.size(), want.size()) << f.name << " mv " << int(mv) << " band " << band;
                for (size_t k = 0; k < got.size(); ++k) {
                    const RunComponent &g = got[k], &e = want[k];
                    EXPECT_TRUE(g.size == e.size && g.min_x == e.min_x && g.max_x == e.max_x &&
                                g.min_y == e.min_y && g.max_y == e.max_y && g.max_value == e.max_value)
                        << f.name << " mv " << int(mv) << " band " << band << " component " << k;
                }
            }
        }
}

// The clean-ups, against the flood fill clearing each component as found.
std::vector<uint8_t> plain_drop(std::vector<uint8_t> m, int32_t w, int32_t h, uint8_t mv,
                                bool (*drop)(const ComponentStats&, int32_t), int32_t n) {
    std::vector<int32_t> stack(m.size());
    walk_components(m.data(), w, h, mv, stack.data(), INT64_MAX,
                    [&](const ComponentStats& s, const GrowArray<int32_t>& px) {
                        if (!drop(s, n)) return;
                        // Clearing while the walk goes on does not disturb later components,
                        // because they share no pixel with this one. Bytes below mv belong to no
                        // component and stay as they are.
                        for (int32_t i = 0; i < px.len; ++i) m[px.data[i]] = 0;
                    });
    return m;
}

TEST(ComponentRuns, CleanUpsMatchThePlainFloodFillAtOneAndSixteenThreads) {
    // 300 rows: enough bands for every thread to get some.
    std::vector<Fixture> all_fixtures = fixtures_list();
    all_fixtures.push_back({"tall random", 211, 300, random_mask(211, 300, 11, 55, 255)});
    for (size_t i = 0; i < all_fixtures.back().m.size(); i += 7) all_fixtures.back().m[i] = uint8_t(i % 256);
    struct Case {
        const char* name;
        uint8_t mv;
        bool (*drop)(const ComponentStats&, int32_t);
        void (*fast)(uint8_t*, int32_t, int32_t, int32_t);
        int32_t n;
    };
    const Case cases[] = {
        {"specks 2", 128, [](const ComponentStats& s, int32_t n) { return s.size < n; },
         [](uint8_t* m, int32_t w, int32_t h, int32_t n) { remove_small_specks(m, w, h, n); }, 2},
        {"specks 40", 128, [](const ComponentStats& s, int32_t n) { return s.size < n; },
         [](uint8_t* m, int32_t w, int32_t h, int32_t n) { remove_small_specks(m, w, h, n); }, 40},
        {"short 9", 128,
         [](const ComponentStats& s, int32_t n) {
             return std::max(s.max_x - s.min_x, s.max_y - s.min_y) < n - 1;
         },
         [](uint8_t* m, int32_t w, int32_t h, int32_t n) { remove_short_components(m, w, h, n); }, 9},
        {"faint", 30, [](const ComponentStats& s, int32_t) { return s.max_value <= 234; },
         [](uint8_t* m, int32_t w, int32_t h, int32_t) { remove_faint_components(m, w, h); }, 0},
        // Every nonzero byte counts (the line-art extraction's region clean-up).
        {"regions 50", 1, [](const ComponentStats& s, int32_t n) { return s.size < n; },
         [](uint8_t* m, int32_t w, int32_t h, int32_t n) {
             drop_components(m, w, h, 1, 0, [n](const RunComponent& c) { return c.size < n; });
         },
         50},
    };
    for (const Fixture& f : all_fixtures)
        for (const Case& c : cases) {
            const auto want = plain_drop(f.m, f.w, f.h, c.mv, c.drop, c.n);
            const auto [one, all] = at_one_and_all_threads([&] {
                auto m = f.m;
                c.fast(m.data(), f.w, f.h, c.n);
                return m;
            });
            EXPECT_EQ(one, want) << f.name << ", " << c.name;
            EXPECT_EQ(all, want) << f.name << ", " << c.name;
        }
}

TEST(ComponentRuns, BadSizesGiveNoRuns) {
    // The last pair asks for 4.9e9 pixels, more than an int32 index can hold.
    for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-3, 2}, {70000, 70000}}) {
        ComponentRuns c{};
        // The mask is null, so the size has to be rejected before any pixel is read.
        label_component_runs(nullptr, w, h, 128, 1, c);
        EXPECT_EQ(c.runs.len, 0);
        GrowArray<RunComponent> s{};
        component_summaries(c, s);
        EXPECT_EQ(s.len, 0);
        // With no runs there is nothing to clear, so neither the null mask nor the null marks may
        // be read.
        clear_marked_components(nullptr, c, nullptr);
        free_component_runs(c);
    }
}

}  // namespace
