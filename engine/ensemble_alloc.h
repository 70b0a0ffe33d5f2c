// Allocation of the ensemble state (ensemble.h) in its two steps.
//
// Symbols: A adjustable parameters, P parameters, O observations, R rows
// (observations + prior items), G observation groups, N NREAL as read, L
// NUMREALLAM, T NUMLAMTEST, S NREALSEC, M NOPTMAX (0 when below), K the
// largest covariance matrix order (0 when none), n the upgrade's column
// capacity (N - 1 + S), X the largest run package (max(T x L, N + S)).
//
// Every routine returns PHASE_OK, or END_ERROR with "Cannot allocate
// sufficient memory to continue execution." when an extent cannot be had
// (extents are computed in 64 bits and refused, never wrapped).
#pragma once

#include "controlfile/control_data.h"
#include "runmgr/runmgr.h"

namespace enk {

// Step 1, right after the start-up checks: the generator's seed words and
// the lambda-test vectors (lambdas, trial_phi).
int allocate_ensemble_step1(const ControlData& cd);
// The dimensions above, taken from the data model (before step 2).
void set_ensemble_dimensions(const ControlData& cd);
// Step 2, before the parameter ensembles are read: integer_work, the
// realization names and matrices (parameters preset to -1.1E300), the
// secondary and supplementary ensembles when used, and the adjustable
// parameters' indices and names (filled here).
int allocate_realization_arrays(const ControlData& cd);
// Step 2, before the observation ensemble is read: its names and matrix
// (preset to -1.1E300).
int allocate_observation_arrays();
// Step 2, after the initial ensembles: the work arrays, the objective-
// function vectors (1.1E300) and matrices, the histories, the lambda-test
// vectors and the per-run failure counters.
int allocate_work_arrays(const ControlData& cd);
// The run package's per-run integers for X runs, each preset as run
// management's preset_run_package does it; the message above when they
// cannot be had (they are the engine's start-up arrays, not run
// management's own).
int allocate_run_package(RunPackage& package, int max_package_runs);

}  // namespace enk
