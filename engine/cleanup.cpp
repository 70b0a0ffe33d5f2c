// The one end of every run: the error exit (the message on the screen and,
// for an ensemble file that lacks entities, the names it lacks), the list of
// output files, the release of the data, the end of run management and the
// closing of the long-lived files.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/lambda_test.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/messages.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

bool file_exists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(name, ec);
}

void write_missing_list(const EngineRun& run) {
    if (run.missing_list_kind == 0) return;
    if (ctx().message.find("not featured") == std::string::npos) return;
    screen_line("");
    if (run.missing_list_kind == 2) {
        screen_line(" Missing observations are as follows: ");
    } else {
        screen_line(" Missing parameters are as follows: ");
    }
    for (const std::string& name : run.missing_names) screen_line(" " + trim_right(name));
}

// Shows the message unless this end of the run has shown it already
// (`shown`: the messages shown so far).
void show_error_once(const std::string& message, std::vector<std::string>& shown) {
    for (const std::string& text : shown) {
        if (text == message) return;
    }
    shown.push_back(message);
    write_error_message(message);
}

// The file's data go to the disk before it is closed. A flush or close that
// fails loses data the user was promised: its message is shown and the run
// counts as failed.
void close_and_check(int unit, const std::string& name, bool& failed, std::vector<std::string>& shown) {
    if (unit_stream(unit) == nullptr) return;
    const bool on_disk = flush_to_disk(unit_stream(unit)) == 0;
    if (close_unit(unit) != 0 || !on_disk) {
        report_error(10, 1, name);
        show_error_once(ctx().message, shown);
        failed = true;
    }
}

}  // namespace

void write_error_message(const std::string& message) {
    write_wrapped_message(stdout, " " + trim_right(message));
}

std::vector<std::string> output_file_list(const std::string& case_name) {
    static const char* const entries[][2] = {
        {"Run record file", ".rec"},
        {"Run management record file", ".rmr"},
        {"Run management efficiency file", ".rme"},
        {"Parameter error file (if any)", ".per"},
        {"Obj. fns. for itn. N", ".N.phi.csv"},
        {"Obj. fns. \"actual\" for itn. N", ".N.phi.actual.csv"},
        {"Realizations for itn. N", ".N.par.jcb"},
        {"Model outputs for itn. N", ".N.obs.jcb"},
        {"Objective function history", ".phi.summary.csv"},
    };
    std::vector<std::string> lines{"", " ENK_KV output files --->", ""};
    for (const auto& entry : entries) {
        std::string line = "   " + std::string(entry[0]);
        fmt_t(line, 35);
        lines.push_back(line + ": " + case_name + entry[1]);
    }
    lines.push_back("");
    lines.push_back("   See TABVIEW and other ORVA utilities for processing of JCB files.");
    return lines;
}

int finish_run(PhaseEnd how) {
    EngineRun& run = engine_run();
    ProgramContext& c = ctx();
    bool failed = how != END_ORDERLY;
    // Realization attrition ends the loop in order, but with no ensemble
    // left to use: a script or a scheduler must see a failed run.
    if (how == END_ORDERLY && iteration_state().termination_reason == 1) failed = true;

    std::vector<std::string> shown;
    if (how == END_ERROR) {
        show_error_once(c.message, shown);
        write_missing_list(run);
    }

    if (how != END_RELEASE && run.report_written) {
        bool record_ok = unit_stream(RUN_RECORD_UNIT) != nullptr;
        for (const std::string& line : output_file_list(c.case_name)) {
            screen_line(line);
            if (record_ok && write_run_record_line(line) != 0) {
                show_error_once(c.message, shown);
                record_ok = false;
                failed = true;
            }
        }
    }
    // The record and the summary reach the disk before run management is
    // ended (which waits on agents). A failure is reported here: Linux
    // reports a write-back error once per open file, so the synchronisation
    // at the close would find nothing wrong.
    if (sync_run_record_and_summary() != 0) {
        show_error_once(c.message, shown);
        failed = true;
    }

    // Release.
    close_lambda_test_file();
    release_upgrade_system(upgrade_system());
    release_ensemble_state();
    run.missing_names.clear();
    std::vector<int>().swap(run.is_regularisation_group);
    deallocate_control_data();
    if (run.run_management_started) end_run_management();

    close_and_check(RUN_RECORD_UNIT, c.run_record_file_name, failed, shown);
    if (run_management_record_open() && close_run_management_record() != 0) {
        write_error_message(c.message);
        failed = true;
    } else if (run_management().record_write_failed) {
        report_error(10, 1, c.run_management_record_file_name);
        write_error_message(c.message);
        failed = true;
    }
    close_queue_file(run.parameter_queue);
    close_queue_file(run.observation_queue);
    close_and_check(SUMMARY_UNIT, c.objective_function_file_name, failed, shown);
    close_and_check(PARAMETER_ERROR_UNIT, c.error_file_name, failed, shown);

    if (!c.lambda_test_file_name.empty() && file_exists(c.lambda_test_file_name)) {
        if (unit_stream(LAMBDA_TEST_UNIT) != nullptr) close_unit(LAMBDA_TEST_UNIT);
        delete_file(c.lambda_test_file_name);
    }

    std::fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace enk
