// Start, configuration and end of run management; the process-wide state
// and the wall clock.
#include "runmgr/runmgr.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "transport/transport.h"

namespace enk {

// The one process-wide state, built on first call; the agent, registration and lifecycle routines
// all reach it through this function.
RunManagement& run_management() {
    static RunManagement state;
    return state;
}

int preset_run_package(RunPackage& package, int max_package_runs) {
    // Each vector gets max_package_runs + 1 entries so runs index from 1; a zero or negative count
    // still gives the single unused entry 0.
    const std::size_t n = static_cast<std::size_t>(max_package_runs > 0 ? max_package_runs : 0) + 1;
    try {
        package.command_index.assign(n, 1);
        package.command_prefix.assign(n, 0);
        package.run_tag.assign(n, -1);
        package.parfile_number.assign(n, 0);
    } catch (const std::bad_alloc&) {
        package = RunPackage{};
        set_message("Cannot allocate memory required for parallel run management.");
        return 1;
    }
    return 0;
}

namespace {

void allocate_agent_table(AgentTable& t, int max_slots, bool with_receive_state) {
    // Every per-agent vector gets max_slots + 1 entries so nodes 1..max_slots index directly.
    // receive_state is sized only when the transport is active.
    const std::size_t n = static_cast<std::size_t>(max_slots) + 1;
    if (with_receive_state) t.receive_state.assign(n, 0);
    t.last_run_time.assign(n, 0.0);
    t.run_start_time.assign(n, 0.0);
    t.completed_runs.assign(n, 0);
    t.identification.assign(n, std::string());
    t.registered_identification.assign(n, std::string());
    t.working_folder.assign(n, std::string());
    t.svd_data_due.assign(n, 0);
    t.overdue.assign(n, 0);
    t.hold_off.assign(n, 0);
    // These start beyond any real run time, so the first run that poll_model_run stores replaces
    // both through std::min and std::max.
    t.min_run_time.assign(n, 1.1e31);
    t.max_run_time.assign(n, -1.1e31);
    t.cumulative_run_time.assign(n, 0.0);
    t.appeared_time.assign(n, 0.0);
    t.lost_time.assign(n, 0.0);
    t.successes.assign(n, 0);
    t.failures.assign(n, 0);
    t.abandons.assign(n, 0);
    t.benchmark_seconds.assign(n, 0.0f);
    t.peer_address.assign(n, std::string());
}

// What of an allow-list entry goes into a message: printable, and short
// enough for a line or two.
std::string shown_entry(const std::string& entry) {
    // At most 100 characters are kept, and any byte outside 32..126 becomes '?'. A 130-character
    // entry shows its first 100 characters followed by "...".
    constexpr std::size_t SHOWN = 100;
    std::string out = entry.substr(0, SHOWN);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    }
    if (entry.size() > SHOWN) out += "...";
    return out;
}

// The agents' allow-list from ENK_AGENT_ALLOW, when it is set.
int set_agent_allow_list() {
    const char* text = std::getenv("ENK_AGENT_ALLOW");
    // An unset variable means no list: every address is served and the status is 0.
    if (text == nullptr) return 0;
    std::string bad;
    const int result = tcp_set_agent_allow_list(text, bad);
    // A result of 1 means an entry could not be read, and the transport puts that entry in bad.
    // Any other nonzero result is reported as a list that names no address.
    if (result == 1) {
        set_message("The ENK_AGENT_ALLOW setting \"" + shown_entry(bad) +
                    "\" is not an IPv4 or IPv6 address or CIDR range (such as 192.168.1.0/24 or fd00::/8).");
        return 1;
    }
    if (result != 0) {
        set_message("The ENK_AGENT_ALLOW setting lists no address; list the agents' addresses or CIDR ranges in it, "
                    "or unset it to serve every address.");
        return 1;
    }
    return 0;
}

void release_arrays(RunManagement& rm) {
    // Assigning fresh empty objects gives their storage back rather than only emptying them.
    rm.agents = AgentTable{};
    rm.returned_parameters = std::vector<double>();
    rm.returned_outputs = std::vector<double>();
    rm.run_time_ring = std::vector<double>();
    rm.last_completed_run = std::vector<int>();
    RunPackageState& package = run_package_state();
    package.node_run = std::vector<int>();
    package.run_state = std::vector<int>();
    package.staging = std::vector<double>();
    package.runs_to_check = std::vector<int>();
}

}  // namespace

int start_run_management(const std::string& host_port, int max_slots) {
    RunManagement& rm = run_management();
    // A fresh start: nothing of an earlier one survives, except where screen
    // lines go.
    std::FILE* screen = rm.screen;
    // Everything is reset to its defaults except the screen stream, which is saved and put back.
    rm = RunManagement{};
    rm.screen = screen;

    rm.transport_active = max_slots > 0;
    // With fewer than one slot the process ends here with exit status 1, so transport_active is
    // true for everything after this point.
    if (max_slots < 1) {
        std::fputs("Compiled without MPI\n", rm.screen);
        std::fflush(rm.screen);
        std::exit(1);
    }
    rm.max_slots = max_slots;
    int node = 0;
    // The transport reports which node this process is. Node 0 is the manager; any other node is
    // an agent, which keeps a single slot.
    tcp_init(max_slots, trim_right(host_port), node);
    if (node == 0) {
        ctx().is_manager = true;
        ctx().is_worker = false;
    } else {
        ctx().is_manager = false;
        ctx().is_worker = true;
        rm.max_slots = 1;
    }
    if (ctx().is_manager) {
        // Connections wait in the listen backlog until the first
        // registration, so none is served before the list is in force.
        if (set_agent_allow_list() != 0) return 1;
        allocate_agent_table(rm.agents, rm.max_slots, rm.transport_active);
        // The agent table and the run-time ring exist only on the manager; an agent never
        // allocates them.
        rm.last_completed_run.assign(static_cast<std::size_t>(rm.max_slots) + 1, 0);
        rm.ring_position = 0;
        rm.ring_size = 0;
        rm.mean_run_time_known = false;
        rm.total_run_time = 0.0;
        rm.ring_nonzero_count = 0;
    }
    return 0;
}

void exchange_run_dimensions(int run_parameter_count, int run_output_count,
                             std::int64_t run_time_limit, int svd_assist_flag, int reserved) {
    RunManagement& rm = run_management();
    // On an agent this does nothing; agent_exchange_run_dimensions receives the same values
    // instead.
    if (!ctx().is_manager) return;
    // The limit is clamped to the int range before it travels, so 3,000,000,000 is sent as
    // 2147483647.
    if (run_time_limit > INT_MAX) run_time_limit = INT_MAX;
    if (run_time_limit < INT_MIN) run_time_limit = INT_MIN;
    rm.protocol_version = PROTOCOL_VERSION;
    rm.received_version = rm.protocol_version;
    rm.run_time_limit = static_cast<int>(run_time_limit);
    rm.svd_assist_flag = svd_assist_flag;
    rm.reserved = reserved;
    if (rm.transport_active) {
        tcp_set_handshake_block(rm.protocol_version, run_parameter_count, run_output_count,
                                rm.run_time_limit, svd_assist_flag, reserved);
    }
    rm.run_output_count = run_output_count;
    rm.run_parameter_count = run_parameter_count;
    // A negative count is treated as 0, which leaves each buffer with only its unused entry 0. A
    // failed allocation ends the process.
    const std::size_t np = static_cast<std::size_t>(run_parameter_count > 0 ? run_parameter_count : 0);
    const std::size_t no = static_cast<std::size_t>(run_output_count > 0 ? run_output_count : 0);
    try {
        rm.returned_parameters.assign(np + 1, 0.0);
        rm.returned_outputs.assign(no + 1, 0.0);
    } catch (const std::bad_alloc&) {
        tcp_fatal_named("Cannot allocate buffer memory");
    }
}

void end_run_management() {
    RunManagement& rm = run_management();
    if (ctx().is_manager) {
        int lowest = 1;
        int highest = 0;
        // A last registration pass fills in highest and records any agents that arrived late, so
        // they are also sent terminate. Without a package run, highest stays 0 and no terminate is
        // sent.
        if (rm.package_has_run) {
            std::vector<int> new_nodes;
            int new_count = 0;
            register_new_agents(lowest, highest, new_nodes, new_count);
            if (run_management_record_open()) {
                write_record_line("");
                write_record_line(" STATISTICS");
                write_record_line("");
                write_record_line(" For run management efficiency statistics see file " +
                                  efficiency_table_file_name() + ".");
                const std::int64_t refused = rm.transport_active ? tcp_refused_connections() : 0;
                if (refused > 0) {
                    // The refused-connection count is capped at INT_MAX so it fits the int the
                    // text writer takes.
                    const int shown = static_cast<int>(std::min<std::int64_t>(refused, INT_MAX));
                    write_record_line(" Connections refused because their address is not in ENK_AGENT_ALLOW: " +
                                      write_int_to_text(shown, 20) + ".");
                }
                flush_run_management_record();
            }
        }
        if (rm.package_has_run && rm.transport_active) {
            for (int node = lowest; node <= highest; ++node) {
                // Only nodes still in contact (receive_state not 0) are sent terminate; the size
                // test keeps node indexes inside the table.
                if (node < static_cast<int>(rm.agents.receive_state.size()) &&
                    rm.agents.receive_state[node] != 0) {
                    send_terminate(node);
                }
            }
            tcp_close_all();
            rm.agents.receive_state = std::vector<int>();
        }
        release_arrays(rm);
    } else if (ctx().is_worker && rm.transport_active) {
        tcp_close_all();
    }
}

void run_screen_line(const std::string& text) {
    // Neither screen routine flushes the stream. run_screen_line adds a newline; run_screen_text
    // writes the text as it stands.
    std::FILE* out = run_management().screen;
    std::fputs(text.c_str(), out);
    std::fputc('\n', out);
}

void run_screen_text(const std::string& text) { std::fputs(text.c_str(), run_management().screen); }

double get_wall_clock_seconds() {
    const std::int64_t ms = wall_milliseconds();
    std::int64_t whole = ms / 1000;
    std::int64_t rest = ms % 1000;
    // The remainder is kept in 0..999 for negative readings. For example, -1500 ms gives whole -1
    // and rest -500, which becomes whole -2 and rest 500, and the sum is -1.5 seconds.
    if (rest < 0) {
        rest += 1000;
        whole -= 1;
    }
    return static_cast<double>(whole) + static_cast<double>(rest) * 0.001;
}

}  // namespace enk
