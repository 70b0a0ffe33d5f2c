// enk_agent: a test agent that speaks the agent protocol with the run
// manager and carries out each run with the model command of its control
// file. Usage: enk_agent CONTROLFILE /h HOST:PORT. See README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "agent/model_run.h"
#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "foundation/numbers.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "runmgr/agent_end.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace {

// Ends the agent on a termination signal, taking the running model down
// with it.
extern "C" void on_termination_signal(int sig) {
    // agent_model_group holds the model shell's pid, which is also its process group id because
    // the model runs in a group of its own; 0 means no model is running.
    const pid_t group = static_cast<pid_t>(enk::agent_model_group);
    // The negative pid sends SIGKILL to the whole group, so processes the command started die too;
    // _exit is used because it may be called from a signal handler.
    if (group > 0) ::kill(-group, SIGKILL);
    ::_exit(128 + sig);
}

void usage() {
    std::fputs("\n Usage: enk_agent CONTROLFILE /h HOST:PORT\n\n", stdout);
    std::fflush(stdout);
}

// Splits at the last colon, so "[::1]:4004" keeps its brackets in the host; rejects an empty port,
// a blank host and "[]". For example, ":4004" fails because the colon is at position 0.
bool is_host_port(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    const std::string host = text.substr(0, colon);
    return host != "[]" && enk::trimmed_length(host) > 0;
}

// Compares the last four characters case-blind: "case.ORV" stays as it is, and "nothere" becomes
// "nothere.orv".
std::string with_extension(const std::string& name) {
    if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        enk::lower_case(tail);
        if (tail == ".orv") return name;
    }
    return name + ".orv";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace enk;
    set_command_line_args(argc, argv);
    if (argc != 4 || (std::string(argv[2]) != "/h" && std::string(argv[2]) != "/H") ||
        !is_host_port(argv[3])) {
        usage();
        return 1;
    }
    const std::string control_file = with_extension(argv[1]);
    const std::string host_port = argv[3];

    // Worker mode: the reader leaves out what only a manager needs.
    ctx().is_worker = true;
    ctx().is_manager = false;
    int status = 0;
    // A nonzero status leaves its reason in ctx().message, which is printed before the agent exits
    // with 1.
    read_control_file(status, 0, 0, control_file, 0, 1);
    AgentModel model;
    if (status == 0) status = agent_model_from_control_data(model);
    if (status != 0) {
        write_wrapped_message(stdout, ctx().message);
        std::fflush(stdout);
        return 1;
    }

    // The handlers are set only once the control file has been read, so any model started after
    // this point is taken down with the agent.
    std::signal(SIGTERM, on_termination_signal);
    std::signal(SIGINT, on_termination_signal);
    std::signal(SIGHUP, on_termination_signal);

    start_run_management(host_port, 1);
    int np = 0, no = 0, time_limit = 0, svd_flag = 0, reserved = 0;
    // A mismatch with the control file ends the agent fatally before any run, as in "3 parameter
    // values" against a control file with 2.
    agent_exchange_run_dimensions(np, no, time_limit, svd_flag, reserved);
    const ControlData& cd = control_data();
    if (np != cd.dims.all_parameter_count || no != cd.dims.observation_count) {
        tcp_fatal_named("The manager's run dimensions (" + write_int_to_text(np, 20) + " parameter values, " +
                        write_int_to_text(no, 20) + " outputs) differ from those of control file " +
                        control_file + ".");
    }

    // Each vector has one extra slot because the tables are indexed from 1, so the values sit in
    // values[1..np].
    std::vector<double> values(static_cast<std::size_t>(np) + 1, 0.0);
    std::vector<double> outputs(static_cast<std::size_t>(no) + 1, 0.0);
    for (;;) {
        int block[4] = {0, 0, 0, 0};
        // A result of 0 ends the session and 1 is an error with a message. Otherwise, status holds
        // the run's status, and FILE_TRANSFER_STATUS marks a file push or request, which gets no
        // run result.
        const int result = agent_receive_command(values, status, block);
        if (result == 0) break;
        if (result == 1) {
            write_wrapped_message(stdout, ctx().message);
            std::fflush(stdout);
            end_run_management();
            return 1;
        }
        if (status == FILE_TRANSFER_STATUS) continue;

        // A run. With the parameter-file flag the manager names a parameter
        // value file to write as well.
        if (block[3] == 1) {
            // The name arrives as a blank-padded field; agent_local_file_name turns it into a name
            // in the working folder, and an empty name skips the file.
            std::string name(IDENTIFICATION_LENGTH, ' ');
            LYNGETSTRING(name, IDENTIFICATION_LENGTH);
            const std::string local = agent_local_file_name(name);
            if (!local.empty()) write_parameter_values_file(local, model, values);
        }
        std::string reason;
        // A nonzero status from the receive fills every output with FAILED_RUN_VALUE without
        // running the model.
        if (status != 0) {
            outputs.assign(static_cast<std::size_t>(no) + 1, FAILED_RUN_VALUE);
            reason = trim_right(ctx().message);
        } else {
            reason = carry_out_model_run(model, values, block, time_limit, outputs);
        }
        if (!reason.empty()) {
            std::fputs((" Model run failed: " + reason + ".\n").c_str(), stdout);
            std::fflush(stdout);
        }
        // Every run sends its results back, failed or not, which keeps the agent in step with the
        // manager.
        agent_send_run_results(values, outputs);
    }
    end_run_management();
    return 0;
}
