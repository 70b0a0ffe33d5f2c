/*
 * Formats observation rows and writes a list of lines to a file, with any failure reported once.
 */
#include "observation_file.h"

#include <cstdio>

#include "foundation/files.h"
#include "foundation/format.h"
#include "model_files.h"

namespace examples {

std::string observation_row(const std::string& name, double value, double deviation, const std::string& group) {
    std::string first = name, fourth = group;
    // resize pads short names with blanks and cuts long ones, keeping the columns aligned.
    first.resize(10, ' ');
    fourth.resize(8, ' ');
    return first + enk::fmt_e(value, 16, 8) + enk::fmt_e(1.0 / deviation, 16, 8) + "  " + fourth +
           enk::fmt_e(deviation, 16, 8);
}

int write_lines(const std::string& program, const std::string& file, const std::vector<std::string>& lines) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    int status = out == nullptr ? 1 : 0;
    for (const std::string& line : lines) {
        // After the first failure no further line is written, but the file is still closed below.
        if (status == 0) status = enk::write_text_line(out, line);
    }
    if (out != nullptr && std::fclose(out) != 0) status = 1;
    return status != 0 ? fail(program, "cannot write " + file) : 0;
}

}  // namespace examples
