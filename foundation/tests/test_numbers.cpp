/*
 * Tests the readers that turn text into an int or a double, the column-field reader built on them,
 * and the width-limited integer writer. Each reader returns 0 on success and 1 on failure. The
 * outputs are preset to sentinels and checked only on success, so what a failed read leaves is not
 * fixed. In the reading rules shown, blanks anywhere are ignored, a comma ends the number and
 * blank text reads as zero.
 */
#include "foundation/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace enk {
namespace {

struct IntCase {
    std::string text;
    int status;
    int value;
};

// Blanks are dropped anywhere, so "  - 4 2" reads as -42. Text after the first comma is ignored,
// even if it is not numeric. A tab is not a blank and fails. The range is exactly that of int, so
// -2147483648 reads but 2147483648 fails.
TEST(ReadInt, Table) {
    const std::vector<IntCase> cases = {
        {"", 0, 0},
        {"     ", 0, 0},
        {"-7", 0, -7},
        {"+7", 0, 7},
        {" 1 2 ", 0, 12},
        {"12,5", 0, 12},
        {"12,x", 0, 12},
        {",5", 0, 0},
        {"  - 4 2", 0, -42},
        {"007", 0, 7},
        {"2147483647", 0, 2147483647},
        {"-2147483648", 0, -2147483647 - 1},
        {"2147483648", 1, 0},
        {"-2147483649", 1, 0},
        {"3000000000", 1, 0},
        {"99999999999999999999999", 1, 0},
        {"12.0", 1, 0},
        {"1e3", 1, 0},
        {"-", 1, 0},
        {"+", 1, 0},
        {"--1", 1, 0},
        {"1-", 1, 0},
        {"abc", 1, 0},
        {"0x1A", 1, 0},
        {"1\t2", 1, 0},
    };
    for (const auto& c : cases) {
        int v = -12345;
        EXPECT_EQ(read_int_from_text(c.text, v), c.status) << "text '" << c.text << "'";
        if (c.status == 0) {
            EXPECT_EQ(v, c.value) << "text '" << c.text << "'";
        }
    }
}

struct RealCase {
    std::string text;
    int status;
    double value;
};

// The exponent letter may be E, e, D or d, or it may be left out when a signed exponent follows
// the mantissa, as in "1.5-3". Underflow reads as 0.0, but overflow fails. Words such as nan or
// inf, hex forms and fractional exponents are all rejected.
TEST(ReadDouble, Table) {
    const std::vector<RealCase> cases = {
        {"", 0, 0.0},
        {"   ", 0, 0.0},
        {"2", 0, 2.0},
        {"1.5d3", 0, 1500.0},
        {"1.5D3", 0, 1500.0},
        {"1.5E+3", 0, 1500.0},
        {"1.5e-3", 0, 0.0015},
        {"1.5-3", 0, 0.0015},
        {"1.5+3", 0, 1500.0},
        {".5", 0, 0.5},
        {"5.", 0, 5.0},
        {"-.5", 0, -0.5},
        {"+2.25", 0, 2.25},
        {" 1 . 2 5 ", 0, 1.25},
        {"1.5 E 3", 0, 1500.0},
        {"12,5", 0, 12.0},
        {"1d3,junk", 0, 1000.0},
        {"0.1", 0, 0.1},
        {"1.0e300", 0, 1.0e300},
        {"-1.1E300", 0, -1.1e300},
        {"1.7976931348623157e308", 0, 1.7976931348623157e308},
        {"1e-400", 0, 0.0},
        {"000000000000000000000000000000123.5", 0, 123.5},
        {"1e400", 1, 0.0},
        {"1.8e308", 1, 0.0},
        {"abc", 1, 0.0},
        {"nan", 1, 0.0},
        {"NaN", 1, 0.0},
        {"inf", 1, 0.0},
        {"-Infinity", 1, 0.0},
        {"0x1p3", 1, 0.0},
        {"1e", 1, 0.0},
        {"1e+", 1, 0.0},
        {"1.5-", 1, 0.0},
        {"1.2.3", 1, 0.0},
        {".", 1, 0.0},
        {"-", 1, 0.0},
        {"e5", 1, 0.0},
        {"1q3", 1, 0.0},
        {"1.5e3x", 1, 0.0},
        {"1e3.5", 1, 0.0},
    };
    for (const auto& c : cases) {
        double v = -999.0;
        EXPECT_EQ(read_double_from_text(c.text, v), c.status) << "text '" << c.text << "'";
        if (c.status == 0) {
            EXPECT_EQ(v, c.value) << "text '" << c.text << "'";
        }
    }
}

TEST(ReadDouble, ConversionIsCorrectlyRounded) {
    // Halfway cases and long digit strings that a naive digit-by-digit
    // conversion gets wrong in the last bit.
    double v = 0.0;
    ASSERT_EQ(read_double_from_text("9007199254740993", v), 0);
    // 2^53+1 lies exactly halfway between 2^53 and 2^53+2, and round-half-to-even picks 2^53.
    EXPECT_EQ(v, 9007199254740992.0);
    ASSERT_EQ(read_double_from_text("2.2250738585072011e-308", v), 0);
    EXPECT_EQ(v, 2.2250738585072011e-308);
    ASSERT_EQ(read_double_from_text("0.30000000000000001665", v), 0);
    EXPECT_EQ(v, 0.3);
    ASSERT_EQ(read_double_from_text("123456789012345678901234567890D-29", v), 0);
    EXPECT_EQ(v, 1.2345678901234568);
}

TEST(ReadDouble, LongExponentDigitsDoNotWrap) {
    double v = 0.0;
    EXPECT_EQ(read_double_from_text("1e00000000000000000000002", v), 0);
    EXPECT_EQ(v, 100.0);
    // An exponent with too many digits must not wrap into a small one. A huge positive exponent
    // overflows and fails, while a huge negative one underflows to zero.
    EXPECT_EQ(read_double_from_text("1e99999999999999999999", v), 1);
    EXPECT_EQ(read_double_from_text("1e-99999999999999999999", v), 0);
    EXPECT_EQ(v, 0.0);
}

// The whole text may be at most 999 characters. At 1000 it fails, even when every character is a
// blank.
TEST(ReadWidth, WholeTextAtMost999) {
    int i = 0;
    double r = 0.0;
    const std::string t999 = std::string(998, ' ') + "7";
    const std::string t1000 = std::string(999, ' ') + "7";
    EXPECT_EQ(read_int_from_text(t999, i), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(read_int_from_text(t1000, i), 1);
    EXPECT_EQ(read_int_from_text(std::string(1000, ' '), i), 1);
    EXPECT_EQ(read_double_from_text(t999, r), 0);
    EXPECT_EQ(r, 7.0);
    EXPECT_EQ(read_double_from_text(t1000, r), 1);
}

// Columns are 1-based and inclusive, so 5..6 is "25" and 8..13 is "-3.5d1". Kind 0 writes only i,
// and kind 1 writes only r. Kind 2 succeeds and leaves both untouched. A real value in an integer
// field fails.
TEST(ReadNumberField, KindsAndWidths) {
    const std::string line = "abc 25 -3.5d1";
    int i = -1;
    double r = -1.0;
    EXPECT_EQ(read_number_field(0, 5, 6, i, r, line), 0);
    EXPECT_EQ(i, 25);
    EXPECT_EQ(r, -1.0);

    EXPECT_EQ(read_number_field(1, 8, 13, i, r, line), 0);
    EXPECT_EQ(r, -35.0);
    EXPECT_EQ(i, 25);

    EXPECT_EQ(read_number_field(0, 8, 13, i, r, line), 1);
    EXPECT_EQ(read_number_field(1, 1, 3, i, r, line), 1);

    i = 4;
    r = 4.0;
    EXPECT_EQ(read_number_field(2, 1, 3, i, r, line), 0);
    EXPECT_EQ(i, 4);
    EXPECT_EQ(r, 4.0);
}

TEST(ReadNumberField, FieldAtMost99Wide) {
    // A field that runs past the end of the line reads the blank fill.
    const std::string line = "x 5";
    int i = 0;
    double r = 0.0;
    // Columns 3..101 are 99 wide and read "5" followed by blank fill. Columns 3..102 are 100 wide
    // and fail.
    EXPECT_EQ(read_number_field(0, 3, 101, i, r, line), 0);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(read_number_field(1, 3, 101, i, r, line), 0);
    EXPECT_EQ(r, 5.0);
    EXPECT_EQ(read_number_field(0, 3, 102, i, r, line), 1);
    EXPECT_EQ(read_number_field(1, 3, 102, i, r, line), 1);

    const std::string wide = std::string(98, ' ') + "42";
    EXPECT_EQ(read_number_field(0, 2, 100, i, r, wide), 0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(read_number_field(0, 1, 100, i, r, wide), 1);
}

TEST(ReadNumberField, BadPositions) {
    int i = 0;
    double r = 0.0;
    // Column 0 fails because columns start at 1, and a last column before the first fails too. A
    // range lying wholly past the end of the line reads as blank, which gives 0.
    EXPECT_EQ(read_number_field(0, 0, 2, i, r, "12"), 1);
    EXPECT_EQ(read_number_field(0, 3, 2, i, r, "12"), 1);
    EXPECT_EQ(read_number_field(0, 5, 6, i, r, "12"), 0);  // all blank fill
    EXPECT_EQ(i, 0);
}

// The width is a limit, not padding. The digits come back unpadded, and a value that needs more
// characters gives width asterisks. For example, -10 needs three characters for two columns, and a
// width of 0 gives an empty string.
TEST(WriteInt, Table) {
    struct Case {
        int value, width;
        std::string out;
    };
    const std::vector<Case> cases = {
        {42, 10, "42"},
        {-5, 10, "-5"},
        {100, 2, "**"},
        {99, 2, "99"},
        {-9, 2, "-9"},
        {-10, 2, "**"},
        {0, 1, "0"},
        {2147483647, 10, "2147483647"},
        {-2147483647 - 1, 11, "-2147483648"},
        {-2147483647 - 1, 10, "**********"},
        {7, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_int_to_text(c.value, c.width), c.out) << c.value << " in " << c.width;
    }
}

}  // namespace
}  // namespace enk
