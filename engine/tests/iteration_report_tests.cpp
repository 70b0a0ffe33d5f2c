// The iteration report in estimation and regularisation mode, and the
// regularisation weight factor.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/report_text.h"
#include "iteration_fixture.h"

using namespace enk;
using namespace enk_test;

namespace {

// Each test gets a fresh fixture: a temporary folder, the run record and the summary file open for
// writing, and the engine state reset. The helper below only fills values on top of what
// make_problem allocates.
class IterationReport : public IterationFixture {
protected:
    // Three realizations with phi 110, 160 and 330 and measurement phi
    // 100, 140 and 210, their statistics as the abandonment pass leaves them.
    void three_realizations() {
        // This call must come first. It sizes every ensemble array indexed below and names the
        // realizations r1, r2 and r3.
        make_problem(3);
        EnsembleState& es = ensemble_state();
        // A twelve-character name, so the report can be seen printing a long name whole, as in the
        // minimum and maximum name lines of the expected text.
        es.realization_names[3] = "abcdefghijkl";
        // Total phi averages (110 + 160 + 330) / 3 = 200. Measurement phi averages (100 + 140 +
        // 210) / 3 = 150. Their differences, 10, 20 and 120, are the regularisation parts used in
        // the regularisation-mode test.
        const double phi[] = {110, 160, 330};
        const double meas[] = {100, 140, 210};
        for (int j = 1; j <= 3; ++j) {
            es.phi[j] = phi[j - 1];
            es.phi_measurement[j] = meas[j - 1];
        }
        // The report only prints these statistics; it does not recompute them from the arrays. So
        // the values set here must agree with the arrays above for the expected lines to make
        // sense.
        IterationState& it = iteration_state();
        it.ITER = 2;
        it.model_runs = 6;
        // Printed as the "abandoned at start" count. The current count still reads 3, because that
        // line follows the number of realizations, not this field.
        it.lost_realizations = 1;
        it.improved_realizations = 2;
        it.rejected_realizations = 1;
        it.phi_average = 200;
        it.phi_minimum = 110;
        it.minimum_phi_index = 1;
        it.phi_maximum = 330;
        it.maximum_phi_index = 3;
        it.phi_measurement_average = 150;
        it.phi_measurement_minimum = 100;
        it.minimum_phi_measurement_index = 1;
        it.phi_measurement_maximum = 210;
        it.maximum_phi_measurement_index = 3;
    }
};

// A labelled report line: the label from column 4, "= " at column 55.
std::string L(const std::string& label, const std::string& value) {
    // Three leading blanks plus a 51-wide padded label put the "=" at column 55. The label must be
    // no longer than 51 characters; the longest one used here has 47.
    return "   " + label + std::string(51 - label.size(), ' ') + "= " + value;
}

// This heading closes every report, in both modes and on the screen and in the record.
const std::string SEE_FILES = "   See the following files for group-specific objective functions:-";

// These are the ten lines shared by both estimation-mode tests, listed in the order the report
// prints them.
std::vector<std::string> estimation_lines() {
    return {
        L("No. of model runs completed so far", "6"),
        L("Realizations abandoned at start of this iteration.", "1"),
        L("Current no. of realizations", "3"),
        L("Average objective function", "200.0000"),
        L("Minimum objective function", "110.0000"),
        L("Parameter realization name for minimum", "r1"),
        L("Maximum objective function", "330.0000"),
        L("Parameter realization name for maximum", "abcdefghijkl"),
        L("Number of realization improvements", "2"),
        L("No. of upgrades rejected", "1"),
    };
}

}  // namespace

// With a third argument the separator replaces "= ". The weight-factor line uses two blanks, so
// its value still starts two columns after column 54.
TEST_F(IterationReport, LabelledLinesPutTheValueInColumn55) {
    EXPECT_EQ(labelled_line("Current no. of realizations", "3"),
              "   Current no. of realizations                        = 3");
    EXPECT_EQ(labelled_line("Regularisation weight factor adjusted to", "2.000000", "  "),
              "   Regularisation weight factor adjusted to             2.000000");
}

// Estimation mode (ORVAMODE 1): the screen and the run record get identical text, and neither the
// weight factor nor any weight is touched.
TEST_F(IterationReport, EstimationMode) {
    control_data().settings.ORVAMODE = 1;
    three_realizations();
    std::string screen = screen_of([] { EXPECT_EQ(write_iteration_report(), PHASE_OK); });
    std::vector<std::string> expected = {" Report for iteration 2 --->", ""};
    for (const auto& l : estimation_lines()) expected.push_back(l);
    expected.push_back("");
    expected.push_back(SEE_FILES);
    EXPECT_EQ(screen, lines(expected));
    EXPECT_EQ(record(), lines(expected));
    // The fixture's reset leaves the factor at 1.0, and estimation mode keeps it there.
    EXPECT_EQ(engine_run().regularisation_weight_factor, 1.0);
    EXPECT_EQ(control_data().observations.weight_squared, (std::vector<double>{0, 1.0, 4.0, 9.0}));
}

// The two secondary-run lines and the blank after them go to the run record only. The screen copy
// goes straight from the header to the common lines.
TEST_F(IterationReport, SecondaryRunsAreNamedInTheRunRecordOnly) {
    control_data().settings.ORVAMODE = 1;
    three_realizations();
    iteration_state().secondary_runs_done = 1;
    iteration_state().secondary_base_name = "base";
    std::string screen = screen_of([] { EXPECT_EQ(write_iteration_report(), PHASE_OK); });
    std::vector<std::string> on_screen = {" Report for iteration 2 --->", ""};
    std::vector<std::string> in_record = {
        " Report for iteration 2 --->", "", "   Used secondary realizations during this iteration.",
        "   Base parameter realization for secondary realization derivatives = \"base\"", ""};
    for (const auto& l : estimation_lines()) {
        on_screen.push_back(l);
        in_record.push_back(l);
    }
    // The same closing blank line and files heading are appended to both expected texts.
    for (auto* v : {&on_screen, &in_record}) {
        v->push_back("");
        v->push_back(SEE_FILES);
    }
    EXPECT_EQ(screen, lines(on_screen));
    EXPECT_EQ(record(), lines(in_record));
}

// Regularisation mode (ORVAMODE 3) adds the measurement block and adjusts the weight factor from
// its old value of 4.
TEST_F(IterationReport, RegularisationMode) {
    control_data().settings.ORVAMODE = 3;
    control_data().regularisation.REG2MEASRAT = 0.5;
    three_realizations();
    // The "corresponding regularisation" values are the raw regularisation parts divided by this
    // old factor: 50 / 4 = 12.5 for the average, 10 / 4 = 2.5 for the minimum and 120 / 4 = 30 for
    // the maximum.
    engine_run().regularisation_weight_factor = 4.0;
    std::string screen = screen_of([] { EXPECT_EQ(write_iteration_report(), PHASE_OK); });
    // The best realization's ratio (110 - 100) / 100 = 0.1 is above the
    // damped average ratio 0.2 x 50 / 150: f = 0.5 / 0.1 = 5, factor 20.
    const std::vector<std::string> expected = {
        " Report for iteration 2 --->",
        "",
        L("No. of model runs completed so far", "6"),
        L("Realizations abandoned at start of this iteration.", "1"),
        L("Current no. of realizations", "3"),
        L("Average objective function", "200.0000"),
        L("Minimum objective function", "110.0000"),
        L("Meas. obj. fn. component of this", "100.0000"),
        L("Parameter realization name for minimum", "r1"),
        L("Maximum objective function", "330.0000"),
        L("Meas. obj. fn. component of this", "210.0000"),
        L("Parameter realization name for maximum", "abcdefghijkl"),
        L("Number of realization improvements", "2"),
        L("No. of upgrades rejected", "1"),
        "",
        L("Average measurement objective function", "150.0000"),
        L("Corresponding regularisation objective function", "12.50000"),
        L("Minimum measurement objective function", "100.0000"),
        L("Corresponding regularisation objective function", "2.500000"),
        L("Parameter realization name for minimum", "r1"),
        L("Maximum measurement objective function", "210.0000"),
        L("Parameter realization name for maximum", "abcdefghijkl"),
        L("Corresponding regularisation objective function", "30.00000"),
        "",
        "   Regularisation weight factor adjusted to             4.472136",
        "",
        SEE_FILES,
    };
    // The factor line prints the square root of the new factor: the square root of 20 is 4.472136.
    EXPECT_EQ(screen, lines(expected));
    EXPECT_EQ(record(), lines(expected));
    // The new factor is the old factor times f: 4 x 5 = 20.
    EXPECT_DOUBLE_EQ(engine_run().regularisation_weight_factor, 20.0);
    // Only the regularisation group's row changes.
    EXPECT_EQ(control_data().observations.weight_squared[1], 1.0);
    EXPECT_EQ(control_data().observations.weight_squared[2], 4.0);
    // The weight-squared of the regul row scales by new over old factor: 9 x 20 / 4 = 45.
    EXPECT_DOUBLE_EQ(control_data().observations.weight_squared[3], 45.0);
}

// With REGDIVERSE 2 in iteration 1, the corresponding-regularisation lines and the factor line are
// left out, and the factor and weights stay as they are.
TEST_F(IterationReport, DiversityModeTwoLeavesOutTheCorrespondingLinesAndTheFirstAdjustment) {
    control_data().settings.ORVAMODE = 3;
    control_data().enk.REGDIVERSE = 2;
    control_data().regularisation.REG2MEASRAT = 0.5;
    three_realizations();
    iteration_state().ITER = 1;
    std::string screen = screen_of([] { EXPECT_EQ(write_iteration_report(), PHASE_OK); });
    const std::vector<std::string> expected = {
        " Report for iteration 1 --->",
        "",
        L("No. of model runs completed so far", "6"),
        L("Realizations abandoned at start of this iteration.", "1"),
        L("Current no. of realizations", "3"),
        L("Average objective function", "200.0000"),
        L("Minimum objective function", "110.0000"),
        L("Meas. obj. fn. component of this", "100.0000"),
        L("Parameter realization name for minimum", "r1"),
        L("Maximum objective function", "330.0000"),
        L("Meas. obj. fn. component of this", "210.0000"),
        L("Parameter realization name for maximum", "abcdefghijkl"),
        L("Number of realization improvements", "2"),
        L("No. of upgrades rejected", "1"),
        "",
        L("Average measurement objective function", "150.0000"),
        L("Minimum measurement objective function", "100.0000"),
        L("Parameter realization name for minimum", "r1"),
        L("Maximum measurement objective function", "210.0000"),
        L("Parameter realization name for maximum", "abcdefghijkl"),
        "",
        SEE_FILES,
    };
    EXPECT_EQ(screen, lines(expected));
    EXPECT_EQ(record(), lines(expected));
    EXPECT_EQ(engine_run().regularisation_weight_factor, 1.0);
    EXPECT_EQ(control_data().observations.weight_squared[3], 9.0);
}

// Each case sets up two realizations whose averages come out as given, with realization 1 as the
// best, and then checks the adjusted factor, the scaled regul weight and the printed line.
TEST_F(IterationReport, WeightFactorArithmetic) {
    // The damping is a float 0.2 widened to double, so expectations that divide by it use that
    // exact value.
    const double damping = static_cast<double>(0.2f);
    struct Case {
        const char* what;
        double phi_average, meas_average, phi_best, meas_best;
        double reg2measrat;
        int regdiverse;
        double minregwtfac;
        double old_factor;
        double new_factor;
    };
    // In the first case the best ratio (110 - 100) / 100 = 0.1 beats the damped average ratio 0.2
    // x 50 / 150, so f = 0.1 / 0.1 = 1. In the second the average ratio (300 - 100) / 100 = 2
    // damps to 0.4 and wins, so the factor becomes 0.1 / 0.4. With MINREGWTFAC 2 that 0.25 is
    // below 2 squared = 4 and is held at 4; with MINREGWTFAC 0.1 it clears 0.01 and stays.
    const std::vector<Case> cases = {
        {"best ratio larger: f = 0.1 / 0.1", 200, 150, 110, 100, 0.1, 0, 0, 4.0, 4.0},
        {"damped average ratio larger", 300, 100, 110, 100, 0.1, 0, 0, 1.0, 0.1 / (2.0 * damping)},
        {"no regularisation contribution: ratio floor 1E-20", 100, 100, 100, 100, 0.1, 0, 0, 1.0, 0.1 / 1.0e-20},
        {"diversity mode 2 holds the factor at MINREGWTFAC squared", 300, 100, 110, 100, 0.1, 2, 2.0, 1.0, 4.0},
        {"diversity mode 2 above the floor", 300, 100, 110, 100, 0.1, 2, 0.1, 1.0, 0.1 / (2.0 * damping)},
        {"average measurement phi 0 leaves the factor", 300, 0, 110, 100, 0.1, 0, 0, 3.0, 3.0},
        {"best measurement phi 0 leaves the factor", 300, 100, 110, 0, 0.1, 0, 0, 3.0, 3.0},
        {"diversity mode 2: measurement phi 0 still holds the factor at MINREGWTFAC squared", 300, 0, 110, 0, 0.1, 2,
         2.0, 1.0, 4.0},
        {"diversity mode 2: best measurement phi 0 above the floor leaves the factor", 300, 100, 110, 0, 0.1, 2, 1.5,
         3.0, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ensemble and engine state are released and reset each round, so no factor or array
        // carries over from the previous case.
        release_ensemble_state();
        reset_engine_run();
        control_data().settings.ORVAMODE = 3;
        control_data().enk.REGDIVERSE = c.regdiverse;
        control_data().enk.MINREGWTFAC = c.minregwtfac;
        control_data().regularisation.REG2MEASRAT = c.reg2measrat;
        make_problem(2);
        // The weights are set again each round, so the scaling check below starts from 9.
        control_data().observations.weight_squared = {0, 1.0, 4.0, 9.0};
        engine_run().regularisation_weight_factor = c.old_factor;
        EnsembleState& es = ensemble_state();
        es.phi[1] = c.phi_best;
        es.phi_measurement[1] = c.meas_best;
        // This value makes the two realizations average to the given values; for example 2 x 300 -
        // 110 = 490.
        es.phi[2] = 2 * c.phi_average - c.phi_best;
        es.phi_measurement[2] = 2 * c.meas_average - c.meas_best;
        IterationState& it = iteration_state();
        it.ITER = 2;
        it.phi_average = c.phi_average;
        it.phi_measurement_average = c.meas_average;
        // Both minimum and maximum point at realization 1, so it is the best realization for the
        // ratio.
        it.minimum_phi_index = it.maximum_phi_index = 1;
        it.minimum_phi_measurement_index = it.maximum_phi_measurement_index = 1;
        std::string screen = screen_of([] { EXPECT_EQ(write_iteration_report(), PHASE_OK); });
        EXPECT_DOUBLE_EQ(engine_run().regularisation_weight_factor, c.new_factor);
        // The regul row scales by new over old factor. In the first case 9 x 4 / 4 leaves 9; the
        // other rows keep their weights.
        EXPECT_DOUBLE_EQ(control_data().observations.weight_squared[3], 9.0 * c.new_factor / c.old_factor);
        EXPECT_EQ(control_data().observations.weight_squared[1], 1.0);
        // The printed factor is the square root of the new factor, formatted by the same text
        // routine the report uses.
        const std::string line = "   Regularisation weight factor adjusted to             " +
                                 report_real_text(std::sqrt(c.new_factor)) + "\n";
        // Searching for the blank line, the factor line, a blank line and the files heading in
        // sequence pins the factor line to the end of the report.
        EXPECT_NE(screen.find("\n\n" + line + "\n" + SEE_FILES + "\n"), std::string::npos) << screen;
    }
}

// The run record is reopened read-only, so the report's first write to it fails and the phase ends
// with END_ERROR and a message naming the file.
TEST_F(IterationReport, AFailedRunRecordWriteEndsTheRun) {
    control_data().settings.ORVAMODE = 1;
    three_realizations();
    close_unit(RUN_RECORD_UNIT);
    ASSERT_EQ(open_file(RUN_RECORD_UNIT, "r", "model.rec", 6), 0);  // read-only: writes fail
    screen_of([] { EXPECT_EQ(write_iteration_report(), END_ERROR); });
    EXPECT_EQ(ctx().message, "Error writing to file model.rec.");
}
