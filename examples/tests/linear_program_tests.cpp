// The linear example's own programs: the model against G p computed here
// from the formula of linear.h, the committed observations made again, and
// the observation ensemble that linear_noise writes.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "example_support.h"
#include "foundation/format.h"
#include "foundation/numbers.h"

using namespace example_test;

namespace {

constexpr int PARAMETERS = 8;
constexpr int OBSERVATIONS = 30;

double bell(int j, int k) {
    const double u = ((j - 0.5) / 30.0 - (k - 0.5) / 8.0) / 0.15;
    return std::exp(-u * u);
}

}  // namespace

// Each unit parameter vector gives a column of G; a general vector the sum
// (scale and offset applied as the agent's file asks).
TEST(LinearModel, OutputsAreGTimesP) {
    std::vector<std::vector<double>> cases;
    for (int k = 1; k <= PARAMETERS; ++k) {
        std::vector<double> p(PARAMETERS + 1, 0.0);
        p[k] = 1.0;
        cases.push_back(p);
    }
    cases.push_back({0.0, 10.8, 10.5, 12.2, 10.3, 9.0, 11.6, 10.8, 10.9});
    for (const std::vector<double>& p : cases) {
        TempFolder dir;
        // p1 is given as 2 x (p1 / 2) + 0, p2 as 1 x (p2 - 3) + 3; an unknown parameter is ignored.
        std::string input = "  single point\n";
        for (int k = 1; k <= PARAMETERS; ++k) {
            const double value = k == 1 ? p[k] / 2.0 : (k == 2 ? p[k] - 3.0 : p[k]);
            const double scale = k == 1 ? 2.0 : 1.0;
            const double offset = k == 2 ? 3.0 : 0.0;
            input += "            p" + std::to_string(k) + "   " + enk::fmt_e(value, 24, 16) + "   " +
                     enk::fmt_e(scale, 24, 16) + "   " + enk::fmt_e(offset, 24, 16) + "\n";
        }
        input += "          other   5.0   1.0   0.0\n";
        write_file(dir.path() / "model.in", input);
        const ProgramResult r = run_program(dir.path(), LINEAR_MODEL, {});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> out = numbers_of(read_file(dir.path() / "model.out"));
        ASSERT_EQ(out.size(), static_cast<std::size_t>(OBSERVATIONS));
        for (int j = 1; j <= OBSERVATIONS; ++j) {
            double expected = 0.0;
            for (int k = 1; k <= PARAMETERS; ++k) expected += bell(j, k) * p[k];
            EXPECT_NEAR(out[j - 1], expected, 1.0e-12 * (1.0 + std::fabs(expected))) << "output " << j;
        }
    }
}

TEST(LinearModel, RefusesInputWithoutAParameter) {
    TempFolder dir;
    std::string input = "  single point\n";
    for (int k = 1; k <= PARAMETERS; ++k) {
        if (k != 5) input += "            p" + std::to_string(k) + "   1.0   1.0   0.0\n";
    }
    write_file(dir.path() / "in.txt", input);
    const ProgramResult r = run_program(dir.path(), LINEAR_MODEL, {"in.txt", "out.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "linear_model: parameter p5 is missing from in.txt\n");
    EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
}

// The committed observation data are what the program makes.
TEST(LinearObservations, ProgramMakesTheCommittedFile) {
    TempFolder dir;
    const ProgramResult r = run_program(dir.path(), LINEAR_OBSERVATIONS, {"made.obs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path() / "made.obs"), read_file(fs::path(LINEAR_DIR) / "linear.obs"));
}

// NREAL realizations of the observed values plus noise of each
// observation's standard deviation (0.2 for y01..y15, 0.4 after): the noise
// of the hundred realizations has mean 0 and that spread; another seed
// gives other noise.
TEST(LinearNoise, WritesTheObservationEnsemble) {
    TempFolder dir;
    for (const char* f : {"linear.orv", "linear.obs"}) fs::copy_file(fs::path(LINEAR_DIR) / f, dir.path() / f);
    const ProgramResult r = run_program(dir.path(), LINEAR_NOISE, {"linear.orv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "linear_noise: 100 realizations of 30 observations written to linear_noise.jcb\n");
    const Ensemble m = read_ensemble(dir.path() / "linear_noise.jcb");
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.entities, OBSERVATIONS);
    ASSERT_EQ(m.realizations, 100);

    // The observed values, from the committed file (second column).
    std::istringstream obs(read_file(fs::path(LINEAR_DIR) / "linear.obs"));
    std::string line;
    std::vector<double> observed{0.0};
    while (std::getline(obs, line)) {
        if (line.empty() || line[0] != 'y') continue;
        std::istringstream words(line);
        std::string name, value;
        words >> name >> value;
        double v = 0.0;
        ASSERT_EQ(enk::read_double_from_text(value, v), 0) << line;
        observed.push_back(v);
    }
    ASSERT_EQ(observed.size(), static_cast<std::size_t>(OBSERVATIONS + 1));

    for (int k = 1; k <= 100; ++k) EXPECT_EQ(m.realization_names[k], "d" + std::to_string(k));
    for (int j = 1; j <= OBSERVATIONS; ++j) {
        EXPECT_EQ(m.entity_names[j], "y" + std::string(j < 10 ? "0" : "") + std::to_string(j));
        const double sd = j <= 15 ? 0.2 : 0.4;
        double sum = 0.0, squares = 0.0;
        for (int k = 1; k <= 100; ++k) {
            const double e = m.value(k, j) - observed[j];
            sum += e;
            squares += e * e;
        }
        EXPECT_NEAR(sum / 100.0, 0.0, 4.0 * sd / 10.0) << "y" << j;  // four standard errors
        EXPECT_NEAR(std::sqrt(squares / 100.0) / sd, 1.0, 0.3) << "y" << j;
    }

    const std::string first = read_file(dir.path() / "linear_noise.jcb");
    ASSERT_EQ(run_program(dir.path(), LINEAR_NOISE, {"linear.orv", "777"}).status, 0);
    EXPECT_EQ(read_file(dir.path() / "linear_noise.jcb"), first);  // 777 is the default seed
    ASSERT_EQ(run_program(dir.path(), LINEAR_NOISE, {"linear.orv", "778"}).status, 0);
    EXPECT_NE(read_file(dir.path() / "linear_noise.jcb"), first);
}

TEST(LinearNoise, RefusesAControlFileWithoutAnObservationEnsemble) {
    TempFolder dir;
    for (const char* f : {"aquifer.orv", "aquifer.obs"}) fs::copy_file(example_file(f), dir.path() / f);
    const ProgramResult r = run_program(dir.path(), LINEAR_NOISE, {"aquifer.orv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "linear_noise: aquifer.orv reads no observation ensemble (READ_OBS_ENSEMBLE is not 1)\n");
    const ProgramResult usage = run_program(dir.path(), LINEAR_NOISE, {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "linear_noise: usage: linear_noise CONTROLFILE [SEED]\n");
}
