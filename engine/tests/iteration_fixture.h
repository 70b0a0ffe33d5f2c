// A small hand-made problem for the iteration phases: four parameters (p1
// adjustable, p2 adjustable and log-transformed, p3 fixed, p4 tied to p1),
// three observations in the groups obsgp1, obsgp2 and regul (and, when
// asked for, a prior-information row pi1 in regul), the ensemble
// arrays allocated for n realizations, and the run record, the summary file
// and the current folder in a temporary folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/ensemble_alloc.h"
#include "engine/iteration.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "test_support.h"

namespace enk_test {

class IterationFixture : public ::testing::Test {
protected:
    void SetUp() override {
        enk::close_all_units();
        enk::reset_control_data();
        enk::release_ensemble_state();
        enk::reset_engine_run();
        folder_ = std::make_unique<TempWorkFolder>("enk_iter");
        enk::ProgramContext& c = enk::ctx();
        c.message.clear();
        c.case_name = "model";
        c.run_record_file_name = "model.rec";
        c.objective_function_file_name = "model.phi.summary.csv";
        c.start_hours = 0.0;
        ASSERT_EQ(enk::open_file(enk::RUN_RECORD_UNIT, "w", c.run_record_file_name, 6), 0);
        ASSERT_EQ(enk::open_file(enk::SUMMARY_UNIT, "w", c.objective_function_file_name, 6), 0);
    }

    void TearDown() override {
        enk::close_all_units();
        enk::release_ensemble_state();
        enk::reset_control_data();
        enk::reset_engine_run();
        folder_.reset();
    }

    // The problem with `nreal` realizations named r1.. and o1..; every
    // array allocated as the engine allocates it. Settings that a test
    // wants different are changed before this call.
    void make_problem(int nreal, bool with_prior = false) {
        enk::ControlData& cd = enk::control_data();
        enk::ControlDimensions& d = cd.dims;
        d.parameter_count = 4;
        d.all_parameter_count = 4;
        d.adjustable_count = 2;
        d.observation_count = 3;
        d.row_count = with_prior ? 4 : 3;
        d.prior_count = with_prior ? 1 : 0;
        d.NOBSGP = 3;
        d.parameter_group_count = 1;
        enk::ParameterRecord& p = cd.parameters;
        p.name = {"", "p1", "p2", "p3", "p4"};
        p.transform = {0, enk::TRANSFORM_NONE, enk::TRANSFORM_LOG, enk::TRANSFORM_FIXED, -1};
        p.lower_bound = {0, -10.0, 1.0e-3, 0.0, -100.0};
        p.upper_bound = {0, 10.0, 1.0e3, 100.0, 100.0};
        p.initial_value = {0, 2.0, 10.0, 7.5, 4.0};
        p.value = p.initial_value;
        cd.observation_groups.OBGNME = {"", "obsgp1", "obsgp2", "regul"};
        enk::ObservationRecord& o = cd.observations;
        o.name = {"", "o1", "o2", "o3"};
        o.value = {0, 1.0, 2.0, 0.0};
        o.weight_squared = {0, 1.0, 4.0, 9.0};
        o.group = {0, 1, 2, 3};
        if (with_prior) {
            o.name.push_back("pi1");
            o.value.push_back(0.5);
            o.weight_squared.push_back(1.0);
            o.group.push_back(3);
        }
        o.simulated.assign(static_cast<std::size_t>(d.row_count) + 1, 0.0);
        cd.enk.NREAL = nreal;
        if (cd.settings.NOPTMAX < 1) cd.settings.NOPTMAX = 5;
        enk::set_ensemble_dimensions(cd);
        ASSERT_EQ(enk::allocate_realization_arrays(cd), 0);
        ASSERT_EQ(enk::allocate_observation_arrays(), 0);
        ASSERT_EQ(enk::allocate_work_arrays(cd), 0);
        enk::EnsembleState& es = enk::ensemble_state();
        for (int k = 1; k <= nreal; ++k) {
            es.realization_names[k] = "r" + std::to_string(k);
            es.observation_realization_names[k] = "o" + std::to_string(k);
        }
        enk::engine_run().is_regularisation_group = {0, 0, 0, -1};
        enk::iteration_state().ITER = 1;
    }

    // Everything written to the run record so far.
    static std::string record() {
        std::fflush(enk::unit_stream(enk::RUN_RECORD_UNIT));
        return read_file("model.rec");
    }
    static std::string summary() {
        std::fflush(enk::unit_stream(enk::SUMMARY_UNIT));
        return read_file("model.phi.summary.csv");
    }

private:
    std::unique_ptr<TempWorkFolder> folder_;
};

// Runs f with standard output captured; returns what it wrote.
template <typename F>
std::string screen_of(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace enk_test
