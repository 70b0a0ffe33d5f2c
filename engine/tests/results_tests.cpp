// Collecting a run package's results in the test's own process: outputs and
// parameter vectors stored in real run queue files, then the objective
// functions, the rejection of upgrades and the improvement counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/ensemble_alloc.h"
#include "engine/iteration.h"
#include "engine/parameter_error_file.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "runmgr/runmgr.h"
#include "testsupport/files.h"

using namespace enk;
using enk::testsupport::read_file;
using enk::testsupport::TempWorkFolder;

namespace {

// Three realizations of one adjustable parameter p (value 1.0), two
// observations of weight 1 in one group, observed values 0.
void set_up_model(int reject_update, double threshold) {
    reset_control_data();
    reset_engine_run();
    release_ensemble_state();
    ControlData& cd = control_data();
    cd.dims.parameter_count = 1;
    cd.dims.all_parameter_count = 1;
    cd.dims.adjustable_count = 1;
    cd.dims.observation_count = 2;
    cd.dims.row_count = 2;
    cd.dims.NOBSGP = 1;
    cd.parameters.name = {"", "p"};
    cd.parameters.value = {0.0, 1.0};
    cd.parameters.initial_value = {0.0, 1.0};
    cd.parameters.transform = {0, 0};
    cd.parameters.lower_bound = {0.0, -10.0};
    cd.parameters.upper_bound = {0.0, 10.0};
    cd.parameters.scale = {0.0, 1.0};
    cd.parameters.offset = {0.0, 0.0};
    cd.observations.name = {"", "o1", "o2"};
    cd.observations.value = {0.0, 0.0, 0.0};
    cd.observations.weight_squared = {0.0, 1.0, 1.0};
    cd.observations.group = {0, 1, 1};
    cd.observations.simulated = {0.0, 0.0, 0.0};
    cd.observation_groups.OBGNME = {"", "g"};
    cd.observation_groups.regulgroup = {0, 0};
    cd.enk.NREAL = 3;
    cd.enk.NUMREALLAM = 1;
    cd.enk.NUMLAMTEST = 1;
    cd.enk.REJECT_UPDATE = reject_update;
    cd.enk.REJECT_THRESHOLD = threshold;
    cd.enk.TEMP_REJECT_THRESHOLD = 1.0;
    cd.settings.NOPTMAX = 5;
    engine_run().is_regularisation_group = {0, 0};
    iteration_state().best_trial_failed.assign(2, 0);
    set_ensemble_dimensions(cd);
    ASSERT_EQ(allocate_ensemble_step1(cd), PHASE_OK);
    ASSERT_EQ(allocate_realization_arrays(cd), PHASE_OK);
    ASSERT_EQ(allocate_observation_arrays(), PHASE_OK);
    ASSERT_EQ(allocate_work_arrays(cd), PHASE_OK);
    EnsembleState& e = ensemble_state();
    for (int j = 1; j <= 3; ++j) {
        e.realization_names[j] = "r" + std::to_string(j);
        e.parameters[at(1, j, 1)] = 10.0 * j;          // this iteration's values
        e.previous_parameters[at(1, j, 1)] = 1.0 * j;  // the last iteration's
        for (int i = 1; i <= 2; ++i) {
            e.observations[at(i, j, 2)] = 0.0;
            if (!e.previous_simulated.empty()) e.previous_simulated[at(i, j, 2)] = 7.0;
        }
    }
}

// Stores run r's parameter vector and outputs.
void store(int r, double p, double o1, double o2) {
    std::vector<double> values{0.0, p};
    ASSERT_EQ(store_run_results(1, engine_run().parameter_queue, r, values, "orva####.dap", 0), 0);
    std::vector<double> outputs{0.0, o1, o2};
    ASSERT_EQ(store_run_results(2, engine_run().observation_queue, r, outputs, "orva####.dao", 0), 0);
}

}  // namespace

class CollectResults : public ::testing::Test {
protected:
    TempWorkFolder dir;
    void SetUp() override {
        ctx().error_file_name = "case.per";
        ASSERT_EQ(open_file(PARAMETER_ERROR_UNIT, "w", "case.per", 6), OPEN_DONE);
        reset_failed_run_records();
        reset_run_vector_state();
    }
    void TearDown() override {
        close_queue_file(engine_run().parameter_queue);
        close_queue_file(engine_run().observation_queue);
        close_unit(PARAMETER_ERROR_UNIT);
        release_ensemble_state();
        reset_control_data();
        reset_engine_run();
    }
    void open_queues() {
        ASSERT_EQ(open_queue_file(engine_run().parameter_queue, "orva####.dap"), 0);
        ASSERT_EQ(open_queue_file(engine_run().observation_queue, "orva####.dao"), 0);
    }
};

// Iteration 2 after a supplementary iteration: every realization was run.
// Realization 1 improved; 2 got worse beyond the threshold and 3's model
// failed: both go back to their previous values instead of being lost.
TEST_F(CollectResults, RejectionRestoresThePreviousIteration) {
    set_up_model(1, 1.5);
    open_queues();
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    it.ITER = 2;
    e.supplementary_iteration[1] = 1.0;
    for (int j = 1; j <= 3; ++j) {
        e.previous_phi[j] = 10.0;
        e.previous_phi_actual[j] = 11.0;
        e.previous_phi_measurement[j] = 12.0;
        e.lowest_phi[j] = 10.0;
        e.no_improvement_count[j] = 4;
    }
    store(1, 10.0, 1.0, 1.0);      // phi 2
    store(2, 20.0, 3.0, 3.0);      // phi 18 > 1.5 x 10
    store(3, 30.0, -1.1e300, -1.1e300);

    ASSERT_EQ(collect_model_results(), PHASE_OK) << ctx().message;
    EXPECT_EQ(e.phi[1], 2.0);
    EXPECT_EQ(e.simulated[at(1, 1, 2)], 1.0);
    EXPECT_EQ(e.parameters[at(1, 1, 1)], 10.0);
    for (int j : {2, 3}) {
        EXPECT_EQ(e.phi[j], 10.0) << j;
        EXPECT_EQ(e.phi_actual[j], 11.0) << j;
        EXPECT_EQ(e.phi_measurement[j], 12.0) << j;
        EXPECT_EQ(e.parameters[at(1, j, 1)], 1.0 * j) << j;
        EXPECT_EQ(e.simulated[at(2, j, 2)], 7.0) << j;
    }
    EXPECT_EQ(it.improved_realizations, 1);
    EXPECT_EQ(it.rejected_realizations, 2);
    // The iteration after a supplementary one keeps the counts of
    // realizations without a new lowest phi.
    EXPECT_EQ(e.no_improvement_count[1], 0);
    EXPECT_EQ(e.no_improvement_count[2], 4);
    EXPECT_EQ(e.lowest_phi[1], 2.0);
    // The copies for the next test hold the values after the rejection.
    EXPECT_EQ(e.previous_phi[2], 10.0);
    EXPECT_EQ(e.previous_parameters[at(1, 1, 1)], 10.0);
    // The failed run left its parameters in the parameter error file.
    close_unit(PARAMETER_ERROR_UNIT);
    const std::string per = read_file("case.per");
    EXPECT_NE(per.find(" Purpose of failed run   : calculation of objective function for ensemble\n"
                       " Model run index         : 3\n"),
              std::string::npos)
        << per;
}

// Without rejection a failed run keeps the failed-run phi for abandonment;
// its sentinel never reaches the simulated outputs. The temporary threshold
// of the iteration after a supplementary one applies once.
TEST_F(CollectResults, FailedRunWithoutRejection) {
    set_up_model(0, 1.0);
    open_queues();
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    it.ITER = 1;
    it.use_temp_reject_threshold = 1;
    store(1, 10.0, 1.0, 2.0);
    store(2, 20.0, -1.1e300, -1.1e300);
    store(3, 30.0, 0.0, 0.0);
    ASSERT_EQ(collect_model_results(), PHASE_OK) << ctx().message;
    EXPECT_EQ(e.phi[1], 5.0);
    EXPECT_EQ(e.phi[2], 1.0e300);
    EXPECT_EQ(e.group_phi[at(1, 2, 1)], 1.0e300);
    EXPECT_EQ(e.simulated[at(1, 2, 2)], 0.0);  // as allocated: never the sentinel
    EXPECT_EQ(e.phi[3], 0.0);
    EXPECT_EQ(it.improved_realizations, 2);
    EXPECT_EQ(it.rejected_realizations, 0);
    EXPECT_EQ(it.use_temp_reject_threshold, 0);
}

// The previous lambda test's tested realization takes its chosen trial: no
// run of this package belongs to it, and the runs are numbered without it.
TEST_F(CollectResults, TestedRealizationTakesItsBestTrial) {
    set_up_model(0, 1.0);
    open_queues();
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    it.ITER = 2;
    e.supplementary_iteration[1] = 0.0;
    e.tested_realizations[1] = 2;
    e.trial_parameters[at(1, 1, 1)] = 99.0;
    e.best_trial_outputs[at(1, 1, 2)] = 2.0;
    e.best_trial_outputs[at(2, 1, 2)] = 0.0;
    it.best_trial_failed[1] = 0;
    store(1, 10.0, 1.0, 0.0);  // realization 1
    store(2, 30.0, 3.0, 0.0);  // realization 3
    ASSERT_EQ(collect_model_results(), PHASE_OK) << ctx().message;
    EXPECT_EQ(e.phi[1], 1.0);
    EXPECT_EQ(e.phi[2], 4.0);
    EXPECT_EQ(e.parameters[at(1, 2, 1)], 99.0);
    EXPECT_EQ(e.phi[3], 9.0);
}
