// Small generated jobs for the index path: an artwork of flat shapes with
// black outlines on a transparent ground, its line-art layer, and the
// palette of its exact colours, run through run_index_path directly.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/settings.h"
#include "engine/palette/ink_solver.h"
#include "engine/plates/index_path.h"
#include "engine/plates/screen_renderer.h"

// Builds small synthetic artworks and runs them straight through the index path, keeping what
// comes out for checks. clip_art draws an IndexJob, IndexRun::run turns it into an IndexPathInput,
// and the plates arrive one by one through a callback, by default sink, which stores them in the
// IndexRun. Settings may be changed between construction and run, and read back afterwards. Plates
// are appended and not cleared, so take a fresh IndexRun for each run whose plates or hash you
// compare.
struct IndexJob {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba, line_art;
    std::vector<uint8_t> background, bright_cut, gap_fill;  // empty: none
    std::vector<Rgb> palette;                               // 0 the shirt
    // Palette indices of the inks, in plate order; clip_art's {1, 2, 3, 4} skips the shirt at 0.
    std::vector<int32_t> ink_list;
};

struct IndexRun {
    EngineSettings* settings;
    uint8_t line_art_taken = 0;  // set by the run when an ink plate took the line art
    // The k given with each plate, parallel to plates and colours.
    std::vector<int32_t> plate_index;
    std::vector<std::vector<uint8_t>> plates;  // alpha per film pixel
    std::vector<Rgb> colours;                  // RGB where set
    int32_t W2 = 0, H2 = 0;
    bool ok = false;
    // Another callback for the plates (null: sink, into the fields above).
    PlateCallback callback = nullptr;
    // Passed on only when callback is set; otherwise sink receives this object instead.
    void* user = nullptr;

    IndexRun() {
        settings = init_engine_settings(static_cast<EngineSettings*>(std::calloc(1, sizeof(EngineSettings))));
        settings->run.line = 1;
        settings->run.lpi = 45;
        settings->run.angle = 22.5;
    }
    ~IndexRun() { free_engine_settings(settings); }

    // Static so that it fits the plain callback type; user carries the IndexRun. It reduces each
    // RGBA raster to its alpha and one colour.
    static void sink(void* user, int32_t k, const uint8_t* rgba, int32_t W, int32_t H) {
        auto* r = static_cast<IndexRun*>(user);
        r->plate_index.push_back(k);
        std::vector<uint8_t> a(size_t(W) * H);
        Rgb c{0, 0, 0};
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = rgba[4 * i + 3];
            // The last inked pixel decides the colour, and a plate with no ink keeps 0, 0, 0.
            if (a[i]) c = Rgb{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]};
        }
        r->plates.push_back(std::move(a));
        r->colours.push_back(c);
    }

    // dpi: the artwork's image DPI; F the film factor.
    void run(const IndexJob& job, double dpi, int32_t F) {
        line_art_taken = 0;
        std::vector<int32_t> ident(job.palette.size());
        for (size_t i = 0; i < ident.size(); ++i) ident[i] = int32_t(i);
        std::vector<double> lin;
        for (const Rgb& c : job.palette)
            for (int v : {c.r, c.g, c.b}) lin.push_back(srgb_to_linear255(v));
        lin_ = lin;
        ident_ = ident;
        IndexPathInput in{};
        PixelCoverageInput& c = in.coverage;
        c.settings = settings;
        c.rgba = job.rgba.data();
        c.w = job.w, c.h = job.h;
        c.image_dpi = dpi;
        c.line_art = job.line_art.data();
        c.background = job.background.empty() ? nullptr : job.background.data();
        c.bright_cut = job.bright_cut.empty() ? nullptr : job.bright_cut.data();
        c.area_mask_cell = nullptr;
        c.cell = dpi / settings->run.lpi;
        c.palette = job.palette.data();
        c.ink_list = job.ink_list.data();
        c.n = int32_t(job.ink_list.size());
        c.entry_count = int32_t(job.palette.size());
        c.entry_map = ident_.data();
        c.classifier_entries = ident_.data();
        c.classifier_count = int32_t(job.palette.size());
        init_solver_params(&c.solver_params, settings);
        c.neutral = NeutralMixContext{
            uint8_t(srgb_to_lab(job.palette[0].r, job.palette[0].g, job.palette[0].b).L < 50), c.n,
            c.ink_list, lin_.data()};
        in.line_art_taken = &line_art_taken;
        in.F = F;
        in.W2 = F * job.w;
        in.H2 = F * job.h;
        make_screen_geometry(c.cell, settings->run.angle, job.w, job.h, &in.geometry);
        in.gap_fill = job.gap_fill.empty() ? nullptr : job.gap_fill.data();
        in.callback = callback ? callback : sink;
        in.user = callback ? user : this;
        W2 = in.W2, H2 = in.H2;
        ok = run_index_path(in);
    }

    // Folds in each plate's index, lowest byte first, then its alpha bytes, so plate order counts.
    // Colours and film size are left out.
    uint64_t hash() const {
        uint64_t h = 1469598103934665603ull;
        auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
        for (size_t k = 0; k < plates.size(); ++k) {
            for (int s = 0; s < 4; ++s) mix(uint8_t(plate_index[k] >> (8 * s)));
            for (uint8_t v : plates[k]) mix(v);
        }
        return h;
    }

  private:
    std::vector<double> lin_;
    std::vector<int32_t> ident_;
};

// Clip art: on a transparent ground, a red disc and a blue square, each with
// a black outline `stroke` pixels wide, a yellow band and a solid black
// block (a fill, not line art). Line art: the outline pixels (alpha 255,
// black).
inline IndexJob clip_art(int32_t w, int32_t h, Rgb shirt, int32_t stroke = 3) {
    IndexJob j;
    j.w = w, j.h = h;
    j.rgba.assign(size_t(w) * h * 4, 0);
    j.line_art.assign(size_t(w) * h * 4, 0);
    const Rgb red{210, 30, 40}, blue{30, 60, 190}, black{15, 15, 15}, yellow{245, 200, 30};
    // Writes an opaque pixel and, for outlines, marks line_art too. A fill never clears an earlier
    // line-art mark.
    auto put = [&](int x, int y, Rgb c, bool line) {
        uint8_t* p = &j.rgba[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b), p[3] = 255;
        if (line) {
            uint8_t* l = &j.line_art[(size_t(y) * w + x) * 4];
            l[0] = l[1] = l[2] = 15, l[3] = 255;
        }
    };
    const double cx = w * 0.32, cy = h * 0.4, R = std::min(w, h) * 0.26;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Measured from pixel centres. At 120 x 120 with stroke 3, R is 31.2, so pixels beyond
            // 28.2 are outline and the rest red.
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            if (d <= R) put(x, y, d > R - stroke ? black : red, d > R - stroke);
            // Truncated, half-open bounds: at 120 x 120 the square covers x 69 to 109 and y 24 to
            // 73.
            const int x0 = int(w * 0.58), x1 = int(w * 0.92), y0 = int(h * 0.2), y1 = int(h * 0.62);
            if (x >= x0 && x < x1 && y >= y0 && y < y1) {
                const bool edge = x < x0 + stroke || x >= x1 - stroke || y < y0 + stroke || y >= y1 - stroke;
                put(x, y, edge ? black : blue, edge);
            }
            const bool band = y >= int(h * 0.72) && y < int(h * 0.9);
            if (band && x >= int(w * 0.1) && x < int(w * 0.7)) put(x, y, yellow, false);
            if (band && x >= int(w * 0.75) && x < int(w * 0.9)) put(x, y, black, false);
        }
    // The shirt is only a palette entry and is never drawn. Black comes last, so its plate is the
    // fourth, which the tests index as 3.
    j.palette = {shirt, red, blue, yellow, black};
    j.ink_list = {1, 2, 3, 4};
    return j;
}
