// Refinement stages of the palette: each on a fixture where it must act and
// one where it must not, and at 1 thread against all threads.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/palette/hue_families.h"
#include "engine/palette/ink_merge.h"
#include "engine/palette/local_search.h"
#include "engine/palette/palette_extraction.h"
#include "engine/palette/palette_refine.h"
#include "engine/palette/sample_keys.h"
#include "tests/engine/palette/palette_fixtures.h"

using namespace fixtures;

namespace {

// The palettes built from these constants hold kWhite at entry 0 as the shirt; the inks start at
// entry 1, which is where nearest_ink_delta starts too.
const Rgb kWhite{255, 255, 255};
const Rgb kRed{200, 30, 40}, kBlue{20, 60, 170}, kYellow{250, 200, 20}, kGreen{30, 150, 60};

// The caller owns the returned palette and releases it with grow_free.
Palette make(std::initializer_list<Rgb> c) {
    Palette p{};
    for (const Rgb& x : c) grow_push(p, x);
    return p;
}

// Runs `f` on a copy of `p` at 1 thread and at all threads; both must agree.
template <typename F>
Palette at_both_thread_counts(const Palette& p, F f) {
    // The stages edit their palette in place, so each run gets a copy of its own and `p` stays
    // usable as the input of both.
    Palette one = grow_copy(p), all = grow_copy(p);
    parallel_set_thread_count(1);
    f(&one);
    parallel_set_thread_count(0);
    f(&all);
    EXPECT_TRUE(same_colours(one, all));
    grow_free(all);
    // Ownership of the one-thread result passes to the caller; the thread count stays at 0, the
    // setting of the second run.
    return one;
}

// ---- Local search against the tint cost ----

TEST(LocalSearch, ReplacesAnInkThatServesNothing) {
    Settings s;
    Image img = disc_artwork(240, 240, {kRed, kBlue, kYellow});
    // Three inks at a target of three leave no room to add one, so yellow can come in only by
    // replacing an ink. The grey matches none of the discs, while red and blue each serve one.
    Palette p = make({kWhite, kRed, {128, 128, 128}, kBlue});
    Palette out = at_both_thread_counts(
        p, [&](Palette* q) { refine_palette_local_search(s.s, img.data(), img.w, img.h, 3, q); });
    ASSERT_EQ(out.len, 4);
    EXPECT_LT(nearest_ink_delta(out, kYellow), 3.0);
    EXPECT_LT(nearest_ink_delta(out, kRed), 1.0);
    grow_free(p);
    grow_free(out);
}

TEST(LocalSearch, AddsAMissingInkBelowTheTarget) {
    Settings s;
    Image img = disc_artwork(240, 240, {kRed, kBlue, kYellow});
    Palette p = make({kWhite, kRed, kBlue});
    refine_palette_local_search(s.s, img.data(), img.w, img.h, 3, &p);
    // The target counts inks without the shirt: a target of 3 gives 4 entries, and below a target
    // of 2 gives 3.
    ASSERT_EQ(p.len, 4);
    EXPECT_LT(nearest_ink_delta(p, kYellow), 3.0);
    // At the target, only replacements: the palette cannot grow.
    Palette q = make({kWhite, kRed, kBlue});
    refine_palette_local_search(s.s, img.data(), img.w, img.h, 2, &q);
    EXPECT_EQ(q.len, 3);
    grow_free(p);
    grow_free(q);
}

TEST(LocalSearch, LeavesAFittingPaletteAndSmallCasesAlone) {
    Settings s;
    Image img = disc_artwork(240, 240, {kRed, kBlue, kYellow});
    // same_colours compares position by position, so the inks are listed from dark to light; in
    // another order, a mere sort inside the stage would look like a change.
    Palette p = make({kWhite, kBlue, kRed, kYellow});
    Palette ref = grow_copy(p);
    refine_palette_local_search(s.s, img.data(), img.w, img.h, 3, &p);
    EXPECT_TRUE(same_colours(p, ref));
    // Two entries: returned unchanged; no samples off the shirt: unchanged and unsorted.
    Palette two = make({kWhite, kRed});
    refine_palette_local_search(s.s, img.data(), img.w, img.h, 3, &two);
    EXPECT_EQ(two.len, 2);
    Image blank(100, 100, Rgb{252, 252, 252});
    // Yellow comes before the darker blue on purpose: finding it still at entry 1 shows that the
    // stage returned before any sorting.
    Palette unsorted = make({kWhite, kYellow, kBlue});
    refine_palette_local_search(s.s, blank.data(), blank.w, blank.h, 3, &unsorted);
    EXPECT_EQ(unsorted.data[1].r, kYellow.r);
    grow_free(p);
    grow_free(ref);
    grow_free(two);
    grow_free(unsorted);
}

TEST(TintCost, SegmentsAndInkDistanceTerm) {
    Settings s;
    // The first sample is a pale tint between the white shirt and the red ink, the second is the
    // red ink itself, so one tests the distance to the shirt-ink segment and the other the end of
    // that segment.
    Lab lab[2] = {srgb_to_lab(255, 128, 128), srgb_to_lab(200, 30, 40)};
    float w[2] = {1, 1};
    // With `of` and `first` null, the cost is worked out for each sample on its own instead of
    // once per distinct colour.
    TintSampleSet set{.engine = s.s,
                      .count = 2,
                      .lab = lab,
                      .weight = w,
                      .total_weight = 2.0,
                      .of = nullptr,
                      .first = nullptr,
                      .distinct = 0};
    Palette p = make({kWhite, kRed});
    float per[2];
    // Red itself costs the ink-distance term only: min(d(shirt), d(red)) = 0.
    double c = palette_tint_cost(set, p, per);
    EXPECT_NEAR(per[1], 0.0f, 1e-4);
    EXPECT_GT(per[0], 0.0f);
    // The cost is the weighted mean of the per-sample values; with both weights at 1 that is their
    // sum over total_weight, 2. The tolerance allows for `per` being float while the cost is
    // double.
    EXPECT_NEAR(c, (per[0] + per[1]) / 2.0, 1e-5);
    s->same_ink_limit = 0;  // no ink-distance term: a tint sample lies near the segment
    double c0 = palette_tint_cost(set, p, per);
    EXPECT_LT(c0, c);
    // Shirt alone: the plain distance to the shirt.
    Palette shirt = make({kWhite});
    // The per-sample output may be null when just the total is wanted. Without inks there is no
    // segment to measure against.
    EXPECT_NEAR(
        palette_tint_cost(set, shirt, nullptr),
        (delta_e76(lab[0], make_color_record(kWhite)) + delta_e76(lab[1], make_color_record(kWhite))) / 2,
        1e-9);
    grow_free(shirt);
    grow_free(p);
}

// The search's fast move cost against the full tint cost of the moved palette.
TEST(TintCost, FastMoveCostMatchesTheFullCost) {
    Settings s;
    Image img = disc_artwork(90, 90, {kRed, kBlue, kYellow, kGreen, {60, 60, 60}}, kWhite, 255);
    std::vector<Lab> lab;
    std::vector<float> w;
    // Every third pixel of 90 x 90 gives 2700 samples, among them the white ground, the flat discs
    // and their blended edges.
    for (int32_t i = 0; i < img.w * img.h; i += 3) {
        const uint8_t* p = img.data() + 4 * i;
        lab.push_back(srgb_to_lab(p[0], p[1], p[2]));
        // The weights run from 0.15 to 1 and differ between neighbouring samples: i = 0 gives
        // 0.15, i = 3 gives 0.575 and i = 6 gives 1. A move cost that lost a weight or took the
        // wrong one would then differ from the full cost.
        w.push_back(0.15f + 0.85f * static_cast<float>(i % 7) / 6);
    }
    double total = 0;
    for (float x : w) total += x;
    TintSampleSet set{.engine = s.s,
                      .count = static_cast<int32_t>(lab.size()),
                      .lab = lab.data(),
                      .weight = w.data(),
                      .total_weight = total,
                      .of = nullptr,
                      .first = nullptr,
                      .distinct = 0};
    Palette p = make({kWhite, {40, 40, 40}, kRed, kBlue, kYellow});
    // The candidates include awkward ones: (200,30,40) and (40,40,40) are already inks of the
    // palette, so some moves create duplicates, and (250,250,250) lies almost on the shirt.
    const Rgb candidates[] = {kGreen, {10, 10, 10}, {200, 30, 40}, {250, 250, 250}, {40, 40, 40}};
    for (const Rgb& c : candidates)
        for (int32_t j = 0; j < p.len; ++j) {
            // Builds by hand the palette that the move describes: j > 0 replaces ink j, while j =
            // 0, the shirt's place, stands for adding the candidate as a new ink.
            Palette q = grow_copy(p);
            if (j > 0)
                q.data[j] = c;
            else
                grow_push(q, c);
            // Exact equality is intended. The fast path has to reach the same double as the full
            // cost, so a change in the order of its sums can fail here even when the result is
            // mathematically the same.
            EXPECT_EQ(tint_move_cost(set, p, j, c), palette_tint_cost(set, q, nullptr)) << j << " " << c.r;
            grow_free(q);
        }
    grow_free(p);
}

// ---- Refinement by the solver ----

TEST(RefineByRender, PullsOffColourInksTowardTheArtwork) {
    Settings s;
    SolverParams sp = params_of(s.s);
    Image img = disc_artwork(200, 200, {kRed, kBlue, kYellow}, kWhite, 255);
    Palette p = make({kWhite, {180, 50, 60}, kBlue, kYellow});
    // Taken before the run as the yardstick: the ink has to lose more than half of its distance to
    // the artwork's red, while the blue that already fits may drift by less than 2.
    double before = nearest_ink_delta(p, kRed);
    Palette out = at_both_thread_counts(
        p, [&](Palette* q) { refine_palette_by_render(s.s, img.data(), img.w, img.h, q, sp, 6); });
    EXPECT_LT(nearest_ink_delta(out, kRed), before / 2);
    EXPECT_LT(nearest_ink_delta(out, kBlue), 2.0);
    grow_free(p);
    grow_free(out);
}

TEST(RefineByRender, KeepsExactInksAndRespectsTheMoveLimit) {
    Settings s;
    SolverParams sp = params_of(s.s);
    Image img = disc_artwork(200, 200, {kRed, kBlue}, kWhite, 255);
    // Exact inks in order from dark to light: neither a move nor a sort has anything to change, so
    // the comparison by position can demand identical entries.
    Palette exact = make({kWhite, kBlue, kRed});
    Palette ref = grow_copy(exact);
    refine_palette_by_render(s.s, img.data(), img.w, img.h, &exact, sp, 6);
    EXPECT_TRUE(same_colours(exact, ref));
    // An ink far from its colour moves at most the limit from where it began.
    Palette far = make({kWhite, kBlue, {140, 80, 90}});
    // Recorded before the call because the stage overwrites the palette. The ink is looked up
    // again at index 2 afterwards, which relies on it staying behind the darker blue.
    ColorRecord start = make_color_record(far.data[2]);
    refine_palette_by_render(s.s, img.data(), img.w, img.h, &far, sp, 6);
    double moved = delta_e76(make_color_record(far.data[2]), start);
    // The lower bound makes the limit check meaningful: an ink that hardly moved would satisfy the
    // upper bound without testing it.
    EXPECT_GT(moved, 5.0);
    EXPECT_LE(moved, s->refine_move_limit + 1.5);  // scaled back in sRGB, then rounded
    // Zero passes: nothing at all (not even sorted).
    Palette unsorted = make({kWhite, kYellow, kBlue});
    refine_palette_by_render(s.s, img.data(), img.w, img.h, &unsorted, sp, 0);
    EXPECT_EQ(unsorted.data[1].r, kYellow.r);
    grow_free(exact);
    grow_free(ref);
    grow_free(far);
    grow_free(unsorted);
}

// ---- Hue families and reduction ----

TEST(HueFamilies, CountsChromaticSectors) {
    Settings s;
    Image grey = disc_artwork(200, 200, {{60, 60, 60}, {150, 150, 150}}, kWhite, 255);
    // The two greys have no hue, so they count as no family although they cover much of the image.
    EXPECT_EQ(count_hue_families(s.s, grey.data(), grey.w, grey.h, kWhite), 0);
    Image three(200, 200, kWhite);
    // Each bar is 50 x 100 pixels, 12.5 % of the image, and the rest keeps the shirt colour, which
    // must not add a family.
    three.fill(0, 0, 50, 100, kRed);
    three.fill(50, 0, 100, 100, kBlue);
    three.fill(100, 100, 150, 200, kGreen);
    EXPECT_EQ(count_hue_families(s.s, three.data(), three.w, three.h, kWhite), 3);
    // Alpha 0 throughout: transparent pixels contribute nothing, and the count has to come back as
    // 0.
    Image empty(10, 10, kWhite, 0);
    EXPECT_EQ(count_hue_families(s.s, empty.data(), empty.w, empty.h, kWhite), 0);
}

TEST(ReducePalette, DropsUnusedInksDownToTheTarget) {
    Settings s;
    Image img = disc_artwork(240, 240, {kRed, kBlue, kYellow}, kWhite, 255);
    // Purple (120,0,120) and cyan (0,200,200) occur nowhere in the artwork, so going from five
    // inks to three should drop exactly these two.
    Palette p = make({kWhite, {120, 0, 120}, kBlue, kRed, {0, 200, 200}, kYellow});
    Palette out = at_both_thread_counts(
        p, [&](Palette* q) { reduce_palette(s.s, img.data(), img.w, img.h, q, 3, s->reduce_weight); });
    ASSERT_EQ(out.len, 4);
    // The tight bound of 0.5 shows that the reduction picks among the given inks and leaves the
    // survivors practically where they were.
    for (Rgb c : {kRed, kBlue, kYellow}) EXPECT_LT(nearest_ink_delta(out, c), 0.5);
    grow_free(p);
    grow_free(out);
}

TEST(ReducePalette, KeepsAPaletteThatFitsAndSmallCases) {
    Settings s;
    Image img = disc_artwork(240, 240, {kRed, kBlue, kYellow}, kWhite, 255);
    Palette p = make({kWhite, kBlue, kRed, kYellow});
    Palette ref = grow_copy(p);
    reduce_palette(s.s, img.data(), img.w, img.h, &p, 3, s->reduce_weight);
    EXPECT_TRUE(same_colours(p, ref));
    Image tiny(9, 9, kRed);  // 81 samples: left unsorted
    Palette unsorted = make({kWhite, kYellow, kBlue, kRed});
    // Three inks against a target of 1 would call for a reduction, so an unchanged length and
    // order show that the small sample count ends the stage early.
    reduce_palette(s.s, tiny.data(), tiny.w, tiny.h, &unsorted, 1, s->reduce_weight);
    EXPECT_EQ(unsorted.len, 4);
    EXPECT_EQ(unsorted.data[1].r, kYellow.r);
    grow_free(p);
    grow_free(ref);
    grow_free(unsorted);
}

// The reduction's incremental trial scores against scores from scratch.
TEST(ReducePalette, IncrementalTrialScoresMatchAFullRescore) {
    Settings s;
    Image img = disc_artwork(120, 120, {kRed, kBlue, kYellow, kGreen}, kWhite, 255);
    Palette p = make({kWhite, {120, 0, 120}, kBlue, kRed, {0, 200, 200}, kYellow, kGreen});
    // One flag per palette entry, 1 for an entry in use. With cyan at 0, the trials can also bring
    // an ink back, not just take one away.
    std::vector<uint8_t> cur(static_cast<size_t>(p.len), 1);
    cur[4] = 0;  // one ink already removed
    // Each trial names an entry to take out and one to put in, with -1 for none: {1, 4} swaps
    // purple for cyan, {-1, 4} just brings cyan back, and {-1, -1} scores the current set
    // unchanged.
    struct {
        int32_t removed, added;
    } trials[] = {{1, -1}, {2, -1}, {3, -1}, {6, -1}, {1, 4}, {3, 4}, {-1, 4}, {-1, -1}};
    for (const auto& t : trials) {
        const double inc =
            reduction_trial_score(s.s, img.data(), img.w, img.h, p, cur.data(), t.removed, t.added, true);
        const double full =
            reduction_trial_score(s.s, img.data(), img.w, img.h, p, cur.data(), t.removed, t.added, false);
        // Guards the next check: two scores of 0 would be equal without having compared anything.
        EXPECT_GT(full, 0);
        EXPECT_EQ(inc, full) << t.removed << " " << t.added;
    }
    grow_free(p);
}

// ---- Merge of near-duplicate inks ----

TEST(MergeInks, JoinsTwoNearlyEqualInks) {
    Settings s;
    s->run.eff = 1;
    SolverParams sp = params_of(s.s);
    // One step away from kRed in each channel, far too close to be worth a second ink.
    const Rgb red2{201, 31, 41};
    // Four columns put the four discs side by side in cells of 120 x 120, each with a radius of
    // 0.42 * 120 = 50.4, so both reds cover the same area.
    Image img = disc_artwork(480, 120, {kRed, red2, kBlue, kYellow}, kWhite, 255, 4);
    Palette p = make({kWhite, kRed, red2, kBlue, kYellow});
    Palette out = at_both_thread_counts(
        p, [&](Palette* q) { merge_similar_inks(s.s, img.data(), img.w, img.h, q, sp); });
    EXPECT_EQ(out.len, 4);
    // The bound is loose because the joined ink need not equal either of the two reds.
    EXPECT_LT(nearest_ink_delta(out, kRed), 6.0);
    grow_free(p);
    grow_free(out);
}

TEST(MergeInks, KeepsDistinctInksAndSmallPalettes) {
    Settings s;
    s->run.eff = 1;
    SolverParams sp = params_of(s.s);
    Image img = disc_artwork(240, 240, {kRed, kBlue, kYellow, kGreen}, kWhite, 255);
    Palette p = make({kWhite, kBlue, kRed, kGreen, kYellow});
    // Sorted before the reference copy is taken, so that a sort inside the stage cannot show up as
    // a difference.
    sort_inks_by_luminance(&p);
    Palette ref = grow_copy(p);
    merge_similar_inks(s.s, img.data(), img.w, img.h, &p, sp);
    EXPECT_TRUE(same_colours(p, ref));
    // The second red is close to the first, yet with the shirt there are just three entries, and a
    // palette this small must keep its length.
    Palette three = make({kWhite, kRed, {206, 36, 44}});
    merge_similar_inks(s.s, img.data(), img.w, img.h, &three, sp);
    EXPECT_EQ(three.len, 3);
    grow_free(p);
    grow_free(ref);
    grow_free(three);
}

// ---- Stages sharing the work of equal sampled pixels ----
//
// The shared form at 1 and 16 threads against the plain form (every sample
// on its own) at 1 thread, on an artwork mixing flat colours (many repeats)
// with a gradient band and soft alpha edges (many distinct pixels).

// `f` on a copy of `p`: plain at 1 thread, shared at 1 and 16 threads; all
// three palettes must be equal.
template <typename Plain, typename Shared>
void expect_shared_equals_plain(const Palette& p, Plain plain, Shared shared) {
    Palette ref = grow_copy(p);
    use_threads(1);
    plain(&ref);
    // If the plain form left the palette alone, a shared form that does nothing would pass as
    // well; this makes a fixture that became too easy fail visibly.
    EXPECT_FALSE(same_colours(ref, p)) << "the fixture must make the stage act";
    for (int32_t threads : {1, 16}) {
        // At 16 threads this also drops the minimum work size to 0, so the small fixtures really
        // take the parallel path instead of falling back to a plain loop.
        use_threads(threads);
        Palette q = grow_copy(p);
        shared(&q);
        EXPECT_TRUE(same_colours(q, ref)) << threads << " threads";
        grow_free(q);
    }
    // The thread count and the minimum work size are global to the process; left at 16 and 0 they
    // would carry over into later tests.
    use_threads(0);
    grow_free(ref);
}

TEST(SampleKeys, DistinctKeysInOrderOfFirstAppearance) {
    struct Case {
        std::vector<uint32_t> keys;
        // `of` gives each item the number of its distinct key, and `first` gives each distinct key
        // the position of its first item. In the fourth case key 0xffffffff is new at item 3, so
        // of[3] is 2 and first[2] is 3. That case also holds key 0, so neither extreme value may
        // double as a marker for an empty slot.
        std::vector<int32_t> of, first;
    } cases[] = {
        {{}, {}, {}},
        {{7, 7, 7}, {0, 0, 0}, {0}},
        {{3, 1, 2}, {0, 1, 2}, {0, 1, 2}},
        {{5, 0, 5, 0xffffffffu, 0, 5}, {0, 1, 0, 2, 1, 0}, {0, 1, 3}},
        // Keys that fall into one slot of a 16-slot table must still stay apart.
        {{0, 1u << 28, 2u << 28, 1u << 28, 0}, {0, 1, 2, 1, 0}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        const int32_t n = static_cast<int32_t>(c.keys.size());
        KeyIndex shared{}, plain{};
        index_keys(c.keys.data(), n, true, &shared);
        // Without sharing the index is the identity, even for repeated keys: each item is its own
        // distinct entry. The stages can therefore run the same code for the plain and the shared
        // form.
        index_keys(c.keys.data(), n, false, &plain);
        EXPECT_EQ(std::vector<int32_t>(shared.of.data, shared.of.data + shared.of.len), c.of);
        EXPECT_EQ(std::vector<int32_t>(shared.first.data, shared.first.data + shared.first.len), c.first);
        ASSERT_EQ(plain.of.len, n);
        ASSERT_EQ(plain.first.len, n);
        for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(plain.of.data[i] == i && plain.first.data[i] == i);
        free_key_index(&shared);
        free_key_index(&plain);
    }
    // Many keys: every item maps back to its own key.
    std::vector<uint32_t> many(5000);
    // 7919 leaves 497 modulo 1237 and shares no factor with it, so any 1237 items in a row take
    // all 1237 residues. The 5000 items therefore hold exactly 1237 distinct keys, and the shift
    // leaves the low eight bits zero, as a test for tables that look mainly at those bits.
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint32_t>((i * 7919) % 1237) << 8;
    KeyIndex index{};
    index_keys(many.data(), 5000, true, &index);
    EXPECT_EQ(index.first.len, 1237);
    // The round trip from item to distinct number to first item must end at an equal key; two
    // different keys merged into one entry would show up here.
    for (int32_t i = 0; i < 5000; ++i) EXPECT_EQ(many[index.first.data[index.of.data[i]]], many[i]);
    free_key_index(&index);
}

TEST(SmallWork, EveryTaskRunsOnceAtAnyThreadCount) {
    for (int32_t threads : {1, 16})
        for (int32_t count : {1, 3, 63, 64, 65, 200}) {
            use_threads(threads);
            // The counters are atomic because tasks may run on several threads. Counting, instead
            // of setting a flag, reveals a task that ran twice as well as one that was left out.
            std::vector<std::atomic<int32_t>> runs(static_cast<size_t>(count));
            parallel_tasks(0, count, [&](int32_t t) { runs[static_cast<size_t>(t)].fetch_add(1); });
            for (int32_t t = 0; t < count; ++t)
                EXPECT_EQ(runs[static_cast<size_t>(t)].load(), 1) << count << " " << t;
        }
    use_threads(0);
}

TEST(SharedSamples, ExtractionMatchesThePlainForm) {
    Settings s;
    Image img = mixed_artwork();
    // The ground is transparent here, so the disc edges differ in alpha and not in colour, unlike
    // the opaque ground of mixed_artwork.
    Image clear = disc_artwork(150, 150, {kRed, kBlue, kYellow, kGreen, {90, 40, 120}});
    const struct {
        const Image* image;
        int32_t target;
        // Null runs the extraction without a given shirt colour, a path that has to match between
        // the two forms as well.
        const Rgb* shirt;
    } cases[] = {{&img, 4, &kWhite}, {&img, 7, nullptr}, {&clear, 3, nullptr}};
    for (const auto& c : cases) {
        const Image& a = *c.image;
        use_threads(1);
        Palette plain{};
        // The reference is computed once per case at one thread; both shared runs are held against
        // it, so they must also agree with each other.
        ASSERT_TRUE(extract_palette_plain(s.s, a.data(), a.w, a.h, c.target, c.shirt, &plain));
        for (int32_t threads : {1, 16}) {
            use_threads(threads);
            Palette shared{};
            ASSERT_TRUE(extract_palette(s.s, a.data(), a.w, a.h, c.target, c.shirt, &shared));
            EXPECT_TRUE(same_colours(shared, plain)) << c.target << " " << threads;
            grow_free(shared);
        }
        grow_free(plain);
    }
    use_threads(0);
}

TEST(SharedSamples, RefineByRenderMatchesThePlainForm) {
    Settings s;
    SolverParams sp = params_of(s.s);
    Image img = mixed_artwork();
    // Red, blue and green are set off their artwork colours and yellow is exact, which gives the
    // refinement something to move and so satisfies the check that the stage acts.
    Palette p = make({kWhite, {180, 50, 60}, {40, 70, 150}, kYellow, {60, 140, 70}});
    expect_shared_equals_plain(
        p, [&](Palette* q) { refine_palette_by_render_plain(s.s, img.data(), img.w, img.h, q, sp, 6); },
        [&](Palette* q) { refine_palette_by_render(s.s, img.data(), img.w, img.h, q, sp, 6); });
    grow_free(p);
}

// The render error and weight table of every sample, from one solve per
// distinct colour and from one per sample.
TEST(SharedSamples, RenderErrorMatchesOneSolvePerSample) {
    Settings s;
    SolverParams sp = params_of(s.s);
    Image img = mixed_artwork();
    std::vector<Rgb> samples;
    // Every seventh of the 180 x 180 pixels gives 4629 samples, with many repeats from the flat
    // discs and many distinct colours from the band.
    for (int32_t p = 0; p < img.w * img.h; p += 7) {
        const uint8_t* px = img.data() + 4 * p;
        samples.push_back(Rgb{px[0], px[1], px[2]});
    }
    const int32_t n = static_cast<int32_t>(samples.size());
    std::vector<uint32_t> keys;
    for (const Rgb& c : samples) keys.push_back(rgb_key(c));
    Palette p = make({kWhite, {180, 50, 60}, {40, 70, 150}, kYellow, {60, 140, 70}});
    const int32_t c = p.len;
    struct Run {
        double cost;
        std::vector<float> weights;  // per sample
    };
    auto run = [&](bool share, int32_t threads) {
        use_threads(threads);
        KeyIndex index{};
        index_keys(keys.data(), n, share, &index);
        // The number of solves: n when nothing is shared, fewer when equal colours are. The weight
        // table and the errors are sized by it, not by the number of samples.
        const int32_t d = index.first.len;
        std::vector<float> w(static_cast<size_t>(d) * c);
        std::vector<double> e(static_cast<size_t>(d));
        // The context holds bare pointers to the index, the tables and the samples, so all of them
        // have to stay alive and keep their size until the cost has been computed.
        RenderCostContext ctx{.engine = s.s,
                              .image = img.data(),
                              .width = img.w,
                              .height = img.h,
                              .palette = nullptr,
                              .params = &sp,
                              .samples = samples.data(),
                              .n = n,
                              .c = c,
                              .of = index.of.data,
                              .first = index.first.data,
                              .distinct = d,
                              .weights = w.data(),
                              .errors = e.data(),
                              .triplets = nullptr};
        Run r{render_error_cost_parallel(&ctx, p), {}};
        // Spreads the table from one row per distinct colour to one row per sample, because the
        // plain and the shared table differ in their number of rows. With c = 5, a sample whose
        // `of` is 2 takes the floats 10 to 14. The index is freed after this, since the loop still
        // reads it.
        for (int32_t i = 0; i < n; ++i)
            r.weights.insert(r.weights.end(), w.begin() + index.of.data[i] * c,
                             w.begin() + (index.of.data[i] + 1) * c);
        free_key_index(&index);
        use_threads(0);
        return r;
    };
    const Run plain = run(false, 1);
    // A clear error must remain with these inks; near 0 the comparison of the two forms would say
    // little.
    EXPECT_GT(plain.cost, 0.5);
    for (int32_t threads : {1, 16}) {
        const Run shared = run(true, threads);
        EXPECT_EQ(shared.cost, plain.cost) << threads;
        EXPECT_TRUE(shared.weights == plain.weights) << threads;
    }
    grow_free(p);
}

// Tint costs and move costs from one distance per distinct colour and from
// one per sample.
TEST(SharedSamples, TintCostsMatchOneDistancePerSample) {
    Settings s;
    Image img = mixed_artwork();
    std::vector<Lab> lab;
    std::vector<float> w;
    std::vector<uint32_t> keys;
    double total = 0;
    for (int32_t p = 0; p < img.w * img.h; p += 11) {
        const uint8_t* px = img.data() + 4 * p;
        const Rgb c{px[0], px[1], px[2]};
        lab.push_back(lab_of(c));
        // The weight follows from the lightness, from 0.15 for black to about 0.98 for white, so
        // samples of equal colour also have equal weight.
        w.push_back(static_cast<float>(0.15 + lab.back().L / 120));
        total += w.back();
        keys.push_back(rgb_key(c));
    }
    const int32_t n = static_cast<int32_t>(lab.size());
    KeyIndex index{};
    index_keys(keys.data(), n, true, &index);
    // Makes sure that sharing has real work to save: fewer than half of the samples may be
    // distinct, else the shared form would run almost like the plain one.
    ASSERT_LT(index.first.len, n / 2);
    const TintSampleSet plain{.engine = s.s,
                              .count = n,
                              .lab = lab.data(),
                              .weight = w.data(),
                              .total_weight = total,
                              .of = nullptr,
                              .first = nullptr,
                              .distinct = 0};
    // Same samples and weights as the plain set; the three index fields alone switch to one
    // distance per distinct colour. They point into `index`, which is therefore freed at the very
    // end.
    const TintSampleSet shared{.engine = s.s,
                               .count = n,
                               .lab = lab.data(),
                               .weight = w.data(),
                               .total_weight = total,
                               .of = index.of.data,
                               .first = index.first.data,
                               .distinct = index.first.len};
    Palette p = make({kWhite, {180, 50, 60}, {40, 70, 150}, kYellow, {60, 140, 70}});
    std::vector<float> per_plain(static_cast<size_t>(n)), per_shared(static_cast<size_t>(n));
    use_threads(1);
    const double cost = palette_tint_cost(plain, p, per_plain.data());
    const Rgb candidates[] = {kRed, {10, 10, 10}, {250, 250, 250}, {120, 0, 120}};
    // Holds 4 candidates times 5 positions, 20 reference costs, in the order of the two loops
    // below. The check further down walks them with one counter, so both pairs of loops have to
    // keep the same order.
    std::vector<double> moves;
    for (const Rgb& c : candidates)
        for (int32_t replace = 0; replace < p.len; ++replace)
            moves.push_back(tint_move_cost(plain, p, replace, c));
    for (int32_t threads : {1, 16}) {
        use_threads(threads);
        // Compared exactly, although distances are shared and threads split the work: the sums
        // have to be formed in an order that depends on neither.
        EXPECT_EQ(palette_tint_cost(shared, p, per_shared.data()), cost) << threads;
        EXPECT_TRUE(per_shared == per_plain) << threads;
        size_t k = 0;
        for (const Rgb& c : candidates)
            for (int32_t replace = 0; replace < p.len; ++replace)
                EXPECT_EQ(tint_move_cost(shared, p, replace, c), moves[k++]) << replace << " " << threads;
    }
    use_threads(0);
    free_key_index(&index);
    grow_free(p);
}

TEST(SharedSamples, LocalSearchMatchesThePlainForm) {
    Settings s;
    Image img = mixed_artwork();
    // The target is 4 with three inks present, so the search has room both to add an ink and to
    // replace the grey.
    Palette p = make({kWhite, kRed, {128, 128, 128}, kBlue});
    expect_shared_equals_plain(
        p, [&](Palette* q) { refine_palette_local_search_plain(s.s, img.data(), img.w, img.h, 4, q); },
        [&](Palette* q) { refine_palette_local_search(s.s, img.data(), img.w, img.h, 4, q); });
    grow_free(p);
}

TEST(SharedSamples, MergeInksMatchesThePlainForm) {
    Settings s;
    s->run.eff = 1;
    SolverParams sp = params_of(s.s);
    Image img = mixed_artwork();
    const Rgb red2{204, 34, 42}, blue2{24, 64, 166};
    Palette p = make({kWhite, kRed, red2, kBlue, blue2, kYellow, kGreen});
    // Sorted up front, so that the change demanded by expect_shared_equals_plain has to come from
    // merged or moved inks and not from a mere reordering.
    sort_inks_by_luminance(&p);
    expect_shared_equals_plain(
        p, [&](Palette* q) { merge_similar_inks_plain(s.s, img.data(), img.w, img.h, q, sp); },
        [&](Palette* q) { merge_similar_inks(s.s, img.data(), img.w, img.h, q, sp); });
    grow_free(p);
}

TEST(SharedSamples, ReductionScoresMatchThePlainTables) {
    Settings s;
    Image img = mixed_artwork(90);
    Palette p = make({kWhite, {120, 0, 120}, kBlue, kRed, {0, 200, 200}, kYellow, kGreen});
    std::vector<uint8_t> cur(static_cast<size_t>(p.len), 1);
    // Cyan starts switched off, so the trial {1, 4} puts it back in while purple leaves.
    cur[4] = 0;
    struct {
        int32_t removed, added;
    } trials[] = {{3, -1}, {1, 4}, {-1, -1}};
    for (const auto& t : trials)
        for (bool incremental : {false, true}) {
            use_threads(1);
            // The last two arguments are independent: the first picks incremental or full scoring,
            // the second plain or shared tables. Each scoring mode is compared with itself, so a
            // failure here points to the sharing.
            const double plain = reduction_trial_score(s.s, img.data(), img.w, img.h, p, cur.data(),
                                                       t.removed, t.added, incremental, false);
            EXPECT_GT(plain, 0);
            for (int32_t threads : {1, 16}) {
                use_threads(threads);
                EXPECT_EQ(reduction_trial_score(s.s, img.data(), img.w, img.h, p, cur.data(), t.removed,
                                                t.added, incremental, true),
                          plain)
                    << t.removed << " " << t.added << " " << threads;
            }
        }
    use_threads(0);
    grow_free(p);
}

TEST(SharedSamples, ReducePaletteMatchesThePlainForm) {
    Settings s;
    Image img = mixed_artwork();
    // Seven inks for a target of 4 force several rounds of reduction. The last one, (110,45,100),
    // lies close to the middle of the band, which passes through (110,44,105) at x = 90, y = 2, so
    // it competes with mixtures of red and blue and is not plainly useless like cyan.
    Palette p = make({kWhite, {120, 0, 120}, kBlue, kRed, {0, 200, 200}, kYellow, kGreen, {110, 45, 100}});
    expect_shared_equals_plain(
        p, [&](Palette* q) { reduce_palette_plain(s.s, img.data(), img.w, img.h, q, 4, s->reduce_weight); },
        [&](Palette* q) { reduce_palette(s.s, img.data(), img.w, img.h, q, 4, s->reduce_weight); });
    grow_free(p);
}

}  // namespace
