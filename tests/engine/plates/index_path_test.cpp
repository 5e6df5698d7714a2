#include "engine/plates/index_path.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/parallel.h"
#include "engine/plates/plate_finishing.h"
#include "tests/engine/plates/index_fixtures.h"

namespace {

const Rgb kWhite{255, 255, 255}, kBlack{20, 20, 22};

// What a printer checks first on a light shirt with black outlines: the
// black ink takes the line art, flat areas are solid, the surround is empty
// and (but for the spread bands) one ink per film pixel.
TEST(IndexPath, LightShirtBlackInkTakesTheLineArt) {
    IndexJob job = clip_art(120, 120, kWhite);
    IndexRun run;
    run.run(job, 150, 2);
    ASSERT_TRUE(run.ok);
    ASSERT_EQ(run.plates.size(), 4u);
    EXPECT_EQ(run.settings->line_art_from_ink, 1);
    EXPECT_EQ(run.plate_index, (std::vector<int32_t>{1, 2, 3, 4}));
    const int W2 = run.W2;
    auto at = [&](int k, int ix, int iy) { return run.plates[k][size_t(2 * iy) * W2 + 2 * ix]; };
    // Line art (the disc's outline at its right-hand side) is black only.
    const int lx = int(120 * 0.32 + 120 * 0.26) - 1, ly = int(120 * 0.4);
    ASSERT_EQ(job.line_art[(size_t(ly) * 120 + lx) * 4 + 3], 255);
    EXPECT_EQ(at(3, lx, ly), 255);
    // The disc's centre is solid red; the square's solid blue.
    EXPECT_EQ(at(0, 38, 48), 255);
    EXPECT_EQ(at(1, 90, 50), 255);
    for (int k : {1, 2, 3}) EXPECT_EQ(at(k, 38, 48), 0) << k;
    // The transparent surround prints nothing on any plate.
    for (size_t k = 0; k < run.plates.size(); ++k) {
        EXPECT_EQ(at(int(k), 2, 2), 0);
        EXPECT_EQ(at(int(k), 117, 117), 0);
    }
    // The yellow band is solid yellow across.
    for (int x = 14; x < 106; x += 7) EXPECT_EQ(at(2, x, 96), 255) << x;
}

TEST(IndexPath, DarkShirtLeavesTheLineArtClear) {
    IndexJob job = clip_art(120, 120, kBlack);
    job.palette = {kBlack, {210, 30, 40}, {30, 60, 190}, {245, 200, 30}};
    job.ink_list = {1, 2, 3};
    IndexRun run;
    run.run(job, 150, 2);
    ASSERT_TRUE(run.ok);
    ASSERT_EQ(run.plates.size(), 3u);
    EXPECT_EQ(run.settings->line_art_from_ink, 0);
    // Every colour plate is empty under the line art (film alpha >= 128).
    GrowArray<uint8_t> film{};
    ASSERT_TRUE(upscale_alpha(job.line_art.data(), 120, 120, 2, film));
    int64_t under = 0, inked_under = 0;
    for (int32_t i = 0; i < film.len; ++i) {
        if (film.data[i] < 128) continue;
        ++under;
        for (const auto& p : run.plates) inked_under += p[i] != 0;
    }
    grow_free(film);
    EXPECT_GT(under, 1000);
    EXPECT_EQ(inked_under, 0);
    EXPECT_EQ(run.plates[0][size_t(2 * 48) * run.W2 + 2 * 38], 255) << "the disc stays solid red";
}

TEST(IndexPath, SameBytesAtOneAndSixteenThreads) {
    for (Rgb shirt : {kWhite, kBlack}) {
        IndexJob job = clip_art(97, 83, shirt, 2);
        std::vector<uint64_t> hashes;
        for (int t : {1, 16}) {
            parallel_set_thread_count(t);
            IndexRun run;
            run.run(job, 200, 2);
            ASSERT_TRUE(run.ok);
            hashes.push_back(run.hash());
        }
        parallel_set_thread_count(0);
        EXPECT_EQ(hashes[0], hashes[1]) << "shirt " << shirt.r;
    }
}

}  // namespace
