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

