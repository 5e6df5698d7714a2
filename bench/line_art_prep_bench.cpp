// The line-art preparation stages on the generated 4000 x 4000 sample
// artwork (transparent surround, dark outlines) with black hatching added,
// as the separation runs
// them on a dark shirt: area mask, detection, extraction, refinement, the
// completed alpha, the clean option, the edge clean-up and the halo
// treatment, then the dark-gap fill (the clean option also as the pair of
// its plain and widened forms). Each takes the thread count as its
// argument (1 or 8); the rate counts the artwork's pixels (as bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/core/halo.h"
#include "engine/core/line_art.h"
#include "engine/core/line_art_clean.h"
#include "engine/core/line_art_extract.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "tools/sample_artwork.h"

namespace {

constexpr int32_t kSide = 4000;

struct Prepared {
    std::vector<uint8_t> art, area;
    LineArtLayer layer{};
    GrowArray<uint8_t> extracted{};
    EngineSettings settings{};
};

// The sample artwork with black hatching added over its opaque part: lines
// 4 pixels wide every 64 pixels (the sample's own outlines are too wide at
// this size to count as line art).
std::vector<uint8_t> hatched_artwork() {
    std::vector<uint8_t> a = sample_artwork::make(kSide, 2);
    for (int32_t y = 0; y < kSide; ++y)
        for (int32_t x = 0; x < kSide; ++x) {
            uint8_t* p = &a[4 * (size_t(y) * kSide + x)];
            if (p[3] == 255 && (x + y) % 64 < 4) p[0] = p[1] = p[2] = 20;
        }
    return a;
}

// The artwork, its area mask (alpha >= 128 grown by 4 steps, as for
// transparent art) and the dark-shirt line art, made once.
const Prepared& prepared() {
    static const Prepared* p = [] {
        auto* q = new Prepared;
        q->art = hatched_artwork();
        const int64_t n = int64_t(kSide) * kSide;
        q->area.resize(size_t(n));
        for (int64_t i = 0; i < n; ++i) q->area[size_t(i)] = q->art[size_t(4 * i + 3)] >= 128;
        dilate_mask(q->area.data(), kSide, kSide, 4, q->area.data());
        LineArtParams params;
        line_art_params_dark(params);
        detect_line_art(params, q->art.data(), kSide, kSide, q->area.data(), q->layer);
        extract_line_art(q->art.data(), kSide, kSide, q->area.data(), q->extracted);
        init_engine_settings(&q->settings);
        return q;
    }();
    return *p;
}

void threads_arg(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

template <typename F>
void at_threads(benchmark::State& st, F&& f) {
    const Prepared& p = prepared();
    (void)p;
    parallel_set_thread_count(int32_t(st.range(0)));
    for (auto _ : st) f();
    st.SetBytesProcessed(st.iterations() * int64_t(kSide) * kSide);
    parallel_set_thread_count(0);
}

void BM_CoarseColorMask(benchmark::State& st) {
    LineArtParams params;
    line_art_params_dark(params);
    GrowArray<uint8_t> r{};
    at_threads(st, [&] { coarse_color_mask(params, prepared().art.data(), kSide, kSide, r); });
    grow_free(r);
}
BENCHMARK(BM_CoarseColorMask)->Apply(threads_arg);

void BM_ExtractLineArt(benchmark::State& st) {
    GrowArray<uint8_t> r{};
    at_threads(st, [&] { extract_line_art(prepared().art.data(), kSide, kSide, prepared().area.data(), r); });
    grow_free(r);
}
BENCHMARK(BM_ExtractLineArt)->Apply(threads_arg);

void BM_RefineLineArt(benchmark::State& st) {
    LineArtLayer layer{};
    at_threads(st, [&] {
        st.PauseTiming();
        layer.rgba.len = 0;
        grow_reserve(layer.rgba, prepared().layer.rgba.len);
        layer.rgba.len = prepared().layer.rgba.len;
        std::copy(prepared().layer.rgba.data, prepared().layer.rgba.data + layer.rgba.len, layer.rgba.data);
        layer.present = 1;
        st.ResumeTiming();
        refine_line_art(layer, prepared().extracted, prepared().art.data(), kSide, kSide);
    });
    free_line_art_layer(layer);
}
BENCHMARK(BM_RefineLineArt)->Apply(threads_arg);

void BM_LineArtAlpha(benchmark::State& st) {
    GrowArray<uint8_t> r{};
    at_threads(st, [&] { line_art_alpha(prepared().art.data(), kSide, kSide, prepared().area.data(), r); });
    grow_free(r);
}
BENCHMARK(BM_LineArtAlpha)->Apply(threads_arg);

void BM_CleanArtwork(benchmark::State& st) {
    GrowArray<uint8_t> r{};
    at_threads(st, [&] { clean_artwork(prepared().settings, prepared().art.data(), kSide, kSide, r, 1); });
    grow_free(r);
}
BENCHMARK(BM_CleanArtwork)->Apply(threads_arg);

void BM_CleanArtworkPair(benchmark::State& st) {
    GrowArray<uint8_t> plain{}, widened{};
    at_threads(st, [&] {
        clean_artwork_pair(prepared().settings, prepared().art.data(), kSide, kSide, plain, widened);
    });
    grow_free(plain);
    grow_free(widened);
}
BENCHMARK(BM_CleanArtworkPair)->Apply(threads_arg);

void BM_CleanLineArtEdges(benchmark::State& st) {
    LineArtLayer layer{};
    layer.rgba = grow_copy(prepared().layer.rgba);
    layer.present = 1;
    at_threads(st, [&] { clean_line_art_edges(layer, prepared().art.data(), kSide, kSide, 2); });
    free_line_art_layer(layer);
}
BENCHMARK(BM_CleanLineArtEdges)->Apply(threads_arg);

void BM_TreatHalo(benchmark::State& st) {
    GrowArray<uint8_t> r{};
    at_threads(st, [&] {
        treat_halo(prepared().art.data(), kSide, kSide, prepared().layer.rgba.data, Rgb{0, 0, 0}, 0.35,
                   nullptr, r);
    });
    grow_free(r);
}
BENCHMARK(BM_TreatHalo)->Apply(threads_arg);

void BM_FillDarkGaps(benchmark::State& st) {
    GrowArray<uint8_t> r{};
    at_threads(st, [&] { fill_dark_gaps(prepared().art.data(), kSide, kSide, r); });
    grow_free(r);
}
BENCHMARK(BM_FillDarkGaps)->Apply(threads_arg);

}  // namespace
