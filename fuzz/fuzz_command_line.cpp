// The enk command line: the input is cut at NUL bytes into arguments, which
// go through the same steps as in the program (argument list, host-and-port
// switch, restart switches and control file name).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces(1, "enk");
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            pieces.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    pieces.push_back(current);
    if (pieces.size() > 40) return 0;
    std::vector<char*> argv;
    for (std::string& p : pieces) argv.push_back(p.data());
    argv.push_back(nullptr);

    const std::vector<std::string> args =
        enk::command_line_arguments(static_cast<int>(pieces.size()), argv.data());
    if (args.size() > 10) std::abort();
    for (const std::string& a : args) {
        if (a.size() > 256) std::abort();
    }
    const enk::HostPortSwitch sw = enk::find_host_port_switch(args);
    if (sw.kind == enk::HostPortSwitch::FOUND && sw.port < 1) std::abort();
    const enk::ControlFileArgument cf = enk::find_control_file_argument(sw.remaining);
    if (cf.kind == enk::ControlFileArgument::FOUND && cf.name.size() < 4) std::abort();
    // The program also looks at everything before the switch is found.
    enk::find_control_file_argument(args);
    return 0;
}
