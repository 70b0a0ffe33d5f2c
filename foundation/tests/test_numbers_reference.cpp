// The field reader against a plain reference reader over many generated
// fields: the reference compacts each field into a string and hands the
// validated parts to the standard conversion, the slow but obvious way. Both
// must agree on the status and, for a field that reads, on every bit of the
// value (the sign of a zero included).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/numbers.h"

namespace enk {
namespace {

// ---- The reference -----------------------------------------------------------

namespace reference {

// read_int and read_double refuse any text longer than this before they scan it. WidthLimitsAgree
// tests the lengths from 998 to 1001 around it.
constexpr std::size_t MAX_TEXT_WIDTH = 999;
// read_field refuses a column range wider than this, so 99 columns can read but 100 fail.
constexpr int MAX_FIELD_WIDTH = 99;

// Keeps what comes before the first comma and drops every blank, so " 1 2,3" becomes "12". Tabs
// and other characters stay and make the scan fail later.
std::string compact_field(std::string_view field) {
    std::string out;
    for (char c : field) {
        if (c == ',') break;
        if (c != ' ') out.push_back(c);
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 on success and 1 on failure. An empty or all-blank field reads as zero. value is
// written only when the scan succeeds, so on failure the caller's value is left as it was.
int scan_int(std::string_view field, int& value) {
    const std::string s = compact_field(field);
    if (s.empty()) {
        value = 0;
        return 0;
    }
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    // A sign with no digits after it fails and does not read as zero.
    if (i == s.size()) return 1;
    // The negative limit is one larger because int reaches -2147483648 but only +2147483647.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i])) return 1;
        v = v * 10 + (s[i] - '0');
        // The check after every digit keeps v below about 2.2e10, well within 64 bits, however
        // long the digit run, so "2147483648" fails and "-2147483648" reads.
        if (v > limit) return 1;
    }
    // The value is negated in 64 bits before the cast, so -2147483648 comes out exact.
    value = static_cast<int>(negative ? -v : v);
    return 0;
}

// Checks the syntax by hand and only then passes a rebuilt "digits.digits e exponent" text to
// std::from_chars, with the sign kept aside. An exponent starts with e, E, d or D, or directly
// with a sign, so "1.5+3" reads as 1500. Results too small for a double read as zero. Results too
// large, and text that does not fit the syntax, fail.
int scan_real(std::string_view field, double& value) {
    const std::string s = compact_field(field);
    if (s.empty()) {
        value = 0.0;
        return 0;
    }
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    std::string int_digits;
    std::string frac_digits;
    while (i < s.size() && is_digit(s[i])) int_digits.push_back(s[i++]);
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) frac_digits.push_back(s[i++]);
    }
    // At least one digit is needed before or after the point: "5." and ".5" read, but "." and "-."
    // fail.
    if (int_digits.empty() && frac_digits.empty()) return 1;
    std::int64_t exponent = 0;
    // Anything left after the mantissa must be an exponent: a letter or a sign, an optional sign
    // after a letter, then at least one digit. So "1e" and "1e+" fail, and so does any trailing
    // character that is not part of an exponent.
    if (i < s.size()) {
        const char c = s[i];
        if (c == 'e' || c == 'E' || c == 'd' || c == 'D') {
            ++i;
        } else if (c != '+' && c != '-') {
            return 1;
        }
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        if (i == s.size()) return 1;
        for (; i < s.size(); ++i) {
            if (!is_digit(s[i])) return 1;
            // The exponent stops growing once it reaches 100000, so a run of 25 digits cannot
            // overflow. The value is then far outside the double range and is handled by the
            // out-of-range branch.
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    // An empty integer part becomes "0". For example "-1.5d2" becomes the text "1.5e2" with
    // negative set, and reads as -150.
    std::string text = int_digits.empty() ? "0" : int_digits;
    if (!frac_digits.empty()) text += "." + frac_digits;
    text += "e" + std::to_string(exponent);
    double magnitude = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude,
                                        std::chars_format::general);
    // from_chars reports result_out_of_range for both overflow and underflow, and the decimal
    // order of the first nonzero digit tells the two apart. "12e400": the order is 2 - 0 - 1 + 400
    // = 401, so the text fails. "0.001e-400": the integer digits are all zero, frac_lead is 2, and
    // the order is -2 - 1 - 400 = -403, so the value reads as zero.
    if (result.ec == std::errc::result_out_of_range) {
        std::int64_t order = 0;
        const std::size_t lead = int_digits.find_first_not_of('0');
        if (lead != std::string::npos) {
            order = static_cast<std::int64_t>(int_digits.size() - lead) - 1 + exponent;
        } else {
            const std::size_t frac_lead = frac_digits.find_first_not_of('0');
            // When every digit is zero the order is taken as -1, on the underflow side.
            order = frac_lead == std::string::npos
                        ? -1
                        : -static_cast<std::int64_t>(frac_lead) - 1 + exponent;
        }
        if (order >= 0) return 1;
        // The sign is applied after this, so "-1e-400" reads as a negative zero, which the
        // bit-for-bit test can tell apart from +0.
        magnitude = 0.0;
    } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return 1;
    }
    if (!std::isfinite(magnitude)) return 1;
    value = negative ? -magnitude : magnitude;
    return 0;
}

int read_int(const std::string& text, int& value) {
    return text.size() > MAX_TEXT_WIDTH ? 1 : scan_int(text, value);
}

int read_double(const std::string& text, double& value) {
    return text.size() > MAX_TEXT_WIDTH ? 1 : scan_real(text, value);
}

// Kind 0 reads an int and kind 1 a real, and any other kind returns 0 without writing either
// output. Columns first..last are 1-based and inclusive. A start before column 1, an empty or
// reversed range, or a range wider than MAX_FIELD_WIDTH returns 1. On failure the outputs are left
// as they were.
int read_field(int kind, int first, int last, int& ivalue, double& rvalue, const std::string& line) {
    if (kind != 0 && kind != 1) return 0;
    if (first < 1 || last < first) return 1;
    if (last - first + 1 > MAX_FIELD_WIDTH) return 1;
    // Padding with last blanks makes the padded line at least last characters long, so substr
    // always gets the full width. With line "12" and columns 2..5 the field is "2   ", which reads
    // as 2, and a range entirely past the end reads as zero.
    const std::string padded = line + std::string(static_cast<std::size_t>(last), ' ');
    const std::string field = padded.substr(static_cast<std::size_t>(first) - 1,
                                            static_cast<std::size_t>(last - first + 1));
    if (kind == 0) {
        int v = 0;
        if (scan_int(field, v) != 0) return 1;
        ivalue = v;
    } else {
        double v = 0.0;
        if (scan_real(field, v) != 0) return 1;
        rvalue = v;
    }
    return 0;
}

}  // namespace reference

// ---- Generated fields ----------------------------------------------------------

std::uint64_t bits_of(double v) {
    // Comparing the bytes and not the doubles tells 0.0 from -0.0, which compare equal as doubles.
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Fields built from the pieces of the syntax, each piece sometimes left out,
// doubled or replaced, with blanks, commas and stray characters thrown in.
class FieldMaker {
public:
    // A fixed seed gives each test the same sequence of fields on every run, so a failing text can
    // be reproduced.
    explicit FieldMaker(std::uint64_t seed) : random_(seed) {}

    // Builds the field in a fixed order: leading blanks, a sign, integer digits, an optional
    // fraction, an optional exponent, then a stray comma, blank, x or tab, extra digits and
    // trailing blanks, and last the random edits of mutate.
    std::string field() {
        std::string s;
        if (chance(0.3)) s += blanks();
        if (chance(0.4)) s += pick("+-");
        s += digit_run(int_digit_count());
        if (chance(0.6)) {
            s += '.';
            s += digit_run(frac_digit_count());
        }
        if (chance(0.5)) {
            // The letter is left out a fifth of the time, which gives bare-sign exponents such as
            // "1.5+3". When the sign is left out too, the exponent digits just lengthen the
            // mantissa.
            if (chance(0.8)) s += pick("eEdD");
            if (chance(0.6)) s += pick("+-");
            s += exponent_digits();
        }
        // A comma here ends the field for the reference, so whatever follows it must be ignored.
        if (chance(0.1)) s += pick(",, x\t");
        if (chance(0.1)) s += digit_run(static_cast<int>(below(4)));
        if (chance(0.3)) s += blanks();
        mutate(s);
        return s;
    }

    // A digit run of the width an integer field reaches for near its limits.
    std::string integer_field() {
        std::string s;
        if (chance(0.2)) s += blanks();
        if (chance(0.5)) s += pick("+-");
        if (chance(0.5)) {
            // Gives 2147483645..2147483649 or 2147483646..2147483650, so with either sign the
            // values cross both ends of the int range.
            const std::int64_t near = chance(0.5) ? 2147483647LL : 2147483648LL;
            s += std::to_string(near + static_cast<std::int64_t>(below(5)) - 2);
        } else {
            // Up to 12 plain digits, enough to pass the int range from well inside it.
            s += digit_run(static_cast<int>(below(13)));
        }
        mutate(s);
        return s;
    }

    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p; }
    // Draws by modulo into 0..n-1, so n must be nonzero.
    std::uint64_t below(std::uint64_t n) { return random_() % n; }

private:
    char pick(const char* set) { return set[below(std::strlen(set))]; }

    // Usually 1 to 3 blanks, but a tenth of the time up to 120, which makes some texts long.
    std::string blanks() { return std::string(1 + below(chance(0.9) ? 3 : 120), ' '); }

    int int_digit_count() {
        if (chance(0.15)) return 0;
        if (chance(0.7)) return 1 + static_cast<int>(below(6));
        // Mostly short runs, sometimes up to 399 digits, far more than a double can hold, which
        // tests rounding of long mantissas.
        return static_cast<int>(below(chance(0.9) ? 30 : 400));
    }
    int frac_digit_count() {
        if (chance(0.2)) return 0;
        if (chance(0.6)) return 1 + static_cast<int>(below(8));
        return static_cast<int>(below(chance(0.9) ? 30 : 400));
    }

    std::string digit_run(int n) {
        std::string s;
        // A run marked for zeros is 80 percent zeros, so leading and trailing zeros appear in the
        // mantissa and in the exponent.
        const bool zeros = chance(0.15);  // runs of zeros, leading or trailing
        for (int k = 0; k < n; ++k) s += zeros && chance(0.8) ? '0' : static_cast<char>('0' + below(10));
        return s;
    }

    // Small exponents, those near the ends of the double range, and long
    // runs of digits.
    std::string exponent_digits() {
        // One draw picks a kind by cumulative thresholds: 5 percent no digits at all, which must
        // fail; 50 percent below 40; 30 percent from 290 to 339, across the ends of the double
        // range near 308 and -324; 10 percent long digit runs; 5 percent up to 399 with leading
        // zeros.
        const double r = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
        if (r < 0.05) return "";
        if (r < 0.55) return std::to_string(below(40));
        if (r < 0.85) return std::to_string(290 + below(50));
        if (r < 0.95) return digit_run(1 + static_cast<int>(below(25)));
        return std::string(below(8), '0') + std::to_string(below(400));
    }

    // Blanks inside the field, a stray character, a character dropped.
    void mutate(std::string& s) {
        // An empty string is returned untouched, because below(s.size()) would take a modulo by
        // zero.
        if (s.empty()) return;
        // The insert position ranges over 0..size, so the end of the string is included.
        if (chance(0.2)) s.insert(below(s.size() + 1), std::string(1 + below(3), ' '));
        if (chance(0.05)) {
            // The set includes the letters of nan and inf, which the hand check in scan_real
            // refuses before from_chars sees them, and a byte above 127. Subtracting 1 from sizeof
            // leaves out the terminating null.
            static const char stray[] = "x.,+-eEdDnNaAiIfF\t#*_/0123456789 \xd3";
            s.insert(below(s.size() + 1), 1, stray[below(sizeof stray - 1)]);
        }
        if (chance(0.03)) s.erase(below(s.size()), 1);
    }

    std::mt19937_64 random_;
};

TEST(ReadReference, RealsAgreeBitForBit) {
    FieldMaker maker(20261214);
    for (int n = 0; n < 300000; ++n) {
        const std::string text = maker.field();
        double expected = -777.0;
        double got = -777.0;
        const int expected_status = reference::read_double(text, expected);
        // The status must match for every text, but the value is compared only when the reference
        // reads, because neither reader writes on failure.
        ASSERT_EQ(read_double_from_text(text, got), expected_status) << "text '" << text << "'";
        if (expected_status == 0) {
            ASSERT_EQ(bits_of(got), bits_of(expected))
                << "text '" << text << "': " << got << " against " << expected;
        }
    }
}

TEST(ReadReference, IntegersAgree) {
    FieldMaker maker(7);
    for (int n = 0; n < 200000; ++n) {
        // Even rounds use near-limit digit runs and odd rounds use general fields, whose points
        // and exponents must fail as integers.
        const std::string text = n % 2 == 0 ? maker.integer_field() : maker.field();
        int expected = -777;
        int got = -777;
        const int expected_status = reference::read_int(text, expected);
        ASSERT_EQ(read_int_from_text(text, got), expected_status) << "text '" << text << "'";
        if (expected_status == 0) {
            ASSERT_EQ(got, expected) << "text '" << text << "'";
        }
    }
}

// Fields cut from a line at random positions: past its end, across word
// boundaries, at and beyond the widest field.
TEST(ReadReference, NumberFieldsOfALineAgree) {
    FieldMaker maker(99);
    for (int n = 0; n < 100000; ++n) {
        std::string line = maker.field();
        if (maker.chance(0.5)) line += " " + maker.field();
        // first ranges from -1 to size + 1, so some ranges start before column 1, where they are
        // refused, and some start past the line.
        const int first = static_cast<int>(maker.below(line.size() + 3)) - 1;
        // Widths from -1 to size + 2, and a tenth of the time 95 to 102 around MAX_FIELD_WIDTH. A
        // width of 0 or -1 makes last < first, which is refused.
        const int width = maker.chance(0.1) ? 95 + static_cast<int>(maker.below(8))
                                            : static_cast<int>(maker.below(line.size() + 4)) - 1;
        const int last = first + width - 1;
        // Kind 2 is neither int nor real, and must return 0 and leave both outputs alone.
        const int kind = static_cast<int>(maker.below(3));
        int expected_int = -777;
        int got_int = -777;
        double expected_real = -777.0;
        double got_real = -777.0;
        const int expected_status =
            reference::read_field(kind, first, last, expected_int, expected_real, line);
        ASSERT_EQ(read_number_field(kind, first, last, got_int, got_real, line), expected_status)
            << "kind " << kind << " " << first << ".." << last << " of '" << line << "'";
        // Both outputs are compared even when the read fails, so a failed read or one of the other
        // kind must not write to them.
        ASSERT_EQ(got_int, expected_int) << first << ".." << last << " of '" << line << "'";
        ASSERT_EQ(bits_of(got_real), bits_of(expected_real))
            << first << ".." << last << " of '" << line << "'";
    }
}

// The whole-text width limit with a number at its end.
TEST(ReadReference, WidthLimitsAgree) {
    // The widths 998 to 1001 fall on both sides of MAX_TEXT_WIDTH. Shorter numbers are moved right
    // with leading blanks, and longer ones are filled with '1' or cut to the width. 997 nines
    // overflow both int and double, so they only test the failure statuses.
    for (const std::size_t width : {998u, 999u, 1000u, 1001u}) {
        const std::vector<std::string> numbers = {"1.5d2", "-7", std::string(997, '9'),
                                                  "0." + std::string(996, '1')};
        for (const std::string& number : numbers) {
            std::string text = number;
            if (text.size() < width) {
                text.insert(0, width - text.size(), ' ');
            } else {
                text.resize(width, '1');
            }
            double expected = 0.0;
            double got = 0.0;
            const int status = reference::read_double(text, expected);
            ASSERT_EQ(read_double_from_text(text, got), status) << width << " " << number.size();
            if (status == 0) {
                // EXPECT and not ASSERT, so the remaining widths and numbers are still checked
                // after a mismatch.
                EXPECT_EQ(bits_of(got), bits_of(expected));
            }
            int expected_int = 0;
            int got_int = 0;
            const int int_status = reference::read_int(text, expected_int);
            ASSERT_EQ(read_int_from_text(text, got_int), int_status);
            if (int_status == 0) {
                EXPECT_EQ(got_int, expected_int);
            }
        }
    }
}

}  // namespace
}  // namespace enk
