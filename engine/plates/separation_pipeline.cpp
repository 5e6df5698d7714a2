#include "engine/plates/separation_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/gaussian.h"
#include "engine/core/halo.h"
#include "engine/core/kernels.h"
#include "engine/core/lap_clock.h"
#include "engine/core/line_art.h"
#include "engine/core/line_art_clean.h"
#include "engine/core/line_art_extract.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/resample.h"
#include "engine/core/run_record.h"
#include "engine/core/shirt.h"
#include "engine/palette/palette_stage.h"
#include "engine/palette/print_area_mask.h"
#include "engine/plates/plate_builder.h"
#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_sink.h"
#include "engine/plates/run_memory.h"
#include "engine/plates/run_rules.h"
#include "engine/plates/screen_renderer.h"

namespace {

// Every 997th pixel is summed for the empty test (the transparent share:
// run_rules.h).
constexpr int64_t kEmptyStep = 997;

// The errors of a run whose every plate was left out: none had an inked
// film pixel, or what they had adds up to less than one halftone cell each.
constexpr const char* kNothingButShirt = "Nothing to print: every colour of the artwork is the shirt colour.";
constexpr const char* kNothingBelowCell =
    "Nothing to print: each colour of the artwork covers less than one halftone cell.";

// Everything one run allocates, released by release (and by the run's
// work record when it goes).
struct Work {
    GrowArray<uint8_t> W, S, X, H, P;  // working, source, separation, halo, prepared images
    GrowArray<uint8_t> scratch;        // a spare RGBA image
    LineArtLayer LA, LAc;              // detected and cleaned line art
    GrowArray<uint8_t> BG, BGc, BC, GF;
    GrowArray<uint8_t> M, plane;
    // The pixels of S: S itself, or the artwork when W was still the
    // artwork unchanged at the source copy (no copy is made then).
    const uint8_t* source;
};

// Nothing here is freed by a destructor, so every return after the first allocation has to call
// this. Some arrays are freed earlier in the run and come by here again, already empty.
void release(Work& k) {
    for (GrowArray<uint8_t>* a :
         {&k.W, &k.S, &k.X, &k.H, &k.P, &k.scratch, &k.BG, &k.BGc, &k.BC, &k.GF, &k.M, &k.plane})
        grow_free(*a);
    free_line_art_layer(k.LA);
    free_line_art_layer(k.LAc);
}

void report(ProgressFn progress, void* user, double fraction, const char* stage) {
    if (progress) progress(user, fraction, stage);
}

// Exchanges only the headers, not the pixels. A pointer taken from .data before a swap still
// points at the old image, now held under the other name.
void swap_arrays(GrowArray<uint8_t>& a, GrowArray<uint8_t>& b) {
    const GrowArray<uint8_t> t = a;
    a = b;
    b = t;
}

bool any_set(const GrowArray<uint8_t>& m) {
    for (int32_t i = 0; i < m.len; ++i)
        if (m.data[i]) return true;
    return false;
}

void refuse_size(SeparationResult* r, const char* what, int64_t w, int64_t h) {
    char msg[200];
    std::snprintf(msg, sizeof msg, "The artwork of %lld x %lld pixels could not be %s.",
                  static_cast<long long>(w), static_cast<long long>(h), what);
    set_error(r, msg);
}

// The line-art layer of W, on the shirt of the run's shirt choice `bg`.
void detect_layer(const EngineSettings* s, int32_t bg, Work& k, int32_t w, int32_t h, double transparent) {
    const uint8_t* W = k.W.data;
    const Rgb shirt = choose_shirt(bg, W, w, h);
    LineArtParams params;
    if (luminance(shirt.r, shirt.g, shirt.b) <= 128) {
        line_art_params_dark(params);
        if (transparent >= kTransparentShare) {
            k.M = byte_array_zeroed(w * h);
            parallel_pixels(w, h, [&](int64_t i) { k.M.data[i] = W[i * 4 + 3] >= kAlphaInside; });
            dilate_mask(k.M.data, w, h, 4, k.M.data);
        } else {
            coarse_color_mask(params, W, w, h, k.M);
        }
        detect_line_art(params, W, w, h, k.M.data, k.LA);
        extract_line_art(W, w, h, k.M.data, k.plane);
        refine_line_art(k.LA, k.plane, W, w, h);
        if (s->complete_line_art_alpha != 0) {
            line_art_alpha(W, w, h, k.M.data, k.plane);
            merge_line_art_alpha(k.LA, k.plane);
        }
    } else {
        line_art_params_light(params);
        detect_line_art(params, W, w, h, nullptr, k.LA);
        if (s->complete_line_art_alpha == 1) {
            line_art_alpha(W, w, h, nullptr, k.plane);
            merge_line_art_alpha(k.LA, k.plane);
        }
    }
    grow_free(k.M);
    grow_free(k.plane);
}

// The bright areas cut out of the cleaned line art (BC), handed
// on only when an alpha was cleared. Radii scale with the enlargement f.
void bright_cut(Work& k, int32_t w, int32_t h, int32_t f) {
    const int64_t n = int64_t(w) * h;
    uint8_t* la = k.LAc.rgba.data;
    const uint8_t* S = k.source;
    GrowArray<uint8_t> on = byte_array_zeroed(static_cast<int32_t>(n));
    GrowArray<uint8_t> C = byte_array_zeroed(static_cast<int32_t>(n));
    parallel_pixels(w, h, [&](int64_t i) { on.data[i] = la[i * 4 + 3] >= kAlphaInside; });
    binary_disk_morph(on.data, w, h, 3 * f, 0, C.data);
    float* b = static_cast<float*>(plane_alloc(sizeof(float) * size_t(n)));
    float* c = static_cast<float*>(plane_alloc(sizeof(float) * size_t(n)));
    float* t = static_cast<float*>(plane_alloc(sizeof(float) * size_t(n)));
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = S + i * 4;
        const bool bright = C.data[i] && std::max({p[0], p[1], p[2]}) > 60;
        b[i] = bright ? 1.0f : 0.0f;
        c[i] = C.data[i] ? 1.0f : 0.0f;
    });
    gaussian_blur(b, w, h, 4.0 * f, t, b);
    gaussian_blur(c, w, h, 4.0 * f, t, c);
    // K, kept in `on`.
    parallel_pixels(w, h, [&](int64_t i) { on.data[i] = C.data[i] && c[i] > 0.01f && b[i] >= 0.1f * c[i]; });
    plane_free(t, sizeof(float) * size_t(n));
    plane_free(c, sizeof(float) * size_t(n));
    plane_free(b, sizeof(float) * size_t(n));
    if (any_set(on)) {
        // E: K grown by a disk of 8f, as 0/255, without its small pieces.
        binary_disk_morph(on.data, w, h, 8 * f, 1, C.data);
        parallel_pixels(w, h, [&](int64_t i) { C.data[i] = C.data[i] ? 255 : 0; });
        remove_small_specks(C.data, w, h, 10000 * f * f);
        parallel_pixels(w, h, [&](int64_t i) { on.data[i] = on.data[i] && C.data[i] >= 128; });
        k.BC = byte_array_zeroed(static_cast<int32_t>(n));
        binary_disk_morph(on.data, w, h, 3 * f + 1, 1, k.BC.data);
        // Rows on parallel_for, each noting whether it cleared an alpha.
        GrowArray<uint8_t> row_cleared = byte_array_zeroed(h);
        parallel_for_each(h, [&](int32_t b, int32_t e) {
            for (int32_t y = b; y < e; ++y)
                for (int64_t i = int64_t(y) * w; i < int64_t(y + 1) * w; ++i)
                    if (k.BC.data[i] && la[i * 4 + 3]) {
                        la[i * 4 + 3] = 0;
                        row_cleared.data[y] = 1;
                    }
        });
        if (!any_set(row_cleared)) grow_free(k.BC);
        grow_free(row_cleared);
    }
    grow_free(C);
    grow_free(on);
}

// Background masks, the cleaned layer and the bright cut.
void clean_layer(Work& k, int32_t w, int32_t h, int32_t f, Rgb shirt) {
    flood_background(k.W.data, w, h, k.LA.rgba.data, shirt, k.BG);
    k.LAc.rgba = grow_copy(k.LA.rgba);
    k.LAc.present = k.LA.present;
    clean_line_art_edges(k.LAc, k.source, w, h, std::max(2, f));
    bright_cut(k, w, h, f);
    k.BGc = grow_copy(k.BG);
    const uint8_t* S = k.source;
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = S + i * 4;
        if (p[3] >= kAlphaInside &&
            (std::abs(p[0] - shirt.r) > 80 || std::abs(p[1] - shirt.g) > 80 || std::abs(p[2] - shirt.b) > 80))
            k.BGc.data[i] = 0;
    });
}

// On a dark shirt, light gaps inside the art are closed over with
// the surrounding colour (P rewritten); GF marks the filled pixels and is
// kept only when a pixel was filled.
void dark_shirt_gap_fill(Work& k, int32_t w, int32_t h, Rgb shirt) {
    const int64_t n = int64_t(w) * h;
    uint8_t* P = k.P.data;
    float* plane[4];
    float* closed[4];
    for (int c = 0; c < 4; ++c) {
        plane[c] = static_cast<float*>(checked_malloc(sizeof(float) * size_t(n)));
        closed[c] = static_cast<float*>(checked_malloc(sizeof(float) * size_t(n)));
    }
    const double sc[3] = {double(shirt.r), double(shirt.g), double(shirt.b)};
    // Colours are laid over the shirt first, so fully transparent pixels enter the filter as shirt
    // colour rather than with whatever RGB they hold. Alpha is closed as a fourth plane to give
    // filled pixels their opacity.
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = P + i * 4;
        const double a = p[3] / 255.0;
        for (int c = 0; c < 3; ++c) plane[c][i] = static_cast<float>(sc[c] * (1 - a) + p[c] * a);
        plane[3][i] = p[3];
    });
    float* scratch = static_cast<float*>(checked_malloc(sizeof(float) * size_t(n)));
    for (int c = 0; c < 4; ++c) {
        // Closing with a 7 x 7 square: maximum, then the minimum (of the negation).
        max_filter_square(plane[c], w, h, 3, scratch, closed[c]);
        parallel_pixels(w, h, [&](int64_t i) { closed[c][i] = -closed[c][i]; });
        max_filter_square(closed[c], w, h, 3, scratch, closed[c]);
        parallel_pixels(w, h, [&](int64_t i) { closed[c][i] = -closed[c][i]; });
    }
    std::free(scratch);
    k.GF = byte_array_zeroed(static_cast<int32_t>(n));
    uint8_t* GF = k.GF.data;
    parallel_pixels(w, h, [&](int64_t i) {
        uint8_t* p = P + i * 4;
        const double a = p[3] / 255.0;
        double comp[3], diff = 0;
        for (int c = 0; c < 3; ++c) {
            comp[c] = sc[c] * (1 - a) + p[c] * a;
            diff = std::max(diff, std::fabs(std::floor(comp[c]) - sc[c]));
        }
        // Only pixels within 70 of the shirt in every channel can be filled. Of these, the closed
        // colour must be more than 50 brighter in luminance and the closed alpha at least 128, so
        // plain shirt areas away from the art stay as they are.
        if (diff > 70) return;
        const double own = luminance(comp[0], comp[1], comp[2]);
        const double cl = luminance(closed[0][i], closed[1][i], closed[2][i]);
        if (!(cl > own + 50) || !(closed[3][i] >= 128)) return;
        GF[i] = 1;
        // Takes the shirt's share back out of the closed colour, since P stores colour unblended.
        // On black, a closed value of 150 with alpha 204 gives 150 / 0.8 = 187.5, stored as 188.
        const double ac = closed[3][i] / 255.0, d = ac > 0.01 ? ac : 1.0;
        for (int c = 0; c < 3; ++c) {
            const double v = round_half_up((closed[c][i] - sc[c] * (1 - ac)) / d);
            p[c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
        p[3] = static_cast<uint8_t>(std::min(255.0, round_half_up(closed[3][i])));
    });
    for (int c = 0; c < 4; ++c) {
        std::free(plane[c]);
        std::free(closed[c]);
    }
    if (!any_set(k.GF)) grow_free(k.GF);
}

// The analysis' print-area masks, from the image the palette stage saw (or
// the separation image before the gap fill), at the working image's `dpi`.
void replace_print_area_masks(const EngineSettings* s, double dpi, const uint8_t* image, int32_t w, int32_t h,
                              PaletteAnalysis& a) {
    const int32_t radii[3] = {s->print_area_close,
                              s->print_area_close + static_cast<int32_t>(std::ceil(dpi / s->run.lpi)),
                              s->print_area_open};
    MaskList masks{};
    print_area_mask(s, image, w, h, a.palette.data[0], radii, 3, &masks, 1);
    GrowArray<uint8_t>* dst[3] = {&a.area_mask_close, &a.area_mask_cell, &a.area_mask_open};
    for (int i = 0; i < 3 && i < masks.len; ++i) {
        grow_free(*dst[i]);
        *dst[i] = masks.data[i];
        masks.data[i] = GrowArray<uint8_t>{};
    }
    free_mask_list(&masks);
}

// Rounds a needed enlargement up, forgiving an excess of 0.04: 2.03 gives 2 and 2.05 gives 3. A
// NaN or anything up to 1.04 gives 1, and the cap never takes the result below 1.
int32_t factor_for(double m, int32_t max_factor) {
    if (!(m > 1.04)) return 1;
    const double f = std::min<double>(max_factor, std::ceil(m - 0.04));
    return f < 1 ? 1 : static_cast<int32_t>(f);
}

// The run's peak from its sizes alone (the enlargement, film factor and
// screen grid it will have), against the memory the machine has free: a run
// that cannot be held is refused before anything is copied; `spare` gets
// the room it leaves (run_memory_fits). Settings that the later checks
// refuse are left to them.
bool memory_fits(const EngineSettings* s, SeparationResult* r, int32_t width, int32_t height, size_t* spare) {
    const RunSettings& run = s->run;
    *spare = kReuseBytesMax;
    if (!s->free_memory || !(run.lpi > 0) || !std::isfinite(run.lpi)) return true;
    const double dpi0 = width / (run.cm / 2.54);
    const int32_t f = upscale_factor(run.auto_upscale, dpi0);
    const double dpi = dpi0 * f;
    const int64_t F = film_factor(s, dpi, dpi0, f);
    const int64_t w = int64_t(f) * width, h = int64_t(f) * height;
    if (!(w * F <= kMaxFilmPixels && h * F <= kMaxFilmPixels && w * F * h * F <= kMaxFilmPixels)) return true;
    ScreenGeometry g{};
    const int64_t cells =
        make_screen_geometry(dpi / run.lpi, run.angle, static_cast<int32_t>(w), static_cast<int32_t>(h), &g)
            ? int64_t(g.count_u) * g.count_v
            : 0;
    return run_memory_fits(s, r, separation_peak_bytes(s, w * h, w * F * h * F, cells), width, height, spare);
}

}  // namespace

// Estimates the side of the blocks in pixelated art from the gaps between strong colour steps
// along every seventh row, or returns 0 when no regular size stands out. A step counts only
// between two pixels inside the art and from a channel difference of 40.
double pixel_block_size(const uint8_t* rgba, int32_t w, int32_t h) {
    if (w < 2) return 0;
    int64_t bin[17] = {0};
    for (int64_t y = 0; y < h; y += 7) {
        const uint8_t* row = rgba + y * w * 4;
        int64_t last = -1;
        for (int64_t x = 0; x + 1 < w; ++x) {
            const uint8_t *a = row + x * 4, *b = a + 4;
            if (a[3] < kAlphaInside || b[3] < kAlphaInside) continue;
            const int d = std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
            if (d < 40) continue;
            if (last >= 0 && x - last <= 16) ++bin[x - last];
            last = x;
        }
    }
    int64_t m = 0;
    for (int d = 2; d <= 16; ++d) m = std::max(m, bin[d]);
    // At least 200 gaps must share one length, and gaps of 2 must be rare beside them, since fine
    // detail or noise would produce many of those.
    if (!(m > 199 && bin[2] < m / 10)) return 0;
    int b = 0;
    // The smallest length with a tenth of the peak count is taken as the block; longer gaps may
    // span several blocks where neighbours look alike.
    for (int d = 3; d <= 12 && !b; ++d)
        if (bin[d] >= m / 10) b = d;
    if (!b) return 0;
    int64_t num = 0, den = 0;
    // Averaging to just below twice the block leaves out double gaps and allows fractional sizes.
    // With 300 gaps of 4 and 100 of 5, lengths 4 to 7 give 1700 / 400 = 4.25.
    for (int d = b; d < (b < 9 ? 2 * b : 17); ++d) num += d * bin[d], den += bin[d];
    return den > 0 ? double(num) / double(den) : 0;
}

int32_t film_factor(const EngineSettings* s, double dpi, double dpi0, int32_t f) {
    if (!(s->binary_film == 1 && s->run.hires == 1 && s->target_film_dpi > 0)) return 1;
    const double L = s->film_px_per_line * s->run.lpi;
    int32_t F = factor_for(std::max(s->target_film_dpi / dpi, L / dpi), s->max_film_factor);
    if (f > 1) {
        // No more than the un-enlarged art needed, shared out over the enlargement.
        const int32_t F0 = factor_for(std::max(s->target_film_dpi / dpi0, L / dpi0), s->max_film_factor);
        // Take art of 100 DPI enlarged by 3 to 300, a 1200 DPI target, L = 450 and a cap of 8. F
        // starts at 4 and F0 is 8; F0 / f is 2 in whole numbers and ceil(1.5 - 0.04) is 2, so F
        // drops to 2. The second term keeps enough film pixels for each screen line.
        double g = std::max<double>(F0 / f, std::ceil(L / dpi - 0.04));
        if (!(g >= 2)) g = 1;
        F = static_cast<int32_t>(std::min<double>(F, g));
        if (F < 2) F = 1;
    }
    return F;
}

namespace {

// One pipeline run: its inputs, what it has worked out so far and its
// images. Each stage returns false when the run ends there (having set the
// error, or ended as cancelled); the images are freed when the record goes.
struct PipelineRun {
    const EngineSettings* s{};
    const uint8_t* rgba{};  // the artwork, width x height
    int32_t width{}, height{};
    SeparationResult* result{};
    ProgressFn progress{};
    void* user{};
    PipelineTiming* timing{};
    LapClock clock{nullptr};
    RunRecord rec{};  // what the run works out
    Work k{};
    int32_t w{}, h{};      // the working image's size
    bool W_is_art{};       // W holds the artwork's own pixels
    bool smoothed{};       // pixel art was smoothed
    bool layer{};          // line art was found
    int32_t f{};           // the enlargement
    int32_t F{};           // the film factor
    double dpi0{};         // resolution before the enlargement
    double transparent{};  // transparent share of the working image
    int64_t W2{}, H2{};    // film size

    // Never copied (the copy would free the same images).
    ~PipelineRun() {
        release(k);
        free_run_record(&rec);
    }

    // A run that its caller stopped ends between stages and their long
    // steps, as cancelled.
    bool stopped() const { return end_if_stopped(s, result); }
    void lap(PipelineStage stage) { clock.lap(stage); }
};

// Pixelation smoothing: blocky pixel art is resampled down and up again.
bool smooth_pixel_art(PipelineRun& p) {
    Work& k = p.k;
    if (!(p.s->detect_pixelation == 1 && p.s->same_ink_limit > 0)) return true;
    const double s = pixel_block_size(k.W.data, p.w, p.h);
    if (!(s >= 3)) return true;
    const int32_t sw = std::max(8, static_cast<int32_t>(round_half_up(p.w / s)));
    const int32_t sh = std::max(8, static_cast<int32_t>(round_half_up(p.h / s)));
    if (!resample_rgba(k.W.data, p.w, p.h, sw, sh, k.scratch) ||
        !resample_rgba(k.scratch.data, sw, sh, p.w, p.h, k.W)) {
        refuse_size(p.result, "smoothed", p.w, p.h);
        return false;
    }
    grow_free(k.scratch);
    p.W_is_art = false;
    p.smoothed = true;
    add_warning(p.result, "Pixelated (blocky) image detected: smoothed before separating.");
    return true;
}

// Enlargement of low-resolution art, then the empty test.
bool enlarge_and_test(PipelineRun& p) {
    const RunSettings& run = p.s->run;
    p.dpi0 = p.w / (run.cm / 2.54);
    p.f = upscale_factor(run.auto_upscale, p.dpi0);
    if (p.f > 1) {
        report(p.progress, p.user, 0.01, "upscaling image");
        if (!upscale_rgba(p.k.W.data, p.w, p.h, p.f, p.k.W)) {
            refuse_size(p.result, "enlarged", p.w, p.h);
            return false;
        }
        p.w *= p.f;
        p.h *= p.f;
        p.W_is_art = false;
    }
    const int64_t pixels = int64_t(p.w) * p.h;
    int64_t alpha_sum = 0;
    for (int64_t i = 0; i < pixels; i += kEmptyStep) alpha_sum += p.k.W.data[i * 4 + 3];
    if (alpha_sum == 0) {
        set_error(p.result, kEmptyLayer);
        return false;
    }
    return true;
}

// Resolution and film factor, the warnings, and the transparent surround
// that turns an automatic shirt black.
void resolve_and_warn(PipelineRun& p) {
    const RunSettings& run = p.s->run;
    SeparationResult* result = p.result;
    const double dpi = p.w / (run.cm / 2.54);
    p.rec.image_dpi = dpi;
    result->image_dpi = dpi;
    p.F = film_factor(p.s, dpi, p.dpi0, p.f);
    result->film_dpi = dpi * p.F;
    char msg[160];
    const double mesh_lpi = run.mesh * 2.54 * 0.25;
    if (run.lpi > 0.5 + mesh_lpi) {
        std::snprintf(
            msg, sizeof msg,
            "LPI is high for %d mesh: small dots will not hold. Use up to %lld LPI or a finer mesh.",
            run.mesh, static_cast<long long>(std::trunc(mesh_lpi)));
        add_warning(result, msg);
    }
    if (p.s->binary_film == 1 && p.s->film_px_per_line > p.F * dpi / run.lpi)
        add_warning(
            result,
            "Resolution is too low for this LPI: halftone dots will be rough. Enlarge the document or "
            "lower the LPI.");
    if (dpi < 200)
        add_warning(
            result,
            "Effective resolution is below 200 DPI at this print size. Upscale the image first or reduce "
            "the print width.");
    if (p.f > 1) {
        std::snprintf(msg, sizeof msg, kEnlargedFormat, p.f);
        add_warning(result, msg);
    }
    // Sampled on the working (enlarged) image.
    p.transparent = transparent_share(p.k.W.data, int64_t(p.w) * p.h);
    p.rec.shirt_choice = shirt_choice_for(run.bg, p.transparent);
    if (p.rec.shirt_choice != run.bg)
        add_warning(result, "Transparent image with Auto shirt color: treated as a BLACK shirt.");
}

// Settings that cannot print.
bool refuse_unprintable(PipelineRun& p) {
    const RunSettings& run = p.s->run;
    SeparationResult* result = p.result;
    if (run.angle != 22.5 && run.angle != 45) {
        set_error(result, "Screen angle must be 22.5 or 45.");
        return false;
    }
    if (!(run.lpi > 0)) {
        set_error(result, "LPI must be greater than 0.");
        return false;
    }
    p.W2 = int64_t(p.F) * p.w;
    p.H2 = int64_t(p.F) * p.h;
    // The one film bound of every run (which the bridge script reads up to).
    if (!film_size_fits(result, p.W2, p.H2)) return false;
    // Every size the stages derive from the cell and from millimetres is
    // within the film past this check (the casts to pixel counts are defined).
    if (!screen_fits_film(result, result->film_dpi, run.lpi, p.W2, p.H2)) return false;
    ScreenGeometry probe;
    if (plate_screen_geometry(p.s, p.rec.image_dpi, p.w, p.h, p.F, &probe) != kPlateSetupOk) {
        set_error(result, kCellBelowFilmPixel);
        return false;
    }
    return true;
}

// The working copy of the artwork, its smoothing and enlargement, the
// checks and warnings, the refusals.
bool prepare(PipelineRun& p) {
    p.k.W = byte_array_zeroed(static_cast<int32_t>(int64_t(p.w) * p.h * 4));
    parallel_copy(p.k.W.data, p.rgba, p.w * 4, p.h);
    p.W_is_art = true;
    if (!smooth_pixel_art(p) || !enlarge_and_test(p)) return false;
    resolve_and_warn(p);
    if (!refuse_unprintable(p)) return false;
    p.lap(kStagePrepare);
    return !p.stopped();
}

bool find_line_art(PipelineRun& p) {
    report(p.progress, p.user, 0.02, "detecting line art");
    if (p.s->run.line == 1) detect_layer(p.s, p.rec.shirt_choice, p.k, p.w, p.h, p.transparent);
    p.layer = p.k.LA.present == 1;
    p.lap(kStageLineArt);
    return !p.stopped();
}

// Source copy and the clean option. A working image that is still the
// artwork needs no copy: the source is the artwork itself. Cleaning writes
// new images, so otherwise the source keeps the working image's storage.
void source_and_clean(PipelineRun& p) {
    Work& k = p.k;
    const bool clean = p.s->run.clean == 1;
    if (p.W_is_art) {
        k.source = p.rgba;
        if (clean) grow_free(k.W);
    } else {
        if (clean)
            swap_arrays(k.S, k.W);
        else
            k.S = grow_copy(k.W);
        k.source = k.S.data;
    }
    if (clean)
        clean_artwork_pair(*p.s, k.source, p.w, p.h, k.W, k.X);
    else
        k.X = grow_copy(k.W);
}

// Line-art clean-up and halo.
bool clean_line_art(PipelineRun& p) {
    Work& k = p.k;
    const int32_t w = p.w, h = p.h;
    const Rgb shirt = choose_shirt(p.rec.shirt_choice, k.W.data, w, h);
    clean_layer(k, w, h, p.f, shirt);
    treat_halo(k.W.data, w, h, k.LA.rgba.data, shirt, -1.0, k.BG.data, k.H);
    treat_halo(k.X.data, w, h, k.LAc.rgba.data, shirt, 0.35, k.BGc.data, k.scratch);
    swap_arrays(k.X, k.scratch);
    grow_free(k.scratch);
    // W and the detected layer are not read again (the halo image and the
    // cleaned layer take their places).
    grow_free(k.BG);
    grow_free(k.W);
    free_line_art_layer(k.LA);
    return !p.stopped();
}

// Dark gaps closed in the image the palette stage sees and in the
// separation image (the bright cut keeps its pixels).
void close_dark_gaps(PipelineRun& p) {
    Work& k = p.k;
    const int32_t w = p.w, h = p.h;
    if (!p.layer) {
        fill_dark_gaps(k.W.data, w, h, k.scratch);
        swap_arrays(k.W, k.scratch);
    } else {
        fill_dark_gaps(k.H.data, w, h, k.scratch);
        swap_arrays(k.H, k.scratch);
    }
    fill_dark_gaps(k.X.data, w, h, k.scratch);
    if (k.BC.len > 0)
        parallel_pixels(w, h, [&](int64_t i) {
            if (k.BC.data[i]) std::memcpy(k.scratch.data + i * 4, k.X.data + i * 4, 4);
        });
    swap_arrays(k.X, k.scratch);
    grow_free(k.scratch);
}

bool clean_images(PipelineRun& p) {
    report(p.progress, p.user, 0.1, "cleaning image");
    source_and_clean(p);
    if (p.stopped()) return false;
    if (p.layer && !clean_line_art(p)) return false;
    if (p.s->dark_gap_fill == 1) close_dark_gaps(p);
    p.lap(kStageCleaning);
    return !p.stopped();
}

bool analyse_palette(PipelineRun& p) {
    report(p.progress, p.user, 0.2, "analyzing palette");
    const GrowArray<uint8_t>& seen = p.layer ? p.k.H : p.k.W;
    // Smoothed pixel art keeps its own colours as inks: they are found in
    // the art as it came, where no block edge is blended.
    const ColourSource art{.rgba = p.rgba, .width = p.width, .height = p.height};
    // The analysis' print-area masks are replaced by those of the image the
    // plates are made from (replace_print_area_masks): the palette stage
    // skips its own.
    const PaletteStageOptions options{.colours = p.smoothed ? &art : nullptr, .skip_area_masks = 1};
    analyze_palette(p.s, &p.rec, seen.data, p.w, p.h, &p.result->analysis, options);
    grow_free(p.k.W);  // the palette stage was its last reader
    p.lap(kStagePalette);
    return !p.stopped();
}

// Print-area masks, then the prepared image (the separation image itself,
// which nothing reads after the masks) and its dark-shirt gap fill.
bool prepare_masks(PipelineRun& p) {
    Work& k = p.k;
    if (p.s->print_area_mask) {
        replace_print_area_masks(p.s, p.rec.image_dpi, p.layer ? k.H.data : k.X.data, p.w, p.h,
                                 p.result->analysis);
        p.result->analysis.masks_present = 1;
    }
    grow_free(k.H);
    swap_arrays(k.P, k.X);
    const Rgb shirt = choose_shirt(p.rec.shirt_choice, k.P.data, p.w, p.h);
    if (!is_light_shirt(shirt)) dark_shirt_gap_fill(k, p.w, p.h, shirt);
    p.lap(kStageMasks);
    return !p.stopped();
}

bool make_plates(PipelineRun& p) {
    Work& k = p.k;
    SeparationResult* result = p.result;
    report(p.progress, p.user, 0.45, "rendering screens");
    const PlateBuildInput input{.film_factor = p.F,
                                .line_art = p.layer ? k.LAc.rgba.data : nullptr,
                                .background = p.layer ? k.BGc.data : nullptr,
                                .source = k.source,
                                .bright_cut = k.BC.len > 0 ? k.BC.data : nullptr,
                                .gap_fill = k.GF.len > 0 ? k.GF.data : nullptr};
    result->film_width = static_cast<int32_t>(p.W2);
    result->film_height = static_cast<int32_t>(p.H2);
    PlateSinkContext sink{.result = result, .analysis = &result->analysis};
    const int32_t before = result->plates.len;
    const PlateSetupStatus built =
        build_plates(p.s, &p.rec, &input, k.P.data, p.w, p.h, &result->analysis, emit_plate, &sink,
                     p.timing ? &p.timing->screen : nullptr, p.timing ? &p.timing->index : nullptr);
    p.lap(kStagePlates);
    if (p.stopped()) return false;
    if (built != kPlateSetupOk || (result->analysis.ink_list.len > 0 && result->plates.len == before)) {
        set_error(result, built == kPlateSetupGrid ? kCellBelowFilmPixel
                          : built == kPlateSetupCells
                              ? "The screen grid of this print would be too large: use a smaller print width."
                              : "The ink plates could not be made.");
        return false;
    }
    return true;
}

// The black line-art plate, last (unless an ink plate took the line art).
bool make_line_art_plate(PipelineRun& p) {
    const Work& k = p.k;
    if (!(p.s->run.line == 1 && p.layer && p.rec.line_art_from_ink == 0)) return true;
    Plate plate{};
    plate.k = kPlateLineArt;
    make_plate_name(&p.result->analysis, kPlateLineArt, plate.name);
    if (p.F < 2) {
        plate.coverage = byte_array_zeroed(static_cast<int32_t>(int64_t(p.w) * p.h));
        const uint8_t* la = k.LAc.rgba.data;
        parallel_pixels(p.w, p.h, [&](int64_t i) { plate.coverage.data[i] = la[i * 4 + 3]; });
    } else if (!upscale_alpha(k.LAc.rgba.data, p.w, p.h, p.F, plate.coverage)) {
        set_error(p.result, "The line-art plate could not be made.");
        return false;
    }
    plate_list_push(p.result->plates, plate);
    return true;
}

// A plate that prints less than one halftone cell is no screen: it is left
// out, and a run left with no plate prints nothing at all.
bool keep_printable_plates(PipelineRun& p) {
    p.lap(kStageLineArtPlate);
    SeparationResult* result = p.result;
    const PlateSieve sieve =
        drop_unprintable_plates(result, least_screen_pixels(result->film_dpi, p.s->run.lpi));
    if (result->plates.len == 0) {
        set_error(result, sieve.removed_ink ? kNothingBelowCell : kNothingButShirt);
        return false;
    }
    result->scale = p.F * p.f;
    return true;
}

// The checks made from the sizes alone, before anything is copied; `spare`
// as in memory_fits.
bool check_sizes(const EngineSettings* s, const uint8_t* rgba, int32_t w, int32_t h, SeparationResult* result,
                 size_t* spare) {
    const RunSettings& run = s->run;
    // Every resolution is the width over the print width: check it first. A
    // width so small that the resolution is not finite is no width at all.
    if (!(run.cm > 0) || !std::isfinite(run.cm) || !std::isfinite(std::max(1, w) / (run.cm / 2.54))) {
        set_error(result, "Print width must be greater than 0.");
        return false;
    }
    if (!rgba || w <= 0 || h <= 0 || !array_size_ok(int64_t(w) * h * 4)) {
        set_error(result, kEmptyLayer);
        return false;
    }
    return memory_fits(s, result, w, h, spare);
}

}  // namespace

void run_separation_pipeline(const EngineSettings* settings, const uint8_t* rgba, int32_t width,
                             int32_t height, SeparationResult* result, ProgressFn progress, void* user,
                             PipelineTiming* timing) {
    if (timing) *timing = PipelineTiming{};
    size_t spare = 0;
    bool ok = check_sizes(settings, rgba, width, height, result, &spare);
    if (ok) {
        // Film planes freed in the run serve its later ones, within the room
        // its peak leaves free.
        const BlockReuseRun reuse(spare);
        PipelineRun p{.s = settings,
                      .rgba = rgba,
                      .width = width,
                      .height = height,
                      .result = result,
                      .progress = progress,
                      .user = user,
                      .timing = timing,
                      .clock = LapClock(timing ? timing->seconds : nullptr),
                      .rec = start_run_record(settings->run, 0),
                      .w = width,
                      .h = height};
        ok = prepare(p) && find_line_art(p) && clean_images(p) && analyse_palette(p) && prepare_masks(p) &&
             make_plates(p) && make_line_art_plate(p) && keep_printable_plates(p);
    }
    if (ok) {
        report(progress, user, 1.0, "done");
        result->ok = 1;
    }
}
