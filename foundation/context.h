// Process-wide values that every layer shares: the one error message, the
// line buffer, the control file's name and the manager/worker flags.
//
// The engine owns this record and adds its own fields at the end; nothing
// below the engine reads those. Texts are std::string holding the value
// without trailing blanks; the fixed widths of the program's texts are
// applied where they show (the message is cut at 1500 characters, a line at
// 2000, a file name at 200 where it is shown in a message).
#pragma once

#include <string>

namespace enk {

constexpr int MESSAGE_LENGTH = 1500;
constexpr int LINE_LENGTH = 2000;
constexpr int FILE_NAME_LENGTH = 200;

struct ProgramContext {
    // The shared error message. Routines that fail replace it whole (through
    // set_message) and return status 1; the caller decides what to do.
    std::string message;
    // The shared line text (control-file lines, the command line).
    std::string line_buffer;
    // The control file's name as the reader was given it (first 200 chars).
    std::string control_file_name;
    bool is_manager = false;
    bool is_worker = false;

    // ---- engine-owned fields follow (added by the engine) ----
    // The control file's name from the command line, ending ".orv" (case kept).
    std::string control_file_argument;
    // The control file's name less its ".orv": CASE of every output file.
    std::string case_name;
    std::string run_record_file_name;             // CASE.rec
    std::string objective_function_file_name;     // CASE.phi.summary.csv
    std::string run_management_record_file_name;  // CASE.rmr
    std::string error_file_name;                  // CASE.per
    std::string stop_file_name;                   // orva.stp
    std::string lambda_test_file_name;            // t###.##1, taken literally
    std::string parameter_queue_file_name = "orva####.dap";
    std::string observation_queue_file_name = "orva####.dao";
    int queue_record_values = 1000;   // float64 values per run queue record
    std::string version_text;         // "18.7"
    std::string precision_word;       // "single" or "double"
    std::string decimal_point_word;   // "point" or "nopoint"
    double start_hours = 0.0;         // wall-clock hours at the start of the run
};

// The one process-wide context.
ProgramContext& ctx();

// Replaces the shared message whole: cut at 1500 characters, trailing
// blanks removed.
void set_message(const std::string& text);

}  // namespace enk
