// Raster mode on generated artworks of 2000 and 4000 pixels square at 30 cm
// and 45 LPI (16 film megapixels either way: 2000 px is enlarged 2x): a whole
// run, set-up included, at one thread, at 8 and at every core. Two kinds of
// art: the sample design (flat colours, outlines, a gradient) and a
// worst case with a colour per pixel. Reports film megapixels per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/plates/separation.h"
#include "tools/sample_artwork.h"

namespace {

// Every pixel a colour of its own (two ramps and a fine pattern over a soft
// disc): the worst case for the colour cache, one Lab conversion per pixel.
std::vector<uint8_t> make_many_colour_artwork(int32_t n) {
    std::vector<uint8_t> px(size_t(n) * n * 4);
    double c = n / 2.0, r = n * 0.42;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            uint8_t* p = &px[(size_t(y) * n + x) * 4];
            double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
            double a = std::fmin(1.0, std::fmax(0.0, r - d + 0.5));
            p[0] = uint8_t(255 * x / n);
            p[1] = uint8_t(255 * y / n);
            p[2] = uint8_t(128 + 127 * ((x + y) % 97) / 97);
            p[3] = uint8_t(255 * a + 0.5);
        }
    return px;
}

// The artworks are generated once per size and kind and kept for the
// process.
const std::vector<uint8_t>& artwork(int32_t n, bool many_colours) {
    static std::map<std::pair<int32_t, bool>, std::vector<uint8_t>> made;
    auto key = std::make_pair(n, many_colours);
    auto it = made.find(key);
    if (it == made.end())
        it = made.emplace(key, many_colours ? make_many_colour_artwork(n) : sample_artwork::make(n, 2)).first;
    return it->second;
}

void BM_RasterMode(benchmark::State& state) {
    int32_t n = static_cast<int32_t>(state.range(0));
    parallel_set_thread_count(static_cast<int32_t>(state.range(1)));
    const std::vector<uint8_t>& art = artwork(n, state.range(2) != 0);
    int64_t film_pixels = 0;
    for (auto _ : state) {
        EngineSettings* s = make_engine_settings();
        s->run.cm = 30;
        s->run.lpi = 45;
        s->run.angle = 22.5;
        s->run.knock = 50;
        s->run.bg = 0;
        s->run.raster = 1;
        s->run.auto_upscale = 1;
        SeparationResult* r = make_separation_result();
        run_separation(s, art.data(), n, n, r, nullptr, nullptr);
        if (!r->ok) state.SkipWithError(r->error);
        film_pixels = int64_t(r->film_width) * r->film_height;
        free_separation_result(r);
        free_engine_settings(s);
    }
    state.counters["film_MP/s"] =
        benchmark::Counter(double(film_pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = parallel_thread_count();
    parallel_set_thread_count(0);
}

void raster_args(benchmark::internal::Benchmark* b) {
    parallel_set_thread_count(0);
    int64_t all = parallel_thread_count();
    for (int64_t n : {2000, 4000})
        for (int64_t t : {int64_t(1), int64_t(8), all})
            for (int64_t many : {0, 1}) b->Args({n, t, many});
    b->ArgNames({"px", "threads", "many_colours"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_RasterMode)->Apply(raster_args);
