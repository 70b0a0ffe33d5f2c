// The program's main routine: start-up in its fixed order, then the phases,
// then the clean-up through which every run ends.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SSE2__) || defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/iteration.h"
#include "foundation/context.h"
#include "foundation/numbers.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

// How the program stops when it refuses its command line: no clean-up, and a
// status that tells scripts the run did not happen.
constexpr int REFUSED_STATUS = 1;

void write_port_unreadable(const std::string& port_text) {
    screen_line("");
    screen_line(" Cannot read port number from \"" + port_text + "\" string.");
    screen_line("");
}

void write_port_not_positive() {
    screen_line("");
    screen_line(" Port number following \":\" must be positive.");
    screen_line("");
}

// The phases after the control file has been read, in their fixed order.
int run_phases(ControlData& cd, EngineRun& run) {
    if (int end = startup_checks(cd, run); end != PHASE_OK) return end;
    if (int end = first_allocations(cd, run); end != PHASE_OK) return end;
    if (int end = open_run_record(cd, run); end != PHASE_OK) return end;
    if (int end = start_run_management_side(cd, run); end != PHASE_OK) return end;
    if (int end = initialise_ensembles(cd, run); end != PHASE_OK) return end;
    if (int end = prepare_iteration_loop(cd, run); end != PHASE_OK) return end;
    return run_iteration_loop(cd, run);
}

}  // namespace

EngineRun& engine_run() {
    static EngineRun run;
    return run;
}

void reset_engine_run() { engine_run() = EngineRun(); }

void set_floating_point_modes() {
#if defined(__SSE2__) || defined(__x86_64__)
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

// The engine's lines go where run management writes its own.
void screen_line(const std::string& text) { run_screen_line(text); }

void write_usage_text() {
    screen_line("");
    screen_line(" ENK_KV is run using the command:");
    screen_line("");
    screen_line("     enk orvafile /h :nnnn");
    screen_line("");
    screen_line(" where");
    screen_line("");
    screen_line("     orvafile is the name of a ORVA control file, and");
    screen_line("     nnnn     is a port number.");
}

int enk_main(int argc, char** argv) {
    set_floating_point_modes();
    // A file that reaches the size limit fails its write, which the program
    // reports as the error it is, instead of ending the process unseen.
    std::signal(SIGXFSZ, SIG_IGN);

    ProgramContext& c = ctx();
    EngineRun& run = engine_run();
    run.report_written = false;
    set_command_line_args(argc, argv);
    c.line_buffer = get_command_line();
    c.version_text = ENK_VERSION;

    screen_line("");
    screen_line(" ENK_KV Version " + c.version_text + ".");

    c.lambda_test_file_name = "t###.##1";
    run.regularisation_weight_factor = 1.0;

    const std::vector<std::string> args = command_line_arguments(argc, argv);
    const HostPortSwitch sw = find_host_port_switch(args);
    switch (sw.kind) {
        case HostPortSwitch::USAGE:
            write_usage_text();
            std::fflush(stdout);
            return REFUSED_STATUS;
        case HostPortSwitch::WORKER:
            c.is_worker = true;
            c.is_manager = false;
            set_message(
                "ENK_KV cannot be run as a worker; it can only be run as the manager. Run ORVA_KV as the "
                "worker.");
            return finish_run(END_ERROR);
        case HostPortSwitch::PORT_UNREADABLE:
            write_port_unreadable(sw.port_text);
            std::fflush(stdout);
            return REFUSED_STATUS;
        case HostPortSwitch::PORT_NOT_POSITIVE:
            write_port_not_positive();
            std::fflush(stdout);
            return REFUSED_STATUS;
        case HostPortSwitch::FOUND:
            break;
    }
    c.is_manager = true;
    c.is_worker = false;

    // Agents may connect from now on; they wait until the run manager first
    // registers agents. Run management gets the port as it was read, nothing
    // else of the command line.
    std::fflush(stdout);
    if (start_run_management(":" + write_int_to_text(sw.port, 20), RUN_MANAGER_MAX_SLOTS) != 0) {
        return finish_run(END_ERROR);
    }
    run.run_management_started = true;

    const ControlFileArgument cf = find_control_file_argument(sw.remaining);
    if (cf.kind == ControlFileArgument::RESTART) {
        set_message(
            "As presently programmed, an ENK_KV run cannot be restarted. Do not include \"/s\" or \"/r\" on the "
            "command line.");
        return finish_run(END_ERROR);
    }
    if (cf.kind == ControlFileArgument::USAGE) {
        write_usage_text();
        std::fflush(stdout);
        return REFUSED_STATUS;
    }
    c.control_file_argument = cf.name;

    const std::string shown = quote_if_blank(c.control_file_argument);
    std::error_code ec;
    if (!std::filesystem::exists(c.control_file_argument, ec)) {
        set_message("Cannot find ORVA control file " + shown + ".");
        return finish_run(END_ERROR);
    }
    screen_line("");
    screen_line("    - reading ORVA control file " + shown + "....");
    std::fflush(stdout);

    ControlData& cd = control_data();
    int status = 0;
    read_control_file(status, 0, 0, c.control_file_argument, 1, 1);
    if (status != 0) return finish_run(END_ERROR);

    return finish_run(static_cast<PhaseEnd>(run_phases(cd, run)));
}

}  // namespace enk
