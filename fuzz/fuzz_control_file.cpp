// The control file reader on arbitrary files. The input is the control file,
// optionally followed by up to three more files, each introduced by a line
// "%%%%" (as "\n%%%%\n"); they are written as "f1", "f2" and "f3" beside the
// control file so that the control file can name them as an observation data
// file, a covariance matrix file or a PHIABANDON file. Everything is written
// into a temporary folder of the fuzzing process, which is its current
// folder while it runs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "fuzz/work_folder.h"

namespace {


void write_whole(const char* name, std::string_view text) {
    std::FILE* f = std::fopen(name, "wb");
    if (f == nullptr) std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enk_fuzz::enter_work_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const std::string_view separator = "\n%%%%\n";
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (parts.size() < 3) {
        const std::size_t at = input.find(separator, begin);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(begin, at - begin));
        begin = at + separator.size();
    }
    parts.push_back(input.substr(begin));

    static const char* const names[] = {"case.orv", "f1", "f2", "f3"};
    for (std::size_t i = 0; i < 4; ++i) {
        if (i < parts.size()) {
            write_whole(names[i], parts[i]);
        } else {
            std::remove(names[i]);
        }
    }

    enk::reset_control_data();
    enk::ctx().message.clear();
    int status = -1;
    enk::read_control_file(status, 0, 0, "case.orv", 1, 1);
    if (status != 0 && status != 1) std::abort();
    if (status == 1 && enk::ctx().message.empty()) std::abort();
    enk::deallocate_control_data();
    return 0;
}
