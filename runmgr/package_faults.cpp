// The run package manager's guards against peers that do not keep to the
// protocol: a result is compared with the parameter values handed out for
// its run before anything of it is stored, and a run that stays out far
// longer than the package's runs is handed to an idle agent as well.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "foundation/text.h"
#include "runmgr/package_internal.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

namespace {

// Atomic: a test may change it from a thread beside the package.
std::atomic<double> overdue_floor_seconds{OVERDUE_FLOOR_SECONDS};

}  // namespace

bool returned_value_matches(double sent, double returned) {
    if (!std::isfinite(sent) || !std::isfinite(returned)) return false;
    const double bound = std::max(RETURNED_VALUE_RELATIVE_TOLERANCE * std::fabs(sent), RETURNED_VALUE_ABSOLUTE_FLOOR);
    return std::fabs(returned - sent) <= bound;
}

void set_overdue_floor_seconds(double seconds) {
    overdue_floor_seconds = seconds > 0.0 ? seconds : OVERDUE_FLOOR_SECONDS;
}

namespace package_detail {

ResultCheck check_returned_run(PackageCall& c, int node, int run) {
    RunManagement& r = rm();
    const int np = r.run_parameter_count;
    // Without a connection nothing came from a peer.
    if (!r.transport_active || np <= 0) return ResultCheck::matches;
    TCPLOAD(node, 0, r.returned_parameters.data() + 1, 8, np);
    // The run's record still holds what was sent: only the completion of the
    // run itself writes it during the package.
    std::vector<double> sent;
    if (retrieve_run_results(np, c.parameter_queue, run, sent, c.parameter_queue.name, 0) != 0) {
        fail(c, "Cannot retrieve parameter values from parallel run register.");
        return ResultCheck::queue_unreadable;
    }
    for (int i = 1; i <= np; ++i) {
        if (!returned_value_matches(sent[i], r.returned_parameters[i])) return ResultCheck::fault;
    }
    return ResultCheck::matches;
}

void close_faulty_peer(PackageCall& c, int node, int run) {
    RunPackageState& s = ps();
    AgentTable& a = agents();
    write_event_line("model run " + num(run) + " returned by agent " + num(node) +
                     " with parameter values other than those sent; result discarded and agent disconnected.");
    flush_run_management_record();
    tcp_close_node(node);
    a.receive_state[node] = 0;
    a.lost_time[node] = get_wall_clock_seconds();
    const std::string blank(IDENTIFICATION_LENGTH, ' ');
    a.identification[node] = blank;
    a.registered_identification[node] = blank;
    a.overdue[node] = 0;
    // The run waits for another agent, unless a second agent (the run was
    // overdue here) is at work on it already.
    if (run <= c.run_count && s.run_state[run] == node) set_run_state(run, -1);
    set_node_run(node, -1);
}

double overdue_bound(const PackageCall& c) {
    const double longest = c.longest_success > 0.0 ? c.longest_success : ps().longest_success;
    return std::max(overdue_floor_seconds.load(), control_data().run_management.RUN_SLOW_FAC * longest);
}

void stalled_run_test(PackageCall& c, int node) {
    RunPackageState& s = ps();
    AgentTable& a = agents();
    const int run = s.node_run[node];
    if (run <= 0 || run > c.run_count || s.run_state[run] != node || a.overdue[node] != 0) return;
    // Never more than two agents on one run.
    for (int m = c.lowest; m <= c.highest; ++m) {
        if (m != node && s.node_run[m] == run) return;
    }
    // Only when nothing else could keep the agents busy.
    for (int r = c.first_open; r <= c.run_count; ++r) {
        if (s.run_state[r] < 0) return;
    }
    if (!(get_wall_clock_seconds() - a.run_start_time[node] > overdue_bound(c))) return;
    if (c.waiting_noted[static_cast<std::size_t>(run)] == 0) {
        c.waiting_noted[static_cast<std::size_t>(run)] = 1;
        // The line of completion counts is ended and taken up again.
        if (c.completed_count > 0) run_screen_line("");
        run_screen_line("    Waiting for model run " + num(run) + " on agent " + num(node) + ".");
        if (c.completed_count > 0) run_screen_text("     ");
        std::fflush(rm().screen);
    }
    bool idle = false;
    for (int m = c.lowest; m <= c.highest && !idle; ++m) {
        idle = m != node && s.node_run[m] == 0 && a.overdue[m] == 0 && a.hold_off[m] == 0;
    }
    if (!idle) return;
    a.overdue[node] = 1;
    set_run_state(run, -1);
    write_event_line("overdue run using agent " + num(node) + "; model run " + num(run) +
                     " may be re-assigned to another agent.");
    flush_run_management_record();
}

}  // namespace package_detail
}  // namespace enk
