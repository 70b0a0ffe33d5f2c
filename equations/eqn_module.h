// The equation module's state and step routines. Only the module's own
// sources and its tests include this header; other modules use
// equations.h.
//
// Items are numbered from 1 (index 0 unused). An item text is held without
// trailing blanks (a blank item is empty) and is at most 25 characters. An
// item is one of:
//  - a value: a name or number as cut from the equation, or blank once the
//    evaluation has put a value in its place;
//  - one operator character: ^ / * - + ( ) or one of the eight relational
//    and logical codes (bytes 200..207);
//  - ",";
//  - a function marker "~#str_<k>" (k = 1..20) or the closing marker
//    "~#fin_" that ends the function call (or unary sign) it opened;
//  - while the parser or the evaluator works, an item starting with the
//    deletion mark (byte 220), removed by eqn_compact_items.
// The operator codes and the deletion mark are bytes that the user's text
// can never hold: the parser refuses every byte outside ASCII.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace enk {

constexpr int EQN_MAX_ITEMS = 500;
constexpr int EQN_ITEM_LENGTH = 25;
constexpr int EQN_MAX_EQUATION_LENGTH = 2000;

constexpr char EQN_OP_LT = static_cast<char>(200);
constexpr char EQN_OP_LE = static_cast<char>(201);
constexpr char EQN_OP_EQ = static_cast<char>(202);
constexpr char EQN_OP_GT = static_cast<char>(203);
constexpr char EQN_OP_GE = static_cast<char>(204);
constexpr char EQN_OP_NE = static_cast<char>(205);
constexpr char EQN_OP_AND = static_cast<char>(206);
constexpr char EQN_OP_OR = static_cast<char>(207);
constexpr char EQN_DELETION_MARK = static_cast<char>(220);

// Function numbers of the markers.
constexpr int EQN_FN_NEG = 15;
constexpr int EQN_FN_POS = 16;
constexpr int EQN_FN_MIN = 17;
constexpr int EQN_FN_MAX = 18;
constexpr int EQN_FN_MOD = 19;
constexpr int EQN_FN_NOT = 20;

struct EqnState {
    // The item list.
    int item_count = 0;
    std::array<std::string, EQN_MAX_ITEMS + 1> item_text;
    std::array<int, EQN_MAX_ITEMS + 1> item_type{};  // 0 number, 1 truth value
    std::array<double, EQN_MAX_ITEMS + 1> item_value{};
    std::array<std::int32_t, EQN_MAX_ITEMS + 1> item_truth{};
    // Evaluation only: operator -> bracket depth (1 at top level); number
    // value -> -1; truth value -> -2; anything else -> 0.
    std::array<int, EQN_MAX_ITEMS + 1> item_level{};

    std::string message_header;
    // The part of the equation not yet cut into items (left-adjusted).
    std::string work_text;

    // The compiled equation: item i is packed_text(start_position(i) ..
    // start_position(i+1) - 1), positions from 1; the last item runs to
    // packed_length. packed_text grows as needed (it never overflows).
    int compiled_count = 0;
    int packed_length = 0;
    std::string packed_text;
    std::array<int, EQN_MAX_ITEMS + 2> start_position{};

    // Index of the named value found last.
    int lookup_hint = 1;
};

// The one instance of the module state.
EqnState& eqn_state();

// ^ / * - + ( ) or an operator code.
inline bool eqn_is_operator_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '^' || c == '/' || c == '*' || c == '-' || c == '+' || c == '(' || c == ')' ||
           (u >= 200 && u <= 207);
}
// An item that is one operator character.
inline bool eqn_is_operator_item(const std::string& t) { return t.size() == 1 && eqn_is_operator_char(t[0]); }
inline bool eqn_is_marker(const std::string& t) { return t.size() >= 2 && t[0] == '~' && t[1] == '#'; }
inline bool eqn_is_function_marker(const std::string& t) { return t.compare(0, 6, "~#str_") == 0; }
inline bool eqn_is_closing_marker(const std::string& t) { return t == "~#fin_"; }
// A value item: neither a marker, nor ",", nor an operator character.
inline bool eqn_is_value_item(const std::string& t) {
    return !eqn_is_marker(t) && t != "," && !eqn_is_operator_item(t) &&
           !(!t.empty() && t[0] == EQN_DELETION_MARK);
}
// The function number of a marker, 0 when the text is no valid marker.
int eqn_marker_function(const std::string& t);

// Name of function k (1..20), trimmed; "" for any other k.
std::string eqn_function_name(int k);

// ---- parse ----
// Status 0, or 1 with the equation message in message. Leaves the items in
// the item list.
int eqn_parse(const std::string& equation, std::string& message);
// Replaces the operator words and symbols in work_text by their codes.
void eqn_replace_operators();
// Cuts the next item off work_text: 0, or -1 with a blank item when
// work_text is blank.
int eqn_take_next_item(std::string& item);
// Turns the unary sign at item position into a neg (sign 1, "-") or pos
// (sign 0, "+") call around its operand. Status 1 when the operand is cut
// short or the item list is full.
int eqn_rewrite_unary_sign(int position, int sign);
// Removes the items that start with the deletion mark.
void eqn_compact_items();
// Stores the item list as the compiled equation.
void eqn_pack_items();

// ---- evaluation ----
// Rebuilds the item list from the compiled equation.
void eqn_unpack_items();
// Puts numbers and named values in the place of the value items.
int eqn_assign_values(int nvar, const std::vector<std::string>& names, const std::vector<double>& values,
                      std::optional<double> missing_value, std::string& message);
// Applies the function of a marker to x (or, for .not., complements
// truth_in). Status 0, or the function number when the argument is outside
// the function's domain, the result would not be finite, or the function is
// min, max or mod (they take a list, not one argument). Status -1 when the
// text is no function marker.
int eqn_apply_function(const std::string& marker, double x, double& result, std::int32_t truth_in,
                       std::int32_t& truth_out);
// True, with n, when x counts as a whole number (see the source for the
// tolerance); else false and n = 0.
bool eqn_test_near_integer(double x, int& n);
// Replaces x by its whole value when eqn_test_near_integer finds it whole.
void eqn_round_near_integer(double& x);

// ---- text routines ----
// The whole text read as one number; 1 when it is blank, does not read, or
// (reals) is not finite.
int eqn_read_int(const std::string& text, int& value);
int eqn_read_double(const std::string& text, double& value);
// The integer written in a field of width (at most 40) characters,
// left-adjusted; blank when it does not fit.
void eqn_write_int(int value, int width, std::string& text);

}  // namespace enk
