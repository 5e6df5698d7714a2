// A whole separation (the pipeline of an ordinary run) of the generated
// 4000x4000 sample artwork printed 30 cm wide (339 DPI, film factor 2,
// 8000 x 8000 film pixels per plate) with 6 inks asked exactly and black
// line art off, at 1 and 8 threads (and all cores), with each stage's share
// and the process's peak resident memory as counters.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/plates/separation.h"
#include "engine/plates/separation_pipeline.h"
#include "tools/sample_artwork.h"

namespace {

struct Artwork {
    int32_t w, h;
    std::vector<uint8_t> px;
};

const Artwork& artwork() {
    static const Artwork a{4000, 4000, sample_artwork::make(4000, 2)};
    return a;
}

void BM_Separation(benchmark::State& state) {
    const Artwork& a = artwork();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    PipelineTiming sum{};
    int64_t runs = 0, plates = 0, film = 0;
    for (auto _ : state) {
        EngineSettings* s = make_engine_settings();
        init_host_run_settings(&s->run);
        s->run.cm = 30, s->run.lpi = 45, s->run.bg = 0, s->run.line = 0;
        s->run.inks = 6, s->run.eff = 1;
        auto* r = static_cast<SeparationResult*>(std::calloc(1, sizeof(SeparationResult)));
        seed_separation_result(r);
        PipelineTiming t{};
        run_separation_pipeline(s, a.px.data(), a.w, a.h, r, nullptr, nullptr, &t);
        if (!r->ok) state.SkipWithError(r->error);
        for (int i = 0; i < kPipelineStageCount; ++i) sum.seconds[i] += t.seconds[i];
        for (int i = 0; i < kScreenPathStepCount; ++i) sum.screen.seconds[i] += t.screen.seconds[i];
        plates = r->plates.len;
        film = int64_t(r->film_width) * r->film_height;
        ++runs;
        free_separation_result(r);
        free_engine_settings(s);
    }
    parallel_set_thread_count(0);
    double total = 0;
    for (double v : sum.seconds) total += v;
    static const char* const kNames[kPipelineStageCount] = {"prepare%", "line_art%", "cleaning%",  "palette%",
                                                            "masks%",   "plates%",   "line_plate%"};
    for (int i = 0; i < kPipelineStageCount; ++i) state.counters[kNames[i]] = 100 * sum.seconds[i] / total;
    static const char* const kSteps[kScreenPathStepCount] = {
        "s_cells", "s_render",   "s_isolated",  "s_trap",     "s_specks",
        "s_edges", "s_knockout", "s_dark_gaps", "s_gap_fill", "s_hand_over"};
    for (int i = 0; i < kScreenPathStepCount; ++i)
        state.counters[kSteps[i]] = sum.screen.seconds[i] / std::max<int64_t>(runs, 1);
    state.counters["plates"] = static_cast<double>(plates);
    state.counters["film_Mpx"] = static_cast<double>(film) / 1e6;
    state.counters["s_per_run"] = total / std::max<int64_t>(runs, 1);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_GB"] = static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Separation)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
