/*
 * Builds a separation by testing film pixels against a shape chosen by number, so the expected
 * coverage of a pixel follows from its position alone. For each ink, test_separation has
 * shape_plate paint the coverage and ink_name write the label, then appends the plate to the
 * result. The lists are appended to, so they must arrive empty for the shirt to become palette
 * entry 0.
 */
#include "tests/harness/test_engine.h"

#include <cstdio>

#include "engine/core/spot_inks.h"

namespace {

struct TestInk {
    Rgb colour;
    int32_t k;
};

constexpr TestInk kInks[] = {{{220, 40, 40}, 1}, {{40, 160, 60}, 2}, {{30, 60, 200}, 3}};
// Counted in film pixels and inclusive: a 4096 x 4096 job doubles to exactly this size and keeps
// factor 2, while one more column gives factor 1.
constexpr int64_t kMaxDoubledFilm = 64LL << 20;

void ink_name(char* out, size_t capacity, int32_t k, Rgb c) {
    char spot[40];
    nearest_spot_ink(c, spot, sizeof spot);
    std::snprintf(out, capacity, "Ink %d #%02X%02X%02X ~%s", k, c.r, c.g, c.b, spot);
}

Plate shape_plate(int32_t k, Rgb c, int32_t w2, int32_t h2, int32_t shape) {
    Plate p{};
    p.k = k;
    p.r = c.r, p.g = c.g, p.b = c.b;
    p.coverage = byte_array_zeroed(w2 * h2);
    int32_t m = w2 < h2 ? w2 : h2;
    int64_t radius = m / 4;
    int32_t frame = m / 16 > 1 ? m / 16 : 1;
    for (int32_t y = 0; y < h2; ++y) {
        for (int32_t x = 0; x < w2; ++x) {
            bool in = false;
            if (shape == 0) in = x < w2 / 2;
            if (shape == 1) in = y < h2 / 2;
            if (shape == 2) {
                // Offsets run from the film's centre to the pixel's centre in half-pixel units,
                // which keeps them whole: with w2 = 8, columns 3 and 4 give -1 and 1. The radius
                // is therefore squared with a factor of 4.
                int64_t dx = 2 * int64_t(x) + 1 - w2, dy = 2 * int64_t(y) + 1 - h2;
                in = dx * dx + dy * dy <= 4 * radius * radius;
            }
            if (shape == 3) in = x < frame || y < frame || x >= w2 - frame || y >= h2 - frame;
            if (in) p.coverage.data[int64_t(y) * w2 + x] = 255;
        }
    }
    return p;
}

}  // namespace

void test_separation(const EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                     SeparationResult* result, ProgressFn progress, void* user) {
    if (!settings || !result) return;
    const RunSettings& run = settings->run;
    if (run.raster || width < 1 || height < 1) {
        run_separation(settings, rgba, width, height, result, progress, user);
        return;
    }
    if (progress) progress(user, 0.5, "test plates");
    int32_t f = int64_t(width) * height * 4 <= kMaxDoubledFilm ? 2 : 1;
    int32_t w2 = width * f, h2 = height * f;
    Rgb shirt = run.bg == 1 ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
    grow_push(result->analysis.palette, shirt);
    for (int32_t i = 0; i < 3; ++i) {
        Plate p = shape_plate(kInks[i].k, kInks[i].colour, w2, h2, i);
        ink_name(p.name, sizeof p.name, kInks[i].k, kInks[i].colour);
        grow_push(result->analysis.palette, kInks[i].colour);
        plate_list_push(result->plates, p);
    }
    if (run.line) {
        Plate p = shape_plate(kPlateLineArt, Rgb{0, 0, 0}, w2, h2, 3);
        std::snprintf(p.name, sizeof p.name, "Ink Black Lineart");
        plate_list_push(result->plates, p);
    }
    // Without a positive width in the run, 30 cm is assumed: 1200 job pixels are then 101.6 dpi,
    // and 203.2 dpi on a doubled film.
    double cm = run.cm > 0 ? run.cm : 30;
    result->film_width = w2;
    result->film_height = h2;
    result->scale = f;
    result->image_dpi = width / (cm / 2.54);
    result->film_dpi = result->image_dpi * f;
    result->analysis.stats.classified.mean = 1.25;
    result->ok = 1;
    if (progress) progress(user, 1.0, "done");
}
