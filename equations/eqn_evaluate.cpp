// The equation evaluator and the list of an equation's names.
#include "equations/eqn_module.h"
#include "equations/equations.h"

#include "foundation/text.h"

#include <cmath>
#include <limits>

namespace enk {

namespace {

// Every evaluation message starts with the header that eqn_evaluate chose for this call ("Cannot
// evaluate" when variables were given, "Error evaluating" when not), trimmed and joined to the
// text with one blank.
void fail(std::string& message, const std::string& text) {
    message = trim_right(eqn_state().message_header) + " " + text;
}

// Only lower-case letters count, which is enough because eqn_parse lower-cases the whole equation
// before it cuts items.
bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

// Kinds of operand of an operator.
enum class Operand { Number, Truth, Other };

// A value item of type 0 is a number and one of type 1 is a truth value. Markers, commas, operator
// characters and items marked deleted are Other, so an operator whose neighbour is a bracket or
// marker fails in apply_operator.
Operand operand_kind(int k) {
    const EqnState& s = eqn_state();
    if (!eqn_is_value_item(s.item_text[k])) return Operand::Other;
    return s.item_type[k] == 0 ? Operand::Number : Operand::Truth;
}

// The item is only marked here and stays in the list, so every later index stays valid during the
// step; eqn_evaluate calls eqn_compact_items after the step to remove it.
void remove_item(int k) { eqn_state().item_text[k].assign(1, EQN_DELETION_MARK); }

// Clearing the text makes the item a blank value item, so operand_kind and the reductions read it
// by its type and value, never by a name.
void set_number(int k, double v) {
    EqnState& s = eqn_state();
    s.item_text[k].clear();
    s.item_type[k] = 0;
    s.item_value[k] = v;
}

// Truth values are -1 for true and 0 for false, so the bitwise and, or and complement used below
// keep that pair: ~(-1) is 0 and ~0 is -1.
void set_truth(int k, std::int32_t t) {
    EqnState& s = eqn_state();
    s.item_text[k].clear();
    s.item_type[k] = 1;
    s.item_truth[k] = t;
}

// k indexes the parser's function-name table, so a "!" call is reported under the name ".not.".
std::string function_message(int k) {
    return "cannot evaluate \"" + eqn_function_name(k) +
           "\" function in expression because function argument is illegal or out of range.";
}

// (b) brackets around one item. 1 when applied.
int reduce_brackets() {
    // Only the first "(" x ")" is removed per call, whatever the one item between is; the next
    // pass of eqn_evaluate searches again from the start.
    EqnState& s = eqn_state();
    for (int l = 1; l <= s.item_count - 2; ++l) {
        if (s.item_text[l] == "(" && s.item_text[l + 2] == ")") {
            remove_item(l);
            remove_item(l + 2);
            return 1;
        }
    }
    return 0;
}

// (c) a function of one argument. 1 when applied, 0 when not applicable,
// -1 on failure (message set).
int reduce_function_call(std::string& message) {
    // A call is reduced only once its argument is a single item: marker, value, closing marker.
    // For example, "sqrt(16)" is marker 12, 16, closing marker; afterwards item l+1 holds 4 and
    // both markers are deleted.
    EqnState& s = eqn_state();
    for (int l = 1; l <= s.item_count - 2; ++l) {
        if (!eqn_is_function_marker(s.item_text[l]) || !eqn_is_closing_marker(s.item_text[l + 2])) continue;
        const int k = eqn_marker_function(s.item_text[l]);
        const Operand arg = operand_kind(l + 1);
        if (k == 0 || arg == Operand::Other) {
            fail(message, "illegal expression.");
            return -1;
        }
        // .not. takes only a truth value, and every other one-argument function takes only a
        // number.
        if (k == EQN_FN_NOT && arg != Operand::Truth) {
            fail(message, "number occurs where logical value expected.");
            return -1;
        }
        if (k != EQN_FN_NOT && arg != Operand::Number) {
            fail(message, "logical value occurs where number expected.");
            return -1;
        }
        double result = 0.0;
        std::int32_t truth = 0;
        // The result goes into the argument's own slot, between the two markers that are deleted
        // next.
        const int status =
            eqn_apply_function(s.item_text[l], s.item_value[l + 1], result, s.item_truth[l + 1], truth);
        if (status != 0) {
            fail(message, function_message(k));
            return -1;
        }
        if (k == EQN_FN_NOT) {
            set_truth(l + 1, truth);
        } else {
            set_number(l + 1, result);
        }
        remove_item(l);
        remove_item(l + 2);
        return 1;
    }
    return 0;
}

// (d) min, max and mod over their argument list. 1 / 0 / -1 as above.
int reduce_list_function(std::string& message) {
    // A list is reduced only when every item up to its closing marker is a value or a comma. An
    // operator or nested call inside defers it until that is reduced: in "max(1+2,3)" the "+"
    // gives 3 first, then max gives 3.
    EqnState& s = eqn_state();
    for (int m = 1; m <= s.item_count; ++m) {
        const int k = eqn_marker_function(s.item_text[m]);
        if (k != EQN_FN_MIN && k != EQN_FN_MAX && k != EQN_FN_MOD) continue;
        // close stays 0 when no closing marker follows; that marker is then passed over.
        int close = 0;
        bool plain = true;
        for (int q = m + 1; q <= s.item_count; ++q) {
            const std::string& t = s.item_text[q];
            if (eqn_is_closing_marker(t)) {
                close = q;
                break;
            }
            if (eqn_is_operator_item(t) || eqn_is_function_marker(t)) {
                plain = false;
                break;
            }
        }
        if (!plain || close == 0) continue;

        int count = 0;
        double result = 0.0;
        double a = 0.0;
        // Commas are skipped, so "min(1,,2)" counts two arguments.
        for (int q = m + 1; q < close; ++q) {
            if (s.item_text[q] == ",") continue;
            const Operand arg = operand_kind(q);
            if (arg == Operand::Truth) {
                fail(message, "logical value occurs where number expected.");
                return -1;
            }
            if (arg == Operand::Other) {
                fail(message, "illegal expression.");
                return -1;
            }
            const double x = s.item_value[q];
            ++count;
            if (k == EQN_FN_MIN) {
                result = count == 1 ? x : std::fmin(result, x);
            } else if (k == EQN_FN_MAX) {
                result = count == 1 ? x : std::fmax(result, x);
            } else if (count == 1) {
                a = x;
            } else if (count == 2) {
                if (x == 0.0) {
                    fail(message, "second argument of mod function must not be zero.");
                    return -1;
                }
                result = std::fmod(a, x);
            } else {
                fail(message, "illegal argument to mod function.");
                return -1;
            }
        }
        // A list with no argument at all, or mod with only one, is refused.
        if (count == 0 || (k == EQN_FN_MOD && count == 1)) {
            fail(message, "illegal argument to max, min or mod function.");
            return -1;
        }
        // The marker's own slot receives the result, and everything after it through the closing
        // marker is deleted, so the whole call collapses to one number.
        set_number(m, result);
        for (int q = m + 1; q <= close; ++q) remove_item(q);
        return 1;
    }
    return 0;
}

// Sets the levels; returns the highest operator level (0 when there is no
// operator at level 1 or more).
int set_levels() {
    // Depth starts at 1, so top-level operators get level 1, and each "(" or function marker adds
    // one. In "2*(3+4)" the "*" is at level 1 and the "+" at level 2, so highest is 2 and "+" is
    // reduced first. Brackets, markers and commas get level 0.
    EqnState& s = eqn_state();
    int depth = 1;
    int highest = 0;
    for (int k = 1; k <= s.item_count; ++k) {
        const std::string& t = s.item_text[k];
        int level = 0;
        if (t == "(" || eqn_is_function_marker(t)) {
            ++depth;
        } else if (t == ")" || eqn_is_closing_marker(t)) {
            --depth;
        } else if (eqn_is_operator_item(t)) {
            level = depth;
            if (level > highest) highest = level;
        } else if (t != "," && !eqn_is_marker(t)) {
            level = s.item_type[k] == 0 ? -1 : -2;
        }
        s.item_level[k] = level;
    }
    return highest;
}

// Codes 200..205 are the six comparisons EQN_OP_LT..EQN_OP_NE; 206 and 207, the and and or codes,
// are not relational.
bool is_relational(char op) {
    const auto u = static_cast<unsigned char>(op);
    return u >= 200 && u <= 205;
}

bool compare(char op, double a, double b) {
    int na = 0;
    int nb = 0;
    if (eqn_test_near_integer(a, na) && eqn_test_near_integer(b, nb)) {
        // Both whole: compare the whole values, so that rounding noise in
        // computed parameter values does not flip the result.
        a = na;
        b = nb;
    }
    // Only relational codes reach here, because apply_operator checks is_relational first; the
    // default branch is therefore EQN_OP_NE.
    switch (op) {
        case EQN_OP_LT: return a < b;
        case EQN_OP_LE: return a <= b;
        case EQN_OP_EQ: return a == b;
        case EQN_OP_GT: return a > b;
        case EQN_OP_GE: return a >= b;
        default: return a != b;
    }
}

// Reduces operator item j with its neighbours. 0 or -1 (message set).
int apply_operator(int j, std::string& message) {
    EqnState& s = eqn_state();
    const char op = s.item_text[j][0];
    const Operand left = operand_kind(j - 1);
    const Operand right = operand_kind(j + 1);
    if (left == Operand::Number && right == Operand::Number) {
        const double a = s.item_value[j - 1];
        const double b = s.item_value[j + 1];
        if (op == EQN_OP_AND || op == EQN_OP_OR) {
            fail(message, "number occurs where logical value expected.");
            return -1;
        }
        // A comparison yields a truth value, so "1<2" becomes -1 and can then take part in .and.
        // or .or.
        if (is_relational(op)) {
            set_truth(j, compare(op, a, b) ? -1 : 0);
        } else {
            double r = 0.0;
            switch (op) {
                case '^':
                    // A negative base needs a whole exponent: (-8)^(1/3) fails, while (-2)^3 gives
                    // -8.
                    if (a < 0.0 && b != std::trunc(b)) {
                        fail(message, "negative number raised to fractional power.");
                        return -1;
                    }
                    r = std::pow(a, b);
                    // Zero raised to a negative power is infinite; this case is reported as a
                    // divide by zero rather than an overflow.
                    if (!std::isfinite(r) && a == 0.0) {
                        fail(message, "divide by zero.");
                        return -1;
                    }
                    break;
                case '/':
                    if (b == 0.0) {
                        fail(message, "divide by zero.");
                        return -1;
                    }
                    r = a / b;
                    break;
                case '*': r = a * b; break;
                case '-': r = a - b; break;
                default: r = a + b; break;
            }
            // Any other result that is not finite, such as 1e200*1e200, fails as an overflow.
            if (!std::isfinite(r)) {
                fail(message, "arithmetic overflow.");
                return -1;
            }
            // The result goes into the operator's slot and both neighbours are deleted, so "2 + 3"
            // becomes the single item 5 after compaction.
            set_number(j, r);
        }
    } else if (left == Operand::Truth && right == Operand::Truth) {
        // On -1/0 values, bitwise and and or act as logical ones: -1 & 0 is 0, and -1 | 0 is -1.
        const std::int32_t a = s.item_truth[j - 1];
        const std::int32_t b = s.item_truth[j + 1];
        if (op == EQN_OP_AND) {
            set_truth(j, a & b);
        } else if (op == EQN_OP_OR) {
            set_truth(j, a | b);
        } else {
            fail(message, "logical value occurs where number expected.");
            return -1;
        }
    } else {
        fail(message, "number and/or logical value in unexpected location.");
        return -1;
    }
    remove_item(j - 1);
    remove_item(j + 1);
    return 0;
}

// (e) operators. 0 after a reduction, -1 on failure.
int reduce_operator(std::string& message) {
    EqnState& s = eqn_state();
    // Levels are recomputed on every call, because eqn_compact_items moves items without their
    // levels.
    const int highest = set_levels();
    if (s.item_count < 3 || highest < 1) {
        fail(message, "illegal expression.");
        return -1;
    }
    static constexpr char kOrder[13] = {'^', '/', '*', '-', '+', EQN_OP_LT, EQN_OP_LE, EQN_OP_EQ,
                                        EQN_OP_GT, EQN_OP_GE, EQN_OP_NE, EQN_OP_AND, EQN_OP_OR};
    // The deepest brackets go first. Within one depth, the order of kOrder applies: "^", "/", "*",
    // "-", "+", the comparisons, .and., .or. Only the first operator found is applied per call.
    for (int d = highest; d >= 1; --d) {
        for (const char op : kOrder) {
            // "-" and "/" group to the left ("10-3-2" is 5); the others
            // are taken from the right ("2^3^2" is 512).
            const bool from_left = op == '-' || op == '/';
            // n runs over 2..count-1, so j always has both neighbours; scanning from the right, j
            // = count+1-n runs from count-1 down to 2.
            for (int n = 2; n <= s.item_count - 1; ++n) {
                const int j = from_left ? n : s.item_count + 1 - n;
                if (s.item_level[j] == d && s.item_text[j].size() == 1 && s.item_text[j][0] == op)
                    return apply_operator(j, message);
            }
        }
    }
    fail(message, "illegal expression.");
    return -1;
}

}  // namespace

int eqn_assign_values(int nvar, const std::vector<std::string>& names, const std::vector<double>& values,
                      std::optional<double> missing_value, std::string& message) {
    EqnState& s = eqn_state();
    s.lookup_hint = 1;
    for (int k = 1; k <= s.item_count; ++k) {
        std::string& t = s.item_text[k];
        if (!eqn_is_value_item(t)) continue;
        // Blanks inside a name survive cutting, because eqn_take_next_item breaks only at commas
        // and operator characters, so "a b" arrives here as one item.
        if (t.find(' ') != std::string::npos) {
            fail(message, "variable name \"" + t + "\" cannot include a blank character.");
            return 1;
        }
        double v = 0.0;
        // A number starts with something other than a letter and reads whole as a double. It keeps
        // its text, while a name's text is cleared once its value is stored.
        if (!t.empty() && !is_letter(t[0]) && eqn_read_double(t, v) == 0) {
            s.item_value[k] = v;
            continue;
        }
        // The search starts at the index found last, and find_name leaves the matching index in
        // hint, which is where values is read.
        int hint = s.lookup_hint;
        if (nvar < 1 || find_name(nvar, hint, names, t) != 0) {
            fail(message, "unknown variable \"" + t + "\".");
            return 1;
        }
        s.lookup_hint = hint;
        s.item_value[k] = values[hint];
        // The value is stored before the check. A value equal to missing_value marks a variable
        // that was never given one.
        if (missing_value && values[hint] == *missing_value) {
            fail(message, "a value has not been assigned to the variable \"" + t + "\".");
            return 1;
        }
        t.clear();
    }
    return 0;
}

int eqn_evaluate(int nvar, const std::vector<std::string>& names, const std::vector<double>& values,
                 int& result_type, double& number_result, std::int32_t& truth_result, std::string& message,
                 std::optional<double> missing_value) {
    EqnState& s = eqn_state();
    result_type = 0;
    // Every evaluation starts again from the compiled items, so one compile serves any number of
    // evaluations with different values.
    eqn_unpack_items();
    s.message_header = nvar != 0 ? "Cannot evaluate equation:" : "Error evaluating equation:";
    for (int i = 1; i <= s.item_count; ++i) {
        s.item_type[i] = 0;
        s.item_value[i] = 0.0;
        s.item_truth[i] = -1;
    }
    // names and values are read at indices 1..nvar, so each needs more than nvar entries. With
    // nvar 0 there are no variables, and any name fails as unknown.
    if (nvar < 0 || (nvar > 0 && (names.size() <= static_cast<size_t>(nvar) ||
                                  values.size() <= static_cast<size_t>(nvar)))) {
        message = "eqn_evaluate: fewer names or values than the variable count.";
        return 1;
    }
    if (eqn_assign_values(nvar, names, values, missing_value, message) != 0) return 1;

    // Each pass applies exactly one reduction and then compacts, until a single value is left. A
    // single item that is not a value, or a list of two, ends as an illegal expression.
    while (true) {
        if (s.item_count == 1) {
            const Operand kind = operand_kind(1);
            if (kind == Operand::Other) break;
            if (kind == Operand::Number) {
                number_result = s.item_value[1];
            } else {
                result_type = 1;
                truth_result = s.item_truth[1];
            }
            return 0;
        }
        // Two items (or none) can never be reduced.
        if (s.item_count < 3) break;
        // Reductions are tried in this order: brackets, one-argument calls, argument lists, then
        // one operator.
        int step = reduce_brackets();
        if (step == 0) step = reduce_function_call(message);
        if (step == 0) step = reduce_list_function(message);
        if (step == 0) step = reduce_operator(message);
        if (step < 0) return 1;
        eqn_compact_items();
    }
    fail(message, "illegal expression.");
    return 1;
}

int eqn_apply_function(const std::string& marker, double x, double& result, std::int32_t truth_in,
                       std::int32_t& truth_out) {
    // The numbers follow the parser's function-name table: 1 is abs, through 16, which is pos.
    const int k = eqn_marker_function(marker);
    if (k == 0) return -1;
    double r = 0.0;
    bool inside = true;
    switch (k) {
        case 1: r = std::fabs(x); break;
        // Each domain check clears inside, and the function then returns its own number, leaving
        // result untouched.
        case 2: inside = x >= -1.0 && x <= 1.0; if (inside) r = std::acos(x); break;
        case 3: inside = x >= -1.0 && x <= 1.0; if (inside) r = std::asin(x); break;
        case 4: r = std::atan(x); break;
        case 5: inside = std::fabs(x) <= 1.0e10; if (inside) r = std::cos(x); break;
        case 6: r = std::cosh(x); break;
        // exp is accepted only for arguments up to 500.
        case 7: inside = x <= 500.0; if (inside) r = std::exp(x); break;
        case 8: inside = x > 0.0; if (inside) r = std::log(x); break;
        case 9: inside = x > 0.0; if (inside) r = std::log10(x); break;
        case 10: inside = std::fabs(x) <= 1.0e10; if (inside) r = std::sin(x); break;
        case 11: r = std::sinh(x); break;
        case 12: inside = x >= 0.0; if (inside) r = std::sqrt(x); break;
        case 13: inside = std::fabs(x) <= 1.0e10; if (inside) r = std::tan(x); break;
        case 14: r = std::tanh(x); break;
        case 15: r = -x; break;
        case 16: r = x; break;
        // .not. ignores x and result and only complements the truth value.
        case EQN_FN_NOT: truth_out = ~truth_in; return 0;
        default: return k;  // min, max, mod take a list
    }
    if (!inside || !std::isfinite(r)) return k;
    result = r;
    return 0;
}

bool eqn_test_near_integer(double x, int& n) {
    n = 0;
    // Zero counts as whole with n 0. Any other value needs |x| below 1073741823, so that x±0.5
    // converts into an int.
    if (x == 0.0) return true;
    const double ax = std::fabs(x);
    if (!(ax < 1073741823.0)) return false;
    // Rounds half away from zero.
    const int whole = x > 0.0 ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5);
    // The gap between |x| and the next larger double.
    const double spacing = std::nextafter(ax, std::numeric_limits<double>::infinity()) - ax;
    // The tolerance is 5*spacing*|x|. For x one step below 3 (2.9999999999999996), whole is 3,
    // spacing is about 4.4e-16 and the distance about 4.4e-16, which is below about 6.7e-15, so n
    // is 3. Values that round to 0, such as 1e-20, are never whole.
    if (whole != 0 && std::fabs(static_cast<double>(whole) - x) < std::fabs(5.0 * spacing * x)) {
        n = whole;
        return true;
    }
    return false;
}

void eqn_round_near_integer(double& x) {
    int n = 0;
    if (eqn_test_near_integer(x, n)) x = n;
}

int EQN_GET_VARNAMES(int maxvar, int& nvar, std::vector<std::string>& names, std::string& message) {
    EqnState& s = eqn_state();
    s.lookup_hint = 1;
    nvar = 0;
    // names[0] is an empty placeholder, so the collected names sit at 1..nvar, the indexing
    // eqn_evaluate expects.
    names.assign(1, std::string());
    for (int k = 1; k <= s.item_count; ++k) {
        const std::string& t = s.item_text[k];
        if (!eqn_is_value_item(t)) continue;
        if (t.find(' ') != std::string::npos) {
            message = "Error in equation: variable name \"" + t + "\" cannot include a blank character.";
            return 1;
        }
        double v = 0.0;
        // A number is skipped by the same test as in eqn_assign_values.
        if (!t.empty() && !is_letter(t[0]) && eqn_read_double(t, v) == 0) continue;  // a number
        std::string key = t;
        int hint = s.lookup_hint;
        // A name already collected is not added again; names keep the order in which they first
        // appear.
        if (nvar > 0 && find_name(nvar, hint, names, key) == 0) {
            s.lookup_hint = hint;
            continue;
        }
        // nvar counts the new name before the check, so the error comes when a name would be
        // number maxvar+1.
        if (++nvar > maxvar) {
            message = "EQN_GET_VARNAMES: user-supplied array is not large enough to hold all variable names.";
            return 1;
        }
        names.push_back(t);
        s.lookup_hint = nvar;
    }
    return 0;
}

}  // namespace enk
