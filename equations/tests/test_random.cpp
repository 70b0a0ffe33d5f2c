// Random equations: the parser and the evaluator must never crash or read
// outside their lists, whatever the text. Meant to run under the address
// sanitizer as well (build with -DENK_SANITIZE=ON).
#include "eqn_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace enk {
namespace {

// Pieces that reach every corner of the parser: brackets, signs, chains of
// "^", functions, commas, operator words and symbols, exponents, blanks.
const char* const kPieces[] = {
    "(",   ")",      "-",     "+",     "*",    "**",   "/",     "^",      ",",     " ",     "x",    "y",
    "abc", "1",      "2.5",   "1e-3",  "2d+4", "e",    "be",    "sqrt",   "max",   "min",   "mod",  "neg",
    "!",   ".not.",  ".and.", ".or.",  "&&",   "||",   ".lt.",  "<",      "<=",    ">=",    ">",    "==",
    "!=",  "=",      ".eq.",  "exp",   "log",  "cos",  "1e400", "0",      "-1e308", "~",     "#",   "a b",
};

void exercise(const std::string& equation, const eqn_test::Named& named) {
    std::string message;
    const int status = eqn_compile(equation, message);
    ASSERT_TRUE(status == 0 || status == 1);
    if (status == 1) {
        ASSERT_EQ(message.compare(0, 19, "Error in equation: "), 0) << message;
    }
    const EqnState& s = eqn_state();
    ASSERT_GE(s.item_count, 0);
    ASSERT_LE(s.item_count, EQN_MAX_ITEMS);

    int type = 0;
    double value = 0.0;
    std::int32_t truth = 0;
    message.clear();
    const int e = eqn_evaluate(named.count(), named.names, named.values, type, value, truth, message, -1.111E300);
    ASSERT_TRUE(e == 0 || e == 1);
    if (e == 1) {
        ASSERT_FALSE(message.empty());
    } else if (type == 0) {
        ASSERT_TRUE(std::isfinite(value)) << equation;
    } else {
        ASSERT_TRUE(truth == -1 || truth == 0) << equation;
    }
    if (status == 1) {
        ASSERT_EQ(e, 1) << equation;  // nothing left to evaluate
    }

    if (status == 0) {
        eqn_compile(equation, message);
        int nvar = 0;
        std::vector<std::string> names;
        const int g = EQN_GET_VARNAMES(2, nvar, names, message);
        ASSERT_TRUE(g == 0 || g == 1);
        ASSERT_LE(nvar, 3);
    }
}

TEST(EqnRandom, TokenSoupNeverCrashes) {
    std::mt19937 gen(20240611u);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kPieces)) - 1);
    std::uniform_int_distribution<int> length(1, 40);
    eqn_test::Named named;
    named.values[2] = -1.111E300;  // y is missing
    int compiled = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string e;
        const int n = length(gen);
        for (int i = 0; i < n; ++i) e += kPieces[pick(gen)];
        exercise(e, named);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "equation: " << e;
            return;
        }
        std::string m;
        if (eqn_compile(e, m) == 0) ++compiled;
    }
    EXPECT_GT(compiled, 1000);  // the soup does reach the evaluator
}

TEST(EqnRandom, LongTokenSoupAtTheItemLimit) {
    std::mt19937 gen(7u);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kPieces)) - 1);
    eqn_test::Named named;
    for (int round = 0; round < 300; ++round) {
        std::string e;
        while (e.size() < 1990) e += kPieces[pick(gen)];
        exercise(e, named);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "equation: " << e;
            return;
        }
        // Balanced, long, valid-looking chains of unary signs and calls.
        std::string f;
        for (int i = 0; i < 120; ++i) f += (i % 3 == 0) ? "-sqrt(" : (i % 3 == 1 ? "+x^-" : "(");
        f += "1";
        for (int i = 0; i < 120; ++i)
            if (i % 3 != 1) f += ")";
        exercise(f, named);
        if (HasFatalFailure()) return;
    }
}

TEST(EqnRandom, RandomBytesNeverCrash) {
    std::mt19937 gen(99u);
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(1, 60);
    eqn_test::Named named;
    for (int round = 0; round < 5000; ++round) {
        std::string e;
        const int n = length(gen);
        for (int i = 0; i < n; ++i) {
            int b = byte(gen);
            // Mostly the printable characters an equation is made of.
            if (round % 2 == 0) b = 32 + b % 95;
            e += static_cast<char>(b);
        }
        exercise(e, named);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

}  // namespace
}  // namespace enk
