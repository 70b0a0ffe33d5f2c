// Realization abandonment, compaction of the survivors into the leading
// positions of every per-realization array, and the iteration's statistics.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "foundation/files.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Moves entry keep[k] of a vector indexed from 1 to entry k, k = 1..count.
// Every keep[k] >= k, so ascending order never overwrites an entry still to
// be moved.
template <typename T>
void compact_entries(std::vector<T>& v, const std::vector<int>& keep, int count) {
    if (v.empty()) return;
    for (int k = 1; k <= count; ++k) {
        if (keep[k] != k) v[k] = v[keep[k]];
    }
}

// The same for the columns of a column-major matrix with `rows` rows.
void compact_columns(std::vector<double>& m, int rows, const std::vector<int>& keep, int count) {
    if (m.empty() || rows < 1) return;
    for (int k = 1; k <= count; ++k) {
        if (keep[k] == k) continue;
        std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at(1, keep[k], rows)), rows,
                    m.begin() + static_cast<std::ptrdiff_t>(at(1, k, rows)));
    }
}

struct Extremes {
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    double average = 0.0;
    int minimum_index = 0;
    int maximum_index = 0;
};

// Smallest and largest value of v[1..count], each at the lowest index
// holding it, and the mean.
Extremes extremes(const std::vector<double>& v, int count) {
    Extremes e;
    double sum = 0.0;
    for (int j = 1; j <= count; ++j) {
        if (v[j] < e.minimum) {
            e.minimum = v[j];
            e.minimum_index = j;
        }
        if (v[j] > e.maximum) {
            e.maximum = v[j];
            e.maximum_index = j;
        }
        sum += v[j];
    }
    e.average = sum / count;
    return e;
}

// One abandonment message; the pass's first is preceded by an empty line.
int abandonment_message(const std::string& text, bool& first) {
    if (first) {
        first = false;
        if (screen_and_record("") != 0) return 1;
    }
    return screen_and_record("   " + text);
}

// The realizations that stay: their indices in ascending order in
// integer_work[1..kept]. Returns 0, or 1 when a message could not be
// recorded.
int abandonment_pass(const ControlData& cd, EnsembleState& es, IterationState& it, int& kept) {
    const int nreal = cd.enk.NREAL;
    it.lost_realizations = 0;
    it.abandon_limit = static_cast<int>((1.0 - cd.enk.LOSE_PHI_QUANTILE) * nreal);
    kept = 0;
    bool first = true;
    for (int j = 1; j <= nreal; ++j) {
        const std::string name = "\"" + trim_right(es.realization_names[j]) + "\"";
        bool abandon = false;
        std::string text;
        if (es.phi[j] > 1.0e299) {
            abandon = true;
            text = "*** Model failure: abandon param. realization " + name;
        } else if (cd.enk.LOSE_IF_NO_IMP > 0 && es.no_improvement_count[j] >= cd.enk.LOSE_IF_NO_IMP) {
            // Realizations abandoned earlier in this pass still count with
            // their phi; equal phis never count, so tied realizations see the
            // same number above them.
            int above = 0;
            for (int k = 1; k <= nreal; ++k) {
                if (k != j && es.phi[k] > es.phi[j]) ++above;
            }
            if (above < it.abandon_limit) {
                abandon = true;
                text = "*** ITN_NO_IMP failure: abandon param. realization " + name + ".";
            }
        }
        if (abandon) {
            ++it.lost_realizations;
            if (abandonment_message(text, first) != 0) return 1;
        } else {
            ++kept;
            es.integer_work[kept] = j;
        }
    }
    return 0;
}

void compact(const ControlData& cd, EnsembleState& es, int count) {
    const std::vector<int>& keep = es.integer_work;
    compact_entries(es.observation_realization_names, keep, count);
    compact_entries(es.realization_names, keep, count);
    compact_columns(es.parameters, es.A, keep, count);
    compact_columns(es.previous_parameters, es.A, keep, count);
    compact_columns(es.observations, es.R, keep, count);
    compact_columns(es.simulated, es.R, keep, count);
    if (cd.enk.REJECT_UPDATE != 0) compact_columns(es.previous_simulated, es.R, keep, count);
    compact_entries(es.phi, keep, count);
    compact_entries(es.phi_measurement, keep, count);
    compact_entries(es.previous_phi, keep, count);
    compact_entries(es.previous_phi_measurement, keep, count);
    compact_columns(es.group_phi, es.G, keep, count);
    compact_columns(es.previous_group_phi, es.G, keep, count);
    compact_entries(es.phi_actual, keep, count);
    compact_entries(es.previous_phi_actual, keep, count);
    compact_columns(es.group_phi_actual, es.G, keep, count);
    compact_columns(es.previous_group_phi_actual, es.G, keep, count);
    compact_entries(es.lowest_phi, keep, count);
    compact_entries(es.no_improvement_count, keep, count);
}

void set_history(std::vector<double>& history, int iter, double value) {
    if (iter >= 1 && static_cast<std::size_t>(iter) < history.size()) history[iter] = value;
}

}  // namespace

int abandon_realizations() {
    ControlData& cd = control_data();
    EnsembleState& es = ensemble_state();
    IterationState& it = iteration_state();

    int kept = 0;
    if (abandonment_pass(cd, es, it, kept) != 0) return END_ERROR;
    cd.enk.NREAL = kept;
    if (kept < 2) {
        it.termination_reason = 1;
        return END_ORDERLY;
    }
    if (it.lost_realizations > 0) {
        compact(cd, es, kept);
        // The control-file realization moves with the others, or is gone.
        const int base = it.base_column;
        it.base_column = 0;
        for (int k = 1; k <= kept && base != 0; ++k) {
            if (es.integer_work[k] == base) it.base_column = k;
        }
    }

    const Extremes phi = extremes(es.phi, kept);
    it.phi_minimum = phi.minimum;
    it.minimum_phi_index = phi.minimum_index;
    it.phi_maximum = phi.maximum;
    it.maximum_phi_index = phi.maximum_index;
    it.phi_average = phi.average;

    const Extremes actual = extremes(es.phi_actual, kept);
    it.phi_actual_minimum = actual.minimum;
    it.minimum_phi_actual_index = actual.minimum_index;
    it.phi_actual_maximum = actual.maximum;
    it.maximum_phi_actual_index = actual.maximum_index;
    it.phi_actual_average = actual.average;

    if (cd.settings.ORVAMODE == 3) {
        const Extremes meas = extremes(es.phi_measurement, kept);
        it.phi_measurement_minimum = meas.minimum;
        it.minimum_phi_measurement_index = meas.minimum_index;
        it.phi_measurement_maximum = meas.maximum;
        it.maximum_phi_measurement_index = meas.maximum_index;
        it.phi_measurement_average = meas.average;
    } else {
        it.phi_measurement_minimum = 1.0e300;
        it.phi_measurement_maximum = -1.0e300;
        it.phi_measurement_average = 0.0;
    }

    set_history(es.phi_history_minimum, it.ITER, it.phi_minimum);
    set_history(es.phi_history_maximum, it.ITER, it.phi_maximum);
    set_history(es.phi_history_average, it.ITER, it.phi_average);

    engine_run().report_written = true;

    screen_line("");
    screen_line("");
    if (unit_stream(RUN_RECORD_UNIT) != nullptr) {
        if (write_run_record_line("") != 0 || write_run_record_line("") != 0) return END_ERROR;
    }
    return PHASE_OK;
}

}  // namespace enk
