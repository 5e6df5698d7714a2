// The palette stage on the generated 4000x4000 sample artwork with the
// automatic ink count (12 asked), at 1, 2, 4 and 8 threads, with the share
// of each step as counters; and the stages that run on the parallel-for
// (refinement by the solver, reduction, local search, merge) on their own at
// 1..8 threads, from a 12-ink palette of slightly-off colours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/run_record.h"
#include "engine/core/settings.h"
#include "engine/palette/hue_families.h"
#include "engine/palette/ink_merge.h"
#include "engine/palette/ink_solver.h"
#include "engine/palette/local_search.h"
#include "engine/palette/palette_analysis.h"
#include "engine/palette/palette_extraction.h"
#include "engine/palette/palette_refine.h"
#include "engine/palette/palette_stage.h"
#include "tools/sample_artwork.h"

namespace {

// Used only by bench_palette, which shifts each entry a little; its hand-written near duplicates
// lie close to the first, second and seventh entries here.
const Rgb kArtColours[] = {{200, 30, 40},  {30, 90, 180},  {250, 210, 30},  {40, 150, 70},  {20, 20, 22},
                           {235, 110, 30}, {100, 50, 140}, {235, 120, 160}, {128, 128, 126}};

// The project's generated garment print (flat shapes, soft edges, outlines,
// one gradient disc, transparent surround) at 4000 x 4000.
struct Artwork {
    int32_t w, h;
    std::vector<uint8_t> px;
};

const Artwork& artwork() {
    // Built on the first call and kept for the process; callers fetch it before their timed loop,
    // so generating it is never measured.
    static const Artwork a{4000, 4000, sample_artwork::make(4000, 2)};
    return a;
}

// The caller owns the result and releases it with free_engine_settings. run.inks stays as
// init_host_run_settings left it, and BM_LocalSearch passes that value on.
EngineSettings* run_settings(const Artwork& a) {
    EngineSettings* s = make_engine_settings();
    init_host_run_settings(&s->run);
    s->run.bg = 0;
    s->run.cm = 30;
    s->run.lpi = 45;
    return s;
}

void BM_PaletteStage(benchmark::State& state) {
    const Artwork& a = artwork();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    PaletteStageTiming sum{};
    int64_t runs = 0, inks = 0;
    for (auto _ : state) {
        // Settings, run record and analysis are made and freed inside the timed loop, so the
        // reported time includes them, while the counters come only from the step times in t.
        EngineSettings* s = run_settings(a);
        PaletteAnalysis out{};
        PaletteStageTiming t{};
        // Pixels per inch: 30 cm is 30 / 2.54 = 11.81 inches, so 4000 pixels give about 338.7. The
        // 30 repeats run.cm from run_settings, and the two must change together.
        RunRecord rec = start_run_record(s->run, a.w / (30 / 2.54));
        analyze_palette(s, &rec, a.px.data(), a.w, a.h, &out, {.timing = &t});
        free_run_record(&rec);
        for (int i = 0; i < kPaletteStepCount; ++i) sum.seconds[i] += t.seconds[i];
        // One palette entry is not counted as an ink. The length has to be read before
        // free_palette_analysis, and the counter shows the last run's value.
        inks = out.palette.len - 1;
        ++runs;
        free_palette_analysis(&out);
        free_engine_settings(s);
    }
    parallel_set_thread_count(0);
    double total = 0;
    for (double v : sum.seconds) total += v;
    static const char* const kNames[kPaletteStepCount] = {
        "cluster%", "auto_count%", "names%", "masks%", "coverage%", "groups%", "error_report%"};
    // Shares of the summed step time, not of the wall time, so together they make 100. kNames is
    // matched by index and must keep the order of the steps.
    for (int i = 0; i < kPaletteStepCount; ++i) state.counters[kNames[i]] = 100 * sum.seconds[i] / total;
    state.counters["inks"] = static_cast<double>(inks);
    state.counters["s_per_run"] = total / std::max<int64_t>(runs, 1);
}
BENCHMARK(BM_PaletteStage)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// A 12-ink palette of the artwork's colours, slightly off, plus near duplicates.
Palette bench_palette() {
    Palette p{};
    grow_push(p, Rgb{255, 255, 255});
    // The clamps keep channels within 0..255: {250, 210, 30} becomes {255, 205, 30}, as 256 is cut
    // to 255. With white and the three below, the palette has 13 entries: white and 12 inks.
    for (const Rgb& c : kArtColours) grow_push(p, Rgb{std::min(255, c.r + 6), std::max(0, c.g - 5), c.b});
    grow_push(p, Rgb{203, 33, 42});
    grow_push(p, Rgb{33, 93, 184});
    grow_push(p, Rgb{120, 70, 150});
    sort_inks_by_luminance(&p);
    return p;
}

// Runs one stage f on the same start palette every iteration. The stages change the palette
// through its pointer, so each gets a fresh copy; without it, later iterations would start from an
// already processed palette. The settings object is shared by all iterations.
template <typename F>
void run_stage(benchmark::State& state, F f) {
    const Artwork& a = artwork();
    EngineSettings* s = run_settings(a);
    SolverParams sp;
    init_solver_params(&sp, s);
    Palette start = bench_palette();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        Palette p = grow_copy(start);
        f(s, a, &p, sp);
        benchmark::DoNotOptimize(p.data);
        grow_free(p);
    }
    parallel_set_thread_count(0);
    grow_free(start);
    free_engine_settings(s);
}

void BM_RefineByRender(benchmark::State& state) {
    run_stage(state, [](EngineSettings* s, const Artwork& a, Palette* p, const SolverParams& sp) {
        refine_palette_by_render(s, a.px.data(), a.w, a.h, p, sp, s->refine_passes);
    });
}
void BM_ReducePalette(benchmark::State& state) {
    run_stage(state, [](EngineSettings* s, const Artwork& a, Palette* p, const SolverParams&) {
        reduce_palette(s, a.px.data(), a.w, a.h, p, 6, s->reduce_weight);
    });
}
void BM_LocalSearch(benchmark::State& state) {
    run_stage(state, [](EngineSettings* s, const Artwork& a, Palette* p, const SolverParams&) {
        refine_palette_local_search(s, a.px.data(), a.w, a.h, s->run.inks, p);
    });
}
void BM_MergeInks(benchmark::State& state) {
    run_stage(state, [](EngineSettings* s, const Artwork& a, Palette* p, const SolverParams& sp) {
        merge_similar_inks(s, a.px.data(), a.w, a.h, p, sp);
    });
}
// The range gives 1, 2, 4 and 8 threads. Real time is used because CPU time of the main thread
// would miss work done on the other threads.
BENCHMARK(BM_RefineByRender)->RangeMultiplier(2)->Range(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReducePalette)->RangeMultiplier(2)->Range(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalSearch)->RangeMultiplier(2)->Range(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergeInks)->RangeMultiplier(2)->Range(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
