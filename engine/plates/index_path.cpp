// run_index_path: the index path's stages in order over one work record,
// and the adapter from the plate builder's set-up. The stages' pieces live
// in index_labels.cpp, index_cleanup.cpp and index_plates.cpp.
#include "engine/plates/index_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/kernels.h"
#include "engine/core/lap_clock.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/plates/hires_index.h"
#include "engine/plates/ink_assign.h"
#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_internal.h"

using namespace plate_internal;

// The coverage's four lap slots are the index path's first four stages.
static_assert(int32_t(kIndexSamples) == kCoverageSamples && int32_t(kIndexSmoothing) == kCoverageSmoothing &&
              int32_t(kIndexFlat) == kCoverageFlat && int32_t(kIndexMix) == kCoverageMix);

namespace {

// A shirt below this lightness (CIE L*, the middle of its 0-100 scale) is a
// dark shirt: no spreading into the line art, no absorbing ink, and line
// art keeps the shirt open.
constexpr double kDarkShirtLightness = 50;

// Radius (mm at print size) of the box blur that turns the flat-region
// flags into the film render's flat weight: given in mm, the weight fades
// over the same printed width at any image resolution.
constexpr double kFlatWeightRadiusMm = 0.6;

// The small-region limit is this share of the smallest dot's area: a
// region of less than half the smallest dot the screen draws prints as no
// dot of its own...
constexpr double kSmallRegionDotShare = 0.5;
// ...and a limit below kSmallRegionFloor film pixels becomes
// kSmallRegionMinimum, so regions of up to three pixels merge even on a
// fine screen.
constexpr int32_t kSmallRegionFloor = 4;
constexpr int32_t kSmallRegionMinimum = 3;

// The index path's working state: what each stage hands to the next. The
// destructor frees whatever is left, whichever stage ended the run.
struct IndexWork {
    const IndexPathInput& in;
    const PixelCoverageInput& ci;
    const EngineSettings* st;
    int32_t w, h, n, F, W2, H2, film;
    LapClock clock;
    PixelCoverage pc{};
    bool dark = false;                // the shirt is dark
    GrowArray<uint8_t> film_alpha{};  // line-art alpha per film pixel
    GrowArray<int32_t> spread{};      // sample index per image pixel, spread into line art
    DotThresholdTable table{};        // the dot shape's threshold table
    float byte_threshold[256];        // the threshold of every coverage byte
    GrowArray<uint8_t> index_map{};   // the ink position of every film pixel, or kNoEntry
    bool absorbed = false;            // an ink took the line art
    GrowArray<uint8_t> gap{};         // the dark-gap mask per film pixel, or empty

    explicit IndexWork(const IndexPathInput& input)
        : in(input),
          ci(input.coverage),
          st(input.coverage.settings),
          w(ci.w),
          h(ci.h),
          n(ci.n),
          F(std::max(1, input.F)),
          W2(input.W2),
          H2(input.H2),
          film(0),
          clock(nullptr) {}
    IndexWork(const IndexWork&) = delete;
    IndexWork& operator=(const IndexWork&) = delete;
    ~IndexWork() {
        release_inputs();
        grow_free(index_map);
    }

    // Whether the sizes fit; film is set then.
    bool fits() {
        if (n < 1 || n > kMaxInkEntries - 1 || int64_t(W2) != int64_t(F) * w ||
            int64_t(H2) != int64_t(F) * h || !array_size_ok(int64_t(W2) * H2, 4))
            return false;
        film = W2 * H2;
        return true;
    }

    // Everything but the map; what the plates do not need goes first, so its
    // blocks can hold them.
    void release_inputs() {
        grow_free(gap);
        grow_free(table);
        grow_free(spread);
        grow_free(film_alpha);
        free_pixel_coverage(&pc);
    }
};

// The per-pixel coverage; the stage clock starts after it (its own four
// stretches are laps of their own).
bool measure_coverage(IndexWork& W) {
    double* seconds = W.in.timing ? W.in.timing->seconds : nullptr;
    const bool ok = compute_pixel_coverage(W.ci, &W.pc, seconds);
    W.clock = LapClock(seconds);
    return ok;
}

// Film line-art alpha and the dark-shirt flag.
void film_line_art(IndexWork& W) {
    if (W.F < 2) {
        W.film_alpha = byte_array_zeroed(W.film);
        const uint8_t* line_art = W.ci.line_art;
        uint8_t* alpha = W.film_alpha.data;
        parallel_pixels(W.w, W.h, [&](int64_t i) { alpha[i] = line_art[4 * i + 3]; });
    } else {
        upscale_alpha(W.ci.line_art, W.w, W.h, W.F, W.film_alpha);
    }
    W.dark = W.pc.entries.lab[0].L < kDarkShirtLightness;
}

// Spread samples (light shirts only).
void spread_into_line_art(IndexWork& W) {
    W.spread = grow_zeroed<int32_t>(W.w * W.h);
    if (!W.dark)
        spread_samples(W.pc.sample_index.data, W.ci.line_art, W.w, W.h, W.spread.data);
    else
        std::memcpy(W.spread.data, W.pc.sample_index.data, sizeof(int32_t) * static_cast<size_t>(W.w) * W.h);
}

// Thresholds and the map. The render writes every pixel of the map.
void thresholds_and_map(IndexWork& W) {
    build_dot_threshold_table(W.table);
    for (int b = 0; b < 256; ++b) W.byte_threshold[b] = coverage_to_threshold(b / 255.0, W.st, W.table);
    W.index_map = grow_unfilled<uint8_t>(W.film);
}

// The flat-region flags blurred into the film render's flat weight.
GrowArray<float> flat_weight(const IndexWork& W) {
    const int32_t w = W.w, h = W.h;
    GrowArray<float> flat = grow_unfilled<float>(w * h), tmp = grow_unfilled<float>(w * h);
    parallel_pixels(w, h, [&](int64_t i) { flat.data[i] = W.pc.flat.data[i] ? 1.0f : 0.0f; });
    const int32_t r =
        std::max(1, static_cast<int32_t>(round_half_up(kFlatWeightRadiusMm * W.ci.image_dpi / 25.4)));
    for (int pass = 0; pass < 2; ++pass) {
        BoxBlurF32Ctx rows{.src = flat.data, .w = w, .h = h, .r = r, .dst = tmp.data};
        parallel_for(h, box_blur_rows_f32, &rows);
        BoxBlurF32Ctx cols{.src = tmp.data, .w = w, .h = h, .r = r, .dst = flat.data};
        parallel_for(w, box_blur_cols_f32, &cols);
    }
    grow_free(tmp);
    return flat;
}

// Per sample, 1 where some ink has coverage.
GrowArray<uint8_t> inked_samples(const PixelCoverage& pc, int32_t n) {
    GrowArray<uint8_t> inked = byte_array_zeroed(std::max(1, pc.sample_count));
    parallel_for_each(pc.sample_count, [&](int32_t b, int32_t e) {
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t* c = pc.coverage.data[i].data;
            for (int32_t s = b; s < e; ++s)
                if (c[s]) inked.data[s] = 1;
        }
    });
    return inked;
}

// The render's record of the run's inputs and the labels (empty without
// partners).
HiresIndexCtx render_context(IndexWork& W, const float* flat, const uint8_t* inked, const Labels& L,
                             bool partners) {
    HiresIndexCtx hc{};
    hc.W2 = W.W2, hc.H2 = W.H2, hc.F = W.F, hc.W = W.w, hc.H = W.h;
    hc.dark_shirt = W.dark;
    hc.film_line_alpha = W.film_alpha.data;
    hc.sample_index = W.spread.data;
    hc.inked = inked;
    hc.background = W.ci.background;
    hc.flat_weight = flat;
    if (partners) {
        hc.label_map = L.map.data;
        hc.label_entry = L.entry.data;
        hc.label_no_blend = L.no_blend.data;
        hc.label_darker = L.darker.data;
        hc.label_lighter = L.lighter.data;
        hc.skin = L.skin.data;
    }
    hc.S = W.pc.S.data;
    hc.rgba = W.ci.rgba;
    hc.nearest = W.pc.nearest.data;
    hc.entries = &W.pc.entries;
    hc.byte_threshold = W.byte_threshold;
    hc.table = &W.table;
    hc.geometry = &W.in.geometry;
    hc.settings = W.st;
    hc.index_map = W.index_map.data;
    return hc;
}

// The film render. With hires_index_render off the same render runs: the
// index path has no other way to make its map.
void render_film(IndexWork& W) {
    GrowArray<float> flat = flat_weight(W);
    GrowArray<uint8_t> inked = inked_samples(W.pc, W.n);
    Labels L{};
    const bool partners = W.st->hires_partner_flag == 1;
    W.clock.lap(kIndexRender);
    if (partners) build_labels(W.in, W.pc, W.spread.data, inked.data, L);
    W.clock.lap(kIndexLabels);
    HiresIndexCtx hc = render_context(W, flat.data, inked.data, L, partners);
    GrowArray<uint8_t> valid = grow_unfilled<uint8_t>(W.w * W.h);
    GrowArray<double> lum = grow_unfilled<double>(W.w * W.h);
    hires_pixel_tables(&hc, valid.data, lum.data);
    hc.valid = valid.data;
    hc.luminance = lum.data;
    GrowArray<uint8_t> patterns = byte_array_zeroed(kHiresColourBins * 16);
    GrowArray<uint8_t> pattern_state = byte_array_zeroed(kHiresColourBins);
    hc.shared_patterns = patterns.data;
    hc.shared_state = pattern_state.data;
    parallel_for(W.H2, hires_index_worker, &hc);
    grow_free(pattern_state);
    grow_free(patterns);
    grow_free(lum);
    grow_free(valid);
    free_labels(L);
    grow_free(inked);
    grow_free(flat);
    W.clock.lap(kIndexRender);
}

// Line-art absorption on a light shirt.
void absorb_line_art(IndexWork& W) {
    if (W.dark || W.film_alpha.len == 0 || !W.st->run.line || !W.st->absorb_line_art || W.n <= 0) return;
    const int32_t ink = absorbing_ink(W.in);
    if (ink < 0) return;
    const uint8_t* alpha = W.film_alpha.data;
    uint8_t* map = W.index_map.data;
    parallel_pixels(W.W2, W.H2, [&](int64_t i) {
        if (alpha[i] >= kAlphaInside) map[i] = static_cast<uint8_t>(ink);
    });
    if (W.in.line_art_taken) *W.in.line_art_taken = 1;
    W.absorbed = true;
}

// Gap fill: the dark-gap mask at film size, its pixels cleared in the map.
void fill_dark_gaps(IndexWork& W) {
    if (!W.in.gap_fill) return;
    W.gap = byte_array_zeroed(W.film);
    PlateBuildInput pbi{};
    pbi.gap_fill = W.in.gap_fill;
    UpsampleMaskCtx uc{.F = W.F,
                       .W = W.w,
                       .H = W.h,
                       .W2 = W.W2,
                       .input = &pbi,
                       .index_map = W.index_map.data,
                       .mark = W.gap.data};
    parallel_for(W.H2, upsample_mask_worker, &uc);
}

// Isolated pixels; line art keeps what the stages above gave it.
void remove_isolated(IndexWork& W) {
    if (!W.st->remove_isolated_pixels) return;
    // Into a fresh map, every row written whole; it replaces the old one.
    GrowArray<uint8_t> cleaned = grow_unfilled<uint8_t>(W.film);
    RemoveIsolatedCtx rc{.W2 = W.W2,
                         .H2 = W.H2,
                         .src = W.index_map.data,
                         .gap_mask = W.gap.len ? W.gap.data : nullptr,
                         .line_art_alpha = W.film_alpha.data,
                         .dst = cleaned.data,
                         .whole_rows = 1};
    parallel_for(W.H2, remove_isolated_worker, &rc);
    std::swap(W.index_map, cleaned);
    grow_free(cleaned);
}

// Small regions. Under absorbed line art a region keeps its ink, as under
// line art on a dark shirt it keeps the shirt open.
void merge_small(IndexWork& W) {
    // The area of the smallest dot, in film pixels. No region is larger than
    // the film, so every limit past it merges the same regions: kept at
    // film + 1, it converts even for a cell as long as a strip.
    const double cf = W.in.geometry.cell * W.F;
    int32_t limit =
        static_cast<int32_t>(std::min(W.st->min_dot * kSmallRegionDotShare * cf * cf, double(W.film) + 1));
    if (limit < kSmallRegionFloor) limit = kSmallRegionMinimum;
    GrowArray<uint8_t> guard{};
    const uint8_t* dark_alpha = W.dark ? W.film_alpha.data : nullptr;
    if (W.absorbed) {
        // A region under absorbed line art is only merged into "no ink" when
        // that is impossible: treat it as kept by marking it in the gap-style
        // guard.
        guard = grow_unfilled<uint8_t>(W.film);
        const uint8_t* alpha = W.film_alpha.data;
        const uint8_t* gap = W.gap.len ? W.gap.data : nullptr;
        parallel_pixels(W.W2, W.H2,
                        [&](int64_t i) { guard.data[i] = (alpha[i] >= kAlphaInside) || (gap && gap[i]); });
    }
    merge_small_regions(W.index_map.data, W.W2, W.H2, limit,
                        W.absorbed ? guard.data : (W.gap.len ? W.gap.data : nullptr), dark_alpha);
    grow_free(guard);
}

}  // namespace

// A run its caller stopped ends between the stages.
bool run_index_path(const IndexPathInput& in) {
    IndexWork W(in);
    bool ok = W.fits() && measure_coverage(W) && !run_stopped(W.st);
    if (ok) {
        film_line_art(W);
        spread_into_line_art(W);
        thresholds_and_map(W);
        render_film(W);
        ok = !run_stopped(W.st);
    }
    if (ok) {
        absorb_line_art(W);
        fill_dark_gaps(W);
        remove_isolated(W);
        merge_small(W);
        W.clock.lap(kIndexCleanup);
        W.release_inputs();
        ok = !run_stopped(W.st);
    }
    if (ok) {
        emit_index_plates(in, W.index_map.data);
        W.clock.lap(kIndexEmission);
    }
    return ok;
}

bool run_index_path(const PlateBuilderSetup& s, uint8_t* line_art_taken) {
    const IndexPathInput in{.coverage = {.settings = s.settings,
                                         .rgba = s.rgba,
                                         .w = s.w,
                                         .h = s.h,
                                         .image_dpi = s.image_dpi,
                                         .line_art = s.input->line_art,
                                         .background = s.input->background,
                                         .bright_cut = s.input->bright_cut,
                                         .area_mask_cell = s.area_mask_cell,
                                         .cell = s.geometry.cell,
                                         .palette = s.analysis->palette.data,
                                         .ink_list = s.ink_list,
                                         .n = s.n,
                                         .entry_count = s.entry_count,
                                         .entry_map = s.entry_map,
                                         .classifier_entries = s.classifier_entries.data,
                                         .classifier_count = s.classifier_entries.len,
                                         .solver_params = s.analysis->solver_params,
                                         .neutral = {.dark_shirt = s.dark_shirt,
                                                     .n = s.n,
                                                     .ink_list = s.ink_list,
                                                     .linear_palette = s.linear_palette.data},
                                         .lightness = s.lightness},
                            .line_art_taken = line_art_taken,
                            .timing = s.index_timing,
                            .F = s.F,
                            .W2 = s.W2,
                            .H2 = s.H2,
                            .geometry = s.geometry,
                            .gap_fill = s.input->gap_fill,
                            .callback = s.callback,
                            .user = s.user};
    return run_index_path(in);
}
