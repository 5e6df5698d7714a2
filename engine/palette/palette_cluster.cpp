#include "engine/palette/palette_cluster.h"

#include <algorithm>
#include <cstdlib>

#include "engine/core/settings.h"
#include "engine/palette/hue_families.h"
#include "engine/palette/ink_merge.h"
#include "engine/palette/local_search.h"
#include "engine/palette/palette_extraction.h"
#include "engine/palette/palette_refine.h"

namespace {

// Local search (adding inks up to `inks`) and refinement by the solver, as
// the settings allow.
void refine(const EngineSettings* s, const ClusterContext& c, const uint8_t* img, int32_t w, int32_t h,
            int32_t inks, Palette* p) {
    if (s->local_search) refine_palette_local_search(s, img, w, h, inks, p);
    if (s->refine_passes > 0) refine_palette_by_render(s, img, w, h, p, *c.solver_params, s->refine_passes);
}

int32_t channel_distance(Rgb x, Rgb y) {
    return std::abs(x.r - y.r) + std::abs(x.g - y.g) + std::abs(x.b - y.b);
}

// Of several dark neutral inks only the darkest stays (first on ties).
void keep_darkest_neutral(const EngineSettings* s, Palette* p) {
    int32_t count = 0, darkest = -1;
    double darkest_L = 0;
    GrowArray<uint8_t> neutral = byte_array_zeroed(p->len);
    for (int32_t k = 1; k < p->len; ++k) {
        ColorRecord r = make_color_record(p->data[k]);
        if (!dark_neutral(s, r)) continue;
        neutral.data[k] = 1;
        ++count;
        if (darkest < 0 || r.L < darkest_L) {
            darkest = k;
            darkest_L = r.L;
        }
    }
    if (count >= 2) {
        int32_t out = 1;
        for (int32_t k = 1; k < p->len; ++k)
            if (!neutral.data[k] || k == darkest) p->data[out++] = p->data[k];
        p->len = out;
    }
    grow_free(neutral);
}

}  // namespace

void apply_merge_limits(EngineSettings* s, const MergeLimits& m) {
    s->merge_rise_mean = m.rise_mean;
    s->merge_rise_p95 = m.rise_p95;
    s->merge_limit_c = m.limit_c;
    s->merge_limit_d = m.limit_d;
    s->merge_limit_e = m.limit_e;
    s->merge_limit_f = m.limit_f;
    s->merge_limit_g = m.limit_g;
    s->merge_share_limit = m.share_limit;
    s->merge_error_ratio_b = m.error_ratio_b;
}

void cluster_palette(const ClusterContext& c, int32_t target_arg, Palette* palette) {
    // The driver's own copy: the merge limits are read by the merge alone,
    // so applying them up front gives what the merge always saw.
    EngineSettings own = *c.engine;
    if (own.run.eff == 2) apply_merge_limits(&own, kAutoInkCountMerge);
    const EngineSettings* s = &own;
    const uint8_t* img = *c.image;
    const int32_t w = *c.width, h = *c.height;
    const Rgb* shirt = *c.has_shirt == 1 ? c.shirt : nullptr;
    // A count of 0 or less still makes one ink; past the cap, the cap.
    const int32_t target = std::clamp(target_arg, 1, kMaxClusterInks);

    // Overshoot: extract more inks than asked, reduce later.
    const bool overshoot = s->same_ink_limit > 0 && s->overshoot_palette;
    const int32_t first_inks =
        overshoot ? std::min(target + std::max(0, s->overshoot_extra_inks), kMaxClusterInks) : target;

    // Extraction, else the fallback; then the local search and the solver's
    // refinement.
    if (!extract_palette(s, img, w, h, first_inks, shirt, palette)) {
        const double blend = shirt && ink_luminance(*shirt) > 128 ? s->fallback_limit_a : s->fallback_limit_b;
        extract_palette_fallback(img, w, h, first_inks, blend, shirt, palette);
    }
    refine(s, c, img, w, h, first_inks, palette);

    // Enrich the overshoot palette with the inks of an extraction at the
    // target, then reduce it to the target.
    if (overshoot) {
        Palette p2{};
        if (extract_palette(s, img, w, h, target, shirt, &p2)) {
            refine(s, c, img, w, h, target, &p2);
            for (int32_t k = 1; k < p2.len; ++k) {
                bool near = false;
                for (int32_t j = 1; j < palette->len && !near; ++j)
                    near = channel_distance(palette->data[j], p2.data[k]) <= 5;
                if (!near && palette->len < kMaxPaletteEntries) grow_push(*palette, p2.data[k]);
            }
        }
        reduce_palette(s, img, w, h, palette, target, s->reduce_weight);
        grow_free(p2);
    }

    // Merge near-duplicate inks; refit after a merge.
    if (s->merge_inks && s->run.eff > 0) {
        const int32_t before = palette->len;
        merge_similar_inks(s, img, w, h, palette, *c.solver_params);
        if (palette->len < before && s->refine_passes > 0)
            refine_palette_by_render(s, img, w, h, palette, *c.solver_params, 3);
    }

    // Of several dark neutral inks only the darkest stays.
    if (s->same_ink_limit > 0 && palette->len > 1) keep_darkest_neutral(s, palette);
}
