// Evaluating equations: values, truth values, refusals, missing values and
// the list of names.
#include "eqn_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace enk {
namespace {

using eqn_test::Named;
using eqn_test::Outcome;
using eqn_test::run;

// Named values: x=3, y=0.5, z=2, a=2, b=3, c=2.
struct ValueCase {
    // The equation text, and the number its evaluation must give; EXPECT_DOUBLE_EQ accepts a
    // result within four units in the last place.
    const char* equation;
    double value;
};

// Each case is compiled and evaluated through run with all six named values; the ASSERT ends the
// whole test at the first case that fails to compile or evaluate.
TEST(EqnEvaluate, NumberResults) {
    // Pi is taken from acos(-1) so that the asin and atan expectations need no written constant.
    const double pi = std::acos(-1.0);
    // Worked cases: "2^3^2" is 2^(3^2) = 2^9 = 512, not 8^2 = 64. "-2^2" is -(2^2) = -4, because
    // the sign takes the whole power. "a^-b^c" is 2^-(3^2) = 2^-9. "2d+4" reads d as an exponent
    // letter, so 2×10^4. "max(a,)" skips the empty argument and gives a = 2. mod keeps the sign of
    // its first argument: mod(-7,2) = -1 and mod(7.5,-2) = 1.5.
    const ValueCase cases[] = {
        {"x", 3.0},
        {"2", 2.0},
        {"X+Y", 3.5},
        {"10-3-2", 5.0},  // "-" and "/" group to the left
        {"8/4/2", 1.0},
        {"100/10/5/2", 1.0},
        {"10-(3-2)", 9.0},
        {"2^3^2", 512.0},  // "^" groups to the right
        {"-2^2", -4.0},
        {"2^-1", 0.5},
        {"2^-x", 0.125},
        {"a-b+c", 1.0},
        {"a+b-c", 3.0},
        {"10-2-3+1-4", 2.0},
        {"8/2*4", 16.0},
        {"2*3/4", 1.5},
        {"2*x**2", 18.0},
        {"2*x* *2", 18.0},
        {"1.5e-3*x", 1.5e-3 * 3.0},
        {"2d+4", 20000.0},
        {"2E-1*10", 2.0},
        {".5+x", 3.5},
        {"max(1e-3,x)", 3.0},
        {"max(a,(b))", 3.0},
        {"max(a,b,c)", 3.0},
        {"min(x,y,z)", 0.5},
        {"max(a,)", 2.0},
        {"min(1e200,1e300)", 1e200},  // from the first argument, not 1e100
        {"max(-1e200,-1e300)", -1e200},
        {"max(x+1,2*b)", 6.0},
        {"mod(7,2)", 1.0},
        {"mod(-7,2)", -1.0},
        {"mod(7.5,-2)", 1.5},
        {"(-2)^3", -8.0},
        {"(-1)^4294967296", 1.0},  // whole exponent beyond 32 bits
        {"(-1)^4294967297", -1.0},
        {"0^0", 1.0},
        {"--a", 2.0},
        {"+a", 2.0},
        {"-(a+b)*c", -10.0},
        {"-sqrt(x)^2", -std::pow(std::sqrt(3.0), 2.0)},
        {"-a^b^c", -512.0},
        {"a*-b", -6.0},
        {"a^-b^c", std::pow(2.0, -9.0)},
        {"neg(a)+pos(b)", 1.0},
        {"sqrt(abs(-x*3))", 3.0},
        {"sqrt((x+1))", 2.0},
        {"abs(-2.5)", 2.5},
        {"acos(1)", 0.0},
        {"asin(-1)", -pi / 2.0},
        {"atan(1)", pi / 4.0},
        {"cos(0)", 1.0},
        {"cosh(0)", 1.0},
        {"exp(0)", 1.0},
        {"exp(500)", std::exp(500.0)},
        {"cos(1e10)", std::cos(1e10)},
        {"sin(-1e10)", std::sin(-1e10)},
        {"tan(1e10)", std::tan(1e10)},
        {"log(1)", 0.0},
        {"log10(1000)", 3.0},
        {"sin(0)", 0.0},
        {"sinh(1)", std::sinh(1.0)},
        {"sqrt(4)", 2.0},
        {"tanh(1)", std::tanh(1.0)},
        {"1+2*3^2-4/2", 17.0},
    };
    Named named;
    for (const auto& c : cases) {
        const Outcome o = run(c.equation, named);
        ASSERT_EQ(o.status, 0) << c.equation << ": " << o.message;
        EXPECT_EQ(o.result_type, 0) << c.equation;
        // Outcome starts truth at 7, so any other value would show that a number result also wrote
        // the truth result.
        EXPECT_EQ(o.truth, 7) << c.equation;  // not written
        EXPECT_DOUBLE_EQ(o.number, c.value) << c.equation;
    }
}

// The expected truth value, checked as -1 for true and 0 for false.
struct TruthCase {
    const char* equation;
    bool truth;
};

// Worked cases: "x>1 .or. y>1 .and. z<1" groups as true .or. (false .and. false), which is true.
// 1073741823.4 compares as greater than 1073741823 because 1073741823 lies outside the
// near-integer range (see NearInteger). 0.1+0.2 is not near a whole number, so it stays unequal to
// 0.3. (0.1+0.2)*10 is near 3, so it is taken as 3 and compares equal.
TEST(EqnEvaluate, TruthResults) {
    const TruthCase cases[] = {
        {"x>1", true},
        {"x<1", false},
        {"1+2<4", true},
        {"a.eq.2", true},
        {"a==2", true},
        {"a!=2", false},
        {"a.ne.b", true},
        {"a<=2", true},
        {"a.le.1", false},
        {"a>=3", false},
        {"b.ge.3", true},
        {"A.GT.B", false},
        {"a .lt. b", true},
        {"!(a<b)", false},
        {".not.(a<b)", false},
        {"!(!(a<b))", true},
        // ".and." binds before ".or.".
        {"x>1 .or. y>1 .and. z<1", true},
        {"x<1 .and. y>1 .or. z>1", true},
        {"(x>1) .and. (y<1)", true},
        {"(x>1) && (y>1)", false},
        {"(x>1) || (y>1)", true},
        // Whole-looking values compare as whole numbers.
        {"1000000.0001 .gt. 1000000", false},
        {"30000000.4 .eq. 30000000", true},
        {"3.0000000000001 .eq. 3", false},
        {"1073741823.4 .gt. 1073741823", true},
        {"0.1+0.2 == 0.3", false},
        {"(0.1+0.2)*10 == 3", true},
    };
    Named named;
    for (const auto& c : cases) {
        const Outcome o = run(c.equation, named);
        ASSERT_EQ(o.status, 0) << c.equation << ": " << o.message;
        EXPECT_EQ(o.result_type, 1) << c.equation;
        EXPECT_EQ(o.truth, c.truth ? -1 : 0) << c.equation;
        // Outcome starts number at 0.0, so a nonzero value would show that a truth result also
        // wrote the number.
        EXPECT_EQ(o.number, 0.0) << c.equation;  // not written
    }
}

struct MessageCase {
    const char* equation;
    const char* message;
};

// Each of these compiles and fails only when it is evaluated. "1e400" cannot be read as a double,
// so it is looked up as a name. ".not. a" and "x y" stay single items that hold a blank. A lone
// argument to max or min fails as out of range, "1+max()" as an illegal argument, and a bare
// "max()" as an illegal expression. (-2)^4294967296 overflows because the magnitude 2^4294967296
// is not finite.
TEST(EqnEvaluate, RefusalsGiveTheirExactMessage) {
    const MessageCase cases[] = {
        {"w", "Cannot evaluate equation: unknown variable \"w\"."},
        {"x+rch_3", "Cannot evaluate equation: unknown variable \"rch_3\"."},
        {"1e400", "Cannot evaluate equation: unknown variable \"1e400\"."},
        {".not. a", "Cannot evaluate equation: variable name \".not. a\" cannot include a blank character."},
        {"x y+1", "Cannot evaluate equation: variable name \"x y\" cannot include a blank character."},
        {"1 2", "Cannot evaluate equation: variable name \"1 2\" cannot include a blank character."},
        {"max(a)",
         "Cannot evaluate equation: cannot evaluate \"max\" function in expression because function argument is "
         "illegal or out of range."},
        {"min(a)",
         "Cannot evaluate equation: cannot evaluate \"min\" function in expression because function argument is "
         "illegal or out of range."},
        {"max(,,)", "Cannot evaluate equation: illegal argument to max, min or mod function."},
        {"1+max()", "Cannot evaluate equation: illegal argument to max, min or mod function."},
        {"mod(5,)", "Cannot evaluate equation: illegal argument to max, min or mod function."},
        {"max()", "Cannot evaluate equation: illegal expression."},
        {"mod(7,0)", "Cannot evaluate equation: second argument of mod function must not be zero."},
        {"mod(7,0,1)", "Cannot evaluate equation: second argument of mod function must not be zero."},
        {"mod(1,2,3)", "Cannot evaluate equation: illegal argument to mod function."},
        {"(-8)^(1/3)", "Cannot evaluate equation: negative number raised to fractional power."},
        {"(-2)^2.0000001", "Cannot evaluate equation: negative number raised to fractional power."},
        {"1/0", "Cannot evaluate equation: divide by zero."},
        {"x/(a-2)", "Cannot evaluate equation: divide by zero."},
        {"0^-1", "Cannot evaluate equation: divide by zero."},
        {"(a-2)^(-y)", "Cannot evaluate equation: divide by zero."},
        {"10^400", "Cannot evaluate equation: arithmetic overflow."},
        {"(-2)^4294967296", "Cannot evaluate equation: arithmetic overflow."},
        {"1e300*1e300", "Cannot evaluate equation: arithmetic overflow."},
        {"1e308+1e308", "Cannot evaluate equation: arithmetic overflow."},
        {"-1e308-1e308", "Cannot evaluate equation: arithmetic overflow."},
        {"1e300/1e-300", "Cannot evaluate equation: arithmetic overflow."},
        {"(x>1)+1", "Cannot evaluate equation: number and/or logical value in unexpected location."},
        {"(x>1) .and. 3", "Cannot evaluate equation: number and/or logical value in unexpected location."},
        {"max(a+,b)", "Cannot evaluate equation: number and/or logical value in unexpected location."},
        {"a<>b", "Cannot evaluate equation: number and/or logical value in unexpected location."},
        {"3 .and. 4", "Cannot evaluate equation: number occurs where logical value expected."},
        {"a .or. b", "Cannot evaluate equation: number occurs where logical value expected."},
        {"!(x)", "Cannot evaluate equation: number occurs where logical value expected."},
        {"(x>1) .eq. (y>1)", "Cannot evaluate equation: logical value occurs where number expected."},
        {"(x>1) + (y>1)", "Cannot evaluate equation: logical value occurs where number expected."},
        {"sqrt(x>1)", "Cannot evaluate equation: logical value occurs where number expected."},
        {"max(x>1,2)", "Cannot evaluate equation: logical value occurs where number expected."},
        {"a)+(b", "Cannot evaluate equation: illegal expression."},
        {"*a", "Cannot evaluate equation: illegal expression."},
        {"a,b", "Cannot evaluate equation: illegal expression."},
        {"(*)", "Cannot evaluate equation: illegal expression."},
        {"(,)", "Cannot evaluate equation: illegal expression."},
        {"sqrt(*)", "Cannot evaluate equation: illegal expression."},
        {"!(,)", "Cannot evaluate equation: illegal expression."},
        {"max(a,*)", "Cannot evaluate equation: number and/or logical value in unexpected location."},
    };
    Named named;
    for (const auto& c : cases) {
        // run returns status 11 for a compile failure, so expecting 1 also proves that each of
        // these equations compiled.
        const Outcome o = run(c.equation, named);
        EXPECT_EQ(o.status, 1) << c.equation;
        EXPECT_EQ(o.message, c.message) << c.equation;
    }
}

// The function that the domain message must name.
struct DomainCase {
    const char* equation;
    const char* function;
};

// These edges pair with NumberResults: exp(500) is accepted but exp(500.0001) is not, and cos, sin
// and tan accept an argument of magnitude 1e10 but refuse 1.1e10 and above. A single argument to
// mod fails here with the domain message, whereas "mod(5,)" fails as an illegal argument.
TEST(EqnEvaluate, FunctionDomains) {
    const DomainCase cases[] = {
        {"sqrt(-1)", "sqrt"},     {"log(0)", "log"},         {"log(-x)", "log"},     {"log10(0)", "log10"},
        {"acos(1.5)", "acos"},    {"acos(-1.0000001)", "acos"}, {"asin(2)", "asin"}, {"exp(501)", "exp"},
        {"exp(500.0001)", "exp"}, {"cos(2e10)", "cos"},      {"sin(-1.1e10)", "sin"}, {"tan(1e11)", "tan"},
        {"cosh(1000)", "cosh"},   {"sinh(-1000)", "sinh"},   {"mod(a)", "mod"},
    };
    Named named;
    for (const auto& c : cases) {
        const Outcome o = run(c.equation, named);
        EXPECT_EQ(o.status, 1) << c.equation;
        EXPECT_EQ(o.message, std::string("Cannot evaluate equation: cannot evaluate \"") + c.function +
                                 "\" function in expression because function argument is illegal or out of range.")
            << c.equation;
    }
}

// With nvar 0 the messages begin "Error evaluating equation:". "x" is unknown even though the
// Named vectors hold x, because only the first nvar names are searched.
TEST(EqnEvaluate, WithoutNamedValuesTheHeaderSaysError) {
    Named none;
    Outcome o = run("2+3", none, 0);
    ASSERT_EQ(o.status, 0) << o.message;
    EXPECT_EQ(o.number, 5.0);
    o = run("x", none, 0);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.message, "Error evaluating equation: unknown variable \"x\".");
    o = run("1/0", none, 0);
    EXPECT_EQ(o.message, "Error evaluating equation: divide by zero.");
}

TEST(EqnEvaluate, MissingValueRefusesOnlyTheExactValue) {
    const double missing = -1.111E300;
    const std::vector<std::string> names{"", "p1", "p2"};
    std::vector<double> values{0.0, 2.0, missing};
    std::string message;
    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;

    ASSERT_EQ(eqn_compile("p1+p2", message), 0);
    // p2 holds exactly the missing value, so the evaluation is refused and names p2.
    EXPECT_EQ(eqn_evaluate(2, names, values, type, value, truth, message, missing), 1);
    EXPECT_EQ(message, "Cannot evaluate equation: a value has not been assigned to the variable \"p2\".");

    // Without a missing value the same value is an ordinary number.
    message = "untouched";
    // No missing value is passed here. A success leaves the message alone, which the "untouched"
    // text proves.
    ASSERT_EQ(eqn_evaluate(2, names, values, type, value, truth, message), 0);
    // Adding 2 to -1.111E300 gives the same double, since 2 is far below one unit in its last
    // place; the test compares with the identical expression.
    EXPECT_EQ(value, missing + 2.0);
    EXPECT_EQ(message, "untouched");

    // One unit in the last place away is assigned; the compiled equation
    // serves again.
    values[2] = std::nextafter(missing, 0.0);
    ASSERT_EQ(eqn_evaluate(2, names, values, type, value, truth, message, missing), 0) << message;
    EXPECT_EQ(value, values[2] + 2.0);

    // A name that is not used does not matter.
    ASSERT_EQ(eqn_compile("p1*2", message), 0);
    values[2] = missing;
    ASSERT_EQ(eqn_evaluate(2, names, values, type, value, truth, message, missing), 0) << message;
    EXPECT_EQ(value, 4.0);
}

// names[1] carries trailing blanks and still matches "rch_1", because names are compared
// blank-padded. The 30-character name in the equation is cut to 25 characters when compiled, so it
// matches names[2]: 1.5 * 4 = 6.
TEST(EqnEvaluate, NamesAreComparedBlankPaddedAndLongNamesCut) {
    const std::string long_name = "abcdefghijklmnopqrstuvwxyz1234";  // 30 characters
    const std::vector<std::string> names{"", "rch_1       ", long_name.substr(0, 25)};
    const std::vector<double> values{0.0, 1.5, 4.0};
    std::string message;
    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;
    ASSERT_EQ(eqn_compile("RCH_1*" + long_name, message), 0);
    ASSERT_EQ(eqn_evaluate(2, names, values, type, value, truth, message), 0) << message;
    EXPECT_EQ(value, 6.0);
}

TEST(EqnEvaluate, ATwiceListedNameIsTakenWhereTheSearchFindsItFirst) {
    // The search starts at the name found last and runs forward first.
    const std::vector<std::string> names{"", "a", "b", "a"};
    const std::vector<double> values{0.0, 1.0, 2.0, 3.0};
    std::string message;
    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;
    // "a*10+b": the first search finds a at index 1 and b is then found forward at 2, so 1*10 + 2
    // = 12.
    ASSERT_EQ(eqn_compile("a*10+b", message), 0);
    ASSERT_EQ(eqn_evaluate(3, names, values, type, value, truth, message), 0);
    EXPECT_EQ(value, 12.0);
    // "b+a*10": b is found at 2, and the search for a starts there and runs forward to index 3, so
    // 2 + 3*10 = 32.
    ASSERT_EQ(eqn_compile("b+a*10", message), 0);
    ASSERT_EQ(eqn_evaluate(3, names, values, type, value, truth, message), 0);
    EXPECT_EQ(value, 32.0);
}

TEST(EqnEvaluate, ShortArraysAreRefusedNotRead) {
    std::string message;
    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;
    ASSERT_EQ(eqn_compile("x", message), 0);
    // nvar is 3 but only two entries are given, so the call fails with status 1; only a non-empty
    // message is checked, not its text.
    EXPECT_EQ(eqn_evaluate(3, {"", "x"}, {0.0, 1.0}, type, value, truth, message), 1);
    EXPECT_FALSE(message.empty());
}

// eqn_test_near_integer reports whether x counts as a whole number and writes that number to n, or
// 0 when it does not; n starts at 99 to prove that it is written. The cases bound the accepted
// range (1073741822 is accepted, 1073741823 is not) and show that NaN is never whole.
TEST(EqnEvaluate, NearInteger) {
    struct Case {
        double x;
        bool whole;
        int n;
    };
    const Case cases[] = {
        {0.0, true, 0},
        {1.0, true, 1},
        {std::nextafter(1.0, 2.0), true, 1},
        {-2.0000000000000004, true, -2},
        {0.4, false, 0},
        {-0.3, false, 0},
        {1.0 + 1e-12, false, 0},
        {1000000.0005, true, 1000000},
        {1000000.001, false, 0},
        {30000000.4, true, 30000000},
        {-30000000.4, true, -30000000},
        {1073741822.0, true, 1073741822},
        {1073741823.0, false, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0},
    };
    for (const auto& c : cases) {
        int n = 99;
        EXPECT_EQ(eqn_test_near_integer(c.x, n), c.whole) << c.x;
        EXPECT_EQ(n, c.n) << c.x;
    }
    double x = 2.0000000000000004;
    // A near-whole value is replaced by the whole number, while 2.5 is left exactly as it was.
    eqn_round_near_integer(x);
    EXPECT_EQ(x, 2.0);
    x = 2.5;
    eqn_round_near_integer(x);
    EXPECT_EQ(x, 2.5);
}

TEST(EqnVarnames, ListsDistinctNamesInOrderOfFirstUse) {
    std::string message = "untouched";
    // Names are folded, so "B" is listed as "b". a and b are each listed once, at their first use.
    // The numbers 2.5e3 and 1e-3 and the function sqrt are not listed.
    ASSERT_EQ(eqn_compile("B*a+2.5e3+sqrt(c)-a/b+x1 > 1e-3", message), 0);
    int nvar = -1;
    std::vector<std::string> names;
    ASSERT_EQ(EQN_GET_VARNAMES(10, nvar, names, message), 0);
    EXPECT_EQ(nvar, 4);
    EXPECT_EQ(names, (std::vector<std::string>{"", "b", "a", "c", "x1"}));
    EXPECT_EQ(message, "untouched");

    ASSERT_EQ(eqn_compile("B*a+2.5e3+sqrt(c)-a/b+x1 > 1e-3", message), 0);
    // Four names do not fit maxvar 3, so the status is 1 and nvar is set to maxvar + 1 = 4.
    EXPECT_EQ(EQN_GET_VARNAMES(3, nvar, names, message), 1);
    EXPECT_EQ(nvar, 4);
    EXPECT_EQ(message, "EQN_GET_VARNAMES: user-supplied array is not large enough to hold all variable names.");

    // ".not. y" compiles as one item that holds a blank; only the listing refuses it, with the
    // "Error in equation" header.
    ASSERT_EQ(eqn_compile("x + .not. y", message), 0);
    EXPECT_EQ(EQN_GET_VARNAMES(3, nvar, names, message), 1);
    EXPECT_EQ(message, "Error in equation: variable name \".not. y\" cannot include a blank character.");

    // An equation without names gives status 0 and nvar 0.
    ASSERT_EQ(eqn_compile("1+2", message), 0);
    ASSERT_EQ(EQN_GET_VARNAMES(3, nvar, names, message), 0);
    EXPECT_EQ(nvar, 0);
}

}  // namespace
}  // namespace enk
