// The palette clustering driver: extraction (or its fallback), local
// search, refinement by the solver, the overshoot palette and its reduction,
// the merge of near-duplicate inks and the dark-neutral rule, for one target
// ink count. The target is clamped to 1..kMaxClusterInks.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"

struct EngineSettings;

// Most inks the driver builds (the overshoot palette's cap as well).
constexpr int32_t kMaxClusterInks = 24;

struct ClusterContext {
    EngineSettings* engine;  // run.inks is rewritten while the driver runs; merge limits in automatic mode
    const uint8_t* const* image;
    const int32_t* width;
    const int32_t* height;
    const uint8_t* has_shirt;  // 1: the shirt colour is fixed
    const Rgb* shirt;          // read only when has_shirt is 1
    const SolverParams* solver_params;
};

// The palette becomes the shirt colour followed by the inks, dark to light.
void cluster_palette(const ClusterContext& ctx, int32_t target, Palette* palette);
