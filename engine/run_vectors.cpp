// What goes into a model run and what comes back: the full parameter vector
// of a realization, the outputs read back from the run queue files with the
// prior-information rows completed, and the record of a failed run.
#include <cmath>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "engine/parameter_error_file.h"
#include "engine/random.h"
#include "foundation/context.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

constexpr const char* OUTPUTS_UNREADABLE = "Error encountered in reading model outputs from run register file.";
constexpr const char* PARAMETERS_UNREADABLE = "Error encountered in reading parameters from run register file.";

// The first failed write to the parameter error file is shown; later ones
// would only repeat it.
bool error_file_failure_reported = false;

}  // namespace

void reset_run_vector_state() { error_file_failure_reported = false; }

void set_adjustable_natural_values(const double* working_values, std::vector<double>& values) {
    const ControlData& cd = control_data();
    const EnsembleState& e = ensemble_state();
    const ParameterRecord& p = cd.parameters;
    for (int a = 1; a <= e.A; ++a) {
        const int k = e.adjustable_to_parameter[a];
        const double v = working_values[a - 1];
        if (cd.enk.IBOUNDOPT == 3) {
            values[k] = param_transform_bwd(v, k);
        } else if (p.transform[k] == TRANSFORM_LOG) {
            values[k] = std::pow(10.0, v);
        } else {
            values[k] = v;
        }
    }
}

void complete_run_vector(std::vector<double>& values) {
    const ControlData& cd = control_data();
    const ParameterRecord& p = cd.parameters;
    const int np = cd.dims.parameter_count;
    if (cd.enk.IBOUNDOPT != 0) {
        // A value that is not a number stays one: the caller decides.
        for (int k = 1; k <= np; ++k) {
            if (p.transform[k] < 0) continue;
            if (values[k] > p.upper_bound[k]) {
                values[k] = p.upper_bound[k];
            } else if (values[k] < p.lower_bound[k]) {
                values[k] = p.lower_bound[k];
            }
        }
    }
    for (int k = 1; k <= np; ++k) {
        const int t = p.transform[k];
        if (t == TRANSFORM_FIXED) {
            values[k] = p.initial_value[k];
        } else if (t < 0) {
            const int parent = -t;
            values[k] = values[parent] * p.initial_value[k] / p.initial_value[parent];
        }
    }
}

int build_run_vector(const double* working_values, const std::string& realization_name) {
    ControlData& cd = control_data();
    const EnsembleState& e = ensemble_state();
    ParameterRecord& p = cd.parameters;
    set_adjustable_natural_values(working_values, p.value);
    for (int a = 1; a <= e.A; ++a) {
        const int k = e.adjustable_to_parameter[a];
        // Clipping to the bounds would quietly turn an infinite value into a
        // bound; such a vector must not reach a model at all.
        if (!std::isfinite(p.value[k])) {
            set_message("The value of parameter \"" + p.name[k] + "\" in realization \"" + realization_name +
                        "\" is not a finite number; this parameter set cannot be sent to the model.");
            return 1;
        }
    }
    complete_run_vector(p.value);
    return 0;
}

void calc_prior_info_values(int /*parameter_count*/, int /*adjustable_count*/, int row_count, int observation_count,
                            const std::vector<double>& values, const std::vector<int>& transform,
                            const std::vector<int>& adjustable_to_parameter, std::vector<double>& outputs) {
    const PriorTermRecord& terms = control_data().prior_terms;
    for (int i = observation_count + 1; i <= row_count; ++i) outputs[i] = 0.0;
    const int count = control_data().dims.prior_term_count;
    for (int t = 1; t <= count; ++t) {
        const int k = adjustable_to_parameter[terms.adjustable_index[t]];
        double x = values[k];
        if (transform[k] != 0) x = std::log10(x);
        outputs[terms.row[t]] = x * terms.factor[t] + outputs[terms.row[t]];
    }
}

int read_run_outputs(int run, bool& failed) {
    ControlData& cd = control_data();
    EngineRun& er = engine_run();
    EnsembleState& e = ensemble_state();
    const ControlDimensions& d = cd.dims;
    failed = false;
    if (retrieve_run_results(d.observation_count, er.observation_queue, run, cd.observations.simulated,
                             ctx().observation_queue_file_name, 1, &failed) != 0) {
        set_message(OUTPUTS_UNREADABLE);
        return 1;
    }
    if (d.prior_count >= 1) {
        if (retrieve_run_results(d.all_parameter_count, er.parameter_queue, run, cd.parameters.value,
                                 ctx().parameter_queue_file_name, 0) != 0) {
            set_message(PARAMETERS_UNREADABLE);
            return 1;
        }
        calc_prior_info_values(d.parameter_count, d.adjustable_count, d.row_count, d.observation_count,
                               cd.parameters.value, cd.parameters.transform, e.adjustable_to_parameter,
                               cd.observations.simulated);
        if (d.covariance_count >= 1) apply_group_cov_matrices(cd.observations.simulated, e.covariance_work);
        // A prior value that is not finite (a log-transformed parameter run
        // at zero, say) would make a phi that is not a number.
        for (int i = d.observation_count + 1; i <= d.row_count; ++i) {
            if (!std::isfinite(cd.observations.simulated[i])) failed = true;
        }
    }
    return 0;
}

int record_failed_model_run(int run, int purpose) {
    ControlData& cd = control_data();
    if (retrieve_run_results(cd.dims.all_parameter_count, engine_run().parameter_queue, run, cd.parameters.value,
                             ctx().parameter_queue_file_name, 0) != 0) {
        set_message(PARAMETERS_UNREADABLE);
        return 1;
    }
    std::string message;
    const ProgramContext& c = ctx();
    const int status = record_failed_run(cd.dims.parameter_count, cd.parameters.name, cd.parameters.value, message,
                                         c.precision_word, c.decimal_point_word, cd.parameters.scale,
                                         cd.parameters.offset, purpose, 0.0, 0.0, run);
    if (status != 0 && !error_file_failure_reported) {
        // The run goes on; the user learns once that the file is incomplete.
        error_file_failure_reported = true;
        screen_and_record("");
        screen_and_record(" Warning: " + trim_right(message) +
                          " Parameter sets of failed model runs may be missing from this file.");
    }
    return 0;
}

}  // namespace enk
