// The program's command line: "enk orvafile /h :nnnn".
//
// Switches are matched as whole arguments, never as pieces of a path, so a
// control file under /home is never taken for the host-and-port switch.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

constexpr int MAX_ARGUMENTS = 10;
constexpr int ARGUMENT_LENGTH = 256;
constexpr int PORT_FIELD_WIDTH = 15;

bool is_blank(const std::string& s) { return trimmed_length(s) == 0; }

// "/h" alone, or "/h:..." (the switch and its host-and-port text in one).
bool is_switch(const std::string& arg, const std::string& sw) {
    if (arg == sw) return true;
    return arg.size() > sw.size() && arg.compare(0, sw.size(), sw) == 0 && arg[sw.size()] == ':';
}

// The arguments joined as the command line shows them: an argument holding a
// blank is put in double quotes unless it starts with a quote.
std::string join_arguments(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& raw : args) {
        std::string a = trim_right(raw);
        if (a.find(' ') != std::string::npos) {
            size_t lead = a.find_first_not_of(' ');
            a = a.substr(lead);
            if (a[0] != '"' && a[0] != '\'') a = "\"" + a + "\"";
        }
        line += a;
        line += ' ';
    }
    return line;
}

}  // namespace

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int j = 1; j < argc && j <= MAX_ARGUMENTS; ++j) {
        std::string a = argv[j] ? argv[j] : "";
        if (a.size() > static_cast<size_t>(ARGUMENT_LENGTH)) a.resize(ARGUMENT_LENGTH);
        args.push_back(a);
    }
    return args;
}

HostPortSwitch find_host_port_switch(const std::vector<std::string>& args) {
    HostPortSwitch result;
    std::vector<std::string> rest;
    for (const std::string& a : args) {
        if (a != "/kvstart") rest.push_back(a);
    }

    // "/H" counts only when no argument is the lower-case switch.
    std::string sw = "/h";
    if (std::none_of(rest.begin(), rest.end(), [](const std::string& a) { return is_switch(a, "/h"); })) {
        sw = "/H";
    }
    auto it = std::find_if(rest.begin(), rest.end(), [&](const std::string& a) { return is_switch(a, sw); });
    if (it == rest.end()) {
        result.kind = HostPortSwitch::USAGE;
        return result;
    }

    size_t k = static_cast<size_t>(it - rest.begin());
    std::string host_port;
    size_t consumed = 1;
    if (rest[k] == sw) {
        if (k + 1 < rest.size()) {
            host_port = rest[k + 1];
            consumed = 2;
        }
    } else {
        host_port = rest[k].substr(sw.size());
    }
    for (size_t j = 0; j < rest.size(); ++j) {
        if (j < k || j >= k + consumed) result.remaining.push_back(rest[j]);
    }

    size_t colon = host_port.find(':');
    if (colon == std::string::npos) {
        result.kind = HostPortSwitch::USAGE;
        return result;
    }
    if (!is_blank(host_port.substr(0, colon))) {
        result.kind = HostPortSwitch::WORKER;
        return result;
    }
    std::string field = pad_to(host_port.substr(colon + 1), PORT_FIELD_WIDTH);
    result.port_text = trim_right(field);
    int port = 0;
    if (read_int_from_text(field, port) != 0) {
        result.kind = HostPortSwitch::PORT_UNREADABLE;
        return result;
    }
    result.port = port;
    result.kind = port < 1 ? HostPortSwitch::PORT_NOT_POSITIVE : HostPortSwitch::FOUND;
    return result;
}

ControlFileArgument find_control_file_argument(const std::vector<std::string>& remaining) {
    ControlFileArgument result;
    std::vector<std::string> words;
    bool restart = false;
    for (const std::string& a : remaining) {
        if (a == "/r" || a == "/R" || a == "/s" || a == "/S") {
            restart = true;
        } else {
            words.push_back(a);
        }
    }
    if (restart) {
        result.kind = ControlFileArgument::RESTART;
        return result;
    }

    // A quoted name may hold blanks; words are otherwise separated by blanks,
    // TABs and commas.
    std::string line = join_arguments(words);
    bool quoted = line.find_first_of("\"'") != std::string::npos;
    hide_quoted_blanks(line);
    std::vector<int> first, last;
    if (split_line(1, first, last, line) != 0 || split_line(2, first, last, line) == 0) {
        result.kind = ControlFileArgument::USAGE;
        return result;
    }
    split_line(1, first, last, line);
    std::string name = substr_pos(line, first[1], last[1]);
    if (name.size() > static_cast<size_t>(ARGUMENT_LENGTH)) name.resize(ARGUMENT_LENGTH);
    // Only blanks hidden inside quotes are given back; a name without quotes
    // keeps every byte it has.
    if (quoted) replace_char_by_blank(name, HIDDEN_BLANK);
    name = trim_right(name);

    int n = static_cast<int>(name.size());
    std::string extension = n >= 4 ? name.substr(n - 4) : name.substr(0, std::min(n, 4));
    lower_case(extension);
    if (extension != ".orv") name += ".orv";

    result.kind = ControlFileArgument::FOUND;
    result.name = name;
    return result;
}

}  // namespace enk
