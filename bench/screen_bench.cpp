// Screen renderer and resampler speed. Arguments: thread count (1 or 8).
// Items are film pixels (render) or output pixels (resample).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/resample.h"
#include "engine/core/settings.h"
#include "engine/plates/screen_renderer.h"

namespace {

// A 30 cm square plate at 45 LPI: image at `dpi`, film factor F; the cell
// coverages run as a smooth wave through 0..1, so every threshold rule occurs.
void render_plate(benchmark::State& state, double dpi, int32_t F) {
    // Set before the work is timed; the closing call with 0 drops this fixed count, so a benchmark
    // that runs later does not inherit it.
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    auto* st = make_engine_settings();
    // 30 cm is 11.81 inches: 3543 pixels at 300 dpi and 7087 at 600. With F 2 and 1 the films come
    // out 7086 and 7087 pixels wide, so the two render benchmarks draw plates of nearly the same
    // size from different image resolutions.
    const int32_t w = static_cast<int32_t>(std::lround(30 / 2.54 * dpi)), h = w;
    ScreenGeometry g{};
    // dpi / 45.0 is the cell pitch in image pixels, 6.67 at 300 dpi and 13.33 at 600; F plays no
    // part in it.
    make_screen_geometry(dpi / 45.0, 22.5, w, h, &g);
    std::vector<float> cells(static_cast<size_t>(g.count_u) * g.count_v);
    for (int32_t iu = 0; iu < g.count_u; ++iu)
        for (int32_t iv = 0; iv < g.count_v; ++iv)
            cells[static_cast<size_t>(iu) * g.count_v + iv] =
                static_cast<float>(0.5 + 0.5 * std::sin(iu * 0.05) * std::cos(iv * 0.031));
    GrowArray<uint8_t> plate{};
    for (auto _ : state) {
        render_screen_plate(st, w, h, cells.data(), static_cast<int32_t>(cells.size()), g, nullptr, F, plate);
        benchmark::DoNotOptimize(plate.data);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(w) * F * h * F);
    state.counters["film_px"] = double(w) * F * h * F;
    grow_free(plate);
    free_engine_settings(st);
    parallel_set_thread_count(0);
}

void BM_render_screen_plate_30cm_45lpi_300dpi_F2(benchmark::State& state) { render_plate(state, 300, 2); }
void BM_render_screen_plate_30cm_45lpi_600dpi_F1(benchmark::State& state) { render_plate(state, 600, 1); }
// Wall-clock time is the measure, because CPU time of the calling thread would miss work done on
// other threads.
BENCHMARK(BM_render_screen_plate_30cm_45lpi_300dpi_F2)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_render_screen_plate_30cm_45lpi_600dpi_F1)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<uint8_t> bench_rgba(int32_t w, int32_t h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
            // The casts keep the low 8 bits, so the ramps wrap: x = 40, y = 0 gives 280, stored as
            // 24.
            q[0] = static_cast<uint8_t>(x * 7 + y);
            q[1] = static_cast<uint8_t>(x ^ y);
            q[2] = static_cast<uint8_t>(y * 3);
            // Alpha goes by 64-pixel tiles: where the sum of tile column and row divides by 3 it
            // ramps with x + y, elsewhere it is opaque. At y = 0, x = 70 lies in tile 1 and gets
            // 255, x = 200 in tile 3 and gets 200.
            q[3] = static_cast<uint8_t>((x / 64 + y / 64) % 3 ? 255 : (x + y) & 255);
        }
    return p;
}

void BM_resample_rgba_4000_to_1600(benchmark::State& state) {
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    // Built ahead of the loop, so generating the source is not timed.
    std::vector<uint8_t> src = bench_rgba(4000, 4000);
    GrowArray<uint8_t> out{};
    for (auto _ : state) {
        resample_rgba(src.data(), 4000, 4000, 1600, 1600, out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * 4000LL * 4000LL);
    grow_free(out);
    parallel_set_thread_count(0);
}
BENCHMARK(BM_resample_rgba_4000_to_1600)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_upscale_rgba_1200_by_3(benchmark::State& state) {
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    std::vector<uint8_t> src = bench_rgba(1200, 1200);
    GrowArray<uint8_t> out{};
    for (auto _ : state) {
        upscale_rgba(src.data(), 1200, 1200, 3, out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * 3600LL * 3600LL);
    grow_free(out);
    parallel_set_thread_count(0);
}
BENCHMARK(BM_upscale_rgba_1200_by_3)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
