// Lambda testing: the lambda list, the tested realizations, their trials
// (stored as runs and kept in the lambda testing temporary file), the trial
// package, the choice of the lambda; then the final upgrades of every other
// realization with that lambda.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "engine/lambda_test.h"
#include "engine/random.h"
#include "engine/upgrade.h"
#include "engine/workers.h"
#include "foundation/bytes.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

std::string int_text(int value) { return write_int_to_text(value, 20); }

// ---- The lambda testing temporary file ----------------------------------
//
// One record per trial, tested ordinal major: int32 tested ordinal, int32
// lambda ordinal, float64 lambda, then the trial's adjustable values in
// working space, all little-endian. Records are written and read at their
// offsets (64-bit), every transfer checked.

int lambda_file = -1;

// Each record is 16 header bytes (two int32 ordinals and one float64 lambda) plus 8 bytes per
// adjustable. With A = 5 a record takes 56 bytes, and record r starts at byte (r - 1) * 56.
std::int64_t record_bytes() { return 16 + 8 * static_cast<std::int64_t>(ensemble_state().A); }

std::string lambda_file_name() { return trim_right(ctx().lambda_test_file_name); }

// Any handle left from an earlier iteration is closed first, so the descriptor is not leaked.
// O_TRUNC empties the file, so only this iteration's records can be read back. A failure sets the
// message and returns 1; the caller turns that into END_ERROR.
int open_lambda_file() {
    close_lambda_test_file();
    // The name is fixed and the folder may be shared: never write through a
    // symbolic link planted under that name.
    lambda_file = ::open(lambda_file_name().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lambda_file < 0) {
        set_message("Cannot open temporary file " + lambda_file_name() + " for storage of lambda testing data.");
        return 1;
    }
    return 0;
}

// Both record and trial are 1-based: trial[1..A] holds the values and trial[0] is not written.
// Record numbers are the same as the run numbers of the trials. Example: record 3 with A = 5 is
// written at offset 2 * 56 = 112.
int write_trial_record(int record, int t, int l, double lambda, const std::vector<double>& trial) {
    const int A = ensemble_state().A;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(record_bytes()));
    put_i32_le(bytes.data(), t);
    put_i32_le(bytes.data() + 4, l);
    put_f64_le(bytes.data() + 8, lambda);
    for (int a = 1; a <= A; ++a) put_f64_le(bytes.data() + 16 + 8 * (a - 1), trial[a]);
    const std::int64_t offset = static_cast<std::int64_t>(record - 1) * record_bytes();
    if (write_all_at(lambda_file, bytes.data(), bytes.size(), offset) != 0) {
        set_message("Cannot write to temporary file " + lambda_file_name() + " for storage of lambda testing data.");
        return 1;
    }
    return 0;
}

// The trial's values go to values[0..A-1].
int read_trial_record(int record, int& t, int& l, double& lambda, double* values) {
    // Unlike write_trial_record, values is 0-based. keep_best_trials passes the address of
    // realization i's first cell in trial_parameters, so the A values fill that column directly.
    const int A = ensemble_state().A;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(record_bytes()));
    const std::int64_t offset = static_cast<std::int64_t>(record - 1) * record_bytes();
    if (read_all_at(lambda_file, bytes.data(), bytes.size(), offset) != 0) {
        set_message("Cannot read lambda testing data back from temporary file " + lambda_file_name() + ".");
        return 1;
    }
    t = get_i32_le(bytes.data());
    l = get_i32_le(bytes.data() + 4);
    lambda = get_f64_le(bytes.data() + 8);
    for (int a = 0; a < A; ++a) values[a] = get_f64_le(bytes.data() + 16 + 8 * a);
    return 0;
}

// ---- The upgrade's view of the ensemble ---------------------------------

UpgradeSystem the_upgrade_system;
// Filled only when REGDIVERSE is 1, by generate_lambda_trials before the view is built.
// ensemble_view points the upgrade at it only in that mode.
std::vector<double> diversity_coordinates;

// The view holds addresses into the ensemble state, the control data and diversity_coordinates,
// not their contents. It reflects later changes to them and is only usable while they exist. The
// three diversity fields are set only for REGDIVERSE 1 and otherwise keep UpgradeEnsemble's
// defaults.
UpgradeEnsemble ensemble_view() {
    const ControlData& cd = control_data();
    const EnsembleState& e = ensemble_state();
    UpgradeEnsemble v;
    v.adjustable_count = e.A;
    v.row_count = e.R;
    v.parameters = &e.parameters;
    v.previous_parameters = &e.previous_parameters;
    v.simulated = &e.simulated;
    v.observations = &e.observations;
    v.weight_squared = &cd.observations.weight_squared;
    v.previous_phi = &e.previous_phi;
    v.adjustable_to_parameter = &e.adjustable_to_parameter;
    v.transform = &cd.parameters.transform;
    v.initial_value = &cd.parameters.initial_value;
    v.lower_bound = &cd.parameters.lower_bound;
    v.upper_bound = &cd.parameters.upper_bound;
    if (cd.enk.REGDIVERSE == 1) {
        v.diversity_coordinates = &diversity_coordinates;
        v.inverse_bound_range = &e.inverse_bound_range;
        v.diversity_target = iteration_state().regdiverse_target_distance;
    }
    return v;
}

// The diversity distances are measured in natural terms about the ensemble
// as it stood before the iteration's upgrades.
void fill_diversity_coordinates() {
    const EnsembleState& e = ensemble_state();
    // Sized like previous_parameters so that at(a, j, A) addresses both arrays the same way.
    diversity_coordinates.assign(e.previous_parameters.size(), 0.0);
    for (int j = 1; j <= control_data().enk.NREAL; ++j) {
        for (int a = 1; a <= e.A; ++a) {
            diversity_coordinates[at(a, j, e.A)] = diversity_coordinate_of(e.previous_parameters, a, j);
        }
    }
}

// Linear scan over the NUMREALLAM tested slots. apply_final_upgrades calls it for every
// realization, so the cost is N times L.
bool is_tested(int j) {
    const EnsembleState& e = ensemble_state();
    for (int k = 1; k <= control_data().enk.NUMREALLAM; ++k) {
        if (e.tested_realizations[k] == j) return true;
    }
    return false;
}

// ---- Half A: lambda list and tested realizations --------------------------

void choose_tested_realizations(ControlData& cd) {
    EnsembleState& e = ensemble_state();
    const int N = cd.enk.NREAL;
    // The clamp is written back into the control data, so every later reader of NUMREALLAM sees
    // the same L. The loops below then never ask for more distinct realizations than exist.
    cd.enk.NUMREALLAM = std::min(cd.enk.NUMREALLAM, N);
    const int L = cd.enk.NUMREALLAM;
    // REALLAMSELECT 2 takes the L realizations with the highest phi. The strict > keeps the lowest
    // index among ties, and each pick is overwritten with -1.0e300 so it cannot win again.
    // Example: phi 3, 9, 5 with L = 2 gives realizations 2 then 3.
    if (cd.enk.REALLAMSELECT == 2) {
        std::vector<double> copy(e.phi.begin(), e.phi.begin() + N + 1);
        for (int i = 1; i <= L; ++i) {
            int k = 1;
            for (int j = 2; j <= N; ++j) {
                if (copy[j] > copy[k]) k = j;
            }
            e.tested_realizations[i] = k;
            copy[k] = -1.0e300;
        }
    } else {
        for (int i = 1; i <= L; ++i) {
            for (;;) {
                const double u = next_uniform();
                // Truncation maps u * N + 1 to an index. The clamp keeps k within 1..N whatever
                // value u has. Example: N = 4 and u = 0.99 give 4.96, so k = 4.
                int k = static_cast<int>(u * N + 1.0);
                k = std::max(std::min(k, N), 1);
                bool taken = false;
                // The draw is repeated until k differs from every realization already chosen, so
                // the L picks are distinct.
                for (int m = 1; m < i; ++m) taken = taken || e.tested_realizations[m] == k;
                if (!taken) {
                    e.tested_realizations[i] = k;
                    break;
                }
            }
        }
    }
}

// The secondary runs' columns, once per iteration, about the captured base.
int add_secondary_columns(const ControlData& cd, const UpgradeEnsemble& view) {
    const EnsembleState& e = ensemble_state();
    const IterationState& it = iteration_state();
    // Secondary columns exist only in iterations whose secondary runs were stored. Those runs
    // follow the test runs in the package, so secondary run k is run test_run_count + k.
    if (it.secondary_runs_done != 1) return 0;
    std::vector<double> s_column(static_cast<std::size_t>(e.A) + 1, 0.0);
    for (int k = 1; k <= cd.enk.NREALSEC; ++k) {
        const int q = it.test_run_count + k;
        bool failed = false;
        if (read_run_outputs(q, failed) != 0) return 1;
        // A failed secondary run is recorded with code 7 and contributes no column. If the base's
        // outputs are not valid, the outputs are still read but no column is added.
        if (failed) {
            if (record_failed_model_run(q, 7) != 0) return 1;
            continue;
        }
        if (!it.secondary_base_outputs_valid) continue;
        for (int a = 1; a <= e.A; ++a) {
            const double sigma = e.secondary_parameters[at(a, k, e.A)];
            // With IBOUNDOPT 3 the displacement is applied in natural terms, as when the secondary
            // runs were stored. It is clamped to the bounds and re-expressed as a working-space
            // difference from the base. Example: a log parameter at natural 2 with sigma 0.3 moves
            // to about 3.99; with an upper bound of 3 it becomes 3, and the column is fwd(3) minus
            // base.
            if (cd.enk.IBOUNDOPT == 3) {
                const int p = e.adjustable_to_parameter[a];
                const double base = it.secondary_base_parameters[a];
                const double x = param_transform_bwd(base, p);
                double moved = cd.parameters.transform[p] == TRANSFORM_LOG ? x * std::pow(10.0, sigma) : x + sigma;
                moved = std::max(cd.parameters.lower_bound[p], std::min(cd.parameters.upper_bound[p], moved));
                s_column[a] = param_transform_fwd(moved, p) - base;
            } else {
                s_column[a] = sigma;
            }
        }
        if (add_secondary_column(the_upgrade_system, view, it.secondary_base_outputs, cd.observations.simulated,
                                 s_column) != 0) {
            return 1;
        }
    }
    return 0;
}

// ---- Trials ------------------------------------------------------------

int generate_lambda_trials(ControlData& cd) {
    EnsembleState& e = ensemble_state();
    const int L = cd.enk.NUMREALLAM;
    const int T = cd.enk.NUMLAMTEST;
    if (open_lambda_file() != 0) return END_ERROR;
    if (cd.enk.REGDIVERSE == 1) fill_diversity_coordinates();
    const UpgradeEnsemble view = ensemble_view();
    const UpgradeSettings set = upgrade_settings_from_control_data();
    // The upgrade iteration is begun only when there are realizations to test. With L = 0 no
    // secondary columns are added either.
    if (L >= 1) {
        begin_upgrade_iteration(the_upgrade_system, cd.enk.NREAL);
        if (add_secondary_columns(cd, view) != 0) return END_ERROR;
    }
    std::vector<double> trial(static_cast<std::size_t>(e.A) + 1, 0.0);
    // The workers work out the trials; here, in order, each is written to
    // the temporary file and stored as a run.
    auto take = [&](int t, const double* changes) {
        const int i = e.tested_realizations[t];
        for (int l = 1; l <= T; ++l) {
            // changes holds T consecutive blocks of A working-space deltas, 0-based, one block per
            // lambda.
            const double* delta = changes + static_cast<std::size_t>(l - 1) * e.A;
            for (int a = 1; a <= e.A; ++a) {
                trial[a] = e.parameters[at(a, i, e.A)] + delta[a - 1];
                // Column t of trial_parameters ends up holding the trial of the last lambda.
                // keep_best_trials later overwrites it with the best trial.
                e.trial_parameters[at(a, t, e.A)] = trial[a];
            }
            // One number serves as both the file record and the run index in the queue.
            // evaluate_trials and keep_best_trials rebuild it the same way. Example: T = 4, tested
            // ordinal 2, lambda 3 gives 7.
            const int q = (t - 1) * T + l;
            if (write_trial_record(q, t, l, e.lambdas[l], trial) != 0) return 1;
            if (build_run_vector(trial.data() + 1, trim_right(e.realization_names[i])) != 0) return 1;
            if (store_run_results(cd.dims.all_parameter_count, engine_run().parameter_queue, q, cd.parameters.value,
                                  ctx().parameter_queue_file_name, 1) != 0) {
                set_message("Error encountered in writing to parallel run register file.");
                return 1;
            }
        }
        return 0;
    };
    if (upgrade_trials(the_upgrade_system, view, set, L, e.tested_realizations, T, e.lambdas, take) != 0)
        return END_ERROR;
    return PHASE_OK;
}

// ---- Half B: the trials' package and the choice of lambda ------------------

std::string table_row(const std::string& name, double lambda, double best, double fraction) {
    std::string line;
    fmt_t(line, 10);
    line += name;
    fmt_t(line, 30);
    line += fmt_x(2) + fmt_g(lambda, 12, 5);
    fmt_t(line, 45);
    line += fmt_x(1) + fmt_g(best, 13, 6);
    fmt_t(line, 60);
    line += fmt_x(1) + fmt_g(fraction, 13, 6);
    return line;
}

// Each trial's phi is the weighted sum of squared differences between the run's outputs and the
// tested realization's own observation column. That column can be one redrawn with noise. A failed
// run or a non-finite sum is stored as FAILED_RUN_PHI and recorded with code 8.
int evaluate_trials(ControlData& cd) {
    EnsembleState& e = ensemble_state();
    const int L = cd.enk.NUMREALLAM;
    const int T = cd.enk.NUMLAMTEST;
    for (int i = 1; i <= L; ++i) {
        const int k = e.tested_realizations[i];
        for (int j = 1; j <= T; ++j) {
            const int r = (i - 1) * T + j;
            bool failed = false;
            if (read_run_outputs(r, failed) != 0) return END_ERROR;
            double phi = 0.0;
            if (!failed) {
                for (int row = 1; row <= e.R; ++row) {
                    const double d = cd.observations.simulated[row] - e.observations[at(row, k, e.R)];
                    phi += cd.observations.weight_squared[row] * (d * d);
                }
                failed = !std::isfinite(phi);
            }
            if (failed) {
                e.trial_phi[at(j, i, T)] = FAILED_RUN_PHI;
                if (record_failed_model_run(r, 8) != 0) return END_ERROR;
            } else {
                e.trial_phi[at(j, i, T)] = phi;
            }
        }
    }
    return PHASE_OK;
}

int report_and_choose_lambda(ControlData& cd) {
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    const int L = cd.enk.NUMREALLAM;
    const int T = cd.enk.NUMLAMTEST;
    // The extremes are taken over the whole lambda list, not over the order in which it was made.
    double lo = 1.0e300, hi = -1.0e300;
    for (int j = 1; j <= T; ++j) {
        lo = std::min(lo, e.lambdas[j]);
        hi = std::max(hi, e.lambdas[j]);
    }
    std::string header;
    fmt_t(header, 10);
    header += "Realization_name";
    fmt_t(header, 30);
    header += "Best_lambda";
    fmt_t(header, 45);
    header += "Best_phi";
    fmt_t(header, 60);
    header += "Fraction_of_previous";
    const std::vector<std::string> head{
        "",
        "   Minimum tested lambda                     = " + fmt_g(lo, 14, 7),
        "   Maximum tested lambda                     = " + fmt_g(hi, 14, 7),
        "",
        header,
    };
    for (const std::string& line : head) {
        if (screen_and_record(line) != 0) return END_ERROR;
    }

    std::vector<double> phi_before(static_cast<std::size_t>(L) + 1, 0.0);
    std::vector<double> best_lambda(static_cast<std::size_t>(L) + 1, 0.0);
    for (int i = 1; i <= L; ++i) {
        const int k = e.tested_realizations[i];
        e.best_phi[i] = 1.0e300;
        e.best_lambda_index[i] = 0;
        for (int j = 1; j <= T; ++j) {
            // The strict < keeps the earliest lambda among equal phis.
            if (e.trial_phi[at(j, i, T)] < e.best_phi[i]) {
                e.best_phi[i] = e.trial_phi[at(j, i, T)];
                e.best_lambda_index[i] = j;
            }
        }
        // If no trial phi fell below 1.0e300, the first lambda is taken so that the later record
        // and run numbers stay within range.
        if (e.best_lambda_index[i] == 0) e.best_lambda_index[i] = 1;
        phi_before[i] = e.phi[k];
        best_lambda[i] = e.lambdas[e.best_lambda_index[i]];
        if (screen_and_record(table_row(trim_right(e.realization_names[k]), best_lambda[i], e.best_phi[i],
                                        e.best_phi[i] / e.phi[k])) != 0) {
            return END_ERROR;
        }
    }
    // The new lambda is derived from the previous one together with each tested realization's phi
    // before the test, its best phi and its best lambda.
    it.current_lambda = choose_lambda(it.current_lambda, L, phi_before, e.best_phi, best_lambda);
    if (screen_and_record("") != 0) return END_ERROR;
    if (screen_and_record("   Lambda to use for remaining realization upgrades = " + fmt_g(it.current_lambda, 12, 6)) !=
        0) {
        return END_ERROR;
    }
    return PHASE_OK;
}

// Each tested realization's best trial: parameters from the temporary file,
// outputs from the run queue.
int keep_best_trials(ControlData& cd) {
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    const int L = cd.enk.NUMREALLAM;
    const int T = cd.enk.NUMLAMTEST;
    // The best trial's record is read back and its stored ordinals are compared with the expected
    // ones. A mismatch means the file no longer holds what this run wrote, so the phase ends with
    // an error.
    for (int i = 1; i <= L; ++i) {
        const int record = (i - 1) * T + e.best_lambda_index[i];
        int t = 0, l = 0;
        double lambda = 0.0;
        if (read_trial_record(record, t, l, lambda, &e.trial_parameters[at(1, i, e.A)]) != 0) {
            return END_ERROR;
        }
        if (t != i || l != e.best_lambda_index[i]) {
            set_message("Lambda testing temporary file " + lambda_file_name() +
                        " does not hold the trial expected: it has been changed while the program was running.");
            return END_ERROR;
        }
    }
    // The file is closed only after every best trial has been read back. The run outputs below
    // come from the run queue, not from this file.
    close_lambda_test_file();
    for (int i = 1; i <= L; ++i) {
        const int r = (i - 1) * T + e.best_lambda_index[i];
        bool failed = false;
        if (read_run_outputs(r, failed) != 0) return END_ERROR;
        // The outputs are copied even when the run failed; best_trial_failed records that case for
        // later use.
        for (int row = 1; row <= e.R; ++row) e.best_trial_outputs[at(row, i, e.R)] = cd.observations.simulated[row];
        it.best_trial_failed[i] = failed ? 1 : 0;
    }
    return PHASE_OK;
}

}  // namespace

UpgradeSystem& upgrade_system() { return the_upgrade_system; }

// The matrices are sized once from the ensemble dimensions, in GRAM form and for the current
// worker count.
int allocate_upgrade_arrays() {
    const ControlData& cd = control_data();
    const EnsembleState& e = ensemble_state();
    if (allocate_upgrade_system(the_upgrade_system, e.N, e.S, e.R, e.A, cd.enk.REGDIVERSE, UpgradeForm::GRAM,
                                worker_count()) != 0)
        return END_ERROR;
    return PHASE_OK;
}

// Can be called repeatedly; the handle is reset to -1 so a later call does nothing.
void close_lambda_test_file() {
    if (lambda_file >= 0) ::close(lambda_file);
    lambda_file = -1;
}

int run_lambda_test() {
    ControlData& cd = control_data();
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();

    screen_line("    - preparing for lambda-testing model runs...");
    // Only the first iteration derives lambda from the average phi. Later iterations build the
    // list around the lambda chosen in the previous test.
    if (it.ITER == 1) it.current_lambda = first_lambda(it.phi_average);
    make_lambda_list(cd.enk.NUMLAMTEST, it.current_lambda, e.lambdas);
    choose_tested_realizations(cd);

    // The order of these phases matters. Trials are written and stored before the package runs
    // them. They are evaluated before a lambda is chosen, and the choice sets best_lambda_index,
    // which keep_best_trials needs.
    if (int end = generate_lambda_trials(cd); end != PHASE_OK) return end;

    const int L = cd.enk.NUMREALLAM;
    const int T = cd.enk.NUMLAMTEST;
    // n equals the highest record number (L - 1) * T + T, so the package runs exactly the trials
    // stored.
    const int n = L * T;
    const std::string counts = int_text(n) + " times to test " + int_text(T) + " lambdas on " + int_text(L) +
                               " realizations...";
    screen_line("    - running model " + counts);
    write_record_line("");
    write_record_line(" Running model " + counts);
    if (int end = carry_out_run_package(n); end != PHASE_OK) return end;

    if (int end = evaluate_trials(cd); end != PHASE_OK) return end;
    if (int end = report_and_choose_lambda(cd); end != PHASE_OK) return end;
    return keep_best_trials(cd);
}

int apply_final_upgrades() {
    ControlData& cd = control_data();
    EnsembleState& e = ensemble_state();
    const IterationState& it = iteration_state();
    screen_line("    - calculating upgrades for all ensemble members...");
    screen_line("    - number of upgrades completed...");
    std::fputs("     ", stdout);
    std::fflush(stdout);

    const int N = cd.enk.NREAL;
    std::vector<int> finals;
    // The reserve for N + 1 entries is made inside the try so that a failed allocation ends the
    // phase with a message instead of throwing. Slot 0 is a placeholder so the list is 1-based.
    try {
        finals.assign(1, 0);
        finals.reserve(static_cast<std::size_t>(N) + 1);
    } catch (const std::bad_alloc&) {
        std::fputc('\n', stdout);
        set_message("Cannot allocate sufficient memory to continue execution.");
        return END_ERROR;
    }
    for (int j = 1; j <= N; ++j) {
        if (!is_tested(j)) finals.push_back(j);
    }
    // count is the number of untested realizations, N minus the distinct tested ones.
    const int count = static_cast<int>(finals.size()) - 1;
    // The count shown is the number of upgrades already worked out; the
    // batch reports it before each realization's system.
    const int interval = std::max(1, N / 6);
    auto progress = [interval](int done) {
        if (done % interval == 0) {
            std::fputs(fmt_i(done, 6).c_str(), stdout);
            std::fflush(stdout);
        }
    };
    const UpgradeEnsemble view = ensemble_view();
    const UpgradeSettings set = upgrade_settings_from_control_data();
    // Upgrades are written into e.parameters in place, using the lambda chosen in the test. The
    // newline on both paths ends the progress line.
    if (apply_upgrades(the_upgrade_system, view, set, count, finals, it.current_lambda, e.parameters, progress) != 0) {
        std::fputc('\n', stdout);
        return END_ERROR;
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return PHASE_OK;
}

}  // namespace enk
