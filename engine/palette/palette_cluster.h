// The palette clustering driver: extraction (or its fallback), local
// search, refinement by the solver, the overshoot palette and its reduction,
// the merge of near-duplicate inks and the dark-neutral rule, for one target
// ink count. The target is clamped to 1..kMaxClusterInks. The settings are
// only read: the automatic ink count's merge limits (kAutoInkCountMerge)
// go into the driver's own copy.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;

// Most inks the driver builds (the overshoot palette's cap as well).
constexpr int32_t kMaxClusterInks = 24;

struct ClusterContext {
    const EngineSettings* engine;
    const uint8_t* const* image;
    const int32_t* width;
    const int32_t* height;
    const uint8_t* has_shirt;  // 1: the shirt colour is fixed
    const Rgb* shirt;          // read only when has_shirt is 1
    const SolverParams* solver_params;
};

// The merge limits of the automatic ink count (run.eff 2), which merges more
// boldly than an exact count.
struct MergeLimits {
    double rise_mean, rise_p95, limit_c, limit_d, limit_e, limit_f, limit_g, share_limit, error_ratio_b;
};
constexpr MergeLimits kAutoInkCountMerge{.rise_mean = 0.5,
                                         .rise_p95 = 2,
                                         .limit_c = 0.5,
                                         .limit_d = 1,
                                         .limit_e = 4,
                                         .limit_f = 3,
                                         .limit_g = 8,
                                         .share_limit = 0.8,
                                         .error_ratio_b = 5};

// Writes `m` into the merge fields of `s`.
void apply_merge_limits(EngineSettings* s, const MergeLimits& m);

// The palette becomes the shirt colour followed by the inks, dark to light.
void cluster_palette(const ClusterContext& ctx, int32_t target, Palette* palette);
