// Shared pieces of the plate-builder tests: settings, generated plates, a
// hand-made set-up for the screen path, and a plate collector.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/plates/plate_builder.h"

// Engine defaults with the host's start values of a run.
struct TestSettings {
    EngineSettings* s;
    TestSettings() {
        s = make_engine_settings();
        init_host_run_settings(&s->run);
    }
    ~TestSettings() { free_engine_settings(s); }
    TestSettings(const TestSettings&) = delete;
    TestSettings& operator=(const TestSettings&) = delete;
    EngineSettings* operator->() { return s; }
};

// A deterministic plate of blobs: discs of radius 0..max_r at LCG positions,
// 0/255.
inline std::vector<uint8_t> blob_plate(int32_t w, int32_t h, uint32_t seed, int32_t count, int32_t max_r) {
    std::vector<uint8_t> p(size_t(w) * h, 0);
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&x]() {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    for (int32_t i = 0; i < count; ++i) {
        const int32_t cx = int32_t(next() % uint32_t(w)), cy = int32_t(next() % uint32_t(h));
        const int32_t r = int32_t(next() % uint32_t(max_r + 1));
        for (int32_t dy = -r; dy <= r; ++dy)
            for (int32_t dx = -r; dx <= r; ++dx) {
                const int32_t px = cx + dx, py = cy + dy;
                if (px < 0 || py < 0 || px >= w || py >= h || dx * dx + dy * dy > r * r) continue;
                p[size_t(py) * w + px] = 255;
            }
    }
    return p;
}

// 8-connected components of inked (>= 128) pixels; with `interior`, only
// those that do not touch the plate's border.
inline int32_t count_components(const std::vector<uint8_t>& p, int32_t w, int32_t h, bool interior = false) {
    std::vector<uint8_t> seen(p.size(), 0);
    std::vector<int32_t> stack;
    int32_t n = 0;
    for (size_t s = 0; s < p.size(); ++s) {
        if (seen[s] || p[s] < 128) continue;
        bool border = false;
        seen[s] = 1;
        stack.push_back(int32_t(s));
        while (!stack.empty()) {
            const int32_t i = stack.back();
            stack.pop_back();
            const int32_t y = i / w, x = i % w;
            border = border || x == 0 || y == 0 || x == w - 1 || y == h - 1;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t xx = x + dx, yy = y + dy;
                    if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                    const size_t j = size_t(yy) * w + xx;
                    if (seen[j] || p[j] < 128) continue;
                    seen[j] = 1;
                    stack.push_back(int32_t(j));
                }
        }
        n += !(interior && border);
    }
    return n;
}

// Clip art on white: a red disc with a dark outline, dark text-like bars,
// a yellow block, a light-blue tint band and a small navy seal (a few
// dozen pixels: an ink of tiny coverage). Edges are anti-aliased over one
// pixel.
inline std::vector<uint8_t> clip_art(int32_t w, int32_t h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    auto put = [&](int32_t x, int32_t y, int r, int g, int b, double a) {
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(p[0] * (1 - a) + r * a + 0.5);
        p[1] = uint8_t(p[1] * (1 - a) + g * a + 0.5);
        p[2] = uint8_t(p[2] * (1 - a) + b * a + 0.5);
    };
    for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = px[i + 3] = 255;
    const double cx = w * 0.3, cy = h * 0.4, rad = h * 0.25;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double d = std::sqrt((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy));
            auto cover = [](double e) { return e > 0.5 ? 1.0 : (e < -0.5 ? 0.0 : e + 0.5); };
            put(x, y, 30, 24, 40, cover(rad + 3 - d));  // outline
            put(x, y, 210, 30, 40, cover(rad - d));     // disc
            if (y > h * 0.15 && y < h * 0.6 && x > w * 0.62 && x < w * 0.9 && (y / 6) % 2 == 0)
                put(x, y, 30, 24, 40, 1.0);  // text bars
            if (y > h * 0.72 && y < h * 0.9 && x > w * 0.1 && x < w * 0.45) put(x, y, 250, 205, 30, 1.0);
            if (y > h * 0.72 && y < h * 0.9 && x > w * 0.55 && x < w * 0.9) put(x, y, 170, 200, 235, 1.0);
        }
    for (int32_t y = int32_t(h * 0.05); y < int32_t(h * 0.05) + 7; ++y)
        for (int32_t x = int32_t(w * 0.05); x < int32_t(w * 0.05) + 7; ++x) put(x, y, 20, 40, 150, 1.0);
    return px;
}

// Collects the rasters a plate builder hands over (alpha bytes only).
struct PlateCollector {
    std::vector<int32_t> k;
    std::vector<std::vector<uint8_t>> alpha;
    int32_t w = 0, h = 0;
    static void take(void* user, int32_t k, const uint8_t* rgba, int32_t width, int32_t height) {
        auto* c = static_cast<PlateCollector*>(user);
        c->k.push_back(k);
        c->w = width, c->h = height;
        std::vector<uint8_t> a(size_t(width) * height);
        for (size_t i = 0; i < a.size(); ++i) a[i] = rgba[i * 4 + 3];
        c->alpha.push_back(std::move(a));
    }
};

// Runs f at 1 and at 16 threads and restores the processor count.
template <typename F>
void at_thread_counts(F&& f) {
    for (int32_t t : {1, 16}) {
        parallel_set_thread_count(t);
        f(t);
    }
    parallel_set_thread_count(0);
}
