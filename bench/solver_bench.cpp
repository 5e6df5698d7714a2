// Solves per second of the ink-weight solver on a 6- and a 12-ink palette
// (shirt included in neither count), over a fixed spread of target colours,
// and of the classifier on a generated artwork.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "engine/core/settings.h"
#include "engine/palette/ink_solver.h"
#include "engine/palette/pixel_classifier.h"

namespace {

const Rgb kInks[] = {{200, 30, 40},  {30, 90, 180},   {250, 210, 30}, {40, 150, 70},
                     {20, 20, 22},   {235, 110, 30},  {100, 50, 140}, {235, 120, 160},
                     {20, 150, 150}, {128, 128, 126}, {130, 75, 40},  {190, 190, 186}};

Palette make_palette(int inks) {
    Palette p{};
    grow_push(p, Rgb{255, 255, 255});
    for (int i = 0; i < inks; ++i) grow_push(p, kInks[i]);
    return p;
}

EngineSettings* make_settings() { return make_engine_settings(); }

void BM_SolveInkWeights(benchmark::State& state) {
    const int inks = static_cast<int>(state.range(0));
    EngineSettings* e = make_settings();
    Palette pal = make_palette(inks);
    SolverParams p;
    init_solver_params(&p, e);
    InkSolver s{};
    solver_init(&s, e, nullptr, 0, 0, pal, 0.0, p);
    // 4096 targets spread over the colour cube (a fixed LCG, seeded).
    std::vector<double> targets(3 * 4096);
    uint32_t x = 12345;
    for (double& t : targets) {
        x = x * 1664525u + 1013904223u;
        t = (x >> 8) % 256;
    }
    size_t i = 0;
    for (auto _ : state) {
        const float* w = solve_ink_weights(&s, targets[i], targets[i + 1], targets[i + 2]);
        benchmark::DoNotOptimize(w[0]);
        i = (i + 3) % targets.size();
    }
    state.SetItemsProcessed(state.iterations());
    solver_release(&s);
    grow_free(pal);
    free_engine_settings(e);
}
BENCHMARK(BM_SolveInkWeights)->Arg(6)->Arg(12);

void BM_ClassifyPixel(benchmark::State& state) {
    const int inks = static_cast<int>(state.range(0));
    EngineSettings* e = make_settings();
    Palette pal = make_palette(inks);
    SolverParams p;
    init_solver_params(&p, e);
    // 256 × 256 artwork of flat bands of the inks with soft edges.
    const int w = 256, h = 256;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int xx = 0; xx < w; ++xx) {
            const Rgb c = kInks[((xx / 32) + (y / 32)) % inks];
            uint8_t* q = &img[(static_cast<size_t>(y) * w + xx) * 4];
            q[0] = static_cast<uint8_t>(c.r);
            q[1] = static_cast<uint8_t>(c.g);
            q[2] = static_cast<uint8_t>(c.b);
            q[3] = 255;
        }
    PixelClassifier c{};
    classifier_init(&c, e, img.data(), w, h, pal, 1.0, p);
    int px = 0;
    for (auto _ : state) {
        const float* r = classify_pixel(&c, px % w, (px / w) % h);
        benchmark::DoNotOptimize(r[0]);
        px += 7;
    }
    state.SetItemsProcessed(state.iterations());
    classifier_release(&c);
    grow_free(pal);
    free_engine_settings(e);
}
BENCHMARK(BM_ClassifyPixel)->Arg(6)->Arg(12);

}  // namespace
