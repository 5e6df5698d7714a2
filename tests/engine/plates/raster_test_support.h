// Shared set-up for the plate tests: a run as the job thread makes it, and
// small generated artworks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/settings.h"
#include "engine/plates/separation.h"

struct ProgressLog {
    std::vector<std::pair<double, std::string>> reports;
};

inline void log_progress(void* user, double fraction, const char* stage) {
    static_cast<ProgressLog*>(user)->reports.emplace_back(fraction, stage);
}

// One engine run in raster mode with the host's start values; the fields are
// adjusted before run() is called.
struct RasterRun {
    EngineSettings* settings;
    SeparationResult* result = nullptr;
    ProgressLog progress;

    RasterRun() {
        settings = make_engine_settings();
        init_host_run_settings(&settings->run);
        settings->run.raster = 1;
    }
    ~RasterRun() {
        if (result) free_separation_result(result);
        free_engine_settings(settings);
    }
    RasterRun(const RasterRun&) = delete;
    RasterRun& operator=(const RasterRun&) = delete;

    SeparationResult& run(const std::vector<uint8_t>& rgba, int32_t w, int32_t h, bool with_progress = true) {
        return run(rgba.empty() ? nullptr : rgba.data(), w, h, with_progress);
    }
    SeparationResult& run(const uint8_t* rgba, int32_t w, int32_t h, bool with_progress = true) {
        if (result) free_separation_result(result);
        result = make_separation_result();
        progress.reports.clear();
        run_separation(settings, rgba, w, h, result, with_progress ? log_progress : nullptr, &progress);
        return *result;
    }
};

inline std::vector<uint8_t> flat_image(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
    return px;
}

// A disc with a soft edge and a colour ramp over a transparent surround,
// with a flat opaque square: opaque, partly covered and bare pixels, many
// colours. Seeded by its size only.
inline std::vector<uint8_t> mixed_image(int32_t w, int32_t h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    double cx = w * 0.5, cy = h * 0.5, rad = 0.45 * (w < h ? w : h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            double d = rad - std::sqrt(dx * dx + dy * dy);
            double a = d > 2 ? 1.0 : (d < -2 ? 0.0 : (d + 2) / 4);
            p[0] = uint8_t(40 + 200 * x / w);
            p[1] = uint8_t(220 - 180 * y / h);
            p[2] = uint8_t((x * 7 + y * 3) % 256);
            p[3] = uint8_t(255 * a + 0.5);
            if (x > w / 8 && x < w / 3 && y > h / 8 && y < h / 3)
                p[0] = 20, p[1] = 60, p[2] = 200, p[3] = 255;
        }
    return px;
}

// Flat clip art without line art: on an opaque white ground (or a clear
// one), a red and a blue disc that overlap, with no outline.
inline std::vector<uint8_t> two_discs(int32_t w, int32_t h, uint8_t ground_alpha) {
    std::vector<uint8_t> art = flat_image(w, h, 255, 255, 255, ground_alpha);
    const double rad = w * 0.25, rad2 = rad * rad;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &art[(size_t(y) * w + x) * 4];
            const double dy = y - h * 0.5, a = x - w * 0.38, b = x - w * 0.62;
            if (a * a + dy * dy < rad2) p[0] = 220, p[1] = 30, p[2] = 40, p[3] = 255;
            if (b * b + dy * dy < rad2) p[0] = 20, p[1] = 60, p[2] = 200, p[3] = 255;
        }
    return art;
}

// A flat square of `side` pixels in colour c, centred on an opaque white
// ground (c black on a clear ground: black line art alone).
inline std::vector<uint8_t> square_on(int32_t w, int32_t h, int32_t side, Rgb c, uint8_t ground_alpha) {
    std::vector<uint8_t> art = flat_image(w, h, 255, 255, 255, ground_alpha);
    for (int32_t y = (h - side) / 2; y < (h + side) / 2; ++y)
        for (int32_t x = (w - side) / 2; x < (w + side) / 2; ++x) {
            uint8_t* p = &art[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b), p[3] = 255;
        }
    return art;
}
