// Whole separations of the generated 4000x4000 sample artwork printed 30 cm
// wide (339 DPI, film factor 2, 8000 x 8000 film pixels per plate) with 6
// inks asked exactly, at 1 thread, 8 threads and all cores: BM_Separation
// with black line art off (the screen path), BM_IndexPathSeparation with it
// on (the index path). Counters: each pipeline stage's share, the seconds of
// the path's own steps, the plate count and the process's peak resident
// memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/plates/index_path.h"
#include "engine/plates/separation.h"
#include "engine/plates/separation_pipeline.h"
#include "tools/sample_artwork.h"

namespace {

const std::vector<uint8_t>& artwork() {
    static const std::vector<uint8_t> a = sample_artwork::make(4000, 2);
    return a;
}

// Step seconds of one path, summed over the runs.
struct StepTimes {
    const char* const* names;
    int32_t count;
    const double* seconds;
};

void run_whole_separation(benchmark::State& state, uint8_t line) {
    const std::vector<uint8_t>& a = artwork();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    PipelineTiming sum{};
    IndexPathTiming index{};
    int64_t runs = 0, plates = 0, film = 0;
    for (auto _ : state) {
        EngineSettings* s = make_engine_settings();
        init_host_run_settings(&s->run);
        s->run.cm = 30, s->run.lpi = 45, s->run.bg = 0, s->run.line = line;
        s->run.inks = 6, s->run.eff = 1;
        SeparationResult* r = make_separation_result();
        PipelineTiming t{};
        run_separation_pipeline(s, a.data(), 4000, 4000, r, nullptr, nullptr, &t);
        if (!r->ok) state.SkipWithError(r->error);
        for (int i = 0; i < kPipelineStageCount; ++i) sum.seconds[i] += t.seconds[i];
        for (int i = 0; i < kScreenPathStepCount; ++i) sum.screen.seconds[i] += t.screen.seconds[i];
        for (int i = 0; i < kIndexStageCount; ++i) index.seconds[i] += t.index.seconds[i];
        plates = r->plates.len;
        film = int64_t(r->film_width) * r->film_height;
        ++runs;
        free_separation_result(r);
        free_engine_settings(s);
    }
    parallel_set_thread_count(0);
    runs = std::max<int64_t>(runs, 1);
    double total = 0;
    for (double v : sum.seconds) total += v;
    static const char* const kStages[kPipelineStageCount] = {
        "prepare%", "line_art%", "cleaning%", "palette%", "masks%", "plates%", "line_plate%"};
    for (int i = 0; i < kPipelineStageCount; ++i) state.counters[kStages[i]] = 100 * sum.seconds[i] / total;
    static const char* const kScreen[kScreenPathStepCount] = {
        "s_cells", "s_render",   "s_isolated",  "s_trap",     "s_specks",
        "s_edges", "s_knockout", "s_dark_gaps", "s_gap_fill", "s_hand_over"};
    static const char* const kIndex[kIndexStageCount] = {"i_samples_s", "i_smooth_s", "i_flat_s",
                                                         "i_mix_s",     "i_labels_s", "i_render_s",
                                                         "i_cleanup_s", "i_emit_s"};
    const StepTimes steps = line ? StepTimes{kIndex, kIndexStageCount, index.seconds}
                                 : StepTimes{kScreen, kScreenPathStepCount, sum.screen.seconds};
    for (int i = 0; i < steps.count; ++i) state.counters[steps.names[i]] = steps.seconds[i] / runs;
    state.counters["plates"] = static_cast<double>(plates);
    state.counters["film_Mpx"] = static_cast<double>(film) / 1e6;
    state.counters["s_per_run"] = total / runs;
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_GB"] = static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0);
}

void BM_Separation(benchmark::State& state) { run_whole_separation(state, 0); }
void BM_IndexPathSeparation(benchmark::State& state) { run_whole_separation(state, 1); }

BENCHMARK(BM_Separation)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_IndexPathSeparation)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
