/*
 * Checks the I, F, E, G, 1PG, X and T field formatters, whose layout follows Fortran edit
 * descriptors, against tables of exact output strings. Each table row passes a value, a width and
 * a digit count to one formatter and compares the whole string. On failure the row's descriptor is
 * streamed into the message so the row can be found. The tables fix these rules: a field that
 * cannot hold the value becomes a row of asterisks, ties are judged on the exact binary value and
 * round away from zero, and three-digit exponents replace the letter. The last test compares
 * random values with snprintf digits rewritten into the same layout.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace enk {
namespace {

// The F, E and G tables share these to check that non-finite values print right-justified as text
// and turn to asterisks when the text does not fit.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// fmt_i right-justifies the value in w columns, and the sign counts against the width. For
// example, 1234567 has seven digits for six columns, so it gives six asterisks. The last row
// checks that the most negative int64 prints all 19 digits and its sign in exactly 20 columns.
TEST(FormatI, Table) {
    struct Case {
        std::int64_t value;
        int w;
        std::string out;
    };
    const std::vector<Case> cases = {
        {42, 6, "    42"},
        {-42, 6, "   -42"},
        {0, 3, "  0"},
        {123456, 6, "123456"},
        {1234567, 6, "******"},
        {-12345, 6, "-12345"},
        {-123456, 6, "******"},
        {std::numeric_limits<std::int64_t>::min(), 20, "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_i(c.value, c.w), c.out) << c.value << " I" << c.w;
}

// m is a minimum count of digits, padded with zeros before the sign is placed. For example, -5 in
// I4.2 gives " -05", while I3.3 would need four characters and overflows. Zero with m of 0 prints
// no digit at all, only blanks.
TEST(FormatI, MinimumDigits) {
    struct Case {
        std::int64_t value;
        int w, m;
        std::string out;
    };
    const std::vector<Case> cases = {
        {5, 2, 2, "05"},   {7, 4, 2, "  07"},  {123, 4, 2, " 123"}, {-5, 4, 2, " -05"},
        {0, 2, 2, "00"},   {0, 3, 0, "   "},   {0, 3, 1, "  0"},   {5, 2, 3, "**"},
        {-5, 3, 3, "***"}, {100, 2, 2, "**"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_i(c.value, c.w, c.m), c.out) << c.value << " I" << c.w << "." << c.m;
    }
}

// This layout is shared by the F, E and G tables: w is the total width and d is the number of
// digits, either after the point or significant for G.
struct RealCase {
    double value;
    int w, d;
    std::string out;
};

// F keeps d decimals and a point even when d is 0. The leading zero is dropped only when the field
// is one column short. Negative zero prints unsigned, but a negative value that rounds to zero
// keeps its minus sign. For example, 99.996 rounds to 100.00, which needs six columns in five, so
// it gives asterisks.
TEST(FormatF, Table) {
    const std::vector<RealCase> cases = {
        {1.5, 5, 2, " 1.50"},
        {-1.5, 5, 2, "-1.50"},
        {7.0, 5, 2, " 7.00"},
        {0.5, 5, 2, " 0.50"},
        {-0.5, 5, 2, "-0.50"},
        {0.5, 4, 2, "0.50"},
        {-0.5, 4, 2, "-.50"},   // the leading zero goes only when there is no room
        {0.5, 3, 2, ".50"},
        {0.5, 2, 2, "**"},
        {12.345, 5, 2, "12.35"},  // the double lies above 12.345
        {2.675, 5, 2, " 2.67"},   // the double lies below 2.675
        {0.125, 5, 2, " 0.13"},   // an exact tie rounds away from zero
        {-0.125, 5, 2, "-0.13"},
        {0.005, 5, 2, " 0.01"},   // the double lies above 0.005
        {0.0049999, 5, 2, " 0.00"},
        {9.995, 5, 2, " 9.99"},
        {9.9951, 5, 2, "10.00"},
        {59.999, 5, 2, "60.00"},
        {99.996, 5, 2, "*****"},
        {2.5, 3, 0, " 3."},
        {-2.5, 3, 0, "-3."},
        {0.3, 3, 0, " 0."},
        {0.0, 5, 2, " 0.00"},
        {-0.0, 5, 2, " 0.00"},
        {-0.001, 5, 2, "-0.00"},
        {1e-10, 5, 2, " 0.00"},
        {1e20, 25, 1, "  100000000000000000000.0"},
        {1e300, 10, 2, "**********"},
        {NaN, 5, 2, "  NaN"},
        {Inf, 5, 2, "  Inf"},
        {-Inf, 5, 2, " -Inf"},
        {Inf, 10, 2, "  Infinity"},
        {NaN, 2, 1, "**"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_f(c.value, c.w, c.d), c.out) << c.value << " F" << c.w << "." << c.d;
    }
}

// E prints one digit before the point, d digits after it, then E and a signed two-digit exponent.
// The subnormal 1e-310 is still normalised to 1.00000. A carry can push the exponent into three
// digits, as 9.9999999e99 does.
TEST(FormatE, Table) {
    const std::vector<RealCase> cases = {
        {123456.7, 12, 5, " 1.23457E+05"},
        {0.0, 12, 5, " 0.00000E+00"},
        {-0.0, 12, 5, " 0.00000E+00"},
        {-1e-5, 12, 5, "-1.00000E-05"},
        {1e300, 12, 5, " 1.00000+300"},
        {-1.1e300, 12, 5, "-1.10000+300"},
        {1e-300, 12, 5, " 1.00000-300"},
        {1e-310, 12, 5, " 1.00000-310"},
        {9.9999999e99, 12, 5, " 1.00000+100"},
        {9.9999999e-100, 12, 5, " 1.00000E-99"},
        {0.125, 10, 1, "   1.3E-01"},  // exact tie away from zero
        {-1e300, 11, 5, "***********"},
        {1.0, 4, 5, "****"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_e(c.value, c.w, c.d), c.out) << c.value << " E" << c.w << "." << c.d;
    }
}

TEST(FormatG, FixedAndExponentForms) {
    const std::vector<RealCase> cases = {
        // fixed form: d significant digits in w-4 columns, then 4 blanks
        {2.5, 12, 5, "  2.5000    "},
        {1.0, 12, 5, "  1.0000    "},
        {-123.456, 12, 5, " -123.46    "},
        {12345.6, 12, 5, "  12346.    "},
        {99999.4, 12, 5, "  99999.    "},
        {9.999996, 12, 5, "  10.000    "},
        {0.1, 12, 5, " 0.10000    "},
        {-0.1, 12, 5, "-0.10000    "},
        {0.0999996, 12, 5, " 0.10000    "},  // rounds up into the fixed range
        {3.14159265, 13, 6, "  3.14159    "},
        {1.0, 14, 7, "  1.000000    "},
        {2.5, 23, 16, "  2.500000000000000    "},
        {0.1, 23, 16, " 0.1000000000000000    "},
        {1.0 / 3.0, 23, 16, " 0.3333333333333333    "},
        {123456789.123, 23, 16, "  123456789.1230000    "},
        {-0.5, 11, 5, "-.50000    "},
        {5.0, 11, 5, " 5.0000    "},
        {0.5, 11, 5, "0.50000    "},
        {123.45, 12, 5, "  123.45    "},
        {100.0, 12, 5, "  100.00    "},
        {23.45, 12, 5, "  23.450    "},
        {0.5, 12, 6, "0.500000    "},
        {1234.5678, 12, 6, " 1234.57    "},
        {-1.1e300, 12, 6, "************"},
        // zero: d-1 decimals in the fixed form
        {0.0, 12, 5, "  0.0000    "},
        {-0.0, 12, 5, "  0.0000    "},
        {0.0, 23, 16, "  0.000000000000000    "},
        // exponent form: one digit before the point and d after
        {123456.7, 12, 5, " 1.23457E+05"},
        {99999.6, 12, 5, " 9.99996E+04"},
        {0.01, 12, 5, " 1.00000E-02"},
        {0.099999, 12, 5, " 9.99990E-02"},
        {-0.01, 12, 5, "-1.00000E-02"},
        {1.0e30, 12, 5, " 1.00000E+30"},
        {1.0e35, 12, 5, " 1.00000E+35"},
        {1e16, 23, 16, " 1.0000000000000000E+16"},
        // three-digit exponents take the letter's place
        {1.0e300, 12, 5, " 1.00000+300"},
        {-1.1e300, 12, 5, "-1.10000+300"},
        {-1.22e300, 12, 5, "-1.22000+300"},
        {1e-300, 12, 5, " 1.00000-300"},
        {9.9999999e99, 12, 5, " 1.00000+100"},
        // overflow of the field
        {-123456.7, 11, 5, "***********"},
        {NaN, 12, 5, "         NaN"},
        {-Inf, 12, 5, "   -Infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_g(c.value, c.w, c.d), c.out) << c.value << " G" << c.w << "." << c.d;
        // Every output, including asterisks and non-finite text, must be exactly w characters
        // long.
        EXPECT_EQ(fmt_g(c.value, c.w, c.d).size(), static_cast<size_t>(c.w));
    }
}

// The three rows check a fixed form with two integer digits, the E form, and a fixed form with
// four integer digits.
TEST(FormatG, ScaleFactorOneForm) {
    EXPECT_EQ(fmt_1pg(10.0 / 0.4, 12, 5), "  25.000    ");
    EXPECT_EQ(fmt_1pg(1.0e30, 12, 5), " 1.00000E+30");
    EXPECT_EQ(fmt_1pg(1000.0, 12, 5), "  1000.0    ");
}

// fmt_x(n) gives n blanks. fmt_t(line, c) prepares the line so that the next character lands in
// 1-based column c. It pads with blanks up to c-1 characters, or it truncates a longer line, so
// column 1 empties the line.
TEST(FormatXT, BlanksAndTabs) {
    EXPECT_EQ(fmt_x(3), "   ");
    EXPECT_EQ(fmt_x(0), "");
    std::string line = "abc";
    fmt_t(line, 10);
    EXPECT_EQ(line, "abc      ");
    line += "x";
    EXPECT_EQ(line.find('x'), 9u);  // column 10
    line = "abcdef";
    fmt_t(line, 3);
    EXPECT_EQ(line, "ab");
    fmt_t(line, 1);
    EXPECT_EQ(line, "");
}

// Away from exact ties the digits must be those of the correctly rounded
// C conversions; this sweeps magnitudes to exercise carries and exponents.
TEST(FormatRounding, AgreesWithCorrectlyRoundedDigits) {
    // A fixed seed makes any failing value repeat on every run.
    std::mt19937_64 gen(12345);
    std::uniform_real_distribution<double> mant(1.0, 10.0);
    // Exponents below about -308 give subnormals, or zero through underflow in pow. Zero is
    // skipped at the next check, because it has no normalised digits to compare.
    std::uniform_int_distribution<int> expo(-320, 300);
    char buf[128];
    for (int i = 0; i < 20000; ++i) {
        const double v = (i % 2 ? -1.0 : 1.0) * mant(gen) * std::pow(10.0, expo(gen));
        if (v == 0.0 || !std::isfinite(v)) continue;
        // %.9e gives ten correctly rounded significant digits. The lines below move its exponent
        // into the E layout: the letter stays for two digits and is dropped for three. The result
        // is then right-justified in 20 columns.
        std::snprintf(buf, sizeof buf, "%.9e", v);
        std::string expect = buf;
        const auto epos = expect.find('e');
        const int x = std::atoi(expect.c_str() + epos + 1);
        char tail[16];
        if (std::abs(x) <= 99) {
            std::snprintf(tail, sizeof tail, "E%c%02d", x < 0 ? '-' : '+', std::abs(x));
        } else {
            std::snprintf(tail, sizeof tail, "%c%03d", x < 0 ? '-' : '+', std::abs(x));
        }
        expect = expect.substr(0, epos) + tail;
        expect = std::string(20 - expect.size(), ' ') + expect;
        ASSERT_EQ(fmt_e(v, 20, 9), expect) << v;

        // This scales v so its magnitude lies near 1000 to 10000. Four decimals then compare about
        // eight significant digits of fmt_f against %.4f.
        const double f = v / std::pow(10.0, std::floor(std::log10(std::fabs(v)))) * 1000.0;
        std::snprintf(buf, sizeof buf, "%.4f", f);
        std::string fexpect = buf;
        fexpect = std::string(20 - fexpect.size(), ' ') + fexpect;
        ASSERT_EQ(fmt_f(f, 20, 4), fexpect) << f;
    }
}

}  // namespace
}  // namespace enk
