// Whole runs whose time grew faster than their pixels, on all cores, with
// the host's start values (black line art on: the index path):
// BM_TinyPrintWidth, the generated 2400 x 2400 sample artwork printed
// 0.3 cm wide (20320 DPI: most colour regions are below the small-region
// limit, and the smoothing and dilation radii span hundreds of pixels);
// BM_Strip/W/H, strips of 37-pixel colour bands printed 30 cm wide, the same
// 4 million pixels as 20000 x 200, 200000 x 20 and 2000000 x 2 (the wider the
// strip, the higher its resolution and the wider its radii in pixels; the
// last one ends with "Nothing to print", found after the plates are made).
// Counters: ok (the run succeeded) and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <vector>

#include "engine/core/settings.h"
#include "engine/plates/separation.h"
#include "tools/sample_artwork.h"

namespace {

void run_once(benchmark::State& state, const std::vector<uint8_t>& art, int32_t w, int32_t h, double cm) {
    for (auto _ : state) {
        EngineSettings* s = make_engine_settings();
        init_host_run_settings(&s->run);
        s->run.cm = cm;
        SeparationResult* r = make_separation_result();
        run_separation(s, art.data(), w, h, r, nullptr, nullptr);
        state.counters["ok"] = r->ok;
        free_separation_result(r);
        free_engine_settings(s);
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_GB"] = static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0);
}

void BM_TinyPrintWidth(benchmark::State& state) {
    static const std::vector<uint8_t> art = sample_artwork::make(2400);
    run_once(state, art, 2400, 2400, 0.3);
}

void BM_Strip(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    static const uint8_t kColours[6][3] = {{220, 40, 40},  {40, 160, 60}, {30, 60, 200},
                                           {250, 220, 40}, {20, 20, 20},  {255, 255, 255}};
    std::vector<uint8_t> art(size_t(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* c = kColours[(x / 37 + y / 5) % 6];
            uint8_t* p = &art[(size_t(y) * w + x) * 4];
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    run_once(state, art, w, h, 30);
}

BENCHMARK(BM_TinyPrintWidth)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Strip)
    ->Args({20000, 200})
    ->Args({200000, 20})
    ->Args({2000000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
