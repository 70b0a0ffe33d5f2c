// The equation language of derived parameter values.
//
// An equation is an arithmetic or logical expression over named values:
// numbers, names, "+ - * / ^" ("**" is "^"), brackets, the relational and
// logical operators (".lt." "<", ".le." "<=", ".eq." "==", ".gt." ">",
// ".ge." ">=", ".ne." "!=", ".and." "&&", ".or." "||"), ".not." / "!", and
// the functions abs acos asin atan cos cosh exp log log10 sin sinh sqrt tan
// tanh neg pos min max mod. Case does not matter; the equation is folded to
// lower case before it is read.
//
// The module holds ONE compiled equation for the whole process and is not
// re-entrant: a caller compiles an equation and evaluates it (any number of
// times) before anyone else calls the module.
//
// Every routine that can fail returns an int status (0 success, 1 failure)
// and then replaces the caller's message text whole; on success the message
// is left alone. Callers normally pass enk::ctx().message. Messages are the
// equation messages, e.g. "Error in equation: unbalanced parantheses." from
// a compile or "Cannot evaluate equation: unknown variable "rch_3"." from an
// evaluation.
//
// Truth values are 32-bit integers: -1 (all bits set) true, 0 false; test
// the lowest bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace enk {

// Re-initialises the item list (all items blank, types 0, values 0.0, truth
// values true). Leaves the compiled equation alone. eqn_compile calls it.
void EQN_INI();

// Cuts the equation into items, checks its syntax and keeps the compiled
// form for eqn_evaluate. equation: any length (callers pass a control-file
// line field of up to 2000 characters; trailing blanks do not matter).
// Status 0: the compiled equation is replaced. Status 1: message holds
// "Error in equation: ..." and there is NO compiled equation any more (an
// eqn_evaluate that follows fails instead of evaluating an older one).
// The control file reader uses this alone as the syntax check of a
// derived-value equation.
int eqn_compile(const std::string& equation, std::string& message);

// Evaluates the equation last compiled successfully.
//  nvar    number of named values (0 allowed).
//  names   names[1..nvar], index 0 unused, in lower case (the equation is
//          folded); compared with the equation's names blank-padded, so
//          trailing blanks do not matter. A name listed twice is taken from
//          the place the search reaches first (it starts at the name found
//          last and runs forward, then backward).
//  values  values[1..nvar], index 0 unused.
//  result_type    out: 0 number (in number_result), 1 truth value (in
//                 truth_result, -1 or 0). The other result is not written.
//  message        out on failure: "Cannot evaluate equation: ..." when nvar
//                 is not 0, "Error evaluating equation: ..." when it is 0.
//  missing_value  when given, a named value exactly equal to it counts as
//                 not assigned and refuses the evaluation (the run manager
//                 passes -1.111E300).
// The compiled equation is kept, so the same equation can be evaluated
// again with other values. An operator or function whose result would not
// be finite fails instead ("divide by zero." for a division by zero or 0
// raised to a negative power, "arithmetic overflow." for other operators,
// the function's out-of-range message for functions).
// names and values must hold at least nvar + 1 entries (status 1 if not).
int eqn_evaluate(int nvar, const std::vector<std::string>& names, const std::vector<double>& values,
                 int& result_type, double& number_result, std::int32_t& truth_result,
                 std::string& message, std::optional<double> missing_value = std::nullopt);

// The distinct names that the equation just compiled uses, in order of first
// use: names is resized to nvar + 1 (index 0 unused) and filled from 1 with
// the names as written in the (folded) equation. Numbers are not listed.
// Meaningful only directly after a successful eqn_compile (an evaluation
// consumes the item list). Status 1 with a fixed message when a name holds a
// blank, or when there are more than maxvar names (nvar is then maxvar + 1).
int EQN_GET_VARNAMES(int maxvar, int& nvar, std::vector<std::string>& names, std::string& message);

}  // namespace enk
