// The equation parser and the compiled equation.
#include "equations/eqn_module.h"
#include "equations/equations.h"

#include "foundation/numbers.h"
#include "foundation/text.h"

#include <cmath>

namespace enk {

namespace {

// Word and symbol of each operator code, in code order (200..207).
constexpr const char* kOperatorWords[8] = {".lt.", ".le.", ".eq.", ".gt.", ".ge.", ".ne.", ".and.", ".or."};
// Symbols in the order they are replaced: the two-character forms of ">"
// and "<" go before the single ones.
struct SymbolCode {
    // The operator text searched for in work_text.
    const char* symbol;
    // The byte, 200..207, that replaces the text's first character.
    int code;
};
// Both two-character forms with "=" go before ">" and "<", and "==" is its own entry, so any "="
// left in work_text afterwards stands alone, and eqn_parse refuses it.
constexpr SymbolCode kSymbolOrder[8] = {{"||", 207}, {"&&", 206}, {"!=", 205}, {">=", 204},
                                        {">", 203},  {"==", 202}, {"<=", 201}, {"<", 200}};

// Function names; entry 21 ("!") is function 20 as well.
constexpr const char* kFunctionNames[22] = {"",     "abs",  "acos", "asin",  "atan", "cos", "cosh", "exp",
                                            "log",  "log10", "sin", "sinh",  "sqrt", "tan", "tanh", "neg",
                                            "pos",  "min",  "max",  "mod",   ".not.", "!"};

// Header of every parse message; eqn_evaluate sets its own header instead.
const char* const kHeaderParse = "Error in equation:";

void fail(std::string& message, const std::string& text) {
    message = trim_right(eqn_state().message_header) + " " + text;
}

// The text without leading blanks.
std::string left_adjusted(const std::string& text, size_t from = 0) {
    // from is a 0-based index; text that is all blanks gives an empty string.
    size_t p = text.find_first_not_of(' ', from);
    return p == std::string::npos ? std::string() : text.substr(p);
}

// An item as kept: at most 25 characters, no trailing blanks.
std::string item_of(const std::string& text) {
    // Longer items are cut to 25 characters, so two names that agree in their first 25 characters
    // become the same item.
    return trim_right(text.size() > static_cast<size_t>(EQN_ITEM_LENGTH) ? text.substr(0, EQN_ITEM_LENGTH) : text);
}

// Only the first character is tested; empty text matches nothing.
bool starts_with_any(const std::string& t, const char* chars) {
    if (t.empty()) return false;
    for (const char* c = chars; *c; ++c)
        if (t[0] == *c) return true;
    return false;
}

// First character an operator code.
bool starts_with_code(const std::string& t) {
    if (t.empty()) return false;
    const auto u = static_cast<unsigned char>(t[0]);
    return u >= 200 && u <= 207;
}

// The number is written by eqn_write_int in a field of width 2, enough for 1..20, and
// eqn_marker_function reads it back.
std::string function_marker(int k) {
    std::string number;
    eqn_write_int(k, 2, number);
    return "~#str_" + number;
}

// Replace "(" after function names by markers and the matching ")" by
// closing markers. Status 0, or 1 with the message.
int mark_function_calls(std::string& message) {
    // In the first pass, an item followed by "(" is a call unless it is "(", an arithmetic
    // operator, a comma or an operator code; it must then be a function name or "!". "sin(x)"
    // becomes marker 10, "(", "x", ")".
    EqnState& s = eqn_state();
    bool found = false;
    for (int l = 2; l <= s.item_count; ++l) {
        if (s.item_text[l] != "(") continue;
        const std::string& before = s.item_text[l - 1];
        if (starts_with_any(before, "(+-*/^,") || starts_with_code(before)) continue;
        const std::string key = pad_to(before, 6);
        int p = 0;
        // The first match wins. p stays 0 for any other item, such as a variable written before
        // "(", which is refused.
        for (int k = 1; k <= 21 && p == 0; ++k)
            if (key == pad_to(kFunctionNames[k], 6)) p = k;
        if (p == 0) {
            fail(message, "illegal function name  \"" + before + "\".");
            return 1;
        }
        // "!" shares number 20 with ".not.".
        if (p == 21) p = EQN_FN_NOT;
        s.item_text[l - 1] = function_marker(p);
        found = true;
    }
    if (!found) return 0;
    // Outer markers come before inner ones, and an inner call's "(" is still in place when the
    // outer call is scanned, so depth counting pairs the brackets. Each call's "(" is then
    // deleted, and its matching ")" becomes the closing marker.
    for (int m = 1; m < s.item_count; ++m) {
        if (!eqn_is_function_marker(s.item_text[m])) continue;
        // The item after a marker is the "(" of its call.
        s.item_text[m + 1].assign(1, EQN_DELETION_MARK);
        int depth = 1;
        int match = 0;
        for (int q = m + 2; q <= s.item_count && match == 0; ++q) {
            if (s.item_text[q] == "(") {
                ++depth;
            } else if (s.item_text[q] == ")") {
                if (--depth == 0) match = q;
            }
        }
        if (match == 0) {
            fail(message, "illegal equation syntax.");
            return 1;
        }
        s.item_text[match] = "~#fin_";
    }
    eqn_compact_items();
    return 0;
}

bool is_unary_sign(int i) {
    const EqnState& s = eqn_state();
    const std::string& t = s.item_text[i];
    if (t != "-" && t != "+") return false;
    if (i == 1) return true;
    const std::string& before = s.item_text[i - 1];
    return eqn_is_function_marker(before) || starts_with_any(before, "(+-*/^,") || starts_with_code(before);
}

}  // namespace

// The state is created on first use and never destroyed, so this one object serves every caller
// for the whole process.
EqnState& eqn_state() {
    static EqnState* state = [] {
        auto* st = new EqnState();
        // Item texts never exceed 25 characters (markers 8): with this
        // capacity, refilling and moving items allocates nothing.
        for (auto& t : st->item_text) t.reserve(32);
        st->packed_text.reserve(EQN_MAX_ITEMS * EQN_ITEM_LENGTH);
        st->message_header.reserve(32);
        return st;
    }();
    return *state;
}

std::string eqn_function_name(int k) {
    // Index 21 is never returned, so a "!" call is named ".not.".
    if (k < 1 || k > 20) return std::string();
    return kFunctionNames[k];
}

int eqn_marker_function(const std::string& t) {
    // A bare "~#str_", or a number outside 1..20, gives 0.
    if (!eqn_is_function_marker(t) || t.size() == 6) return 0;
    int k = 0;
    if (eqn_read_int(t.substr(6), k) != 0 || k < 1 || k > 20) return 0;
    return k;
}

void EQN_INI() {
    EqnState& s = eqn_state();
    for (int i = 1; i <= EQN_MAX_ITEMS; ++i) {
        s.item_text[i].clear();
        s.item_type[i] = 0;
        s.item_value[i] = 0.0;
        s.item_truth[i] = -1;
    }
}

// eqn_parse leaves the items in the item list, and eqn_pack_items stores them as the compiled
// equation that eqn_evaluate unpacks on each call.
int eqn_compile(const std::string& equation, std::string& message) {
    EqnState& s = eqn_state();
    EQN_INI();
    if (eqn_parse(equation, message) != 0) {
        // Nothing is left to evaluate: a caller that ignored the failure
        // must not get the value of an equation compiled earlier.
        s.compiled_count = 0;
        s.packed_length = 0;
        s.packed_text.clear();
        return 1;
    }
    eqn_pack_items();
    return 0;
}

int eqn_parse(const std::string& equation, std::string& message) {
    EqnState& s = eqn_state();
    s.message_header = kHeaderParse;
    s.item_count = 0;
    for (int i = 1; i <= EQN_MAX_ITEMS; ++i) s.item_text[i].clear();

    // All the checks use the length without trailing blanks.
    const int length = trimmed_length(equation);
    if (length == 0) {
        fail(message, "equation is empty.");
        return 1;
    }
    if (length > EQN_MAX_EQUATION_LENGTH) {
        fail(message, "equation is too long.");
        return 1;
    }
    // Bytes beyond ASCII are the parser's own codes for operators and
    // deleted items; taking them from the text would garble the equation.
    for (int i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(equation[i]) > 127) {
            fail(message, "illegal character in equation.");
            return 1;
        }
    }
    s.work_text = left_adjusted(equation.substr(0, length));
    // Lower-casing makes names, function names and operator words case-insensitive.
    lower_case(s.work_text);

    // Unequal counts of "(" and ")" are refused before any item is cut.
    int balance = 0;
    for (char c : s.work_text) {
        if (c == '(') ++balance;
        if (c == ')') --balance;
    }
    if (balance != 0) {
        fail(message, "unbalanced parantheses.");
        return 1;
    }

    eqn_replace_operators();
    // Every operator containing "=" is a code by now, so a remaining "=", as in "a=b", stands
    // alone.
    if (s.work_text.find('=') != std::string::npos) {
        fail(message, "illegal equation syntax.");
        return 1;
    }

    std::string item;
    while (eqn_take_next_item(item) == 0) {
        // The marker prefix is the parser's own; a user's item that starts
        // with it would be taken for a function call.
        if (eqn_is_marker(item)) {
            fail(message, "illegal equation syntax.");
            return 1;
        }
        if (s.item_count == EQN_MAX_ITEMS) {
            fail(message, "to many items in expression.");
            return 1;
        }
        s.item_text[++s.item_count] = item;
    }

    // A call needs at least three items (name, "(", ")"), so shorter lists skip the search.
    if (s.item_count >= 3 && mark_function_calls(message) != 0) return 1;

    const std::string& last = s.item_text[s.item_count];
    // An equation ending in an operator or an operator code lacks its right operand.
    if (starts_with_any(last, "+-/*^") || starts_with_code(last)) {
        fail(message, "illegal equation syntax.");
        return 1;
    }

    // A sign at the start, or after "(", an operator, a comma, a code or a function marker,
    // becomes a neg or pos call. The rewrite inserts a closing marker and shifts later items, and
    // the sign itself becomes a marker, so rescanning finds only the signs still left.
    for (int i = 1; i <= s.item_count; ++i) {
        if (!is_unary_sign(i)) continue;
        if (s.item_count == EQN_MAX_ITEMS) {
            fail(message, "to many items in expression.");
            return 1;
        }
        if (eqn_rewrite_unary_sign(i, s.item_text[i] == "-" ? 1 : 0) != 0) {
            fail(message, "illegal equation syntax.");
            return 1;
        }
        i = 0;  // examine again from the first item
    }
    return 0;
}

void eqn_replace_operators() {
    std::string& w = eqn_state().work_text;
    // Each match keeps its position: the first character becomes the code and the rest become
    // blanks. "a.and.b" turns into "a", code 206, four blanks, "b", and the blanks then separate
    // the items.
    auto replace_all = [&w](const std::string& token, int code) {
        size_t p = 0;
        while ((p = w.find(token, p)) != std::string::npos) {
            w[p] = static_cast<char>(code);
            for (size_t k = 1; k < token.size(); ++k) w[p + k] = ' ';
            p += token.size();
        }
    };
    // The words go first, in code order, so word k gets code 200+k.
    for (int k = 0; k < 8; ++k) replace_all(kOperatorWords[k], 200 + k);
    for (const auto& sc : kSymbolOrder) replace_all(sc.symbol, sc.code);
}

int eqn_take_next_item(std::string& item) {
    std::string& w = eqn_state().work_text;
    item.clear();
    if (!w.empty() && w[0] == ' ') w = left_adjusted(w);
    const int n = trimmed_length(w);
    if (n == 0) {
        w.clear();
        return -1;
    }
    const char first = w[0];
    // Operator characters, brackets and codes included, are items of one character each.
    if (eqn_is_operator_char(first)) {
        item.assign(1, first);
        w = left_adjusted(w, 1);
        // "**" and "* *" mean "^".
        if (first == '*' && !w.empty() && w[0] == '*') {
            item = "^";
            w = left_adjusted(w, 1);
        }
        return 0;
    }
    if (first == ',') {
        item = ",";
        w = left_adjusted(w, 1);
        return 0;
    }
    // pos is a 1-based position in w.
    auto is_break = [&w](int pos) {
        const char c = w[pos - 1];
        return c == ',' || eqn_is_operator_char(c);
    };
    // Blanks are not breaks, so an item runs to the next comma or operator character and keeps any
    // inner blanks.
    int end = n + 1;  // the item is characters 1 .. end-1
    for (int l = 2; l <= n; ++l) {
        if (!is_break(l)) continue;
        end = l;
        const char c = w[l - 1];
        const char before = w[l - 2];
        // In "1.5e-3+x", the "-" at position 5 follows "e", and the text up to the next break,
        // "1.5e-3", reads as a number, so that is the item. For "xe-3" the reading fails and the
        // item is "xe". The sign may be neither the first two characters nor the last.
        if ((c == '-' || c == '+') && l >= 3 && l < n && (before == 'e' || before == 'd')) {
            // Perhaps the sign of an exponent: keep it when the longer
            // text reads as a number.
            int f = n + 1;
            for (int p = l + 1; p <= n; ++p) {
                if (is_break(p)) {
                    f = p;
                    break;
                }
            }
            double v = 0.0;
            if (eqn_read_double(w.substr(0, f - 1), v) == 0) end = f;
        }
        break;
    }
    item = item_of(w.substr(0, end - 1));
    // The rest of the text starts at the break character itself, which becomes the next item.
    w = end > n ? std::string() : left_adjusted(w, end - 1);
    return 0;
}

int eqn_rewrite_unary_sign(int position, int sign) {
    EqnState& s = eqn_state();
    // There must be room for one more item, the closing marker.
    if (position < 1 || position > s.item_count || s.item_count >= EQN_MAX_ITEMS) return 1;
    s.item_text[position] = function_marker(sign == 1 ? EQN_FN_NEG : EQN_FN_POS);

    // The operand: the next value, bracket group or function call with any
    // chain of "^" and exponents after it. Each "^" of a chain opens a
    // pending level that closes when its exponent is complete.
    std::array<int, EQN_MAX_ITEMS + 1> pending{};
    int top = 0;
    int depth = 0;
    int caret = 0;  // position of the "^" that followed the last push
    int end = 0;
    for (int k = position + 1; k <= s.item_count; ++k) {
        const std::string& t = s.item_text[k];
        // Signs inside the operand are skipped here; each is rewritten later in its own turn.
        if (t == "+" || t == "-") continue;
        if (t == "(" || eqn_is_function_marker(t)) {
            ++depth;
        } else if (t == ")" || eqn_is_closing_marker(t)) {
            --depth;
        }
        // For "-2^2": at "2" the next item is "^", so level 1 becomes pending and depth is 1. At
        // the "^" nothing closes. At the last "2" the pending level closes, depth is 0 and end is
        // 4, giving neg(2^2), which is -4. The bound keeps pending inside its array.
        if (k < s.item_count && s.item_text[k + 1] == "^" && top < EQN_MAX_ITEMS) {
            pending[++top] = depth + 1;
            ++depth;
            caret = k + 1;
            continue;
        }
        // The "^" item itself closes nothing, because its exponent is still to come.
        if (k != caret) {
            while (top > 0 && pending[top] == depth) {
                --top;
                --depth;
            }
        }
        // A negative depth means a ")" or closing marker came before any operand, as in "(-)".
        if (depth < 0) return 1;
        if (depth == 0) {
            end = k;
            break;
        }
    }
    if (end == 0) return 1;  // the list ended inside the operand
    // The items after end move up one place to make room for the closing marker.
    for (int k = s.item_count; k > end; --k) s.item_text[k + 1] = s.item_text[k];
    s.item_text[end + 1] = "~#fin_";
    ++s.item_count;
    return 0;
}

// Text, type, value and truth move together and keep their order. item_level is not moved, because
// set_levels recomputes it.
void eqn_compact_items() {
    EqnState& s = eqn_state();
    int kept = 0;
    for (int i = 1; i <= s.item_count; ++i) {
        if (!s.item_text[i].empty() && s.item_text[i][0] == EQN_DELETION_MARK) continue;
        ++kept;
        if (kept != i) {
            s.item_text[kept] = s.item_text[i];
            s.item_type[kept] = s.item_type[i];
            s.item_value[kept] = s.item_value[i];
            s.item_truth[kept] = s.item_truth[i];
        }
    }
    for (int i = kept + 1; i <= s.item_count; ++i) s.item_text[i].clear();
    s.item_count = kept;
}

void eqn_pack_items() {
    EqnState& s = eqn_state();
    s.compiled_count = s.item_count;
    s.packed_text.clear();
    for (int i = 1; i <= s.item_count; ++i) {
        // Positions are 1-based, and items are joined without separators; only start_position
        // keeps the boundaries. Items "x", "+", "1" give "x+1", starts 1, 2, 3 and packed_length
        // 3.
        s.start_position[i] = static_cast<int>(s.packed_text.size()) + 1;
        s.packed_text += s.item_text[i];
    }
    s.packed_length = static_cast<int>(s.packed_text.size());
}

void eqn_unpack_items() {
    EqnState& s = eqn_state();
    s.item_count = s.compiled_count;
    for (int i = 1; i <= s.item_count; ++i) {
        const int first = s.start_position[i];
        const int last = i < s.item_count ? s.start_position[i + 1] - 1 : s.packed_length;
        s.item_text[i].assign(s.packed_text, static_cast<size_t>(first - 1), static_cast<size_t>(last - first + 1));
    }
    // The slots above the compiled items are cleared.
    for (int i = s.item_count + 1; i <= EQN_MAX_ITEMS; ++i) s.item_text[i].clear();
}

int eqn_read_int(const std::string& text, int& value) {
    if (trimmed_length(text) == 0) return 1;
    return read_int_from_text(text, value) == 0 ? 0 : 1;
}

int eqn_read_double(const std::string& text, double& value) {
    if (trimmed_length(text) == 0) return 1;
    double v = 0.0;
    // A value that is not finite is refused, and value is left unchanged on any failure.
    if (read_double_from_text(text, v) != 0 || !std::isfinite(v)) return 1;
    value = v;
    return 0;
}

void eqn_write_int(int value, int width, std::string& text) {
    if (width > 40) width = 40;
    if (width < 1) {
        text.clear();
        return;
    }
    text = write_int_to_text(value, width);
    // A field beginning with '*' counts as not fitting and leaves the text blank.
    if (!text.empty() && text[0] == '*') text.clear();
}

}  // namespace enk
