// Agent registration, polling, storing a returned run, and run timing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

namespace {

// Shortest run time a completed run is credited with (seconds).
constexpr double SHORTEST_RUN_TIME = 0.001;

template <typename T>
void ensure_entry(std::vector<T>& v, int node) {
    if (v.size() <= static_cast<std::size_t>(node)) v.resize(static_cast<std::size_t>(node) + 1);
}

// One record line for each address the allow-list turned away that no
// earlier line named; the transport counts the connections themselves.
void write_refused_addresses(bool record_open, std::string& stamp) {
    std::vector<std::string> refused;
    tcp_take_refused_addresses(refused);
    if (refused.empty() || !record_open) return;
    if (stamp.empty()) stamp = event_time_stamp();
    for (const std::string& address : refused) {
        write_event_line_at(stamp, "connection from " + address + " refused: address not in ENK_AGENT_ALLOW.");
    }
}

}  // namespace

bool agent_replaces_node(int new_node, int old_node) {
    const AgentTable& a = run_management().agents;
    const auto entry = [](const std::vector<std::string>& v, int node) -> const std::string& {
        static const std::string none;
        return node >= 0 && static_cast<std::size_t>(node) < v.size() ? v[static_cast<std::size_t>(node)] : none;
    };
    // The identification is the agent's own word; only the address is the
    // network's. Without the address test any peer could claim a busy
    // agent's identification and have its run handed out again.
    return text_equal(entry(a.identification, new_node), entry(a.identification, old_node)) &&
           entry(a.peer_address, new_node) == entry(a.peer_address, old_node);
}

void register_new_agents(int& lowest, int& highest, std::vector<int>& new_nodes, int& new_count) {
    RunManagement& rm = run_management();
    AgentTable& a = rm.agents;
    lowest = 1;
    new_count = 0;
    new_nodes.clear();
    highest = 0;
    // Every completed hand-shake is a registration, whatever the
    // identification says (an empty one included).
    std::vector<int> connected;
    if (rm.transport_active) {
        tcp_accept_new_nodes(a.receive_state, a.last_run_time, a.benchmark_seconds, a.identification,
                             highest, connected);
    } else {
        highest = rm.max_slots - 1;
    }
    const bool record_open = run_management_record_open();
    std::string stamp;
    if (rm.transport_active) write_refused_addresses(record_open, stamp);
    highest = std::min(highest, rm.max_slots);
    if (highest < 1) {
        if (record_open && !stamp.empty()) flush_run_management_record();
        return;
    }

    std::size_t next_connected = 0;
    for (int node = 1; node <= highest; ++node) {
        const std::string& id = a.identification[node];
        bool just_connected = false;
        while (next_connected < connected.size() && connected[next_connected] < node) ++next_connected;
        if (next_connected < connected.size() && connected[next_connected] == node) just_connected = true;
        if (!just_connected && text_equal(id, a.registered_identification[node])) continue;
        // Every event of one registration carries the same time stamp.
        if (stamp.empty()) stamp = event_time_stamp();
        const std::string node_text = write_int_to_text(node, 10);
        const std::string id_trimmed = trim_right(id);
        if (record_open) {
            write_event_line_at(stamp, "index of " + node_text +
                                           " assigned to agent working in directory \"" +
                                           id_trimmed + "\".");
        }
        a.registered_identification[node] = id;
        if (just_connected) {
            ensure_entry(a.peer_address, node);
            a.peer_address[node] = tcp_peer_address(node);
        }
        a.working_folder[node] = id.substr(0, std::min<std::size_t>(id.size(), WORKING_FOLDER_LENGTH));

        // "host\\folder": the host is what stands before the two backslashes.
        const std::size_t k = id.find("\\\\");
        run_screen_line("");
        run_screen_line("    New agent has appeared:-");
        if (k != std::string::npos && k >= 1 && trimmed_length(id.substr(0, k)) > 0) {
            run_screen_line("    Agent host: \"" + id.substr(0, k) + "\"");
            run_screen_line("    Agent working directory: \"" + trim_right(id.substr(k + 2)) + "\"");
            run_screen_line("    Number assigned to agent: " + node_text);
        } else {
            run_screen_line("    Local working directory \"" + id_trimmed + "\"");
        }
        const float bench = a.benchmark_seconds[node];
        const float speed = bench == 0.0f ? 1.0e30f : 10.0f / bench;
        run_screen_line("    Agent speed index: " + fmt_g(static_cast<double>(speed), 12, 5));
        run_screen_line("");

        new_nodes.push_back(node);
        ++new_count;
        a.appeared_time[node] = get_wall_clock_seconds();
        a.svd_data_due[node] = 1;
    }
    std::fflush(rm.screen);
    if (record_open) flush_run_management_record();
}

int poll_model_run(int node) {
    RunManagement& rm = run_management();
    if (!rm.transport_active) return 0;
    AgentTable& a = rm.agents;
    if (a.receive_state[node] == 0) return -1;
    if (a.receive_state[node] == -1) return 1;
    int status = 0;
    TCPTEST(node, status);
    if (status == -1) {
        a.receive_state[node] = 0;
        // The loss is stamped when it is first seen, so the efficiency table
        // measures the node's alive time up to this moment.
        a.lost_time[node] = get_wall_clock_seconds();
        return -1;
    }
    if (status == 0) return 0;
    a.receive_state[node] = -1;
    a.completed_runs[node] += 1;
    // The statistics take the time as measured (never below 0, should the
    // wall clock step back): they are set against the agent's alive time.
    const double t = std::max(get_wall_clock_seconds() - a.run_start_time[node], 0.0);
    // For ranking a run is credited at least SHORTEST_RUN_TIME: a run
    // measured as 0 (the clock's resolution) would leave the node unrankable
    // once its benchmark has been used.
    a.last_run_time[node] = std::max(t, SHORTEST_RUN_TIME);
    a.max_run_time[node] = std::max(t, a.max_run_time[node]);
    a.cumulative_run_time[node] += t;
    a.min_run_time[node] = std::min(t, a.min_run_time[node]);
    return 1;
}

int test_idle_agent(int node) {
    RunManagement& rm = run_management();
    if (!rm.transport_active) return 1;
    AgentTable& a = rm.agents;
    if (a.receive_state[node] == 0) return -1;
    int status = 0;
    TCPTEST(node, status);
    if (status != -1) return 1;
    a.receive_state[node] = 0;
    a.lost_time[node] = get_wall_clock_seconds();
    return -1;
}

void store_returned_run(int node, int run, QueueFile& parameter_queue, QueueFile& observation_queue,
                        std::FILE* restart_file) {
    RunManagement& rm = run_management();
    const int np = rm.run_parameter_count;
    const int no = rm.run_output_count;
    if (rm.transport_active) {
        if (np > 0) TCPLOAD(node, 0, rm.returned_parameters.data() + 1, 8, np);
        if (no > 0) TCPLOAD(node, 1, rm.returned_outputs.data() + 1, 8, no);
    }
    const std::string saved_message = ctx().message;
    // A failed store of the parameter values leaves the run's record with
    // the values the engine stored before the run, which the agent was sent;
    // it is not an error of the package, so its text does not stay behind.
    if (store_run_results(np, parameter_queue, run, rm.returned_parameters, parameter_queue.name, 0) != 0) {
        ctx().message = saved_message;
    }
    if (store_run_results(no, observation_queue, run, rm.returned_outputs, observation_queue.name, 0) != 0) {
        // Stored as a failed run instead, so the engine never reads outputs
        // that did not arrive whole.
        for (int i = 1; i <= no; ++i) rm.returned_outputs[i] = FAILED_RUN_VALUE;
        if (store_run_results(no, observation_queue, run, rm.returned_outputs, observation_queue.name, 0) != 0) {
            tcp_fatal_named("Cannot store returned OBJ");
        }
        ctx().message = saved_message;
    }
    rm.result_check_value = run_check_value(rm.returned_outputs, no);
    if (restart_file != nullptr) {
        bool bad = write_i32(restart_file, run) != 0;
        for (int i = 1; i <= no && !bad; ++i) bad = write_f64(restart_file, rm.returned_outputs[i]) != 0;
        if (!bad) bad = std::fflush(restart_file) != 0;
        if (bad) tcp_fatal_named("Cannot save restart OBJ data.");
    }
}

double update_mean_run_time(double duration) {
    RunManagement& rm = run_management();
    if (rm.ring_size == 0) {
        rm.ring_size = std::max(10, control_data().dims.adjustable_count);
        rm.run_time_ring.assign(static_cast<std::size_t>(rm.ring_size) + 1, 0.0);
        rm.ring_position = 0;
    }
    rm.ring_position += 1;
    if (rm.ring_position > rm.ring_size) rm.ring_position = 1;
    double& slot = rm.run_time_ring[rm.ring_position];
    if (slot != 0.0) {
        rm.total_run_time -= slot;
        rm.ring_nonzero_count -= 1;
    }
    slot = duration;
    if (slot != 0.0) {
        rm.total_run_time += slot;
        rm.ring_nonzero_count += 1;
    }
    if (rm.ring_position == rm.ring_size) {
        double sum = 0.0;
        for (int i = 1; i <= rm.ring_size; ++i) sum += rm.run_time_ring[i];
        rm.total_run_time = sum;
    }
    if (rm.ring_position > 1) rm.mean_run_time_known = true;
    if (rm.ring_nonzero_count == 0 || rm.total_run_time == 0.0) return 0.0;
    return rm.total_run_time / rm.ring_nonzero_count;
}

double get_node_run_time(int node) { return run_management().agents.last_run_time[node]; }

void set_node_run_time(int node, double value) { run_management().agents.last_run_time[node] = value; }

std::string get_agent_identification(int node) { return run_management().agents.identification[node]; }

}  // namespace enk
