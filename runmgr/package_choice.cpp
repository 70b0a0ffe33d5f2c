// The run package manager's choice of agent and run, and the hand-out.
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

namespace enk::package_detail {

// Hold-offs are lifted only when no node in the range is busy with a run of this package, and then
// only on idle nodes, so held-off agents do not keep every run waiting.
void clear_hold_offs(PackageCall& c) {
    const RunPackageState& s = ps();
    for (int n = c.lowest; n <= c.highest; ++n) {
        if (s.node_run[n] > 0) return;
    }
    AgentTable& a = agents();
    for (int n = c.lowest; n <= c.highest; ++n) {
        if (s.node_run[n] == 0) a.hold_off[n] = 0;
    }
}

// Returns 0 when no node is idle, free of an overdue run and not held off; the caller then waits
// for results instead of handing out a run.
int choose_agent(PackageCall& c) {
    AgentTable& a = agents();
    const RunPackageState& s = ps();
    const auto eligible = [&](int n) { return a.overdue[n] == 0 && s.node_run[n] == 0 && a.hold_off[n] == 0; };

    double best = 1.0e300;
    int fastest = 0;
    // The node with the smallest positive last run time; with `<=` the later node wins a tie.
    for (int n = c.lowest; n <= c.highest; ++n) {
        if (a.last_run_time[n] > 0.0 && a.last_run_time[n] <= best) {
            best = a.last_run_time[n];
            fastest = n;
        }
    }
    const double t = best;
    int chosen = 0;
    if (t > 0.0 && t < 1.0e299) {
        // `fabs` because the fastest node's benchmark may have been negated on an earlier pass.
        const float divisor = std::fabs(a.benchmark_seconds[fastest]);
        for (int n = c.lowest; n <= c.highest; ++n) {
            // Benchmarks are negated once used, so each node's benchmark feeds this estimate only
            // on the first pass that finds it positive.
            if (!(a.benchmark_seconds[n] > 0.0f)) continue;
            if (!(a.last_run_time[n] > 0.0) && divisor > 0.0f) {
                // Example: fastest node time 20 s with benchmark 2.0, and a node with benchmark
                // 3.0 and no time yet, gives that node an estimated 1.5 x 20 = 30 s.
                const float ratio = a.benchmark_seconds[n] / divisor;
                set_node_run_time(n, static_cast<double>(ratio) * t);
            }
            a.benchmark_seconds[n] = -a.benchmark_seconds[n];
        }
        best = 1.0e300;
        for (int n = c.lowest; n <= c.highest; ++n) {
            if (eligible(n) && a.last_run_time[n] <= best) {
                best = a.last_run_time[n];
                chosen = n;
            }
        }
    } else {
        // No node has a run time yet, so the smallest positive benchmark decides.
        best = 1.0e300;
        for (int n = c.lowest; n <= c.highest; ++n) {
            const double b = a.benchmark_seconds[n];
            if (eligible(n) && b > 0.0 && b < best) {
                best = b;
                chosen = n;
            }
        }
    }
    // Never leave an idle agent idle while runs wait.
    if (chosen == 0) {
        for (int n = c.lowest; n <= c.highest && chosen == 0; ++n) {
            if (eligible(n)) chosen = n;
        }
    }
    return chosen;
}

// While lead runs are set, only runs up to the lead count may be chosen; otherwise the first
// unstarted run from first_open on, or 0 when none is unstarted.
int choose_run(const PackageCall& c) {
    const int last = c.lead > 0 ? std::min(c.lead, c.run_count) : c.run_count;
    const std::vector<int>& run_state = ps().run_state;
    for (int r = c.first_open; r <= last; ++r) {
        if (run_state[r] < 0) return r;
    }
    return 0;
}

namespace {

std::string prefix_text(int prefix) {
    if (prefix == 1) return "\"d_\"";
    if (prefix == -1) return "\"r_\"";
    return "none";
}

}  // namespace

Outcome assign_run(PackageCall& c, int node, int run) {
    RunPackageState& s = ps();
    AgentTable& a = agents();
    const ControlData& cd = control_data();
    // Run and node are marked before the parameter values are read, so a read failure returns with
    // both already recorded.
    set_run_state(run, node);
    set_node_run(node, run);
    if (retrieve_run_results(rm().run_parameter_count, c.parameter_queue, run, s.staging, c.parameter_queue.name,
                             0) != 0) {
        fail(c, "Cannot retrieve parameter values from parallel run register.");
        return Outcome::failure_return;
    }
    s.assignment_count += 1;
    for (int n = c.lowest; n <= c.highest; ++n) {
        // A nonzero hold-off is lifted once the count of runs handed out reaches it.
        if (a.hold_off[n] != 0 && a.hold_off[n] <= s.assignment_count) a.hold_off[n] = 0;
    }
    if (cd.run_management.PARSAVERUN != 0) {
        const int written = write_run_param_file(cd.dims.parameter_count, cd.parameters.name, s.staging,
                                                 cd.settings.precision == 1 ? "double" : "single",
                                                 cd.settings.decimal_point == 1 ? "nopoint" : "point",
                                                 cd.parameters.scale, cd.parameters.offset, 0, c.package_index,
                                                 run);
        // Only the first failed parameter value file is remembered; the package goes on and finish
        // reports status 1 with that message.
        if (written != 0 && !c.parfile_failed) {
            c.parfile_failed = true;
            c.parfile_message = ctx().message;
        }
    }
    const bool parfile_flag = cd.settings.NOPTMAX == -3;
    // Sent with the values: command index, prefix, whether the run is forgiven, and whether a
    // parameter file name follows.
    const int block[4] = {command_index_of(c.package, run), command_prefix_of(c.package, run),
                          forgiven(c, run) ? 1 : 0, parfile_flag ? 1 : 0};
    send_model_run(node, s.staging, block);
    if (parfile_flag) {
        // The file name is the run's parameter file number written in five characters plus ".par",
        // padded to the identification length.
        const std::string name = write_int_to_text(parfile_number_of(c.package, run), 5) + ".par";
        LYNPUTSTRING(node, pad_to(name, IDENTIFICATION_LENGTH), IDENTIFICATION_LENGTH);
    }
    std::string text = "model run " + num(run) + " initiated using agent " + num(node) + ".";
    if (cd.dims.NUMCOM != 1) text += " Model command index = " + num(block[0]) + ".";
    if (cd.run_management.OBSREREF != 0) text += " Model command prefix = " + prefix_text(block[1]) + ".";
    write_event_line(text);
    return Outcome::next_pass;
}

}  // namespace enk::package_detail
