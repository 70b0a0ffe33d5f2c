// Test helpers around real enk_agent processes: a control file and a model
// for an agent's folder, and starting, signalling and reaping agent
// processes. Used by the agent's own tests, the run package tests and the
// run-management benchmark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/bytes.h"
#include "testsupport/files.h"
#include "testsupport/process.h"

namespace enk::testsupport {

// ---- an agent's folder -------------------------------------------------------

// A control file with np adjustable parameters p1.. (value 1.0, no
// transformation), no observations o1.. in one group, the model command and
// the pair model.in / model.out.
inline std::string control_file_text(int np, int no, const std::string& command) {
    std::string t;
    t += "ocf\n* control data\nrestart estimation\n";
    t += std::to_string(np) + " " + std::to_string(no) + " 1 0 1\n";
    t += "1 1 single point 1 0 0\n";
    t += "10.0 -3.0 0.3 0.03 10\n10.0 10.0 0.001\n0.1\n5 0.005 4 4 0.005 4\n0 0 0\n";
    t += "* singular value decomposition\n1\n100 5.0e-7\n0\n";
    t += "* enk\n1234\n20 0 2 0.9 1\n5.0 10.0 10.0 1 0 1.5\n4 2 1\n0\n1 0.05 3\n0\n0\n";
    t += "ens.jcb\nobsens.jcb\nnone\nnone\n";
    t += "* parameter groups\ng1 relative 0.01 0.0 switch 2.0 parabolic\n";
    t += "* parameter data\n";
    for (int i = 1; i <= np; ++i) {
        t += "p" + std::to_string(i) + " none relative 1.0 -1.0e10 1.0e10 g1 1.0 0.0 1\n";
    }
    t += "* observation groups\nobsgp1\n* observation data\n";
    for (int j = 1; j <= no; ++j) t += "o" + std::to_string(j) + " " + std::to_string(j) + ".0 1.0 obsgp1\n";
    t += "* model command line\n" + command + "\n";
    t += "* model input/output\ntpl.tpl model.in\nins.ins model.out\n";
    return t;
}

// A model for control_file_text's parameters: reads the values from
// model.in and writes the outputs o_j = p1 * j + p2 (p2 taken as 0 when
// there is one parameter), all on one line, to model.out. When p1 lies
// within the bounds of a "behaviour" entry the model acts otherwise:
//   p1 = -1  exits with status 3 before writing
//   p1 = -2  writes nothing and exits 0
//   p1 = -3  writes one number too few
//   p1 = -4  writes a word that is not a number
//   p1 = -5  sleeps 30 seconds first (after writing its process group, the
//            group of the command line's shell, to model.pid)
//   p1 = -6  writes NaN
//   p1 = -7  waits until the file ../release<p2> exists (p2 as a whole
//            number; at most 60 seconds), so a test decides when the run
//            ends
//   p1 >= 1000  sleeps (p1 - 1000) milliseconds first
inline std::string model_script(int no) {
    std::string s;
    s += "#!/bin/sh\n";
    s += "p1=$(awk 'NR==2 {print $2}' model.in)\n";
    s += "p2=$(awk 'NR==3 {print $2}' model.in)\n";
    s += "[ -z \"$p2\" ] && p2=0\n";
    s += "case \"$p1\" in\n";
    s += "  -1.0*) exit 3 ;;\n";
    s += "  -2.0*) exit 0 ;;\n";
    s += "  -5.0*) awk '{print $5}' /proc/$$/stat > model.pid; sleep 30 ;;\n";
    s += "  -7.0*) k=$(awk -v p=\"$p2\" 'BEGIN {print int(p)}'); i=0\n";
    s += "         while [ ! -e ../release$k ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done ;;\n";
    s += "esac\n";
    s += "n=" + std::to_string(no) + "\n";
    s += "awk -v p1=\"$p1\" -v p2=\"$p2\" -v n=$n -v out=\"model.out.$$\" 'BEGIN {\n";
    s += "  if (p1 >= 1000) system(\"sleep \" (p1 - 1000) / 1000);\n";
    s += "  m = n; if (p1 == -3) m = n - 1;\n";
    s += "  line = \"\";\n";
    s += "  for (j = 1; j <= m; j++) line = line \" \" (p1 * j + p2);\n";
    s += "  if (p1 == -4) line = \" abc\" line;\n";
    s += "  if (p1 == -6) line = \"NaN\" line;\n";
    s += "  print line > out }'\n";
    // Written whole under a name of its own, then renamed: two agents
    // working in one folder (one connection taking over another's run)
    // never read the other's model.out half written.
    s += "mv -f \"model.out.$$\" model.out\n";
    return s;
}

// Writes an agent folder: case.orv with the given command and model.sh.
inline void make_agent_folder(const std::filesystem::path& folder, int np, int no,
                              const std::string& command = "sh model.sh") {
    std::filesystem::create_directories(folder);
    write_file(folder / "case.orv", control_file_text(np, no, command));
    write_file(folder / "model.sh", model_script(no));
}

// ---- agent processes ---------------------------------------------------------

// The enk_agent program: $ENK_AGENT, else the path the build gave, else the
// agent folder beside the test program's own folder.
inline std::string enk_agent_path() {
    if (const char* env = std::getenv("ENK_AGENT"); env != nullptr && *env != '\0') return env;
#ifdef ENK_AGENT_PATH
    return ENK_AGENT_PATH;
#else
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "agent" / "enk_agent").string();
#endif
}

// One enk_agent process started in its own folder (stdout and stderr to
// stdout.txt and stderr.txt there), in a process group of its own.
class AgentProcess : public ChildProcess {
public:
    AgentProcess() = default;
    AgentProcess(const std::filesystem::path& folder, const std::vector<std::string>& args) {
        start(folder, args);
    }

    void start(const std::filesystem::path& folder, const std::vector<std::string>& args) {
        folder_ = folder;
        ChildProcess::start(folder, enk_agent_path(), args, folder / "stdout.txt", folder / "stderr.txt");
    }
    // Waits up to timeout_ms for the agent to end (see wait_ms).
    int wait(int timeout_ms) { return wait_ms(timeout_ms); }
    std::string stdout_text() const { return out_text(); }
    std::string stderr_text() const { return err_text(); }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace enk::testsupport
