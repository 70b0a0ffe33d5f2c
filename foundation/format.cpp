#include "format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace enk {

namespace {

std::string stars(int w) { return w > 0 ? std::string(static_cast<std::size_t>(w), '*') : std::string(); }

std::string blanks(int n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string(); }

// The text right-adjusted in w columns; asterisks when it is wider.
std::string right_adjust(const std::string& s, int w) {
    if (w <= 0) return std::string();
    if (s.size() > static_cast<std::size_t>(w)) return stars(w);
    return blanks(w - static_cast<int>(s.size())) + s;
}

// A rounded decimal value 0.d1d2d3... x 10^exponent. Digits past the end
// of the string are zeros; no digits at all is the value zero.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

char digit_at(const Decimal& r, int k) {  // k counted from 1 at the first significant digit
    if (k < 1 || static_cast<std::size_t>(k) > r.digits.size()) return '0';
    return r.digits[static_cast<std::size_t>(k) - 1];
}

// Enough digits to show every double exactly: the longest exact decimal
// expansion of a double has 767 significant digits.
constexpr int EXACT_DIGITS = 800;

// The first `count` significant digits of a (> 0, finite) and its decimal
// exponent (a ~ 0.digits x 10^exponent), correctly rounded by the C library.
void leading_digits(double a, int count, std::string& digits, int& exponent) {
    if (count > EXACT_DIGITS) count = EXACT_DIGITS;
    if (count < 1) count = 1;
    char buf[EXACT_DIGITS + 32];
    std::snprintf(buf, sizeof buf, "%.*e", count - 1, a);
    digits.clear();
    const char* p = buf;
    for (; *p != '\0' && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') digits.push_back(*p);
    }
    exponent = (*p == 'e') ? static_cast<int>(std::strtol(p + 1, nullptr, 10)) + 1 : 1;
}

// Rounds a (> 0, finite) to the nearest value with `n` significant digits
// (fixed = false) or with n digits after the decimal point (fixed = true).
// A value exactly half way goes away from zero, as the formatted output of
// the program's numbers always has.
Decimal round_decimal(double a, bool fixed, int n) {
    std::string d;
    int e = 0;
    leading_digits(a, 25, d, e);
    // More than 20 digits beyond a double's 17 never round up to the next
    // power of ten, so e is already the exponent of the exact value.
    const int keep = fixed ? e + n : n;
    if (keep < 0) return Decimal{};
    if (keep + 20 > 25) leading_digits(a, keep + 20, d, e);

    auto dropped = [&](const std::string& s, std::size_t k) { return k < s.size() ? s[k] : '0'; };
    const std::size_t k = static_cast<std::size_t>(keep);
    bool up = false;
    const char next = dropped(d, k);
    if (next > '5') {
        up = true;
    } else if (next == '5') {
        bool rest_nonzero = false;
        for (std::size_t i = k + 1; i < d.size(); ++i) {
            if (d[i] != '0') rest_nonzero = true;
        }
        if (rest_nonzero) {
            up = true;
        } else {
            // Looks like a tie: decide on the exact expansion (the short
            // print may have rounded ...4999 up to ...5000).
            std::string exact;
            int exact_e = 0;
            leading_digits(a, EXACT_DIGITS, exact, exact_e);
            const std::size_t kk = k + static_cast<std::size_t>(exact_e - e);
            up = dropped(exact, kk) >= '5';
        }
    }

    Decimal r;
    r.digits = d.substr(0, std::min(k, d.size()));
    r.digits.resize(k, '0');
    r.exponent = e;
    if (up) {
        int i = keep - 1;
        while (i >= 0 && r.digits[static_cast<std::size_t>(i)] == '9') {
            r.digits[static_cast<std::size_t>(i)] = '0';
            --i;
        }
        if (i < 0) {
            r.digits.insert(r.digits.begin(), '1');
            r.exponent += 1;
        } else {
            r.digits[static_cast<std::size_t>(i)] += 1;
        }
    } else if (keep == 0) {
        return Decimal{};
    }
    return r;
}

// Fixed point without sign: the integer digits ("0" when there are none),
// the point and n decimals.
std::string fixed_body(const Decimal& r, int n) {
    std::string s;
    if (r.digits.empty() || r.exponent <= 0) {
        s = "0";
    } else {
        for (int k = 1; k <= r.exponent; ++k) s.push_back(digit_at(r, k));
    }
    s.push_back('.');
    for (int k = r.exponent + 1; k <= r.exponent + n; ++k) s.push_back(digit_at(r, k));
    return s;
}

// Sign and fixed-point body in w columns; the leading zero of a value below
// one goes only when the field is too narrow for it.
std::string place_fixed(bool negative, const std::string& body, int n, int w) {
    std::string s = (negative ? "-" : "") + body;
    if (s.size() > static_cast<std::size_t>(w) && n > 0 && body.compare(0, 2, "0.") == 0) {
        s = (negative ? "-" : "") + body.substr(1);
    }
    return right_adjust(s, w);
}

// NaN and infinities, as the usual formatted output shows them.
bool special(double value, int w, std::string& out) {
    if (std::isnan(value)) {
        out = w >= 3 ? right_adjust("NaN", w) : stars(w);
        return true;
    }
    if (std::isinf(value)) {
        if (value > 0) {
            out = w >= 8 ? right_adjust("Infinity", w) : (w >= 3 ? right_adjust("Inf", w) : stars(w));
        } else {
            out = w >= 9 ? right_adjust("-Infinity", w) : (w >= 4 ? right_adjust("-Inf", w) : stars(w));
        }
        return true;
    }
    return false;
}

std::string digits_of(std::int64_t value) {
    const std::uint64_t u = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return std::to_string(u);
}

}  // namespace

std::string fmt_i(std::int64_t value, int w) {
    return right_adjust((value < 0 ? "-" : "") + digits_of(value), w);
}

std::string fmt_i(std::int64_t value, int w, int m) {
    if (w <= 0) return std::string();
    if (m > w) return stars(w);
    if (m <= 0 && value == 0) return blanks(w);
    std::string d = digits_of(value);
    if (m > 0 && d.size() < static_cast<std::size_t>(m)) d.insert(0, static_cast<std::size_t>(m) - d.size(), '0');
    return right_adjust((value < 0 ? "-" : "") + d, w);
}

std::string fmt_f(double value, int w, int d) {
    if (w <= 0) return std::string();
    if (d < 0) d = 0;
    std::string out;
    if (special(value, w, out)) return out;
    const double a = std::fabs(value);
    const Decimal r = a == 0.0 ? Decimal{} : round_decimal(a, true, d);
    // A negative value keeps its sign even when it rounds to zero; a
    // negative zero is zero.
    return place_fixed(value < 0.0, fixed_body(r, d), d, w);
}

std::string fmt_e(double value, int w, int d) {
    if (w <= 0) return std::string();
    if (d < 0) d = 0;
    std::string out;
    if (special(value, w, out)) return out;
    const double a = std::fabs(value);
    Decimal r;
    int exponent = 0;
    if (a != 0.0) {
        r = round_decimal(a, false, d + 1);
        exponent = r.exponent - 1;
    }
    std::string s = value < 0.0 ? "-" : "";
    s.push_back(r.digits.empty() ? '0' : digit_at(r, 1));
    s.push_back('.');
    for (int k = 2; k <= d + 1; ++k) s.push_back(digit_at(r, k));
    const int magnitude = std::abs(exponent);
    if (magnitude > 999) return stars(w);
    char exp_text[8];
    if (magnitude <= 99) {
        std::snprintf(exp_text, sizeof exp_text, "E%c%02d", exponent < 0 ? '-' : '+', magnitude);
    } else {
        // A three-digit exponent takes the place of the letter.
        std::snprintf(exp_text, sizeof exp_text, "%c%03d", exponent < 0 ? '-' : '+', magnitude);
    }
    s += exp_text;
    return right_adjust(s, w);
}

std::string fmt_g(double value, int w, int d) {
    if (w <= 0) return std::string();
    std::string out;
    if (special(value, w, out)) return out;
    if (d < 1) return fmt_e(value, w, d);
    const double a = std::fabs(value);
    constexpr int TRAIL = 4;  // blanks that stand for the exponent in fixed form
    if (w <= TRAIL) return stars(w);
    if (a == 0.0) {
        return place_fixed(false, fixed_body(Decimal{}, d - 1), d - 1, w - TRAIL) + blanks(TRAIL);
    }
    const Decimal r = round_decimal(a, false, d);
    if (r.exponent >= 0 && r.exponent <= d) {
        const int n = d - r.exponent;
        return place_fixed(value < 0.0, fixed_body(r, n), n, w - TRAIL) + blanks(TRAIL);
    }
    return fmt_e(value, w, d);
}

std::string fmt_1pg(double value, int w, int d) {
    // The scale factor changes only the exponent form, and that form already
    // has one digit before the point.
    return fmt_g(value, w, d);
}

std::string fmt_x(int n) { return blanks(n); }

void fmt_t(std::string& line, int n) {
    if (n < 1) n = 1;
    line.resize(static_cast<std::size_t>(n) - 1, ' ');
}

}  // namespace enk
