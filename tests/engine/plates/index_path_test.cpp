#include "engine/plates/index_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_sink.h"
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
    EXPECT_EQ(run.line_art_taken, 1);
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
    // The yellow band is solid yellow across, the black block solid black.
    for (int x = 14; x < 82; x += 7) EXPECT_EQ(at(2, x, 96), 255) << x;
    for (int x = 92; x < 106; x += 3) EXPECT_EQ(at(3, x, 96), 255) << x;
}

TEST(IndexPath, DarkShirtLeavesTheLineArtClear) {
    IndexJob job = clip_art(120, 120, kBlack);
    job.palette = {kBlack, {210, 30, 40}, {30, 60, 190}, {245, 200, 30}};
    job.ink_list = {1, 2, 3};
    IndexRun run;
    run.run(job, 150, 2);
    ASSERT_TRUE(run.ok);
    ASSERT_EQ(run.plates.size(), 3u);
    EXPECT_EQ(run.line_art_taken, 0);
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

TEST(IndexPath, TheResultSinkGetsTheRasterPlates) {
    // The result's own sink takes the plates as coverage bytes; they must be
    // the alpha of the rasters another callback gets, in the same order, with
    // four inks (one pass of plate bits) and with ten (plate by plate).
    IndexJob four = clip_art(97, 83, kWhite, 2), ten = four;
    for (int i = 0; i < 6; ++i) ten.palette.push_back(Rgb{40 * i, 200 - 30 * i, 90 + 20 * i});
    for (int i = 5; i < 11; ++i) ten.ink_list.push_back(i);
    for (const IndexJob* job : {&four, &ten})
        for (int t : {1, 16}) {
            parallel_set_thread_count(t);
            IndexRun raster;
            raster.run(*job, 200, 2);
            SeparationResult* result = make_separation_result();
            PlateSinkContext ctx{.result = result, .analysis = nullptr};
            IndexRun direct;
            direct.callback = emit_plate;
            direct.user = &ctx;
            direct.run(*job, 200, 2);
            ASSERT_TRUE(raster.ok && direct.ok);
            ASSERT_EQ(size_t(result->plates.len), job->ink_list.size());
            ASSERT_EQ(raster.plates.size(), job->ink_list.size());
            for (int32_t i = 0; i < result->plates.len; ++i) {
                const Plate& p = result->plates.data[i];
                EXPECT_EQ(p.k, raster.plate_index[i]);
                const std::vector<uint8_t> got(p.coverage.data, p.coverage.data + p.coverage.len);
                EXPECT_EQ(got, raster.plates[i])
                    << "inks " << job->ink_list.size() << " threads " << t << " plate " << i;
            }
            free_separation_result(result);
        }
    parallel_set_thread_count(0);
}

// ---- pieces of the road ------------------------------------------------

TEST(SpreadSamples, TwoStepsIntoLineArt) {
    // Row: sample, then five line-art pixels, then a sample far right.
    const int w = 9;
    std::vector<int32_t> sample = {0, -1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<uint8_t> la(w * 4, 0);
    for (int x = 1; x <= 5; ++x) la[4 * x + 3] = 200;
    std::vector<int32_t> out(w);
    spread_samples(sample.data(), la.data(), w, 1, out.data());
    EXPECT_EQ(out, (std::vector<int32_t>{0, 0, 0, -1, -1, -1, -1, -1, -1}));
}

// The spread written plainly: one breadth-first queue from the seeds in
// raster order, two steps deep.
std::vector<int32_t> spread_reference(const std::vector<int32_t>& sample, const std::vector<uint8_t>& la,
                                      int w, int h) {
    std::vector<int32_t> spread = sample, queue;
    std::vector<int> step(sample.size(), 0);
    for (int p = 0; p < w * h; ++p)
        if (sample[p] >= 0) queue.push_back(p);
    for (size_t head = 0; head < queue.size(); ++head) {
        const int p = queue[head];
        if (step[p] >= 2) continue;
        const int x = p % w, y = p / w;
        for (int q :
             {x > 0 ? p - 1 : -1, x + 1 < w ? p + 1 : -1, y > 0 ? p - w : -1, y + 1 < h ? p + w : -1}) {
            if (q < 0 || spread[q] >= 0 || la[4 * size_t(q) + 3] < 128) continue;
            spread[q] = spread[p];
            step[q] = step[p] + 1;
            queue.push_back(q);
        }
    }
    return spread;
}

// Sparse and dense seeds under mostly-inked line art, at 1 and 16 threads:
// where two seeds reach a pixel at the same step the queue order decides.
TEST(IndexPath, SpreadSamplesMatchesTheQueueAtAnyThreadCount) {
    struct Case {
        int w, h, seed_per_mille, ink_per_mille;
    };
    const Case cases[] = {{97, 161, 30, 900}, {64, 64, 300, 700}, {1, 200, 100, 1000}, {133, 1, 150, 800}};
    uint32_t rng = 12345;
    auto next = [&] { return (rng = rng * 1664525u + 1013904223u) >> 8; };
    for (const Case& c : cases) {
        std::vector<int32_t> sample(size_t(c.w) * c.h);
        std::vector<uint8_t> la(sample.size() * 4, 0);
        for (size_t i = 0; i < sample.size(); ++i) {
            sample[i] = int(next() % 1000) < c.seed_per_mille ? int32_t(i % 17) : -1;
            la[4 * i + 3] = int(next() % 1000) < c.ink_per_mille ? 255 : int(next() % 2) ? 127 : 128;
        }
        const std::vector<int32_t> want = spread_reference(sample, la, c.w, c.h);
        for (int threads : {1, 16}) {
            parallel_set_thread_count(threads);
            std::vector<int32_t> got(sample.size());
            spread_samples(sample.data(), la.data(), c.w, c.h, got.data());
            EXPECT_EQ(got, want) << c.w << "x" << c.h << " at " << threads << " threads";
        }
        parallel_set_thread_count(0);
    }
}

// Labels written plainly: a fill from every unlabelled pixel in raster
// order, numbered as found.
void label_reference(const std::vector<uint8_t>& a, int W, int H, std::vector<int32_t>& map,
                     std::vector<std::pair<int, int>>& labels) {
    map.assign(a.size(), -1);
    labels.clear();
    for (int start = 0; start < W * H; ++start) {
        if (a[start] == 255 || map[start] >= 0) continue;
        const int id = int(labels.size());
        int pixels = 0;
        std::vector<int> stack = {start};
        map[start] = id;
        while (!stack.empty()) {
            int p = stack.back();
            stack.pop_back();
            ++pixels;
            int x = p % W, y = p / W;
            for (int q :
                 {x + 1 < W ? p + 1 : -1, x > 0 ? p - 1 : -1, y + 1 < H ? p + W : -1, y > 0 ? p - W : -1})
                if (q >= 0 && map[q] < 0 && a[q] == a[start]) map[q] = id, stack.push_back(q);
        }
        labels.push_back({a[start], pixels});
    }
}

// Regions that only meet far below their first pixel (combs, a spiral),
// noise of a few values with holes, and strips, at 1 and 16 threads: at 16
// threads every row of a tall fixture is a band of its own.
TEST(LabelRegions, MatchesThePlainFillAtAnyThreadCount) {
    struct Case {
        const char* what;
        int w, h;
        std::function<uint8_t(int, int)> value;
    };
    uint32_t rng = 99;
    std::vector<uint8_t> noise(200 * 200);
    for (auto& v : noise) v = uint8_t((rng = rng * 1664525u + 1013904223u) >> 29);  // 0..7
    auto spiral = [](int x, int y) -> uint8_t {
        // Rings of width 2 alternating values, opened at the top so the
        // rings join as one coil.
        const int d = std::max(std::abs(x - 40), std::abs(y - 40));
        return uint8_t((d / 2) % 2 == 0 || (y < 40 && std::abs(x - 40) <= 1) ? 1 : 2);
    };
    const std::vector<Case> cases = {
        {"comb joined at the last row", 61, 90,
         [](int x, int y) -> uint8_t { return y == 89 || x % 4 == 1 ? 3
                                              : x % 4 == 3          ? 255
                                                                    : 0; }},
        {"staircase", 70, 70, [](int x, int y) -> uint8_t { return (x + y) / 3 % 2; }},
        {"spiral", 81, 81, spiral},
        {"noise with holes", 200, 200,
         [&](int x, int y) { return uint8_t(noise[y * 200 + x] % 6 == 5 ? 255 : noise[y * 200 + x] % 3); }},
        {"one column", 1, 150, [](int, int y) -> uint8_t { return y % 7 < 3    ? 2
                                                                  : y % 7 == 3 ? 255
                                                                               : 4; }},
        {"one row", 150, 1, [](int x, int) -> uint8_t { return x % 5 < 2 ? 1 : 255; }},
        {"nothing assigned", 30, 70, [](int, int) -> uint8_t { return 255; }},
        {"one region", 33, 65, [](int, int) -> uint8_t { return 0; }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> a(size_t(c.w) * c.h);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) a[size_t(y) * c.w + x] = c.value(x, y);
        std::vector<int32_t> want_map;
        std::vector<std::pair<int, int>> want;
        label_reference(a, c.w, c.h, want_map, want);
        for (int threads : {1, 16}) {
            parallel_set_thread_count(threads);
            GrowArray<int32_t> map{};
            GrowArray<InkLabel> list{};
            label_regions(a.data(), c.w, c.h, map, list);
            EXPECT_EQ(std::vector<int32_t>(map.data, map.data + map.len), want_map)
                << c.what << " at " << threads << " threads";
            std::vector<std::pair<int, int>> got;
            for (int32_t i = 0; i < list.len; ++i) {
                got.push_back({list.data[i].entry, list.data[i].pixels});
                EXPECT_EQ(list.data[i].darker, -1);
                EXPECT_EQ(list.data[i].lighter, -1);
            }
            EXPECT_EQ(got, want) << c.what << " at " << threads << " threads";
            grow_free(map);
            grow_free(list);
        }
        parallel_set_thread_count(0);
    }
}

// Boundary counts and sample picks against the plain loops in pixel order,
// on noise of a few entries with holes (tall: one band per row at 16
// threads).
TEST(LabelRegions, BoundaryCountsAndSamplesMatchThePlainLoops) {
    const int w = 75, h = 90, count = w * h;
    uint32_t rng = 3;
    auto next = [&] { return (rng = rng * 1664525u + 1013904223u) >> 8; };
    std::vector<uint8_t> a(count), miss(count);
    for (int p = 0; p < count; ++p) {
        const int x = p % w, y = p / w;
        a[p] = next() % 11 == 0 ? 255 : uint8_t((x / 9 + y / 7) % 3 == 0 ? next() % 3 : (x / 9 + y / 7) % 4);
        miss[p] = uint8_t(next() % 4);
    }
    for (int threads : {1, 16}) {
        parallel_set_thread_count(threads);
        GrowArray<int32_t> map{};
        GrowArray<InkLabel> list{};
        ValueRuns runs{};
        label_regions(a.data(), w, h, map, list, &runs);
        const int nl = list.len;
        std::vector<double> edges(nl, 0), misses(nl, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int p = y * w + x, c = map.data[p];
                if (c < 0) continue;
                for (int k = 0; k < 2; ++k) {
                    if (k == 0 ? x + 1 >= w : y + 1 >= h) continue;
                    const int cq = map.data[k == 0 ? p + 1 : p + w];
                    if (cq == c) continue;
                    edges[c] += 1;
                    const bool m = cq < 0 || ((miss[p] >> k) & 1);
                    misses[c] += m;
                    if (cq >= 0) edges[cq] += 1, misses[cq] += m;
                }
            }
        label_boundary_counts(map.data, miss.data(), runs, list);
        std::vector<int32_t> stride(nl);
        int total = 0;
        for (int i = 0; i < nl; ++i) {
            EXPECT_EQ(list.data[i].edges, edges[i]) << "label " << i << " at " << threads << " threads";
            EXPECT_EQ(list.data[i].misses, misses[i]) << "label " << i << " at " << threads << " threads";
            stride[i] = 1 + i % 4;
            list.data[i].sample_first = total;
            list.data[i].sample_count = (list.data[i].pixels + stride[i] - 1) / stride[i] - (i % 5 == 0);
            total += list.data[i].sample_count;
        }
        std::vector<int32_t> want(total, -1), seen(nl, 0), fill(nl, 0);
        for (int p = 0; p < count; ++p) {
            const int c = map.data[p];
            if (c < 0) continue;
            if (seen[c]++ % stride[c] == 0 && fill[c] < list.data[c].sample_count)
                want[list.data[c].sample_first + fill[c]++] = p;
        }
        std::vector<int32_t> got(total, -1);
        label_sample_pixels(runs, list.data, stride.data(), got.data());
        EXPECT_EQ(got, want) << "at " << threads << " threads";
        free_value_runs(runs);
        grow_free(map);
        grow_free(list);
    }
    parallel_set_thread_count(0);
}

// The small-region pass written plainly: a fill from every unvisited pixel
// in raster order on the live map.
void merge_reference(std::vector<uint8_t>& map, int W, int H, int limit, const uint8_t* gap,
                     const uint8_t* la) {
    std::vector<uint8_t> visited(map.size(), 0);
    for (int start = 0; start < W * H; ++start) {
        if (visited[start]) continue;
        const uint8_t v = map[start];
        std::vector<int> region = {start}, stack = {start};
        visited[start] = 1;
        while (!stack.empty()) {
            int p = stack.back();
            stack.pop_back();
            int x = p % W, y = p / W;
            for (int q :
                 {x + 1 < W ? p + 1 : -1, x > 0 ? p - 1 : -1, y + 1 < H ? p + W : -1, y > 0 ? p - W : -1})
                if (q >= 0 && !visited[q] && map[q] == v)
                    visited[q] = 1, stack.push_back(q), region.push_back(q);
        }
        if (int(region.size()) > limit) continue;
        bool keep = false;
        for (int p : region) keep |= gap && gap[p];
        if (keep) continue;
        std::vector<int> counts(256, 0);
        for (int p : region) {
            int x = p % W, y = p / W;
            for (int q :
                 {x + 1 < W ? p + 1 : -1, x > 0 ? p - 1 : -1, y + 1 < H ? p + W : -1, y > 0 ? p - W : -1})
                if (q >= 0 && map[q] != v) ++counts[map[q]];
        }
        int best = 0;
        for (int k = 1; k < 256; ++k)
            if (counts[k] > counts[best]) best = k;
        if (counts[best] == 0) continue;
        bool under = false;
        for (int p : region) under |= la && la[p] >= 128;
        if (under && best != 255) continue;
        for (int p : region) map[p] = uint8_t(best);
    }
}

TEST(MergeSmallRegions, Cases) {
    // 5 x 5 maps, limit 3.
    const uint8_t A = 0, B = 1, N = 255;
    struct Case {
        const char* what;
        std::vector<uint8_t> map;
        std::vector<uint8_t> gap, la;
        uint8_t centre;
    };
    auto field = [](uint8_t v, uint8_t c) {
        std::vector<uint8_t> m(25, v);
        m[12] = c;
        return m;
    };
    std::vector<uint8_t> gap_centre(25, 0), la_centre(25, 0), half_empty = field(B, A);
    gap_centre[12] = 1;
    la_centre[12] = 200;
    // Open shirt above and to both sides of the centre (one large region),
    // ink below.
    for (int i = 0; i < 15; ++i)
        if (i != 12) half_empty[i] = N;
    const std::vector<Case> cases = {
        {"a speck of A inside B becomes B", field(B, A), {}, {}, B},
        {"a hole inside A is filled with A", field(A, N), {}, {}, A},
        {"a speck touching the gap mask stays", field(B, A), gap_centre, {}, A},
        {"under dark-shirt line art: an ink around does not take it", field(B, A), {}, la_centre, A},
        {"under dark-shirt line art: cleared when no ink is the most around", half_empty, {}, la_centre, N},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = c.map;
        merge_small_regions(m.data(), 5, 5, 3, c.gap.empty() ? nullptr : c.gap.data(),
                            c.la.empty() ? nullptr : c.la.data());
        EXPECT_EQ(m[12], c.centre) << c.what;
    }
}

TEST(MergeSmallRegions, MatchesThePlainPassAtAnyThreadCount) {
    const int W = 140, H = 96;
    uint32_t seed = 5;
    std::vector<uint8_t> map(W * H), gap(W * H), la(W * H);
    for (int i = 0; i < W * H; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t q = seed >> 8;
        // Blobs of a few values with noise, so regions of every size occur.
        const int x = i % W, y = i / W;
        map[i] = (q % 7 == 0) ? uint8_t(q % 3) : uint8_t(((x / 6) + (y / 5)) % 3);
        if (map[i] == 2) map[i] = 255;
        gap[i] = (q >> 9) % 97 == 0;
        la[i] = (q >> 13) % 23 == 0 ? 255 : 0;
    }
    for (int limit : {3, 6, 20, 400, W * H}) {
        for (bool with_masks : {false, true}) {
            std::vector<uint8_t> want = map;
            merge_reference(want, W, H, limit, with_masks ? gap.data() : nullptr,
                            with_masks ? la.data() : nullptr);
            for (int t : {1, 16}) {
                parallel_set_thread_count(t);
                std::vector<uint8_t> got = map;
                merge_small_regions(got.data(), W, H, limit, with_masks ? gap.data() : nullptr,
                                    with_masks ? la.data() : nullptr);
                EXPECT_EQ(got, want) << "limit " << limit << " masks " << with_masks << " threads " << t;
            }
        }
    }
    parallel_set_thread_count(0);
}

TEST(IndexPlate, SpreadsUnderLaterInksOnly) {
    // Each ink's plate is its own pixels plus those of later inks within F
    // dilation steps, never bare shirt nor earlier inks.
    const int W = 61, H = 47;
    uint32_t seed = 9;
    std::vector<uint8_t> map(W * H);
    for (int i = 0; i < W * H; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const int x = i % W, y = i / W;
        map[i] = ((seed >> 8) % 11 == 0) ? 255 : uint8_t(((x / 7) * 3 + y / 9) % 4);
    }
    for (int F : {1, 2, 3}) {
        for (int k = 0; k < 4; ++k) {
            std::vector<uint8_t> mine(W * H), grown(W * H), got(W * H);
            for (int i = 0; i < W * H; ++i) mine[i] = map[i] == k;
            dilate_mask(mine.data(), W, H, F, grown.data());
            index_plate(map.data(), W, H, k, F, got.data());
            for (int i = 0; i < W * H; ++i) {
                const bool want = map[i] == k || (grown[i] && map[i] != 255 && map[i] > k);
                ASSERT_EQ(got[i], want ? 255 : 0) << "F " << F << " ink " << k << " pixel " << i;
            }
        }
    }
}

TEST(IndexPlate, BitsOfAllPlatesMatchEachPlateAtAnyThreadCount) {
    // Odd sizes and more rows than 16 threads' chunks, so bands of one row
    // meet at every border; maps of scattered inks and holes, one solid ink
    // and no ink at all.
    const int W = 61, H = 147, n = 8;
    uint32_t seed = 21;
    std::vector<uint8_t> mixed(W * H), solid(W * H, 3), empty(W * H, 255);
    for (int i = 0; i < W * H; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const int x = i % W, y = i / W;
        mixed[i] = ((seed >> 8) % 9 == 0) ? 255 : uint8_t(((x / 5) * 3 + y / 7 + (seed >> 20) % 2) % n);
    }
    for (const std::vector<uint8_t>* map : {&mixed, &solid, &empty})
        for (int F : {1, 2, 3}) {
            std::vector<std::vector<uint8_t>> want(n, std::vector<uint8_t>(W * H));
            parallel_set_thread_count(1);
            for (int k = 0; k < n; ++k) index_plate(map->data(), W, H, k, F, want[k].data());
            for (int t : {1, 16}) {
                parallel_set_thread_count(t);
                std::vector<uint8_t> bits(W * H, 0xA5);
                ASSERT_TRUE(index_plate_bits(map->data(), W, H, n, F, bits.data()));
                for (int k = 0; k < n; ++k)
                    for (int i = 0; i < W * H; ++i)
                        ASSERT_EQ((bits[i] >> k) & 1 ? 255 : 0, want[k][i])
                            << "F " << F << " threads " << t << " ink " << k << " pixel " << i;
            }
        }
    parallel_set_thread_count(0);
    // Nine inks, or a value that is no ink position, are left to the
    // per-plate form.
    std::vector<uint8_t> bits(W * H, 0xA5), odd = mixed;
    EXPECT_FALSE(index_plate_bits(mixed.data(), W, H, 9, 2, bits.data()));
    odd[W * 70 + 30] = 9;
    EXPECT_FALSE(index_plate_bits(odd.data(), W, H, n, 2, bits.data()));
    EXPECT_EQ(bits, std::vector<uint8_t>(W * H, 0xA5));
}

// ---- whole-path rules and faults ---------------------------------------

TEST(IndexPath, TheDarkestNeutralInkTakesTheLineArt) {
    // A black ink (L* 10, chroma 2) and a dark grey (L* 22, chroma 5): the
    // black one takes the line art.
    IndexJob job = clip_art(80, 80, kWhite);
    job.palette = {kWhite, {210, 30, 40}, {60, 56, 54}, {30, 60, 190}, {245, 200, 30}, {28, 27, 26}};
    job.ink_list = {1, 2, 3, 4, 5};
    IndexRun run;
    run.run(job, 150, 1);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.line_art_taken, 1);
    // Every line-art film pixel is on the black plate (the colours before
    // it in the list spread under its edge by the film factor, as under any
    // later ink); the dark grey gets none of it.
    int64_t lines = 0;
    for (size_t i = 0; i < size_t(80) * 80; ++i) {
        if (job.line_art[4 * i + 3] < 128) continue;
        ++lines;
        ASSERT_EQ(run.plates[4][i], 255) << i;
        ASSERT_EQ(run.plates[1][i], 0) << i;
    }
    EXPECT_GT(lines, 300);
}

TEST(IndexPath, OnePixelLineArtSurvivesTheCleanUpAtFilmFactorOne) {
    // A one-pixel outline at film factor 1, absorbed by the black ink: the
    // isolated-pixel and small-region passes must not hand it to the
    // colours around it.
    IndexJob job = clip_art(90, 90, kWhite, 1);
    IndexRun run;
    run.run(job, 150, 1);
    ASSERT_TRUE(run.ok);
    ASSERT_EQ(run.line_art_taken, 1);
    int64_t lines = 0, kept = 0;
    for (size_t i = 0; i < size_t(90) * 90; ++i) {
        if (job.line_art[4 * i + 3] < 128) continue;
        ++lines;
        kept += run.plates[3][i] == 255;
    }
    EXPECT_GT(lines, 200);
    EXPECT_EQ(kept, lines);
}

TEST(IndexPath, RenderSettingOffRendersTheSame) {
    // The index path has one way of making its map; with the setting off it
    // renders as with it on, rather than emitting empty plates.
    IndexJob job = clip_art(60, 60, kWhite, 2);
    IndexRun on, off;
    off.settings->hires_index_render = 0;
    on.run(job, 150, 2);
    off.run(job, 150, 2);
    ASSERT_TRUE(on.ok && off.ok);
    EXPECT_EQ(on.hash(), off.hash());
    int64_t inked = 0;
    for (uint8_t v : off.plates[0]) inked += v != 0;
    EXPECT_GT(inked, 1000);
}

}  // namespace
