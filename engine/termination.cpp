// The end-of-iteration decision: the termination tests (iteration limit,
// stalled phi, stop hours), the supplementary iterations that blend realizations
// read from the supplementary parameter ensemble file into the ensemble, and
// the termination texts of every orderly end of the loop.
#include <algorithm>
#include <cmath>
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
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

const std::vector<double>& selected_history(const ControlData& cd, const EnsembleState& es) {
    switch (cd.enk.PHIREDTYPE) {
        case 2: return es.phi_history_minimum;
        case 3: return es.phi_history_maximum;
        default: return es.phi_history_average;
    }
}

// Whether each of the last NPHIRED steps of the selected phi history fell
// by less than RELPHIRED (a rise counts as such a step). A previous phi of
// 0 leaves the relative fall undefined; the step counts as one without
// sufficient reduction.
bool phi_reduction_stalled(const ControlData& cd, const EnsembleState& es, int iter) {
    const std::vector<double>& h = selected_history(cd, es);
    const int steps = cd.enk.NPHIRED;
    int stalled = 0;
    for (int k = 1; k <= steps; ++k) {
        const double before = h[iter - k];
        const double after = h[iter - k + 1];
        if (before == 0.0 || cd.enk.RELPHIRED > (before - after) / before) ++stalled;
    }
    return stalled == steps;
}

// The first termination test that fires, or 0.
int termination_test(const ControlData& cd, const EnsembleState& es, int iter) {
    if (iter > cd.settings.NOPTMAX) return 2;
    if (iter > cd.enk.NPHIRED && es.supplementary_iteration[iter - 1] == 0.0 &&
        phi_reduction_stalled(cd, es, iter)) {
        return 3;
    }
    if (cd.settings.stop_hours_kind >= 0 &&
        get_wall_clock_seconds() / 3600.0 - ctx().start_hours > cd.settings.stop_hours) {
        return 25;
    }
    return 0;
}

bool is_supplementary(const ControlData& cd, int iter) {
    const EnkSettings& e = cd.enk;
    return e.USESUPINT > 0 && iter <= e.MAXSUPITN && iter % e.USESUPINT == 0;
}

// Reads the next unread block of NREAL realizations of the supplementary
// parameter ensemble file into supplementary_parameters (every cell first
// preset). On a file that lacks adjustable parameters, their names are left
// for the error exit's list.
int read_supplementary_block(const ControlData& cd, EnsembleState& es, IterationState& it) {
    const int nreal = cd.enk.NREAL;
    std::fill(es.supplementary_parameters.begin(), es.supplementary_parameters.end(), UNFILLED_CELL);
    std::vector<std::string> names_not_read(static_cast<std::size_t>(es.N) + 1);
    std::vector<int> missing;
    const int entity_map_length = static_cast<int>(es.integer_work.size()) - 1;
    if (READ_ENSEMBLE_FILE(nreal, es.A, es.integer_work, entity_map_length, es.supplementary_parameters, es.A,
                           es.adjustable_names, names_not_read, 1, it.supplementary_offset + 1, "parameter",
                           cd.enk.PARENSUPFILE, 0, &missing) != 0) {
        if (ctx().message.find("not featured") != std::string::npos) {
            EngineRun& run = engine_run();
            run.missing_list_kind = 3;
            run.missing_names.clear();
            for (int index : missing) run.missing_names.push_back(trim_right(es.adjustable_names[index]));
        }
        return 1;
    }
    it.supplementary_offset += nreal;
    return 0;
}

// A supplementary value of a log-transformed parameter must be positive,
// whether or not the blend will use it. Cells the file did not name keep
// their preset and are not values.
int check_log_values(const ControlData& cd, const EnsembleState& es) {
    for (int j = 1; j <= es.A; ++j) {
        const int p = es.adjustable_to_parameter[j];
        if (cd.parameters.transform[p] != TRANSFORM_LOG) continue;
        for (int k = 1; k <= cd.enk.NREAL; ++k) {
            const double s = es.supplementary_parameters[at(j, k, es.A)];
            if (s != UNFILLED_CELL && s <= 0.0) {
                set_message("At least one zero or negative value has been supplied for parameter \"" +
                            trim_right(cd.parameters.name[p]) + "\" in file " +
                            quote_if_blank(cd.enk.PARENSUPFILE) +
                            ". However it is log-transformed in ORVA control file.");
                return 1;
            }
        }
    }
    return 0;
}

// Realization value x (working space) of adjustable parameter p blended
// with the scaled supplementary value v: v replaces the natural value, or
// is added to it (multiplies it for a log-transformed parameter).
double blended_value(const ControlData& cd, int p, double x, double v) {
    const EnkSettings& e = cd.enk;
    const bool log = cd.parameters.transform[p] == TRANSFORM_LOG;
    const bool replace = e.SUPREPLACE == 1;
    const double lb = cd.parameters.lower_bound[p];
    const double ub = cd.parameters.upper_bound[p];
    // A value that is not a number stays one, so that the run vector built
    // from it is refused rather than silently set to a bound.
    auto clamp = [&](double y) { return y < lb ? lb : y > ub ? ub : y; };
    if (e.IBOUNDOPT == 3) {
        if (replace) return param_transform_fwd(clamp(v), p);
        const double natural = param_transform_bwd(x, p);
        return param_transform_fwd(clamp(log ? natural * v : natural + v), p);
    }
    if (e.IBOUNDOPT != 0) {
        if (log) return std::log10(clamp(replace ? v : std::pow(10.0, x) * v));
        return clamp(replace ? v : x + v);
    }
    if (log) return std::log10(replace ? v : std::pow(10.0, x) * v);
    return replace ? v : x + v;
}

void blend_supplementary(const ControlData& cd, EnsembleState& es) {
    for (int j = 1; j <= es.A; ++j) {
        const int p = es.adjustable_to_parameter[j];
        for (int k = 1; k <= cd.enk.NREAL; ++k) {
            const double s = es.supplementary_parameters[at(j, k, es.A)];
            if (s == UNFILLED_CELL || std::fabs(s) >= cd.enk.SUPTHRESHVAL) continue;
            double& x = es.parameters[at(j, k, es.A)];
            x = blended_value(cd, p, x, cd.enk.SUPFRAC * s);
        }
    }
}

int supplementary_iteration(const ControlData& cd, EnsembleState& es, IterationState& it) {
    screen_line("");
    if (unit_stream(RUN_RECORD_UNIT) != nullptr && write_run_record_line("") != 0) return 1;
    if (screen_and_record("    In iteration " + integer_text(it.ITER) +
                          " ensemble update is implemented by reading") != 0 ||
        screen_and_record("    supplementary realizations.") != 0) {
        return 1;
    }
    screen_line("");
    screen_line("    - reading supplementary parameter ensemble...");
    if (read_supplementary_block(cd, es, it) != 0) return 1;
    if (check_log_values(cd, es) != 0) return 1;
    blend_supplementary(cd, es);
    return 0;
}

}  // namespace

int termination_tests(bool* supplementary) {
    const ControlData& cd = control_data();
    EnsembleState& es = ensemble_state();
    IterationState& it = iteration_state();
    *supplementary = false;

    screen_line("    - checking termination criteria...");
    if (const int reason = termination_test(cd, es, it.ITER); reason != 0) {
        it.termination_reason = reason;
        return END_ORDERLY;
    }

    const bool take = is_supplementary(cd, it.ITER);
    if (static_cast<std::size_t>(it.ITER) < es.supplementary_iteration.size()) {
        es.supplementary_iteration[it.ITER] = take ? 1.0 : 0.0;
    }
    if (!take) return PHASE_OK;
    it.use_temp_reject_threshold = 1;
    if (supplementary_iteration(cd, es, it) != 0) return END_ERROR;
    *supplementary = true;
    return PHASE_OK;
}

int write_termination_texts() {
    const ControlData& cd = control_data();
    std::string first;
    std::string second;
    switch (iteration_state().termination_reason) {
        case 1: first = " less than 2 realizations remain due to realization attrition."; break;
        case 2: first = " iteration count exceeded."; break;
        case 3: {
            const int type = cd.enk.PHIREDTYPE;
            const char* which = type == 2 ? "minimum" : type == 3 ? "maximum" : "average";
            first = std::string(" relative reduction in ") + which + " phi less than";
            second = "   " + table_real_text(cd.enk.RELPHIRED) + " over " + integer_text(cd.enk.NPHIRED) +
                     " successive iterations.";
            break;
        }
        case 25:
            first = std::string(" timeout according to ") +
                    (cd.settings.stop_hours_kind != 0 ? "HARDSTOPHOURS" : "SOFTSTOPHOURS") + " criterion.";
            break;
        default: return PHASE_OK;
    }
    const bool record = unit_stream(RUN_RECORD_UNIT) != nullptr;
    const std::string first_line = "    ENK_KV termination: " + trim_right(first);
    if (record && (write_run_record_line("") != 0 || write_run_record_line(first_line) != 0)) return END_ERROR;
    screen_line("");
    screen_line(first_line);
    if (trimmed_length(second) > 0) {
        const std::string second_line = " " + trim_right(second);
        if (record && write_run_record_line(second_line) != 0) return END_ERROR;
        screen_line(second_line);
    }
    return PHASE_OK;
}

}  // namespace enk
