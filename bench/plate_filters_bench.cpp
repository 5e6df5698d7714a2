// Plate-builder filter passes on a 4000 x 4000 image. Argument: thread
// count. Items are image pixels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"

namespace {

// Calls the row and column workers of the plate filters directly through parallel_for, without the
// plate builder around them. Each benchmark fills its buffers, points a context struct at them and
// then times only the passes over that context. The contexts hold bare pointers, so the vectors
// behind them must outlive the loop and must not be resized. finish closes every benchmark by
// setting the item rate and resetting the thread count.
constexpr int32_t kW = 4000, kH = 4000;
// Widened before multiplying, so the 16,000,000 pixels and the byte counts built on them are
// computed in size_t.
constexpr size_t kN = size_t(kW) * kH;

std::vector<uint8_t> bench_rgba() {
    std::vector<uint8_t> p(kN * 4);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            uint8_t* q = &p[(size_t(y) * kW + x) * 4];
            // Chequered cells of 97 x 131 pixels give hard colour edges: (0, 0) lies in an even
            // cell and (97, 0) in an odd one. The low bits of x and y add small variation inside
            // the cells, and every fiftieth column is transparent.
            bool left = (x / 97 + y / 131) % 2;
            q[0] = left ? 220 : 30;
            q[1] = static_cast<uint8_t>(left ? 40 : 200 + (x & 7));
            q[2] = static_cast<uint8_t>(y & 63);
            q[3] = (x % 50) ? 255 : 0;
        }
    return p;
}

std::vector<uint8_t> bench_mask() {
    std::vector<uint8_t> m(kN);
    for (size_t i = 0; i < kN; ++i) m[i] = ((i * 2654435761u) >> 28) == 0;
    return m;
}

// Call it after the timed loop, when the iteration count is final.
void finish(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * int64_t(kN));
    parallel_set_thread_count(0);
}

void BM_smooth_pass_rgba_r3(benchmark::State& state) {
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    std::vector<uint8_t> rgba = bench_rgba(), out(kN * 3);
    std::vector<float> table(766);
    // Weights for differences 0..765, where 765 is 3 * 255. A difference of 30 gives exp(-900 /
    // 1800), about 0.61.
    for (int d = 0; d < 766; ++d) table[d] = float(std::exp(-double(d) * d / 1800.0));
    SmoothPassCtx c{rgba.data(), 4, kW, kH, 3, 1, rgba.data(), table.data(), out.data()};
    for (auto _ : state) parallel_for(kH, smooth_pass_rgba, &c);
    finish(state);
}
BENCHMARK(BM_smooth_pass_rgba_r3)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The wide pass of the index path's smoothing (4 mm at 339 DPI: r = 53),
// along rows (horizontal 1) and along columns (0). Arguments: threads,
// direction.
void BM_smooth_pass_rgb_r53(benchmark::State& state) {
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    std::vector<uint8_t> rgba = bench_rgba(), rgb(kN * 3), out(kN * 3);
    for (size_t i = 0; i < kN; ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = rgba[4 * i + c];
    std::vector<float> table(766);
    // A much steeper table than in the r3 benchmark: the weight is already down to about 0.61 at a
    // difference of 6.
    for (int d = 0; d < 766; ++d) table[d] = float(std::exp(-double(d) * d / 72.0));
    // The source has 3 bytes per pixel and so no alpha; the four-byte image is passed along beside
    // it.
    SmoothPassCtx c{rgb.data(),   3,         kW, kH, 53, int32_t(state.range(1)), rgba.data(),
                    table.data(), out.data()};
    // The work is split into kH items for both directions.
    for (auto _ : state) parallel_for(kH, smooth_pass_rgb, &c);
    finish(state);
}
BENCHMARK(BM_smooth_pass_rgb_r53)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_square_dilate_r12(benchmark::State& state) {
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    std::vector<uint8_t> m = bench_mask(), out(kN);
    std::vector<uint16_t> sums(kN);
    SquareDilateCtx c{m.data(), kW, kH, 12, sums.data(), out.data()};
    for (auto _ : state) {
        // Two passes, split over rows and then over columns, so the item counts are kH and kW.
        parallel_for(kH, dilate_rows_worker, &c);
        parallel_for(kW, dilate_cols_worker, &c);
    }
    finish(state);
}
BENCHMARK(BM_square_dilate_r12)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_box_blur_f32_r7(benchmark::State& state) {
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    std::vector<float> a(kN), b(kN);
    for (size_t i = 0; i < kN; ++i) a[i] = float(i % 13) / 13;
    // The row pass goes from a to b and the column pass from b back to a, so two planes are enough
    // and each iteration blurs the previous result.
    BoxBlurF32Ctx rows{a.data(), kW, kH, 7, b.data()}, cols{b.data(), kW, kH, 7, a.data()};
    for (auto _ : state) {
        parallel_for(kH, box_blur_rows_f32, &rows);
        parallel_for(kW, box_blur_cols_f32, &cols);
    }
    finish(state);
}
BENCHMARK(BM_box_blur_f32_r7)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_majority_r5(benchmark::State& state) {
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    std::vector<uint8_t> m = bench_mask(), out(kN);
    GrowArray<int32_t> I{};
    build_integral_image(m.data(), kW, kH, I);
    MajorityCtx c{I.data, kW, kH, 5, out.data()};
    for (auto _ : state) parallel_for(kH, majority_mask_worker, &c);
    grow_free(I);
    finish(state);
}
BENCHMARK(BM_majority_r5)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_snap_edges(benchmark::State& state) {
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    std::vector<uint8_t> rgba = bench_rgba(), rgb(kN * 3);
    for (size_t i = 0; i < kN; ++i)
        for (int ch = 0; ch < 3; ++ch) rgb[3 * i + ch] = rgba[4 * i + ch];
    // Starts as a copy of the input, so a pixel the worker leaves unwritten keeps its input
    // colour.
    std::vector<uint8_t> out = rgb;
    SnapEdgesCtx c{rgb.data(), kW, kH, out.data()};
    for (auto _ : state) parallel_for(kH, snap_edges_worker, &c);
    finish(state);
}
BENCHMARK(BM_snap_edges)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
