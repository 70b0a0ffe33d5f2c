// The iteration report (screen and run record) and, in regularisation mode,
// the regularisation weight factor that re-balances the regularisation rows
// against the measurement rows.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "engine/report_text.h"
#include "foundation/files.h"
#include "foundation/text.h"

namespace enk {

namespace {

bool regularisation_mode(const ControlData& cd) { return cd.settings.ORVAMODE == 3; }

// Lines that go to the screen and then to the run record; the first failed
// record write is kept and later lines are not written.
class ReportLines {
public:
    void line(const std::string& text) {
        if (failed_) return;
        if (screen_and_record(text) != 0) failed_ = true;
    }
    void labelled(const std::string& label, const std::string& value) { line(labelled_line(label, value)); }
    // A line of the run record only.
    void record_only(const std::string& text) {
        if (failed_ || unit_stream(RUN_RECORD_UNIT) == nullptr) return;
        if (write_run_record_line(text) != 0) failed_ = true;
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

std::string name_of(const EnsembleState& es, int index) { return trim_right(es.realization_names[index]); }

// The regularisation part of realization i's phi at the control-file
// weights (the current factor divided out).
double regularisation_part(const EnsembleState& es, int i, double factor) {
    return (es.phi[i] - es.phi_measurement[i]) / factor;
}

void measurement_lines(const ControlData& cd, const EnsembleState& es, const IterationState& it, double factor,
                       ReportLines& out) {
    const bool corresponding = cd.enk.REGDIVERSE != 2;
    const std::string label = "Corresponding regularisation objective function";
    out.line("");
    out.labelled("Average measurement objective function", report_real_text(it.phi_measurement_average));
    if (corresponding) {
        out.labelled(label, report_real_text((it.phi_average - it.phi_measurement_average) / factor));
    }
    out.labelled("Minimum measurement objective function", report_real_text(it.phi_measurement_minimum));
    if (corresponding) {
        out.labelled(label, report_real_text(regularisation_part(es, it.minimum_phi_measurement_index, factor)));
    }
    out.labelled("Parameter realization name for minimum", name_of(es, it.minimum_phi_measurement_index));
    out.labelled("Maximum measurement objective function", report_real_text(it.phi_measurement_maximum));
    out.labelled("Parameter realization name for maximum", name_of(es, it.maximum_phi_measurement_index));
    if (corresponding) {
        out.labelled(label, report_real_text(regularisation_part(es, it.maximum_phi_measurement_index, factor)));
    }
}

// The multiplier of the regularisation rows' squared weights that makes
// the larger of the two regularisation-to-measurement ratios (the
// ensemble's, damped, and the best realization's) equal REG2MEASRAT. A
// measurement phi of 0 leaves the ratios undefined: the factor then stays,
// except that with REGDIVERSE 2 it is still held at its floor.
double weight_factor_change(const ControlData& cd, const EnsembleState& es, const IterationState& it,
                            double factor) {
    const int best = it.minimum_phi_index;
    double f = 1.0;
    if (it.phi_measurement_average != 0.0 && es.phi_measurement[best] != 0.0) {
        const double damping = static_cast<double>(0.2f);
        const double a = ((it.phi_average - it.phi_measurement_average) / it.phi_measurement_average) * damping;
        const double b = (es.phi[best] - es.phi_measurement[best]) / es.phi_measurement[best];
        const double r = a > b ? a : b;
        f = cd.regularisation.REG2MEASRAT / std::max(1.0e-20, r);
    }
    if (cd.enk.REGDIVERSE == 2) {
        // The factor is held at no less than MINREGWTFAC squared.
        const double floor = cd.enk.MINREGWTFAC * cd.enk.MINREGWTFAC;
        if (floor > factor * f) f = floor / factor;
    }
    return f;
}

void adjust_regularisation_weights(ControlData& cd, EngineRun& run, double f) {
    run.regularisation_weight_factor *= f;
    if (f == 1.0) return;
    ObservationRecord& obs = cd.observations;
    for (int i = 1; i <= cd.dims.row_count; ++i) {
        const int g = obs.group[i];
        if (g < 1 || static_cast<std::size_t>(g) >= run.is_regularisation_group.size()) continue;
        if (run.is_regularisation_group[g] == -1) obs.weight_squared[i] *= f;
    }
}

}  // namespace

int write_iteration_report() {
    ControlData& cd = control_data();
    EngineRun& run = engine_run();
    const EnsembleState& es = ensemble_state();
    const IterationState& it = iteration_state();
    const bool regularisation = regularisation_mode(cd);
    ReportLines out;

    out.line(" Report for iteration " + integer_text(it.ITER) + " --->");
    if (it.secondary_runs_done == 1) {
        out.record_only("");
        out.record_only("   Used secondary realizations during this iteration.");
        out.record_only("   Base parameter realization for secondary realization derivatives = \"" +
                        trim_right(it.secondary_base_name) + "\"");
    }
    out.line("");
    out.labelled("No. of model runs completed so far", integer_text(it.model_runs));
    out.labelled("Realizations abandoned at start of this iteration.", integer_text(it.lost_realizations));
    out.labelled("Current no. of realizations", integer_text(cd.enk.NREAL));
    out.labelled("Average objective function", report_real_text(it.phi_average));
    out.labelled("Minimum objective function", report_real_text(it.phi_minimum));
    if (regularisation) {
        out.labelled("Meas. obj. fn. component of this", report_real_text(es.phi_measurement[it.minimum_phi_index]));
    }
    out.labelled("Parameter realization name for minimum", name_of(es, it.minimum_phi_index));
    out.labelled("Maximum objective function", report_real_text(it.phi_maximum));
    if (regularisation) {
        out.labelled("Meas. obj. fn. component of this", report_real_text(es.phi_measurement[it.maximum_phi_index]));
    }
    out.labelled("Parameter realization name for maximum", name_of(es, it.maximum_phi_index));
    out.labelled("Number of realization improvements", integer_text(it.improved_realizations));
    out.labelled("No. of upgrades rejected", integer_text(it.rejected_realizations));

    if (regularisation) {
        const double factor = run.regularisation_weight_factor;
        measurement_lines(cd, es, it, factor, out);
        if (!(cd.enk.REGDIVERSE == 2 && it.ITER == 1)) {
            adjust_regularisation_weights(cd, run, weight_factor_change(cd, es, it, factor));
            out.line("");
            out.line(labelled_line("Regularisation weight factor adjusted to",
                                   report_real_text(std::sqrt(run.regularisation_weight_factor)), "  "));
        }
    }
    out.line("");
    out.line("   See the following files for group-specific objective functions:-");
    return out.failed() ? END_ERROR : PHASE_OK;
}

}  // namespace enk
