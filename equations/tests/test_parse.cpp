// Compiling equations: the items the parser makes and its refusals.
#include "eqn_test_util.h"

#include <gtest/gtest.h>

namespace enk {
namespace {

using eqn_test::items;

// The expected item list, in the readable form that items() builds.
struct ItemCase {
    const char* equation;
    const char* items;
};

// The cases show the operator codes in order: .lt. 200, .le. 201, .eq. 202, .gt. 203, .ge. 204,
// .ne. 205, .and. 206, .or. 207. They also show the function markers abs [1], sqrt [12], unary
// minus [15], unary plus [16], max [18] and .not. [20]. "**" and "* *" both become "^".
TEST(EqnParse, ItemsOfEquations) {
    // A unary minus wraps its operand, including any "^" chain after it, in [15] ... [end], and
    // the wrap ends before "*" or "+". "2d+4" stays one number item, while "be-1" and "e-1" split
    // because their text is not a number. Names are cut to 25 characters. "a)+(b" and "*a" compile
    // and fail only when evaluated.
    const ItemCase cases[] = {
        {"2*x**2", "2 * x ^ 2"},
        {"2*x* *2", "2 * x ^ 2"},
        {"A.GT.B", "a <203> b"},
        {"a==b", "a <202> b"},
        {"a<b .and. c>=d || e!=f", "a <200> b <206> c <204> d <207> e <205> f"},
        {"a<=b.or.c.le.d", "a <201> b <207> c <201> d"},
        {"1.5e-3*x", "1.5e-3 * x"},
        {"2d+4", "2d+4"},
        {"2D+4*x", "2d+4 * x"},
        {"be-1", "be - 1"},
        {"e-1", "e - 1"},
        {"max(1e-3,x)", "[18] 1e-3 , x [end]"},
        {"max(a,(b))", "[18] a , ( b ) [end]"},
        {"sqrt(abs(x))", "[12] [1] x [end] [end]"},
        {"!(a<b)", "[20] a <200> b [end]"},
        {".not.(a<b)", "[20] a <200> b [end]"},
        {".not. a", ".not. a"},
        {"a b + c", "a b + c"},
        {"  x  ", "x"},
        {"-a*b", "[15] a [end] * b"},
        {"-a^b^c", "[15] a ^ b ^ c [end]"},
        {"-sqrt(x)^2", "[15] [12] x [end] ^ 2 [end]"},
        {"2^-x", "2 ^ [15] x [end]"},
        {"-(a+b)*c", "[15] ( a + b ) [end] * c"},
        {"--a", "[15] [15] a [end] [end]"},
        {"a*-b", "a * [15] b [end]"},
        {"+a-b", "[16] a [end] - b"},
        {"max(-a,+b)", "[18] [15] a [end] , [16] b [end] [end]"},
        {"a^-b^c", "a ^ [15] b ^ c [end]"},
        {"a)+(b", "a ) + ( b"},
        {"*a", "* a"},
        {"a,b", "a , b"},
        {"a<>b", "a <200> <203> b"},
        {"abcdefghijklmnopqrstuvwxyz1234+1", "abcdefghijklmnopqrstuvwxy + 1"},
    };
    for (const auto& c : cases) {
        std::string message = "untouched";
        EXPECT_EQ(eqn_compile(c.equation, message), 0) << c.equation << ": " << message;
        // A successful compile leaves the message alone.
        EXPECT_EQ(message, "untouched") << c.equation;
        EXPECT_EQ(items(), c.items) << c.equation;
    }
}

struct MessageCase {
    // A std::string, so that the long equations can be built with repeated characters.
    std::string equation;
    const char* message;
};

// Leading blanks count toward the 2000-character limit: 1990 blanks plus 11 characters make 2001
// and are refused, while trailing blanks do not count. Marker texts such as "~#str_12" or "~#fin_"
// written into the equation are refused as bad syntax. "2(x)" and "(a)(b)" treat the item before a
// bracket as a function name.
TEST(EqnParse, RefusalsGiveTheirExactMessage) {
    const MessageCase cases[] = {
        {"", "Error in equation: equation is empty."},
        {"      ", "Error in equation: equation is empty."},
        {std::string(2001, 'a'), "Error in equation: equation is too long."},
        {std::string(1990, ' ') + "a+b+c+d+e+f", "Error in equation: equation is too long."},
        {"(a", "Error in equation: unbalanced parantheses."},
        {"a))", "Error in equation: unbalanced parantheses."},
        {"a=b", "Error in equation: illegal equation syntax."},
        {"a=>b", "Error in equation: illegal equation syntax."},
        {"a=<b", "Error in equation: illegal equation syntax."},
        {"a*", "Error in equation: illegal equation syntax."},
        {"a.and.", "Error in equation: illegal equation syntax."},
        {"1e-", "Error in equation: illegal equation syntax."},
        {"(a*-)", "Error in equation: illegal equation syntax."},
        {"2(x)", "Error in equation: illegal function name  \"2\"."},
        {"(a)(b)", "Error in equation: illegal function name  \")\"."},
        {"foo(x)", "Error in equation: illegal function name  \"foo\"."},
        {"sqrtx(x)", "Error in equation: illegal function name  \"sqrtx\"."},
        // Scans stop at the last item instead of running past the list.
        {"a)+-(b", "Error in equation: illegal equation syntax."},
        {")sqrt(a", "Error in equation: illegal equation syntax."},
        // Bytes the parser uses as its own codes.
        {"a \xcb b", "Error in equation: illegal character in equation."},
        {"x\xdc+1", "Error in equation: illegal character in equation."},
        {"a\xe2\x89\xa5" "b", "Error in equation: illegal character in equation."},
        {"~#str_12(x)", "Error in equation: illegal equation syntax."},
        {"x+~#fin_", "Error in equation: illegal equation syntax."},
    };
    for (const auto& c : cases) {
        std::string message;
        // Messages are cut to 40 characters so that the 2001-character case stays readable in the
        // test output.
        EXPECT_EQ(eqn_compile(c.equation, message), 1) << c.equation.substr(0, 40);
        EXPECT_EQ(message, c.message) << c.equation.substr(0, 40);
    }
}

TEST(EqnParse, EquationOf2000CharactersIsAccepted) {
    std::string message;
    // 1999 blanks plus "x" make 2000 characters, the longest accepted equation; its single item is
    // "x".
    EXPECT_EQ(eqn_compile(std::string(1999, ' ') + "x", message), 0) << message;
    EXPECT_EQ(items(), "x");
}

// "1+1+...": n ones give 2n - 1 items.
std::string sum_of_ones(int n) {
    std::string e = "1";
    for (int i = 1; i < n; ++i) e += "+1";
    return e;
}

// Worked count: sqrt ( 1 ) is 4 items and 248 times "+1" adds 496, for exactly 500 items; the
// value is 1 + 248 = 249.
TEST(EqnParse, ItemLimits) {
    std::string message;
    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;

    // 500 items as cut: sqrt ( 1 ) and 248 times "+1".
    std::string e500 = "sqrt(1)";
    for (int i = 0; i < 248; ++i) e500 += "+1";
    ASSERT_EQ(eqn_compile(e500, message), 0) << message;
    // With nvar 0, empty name and value vectors are accepted.
    ASSERT_EQ(eqn_evaluate(0, {}, {}, type, value, truth, message), 0) << message;
    EXPECT_EQ(value, 249.0);

    // The 501st item is refused before anything else is looked at.
    EXPECT_EQ(eqn_compile(e500 + "+", message), 1);
    EXPECT_EQ(message, "Error in equation: to many items in expression.");
    // 251 ones make 2*251 - 1 = 501 items.
    EXPECT_EQ(eqn_compile(sum_of_ones(251), message), 1);
    EXPECT_EQ(message, "Error in equation: to many items in expression.");
}

TEST(EqnParse, UnarySignAtTheLimit) {
    std::string message;
    // "-1+1+...+1": 1 + 499 = 500 items, no room for the closing marker.
    EXPECT_EQ(eqn_compile("-" + sum_of_ones(250), message), 1);
    EXPECT_EQ(message, "Error in equation: to many items in expression.");

    // - max ( 1 , ) and 247 times "+1" are 500 items as cut, 499 once the
    // call is marked; the sign's rewrite makes exactly 500.
    std::string e = "-max(1,)";
    for (int i = 0; i < 247; ++i) e += "+1";
    ASSERT_EQ(eqn_compile(e, message), 0) << message;
    EXPECT_EQ(eqn_state().item_count, 500);
    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;
    // max(1,) skips its empty argument and gives 1, so -1 + 247 = 246.
    ASSERT_EQ(eqn_evaluate(0, {}, {}, type, value, truth, message), 0) << message;
    EXPECT_EQ(value, 246.0);
}

TEST(EqnParse, LongItemsAndManyMarkersStillPack) {
    // 70 negated 25-character names: 1889 characters of equation, 279
    // items whose packed text is far above 2000 characters.
    std::string name(25, 'q');
    std::string e = "-" + name;
    for (int i = 0; i < 69; ++i) e += "*-" + name;
    std::string message;
    ASSERT_EQ(eqn_compile(e, message), 0) << message;
    const EqnState& s = eqn_state();
    // The packed text outgrows the 2000-character equation limit because each marker adds its own
    // text, yet every item is still stored: 70 names, 69 "*", 70 markers and 70 closings make 279.
    EXPECT_GT(s.packed_length, 2000);
    EXPECT_EQ(s.compiled_count, s.item_count);
    const std::vector<std::string> names{"", name};
    const std::vector<double> values{0.0, 1.0};
    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;
    ASSERT_EQ(eqn_evaluate(1, names, values, type, value, truth, message), 0) << message;
    EXPECT_EQ(value, 1.0);  // 70 factors of -1
}

TEST(EqnParse, FailedCompileLeavesNothingToEvaluate) {
    eqn_test::Named named;
    std::string message;
    ASSERT_EQ(eqn_compile("x+1", message), 0);
    // The failed compile drops the earlier compiled "x+1", so there is nothing left to evaluate.
    ASSERT_EQ(eqn_compile("(x+2", message), 1);
    int type = 0;
    double value = 123.0;
    std::int32_t truth = 5;
    EXPECT_EQ(eqn_evaluate(named.count(), named.names, named.values, type, value, truth, message), 1);
    EXPECT_EQ(message, "Cannot evaluate equation: illegal expression.");
    // The failed evaluation leaves the number result unwritten, so it keeps its initial 123.
    EXPECT_EQ(value, 123.0);
    EXPECT_EQ(type, 0);
}

TEST(EqnParse, EvaluationAfterFailedCompileFailsWithoutNames) {
    std::string message;
    ASSERT_EQ(eqn_compile("=", message), 1);
    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;
    EXPECT_EQ(eqn_evaluate(0, {}, {}, type, value, truth, message), 1);
    // With nvar 0 the same refusal carries the "Error evaluating equation:" header.
    EXPECT_EQ(message, "Error evaluating equation: illegal expression.");
}

TEST(EqnParse, CompileStoresTrimmedItemsOneAfterAnother) {
    std::string message;
    // Items are stored trimmed and back to back, from position 1: "~#str_12" takes 1 to 8, "ab" 9
    // to 10, "~#fin_" 11 to 16, "+" 17, and "12" starts at 18, so packed_length is 19.
    ASSERT_EQ(eqn_compile("sqrt(ab)+12", message), 0);
    const EqnState& s = eqn_state();
    EXPECT_EQ(s.compiled_count, 5);
    EXPECT_EQ(s.packed_text.substr(0, s.packed_length), "~#str_12ab~#fin_+12");
    EXPECT_EQ(s.start_position[1], 1);
    EXPECT_EQ(s.start_position[2], 9);
    EXPECT_EQ(s.start_position[5], 18);
}

TEST(EqnText, IntegerWriterAndReaders) {
    std::string t;
    // eqn_write_int writes the integer into the given width and leaves the text empty when it does
    // not fit, as with 123 in width 2.
    eqn_write_int(12, 2, t);
    EXPECT_EQ(t, "12");
    eqn_write_int(-5, 10, t);
    EXPECT_EQ(t, "-5");
    eqn_write_int(123, 2, t);
    EXPECT_EQ(t, "");
    int n = 0;
    double v = 0.0;
    // A blank field is refused with status 1.
    EXPECT_EQ(eqn_read_int("  ", n), 1);
    EXPECT_EQ(eqn_read_int("17", n), 0);
    EXPECT_EQ(n, 17);
    // Empty text, the out-of-range "1e400" and the non-numeric "x1" are all refused; a "d"
    // exponent is read like "e".
    EXPECT_EQ(eqn_read_double("", v), 1);
    EXPECT_EQ(eqn_read_double("1e400", v), 1);
    EXPECT_EQ(eqn_read_double("x1", v), 1);
    EXPECT_EQ(eqn_read_double("2d+4", v), 0);
    EXPECT_EQ(v, 20000.0);
}

}  // namespace
}  // namespace enk
