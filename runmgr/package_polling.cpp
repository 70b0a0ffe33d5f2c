// The run package manager's polling pass: results, losses, new agents,
// completion of runs, overdue runs, the consistency check and abandonment.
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

// The idle pause: at most IDLE_PAUSE_MS milliseconds, ended at once when
// bytes of a busy agent's result arrive or its connection goes (the next
// poll takes them). Without a busy agent it is a plain pause.
void wait_for_results(const PackageCall& c) {
    // Busy nodes are gathered only while the transport is active; with none, or with the transport
    // off, the call below is a plain pause of IDLE_PAUSE_MS milliseconds.
    const AgentTable& a = agents();
    std::vector<int> busy;
    if (rm().transport_active) {
        for (int n = c.lowest; n <= c.highest; ++n) {
            if (a.receive_state[n] == 1) busy.push_back(n);
        }
    }
    if (busy.empty()) {
        tcp_wait_ms(IDLE_PAUSE_MS);
    } else {
        tcp_wait_readable(busy, IDLE_PAUSE_MS);
    }
}

// A positive run_state names the node carrying the run, as consistency_check sets it. The run
// counts as elsewhere only when that node differs from `node`, lies within the known range and
// still maps back to the run. Example: run 7 overdue on node 3 and later given to node 5 gives
// run_state[7] = 5 and node_run[5] = 7, so this returns true for node 3.
bool run_held_elsewhere(const PackageCall& c, int run, int node) {
    const RunPackageState& s = ps();
    // Runs outside 1..run_count are never held elsewhere, and run_state is not read for them.
    if (run <= 0 || run > c.run_count) return false;
    const int k = s.run_state[run];
    return k > 0 && k != node && k <= c.highest && s.node_run[k] == run;
}

void examine_new_nodes(PackageCall& c, const std::vector<int>& new_nodes) {
    // With no new nodes nothing is written and the record is not flushed.
    if (new_nodes.empty()) return;
    std::vector<int>& node_run = ps().node_run;
    for (int n : new_nodes) {
        // Node numbers outside node_run are skipped. Raising highest lets the polling, choice and
        // check loops reach the new node.
        if (n < 1 || n >= static_cast<int>(node_run.size())) continue;
        if (n > c.highest) c.highest = n;
        const int r = node_run[n];
        // A node without a run may be a new version of a known node. Each node it replaces gives
        // up its run, unless another agent carries that run, and is then marked -1.
        if (r <= 0) {
            for (int m = c.lowest; m <= c.highest; ++m) {
                if (m == n || !agent_replaces_node(n, m)) continue;
                write_event_line("node " + num(n) + " is new version of node " + num(m) + ".");
                const int old_run = node_run[m];
                // A run the old node held as overdue that a second agent
                // now does stays with that agent, as when the old node is
                // found lost: made unstarted, the second agent's result
                // would be dropped and the run done again.
                if (old_run > 0 && !run_held_elsewhere(c, old_run, m)) {
                    // A completed run stays completed.
                    if (old_run <= c.run_count && ps().run_state[old_run] != 0) set_run_state(old_run, -1);
                    write_event_line("job " + num(old_run) + " assigned unstarted status.");
                }
                // Node m is marked -1, the state poll_nodes also gives a lost node, and
                // set_node_run queues its old run for consistency_check.
                set_node_run(m, -1);
            }
        } else if (run_held_elsewhere(c, r, n)) {
            // The node's earlier connection is gone and its run is with a
            // second agent: the record says what it says of such a loss.
            write_event_line("communications failure on node " + num(n) + ".");
            set_node_run(n, -1);
        } else {
            // A reappeared node whose run no other agent carries loses it. The run reopens unless
            // it is already completed.
            write_event_line("model run " + num(r) + " previously undertaken by reappeared agent " + num(n) +
                             " assigned unstarted status.");
            set_node_run(n, -1);
            // A run_state of 0 means completed (complete_run sets it), so a finished run is not
            // reopened. A run above run_count is left alone.
            if (r <= c.run_count && ps().run_state[r] != 0) set_run_state(r, -1);
        }
    }
    // One flush covers every event line written in the loop.
    flush_run_management_record();
}

// Rewrites the efficiency table; agents it registers on the way are
// examined like those of a polling pass.
void rewrite_efficiency_table(PackageCall& c) {
    std::vector<int> new_nodes;
    // Agents registered while the table is written come back in new_nodes and get the same
    // treatment as in a polling pass.
    write_run_efficiency_file(0, new_nodes);
    examine_new_nodes(c, new_nodes);
}

// Idle: selectable again.
void make_idle(int node) {
    // A node_run of 0 is what abandon_late_runs and hold_off_failing_node count as idle. Clearing
    // the overdue flag lets overdue_test judge the node's next run afresh.
    set_node_run(node, 0);
    agents().overdue[node] = 0;
}

namespace {

// w counts the nodes not marked lost (node_run >= 0). When more than one, nodes already held off
// are taken away. A hold-off is set only when more than one remains. Example: nodes 1..10 and
// assignment_count 40 give 40 + max(3, 9/2 = 4) = 44.
void hold_off_failing_node(PackageCall& c, int node) {
    const std::vector<int>& node_run = ps().node_run;
    AgentTable& a = agents();
    int w = 0;
    for (int n = c.lowest; n <= c.highest; ++n) {
        if (node_run[n] >= 0) ++w;
    }
    if (w > 1) {
        for (int n = c.lowest; n <= c.highest; ++n) {
            if (a.hold_off[n] != 0) --w;
        }
    }
    if (w > 1) a.hold_off[node] = ps().assignment_count + std::max(3, (c.highest - c.lowest) / 2);
}

// The pause lasts obsreref_wait seconds, counted in hundredths. Setting lead to 0 ends the leading
// phase, so no later completion waits again.
void leading_run_wait(PackageCall& c, bool plural) {
    const int wait = control_data().run_management.obsreref_wait;
    run_screen_line("");
    run_screen_text(std::string("    Observation re-referencing run") + (plural ? "s" : "") + " completed. Waiting " +
                num(wait) + " seconds...     ");
    std::fflush(rm().screen);
    wait_hundredths(100 * wait);
    c.lead = 0;
}

// A matching result is stored, classified and counted as completed. A model failure is retried
// once unless the package goes on after failures or the run is forgiven. The other failure kinds
// end the package with a message.
Outcome complete_run(PackageCall& c, int node, int run) {
    // Nothing of a result that breaks the protocol is stored or judged: the
    // failure bands below only ever see results for the values sent.
    switch (check_returned_run(c, node, run)) {
        case ResultCheck::matches:
            break;
        case ResultCheck::fault:
            close_faulty_peer(c, node, run);
            return Outcome::next_pass;
        case ResultCheck::queue_unreadable:
            return Outcome::failure_return;
    }
    AgentTable& a = agents();
    RunPackageState& s = ps();
    const ControlData& cd = control_data();
    // The restart stream is passed only when restart is on and has a unit; otherwise
    // store_returned_run gets nullptr.
    std::FILE* restart = c.restart_mode != 0 && c.restart_unit != 0 ? unit_stream(c.restart_unit) : nullptr;
    store_returned_run(node, run, c.parameter_queue, c.observation_queue, restart);
    const RunResult result = classify_run_result(rm().result_check_value);
    const std::string n_text = num(node);
    bool failed = false;
    if (result == RunResult::model_failed) {
        a.failures[node] += 1;
        failed = true;
        // The first failure of a run reopens it and raises run_failure_count from 0 to 1. A second
        // failure of the same run ends the package. When failures are allowed or forgiven, the
        // result falls through and counts as a completed, failed run.
        if (c.continue_on_failure == 0 && !forgiven(c, run)) {
            if (c.run_failure_count[run] > 0) {
                fail_for_run(c,
                             "Model run failure was incurred by agent " + n_text + identified_as(node) +
                                 ". See screen printout of pertinent agent for error message details. See file " +
                                 error_file_text() + " for offending parameter set.",
                             run);
                return Outcome::failure_return;
            }
            write_event_line("model run failure using agent " + n_text + "; will attempt model run " + num(run) +
                             " one more time.");
            // The run is reopened before the node is held off and made idle, so the next choice
            // can hand it to another agent.
            set_run_state(run, -1);
            c.run_failure_count[run] += 1;
            flush_run_management_record();
            hold_off_failing_node(c, node);
            make_idle(node);
            return Outcome::next_pass;
        }
    } else if (result == RunResult::unknown_command) {
        fail(c, "The ORVA control file employed by KV_ORVA has a different NUMCOM setting from that employed by "
                "agent number " +
                    n_text +
                    ". This agent was asked to use a model command with an out-of-range index according to the "
                    "ORVA control file which it is using.");
        return Outcome::failure_return;
    } else if (result == RunResult::no_rereferencing) {
        fail(c, "The ORVA control file employed by ORVA_KV activates observation re-referencing. However agent "
                "number " +
                    n_text + " does not activate observation re-referencing.");
        return Outcome::failure_return;
    } else if (result == RunResult::instruction_failure) {
        fail_for_run(c,
                     "Instruction set failure was incurred by agent " + n_text + identified_as(node) +
                         ". See screen printout of pertinent agent for error message details. See file " +
                         error_file_text() + " for offending parameter set. Check ORVA_KV input dataset with ORVACHEK.",
                     run);
        return Outcome::failure_return;
    } else if (result == RunResult::input_not_written) {
        fail_for_run(c,
                     "Agent " + n_text + identified_as(node) +
                         " is not able to write model input files. See screen printout of pertinent agent for error "
                         "message details.",
                     run);
        return Outcome::failure_return;
    } else {
        // Only successes feed the mean run time, the longest success and last_success_time.
        // abandon_late_runs reads these last two.
        a.successes[node] += 1;
        const double t = get_node_run_time(node);
        s.mean_run_time = update_mean_run_time(t);
        c.longest_success = std::max(c.longest_success, t);
        s.longest_success = std::max(s.longest_success, t);
        c.last_success_time = get_wall_clock_seconds();
        c.success_count += 1;
    }

    // Every result that gets here counts as completed, failed or not.
    c.completed_count += 1;
    // The header shows at the first completion, or again after restart_setup has set
    // progress_header_due.
    if (c.completed_count == 1 || c.progress_header_due) {
        run_screen_line("    - number of runs completed...");
        run_screen_text("     ");
        c.progress_header_due = false;
    }
    const double now = get_wall_clock_seconds();
    // The efficiency table is rewritten at most once per 60 seconds of wall clock. This may also
    // examine agents registered since.
    if (now - s.last_rme_time > 60.0) {
        rewrite_efficiency_table(c);
        s.last_rme_time = now;
    }
    // Each count takes six columns. A new line starts after every 12th count (for example at 24)
    // and after the last run.
    run_screen_text(fmt_i(c.completed_count, 6));
    if (c.completed_count == c.run_count) {
        run_screen_line("");
    } else if (c.completed_count % 12 == 0) {
        run_screen_line("");
        run_screen_text("     ");
    }
    std::fflush(rm().screen);
    set_run_state(run, 0);
    while (c.first_open <= c.run_count && s.run_state[c.first_open] == 0) ++c.first_open;

    if (failed) {
        const double hours = cd.run_management.WIN_MRUN_HOURS;
        std::string text = "model run " + num(run) + " undertaken by agent " + n_text + " terminated in failure.";
        // The note is added when the node's last run took longer than WIN_MRUN_HOURS hours plus
        // one second. With 2 hours, that is over 7201 seconds.
        if (hours > 0.0 && a.last_run_time[node] > hours * 3600.0 + 1.0) {
            text += " Run probably killed by agent in accordance with WIN_MRUN_HOURS setting.";
        }
        write_event_line(text);
    } else {
        write_event_line("model run " + num(run) + " completed by agent " + n_text + ".");
    }

    // With lead 1 the wait follows this completion. With more leading runs it follows only once
    // runs 1..lead are all completed.
    if (c.lead == 1) {
        leading_run_wait(c, false);
    } else if (c.lead > 1) {
        bool all_done = true;
        for (int r = 1; r <= c.lead && r <= c.run_count && all_done; ++r) all_done = s.run_state[r] == 0;
        if (all_done) leading_run_wait(c, true);
    }
    flush_run_management_record();
    // The node is made idle last, so node_run still named the run during the steps above.
    make_idle(node);
    return Outcome::next_pass;
}

void overdue_test(PackageCall& c, int node) {
    RunPackageState& s = ps();
    AgentTable& a = agents();
    const int run = s.node_run[node];
    // The test only looks at a run that is still out (state > 0) on a node not yet flagged. It
    // also needs a known mean run time.
    if (run <= 0 || run > c.run_count || s.run_state[run] <= 0 || a.overdue[node] != 0) return;
    if (!rm().mean_run_time_known) return;
    // A run is overdue once its elapsed time exceeds RUN_SLOW_FAC times the mean. Example: a mean
    // of 100 s and a factor of 2 make it overdue after 200 s.
    if (get_wall_clock_seconds() - a.run_start_time[node] <=
        control_data().run_management.RUN_SLOW_FAC * s.mean_run_time) {
        return;
    }
    // No reassignment happens under observation re-referencing, with a single node, or when
    // another node already carries the same run.
    if (control_data().run_management.OBSREREF != 0 || c.lowest == c.highest) return;
    for (int m = c.lowest; m <= c.highest; ++m) {
        if (m != node && s.node_run[m] == run) return;
    }
    // The node keeps node_run = run while the run reopens. A later result from it is judged by
    // poll_nodes.
    a.overdue[node] = 1;
    set_run_state(run, -1);
    write_event_line("overdue run using agent " + num(node) + "; model run " + num(run) +
                     " may be re-assigned to another agent.");
    flush_run_management_record();
}

// The result of a run no longer wanted is counted as an abandon. Its run time still feeds the
// mean.
void drop_result(int node) {
    write_event_line("model run completed by agent " + num(node) + "; old run so results not needed.");
    agents().abandons[node] += 1;
    flush_run_management_record();
    ps().mean_run_time = update_mean_run_time(get_node_run_time(node));
}

}  // namespace

Outcome poll_nodes(PackageCall& c) {
    RunPackageState& s = ps();
    AgentTable& a = agents();
    const std::string blank(IDENTIFICATION_LENGTH, ' ');
    for (int n = c.lowest; n <= c.highest; ++n) {
        int p = poll_model_run(n);
        if (p == -1 && s.node_run[n] > 0) {
            // A busy agent that vanished: give its connection a moment (a
            // lost connection stays lost, but the wait is the rule).
            wait_hundredths(200);
            p = poll_model_run(n);
        }
        const int r = s.node_run[n];
        // A lost node's run is reopened only when it is not completed and no other agent carries
        // it. The node's identifications are blanked and the node is marked -1.
        if (p == -1) {
            if (r > 0) {
                const int k = r <= c.run_count ? s.run_state[r] : 0;
                // The run was overdue here and a second agent has it: it
                // stays with that agent.
                const bool elsewhere = run_held_elsewhere(c, r, n);
                if (k > 0 && !elsewhere) {
                    write_event_line("communications failure with agent " + num(n) + "; model run " + num(r) +
                                     " will be re-assigned to another agent.");
                } else {
                    write_event_line("communications failure on node " + num(n) + ".");
                }
                flush_run_management_record();
                if (r <= c.run_count && k != 0 && !elsewhere) set_run_state(r, -1);
            }
            set_node_run(n, -1);
            a.identification[n] = blank;
            a.registered_identification[n] = blank;
            continue;
        }
        // A node still at work gets the reassigning overdue test or the stalled-run test, as
        // allow_overdue_reassign chooses.
        if (p == 0) {
            if (c.allow_overdue_reassign == 1) {
                overdue_test(c, n);
            } else {
                stalled_run_test(c, n);
            }
            continue;
        }
        // p == 1: complete or idle. In the engine's packages a run given up
        // as overdue here and not yet taken by another agent is completed by
        // this result: the first result wins. (With allow_overdue_reassign
        // such a result is dropped and the run waits for another agent.)
        const bool overdue_here = c.allow_overdue_reassign != 1 && r > 0 && r <= c.run_count &&
                                  s.run_state[r] == -1 && a.overdue[n] != 0;
        // A result is dropped when node_run is -999, or when its run is out of range, completed,
        // or reopened without being overdue on this node.
        if (r == -999 ||
            (r > 0 && (r > c.run_count || s.run_state[r] == 0 || (s.run_state[r] == -1 && !overdue_here)))) {
            drop_result(n);
        } else if (r > 0) {
            // An outcome other than next_pass ends the pass at once, and later nodes wait for the
            // next pass. complete_run has already dealt with the node, so make_idle below is
            // skipped.
            const Outcome o = complete_run(c, n, r);
            if (o != Outcome::next_pass) return o;
            continue;
        }
        // Nodes with no run to complete are made idle.
        make_idle(n);
    }
    return Outcome::next_pass;
}

void consistency_check(PackageCall& c) {
    RunPackageState& s = ps();
    if (s.runs_to_check.empty()) return;
    // Only runs that changed hands since the last check can have lost their
    // node; in run order, as a scan of the package would meet them.
    std::vector<int> runs;
    // The swap empties runs_to_check, so the changes made below start a fresh list for the next
    // check.
    runs.swap(s.runs_to_check);
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    for (int r : runs) {
        // Runs below first_open are completed and are skipped.
        if (r < c.first_open || r > c.run_count) continue;
        const int k = s.run_state[r];
        if (k <= 0) continue;
        // The run is consistent when its node maps back to it.
        if (k <= c.highest && s.node_run[k] == r) continue;
        int m = 0;
        // The lowest-numbered node still carrying the run is taken.
        for (int j = c.lowest; j <= c.highest && m == 0; ++j) {
            if (s.node_run[j] == r) m = j;
        }
        const std::string rt = num(r);
        const std::string kt = num(k);
        if (k > c.highest) {
            if (m != 0) {
                write_event_line("run " + rt + " is assigned to node " + kt +
                                 ". However node number exceeds max. no. of known nodes. Run is re-associated "
                                 "with node " +
                                 num(m) + " which is also currently carrying out this run.");
            } else {
                write_event_line("run " + rt + " is assigned to node " + kt +
                                 ". However node number exceeds maximum nodes of which run manager is aware. Run "
                                 "is declared as unstarted.");
            }
        } else if (m != 0) {
            write_event_line("run " + rt + " is disconnected from node " + kt + ". Run is reconnected to node " +
                             num(m) + " which is also carrying out this run.");
        } else {
            write_event_line("run " + rt + " is being undertaken by node " + kt +
                             ". However node is unaware of this. Run is decared as unstarted.");
        }
        if (m != 0) {
            set_run_state(r, m);
            // The node taking the run over becomes its holder, so any overdue flag on it is
            // cleared.
            agents().overdue[m] = 0;
        } else {
            set_run_state(r, -1);
        }
    }
}

// True when runs were abandoned (the package ends); a failed store
// sets the status.
bool abandon_late_runs(PackageCall& c, bool& store_failed) {
    store_failed = false;
    RunPackageState& s = ps();
    // Abandonment needs at least two successes. The time since the last success must also exceed
    // RUN_ABANDON_FAC times the longest success. Example: a longest success of 300 s and a factor
    // of 3 require more than 900 s.
    if (c.success_count < 2) return false;
    const double factor = control_data().run_management.RUN_ABANDON_FAC;
    if (!(get_wall_clock_seconds() - c.last_success_time > factor * c.longest_success)) return false;
    // Any unstarted run (-1) still to hand out keeps the package going.
    for (int r = c.first_open; r <= c.run_count; ++r) {
        if (s.run_state[r] == -1) return false;
    }
    // When nodes are known, at least one must be idle.
    if (c.highest >= c.lowest) {
        bool idle = false;
        for (int n = c.lowest; n <= c.highest && !idle; ++n) idle = s.node_run[n] == 0;
        if (!idle) return false;
    }
    const int no = rm().run_output_count;
    // The vector holds run_output_count + 1 values, and slot 0 is unused. The values are read from
    // 1, as restart_setup reads work_vector.
    std::vector<double> abandoned(static_cast<std::size_t>(no > 0 ? no : 0) + 1, ABANDONED_RUN_VALUE);
    for (int r = c.first_open; r <= c.run_count; ++r) {
        const int k = s.run_state[r];
        if (k <= 0) continue;
        write_event_line("model run " + num(r) + " on agent " + num(k) + " abandoned because taking too long.");
        // A failed store stops at once with status 1, and true is still returned.
        if (store_run_results(no, c.observation_queue, r, abandoned, c.observation_queue.name, 0) != 0) {
            c.status = 1;
            store_failed = true;
            flush_run_management_record();
            return true;
        }
    }
    flush_run_management_record();
    // abandon_mode becomes -1 only after every running run has its abandoned values stored.
    c.abandon_mode = -1;
    return true;
}

}  // namespace enk::package_detail
