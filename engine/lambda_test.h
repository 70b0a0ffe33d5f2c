// The lambda test of an iteration and the final upgrades.
//
// run_lambda_test: the lambda list and the tested realizations; one trial
// per tested realization and lambda, each written to the lambda testing
// temporary file and stored as a run; the run package of the trials; the
// trials' objective functions, the report of the best trial of every tested
// realization and the lambda chosen for the other upgrades; each tested
// realization's best trial (parameters from the temporary file, outputs from
// the run queue) kept for the next iteration.
//
// apply_final_upgrades: every realization that was not tested upgraded in
// place with the chosen lambda.
//
// Both return PHASE_OK, END_ORDERLY (a hard stop or a user stop during the
// trials' package, its texts written) or END_ERROR (message set).
#pragma once

#include "engine/upgrade.h"

namespace enk {

int run_lambda_test();
int apply_final_upgrades();

// Carries out a run package of n runs stored in the parameter run queue
// file and handles its outcomes in their fixed order: the hard stop
// (termination reason 25, texts written, END_ORDERLY), a run-management
// failure (END_ERROR), a user stop through the stop file (its lines
// written, END_ORDERLY); otherwise the model-run count grows by n.
int carry_out_run_package(int n);

// The upgrade's matrices for the whole run (allocated at start-up).
UpgradeSystem& upgrade_system();
int allocate_upgrade_arrays();

// Closes the lambda testing temporary file when it is open (the clean-up
// then removes it).
void close_lambda_test_file();

}  // namespace enk
