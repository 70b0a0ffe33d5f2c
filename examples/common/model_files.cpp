/*
 * Reads the model input file and writes the model output file. Every error goes through fail(),
 * which prints one line and returns 1, so callers can pass its result straight back.
 */
#include "model_files.h"

#include <cstdio>

#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace examples {

int fail(const std::string& program, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
}

int read_parameter_values(const std::string& program, const std::string& file,
                          const std::vector<std::string>& names, std::vector<double>& values) {
    values.assign(names.size(), 0.0);
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return fail(program, "cannot open " + file);
    // Marks which requested names got a line; if the file repeats a name, the last line's value
    // stays.
    std::vector<bool> seen(names.size(), false);
    std::string line;
    int line_number = 0;
    int status = 0;
    for (;;) {
        // The reader returns -1 at end of file and any other nonzero value on a read error.
        const int got = enk::read_text_line(in, line);
        if (got == -1) break;
        if (got != 0) {
            status = fail(program, "cannot read " + file);
            break;
        }
        ++line_number;
        if (line_number == 1) continue;  // precision and decimal point
        std::vector<std::string> words;
        // A nonzero result means fewer than four words; words are indexed from 1. Only a blank
        // line is excused.
        if (enk::split_quoted_words(4, words, line) != 0) {
            if (enk::trimmed_length(line) == 0) continue;
            status = fail(program, "line " + enk::write_int_to_text(line_number, 20) + " of " + file +
                                       " has fewer than four entries");
            break;
        }
        // Only the file's name is folded, so the requested names must already be lower case to
        // match.
        enk::lower_case(words[1]);
        double value = 0.0, scale = 0.0, offset = 0.0;
        if (enk::read_double_from_text(words[2], value) != 0 || enk::read_double_from_text(words[3], scale) != 0 ||
            enk::read_double_from_text(words[4], offset) != 0) {
            status = fail(program, "line " + enk::write_int_to_text(line_number, 20) + " of " + file +
                                       " holds a word that is not a number");
            break;
        }
        // No break, so a name listed twice in names gets the value in both places.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (words[1] == names[i]) {
                values[i] = value * scale + offset;
                seen[i] = true;
            }
        }
    }
    // Closed before the missing-name check, so the file is closed on every path after a successful
    // open.
    std::fclose(in);
    if (status != 0) return status;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!seen[i]) return fail(program, "parameter " + names[i] + " is missing from " + file);
    }
    return 0;
}

int write_model_outputs(const std::string& program, const std::string& file, const std::vector<double>& outputs,
                        int count) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return fail(program, "cannot create " + file);
    int status = 0;
    // Stops at the first failed line; fclose is still checked, since buffered data may fail to
    // reach the file only on close.
    for (int k = 1; k <= count && status == 0; ++k) status = enk::write_text_line(out, enk::fmt_e(outputs[k], 24, 16));
    if (std::fclose(out) != 0) status = 1;
    if (status != 0) return fail(program, "cannot write " + file);
    return 0;
}

}  // namespace examples
