#include "engine/palette/print_area_mask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/parallel.h"
#include "solver_fixtures.h"

namespace {

using fixtures::Image;
using fixtures::Settings;

const Rgb kWhite = {255, 255, 255};

struct Masks {
    MaskList list{};
    ~Masks() { free_mask_list(&list); }
    int count(int k) const {
        int c = 0;
        for (int32_t i = 0; i < list.data[k].len; ++i) c += list.data[k].data[i];
        return c;
    }
    uint8_t at(int k, const Image& img, int x, int y) const { return list.data[k].data[y * img.w + x]; }
};

// Plain references: grown by a (2r+1)² square, eroded by the disk r (only
// positions inside the image looked at).
std::vector<uint8_t> grow_square(const GrowArray<uint8_t>& m, int w, int h, int r) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int dy = -r; dy <= r && !out[y * w + x]; ++dy)
                for (int dx = -r; dx <= r; ++dx) {
                    const int u = x + dx, v = y + dy;
                    if (u >= 0 && v >= 0 && u < w && v < h && m.data[v * w + u]) out[y * w + x] = 1;
                }
    return out;
}

std::vector<uint8_t> erode_disk(const GrowArray<uint8_t>& m, int w, int h, int r) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx) {
                    const int u = x + dx, v = y + dy;
                    if (dx * dx + dy * dy > r * r || u < 0 || v < 0 || u >= w || v >= h) continue;
                    if (!m.data[v * w + u]) out[y * w + x] = 0;
                }
    return out;
}

TEST(PrintAreaMask, GrowsAndShrinksByRadiusAtAnyThreadCount) {
    Settings e;
    Image img(80, 60, kWhite);
    img.fill(10, 10, 40, 35, {200, 30, 40});  // 750 pixels: survives the speck clean-up
    img.fill(50, 20, 75, 55, {30, 90, 180}, 200);
    const int32_t radii[] = {2, 6, 0, -3};
    Masks one, all;
    parallel_set_thread_count(1);
    print_area_mask(e.s, img.data(), img.w, img.h, kWhite, radii, 4, &one.list, 0);
    parallel_set_thread_count(0);
    print_area_mask(e.s, img.data(), img.w, img.h, kWhite, radii, 4, &all.list, 0);
    ASSERT_EQ(one.list.len, 4);
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(one.list.data[k].len, img.w * img.h);
        EXPECT_EQ(0, std::memcmp(one.list.data[k].data, all.list.data[k].data, img.w * img.h));
    }
    // The plain mask covers the patches (the blur widens them by a pixel at most).
    EXPECT_EQ(one.at(2, img, 10, 10), 1);
    EXPECT_EQ(one.at(2, img, 9, 20), 1);
    EXPECT_EQ(one.at(2, img, 7, 20), 0);
    EXPECT_EQ(one.at(2, img, 45, 5), 0);
    for (int k : {0, 1}) {
        const std::vector<uint8_t> want = grow_square(one.list.data[2], img.w, img.h, radii[k]);
        EXPECT_EQ(0, std::memcmp(want.data(), one.list.data[k].data, want.size())) << radii[k];
    }
    const std::vector<uint8_t> eroded = erode_disk(one.list.data[2], img.w, img.h, 3);
    EXPECT_EQ(0, std::memcmp(eroded.data(), one.list.data[3].data, eroded.size()));
    EXPECT_LT(one.count(3), one.count(2));
    EXPECT_LT(one.count(2), one.count(0));
    EXPECT_LT(one.count(0), one.count(1));
}

// Rows are shared out only from 64 on: an image tall enough for the
// per-pixel passes to run on several threads, with and without keep-core.
TEST(PrintAreaMask, SameMasksAtOneAndSixteenThreads) {
    Settings e;
    Image img(150, 210, kWhite);
    img.fill(10, 10, 90, 80, {200, 30, 40});
    img.fill(60, 100, 140, 190, {30, 90, 180}, 160);
    img.fill(20, 120, 50, 140, {225, 225, 215});  // faint blob with a strong core
    img.fill(22, 128, 26, 132, {20, 20, 22});
    img.fill(100, 20, 104, 23, {0, 0, 0});  // a speck
    const int32_t radii[] = {3, 0, -2, 9};
    for (uint8_t keep_core : {uint8_t{0}, uint8_t{1}}) {
        Masks one, many;
        parallel_set_thread_count(1);
        print_area_mask(e.s, img.data(), img.w, img.h, kWhite, radii, 4, &one.list, keep_core);
        parallel_set_thread_count(16);
        print_area_mask(e.s, img.data(), img.w, img.h, kWhite, radii, 4, &many.list, keep_core);
        parallel_set_thread_count(0);
        ASSERT_EQ(one.list.len, 4);
        ASSERT_EQ(many.list.len, 4);
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(one.list.data[k].len, img.w * img.h);
            ASSERT_EQ(many.list.data[k].len, img.w * img.h);
            EXPECT_EQ(0, std::memcmp(one.list.data[k].data, many.list.data[k].data, img.w * img.h))
                << int(keep_core) << " " << radii[k];
        }
        EXPECT_GT(one.count(1), 0);
        EXPECT_LT(one.count(2), one.count(1));
        EXPECT_LT(one.count(1), one.count(0));
    }
}

TEST(PrintAreaMask, TransparentAndFaintArtworkIsOutside) {
    Settings e;
    const int32_t radii[] = {2, 0};
    Image clear(40, 40, {200, 30, 40}, 0);
    Masks m;
    print_area_mask(e.s, clear.data(), 40, 40, kWhite, radii, 2, &m.list, 0);
    EXPECT_EQ(m.count(0) + m.count(1), 0);
    // A solid patch 2 ΔE76 from the shirt, below the threshold 3.
    const Rgb faint = {250, 250, 250};
    ASSERT_LT(delta_e76(srgb_to_lab(250, 250, 250), srgb_to_lab(255, 255, 255)), 3.0);
    Image pale(40, 40, kWhite);
    pale.fill(0, 0, 40, 30, faint);
    print_area_mask(e.s, pale.data(), 40, 40, kWhite, radii, 2, &m.list, 0);
    EXPECT_EQ(m.count(0) + m.count(1), 0);
}

// A faint blob of 300 pixels with a small strong core at its left end: the
// clean-up removes all of it; keep-core brings back its pixels near the core.
TEST(PrintAreaMask, SmallSpecksGoUnlessNearAStrongCore) {
    Settings e;
    Image img(120, 60, kWhite);
    img.fill(10, 10, 40, 20, {225, 225, 215});  // 30 × 10, ΔE about 10
    img.fill(10, 13, 14, 17, {20, 20, 22});     // 4 × 4 black core inside it
    img.fill(80, 30, 95, 50, {225, 225, 215});  // a lone faint blob of 300
    const int32_t radii[] = {0};
    Masks off, on;
    print_area_mask(e.s, img.data(), img.w, img.h, kWhite, radii, 1, &off.list, 0);
    EXPECT_EQ(off.count(0), 0);
    print_area_mask(e.s, img.data(), img.w, img.h, kWhite, radii, 1, &on.list, 1);
    EXPECT_EQ(on.at(0, img, 12, 15), 1);  // the core
    EXPECT_EQ(on.at(0, img, 16, 15), 1);  // next to it
    EXPECT_EQ(on.at(0, img, 30, 15), 0);  // far along the blob
    EXPECT_EQ(on.at(0, img, 87, 40), 0);  // the lone blob
    // Speck removal off: every thresholded pixel stays.
    e->print_area_min_speck = 0;
    print_area_mask(e.s, img.data(), img.w, img.h, kWhite, radii, 1, &off.list, 0);
    EXPECT_EQ(off.at(0, img, 30, 15), 1);
    EXPECT_EQ(off.at(0, img, 87, 40), 1);
}

TEST(PrintAreaMask, EmptyImagesAndWildRadii) {
    Settings e;
    const int32_t radii[] = {2, 0, -1};
    Masks m;
    print_area_mask(e.s, nullptr, 0, 0, kWhite, radii, 3, &m.list, 0);
    ASSERT_EQ(m.list.len, 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(m.list.data[k].len, 0);
    print_area_mask(e.s, nullptr, 10, 10, kWhite, radii, 3, &m.list, 1);
    ASSERT_EQ(m.list.len, 3);
    EXPECT_EQ(m.list.data[0].len, 0);
    // Radii far past the image size behave as the whole image.
    Image img(30, 30, kWhite);
    img.fill(0, 0, 25, 25, {0, 0, 0});
    const int32_t wild[] = {INT32_MAX, INT32_MIN};
    print_area_mask(e.s, img.data(), 30, 30, kWhite, wild, 2, &m.list, 0);
    ASSERT_EQ(m.list.len, 2);
    EXPECT_EQ(m.count(0), 900);
    EXPECT_EQ(m.count(1), 0);
    print_area_mask(e.s, img.data(), 30, 30, kWhite, nullptr, 5, &m.list, 0);
    EXPECT_EQ(m.list.len, 0);
}

}  // namespace
