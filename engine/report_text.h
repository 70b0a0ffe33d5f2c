// Number and line texts shared by the iteration report, the per-iteration
// files and the termination texts: integers and reals left-adjusted without
// blanks, and the report's labelled lines.
#pragma once

#include <string>

#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

// An integer as a decimal integer without blanks.
inline std::string integer_text(int value) { return write_int_to_text(value, 20); }

// A real in the form fmt_g(value, w, d) gives, without its leading and
// trailing blanks.
inline std::string real_text(double value, int w, int d) {
    const std::string t = fmt_g(value, w, d);
    const std::size_t first = t.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : trim_right(t.substr(first));
}

// The report's and the summary row's real numbers (G14.7).
inline std::string report_real_text(double value) { return real_text(value, 14, 7); }
// The iteration tables' real numbers (G12.5).
inline std::string table_real_text(double value) { return real_text(value, 12, 5); }

// A report line: the label from column 4, then `separator` and the value
// from column 55.
inline std::string labelled_line(const std::string& label, const std::string& value,
                                 const std::string& separator = "= ") {
    std::string line = "   " + label;
    fmt_t(line, 55);
    return line + separator + value;
}

}  // namespace enk
