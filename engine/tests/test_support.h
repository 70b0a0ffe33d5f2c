// Helpers of the engine tests: the fixtures, lines joined, and running the
// built `enk` as a process; the child process, temporary folders, whole
// files and a free TCP port come from the shared test support.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/process.h"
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
    int status = -1;   // exit status; 128 + the signal that ended it; -1 when it had to be killed
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs the built program (or another build of it, `binary`) in `dir` with
// the arguments; kills it after the time limit. A file size limit above 0
// makes every write beyond that many bytes of a file fail.
inline ProcessResult run_enk(const fs::path& dir, const std::vector<std::string>& args, int seconds = 20,
                             long file_size_limit = 0, const std::string& binary = ENK_BINARY) {
    const fs::path out_file = dir / ".enk_stdout";
    const fs::path err_file = dir / ".enk_stderr";
    enk::testsupport::ChildProcess enk;
    enk.limit_file_size(file_size_limit);
    enk.start(dir, binary, args, out_file, err_file);
    ProcessResult r;
    r.status = enk.wait_ms(seconds * 1000);
    if (r.status < 0) {
        enk.stop();
        ADD_FAILURE() << "enk did not end within " << seconds << " s";
    }
    r.out = enk.out_text();
    r.err = enk.err_text();
    std::error_code ec;
    fs::remove(out_file, ec);
    fs::remove(err_file, ec);
    return r;
}

}  // namespace enk_test
