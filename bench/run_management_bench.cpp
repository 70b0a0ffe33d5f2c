// Run management benchmark: plays the engine's part (stores a package of
// parameter vectors, calls manage_run_package, reads the results back)
// against N local enk_agent processes whose model is trivial, and prints
// runs per second and the manager's CPU time per run. The manager's work per
// run must not grow with the package: for each agent count the last line
// sets the CPU per run of the largest package against the smallest's.
//
// Usage: bench_run_management [RUNS[,RUNS...] [AGENTS[,AGENTS...]]]
// (default: packages of 10000 and 100000 runs with 4 and 16 agents).
// Works in a private folder under /tmp, removed at the end; the two queue
// files of a package of 100000 runs take 1.6 GB there.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "runmgr/runmgr.h"
#include "testsupport/agent_process.h"
#include "testsupport/sockets.h"

using namespace enk;
using enk::testsupport::AgentProcess;
using enk::testsupport::control_file_text;
using enk::testsupport::make_agent_folder;
using enk::testsupport::TempFolder;
using enk::testsupport::write_file;

namespace {

// Arrays built from these counts are 1-based with element 0 unused, hence the +1 sizes below; the
// same counts go into control_file_text for the manager and every agent and into
// exchange_run_dimensions, so they have to agree.
constexpr int kParameters = 10;
constexpr int kOutputs = 10;

// Splits on commas and keeps only positive atoi values, so unparsable or non-positive items
// vanish: "100,x,-5,200" gives {100, 200}. An empty result makes main's loops do nothing.
std::vector<int> parse_list(const char* text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const int v = std::atoi(item.c_str());
        if (v > 0) out.push_back(v);
    }
    return out;
}

// Polls up to 6000 times with 5 ms sleeps (about 30 s plus polling time). Each pass registers
// newly connected agents, then counts the slots from 1 to highest whose receive_state is nonzero;
// lowest, nodes and n are not read afterwards.
bool wait_for_agents(int count) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
        int lowest = 0, highest = 0, n = 0;
        std::vector<int> nodes;
        register_new_agents(lowest, highest, nodes, n);
        int alive = 0;
        for (int i = 1; i <= highest; ++i) alive += run_management().agents.receive_state[i] != 0 ? 1 : 0;
        if (alive >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// One package of run_count runs; false when something went wrong. The
// manager CPU seconds per run in cpu_per_run.
bool run_one_package(int agent_count, int run_count, int package_index, RunPackage& package, QueueFile& pq,
                     QueueFile& oq, double& cpu_per_run) {
    // Run r gets parameter i = r + 0.001 * i, so run 3's second parameter is 3.002, and each
    // vector goes into record r of the parameter queue.
    std::vector<double> values(kParameters + 1, 0.0);
    for (int r = 1; r <= run_count; ++r) {
        for (int i = 1; i <= kParameters; ++i) values[i] = r + 0.001 * i;
        if (store_run_results(kParameters, pq, r, values, pq.name, 1) != 0) return false;
    }
    std::vector<double> work(kOutputs + 1, 0.0);
    std::vector<int> failures(static_cast<std::size_t>(run_count) + 1, 0);
    RunPackageRequest request;
    request.parameter_queue = &pq;
    request.observation_queue = &oq;
    request.run_count = run_count;
    request.restart_file_name = "dummyfile.dat";
    request.work_vector = &work;
    request.continue_on_failure = 1;
    request.package_index = package_index;
    request.run_failure_count = &failures;
    request.package = &package;
    // Only manage_run_package is timed, so filling the parameter queue and reading back the
    // outputs stay out of both the wall and the CPU figures.
    const double cpu0 = cpu_seconds();
    const std::int64_t wall0 = wall_milliseconds();
    manage_run_package(request);
    const double seconds = static_cast<double>(wall_milliseconds() - wall0) / 1000.0;
    const double cpu = cpu_seconds() - cpu0;
    if (request.status != 0) {
        std::fputs((" package failed: " + ctx().message + "\n").c_str(), stdout);
        return false;
    }
    int good = 0;
    std::vector<double> out;
    for (int r = 1; r <= run_count; ++r) {
        bool failed = true;
        // A run counts only when retrieval succeeds, it is not flagged failed, and its first
        // output is 1.0, the first number the echo model writes.
        if (retrieve_run_results(kOutputs, oq, r, out, oq.name, 1, &failed) == 0 && !failed && out[1] == 1.0) ++good;
    }
    // Guards the division when the package finishes within the same millisecond; the columns are
    // agents, runs, seconds, runs/s and manager CPU milliseconds per run.
    const double rate = seconds > 0.0 ? run_count / seconds : 0.0;
    cpu_per_run = cpu / run_count;
    std::fputs((fmt_i(agent_count, 8) + fmt_i(run_count, 10) + fmt_f(seconds, 12, 3) + fmt_f(rate, 12, 1) +
                fmt_f(1000.0 * cpu / run_count, 16, 4) + "\n").c_str(),
               stdout);
    if (good != run_count) {
        std::fputs((" only " + std::to_string(good) + " of " + std::to_string(run_count) +
                    " runs returned good outputs\n").c_str(),
                   stdout);
    }
    std::fflush(stdout);
    return good == run_count;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> run_counts{10000, 100000};
    std::vector<int> agent_counts{4, 16};
    if (argc > 1) run_counts = parse_list(argv[1]);
    if (argc > 2) agent_counts = parse_list(argv[2]);

    // An empty path means the folder could not be made.
    TempFolder temp("enk_bench");
    if (temp.path().empty()) return 1;
    const std::filesystem::path home = std::filesystem::current_path();
    // All relative names (case.orv, the queue files, case.rmr, the agent folders' parent) now
    // resolve inside the temporary folder; the old directory comes back at the end of main.
    std::filesystem::current_path(temp.path());

    // The trivial model: the shell writes fixed numbers.
    std::string command = "echo";
    // With kOutputs = 10 the model is "echo 1 2 3 4 5 6 7 8 9 10 > model.out", which is why the
    // good-run check expects 1.0.
    for (int j = 1; j <= kOutputs; ++j) command += " " + std::to_string(j);
    command += " > model.out";
    write_file("case.orv", control_file_text(kParameters, kOutputs, command));
    int status = 0;
    read_control_file(status, 0, 0, "case.orv", 1, 1);
    if (status != 0) {
        std::fputs((ctx().message + "\n").c_str(), stdout);
        return 1;
    }
    int max_runs = 0;
    for (int n : run_counts) max_runs = std::max(max_runs, n);
    RunPackage package;
    // Preset once for the largest run count so the same package object serves every package in
    // every agent round.
    preset_run_package(package, max_runs);

    std::fputs("  agents      runs     seconds      runs/s  manager CPU ms/run\n", stdout);
    bool ok = true;
    for (int agent_count : agent_counts) {
        // A new port for each agent count, since the manager is started and ended once per round.
        const int port = enk::testsupport::free_port();
        std::FILE* devnull = std::fopen("/dev/null", "w");
        // screen is assigned both before and after start_run_management.
        run_management().screen = devnull;
        start_run_management(":" + std::to_string(port), RUN_MANAGER_MAX_SLOTS);
        RunManagement& rm = run_management();
        rm.screen = devnull;
        ctx().case_name = "case";
        ctx().error_file_name = "case.per";
        ctx().start_hours = get_wall_clock_seconds() / 3600.0;
        exchange_run_dimensions(kParameters, kOutputs, 0, 0, 0);
        open_run_management_record("case.rmr");
        QueueFile pq, oq;
        open_queue_file(pq, PARAMETER_QUEUE_FILE_NAME);
        open_queue_file(oq, OBSERVATION_QUEUE_FILE_NAME);

        std::vector<std::unique_ptr<AgentProcess>> agents;
        for (int k = 1; k <= agent_count; ++k) {
            // Folders are named a<agents>_<k>, so each round's agents get fresh folders.
            const std::filesystem::path folder = temp.path() / ("a" + std::to_string(agent_count) + "_" + std::to_string(k));
            std::filesystem::create_directories(folder);
            write_file(folder / "case.orv", control_file_text(kParameters, kOutputs, command));
            agents.push_back(std::make_unique<AgentProcess>(
                folder, std::vector<std::string>{"case.orv", "/h", "127.0.0.1:" + std::to_string(port)}));
        }
        // A failed wait leaves ok false, which skips the packages but still runs the teardown
        // below before the outer loop breaks.
        if (!wait_for_agents(agent_count)) {
            std::fputs(" agents did not connect\n", stdout);
            ok = false;
        }
        // index is pre-incremented, so the first package gets index 2.
        int index = 1;
        double smallest_cpu = 0.0, largest_cpu = 0.0;
        int smallest = 0, largest = 0;
        for (int runs : run_counts) {
            double cpu_per_run = 0.0;
            if (ok) ok = run_one_package(agent_count, runs, ++index, package, pq, oq, cpu_per_run);
            if (!ok) break;
            // With runs 10000,100000 the smallest is 10000 and the largest 100000, and their CPU
            // ratio is printed below; a value near 1 means the per-run work does not grow with the
            // package.
            if (smallest == 0 || runs < smallest) {
                smallest = runs;
                smallest_cpu = cpu_per_run;
            }
            if (runs > largest) {
                largest = runs;
                largest_cpu = cpu_per_run;
            }
        }
        // Nothing is printed when only one run count is given or all counts are equal, or when the
        // smallest package used no measurable CPU.
        if (ok && largest > smallest && smallest_cpu > 0.0) {
            std::fputs(("          CPU per run, " + std::to_string(largest) + " runs over " + std::to_string(smallest) +
                        " runs:" + fmt_f(largest_cpu / smallest_cpu, 8, 2) + "\n").c_str(),
                       stdout);
            std::fflush(stdout);
        }
        // Teardown runs in this order: end the manager, wait for each agent, close the record,
        // both queues and all units, close /dev/null, then replace the manager state with a fresh
        // RunManagement so the next round starts from nothing.
        end_run_management();
        for (auto& a : agents) a->wait(5000);
        agents.clear();
        close_run_management_record();
        close_queue_file(pq);
        close_queue_file(oq);
        close_all_units();
        std::fclose(devnull);
        run_management() = RunManagement{};
        if (!ok) break;
    }
    std::filesystem::current_path(home);
    return ok ? 0 : 1;
}
