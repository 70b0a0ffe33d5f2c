// One model run of the test agent. See model_run.h.
#include "agent/model_run.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

volatile std::sig_atomic_t agent_model_group = 0;

namespace {

// How often a running model's wait looks at the manager's connection.
constexpr int MANAGER_LOOK_MS = 200;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The time limit runs on the monotonic clock: a step of the wall clock
// must not kill a model early or let it run late.
std::int64_t monotonic_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How a wait for the model ended.
enum class ChildWait { ended, timed_out, manager_gone };

// Waits for the child to end, at most `ms` milliseconds (-1: no limit),
// looking at the manager's connection between waits: a model whose results
// nobody can take must not run on (and hold its machine) for ever.
ChildWait wait_for_child(pid_t pid, int pidfd, std::int64_t ms, int& wstatus) {
    const std::int64_t deadline = ms < 0 ? -1 : monotonic_milliseconds() + ms;
    for (;;) {
        const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) return ChildWait::ended;
        if (r < 0 && errno != EINTR) {
            wstatus = 0;
            return ChildWait::ended;  // nothing left to wait for
        }
        if (tcp_peer_closed(0)) return ChildWait::manager_gone;
        int step = MANAGER_LOOK_MS;
        if (deadline >= 0) {
            const std::int64_t left = deadline - monotonic_milliseconds();
            if (left <= 0) return ChildWait::timed_out;
            if (left < step) step = static_cast<int>(left);
        }
        if (pidfd >= 0) {
            // The process descriptor turns readable when the child ends, so
            // a short model is answered at once rather than after a sleep.
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, step);
        } else {
            sleep_milliseconds(1);
        }
    }
}

// Ends the model's whole process group: SIGTERM first, so that it may
// clean up; what is left after MODEL_END_GRACE_MS is killed. The command's
// shell is reaped.
void end_model_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    const std::int64_t deadline = monotonic_milliseconds() + MODEL_END_GRACE_MS;
    bool reaped = false;
    int wstatus = 0;
    for (;;) {
        if (!reaped) {
            const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
            reaped = r == pid || (r < 0 && errno != EINTR);
        }
        // The group is gone when no process of it is left; the shell counts
        // until it is reaped.
        if (reaped && ::kill(-pid, 0) != 0 && errno == ESRCH) return;
        if (monotonic_milliseconds() >= deadline) break;
        sleep_milliseconds(20);
    }
    ::kill(-pid, SIGKILL);
    if (!reaped) {
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

int agent_model_from_control_data(AgentModel& model) {
    const ControlData& cd = control_data();
    model = AgentModel{};
    if (cd.dims.NUMCOM < 1 || static_cast<int>(cd.model_files.model_command.size()) < 2) {
        set_message("The control file names no model command.");
        return 1;
    }
    if (cd.model_files.model_input_file.size() < 2 || cd.model_files.model_output_file.size() < 2) {
        set_message("The control file names no model input file or no model output file.");
        return 1;
    }
    model.commands = cd.model_files.model_command;
    model.input_file = trim_right(cd.model_files.model_input_file[1]);
    model.output_file = trim_right(cd.model_files.model_output_file[1]);
    model.parameter_count = cd.dims.parameter_count;
    model.names = cd.parameters.name;
    model.scales = cd.parameters.scale;
    model.offsets = cd.parameters.offset;
    model.names.resize(static_cast<std::size_t>(model.parameter_count) + 1);
    model.scales.resize(static_cast<std::size_t>(model.parameter_count) + 1, 1.0);
    model.offsets.resize(static_cast<std::size_t>(model.parameter_count) + 1, 0.0);
    model.precision_word = cd.settings.precision == 1 ? "double" : "single";
    model.decimal_point_word = cd.settings.decimal_point == 1 ? "nopoint" : "point";
    model.output_count = cd.dims.observation_count;
    return 0;
}

int write_parameter_values_file(const std::string& file, const AgentModel& model,
                                const std::vector<double>& values) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) return 1;
    bool bad = write_text_line(f, "  " + model.precision_word + " " + model.decimal_point_word) != 0;
    for (int i = 1; i <= model.parameter_count && !bad; ++i) {
        const double v = static_cast<std::size_t>(i) < values.size() ? values[i] : 0.0;
        bad = write_text_line(f, param_value_line(model.names[i], v, model.scales[i], model.offsets[i])) != 0;
    }
    if (std::fclose(f) != 0) bad = true;
    return bad ? 1 : 0;
}

int run_model_command(const std::string& command, int time_limit_seconds, std::string& reason) {
    reason.clear();
    std::fflush(nullptr);
    const char* text = command.c_str();
    const pid_t pid = ::fork();
    if (pid < 0) {
        reason = "the model command cannot be started";
        return 1;
    }
    if (pid == 0) {
        // Own process group: a time limit then takes down everything the
        // command started, not the shell alone.
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", text, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    agent_model_group = pid;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    int wstatus = 0;
    const std::int64_t limit_ms = time_limit_seconds > 0 ? std::int64_t{time_limit_seconds} * 1000 : -1;
    const ChildWait how = wait_for_child(pid, pidfd, limit_ms, wstatus);
    int status = 0;
    if (how == ChildWait::manager_gone) {
        end_model_group(pid);
        reason = "the connection to the manager was lost; the model command was ended";
        status = 1;
    } else if (how == ChildWait::timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        reason = "the model command was killed after " + write_int_to_text(time_limit_seconds, 20) +
                 " seconds";
        status = 1;
    } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
        reason = "the model command ended with status " + write_int_to_text(WEXITSTATUS(wstatus), 20);
        status = 1;
    } else if (WIFSIGNALED(wstatus)) {
        reason = "the model command ended on signal " + write_int_to_text(WTERMSIG(wstatus), 20);
        status = 1;
    }
    agent_model_group = 0;
    if (pidfd >= 0) ::close(pidfd);
    return status;
}

int read_model_outputs(const std::string& file, int n, std::vector<double>& outputs,
                       std::string& reason) {
    reason.clear();
    outputs.assign(static_cast<std::size_t>(n > 0 ? n : 0) + 1, 0.0);
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) {
        reason = "model output file " + quoted(file) + " is missing";
        return 1;
    }
    int got = 0;
    std::string line;
    int rc = 0;
    while (got < n && (rc = read_text_line(f, line)) == 0) {
        std::size_t i = 0;
        while (got < n && i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == ',')) ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != ',') ++i;
            if (i == start) break;
            double v = 0.0;
            if (read_double_from_text(line.substr(start, i - start), v) != 0 || !std::isfinite(v)) {
                std::fclose(f);
                reason = "model output file " + quoted(file) + " holds \"" + line.substr(start, i - start) +
                         "\", which is not a number";
                return 1;
            }
            outputs[static_cast<std::size_t>(++got)] = v;
        }
    }
    std::fclose(f);
    if (got < n) {
        reason = rc > 0 ? "model output file " + quoted(file) + " cannot be read"
                        : "model output file " + quoted(file) + " holds too few numbers";
        return 1;
    }
    return 0;
}

std::string carry_out_model_run(const AgentModel& model, const std::vector<double>& values,
                                const int block[4], int time_limit_seconds,
                                std::vector<double>& outputs) {
    const std::size_t n = static_cast<std::size_t>(model.output_count > 0 ? model.output_count : 0);
    auto fill = [&](double value) { outputs.assign(n + 1, value); };

    const int index = block[0];
    if (index < 1 || index >= static_cast<int>(model.commands.size())) {
        fill(UNKNOWN_COMMAND_VALUE);
        return "model command index " + write_int_to_text(index, 20) + " is not in the control file";
    }
    if (write_parameter_values_file(model.input_file, model, values) != 0) {
        fill(INPUT_NOT_WRITTEN_VALUE);
        return "model input file " + quoted(model.input_file) + " cannot be written";
    }
    // An output file left from an earlier run must never pass for this
    // run's outputs.
    {
        const std::string saved = ctx().message;
        const int gone = delete_file(model.output_file);
        ctx().message = saved;
        if (gone != 0) {
            fill(FAILED_RUN_VALUE);
            return "model output file " + quoted(model.output_file) + " cannot be removed";
        }
    }
    std::string reason;
    if (run_model_command(model.commands[static_cast<std::size_t>(index)], time_limit_seconds, reason) != 0 ||
        read_model_outputs(model.output_file, model.output_count, outputs, reason) != 0) {
        fill(FAILED_RUN_VALUE);
        return reason;
    }
    // The manager reads the outputs' check value for sentinels: genuine
    // outputs that fall in a failure band would be misread as another
    // failure (a different NUMCOM, say), so they are reported as what they
    // are.
    if (classify_run_result(run_check_value(outputs, model.output_count)) != RunResult::success) {
        fill(FAILED_RUN_VALUE);
        return "model output file " + quoted(model.output_file) + " holds values the protocol keeps for failures";
    }
    return std::string();
}

}  // namespace enk
