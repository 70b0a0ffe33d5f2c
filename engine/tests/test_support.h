// Helpers of the engine tests: the fixtures, lines joined, and running the
// built `enk` as a process; temporary folders, whole files and a free TCP
// port come from the shared test support.
#pragma once

#include <gtest/gtest.h>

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
#include "testsupport/sockets.h"

namespace enk_test {

namespace fs = std::filesystem;

using enk::testsupport::free_port;
using enk::testsupport::read_file;
using enk::testsupport::TempFolder;
using enk::testsupport::TempWorkFolder;
using enk::testsupport::write_file;

inline std::string fixture(const std::string& name) { return read_file(fs::path(ENGINE_FIXTURE_DIR) / name); }

// Lines joined with a line end after each.
inline std::string lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

struct ProcessResult {
    int status = -1;   // exit status; -1 when it did not exit normally
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs the built program in `dir` with the arguments; kills it after the
// time limit. A file size limit above 0 makes every write beyond that many
// bytes of a file fail.
inline ProcessResult run_enk(const fs::path& dir, const std::vector<std::string>& args, int seconds = 20,
                             long file_size_limit = 0) {
    fs::path out_file = dir / ".enk_stdout";
    fs::path err_file = dir / ".enk_stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (file_size_limit > 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv;
        std::string program = ENK_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ProcessResult r;
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "enk did not end within " << seconds << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    std::error_code ec;
    fs::remove(out_file, ec);
    fs::remove(err_file, ec);
    return r;
}

}  // namespace enk_test
