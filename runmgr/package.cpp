// The run package manager: set-up, the polling pass, completion of runs,
// the choice of agent and run, time limits, abandonment and every return.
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
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

RunPackageState& run_package_state() {
    static RunPackageState state;
    return state;
}

namespace {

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
    // A parameter value file failed: the package reports it at its end.
    bool parfile_failed = false;
    std::string parfile_message;
};

RunManagement& rm() { return run_management(); }
AgentTable& agents() { return run_management().agents; }
RunPackageState& ps() { return run_package_state(); }

std::string num(int value) { return write_int_to_text(value, 10); }

int command_index_of(const RunPackage& p, int run) {
    return run < static_cast<int>(p.command_index.size()) ? p.command_index[run] : 1;
}
int command_prefix_of(const RunPackage& p, int run) {
    return run < static_cast<int>(p.command_prefix.size()) ? p.command_prefix[run] : 0;
}
int run_tag_of(const RunPackage& p, int run) {
    return run < static_cast<int>(p.run_tag.size()) ? p.run_tag[run] : -1;
}
int parfile_number_of(const RunPackage& p, int run) {
    return run < static_cast<int>(p.parfile_number.size()) ? p.parfile_number[run] : 0;
}

bool forgiven(const PackageCall& c, int run) {
    return run_tag_of(c.package, run) >= 1 && control_data().run_management.DERFORGIVE != 0;
}

std::string error_file_text() {
    return trim_right(ctx().error_file_name);
}

std::string identified_as(int node) {
    return " identified as \"" + trim_right(get_agent_identification(node)) + "\"";
}

void fail(PackageCall& c, const std::string& message) {
    set_message(message);
    c.status = 1;
}

void fail_for_run(PackageCall& c, const std::string& message, int run) {
    fail(c, message);
    c.RUN_REASON_IFAIL = run_tag_of(c.package, run);
    c.RUN_FAIL = run;
}

// ---- waiting for results ----------------------------------------------------

// The idle pause: at most IDLE_PAUSE_MS milliseconds, ended at once when
// bytes of a busy agent's result arrive or its connection goes (the next
// poll takes them). Without a busy agent it is a plain pause.
void wait_for_results(const PackageCall& c) {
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

// ---- new, reappeared and lost agents ------------------------------------------

void examine_new_nodes(PackageCall& c, const std::vector<int>& new_nodes) {
    if (new_nodes.empty()) return;
    AgentTable& a = agents();
    std::vector<int>& node_run = ps().node_run;
    for (int n : new_nodes) {
        if (n < 1 || n >= static_cast<int>(node_run.size())) continue;
        if (n > c.highest) c.highest = n;
        const int r = node_run[n];
        if (r <= 0) {
            for (int m = c.lowest; m <= c.highest; ++m) {
                if (m == n || !text_equal(a.identification[m], a.identification[n])) continue;
                write_event_line("node " + num(n) + " is new version of node " + num(m) + ".");
                const int old_run = node_run[m];
                if (old_run > 0) {
                    // A completed run stays completed.
                    if (old_run <= c.run_count && ps().run_state[old_run] != 0) ps().run_state[old_run] = -1;
                    write_event_line("job " + num(old_run) + " assigned unstarted status.");
                }
                node_run[m] = -1;
            }
        } else {
            write_event_line("model run " + num(r) + " previously undertaken by reappeared agent " + num(n) +
                             " assigned unstarted status.");
            node_run[n] = -1;
            if (r <= c.run_count && ps().run_state[r] != 0) ps().run_state[r] = -1;
        }
    }
    flush_run_management_record();
}

// Rewrites the efficiency table; agents it registers on the way are
// examined like those of a polling pass.
void rewrite_efficiency_table(PackageCall& c) {
    std::vector<int> new_nodes;
    write_run_efficiency_file(0, new_nodes);
    examine_new_nodes(c, new_nodes);
}

// ---- returns ----------------------------------------------------------------------

void close_restart_file(PackageCall& c) {
    if (c.restart_mode != 0 && c.restart_unit != 0) close_unit(c.restart_unit);
}

// Every return: the node range is remembered (so the next set-up resets
// every node this package knew), the efficiency table rewritten, the
// restart file closed.
void finish(PackageCall& c, Outcome how) {
    RunPackageState& s = ps();
    s.previous_lowest = c.lowest;
    s.previous_highest = c.highest;
    if (how == Outcome::end_of_package) {
        for (int n = c.lowest; n <= c.highest; ++n) {
            if (s.node_run[n] > 0) s.node_run[n] = -999;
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

// ---- completion of a run -------------------------------------------------------

// Idle: selectable again.
void make_idle(int node) {
    ps().node_run[node] = 0;
    agents().overdue[node] = 0;
}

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

void leading_run_wait(PackageCall& c, bool plural) {
    const int wait = control_data().run_management.obsreref_wait;
    run_screen_line("");
    run_screen_text(std::string("    Observation re-referencing run") + (plural ? "s" : "") + " completed. Waiting " +
                num(wait) + " seconds...     ");
    std::fflush(rm().screen);
    wait_hundredths(100 * wait);
    c.lead = 0;
}

Outcome complete_run(PackageCall& c, int node, int run) {
    AgentTable& a = agents();
    RunPackageState& s = ps();
    const ControlData& cd = control_data();
    std::FILE* restart = c.restart_mode != 0 && c.restart_unit != 0 ? unit_stream(c.restart_unit) : nullptr;
    store_returned_run(node, run, c.parameter_queue, c.observation_queue, restart);
    const RunResult result = classify_run_result(rm().result_check_value);
    const std::string n_text = num(node);
    bool failed = false;
    if (result == RunResult::model_failed) {
        a.failures[node] += 1;
        failed = true;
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
            s.run_state[run] = -1;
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
        a.successes[node] += 1;
        const double t = get_node_run_time(node);
        s.mean_run_time = update_mean_run_time(t);
        c.longest_success = std::max(c.longest_success, t);
        c.last_success_time = get_wall_clock_seconds();
        c.success_count += 1;
    }

    c.completed_count += 1;
    if (c.completed_count == 1 || c.progress_header_due) {
        run_screen_line("    - number of runs completed...");
        run_screen_text("     ");
        c.progress_header_due = false;
    }
    const double now = get_wall_clock_seconds();
    if (now - s.last_rme_time > 60.0) {
        rewrite_efficiency_table(c);
        s.last_rme_time = now;
    }
    run_screen_text(fmt_i(c.completed_count, 6));
    if (c.completed_count == c.run_count) {
        run_screen_line("");
    } else if (c.completed_count % 12 == 0) {
        run_screen_line("");
        run_screen_text("     ");
    }
    std::fflush(rm().screen);
    s.run_state[run] = 0;
    while (c.first_open <= c.run_count && s.run_state[c.first_open] == 0) ++c.first_open;

    if (failed) {
        const double hours = cd.run_management.WIN_MRUN_HOURS;
        std::string text = "model run " + num(run) + " undertaken by agent " + n_text + " terminated in failure.";
        if (hours > 0.0 && a.last_run_time[node] > hours * 3600.0 + 1.0) {
            text += " Run probably killed by agent in accordance with WIN_MRUN_HOURS setting.";
        }
        write_event_line(text);
    } else {
        write_event_line("model run " + num(run) + " completed by agent " + n_text + ".");
    }

    if (c.lead == 1) {
        leading_run_wait(c, false);
    } else if (c.lead > 1) {
        bool all_done = true;
        for (int r = 1; r <= c.lead && r <= c.run_count && all_done; ++r) all_done = s.run_state[r] == 0;
        if (all_done) leading_run_wait(c, true);
    }
    flush_run_management_record();
    make_idle(node);
    return Outcome::next_pass;
}

// ---- polling ----------------------------------------------------------------------

void overdue_test(PackageCall& c, int node) {
    RunPackageState& s = ps();
    AgentTable& a = agents();
    const int run = s.node_run[node];
    if (run <= 0 || run > c.run_count || s.run_state[run] <= 0 || a.overdue[node] != 0) return;
    if (!rm().mean_run_time_known) return;
    if (get_wall_clock_seconds() - a.run_start_time[node] <=
        control_data().run_management.RUN_SLOW_FAC * s.mean_run_time) {
        return;
    }
    if (control_data().run_management.OBSREREF != 0 || c.lowest == c.highest) return;
    for (int m = c.lowest; m <= c.highest; ++m) {
        if (m != node && s.node_run[m] == run) return;
    }
    a.overdue[node] = 1;
    s.run_state[run] = -1;
    write_event_line("overdue run using agent " + num(node) + "; model run " + num(run) +
                     " may be re-assigned to another agent.");
    flush_run_management_record();
}

void drop_result(int node) {
    write_event_line("model run completed by agent " + num(node) + "; old run so results not needed.");
    agents().abandons[node] += 1;
    flush_run_management_record();
    ps().mean_run_time = update_mean_run_time(get_node_run_time(node));
}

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
        if (p == -1) {
            if (r > 0) {
                const bool running = r <= c.run_count && s.run_state[r] > 0;
                if (running) {
                    write_event_line("communications failure with agent " + num(n) + "; model run " + num(r) +
                                     " will be re-assigned to another agent.");
                } else {
                    write_event_line("communications failure on node " + num(n) + ".");
                }
                flush_run_management_record();
                if (r <= c.run_count && s.run_state[r] != 0) s.run_state[r] = -1;
            }
            s.node_run[n] = -1;
            a.identification[n] = blank;
            a.registered_identification[n] = blank;
            continue;
        }
        if (p == 0) {
            if (c.allow_overdue_reassign == 1) overdue_test(c, n);
            continue;
        }
        // p == 1: complete or idle.
        if (r == -999 || (r > 0 && (r > c.run_count || s.run_state[r] == 0 || s.run_state[r] == -1))) {
            drop_result(n);
        } else if (r > 0) {
            const Outcome o = complete_run(c, n, r);
            if (o != Outcome::next_pass) return o;
            continue;
        }
        make_idle(n);
    }
    return Outcome::next_pass;
}

// ---- consistency, abandonment, choice, assignment ----------------------------------------

void consistency_check(PackageCall& c) {
    RunPackageState& s = ps();
    for (int r = c.first_open; r <= c.run_count; ++r) {
        const int k = s.run_state[r];
        if (k <= 0) continue;
        if (k <= c.highest && s.node_run[k] == r) continue;
        int m = 0;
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
            s.run_state[r] = m;
            agents().overdue[m] = 0;
        } else {
            s.run_state[r] = -1;
        }
    }
}

// True when runs were abandoned (the package ends); a failed store
// sets the status.
bool abandon_late_runs(PackageCall& c, bool& store_failed) {
    store_failed = false;
    RunPackageState& s = ps();
    if (c.success_count < 2) return false;
    const double factor = control_data().run_management.RUN_ABANDON_FAC;
    if (!(get_wall_clock_seconds() - c.last_success_time > factor * c.longest_success)) return false;
    for (int r = c.first_open; r <= c.run_count; ++r) {
        if (s.run_state[r] == -1) return false;
    }
    if (c.highest >= c.lowest) {
        bool idle = false;
        for (int n = c.lowest; n <= c.highest && !idle; ++n) idle = s.node_run[n] == 0;
        if (!idle) return false;
    }
    const int no = rm().run_output_count;
    std::vector<double> abandoned(static_cast<std::size_t>(no > 0 ? no : 0) + 1, ABANDONED_RUN_VALUE);
    for (int r = c.first_open; r <= c.run_count; ++r) {
        const int k = s.run_state[r];
        if (k <= 0) continue;
        write_event_line("model run " + num(r) + " on agent " + num(k) + " abandoned because taking too long.");
        if (store_run_results(no, c.observation_queue, r, abandoned, c.observation_queue.name, 0) != 0) {
            c.status = 1;
            store_failed = true;
            flush_run_management_record();
            return true;
        }
    }
    flush_run_management_record();
    c.abandon_mode = -1;
    return true;
}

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

int choose_agent(PackageCall& c) {
    AgentTable& a = agents();
    const RunPackageState& s = ps();
    const auto eligible = [&](int n) { return a.overdue[n] == 0 && s.node_run[n] == 0 && a.hold_off[n] == 0; };

    double best = 1.0e300;
    int fastest = 0;
    for (int n = c.lowest; n <= c.highest; ++n) {
        if (a.last_run_time[n] > 0.0 && a.last_run_time[n] <= best) {
            best = a.last_run_time[n];
            fastest = n;
        }
    }
    const double t = best;
    int chosen = 0;
    if (t > 0.0 && t < 1.0e299) {
        const float divisor = std::fabs(a.benchmark_seconds[fastest]);
        for (int n = c.lowest; n <= c.highest; ++n) {
            if (!(a.benchmark_seconds[n] > 0.0f)) continue;
            if (!(a.last_run_time[n] > 0.0) && divisor > 0.0f) {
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

int choose_run(const PackageCall& c) {
    const int last = c.lead > 0 ? std::min(c.lead, c.run_count) : c.run_count;
    const std::vector<int>& run_state = ps().run_state;
    for (int r = c.first_open; r <= last; ++r) {
        if (run_state[r] < 0) return r;
    }
    return 0;
}

std::string prefix_text(int prefix) {
    if (prefix == 1) return "\"d_\"";
    if (prefix == -1) return "\"r_\"";
    return "none";
}

Outcome assign_run(PackageCall& c, int node, int run) {
    RunPackageState& s = ps();
    AgentTable& a = agents();
    const ControlData& cd = control_data();
    s.run_state[run] = node;
    s.node_run[node] = run;
    if (retrieve_run_results(rm().run_parameter_count, c.parameter_queue, run, s.staging, c.parameter_queue.name,
                             0) != 0) {
        fail(c, "Cannot retrieve parameter values from parallel run register.");
        return Outcome::failure_return;
    }
    s.assignment_count += 1;
    for (int n = c.lowest; n <= c.highest; ++n) {
        if (a.hold_off[n] != 0 && a.hold_off[n] <= s.assignment_count) a.hold_off[n] = 0;
    }
    if (cd.run_management.PARSAVERUN != 0) {
        const int written = write_run_param_file(cd.dims.parameter_count, cd.parameters.name, s.staging,
                                                 cd.settings.precision == 1 ? "double" : "single",
                                                 cd.settings.decimal_point == 1 ? "nopoint" : "point",
                                                 cd.parameters.scale, cd.parameters.offset, 0, c.package_index,
                                                 run);
        if (written != 0 && !c.parfile_failed) {
            c.parfile_failed = true;
            c.parfile_message = ctx().message;
        }
    }
    const bool parfile_flag = cd.settings.NOPTMAX == -3;
    const int block[4] = {command_index_of(c.package, run), command_prefix_of(c.package, run),
                          forgiven(c, run) ? 1 : 0, parfile_flag ? 1 : 0};
    send_model_run(node, s.staging, block);
    if (parfile_flag) {
        const std::string name = write_int_to_text(parfile_number_of(c.package, run), 5) + ".par";
        LYNPUTSTRING(node, pad_to(name, IDENTIFICATION_LENGTH), IDENTIFICATION_LENGTH);
    }
    std::string text = "model run " + num(run) + " initiated using agent " + num(node) + ".";
    if (cd.dims.NUMCOM != 1) text += " Model command index = " + num(block[0]) + ".";
    if (cd.run_management.OBSREREF != 0) text += " Model command prefix = " + prefix_text(block[1]) + ".";
    write_event_line(text);
    return Outcome::next_pass;
}

// ---- one pass ----------------------------------------------------------------------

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

// ---- set-up ----------------------------------------------------------------------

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

// Opens the restart file afresh for writing. One that cannot be opened does
// not stop the package: restart is switched off and the open's message
// undone (saved_message put back); false then.
bool open_restart_file_for_writing(PackageCall& c, int unit, const std::string& saved_message) {
    open_quiet = 1;
    if (open_file(-unit, "w", c.restart_file_name, 1) == 0 && open_failed == 0 && unit_stream(unit) != nullptr) {
        return true;
    }
    close_unit(unit);
    ctx().message = saved_message;
    c.status = 0;
    c.restart_mode = 0;
    return false;
}

// Restart handling of the set-up; false when the package must return with a
// failure.
bool restart_setup(PackageCall& c) {
    RunPackageState& s = ps();
    const int no = rm().run_output_count;
    const int unit = c.restart_unit;
    const std::string saved = ctx().message;
    if (unit <= 0) {
        c.restart_mode = 0;
        return true;
    }
    if (c.restart_mode == 1) {
        if (!open_restart_file_for_writing(c, unit, saved)) return true;
        if (write_i32(unit_stream(unit), c.restart_id) != 0) {
            close_unit(unit);
            c.restart_mode = 0;
        }
        return true;
    }
    if (c.restart_mode != 2) return true;

    open_quiet = 1;
    if (open_file(-unit, "r", c.restart_file_name, 1) != 0 || open_failed != 0 || unit_stream(unit) == nullptr) {
        ctx().message = saved;
        c.status = 0;
    } else {
        std::FILE* f = unit_stream(unit);
        std::int32_t id = 0;
        int k = 0;
        if (read_i32(f, id) == 0 && id == c.restart_id) {
            if (c.work_vector.size() < static_cast<std::size_t>(no > 0 ? no : 0) + 1) {
                c.work_vector.resize(static_cast<std::size_t>(no > 0 ? no : 0) + 1);
            }
            for (;;) {
                std::int32_t run = 0;
                if (read_i32(f, run) != 0 || run < 1 || run > c.run_count) break;
                bool whole = true;
                for (int i = 1; i <= no && whole; ++i) whole = read_f64(f, c.work_vector[i]) == 0;
                if (!whole) break;
                if (store_run_results(no, c.observation_queue, run, c.work_vector, c.observation_queue.name, 0) != 0) {
                    close_unit(unit);
                    c.status = 1;
                    return false;
                }
                if (s.run_state[run] != 0) {
                    s.run_state[run] = 0;
                    ++k;
                }
            }
        }
        close_unit(unit);
        const std::string keep = ctx().message;
        delete_file(c.restart_file_name);
        ctx().message = keep;
        run_screen_line("    Results from " + num(k) + " model runs read from restart file.");
        c.completed_count = k;
        if (k >= c.lead) c.lead = 0;
    }
    // Start the file afresh with everything completed so far.
    if (!open_restart_file_for_writing(c, unit, saved)) return true;
    std::FILE* f = unit_stream(unit);
    bool bad = write_i32(f, c.restart_id) != 0;
    std::vector<double> outputs;
    for (int r = 1; r <= c.run_count && !bad; ++r) {
        if (s.run_state[r] != 0) continue;
        if (retrieve_run_results(no, c.observation_queue, r, outputs, c.observation_queue.name, 0) != 0) {
            c.status = 1;
            return false;
        }
        bad = write_i32(f, r) != 0;
        for (int i = 1; i <= no && !bad; ++i) bad = write_f64(f, outputs[i]) != 0;
    }
    if (!bad) bad = std::fflush(f) != 0;
    if (bad) {
        close_unit(unit);
        c.restart_mode = 0;
    }
    c.progress_header_due = true;
    return true;
}

}  // namespace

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
