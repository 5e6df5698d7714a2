// The separation pipeline: refusals and their order, film factor and
// warnings, the plates an ordinary run hands over, and the bad inputs that
// must never end in success without plates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/run_record.h"
#include "engine/plates/plate_builder.h"
#include "engine/plates/plate_sink.h"
#include "engine/plates/run_rules.h"
#include "engine/plates/separation_pipeline.h"
#include "tests/engine/plates/plate_test_support.h"
#include "tests/engine/plates/raster_test_support.h"
#include "tests/sanitizers.h"

namespace {

// An ordinary run (not raster mode) with the host's start values.
struct SeparationRun : RasterRun {
    SeparationRun() { settings->run.raster = 0; }
};

std::vector<std::string> stages(const ProgressLog& log) {
    std::vector<std::string> s;
    for (const auto& r : log.reports) s.push_back(r.second);
    return s;
}

TEST(SeparationPipeline, RefusalsComeFirstAndInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    std::vector<uint8_t> art = flat_image(40, 30, 200, 30, 40, 255);
    std::vector<uint8_t> empty = flat_image(40, 30, 200, 30, 40, 0);
    struct Row {
        double cm, lpi, angle;
        bool empty_art;
        const char* error;
        size_t reports;  // progress reports before the refusal
    } rows[] = {
        {0, 45, 22.5, false, "Print width must be greater than 0.", 0},
        {-3, 45, 22.5, true, "Print width must be greater than 0.", 0},  // before the empty test
        {nan, 0, 30, false, "Print width must be greater than 0.", 0},
        {inf, 45, 22.5, false, "Print width must be greater than 0.", 0},
        {5e-320, 45, 22.5, false, "Print width must be greater than 0.", 0},  // no finite resolution
        {30, 45, 22.5, true, "The source layer is empty or hidden.", 1},      // after "upscaling image"
        {0.2, 45, 30, false, "Screen angle must be 22.5 or 45.", 0},
        {0.2, 0, 45, false, "LPI must be greater than 0.", 0},
        {0.2, nan, 45, false, "LPI must be greater than 0.", 0},
        {0.2, 1e6, 45, false,
         "LPI is too high for this print size: a halftone cell would be smaller than a film pixel.", 0},
        {0.2, inf, 45, false,
         "LPI is too high for this print size: a halftone cell would be smaller than a film pixel.", 0},
        {1e300, 45, 45, false,  // film DPI about 0, after "upscaling image"
         "LPI is too high for this print size: a halftone cell would be smaller than a film pixel.", 1},
        {2.54 * 40 / 152, 999, 22.5, false,  // 152 DPI, enlarged twice
         "LPI is too high for this print size: a halftone cell would be smaller than a film pixel.", 1},
        {1e-300, 45, 22.5, false,
         "Print width is too small for this LPI: the film would hold less than one halftone cell.", 0},
        {0.2, 1e-300, 22.5, false,
         "Print width is too small for this LPI: the film would hold less than one halftone cell.", 0},
        {0.05, 1000, 22.5, false, "Print width is too small: the print would be less than a millimetre long.",
         0},
    };
    for (const Row& row : rows) {
        SeparationRun run;
        run.settings->run.cm = row.cm, run.settings->run.lpi = row.lpi, run.settings->run.angle = row.angle;
        SeparationResult& r = run.run(row.empty_art ? empty : art, 40, 30);
        EXPECT_EQ(r.ok, 0);
        EXPECT_STREQ(r.error, row.error) << "cm " << row.cm << " lpi " << row.lpi;
        EXPECT_EQ(run.progress.reports.size(), row.reports) << row.error;
        EXPECT_EQ(r.plates.len, 0);
    }
    SeparationRun run;
    EXPECT_STREQ(run.run(nullptr, 0, 0).error, "The source layer is empty or hidden.");
}

TEST(SeparationPipeline, FilmTooLargeIsRefusedBeforeTheWork) {
    // A film factor of 64 on a 400 x 400 artwork asks for 25600 x 25600 film pixels.
    SeparationRun run;
    run.settings->max_film_factor = 64;
    run.settings->target_film_dpi = 1e6;
    run.settings->run.cm = 2;
    std::vector<uint8_t> art = flat_image(400, 400, 200, 30, 40, 255);
    SeparationResult& r = run.run(art, 400, 400);
    EXPECT_EQ(r.ok, 0);
    EXPECT_STREQ(r.error,
                 "The film of 25600 x 25600 pixels is too large (at most 400000000 pixels): use a smaller "
                 "print width.");
    EXPECT_EQ(stages(run.progress), std::vector<std::string>{});
}

// The rules both modes take from run_rules.h, at their edges.
TEST(RunRules, UpscaleFactorAndTheTransparentSurround) {
    struct {
        uint8_t on;
        double dpi;
        int32_t f;
    } upscale[] = {{1, 300, 1}, {1, 290, 1},  {1, 289.9, 2}, {1, 150, 2}, {1, 149.9, 3},
                   {1, 100, 3}, {1, 99.9, 4}, {1, 10, 4},    {0, 10, 1}};
    for (const auto& c : upscale) EXPECT_EQ(upscale_factor(c.on, c.dpi), c.f) << c.dpi << " on " << int(c.on);

    // 211-pixel sampling: 3 transparent samples in 100 is the surround.
    std::vector<uint8_t> art = flat_image(211, 100, 200, 200, 200, 255);
    for (int32_t s = 0; s < 3; ++s) art[size_t(s) * 211 * 4 + 3] = kAlphaTransparent - 1;
    const double share = transparent_share(art.data(), 211 * 100);
    EXPECT_DOUBLE_EQ(share, 0.03);
    EXPECT_EQ(shirt_choice_for(2, share), 1);          // automatic shirt: black
    EXPECT_EQ(shirt_choice_for(0, share), 0);          // a fixed shirt stays
    EXPECT_EQ(shirt_choice_for(2, share - 0.001), 2);  // below the share: still automatic
    art[3] = kAlphaTransparent;                        // the transparent limit is exclusive
    EXPECT_DOUBLE_EQ(transparent_share(art.data(), 211 * 100), 0.02);
}

TEST(SeparationPipeline, FilmFactor) {
    TestSettings s;
    struct Row {
        double dpi, dpi0;
        int32_t f, F;
    } rows[] = {
        {300, 300, 1, 2},  // m = max(2, 1.05): F = ceil(1.96)
        {100, 100, 1, 3},  // m = 6, capped at 3
        {300, 100, 3, 2},  // enlarged 3x: g = max(3 div 3, ceil(1.05 - 0.04)) = 2
        {600, 600, 1, 1},  // m = 1: no film factor
        {200, 50, 4, 2},   // F at 200 DPI is 3; g = max(3 div 4, ceil(1.575 - 0.04)) = 2
    };
    for (const Row& r : rows) EXPECT_EQ(film_factor(s.s, r.dpi, r.dpi0, r.f), r.F) << r.dpi << " " << r.f;
    s->run.hires = 0;
    EXPECT_EQ(film_factor(s.s, 100, 100, 1), 1);
}

TEST(SeparationPipeline, WarningsInTheirOrder) {
    std::vector<uint8_t> art = clip_art(60, 60);
    SeparationRun run;
    run.settings->run.line = 0, run.settings->run.inks = 3, run.settings->run.eff = 1;
    run.settings->run.lpi = 50;                  // above 49.395 for mesh 77
    SeparationResult& r = run.run(art, 60, 60);  // 30 cm: 5.1 DPI, enlarged 4x to 20.3 DPI
    ASSERT_EQ(r.ok, 1) << r.error;
    ASSERT_EQ(r.warning_count, 4);
    EXPECT_STREQ(r.warning_list.data[0],
                 "LPI is high for 77 mesh: small dots will not hold. Use up to 48 LPI or a finer mesh.");
    EXPECT_STREQ(r.warning_list.data[1],
                 "Resolution is too low for this LPI: halftone dots will be rough. Enlarge "
                 "the document or lower the LPI.");
    EXPECT_STREQ(r.warning_list.data[2],
                 "Effective resolution is below 200 DPI at this print size. Upscale the "
                 "image first or reduce the print width.");
    EXPECT_STREQ(r.warning_list.data[3], "Low-resolution image enlarged 4x to print at 300 DPI.");
    EXPECT_EQ(r.scale, 4 * (r.film_width / 240));
    run.settings->run.lpi = 49;
    run.settings->run.cm = 2.54 * 60 / 300;  // 300 DPI: no enlargement, no warning
    SeparationResult& q = run.run(art, 60, 60);
    ASSERT_EQ(q.ok, 1) << q.error;
    EXPECT_EQ(q.warning_count, 0);
    EXPECT_EQ(q.scale, 2);
}

TEST(SeparationPipeline, PixelArtIsSmoothedAndWarned) {
    // Blocks of clear colour steps, s pixels wide (nearest-neighbour enlargement by s).
    auto blocks = [](int32_t w, int32_t h, int32_t s) {
        std::vector<uint8_t> art(size_t(w) * h * 4);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint8_t* p = &art[(size_t(y) * w + x) * 4];
                const int32_t bx = x / s, by = y / s;
                p[0] = uint8_t((bx * 97 + by * 31) % 2 ? 230 : 30), p[1] = uint8_t((bx + by) % 3 * 100);
                p[2] = 60, p[3] = 255;
            }
        return art;
    };
    const int32_t w = 128, h = 128;
    std::vector<uint8_t> art = blocks(w, h, 4);
    EXPECT_GE(pixel_block_size(art.data(), w, h), 3);
    const std::vector<uint8_t> one = blocks(256, 256, 1);
    EXPECT_EQ(pixel_block_size(one.data(), 256, 256), 0);
    SeparationRun run;
    run.settings->run.line = 0, run.settings->run.cm = 1, run.settings->run.inks = 3,
    run.settings->run.eff = 1;
    SeparationResult& r = run.run(art, w, h);
    ASSERT_EQ(r.ok, 1) << r.error;
    ASSERT_GE(r.warning_count, 1);
    EXPECT_STREQ(r.warning_list.data[0], "Pixelated (blocky) image detected: smoothed before separating.");
}

// Smoothed pixel art prints in its own colours: the blends that the
// smoothing makes along every block edge become no inks of their own.
TEST(SeparationPipeline, SmoothedPixelArtKeepsItsOwnColoursAsInks) {
    SKIP_UNDER_TSAN();
    struct Row {
        const char* name;
        int32_t size, block;
        std::vector<Rgb> colours;  // of the blocks, in turn
        Rgb ground;                // between the blocks, and the shirt
        uint8_t ground_alpha;
        double cm;  // print width; 0 for the host's start value
        uint8_t line;
    } rows[] = {
        // clang-format off
        {"red, green, blue on transparency", 300, 8, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {0, 0, 0}, 0, 0, 1},
        {"red, blue, yellow on white, no line art", 240, 6, {{220, 30, 30}, {30, 60, 200}, {250, 200, 20}},
         {255, 255, 255}, 255, 2.54 * 240 / 300, 0},
        {"orange, teal, purple on black", 200, 5, {{245, 140, 20}, {0, 128, 128}, {140, 40, 170}}, {0, 0, 0}, 255,
         2.54 * 200 / 300, 1},
        // clang-format on
    };
    for (const Row& row : rows) {
        // Blocks of the three colours and the ground in a diagonal pattern,
        // so that every block meets blocks of other colours.
        std::vector<uint8_t> art(size_t(row.size) * row.size * 4);
        for (int32_t y = 0; y < row.size; ++y)
            for (int32_t x = 0; x < row.size; ++x) {
                uint8_t* p = &art[(size_t(y) * row.size + x) * 4];
                const size_t c = size_t(x / row.block * 7 + y / row.block * 3) % 4;
                const Rgb col = c < 3 ? row.colours[c] : row.ground;
                p[0] = uint8_t(col.r), p[1] = uint8_t(col.g), p[2] = uint8_t(col.b);
                p[3] = c < 3 ? 255 : row.ground_alpha;
            }
        ASSERT_GE(pixel_block_size(art.data(), row.size, row.size), 3) << row.name;
        SeparationRun run;
        run.settings->run.line = row.line;
        if (row.cm > 0) run.settings->run.cm = row.cm;
        if (row.ground_alpha) run.settings->run.bg = row.ground.r > 128 ? 0 : 1;
        SeparationResult& r = run.run(art, row.size, row.size);
        ASSERT_EQ(r.ok, 1) << row.name << ": " << r.error;
        ASSERT_GE(r.warning_count, 1) << row.name;
        EXPECT_STREQ(r.warning_list.data[0],
                     "Pixelated (blocky) image detected: smoothed before separating.");
        std::vector<Rgb> inks;
        std::string names;
        for (int32_t i = 0; i < r.plates.len; ++i)
            if (r.plates.data[i].k >= 0) {
                const Plate& p = r.plates.data[i];
                inks.push_back(Rgb{p.r, p.g, p.b});
                names += std::string(" ") + p.name;
            }
        EXPECT_EQ(inks.size(), row.colours.size()) << row.name << ":" << names;
        for (const Rgb& c : row.colours) {
            double best = 1e9;
            for (const Rgb& k : inks)
                best = std::min(best, delta_e76(make_color_record(c), make_color_record(k)));
            EXPECT_LT(best, 1.0) << row.name << ": no ink for " << c.r << "," << c.g << "," << c.b;
        }
    }
}

// Every ink plate binary and film-sized, in the ink list's order (the inks
// that print nothing left out), named by the naming rule; the line-art
// plate last when line art is on.
TEST(SeparationPipeline, OrdinaryRunHandsOverNamedBinaryPlates) {
    std::vector<uint8_t> art = clip_art(96, 72);
    for (uint8_t line : {0, 1}) {
        SeparationRun run;
        run.settings->run.line = line, run.settings->run.cm = 0.8, run.settings->run.inks = 4;
        run.settings->run.eff = 1;
        SeparationResult& r = run.run(art, 96, 72);
        ASSERT_EQ(r.ok, 1) << r.error;
        const std::vector<std::string> want = {"detecting line art", "cleaning image", "analyzing palette",
                                               "rendering screens", "done"};
        EXPECT_EQ(stages(run.progress), want);
        const PaletteAnalysis& a = r.analysis;
        const int32_t F = r.scale;
        EXPECT_EQ(r.film_width, 96 * F);
        EXPECT_EQ(r.film_height, 72 * F);
        // This art's outline goes to its dark ink: the line-art plate, which
        // prints nothing, is left out like every such plate.
        ASSERT_GE(r.plates.len, 1);
        const bool line_plate = r.plates.data[r.plates.len - 1].k == kPlateLineArt;
        EXPECT_TRUE(line || !line_plate);
        const int32_t inks = r.plates.len - line_plate;
        ASSERT_GE(inks, 1);
        ASSERT_LE(inks, a.ink_list.len);
        const int64_t least = least_screen_pixels(r.film_dpi, run.settings->run.lpi);
        for (int32_t i = 0, at = 0; i < inks; ++i, ++at) {
            const Plate& p = r.plates.data[i];
            while (at < a.ink_list.len && a.ink_list.data[at] != p.k) ++at;
            EXPECT_LT(at, a.ink_list.len)
                << "plate " << i << " (k " << p.k << ") out of the ink list's order";
            EXPECT_EQ(p.r, a.palette.data[p.k].r);
            ASSERT_EQ(p.coverage.len, r.film_width * r.film_height);
            int64_t inked = 0;
            for (int32_t j = 0; j < p.coverage.len; ++j) {
                ASSERT_TRUE(p.coverage.data[j] == 0 || p.coverage.data[j] == 255);
                inked += p.coverage.data[j] != 0;
            }
            EXPECT_GE(inked, least) << p.name;
            EXPECT_EQ(std::string(p.name).rfind("Ink ", 0), 0u);
        }
        if (line_plate) {
            const Plate& l = r.plates.data[r.plates.len - 1];
            EXPECT_STREQ(l.name, "Ink Black Lineart");
            EXPECT_EQ(l.coverage.len, r.film_width * r.film_height);
        }
    }
}

// Two flat discs made empty plates (inks and a line-art plate without an
// inked film pixel) on either shirt: every plate handed over now prints at
// least one halftone cell, and the inks that do print are all there.
TEST(SeparationPipeline, PlatesBelowOneHalftoneCellAreLeftOut) {
    const int32_t w = 150, h = 100;
    for (uint8_t bg : {0, 1}) {
        SCOPED_TRACE(bg ? "black shirt" : "white shirt");
        std::vector<uint8_t> art = two_discs(w, h, bg ? 0 : 255);
        SeparationRun run;
        run.settings->run.bg = bg, run.settings->run.cm = 5;
        SeparationResult& r = run.run(art, w, h);
        ASSERT_EQ(r.ok, 1) << r.error;
        const int64_t least = least_screen_pixels(r.film_dpi, run.settings->run.lpi);
        EXPECT_GT(least, 1);
        bool red = false, blue = false;
        for (int32_t i = 0; i < r.plates.len; ++i) {
            const Plate& p = r.plates.data[i];
            int64_t inked = 0;
            for (int32_t j = 0; j < p.coverage.len; ++j) inked += p.coverage.data[j] >= 128;
            EXPECT_GE(inked, least) << p.name;
            red = red || (p.r == 220 && p.g == 30 && p.b == 40);
            blue = blue || (p.r == 20 && p.g == 60 && p.b == 200);
        }
        EXPECT_TRUE(red && blue) << r.plates.len << " plates";
    }
}

// A run that leaves no plate fails and says why; it reports nothing after
// the plates. Raster mode's one layer is no ink plate and is never left out.
TEST(SeparationPipeline, NothingToPrintIsAnError) {
    const char* shirt = "Nothing to print: every colour of the artwork is the shirt colour.";
    const char* cell = "Nothing to print: each colour of the artwork covers less than one halftone cell.";
    const Rgb black{0, 0, 0}, red{220, 30, 40};
    struct Row {
        const char* what;
        int32_t side;
        Rgb colour;
        uint8_t ground_alpha, bg, line, raster;
        double lpi;
        const char* error;  // null: a run with plates
    } rows[] = {
        {"black art, black shirt, line art off", 60, black, 0, 1, 0, 0, 45, shirt},
        {"black art, automatic shirt (black: clear ground)", 60, black, 0, 2, 0, 0, 45, shirt},
        {"black art, white shirt", 60, black, 0, 0, 0, 0, 45, nullptr},
        {"black art, black shirt, raster mode", 60, black, 0, 1, 0, 1, 45, nullptr},
        // 300 DPI art at film factor 2: a cell at 20 LPI is 30 x 30 film pixels.
        {"a red square of 28 x 28 film pixels at 20 LPI", 14, red, 255, 0, 0, 0, 20, cell},
        {"a red square of 40 x 40 film pixels at 20 LPI", 20, red, 255, 0, 0, 0, 20, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int32_t n = 200;
        std::vector<uint8_t> art = square_on(n, n, row.side, row.colour, row.ground_alpha);
        SeparationRun run;
        RunSettings& s = run.settings->run;
        s.cm = 2.54 * n / 300, s.bg = row.bg, s.line = row.line, s.raster = row.raster, s.lpi = row.lpi;
        SeparationResult& r = run.run(art, n, n);
        if (!row.error) {
            EXPECT_EQ(r.ok, 1) << r.error;
            EXPECT_GE(r.plates.len, 1);
            continue;
        }
        EXPECT_EQ(r.ok, 0);
        EXPECT_STREQ(r.error, row.error);
        EXPECT_EQ(r.plates.len, 0);
        ASSERT_FALSE(run.progress.reports.empty());
        EXPECT_EQ(run.progress.reports.back().second, "rendering screens");
    }
}

// A palette entry whose plate slot is not on the ink list (its coverage
// fell below the cut) is solved with the inks that print: a navy patch in a
// black-ink job prints on the black plate instead of leaving bare shirt.
TEST(PlateBuilder, EntriesWithoutPlatePrintOnTheInksThatDo) {
    TestSettings s;
    const int32_t w = 60, h = 40;
    std::vector<uint8_t> art = flat_image(w, h, 255, 255, 255, 255);
    for (int32_t y = 10; y < 30; ++y)
        for (int32_t x = 10; x < 30; ++x) {
            uint8_t* p = &art[(size_t(y) * w + x) * 4];
            p[0] = 20, p[1] = 40, p[2] = 150;  // navy: its own entry, no plate
        }
    for (int32_t y = 10; y < 30; ++y)
        for (int32_t x = 40; x < 55; ++x) {
            uint8_t* p = &art[(size_t(y) * w + x) * 4];
            p[0] = p[1] = p[2] = 15;  // black
        }
    PaletteAnalysis a{};
    for (Rgb c : {Rgb{255, 255, 255}, Rgb{15, 15, 15}, Rgb{20, 40, 150}}) grow_push(a.palette, c);
    a.entry_count = 3;
    for (int32_t g = 0; g < 3; ++g) grow_push(a.entry_map, g);
    grow_push(a.ink_list, 1);
    init_solver_params(&a.solver_params, s.s);
    RunRecord rec = start_run_record(s->run, 300);
    PlateBuildInput input{};
    input.film_factor = 1;
    input.source = art.data();
    PlateCollector got;
    ASSERT_EQ(build_plates(s.s, &rec, &input, art.data(), w, h, &a, PlateCollector::take, &got),
              kPlateSetupOk);
    free_run_record(&rec);
    ASSERT_EQ(got.alpha.size(), 1u);
    int32_t inked = 0;
    for (int32_t y = 14; y < 26; ++y)
        for (int32_t x = 14; x < 26; ++x) inked += got.alpha[0][size_t(y) * w + x] != 0;
    EXPECT_GT(inked, 12 * 12 / 2) << "the navy patch prints on the black plate";
    free_palette_analysis(&a);
}

// The screen path hands its plates to the result's own sink without a
// raster: the plates (order, name, swatch, coverage) are the ones any other
// callback is given as rasters, at film factor 2 with several inks and at 1
// and 16 threads.
TEST(PlateBuilder, SinkPlatesMatchTheRastersHandedOver) {
    TestSettings s;
    const int32_t w = 70, h = 50;
    std::vector<uint8_t> art = flat_image(w, h, 255, 255, 255, 255);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &art[(size_t(y) * w + x) * 4];
            if (x < 30 && y > 8) p[0] = 200, p[1] = 30, p[2] = 40;                    // red
            if (x > 20 && y < 35) p[0] = 15, p[1] = 15, p[2] = uint8_t(15 + x % 40);  // near black
            if ((x + y) % 13 == 0) p[3] = 0;
        }
    PaletteAnalysis a{};
    for (Rgb c : {Rgb{255, 255, 255}, Rgb{200, 30, 40}, Rgb{15, 15, 30}}) grow_push(a.palette, c);
    a.entry_count = 3;
    for (int32_t g = 0; g < 3; ++g) grow_push(a.entry_map, g);
    for (int32_t k : {2, 1}) grow_push(a.ink_list, k);
    init_solver_params(&a.solver_params, s.s);
    RunRecord rec = start_run_record(s->run, 300);
    PlateBuildInput input{};
    input.film_factor = 2;
    input.source = art.data();
    at_thread_counts([&](int32_t threads) {
        PlateCollector rasters;
        ASSERT_EQ(build_plates(s.s, &rec, &input, art.data(), w, h, &a, PlateCollector::take, &rasters),
                  kPlateSetupOk);
        SeparationResult* r = make_separation_result();
        PlateSinkContext sink{.result = r, .analysis = &a};
        ASSERT_EQ(build_plates(s.s, &rec, &input, art.data(), w, h, &a, emit_plate, &sink), kPlateSetupOk);
        ASSERT_EQ(size_t(r->plates.len), rasters.k.size());
        for (int32_t i = 0; i < r->plates.len; ++i) {
            const Plate& p = r->plates.data[i];
            EXPECT_EQ(p.k, rasters.k[size_t(i)]);
            EXPECT_EQ(p.r, a.palette.data[p.k].r);
            char name[96];
            make_plate_name(&a, p.k, name);
            EXPECT_STREQ(p.name, name);
            ASSERT_EQ(size_t(p.coverage.len), rasters.alpha[size_t(i)].size());
            EXPECT_EQ(std::vector<uint8_t>(p.coverage.data, p.coverage.data + p.coverage.len),
                      rasters.alpha[size_t(i)])
                << "plate " << i << " at " << threads << " threads";
            EXPECT_NE(std::count(rasters.alpha[size_t(i)].begin(), rasters.alpha[size_t(i)].end(), 255), 0);
        }
        free_separation_result(r);
    });
    free_run_record(&rec);
    free_palette_analysis(&a);
}

TEST(PlateBuilder, StackedCoverageAndFaintCells) {
    // Inks A, B, C (palette 1, 2, 3) with weights 0.2, 0, 0.5: C 0.5, B 0, A 0.7.
    const int32_t list[3] = {1, 2, 3};
    float w1[4] = {0.3f, 0.2f, 0.0f, 0.5f}, out[3] = {-1, -1, -1};
    for (float& o : out) o = 0;
    stack_coverage(w1, 4, list, 3, out, 1);
    EXPECT_FLOAT_EQ(out[2], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[0], 0.7f);
    float w2[4] = {0, 0, 0.6f, 0.7f}, o2[3] = {0, 0, 0};
    stack_coverage(w2, 4, list, 3, o2, 1);
    EXPECT_FLOAT_EQ(o2[1], 1.0f);  // capped
    // Faint isolated cells: 0.2 goes, 0.31 stays, the outer ring is never cleared.
    const int32_t cu = 5, cv = 5;
    std::vector<float> cells(cu * cv, 0);
    cells[2 * cv + 2] = 0.2f;
    cells[0 * cv + 3] = 0.1f;
    clear_faint_cells(cells.data(), 1, cu, cv);
    EXPECT_EQ(cells[2 * cv + 2], 0);
    EXPECT_EQ(cells[0 * cv + 3], 0.1f);
    cells[2 * cv + 2] = 0.31f;
    clear_faint_cells(cells.data(), 1, cu, cv);
    EXPECT_EQ(cells[2 * cv + 2], 0.31f);
}

}  // namespace
