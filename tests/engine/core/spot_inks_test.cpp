/*
 * Checks the colour difference formula, the embedded spot ink table and the name lookups built on
 * them. Published pairs pin down delta_e2000 first. The table is then tested through its shared
 * instance and, for malformed records, by parsing a short text into a local array. The lookup
 * tests go from an RGB colour to the nearest table row, whose name is written into a caller's
 * buffer of stated size while the distance is returned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/spot_inks.h"

namespace {

// expected is rounded to four decimals, which sets the tolerance the test can ask for.
struct De2000Pair {
    Lab x, y;
    double expected;
};

// G. Sharma, W. Wu, E. N. Dalal, Color Res. Appl. 30 (2005), Table 1: the
// 34 published test pairs with their CIEDE2000 differences (4 decimals).
const De2000Pair kSharmaPairs[] = {
    {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
    {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
    {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
    {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
    {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
    {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
    {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
    {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
    {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

TEST(DeltaE2000, PublishedTestPairsBothWaysRound) {
    int n = 0;
    for (const De2000Pair& p : kSharmaPairs) {
        ++n;
        // Half a unit in the fourth decimal, 5e-5, is the most that rounding the published figure
        // can hide.
        EXPECT_NEAR(delta_e2000(p.x, p.y), p.expected, 5e-5) << "pair " << n;
        // Swapping the arguments may change the order of rounding, so this allows a few units in
        // the last place, whereas a colour against itself must give exactly 0.
        EXPECT_DOUBLE_EQ(delta_e2000(p.y, p.x), delta_e2000(p.x, p.y)) << "pair " << n;
        EXPECT_EQ(delta_e2000(p.x, p.x), 0.0) << "pair " << n;
    }
    // Guards the reference table itself: a row lost in editing would otherwise pass unnoticed.
    EXPECT_EQ(n, 34);
    // Two greys (hue undefined on both sides): only the lightness term is left.
    EXPECT_NEAR(delta_e2000(Lab{0, 0, 0}, Lab{100, 0, 0}), 100.0, 1e-9);
}

TEST(SpotInks, EmbeddedTableIsParsedInOrder) {
    const GrowArray<SpotInkRow>& t = spot_ink_table();
    // ASSERT rather than EXPECT, because the lines below index the first and last rows and must
    // not run on an empty table.
    ASSERT_EQ(t.len, 1341);
    EXPECT_STREQ(t.data[0].name, "Yellow C");
    EXPECT_STREQ(t.data[t.len - 1].name, "440 C");
    // Both sides go through srgb_to_lab from the same bytes, so the Lab values can be compared
    // exactly.
    Lab last = srgb_to_lab(0x37, 0x2E, 0x2C);
    EXPECT_EQ(t.data[t.len - 1].L, last.L);
    EXPECT_EQ(t.data[t.len - 1].b, last.b);
    // A second call must hand back the same object, not a new parse, so references to the table
    // stay usable between calls.
    EXPECT_EQ(&spot_ink_table(), &t);
}

TEST(SpotInks, RecordFormatEdges) {
    GrowArray<SpotInkRow> rows{};
    const char text[] =
        "A:B C:ff0000|no colon here|Name That Is Much Longer Than Allowed C:00FF00|Bad:zz0G00|Short:F";
    parse_spot_ink_table(text, static_cast<int64_t>(std::strlen(text)), rows);
    // Five records go in and four rows come out: the one without a colon is dropped and does not
    // leave an empty row.
    ASSERT_EQ(rows.len, 4);
    EXPECT_STREQ(rows.data[0].name, "A:B C");  // the last colon splits
    Lab red = srgb_to_lab(255, 0, 0);
    EXPECT_EQ(rows.data[0].L, red.L);
    // Long names are cut to 23 characters, here "Name That Is Much Longe", and still end with a
    // terminator.
    EXPECT_EQ(std::strlen(rows.data[1].name), 23u);
    EXPECT_EQ(std::string(rows.data[1].name), std::string("Name That Is Much Longer Than").substr(0, 23));
    Lab black = srgb_to_lab(0, 0, 0);  // any other character counts as 0
    EXPECT_EQ(rows.data[2].L, black.L);
    // The single digit F fills the high half of the red byte, giving 0xF0 = 240 and not 15; the
    // missing five digits read as 0.
    Lab short_rec = srgb_to_lab(0xF0, 0, 0);  // a record cut short reads 0 beyond its end
    EXPECT_EQ(rows.data[3].a, short_rec.a);
    grow_free(rows);
    // A null text must yield no rows even when the stated length is positive.
    parse_spot_ink_table(nullptr, 5, rows);
    parse_spot_ink_table("", 0, rows);
    EXPECT_EQ(rows.len, 0);
}

TEST(SpotInks, NearestFindsTheTableColourAndKeepsBufferBounds) {
    char full[40];
    double d = nearest_spot_ink(Rgb{254, 221, 0}, full, sizeof full);
    EXPECT_NEAR(d, 0.0, 1e-9);
    EXPECT_STREQ(full, "PMS Yellow C");
    // Without a buffer the lookup still returns the distance, so callers may ask for that alone.
    EXPECT_EQ(nearest_spot_ink(Rgb{254, 221, 0}, nullptr, 40), d);
    EXPECT_LT(nearest_spot_ink(Rgb{0x37, 0x2E, 0x2C}, full, sizeof full), 1e-9);
    EXPECT_STREQ(full, "PMS 440 C");

    struct Case {
        int32_t n;
        const char* text;
    };
    // n is the buffer size including the terminator: 5 leaves room for the four characters "PMS ",
    // and 13 is the exact fit for the twelve of "PMS Yellow C".
    const Case cases[] = {{1, ""}, {2, "P"}, {5, "PMS "}, {6, "PMS Y"}, {13, "PMS Yellow C"}};
    for (const Case& c : cases) {
        char buf[16];
        // The filler makes a write at or beyond index n visible, since those bytes must still be
        // '#' afterwards.
        std::memset(buf, '#', sizeof buf);
        nearest_spot_ink(Rgb{254, 221, 0}, buf, c.n);
        EXPECT_STREQ(buf, c.text) << "n = " << c.n;
        for (size_t i = static_cast<size_t>(c.n); i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], '#') << "n = " << c.n;
    }
    char untouched[4] = {'#', '#', '#', '#'};
    // With size 0 or below there is no room even for a terminator, so the first byte must stay as
    // it was.
    nearest_spot_ink(Rgb{254, 221, 0}, untouched, 0);
    nearest_spot_ink(Rgb{254, 221, 0}, untouched, -3);
    EXPECT_EQ(untouched[0], '#');
}

TEST(SpotInks, FirstUseFromManyThreadsSeesOneTable) {
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes only its own element, so no lock is needed,
    // and the joins come before the values are read.
    std::vector<double> d(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&d, i] { d[i] = nearest_spot_ink(Rgb{250, 66, 58}, nullptr, 0); });
    for (auto& t : threads) t.join();
    for (int i = 1; i < 8; ++i) EXPECT_EQ(d[i], d[0]);
}

TEST(SpotInks, BasicInkNames) {
    struct Case {
        Rgb c;
        const char* name;
    };
    // The greys bracket the limits: 20 is still Black and 50 is not, 250 is White and 240 is not.
    // (30,0,0) and (255,250,200) show that a dark or bright colour with unequal channels can go
    // unnamed. A null name means no basic ink applies.
    const Case cases[] = {{{0, 0, 0}, "Black"},       {{20, 20, 20}, "Black"},    {{50, 50, 50}, nullptr},
                          {{128, 128, 128}, nullptr}, {{250, 250, 250}, "White"}, {{240, 240, 240}, nullptr},
                          {{255, 255, 255}, "White"}, {{30, 0, 0}, nullptr},      {{255, 250, 200}, nullptr}};
    for (const Case& c : cases) {
        const char* got = basic_ink_name(c.c);
        if (c.name)
            EXPECT_STREQ(got, c.name) << c.c.r << "," << c.c.g << "," << c.c.b;
        else
            EXPECT_EQ(got, nullptr) << c.c.r << "," << c.c.g << "," << c.c.b;
    }
}

}  // namespace
