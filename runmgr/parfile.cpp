// The parameter value file: one run's parameter values with their scales
// and offsets, under a line naming the precision and decimal-point words.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/messages.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

std::string run_param_file_name(int run_index, int package_index, int run_number) {
    const std::string base = trim_right(ctx().case_name) + ".par";
    if (package_index > 0) {
        return base + "." + write_int_to_text(package_index, 20) + "_" + write_int_to_text(run_number, 20);
    }
    if (run_index >= 0) return base + "." + write_int_to_text(run_index, 20);
    return base;
}

std::string param_value_line(const std::string& name, double value, double scale, double offset) {
    std::string trimmed = trim_right(name);
    if (trimmed.size() > 12) trimmed.resize(12);
    if (scale < -1.0e35) {
        scale = 1.0;
        offset = 0.0;
    }
    return "  " + std::string(12 - trimmed.size(), ' ') + trimmed + "   " + fmt_g(value, 23, 16) + "   " +
           fmt_g(scale, 14, 7) + "   " + fmt_g(offset, 14, 7);
}

int write_run_param_file(int n, const std::vector<std::string>& names,
                         const std::vector<double>& values, const std::string& precision_word,
                         const std::string& decimal_point_word, const std::vector<double>& scales,
                         const std::vector<double>& offsets, int run_index, int package_index,
                         int run_number) {
    const std::string name = run_param_file_name(run_index, package_index, run_number);
    const std::string saved_message = ctx().message;
    const int status = open_file(PARAMETER_VALUE_FILE_UNIT, "w", name, 6);
    std::FILE* f = unit_stream(PARAMETER_VALUE_FILE_UNIT);
    if (status == OPEN_OLD_FILE_KEPT) {
        // An older file of that name that cannot be deleted is an error; its
        // message may have been replaced by a failed open that followed, so
        // it is stated again.
        if (f != nullptr) close_unit(PARAMETER_VALUE_FILE_UNIT);
        report_error(125, 1, name);
        return 1;
    }
    if (status != OPEN_DONE || f == nullptr) {
        // A file that cannot be made is skipped; the run goes on.
        ctx().message = saved_message;
        return 0;
    }
    bool bad = write_text_line(f, "  " + trim_right(precision_word) + " " + trim_right(decimal_point_word)) != 0;
    for (int i = 1; i <= n && !bad; ++i) {
        bad = write_text_line(f, param_value_line(names[i], values[i], scales[i], offsets[i])) != 0;
    }
    if (close_unit(PARAMETER_VALUE_FILE_UNIT) != 0) bad = true;
    if (bad) {
        report_error(10, 1, name);
        return 1;
    }
    return 0;
}

}  // namespace enk
