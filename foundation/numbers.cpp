#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace enk {

namespace {

// Widest whole text and widest field of a line that can be read.
constexpr std::size_t MAX_TEXT_WIDTH = 999;
constexpr int MAX_FIELD_WIDTH = 99;

// The field's characters up to its first comma, with every blank removed.
std::string compact_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        if (c == ',') break;
        if (c != ' ') out.push_back(c);
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Integer field: optional sign, then decimal digits; nothing else. An empty
// field is 0. Values outside the 32-bit range are refused.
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
    if (i == s.size()) return 1;  // a sign alone
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i])) return 1;
        v = v * 10 + (s[i] - '0');
        if (v > limit) return 1;
    }
    value = static_cast<int>(negative ? -v : v);
    return 0;
}

// Real field: optional sign, digits with an optional decimal point, then an
// optional exponent (E or D in either case with an optionally signed
// integer, or a sign directly followed by an integer). At least one digit
// in the mantissa. An empty field is 0. The validated parts are handed to a
// correctly rounded conversion as a plain decimal text.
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
    if (int_digits.empty() && frac_digits.empty()) return 1;

    // The exponent, saturated far beyond the range of a double so that a
    // long run of exponent digits cannot overflow.
    std::int64_t exponent = 0;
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
        if (i == s.size()) return 1;  // no exponent digits
        for (; i < s.size(); ++i) {
            if (!is_digit(s[i])) return 1;
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }

    std::string text;
    text.reserve(int_digits.size() + frac_digits.size() + 12);
    text += int_digits.empty() ? "0" : int_digits;
    if (!frac_digits.empty()) {
        text += '.';
        text += frac_digits;
    }
    text += 'e';
    text += std::to_string(exponent);

    double magnitude = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude,
                                        std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Decide between overflow (refused) and underflow (zero) from the
        // decimal order of the first significant digit.
        std::int64_t order = 0;
        const std::size_t lead = int_digits.find_first_not_of('0');
        if (lead != std::string::npos) {
            order = static_cast<std::int64_t>(int_digits.size() - lead) - 1 + exponent;
        } else {
            const std::size_t frac_lead = frac_digits.find_first_not_of('0');
            if (frac_lead == std::string::npos) {
                magnitude = 0.0;  // all zero digits: cannot be out of range, but be safe
                order = -1;
            } else {
                order = -static_cast<std::int64_t>(frac_lead) - 1 + exponent;
            }
        }
        if (order >= 0) return 1;
        magnitude = 0.0;
    } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return 1;
    }
    if (!std::isfinite(magnitude)) return 1;
    value = negative ? -magnitude : magnitude;
    return 0;
}

}  // namespace

int read_int_from_text(const std::string& text, int& value) {
    if (text.size() > MAX_TEXT_WIDTH) return 1;
    return scan_int(text, value);
}

int read_double_from_text(const std::string& text, double& value) {
    if (text.size() > MAX_TEXT_WIDTH) return 1;
    return scan_real(text, value);
}

int read_number_field(int kind, int first, int last, int& ivalue, double& rvalue,
                      const std::string& line) {
    if (kind != 0 && kind != 1) return 0;
    if (first < 1 || last < first) return 1;
    if (last - first + 1 > MAX_FIELD_WIDTH) return 1;
    // Positions past the end of the line are blank fill, which the field
    // ignores, so only the characters that exist are handed over.
    std::string_view field;
    const std::size_t begin = static_cast<std::size_t>(first) - 1;
    if (begin < line.size()) {
        const std::size_t stop = std::min(line.size(), static_cast<std::size_t>(last));
        field = std::string_view(line).substr(begin, stop - begin);
    }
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

std::string write_int_to_text(int value, int width) {
    if (width <= 0) return std::string();
    const std::string digits = std::to_string(value);
    if (digits.size() > static_cast<std::size_t>(width)) {
        return std::string(static_cast<std::size_t>(width), '*');
    }
    return digits;
}

}  // namespace enk
