// The run package manager: carries one package of model runs through the
// connected agents (registration, hand-out, polling, completion, time
// limits, abandonment, the stop file), and the run-management utilities
// that other programs of the suite use.
//
// Conventions as in runmgr.h (vectors indexed from 1, int status, screen
// output to run_management().screen, record lines through the run
// management record). Included by runmgr.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runmgr/runmgr.h"

namespace enk {

// The run package manager's state that lives from package to package.
// Allocated by the first package after start_run_management.
struct RunPackageState {
    // Per node [1..max_slots]: 0 idle and selectable; r > 0 busy with run r
    // of the current package; -1 not selectable until a poll finds the node
    // alive and idle; -999 busy with a run of an earlier package (its result
    // is dropped).
    std::vector<int> node_run;
    // Per run of the current package [1..]: -1 unstarted, 0 completed
    // (successfully or failed and counted complete), k > 0 running on node k.
    std::vector<int> run_state;
    // One run's parameter values on their way to send_model_run
    // [1..run_parameter_count].
    std::vector<double> staging;
    // Wall clock of the last efficiency-table rewrite made on a completion.
    double last_rme_time = 0.0;
    // Node range of the previous package (0 and 1 before the first).
    int previous_lowest = 0;
    int previous_highest = 1;
    // The latest mean of recent run times (update_mean_run_time).
    double mean_run_time = 0.0;
    // Runs handed out so far in this program run.
    int assignment_count = 0;
    // Longest successful run of any package so far (seconds): the overdue
    // bound of a package that has no success of its own yet.
    double longest_success = 0.0;
    // Runs of the current package whose node may have stopped carrying them
    // since the last consistency check (a node or run changed hands); the
    // check looks at these alone.
    std::vector<int> runs_to_check;
};

RunPackageState& run_package_state();

// One call of the run package manager, filled by name. The caller owns the
// queue files, the vectors and the RunPackage; they must outlive the call.
struct RunPackageRequest {
    // ---- in ----
    // The runs' parameter vectors (stored by the caller before the call) and
    // where their outputs go; both must be open.
    QueueFile* parameter_queue = nullptr;
    QueueFile* observation_queue = nullptr;
    // Runs 1..run_count make up the package (below 0 counts as 0).
    int run_count = 0;
    // Restart file: 0 none, 1 write one, 2 read one first, then write it
    // afresh (in/out: set to 0 when the file cannot be opened or written).
    int restart_mode = 0;
    int restart_unit = 0;              // the file unit to use (0: no restart)
    int restart_id = 0;                // written to and expected in the file
    std::string restart_file_name;
    // [1..observation_count] scratch for reading the restart file; grown
    // when smaller. May be null when restart_mode is 0.
    std::vector<double>* work_vector = nullptr;
    // 1: a failed model run counts as complete; 0: it is retried once, then
    // it is an error.
    int continue_on_failure = 1;
    // Shown in the record and in parameter value file names.
    int package_index = 0;
    // [1..run_count] failures per run in this package (out: reset at the
    // start, grown when smaller). May be null: the counts are then kept
    // inside the call.
    std::vector<int>* run_failure_count = nullptr;
    // Runs 1..L must complete before the others start (0: no such runs).
    int lead_run_count = 0;
    // in/out: 1 late runs may be abandoned; set to -1 after an abandonment.
    int abandon_mode = 0;
    // 1: an overdue run may go to a second agent.
    int allow_overdue_reassign = 0;
    // The per-run integers (command index, prefix, tag, parameter file
    // number); entries beyond its size count as their presets. Required.
    const RunPackage* package = nullptr;

    // ---- out ----
    // 0 the package ended in order (every run completed, failed or
    // abandoned, or the stop file said 1 or 2: run_management().stop_code);
    // 1 an error (text in ctx().message) or the hard time limit.
    int status = 0;
    // The failed run's tag and number where a run caused the error (0
    // otherwise).
    int RUN_REASON_IFAIL = 0;
    int RUN_FAIL = 0;
    // 1 when the hard time limit ended the package (status is then 1).
    int hard_stop_reached = 0;
};

// A run's result is taken only when every parameter value it carries is the
// one handed out for that run (read back from the parameter queue file),
// up to the rounding an agent may apply when it writes a value into a model
// input file: |returned - sent| <= max(RETURNED_VALUE_RELATIVE_TOLERANCE x
// |sent|, RETURNED_VALUE_ABSOLUTE_FLOOR). A template field of six or more
// characters keeps three significant digits (1.23E-05), so its rounding
// stays below 0.5E-2 of the value; random bytes almost never land that close
// to the value sent. Near zero the relative bound vanishes, so a value of 0
// that comes back as -0.0 or as a rounding residue is measured against the
// absolute floor instead. A value that is not finite never matches.
constexpr double RETURNED_VALUE_RELATIVE_TOLERANCE = 1.0e-2;
constexpr double RETURNED_VALUE_ABSOLUTE_FLOOR = 1.0e-20;

// True when `returned` is the value `sent` up to that rounding.
bool returned_value_matches(double sent, double returned);

// A run that has been out longer than the overdue bound, while no run of
// the package waits to be handed out, is handed to an idle agent as well
// (never to more than two agents at once); the first result wins. The
// bound: RUN_SLOW_FAC times the longest successful run of the package (of
// an earlier package while this one has none), and at least
// OVERDUE_FLOOR_SECONDS, so a quick package never duplicates a run that is
// only a little late.
constexpr double OVERDUE_FLOOR_SECONDS = 60.0;

// For tests only: replaces OVERDUE_FLOOR_SECONDS (a value <= 0 restores it).
void set_overdue_floor_seconds(double seconds);

// Carries the request's runs through the agents and returns when every run
// is completed, failed or abandoned, when the stop file says 1 or 2, when
// the hard time limit passes, or on an error (see RunPackageRequest's out
// fields). A parameter value file that cannot be written (PARSAVERUN) does
// not stop the package: it returns status 1 with the writer's message at its
// end. A request without its queue files or RunPackage fails at once
// (status 1, "Run package request is incomplete.").
void manage_run_package(RunPackageRequest& request);

// ---------------------------------------------------------------------------
// Utilities for other programs of the suite (nothing in this program calls
// them).
// ---------------------------------------------------------------------------

// Waits for the agent pool to settle (when no run has been handed out yet),
// then counts the fast agents: those whose benchmark is at most `factor`
// times the smallest (see the routine for the rules before and after the
// first package). mode 0 or other selects the explanatory screen lines.
void FASTSLAVES(int& count, double factor, int mode);

// The descendants of process `pid` (children, their children, ...), read
// from /proc: ids[1..count] and lower-case names[1..count]. status 0; 4 the
// process listing cannot be read; 20 more descendants than `capacity`.
void list_child_processes(int& status, int& count, int pid, int capacity, std::vector<int>& ids,
                          std::vector<std::string>& names);

// dest (its size is its declared length) := blanks, then every byte of
// source[0..source_length-1] that lies in 32..126, until dest is full.
void copy_printable_chars(const char* source, std::string& dest, int source_length);

// Closes the unit, retried up to 21 times a millisecond apart. Unless mode
// is 2 a unit that is not open is left alone. Status 1 with "Cannot close
// file NAME." when every try failed.
void close_file_with_retry(int& status, int unit, int mode, const std::string& file_name);

// Deletes the file (through the file system, never a shell), retried up to
// 11 times a millisecond apart. A negative unit: a file that does not exist
// is left alone; a unit below -1000: one try only. Status 1 with "Cannot
// delete file NAME." when the file is still there after the last try.
void delete_file_with_retry(int& status, int unit, const std::string& file_name);

// Warns on the screen and in the file open on run_record_unit (when it is
// open) about every agent with more than 3 failures and no success.
void warn_failing_agents(int run_record_unit);

// Ends the process through the transport's fatal exit with the text.
[[noreturn]] void report_fatal_text(const std::string& text);

}  // namespace enk
