// One model run of the test agent: the parameter values written to the model
// input file, the model command run through the shell with a time limit, the
// outputs read back from the model output file. See README.md for the
// contract.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace enk {

// What the agent takes from its control file. Tables indexed from 1.
struct AgentModel {
    std::vector<std::string> commands;   // model command lines [1..NUMCOM]
    std::string input_file;              // the first model input file
    std::string output_file;             // the first model output file
    int parameter_count = 0;             // lines of the input file
    std::vector<std::string> names;      // [1..parameter_count]
    std::vector<double> scales;
    std::vector<double> offsets;
    std::string precision_word;          // "single" or "double"
    std::string decimal_point_word;      // "point" or "nopoint"
    int output_count = 0;                // observations, in file order
};

// The process group of the model that is running (0 when none), for a
// signal handler that must take the model down with the agent.
extern volatile std::sig_atomic_t agent_model_group;

// Fills the model description from control_data(). Status 1 with a message
// when the control file names no model command, input or output file.
int agent_model_from_control_data(AgentModel& model);

// Writes values[1..parameter_count] in the layout of the parameter value
// file: "  <precision> <point>", then one line per parameter (name, value,
// scale, offset). Status 1 when the file cannot be written.
int write_parameter_values_file(const std::string& file, const AgentModel& model,
                                const std::vector<double>& values);

// Grace the model's process group has to end on SIGTERM, once the manager's
// connection is found lost, before what is left of it is killed.
constexpr int MODEL_END_GRACE_MS = 5000;

// Runs the command through /bin/sh -c in the current folder, in a process
// group of its own. A time limit above 0 (seconds) kills the whole group
// when it passes. While it runs, the connection to the manager (transport
// node 0, when the transport is started) is looked at every 200 ms: when
// it is closed or has failed, the whole group is sent SIGTERM and, when any
// of it is left after MODEL_END_GRACE_MS, SIGKILL ("the connection to the
// manager was lost; the model command was ended"). Status 0 when the
// command exited with status 0; 1 when it exited otherwise, was killed or
// ended, or could not be started (why: `reason`).
int run_model_command(const std::string& command, int time_limit_seconds, std::string& reason);

// Reads the first n numbers of the file (separated by blanks, TABs, commas
// or line ends) into outputs[1..n]. Status 1 (why: `reason`) when the file
// is missing, holds fewer than n numbers, or a word among the first n is
// not a finite number.
int read_model_outputs(const std::string& file, int n, std::vector<double>& outputs,
                       std::string& reason);

// One run: writes the input file, removes the old output file, runs model
// command block[0] within the time limit and reads the outputs into
// outputs[1..output_count]. A run that fails fills them with the sentinel
// of its band (runmgr/run_result.h): FAILED_RUN_VALUE; the command index
// outside the commands: UNKNOWN_COMMAND_VALUE; an input file that cannot be
// written: INPUT_NOT_WRITTEN_VALUE. Outputs the model wrote that the manager
// would read as a sentinel (their check value outside the success band)
// count as a failed run. Returns "" for a good run, else the reason.
std::string carry_out_model_run(const AgentModel& model, const std::vector<double>& values,
                                const int block[4], int time_limit_seconds,
                                std::vector<double>& outputs);

}  // namespace enk
