#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace enk {

namespace {

// Widest whole text and widest field of a line that can be read.
constexpr std::size_t MAX_TEXT_WIDTH = 999;
constexpr int MAX_FIELD_WIDTH = 99;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Walks a field as if every blank were removed and the field ended at its
// first comma, so that no compacted copy has to be made. peek() gives the
// next character as an unsigned char value, or -1 at the field's end.
class FieldCursor {
public:
    explicit FieldCursor(std::string_view field)
        : at_(field.data()), end_(field.data() + field.size()) {}

    int peek() {
        while (at_ != end_ && *at_ == ' ') ++at_;
        if (at_ == end_) return -1;
        if (*at_ == ',') {
            end_ = at_;  // nothing after a comma belongs to the field
            return -1;
        }
        return static_cast<unsigned char>(*at_);
    }
    void next() { ++at_; }

private:
    const char* at_;
    const char* end_;
};

// Integer field: optional sign, then decimal digits; nothing else. An empty
// field is 0. Values outside the 32-bit range are refused.
int scan_int(std::string_view field, int& value) {
    FieldCursor cursor(field);
    int c = cursor.peek();
    if (c < 0) {
        value = 0;
        return 0;
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        cursor.next();
        c = cursor.peek();
        if (c < 0) return 1;  // a sign alone
    }
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t v = 0;
    for (; c >= 0; cursor.next(), c = cursor.peek()) {
        if (!is_digit(c)) return 1;
        v = v * 10 + (c - '0');
        if (v > limit) return 1;
    }
    value = static_cast<int>(negative ? -v : v);
    return 0;
}

// Powers of ten that a double holds exactly.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int LARGEST_EXACT_POWER = 22;
// Integers up to 2^53 are exact in a double.
constexpr std::uint64_t LARGEST_EXACT_INTEGER = std::uint64_t{1} << 53;

// m * 10^exponent when both factors are exact doubles: one multiplication
// or division then rounds correctly. False when the number needs the
// general conversion.
inline bool exact_value(std::uint64_t m, std::int64_t exponent, double& magnitude) {
    if (m == 0) {
        magnitude = 0.0;
        return true;
    }
    // "1.0" is 1 * 10^0, not 10 / 10: the same value without a division.
    while (exponent < 0 && m % 10 == 0) {
        m /= 10;
        ++exponent;
    }
    if (m > LARGEST_EXACT_INTEGER) return false;
    if (exponent < -LARGEST_EXACT_POWER || exponent > LARGEST_EXACT_POWER) return false;
    const double power = EXACT_POWERS_OF_TEN[exponent < 0 ? -exponent : exponent];
    magnitude = exponent < 0 ? static_cast<double>(m) / power : static_cast<double>(m) * power;
    return true;
}

// The magnitude digits * 10^exponent by exact_value when the digits allow
// it. The digits hold no sign and no point; leading zeros are allowed.
bool exact_product(const char* digits, std::size_t count, std::int64_t exponent,
                   double& magnitude) {
    std::size_t lead = 0;
    while (lead < count && digits[lead] == '0') ++lead;
    // Trailing zeros move into the exponent: "1.50" is 15 * 10^-1.
    while (count > lead && digits[count - 1] == '0') {
        --count;
        ++exponent;
    }
    if (count - lead > 16) return false;  // could exceed 2^53
    std::uint64_t m = 0;
    for (std::size_t k = lead; k < count; ++k) {
        m = m * 10 + static_cast<std::uint64_t>(digits[k] - '0');
    }
    return exact_value(m, count == lead ? 0 : exponent, magnitude);
}

// The common field in one pass: no blank, no comma, at most 19 mantissa
// digits and an exponent of at most three digits, with a value that
// exact_value can give. True with value set; false for every other field,
// readable or not, which is then read by scan_real_general from the start.
// Every number of a large file comes through here: the digits are taken
// and the value formed in the same pass.
inline bool scan_plain_real(std::string_view field, double& value) {
    const char* p = field.data();
    const char* const end = p + field.size();
    if (p == end) return false;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::uint64_t m = 0;
    unsigned digit = 0;
    const char* const mantissa = p;
    while (p != end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
        m = m * 10 + digit;
        ++p;
    }
    std::int64_t digits = p - mantissa;
    std::int64_t exponent = 0;
    if (p != end && *p == '.') {
        const char* const fraction = ++p;
        while (p != end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
            m = m * 10 + digit;
            ++p;
        }
        exponent = -(p - fraction);
        digits -= exponent;
    }
    if (digits == 0 || digits > 19) return false;
    if (p != end) {
        const char c = *p;
        const bool marker = c == 'e' || c == 'E' || c == 'd' || c == 'D';
        if (marker) ++p;
        bool exp_negative = false;
        if (p != end && (*p == '+' || *p == '-')) {
            exp_negative = *p == '-';
            ++p;
        } else if (!marker) {
            return false;
        }
        // At most three exponent digits: a fourth stops the loop, and the
        // field goes to the general reader.
        const char* const exp_digits = p;
        std::int64_t e = 0;
        while (p != end && p - exp_digits < 4 &&
               (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
            e = e * 10 + digit;
            ++p;
        }
        if (p != end || p == exp_digits || p - exp_digits > 3) return false;
        exponent += exp_negative ? -e : e;
    }
    double magnitude = 0.0;
    if (!exact_value(m, exponent, magnitude)) return false;
    value = negative ? -magnitude : magnitude;
    return true;
}

// Real field: optional sign, digits with an optional decimal point, then an
// optional exponent (E or D in either case with an optionally signed
// integer, or a sign directly followed by an integer). At least one digit
// in the mantissa. An empty field is 0. Short numbers of moderate exponent
// are converted exactly on the spot; the others are handed to a correctly
// rounded conversion as a plain decimal text, built in a buffer on the
// stack as wide as the widest field.
int scan_real_general(std::string_view field, double& value) {
    if (field.size() > MAX_TEXT_WIDTH) return 1;
    FieldCursor cursor(field);
    int c = cursor.peek();
    if (c < 0) {
        value = 0.0;
        return 0;
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        cursor.next();
        c = cursor.peek();
    }
    // The mantissa's digits, those before the point first.
    char digits[MAX_TEXT_WIDTH];
    std::size_t int_count = 0;
    std::size_t count = 0;
    for (; is_digit(c); cursor.next(), c = cursor.peek()) digits[count++] = static_cast<char>(c);
    int_count = count;
    if (c == '.') {
        cursor.next();
        c = cursor.peek();
        for (; is_digit(c); cursor.next(), c = cursor.peek()) {
            digits[count++] = static_cast<char>(c);
        }
    }
    if (count == 0) return 1;
    const std::size_t frac_count = count - int_count;

    // The exponent, saturated far beyond the range of a double so that a
    // long run of exponent digits cannot overflow.
    std::int64_t exponent = 0;
    if (c >= 0) {
        if (c == 'e' || c == 'E' || c == 'd' || c == 'D') {
            cursor.next();
            c = cursor.peek();
        } else if (c != '+' && c != '-') {
            return 1;
        }
        bool exp_negative = false;
        if (c == '+' || c == '-') {
            exp_negative = c == '-';
            cursor.next();
            c = cursor.peek();
        }
        if (c < 0) return 1;  // no exponent digits
        for (; c >= 0; cursor.next(), c = cursor.peek()) {
            if (!is_digit(c)) return 1;
            if (exponent < 100000) exponent = exponent * 10 + (c - '0');
        }
        if (exp_negative) exponent = -exponent;
    }

    double magnitude = 0.0;
    if (!exact_product(digits, count, exponent - static_cast<std::int64_t>(frac_count),
                       magnitude)) {
        // "<int digits or 0>[.<fraction digits>]e<exponent>"
        char text[MAX_TEXT_WIDTH + 32];
        char* out = text;
        if (int_count == 0) {
            *out++ = '0';
        } else {
            std::memcpy(out, digits, int_count);
            out += int_count;
        }
        if (frac_count > 0) {
            *out++ = '.';
            std::memcpy(out, digits + int_count, frac_count);
            out += frac_count;
        }
        *out++ = 'e';
        out = std::to_chars(out, text + sizeof text, exponent).ptr;

        const auto result = std::from_chars(text, out, magnitude, std::chars_format::general);
        if (result.ec == std::errc::result_out_of_range) {
            // Decide between overflow (refused) and underflow (zero) from
            // the decimal order of the first significant digit.
            std::size_t lead = 0;
            while (lead < count && digits[lead] == '0') ++lead;
            std::int64_t order = -1;  // all zero digits: cannot be out of range, but be safe
            if (lead < int_count) {
                order = static_cast<std::int64_t>(int_count - lead) - 1 + exponent;
            } else if (lead < count) {
                order = -static_cast<std::int64_t>(lead - int_count) - 1 + exponent;
            }
            if (order >= 0) return 1;
            magnitude = 0.0;
        } else if (result.ec != std::errc() || result.ptr != out) {
            return 1;
        }
    }
    if (!std::isfinite(magnitude)) return 1;
    value = negative ? -magnitude : magnitude;
    return 0;
}

int scan_real(std::string_view field, double& value) {
    return scan_plain_real(field, value) ? 0 : scan_real_general(field, value);
}

}  // namespace

int read_int_from_text(const std::string& text, int& value) {
    if (text.size() > MAX_TEXT_WIDTH) return 1;
    return scan_int(text, value);
}

int read_double_from_text(const std::string& text, double& value) {
    return read_double_from_view(text, value);
}

int read_double_from_view(std::string_view text, double& value) {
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
