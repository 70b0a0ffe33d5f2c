// The ensemble matrix file reader on arbitrary files. The first byte of the
// input chooses how the file is read, the rest is the file:
//   bits 0-1  required names: 0 to 3 of "t1", "t2", "t3" (parameter names of
//             the example, so its ensemble file makes a seed that reads)
//   bits 2-3  realizations wanted: 0 to 3
//   bits 4-5  first file realization: 1 to 4
//   bit 6     atype: 0 "parameter", 1 "observation"
//   bit 7     realization names read (1) or not (0)
// The entity map is given 8 entries, so a file of more than 8 entities is
// refused for that; the matrix has room for 2 columns before the first one
// read. The file is written into a temporary folder of the fuzzing process,
// which is its current folder while it runs.
//
// Beyond the sanitizers, the target checks the reader's contract: status 0
// or 1, a message on failure, nothing written outside the caller's arrays
// (their sizes unchanged), and a missing-name list that is ascending and
// within the required names.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/ensemble_file.h"
#include "foundation/context.h"
#include "fuzz/work_folder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enk_fuzz::enter_work_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned options = data[0];
    const int required_count = static_cast<int>(options & 3u);
    const int wanted = static_cast<int>((options >> 2) & 3u);
    const int first_file_realization = static_cast<int>((options >> 4) & 3u) + 1;
    const std::string atype = (options & 64u) != 0 ? "observation" : "parameter";
    const int read_names = (options & 128u) != 0 ? 1 : 0;

    static const char* const file = "fuzz.jcb";
    std::FILE* f = std::fopen(file, "wb");
    if (f == nullptr) std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
    if (std::fclose(f) != 0) std::abort();

    constexpr int kMapLength = 8;
    constexpr int kFirstColumn = 3;
    const int leading_dimension = required_count > 0 ? required_count : 1;
    const std::vector<std::string> all_names{"", "t1", "t2", "t3"};
    const std::vector<std::string> required(all_names.begin(), all_names.begin() + required_count + 1);
    std::vector<int> entity_map(kMapLength + 1, 0);
    std::vector<double> matrix(static_cast<std::size_t>(leading_dimension) * (kFirstColumn - 1 + wanted), 0.0);
    std::vector<std::string> realization_names(kFirstColumn + wanted);
    std::vector<int> missing;
    bool missing_case = true;
    const std::size_t matrix_size = matrix.size();
    const std::size_t names_size = realization_names.size();

    enk::ctx().message.clear();
    const int status = enk::READ_ENSEMBLE_FILE(wanted, required_count, entity_map, kMapLength, matrix,
                                               leading_dimension, required, realization_names, kFirstColumn,
                                               first_file_realization, atype, file, read_names, &missing,
                                               &missing_case);
    if (status != 0 && status != 1) std::abort();
    if (status == 1 && enk::ctx().message.empty()) std::abort();
    if (matrix.size() != matrix_size || realization_names.size() != names_size) std::abort();
    if (entity_map.size() != static_cast<std::size_t>(kMapLength) + 1) std::abort();
    if (!missing_case && !missing.empty()) std::abort();
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (missing[i] < 1 || missing[i] > required_count) std::abort();
        if (i > 0 && missing[i] <= missing[i - 1]) std::abort();
    }
    if (status == 0 && missing_case) std::abort();
    return 0;
}
