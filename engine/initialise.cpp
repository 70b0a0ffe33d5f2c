// Start-up phases 5 and 6: the ensemble arrays, the initial parameter
// ensemble and the secondary ensemble read, the observation ensemble read or
// generated, the prior-information rows, the diversity set-up and the run
// package preset.
#include <algorithm>
#include <cmath>
#include <cstdint>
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
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

// Tells the error exit which names an ensemble file lacks.
void note_missing(EngineRun& run, int kind, const std::vector<int>& missing, const std::vector<std::string>& names) {
    // kind identifies the file for the error exit: 1 is the initial parameter ensemble, 2 the
    // observation ensemble and 4 the secondary ensemble. Each entry of missing is an index into
    // names.
    run.missing_list_kind = kind;
    run.missing_names.clear();
    for (int index : missing) run.missing_names.push_back(trim_right(names[index]));
}

// Only builds the text; callers pass it to set_message and return END_ERROR.
std::string log_refusal(const std::string& parameter, const std::string& file) {
    return "At least one zero or negative value has been supplied for parameter \"" + trim_right(parameter) +
           "\" in file " + quote_if_blank(file) + ". However it is log-transformed in ORVA control file.";
}

// Cells that the read was meant to fill and that no element of the file
// filled still hold the preset; such a value must never reach a model run,
// a phi or an output file.
struct MissingCell {
    // Rows are numbered from 1, so row 0 means no unfilled cell was found.
    int row = 0;
    int column = 0;
};

// Scans column by column over rows 1..rows only. ld is the leading dimension, so with ld = R and
// rows = O the prior-information rows are not examined. It returns the first cell found.
MissingCell first_unfilled(const std::vector<double>& matrix, int rows, int ld, int first_column, int last_column) {
    for (int j = first_column; j <= last_column; ++j) {
        for (int i = 1; i <= rows; ++i) {
            if (matrix[at(i, j, ld)] == UNFILLED_CELL) return {i, j};
        }
    }
    return {};
}

// Gives END_ERROR so that callers can return its result directly.
int refuse_unfilled(const std::string& kind, const std::string& entity, const std::string& realization,
                    const std::string& file) {
    set_message("No value is supplied for " + kind + " \"" + trim_right(entity) + "\" of realization \"" +
                trim_right(realization) + "\" in file " + quote_if_blank(file) + ".");
    return END_ERROR;
}

// The cells are left in working space: log10 for log-transformed parameters, or
// param_transform_fwd of the clamped value when IBOUNDOPT is 3.
int read_parameter_ensembles(ControlData& cd, EngineRun& run) {
    EnsembleState& e = ensemble_state();
    const EnkSettings& s = cd.enk;
    const int A = e.A;
    const int N = s.NREAL;

    screen_line("    - reading initial parameter ensemble...");
    int first_column = 1;
    int wanted = N;
    // Reset first, so that a run without a base realization never keeps an earlier base column.
    iteration_state().base_column = 0;
    if (s.INCLUDE_BASE == 1) {
        for (int a = 1; a <= A; ++a) e.parameters[at(a, 1, A)] = cd.parameters.initial_value[e.adjustable_to_parameter[a]];
        e.realization_names[1] = "base";
        iteration_state().base_column = 1;
        first_column = 2;
        // With a base, column 1 comes from the control file and the file supplies columns 2..N;
        // for example, N = 10 asks the file for 9 realizations.
        wanted = N - 1;
    }
    std::vector<int> missing;
    if (READ_ENSEMBLE_FILE(wanted, A, e.integer_work, static_cast<int>(e.integer_work.size()) - 1, e.parameters, A,
                           e.adjustable_names, e.realization_names, first_column, 1, "parameter", s.PARENSFILE, 1,
                           &missing) != 0) {
        if (!missing.empty()) note_missing(run, 1, missing, e.adjustable_names);
        return END_ERROR;
    }
    // The gap is found before any transform rewrites the cells, so an unfilled preset is still
    // recognisable.
    const MissingCell gap = first_unfilled(e.parameters, A, A, first_column, N);

    // Refuses before clamping, because clamping and transforming would overwrite an unfilled cell
    // with an ordinary value.
    if (s.IBOUNDOPT == 3) {
        if (gap.row != 0) {
            return refuse_unfilled("parameter", e.adjustable_names[gap.row], e.realization_names[gap.column],
                                   s.PARENSFILE);
        }
        for (int j = 1; j <= N; ++j) {
            for (int a = 1; a <= A; ++a) {
                const int p = e.adjustable_to_parameter[a];
                // Outside its bounds the logit has no value; the bound stands in.
                double x = e.parameters[at(a, j, A)];
                x = std::max(cd.parameters.lower_bound[p], std::min(cd.parameters.upper_bound[p], x));
                e.parameters[at(a, j, A)] = param_transform_fwd(x, p);
            }
        }
    } else {
        // The nonpositive test runs before the gap refusal, so when both apply the log message is
        // the one given.
        for (int a = 1; a <= A; ++a) {
            const int p = e.adjustable_to_parameter[a];
            if (cd.parameters.transform[p] != TRANSFORM_LOG) continue;
            for (int j = 1; j <= N; ++j) {
                if (e.parameters[at(a, j, A)] <= 0.0) {
                    set_message(log_refusal(e.adjustable_names[a], s.PARENSFILE));
                    return END_ERROR;
                }
            }
        }
        if (gap.row != 0) {
            return refuse_unfilled("parameter", e.adjustable_names[gap.row], e.realization_names[gap.column],
                                   s.PARENSFILE);
        }
        for (int a = 1; a <= A; ++a) {
            const int p = e.adjustable_to_parameter[a];
            if (cd.parameters.transform[p] != TRANSFORM_LOG) continue;
            // log10 is applied only after every cell has passed the nonpositive and unfilled
            // tests, so it never sees a value ≤ 0 or a preset.
            for (int j = 1; j <= N; ++j) e.parameters[at(a, j, A)] = std::log10(e.parameters[at(a, j, A)]);
        }
    }

    // The secondary ensemble has no base column; it fills columns 1..NREALSEC and is never
    // bound-transformed.
    if (s.NREALSEC >= 1) {
        screen_line("    - reading secondary parameter ensemble...");
        missing.clear();
        if (READ_ENSEMBLE_FILE(s.NREALSEC, A, e.integer_work, static_cast<int>(e.integer_work.size()) - 1,
                               e.secondary_parameters, A, e.adjustable_names, e.secondary_names, 1, 1, "parameter",
                               s.PARENSECFILE, 1, &missing) != 0) {
            if (!missing.empty()) note_missing(run, 4, missing, e.adjustable_names);
            return END_ERROR;
        }
        for (int a = 1; a <= A; ++a) {
            const int p = e.adjustable_to_parameter[a];
            if (cd.parameters.transform[p] != TRANSFORM_LOG) continue;
            for (int k = 1; k <= s.NREALSEC; ++k) {
                if (e.secondary_parameters[at(a, k, A)] <= 0.0) {
                    set_message(log_refusal(e.adjustable_names[a], s.PARENSECFILE));
                    return END_ERROR;
                }
            }
        }
        // As in the initial ensemble's second branch, the nonpositive test comes first, then the
        // gap test, then log10.
        const MissingCell sgap = first_unfilled(e.secondary_parameters, A, A, 1, s.NREALSEC);
        if (sgap.row != 0) {
            return refuse_unfilled("parameter", e.adjustable_names[sgap.row], e.secondary_names[sgap.column],
                                   s.PARENSECFILE);
        }
        for (int a = 1; a <= A; ++a) {
            const int p = e.adjustable_to_parameter[a];
            if (cd.parameters.transform[p] != TRANSFORM_LOG) continue;
            for (int k = 1; k <= s.NREALSEC; ++k) {
                e.secondary_parameters[at(a, k, A)] = std::log10(e.secondary_parameters[at(a, k, A)]);
            }
        }
    }
    return PHASE_OK;
}

// The standard deviation of observation i's noise.
double noise_deviation(const ControlData& cd, int i) {
    // With external observation data the given deviation is used. Otherwise the deviation is
    // 1/sqrt(weight squared): for example, 4 gives 0.5, and a zero weight gives no noise.
    if (cd.settings.external_observation_data == 1) return cd.observations.standard_deviation[i];
    const double w = cd.observations.weight_squared[i];
    return w > 0.0 ? 1.0 / std::sqrt(w) : 0.0;
}

int fill_observation_ensemble(ControlData& cd, EngineRun& run) {
    EnsembleState& e = ensemble_state();
    const EnkSettings& s = cd.enk;
    const int O = cd.dims.observation_count;
    const int R = e.R;
    const int N = s.NREAL;

    // Only this mode reads a file; any other READ_OBS_ENSEMBLE value generates the columns below.
    if (s.READ_OBS_ENSEMBLE == 1) {
        int first_column = 1;
        int wanted = N;
        if (s.INCLUDE_BASE == 1) {
            for (int i = 1; i <= O; ++i) e.observations[at(i, 1, R)] = cd.observations.value[i];
            e.observation_realization_names[1] = "base";
            first_column = 2;
            wanted = N - 1;
        }
        screen_line("    - reading initial observation ensemble...");
        // The names are copied into a 1-based vector, because the reader takes a vector of names
        // and the data model keeps them elsewhere.
        std::vector<std::string> names(static_cast<std::size_t>(O) + 1);
        for (int i = 1; i <= O; ++i) names[i] = cd.observations.name[i];
        std::vector<int> missing;
        if (READ_ENSEMBLE_FILE(wanted, O, e.integer_work, static_cast<int>(e.integer_work.size()) - 1, e.observations,
                               R, names, e.observation_realization_names, first_column, 1, "observation",
                               s.OBSENSFILE, 1, &missing) != 0) {
            if (!missing.empty()) note_missing(run, 2, missing, names);
            return END_ERROR;
        }
        // Only the O observation rows are tested; the prior-information rows are filled after
        // this.
        const MissingCell gap = first_unfilled(e.observations, O, R, first_column, N);
        if (gap.row != 0) {
            return refuse_unfilled("observation", names[gap.row], e.observation_realization_names[gap.column],
                                   s.OBSENSFILE);
        }
    } else {
        if (s.READ_OBS_ENSEMBLE == 0) {
            for (int j = 1; j <= N; ++j) {
                for (int i = 1; i <= O; ++i) e.observations[at(i, j, R)] = cd.observations.value[i];
            }
        } else if (s.NMDA <= 1) {
            // Observation by observation, realization by realization: this
            // order of draws is part of the run's reproducibility.
            for (int i = 1; i <= O; ++i) {
                const double v = cd.observations.value[i];
                const double sd = noise_deviation(cd, i);
                for (int j = 1; j <= N; ++j) e.observations[at(i, j, R)] = v + sd * draw_normal_deviate();
            }
        }
        // Noise is drawn for column 1 even when the base then overwrites it, so the sequence of
        // draws for columns 2..N does not depend on INCLUDE_BASE.
        const int first = s.INCLUDE_BASE != 0 ? 2 : 1;
        if (s.INCLUDE_BASE != 0) {
            for (int i = 1; i <= O; ++i) e.observations[at(i, 1, R)] = cd.observations.value[i];
            e.observation_realization_names[1] = "base";
        }
        // Generated realizations are named from 0: with a base column, column 2 is named from 0;
        // without one, column 1 is.
        for (int j = first; j <= N; ++j) e.observation_realization_names[j] = write_int_to_text(j - first, 20);
    }

    // Prior-information rows.
    if (s.REGDIVERSE != 2) {
        for (int j = 1; j <= N; ++j) {
            for (int i = O + 1; i <= R; ++i) e.observations[at(i, j, R)] = cd.observations.value[i];
        }
    } else {
        // In REGDIVERSE 2, integer_work marks adjustable parameters already used by a term. A term
        // whose factor is not 1 within the tolerance, or whose parameter was seen before, ends the
        // run with the conditions written.
        std::fill(e.integer_work.begin(), e.integer_work.end(), 0);
        const PriorTermRecord& t = cd.prior_terms;
        // Only terms numbered within both prior_count and prior_term_count are visited.
        for (int k = 1; k <= cd.dims.prior_count && k <= cd.dims.prior_term_count; ++k) {
            const int a = t.adjustable_index[k];
            if (!(std::fabs(1.0 - t.factor[k]) < 1.5543122344752192e-15) || e.integer_work[a] != 0) {
                write_regdiverse_conditions();
                return END_RELEASE;
            }
            e.integer_work[a] = 1;
            const int p = e.adjustable_to_parameter[a];
            for (int j = 1; j <= N; ++j) {
                // The preferred value in the space the prior-information
                // values are computed in: log10 of a log-transformed
                // parameter's natural value, else the natural value.
                double x = e.parameters[at(a, j, e.A)];
                if (s.IBOUNDOPT == 3) {
                    x = param_transform_bwd(x, p);
                    if (cd.parameters.transform[p] == TRANSFORM_LOG) x = std::log10(x);
                }
                // Each realization's prior row holds that realization's own value, so its prior
                // information prefers the value it started with.
                e.observations[at(t.row[k], j, R)] = x;
            }
        }
    }
    return PHASE_OK;
}

// Needs inverse_bound_range, which is allocated only under REGDIVERSE 1, the same condition that
// guards this call.
void set_up_diversity(const ControlData& cd) {
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    const int A = e.A;
    const int N = cd.enk.NREAL;
    for (int a = 1; a <= A; ++a) {
        const int p = e.adjustable_to_parameter[a];
        const double lb = cd.parameters.lower_bound[p];
        const double ub = cd.parameters.upper_bound[p];
        // For a log-transformed parameter the range is in log10 units, to match
        // diversity_coordinate.
        const double range = cd.parameters.transform[p] == TRANSFORM_LOG ? std::log10(ub) - std::log10(lb) : ub - lb;
        // Equal bounds give no range to measure a distance against.
        e.inverse_bound_range[a] = range != 0.0 ? 1.0 / range : 0.0;
    }
    double sum = 0.0;
    // The target is the mean normalised distance between neighbouring columns. For example, A = 1,
    // range 10 and values 0, 5, 3 give distances 0.5 and 0.2, and a target of 0.35.
    for (int m = 1; m <= N - 1; ++m) {
        double d2 = 0.0;
        for (int a = 1; a <= A; ++a) {
            const double x1 = diversity_coordinate(a, m);
            const double x2 = diversity_coordinate(a, m + 1);
            const double t = (x2 - x1) * e.inverse_bound_range[a];
            d2 += t * t;
        }
        sum += std::sqrt(d2);
    }
    // With at most one realization there is no pair, so the target is 0.
    it.regdiverse_target_distance = N > 1 ? sum / (N - 1) : 0.0;
}

}  // namespace

// Reads its settings from control_data() and ensemble_state(), not from arguments. The leading
// dimension is always e.A, so matrix must have A rows.
double diversity_coordinate_of(const std::vector<double>& matrix, int a, int j) {
    const ControlData& cd = control_data();
    const EnsembleState& e = ensemble_state();
    double x = matrix[at(a, j, e.A)];
    if (cd.enk.IBOUNDOPT == 3) {
        const int p = e.adjustable_to_parameter[a];
        x = param_transform_bwd(x, p);
        if (cd.parameters.transform[p] == TRANSFORM_LOG) x = std::log10(x);
    }
    return x;
}

double diversity_coordinate(int a, int j) { return diversity_coordinate_of(ensemble_state().parameters, a, j); }

// Each ensemble file is checked for NREAL realizations; the first count that does not fit ends the
// run.
int check_ensemble_file_sizes(const ControlData& cd) {
    if (ensemble_element_count_fits(cd.dims.parameter_count, cd.enk.NREAL, "parameter") != 0) return END_ERROR;
    if (ensemble_element_count_fits(cd.dims.observation_count, cd.enk.NREAL, "observation") != 0) return END_ERROR;
    return PHASE_OK;
}

// The order below matters. Dimensions come before allocation because allocators read them. The
// parameter read comes before the observation fill, whose REGDIVERSE 2 rows copy parameters. Work
// arrays come before the diversity set-up that uses them.
int initialise_ensembles(ControlData& cd, EngineRun& run) {
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    set_ensemble_dimensions(cd);
    if (int end = check_ensemble_file_sizes(cd); end != PHASE_OK) return end;

    if (int end = allocate_realization_arrays(cd); end != PHASE_OK) return end;
    if (int end = read_parameter_ensembles(cd, run); end != PHASE_OK) return end;
    // Swapping with an empty vector frees the storage, which clear alone would not be certain to
    // do.
    if (cd.enk.USESUPINT == 0) std::vector<std::string>().swap(e.adjustable_names);

    if (int end = allocate_observation_arrays(); end != PHASE_OK) return end;
    if (int end = fill_observation_ensemble(cd, run); end != PHASE_OK) return end;

    if (int end = allocate_work_arrays(cd); end != PHASE_OK) return end;
    if (cd.enk.REGDIVERSE == 1) set_up_diversity(cd);

    if (int end = allocate_upgrade_arrays(); end != PHASE_OK) return end;
    // The package is sized by X = max(T * L, N + S), computed in set_ensemble_dimensions.
    if (int end = allocate_run_package(it.run_package, e.X); end != PHASE_OK) return end;
    try {
        // This gives indices 0..L; a negative L counts as 0.
        it.best_trial_failed.assign(static_cast<std::size_t>(std::max(e.L, 0)) + 1, 0);
    } catch (const std::bad_alloc&) {
        set_message("Cannot allocate sufficient memory to continue execution.");
        return END_ERROR;
    }
    // abandon_mode is 1 only when RUN_ABANDON_FAC is positive.
    it.abandon_mode = cd.run_management.RUN_ABANDON_FAC > 0.0 ? 1 : 0;
    it.ITER = 0;
    it.model_runs = 0;
    it.package_index = 1;

    // First fills.
    e.previous_parameters = e.parameters;
    return PHASE_OK;
}

}  // namespace enk
