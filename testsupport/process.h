// A program started by a test in a folder of its own, with its standard
// output and error in files there, in a process group of its own, and ended
// by its process id: waiting for its end with a deadline, signalling it,
// stopping it and whatever it started.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/files.h"

namespace enk::testsupport {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // For the next start: every write beyond `bytes` bytes of a file fails
    // in the child (0: no limit), so that a test can make its writes fail.
    // The child starts with the signal SIGXFSZ at its default action (which
    // ends it), whatever the test process does with it: a program that is
    // to see the failed write must ignore the signal itself.
    void limit_file_size(long bytes) { file_size_limit_ = bytes; }
    // For the next start: the child may hold at most `count` open
    // descriptors, soft and hard limit alike, so it cannot raise it (0: the
    // limits it inherits).
    void limit_descriptors(long count) { descriptor_limit_ = count; }

    // Starts `program` with `args` in `dir`; standard output and error go to
    // out_file and err_file (created anew).
    void start(const std::filesystem::path& dir, const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& out_file, const std::filesystem::path& err_file) {
        out_ = out_file;
        err_ = err_file;
        reaped_ = false;
        exit_status_ = -1;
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
            if (file_size_limit_ > 0) {
                ::signal(SIGXFSZ, SIG_DFL);
                const rlimit limit{static_cast<rlim_t>(file_size_limit_), static_cast<rlim_t>(file_size_limit_)};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (descriptor_limit_ > 0) {
                // Only the three standard streams go with it: what the test
                // holds open must not count against the child's limit.
                for (int fd = 3; fd < 4096; ++fd) ::close(fd);
                const rlimit limit{static_cast<rlim_t>(descriptor_limit_), static_cast<rlim_t>(descriptor_limit_)};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);
    }

    pid_t pid() const { return pid_; }
    // Whether the process still runs; one that has ended is reaped here, so
    // that a test polling this sees the end without waiting for it.
    bool running() { return pid_ > 0 && wait_ms(0) < 0; }

    // Sends a signal to the process alone.
    void signal(int sig) {
        if (running()) ::kill(pid_, sig);
    }

    // Waits up to timeout_ms for the process to end; its exit status, 128 +
    // the signal that ended it, or -1 when it is still running.
    int wait_ms(int timeout_ms) {
        if (reaped_) return exit_status_;
        if (pid_ <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return exit_status_;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Ends the process (SIGTERM, which lets it take down what it started),
    // then, when it does not end within grace_ms, its whole group (SIGKILL);
    // then reaps it.
    void stop(int grace_ms = 3000) {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        if (wait_ms(grace_ms) < 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            wait_ms(grace_ms);
        }
    }

    std::string out_text() const { return read_file(out_); }
    std::string err_text() const { return read_file(err_); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
    long file_size_limit_ = 0;
    long descriptor_limit_ = 0;
    std::filesystem::path out_, err_;
};

}  // namespace enk::testsupport
