// Model results of an iteration's run package: each realization's outputs
// with its prior-information values, its objective functions (against its
// own observation realization and against the control file's observed
// values, per group, and the measurement part), the rejection of upgrades
// that made a realization much worse, the improvement counts, and the
// copies kept for the next iteration's rejection test.
#include <cmath>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "foundation/context.h"

namespace enk {

bool previous_iteration_tested_lambdas() {
    const IterationState& it = iteration_state();
    return it.ITER > 1 && ensemble_state().supplementary_iteration[it.ITER - 1] == 0.0;
}

namespace {

// The tested ordinal of realization j in the previous lambda test, 0 when it
// was not tested.
int tested_ordinal(int j) {
    const EnsembleState& e = ensemble_state();
    const int L = control_data().enk.NUMREALLAM;
    for (int k = 1; k <= L; ++k) {
        if (e.tested_realizations[k] == j) return k;
    }
    return 0;
}

void mark_failed(EnsembleState& e, int j) {
    e.phi[j] = FAILED_RUN_PHI;
    for (int g = 1; g <= e.G; ++g) {
        e.group_phi[at(g, j, e.G)] = FAILED_RUN_PHI;
        e.group_phi_actual[at(g, j, e.G)] = FAILED_RUN_PHI;
    }
}

// Objective functions of realization j from the output buffer; false when
// one of them is not a finite number (the realization then counts as
// failed).
bool measure(ControlData& cd, EnsembleState& e, int j) {
    const std::vector<double>& buffer = cd.observations.simulated;
    const std::vector<int>& regul = engine_run().is_regularisation_group;
    double phi = 0.0, actual = 0.0, measurement = 0.0;
    std::vector<double> group(static_cast<std::size_t>(e.G) + 1, 0.0);
    std::vector<double> group_actual(static_cast<std::size_t>(e.G) + 1, 0.0);
    for (int i = 1; i <= e.R; ++i) {
        const double s = buffer[i];
        const double w = cd.observations.weight_squared[i];
        const int g = cd.observations.group[i];
        const double d = s - e.observations[at(i, j, e.R)];
        const double c = d * (w * d);
        const double d2 = s - cd.observations.value[i];
        const double c2 = d2 * (w * d2);
        phi += c;
        actual += c2;
        if (g >= 1 && g <= e.G) {
            group[g] += c;
            group_actual[g] += c2;
            if (regul.empty() || regul[g] != -1) measurement += c;
        } else {
            measurement += c;
        }
    }
    if (!std::isfinite(phi) || !std::isfinite(actual)) return false;
    for (int i = 1; i <= e.R; ++i) e.simulated[at(i, j, e.R)] = buffer[i];
    e.phi[j] = phi;
    e.phi_actual[j] = actual;
    e.phi_measurement[j] = measurement;
    for (int g = 1; g <= e.G; ++g) {
        e.group_phi[at(g, j, e.G)] = group[g];
        e.group_phi_actual[at(g, j, e.G)] = group_actual[g];
    }
    return true;
}

}  // namespace

int collect_model_results() {
    ControlData& cd = control_data();
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    const int N = cd.enk.NREAL;
    const bool took_over = previous_iteration_tested_lambdas();

    it.improved_realizations = 0;
    int r = 0;
    for (int j = 1; j <= N; ++j) {
        bool failed = false;
        bool run_here = false;
        const int k = took_over ? tested_ordinal(j) : 0;
        if (k != 0) {
            // The chosen trial of the lambda test stands in for a run.
            for (int i = 1; i <= e.R; ++i) cd.observations.simulated[i] = e.best_trial_outputs[at(i, k, e.R)];
            for (int a = 1; a <= e.A; ++a) e.parameters[at(a, j, e.A)] = e.trial_parameters[at(a, k, e.A)];
            failed = it.best_trial_failed[k] != 0;
        } else {
            ++r;
            run_here = true;
            if (read_run_outputs(r, failed) != 0) return END_ERROR;
            if (it.secondary_runs_done == 1 && j == it.secondary_base && !it.secondary_base_outputs_valid) {
                // The base of this iteration's secondary runs was run here:
                // these outputs belong to the vector its secondary runs were
                // built from.
                it.secondary_base_outputs.assign(cd.observations.simulated.begin(),
                                                 cd.observations.simulated.begin() + e.R + 1);
                it.secondary_base_outputs_valid = !failed;
            }
        }
        if (!failed && !measure(cd, e, j)) failed = true;
        if (failed) {
            mark_failed(e, j);
            if (run_here && record_failed_model_run(r, 6) != 0) return END_ERROR;
            continue;
        }
        if (e.previous_phi[j] > e.phi[j]) ++it.improved_realizations;
    }

    // Rejection of upgrades that made a realization much worse.
    const double threshold =
        it.use_temp_reject_threshold != 0 ? cd.enk.TEMP_REJECT_THRESHOLD : cd.enk.REJECT_THRESHOLD;
    it.use_temp_reject_threshold = 0;
    it.rejected_realizations = 0;
    if (it.ITER > 1 && cd.enk.REJECT_UPDATE != 0) {
        for (int j = 1; j <= N; ++j) {
            if (!(e.phi[j] > threshold * e.previous_phi[j])) continue;
            e.phi[j] = e.previous_phi[j];
            e.phi_actual[j] = e.previous_phi_actual[j];
            e.phi_measurement[j] = e.previous_phi_measurement[j];
            for (int a = 1; a <= e.A; ++a) e.parameters[at(a, j, e.A)] = e.previous_parameters[at(a, j, e.A)];
            for (int i = 1; i <= e.R; ++i) e.simulated[at(i, j, e.R)] = e.previous_simulated[at(i, j, e.R)];
            for (int g = 1; g <= e.G; ++g) {
                e.group_phi[at(g, j, e.G)] = e.previous_group_phi[at(g, j, e.G)];
                e.group_phi_actual[at(g, j, e.G)] = e.previous_group_phi_actual[at(g, j, e.G)];
            }
            ++it.rejected_realizations;
        }
    }

    // Improvement counts; an iteration after a supplementary one changes
    // realizations by blending, not by upgrading, and does not count.
    const bool after_supplementary = it.ITER > 1 && e.supplementary_iteration[it.ITER - 1] != 0.0;
    for (int j = 1; j <= N; ++j) {
        if (e.lowest_phi[j] > e.phi[j]) {
            e.lowest_phi[j] = e.phi[j];
            e.no_improvement_count[j] = 0;
        } else if (!after_supplementary) {
            ++e.no_improvement_count[j];
        }
    }

    // Copies for the next rejection test.
    e.previous_phi = e.phi;
    e.previous_phi_actual = e.phi_actual;
    e.previous_phi_measurement = e.phi_measurement;
    e.previous_group_phi = e.group_phi;
    e.previous_group_phi_actual = e.group_phi_actual;
    e.previous_parameters = e.parameters;
    if (cd.enk.REJECT_UPDATE != 0) e.previous_simulated = e.simulated;
    return PHASE_OK;
}

}  // namespace enk
