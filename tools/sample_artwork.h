// A generated garment-print artwork: flat colour shapes with anti-aliased
// edges and dark outlines, a gradient-filled disc and a transparent
// surround, drawn at any size. The sample fixture and the benchmarks use it,
// so both see the same kind of art (few flat colours, soft edges, one
// gradient) at every size.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace sample_artwork {

struct Pt {
    double x, y;
};

// Signed distance to a closed polygon: positive inside (even-odd rule).
inline double polygon_distance(const Pt* p, int n, double x, double y) {
    bool inside = false;
    double best = 1e30;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const Pt &a = p[i], &b = p[j];
        if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) inside = !inside;
        double ex = b.x - a.x, ey = b.y - a.y;
        double t = ((x - a.x) * ex + (y - a.y) * ey) / (ex * ex + ey * ey);
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        double dx = x - (a.x + t * ex), dy = y - (a.y + t * ey);
        best = std::fmin(best, dx * dx + dy * dy);
    }
    double d = std::sqrt(best);
    return inside ? d : -d;
}

struct Colour {
    uint8_t r, g, b;
};

constexpr Colour kOutline{34, 24, 44};

// Colour of one point of the design in unit coordinates (0..1 across the
// square); false where the surround shows.
inline bool sample(double u, double v, Colour& out) {
    const double line = 0.012;  // outline width
    bool hit = false;
    // Disc with a vertical gradient from orange to magenta.
    double d = 0.40 - std::hypot(u - 0.5, v - 0.47);
    if (d > 0) {
        hit = true;
        double t = std::fmin(1, std::fmax(0, (v - 0.07) / 0.8));
        out = d > line ? Colour{uint8_t(250 - 50 * t), uint8_t(150 - 120 * t), uint8_t(30 + 100 * t)}
                       : kOutline;
        // A green wave across the lower disc.
        double wave = 0.62 + 0.025 * std::sin(u * 18);
        if (d > line && v > wave && v < wave + 0.07) out = Colour{58, 168, 92};
    }
    static const Pt mountain[3] = {{0.20, 0.68}, {0.43, 0.30}, {0.66, 0.68}};
    d = (v > 0.29 && v < 0.69) ? polygon_distance(mountain, 3, u, v) : -1;
    if (d > 0) hit = true, out = d > line ? Colour{40, 92, 200} : kOutline;
    static const struct Star {
        Pt p[10];
        Star() {
            for (int i = 0; i < 10; ++i) {
                double a = -M_PI / 2 + i * M_PI / 5, r = i % 2 ? 0.05 : 0.12;
                p[i] = {0.68 + r * std::cos(a), 0.30 + r * std::sin(a)};
            }
        }
    } star;
    // Each polygon is tested only inside its bounding box.
    d = (u > 0.55 && u < 0.81 && v > 0.17 && v < 0.42) ? polygon_distance(star.p, 10, u, v) : -1;
    if (d > 0) hit = true, out = d > line ? Colour{255, 216, 40} : kOutline;
    static const Pt banner[4] = {{0.10, 0.74}, {0.90, 0.74}, {0.90, 0.90}, {0.10, 0.90}};
    d = (v > 0.73 && v < 0.91) ? polygon_distance(banner, 4, u, v) : -1;
    if (d > 0) {
        hit = true;
        out = d > line ? Colour{242, 240, 232} : kOutline;
        // Three dark "letters" on the banner.
        for (int k = 0; k < 3; ++k) {
            double cx = 0.30 + 0.20 * k;
            if (std::fabs(u - cx) < 0.05 && std::fabs(v - 0.82) < 0.04 && std::fabs(u - cx) > 0.02)
                out = kOutline;
        }
    }
    return hit;
}

// size x size straight-alpha RGBA, each pixel the mean of ss x ss
// sub-samples (alpha: the covered share; colour: the mean of the covered
// sub-samples).
inline std::vector<uint8_t> make(int32_t size, int ss = 4) {
    std::vector<uint8_t> px(size_t(size) * size * 4, 0);
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
            int n = 0, r = 0, g = 0, b = 0;
            for (int j = 0; j < ss; ++j)
                for (int i = 0; i < ss; ++i) {
                    Colour c;
                    if (!sample((x + (i + 0.5) / ss) / size, (y + (j + 0.5) / ss) / size, c)) continue;
                    ++n, r += c.r, g += c.g, b += c.b;
                }
            if (n == 0) continue;
            uint8_t* p = &px[(size_t(y) * size + x) * 4];
            p[0] = uint8_t((r + n / 2) / n);
            p[1] = uint8_t((g + n / 2) / n);
            p[2] = uint8_t((b + n / 2) / n);
            p[3] = uint8_t((255 * n + ss * ss / 2) / (ss * ss));
        }
    return px;
}

}  // namespace sample_artwork
