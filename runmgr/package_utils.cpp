// Run-management utilities that other programs of the suite use: the count
// of fast agents, a listing of a process's descendants, printable copies,
// closing and deleting with retries, the failing-agent warning and the
// fatal-text exit.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/messages.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/package.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

namespace {

// Counts nodes 1 to highest whose receive_state is nonzero, also stopping at the end of that
// table, so node 0 is never counted. For example, highest 4 with states 1, 0, -1, 1 for nodes 1 to
// 4 gives 3.
int connected_agents(int highest) {
    const AgentTable& a = run_management().agents;
    int count = 0;
    for (int n = 1; n <= highest && n < static_cast<int>(a.receive_state.size()); ++n) {
        if (a.receive_state[n] != 0) ++count;
    }
    return count;
}

}  // namespace

// Sets count through one of three paths. With no run yet in the package, it counts agents whose
// benchmark is within factor of the smallest positive benchmark. With a run but no assignments, it
// counts connected agents. Otherwise it counts idle, alive candidates near the fastest candidate.
// Whenever no run has been handed out, it first waits until the number of connected agents stops
// changing.
void FASTSLAVES(int& count, double factor, int mode) {
    RunManagement& rm = run_management();
    const RunPackageState& s = run_package_state();
    AgentTable& a = rm.agents;
    // Zeroed here so that every return below starts from zero.
    count = 0;
    int lowest = 1;
    // highest starts at 0 and becomes whatever register_new_agents leaves in it; the loops below
    // use it as the last node.
    int highest = 0;
    std::vector<int> new_nodes;
    int new_count = 0;

    // No package in this session yet means no run handed out yet.
    const bool none_handed_out = !rm.package_has_run || s.assignment_count == 0;
    if (none_handed_out) {
        register_new_agents(lowest, highest, new_nodes, new_count);
        int previous = connected_agents(highest);
        // same counts polls in a row that see an unchanged agent count, starting at 1, so the wait
        // ends after five unchanged polls.
        int same = 1;
        // Mode 0 explains the wait in terms of the lambda decision; any other mode explains it in
        // terms of the MATCHAGENTS criterion.
        if (mode == 0) {
            run_screen_line("");
            run_screen_line(std::string(" The first parallel model runs are for testing ") + "parameter upgrades.");
            run_screen_line("");
            run_screen_line(std::string(" A decision must be made on the number of Marquardt ") + "lambdas to employ.");
            run_screen_line("");
            run_screen_line(std::string(" ORVA_KV will wait for one minute after any agent ") + "appears in order to ");
            run_screen_line(std::string(" provide time for multiple agents to come on line so ") + "that it knows how");
            run_screen_line(" many runs to parallelize.");
        } else {
            run_screen_line("");
            run_screen_line(std::string(" ORVA_KV will wait for one minute to determine ") + "the number of agents");
            run_screen_line(std::string(" at its disposal so that it can respect the ") + "MATCHAGENTS criterion");
            run_screen_line(std::string(" when designing a simultaneous parameter ") + "increments strategy.");
        }
        // Flushed so that the explanation is on screen before the polls begin.
        std::fflush(rm.screen);
        // Any change in the count restarts the streak. For example, counts 2, 3, 3, 3, 3, 3 reset
        // the streak at the first 3, and five further unchanged polls are then needed. The loop
        // never ends while agents keep appearing or vanishing.
        while (same < 6) {
            wait_hundredths(1000);
            register_new_agents(lowest, highest, new_nodes, new_count);
            const int now = connected_agents(highest);
            if (now == previous) {
                ++same;
            } else {
                same = 1;
                previous = now;
            }
        }
    } else {
        // When runs have already been handed out, agents are registered once, without waiting.
        register_new_agents(lowest, highest, new_nodes, new_count);
    }
    // Clamped so that benchmark_seconds[n] stays in range in the loops below.
    highest = std::min(highest, static_cast<int>(a.benchmark_seconds.size()) - 1);

    // Nonpositive benchmarks are skipped and can never become the smallest. For example,
    // benchmarks 2.0, 3.0, 5.0 and 0 with factor 2 give smallest 2.0 and count 2. If all
    // benchmarks are nonpositive, count stays 0.
    if (!rm.package_has_run) {
        float smallest = 0.0f;
        for (int n = 1; n <= highest; ++n) {
            const float b = a.benchmark_seconds[n];
            if (b > 0.0f && (smallest == 0.0f || b < smallest)) smallest = b;
        }
        for (int n = 1; n <= highest; ++n) {
            const float b = a.benchmark_seconds[n];
            if (b > 0.0f && b <= factor * smallest) ++count;
        }
        return;
    }
    // A package that has run but has no assignments counts every connected agent.
    if (none_handed_out) {
        count = connected_agents(highest);
        return;
    }
    // Alive agents that are idle or about to be confirmed idle.
    std::vector<int> candidates;
    // push_back can throw bad_alloc; the message is printed and the program exits with status 1.
    try {
        for (int n = 1; n <= highest; ++n) {
            // A node beyond node_run is treated as run -1. A candidate must have a nonzero
            // receive_state and a run of 0 or -1.
            const int run = n < static_cast<int>(s.node_run.size()) ? s.node_run[n] : -1;
            if (a.receive_state[n] != 0 && (run == 0 || run == -1)) candidates.push_back(n);
        }
    } catch (const std::bad_alloc&) {
        run_screen_line("");
        run_screen_line(std::string(" *** Allocation error in FASTSLAVES function ") + "***");
        run_screen_line("");
        std::fflush(rm.screen);
        std::exit(1);
    }
    double longest = 0.0;
    // The longest run time is taken over all nodes up to highest, not only over the candidates.
    for (int n = 1; n <= highest; ++n) longest = std::max(longest, a.max_run_time[n]);
    // When the longest time lies strictly between 0 and 10, the benchmark filter is skipped and
    // each distinct identification counts once.
    const bool unlimited = longest > 0.0 && longest < 10.0;
    // The smallest uses absolute benchmarks among candidates only; zero benchmarks are skipped.
    double smallest = 0.0;
    for (int n : candidates) {
        const double b = std::fabs(a.benchmark_seconds[n]);
        if (b > 0.0 && (smallest == 0.0 || b < smallest)) smallest = b;
    }
    std::vector<std::string> seen;
    for (int n : candidates) {
        const double b = std::fabs(a.benchmark_seconds[n]);
        // For example, smallest 4 with factor 1.5 skips candidates whose absolute benchmark is
        // above 6. If no candidate has a nonzero benchmark, smallest is 0 and none is skipped.
        if (!unlimited && smallest > 0.0 && b > factor * smallest) continue;
        if (unlimited) {
            // Several connections of one agent count once.
            const std::string id = trim_right(a.identification[n]);
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
        }
        ++count;
    }
}

// Lists every descendant of pid, generation by generation, into 1-based ids and names; slot 0 is
// unused. status is 0 on success and 4 when /proc cannot be opened. It is 20 once more descendants
// exist than capacity allows, leaving count at capacity with the entries stored so far.
void list_child_processes(int& status, int& count, int pid, int capacity, std::vector<int>& ids,
                          std::vector<std::string>& names) {
    status = 0;
    count = 0;
    // A negative capacity is treated as 0, so any descendant at all yields status 20.
    ids.assign(static_cast<std::size_t>(capacity > 0 ? capacity : 0) + 1, 0);
    names.assign(static_cast<std::size_t>(capacity > 0 ? capacity : 0) + 1, std::string());

    // The listing: every process with its parent and its name.
    struct Entry {
        int id;
        int parent;
        std::string name;
    };
    std::vector<Entry> listing;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        status = 4;
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        // Only all-digit entries are process ids; entries such as "self" are skipped.
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + entry + "/stat");
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string stat = ss.str();
        // The name lies between the first '(' and the last ')', because a name may itself contain
        // parentheses or blanks. The state and the parent id follow the ')'.
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        // A process that vanished before its stat could be read gives empty text and is skipped
        // here.
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        if (!(rest >> state >> parent)) continue;
        const std::string raw = stat.substr(open + 1, close - open - 1);
        // The name is sized to the raw text, so copy_printable_chars drops control bytes and pads
        // with blanks; it is then trimmed and lowercased.
        std::string name(raw.size(), ' ');
        copy_printable_chars(raw.data(), name, static_cast<int>(raw.size()));
        name = trim_right(name);
        lower_case(name);
        listing.push_back({std::atoi(entry.c_str()), parent, name});
    }
    ::closedir(dir);

    // Generation by generation: the children of the last generation found.
    std::vector<int> generation{pid};
    // For example, pid 100 with child 200 and grandchild 300 adds 200 from generation {100}, then
    // 300 from {200}; {300} finds nothing, and the loop ends.
    while (!generation.empty()) {
        std::vector<int> next;
        for (const Entry& e : listing) {
            if (std::find(generation.begin(), generation.end(), e.parent) == generation.end()) continue;
            // pid itself is never listed, even when an entry names a member of the generation as
            // its parent.
            if (e.id == pid) continue;
            // Checked before storing, so ids never receives an index beyond capacity.
            if (count >= capacity) {
                status = 20;
                return;
            }
            ++count;
            ids[static_cast<std::size_t>(count)] = e.id;
            names[static_cast<std::size_t>(count)] = e.name;
            next.push_back(e.id);
        }
        generation.swap(next);
    }
}

// dest keeps its length and is blanked. Bytes 32 to 126 of source are copied in order and all
// others are dropped, stopping at source_length or when dest is full. For example, "a\tb" into 4
// characters gives "ab  ".
void copy_printable_chars(const char* source, std::string& dest, int source_length) {
    const std::size_t length = dest.size();
    dest.assign(length, ' ');
    std::size_t used = 0;
    for (int i = 0; i < source_length && used < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(source[i]);
        if (c >= 32 && c <= 126) dest[used++] = static_cast<char>(c);
    }
}

// A unit with no stream succeeds at once unless mode is 2, which forces the close attempts. Up to
// 21 closes are tried with wait_hundredths(0) between them; if all fail, error 124 is reported and
// status is 1.
void close_file_with_retry(int& status, int unit, int mode, const std::string& file_name) {
    status = 0;
    if (mode != 2 && unit_stream(unit) == nullptr) return;
    for (int attempt = 1; attempt <= 21; ++attempt) {
        if (close_unit(unit) == 0) return;
        wait_hundredths(0);
    }
    report_error(124, 1, file_name);
    status = 1;
}

// With a negative unit and no such file, nothing is tried. Up to 11 deletions are attempted, and
// ctx().message is restored after each one so that a failed attempt leaves no message behind. A
// unit below -1000 returns after the first attempt with status 0. An error inside exists counts as
// the file being absent.
void delete_file_with_retry(int& status, int unit, const std::string& file_name) {
    status = 0;
    const std::string name = trim_right(file_name);
    std::error_code ec;
    if (unit < 0 && !std::filesystem::exists(name, ec)) return;
    const std::string saved = ctx().message;
    for (int attempt = 1; attempt <= 11; ++attempt) {
        delete_file(name);
        ctx().message = saved;
        wait_hundredths(0);
        if (unit < -1000) return;
        if (!std::filesystem::exists(name, ec)) return;
    }
    report_error(125, 1, name);
    status = 1;
}

// Lines go to the screen and, when run_record_unit is positive and open, to that unit too. An
// agent is listed when it has more than 3 failures and no successes, so 4 failures and 0 successes
// is listed while 3 is not. The heading and the footer appear only when at least one agent is
// listed.
void warn_failing_agents(int run_record_unit) {
    const RunManagement& rm = run_management();
    const AgentTable& a = rm.agents;
    std::FILE* record = run_record_unit > 0 ? unit_stream(run_record_unit) : nullptr;
    const auto both = [&](const std::string& text) {
        run_screen_line(text);
        if (record != nullptr) write_text_line(record, text);
    };
    int highest = 0;
    // The scan runs downward from the end of registered_identification and stops at the first node
    // with a working folder or any recorded run.
    for (int n = static_cast<int>(a.registered_identification.size()) - 1; n >= 1 && highest == 0; --n) {
        if (trimmed_length(a.working_folder[n]) > 0 || a.successes[n] + a.failures[n] + a.abandons[n] > 0) {
            highest = n;
        }
    }
    bool first = true;
    for (int n = 1; n <= highest; ++n) {
        if (a.failures[n] <= 3 || a.successes[n] != 0) continue;
        if (first) {
            both("");
            both(std::string(" WARNING: possible parallel run management ") + "problem.");
            first = false;
        }
        both(" Run agent " + write_int_to_text(n, 10) + " has had " + write_int_to_text(a.failures[n], 10) +
             " run failures but " + "no successes.");
    }
    if (!first) {
        both("");
        both(std::string(" See run management file (case.rmr) and run ") + "efficiency file (case.rme)");
        both(" for run stats.");
        both("");
    }
    std::fflush(rm.screen);
    if (record != nullptr) std::fflush(record);
}

// Trailing blanks are trimmed before the text reaches tcp_fatal_named.
void report_fatal_text(const std::string& text) { tcp_fatal_named(trim_right(text)); }

}  // namespace enk
