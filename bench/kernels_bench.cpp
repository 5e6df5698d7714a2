// Raster kernels, mask filters and line-art detection on full-size planes.
// Every parallel benchmark takes the thread count as its argument (1 or 8)
// so that the speed-up reads off one table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/gaussian.h"
#include "engine/core/kernels.h"
#include "engine/core/line_art.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"

namespace {

constexpr int32_t kSide = 4000;  // 16 megapixels

std::vector<float> bench_plane(int32_t w, int32_t h) {
    std::vector<float> p(size_t(w) * h);
    uint64_t s = 12345;
    for (float& v : p) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v = float((s >> 40) % 256);
    }
    return p;
}

// Sparse blobs: 2% of the pixels set, in clusters.
std::vector<uint8_t> bench_mask(int32_t w, int32_t h) {
    std::vector<uint8_t> m(size_t(w) * h, 0);
    uint64_t s = 999;
    for (size_t i = 0; i < m.size(); ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        m[i] = ((s >> 33) % 1000) < 20 ? 255 : 0;
    }
    return m;
}

// An artwork of w x h: a grid of colour disks with dark outlines 6 pixels
// wide on a white ground.
std::vector<uint8_t> bench_artwork(int32_t w, int32_t h) {
    std::vector<uint8_t> a(size_t(4) * w * h, 255);
    const int32_t cell = 250;
    const uint8_t colours[4][3] = {{220, 40, 40}, {40, 90, 210}, {245, 215, 50}, {60, 170, 80}};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t cx = x / cell, cy = y / cell;
            const double dx = x % cell - cell / 2.0, dy = y % cell - cell / 2.0;
            const double d = std::sqrt(dx * dx + dy * dy) - 90.0;
            uint8_t* p = &a[4 * (size_t(y) * w + x)];
            if (std::fabs(d) <= 3.0)
                p[0] = p[1] = p[2] = 20;
            else if (d < 0) {
                const uint8_t* c = colours[(cx + 3 * cy) % 4];
                p[0] = c[0], p[1] = c[1], p[2] = c[2];
            }
        }
    return a;
}

void threads_arg(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Runs f at the benchmark's thread count; the rate counts `bytes` per call.
template <typename F>
void at_threads(benchmark::State& st, int64_t bytes, F&& f) {
    parallel_set_thread_count(int32_t(st.range(0)));
    for (auto _ : st) f();
    st.SetBytesProcessed(st.iterations() * bytes);
    parallel_set_thread_count(0);
}

// Float-plane kernels: the rate is the plane's bytes per call.
void BM_GaussianBlurSigma3(benchmark::State& st) {
    auto src = bench_plane(kSide, kSide);
    std::vector<float> scratch(src.size()), dst(src.size());
    at_threads(st, int64_t(src.size()) * 4,
               [&] { gaussian_blur(src.data(), kSide, kSide, 3.0, scratch.data(), dst.data()); });
}
BENCHMARK(BM_GaussianBlurSigma3)->Apply(threads_arg);

void BM_Blur121(benchmark::State& st) {
    auto src = bench_plane(kSide, kSide);
    std::vector<float> scratch(src.size()), dst(src.size());
    at_threads(st, int64_t(src.size()) * 4,
               [&] { blur_121(src.data(), kSide, kSide, scratch.data(), dst.data()); });
}
BENCHMARK(BM_Blur121)->Apply(threads_arg);

void BM_MaxFilterSquareR4(benchmark::State& st) {
    auto src = bench_plane(kSide, kSide);
    std::vector<float> scratch(src.size()), dst(src.size());
    at_threads(st, int64_t(src.size()) * 4,
               [&] { max_filter_square(src.data(), kSide, kSide, 4, scratch.data(), dst.data()); });
}
BENCHMARK(BM_MaxFilterSquareR4)->Apply(threads_arg);

void BM_MaxFilterDiskR6(benchmark::State& st) {
    auto src = bench_plane(kSide, kSide);
    std::vector<float> dst(src.size());
    at_threads(st, int64_t(src.size()) * 4,
               [&] { max_filter_disk(src.data(), kSide, kSide, 6, dst.data()); });
}
BENCHMARK(BM_MaxFilterDiskR6)->Apply(threads_arg);

// Mask kernels: the rate is the mask's bytes per call (per step for the
// dilation, each step being one pass over the mask).
void BM_BinaryDiskMorphR3(benchmark::State& st) {
    auto src = bench_mask(kSide, kSide);
    std::vector<uint8_t> dst(src.size());
    at_threads(st, int64_t(src.size()),
               [&] { binary_disk_morph(src.data(), kSide, kSide, 3, 1, dst.data()); });
}
BENCHMARK(BM_BinaryDiskMorphR3)->Apply(threads_arg);

void BM_DilateMask6Steps(benchmark::State& st) {
    auto src = bench_mask(kSide, kSide);
    std::vector<uint8_t> dst(src.size());
    at_threads(st, int64_t(src.size()) * 6, [&] { dilate_mask(src.data(), kSide, kSide, 6, dst.data()); });
}
BENCHMARK(BM_DilateMask6Steps)->Apply(threads_arg);

void BM_RemoveSmallSpecks(benchmark::State& st) {
    auto src = bench_mask(kSide, kSide);
    std::vector<uint8_t> m(src.size());
    for (auto _ : st) {
        m = src;
        remove_small_specks(m.data(), kSide, kSide, 80);
    }
    st.SetBytesProcessed(st.iterations() * int64_t(src.size()));
}
BENCHMARK(BM_RemoveSmallSpecks)->Unit(benchmark::kMillisecond);

void BM_GrowRegion12Steps(benchmark::State& st) {
    auto seed = bench_mask(kSide, kSide);
    std::vector<uint8_t> allowed(seed.size());
    for (size_t i = 0; i < allowed.size(); ++i) allowed[i] = (i / 7) % 3 != 0;
    GrowArray<uint8_t> r{};
    for (auto _ : st) grow_region(seed.data(), allowed.data(), kSide, kSide, 12, r);
    st.SetBytesProcessed(st.iterations() * int64_t(seed.size()));
    grow_free(r);
}
BENCHMARK(BM_GrowRegion12Steps)->Unit(benchmark::kMillisecond);

// The rate is the artwork's pixels (as bytes of its alpha) per call.
void BM_DetectLineArt4000(benchmark::State& st) {
    const int32_t w = 4000, h = 4000;
    auto art = bench_artwork(w, h);
    LineArtParams p;
    line_art_params_light(p);
    LineArtLayer layer{};
    at_threads(st, int64_t(w) * h, [&] { detect_line_art(p, art.data(), w, h, nullptr, layer); });
    free_line_art_layer(layer);
}
BENCHMARK(BM_DetectLineArt4000)->Apply(threads_arg)->Iterations(3);

}  // namespace
