// The one formatter of every number the system prints, in the notation of
// its text files:
//   Iw     integer right-adjusted in w columns (asterisks when it does not fit)
//   Iw.m   at least m digits, leading zeros
//   Fw.d   fixed point, d decimals, right-adjusted in w columns
//   Ew.d   exponent form, the one every exponent of the system uses: one
//          digit before the point, d after, E, sign, two exponent digits
//          (three digits take the letter's place); zero is 0.000...E+00
//   Gw.d   general form: fixed point with d significant digits in w-4
//          columns and 4 blanks when the rounded magnitude lies in
//          [0.1, 10^d); zero as fixed point with d-1 decimals; otherwise the
//          exponent form with one digit before the point and d after
//          (123456.7 in G12.5 is "1.23457E+05"; a three-digit exponent
//          replaces the letter: 1.0E300 in G12.5 is " 1.00000+300")
//   1P,Gw.d the same with a scale factor of 1 (used by the speed index line)
//   nX     n blanks;  Tn  continue at column n
// Every routine returns exactly w characters (asterisks when the value does
// not fit). Rounding is to nearest, an exact tie away from zero. A negative
// value keeps its "-" even when it rounds to zero in F; a negative zero is
// written as zero. In fixed form the "0" before the point of a value below
// one is left out only when the field has no room for it. NaN and infinity
// are written "NaN", "Infinity" ("Inf" when narrow), right-adjusted.
#pragma once

#include <cstdint>
#include <string>

namespace enk {

std::string fmt_i(std::int64_t value, int w);
std::string fmt_i(std::int64_t value, int w, int m);
std::string fmt_f(double value, int w, int d);
std::string fmt_e(double value, int w, int d);
std::string fmt_g(double value, int w, int d);
std::string fmt_1pg(double value, int w, int d);
std::string fmt_x(int n);
// Tn: pads the line with blanks (or cuts it) so the next item starts at
// column n (1-based).
void fmt_t(std::string& line, int n);

}  // namespace enk
