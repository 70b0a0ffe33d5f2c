// The run package manager: set-up, the polling pass and every return. The
// pieces of a pass live beside it: polling and completion
// (package_polling.cpp), agent and run choice (package_choice.cpp) and the
// restart file (package_restart.cpp).
#include "runmgr/package.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/package_internal.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

RunPackageState& run_package_state() {
    static RunPackageState state;
    return state;
}

namespace package_detail {
namespace {

// Every return: the node range is remembered (so the next set-up resets
// every node this package knew), the efficiency table rewritten, the
// restart file closed.
void finish(PackageCall& c, Outcome how) {
    RunPackageState& s = ps();
    s.previous_lowest = c.lowest;
    s.previous_highest = c.highest;
    if (how == Outcome::end_of_package) {
        for (int n = c.lowest; n <= c.highest; ++n) {
            if (s.node_run[n] > 0) set_node_run(n, -999);
        }
    }
    rewrite_efficiency_table(c);
    close_restart_file(c);
    if (c.parfile_failed && how != Outcome::failure_return) {
        c.status = 1;
        ctx().message = c.parfile_message;
    }
    std::fflush(rm().screen);
    flush_run_management_record();
}

Outcome polling_pass(PackageCall& c) {
    RunPackageState& s = ps();
    const ControlData& cd = control_data();

    // Every run completed: the package is done.
    while (c.first_open <= c.run_count && s.run_state[c.first_open] == 0) ++c.first_open;
    if (c.first_open > c.run_count) return Outcome::end_of_package;

    // The hard time limit, looked at every 101st pass.
    if (cd.settings.stop_hours_kind == 1) {
        if (c.hard_stop_counter < 100) {
            ++c.hard_stop_counter;
        } else {
            c.hard_stop_counter = 0;
            if (get_wall_clock_seconds() / 3600.0 - ctx().start_hours > cd.settings.stop_hours) {
                c.hard_stop_reached = 1;
                c.status = 1;
                return Outcome::failure_return;
            }
        }
    }

    // The stop file, read every 101st pass.
    if (c.stop_file_counter == 100) {
        c.stop_file_counter = 0;
        check_stop_file(0);
        if (rm().stop_code == 1 || rm().stop_code == 2) return Outcome::stop_return;
    } else {
        ++c.stop_file_counter;
    }

    // Agents that connected since the last pass.
    {
        std::vector<int> new_nodes;
        int count = 0;
        int lowest = 1;
        int highest = 0;
        register_new_agents(lowest, highest, new_nodes, count);
        c.lowest = lowest;
        c.highest = std::max(highest, 0);
        examine_new_nodes(c, new_nodes);
    }

    // Results, losses and overdue runs.
    if (const Outcome o = poll_nodes(c); o != Outcome::next_pass) return o;

    // Done, or make sure every running run still has its node.
    while (c.first_open <= c.run_count && s.run_state[c.first_open] == 0) ++c.first_open;
    if (c.completed_count == c.run_count || c.first_open > c.run_count) return Outcome::end_of_package;
    consistency_check(c);

    // Late runs may end the package (parameter upgrades only).
    if (c.abandon_mode == 1) {
        bool store_failed = false;
        if (abandon_late_runs(c, store_failed)) {
            return store_failed ? Outcome::failure_return : Outcome::end_of_package;
        }
    }

    // Hand the next open run to the best idle agent, or wait for results.
    clear_hold_offs(c);
    const int node = choose_agent(c);
    const int run = node != 0 ? choose_run(c) : 0;
    if (node != 0 && run != 0) {
        // An agent that has gone, or has sent anything while idle, gets no
        // run: whatever it sent would be taken as the run's results. The
        // next pass handles the loss.
        if (test_idle_agent(node) != 1) return Outcome::next_pass;
        if (const Outcome o = assign_run(c, node, run); o != Outcome::next_pass) return o;
    } else {
        wait_for_results(c);
    }
    return c.completed_count < c.run_count ? Outcome::next_pass : Outcome::end_of_package;
}

// Grows (never shrinks) a vector, new entries set to fill.
template <typename T>
void grow(std::vector<T>& v, std::size_t n, T fill) {
    if (v.size() < n) v.resize(n, fill);
}

int allocate_state(int run_count) {
    RunManagement& r = rm();
    RunPackageState& s = ps();
    const std::size_t runs = static_cast<std::size_t>(run_count > 0 ? run_count : 0) + 1;
    const std::size_t slots = static_cast<std::size_t>(r.max_slots > 0 ? r.max_slots : 0) + 1;
    const std::size_t values = static_cast<std::size_t>(r.run_parameter_count > 0 ? r.run_parameter_count : 0) + 1;
    try {
        if (!r.package_has_run) {
            s = RunPackageState{};
            s.staging.assign(values, 0.0);
            s.run_state.assign(runs, -1);
            s.node_run.assign(slots, -1);
            r.package_has_run = true;
        } else {
            grow(s.run_state, runs, -1);
            grow(s.staging, values, 0.0);
            grow(s.node_run, slots, -1);
        }
        // The agent table follows the slot table.
        AgentTable& a = r.agents;
        grow(a.receive_state, slots, 0);
        grow(a.identification, slots, std::string());
        grow(a.registered_identification, slots, std::string());
    } catch (const std::bad_alloc&) {
        set_message("Cannot allocate memory required for parallel run management.");
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace package_detail

using namespace package_detail;

void manage_run_package(RunPackageRequest& request) {
    request.status = 0;
    request.RUN_REASON_IFAIL = 0;
    request.RUN_FAIL = 0;
    request.hard_stop_reached = 0;
    if (request.parameter_queue == nullptr || request.observation_queue == nullptr || request.package == nullptr) {
        set_message("Run package request is incomplete.");
        request.status = 1;
        return;
    }
    // Vectors the caller did not give live for this call only.
    std::vector<double> own_work;
    std::vector<int> own_failures;
    PackageCall c(request, request.work_vector != nullptr ? *request.work_vector : own_work,
                  request.run_failure_count != nullptr ? *request.run_failure_count : own_failures);
    const int run_count = c.run_count;
    int& status = c.status;
    int& restart_mode = c.restart_mode;

    try {
        if (c.run_failure_count.size() < static_cast<std::size_t>(run_count) + 1) {
            c.run_failure_count.resize(static_cast<std::size_t>(run_count) + 1, 0);
        }
        c.waiting_noted.assign(static_cast<std::size_t>(run_count) + 1, 0);
    } catch (const std::bad_alloc&) {
        set_message("Cannot allocate memory required for parallel run management.");
        status = 1;
        return;
    }
    for (int r = 1; r <= run_count; ++r) c.run_failure_count[r] = 0;

    if (allocate_state(run_count) != 0) {
        status = 1;
        return;
    }
    RunPackageState& s = ps();
    // Every node the previous package knew must prove itself alive and idle
    // again, except those still busy with one of its runs; every run starts
    // unstarted.
    const int last_node = static_cast<int>(s.node_run.size()) - 1;
    for (int n = std::max(s.previous_lowest, 1); n <= std::min(s.previous_highest, last_node); ++n) {
        if (s.node_run[n] != -999) s.node_run[n] = -1;
    }
    std::fill(s.run_state.begin(), s.run_state.end(), -1);
    s.runs_to_check.clear();

    if (restart_mode == 1 || restart_mode == 2) {
        if (!restart_setup(c)) {
            finish(c, Outcome::failure_return);
            return;
        }
    }

    // The agents known at the start; the screen says so when there is none.
    {
        std::vector<int> new_nodes;
        int count = 0;
        register_new_agents(c.lowest, c.highest, new_nodes, count);
        if (c.highest < c.lowest) {
            run_screen_line("");
            run_screen_line("    Waiting for at least one agent to appear....");
        }
    }
    if (control_data().run_management.PARSAVERUN != 0) {
        write_record_line("");
        write_record_line("   Run package index = " + num(c.package_index));
    }
    std::fflush(rm().screen);

    Outcome how = Outcome::end_of_package;
    if (c.completed_count < run_count) {
        do {
            how = polling_pass(c);
        } while (how == Outcome::next_pass);
    }
    finish(c, how);
}

}  // namespace enk
