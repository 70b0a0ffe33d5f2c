// Run management, manager side: the agent table, the protocol messages the
// manager sends and receives, agent registration, polling and run timing,
// the stop file, the parallel run queue files, the run management record
// (CASE.rmr), the efficiency table (CASE.rme) and the parameter value file.
//
// Conventions of this module:
//  - One thread calls everything; the process-wide state is run_management().
//  - Every per-node array (AgentTable) and every per-run array (RunPackage)
//    is a std::vector indexed from 1 (index 0 unused). Vectors of values
//    handed to these routines (a run's parameter vector, its outputs) are
//    indexed from 1 as well: values[1..n], size at least n + 1.
//  - Routines that can fail return an int status (0 success, 1 failure) and
//    leave their text in ctx().message. Failures the manager cannot survive
//    (the transport's, "Cannot allocate buffer memory", "Cannot store
//    returned OBJ") end the process through tcp_fatal_named.
//  - Every time stamp is a wall-clock number of seconds since 1970-01-01 UTC
//    (get_wall_clock_seconds); whole seconds are 64-bit. All clocks and
//    pauses go through foundation/clock.h, so tests can drive time.
//  - Screen output goes to run_management().screen (standard output unless a
//    test redirects it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runmgr/run_result.h"

namespace enk {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Slots the engine hands to the transport: nodes 1 to 2046 for agents.
constexpr int RUN_MANAGER_MAX_SLOTS = 2048;
// Protocol version sent in every hand-shake (8 characters on the wire).
constexpr const char* PROTOCOL_VERSION = "18.7    ";

// Parallel run queue files.
constexpr const char* PARAMETER_QUEUE_FILE_NAME = "orva####.dap";
constexpr const char* OBSERVATION_QUEUE_FILE_NAME = "orva####.dao";
constexpr int QUEUE_RECORD_VALUES = 1000;          // float64 values per record
constexpr int QUEUE_RECORD_BYTES = 8 * QUEUE_RECORD_VALUES;
constexpr double QUEUE_FILL_VALUE = 1.0e35;        // tail of a run's last record

// Fixed text widths.
constexpr int IDENTIFICATION_LENGTH = 256;
constexpr int WORKING_FOLDER_LENGTH = 156;
constexpr int FILE_RECORD_BYTES = 2000;            // pieces of a pushed file

// The stop file in the working folder.
constexpr const char* STOP_FILE_NAME = "orva.stp";

// File units (foundation/files.h) of the files this module opens. Other
// modules must not use them.
constexpr int RUN_MANAGEMENT_RECORD_UNIT = 81;     // CASE.rmr, open all run
constexpr int EFFICIENCY_TABLE_UNIT = 82;          // CASE.rme, per rewrite
constexpr int PARAMETER_VALUE_FILE_UNIT = 83;      // CASE.par.P_R, per file
constexpr int STOP_FILE_UNIT = 84;                 // orva.stp, per read

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One entry per node 1 .. max_slots (vectors of size max_slots + 1, index 0
// unused). Allocated and preset by start_run_management, kept for the whole
// run (a node keeps its counts across lost connections and reconnections),
// released by end_run_management.
struct AgentTable {
    // 1 a run's results are posted for, -1 idle, 0 lost or never connected.
    std::vector<int> receive_state;
    // Seconds of the node's last completed run (the hand-shake's 0 at
    // registration; a benchmark estimate may replace it).
    std::vector<double> last_run_time;
    // Wall-clock seconds at which the node's current run was sent.
    std::vector<double> run_start_time;
    // Runs whose results arrived, whatever their outcome.
    std::vector<int> completed_runs;
    // The agent identification from the hand-shake (256 characters,
    // blank-padded); blanked when the node is found lost.
    std::vector<std::string> identification;
    // identification as last registered; blank until then and after a loss.
    std::vector<std::string> registered_identification;
    // First 156 characters of identification at registration (kept when the
    // node is lost; shown in the efficiency table).
    std::vector<std::string> working_folder;
    // 1: the node's next run carries the SVD-assist data.
    std::vector<int> svd_data_due;
    // 1 while the node's current run has been given up as overdue.
    std::vector<int> overdue;
    // 0 free, else the assignment count at which the node may get runs again.
    std::vector<int> hold_off;
    std::vector<double> min_run_time;         // preset 1.1e31
    std::vector<double> max_run_time;         // preset -1.1e31
    std::vector<double> cumulative_run_time;
    std::vector<double> appeared_time;        // wall clock of the registration
    std::vector<double> lost_time;            // wall clock at which the loss was seen
    std::vector<int> successes;
    std::vector<int> failures;
    std::vector<int> abandons;
    // CPU seconds of the agent's speed test (10 / it is its speed index);
    // negated once it has served as a run time estimate.
    std::vector<float> benchmark_seconds;
    // The address the node's agent connected from, taken at registration
    // (tcp_peer_address; "" when it has none).
    std::vector<std::string> peer_address;
};

// The per-run integers that go with a package of model runs, indexed by run
// number 1 .. max_package_runs. The engine owns the record: it sizes and
// presets it once with preset_run_package and passes it to the run package
// manager for every package.
struct RunPackage {
    std::vector<int> command_index;   // model command index, preset 1
    std::vector<int> command_prefix;  // 1 "d_", -1 "r_", 0 none; preset 0
    std::vector<int> run_tag;         // >= 1: a run whose failure DERFORGIVE forgives; preset -1
    std::vector<int> parfile_number;  // parameter value file number when NOPTMAX is -3; preset 0
};

// Sizes the record for max_package_runs runs (index 0 unused) and presets
// every entry. Status 1 with "Cannot allocate memory required for parallel
// run management." when the memory cannot be had.
int preset_run_package(RunPackage& package, int max_package_runs);

// An open parallel run queue file: fixed records of 1000 little-endian
// float64 values (8000 bytes), record r at byte offset (r - 1) x 8000, read
// and written in place.
struct QueueFile {
    int fd = -1;
    std::string name;
};

// The process-wide run-management variables.
struct RunManagement {
    // True when max_slots > 0: every post, send and receive is made only then.
    bool transport_active = false;
    int max_slots = 0;

    // Hand-shake dimensions (exchange_run_dimensions).
    int run_parameter_count = 0;   // values per run (all_parameter_count)
    int run_output_count = 0;      // outputs per run (observation_count)
    int run_time_limit = 0;        // seconds, 0 none
    int svd_assist_flag = 0;       // always 0 in this program
    int reserved = 0;
    std::string protocol_version;  // "18.7" padded to 8
    std::string received_version;

    // Staging buffers of a finished run's results, [1..count].
    std::vector<double> returned_parameters;
    std::vector<double> returned_outputs;
    // The check value (run_check_value) of the run stored last.
    double result_check_value = 0.0;

    // Set by the run package manager on its first call.
    bool package_has_run = false;

    AgentTable agents;

    // Run timing: the ring of recent run durations [1..ring_size], with the
    // sum and the number of its non-zero entries kept as it changes.
    std::vector<double> run_time_ring;
    int ring_position = 0;
    int ring_size = 0;
    bool mean_run_time_known = false;
    double total_run_time = 0.0;
    int ring_nonzero_count = 0;

    // Node that last completed each run while distribution files exist
    // (kept by the run package manager); [1..max_slots] by node.
    std::vector<int> last_completed_run;
    // The last retrieval of distribution files: the node it came from
    // (0 none). A push leaves out what that node already holds.
    int retrieved_from_node = 0;
    // The control setting of the push's exclusion rule (0 in this program).
    int push_exclusion_setting = 0;

    // The program-wide values run management uses live in ctx(): the role
    // (is_manager, is_worker, set by start_run_management from the node
    // number the transport gives), case_name (CASE: CASE.rmr's title and the
    // CASE.par.* files), error_file_name (CASE.per, named in failure
    // messages) and start_hours (the hard time limit's start).

    // The last stop code of effect (1, 2 or negative); 0 at start. Read by
    // the engine after every run package.
    int stop_code = 0;

    // Set when a line of the run management record could not be written.
    bool record_write_failed = false;
    // Set when the efficiency table could not be written whole (noted in
    // the record the first time).
    bool efficiency_write_failed = false;

    // Where screen lines go.
    std::FILE* screen = stdout;
};

// The one process-wide instance.
RunManagement& run_management();

// ---------------------------------------------------------------------------
// Lifecycle and clock
// ---------------------------------------------------------------------------

// Starts the transport on `host_port` (":port" on the manager; trailing
// blanks are removed) with `max_slots` slots and sets the role. On the
// manager allocates and presets the AgentTable and resets the run-timing
// state. Every field of run_management() except `screen` starts afresh, so
// the engine fills ctx().case_name, error_file_name and start_hours.
// A max_slots below 1 stops the program with "Compiled without MPI".
// Transport start-up failures end the process (status 1).
// Manager: when the environment variable ENK_AGENT_ALLOW is set, only the
// addresses and CIDR ranges it lists may connect (tcp_set_agent_allow_list).
// Returns 0, or 1 with the message when the setting is malformed or lists
// nothing (the caller ends the run: serving every address instead would
// silently drop the user's protection).
int start_run_management(const std::string& host_port, int max_slots);

// Manager: keeps the dimensions, hands the hand-shake block (the protocol
// version and the five integers) to the transport and allocates the two
// staging buffers. The run time limit is clamped to the int32 range (the
// engine computes it with tcp_run_time_limit_seconds). A failed allocation
// ends the process with "Cannot allocate buffer memory".
void exchange_run_dimensions(int run_parameter_count, int run_output_count,
                             std::int64_t run_time_limit, int svd_assist_flag, int reserved);

// Manager: when a run package has run, registers pending agents, writes the
// record's closing lines (with " Connections refused because their address
// is not in ENK_AGENT_ALLOW: <count>." when the allow-list refused any),
// sends the terminate command to every node that is not lost and closes
// the transport. Always releases the module's arrays
// (the agent table, the staging buffers, the run package manager's
// node_run, run_state and staging vector).
// Agent: closes the connection. Reports nothing.
void end_run_management();

// Wall-clock seconds since 1970-01-01 00:00:00 UTC, milliseconds as the
// fraction.
double get_wall_clock_seconds();

// Screen output of run management, to run_management().screen: the text and
// a line end; the text alone. Neither flushes.
void run_screen_line(const std::string& text);
void run_screen_text(const std::string& text);

// ---------------------------------------------------------------------------
// Protocol messages (manager side)
// ---------------------------------------------------------------------------

// Posts the two result receives (tag 0: run_parameter_count float64, tag 1:
// run_output_count float64), marks the node busy, stamps run_start_time and
// sends the run command: int32 1, the parameter values values[1..n] (when
// n > 0) and the run block block[0..3] as four int32.
void send_model_run(int node, const std::vector<double>& values, const int block[4]);

// Sends the terminate command (int32 0).
void send_terminate(int node);

// Sends the first n characters of text as n one-byte items (nothing when
// n <= 0 or the transport is not active). n beyond text.size() writes
// " Array dimensioning error in LYNPUTSTRING." and stops the program.
void LYNPUTSTRING(int node, const std::string& text, int n);
// Agent side: receives n characters from node 0 into text (whose size is its
// declared length); " Array dimensioning error in LYNGETSTRING." likewise.
void LYNGETSTRING(std::string& text, int n);

// Sends the distribution files of DISTRIB_TYPE 2 to the node (file push
// command). failure_index := 0, or the number of the distribution line whose
// manager-side file cannot be read.
void push_files_to_agent(int& failure_index, int node);
// Fetches the distribution files from the node that last completed `run`.
// failure_index := 0; -1 no such node; j a bad record count for line j;
// j + 10000 line j's manager-side file cannot be written.
void retrieve_files_from_agent(int& failure_index, int run);

// ---------------------------------------------------------------------------
// Registration and polling
// ---------------------------------------------------------------------------

// Takes on pending connections (the transport advances their hand-shakes
// without waiting) and registers each node whose hand-shake completed in
// this call, and each node whose identification differs from its
// registered one: screen block, record line, registered_identification,
// working_folder, appeared_time, svd_data_due. lowest := 1; highest := the highest node in
// use (0 when none); new_nodes := the new nodes in ascending order (a plain
// list, element 0 first); new_count := their number.
// Every address the transport refused since the last call (through
// ENK_AGENT_ALLOW) gets one record line, once per address:
// "connection from <address> refused: address not in ENK_AGENT_ALLOW.".
void register_new_agents(int& lowest, int& highest, std::vector<int>& new_nodes, int& new_count);

// True when the agent now on new_node may take the place of old_node's as
// the same agent restarted: both carry the same identification (trailing
// blanks ignored) and connected from the same address. An agent from
// elsewhere that claims another's identification is a new agent.
bool agent_replaces_node(int new_node, int old_node);

// One look at one node without waiting: -1 the node's connection is lost
// (lost_time is stamped when the loss is first seen); 0 a run is out and
// not complete; 1 the run's results are complete, or the node is idle.
// Completing a run times it (min, max and cumulative run time as measured,
// completed_runs; last_run_time, which ranks the agents, at least one
// millisecond). Results followed by bytes nobody asked for count as a loss.
int poll_model_run(int node);

// Tests an idle node before a run is handed to it: -1 when its connection is
// lost or it has sent anything while idle (it is then closed, receive_state
// 0 and lost_time stamped); 1 when it may be given a run.
int test_idle_agent(int node);

// Loads a finished run's parameter values and outputs from the node, stores
// them as run `run` in the two queue files (no derived values) and sets
// result_check_value. A failed store of the outputs is repaired once with
// FAILED_RUN_VALUE everywhere; a second failure ends the process ("Cannot
// store returned OBJ"). With a restart file given, appends the run number
// and outputs to it ("Cannot save restart OBJ data." when that fails).
void store_returned_run(int node, int run, QueueFile& parameter_queue, QueueFile& observation_queue,
                        std::FILE* restart_file = nullptr);

// Puts a run duration into the ring of recent durations (its size is
// max(10, adjustable_count), fixed at the first call) and returns the mean of
// the ring's non-zero entries (0 when there are none). From the second call
// on the mean is known (mean_run_time_known). Constant time per call: the
// sum follows the ring, and is summed afresh once per round of the ring so
// rounding cannot build up.
double update_mean_run_time(double duration);

double get_node_run_time(int node);
void set_node_run_time(int node, double value);
std::string get_agent_identification(int node);

// ---------------------------------------------------------------------------
// Stop file
// ---------------------------------------------------------------------------

// Reads the stop file's first integer (absent, empty or unreadable: 0).
// 3 pauses (re-read every second); 1 or 2 sets stop_code and writes the stop
// message (and closes unit_to_close when it is not 0); a negative code sets
// stop_code silently; anything else leaves it (writing the resume message
// after a pause).
void check_stop_file(int unit_to_close = 0);

// ---------------------------------------------------------------------------
// Parallel run queue files
// ---------------------------------------------------------------------------

// Creates the file anew (an existing one is replaced) for reading and
// writing. Status 1 when it cannot be made (the caller writes its message).
int open_queue_file(QueueFile& file, const std::string& name);
// Closes it (nothing when it is not open); the file stays on disk.
void close_queue_file(QueueFile& file);

// Stores values[1..n] as run `run` (>= 1). With derive = 1 the secondary
// parameters' positions are first computed from the control file's
// equations, in equation order, into values (a failure: status 1 with the
// equation module's message, nothing stored). Status 1 with "Parallel run
// management error: cannot store data in parallel run queue file NAME."
// when a record cannot be written (the run's other records are still
// written).
int store_run_results(int n, QueueFile& file, int run, std::vector<double>& values,
                      const std::string& file_name, int derive);

// Reads run `run`'s n values into values[1..n]. Status 1 with "Parallel run
// management error: cannot retrieve data from parallel run queue file
// NAME." when a record cannot be read. With adjust = 1 (model outputs only)
// the values of inequality observation groups are clamped against their
// observed values. When run_failed is given it receives whether the values
// as stored mark a failed run (run_outputs_failed), decided before the
// clamp, which could otherwise hide the failure sentinel.
int retrieve_run_results(int n, QueueFile& file, int run, std::vector<double>& values,
                         const std::string& file_name, int adjust, bool* run_failed = nullptr);

// ---------------------------------------------------------------------------
// Run management record (CASE.rmr) and efficiency table (CASE.rme)
// ---------------------------------------------------------------------------

// Opens the record (replacing an existing file) and writes its header;
// the title uses ctx().case_name. Status 1 with "Cannot open file
// NAME." (or the write error) on failure.
int open_run_management_record(const std::string& file_name);
bool run_management_record_open();
// The record's stream, nullptr when it is not open.
std::FILE* run_management_record();
// Writes one line to the record when it is open (a failed write sets
// record_write_failed).
void write_record_line(const std::string& text);
void flush_run_management_record();
// Closes the record; status 1 with "Cannot close file NAME." when the final
// flush fails.
int close_run_management_record();

// The settings lines (RUN_SLOW_FAC, RUN_ABANDON_FAC, WIN_MRUN_HOURS); indent
// 0: lines begin with one blank, otherwise four. Status 1 with "Error
// writing to file NAME." when a line cannot be written.
int write_run_management_settings(int indent);

// The time stamp of an event line, taken now: three blanks, "dd Mon", a
// blank and "hh:mm:ss.ss".
std::string event_time_stamp();
// The event line "<stamp>:- <text>" written to the record (when open).
void write_event_line(const std::string& text);
// The same with a stamp taken earlier (several events of one moment).
void write_event_line_at(const std::string& stamp, const std::string& text);
// A file of run management that could not be written, where failing the
// caller would be worse than the loss of the file: the event line "Error
// writing to file NAME." in the record. The shared message is kept.
void note_write_failure(const std::string& file_name);

// The efficiency table's file name: ctx().control_file_name less its last
// three characters, followed by "rme".
std::string efficiency_table_file_name();
// Registers pending agents, then rewrites CASE.rme whole. user_termination =
// 1 counts each busy node's current run as abandoned. Never fails: a table
// that cannot be opened or written whole is noted once in the record
// (note_write_failure) and sets efficiency_write_failed. new_nodes := the
// nodes this registration found new (ascending), for a caller that must
// examine them.
void write_run_efficiency_file(int user_termination, std::vector<int>& new_nodes);
void write_run_efficiency_file(int user_termination);

// ---------------------------------------------------------------------------
// Parameter value file
// ---------------------------------------------------------------------------

// The name CASE.par.P_R (package index > 0), CASE.par.I (run index >= 0) or
// CASE.par.
std::string run_param_file_name(int run_index, int package_index, int run_number);
// One parameter line: two blanks, the name right-adjusted in 12 columns,
// three blanks, the value (G23.16), three blanks, scale and offset (G14.7
// each, three blanks between); a scale below -1.0E35 is written as 1.0 with
// offset 0.0.
std::string param_value_line(const std::string& name, double value, double scale, double offset);

// Writes the parameter value file for parameters 1..n (names, values,
// scales and offsets indexed from 1). A file that cannot be opened is
// skipped quietly (status 0, message untouched); an older file that cannot
// be deleted gives status 1 ("Cannot delete file NAME."); a failed write
// gives status 1 ("Error writing to file NAME.").
int write_run_param_file(int n, const std::vector<std::string>& names,
                         const std::vector<double>& values, const std::string& precision_word,
                         const std::string& decimal_point_word, const std::vector<double>& scales,
                         const std::vector<double>& offsets, int run_index, int package_index,
                         int run_number);

}  // namespace enk

// The run package manager (manage_run_package, RunPackageState) and the
// run-management utilities are declared in runmgr/package.h, included here
// so that this one header gives the manager's side whole; the agent's end of
// the protocol is in runmgr/agent_end.h.
#include "runmgr/package.h"
