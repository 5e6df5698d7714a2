// The result record: warnings, the error text, the plate list and the
// dispatch of run_separation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "tests/engine/plates/plate_test_support.h"
#include "tests/engine/plates/raster_test_support.h"

namespace {

// The caller owns the returned record and must hand it to free_separation_result, as the tests
// below do once for each record they make.
SeparationResult* new_result() { return make_separation_result(); }

TEST(SeparationResult, SeedIsTheJobRunnersStartState) {
    SeparationResult* r = new_result();
    EXPECT_EQ(r->scale, 1);
    const SolverParams& s = r->analysis.solver_params;
    EXPECT_EQ(s.min_weight, 0.04);
    EXPECT_EQ(s.ridge, 0.08);
    EXPECT_EQ(s.taps, 9);
    EXPECT_EQ(s.distance_weight, 0.001);
    EXPECT_EQ(s.max_iterations, 60);
    EXPECT_EQ(s.tolerance, 0.001);
    EXPECT_EQ(r->analysis.light_shirt, 1);
    EXPECT_EQ(r->ok, 0);
    free_separation_result(r);
}

TEST(SeparationResult, WarningsKeepTheFirstFourCutTo255) {
    SeparationResult* r = new_result();
    std::string long_text(300, 'x');
    add_warning(r, "one");
    add_warning(r, long_text.c_str());
    add_warning(r, nullptr);  // an empty warning still takes a slot
    add_warning(r, "four");
    add_warning(r, "five");
    // Five warnings were offered but the fifth is dropped, and warning_count and the list length
    // both stop at 4.
    ASSERT_EQ(r->warning_count, 4);
    ASSERT_EQ(r->warning_list.len, 4);
    EXPECT_STREQ(r->warning_list.data[0], "one");
    EXPECT_EQ(std::string(r->warning_list.data[1]), std::string(255, 'x'));
    EXPECT_STREQ(r->warning_list.data[2], "");
    EXPECT_STREQ(r->warning_list.data[3], "four");
    // This compares addresses, not text: list entry i points at the record's own warning_text slot
    // i, not at the string the caller passed in.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->warning_list.data[i], r->warning_text[i]);
    free_separation_result(r);
}

TEST(SeparationResult, ErrorTextIsCutAt199) {
    SeparationResult* r = new_result();
    std::string long_text(250, 'e');
    set_error(r, long_text.c_str());
    EXPECT_EQ(std::strlen(r->error), 199u);
    set_error(r, "more");  // already full: nothing is added
    EXPECT_EQ(std::strlen(r->error), 199u);
    free_separation_result(r);

    r = new_result();
    set_error(r, "abc");
    // set_error appends to text already there instead of replacing it. After "abc" there is room
    // for 196 of the 300 z characters, since 3 + 196 = 199.
    set_error(r, std::string(300, 'z').c_str());
    EXPECT_EQ(std::strlen(r->error), 199u);
    EXPECT_EQ(std::string(r->error, 3), "abc");
    free_separation_result(r);
}

TEST(SeparationResult, OneFilmBoundForEveryRun) {
    struct {
        int64_t w, h;
        bool fits;
    } cases[] = {{20000, 20000, true},  {20000, 20001, false}, {400000000, 1, true},
                 {400000001, 1, false}, {1, 400000001, false}, {INT64_MAX, INT64_MAX, false},
                 {0, 5, false},         {5, -1, false}};
    EXPECT_EQ(kMaxFilmPixels, 400000000);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        // Each case gets its own zeroed record, so the error text of a refused size cannot show up
        // in a later case that expects an empty one.
        SeparationResult r{};
        EXPECT_EQ(film_size_fits(&r, c.w, c.h), c.fits);
        if (c.fits)
            EXPECT_STREQ(r.error, "");
        else
            EXPECT_NE(std::string(r.error).find("too large (at most 400000000 pixels)"), std::string::npos)
                << r.error;
    }
}

TEST(PlateList, PushMovesTheArraysAndGrowthKeepsThem) {
    PlateList list{};
    for (int i = 0; i < 20; ++i) {
        Plate p{};
        p.k = i + 1;
        p.coverage = byte_array_fill(16, uint8_t(i));
        p.rgb = byte_array_fill(48, uint8_t(i + 1));
        // The address is kept before the push because the push clears p. Finding the same address
        // in the list afterwards proves that the buffer was moved, not copied.
        const uint8_t* moved = p.coverage.data;
        plate_list_push(list, p);
        // The source must end up empty, so that the list is the only owner and a buffer is not
        // freed twice.
        EXPECT_EQ(p.coverage.data, nullptr);
        EXPECT_EQ(p.coverage.len, 0);
        EXPECT_EQ(p.rgb.data, nullptr);
        EXPECT_EQ(p.rgb.len, 0);
        EXPECT_EQ(list.data[i].coverage.data, moved);
    }
    EXPECT_EQ(list.len, 20);
    EXPECT_EQ(list.cap, 32);  // 8, 16, 32
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(list.data[i].k, i + 1);
        EXPECT_EQ(list.data[i].coverage.data[15], i);
        EXPECT_EQ(list.data[i].rgb.data[47], i + 1);
    }
    // Asking for 33 entries when 32 are allocated doubles the capacity to 64 instead of growing to
    // exactly 33.
    plate_list_reserve(list, 33);
    EXPECT_EQ(list.cap, 64);
    EXPECT_EQ(list.data[19].rgb.data[0], 20);
    // The arrays inside the plates are freed one by one while the list storage still exists.
    // plate_free nulls the pointers in place, which the next line can read only because grow_free
    // comes last.
    for (int i = 0; i < list.len; ++i) plate_free(list.data[i]);
    EXPECT_EQ(list.data[0].coverage.data, nullptr);
    grow_free(list);
}

TEST(PlateSieve, OneHalftoneCellOfFilmPixels) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    struct {
        double film_dpi, lpi;
        int64_t least;
    } cases[] = {
        {600, 45, 178},   // cell 13.33: 177.8 rounded up
        {304.8, 45, 46},  // 45.88
        {600, 60, 100},   // exactly 10 x 10
        {300, 600, 1},    // a cell below one film pixel still asks for one
        {600, 0, 1},
        {0, 45, 1},
        {-300, 45, 1},
        {600, nan, 1},
        {nan, 45, 1},
        {inf, 45, 1},
        {600, 1e-9, kMaxFilmPixels + 1},  // no film holds such a cell
    };
    for (const auto& c : cases)
        EXPECT_EQ(least_screen_pixels(c.film_dpi, c.lpi), c.least)
            << c.film_dpi << " DPI at " << c.lpi << " LPI";
}

// Plates with fewer than `least` inked film pixels (coverage 128 or more,
// within the film) are left out and freed; the raster layer always stays;
// the others keep their order and names; the outcome is the same at any
// thread count, also for ink spread over the whole film.
TEST(PlateSieve, LeavesOutPlatesBelowOneCellInOrder) {
    const int32_t W = 1200, H = 1000, N = W * H;  // enough film for many parallel items
    const int64_t least = 100;
    auto plate = [&](int32_t k, const char* name, int32_t len) {
        Plate p{};
        p.k = k;
        std::snprintf(p.name, sizeof p.name, "%s", name);
        p.coverage = byte_array_zeroed(len);
        return p;
    };
    // Ink at `count` film pixels spread evenly from the first to the last.
    auto spread = [&](Plate& p, int32_t count, uint8_t value) {
        for (int32_t i = 0; i < count; ++i) p.coverage.data[int64_t(i) * (N - 1) / (count - 1)] = value;
    };
    at_thread_counts([&](int32_t threads) {
        SeparationResult* r = make_separation_result();
        r->film_width = W, r->film_height = H;
        Plate p[8] = {plate(1, "Ink 1 exactly one cell", N),
                      plate(2, "Ink 2 one pixel short", N),
                      plate(3, "Ink 3 faint everywhere", N),
                      plate(kPlateRaster, "Raster, bare", N),
                      plate(4, "Ink 4 full", N),
                      plate(kPlateLineArt, "Ink Black Lineart", N),
                      plate(5, "Ink 5 ink past the film", N + 500),
                      plate(6, "Ink 6 no bytes", 0)};
        spread(p[0], 100, 128);
        spread(p[1], 99, 255);
        std::memset(p[2].coverage.data, 127, size_t(N));
        std::memset(p[4].coverage.data, 255, size_t(N));
        std::memset(p[6].coverage.data + N, 255, 500);
        for (Plate& q : p) plate_list_push(r->plates, q);
        const PlateSieve sieve = drop_unprintable_plates(r, least);
        EXPECT_EQ(sieve.removed, 5) << threads << " threads";
        EXPECT_EQ(sieve.removed_ink, 1) << threads << " threads";
        ASSERT_EQ(r->plates.len, 3) << threads << " threads";
        EXPECT_STREQ(r->plates.data[0].name, "Ink 1 exactly one cell");
        EXPECT_STREQ(r->plates.data[1].name, "Raster, bare");
        EXPECT_STREQ(r->plates.data[2].name, "Ink 4 full");
        EXPECT_EQ(r->plates.data[2].k, 4);
        EXPECT_EQ(r->plates.data[2].coverage.data[N - 1], 255);
        // Only plates without any ink left out: removed_ink stays 0.
        Plate bare = plate(7, "Ink 7 bare", N);
        plate_list_push(r->plates, bare);
        EXPECT_EQ(drop_unprintable_plates(r, least).removed_ink, 0);
        EXPECT_EQ(r->plates.len, 3);
        free_separation_result(r);
    });
}

TEST(RunSeparation, Dispatches) {
    RasterRun run;
    std::vector<uint8_t> art = flat_image(64, 64, 0, 0, 0, 255);
    run.settings->run.raster = 0;
    run.settings->run.cm = 0;  // the pipeline refuses before any work
    SeparationResult& r = run.run(art, 64, 64);
    EXPECT_EQ(r.ok, 0);
    EXPECT_STREQ(r.error, "Print width must be greater than 0.");
    EXPECT_TRUE(run.progress.reports.empty());

    run.settings->run.raster = 1;
    run.settings->run.cm = 2.54 * 64 / 300;  // 300 DPI: a screen cell of 6.7 film pixels
    EXPECT_EQ(run.run(art, 64, 64).ok, 1);

    // Null settings or result never crash.
    SeparationResult* lone = new_result();
    run_separation(nullptr, art.data(), 64, 64, lone, nullptr, nullptr);
    EXPECT_EQ(lone->ok, 0);
    EXPECT_NE(lone->error[0], 0);
    free_separation_result(lone);
    run_separation(run.settings, art.data(), 64, 64, nullptr, nullptr, nullptr);
}

// A run only reads its settings: every byte is as the caller gave it after
// runs that work things out (an automatic shirt on a transparent surround
// turned black, the image DPI of an enlarged artwork, the automatic ink
// count's merge limits, the shirt presets, an ink taking the line art), in
// the pipeline and in raster mode, one after another on the same record.
TEST(RunSeparation, LeavesTheSettingsAsGiven) {
    RasterRun run;
    // A dark ring of line art around colour on a transparent surround, 100 px
    // at 2.54 cm: 100 DPI, enlarged.
    const int32_t w = 100, h = 100;
    std::vector<uint8_t> art = flat_image(w, h, 0, 0, 0, 0);
    for (int32_t y = 20; y < 80; ++y)
        for (int32_t x = 20; x < 80; ++x) {
            uint8_t* p = &art[(size_t(y) * w + x) * 4];
            const bool ring = x < 24 || x >= 76 || y < 24 || y >= 76;
            p[0] = ring ? 10 : (x < 50 ? 220 : 30);
            p[1] = ring ? 10 : (x < 50 ? 40 : 90);
            p[2] = ring ? 10 : (x < 50 ? 40 : 200);
            p[3] = 255;
        }
    struct Case {
        const char* name;
        uint8_t raster;
        int32_t bg, eff, line;
    } cases[] = {
        {"pipeline, automatic shirt and count", 0, 2, 2, 1},
        {"pipeline, white shirt, exact count", 0, 0, 1, 1},
        {"raster mode, automatic shirt", 1, 2, 2, 0},
    };
    for (const Case& c : cases) {
        run.settings->run.raster = c.raster;
        run.settings->run.bg = c.bg;
        run.settings->run.eff = c.eff;
        run.settings->run.line = c.line;
        run.settings->run.inks = 4;
        run.settings->run.cm = 2.54;
        const EngineSettings before = *run.settings;
        SeparationResult& r = run.run(art, w, h, false);
        EXPECT_EQ(r.ok, 1) << c.name << ": " << r.error;
        EXPECT_GT(r.scale, 1) << c.name;
        EXPECT_EQ(std::memcmp(&before, run.settings, sizeof before), 0) << c.name;
    }
}

}  // namespace
