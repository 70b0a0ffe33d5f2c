// The example's own programs: the model against the closed-form solution,
// its refusals, the committed observations made again, and the initial
// ensemble read back through the engine's reader.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ensemble_file.h"
#include "example_support.h"
#include "foundation/context.h"
#include "foundation/format.h"
#include "foundation/numbers.h"

using namespace example_test;

namespace {

struct Entry {
    std::string name;
    double value;
    double scale = 1.0;
    double offset = 0.0;
};

// A model input file in the layout the agent writes.
std::string parameter_value_file(const std::vector<Entry>& entries) {
    std::string s = "  single point\n";
    for (const Entry& e : entries) {
        std::string name = e.name;
        name.insert(0, 12 - name.size(), ' ');
        s += "  " + name + "   " + enk::fmt_g(e.value, 23, 16) + "   " + enk::fmt_g(e.scale, 14, 7) + "   " +
             enk::fmt_g(e.offset, 14, 7) + "\n";
    }
    return s;
}

// The numbers of a model output file, read as the agent reads them.
std::vector<double> numbers_of(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        double d = 0.0;
        if (enk::read_double_from_text(word, d) != 0) {
            ADD_FAILURE() << "not a number: " << word;
            return v;
        }
        v.push_back(d);
    }
    return v;
}

constexpr int WELLS = 90;
constexpr double LENGTH = 2000.0;

}  // namespace

// With one transmissivity T everywhere the heads have a closed form:
// q0 = T (hleft - hriver) / L - R L / 2, h(x) = hleft - q0 x / T - R x^2 / (2 T).
TEST(ExampleModel, UniformAquiferMatchesTheClosedForm) {
    struct Case {
        double t, rch, hleft_value, hleft_scale, hleft_offset, hriver;
    };
    const std::vector<Case> cases = {
        {100.0, 0.0, 50.0, 1.0, 0.0, 30.0},      // no recharge: a straight line
        {250.0, 4.0e-4, 52.0, 1.0, 0.0, 30.0},   // recharge: a parabola
        {10.0, 1.0e-3, 21.0, 2.0, 10.0, 45.0},   // the model uses value x scale + offset (52)
    };
    for (const Case& c : cases) {
        TempFolder dir;
        write_file(dir.path() / "model.in",
                   parameter_value_file({{"t1", c.t}, {"t2", c.t}, {"t3", c.t}, {"rch", c.rch},
                                         {"hleft", c.hleft_value, c.hleft_scale, c.hleft_offset},
                                         {"hriver", c.hriver}}));
        const ProgramResult r = run_program(dir.path(), AQUIFER_MODEL, {});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<double> out = numbers_of(read_file(dir.path() / "model.out"));
        ASSERT_EQ(out.size(), static_cast<std::size_t>(WELLS + 2));

        const double hleft = c.hleft_value * c.hleft_scale + c.hleft_offset;
        const double q0 = c.t * (hleft - c.hriver) / LENGTH - c.rch * LENGTH / 2.0;
        for (int k = 1; k <= WELLS; ++k) {
            const double x = 10.0 + 22.0 * (k - 1);
            const double expected = hleft - q0 * x / c.t - c.rch * x * x / (2.0 * c.t);
            EXPECT_NEAR(out[k - 1], expected, 1.0e-9) << "well " << k << " T " << c.t;
        }
        EXPECT_NEAR(out[WELLS], q0, 1.0e-12);
        EXPECT_NEAR(out[WELLS + 1], q0 + c.rch * LENGTH, 1.0e-12);
    }
}

// Zones of different transmissivity: the water balance holds (what enters
// at the left end plus the recharge leaves to the river) and the heads run
// from the left boundary value down to the river without a jump.
TEST(ExampleModel, ZonedAquiferKeepsTheWaterBalance) {
    TempFolder dir;
    write_file(dir.path() / "in.txt", parameter_value_file({{"hriver", 30.0}, {"t3", 900.0}, {"t1", 250.0},
                                                            {"rch", 4.0e-4}, {"t2", 60.0}, {"hleft", 52.0},
                                                            {"other", 1.0}}));
    const ProgramResult r = run_program(dir.path(), AQUIFER_MODEL, {"in.txt", "out.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> out = numbers_of(read_file(dir.path() / "out.txt"));
    ASSERT_EQ(out.size(), static_cast<std::size_t>(WELLS + 2));
    EXPECT_NEAR(out[WELLS + 1] - out[WELLS], 4.0e-4 * LENGTH, 1.0e-12);
    EXPECT_LT(out[0], 52.0);
    EXPECT_GT(out[WELLS - 1], 30.0);
    // The flow is towards the river everywhere, so the heads fall all the way.
    for (int k = 2; k <= WELLS; ++k) EXPECT_LT(out[k - 1], out[k - 2]) << "well " << k;
}

TEST(ExampleModel, RefusesInputItCannotUse) {
    struct Case {
        std::string input;  // "" : no input file
        std::string message;
    };
    const std::string good_rest = "             t2   1.0   1.0   0.0\n             t3   1.0   1.0   0.0\n"
                                  "            rch   1.0   1.0   0.0\n          hleft   1.0   1.0   0.0\n"
                                  "         hriver   1.0   1.0   0.0\n";
    const std::vector<Case> cases = {
        {"", "aquifer_model: cannot open model.in\n"},
        {"  single point\n" + good_rest, "aquifer_model: parameter t1 is missing from model.in\n"},
        {"  single point\n             t1   1.0   1.0\n" + good_rest,
         "aquifer_model: line 2 of model.in has fewer than four entries\n"},
        {"  single point\n             t1   one   1.0   0.0\n" + good_rest,
         "aquifer_model: line 2 of model.in holds a word that is not a number\n"},
        {"  single point\n             t1   -5.0   1.0   0.0\n" + good_rest,
         "aquifer_model: a transmissivity is zero or negative\n"},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        if (!c.input.empty()) write_file(dir.path() / "model.in", c.input);
        const ProgramResult r = run_program(dir.path(), AQUIFER_MODEL, {});
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(fs::exists(dir.path() / "model.out")) << c.message;
    }
}

// The committed observation data are what the program makes.
TEST(ExampleObservations, ProgramMakesTheCommittedFile) {
    TempFolder dir;
    const ProgramResult r = run_program(dir.path(), AQUIFER_OBSERVATIONS, {"made.obs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path() / "made.obs"), read_file(example_file("aquifer.obs")));
}

TEST(ExampleEnsemble, WritesTheControlFilesEnsembleWithinBounds) {
    TempFolder dir;
    for (const char* f : {"aquifer.orv", "aquifer.obs"}) fs::copy_file(example_file(f), dir.path() / f);
    const ProgramResult r = run_program(dir.path(), AQUIFER_ENSEMBLE, {"aquifer.orv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "aquifer_ensemble: 24 realizations of 5 parameters written to aquifer_prior.jcb\n");

    const std::vector<std::string> names{"", "t1", "t2", "t3", "rch", "hleft"};
    const std::vector<double> low{0.0, 1.0, 1.0, 1.0, 1.0e-5, 40.0};
    const std::vector<double> high{0.0, 1.0e4, 1.0e4, 1.0e4, 1.0e-2, 60.0};
    const int n = 5, nreal = 24;
    std::vector<int> map(n + 1);
    std::vector<double> matrix(n * nreal, -1.1e300);
    std::vector<std::string> realization_names(nreal + 1);
    const std::string file = (dir.path() / "aquifer_prior.jcb").string();
    ASSERT_EQ(enk::READ_ENSEMBLE_FILE(nreal, n, map, n, matrix, n, names, realization_names, 1, 1, "parameter", file, 1),
              0)
        << enk::ctx().message;
    for (int k = 1; k <= nreal; ++k) {
        EXPECT_EQ(realization_names[k], "r" + std::to_string(k));
        for (int p = 1; p <= n; ++p) {
            const double v = matrix[(k - 1) * n + (p - 1)];
            EXPECT_GE(v, low[p]) << names[p] << " r" << k;
            EXPECT_LE(v, high[p]) << names[p] << " r" << k;
        }
    }
    // The realizations differ: each parameter spreads over the ensemble.
    for (int p = 1; p <= n; ++p) {
        double lo = matrix[p - 1], hi = lo;
        for (int k = 2; k <= nreal; ++k) {
            lo = std::min(lo, matrix[(k - 1) * n + (p - 1)]);
            hi = std::max(hi, matrix[(k - 1) * n + (p - 1)]);
        }
        EXPECT_GT(hi, lo * 1.01) << names[p];
    }
}

// The same control file and seed give the same file; another seed another.
TEST(ExampleEnsemble, SeedDecidesTheEnsemble) {
    TempFolder dir;
    for (const char* f : {"aquifer.orv", "aquifer.obs"}) fs::copy_file(example_file(f), dir.path() / f);
    std::vector<std::string> made;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"aquifer.orv"}, {"aquifer.orv"}, {"aquifer.orv", "1234"},
                                               {"aquifer.orv", "99"}}) {
        const ProgramResult r = run_program(dir.path(), AQUIFER_ENSEMBLE, args);
        ASSERT_EQ(r.status, 0) << r.err;
        made.push_back(read_file(dir.path() / "aquifer_prior.jcb"));
    }
    EXPECT_EQ(made[0], made[1]);
    EXPECT_EQ(made[0], made[2]);  // 1234 is the control file's RANDOMSEED
    EXPECT_NE(made[0], made[3]);
    EXPECT_EQ(made[0].size(), made[3].size());
}

TEST(ExampleEnsemble, RefusesAControlFileItCannotUse) {
    TempFolder dir;
    const ProgramResult missing = run_program(dir.path(), AQUIFER_ENSEMBLE, {"nothing.orv"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("aquifer_ensemble: ", 0), 0u) << missing.err;
    EXPECT_FALSE(fs::exists(dir.path() / "aquifer_prior.jcb"));

    const ProgramResult usage = run_program(dir.path(), AQUIFER_ENSEMBLE, {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "aquifer_ensemble: usage: aquifer_ensemble CONTROLFILE [SEED]\n");
}
