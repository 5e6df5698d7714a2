/*
 * Picks a shirt colour, either fixed or from a coarse colour histogram of the artwork, and turns a
 * shirt colour into solver and palette settings.
 */
#include "engine/core/shirt.h"

#include <cmath>
#include <cstring>

#include "engine/core/even_samples.h"
#include "engine/core/settings.h"

Rgb dominant_color(const uint8_t* rgba, int32_t width, int32_t height) {
    const Rgb white{255, 255, 255};
    int64_t n = int64_t(width) * height;
    if (width <= 0 || height <= 0 || n <= 0 || !rgba) return white;
    int64_t step = n / 60000;
    if (step < 2) step = 1;
    // Only count is cleared on each call: order is read only below filled, and a bin's sum is
    // zeroed when its first pixel arrives. The lambda names these per-thread arrays directly, so
    // it has to run on the calling thread.
    static thread_local int32_t count[4096];
    static thread_local double sum[4096][3];
    static thread_local int16_t order[4096];
    int32_t filled = 0;
    std::memset(count, 0, sizeof(count));
    for_each_lattice_pixel(sample_lattice(width, height, step), [&](int64_t i) {
        const uint8_t* p = rgba + i * 4;
        if (p[3] <= 24) return;
        // The top four bits of each channel form the index: (200, 30, 90) gives 12, 1 and 5, so
        // bin 12 × 256 + 1 × 16 + 5 = 3093.
        int bin = (p[0] >> 4) << 8 | (p[1] >> 4) << 4 | (p[2] >> 4);
        if (count[bin] == 0) {
            order[filled++] = static_cast<int16_t>(bin);
            sum[bin][0] = sum[bin][1] = sum[bin][2] = 0;
        }
        count[bin]++;
        sum[bin][0] += p[0];
        sum[bin][1] += p[1];
        sum[bin][2] += p[2];
    });
    if (filled == 0) return white;
    int best = order[0];
    for (int32_t k = 1; k < filled; ++k)
        if (count[order[k]] > count[best]) best = order[k];
    double c = count[best];
    return Rgb{static_cast<int32_t>(round_half_up(sum[best][0] / c)),
               static_cast<int32_t>(round_half_up(sum[best][1] / c)),
               static_cast<int32_t>(round_half_up(sum[best][2] / c))};
}

Rgb choose_shirt(int32_t bg, const uint8_t* rgba, int32_t width, int32_t height) {
    if (bg == 0) return Rgb{255, 255, 255};
    if (bg == 1) return Rgb{0, 0, 0};
    return dominant_color(rgba, width, height);
}

// The preset_ fields must be filled in beforehand, as they are copied from the same record. Only
// prune_cost depends on the shirt.
bool apply_shirt_presets(EngineSettings* s, Rgb shirt) {
    const bool light = is_light_shirt(shirt);
    s->solver_ridge = kSolverRidge;
    s->solver_min_weight = kSolverMinWeight;
    s->solver_taps = kSolverTaps;
    s->achromatic_chroma = s->preset_achromatic_chroma;
    s->prune_cost = light ? s->preset_prune_cost_light : s->preset_prune_cost_dark;
    return light;
}
