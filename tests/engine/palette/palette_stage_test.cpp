// The palette stage and its clustering driver on generated artworks.
#include "engine/palette/palette_stage.h"
#include "engine/core/run_record.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#include "engine/core/parallel.h"
#include "engine/palette/hue_families.h"
#include "engine/palette/palette_cluster.h"
#include "engine/palette/palette_extraction.h"
#include "tests/engine/palette/palette_fixtures.h"
#include "tests/sanitizers.h"

using namespace fixtures;

namespace {

// Settings as the job runner leaves them for a run, and the run's record as
// the pipeline starts it.
struct RunSetup {
    // Record() and the destructor both release rec, so the value-initialised empty record has to
    // be acceptable to free_run_record: the first call to record() frees it before anything has
    // been stored.
    Settings s;
    double dpi;
    RunRecord rec{};
    // The divisor is 30 cm in inches, about 11.81, so a 120 pixel wide image gets about 10.16 dpi.
    // It has to agree with run.cm below, since both describe the same print width.
    RunSetup(int32_t bg, int32_t inks, int32_t eff, int32_t width) : dpi(width / (30 / 2.54)) {
        s->run.bg = bg;
        s->run.inks = inks;
        s->run.eff = eff;
        s->run.cm = 30;
        s->run.lpi = 45;
        s->run.lib = 0;
    }
    ~RunSetup() { free_run_record(&rec); }
    // A fresh record for the next analysis, from the settings as they are now.
    RunRecord* record() {
        // The returned pointer is to the member itself, so a second call ends the earlier record
        // and the caller must not free it. Settings under s->run have to be changed before this
        // call to reach the record.
        free_run_record(&rec);
        rec = start_run_record(s->run, dpi);
        return &rec;
    }
};

// Frees the result on scope exit, which also covers a failed ASSERT, because that returns from the
// test body early. Each analysis in a loop gets a new, empty one.
struct Analysis {
    PaletteAnalysis a{};
    ~Analysis() { free_palette_analysis(&a); }
};

// One artwork and the shirt setting it is analysed with. A ground_alpha of 0 leaves the ground
// transparent, 255 paints it, and ground is also the shirt colour expected at palette entry 0.
struct FlatCase {
    const char* name;
    int32_t bg;
    Rgb ground;
    uint8_t ground_alpha;
    std::vector<Rgb> colours;
};

// The cases cover a light and a dark shirt, each with a transparent and an opaque ground, plus a
// setting where the shirt has to come from the artwork. Inks that are black on white or nearly
// white on black check that neutral colours survive next to the shirt.
const FlatCase kFlatCases[] = {
    {"white, transparent ground", 0, {255, 255, 255}, 0, {{200, 30, 40}, {20, 60, 170}, {250, 200, 20}}},
    {"white, opaque ground",
     0,
     {255, 255, 255},
     255,
     {{200, 30, 40}, {20, 60, 170}, {30, 150, 60}, {0, 0, 0}}},
    {"black, transparent ground",
     1,
     {0, 0, 0},
     0,
     {{230, 60, 60}, {60, 120, 230}, {250, 220, 60}, {245, 245, 245}}},
    {"black, opaque ground", 1, {0, 0, 0}, 255, {{230, 60, 60}, {250, 220, 60}, {120, 200, 90}}},
    {"automatic shirt, navy ground", 5, {20, 30, 70}, 255, {{240, 200, 30}, {230, 90, 60}, {250, 250, 250}}},
};

// Exact ink count: every colour is found and the printed mix is close.
TEST(AnalyzePalette, FindsEveryFlatColourWithTheExactCount) {
    SKIP_UNDER_TSAN();
    for (const FlatCase& c : kFlatCases) {
        Image img = disc_artwork(120, 120, c.colours, c.ground, c.ground_alpha);
        // The third argument sets eff to 1, the exact mode, so the requested count is the number
        // of colours in the case.
        RunSetup run(c.bg, static_cast<int32_t>(c.colours.size()), 1, img.w);
        Analysis an;
        analyze_palette(run.s.s, run.record(), img.data(), img.w, img.h, &an.a);
        const PaletteAnalysis& a = an.a;
        // Entry 0 is the shirt, hence the extra one: three disc colours must give a palette of
        // four. This stops the test on failure, as the checks below read entry 0.
        ASSERT_EQ(a.palette.len, static_cast<int32_t>(c.colours.size()) + 1) << c.name;
        EXPECT_EQ(a.entry_count, a.palette.len);
        // Keeps the largest of the nearest distances, so a single missed colour fails the case
        // even when the others match exactly. An average could hide it.
        double worst = 0;
        for (const Rgb& col : c.colours) worst = std::max(worst, nearest_ink_delta(a.palette, col));
        EXPECT_LT(worst, 1.0) << c.name;
        EXPECT_LT(a.stats.classified.mean, 1.0) << c.name;
        EXPECT_LT(delta_e76(make_color_record(a.palette.data[0]), make_color_record(c.ground)), 2.0)
            << c.name;
        // White has L* 100 and gives 1, while black at 0 and the navy ground at about 13 give 0.
        EXPECT_EQ(a.light_shirt, make_color_record(c.ground).L > 60 ? 1 : 0) << c.name;
        EXPECT_EQ(a.ink_list.len, static_cast<int32_t>(c.colours.size())) << c.name;
        EXPECT_EQ(run.s->run.inks, static_cast<int32_t>(c.colours.size()));
        EXPECT_EQ(a.masks_present, 1) << c.name;
        EXPECT_EQ(a.area_mask_cell.len, img.w * img.h) << c.name;
        // The analysis fills the record it was handed, and record() handed out run.rec itself, so
        // the result can be read here.
        EXPECT_EQ(run.rec.palette_lightness.len, a.palette.len);
        std::printf("[ exact    ] %-28s worst dE %.3f classified.mean %.3f\n", c.name, worst,
                    a.stats.classified.mean);
    }
}

// Automatic count: the requested 12 shrink to what the artwork needs.
TEST(AnalyzePalette, AutomaticCountFindsTheColoursAndRestoresInks) {
    SKIP_UNDER_TSAN();
    for (const FlatCase& c : kFlatCases) {
        Image img = disc_artwork(120, 120, c.colours, c.ground, c.ground_alpha);
        // An eff of 2 selects the automatic count, and 12 is more than any case needs.
        RunSetup run(c.bg, 12, 2, img.w);
        Analysis an;
        analyze_palette(run.s.s, run.record(), img.data(), img.w, img.h, &an.a);
        const PaletteAnalysis& a = an.a;
        double worst = 0;
        for (const Rgb& col : c.colours) worst = std::max(worst, nearest_ink_delta(a.palette, col));
        EXPECT_LT(worst, 3.0) << c.name;
        EXPECT_LT(a.palette.len - 1, 12) << c.name;
        EXPECT_LT(a.stats.classified.mean, 2.0) << c.name;
        // The setting must still read 12 although the palette came out smaller, so a later run
        // starts from the count that was asked for.
        EXPECT_EQ(run.s->run.inks, 12);
        // The automatic mode's merge limits go into the driver's own copy.
        EXPECT_DOUBLE_EQ(run.s->merge_rise_mean, 0.15);
        std::printf("[ auto     ] %-28s %zu colours -> %d inks, worst dE %.3f classified.mean %.3f\n", c.name,
                    c.colours.size(), a.palette.len - 1, worst, a.stats.classified.mean);
    }
}

// Hue families in three tones each: the automatic count is the family count
// plus 2, which rebuilds a palette asked for 12 but not one asked for 4.
TEST(AnalyzePalette, AutomaticCountFollowsTheHueFamilies) {
    SKIP_UNDER_TSAN();
    // Each row is one hue, dark to light: red, blue, green.
    const std::vector<Rgb> tones = {{120, 10, 20}, {200, 30, 40}, {245, 130, 135},
                                    {10, 30, 110}, {30, 80, 200}, {140, 170, 240},
                                    {10, 80, 30},  {40, 160, 60}, {150, 220, 150}};
    // Nine strips of 15 pixels fill the width of 135 exactly, so no transparent pixel remains
    // between them.
    Image img(135, 120, Rgb{0, 0, 0}, 0);
    for (int32_t k = 0; k < 9; ++k) img.fill(15 * k, 0, 15 * k + 15, 120, tones[static_cast<size_t>(k)]);
    Settings probe;
    // The limit is measured from the image instead of written down. White is passed because the
    // runs below use bg 0, and the separate probe settings keep this count apart from theirs.
    const int32_t v = count_hue_families(probe.s, img.data(), img.w, img.h, Rgb{255, 255, 255}) + 2;
    // These two bounds keep the cases below distinct: from 5 up, a request for 4 is already under
    // the limit, and below 9 the limit is tighter than the nine tones.
    ASSERT_GE(v, 5);
    ASSERT_LT(v, 9);
    struct {
        // The field most is the upper bound on inks without the shirt. Asking for 12 is cut to v
        // in automatic mode, asking for 4 stays at 4, and exact mode is held only by the nine
        // tones present.
        int32_t inks, eff, most;
    } cases[] = {{12, 2, v}, {4, 2, 4}, {12, 1, 9}};
    for (const auto& c : cases) {
        RunSetup run(0, c.inks, c.eff, img.w);
        Analysis an;
        analyze_palette(run.s.s, run.record(), img.data(), img.w, img.h, &an.a);
        EXPECT_LE(an.a.palette.len - 1, c.most) << c.inks << " eff " << c.eff;
        // As v is at least 5, the lower bound works out as 4 in all three cases, so a palette that
        // collapses to a few inks fails too.
        EXPECT_GE(an.a.palette.len - 1, std::min(c.most, 4)) << c.inks << " eff " << c.eff;
        EXPECT_EQ(run.s->run.inks, c.inks);
    }
}

// The equality TSan needs to see; under TSan on a smaller fixture.
TEST(AnalyzePalette, SameResultAtOneAndAllThreads) {
    const FlatCase& c = kFlatCases[1];
    const int32_t side = kThreadSanitizer ? 64 : 120;
    Image img = disc_artwork(side, side, c.colours, c.ground, c.ground_alpha);
    Analysis one, all;
    {
        RunSetup run(0, 12, 2, img.w);
        // The thread count outlives this block, so it is set back to 0 before the second analysis,
        // which would otherwise also run on one thread and compare nothing.
        parallel_set_thread_count(1);
        analyze_palette(run.s.s, run.record(), img.data(), img.w, img.h, &one.a);
        parallel_set_thread_count(0);
    }
    {
        RunSetup run(0, 12, 2, img.w);
        analyze_palette(run.s.s, run.record(), img.data(), img.w, img.h, &all.a);
    }
    EXPECT_TRUE(same_colours(one.a.palette, all.a.palette));
    // Exact equality on doubles is intended. A sum whose order depended on how work is split
    // between threads could differ in the last bits and fail here.
    EXPECT_EQ(one.a.stats.classified.mean, all.a.stats.classified.mean);
    EXPECT_EQ(one.a.stats.solved.p95, all.a.stats.solved.p95);
    // Stops on unequal lengths, because the loop indexes both lists with the length of the first.
    ASSERT_EQ(one.a.ink_list.len, all.a.ink_list.len);
    for (int32_t k = 0; k < one.a.ink_list.len; ++k)
        EXPECT_EQ(one.a.ink_list.data[k], all.a.ink_list.data[k]);
    for (int32_t k = 0; k < one.a.group_coverage.len; ++k)
        EXPECT_EQ(one.a.group_coverage.data[k], all.a.group_coverage.data[k]);
}

// Bad input: always a sound palette with the shirt first, never a crash.
TEST(AnalyzePalette, BadInputGivesASoundPalette) {
    SKIP_UNDER_TSAN();
    Image art = disc_artwork(120, 120, {{200, 30, 40}, {20, 60, 170}}, {255, 255, 255}, 255);
    Image flat(64, 64, Rgb{30, 140, 60});
    // The pixels carry a green that alpha 0 hides, so an ink found here would mean colour was read
    // from invisible pixels.
    Image clear(64, 64, Rgb{30, 140, 60}, 0);
    Image few(64, 64, Rgb{0, 0, 0}, 0);
    // Five separate pixels, at x 0 to 40 in steps of 10, with red from 0 to 160. All five colours
    // differ, so a request for 12 can yield at most 5 inks.
    for (int32_t i = 0; i < 5; ++i) few.set(10 * i, 7, Rgb{40 * i, 200, 10});
    struct Case {
        const char* name;
        const Image* img;
        int32_t w, h, inks, bg, eff;
        // Upper bound on inks, not counting the shirt. Zero and negative requests may still give
        // one ink, and images with nothing visible must give none.
        int32_t max_inks;
    } cases[] = {
        {"0 inks", &art, 120, 120, 0, 0, 1, 1},
        {"negative inks", &art, 120, 120, -5, 0, 2, 1},
        {"INT32_MAX inks", &art, 120, 120, INT32_MAX, 0, 1, kMaxClusterInks},
        {"INT32_MIN inks automatic", &art, 120, 120, INT32_MIN, 2, 2, 1},
        {"empty 0x0", &art, 0, 0, 4, 0, 2, 0},
        {"null image", nullptr, 100, 100, 4, 5, 2, 0},
        {"one colour, automatic shirt", &flat, 64, 64, 4, 5, 2, 1},
        {"one colour, white shirt", &flat, 64, 64, 4, 0, 1, 1},
        {"transparent", &clear, 64, 64, 4, 0, 2, 0},
        {"fewer samples than inks", &few, 64, 64, 12, 0, 1, 5},
    };
    for (const Case& c : cases) {
        // The width also sets the dpi, so the 0x0 case uses 1 here to keep it above zero. The
        // analysis itself still gets the real width.
        RunSetup run(c.bg, c.inks, c.eff, std::max(c.w, 1));
        Analysis an;
        analyze_palette(run.s.s, run.record(), c.img ? c.img->data() : nullptr, c.w, c.h, &an.a);
        const PaletteAnalysis& a = an.a;
        ASSERT_GE(a.palette.len, 1) << c.name;
        EXPECT_LE(a.palette.len - 1, c.max_inks) << c.name;
        if (c.bg == 0) {
            // With channels of at most 255, only white adds up to 765.
            EXPECT_EQ(a.palette.data[0].r + a.palette.data[0].g + a.palette.data[0].b, 765) << c.name;
        }
        EXPECT_EQ(a.entry_map.len, a.palette.len) << c.name;
        EXPECT_EQ(a.ink_names.len, a.palette.len) << c.name;
        EXPECT_EQ(run.s->run.inks, c.inks) << c.name;
        for (int32_t k = 0; k < a.ink_list.len; ++k) {
            // The list holds palette indices, and 0 is the shirt, which is never printed as an
            // ink.
            EXPECT_GE(a.ink_list.data[k], 1) << c.name;
            EXPECT_LT(a.ink_list.data[k], a.palette.len) << c.name;
        }
    }
}

TEST(AnalyzePalette, ShirtSettingFixesOrLeavesTheShirt) {
    SKIP_UNDER_TSAN();
    // The brown ground is opaque and far from both white and black, so the result shows whether
    // the shirt came from the setting or from the artwork.
    Image img = disc_artwork(120, 120, {{200, 30, 40}, {20, 60, 170}}, {128, 90, 40}, 255);
    struct {
        int32_t bg;
        Rgb want;
    } cases[] = {{0, {255, 255, 255}}, {1, {0, 0, 0}}, {7, {128, 90, 40}}};
    for (const auto& c : cases) {
        RunSetup run(c.bg, 2, 1, img.w);
        Analysis an;
        analyze_palette(run.s.s, run.record(), img.data(), img.w, img.h, &an.a);
        EXPECT_LT(delta_e76(make_color_record(an.a.palette.data[0]), make_color_record(c.want)), 1.0) << c.bg;
    }
}

TEST(GreyInk, AddedForDarkNeutralsOnALightShirtUnlessOneExists) {
    Settings s;
    // Plenty of dark grey pixels, a red and a blue ink, no neutral ink.
    Image img = disc_artwork(200, 200, {{200, 30, 40}, {70, 70, 70}, {20, 60, 170}}, {255, 255, 255}, 255);
    Palette p{};
    for (Rgb c : {Rgb{255, 255, 255}, Rgb{20, 60, 170}, Rgb{200, 30, 40}}) grow_push(p, c);
    EXPECT_TRUE(add_grey_ink(s.s, img.data(), img.w, img.h, &p));
    ASSERT_EQ(p.len, 4);
    bool grey = false;
    // Starts at 1 to leave out the shirt. Equal channels mean an exact grey, and the limit of 110
    // leaves room around the artwork's 70.
    for (int32_t k = 1; k < p.len; ++k)
        grey |= p.data[k].r == p.data[k].g && p.data[k].g == p.data[k].b && p.data[k].r < 110;
    EXPECT_TRUE(grey);
    // With a neutral ink of L* below 60 already there, none is added.
    EXPECT_FALSE(add_grey_ink(s.s, img.data(), img.w, img.h, &p));
    EXPECT_EQ(p.len, 4);
    // No neutral pixels: none.
    Image colourful = disc_artwork(200, 200, {{200, 30, 40}, {20, 60, 170}}, {255, 255, 255}, 255);
    Palette q{};
    for (Rgb c : {Rgb{255, 255, 255}, Rgb{20, 60, 170}, Rgb{200, 30, 40}}) grow_push(q, c);
    EXPECT_FALSE(add_grey_ink(s.s, colourful.data(), colourful.w, colourful.h, &q));
    grow_free(p);
    grow_free(q);
}

// Each distinct pixel measured once gives the grey ink of measuring every
// sample, at 1 and 16 threads, on a light and a dark shirt, with a band of
// grey ramps (many distinct neutrals) and soft alpha edges.
TEST(GreyInk, SharedMeasurementsMatchThePlainForm) {
    Settings s;
    for (Rgb shirt : {Rgb{255, 255, 255}, Rgb{0, 0, 0}}) {
        // The shirt colour doubles as the ground with alpha 0, so the same discs are tested
        // against a light and a dark shirt.
        Image img =
            disc_artwork(200, 200, {{200, 30, 40}, {70, 70, 70}, {20, 60, 170}, {190, 190, 188}}, shirt, 0);
        for (int32_t y = 0; y < 30; ++y)
            for (int32_t x = 0; x < img.w; ++x) {
                // At a width of 200 the value is 30 + x + y % 3, running from 30 to 231, so the
                // extra 1 on blue cannot pass 255. Alpha rises from 150 to 237 over the 30 rows
                // and fits its byte.
                const int32_t v = 30 + x * 200 / img.w + y % 3;
                img.set(x, y, Rgb{v, v, v + 1}, static_cast<uint8_t>(150 + y * 3));
            }
        Palette start{};
        for (Rgb c : {shirt, Rgb{20, 60, 170}, Rgb{200, 30, 40}}) grow_push(start, c);
        fixtures::use_threads(1);
        // Both forms append to the palette they are given, so each run works on its own copy of
        // start.
        Palette plain = grow_copy(start);
        const bool added = add_grey_ink_plain(s.s, img.data(), img.w, img.h, &plain);
        // Without this, two forms that both added nothing would match and the comparison would
        // prove little.
        EXPECT_TRUE(added) << shirt.r;
        for (int32_t threads : {1, 16}) {
            fixtures::use_threads(threads);
            Palette shared = grow_copy(start);
            EXPECT_EQ(add_grey_ink(s.s, img.data(), img.w, img.h, &shared), added);
            EXPECT_TRUE(same_colours(shared, plain)) << shirt.r << " " << threads;
            grow_free(shared);
        }
        fixtures::use_threads(0);
        grow_free(plain);
        grow_free(start);
    }
}

TEST(AnalyzePalette, DarkNeutralInksGoLastLightToDark) {
    Image img = disc_artwork(240, 240, {{200, 30, 40}, {40, 40, 40}, {20, 60, 170}, {250, 200, 20}},
                             {255, 255, 255}, 255);
    RunSetup run(0, 4, 1, img.w);
    run.s->same_ink_limit = 0;  // keep both neutrals apart from the dark-neutral rule of the driver
    Analysis an;
    analyze_palette(run.s.s, run.record(), img.data(), img.w, img.h, &an.a);
    const PaletteAnalysis& a = an.a;
    ASSERT_GE(a.ink_list.len, 2);
    // Entries of ink_list index the records as well as the palette. The grey of 40 has L* near 16
    // and almost no chroma, while the three coloured discs are well above the chroma limit.
    const ColorRecord last = a.records.data[a.ink_list.data[a.ink_list.len - 1]];
    EXPECT_LT(last.chroma, 5.0);
    EXPECT_LT(last.L, 30.0);
}

// ---- Clustering driver ----

struct Driver {
    // The context points at these members, so a Driver must outlive the contexts it hands out, and
    // the Image must outlive the Driver, which only borrows its pixels.
    Settings s;
    uint8_t has_shirt = 1;
    Rgb shirt{255, 255, 255};
    SolverParams sp;
    const uint8_t* img;
    int32_t w, h;
    // The solver parameters are taken once from the default settings. A later change to s is seen
    // through the engine pointer but does not update sp.
    Driver(const Image& im) : img(im.data()), w(im.w), h(im.h) { sp = params_of(s.s); }
    ClusterContext ctx() {
        return ClusterContext{.engine = s.s,
                              .image = &img,
                              .width = &w,
                              .height = &h,
                              .has_shirt = &has_shirt,
                              .shirt = &shirt,
                              .solver_params = &sp};
    }
};

TEST(ClusterPalette, KeepsOnlyTheDarkestOfSeveralDarkNeutrals) {
    Image img = disc_artwork(240, 240, {{200, 30, 40}, {30, 30, 30}, {52, 52, 52}}, {255, 255, 255}, 255);
    Driver d(img);
    d.s->run.eff = 1;
    const int32_t inks = d.s->run.inks;
    Palette p{};
    // Three inks are requested but only red and the darker grey are kept, which with the shirt
    // makes a length of 3.
    cluster_palette(d.ctx(), 3, &p);
    ASSERT_EQ(p.len, 3);
    EXPECT_LT(nearest_ink_delta(p, {30, 30, 30}), 2.0);
    // The greys of 30 and 52 have L* of about 11 and 22, so once the lighter one is gone its
    // nearest ink is about 10 away.
    EXPECT_GT(nearest_ink_delta(p, {52, 52, 52}), 5.0);
    EXPECT_EQ(d.s->run.inks, inks);  // the settings are only read
    // With the same-ink limit at 0 the rule is off: both stay.
    d.s->same_ink_limit = 0;
    // The second call reuses p and must replace its contents: the expected length is 4, not the
    // old entries plus the new.
    cluster_palette(d.ctx(), 3, &p);
    EXPECT_EQ(p.len, 4);
    grow_free(p);
}

TEST(ClusterPalette, FallsBackWhenTooFewSamples) {
    Image img(40, 40, Rgb{0, 0, 0}, 0);
    // Only 30 of the 1600 pixels are visible, 15 red followed by 15 blue in one row, yet both
    // colours must still come back behind the white shirt.
    for (int32_t i = 0; i < 30; ++i) img.set(i, 3, i < 15 ? Rgb{200, 30, 40} : Rgb{20, 60, 170});
    Driver d(img);
    d.s->run.eff = 1;
    Palette p{};
    cluster_palette(d.ctx(), 2, &p);
    ASSERT_EQ(p.len, 3);
    EXPECT_EQ(p.data[0].r, 255);
    EXPECT_LT(nearest_ink_delta(p, {200, 30, 40}), 3.0);
    EXPECT_LT(nearest_ink_delta(p, {20, 60, 170}), 3.0);
    grow_free(p);
}

}  // namespace
