// The files every iteration leaves: its row of the objective-function
// summary, the objective functions of each realization by observation group
// (against its own observation realization and against the control-file
// values), and the parameter and observation ensembles.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/ensemble_file.h"
#include "engine/iteration.h"
#include "engine/random.h"
#include "engine/report_text.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/messages.h"
#include "foundation/text.h"

namespace enk {

namespace {

// The unit of the iteration's two CSV tables, each written whole and
// closed before the next is opened.
constexpr int ITERATION_TABLE_UNIT = 97;

std::string iteration_file_name(const std::string& suffix) {
    return trim_right(ctx().case_name) + "." + integer_text(iteration_state().ITER) + suffix;
}

int summary_row(const EnsembleState& es, const IterationState& it) {
    auto names = [&](int k) {
        return trim_right(es.realization_names[k]) + "," + trim_right(es.observation_realization_names[k]);
    };
    const std::string row = integer_text(it.ITER) + "," + integer_text(it.model_runs) + "," +
                            report_real_text(it.phi_average) + "," + report_real_text(it.phi_minimum) + "," +
                            names(it.minimum_phi_index) + "," + report_real_text(it.phi_maximum) + "," +
                            names(it.maximum_phi_index) + "," + report_real_text(it.phi_actual_average) + "," +
                            report_real_text(it.phi_actual_minimum) + "," + names(it.minimum_phi_actual_index) +
                            "," + report_real_text(it.phi_actual_maximum) + "," +
                            names(it.maximum_phi_actual_index) + "," + integer_text(it.improved_realizations) +
                            "," + integer_text(it.rejected_realizations) + "," +
                            integer_text(it.lost_realizations);
    if (write_text_line(unit_stream(SUMMARY_UNIT), row) != 0) {
        report_error(10, 1, ctx().objective_function_file_name);
        return 1;
    }
    return 0;
}

// One table of objective functions by realization and observation group,
// written whole under a temporary name. A table that cannot be opened is
// left out with a warning on the screen and in the run record, and the run
// goes on: the table is a view by group of objective functions that the
// summary and the ensemble files keep. A write that fails is an error
// (message 10).
int objective_function_table(const ControlData& cd, EnsembleState& es, const std::string& file,
                             const std::vector<double>& phi, const std::vector<double>& group_phi) {
    if (screen_and_record("    - " + file) != 0) return 1;
    const std::string saved = ctx().message;
    if (open_file_for_replacement(ITERATION_TABLE_UNIT, file, 6) != OPEN_DONE) {
        const std::string warning = " Warning: " + trim_right(ctx().message) + " The run goes on without this table.";
        ctx().message = saved;
        return screen_and_record(warning);
    }
    ctx().message = saved;
    std::FILE* f = unit_stream(ITERATION_TABLE_UNIT);
    const int groups = cd.dims.NOBSGP;
    std::string header = "par_realization_name,obs_realization_name,phi";
    for (int g = 1; g <= groups; ++g) header += "," + cd.observation_groups.OBGNME[g];
    bool failed = f == nullptr || write_text_line(f, header) != 0;
    for (int k = 1; k <= cd.enk.NREAL && !failed; ++k) {
        std::string row = trim_right(es.realization_names[k]) + "," +
                          trim_right(es.observation_realization_names[k]) + "," + table_real_text(phi[k]);
        for (int g = 1; g <= groups; ++g) {
            std::string value = "," + table_real_text(group_phi[at(g, k, es.G)]);
            if (static_cast<std::size_t>(g) < es.group_value_texts.size()) es.group_value_texts[g] = value;
            row += value;
        }
        failed = write_text_line(f, row) != 0;
    }
    return finish_file_replacement(ITERATION_TABLE_UNIT, file, !failed);
}

int parameter_ensemble_file(const ControlData& cd, const EnsembleState& es) {
    const std::string file = iteration_file_name(".par.jcb");
    const std::string shown = quote_if_blank(file);
    screen_line("    - storing parameter ensemble in file " + shown + "...");
    const int np = cd.dims.parameter_count;
    const int nreal = cd.enk.NREAL;
    std::vector<double> values;
    std::vector<double> vector;
    try {
        values.assign(static_cast<std::size_t>(std::max(np, 1)) * static_cast<std::size_t>(std::max(nreal, 1)), 0.0);
        vector.assign(static_cast<std::size_t>(np) + 1, 0.0);
    } catch (const std::bad_alloc&) {
        set_message("Cannot allocate sufficient memory to continue execution.");
        return 1;
    }
    for (int k = 1; k <= nreal; ++k) {
        // As a test run of the realization is given it.
        set_adjustable_natural_values(&es.parameters[at(1, k, es.A)], vector);
        complete_run_vector(vector);
        std::copy(vector.begin() + 1, vector.end(), values.begin() + static_cast<std::ptrdiff_t>(at(1, k, np)));
    }
    return write_ensemble_file(file, np, nreal, values, np, cd.parameters.name, es.realization_names,
                               "Cannot open file " + shown + " to record parameter ensemble.") == 0
               ? 0
               : 1;
}

// The model outputs of every realization (prior-information rows are not
// part of the file).
int observation_ensemble_file(const ControlData& cd, const EnsembleState& es) {
    const std::string file = iteration_file_name(".obs.jcb");
    const std::string shown = quote_if_blank(file);
    screen_line("    - storing observation ensemble in file " + shown + "...");
    return write_ensemble_file(file, cd.dims.observation_count, cd.enk.NREAL, es.simulated, es.R,
                               cd.observations.name, es.observation_realization_names,
                               "Cannot open file " + shown + " to record observation ensemble.") == 0
               ? 0
               : 1;
}

}  // namespace

int write_iteration_files() {
    const ControlData& cd = control_data();
    EnsembleState& es = ensemble_state();
    const IterationState& it = iteration_state();

    if (summary_row(es, it) != 0) return END_ERROR;
    if (objective_function_table(cd, es, iteration_file_name(".phi.csv"), es.phi, es.group_phi) != 0) {
        return END_ERROR;
    }
    if (objective_function_table(cd, es, iteration_file_name(".phi.actual.csv"), es.phi_actual,
                                 es.group_phi_actual) != 0) {
        return END_ERROR;
    }
    screen_line("");
    if (parameter_ensemble_file(cd, es) != 0) return END_ERROR;
    if (observation_ensemble_file(cd, es) != 0) return END_ERROR;
    // The iteration is reported: what the run record and the summary hold
    // of it goes to the disk now, whatever becomes of the process later.
    if (sync_run_record_and_summary() != 0) return END_ERROR;
    return PHASE_OK;
}

}  // namespace enk
