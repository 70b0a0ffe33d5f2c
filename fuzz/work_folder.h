// The temporary folder a fuzz target works in: made when the fuzzing
// process starts (it becomes the current folder) and removed when it ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace enk_fuzz {

inline std::filesystem::path& work_folder() {
    static std::filesystem::path folder;
    return folder;
}

inline void remove_work_folder() {
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(work_folder(), ec);
}

// Called from LLVMFuzzerInitialize.
inline void enter_work_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "enk_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    work_folder() = pattern;
    std::filesystem::current_path(work_folder());
    std::atexit(remove_work_folder);
}

}  // namespace enk_fuzz
