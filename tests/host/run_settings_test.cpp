// The page's run? query into the user-settings block and the two host flags.
#include "host/run_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The settings of the page's first info document (page_router_test's
// InfoBeforeAnyJob), sent back as the page sends them.
constexpr char kFirstInfoAsQuery[] =
    "run?bg=0&cm=30.0&inks=12&lpi=45&angle=22.5&mode=0&knock=50&mesh=77&eff=2&lib=0&ub=1&line=1"
    "&clean=1&film=0&hires=1&tiff=0&ubd=100&ubc=-1&hw=0";

// Compares the settings as raw bytes, so a field added to RunSettings is covered with no new line
// here. A field whose two start values differ must also have a page key, or the second half fails:
// parsing could not bring the block to the host's values.
TEST(RunSettings, HostStartValuesRoundTripThroughThePage) {
    RunSettings start, echoed;
    init_host_run_settings(&start);
    echoed = start;
    // 7 is a value the query never gives, so the zeros checked below show that the parser wrote
    // both flags and did not just leave them alone.
    uint8_t hw = 7, tiff = 7;
    parse_run_settings(&echoed, &hw, &tiff, kFirstInfoAsQuery);
    EXPECT_EQ(std::memcmp(&start, &echoed, sizeof start), 0);
    EXPECT_EQ(hw, 0);
    EXPECT_EQ(tiff, 0);
    // The block's own start values differ from the host's only in what the
    // page's first document sets: the same query makes them the host's.
    RunSettings block;
    init_run_settings(&block);
    // Without this check the last comparison could pass even if the parser had changed nothing.
    EXPECT_NE(std::memcmp(&block, &start, sizeof start), 0);
    // The query still holds hw and tiff; with null flag pointers the parser has to skip them.
    parse_run_settings(&block, nullptr, nullptr, kFirstInfoAsQuery);
    EXPECT_EQ(std::memcmp(&block, &start, sizeof start), 0);
}

// Holds the key table, the printed key list, is_run_key and the parser to each other. A new entry
// in kRunKeys needs its name in the literal lists, and one of the three trial values must change
// its field.
TEST(RunSettings, EveryListedKeyIsParsedAndNoOther) {
    GrowArray<uint8_t> list{};
    append_run_key_list(list, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data), list.len),
              "bg cm inks lpi angle mode knock mesh eff lib ub line clean film hires tiff ubd ubc hw");
    // Resetting the length reuses the buffer, so the second list starts from its beginning and a
    // single grow_free is enough.
    list.len = 0;
    append_run_key_list(list, false);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data), list.len),
              "bg cm inks lpi angle mode knock mesh eff lib ub line clean film hires ubd ubc");
    grow_free(list);
    RunSettings start;
    init_host_run_settings(&start);
    for (int32_t k = 0; k < kRunKeyCount; ++k) {
        const RunKey& key = kRunKeys[k];
        SCOPED_TRACE(key.name);
        EXPECT_TRUE(is_run_key(key.name, true));
        EXPECT_EQ(is_run_key(key.name, false), !key.host_only);
        // One of 0, 2 and 40 (values of every field's range) changes the
        // field, or the host flag.
        bool changed = false;
        uint8_t hw = 0, tiff = 0;
        // One value would not do for every key: it may equal the start value or be refused. The
        // angle, for example, starts at 22.5 and stays there for 0 and 2; only 40 moves it, to 45.
        for (const char* v : {"0", "2", "40"}) {
            std::string q = std::string("run?") + key.name + "=" + v;
            // A fresh copy for each value keeps one trial from hiding or adding to another. The
            // two flags are not reset, so after the loop they hold what the last value, 40, left.
            RunSettings s = start;
            parse_run_settings(&s, &hw, &tiff, q.c_str());
            changed = changed || std::memcmp(&s, &start, sizeof s) != 0;
        }
        EXPECT_EQ(changed, !key.host_only);
        // A host-only key must leave exactly one flag at 1, although the value was 40, and must
        // not touch the other. Page settings leave both at 0.
        EXPECT_EQ(hw + tiff, key.host_only ? 1 : 0);
    }
    EXPECT_FALSE(is_run_key("colour", true));
    EXPECT_FALSE(is_run_key(nullptr, true));
    RunSettings s = start;
    // auto_upscale is a real field of the block, yet a query must not reach it.
    parse_run_settings(&s, nullptr, nullptr, "run?colour=3&auto_upscale=0");  // not page keys
    EXPECT_EQ(std::memcmp(&s, &start, sizeof s), 0);
}

// One query, the field read back, its value afterwards (from the start values).
struct ParseCase {
    const char* query;
    // A reader function instead of a member pointer, because the fields differ in type and the two
    // flags live outside RunSettings; everything is compared as double.
    double (*field)(const RunSettings&, uint8_t hw, uint8_t tiff);
    // For refused input this is the start value of init_run_settings, such as 9 for inks.
    double value;
};

double inks(const RunSettings& s, uint8_t, uint8_t) { return s.inks; }
double cm(const RunSettings& s, uint8_t, uint8_t) { return s.cm; }
double angle(const RunSettings& s, uint8_t, uint8_t) { return s.angle; }
// Filled from the key "mode": exactly 2 gives 1, while 1 and 2.5 give 0.
double raster(const RunSettings& s, uint8_t, uint8_t) { return s.raster; }
double knock(const RunSettings& s, uint8_t, uint8_t) { return s.knock; }
double mesh(const RunSettings& s, uint8_t, uint8_t) { return s.mesh; }
double ubd(const RunSettings& s, uint8_t, uint8_t) { return s.ubd; }
double ubc(const RunSettings& s, uint8_t, uint8_t) { return s.ubc; }
double lib(const RunSettings& s, uint8_t, uint8_t) { return s.lib; }
double bg(const RunSettings& s, uint8_t, uint8_t) { return s.bg; }
double eff(const RunSettings& s, uint8_t, uint8_t) { return s.eff; }
double lpi(const RunSettings& s, uint8_t, uint8_t) { return s.lpi; }
double hw(const RunSettings&, uint8_t h, uint8_t) { return h; }
double tiff(const RunSettings&, uint8_t, uint8_t t) { return t; }
double upscale(const RunSettings& s, uint8_t, uint8_t) { return s.auto_upscale; }
double film(const RunSettings& s, uint8_t, uint8_t) { return s.film; }

TEST(RunSettings, ParseRules) {
    // Whole-number fields drop the fraction, 7.9 to 7, and inks stops at the int32 maximum instead
    // of wrapping. The first match of a key wins, so bg=1&bg=0 gives 1, and xbg does not count as
    // bg.
    const ParseCase cases[] = {
        {"run?inks=7.9", inks, 7},
        {"run?inks=-3", inks, -3},
        {"run?inks=", inks, 9},
        {"run?angle=40", angle, 45},
        {"run?angle=39.99", angle, 22.5},
        {"run?angle=-50", angle, 22.5},
        {"run?mode=2", raster, 1},
        {"run?mode=1", raster, 0},
        {"run?mode=2.5", raster, 0},
        {"run?knock=100", knock, 100},
        {"run?knock=100.5", knock, 50},
        {"run?knock=-1", knock, 50},
        {"run?knock=0", knock, 0},
        {"run?mesh=19", mesh, 77},
        {"run?mesh=201", mesh, 77},
        {"run?mesh=77.9", mesh, 77},
        {"run?mesh=200", mesh, 200},
        {"run?ubd=20", ubd, 0.3},
        {"run?ubd=55", ubd, 0.55},
        {"run?ubd=150", ubd, 1.0},
        {"run?ubc=-0.5", ubc, -1},
        {"run?ubc=0", ubc, 0},
        {"run?ubc=250", ubc, 1.0},
        {"run?lib=-3", lib, 1},
        {"run?lib=0.0", lib, 0},
        {"run?lib=x", lib, 0},
        {"run?xbg=1&bg=0", bg, 0},
        {"run?bg=1&bg=0", bg, 1},
        {"run?bg=2", bg, 2},
        {"run?cm=.5", cm, 0.5},
        {"run?cm=-.5", cm, -0.5},
        {"run?eff=2", eff, 2},
        {"run?lpi=65.5", lpi, 65.5},
        {"run?hw=1", hw, 1},
        {"run?tiff=3", tiff, 1},
        {"run?auto_upscale=0", upscale, 1},
        {"run?film=1&inks=4", film, 1},
        {"run?inks=99999999999", inks, 2147483647},
        {"run?lpi=6.5e1", lpi, 65},
        {"run?lpi=1e309", lpi, 45},  // not finite: the setting keeps its value
        {"run?knock=1e5", knock, 50},
        {"run?knock=1e1", knock, 10},
        {"run?cm=3e-1", cm, 0.3},
        {"", inks, 9},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.query);
        RunSettings s;
        // Each case starts afresh, so a refused value shows up as the start value and not as the
        // result of an earlier case.
        init_run_settings(&s);
        uint8_t h = 0, t = 0;
        parse_run_settings(&s, &h, &t, c.query);
        EXPECT_DOUBLE_EQ(c.field(s, h, t), c.value);
    }
}

TEST(RunSettings, OnlyTheKeysGivenChangeAndFlagsMayBeAbsent) {
    RunSettings s;
    init_run_settings(&s);
    // The query below has no lib key. Starting from 1 exposes a parser that takes a missing key
    // for 0.
    s.lib = 1;
    parse_run_settings(&s, nullptr, nullptr,
                       "run?bg=1&cm=20&inks=6&lpi=55&angle=45&mode=2&knock=30&mesh=90"
                       "&eff=1&ub=0&line=0&clean=0&film=1&hires=0&tiff=1&ubd=80&ubc=10&hw=1");
    EXPECT_EQ(s.bg, 1);
    EXPECT_DOUBLE_EQ(s.cm, 20);
    EXPECT_EQ(s.inks, 6);
    EXPECT_DOUBLE_EQ(s.lpi, 55);
    EXPECT_DOUBLE_EQ(s.angle, 45);
    EXPECT_EQ(s.raster, 1);
    EXPECT_DOUBLE_EQ(s.knock, 30);
    EXPECT_EQ(s.mesh, 90);
    EXPECT_EQ(s.eff, 1);
    EXPECT_EQ(s.lib, 1);  // no key: unchanged
    EXPECT_EQ(s.ub, 0);
    EXPECT_EQ(s.line, 0);
    EXPECT_EQ(s.clean, 0);
    EXPECT_EQ(s.film, 1);
    EXPECT_EQ(s.hires, 0);
    // Both are sent as percentages and stored as fractions: 80 becomes 0.8 and 10 becomes 0.1.
    EXPECT_DOUBLE_EQ(s.ubd, 0.8);
    EXPECT_DOUBLE_EQ(s.ubc, 0.1);
    parse_run_settings(&s, nullptr, nullptr, nullptr);  // changes nothing
    // Still the 6 from the first query, so a null query does not put the start value back either.
    EXPECT_EQ(s.inks, 6);
}

}  // namespace
