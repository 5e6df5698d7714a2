// The golden whole runs of ink separation (golden_runs.h): screen-path
// plates on generated fixtures at film factors 1 to 3, light and dark
// shirts, with and without black line art.
#include "tests/engine/plates/golden_runs.h"
#include "tests/engine/plates/plate_test_support.h"
#include "tests/engine/plates/raster_test_support.h"

namespace {

const GoldenArtwork& clip_art_96x72() {
    static const GoldenArtwork a{96, 72, clip_art(96, 72)};
    return a;
}

const GoldenArtwork& clip_art_64x48() {
    static const GoldenArtwork a{64, 48, clip_art(64, 48)};
    return a;
}

const GoldenArtwork& mixed_120x90() {
    static const GoldenArtwork a{120, 90, mixed_image(120, 90)};
    return a;
}

// clang-format off
const GoldenRun kSeparationRuns[] = {
    {"clip_art_line_off_F2", clip_art_96x72, [](RunSettings& r) { r.cm = 0.8, r.inks = 4, r.eff = 1, r.line = 0; }, 0x6fc356f168e83ce9},
    {"clip_art_line_on_F2", clip_art_96x72, [](RunSettings& r) { r.cm = 0.8, r.inks = 4, r.eff = 1, r.line = 1; }, 0xba21c569ad5bc398},
    {"clip_art_auto_inks_F3", clip_art_64x48, [](RunSettings& r) { r.cm = 1.6, r.auto_upscale = 0, r.line = 0; }, 0xd7238b81c1aaf211},
    {"mixed_black_shirt_F2", mixed_120x90, [](RunSettings& r) { r.cm = 1, r.bg = 1, r.inks = 5, r.eff = 1, r.line = 0; }, 0x2c6523a37515fe18},
    {"mixed_auto_shirt_45deg_line_on", mixed_97x211, [](RunSettings& r) { r.cm = 0.8, r.bg = 2, r.lpi = 33.3, r.angle = 45, r.inks = 4, r.eff = 1; }, 0x92d1b4b047004dfb},
    {"half_transparent_F1", half_transparent_120x90, [](RunSettings& r) { r.cm = 0.5, r.line = 0; }, 0x664d34441b6a0dd4},
};
// clang-format on

INKRA_GOLDEN_RUNS(Separation, kSeparationRuns);

}  // namespace
