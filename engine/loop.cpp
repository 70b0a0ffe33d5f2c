// The iteration loop: the loop head with the multiple-data-assimilation
// noise, the test runs and secondary runs of an iteration and their run
// package, the phases that follow it, the lambda test with its trials, the
// final upgrades of every other realization, and the stop-hours test.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "engine/lambda_test.h"
#include "engine/random.h"
#include "foundation/context.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/package.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

std::string int_text(int value) { return write_int_to_text(value, 20); }

constexpr const char* STORE_FAILED = "Error encountered in writing to parallel run register file.";

// Redraws the observed rows with noise inflated for the iteration. The
// control-file realization keeps the observed values: it is passed over
// where it stands, and once it has been abandoned every realization is
// redrawn (compaction has moved another realization into its column).
void draw_assimilation_noise(const ControlData& cd) {
    EnsembleState& e = ensemble_state();
    const IterationState& it = iteration_state();
    const double f = 1.0 / std::sqrt(1.0 / (cd.enk.NMDA - it.ITER + 1));
    const int base = it.base_column;
    for (int i = 1; i <= cd.dims.observation_count; ++i) {
        const double o = cd.observations.value[i];
        double sd = 0.0;
        if (cd.settings.external_observation_data == 1) {
            sd = f * cd.observations.standard_deviation[i];
        } else if (cd.observations.weight_squared[i] > 0.0) {
            sd = f / std::sqrt(cd.observations.weight_squared[i]);
        }
        // One deviate per cell, whatever the weight: the stream of random
        // numbers does not depend on the weights.
        for (int j = 1; j <= cd.enk.NREAL; ++j) {
            if (j != base) e.observations[at(i, j, e.R)] = sd * draw_normal_deviate() + o;
        }
    }
}

bool is_secondary_iteration(const ControlData& cd, int iter) {
    if (cd.enk.NREALSEC == 0) return false;
    for (int k = 1; k <= cd.enk.NUMSECITER; ++k) {
        if (cd.enk.SECITER[k] == iter) return true;
    }
    return false;
}

// Stores the vector in cd.parameters.value as run `run`, its derived values
// computed; status 1 leaves the store routine's message.
int store_run(int run) {
    ControlData& cd = control_data();
    return store_run_results(cd.dims.all_parameter_count, engine_run().parameter_queue, run, cd.parameters.value,
                             ctx().parameter_queue_file_name, 1);
}

// The secondary runs' parameter vectors, about the base realization.
int store_secondary_runs(const ControlData& cd, int& r) {
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    const int A = e.A;
    ParameterRecord& p = control_data().parameters;
    it.test_run_count = r;
    screen_line("    - running model " + int_text(cd.enk.NREALSEC) +
                " times to calculate secondary realization derivatives...");
    write_record_line(" Running model " + int_text(cd.enk.NREALSEC) +
                      " times to calculate secondary realization derivatives...");

    int base = 0;
    if (it.ITER == 1) {
        for (int j = 1; j <= cd.enk.NREAL && base == 0; ++j) {
            if (trim_right(e.realization_names[j]) == "base") base = j;
        }
        if (base == 0) base = 1;
    } else {
        base = it.minimum_phi_index;
    }
    it.secondary_base = base;
    it.secondary_base_name = e.realization_names[base];
    screen_line("      (base for secondary realization derivatives is \"" + trim_right(it.secondary_base_name) + "\")");

    // The base as the secondary runs see it: a realization tested in the
    // previous lambda test still has its values from before that test here,
    // and the outputs that go with them are its last ones.
    it.secondary_base_parameters.assign(static_cast<std::size_t>(A) + 1, 0.0);
    for (int a = 1; a <= A; ++a) it.secondary_base_parameters[a] = e.parameters[at(a, base, A)];
    it.secondary_base_outputs_valid = false;
    bool base_is_run = true;
    if (previous_iteration_tested_lambdas()) {
        for (int k = 1; k <= cd.enk.NUMREALLAM; ++k) base_is_run = base_is_run && e.tested_realizations[k] != base;
    }
    if (!base_is_run) {
        it.secondary_base_outputs.assign(static_cast<std::size_t>(e.R) + 1, 0.0);
        for (int i = 1; i <= e.R; ++i) it.secondary_base_outputs[i] = e.simulated[at(i, base, e.R)];
        it.secondary_base_outputs_valid = true;
    }

    for (int k = 1; k <= cd.enk.NREALSEC; ++k) {
        ++r;
        for (int a = 1; a <= A; ++a) {
            const int q = e.adjustable_to_parameter[a];
            const double v = it.secondary_base_parameters[a];
            const double s = e.secondary_parameters[at(a, k, A)];
            const bool log = p.transform[q] == TRANSFORM_LOG;
            if (cd.enk.IBOUNDOPT == 3) {
                const double x = param_transform_bwd(v, q);
                p.value[q] = log ? x * std::pow(10.0, s) : x + s;
            } else {
                p.value[q] = log ? std::pow(10.0, v + s) : v + s;
            }
            if (!std::isfinite(p.value[q])) {
                set_message("The value of parameter \"" + p.name[q] + "\" in secondary realization \"" +
                            trim_right(e.secondary_names[k]) +
                            "\" is not a finite number; this parameter set cannot be sent to the model.");
                return END_ERROR;
            }
        }
        complete_run_vector(p.value);
        if (store_run(r) != 0) {
            set_message(STORE_FAILED);
            return END_ERROR;
        }
    }
    it.secondary_runs_done = 1;
    return PHASE_OK;
}

// The iteration's test runs (and secondary runs), stored in the parameter
// run queue file; n receives the number of runs.
int store_test_runs(const ControlData& cd, int& n) {
    EnsembleState& e = ensemble_state();
    IterationState& it = iteration_state();
    const bool skip_tested = previous_iteration_tested_lambdas();
    const int N = cd.enk.NREAL;
    const int announced = skip_tested ? N - cd.enk.NUMREALLAM : N;
    screen_line("    - running model " + int_text(announced) + " times to test realizations...");
    write_record_line("");
    write_record_line(" Running model " + int_text(announced) + " times to test realizations...");

    int r = 0;
    for (int j = 1; j <= N; ++j) {
        if (skip_tested) {
            bool tested = false;
            for (int k = 1; k <= cd.enk.NUMREALLAM; ++k) tested = tested || e.tested_realizations[k] == j;
            if (tested) continue;
        }
        ++r;
        if (build_run_vector(&e.parameters[at(1, j, e.A)], trim_right(e.realization_names[j])) != 0) {
            return END_ERROR;
        }
        set_message("");
        if (store_run(r) != 0) {
            if (trim_right(ctx().message).empty()) set_message(STORE_FAILED);
            return END_ERROR;
        }
    }
    if (is_secondary_iteration(cd, it.ITER)) {
        if (int end = store_secondary_runs(cd, r); end != PHASE_OK) return end;
    }
    n = r;
    return PHASE_OK;
}

}  // namespace

int carry_out_run_package(int n) {
    IterationState& it = iteration_state();
    EnsembleState& e = ensemble_state();
    EngineRun& er = engine_run();
    set_message("");
    RunPackageRequest request;
    request.parameter_queue = &er.parameter_queue;
    request.observation_queue = &er.observation_queue;
    request.run_count = n;
    request.restart_mode = 0;
    request.restart_id = it.ITER;
    request.restart_file_name = "dummyfile.dat";
    request.work_vector = &e.work_vector;
    request.continue_on_failure = 1;
    request.package_index = ++it.package_index;
    request.run_failure_count = &e.run_failure_count;
    request.lead_run_count = 0;
    request.abandon_mode = it.abandon_mode;
    request.allow_overdue_reassign = 0;
    request.package = &it.run_package;
    manage_run_package(request);
    it.abandon_mode = request.abandon_mode;
    const int status = request.status;
    const int reason = request.RUN_REASON_IFAIL;
    const int fail = request.RUN_FAIL;
    const int hard_stop = request.hard_stop_reached;
    if (hard_stop != 0) {
        it.termination_reason = 25;
        write_termination_texts();
        return END_ORDERLY;
    }
    if (status != 0) {
        if (trim_right(ctx().message).empty()) {
            set_message("Run management failure experienced. RUN_REASON_IFAIL = " + int_text(reason) +
                        ": RUN_FAIL = " + int_text(fail));
        }
        return END_ERROR;
    }
    if (run_management().stop_code != 0) {
        it.termination_reason = 0;
        for (const char* line : {"", " User-termination of ENK_KV.", ""}) {
            if (screen_and_record(line) != 0) return END_ERROR;
        }
        return END_ORDERLY;
    }
    it.model_runs += n;
    return PHASE_OK;
}

namespace {

// Whether the base of this iteration's secondary runs can still serve: it
// must have survived the abandonment pass with a successful run.
void check_secondary_base() {
    IterationState& it = iteration_state();
    const EnsembleState& e = ensemble_state();
    if (it.secondary_runs_done != 1) return;
    bool kept = false;
    for (int k = 1; k <= control_data().enk.NREAL; ++k) kept = kept || e.integer_work[k] == it.secondary_base;
    if (!kept || !it.secondary_base_outputs_valid) {
        it.secondary_base_outputs_valid = false;
        write_run_record_line(" Secondary realization derivatives are not used in this iteration: their base "
                              "realization \"" + trim_right(it.secondary_base_name) +
                              "\" failed or was abandoned.");
    }
}

bool stop_hours_passed(const ControlData& cd) {
    if (cd.settings.stop_hours_kind < 0) return false;
    return get_wall_clock_seconds() / 3600.0 - ctx().start_hours > cd.settings.stop_hours;
}

}  // namespace

int run_iteration_loop(ControlData& cd, EngineRun& /*run*/) {
    IterationState& it = iteration_state();
    it.ITER = 0;
    for (;;) {
        ++it.ITER;
        it.secondary_runs_done = 0;
        it.secondary_base_outputs_valid = false;
        write_record_line("");
        write_record_line(" Iteration number " + int_text(it.ITER) + " --->");
        if (cd.enk.NMDA >= 2 && it.ITER <= cd.enk.NMDA) draw_assimilation_noise(cd);

        int n = 0;
        if (int end = store_test_runs(cd, n); end != PHASE_OK) return end;
        if (int end = carry_out_run_package(n); end != PHASE_OK) return end;

        if (int end = collect_model_results(); end != PHASE_OK) return end;
        if (int end = abandon_realizations(); end != PHASE_OK) {
            if (end == END_ORDERLY && write_termination_texts() != 0) return END_ERROR;
            return end;
        }
        check_secondary_base();
        if (int end = write_iteration_report(); end != PHASE_OK) return end;
        if (int end = write_iteration_files(); end != PHASE_OK) return end;
        bool supplementary = false;
        if (int end = termination_tests(&supplementary); end != PHASE_OK) {
            if (end == END_ORDERLY && write_termination_texts() != 0) return END_ERROR;
            return end;
        }
        if (supplementary) continue;

        if (int end = run_lambda_test(); end != PHASE_OK) return end;
        if (int end = apply_final_upgrades(); end != PHASE_OK) return end;

        if (stop_hours_passed(cd)) {
            it.termination_reason = 25;
            if (write_termination_texts() != 0) return END_ERROR;
            return END_ORDERLY;
        }
    }
}

}  // namespace enk
