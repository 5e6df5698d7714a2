// The parallel stages built on the solver and classifier, on a generated
// 2000 × 2000 artwork at 1 thread and at all threads (the argument; 0 = all):
// coverage estimate, separation error report, print-area masks, cell labels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/palette/error_report.h"
#include "engine/palette/ink_grouping.h"
#include "engine/palette/pixel_classifier.h"
#include "engine/palette/print_area_mask.h"

namespace {

// Each benchmark borrows one shared generated artwork, sets the thread count from its argument and
// repeats only the stage call inside the timed loop. The coverage and error-report benchmarks
// first build a PixelClassifier over the artwork, so that set-up stays out of the measurement; the
// mask and label benchmarks work straight from pixels and palette. Output containers live across
// the iterations and are freed once after the loop. Each function then puts the thread count back
// to 0.
constexpr int32_t kSide = 2000;
const Rgb kPalette[] = {{255, 255, 255}, {200, 30, 40}, {30, 90, 180}, {250, 210, 30},
                        {40, 150, 70},   {20, 20, 22},  {235, 110, 30}};

// Overlapping discs of the inks with soft (anti-aliased) rims on white.
struct Artwork {
    // Four bytes per pixel, all 255 at the start: opaque white. The discs change only the first
    // three bytes, so alpha stays 255 everywhere.
    std::vector<uint8_t> px;
    Palette palette{};
    EngineSettings* e;
    SolverParams params;
    Artwork() : px(static_cast<size_t>(kSide) * kSide * 4, 255) {
        e = make_engine_settings();
        // The solver parameters are derived from the settings, so the settings must exist first.
        init_solver_params(&params, e);
        for (const Rgb& c : kPalette) grow_push(palette, c);
        for (int d = 0; d < 12; ++d) {
            // The remainders scatter the discs the same way on every run: centres lie in 200..1799
            // and radii in 120..319. For d = 3 the centre is (451, 1591) and the radius 231.
            const double cx = 200 + (d * 617) % 1600, cy = 200 + (d * 997) % 1600, r = 120 + (d * 37) % 200;
            const Rgb c = kPalette[1 + d % 6];
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    const double dist = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
                    // Coverage falls from 1 to 0 over the last pixel of the radius. At a quarter
                    // coverage, red 200 over white 255 gives 255 * 0.75 + 200 * 0.25 = 241.25,
                    // stored as 241.
                    const double a = std::min(1.0, std::max(0.0, r - dist));
                    if (a <= 0) continue;
                    uint8_t* q = &px[(static_cast<size_t>(y) * kSide + x) * 4];
                    q[0] = static_cast<uint8_t>(q[0] * (1 - a) + c.r * a);
                    q[1] = static_cast<uint8_t>(q[1] * (1 - a) + c.g * a);
                    q[2] = static_cast<uint8_t>(q[2] * (1 - a) + c.b * a);
                }
        }
    }
    ~Artwork() {
        grow_free(palette);
        free_engine_settings(e);
    }
};

Artwork& artwork() {
    static Artwork a;
    return a;
}

void BM_EstimateCoverage(benchmark::State& state) {
    Artwork& a = artwork();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    PixelClassifier c{};
    classifier_init(&c, a.e, a.px.data(), kSide, kSide, a.palette, 1.0, a.params);
    GrowArray<double> cov{};
    for (auto _ : state) estimate_coverage(&c, kSide, kSide, a.palette.len, 0, &cov);
    grow_free(cov);
    classifier_release(&c);
    parallel_set_thread_count(0);
}
// Wall-clock time is used because the default CPU time counts the calling thread only and would
// miss the workers.
BENCHMARK(BM_EstimateCoverage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ErrorReport(benchmark::State& state) {
    Artwork& a = artwork();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    PixelClassifier c{};
    classifier_init(&c, a.e, a.px.data(), kSide, kSide, a.palette, 1.0, a.params);
    // The map is the identity over the seven palette entries; the ink list leaves out entry 0, the
    // white ground.
    const int32_t map[] = {0, 1, 2, 3, 4, 5, 6}, inks[] = {1, 2, 3, 4, 5, 6};
    ReconstructionStats st;
    for (auto _ : state)
        separation_error_report(&st, a.e, a.px.data(), kSide, kSide, a.palette, map, &c, a.params, inks, 6);
    classifier_release(&c);
    parallel_set_thread_count(0);
}
BENCHMARK(BM_ErrorReport)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrintAreaMask(benchmark::State& state) {
    Artwork& a = artwork();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    const int32_t radii[] = {2, 9, 0};
    MaskList masks{};
    for (auto _ : state)
        print_area_mask(a.e, a.px.data(), kSide, kSide, a.palette.data[0], radii, 3, &masks, 0);
    free_mask_list(&masks);
    parallel_set_thread_count(0);
}
BENCHMARK(BM_PrintAreaMask)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LabelGrid(benchmark::State& state) {
    Artwork& a = artwork();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    // Starts empty and is handed to every iteration, so it is freed only after the last one.
    LabelContacts lc{};
    for (auto _ : state) label_grid(a.px.data(), kSide, kSide, a.palette, &lc);
    free_label_contacts(&lc);
    parallel_set_thread_count(0);
}
BENCHMARK(BM_LabelGrid)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
