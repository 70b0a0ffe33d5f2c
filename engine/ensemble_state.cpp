// The ensemble state's records, their allocation in two steps and their
// release.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/ensemble_alloc.h"
#include "foundation/context.h"

namespace enk {

// The one EnsembleState shared by every phase, built on first call; callers get a reference to it,
// never a copy.
EnsembleState& ensemble_state() {
    static EnsembleState state;
    return state;
}

// The one IterationState shared by every phase, built on first call in the same way as the
// ensemble record.
IterationState& iteration_state() {
    static IterationState state;
    return state;
}

// After this every size field is back to its default value, so the allocation steps must run again
// before any array is used.
void release_ensemble_state() {
    // Assigning fresh records frees every vector's storage.
    ensemble_state() = EnsembleState();
    iteration_state() = IterationState();
}

namespace {

// The text given by every allocation failure in this file and by allocate_run_package.
constexpr const char* NO_MEMORY = "Cannot allocate sufficient memory to continue execution.";

// An extent computed in 64 bits; one that does not fit a vector's index
// range (or int32 where the count is a file's) is refused like a failed
// allocation rather than wrapped.
bool fits(std::int64_t extent) { return extent >= 0 && extent <= std::numeric_limits<int>::max(); }

// Vectors are indexed from 1, so extent n gives n + 1 entries and slot 0 is unused; for example
// extent 5 gives indices 0..5. An extent of 0 gives one entry. If a step throws, vectors assigned
// earlier in the same try block keep their new storage.
template <typename T>
void make(std::vector<T>& v, std::int64_t extent, const T& fill) {
    if (!fits(extent + 1)) throw std::bad_alloc();
    v.assign(static_cast<std::size_t>(std::max<std::int64_t>(extent, 0)) + 1, fill);
}

// Builds a rows × columns block addressed through at(); a negative dimension counts as 0. For
// example, rows 3 and columns 4 give 12 entries, and rows 0 gives a single entry.
template <typename T>
void make_matrix(std::vector<T>& v, std::int64_t rows, std::int64_t columns, const T& fill) {
    rows = std::max<std::int64_t>(rows, 0);
    columns = std::max<std::int64_t>(columns, 0);
    // Tests for overflow before multiplying: if columns exceeds INT64_MAX / rows, rows * columns
    // cannot be held in 64 bits.
    if (rows != 0 && columns > std::numeric_limits<std::int64_t>::max() / rows) throw std::bad_alloc();
    const std::int64_t size = rows * columns;
    // Sizes the vector cannot hold are turned into bad_alloc, so the callers' single catch reports
    // them.
    if (static_cast<std::uint64_t>(size) > v.max_size()) throw std::bad_alloc();
    // A matrix has no unused entry: it is addressed through at().
    v.assign(static_cast<std::size_t>(std::max<std::int64_t>(size, 1)), fill);
}

}  // namespace

// Records T and L from the control data before sizing with them; an allocation failure leaves the
// message and gives END_ERROR.
int allocate_ensemble_step1(const ControlData& cd) {
    EnsembleState& e = ensemble_state();
    e.T = cd.enk.NUMLAMTEST;
    e.L = cd.enk.NUMREALLAM;
    try {
        make(e.seed_array, 2, 0);
        make(e.lambdas, e.T, 0.0);
        make_matrix(e.trial_phi, e.T, e.L, 0.0);
    } catch (const std::bad_alloc&) {
        set_message(NO_MEMORY);
        return END_ERROR;
    }
    return PHASE_OK;
}

// Must run before the allocation steps, which size everything from these fields. K is the largest
// of member_count[1..]; index 0 is skipped, and K stays 0 when there are no entries. M clamps a
// negative NOPTMAX to 0. For example, N = 50, S = 0, T = 3 and L = 10 give n = 49 and X = max(30,
// 50) = 50.
void set_ensemble_dimensions(const ControlData& cd) {
    EnsembleState& e = ensemble_state();
    const ControlDimensions& d = cd.dims;
    e.A = d.adjustable_count;
    e.P = d.parameter_count;
    e.O = d.observation_count;
    e.R = d.row_count;
    e.G = d.NOBSGP;
    e.N = cd.enk.NREAL;
    e.L = cd.enk.NUMREALLAM;
    e.T = cd.enk.NUMLAMTEST;
    e.S = cd.enk.NREALSEC;
    e.M = std::max(cd.settings.NOPTMAX, 0);
    e.K = 0;
    for (std::size_t h = 1; h < cd.covariance.member_count.size(); ++h) {
        e.K = std::max(e.K, cd.covariance.member_count[h]);
    }
    e.n = e.S >= 1 ? e.N - 1 + e.S : e.N - 1;
    e.X = std::max(e.T * e.L, e.N + e.S);
}

int allocate_realization_arrays(const ControlData& cd) {
    EnsembleState& e = ensemble_state();
    try {
        // integer_work is scratch sized to the largest of O, N and P. The ensemble reads and the
        // duplicate check of REGDIVERSE 2 both reuse it.
        make(e.integer_work, std::max({e.O, e.N, e.P}), 0);
        make(e.realization_names, e.N, std::string());
        // Presetting UNFILLED_CELL lets first_unfilled find cells that no element of the ensemble
        // file wrote.
        make_matrix(e.parameters, e.A, e.N, UNFILLED_CELL);
        make_matrix(e.previous_parameters, e.A, e.N, 0.0);
        if (e.S >= 1) {
            make_matrix(e.secondary_parameters, e.A, e.S, UNFILLED_CELL);
            make(e.secondary_names, e.S, std::string());
        }
        if (cd.enk.USESUPINT >= 1) make_matrix(e.supplementary_parameters, e.A, e.N, UNFILLED_CELL);
        make(e.adjustable_to_parameter, e.A, 0);
        make(e.adjustable_names, e.A, std::string());
    } catch (const std::bad_alloc&) {
        set_message(NO_MEMORY);
        return END_ERROR;
    }
    // Adjustable parameters are those neither fixed nor tied, in control-file
    // order.
    int k = 0;
    // Fills adjustable slots in control-file order. For example, transforms none, fixed and log
    // give slot 1 → parameter 1 and slot 2 → parameter 3. The break stops writes past A; if fewer
    // parameters qualify, the remaining slots keep 0.
    for (int p = 1; p <= cd.dims.parameter_count; ++p) {
        const int t = cd.parameters.transform[p];
        if (t == TRANSFORM_NONE || t == TRANSFORM_LOG) {
            if (++k > e.A) break;
            e.adjustable_to_parameter[k] = p;
            e.adjustable_names[k] = cd.parameters.name[p];
        }
    }
    return PHASE_OK;
}

// The R rows are the observations followed by the prior-information rows; all cells start as
// UNFILLED_CELL.
int allocate_observation_arrays() {
    EnsembleState& e = ensemble_state();
    try {
        make(e.observation_realization_names, e.N, std::string());
        make_matrix(e.observations, e.R, e.N, UNFILLED_CELL);
    } catch (const std::bad_alloc&) {
        set_message(NO_MEMORY);
        return END_ERROR;
    }
    return PHASE_OK;
}

int allocate_work_arrays(const ControlData& cd) {
    EnsembleState& e = ensemble_state();
    const bool diversity = cd.enk.REGDIVERSE == 1;
    try {
        // Computed in 64 bits so that 8 * n cannot overflow int. For example, R = 100, M = 20, n =
        // 49 and K = 0 give max(100, 20, 392, 0) = 392.
        std::int64_t work = std::max<std::int64_t>({e.R, e.M, 8LL * e.n, 8LL * e.K});
        if (diversity) work = std::max<std::int64_t>({work, static_cast<std::int64_t>(e.R) + e.N, static_cast<std::int64_t>(e.R) + e.n});
        make(e.work_vector, work, 0.0);
        // This has at least two entries even when no covariance matrix has members.
        make(e.covariance_work, std::max(e.K, 1), 0.0);
        make_matrix(e.trial_parameters, e.A, e.L, 0.0);
        make_matrix(e.best_trial_outputs, e.R, e.L, 0.0);
        // Every phi starts as PHI_NOT_YET until a realization's results are collected.
        make(e.phi, e.N, PHI_NOT_YET);
        make(e.previous_phi, e.N, PHI_NOT_YET);
        make(e.phi_actual, e.N, PHI_NOT_YET);
        make(e.previous_phi_actual, e.N, PHI_NOT_YET);
        make(e.phi_measurement, e.N, PHI_NOT_YET);
        make(e.previous_phi_measurement, e.N, PHI_NOT_YET);
        make_matrix(e.group_phi, e.G, e.N, 0.0);
        make_matrix(e.previous_group_phi, e.G, e.N, 0.0);
        make_matrix(e.group_phi_actual, e.G, e.N, 0.0);
        make_matrix(e.previous_group_phi_actual, e.G, e.N, 0.0);
        make(e.group_value_texts, e.G, std::string());
        make(e.lowest_phi, e.N, PHI_NOT_YET);
        make(e.no_improvement_count, e.N, 0);
        make_matrix(e.simulated, e.R, e.N, 0.0);
        // previous_simulated exists only when REJECT_UPDATE is nonzero; otherwise it stays empty.
        if (cd.enk.REJECT_UPDATE != 0) make_matrix(e.previous_simulated, e.R, e.N, 0.0);
        make(e.tested_realizations, e.L, 0);
        make(e.best_lambda_index, e.L, 0);
        make(e.best_phi, e.L, 0.0);
        // The extent M + 1 is formed in 64 bits, so an M at the int maximum is refused instead of
        // wrapping.
        make(e.phi_history_minimum, static_cast<std::int64_t>(e.M) + 1, 0.0);
        make(e.phi_history_maximum, static_cast<std::int64_t>(e.M) + 1, 0.0);
        make(e.phi_history_average, static_cast<std::int64_t>(e.M) + 1, 0.0);
        make(e.supplementary_iteration, static_cast<std::int64_t>(e.M) + 1, 0.0);
        if (diversity) make(e.inverse_bound_range, e.A, 0.0);
        // Sized by X, the same count that initialise_ensembles passes as the run package's size.
        make(e.run_failure_count, e.X, 0);
    } catch (const std::bad_alloc&) {
        set_message(NO_MEMORY);
        return END_ERROR;
    }
    return PHASE_OK;
}

// Any nonzero result from preset_run_package is reported as a memory failure.
int allocate_run_package(RunPackage& package, int max_package_runs) {
    if (preset_run_package(package, max_package_runs) == 0) return PHASE_OK;
    set_message(NO_MEMORY);
    return END_ERROR;
}

}  // namespace enk
