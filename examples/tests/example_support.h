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
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/files.h"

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
class Process {
public:
    Process() = default;
    Process(const fs::path& dir, const std::string& name, const std::string& program,
            const std::vector<std::string>& args) {
        start(dir, name, program, args);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void start(const fs::path& dir, const std::string& name, const std::string& program,
               const std::vector<std::string>& args) {
        out_ = dir / (name + ".out");
        err_ = dir / (name + ".err");
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string folder = dir.string(), out = out_.string(), err = err_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fo >= 0) ::dup2(fo, 1);
            if (fe >= 0) ::dup2(fe, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    // Waits up to `seconds` for the end; the exit status, 128 + the signal
    // that ended it, or -1 when it still runs.
    int wait(int seconds) {
        if (reaped_ || pid_ <= 0) return exit_status_;
        wait_until([this] { return reap(WNOHANG); }, seconds);
        return reaped_ ? exit_status_ : -1;
    }

    void signal(int sig) {
        if (running()) ::kill(pid_, sig);
    }

    // Ends the process and whatever it started in its group.
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        if (wait(10) < 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }

    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    bool reap(int options) {
        int st = 0;
        if (::waitpid(pid_, &st, options) != pid_) return false;
        reaped_ = true;
        exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
    fs::path out_, err_;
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

}  // namespace example_test
