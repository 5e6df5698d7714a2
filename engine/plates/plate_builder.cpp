/*
 * Turns palette analysis and artwork into the state the plate paths work from, then hands that
 * state to one of them. build_plates fills a PlateBuilderSetup, asks index_path_chosen for the
 * path, and fills the cell grids only when the screen path runs. Each cell goes through a fixed
 * chain: classify at its centre, fold onto plate slots, simplify, limit the inks, then stack into
 * coverage. The set-up mostly borrows its data, so the artwork, analysis, input and run record
 * must stay alive until plate_builder_release.
 */
#include "engine/plates/plate_builder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/lap_clock.h"
#include "engine/core/parallel.h"
#include "engine/core/run_record.h"
#include "engine/plates/index_path.h"
#include "engine/plates/ink_assign.h"

namespace {

// True when palette index g prints: as the shirt (its slot is 0) or on a
// plate of the ink list.
bool entry_prints(const PaletteAnalysis& a, int32_t g) {
    if (g == 0) return true;
    // An index past the end of the map counts as its own slot.
    const int32_t slot = g < a.entry_map.len ? a.entry_map.data[g] : g;
    if (slot == 0) return true;
    for (int32_t i = 0; i < a.ink_list.len; ++i)
        if (a.ink_list.data[i] == slot) return true;
    return false;
}

// Rewrites the folded weights in place, so it must run after folding: the context speaks of
// ink-list slots and palette indices, not of classifier entries.
void neutral_mix(const PlateBuilderSetup& s, float* weights) {
    const NeutralMixContext ctx{.dark_shirt = s.dark_shirt,
                                .n = s.n,
                                .ink_list = s.ink_list,
                                .linear_palette = s.linear_palette.data};
    simplify_neutral_mix(&ctx, weights);
}

struct CellCtx {
    PlateBuilderSetup* s;
};

// Cells iu in [b, e) of every grid, with a classifier copy of its own.
void cell_rows(PlateBuilderSetup& s, int32_t b, int32_t e) {
    const ScreenGeometry& g = s.geometry;
    const double cell = g.cell, w = s.w, h = s.h;
    PixelClassifier c{};
    // classify_pixel takes a classifier it may modify, so parallel chunks must not share the one
    // in the set-up.
    classifier_clone(&c, s.classifier);
    GrowArray<float> folded = grow_zeroed<float>(std::max(1, s.entry_count));
    const uint8_t* area = s.area_mask_cell;
    for (int32_t iu = b; iu < e; ++iu)
        for (int32_t iv = 0; iv < g.count_v; ++iv) {
            const size_t index = static_cast<size_t>(iu) * g.count_v + iv;
            // The cell centre in the rotated screen frame, which the next line turns back into
            // image pixels. With a cell of 10, first_u and first_v of -3 and iu = iv = 3, U and V
            // are both 5; at angle 0 that is image point (5, 5).
            const double U = cell * (g.first_u + iu + 0.5), V = cell * (g.first_v + iv + 0.5);
            const double x = U * g.cos - V * g.sin, y = U * g.sin + V * g.cos;
            // Cells keep 0 (the grids are zeroed) outside the artwork's
            // two-cell margin and outside the print area.
            if (x < -2 * cell || y < -2 * cell || x > w + 2 * cell || y > h + 2 * cell) continue;
            if (area) {
                // Centres in the margin lie off the image, so they take the mask value of the
                // nearest border pixel.
                const int64_t px = std::clamp<int64_t>(static_cast<int64_t>(std::floor(x)), 0, s.w - 1);
                const int64_t py = std::clamp<int64_t>(static_cast<int64_t>(std::floor(y)), 0, s.h - 1);
                if (area[py * s.w + px] == 0) continue;
            }
            // Stacking must come last: the steps before it work on separate weights, while
            // stack_coverage writes running sums. The output starts at this cell in the first
            // ink's grid and steps by cell_count to reach the same cell of the next ink.
            fold_classifier_weights(s, classify_pixel(&c, x, y), folded.data);
            neutral_mix(s, folded.data);
            limit_inks_per_pixel(s.settings, c.lightness, folded.data, s.ink_list, s.n);
            stack_coverage(folded.data, s.entry_count, s.ink_list, s.n, s.cells.data + index, s.cell_count);
        }
    grow_free(folded);
    classifier_release(&c);
}

}  // namespace

PlateSetupStatus plate_screen_geometry(const EngineSettings* settings, double image_dpi, int32_t w, int32_t h,
                                       int32_t F, ScreenGeometry* g) {
    *g = ScreenGeometry{};
    // 300 DPI at 50 LPI gives a cell of 6 image pixels.
    const double cell = image_dpi / settings->run.lpi;
    // The negated comparison also refuses NaN, which a plain cell <= 0 would let through. A cell
    // of 0.5 is refused at F = 1 but passes at F = 2, where it covers exactly one film pixel.
    if (!(cell > 0) || !std::isfinite(cell) || cell * std::max(1, F) < 1) return kPlateSetupGrid;
    if (!make_screen_geometry(cell, settings->run.angle, w, h, g)) return kPlateSetupGrid;
    return kPlateSetupOk;
}

PlateSetupStatus plate_builder_setup(PlateBuilderSetup* s, const EngineSettings* settings,
                                     const RunRecord* run, const PlateBuildInput* input, const uint8_t* rgba,
                                     int32_t w, int32_t h, const PaletteAnalysis* analysis,
                                     PlateCallback callback, void* user) {
    *s = PlateBuilderSetup{};
    // The refusals from here to the geometry check return directly because the set-up's own arrays
    // are still empty; once classifier_entries has grown, a failure has to go through
    // plate_builder_release.
    if (!settings || !run || !input || !rgba || !analysis || w <= 0 || h <= 0 || !input->source)
        return kPlateSetupBadInput;
    const PaletteAnalysis& a = *analysis;
    // Entry 0 is read without a check further down for the dark-shirt flag, so an empty palette
    // has to stop here.
    if (a.palette.len < 1) return kPlateSetupClassifier;
    s->settings = settings;
    s->image_dpi = run->image_dpi;
    s->lightness = &run->palette_lightness;
    s->input = input;
    s->rgba = rgba;
    s->w = w;
    s->h = h;
    s->analysis = analysis;
    s->callback = callback;
    s->user = user;

    // Ink list, entry count, masks.
    s->ink_list = a.ink_list.data;
    s->n = a.ink_list.len;
    s->entry_count = a.entry_count > 0 ? a.entry_count : a.palette.len;
    s->entry_map = a.entry_map.data;
    // fold_classifier_weights writes through this map with no bounds check, so every slot is
    // proved to lie in 0..entry_count-1 here.
    if (a.entry_map.len < a.palette.len) return kPlateSetupBadInput;
    for (int32_t g = 0; g < a.palette.len; ++g)
        if (a.entry_map.data[g] < 0 || a.entry_map.data[g] >= s->entry_count) return kPlateSetupBadInput;
    const int64_t image_pixels = int64_t(w) * h;
    // The two masks are taken together or not at all; if either has the wrong size both pointers
    // stay null and no print-area limit applies.
    if (a.masks_present == 1 && a.area_mask_cell.len == image_pixels &&
        a.area_mask_open.len == image_pixels) {
        s->area_mask_cell = a.area_mask_cell.data;
        s->area_mask_open = a.area_mask_open.data;
    }

    // Film size and screen geometry.
    s->F = std::max(1, input->film_factor);
    // Worked out in 64 bits, and each side is tested before the product, so W2 * H2 cannot
    // overflow.
    const int64_t W2 = int64_t(s->F) * w, H2 = int64_t(s->F) * h;
    if (W2 > INT32_MAX || H2 > INT32_MAX || W2 * H2 > kMaxFilmPixels) return kPlateSetupFilmSize;
    s->W2 = static_cast<int32_t>(W2);
    s->H2 = static_cast<int32_t>(H2);
    PlateSetupStatus st = plate_screen_geometry(settings, s->image_dpi, w, h, s->F, &s->geometry);
    if (st != kPlateSetupOk) return st;
    s->cell_count = s->geometry.count_u * s->geometry.count_v;

    // The classifier, on the entries that print.
    Palette printing{};
    // Entry 0 always passes, so the shirt stays first, and order is kept. If entry 2 of four has
    // no plate, classifier_entries is {0, 1, 3} and classifier weight 2 belongs to palette index
    // 3.
    for (int32_t g = 0; g < a.palette.len; ++g)
        if (entry_prints(a, g)) {
            grow_push(printing, a.palette.data[g]);
            grow_push(s->classifier_entries, g);
        }
    const double spacing = s->geometry.cell / settings->classifier_sample_divisor;
    const bool ok = classifier_init(&s->classifier, settings, rgba, w, h, printing, spacing, a.solver_params);
    grow_free(printing);
    classifier_set_lightness(&s->classifier, s->lightness);
    if (!ok) {
        plate_builder_release(s);
        return kPlateSetupClassifier;
    }

    // Linear palette and the dark-shirt flag.
    grow_resize(s->linear_palette, 3 * a.palette.len);
    for (int32_t g = 0; g < a.palette.len; ++g) {
        const Rgb c = a.palette.data[g];
        s->linear_palette.data[3 * g] = srgb_to_linear255(c.r);
        s->linear_palette.data[3 * g + 1] = srgb_to_linear255(c.g);
        s->linear_palette.data[3 * g + 2] = srgb_to_linear255(c.b);
    }
    s->dark_shirt = make_color_record(a.palette.data[0]).L < 50 ? 1 : 0;
    return kPlateSetupOk;
}

// Frees only what the set-up owns. It also serves a half-built set-up, whose later arrays are
// still zeroed.
void plate_builder_release(PlateBuilderSetup* s) {
    classifier_release(&s->classifier);
    grow_free(s->classifier_entries);
    grow_free(s->linear_palette);
    grow_free(s->cells);
}

void fold_classifier_weights(const PlateBuilderSetup& s, const float* weights, float* folded) {
    std::memset(folded, 0, sizeof(float) * static_cast<size_t>(std::max(0, s.entry_count)));
    // Null weights leave the folded vector all zero.
    if (!weights) return;
    // Entries can share a slot, hence the addition: with all three entries in the classifier, map
    // {0, 1, 1} and weights {0.2, 0.3, 0.5} fold to {0.2, 0.8, 0}.
    for (int32_t j = 0; j < s.classifier_entries.len; ++j)
        folded[s.entry_map[s.classifier_entries.data[j]]] += weights[j];
}

void stack_coverage(const float* folded, int32_t entry_count, const int32_t* ink_list, int32_t n, float* out,
                    int32_t stride) {
    // Folded weights 0.2, 0.3 and 0.1 in list order give coverages 0.6, 0.4 and 0.1: each ink also
    // covers the area of the inks after it. The sum can pass 1 through rounding, so the output is
    // capped.
    double sum = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        const int32_t k = ink_list[i];
        const float v = k >= 0 && k < entry_count ? folded[k] : 0.0f;
        if (!(v > 0)) continue;  // an ink absent from the cell prints no dot there
        sum += v;
        out[static_cast<size_t>(i) * stride] = static_cast<float>(std::min(1.0, sum));
    }
}

void clear_faint_cells(float* cells, int32_t n, int32_t count_u, int32_t count_v) {
    // Only cells with all eight neighbours are judged, so a grid under three cells on a side has
    // none, and border cells are never cleared.
    if (n < 1 || count_u <= 2 || count_v <= 2) return;
    // m holds the strongest coverage of any ink in each cell, so a cell counts as faint only when
    // all its inks are.
    const size_t count = static_cast<size_t>(count_u) * count_v;
    GrowArray<float> m = grow_zeroed<float>(static_cast<int32_t>(count));
    for (int32_t i = 0; i < n; ++i)
        for (size_t c = 0; c < count; ++c) m.data[c] = std::max(m.data[c], cells[i * count + c]);
    // Listing reads m as it was before any clearing.
    GrowArray<int32_t> listed{};
    for (int32_t iu = 1; iu < count_u - 1; ++iu)
        for (int32_t iv = 1; iv < count_v - 1; ++iv) {
            const size_t c = static_cast<size_t>(iu) * count_v + iv;
            if (!(m.data[c] > 0 && m.data[c] <= 0.3f)) continue;
            double sum = 0;
            for (int32_t du = -1; du <= 1; ++du)
                for (int32_t dv = -1; dv <= 1; ++dv)
                    if (du || dv) sum += m.data[c + static_cast<std::ptrdiff_t>(du) * count_v + dv];
            // The mean of the eight neighbours must be below 0.06, a sum below 0.48. One neighbour
            // at 0.4 gives 0.05 and the cell is cleared; two at 0.25 give 0.0625 and it stays.
            if (sum * 0.125 < 0.06) grow_push(listed, static_cast<int32_t>(c));
        }
    for (int32_t l = 0; l < listed.len; ++l)
        for (int32_t i = 0; i < n; ++i) cells[i * count + listed.data[l]] = 0;
    grow_free(listed);
    grow_free(m);
}

void fill_cell_coverage(PlateBuilderSetup& s) {
    // The zero fill is part of the result: skipped cells and absent inks are never written. The
    // product is formed in 32 bits, so the size must be checked beforehand, as build_plates does.
    grow_reset_zeroed(s.cells, s.n * s.cell_count);
    if (s.n < 1) return;
    // Each chunk owns a range of iu and so writes its own cells in every grid.
    parallel_for_each(s.geometry.count_u, [&](int32_t b, int32_t e) { cell_rows(s, b, e); });
    // Needs the finished grids, since it compares cells across chunk borders.
    if (s.settings->cell_grid_pass)
        clear_faint_cells(s.cells.data, s.n, s.geometry.count_u, s.geometry.count_v);
}

bool index_path_chosen(const EngineSettings* settings, const PlateBuildInput* input, int32_t n) {
    // Entries are numbered 0 for the shirt to n and 255 means none in the nearest-entry byte map,
    // so 254 inks is the most that fits.
    return settings->index_path == 1 && input->line_art && settings->same_ink_limit > 0 &&
           settings->index_coverage == 1 && n >= 1 && n <= 254;
}

PlateSetupStatus build_plates(const EngineSettings* settings, RunRecord* run, const PlateBuildInput* input,
                              const uint8_t* rgba, int32_t w, int32_t h, const PaletteAnalysis* analysis,
                              PlateCallback callback, void* user, ScreenPathTiming* timing,
                              IndexPathTiming* index_timing) {
    PlateBuilderSetup s;
    PlateSetupStatus st = plate_builder_setup(&s, settings, run, input, rgba, w, h, analysis, callback, user);
    if (st != kPlateSetupOk) return st;
    // Set after the set-up, which zeroes the whole structure.
    s.timing = timing;
    s.index_timing = index_timing;

    // Path choice. The per-pixel coverage runs whenever index_path is on and
    // line art is present; the index path then takes the run when the rule
    // holds, and the screen path takes every other run (after the per-pixel
    // coverage only with an empty ink list).
    const bool index_path = index_path_chosen(settings, input, s.n);
    if (index_path) {
        const bool ok = run_index_path(s, &run->line_art_from_ink);
        plate_builder_release(&s);
        return ok ? kPlateSetupOk : kPlateRenderFailed;
    }
    // The grid spans the rotated image's bounding box: for a long thin
    // image it can hold far more cells than the image has pixels.
    if (!array_size_ok(int64_t(s.n) * s.cell_count, sizeof(float))) {
        plate_builder_release(&s);
        return kPlateSetupCells;
    }
    LapClock clock(timing ? timing->seconds : nullptr);
    fill_cell_coverage(s);
    clock.lap(kStepCells);
    const bool ok = run_screen_path(s);
    plate_builder_release(&s);
    return ok ? kPlateSetupOk : kPlateRenderFailed;
}
