// The text helpers shared by the job folder, the run settings, the JSON
// documents and the tools: the number rule, decimal and fixed-point numbers,
// JSON strings and bounded concatenation.
#include "host/text_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Goes by len, so the bytes need no terminator.
std::string text(const GrowArray<uint8_t>& a) {
    return std::string(reinterpret_cast<const char*>(a.data), a.len);
}

// The key must match as a whole, so neither ab nor xb counts as b, and its first match decides:
// b=x&b=2 finds nothing instead of moving on to 2. An exponent without digits is ignored, so 3e
// reads as 3. Too small a number is found as 0, while too large a one is not found.
TEST(QueryNumber, FollowsTheOneNumberRule) {
    struct {
        const char* text;
        const char* key;
        int found;
        double value;
    } cases[] = {
        {"a=1&b=-2.5x", "b", 1, -2.5},
        {"b=.5", "b", 1, 0.5},
        {"ab=3", "b", 0, 0},
        {"b=-x", "b", 0, 0},
        {"run?b=7", "b", 1, 7},
        {"b=1&b=2", "b", 1, 1},
        {"b=x&b=2", "b", 0, 0},
        {"b=3.", "b", 1, 3},
        {"b=-.25", "b", 1, -0.25},
        {"b", "b", 0, 0},
        {"", "b", 0, 0},
        {"xb=1&b=4", "b", 1, 4},
        // Exponents; a value that is not finite does not count.
        {"b=1e308", "b", 1, 1e308},
        {"b=1e5&c=2", "b", 1, 1e5},
        {"b=2.5E-3", "b", 1, 0.0025},
        {"b=-4e+2", "b", 1, -400},
        {"b=3e", "b", 1, 3},
        {"b=3e-x", "b", 1, 3},
        {"b=.5e1", "b", 1, 5},
        {"b=0e999", "b", 1, 0},
        {"b=1e-400", "b", 1, 0},
        {"b=1e309", "b", 0, 0},
        {"b=-1e999999999999", "b", 0, 0},
        {"b=1e309&b=2", "b", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 99 is no expected value, so it shows that the output stays untouched when nothing is
        // found.
        double v = 99;
        EXPECT_EQ(query_number(c.text, c.key, &v), c.found);
        EXPECT_DOUBLE_EQ(v, c.found ? c.value : 99);
    }
}

TEST(TextHelpers, DecimalAndBoundedConcatenation) {
    GrowArray<uint8_t> t{};
    append_decimal(t, 0);
    append_decimal(t, -17);
    // The edge case: its positive counterpart does not fit in an int32_t, so plain negation would
    // overflow.
    append_decimal(t, INT32_MIN);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t.data), t.len), "0-17-2147483648");
    grow_free(t);
    char buf[6];
    // Seven characters meet six bytes: five are kept and the last byte is the terminator.
    concat_bounded(buf, sizeof buf, "abc", "defg");
    EXPECT_STREQ(buf, "abcde");
    // A null part counts as empty, and the text is written from the start of the buffer, not after
    // "abcde".
    concat_bounded(buf, sizeof buf, nullptr, "xy");
    EXPECT_STREQ(buf, "xy");
}

// 22.5 is an exact half and gives 23, where rounding to even would give 22. 123.999 carries into
// the whole part. -0.04 keeps its sign after rounding to zero, but negative zero itself prints
// without one.
TEST(TextHelpers, FixedDecimalsRoundHalfUp) {
    struct {
        double v;
        int32_t d;
        const char* out;
    } cases[] = {{0.4567, 3, "0.457"},   {30, 1, "30.0"},  {22.5, 0, "23"},    {-0.04, 1, "-0.0"},
                 {0.45, 3, "0.450"},     {-0.0, 1, "0.0"}, {0.005, 2, "0.01"}, {1.05, 1, "1.1"},
                 {-12.345, 2, "-12.35"}, {7, 0, "7"},      {0.5, 2, "0.50"},   {123.999, 2, "124.00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        GrowArray<uint8_t> b{};
        append_fixed(b, c.v, c.d);
        EXPECT_EQ(text(b), c.out);
        grow_free(b);
    }
}

TEST(TextHelpers, JsonStringsEscapeQuoteAndBackslashAndBlankControlBytes) {
    GrowArray<uint8_t> b{};
    // Tab and newline each become one space, while the two UTF-8 bytes of the last letter pass
    // unchanged.
    append_json_string(b, "a\"b\\c\td\ne caf\xc3\xa9");
    EXPECT_EQ(text(b), "\"a\\\"b\\\\c d e caf\xc3\xa9\"");
    b.len = 0;
    append_json_string(b, nullptr);
    EXPECT_EQ(text(b), "\"\"");
    grow_free(b);
}

}  // namespace
