// Small generated RGBA artworks for the line-art preparation tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/line_art.h"

namespace line_art_fixtures {

struct Rgba {
    uint8_t r, g, b, a;
};

struct Image {
    int w, h;
    std::vector<uint8_t> rgba;

    Image(int w_, int h_, Rgba fill) : w(w_), h(h_), rgba(size_t(4) * w_ * h_) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) set(x, y, fill);
    }
    uint8_t* at(int x, int y) { return &rgba[4 * (size_t(y) * w + x)]; }
    const uint8_t* at(int x, int y) const { return &rgba[4 * (size_t(y) * w + x)]; }
    void set(int x, int y, Rgba c) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        uint8_t* p = at(x, y);
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
    // The rectangle [x0, x1) x [y0, y1).
    void rect(int x0, int y0, int x1, int y1, Rgba c) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) set(x, y, c);
    }
    // Pixels whose centre lies within width/2 of the segment.
    void line(double x0, double y0, double x1, double y1, double width, Rgba c) {
        const double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double px = x + 0.5 - (x0 + 0.5), py = y + 0.5 - (y0 + 0.5);
                const double t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
                const double ex = px - t * dx, ey = py - t * dy;
                if (ex * ex + ey * ey <= width * width / 4) set(x, y, c);
            }
    }
    void disk(double cx, double cy, double r, Rgba c) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) <= r * r) set(x, y, c);
    }
    void ring(double cx, double cy, double r, double width, Rgba c) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (std::fabs(d - r) <= width / 2) set(x, y, c);
            }
    }
};

// A zeroed present layer of w x h.
inline LineArtLayer layer_of(int w, int h) {
    LineArtLayer l{};
    l.rgba = grow_zeroed<uint8_t>(4 * w * h);
    l.present = 1;
    return l;
}

// A motif on an opaque black shirt ground: an orange disk and a blue box
// outlined in black, a red field, a yellow band with black hatching, and a
// few grey specks.
inline Image dark_shirt_artwork(int w, int h) {
    Image img(w, h, {0, 0, 0, 255});
    img.rect(w / 10, h / 8, w * 9 / 10, h * 7 / 8, {235, 225, 200, 255});
    img.disk(w * 0.32, h * 0.38, h * 0.22, {240, 140, 30, 255});
    img.ring(w * 0.32, h * 0.38, h * 0.22, 3, {0, 0, 0, 255});
    img.rect(w * 55 / 100, h / 5, w * 85 / 100, h / 2, {40, 80, 200, 255});
    img.rect(w * 55 / 100, h / 5, w * 85 / 100, h / 5 + 3, {0, 0, 0, 255});
    img.rect(w * 55 / 100, h / 2 - 3, w * 85 / 100, h / 2, {0, 0, 0, 255});
    img.rect(w * 15 / 100, h * 65 / 100, w * 45 / 100, h * 82 / 100, {220, 20, 20, 255});
    img.rect(w * 50 / 100, h * 62 / 100, w * 88 / 100, h * 84 / 100, {245, 215, 50, 255});
    for (int k = 0; k < 5; ++k) {
        const double x = w * (0.53 + 0.07 * k);
        img.line(x, h * 0.63, x + 6, h * 0.83, 2, {10, 10, 10, 255});
    }
    for (int k = 0; k < 4; ++k) img.set(w / 8 + 9 * k, h * 9 / 10 - 3, {90, 90, 90, 255});
    return img;
}

}  // namespace line_art_fixtures
