// The pieces of the run package manager shared by its source files: the
// state of one call, its outcomes and the small helpers every piece uses.
// Private to runmgr; see package.h for the interface.
#pragma once

#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk::package_detail {

// Longest idle pause of a polling pass (milliseconds).
constexpr int IDLE_PAUSE_MS = 5;

enum class Outcome { next_pass, end_of_package, stop_return, failure_return };

// Everything one call works on: the request's fields by reference and the
// package state.
struct PackageCall {
    explicit PackageCall(RunPackageRequest& r, std::vector<double>& work, std::vector<int>& failures)
        : parameter_queue(*r.parameter_queue),
          observation_queue(*r.observation_queue),
          run_count(r.run_count < 0 ? 0 : r.run_count),
          status(r.status),
          restart_mode(r.restart_mode),
          restart_unit(r.restart_unit),
          restart_id(r.restart_id),
          restart_file_name(r.restart_file_name),
          work_vector(work),
          continue_on_failure(r.continue_on_failure),
          package_index(r.package_index),
          run_failure_count(failures),
          RUN_REASON_IFAIL(r.RUN_REASON_IFAIL),
          RUN_FAIL(r.RUN_FAIL),
          abandon_mode(r.abandon_mode),
          allow_overdue_reassign(r.allow_overdue_reassign),
          hard_stop_reached(r.hard_stop_reached),
          package(*r.package),
          lead(r.lead_run_count) {}

    QueueFile& parameter_queue;
    QueueFile& observation_queue;
    int run_count;
    int& status;
    int& restart_mode;
    int restart_unit;
    int restart_id;
    const std::string& restart_file_name;
    std::vector<double>& work_vector;
    int continue_on_failure;
    int package_index;
    std::vector<int>& run_failure_count;
    int& RUN_REASON_IFAIL;
    int& RUN_FAIL;
    int& abandon_mode;
    int allow_overdue_reassign;
    int& hard_stop_reached;
    const RunPackage& package;

    // Package state.
    int completed_count = 0;
    int success_count = 0;
    double longest_success = 0.0;
    double last_success_time = 0.0;
    bool progress_header_due = false;
    int hard_stop_counter = 0;
    int stop_file_counter = 0;
    int lowest = 1;
    int highest = 0;
    // Leading runs still to complete before the others may start (0: none).
    int lead = 0;
    // Runs below it are all completed (completion is final within a package).
    int first_open = 1;
    // [1..run_count]: the screen has said that the package waits for the run
    // (once per run and package).
    std::vector<char> waiting_noted;
    // A parameter value file failed: the package reports it at its end.
    bool parfile_failed = false;
    std::string parfile_message;
};

inline RunManagement& rm() { return run_management(); }
inline AgentTable& agents() { return run_management().agents; }
inline RunPackageState& ps() { return run_package_state(); }

inline std::string num(int value) { return write_int_to_text(value, 10); }

inline int command_index_of(const RunPackage& p, int run) {
    return run < static_cast<int>(p.command_index.size()) ? p.command_index[run] : 1;
}
inline int command_prefix_of(const RunPackage& p, int run) {
    return run < static_cast<int>(p.command_prefix.size()) ? p.command_prefix[run] : 0;
}
inline int run_tag_of(const RunPackage& p, int run) {
    return run < static_cast<int>(p.run_tag.size()) ? p.run_tag[run] : -1;
}
inline int parfile_number_of(const RunPackage& p, int run) {
    return run < static_cast<int>(p.parfile_number.size()) ? p.parfile_number[run] : 0;
}

inline bool forgiven(const PackageCall& c, int run) {
    return run_tag_of(c.package, run) >= 1 && control_data().run_management.DERFORGIVE != 0;
}

inline std::string error_file_text() {
    return trim_right(ctx().error_file_name);
}

inline std::string identified_as(int node) {
    return " identified as \"" + trim_right(get_agent_identification(node)) + "\"";
}

inline void fail(PackageCall& c, const std::string& message) {
    set_message(message);
    c.status = 1;
}

inline void fail_for_run(PackageCall& c, const std::string& message, int run) {
    fail(c, message);
    c.RUN_REASON_IFAIL = run_tag_of(c.package, run);
    c.RUN_FAIL = run;
}

// Every change of a node's run or a run's node goes through these two, so
// the runs that may have lost their node are known to the consistency check.
inline void set_node_run(int node, int run) {
    RunPackageState& s = ps();
    const int old = s.node_run[node];
    if (old > 0 && old != run) s.runs_to_check.push_back(old);
    s.node_run[node] = run;
}
inline void set_run_state(int run, int state) {
    RunPackageState& s = ps();
    s.run_state[run] = state;
    if (state > 0) s.runs_to_check.push_back(run);
}

// ---- polling and completion (package_polling.cpp) -------------------------

// The idle pause: at most IDLE_PAUSE_MS, ended by a busy agent's bytes.
void wait_for_results(const PackageCall& c);
// True when the run, which `node` holds, is also with another node that
// holds it (it was overdue on `node` and went to a second agent): a loss or a
// reappearance of `node` leaves it there.
bool run_held_elsewhere(const PackageCall& c, int run, int node);
// New, reappeared and replaced agents found by a registration.
void examine_new_nodes(PackageCall& c, const std::vector<int>& new_nodes);
// Rewrites the efficiency table and examines the agents it registers.
void rewrite_efficiency_table(PackageCall& c);
// The node is idle and selectable again.
void make_idle(int node);
// Results, losses and overdue runs of every known node.
Outcome poll_nodes(PackageCall& c);
// Every running run still has its node, or is unstarted again.
void consistency_check(PackageCall& c);
// True when late runs were abandoned (the package ends); a failed store
// sets store_failed and the status.
bool abandon_late_runs(PackageCall& c, bool& store_failed);

// ---- results that break the protocol, overdue runs (package_faults.cpp) ---

enum class ResultCheck { matches, fault, queue_unreadable };
// Loads the node's returned parameter values into returned_parameters and
// compares them with those handed out for the run (read back from the
// parameter queue file). queue_unreadable sets the package's failure.
ResultCheck check_returned_run(PackageCall& c, int node, int run);
// The node's result broke the protocol: the record says so, the connection
// is closed and the run (unless completed) waits for another agent.
void close_faulty_peer(PackageCall& c, int node, int run);
// The overdue test for a node still at work (the engine's packages): see
// OVERDUE_FLOOR_SECONDS in package.h.
void stalled_run_test(PackageCall& c, int node);
// The overdue bound of the package (seconds).
double overdue_bound(const PackageCall& c);

// ---- agent and run choice (package_choice.cpp) ----------------------------

// Hold-offs end when no node is busy.
void clear_hold_offs(PackageCall& c);
// The idle agent to get the next run (0: none).
int choose_agent(PackageCall& c);
// The next open run (0: none).
int choose_run(const PackageCall& c);
// Sends the run to the node.
Outcome assign_run(PackageCall& c, int node, int run);

// ---- restart file (package_restart.cpp) -----------------------------------

// Restart handling of the set-up; false when the package must return with a
// failure.
bool restart_setup(PackageCall& c);
void close_restart_file(PackageCall& c);

}  // namespace enk::package_detail
