// Ensemble matrix file benchmark: writes and reads an observation ensemble
// (default 100 realizations x 100,000 observations) with the engine's
// write_ensemble_file and READ_ENSEMBLE_FILE, and copies the same file
// through a 1 MiB buffer as the yardstick of what the disk and the page
// cache allow. Prints the seconds of each, the ratio of each to the copy,
// and each one's peak resident memory against the size of the values
// (realizations x observations x 8 bytes).
//
// Usage: bench_ensemble_file [REALIZATIONS [OBSERVATIONS]]
//
// Each operation runs in a child process of its own, so its peak memory is
// its own (the kernel's maximum resident set of that child). Works in a
// private folder under /tmp, removed at the end; the file is about
// 16 x REALIZATIONS x OBSERVATIONS + 200 x (REALIZATIONS + OBSERVATIONS)
// bytes, and the copy needs as much again.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/ensemble_file.h"
#include "foundation/context.h"
#include "foundation/format.h"
#include "foundation/numbers.h"

using namespace enk;

namespace {

int realizations = 100;
int observations = 100000;

std::string observation_name(int k) { return "obs" + write_int_to_text(k, 20); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Child: writes the ensemble file. Status 0 on success.
int write_case(const std::string& file, double& seconds) {
    std::vector<std::string> names(observations + 1), realization_names(realizations + 1);
    for (int k = 1; k <= observations; ++k) names[k] = observation_name(k);
    for (int r = 1; r <= realizations; ++r) realization_names[r] = "r" + write_int_to_text(r, 20);
    std::vector<double> values(static_cast<std::size_t>(observations) * realizations);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 1.0 + 1.0e-6 * static_cast<double>(i % 1000003);
    const auto start = std::chrono::steady_clock::now();
    const int status = write_ensemble_file(file, observations, realizations, values, observations, names,
                                           realization_names, "Cannot open " + file);
    seconds = seconds_since(start);
    return status;
}

// Child: reads every realization of the file back by name.
int read_case(const std::string& file, double& seconds) {
    std::vector<std::string> names(observations + 1), realization_names(realizations + 1);
    for (int k = 1; k <= observations; ++k) names[k] = observation_name(k);
    std::vector<int> map(observations + 1);
    std::vector<double> matrix(static_cast<std::size_t>(observations) * realizations, -1.1e300);
    const auto start = std::chrono::steady_clock::now();
    const int status = READ_ENSEMBLE_FILE(realizations, observations, map, observations, matrix, observations, names,
                                          realization_names, 1, 1, "observation", file, 1);
    seconds = seconds_since(start);
    return status;
}

// Child: copies the file through a 1 MiB buffer.
int copy_case(const std::string& file, double& seconds) {
    const std::string target = file + ".copy";
    std::vector<char> buffer(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    std::FILE* in = std::fopen(file.c_str(), "rb");
    std::FILE* out = std::fopen(target.c_str(), "wb");
    int status = in == nullptr || out == nullptr ? 1 : 0;
    while (status == 0) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
        if (got > 0 && std::fwrite(buffer.data(), 1, got, out) != got) status = 1;
        if (got < buffer.size()) {
            if (std::ferror(in)) status = 1;
            break;
        }
    }
    if (in != nullptr) std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0) status = 1;
    seconds = seconds_since(start);
    std::remove(target.c_str());
    return status;
}

struct Outcome {
    bool ok = false;
    double seconds = 0.0;
    double peak_bytes = 0.0;
};

// Runs one case in a child; its time comes back through a pipe, its peak
// memory from wait4.
Outcome in_child(int (*work)(const std::string&, double&), const std::string& file) {
    Outcome outcome;
    int fds[2];
    if (::pipe(fds) != 0) return outcome;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return outcome;
    if (pid == 0) {
        ::close(fds[0]);
        double seconds = 0.0;
        const int status = work(file, seconds);
        if (status != 0) std::fprintf(stderr, "%s\n", ctx().message.c_str());
        const ssize_t put = ::write(fds[1], &seconds, sizeof seconds);
        ::_exit(status == 0 && put == static_cast<ssize_t>(sizeof seconds) ? 0 : 1);
    }
    ::close(fds[1]);
    double seconds = 0.0;
    const ssize_t got = ::read(fds[0], &seconds, sizeof seconds);
    ::close(fds[0]);
    int wstatus = 0;
    rusage usage{};
    if (::wait4(pid, &wstatus, 0, &usage) != pid) return outcome;
    outcome.ok = got == static_cast<ssize_t>(sizeof seconds) && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    outcome.seconds = seconds;
    outcome.peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;  // kilobytes on Linux
    return outcome;
}

std::string trimmed(const std::string& s) { return s.substr(s.find_first_not_of(' ')); }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "usage: bench_ensemble_file [REALIZATIONS [OBSERVATIONS]]\n");
        return 1;
    }
    if ((argc > 1 && (read_int_from_text(argv[1], realizations) != 0 || realizations < 1)) ||
        (argc > 2 && (read_int_from_text(argv[2], observations) != 0 || observations < 1)) ||
        ensemble_element_count_fits(observations, realizations, "observation") != 0) {
        std::fprintf(stderr, "bench_ensemble_file: the counts must be positive and fit one ensemble file\n");
        return 1;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("enk_bench_jcb_" + write_int_to_text(static_cast<int>(::getpid()), 20));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "bench.obs.jcb").string();

    const double data_bytes = 8.0 * realizations * static_cast<double>(observations);
    const Outcome write = in_child(write_case, file);
    std::error_code ec;
    const double file_bytes = static_cast<double>(std::filesystem::file_size(file, ec));
    const Outcome read = write.ok ? in_child(read_case, file) : Outcome{};
    const Outcome copy = write.ok ? in_child(copy_case, file) : Outcome{};
    std::filesystem::remove_all(folder, ec);
    if (!write.ok || !read.ok || !copy.ok) {
        std::fprintf(stderr, "bench_ensemble_file: the %s failed\n", !write.ok ? "write" : (!read.ok ? "read" : "copy"));
        return 1;
    }

    std::printf("ensemble file of %s realizations x %s observations: values %s MB, file %s MB\n",
                trimmed(fmt_i(realizations, 12)).c_str(), trimmed(fmt_i(observations, 12)).c_str(),
                trimmed(fmt_f(data_bytes / 1.0e6, 12, 1)).c_str(), trimmed(fmt_f(file_bytes / 1.0e6, 12, 1)).c_str());
    std::printf("%-6s %10s %14s %14s %16s\n", "", "seconds", "time / copy", "peak MB", "peak / values");
    const struct {
        const char* label;
        const Outcome& o;
    } rows[] = {{"write", write}, {"read", read}, {"copy", copy}};
    for (const auto& row : rows) {
        std::printf("%-6s %10s %14s %14s %16s\n", row.label, fmt_f(row.o.seconds, 10, 3).c_str(),
                    fmt_f(row.o.seconds / copy.seconds, 14, 2).c_str(), fmt_f(row.o.peak_bytes / 1.0e6, 14, 1).c_str(),
                    fmt_f(row.o.peak_bytes / data_bytes, 16, 2).c_str());
    }
    return 0;
}
