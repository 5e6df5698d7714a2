// A whole separation with black line art on (the index path) of the
// generated 4000x4000 sample artwork printed 30 cm wide (339 DPI, film
// factor 2, 8000 x 8000 film pixels per plate) with 6 inks asked exactly,
// at 1 thread, 8 threads and all cores; the pipeline's and the index path's
// stage shares and the process's peak resident memory as counters.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/plates/index_path.h"
#include "engine/plates/separation.h"
#include "engine/plates/separation_pipeline.h"
#include "tools/sample_artwork.h"

namespace {

// Runs the complete separation pipeline on one cached artwork and turns its timings into counters.
// Every iteration builds its own settings and result, runs the pipeline, adds the stage seconds to
// a sum and frees both again, so no run inherits state from the one before. The index path reports
// through a separately registered timing struct, which has to be registered before the loop and
// unregistered after it. The artwork is generated on first use and shared by all thread counts.
const std::vector<uint8_t>& artwork() {
    static const std::vector<uint8_t> a = sample_artwork::make(4000, 2);
    return a;
}

void BM_IndexPathSeparation(benchmark::State& state) {
    const std::vector<uint8_t>& a = artwork();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    PipelineTiming sum{};
    IndexPathTiming index{};
    // The registered pointer refers to a local variable, so it must be cleared before this
    // function returns.
    set_index_path_timing(&index);
    int64_t runs = 0, plates = 0;
    for (auto _ : state) {
        EngineSettings* s = make_engine_settings();
        init_host_run_settings(&s->run);
        s->run.cm = 30, s->run.lpi = 45, s->run.bg = 0, s->run.line = 1;
        s->run.inks = 6, s->run.eff = 1;
        auto* r = static_cast<SeparationResult*>(std::calloc(1, sizeof(SeparationResult)));
        seed_separation_result(r);
        PipelineTiming t{};
        // The 4000 x 4000 given here must match the size generated in artwork().
        run_separation_pipeline(s, a.data(), 4000, 4000, r, nullptr, nullptr, &t);
        // The error text belongs to the result, so it is passed on before the result is freed
        // below.
        if (!r->ok) state.SkipWithError(r->error);
        for (int i = 0; i < kPipelineStageCount; ++i) sum.seconds[i] += t.seconds[i];
        plates = r->plates.len;
        ++runs;
        free_separation_result(r);
        free_engine_settings(s);
    }
    set_index_path_timing(nullptr);
    parallel_set_thread_count(0);
    double total = 0;
    for (double v : sum.seconds) total += v;
    // Names are matched to stages by position. A new stage needs its name at the same place, or
    // the array ends in a null pointer.
    static const char* const kStages[kPipelineStageCount] = {
        "prepare%", "line_art%", "cleaning%", "palette%", "masks%", "plates%", "line_plate%"};
    for (int i = 0; i < kPipelineStageCount; ++i) state.counters[kStages[i]] = 100 * sum.seconds[i] / total;
    static const char* const kIndex[kIndexStageCount] = {"i_samples_s", "i_smooth_s", "i_flat_s",
                                                         "i_mix_s",     "i_labels_s", "i_render_s",
                                                         "i_cleanup_s", "i_emit_s"};
    for (int i = 0; i < kIndexStageCount; ++i)
        state.counters[kIndex[i]] = index.seconds[i] / std::max<int64_t>(runs, 1);
    state.counters["plates"] = static_cast<double>(plates);
    // Built from the stage seconds alone, so making and freeing settings and results is not in it,
    // unlike in the benchmark's own time.
    state.counters["s_per_run"] = total / std::max<int64_t>(runs, 1);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in kilobytes, hence two divisions by 1024. It is the peak of the whole
    // process and never falls, so a later thread count also shows any higher peak of an earlier
    // one.
    state.counters["peak_GB"] = static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0);
}
BENCHMARK(BM_IndexPathSeparation)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
