// Golden whole runs of the index path (black line art on): generated clip
// art with black outlines and a black fill on white, black and automatic
// shirts. Hashes as golden_runs.h explains.
#include "tests/engine/plates/golden_runs.h"
#include "tests/engine/plates/index_fixtures.h"

namespace {

const GoldenArtwork& clip_art_160x120() {
    static const GoldenArtwork a = [] {
        IndexJob j = clip_art(160, 120, Rgb{255, 255, 255}, 3);
        return GoldenArtwork{j.w, j.h, j.rgba};
    }();
    return a;
}

// 160 px over 1.4 cm is 290 DPI: no enlargement, film factor 1 or 2.
// clang-format off
const GoldenRun kIndexRuns[] = {
    {"clip_art_white_shirt", clip_art_160x120, [](RunSettings& r) { r.line = 1, r.bg = 0, r.cm = 1.4, r.inks = 5; }, 0xd6c319d366f131c7},
    {"clip_art_black_shirt", clip_art_160x120, [](RunSettings& r) { r.line = 1, r.bg = 1, r.cm = 1.4, r.inks = 4; }, 0x477a3798bc96bd92},
    {"clip_art_auto_shirt_45deg", clip_art_160x120, [](RunSettings& r) { r.line = 1, r.bg = 2, r.cm = 1.4, r.angle = 45; }, 0x4746ebb2ff00f5fe},
    {"clip_art_white_film_factor_2", clip_art_160x120, [](RunSettings& r) { r.line = 1, r.bg = 0, r.cm = 2.8, r.auto_upscale = 0; }, 0x7d7106b891740f4e},
};
// clang-format on

INKRA_GOLDEN_RUNS(Index, kIndexRuns);

}  // namespace
