// What a model run's outputs say about the run, for the manager and the
// agent alike. An agent that cannot carry out a run fills every output with
// one sentinel; the manager takes the check value of the outputs (the
// smaller of the first and the last; a value that is not finite anywhere
// counts as a failed run) and reads the sentinel's band from it.
#pragma once

#include <vector>

namespace enk {

enum class RunResult {
    success,              // check value at or above -1.0E296
    model_failed,         // below -1.0E300: the model run failed
    unknown_command,      // -1.0E300 .. -1.0E299: command index outside NUMCOM
    no_rereferencing,     // -1.0E299 .. -1.0E298: the agent does not re-reference
    instruction_failure,  // -1.0E298 .. -1.0E297: outputs could not be read
    input_not_written,    // -1.0E297 .. -1.0E296: model input files not written
};

// The lower edge of each band: a check value below it (and at or above the
// edge before) falls in the band.
constexpr double FAILED_RUN_THRESHOLD = -1.0e300;
constexpr double UNKNOWN_COMMAND_THRESHOLD = -1.0e299;
constexpr double NO_REREFERENCING_THRESHOLD = -1.0e298;
constexpr double INSTRUCTION_FAILURE_THRESHOLD = -1.0e297;
constexpr double INPUT_NOT_WRITTEN_THRESHOLD = -1.0e296;

// The sentinels, one inside each band.
constexpr double FAILED_RUN_VALUE = -1.1e300;
constexpr double UNKNOWN_COMMAND_VALUE = -5.0e299;
constexpr double NO_REREFERENCING_VALUE = -5.0e298;
constexpr double INSTRUCTION_FAILURE_VALUE = -5.0e297;
constexpr double INPUT_NOT_WRITTEN_VALUE = -5.0e296;
// Stored by the manager: a run abandoned for taking too long (in the failed
// band), and secondary values that could not be derived.
constexpr double ABANDONED_RUN_VALUE = -1.22e300;
constexpr double MISSING_DERIVED_VALUE = -1.111e300;

// The check value of outputs[1..n]: the smaller of the first and the last,
// FAILED_RUN_VALUE when any of them is not finite, 0 when n < 1.
double run_check_value(const std::vector<double>& outputs, int n);

// The band of a check value.
RunResult classify_run_result(double check_value);

// True when outputs[1..n] mark a failed model run (the failed band).
bool run_outputs_failed(const std::vector<double>& outputs, int n);

}  // namespace enk
