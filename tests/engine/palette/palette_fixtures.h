// Generated artworks for the palette tests: flat colours with anti-aliased
// edges, drawn as discs on a transparent or opaque ground.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/palette/palette_analysis.h"
#include "engine/palette/small_work.h"
#include "tests/engine/palette/solver_fixtures.h"

namespace fixtures {

// One anti-aliased disc per colour on a grid of cells (`columns` wide, 0:
// about square); the ground is the
// `ground` colour with alpha `ground_alpha` (0: transparent). Disc edges
// blend coverage into alpha over a transparent ground, else into the colour
// over the opaque ground (sRGB mix), as exported art does.
inline Image disc_artwork(int32_t w, int32_t h, const std::vector<Rgb>& colours, Rgb ground = {255, 255, 255},
                          uint8_t ground_alpha = 0, int32_t columns = 0) {
    Image img(w, h, ground, ground_alpha);
    const int32_t k = static_cast<int32_t>(colours.size());
    const int32_t cols =
        columns > 0 ? columns : static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(k))));
    const int32_t rows = (k + cols - 1) / cols;
    const double cw = static_cast<double>(w) / cols, ch = static_cast<double>(h) / rows;
    const double r = 0.42 * std::min(cw, ch);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t cx = std::min(cols - 1, static_cast<int32_t>(x / cw));
            int32_t cy = std::min(rows - 1, static_cast<int32_t>(y / ch));
            int32_t id = cy * cols + cx;
            if (id >= k) continue;
            double dx = x + 0.5 - (cx + 0.5) * cw, dy = y + 0.5 - (cy + 0.5) * ch;
            double cover = std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
            if (cover <= 0) continue;
            const Rgb c = colours[static_cast<size_t>(id)];
            if (ground_alpha == 0) {
                img.set(x, y, c, static_cast<uint8_t>(std::lround(255 * cover)));
            } else {
                auto mix = [&](int32_t a, int32_t b) {
                    return static_cast<int32_t>(std::lround(a * cover + b * (1 - cover)));
                };
                img.set(x, y, Rgb{mix(c.r, ground.r), mix(c.g, ground.g), mix(c.b, ground.b)}, ground_alpha);
            }
        }
    return img;
}

// Thread count of a run; above one thread every sized loop takes the
// parallel-for, however small the fixture.
inline void use_threads(int32_t threads) {
    parallel_set_thread_count(threads);
    set_parallel_work_min(threads > 1 ? 0 : -1);
}

// Flat discs on white, a red-to-blue band across the top rows and a strip of
// half-transparent pixels along the left edge.
inline Image mixed_artwork(int32_t size = 180) {
    const Rgb white{255, 255, 255};
    Image img =
        disc_artwork(size, size, {{200, 30, 40}, {20, 60, 170}, {250, 200, 20}, {30, 150, 60}}, white, 255);
    for (int32_t y = 0; y < 14; ++y)
        for (int32_t x = 0; x < img.w; ++x) {
            const int32_t t = x * 255 / (img.w - 1);
            img.set(x, y, Rgb{200 - t * 180 / 255, 30 + (y * 7) % 40, 40 + t * 130 / 255});
        }
    for (int32_t y = 20; y < img.h; ++y) img.set(1, y, Rgb{30, 150, 60}, static_cast<uint8_t>(90 + y % 160));
    return img;
}

// Smallest CIE76 from `c` to any ink (entries 1..) of the palette.
inline double nearest_ink_delta(const Palette& p, Rgb c) {
    double best = 1e9;
    ColorRecord rc = make_color_record(c);
    for (int32_t k = 1; k < p.len; ++k) best = std::min(best, delta_e76(rc, make_color_record(p.data[k])));
    return best;
}

inline std::vector<Rgb> colours_of(const Palette& p) { return std::vector<Rgb>(p.data, p.data + p.len); }

inline bool same_colours(const Palette& a, const Palette& b) {
    if (a.len != b.len) return false;
    for (int32_t i = 0; i < a.len; ++i)
        if (a.data[i].r != b.data[i].r || a.data[i].g != b.data[i].g || a.data[i].b != b.data[i].b)
            return false;
    return true;
}

}  // namespace fixtures
