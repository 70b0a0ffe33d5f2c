// The ensemble inversion engine: the `enk` program's main routine, its
// command line, the start-up checks of the control data, the run record
// header, and the one clean-up through which every run ends. The ensemble
// state is in ensemble.h, the later phases and the loop in iteration.h, the
// lambda test and final upgrades in lambda_test.h, the upgrade's numerics in
// upgrade.h.
//
// Start-up runs in a fixed order (enk_main):
//   floating-point modes, command line, banner, host-and-port switch, run
//   management started, restart switches, control file named and read, then
//   the phases:
//     1 start-up checks of the control data          (startup_checks)
//     2 first allocations                             (first_allocations)
//     3 output file names, run record and summary     (open_run_record)
//     4 run-management side of the start-up           (start_run_management_side)
//     5-6 ensemble arrays, ensembles read or generated (initialise_ensembles)
//     7 parameter error file, covariance factors      (prepare_iteration_loop)
//     8 the iteration loop                            (run_iteration_loop)
//   (phases 5 to 8 are declared in iteration.h)
//   and finally finish_run (error exit, report, release and close).
//
// Every phase returns 0 to go on, or a non-zero PhaseEnd code saying how the
// run ends; the message of an error end is in ctx().message.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "runmgr/runmgr.h"

namespace enk {

// Units of the engine's own long-lived files (the run record's unit is the
// one the foundation's message formatter knows).
constexpr int RUN_RECORD_UNIT = 90;
constexpr int SUMMARY_UNIT = 92;
constexpr int PARAMETER_ERROR_UNIT = 93;
constexpr int LAMBDA_TEST_UNIT = 94;

constexpr const char* ENK_VERSION = "18.7";

// How a run ends. Values above 0 leave the start-up at once.
enum PhaseEnd {
    PHASE_OK = 0,
    END_ERROR = 1,        // error exit: the message is shown, then the clean-up
    END_RELEASE = 2,      // a refusal that printed its own lines: release only
    END_ORDERLY = 3,      // termination criterion or user stop: report, release
};

// Engine values for the whole run that other layers do not read.
struct EngineRun {
    // Set once the first iteration's statistics are complete; the clean-up
    // then lists the output files.
    bool report_written = false;
    double regularisation_weight_factor = 1.0;
    // Which ensemble file lacked entities named by the control file: 1
    // initial parameter, 2 observation, 3 supplementary, 4 secondary
    // ensemble; 0 for any other failure. The caller that sets it also fills
    // missing_names with the trimmed names the file lacks, in control-file
    // order.
    int missing_list_kind = 0;
    std::vector<std::string> missing_names;
    // [1..NOBSGP]: -1 for a regularisation group (regularisation mode only),
    // else 0.
    std::vector<int> is_regularisation_group;
    // Set once start_run_management has returned.
    bool run_management_started = false;
    // The two parallel run queue files (open from phase 4 to the clean-up).
    QueueFile parameter_queue;
    QueueFile observation_queue;
};

// The one process-wide engine record.
EngineRun& engine_run();
// Back to the process-start values (tests).
void reset_engine_run();

// ---- Command line ----------------------------------------------------------

// The first 10 arguments after the program name, each cut at 256
// characters (the part of the command line the program looks at).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The host-and-port switch: the first argument "/h" (followed by the
// argument holding ":port") or "/h:port"; only when no argument is either,
// the same with "/H". "/kvstart" arguments are dropped. Switches are whole
// arguments: a path holding "/h" is never taken for one.
struct HostPortSwitch {
    enum Kind { FOUND, USAGE, WORKER, PORT_UNREADABLE, PORT_NOT_POSITIVE } kind = USAGE;
    std::string port_text;               // the 15 characters after the colon, trimmed
    int port = 0;
    std::vector<std::string> remaining;  // every other argument, in order
};
HostPortSwitch find_host_port_switch(const std::vector<std::string>& args);

// The restart switches and the control file's name from the arguments left
// after the host-and-port switch. The name keeps its case; ".orv" is added
// when its last four characters are not ".orv" in any case.
struct ControlFileArgument {
    enum Kind { FOUND, USAGE, RESTART } kind = USAGE;
    std::string name;
};
ControlFileArgument find_control_file_argument(const std::vector<std::string>& remaining);

// ---- Start-up --------------------------------------------------------------

// Denormal results flushed to zero, denormal inputs read as zero.
void set_floating_point_modes();

// Screen output of the program (standard output).
void screen_line(const std::string& text);
void write_usage_text();

// Phase 1: checks of the control data and the values the engine changes.
int startup_checks(ControlData& cd, EngineRun& run);
// Phase 2: the data model's parameter values kept as initial values, and the
// data-model arrays the engine never reads released.
int first_allocations(ControlData& cd, EngineRun& run);
// Phase 3: output file names, stale stop file, run record and summary with
// their headers, the control-variable listing.
int open_run_record(const ControlData& cd, EngineRun& run);
// Phase 4: hand-shake dimensions, elapsed-time origin, run management record,
// run queue files, start time.
int start_run_management_side(const ControlData& cd, EngineRun& run);

// Output file names derived from ctx().control_file_argument.
void set_output_file_names();
// The control-variable listing of the run record, one text per line.
std::vector<std::string> control_variable_listing(const ControlData& cd);
// Writes one line to the run record; a failed write puts message 10 into
// ctx().message and gives 1.
int write_run_record_line(const std::string& text);
// Brings what the run record and the objective-function summary hold to
// the disk (each when it is open); a failure puts message 10 naming the
// file into ctx().message and gives 1.
int sync_run_record_and_summary();

// ---- End -------------------------------------------------------------------

// The end of every run that passed the command-line checks: error exit
// (message and missing lists), list of output files, release and close.
// Returns the process's exit status: 0 for END_ORDERLY, 1 otherwise, and 1
// as well when the loop ended through realization attrition (termination
// reason 1) or a write or close of the clean-up fails.
int finish_run(PhaseEnd how);

// The lines of the error exit for a message (wrapped at 78 columns).
void write_error_message(const std::string& message);
// The lines of the list of output files.
std::vector<std::string> output_file_list(const std::string& case_name);

// The program: returns the process's exit status.
int enk_main(int argc, char** argv);

}  // namespace enk
