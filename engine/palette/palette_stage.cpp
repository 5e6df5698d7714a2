#include "engine/palette/palette_stage.h"

#include <algorithm>
#include <cmath>

#include "engine/core/even_samples.h"
#include "engine/core/lap_clock.h"
#include "engine/core/run_record.h"
#include "engine/core/settings.h"
#include "engine/core/shirt.h"
#include "engine/palette/basic_colours.h"
#include "engine/palette/error_report.h"
#include "engine/palette/hue_families.h"
#include "engine/palette/ink_solver.h"
#include "engine/palette/palette_cluster.h"
#include "engine/palette/palette_extraction.h"
#include "engine/palette/pixel_classifier.h"
#include "engine/palette/sample_keys.h"
#include "engine/palette/small_work.h"

#include "engine/palette/ink_grouping.h"
#include "engine/palette/print_area_mask.h"

namespace {

// Print order filtered by coverage; dark neutral inks go last, light to dark.
void build_ink_list(const EngineSettings* s, const GrowArray<int32_t>& order,
                    const GrowArray<double>& coverage, const GrowArray<ColorRecord>& records,
                    GrowArray<int32_t>* list) {
    // Dark neutrals are set aside while the other inks keep their order. With order 3, 1, 4, 2,
    // where 1 and 4 are dark neutrals of lightness 12 and 20, the list becomes 3, 2, 4, 1.
    list->len = 0;
    GrowArray<int32_t> neutrals{};
    for (int32_t k = 0; k < order.len; ++k) {
        const int32_t id = order.data[k];
        // Coverage of 0.0004 drops an ink, 0.0005 keeps it. This also removes entries merged into
        // another slot, since their own slot holds no coverage.
        if (id < 0 || id >= coverage.len || coverage.data[id] < 0.0005) continue;
        if (s->order_dark_neutrals && dark_neutral(s, records.data[id]))
            grow_push(neutrals, id);
        else
            grow_push(*list, id);
    }
    // The stable sort leaves neutrals of equal lightness in print order.
    std::stable_sort(neutrals.data, neutrals.data + neutrals.len,
                     [&](int32_t a, int32_t b) { return records.data[a].L > records.data[b].L; });
    for (int32_t k = 0; k < neutrals.len; ++k) grow_push(*list, neutrals.data[k]);
    grow_free(neutrals);
}

}  // namespace

namespace {

// What the grey-ink test makes of one sampled pixel.
struct GreySample {
    bool counted;  // not shirt-like
    bool neutral;  // counted and a neutral of the lightness that asks for a grey
    double L;
};

bool grey_ink(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height, Palette* palette,
              bool share) {
    if (!palette || palette->len < 1 || !rgba || width <= 0 || height <= 0 ||
        palette->len >= kMaxPaletteEntries)
        return false;
    const Rgb shirt = palette->data[0];
    const ColorRecord sr = make_color_record(shirt);
    const bool dark = sr.L < 50;
    const int64_t N = static_cast<int64_t>(width) * height;
    const int64_t stride = std::max<int64_t>(1, N / 60000);
    const double sl[3] = {srgb_to_linear255(shirt.r), srgb_to_linear255(shirt.g), srgb_to_linear255(shirt.b)};
    // The samples, then each distinct pixel's figures once (on its first
    // sample), then the counts and the neutral lightnesses in sample order.
    GrowArray<int64_t> at{};
    GrowArray<uint32_t> keys{};
    for_each_lattice_pixel(sample_lattice(width, height, stride), [&](int64_t p) {
        const uint8_t* px = rgba + 4 * p;
        if (px[3] < kAlphaInside) return;
        grow_push(at, p);
        grow_push(keys, rgba_key(px));
    });
    KeyIndex index{};
    index_keys(keys.data, keys.len, share, &index);
    GrowArray<GreySample> figures = grow_zeroed<GreySample>(index.first.len);
    parallel_for_each_sized(int64_t{400} * figures.len, figures.len, [&](int32_t begin, int32_t end) {
        for (int32_t d = begin; d < end; ++d) {
            const uint8_t* px = rgba + 4 * at.data[index.first.data[d]];
            const double a = px[3] / 255.0;
            double c[3];
            for (int ch = 0; ch < 3; ++ch)
                c[ch] = linear255_to_srgb((1 - a) * sl[ch] + a * srgb_to_linear255(px[ch]));
            const Lab lab = srgb_to_lab(c[0], c[1], c[2]);
            const bool counted = !(delta_e76(lab, sr) < 10);
            const double C = std::sqrt(lab.a * lab.a + lab.b * lab.b);
            figures.data[d] = GreySample{.counted = counted,
                                         .neutral = counted && C < 8 && (dark ? lab.L > 25 : lab.L < 75),
                                         .L = lab.L};
        }
    });
    GrowArray<double> neutral{};
    int64_t l = 0;
    for (int32_t i = 0; i < keys.len; ++i) {
        const GreySample& g = figures.data[index.of.data[i]];
        l += g.counted;
        if (g.neutral) grow_push(neutral, g.L);
    }
    grow_free(at);
    grow_free(keys);
    grow_free(figures);
    free_key_index(&index);
    const int32_t m = neutral.len;
    bool add = l > 0 && m >= l * s->auto_inks_share;
    for (int32_t k = 1; k < palette->len && add; ++k) {
        const ColorRecord r = make_color_record(palette->data[k]);
        if (r.chroma < 10 && (dark ? r.L > 40 : r.L < 60)) add = false;
    }
    if (add) {
        std::sort(neutral.data, neutral.data + m);
        const double q = dark ? 0.97 : 0.03;  // a light grey for a dark shirt, a dark grey for a light one
        const double Lg = neutral.data[std::min<int64_t>(m - 1, static_cast<int64_t>(m * q))];
        // CIE inverse of L*: Y = ((L* + 16) / 116)^3 above the linear toe (L* > 8), else L* / 903.3.
        const double Y = Lg > 8 ? std::pow((Lg + 16) / 116, 3) : Lg / 903.3;
        const int32_t g = std::clamp(static_cast<int32_t>(round_half_up(linear255_to_srgb(255 * Y))), 0, 255);
        grow_push(*palette, Rgb{g, g, g});
        sort_inks_by_luminance(palette);
    }
    grow_free(neutral);
    return add;
}

}  // namespace

bool add_grey_ink(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                  Palette* palette) {
    return grey_ink(s, rgba, width, height, palette, true);
}

bool add_grey_ink_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                        Palette* palette) {
    return grey_ink(s, rgba, width, height, palette, false);
}

namespace {

// Everything one analysis works on, freed by its destructor; the palette
// and the groups move into the analysis at the end.
struct PaletteWork {
    EngineSettings own{};  // the stage's copy of the settings, with the shirt presets
    RunRecord* run{};
    const uint8_t* rgba{};  // the analysed image
    int32_t w{}, h{};
    const uint8_t* crgba{};  // where the colours are found
    int32_t cw{}, ch{};
    uint8_t has_shirt{};  // 1: the shirt colour is fixed (white or black)
    Rgb shirt{};
    Palette palette{};
    int32_t n{};              // palette entries once the palette is final
    GrowArray<double> cov{};  // coverage of every entry
    LabelContacts contacts{};
    GrowArray<IndexList> groups{};

    // Never copied (the copy would free the same arrays).
    ~PaletteWork() {
        grow_free(palette);
        grow_free(cov);
        free_label_contacts(&contacts);
        free_index_lists(groups);
    }
};

// The shirt colour and its presets, on the stage's copy of the settings.
void choose_shirt_and_presets(PaletteWork& k, PaletteAnalysis* out) {
    const int32_t bg = k.run->shirt_choice;
    k.has_shirt = bg == 0 || bg == 1;
    k.shirt = choose_shirt(bg, k.crgba, k.cw, k.ch);
    out->light_shirt = apply_shirt_presets(&k.own, k.shirt) ? 1 : 0;
    init_solver_params(&out->solver_params, &k.own);
}

ClusterContext cluster_context(const PaletteWork& k, const PaletteAnalysis* out) {
    return ClusterContext{.engine = &k.own,
                          .image = &k.crgba,
                          .width = &k.cw,
                          .height = &k.ch,
                          .has_shirt = &k.has_shirt,
                          .shirt = &k.shirt,
                          .solver_params = &out->solver_params};
}

// The palette for the requested count, then for the automatic ink count
// (hue families plus a margin) with its grey ink.
void build_palette(PaletteWork& k, const PaletteAnalysis* out, LapClock& clock) {
    const EngineSettings* s = &k.own;
    const int32_t requested = s->run.inks;
    const ClusterContext ctx = cluster_context(k, out);
    cluster_palette(ctx, requested, &k.palette);
    clock.lap(kStepCluster);
    if (s->run.eff == 2 && s->same_ink_limit > 0 && s->auto_inks_extra > 0) {
        int32_t v = count_hue_families(s, k.crgba, k.cw, k.ch, k.palette.data[0]) + s->auto_inks_extra;
        v = std::max(v, s->auto_inks_min);
        if (v < requested) {
            k.palette.len = 0;
            cluster_palette(ctx, v, &k.palette);
        }
        if (s->auto_inks_share > 0) add_grey_ink(s, k.crgba, k.cw, k.ch, &k.palette);
    }
    clock.lap(kStepAutoCount);
    k.n = k.palette.len;
}

// Lightness of every entry, for the classifier's contrast completion.
void measure_lightness(PaletteWork& k) {
    GrowArray<double>& L = k.run->palette_lightness;
    grow_resize(L, k.n);
    for (int32_t e = 0; e < k.n; ++e) L.data[e] = make_color_record(k.palette.data[e]).L;
}

// Print-area masks: grow radius, plus one halftone cell, and the open radius.
void build_area_masks(const PaletteWork& k, PaletteAnalysis* out) {
    const EngineSettings* s = &k.own;
    const double dpi = k.run->image_dpi;
    const double cell = s->run.lpi > 0 && dpi > 0 ? std::ceil(dpi / s->run.lpi) : 0.0;
    const int32_t radii[3] = {s->print_area_close,
                              s->print_area_close + static_cast<int32_t>(std::clamp(cell, 0.0, 1e6)),
                              s->print_area_open};
    MaskList masks{};
    print_area_mask(s, k.rgba, k.w, k.h, k.palette.data[0], radii, 3, &masks, 0);
    if (masks.len == 3) {  // the masks move into the analysis
        out->area_mask_close = masks.data[0];
        out->area_mask_cell = masks.data[1];
        out->area_mask_open = masks.data[2];
        out->masks_present = 1;
        masks.len = 0;
    }
    free_mask_list(&masks);
}

// Coverage of every entry on a 12-pixel grid.
void estimate_entry_coverage(PaletteWork& k, const PaletteAnalysis* out) {
    PixelClassifier cl{};
    classifier_init(&cl, &k.own, k.rgba, k.w, k.h, k.palette, 0.0, out->solver_params);
    classifier_set_lightness(&cl, &k.run->palette_lightness);
    estimate_coverage(&cl, k.w, k.h, k.n, 12, &k.cov);
    classifier_release(&cl);
    if (k.cov.len != k.n) grow_resize(k.cov, k.n);
}

// Identity map and records, then the cell labels and the groups (one group
// per ink when grouping is off).
void group_entries(PaletteWork& k, PaletteAnalysis* out) {
    const int32_t n = k.n;
    out->entry_map = int_array_zeroed(n);
    out->records = grow_zeroed<ColorRecord>(n);
    for (int32_t e = 0; e < n; ++e) {
        out->entry_map.data[e] = e;
        out->records.data[e] = make_color_record(k.palette.data[e]);
    }
    label_grid(k.rgba, k.w, k.h, k.palette, &k.contacts);
    if (k.own.group_regions) {
        group_inks(&k.own, k.palette, k.cov, k.contacts, &out->entry_map, &k.groups, &out->records);
    } else {
        for (int32_t e = 1; e < n; ++e) {
            IndexList g{.id = e, .items = {}};
            grow_push(g.items, e);
            index_lists_reserve(k.groups, k.groups.len + 1);
            k.groups.data[k.groups.len++] = g;
        }
    }
}

// Coverage per plate slot (entries mapped to the shirt add nothing), then
// the plate order (lightest first on a light shirt), filtered.
void order_plates(PaletteWork& k, PaletteAnalysis* out) {
    const int32_t n = k.n;
    out->group_coverage = grow_zeroed<double>(n);
    if (n > 0) {
        out->group_coverage.data[out->entry_map.data[0]] += k.cov.data[0];
        for (int32_t e = 1; e < n; ++e) {
            const int32_t slot = out->entry_map.data[e];
            if (slot != 0 && slot > 0 && slot < n) out->group_coverage.data[slot] += k.cov.data[e];
        }
    }
    GrowArray<int32_t> order{};
    const int32_t sign = n > 0 && out->records.data[0].L >= 50 ? -1 : 1;
    order_ink_families(&k.own, k.groups, out->records, out->group_coverage, k.contacts, sign, &order);
    free_label_contacts(&k.contacts);
    build_ink_list(&k.own, order, out->group_coverage, out->records, &out->ink_list);
    grow_free(order);
}

// Reconstruction error of the plain solve and of the printed mix.
void report_error(const PaletteWork& k, PaletteAnalysis* out) {
    PixelClassifier cl{};
    classifier_init(&cl, &k.own, k.rgba, k.w, k.h, k.palette, 0.0, out->solver_params);
    classifier_set_lightness(&cl, &k.run->palette_lightness);
    separation_error_report(&out->stats, &k.own, k.rgba, k.w, k.h, k.palette, out->entry_map.data, &cl,
                            out->solver_params, out->ink_list.data, out->ink_list.len);
    classifier_release(&cl);
}

}  // namespace

void analyze_palette(const EngineSettings* s, RunRecord* run, const uint8_t* rgba, int32_t width,
                     int32_t height, PaletteAnalysis* out, const PaletteStageOptions& options) {
    free_palette_analysis(out);
    *out = PaletteAnalysis{};
    if (options.timing) *options.timing = PaletteStageTiming{};
    LapClock clock(options.timing ? options.timing->seconds : nullptr);
    const ColourSource* colours = options.colours;
    PaletteWork k{.own = *s, .run = run};
    k.rgba = rgba;
    k.w = rgba ? std::max(0, width) : 0;
    k.h = rgba ? std::max(0, height) : 0;
    k.crgba = colours ? colours->rgba : rgba;
    k.cw = colours ? (k.crgba ? std::max(0, colours->width) : 0) : k.w;
    k.ch = colours ? (k.crgba ? std::max(0, colours->height) : 0) : k.h;

    choose_shirt_and_presets(k, out);
    build_palette(k, out, clock);
    out->ink_names = grow_zeroed<const char*>(k.n);
    if (k.own.run.lib)
        snap_to_basic_colors(&k.own, k.crgba, k.cw, k.ch, &k.palette, out->solver_params, &out->ink_names);
    clock.lap(kStepNames);
    measure_lightness(k);
    out->masks_present = 0;
    if (k.own.print_area_mask && !options.skip_area_masks && k.w > 0 && k.h > 0) build_area_masks(k, out);
    clock.lap(kStepMasks);
    estimate_entry_coverage(k, out);
    clock.lap(kStepCoverage);
    group_entries(k, out);
    order_plates(k, out);
    clock.lap(kStepGroups);
    report_error(k, out);
    clock.lap(kStepErrorReport);

    // The palette and the groups move into the analysis.
    out->palette = k.palette;
    k.palette = Palette{};
    out->entry_count = k.n;
    index_lists_assign(out->groups, k.groups);
}
