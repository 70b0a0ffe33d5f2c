// The agent's end of the agent protocol: the routines with which an agent
// process takes the hand-shake dimensions, receives commands, parameter
// values and files from its manager (node 0) and returns run results.
//
// An agent first starts run management with a host (start_run_management
// with "host:port" and one slot: the transport runs the speed test, connects
// and answers the manager's hand-shake), then calls
// agent_exchange_run_dimensions once, then agent_receive_command in a loop,
// answering every run with agent_send_run_results, until the terminate
// command; end_run_management closes the connection.
//
// Conventions as in runmgr.h: vectors of values are indexed from 1 (index 0
// unused); status 0 success, 1 failure with the text in ctx().message;
// failures the agent cannot survive (a manager that has gone, a version
// mismatch) end the process through tcp_fatal_named.
//
// Files pushed by the manager or requested from the agent are kept inside
// the agent's working folder: only the base name of a received name is used
// (what follows its last '/', '\' or ':'), and a name that leaves nothing
// usable ("", "." or "..") counts as a file that cannot be opened. A file
// travels as at most AGENT_MAX_FILE_RECORDS records of 2000 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace enk {

// Command codes as an agent reads them.
constexpr std::int32_t FILE_PUSH_BASE = -99999998;      // code = k + this, k files
constexpr std::int32_t FILE_REQUEST_BASE = -99999999;   // code = this - k, k files
constexpr std::int32_t FILE_TRANSFER_STATUS = -99999999;
// Most files one push can carry (codes -99999981 down to -99999999).
constexpr int AGENT_MAX_PUSHED_FILES = 17;
// Most files one request may name: the names beyond are read and answered
// like files that cannot be opened.
constexpr int AGENT_MAX_REQUESTED_FILES = 17;
// Largest file that travels either way: 50,000 records of 2000 bytes
// (100,000,000 bytes).
constexpr std::int32_t AGENT_MAX_FILE_RECORDS = 50000;
// Largest eigenvector matrix (values) an agent accepts with command 2.
constexpr std::int64_t AGENT_MAX_SVD_VALUES = 50000000;

// The super-parameter data an agent keeps between runs. The agent program
// fills the fields marked "own" from its own inputs before the first run;
// command 2 replaces the received ones.
struct SvdAssistData {
    // own: the parameter names (12 characters), [1..run_parameter_count].
    std::vector<std::string> parameter_names;
    // own: the base parameter rows, [1..b]: name, integer, five values.
    std::vector<std::string> base_names;
    std::vector<int> base_integers;
    std::vector<std::array<double, 5>> base_values;
    // own: whether scale factors travel with command 2.
    int scale_factors_in_use = 0;
    // own: the model input file pairs, [1..pair count].
    std::vector<std::string> template_files;
    std::vector<std::string> model_input_files;
    // own: the prior-information calculator's template is in use.
    int prior_calculator_in_use = 0;

    // received: the number of super parameters m.
    int super_count = 0;
    // received: the base parameter set, [1..run_parameter_count].
    std::vector<double> base_set;
    // received: the eigenvector matrix, run_parameter_count x m, column by
    // column, flat from index 0.
    std::vector<double> eigenvectors;
    // received: the scale factors, [1..b].
    std::vector<double> scale_factors;
};

// The agent's one instance.
SvdAssistData& agent_svd_data();

// Receives the protocol version (8 one-byte items) and the five int32 of the
// hand-shake block from node 0, keeps the dimensions in run_management()
// (run_parameter_count, run_output_count, run_time_limit, svd_assist_flag,
// reserved) and returns them. A version whose first character is not a
// digit ends the agent with "ORVA_KV manager appears to have shut down.";
// one that differs from "18.7" with "ORVA_KV versions differ.  Expected 18.7
// but got <received>".
void agent_exchange_run_dimensions(int& run_parameter_count, int& run_output_count,
                                   int& run_time_limit, int& svd_assist_flag, int& reserved);

// Receives one command from node 0 and acts on it.
//   run (code above 0): values[1..run_parameter_count] and block[0..3]
//     received (values is sized to hold them); status 0; result -1. Code 2
//     also receives the super-parameter data and writes "solmark.tpl"
//     (status 1 when that fails).
//   file request (code below -99999999): the files are sent; status
//     -99999999; result -1.
//   file push (-99999999 to -99999981): the files are received; status
//     -99999999, result -1; a failure gives status 1, result 1 and the
//     message "Error recording distributed file NAME on local disk." or
//     "Error receiving file size from master.".
//   any other code (terminate): result 0.
// After a result of 1 the connection is out of step: the agent must end.
int agent_receive_command(std::vector<double>& values, int& status, int block[4]);

// The file push reception for k files (the names come first); status 0 or 1.
void agent_receive_pushed_files(int& status, int k);
// The file request answer for k files (the names come first).
void agent_send_requested_files(int k);

// The run result: values[1..run_parameter_count], then
// outputs[1..run_output_count], as float64 to node 0.
void agent_send_run_results(const std::vector<double>& values, const std::vector<double>& outputs);

// Counted transfers with node `node` while the transport is active; nothing
// when n <= 0. Arrays are read from / written to array[0..n-1].
void send_double_array(int node, const double* array, int n);
void send_int_array(int node, const std::int32_t* array, int n);
void receive_double_array(int node, double* array, int n);
void receive_int_array(int node, std::int32_t* array, int n);

// Writes "solmark.tpl" from agent_svd_data(). Status 1 with "Cannot write to
// SOLMARK template file solmark.tpl to update this file." when it cannot be
// written.
int write_super_param_template(int scale_flag);

// The name under which a received file name is used on the agent: its base
// name (see above), or "" when none is usable.
std::string agent_local_file_name(const std::string& received);

}  // namespace enk
