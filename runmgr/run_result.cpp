// The bands of a run's check value. See run_result.h.
#include "runmgr/run_result.h"

#include <algorithm>
#include <cmath>

namespace enk {

double run_check_value(const std::vector<double>& outputs, int n) {
    // With no outputs the check value is 0.0, which classify_run_result reads as success.
    if (n < 1) return 0.0;
    for (int i = 1; i <= n; ++i) {
        // Any NaN or infinity anywhere in 1..n gives the failed sentinel; outputs needs size at
        // least n + 1.
        if (!std::isfinite(outputs[i])) return FAILED_RUN_VALUE;
    }
    return std::min(outputs[1], outputs[n]);
}

RunResult classify_run_result(double check_value) {
    // Edges are tested from lowest upward, so the first one passed wins: -5.0e298 is not below
    // -1e300 or -1e299 but is below -1e298, giving no_rereferencing.
    if (check_value < FAILED_RUN_THRESHOLD) return RunResult::model_failed;
    if (check_value < UNKNOWN_COMMAND_THRESHOLD) return RunResult::unknown_command;
    if (check_value < NO_REREFERENCING_THRESHOLD) return RunResult::no_rereferencing;
    if (check_value < INSTRUCTION_FAILURE_THRESHOLD) return RunResult::instruction_failure;
    if (check_value < INPUT_NOT_WRITTEN_THRESHOLD) return RunResult::input_not_written;
    return RunResult::success;
}

bool run_outputs_failed(const std::vector<double>& outputs, int n) {
    return classify_run_result(run_check_value(outputs, n)) == RunResult::model_failed;
}

}  // namespace enk
