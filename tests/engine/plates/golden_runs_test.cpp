// The golden whole runs of raster mode (golden_runs.h). The ink-separation
// issues add their rows to a table of their own or to this one.
#include "tests/engine/plates/golden_runs.h"

namespace {

// clang-format off
const GoldenRun kRasterRuns[] = {
    {"sample_30cm_45lpi", sample_artwork_1200, [](RunSettings& r) { r.raster = 1; }, 0x18d35fdf9c3169ce},
    {"sample_10cm_45deg_65lpi", sample_artwork_1200, [](RunSettings& r) { r.raster = 1, r.cm = 10, r.angle = 45, r.lpi = 65; }, 0xf8739f07cad25b0b},
    {"mixed_white_shirt", mixed_200x150, [](RunSettings& r) { r.raster = 1; }, 0x54d4be74b1c84f77},
    {"mixed_black_shirt_knock80", mixed_200x150, [](RunSettings& r) { r.raster = 1, r.bg = 1, r.knock = 80; }, 0xfe01699caf2992cb},
    {"mixed_auto_shirt_odd_size", mixed_97x211, [](RunSettings& r) { r.raster = 1, r.bg = 2, r.cm = 5, r.lpi = 33.3; }, 0xcaa3242c6e3d2d9d},
    {"flat_opaque_no_upscale", flat_orange_64, [](RunSettings& r) { r.raster = 1, r.auto_upscale = 0, r.cm = 2; }, 0x51c9aed74417b230},
    {"half_transparent_knock0", half_transparent_120x90, [](RunSettings& r) { r.raster = 1, r.knock = 0, r.cm = 10; }, 0x825bd24fb777da3b},
};
// clang-format on

INKRA_GOLDEN_RUNS(Raster, kRasterRuns);

}  // namespace
