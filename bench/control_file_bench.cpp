// Control file reading benchmark: writes control files of the shapes that
// large models have (many parameters and observations, tied parameters, one
// prior-information item per parameter, one group per parameter) into a
// private folder, then for each file times `wc -l` of it and a read of it in
// a child process of its own, and prints
//   - read time against `wc -l` time of the same file, measured in the same
//     run, so the ratio does not depend on the machine;
//   - the floor: what the foundation's line and field readers alone take on
//     the same file (see floor_child), against `wc -l` as well;
//   - the growth exponent of the read time between the small and the large
//     file of a shape (1 is linear in the file size);
//   - the child's peak resident memory against the file size and the
//     tables' payload (what the data model holds after the read).
//
// Usage: bench_control_file [SCALE]   (SCALE 1 by default: the full sizes;
// 0.1 writes files a tenth as large, for a quick look).
// A child is started as "bench_control_file --read FILE WARM": it reads the
// small file WARM, then FILE, and prints "status seconds peak_kilobytes
// payload_bytes" for FILE, the peak without the memory the program held
// before that read; "--floor FILE" prints "status seconds numbers".
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "testsupport/files.h"

extern char** environ;

using namespace enk;

namespace {

// ---- The child: one read, its time, its peak memory, the payload ---------

template <class T>
double payload(const std::vector<T>& v) {
    return static_cast<double>(v.size() * sizeof(T));
}

// Strings also own their characters when these do not fit the string itself.
double payload(const std::vector<std::string>& v) {
    double bytes = static_cast<double>(v.size() * sizeof(std::string));
    for (const std::string& s : v) {
        if (s.capacity() > sizeof(std::string) - 1) bytes += static_cast<double>(s.capacity() + 1);
    }
    return bytes;
}

double tables_payload() {
    const ControlData& cd = control_data();
    const ParameterRecord& p = cd.parameters;
    const ParameterGroupRecord& g = cd.parameter_groups;
    const ObservationGroupRecord& og = cd.observation_groups;
    const ObservationRecord& o = cd.observations;
    const PriorTermRecord& t = cd.prior_terms;
    double bytes = payload(p.name) + payload(p.value) + payload(p.transform) +
                   payload(p.change_limit) + payload(p.lower_bound) + payload(p.upper_bound) +
                   payload(p.group) + payload(p.scale) + payload(p.offset) + payload(p.DERCOM) +
                   payload(p.initial_value);
    bytes += payload(g.name) + payload(g.increment_type) + payload(g.increment) +
             payload(g.increment_lower_bound) + payload(g.increment_multiplier) +
             payload(g.FORCEN) + payload(g.DERMTHD) + payload(g.SPLITTHRESH) +
             payload(g.split_relative_difference) + payload(g.split_action);
    bytes += payload(og.OBGNME) + payload(og.has_covariance_file) + payload(og.target_phi) +
             payload(og.regulgroup) + payload(og.covariance_index);
    bytes += payload(o.name) + payload(o.value) + payload(o.weight_squared) + payload(o.group) +
             payload(o.standard_deviation) + payload(o.simulated);
    bytes += payload(t.row) + payload(t.adjustable_index) + payload(t.factor);
    return bytes;
}

// Resident memory now, in kilobytes (0 when it cannot be read).
double resident_kilobytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0.0;
    double resident = 0.0;
    if (!(statm >> pages >> resident)) return 0.0;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

int read_child(const char* file, const char* warm_up) {
    // A read of a small file first brings the reader's code into memory:
    // the program's own memory before the timed read is not the read's.
    int warm_status = 0;
    read_control_file(warm_status, 0, 0, warm_up, 1, 1);
    reset_control_data();
    const double before = resident_kilobytes();
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    read_control_file(status, 0, 0, file, 1, 1);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (status != 0) std::fputs((ctx().message + "\n").c_str(), stderr);
    std::fputs((fmt_i(status, 2) + " " + fmt_f(elapsed.count(), 14, 6) + " " +
                fmt_f(static_cast<double>(usage.ru_maxrss) - before, 14, 0) + " " + fmt_f(tables_payload(), 18, 0) + "\n")
                   .c_str(),
               stdout);
    return status;
}

// What the foundation alone costs on the file: every line read and split
// into its words, and every word that begins like a number read by the one
// field reader, as the reader must. A floor for the reader's time that no
// change inside the reader can go under.
int floor_child(const char* file) {
    std::FILE* f = std::fopen(file, "rb");
    if (f == nullptr) return 1;
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    std::vector<int> first;
    std::vector<int> last;
    long long numbers = 0;
    while (read_text_line(f, line) == 0) {
        split_line(12, first, last, line);
        for (std::size_t k = 1; k < first.size() && first[k] != 0; ++k) {
            const char c = line[static_cast<std::size_t>(first[k]) - 1];
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) continue;
            int unused = 0;
            double value = 0.0;
            if (read_number_field(1, first[k], last[k], unused, value, line) == 0) ++numbers;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::fclose(f);
    std::fputs((fmt_i(0, 2) + " " + fmt_f(elapsed.count(), 14, 6) + " " + fmt_i(numbers, 14) + "\n")
                   .c_str(),
               stdout);
    return 0;
}

// ---- The parent ----------------------------------------------------------

// Runs argv with stdout into out_file (/dev/null when empty); false when it
// cannot be started or does not end with status 0. seconds: its wall time.
bool run_program(const std::vector<std::string>& args, const std::string& out_file,
                 double& seconds) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    seconds = elapsed.count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Shape {
    int parameters = 0;
    int tied = 0;            // tied parameters, each to a parent of its own
    int observations = 0;
    int groups = 0;          // parameter groups and observation groups
    int prior = 0;           // prior items, one per parameter from the first
};

// Writes the control file of a shape; buffered, line by line.
void write_control_file(const std::filesystem::path& name, const Shape& s) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    const int parameters = s.parameters + s.tied;
    const int obs_groups = s.groups + (s.prior > 0 ? 1 : 0);
    out << "ocf\n* control data\nrestart estimation\n";
    out << parameters << " " << s.observations << " " << s.groups << " " << s.prior << " "
        << obs_groups << "\n";
    out << "1 1 single point 1 0 0\n10.0 -3.0 0.3 0.03 10\n10.0 10.0 0.001\n0.1\n"
           "5 0.005 4 4 0.005 4\n0 0 0\n";
    out << "* parameter groups\n";
    for (int k = 1; k <= s.groups; ++k) out << "pg" << k << " relative 0.01 0.0 switch 2.0 parabolic\n";
    out << "* parameter data\n";
    for (int i = 1; i <= s.parameters; ++i) {
        out << "par" << i << " none relative 1.5 -1.0e3 1.0e3 pg" << (1 + (i - 1) % s.groups)
            << " 1.0 0.0\n";
    }
    for (int i = 1; i <= s.tied; ++i) {
        out << "tie" << i << " tied relative 1.5 -1.0e3 1.0e3 pg1 1.0 0.0\n";
    }
    for (int i = 1; i <= s.tied; ++i) out << "tie" << i << " par" << i << "\n";
    out << "* observation groups\n";
    for (int k = 1; k <= s.groups; ++k) out << "og" << k << "\n";
    if (s.prior > 0) out << "regpr\n";
    out << "* observation data\n";
    for (int j = 1; j <= s.observations; ++j) {
        out << "obs" << j << " " << (0.25 * (j % 97)) << " 1.0 og" << (1 + (j - 1) % s.groups) << "\n";
    }
    out << "* model command line\nmodel.sh\n* model input/output\ntpl.tpl model.in\nins.ins model.out\n";
    if (s.prior > 0) {
        out << "* prior information\n";
        for (int k = 1; k <= s.prior; ++k) {
            out << "pi" << k << " 1.0 * par" << (1 + (k - 1) % s.parameters) << " = 1.5 1.0 regpr\n";
        }
    }
}

struct Measure {
    bool good = false;
    double wc_seconds = 0.0;
    double floor_seconds = 0.0;
    double read_seconds = 0.0;
    double peak_bytes = 0.0;
    double payload_bytes = 0.0;
    double file_bytes = 0.0;
};

// Best of three for both timings (the first run of each also warms the
// page cache); the memory figures of the fastest read.
Measure measure(const std::string& self, const std::filesystem::path& file,
                const std::filesystem::path& warm_up, const std::filesystem::path& scratch) {
    Measure m;
    m.file_bytes = static_cast<double>(std::filesystem::file_size(file));
    m.wc_seconds = 1e30;
    m.floor_seconds = 1e30;
    m.read_seconds = 1e30;
    for (int round = 0; round < 3; ++round) {
        double seconds = 0.0;
        if (!run_program({"wc", "-l", file.string()}, "", seconds)) return m;
        m.wc_seconds = std::min(m.wc_seconds, seconds);
        if (!run_program({self, "--floor", file.string()}, scratch.string(), seconds)) return m;
        {
            int status = 1;
            double floor = 0.0;
            std::ifstream in(scratch);
            if (!(in >> status >> floor) || status != 0) return m;
            m.floor_seconds = std::min(m.floor_seconds, floor);
        }
        if (!run_program({self, "--read", file.string(), warm_up.string()}, scratch.string(),
                         seconds)) {
            std::fputs(("  read failed: " + testsupport::read_file(scratch)).c_str(), stdout);
            return m;
        }
        int status = 1;
        double read = 0.0;
        double peak_kb = 0.0;
        double payload_bytes = 0.0;
        std::ifstream in(scratch);
        if (!(in >> status >> read >> peak_kb >> payload_bytes) || status != 0) return m;
        if (read < m.read_seconds) {
            m.read_seconds = read;
            m.peak_bytes = peak_kb * 1024.0;
            m.payload_bytes = payload_bytes;
        }
    }
    m.good = true;
    return m;
}

struct Case {
    std::string label;
    Shape small;
    Shape large;
};

std::string mb(double bytes) { return fmt_f(bytes / 1048576.0, 9, 1); }

void print_row(const std::string& label, const Measure& m) {
    const double ratio = m.read_seconds / m.wc_seconds;
    const double memory = m.peak_bytes / (1.5 * m.file_bytes + m.payload_bytes);
    std::string line = label;
    line.resize(34, ' ');
    line += mb(m.file_bytes) + fmt_f(m.wc_seconds, 9, 3) + fmt_f(m.floor_seconds, 9, 3) +
            fmt_f(m.read_seconds, 9, 3) + fmt_f(ratio, 8, 1) +
            fmt_f(m.floor_seconds / m.wc_seconds, 8, 1) + mb(m.peak_bytes) + mb(m.payload_bytes) +
            fmt_f(m.peak_bytes / m.file_bytes, 8, 2) + fmt_f(memory, 10, 2);
    std::fputs((line + "\n").c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--read") return read_child(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--floor") return floor_child(argv[2]);
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(scale > 0.0)) {
        std::fputs("usage: bench_control_file [SCALE]\n", stderr);
        return 2;
    }
    auto n = [scale](double count) { return std::max(1, static_cast<int>(std::lround(count * scale))); };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    testsupport::TempFolder folder("enk_cfbench");

    const std::vector<Case> cases = {
        {"plain 1e5 par, 1e6 obs", {n(1e4), 0, n(1e5), 1, 0}, {n(1e5), 0, n(1e6), 1, 0}},
        {"tied 1e5", {n(1e4), n(1e4), n(1e3), 1, 0}, {n(1e5), n(1e5), n(1e3), 1, 0}},
        {"prior 1e4", {n(1e3), 0, n(1e3), 1, n(1e3)}, {n(1e4), 0, n(1e3), 1, n(1e4)}},
        {"prior 1e5", {n(1e4), 0, n(1e3), 1, n(1e4)}, {n(1e5), 0, n(1e3), 1, n(1e5)}},
        {"groups 1e4", {n(1e3), 0, n(1e3), n(1e3), 0}, {n(1e4), 0, n(1e4), n(1e4), 0}},
    };
    std::fputs("case (small, then large)             file MB  wc -l s  floor s   read s read/wc "
               "floor/wc  peak MB payloadMB peak/file peak/(1.5 file+payload)\n",
               stdout);
    // Every shape in a few lines, for the children to read first.
    const std::filesystem::path warm_up = folder.path() / "warm.orv";
    write_control_file(warm_up, {4, 2, 4, 2, 2});
    bool all_good = true;
    for (const Case& c : cases) {
        const std::filesystem::path small = folder.path() / "small.orv";
        const std::filesystem::path large = folder.path() / "large.orv";
        write_control_file(small, c.small);
        write_control_file(large, c.large);
        const Measure a = measure(self, small, warm_up, folder.path() / "child.txt");
        const Measure b = measure(self, large, warm_up, folder.path() / "child.txt");
        if (!a.good || !b.good) {
            std::fputs((c.label + ": read failed\n").c_str(), stdout);
            all_good = false;
            continue;
        }
        print_row(c.label + " (small)", a);
        print_row(c.label, b);
        // Time per byte from the small to the large file: an exponent of 1
        // is linear growth, 2 quadratic.
        const double growth = std::log(b.read_seconds / a.read_seconds) /
                              std::log(b.file_bytes / a.file_bytes);
        std::fputs(("  growth exponent of the read time" + fmt_f(growth, 7, 2) + "\n").c_str(), stdout);
        std::filesystem::remove(small);
        std::filesystem::remove(large);
    }
    return all_good ? 0 : 1;
}
