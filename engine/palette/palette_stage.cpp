#include "engine/palette/palette_stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/core/even_samples.h"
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

using Clock = std::chrono::steady_clock;

struct StepClock {
    PaletteStageTiming* timing;
    Clock::time_point t0;
    void lap(PaletteStep step) {
        Clock::time_point t = Clock::now();
        if (timing) timing->seconds[step] += std::chrono::duration<double>(t - t0).count();
        t0 = t;
    }
};

// Print order filtered by coverage; dark neutral inks go last, light to dark.
void build_ink_list(const EngineSettings* s, const GrowArray<int32_t>& order,
                    const GrowArray<double>& coverage, const GrowArray<ColorRecord>& records,
                    GrowArray<int32_t>* list) {
    list->len = 0;
    GrowArray<int32_t> neutrals{};
    for (int32_t k = 0; k < order.len; ++k) {
        const int32_t id = order.data[k];
        if (id < 0 || id >= coverage.len || coverage.data[id] < 0.0005) continue;
        if (s->order_dark_neutrals && dark_neutral(s, records.data[id]))
            grow_push(neutrals, id);
        else
            grow_push(*list, id);
    }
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
            figures.data[d] =
                GreySample{counted, counted && C < 8 && (dark ? lab.L > 25 : lab.L < 75), lab.L};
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

void analyze_palette(EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                     PaletteAnalysis* out, PaletteStageTiming* timing, const ColourSource* colours) {
    free_palette_analysis(out);
    *out = PaletteAnalysis{};
    if (timing) *timing = PaletteStageTiming{};
    StepClock clock{timing, Clock::now()};
    const int32_t w = rgba ? std::max(0, width) : 0, h = rgba ? std::max(0, height) : 0;
    // Where the colours are found (steps 1 to 5).
    const uint8_t* crgba = colours ? colours->rgba : rgba;
    const int32_t cw = colours ? (crgba ? std::max(0, colours->width) : 0) : w;
    const int32_t ch = colours ? (crgba ? std::max(0, colours->height) : 0) : h;

    // 1, 2. Shirt colour and presets.
    const int32_t bg = s->run.bg;
    uint8_t has_shirt = bg == 0 || bg == 1;
    Rgb shirt = bg == 0 ? Rgb{255, 255, 255} : (bg == 1 ? Rgb{0, 0, 0} : dominant_color(crgba, cw, ch));
    out->light_shirt = apply_shirt_presets(s, shirt) ? 1 : 0;
    init_solver_params(&out->solver_params, s);

    // 3. Palette for the requested count.
    const int32_t requested = s->run.inks;
    Palette palette{};
    ClusterContext ctx{s, &crgba, &cw, &ch, &has_shirt, &shirt, &out->solver_params};
    cluster_palette(ctx, requested, &palette);
    clock.lap(kStepCluster);

    // 4. Automatic ink count: hue families plus a margin, and a grey ink.
    if (s->run.eff == 2 && s->same_ink_limit > 0 && s->auto_inks_extra > 0) {
        int32_t v = count_hue_families(s, crgba, cw, ch, palette.data[0]) + s->auto_inks_extra;
        v = std::max(v, s->auto_inks_min);
        if (v < requested) {
            palette.len = 0;
            cluster_palette(ctx, v, &palette);
        }
        if (s->auto_inks_share > 0) add_grey_ink(s, crgba, cw, ch, &palette);
        s->run.inks = requested;
    }
    clock.lap(kStepAutoCount);
    const int32_t n = palette.len;

    // 5. Standard-ink names.
    out->ink_names = grow_zeroed<const char*>(n);
    if (s->run.lib) snap_to_basic_colors(s, crgba, cw, ch, &palette, out->solver_params, &out->ink_names);
    clock.lap(kStepNames);

    // 6. Lightness of every entry, for the classifier's contrast completion.
    grow_resize(s->palette_lightness, n);
    for (int32_t k = 0; k < n; ++k) s->palette_lightness.data[k] = make_color_record(palette.data[k]).L;
    s->lightness_ready = 1;

    // 7. Print-area masks: grow radius, plus one halftone cell, and the open radius.
    out->masks_present = 0;
    if (s->print_area_mask && w > 0 && h > 0) {
        const double cell = s->run.lpi > 0 && s->image_dpi > 0 ? std::ceil(s->image_dpi / s->run.lpi) : 0.0;
        const int32_t radii[3] = {s->print_area_close,
                                  s->print_area_close + static_cast<int32_t>(std::clamp(cell, 0.0, 1e6)),
                                  s->print_area_open};
        MaskList masks{};
        print_area_mask(s, rgba, w, h, palette.data[0], radii, 3, &masks, 0);
        if (masks.len == 3) {  // the masks move into the analysis
            out->area_mask_close = masks.data[0];
            out->area_mask_cell = masks.data[1];
            out->area_mask_open = masks.data[2];
            out->masks_present = 1;
            masks.len = 0;
        }
        free_mask_list(&masks);
    }
    clock.lap(kStepMasks);

    // 8. Coverage of every entry on a 12-pixel grid.
    GrowArray<double> cov{};
    {
        PixelClassifier cl{};
        classifier_init(&cl, s, rgba, w, h, palette, 0.0, out->solver_params);
        estimate_coverage(&cl, w, h, n, 12, &cov);
        classifier_release(&cl);
    }
    if (cov.len != n) grow_resize(cov, n);
    clock.lap(kStepCoverage);

    // 9-11. Identity map and records, then the cell labels and the groups.
    out->entry_map = int_array_zeroed(n);
    out->records = grow_zeroed<ColorRecord>(n);
    for (int32_t k = 0; k < n; ++k) {
        out->entry_map.data[k] = k;
        out->records.data[k] = make_color_record(palette.data[k]);
    }
    LabelContacts contacts{};
    label_grid(rgba, w, h, palette, &contacts);
    GrowArray<IndexList> groups{};
    if (s->group_regions) {
        group_inks(s, palette, cov, contacts, &out->entry_map, &groups, &out->records);
    } else {
        for (int32_t k = 1; k < n; ++k) {
            IndexList g{k, {}};
            grow_push(g.items, k);
            index_lists_reserve(groups, groups.len + 1);
            groups.data[groups.len++] = g;
        }
    }

    // 12. Coverage per plate slot; entries mapped to the shirt add nothing.
    out->group_coverage = grow_zeroed<double>(n);
    if (n > 0) {
        out->group_coverage.data[out->entry_map.data[0]] += cov.data[0];
        for (int32_t k = 1; k < n; ++k) {
            const int32_t slot = out->entry_map.data[k];
            if (slot != 0 && slot > 0 && slot < n) out->group_coverage.data[slot] += cov.data[k];
        }
    }

    // 13, 14. Plate order (lightest first on a light shirt), filtered.
    GrowArray<int32_t> order{};
    const int32_t sign = n > 0 && out->records.data[0].L >= 50 ? -1 : 1;
    order_ink_families(s, groups, out->records, out->group_coverage, contacts, sign, &order);
    free_label_contacts(&contacts);
    build_ink_list(s, order, out->group_coverage, out->records, &out->ink_list);
    grow_free(order);
    clock.lap(kStepGroups);

    // 15. Reconstruction error.
    {
        PixelClassifier cl{};
        classifier_init(&cl, s, rgba, w, h, palette, 0.0, out->solver_params);
        separation_error_report(&out->stats, s, rgba, w, h, palette, out->entry_map.data, &cl,
                                out->solver_params, out->ink_list.data, out->ink_list.len);
        classifier_release(&cl);
    }
    clock.lap(kStepErrorReport);

    // 16.
    out->palette = palette;
    out->entry_count = n;
    index_lists_assign(out->groups, groups);
    free_index_lists(groups);
    grow_free(cov);
}
