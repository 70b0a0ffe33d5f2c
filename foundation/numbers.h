// The one field reader for every number the system reads from text, and
// the integer writer for messages and file names.
//
// A field is read like a fixed-width numeric input field: blanks inside it
// are ignored (an all-blank field is 0), a comma ends it, a real without a
// decimal point is a whole number, the exponent is E or D (either case) or
// a bare sign followed by digits ("1.5-3" is 0.0015). Integers must fit in
// 32 bits. NaN, Inf and hexadecimal forms are refused. A whole text may be
// at most 999 characters wide, a field of a line at most 99. An empty text
// is an all-blank field. Only the blank is ignored: a TAB or any other
// character outside the syntax makes the field unreadable. A real whose
// magnitude exceeds the double range is refused; one below it reads as 0.
#pragma once

#include <string>
#include <string_view>

namespace enk {

// Reads the whole text (width = size()). Status 0 or 1; value unusable on 1.
int read_int_from_text(const std::string& text, int& value);
int read_double_from_text(const std::string& text, double& value);
// The same for a text viewed in place, such as a word of a line.
int read_double_from_view(std::string_view text, double& value);

// Reads line(first..last) (1-based, inclusive) as an integer (kind 0, into
// ivalue) or a real (kind 1, into rvalue); only that value is written. Any
// other kind reads nothing and returns 0.
int read_number_field(int kind, int first, int last, int& ivalue, double& rvalue,
                      const std::string& line);

// The integer written right-aligned in a field of the given width, then
// left-adjusted and trimmed; asterisks (width of them) when it does not fit.
std::string write_int_to_text(int value, int width);

}  // namespace enk
