// Helpers of the example's tests: the example's files, the built programs,
// running a program to its end, and programs started in the background
// (enk, enk_agent) that are ended by their process id.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/numbers.h"
#include "testsupport/files.h"
#include "testsupport/process.h"

namespace example_test {

namespace fs = std::filesystem;

using enk::testsupport::read_file;
using enk::testsupport::TempFolder;
using enk::testsupport::write_file;

// The example's committed files.
inline fs::path example_file(const std::string& name) { return fs::path(EXAMPLE_DIR) / name; }

// Generous: the suite runs in parallel on a busy machine.
constexpr int PROGRAM_SECONDS = 60;

// Waits until the condition holds, looking every 20 ms, at most `seconds`.
inline bool wait_until(const std::function<bool()>& condition, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A program started in `dir` with its standard output and error in files
// there (`<name>.out`, `<name>.err`), in a process group of its own. The
// destructor ends it (SIGTERM, then SIGKILL) by its id when it still runs.
class Process : public enk::testsupport::ChildProcess {
public:
    Process() = default;
    Process(const fs::path& dir, const std::string& name, const std::string& program,
            const std::vector<std::string>& args) {
        start(dir, name, program, args);
    }
    ~Process() { stop(); }

    void start(const fs::path& dir, const std::string& name, const std::string& program,
               const std::vector<std::string>& args) {
        ChildProcess::start(dir, program, args, dir / (name + ".out"), dir / (name + ".err"));
    }
    // Waits up to `seconds` for the end (see wait_ms).
    int wait(int seconds) { return wait_ms(seconds * 1000); }
    // Ends the process and whatever it started in its group.
    void stop() { ChildProcess::stop(10000); }
    std::string out() const { return out_text(); }
    std::string err() const { return err_text(); }
};

struct ProgramResult {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs a program in `dir` to its end (killed after PROGRAM_SECONDS).
inline ProgramResult run_program(const fs::path& dir, const std::string& program, const std::vector<std::string>& args) {
    Process p(dir, ".run", program, args);
    ProgramResult r;
    r.status = p.wait(PROGRAM_SECONDS);
    if (r.status < 0) {
        p.stop();
        ADD_FAILURE() << program << " did not end within " << PROGRAM_SECONDS << " s";
    }
    r.out = p.out();
    r.err = p.err();
    std::error_code ec;
    fs::remove(dir / ".run.out", ec);
    fs::remove(dir / ".run.err", ec);
    return r;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The numbers of a model output file, read as the agent reads them.
inline std::vector<double> numbers_of(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        double d = 0.0;
        if (enk::read_double_from_text(word, d) != 0) {
            ADD_FAILURE() << "not a number: " << word;
            return v;
        }
        v.push_back(d);
    }
    return v;
}

// An ensemble file read by the test itself, as its layout says (see
// engine/ensemble_file.h): value(k, e) is entity e of realization k, both
// from 1; a cell the file does not name is NaN. `ok` is false when the file
// is missing or shorter than its counts say.
struct Ensemble {
    bool ok = false;
    int entities = 0;
    int realizations = 0;
    std::vector<std::string> entity_names;       // [1..entities], trailing blanks removed
    std::vector<std::string> realization_names;  // [1..realizations]
    std::vector<double> values;
    double value(int k, int e) const { return values[static_cast<std::size_t>(k - 1) * entities + (e - 1)]; }
};

inline Ensemble read_ensemble(const fs::path& file) {
    Ensemble m;
    const std::string bytes = read_file(file);
    std::size_t at = 0;
    auto take = [&](void* to, std::size_t n) {
        if (at + n > bytes.size()) return false;
        std::memcpy(to, bytes.data() + at, n);  // the file and this machine are little-endian
        at += n;
        return true;
    };
    auto name = [&](std::string& to) {
        if (at + 200 > bytes.size()) return false;
        to = bytes.substr(at, 200);
        to.erase(to.find_last_not_of(' ') + 1);
        at += 200;
        return true;
    };
    std::int32_t ncol = 0, nrow = 0, count = 0;
    if (!take(&ncol, 4) || !take(&nrow, 4) || !take(&count, 4) || ncol < 1 || count < 0) return m;
    m.entities = ncol;
    m.realizations = nrow < 0 ? -nrow : nrow;
    m.values.assign(static_cast<std::size_t>(m.entities) * m.realizations, std::nan(""));
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t r = 0, c = 0;
        double v = 0.0;
        if (!take(&r, 4) || !take(&c, 4) || !take(&v, 8)) return m;
        if (r < 0 || r >= m.realizations || c < 0 || c >= ncol) return m;
        m.values[static_cast<std::size_t>(r) * ncol + c] = v;
    }
    m.entity_names.resize(m.entities + 1);
    m.realization_names.resize(m.realizations + 1);
    for (int e = 1; e <= m.entities; ++e) {
        if (!name(m.entity_names[e])) return m;
    }
    for (int k = 1; k <= m.realizations; ++k) {
        if (!name(m.realization_names[k])) return m;
    }
    m.ok = at == bytes.size();
    return m;
}

}  // namespace example_test
