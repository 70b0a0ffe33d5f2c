// Abandonment of failed and stagnant realizations, compaction of every
// per-realization array, and the iteration's statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iteration_fixture.h"

using namespace enk;
using namespace enk_test;

namespace {

// Adds nothing to IterationFixture; it only gives the abandonment tests a suite name of their own.
class Abandonment : public IterationFixture {};

// Copies a zero-based list into the one-based phi array, so entry j-1 goes to realization j.
// phi_actual is set to half of each value so that it differs from phi; for example, {1, 2} gives
// phi[1] = 1 and phi_actual[1] = 0.5.
void set_phis(const std::vector<double>& phis) {
    EnsembleState& es = ensemble_state();
    for (std::size_t j = 1; j <= phis.size(); ++j) {
        es.phi[j] = phis[j - 1];
        es.phi_actual[j] = phis[j - 1] / 2;
    }
}

// The exact screen line for a realization abandoned after a failed model run. Unlike
// stagnant_line, it has no closing period.
std::string failure_line(const std::string& name) {
    return "   *** Model failure: abandon param. realization \"" + name + "\"";
}
std::string stagnant_line(const std::string& name) {
    return "   *** ITN_NO_IMP failure: abandon param. realization \"" + name + "\".";
}

}  // namespace

// All ten realizations are stagnant and phi rises from r1 to r10, so the quantile alone decides
// how many of the worst go. The expected limits 3, 0, 0 and 5 are the products in the comment
// below cut toward zero, so 0.9999999999999998 abandons nothing.
TEST_F(Abandonment, StagnantRealizationsAmongTheWorstQuantileAreAbandoned) {
    struct Case {
        double quantile;
        int limit;
        std::vector<std::string> abandoned;
    };
    // (1 - q) x 10 in float64: 3.0000000000000004 for 0.7, 0.9999999999999998
    // for 0.9 and 0.5000000000000004 for 0.95.
    const std::vector<Case> cases = {
        {0.7, 3, {"r8", "r9", "r10"}},
        {0.9, 0, {}},
        {0.95, 0, {}},
        {0.5, 5, {"r6", "r7", "r8", "r9", "r10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quantile);
        // Each case rebuilds a ten-realization problem, because the previous case's abandonment
        // shrank NREAL and the arrays.
        release_ensemble_state();
        control_data().enk.LOSE_IF_NO_IMP = 2;
        control_data().enk.LOSE_PHI_QUANTILE = c.quantile;
        make_problem(10);
        set_phis({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        // A count of 2 matches LOSE_IF_NO_IMP, which marks every realization as eligible for
        // abandonment.
        for (int j = 1; j <= 10; ++j) ensemble_state().no_improvement_count[j] = 2;
        std::string screen = screen_of([] { EXPECT_EQ(abandon_realizations(), PHASE_OK); });
        EXPECT_EQ(iteration_state().abandon_limit, c.limit);
        EXPECT_EQ(iteration_state().lost_realizations, static_cast<int>(c.abandoned.size()));
        EXPECT_EQ(control_data().enk.NREAL, 10 - static_cast<int>(c.abandoned.size()));
        // The expected screen has a leading blank line only when something is abandoned, one line
        // per abandoned realization in index order, and two blank lines in every case.
        std::vector<std::string> expected;
        if (!c.abandoned.empty()) expected.push_back("");
        for (const auto& name : c.abandoned) expected.push_back(stagnant_line(name));
        expected.push_back("");
        expected.push_back("");
        EXPECT_EQ(screen, lines(expected));
    }
}

TEST_F(Abandonment, TiesFailuresAndImprovementDecideTogether) {
    struct Case {
        const char* what;
        int nreal;
        double quantile;  // limit 1 in every case
        std::vector<double> phis;
        std::vector<int> counts;
        std::vector<std::string> messages;
        int nreal_after;
    };
    // The cases show four rules. All realizations tied at the worst phi go even past the limit. A
    // failed run is the worst and uses up the limit, so the stagnant r2 stays. A count below
    // LOSE_IF_NO_IMP spares the worst realization. With the rule off, only failures are abandoned,
    // whatever the counts.
    const std::vector<Case> cases = {
        {"three tied worst all go", 8, 0.875, {1, 2, 3, 4, 5, 9, 9, 9}, {3, 0, 0, 0, 0, 3, 3, 3},
         {stagnant_line("r6"), stagnant_line("r7"), stagnant_line("r8")}, 5},
        {"a failed realization is above every other", 4, 0.75, {1.0e300, 3, 2, 1}, {0, 3, 0, 0},
         {failure_line("r1")}, 3},
        {"without the failure the worst goes", 4, 0.75, {1, 3, 2, 1}, {0, 3, 0, 0}, {stagnant_line("r2")}, 3},
        {"an improving worst realization stays", 4, 0.75, {1, 3, 2, 1}, {0, 1, 0, 0}, {}, 4},
        {"no-improvement rule off", 4, 0.75, {1, 3, 2, 1.0e300}, {0, 9, 9, 9}, {failure_line("r4")}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        release_ensemble_state();
        // The case is picked by comparing its name, so renaming that case would switch the rule
        // back on.
        control_data().enk.LOSE_IF_NO_IMP = std::string(c.what) == "no-improvement rule off" ? 0 : 2;
        control_data().enk.LOSE_PHI_QUANTILE = c.quantile;
        make_problem(c.nreal);
        set_phis(c.phis);
        for (int j = 1; j <= c.nreal; ++j) ensemble_state().no_improvement_count[j] = c.counts[j - 1];
        std::string screen = screen_of([] { EXPECT_EQ(abandon_realizations(), PHASE_OK); });
        std::vector<std::string> expected;
        if (!c.messages.empty()) expected.push_back("");
        for (const auto& m : c.messages) expected.push_back(m);
        expected.push_back("");
        expected.push_back("");
        EXPECT_EQ(screen, lines(expected));
        EXPECT_EQ(control_data().enk.NREAL, c.nreal_after);
    }
}

// Realizations r2 and r5 fail. Each survivor's data in every per-realization array must slide left
// into columns 1 to 4, keeping its order.
TEST_F(Abandonment, CompactionMovesEveryArrayOfTheSurvivors) {
    control_data().enk.REJECT_UPDATE = 1;
    make_problem(6);
    EnsembleState& es = ensemble_state();
    // Every cell tells its realization: 100 x realization + row.
    auto fill_columns = [](std::vector<double>& m, int rows, double base) {
        for (int k = 1; k <= 6; ++k)
            for (int r = 1; r <= rows; ++r) m[at(r, k, rows)] = base + 100 * k + r;
    };
    fill_columns(es.parameters, es.A, 0.1);
    fill_columns(es.previous_parameters, es.A, 0.2);
    fill_columns(es.observations, es.R, 0.3);
    fill_columns(es.simulated, es.R, 0.4);
    fill_columns(es.previous_simulated, es.R, 0.5);
    fill_columns(es.group_phi, es.G, 0.6);
    fill_columns(es.previous_group_phi, es.G, 0.7);
    fill_columns(es.group_phi_actual, es.G, 0.8);
    fill_columns(es.previous_group_phi_actual, es.G, 0.9);
    for (int k = 1; k <= 6; ++k) {
        es.phi[k] = 10.0 * k;
        es.phi_actual[k] = 10.0 * k + 1;
        es.phi_measurement[k] = 10.0 * k + 2;
        es.previous_phi[k] = 10.0 * k + 3;
        es.previous_phi_actual[k] = 10.0 * k + 4;
        es.previous_phi_measurement[k] = 10.0 * k + 5;
        es.lowest_phi[k] = 10.0 * k + 6;
        es.no_improvement_count[k] = k;
    }
    es.phi[2] = FAILED_RUN_PHI;
    es.phi[5] = FAILED_RUN_PHI;
    std::string screen = screen_of([] { EXPECT_EQ(abandon_realizations(), PHASE_OK); });
    const std::string expected = lines({"", failure_line("r2"), failure_line("r5"), "", ""});
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(record(), expected);
    EXPECT_EQ(control_data().enk.NREAL, 4);
    EXPECT_EQ(iteration_state().lost_realizations, 2);

    // Column k after compaction holds old realization from[k-1]. For example, column 3 holds old
    // r4, so its parameter row 1 is 401.1.
    const std::vector<int> from = {1, 3, 4, 6};
    for (int k = 1; k <= 4; ++k) {
        const int j = from[k - 1];
        SCOPED_TRACE(k);
        EXPECT_EQ(es.realization_names[k], "r" + std::to_string(j));
        EXPECT_EQ(es.observation_realization_names[k], "o" + std::to_string(j));
        for (int r = 1; r <= es.A; ++r) {
            EXPECT_EQ(es.parameters[at(r, k, es.A)], 0.1 + 100 * j + r);
            EXPECT_EQ(es.previous_parameters[at(r, k, es.A)], 0.2 + 100 * j + r);
        }
        for (int r = 1; r <= es.R; ++r) {
            EXPECT_EQ(es.observations[at(r, k, es.R)], 0.3 + 100 * j + r);
            EXPECT_EQ(es.simulated[at(r, k, es.R)], 0.4 + 100 * j + r);
            EXPECT_EQ(es.previous_simulated[at(r, k, es.R)], 0.5 + 100 * j + r);
        }
        for (int g = 1; g <= es.G; ++g) {
            EXPECT_EQ(es.group_phi[at(g, k, es.G)], 0.6 + 100 * j + g);
            EXPECT_EQ(es.previous_group_phi[at(g, k, es.G)], 0.7 + 100 * j + g);
            EXPECT_EQ(es.group_phi_actual[at(g, k, es.G)], 0.8 + 100 * j + g);
            EXPECT_EQ(es.previous_group_phi_actual[at(g, k, es.G)], 0.9 + 100 * j + g);
        }
        EXPECT_EQ(es.phi[k], 10.0 * j);
        EXPECT_EQ(es.phi_actual[k], 10.0 * j + 1);
        EXPECT_EQ(es.phi_measurement[k], 10.0 * j + 2);
        EXPECT_EQ(es.previous_phi[k], 10.0 * j + 3);
        EXPECT_EQ(es.previous_phi_actual[k], 10.0 * j + 4);
        EXPECT_EQ(es.previous_phi_measurement[k], 10.0 * j + 5);
        EXPECT_EQ(es.lowest_phi[k], 10.0 * j + 6);
        EXPECT_EQ(es.no_improvement_count[k], j);
    }
    // The statistics are taken over the survivors' phi values 10, 30, 40 and 60. The maximum 60
    // belongs to old r6, which now sits at index 4.
    EXPECT_EQ(iteration_state().phi_minimum, 10.0);
    EXPECT_EQ(iteration_state().phi_maximum, 60.0);
    EXPECT_EQ(iteration_state().maximum_phi_index, 4);
}

// Out of ten realizations, 8 failures leave two survivors and the iteration goes on. With 9 or 10
// failures, fewer than two remain, and abandon_realizations returns END_ORDERLY with termination
// reason 1.
TEST_F(Abandonment, FewerThanTwoSurvivorsEndTheRun) {
    for (int failures : {8, 9, 10}) {
        SCOPED_TRACE(failures);
        release_ensemble_state();
        reset_engine_run();
        make_problem(10);
        iteration_state().ITER = 3;
        // The first `failures` realizations fail and the rest have phi 5. The surviving average is
        // therefore 5, recorded at ITER 3.
        for (int j = 1; j <= 10; ++j) ensemble_state().phi[j] = j <= failures ? FAILED_RUN_PHI : 5.0;
        std::string screen = screen_of([&] {
            EXPECT_EQ(abandon_realizations(), failures <= 8 ? PHASE_OK : END_ORDERLY);
        });
        EXPECT_EQ(control_data().enk.NREAL, 10 - failures);
        EXPECT_EQ(iteration_state().lost_realizations, failures);
        std::vector<std::string> expected = {""};
        for (int j = 1; j <= failures; ++j) expected.push_back(failure_line("r" + std::to_string(j)));
        // The two closing blank lines appear only when the run continues.
        if (failures <= 8) {
            expected.push_back("");
            expected.push_back("");
        }
        EXPECT_EQ(screen, lines(expected));
        if (failures <= 8) {
            EXPECT_EQ(iteration_state().termination_reason, 0);
            EXPECT_TRUE(engine_run().report_written);
            EXPECT_EQ(ensemble_state().phi_history_average[3], 5.0);
            // After 8 failures, r9 is the first survivor and moves to column 1.
            EXPECT_EQ(ensemble_state().realization_names[1], "r9");
        } else {
            // Attrition: no statistics, no history entry, no report.
            EXPECT_EQ(iteration_state().termination_reason, 1);
            EXPECT_FALSE(engine_run().report_written);
            EXPECT_EQ(ensemble_state().phi_history_average[3], 0.0);
        }
    }
}

// Every extreme here is tied between two realizations, and the lowest index must win. Phi 2 sits
// at 3 and 7, giving index 3; phi 7 sits at 2 and 4, giving index 2. phi_actual 1 sits at 2 and 5,
// and 9 at 1 and 3. The measurement value 1 sits at 3 and 7, and 6 at 4 and 6. The sums are 36, 37
// and 27 over 8.
TEST_F(Abandonment, StatisticsTakeTheLowestIndexOfEveryExtreme) {
    // With mode 3 the measurement statistics are computed; with mode 1, below, they are not.
    control_data().settings.ORVAMODE = 3;
    make_problem(8);
    iteration_state().ITER = 2;
    EnsembleState& es = ensemble_state();
    const std::vector<double> phi = {5, 7, 2, 7, 3, 6, 2, 4};
    const std::vector<double> actual = {9, 1, 9, 8, 1, 2, 3, 4};
    const std::vector<double> meas = {4, 4, 1, 6, 2, 6, 1, 3};
    for (int j = 1; j <= 8; ++j) {
        es.phi[j] = phi[j - 1];
        es.phi_actual[j] = actual[j - 1];
        es.phi_measurement[j] = meas[j - 1];
    }
    screen_of([] { EXPECT_EQ(abandon_realizations(), PHASE_OK); });
    const IterationState& it = iteration_state();
    EXPECT_EQ(it.phi_minimum, 2.0);
    EXPECT_EQ(it.minimum_phi_index, 3);
    EXPECT_EQ(it.phi_maximum, 7.0);
    EXPECT_EQ(it.maximum_phi_index, 2);
    EXPECT_EQ(it.phi_average, 36.0 / 8);
    EXPECT_EQ(it.phi_actual_minimum, 1.0);
    EXPECT_EQ(it.minimum_phi_actual_index, 2);
    EXPECT_EQ(it.phi_actual_maximum, 9.0);
    EXPECT_EQ(it.maximum_phi_actual_index, 1);
    EXPECT_EQ(it.phi_actual_average, 37.0 / 8);
    EXPECT_EQ(it.phi_measurement_minimum, 1.0);
    EXPECT_EQ(it.minimum_phi_measurement_index, 3);
    EXPECT_EQ(it.phi_measurement_maximum, 6.0);
    EXPECT_EQ(it.maximum_phi_measurement_index, 4);
    EXPECT_EQ(it.phi_measurement_average, 27.0 / 8);
    // The history entries for ITER 2 receive this iteration's phi minimum, maximum and average.
    EXPECT_EQ(es.phi_history_minimum[2], 2.0);
    EXPECT_EQ(es.phi_history_maximum[2], 7.0);
    EXPECT_EQ(es.phi_history_average[2], 36.0 / 8);
    // Nothing is abandoned, so the run record gets only the two blank lines.
    EXPECT_EQ(record(), lines({"", ""}));

    // Outside regularisation mode the measurement statistics keep their
    // neutral values.
    control_data().settings.ORVAMODE = 1;
    // The same ensemble is evaluated again, and only the mode changes.
    screen_of([] { EXPECT_EQ(abandon_realizations(), PHASE_OK); });
    EXPECT_EQ(it.phi_measurement_minimum, 1.0e300);
    EXPECT_EQ(it.phi_measurement_maximum, -1.0e300);
    EXPECT_EQ(it.phi_measurement_average, 0.0);
}
