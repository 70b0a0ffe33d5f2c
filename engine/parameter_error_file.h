// The parameter error file CASE.per: one record of the parameter values of
// every model run that failed, so that the user can find the parameter sets
// the model cannot handle. The engine deletes and opens the file on
// PARAMETER_ERROR_UNIT at start-up and closes it in the clean-up; this
// module only appends records.
#pragma once

#include <string>
#include <vector>

namespace enk {

// Purpose codes of a failed run (the record's purpose line and detail line).
constexpr int PURPOSE_INITIAL_RUN = 0;
constexpr int PURPOSE_DERIVATIVES = 1;           // detail: incremented parameter
constexpr int PURPOSE_UPGRADE_ATTEMPT = 2;       // lambda, fraction; detail != 0: Broyden
constexpr int PURPOSE_RUN_RESULTS_FILE = 3;      // detail: run index of the parameter value file
constexpr int PURPOSE_OBJECTIVE_FUNCTION = 4;
constexpr int PURPOSE_ENSEMBLE_RUN = 6;          // detail: run number in its package
constexpr int PURPOSE_SECONDARY_RUN = 7;         // detail: run number in its package
constexpr int PURPOSE_LAMBDA_TEST = 8;           // detail: run number in its package
constexpr int PURPOSE_ZOMRUN_TEST = 9;           // detail: run number in its package
constexpr int PURPOSE_UPGRADE_TOO_SLOW = 21;
constexpr int PURPOSE_RUN_RESULTS_TOO_SLOW = 31;
constexpr int PURPOSE_RANDOM_JACOBIAN = 99999999; // detail: random parameter set
constexpr int PURPOSE_OBSERVATION_REREFERENCE = -100;  // detail: model command index

// Appends one record to the file open on PARAMETER_ERROR_UNIT (engine.h),
// whose name is ctx().error_file_name:
//   - from the second record of the run on, three empty lines first;
//   - " Date and time           : 05 Mar 2024  13:45:07.12" from the clock
//     seam's local time, the time of day rounded to hundredths (a carry
//     reaches the minutes, hours and the date);
//   - " Purpose of failed run   : " and the purpose text of `purpose`;
//   - the purpose's detail line, when it has one (names[detail] for code 1
//     when 1 <= detail <= parameter_count; lambda and fraction for code 2;
//     the parameter value file CASE.par.<detail> for code 3; `detail` for
//     codes 6 to 9, 99999999 and -100);
//   - " Parameter values follow :", an empty line, "  <precision> <point>";
//   - one line per parameter 1..parameter_count: the parameter value file's
//     line layout, scale and offset always as stored;
//   - the file flushed.
// names, values, scales, offsets are indexed from 1. A purpose code outside
// the table writes an empty purpose text and no detail line.
// Returns 0, or 1 at the first write (or flush) that fails, with "Error
// writing to file <name>." in `message`; what was written stays and
// ctx().message is left as it was (unless `message` is ctx().message).
int record_failed_run(int parameter_count, const std::vector<std::string>& names, const std::vector<double>& values,
                      std::string& message, const std::string& precision_word, const std::string& decimal_point_word,
                      const std::vector<double>& scales, const std::vector<double>& offsets, int purpose,
                      double lambda, double fraction, int detail);

// Records written so far in this run.
int failed_run_record_count();
// Back to no record written (start of a run, tests).
void reset_failed_run_records();

// The parameter value file's line layout (runmgr's param_value_line) with
// the scale and offset written as stored: that file shows a scale below
// -1.0E35 as 1.0 with offset 0.0, the files that use this line show what the
// control data hold.
std::string stored_parameter_line(const std::string& name, double value, double scale, double offset);

// The purpose text of a code ("" for a code outside the table).
std::string failed_run_purpose_text(int purpose);

}  // namespace enk
