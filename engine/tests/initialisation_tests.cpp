// Ensemble initialisation run in the test's own process on small control
// files: what the parameter and observation ensembles hold afterwards, and
// the refusals of ensembles that cannot serve.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/ensemble_alloc.h"
#include "engine/ensemble_file.h"
#include "engine/iteration.h"
#include "engine/lambda_test.h"
#include "engine/random.h"
#include "foundation/context.h"
#include "testsupport/files.h"

using namespace enk;
using enk::testsupport::TempWorkFolder;
using enk::testsupport::write_file;

namespace {

struct CaseSetup {
    int nreal = 4;
    int include_base = 0;
    int read_obs_ensemble = 0;
    int iboundopt = 0;
    std::string regdiverse_line = "0";
    std::string p1_bounds = "0.01 100.0";
    std::string p2_bounds = "-10.0 10.0";
    std::vector<std::string> weights = {"1.0", "0.0", "4.0"};
};

// p1 (log-transformed, value 1.0), p2 (none, value 0.5); three observations.
std::string control_text(const CaseSetup& s) {
    std::string t = "ocf\n* control data\nrestart estimation\n2 3 1 0 1\n1 1 single point 1 0 0\n";
    t += "10.0 -3.0 0.3 0.03 10\n10.0 10.0 0.001\n0.1\n3 0.005 4 4 0.005 4\n0 0 0\n";
    t += "* enk\n777\n" + std::to_string(s.nreal) + " " + std::to_string(s.include_base) + " 0 0.5 " +
         std::to_string(s.read_obs_ensemble) + "\n";
    t += "10.0 10.0 10.0 " + std::to_string(s.iboundopt) + " 0 1.5\n2 3 2\n" + s.regdiverse_line + "\n";
    t += "1 0.01 2\n0\n0\nens.jcb\nobsens.jcb\nnone.jcb\nnone.jcb\n";
    t += "* parameter groups\ng1 relative 0.01 0.0 switch 2.0 parabolic\n* parameter data\n";
    t += "p1 log factor 1.0 " + s.p1_bounds + " g1 1.0 0.0 1\n";
    t += "p2 none relative 0.5 " + s.p2_bounds + " g1 1.0 0.0 1\n";
    t += "* observation groups\nobsgp\n* observation data\n";
    for (int i = 1; i <= 3; ++i) t += "o" + std::to_string(i) + " " + std::to_string(10 * i) + ".0 " + s.weights[i - 1] + " obsgp\n";
    t += "* model command line\nsh model.sh\n* model input/output\ntpl.tpl model.in\nins.ins model.out\n";
    return t;
}

// Realizations r1..rn of (p1, p2); a NaN leaves the cell out of the file.
void write_parameter_file(const std::vector<std::pair<double, double>>& cells) {
    const int n = static_cast<int>(cells.size());
    std::vector<double> values;
    std::vector<std::string> names{"", "p1", "p2"};
    std::vector<std::string> realizations{""};
    for (int k = 1; k <= n; ++k) {
        values.push_back(cells[static_cast<size_t>(k - 1)].first);
        values.push_back(cells[static_cast<size_t>(k - 1)].second);
        realizations.push_back("r" + std::to_string(k));
    }
    ASSERT_EQ(write_ensemble_file("full.jcb", 2, n, values, 2, names, realizations, "x"), 0);
    // Drop the cells given as NaN: rewrite the file's elements by hand.
    std::vector<unsigned char> out;
    auto put = [&](const void* p, size_t size) {
        const auto* b = static_cast<const unsigned char*>(p);
        out.insert(out.end(), b, b + size);
    };
    std::int32_t ncol = 2, nrow = n, count = 0;
    for (double v : values) count += std::isnan(v) ? 0 : 1;
    put(&ncol, 4);
    put(&nrow, 4);
    put(&count, 4);
    for (int k = 0; k < n; ++k) {
        for (int e = 0; e < 2; ++e) {
            const double v = values[static_cast<size_t>(2 * k + e)];
            if (std::isnan(v)) continue;
            std::int32_t r = k, c = e;
            put(&r, 4);
            put(&c, 4);
            put(&v, 8);
        }
    }
    for (const std::string& name : {std::string("p1"), std::string("p2")}) {
        std::string field = name;
        field.resize(200, ' ');
        put(field.data(), 200);
    }
    for (int k = 1; k <= n; ++k) {
        std::string field = realizations[static_cast<size_t>(k)];
        field.resize(200, ' ');
        put(field.data(), 200);
    }
    write_file("ens.jcb", std::string(out.begin(), out.end()));
}

// Reads the control file and runs the start-up phases up to the ensembles.
int initialise(const CaseSetup& s) {
    reset_control_data();
    reset_engine_run();
    release_ensemble_state();
    ctx().message.clear();
    write_file("case.orv", control_text(s));
    int status = 0;
    read_control_file(status, 0, 0, "case.orv", 1, 1);
    EXPECT_EQ(status, 0) << ctx().message;
    ControlData& cd = control_data();
    EngineRun& run = engine_run();
    EXPECT_EQ(startup_checks(cd, run), PHASE_OK) << ctx().message;
    EXPECT_EQ(first_allocations(cd, run), PHASE_OK) << ctx().message;
    return initialise_ensembles(cd, run);
}

double par(int a, int j) { return ensemble_state().parameters[at(a, j, ensemble_state().A)]; }
double obs(int i, int j) { return ensemble_state().observations[at(i, j, ensemble_state().R)]; }

const std::vector<std::pair<double, double>> FOUR = {{1.0, 0.1}, {10.0, 0.2}, {0.1, 0.3}, {100.0, 0.4}};

}  // namespace

class Initialisation : public ::testing::Test {
protected:
    TempWorkFolder dir;
    void TearDown() override {
        release_ensemble_state();
        reset_control_data();
    }
};

TEST_F(Initialisation, FileRealizationsInWorkingSpace) {
    write_parameter_file(FOUR);
    ASSERT_EQ(initialise(CaseSetup{}), PHASE_OK) << ctx().message;
    const std::vector<double> p1 = {0.0, 1.0, -1.0, 2.0};  // log10 of the file's values
    for (int j = 1; j <= 4; ++j) {
        EXPECT_EQ(par(1, j), p1[static_cast<size_t>(j - 1)]) << j;
        EXPECT_EQ(par(2, j), FOUR[static_cast<size_t>(j - 1)].second) << j;
        EXPECT_EQ(ensemble_state().realization_names[j], "r" + std::to_string(j));
        EXPECT_EQ(ensemble_state().previous_parameters[at(1, j, 2)], par(1, j));
    }
    // Observed values in every realization, named by number.
    for (int j = 1; j <= 4; ++j) {
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(obs(i, j), 10.0 * i);
        EXPECT_EQ(ensemble_state().observation_realization_names[j], std::to_string(j - 1));
    }
}

TEST_F(Initialisation, BaseRealizationFromTheControlFile) {
    write_parameter_file({{10.0, 0.2}, {0.1, 0.3}, {100.0, 0.4}});  // NREAL - 1 realizations suffice
    CaseSetup s;
    s.include_base = 1;
    ASSERT_EQ(initialise(s), PHASE_OK) << ctx().message;
    EXPECT_EQ(ensemble_state().realization_names[1], "base");
    EXPECT_EQ(par(1, 1), 0.0);  // log10 of the control file's 1.0
    EXPECT_EQ(par(2, 1), 0.5);
    EXPECT_EQ(par(1, 2), 1.0);
    EXPECT_EQ(ensemble_state().realization_names[2], "r1");
    EXPECT_EQ(ensemble_state().observation_realization_names[1], "base");
    EXPECT_EQ(ensemble_state().observation_realization_names[2], "0");
}

// Observation noise: one deviate per observation and realization,
// observation by observation, also for a zero weight and for the base
// column, whose deviates are drawn and discarded.
TEST_F(Initialisation, GeneratedObservationNoiseInItsDrawOrder) {
    write_parameter_file(FOUR);
    CaseSetup s;
    s.read_obs_ensemble = -1;
    s.include_base = 1;
    write_parameter_file({{10.0, 0.2}, {0.1, 0.3}, {100.0, 0.4}});
    ASSERT_EQ(initialise(s), PHASE_OK) << ctx().message;

    seed_uniform_generator({0, 777, 777});
    const std::vector<double> sd = {1.0, 0.0, 0.25};  // 1 / weight; weight 0 gives none
    for (int i = 1; i <= 3; ++i) {
        for (int j = 1; j <= 4; ++j) {
            const double z = draw_normal_deviate();
            const double expected = j == 1 ? 10.0 * i : 10.0 * i + sd[static_cast<size_t>(i - 1)] * z;
            EXPECT_EQ(obs(i, j), expected) << i << "," << j;
        }
    }
}

TEST_F(Initialisation, Refusals) {
    struct Case {
        std::vector<std::pair<double, double>> cells;
        std::string message;
    };
    const double gap = std::nan("");
    const std::vector<Case> cases = {
        {{{1.0, 0.1}, {0.0, 0.2}, {0.1, 0.3}, {2.0, 0.4}},
         "At least one zero or negative value has been supplied for parameter \"p1\" in file ens.jcb. However it is "
         "log-transformed in ORVA control file."},
        // A cell the file leaves out of a log-transformed parameter reads as
        // the preset, which is negative.
        {{{1.0, 0.1}, {gap, 0.2}, {0.1, 0.3}, {2.0, 0.4}},
         "At least one zero or negative value has been supplied for parameter \"p1\" in file ens.jcb. However it is "
         "log-transformed in ORVA control file."},
        {{{1.0, 0.1}, {2.0, 0.2}, {0.1, gap}, {2.0, 0.4}},
         "No value is supplied for parameter \"p2\" of realization \"r3\" in file ens.jcb."},
    };
    for (const Case& c : cases) {
        write_parameter_file(c.cells);
        EXPECT_EQ(initialise(CaseSetup{}), END_ERROR);
        EXPECT_EQ(ctx().message, c.message);
    }
}

// With the bounded-logit working space a value on a bound is the limit -100
// or 100, and a value outside the bounds is taken at the bound.
TEST_F(Initialisation, BoundedLogitWorkingSpace) {
    CaseSetup s;
    s.iboundopt = 3;
    write_parameter_file({{0.01, -10.0}, {100.0, 10.0}, {500.0, -20.0}, {1.0, 0.0}});
    ASSERT_EQ(initialise(s), PHASE_OK) << ctx().message;
    EXPECT_EQ(par(1, 1), -100.0);
    EXPECT_EQ(par(2, 1), -100.0);
    EXPECT_EQ(par(1, 2), 100.0);
    EXPECT_EQ(par(2, 2), 100.0);
    EXPECT_EQ(par(1, 3), 100.0);
    EXPECT_EQ(par(2, 3), -100.0);
    EXPECT_NEAR(par(1, 4), std::log((1.0 - 0.01) / (100.0 - 1.0)), 1e-15);
    EXPECT_EQ(par(2, 4), 0.0);
}

// The diversity target: the mean distance between consecutive realizations,
// each parameter scaled by its bound range (log10 units for p1).
TEST_F(Initialisation, DiversityTargetDistance) {
    CaseSetup s;
    s.nreal = 3;
    s.regdiverse_line = "1 0.1";
    write_parameter_file({{1.0, 0.0}, {10.0, 2.0}, {10.0, -2.0}});
    ASSERT_EQ(initialise(s), PHASE_OK) << ctx().message;
    const double r1 = 1.0 / 4.0;   // log10(100) - log10(0.01)
    const double r2 = 1.0 / 20.0;  // 10 - (-10)
    EXPECT_EQ(ensemble_state().inverse_bound_range[1], r1);
    EXPECT_EQ(ensemble_state().inverse_bound_range[2], r2);
    const double d1 = std::sqrt(std::pow(1.0 * r1, 2) + std::pow(2.0 * r2, 2));
    const double d2 = std::sqrt(std::pow(0.0 * r1, 2) + std::pow(-4.0 * r2, 2));
    EXPECT_DOUBLE_EQ(iteration_state().regdiverse_target_distance, (d1 + d2) / 2.0);
}

// The run package's arrays: preset as run management wants them, and a
// package that cannot be had ends the start-up with the engine's own
// allocation message. The process's address space is limited to what it
// uses now plus 256 MiB for the moment of the call, so that arrays of
// 512 MiB each cannot be allocated.
TEST_F(Initialisation, RunPackageThatCannotBeAllocated) {
    RunPackage package;
    ASSERT_EQ(allocate_run_package(package, 3), PHASE_OK);
    EXPECT_EQ(package.command_index, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(package.command_prefix, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(package.run_tag, (std::vector<int>{-1, -1, -1, -1}));
    EXPECT_EQ(package.parfile_number, (std::vector<int>{0, 0, 0, 0}));

    long pages = 0;
    {
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
    }
    ASSERT_GT(pages, 0);
    const rlim_t in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    const rlim_t tight = in_use + (rlim_t{256} << 20);
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur <= tight) GTEST_SKIP() << "address space limited already";
    const rlimit limited{tight, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    ctx().message = "";
    const int end = allocate_run_package(package, 1 << 27);
    ::setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(end, END_ERROR);
    EXPECT_EQ(ctx().message, "Cannot allocate sufficient memory to continue execution.");
    EXPECT_TRUE(package.command_index.empty());
}
