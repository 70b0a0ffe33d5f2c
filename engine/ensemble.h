// The engine's ensemble state: every realization matrix, name list,
// objective-function vector and history, and the engine's values for one
// iteration of the loop.
//
// Indexing (one rule for the whole record):
//  - vectors are indexed from 1: a vector of n entries has size n + 1 and
//    index 0 is unused (as in the control data model);
//  - matrices are one flat vector stored column by column, a realization
//    being a column: entry (row r, column c), both from 1, of a matrix with
//    leading dimension ld is at [(c - 1) * ld + (r - 1)]. The helpers at()
//    below compute that offset.
//  - an array is allocated exactly when its vector is not empty.
//
// Extents (symbols of the header comment of allocate_ensemble_arrays):
// every array keeps the extent it had at allocation; after abandonment the
// live realizations occupy columns 1..NREAL and the columns beyond are stale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runmgr/runmgr.h"

namespace enk {

// Offset of entry (r, c), both from 1, of a column-major matrix with leading
// dimension ld.
inline std::size_t at(int r, int c, int ld) {
    return static_cast<std::size_t>(c - 1) * static_cast<std::size_t>(ld) + static_cast<std::size_t>(r - 1);
}

// Values that mark cells and runs.
constexpr double UNFILLED_CELL = -1.1e300;    // an ensemble cell no file or rule filled
constexpr double FAILED_RUN_PHI = 1.0e300;    // objective function of a failed run
constexpr double PHI_NOT_YET = 1.1e300;       // objective function before the first iteration

struct EnsembleState {
    // Dimensions at allocation.
    int A = 0;   // adjustable parameters
    int P = 0;   // parameters
    int O = 0;   // observations
    int R = 0;   // rows: observations + prior-information items
    int G = 0;   // observation groups
    int N = 0;   // NREAL as read
    int L = 0;   // NUMREALLAM
    int T = 0;   // NUMLAMTEST
    int S = 0;   // NREALSEC
    int M = 0;   // NOPTMAX (history length M + 1)
    int K = 0;   // largest covariance matrix order
    int n = 0;   // upgrade_column_count
    int X = 0;   // max_package_runs

    // Step 1 arrays.
    std::vector<int> seed_array;          // [1..2]
    std::vector<double> lambdas;          // [1..T]
    std::vector<double> trial_phi;        // T x L

    // Step 2 arrays: realization data.
    std::vector<int> integer_work;                      // [1..max(O, N, P)]
    std::vector<std::string> realization_names;         // [1..N]
    std::vector<double> parameters;                     // A x N, working space
    std::vector<double> previous_parameters;            // A x N
    std::vector<double> secondary_parameters;           // A x S
    std::vector<std::string> secondary_names;           // [1..S]
    std::vector<double> supplementary_parameters;       // A x N
    std::vector<int> adjustable_to_parameter;           // [1..A]
    std::vector<std::string> adjustable_names;          // [1..A]
    std::vector<std::string> observation_realization_names;  // [1..N]
    std::vector<double> observations;                   // R x N

    // Step 2 arrays: lambda test.
    std::vector<double> work_vector;                    // [1..max(R, M, 8n, 8K)], >= R + N with REGDIVERSE 1
    std::vector<double> covariance_work;                // [1..max(K, 1)]
    std::vector<double> trial_parameters;               // A x L
    std::vector<double> best_trial_outputs;             // R x L
    std::vector<double> inverse_bound_range;            // [1..A], REGDIVERSE 1 only
    std::vector<int> tested_realizations;               // [1..L]
    std::vector<int> best_lambda_index;                 // [1..L]
    std::vector<double> best_phi;                       // [1..L]
    std::vector<double> covariance_singular_values;     // [1..K], with a covariance matrix only

    // Step 2 arrays: objective functions and histories.
    std::vector<double> phi;                            // [1..N]
    std::vector<double> previous_phi;
    std::vector<double> phi_actual;
    std::vector<double> previous_phi_actual;
    std::vector<double> phi_measurement;
    std::vector<double> previous_phi_measurement;
    std::vector<double> lowest_phi;
    std::vector<int> no_improvement_count;              // [1..N]
    std::vector<double> group_phi;                      // G x N
    std::vector<double> previous_group_phi;
    std::vector<double> group_phi_actual;
    std::vector<double> previous_group_phi_actual;
    std::vector<std::string> group_value_texts;         // [1..G]
    std::vector<double> simulated;                      // R x N
    std::vector<double> previous_simulated;             // R x N, REJECT_UPDATE only
    std::vector<double> phi_history_minimum;            // [1..M + 1], by iteration
    std::vector<double> phi_history_maximum;
    std::vector<double> phi_history_average;
    std::vector<double> supplementary_iteration;        // [1..M + 1], 1.0 for a supplementary iteration
    std::vector<int> run_failure_count;                 // [1..X]
};

// The engine's values for the iteration loop.
struct IterationState {
    int ITER = 0;
    int model_runs = 0;
    int package_index = 1;          // raised before every run package: the first is 2
    int abandon_mode = 0;
    double current_lambda = 0.0;
    int termination_reason = 0;     // 1 attrition, 2 iteration limit, 3 phi stalled, 25 stop hours
    int use_temp_reject_threshold = 0;
    int supplementary_offset = 0;
    double regdiverse_target_distance = 0.0;
    // The column of the control-file realization ("base", INCLUDE_BASE)
    // while it lasts: 1 from the start, 0 without INCLUDE_BASE and once it
    // has been abandoned.
    int base_column = 0;
    // The per-run integers of every run package (preset once).
    RunPackage run_package;
    // [1..L]: whether each tested realization's chosen trial failed, decided
    // on the outputs as returned (a clamp may have hidden the sentinel).
    std::vector<int> best_trial_failed;

    // Counters of the current iteration.
    int improved_realizations = 0;
    int rejected_realizations = 0;
    int lost_realizations = 0;
    int abandon_limit = 0;

    // Statistics of the current iteration (over the survivors).
    double phi_minimum = 0.0, phi_maximum = 0.0, phi_average = 0.0;
    int minimum_phi_index = 0, maximum_phi_index = 0;
    double phi_actual_minimum = 0.0, phi_actual_maximum = 0.0, phi_actual_average = 0.0;
    int minimum_phi_actual_index = 0, maximum_phi_actual_index = 0;
    double phi_measurement_minimum = 1.0e300, phi_measurement_maximum = -1.0e300, phi_measurement_average = 0.0;
    int minimum_phi_measurement_index = 0, maximum_phi_measurement_index = 0;

    // Secondary runs of the current iteration. The base is captured when the
    // runs are built: its name, its parameter vector (working space) and the
    // simulated outputs of that same vector, so that compaction and
    // rejection cannot shift the secondary columns onto another realization.
    int secondary_runs_done = 0;
    int secondary_base = 0;
    int test_run_count = 0;
    std::string secondary_base_name;
    std::vector<double> secondary_base_parameters;   // [1..A]
    std::vector<double> secondary_base_outputs;      // [1..R]
    bool secondary_base_outputs_valid = false;
};

EnsembleState& ensemble_state();
IterationState& iteration_state();
// Releases every array (the clean-up) and returns both records to their
// process-start values.
void release_ensemble_state();

}  // namespace enk
