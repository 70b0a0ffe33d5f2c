// The start-up phases after run management has started and the iteration
// loop with its phases. Each phase routine returns PHASE_OK (0) to go on or
// a PhaseEnd code (engine.h) saying how the run ends; an error end leaves its
// message in ctx().message, an orderly end of the loop leaves its reason in
// iteration_state().termination_reason (0 for a user stop).
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/ensemble.h"

namespace enk {

// ---- Start-up phases 5 to 7 -------------------------------------------------

// Phase 5/6: the ensemble arrays allocated, the initial parameter ensemble
// (and secondary ensemble) read, the observation ensemble read or generated,
// the prior-information rows filled, the diversity set-up, the run package
// preset, the first fills.
int initialise_ensembles(ControlData& cd, EngineRun& run);
// Phase 7: the parameter error file created, covariance factors, the run
// management settings written, the current lambda set to 0.
int prepare_iteration_loop(ControlData& cd, EngineRun& run);
// Phase 8: the iteration loop until one of its ends.
int run_iteration_loop(ControlData& cd, EngineRun& run);

// ---- Shared by the phases ---------------------------------------------------

// The full parameter vector of a model run, built in cd.parameters.value
// [1..parameter_count] from one column of adjustable values in working
// space (adjustable parameter a at working_values[a - 1]): back-transformed,
// clamped into the bounds unless IBOUNDOPT is 0, fixed and tied parameters
// set. Status 1 (message naming the realization and the parameter) when a
// value is not finite: such a vector is never sent to a model.
int build_run_vector(const double* working_values, const std::string& realization_name);
// The adjustable parameters' natural values from a column of working values
// (adjustable parameter a at working_values[a - 1], as a column of a
// parameter matrix is laid out) into values[parameter index].
void set_adjustable_natural_values(const double* working_values, std::vector<double>& values);
// The rest of a run vector once its adjustable values are set: clamped into
// the bounds unless IBOUNDOPT is 0 (a value that is not a number is left as
// it is), fixed and tied parameters set. values[1..parameter_count].
void complete_run_vector(std::vector<double>& values);
// Forgets that a failed write to the parameter error file was reported.
void reset_run_vector_state();

// Reads run `run` of the current package back from the run queue files
// into the data model's output buffer cd.observations.simulated[1..R]:
// the observation_count outputs (inequality groups clamped), and, when there
// are prior-information items, the run's parameter vector into
// cd.parameters.value and the prior-information rows computed from it (and
// transformed by the covariance factors). `failed` tells whether the model
// run failed, decided on the outputs as the agent returned them (before any
// clamp); non-finite outputs count as a failure. Status 1 with "Error
// encountered in reading model outputs from run register file." or "Error
// encountered in reading parameters from run register file.".
int read_run_outputs(int run, bool& failed);

// Appends a record for failed run `run` of the current package to the
// parameter error file: the run's parameter vector read back (status 1 with
// "Error encountered in reading parameters from run register file." when it
// cannot be), then the record with `purpose` and the run number. A record
// that cannot be written does not stop the run; the first such failure is
// reported on the screen and in the run record.
int record_failed_model_run(int run, int purpose);

// The prior-information values of a full parameter vector into rows
// observation_count+1..row_count of outputs (the first two arguments are
// not used).
void calc_prior_info_values(int parameter_count, int adjustable_count, int row_count, int observation_count,
                            const std::vector<double>& values, const std::vector<int>& transform,
                            const std::vector<int>& adjustable_to_parameter, std::vector<double>& outputs);

// Replaces covariance matrix h of the data model (order m, as read: C =
// U diag(s) V^T) by the factor F = U diag(d), d(k) = 1 / sqrt(s(k)) for
// s(k) > 1E-50, else 0; for a symmetric positive definite C, F F^T = C^-1.
// Uses ensemble_state().covariance_singular_values ([1..m] at least).
// Status 1 with "SVD failure in inverting a covariance matrix." when the
// decomposition fails.
int factor_covariance_matrix(ControlData& cd, int h);

// The covariance factors applied to the prior-information rows of a vector
// of row values ([1..row_count]); work has at least max(K, 1) + 1 entries.
void apply_group_cov_matrices(std::vector<double>& values, std::vector<double>& work);
// The same on one column of a matrix of row values (R rows, leading
// dimension R).
void apply_group_cov_matrices_column(std::vector<double>& matrix, int column, std::vector<double>& work);

// Writes a line to the screen and then to the run record (a failed record
// write sets message 10 and gives 1).
int screen_and_record(const std::string& text);

// The REGDIVERSE 2 refusal's screen lines (an empty line, then six lines).
void write_regdiverse_conditions();

// The distance coordinate of adjustable parameter a of column j of a
// parameter matrix (A rows): the working value, or with IBOUNDOPT 3 the
// natural value (its log10 for a log-transformed parameter).
double diversity_coordinate_of(const std::vector<double>& matrix, int a, int j);
double diversity_coordinate(int a, int j);

// Whether the previous iteration ran a lambda test (its tested realizations
// take their chosen trial instead of being run).
bool previous_iteration_tested_lambdas();

// ---- Iteration phases (called by the loop in this order) --------------------

// Model results, objective functions, upgrade rejection, improvement counts
// and the copies kept for the next rejection test.
int collect_model_results();
// Realization abandonment, compaction and the iteration's statistics. Ends
// the loop (END_ORDERLY, termination_reason 1) when fewer than two
// realizations remain.
int abandon_realizations();
// The iteration report and the regularisation weight factor.
int write_iteration_report();
// The summary row, the iteration's CSV tables and its two ensemble files.
int write_iteration_files();
// Termination tests, then the supplementary decision. Returns PHASE_OK with
// *supplementary false to go on to the lambda test, PHASE_OK with
// *supplementary true when this iteration blended the supplementary
// ensemble (the loop goes straight to its next iteration), END_ORDERLY with
// termination_reason set when a test fired, END_ERROR on a failure.
int termination_tests(bool* supplementary);
// The termination texts of termination_reason (run record, then screen).
int write_termination_texts();

}  // namespace enk
