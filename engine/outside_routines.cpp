// Routines of the wider suite kept with the engine module.
#include "engine/outside_routines.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "controlfile/control_data.h"
#include "engine/engine.h"
#include "engine/parameter_error_file.h"
#include "engine/random.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/messages.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Integer text in messages goes through write_int_to_text with its second argument fixed at 12 for
// every caller here.
std::string int_text(int v) { return write_int_to_text(v, 12); }

// Trailing blanks are dropped before quote_if_blank sees the name, so a name made only of blanks
// reaches it as an empty string.
std::string shown(const std::string& file) { return quote_if_blank(trim_right(file)); }

// The argument is taken by value, so the caller's string keeps its case.
std::string lower(std::string text) {
    lower_case(text);
    return text;
}

// The first `n` words of a line (quoted words kept whole); fewer found:
// status 1, the words found kept.
int words_of(const std::string& line, int n, std::vector<std::string>& words) {
    return split_quoted_words(n, words, line);
}

// A section line as compared: without leading and trailing blanks, lower case.
std::string section(const std::string& line) {
    // Only spaces are stripped from the front; a line of nothing but spaces yields an empty
    // string, which never equals any heading it is compared with.
    const std::size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : lower(trim_right(line.substr(first)));
}

// A group is treated as regularisation if its name starts with exactly "regul" (case-sensitive) or
// its regulgroup flag is 1; the size test keeps a shorter regulgroup vector from being indexed
// past its end. Groups are numbered from 1.
bool is_regularisation_group(const ControlData& cd, int g) {
    const std::string& name = cd.observation_groups.OBGNME[g];
    if (name.compare(0, 5, "regul") == 0) return true;
    return g < static_cast<int>(cd.observation_groups.regulgroup.size()) && cd.observation_groups.regulgroup[g] == 1;
}

}  // namespace

// ---- Objective-function components ------------------------------------------

int write_obj_fn_components(int iteration, double phi, double measurement_phi, double regularisation_phi,
                            const std::vector<double>& group_phi) {
    const ControlData& cd = control_data();
    std::FILE* f = unit_stream(SUMMARY_UNIT);
    // An ORVAMODE of 3 switches the table to separate measurement and regularisation totals and
    // drops the regularisation groups' own columns.
    const bool regularisation = cd.settings.ORVAMODE == 3;
    const int groups = cd.dims.NOBSGP;
    bool bad = false;
    // After the first failed write, later lines are skipped, so `bad` reflects the first failure
    // only.
    auto put = [&](const std::string& line) {
        if (!bad) bad = write_text_line(f, line) != 0;
    };
    // The heading block is written only on iteration 0, or on every call when NOPTMAX is 0; later
    // iterations append just a data row beneath it.
    if (iteration == 0 || cd.settings.NOPTMAX == 0) {
        put(" OBJECTIVE FUNCTION COMPONENTS AT END OF ITERATION");
        if (regularisation) put(" (Regularisation groups are excluded as they are weight-factor dependent.)");
        put("");
        std::string header = " " + pad_to("iteration", 10) + "   ";
        if (regularisation) {
            header += pad_to("measurement", 20) + pad_to("regularisation", 20);
            for (int g = 1; g <= groups; ++g) {
                if (!is_regularisation_group(cd, g)) header += pad_to(cd.observation_groups.OBGNME[g], 15);
            }
        } else {
            header += pad_to("total", 15);
            for (int g = 1; g <= groups; ++g) header += pad_to(cd.observation_groups.OBGNME[g], 15);
        }
        put(header);
    }
    // With NOPTMAX 0 every row is labelled iteration 0, whatever `iteration` holds.
    std::string row = "   " + pad_to(int_text(cd.settings.NOPTMAX == 0 ? 0 : iteration), 10);
    if (regularisation) {
        row += pad_to(fmt_g(measurement_phi, 13, 6), 20) + pad_to(fmt_g(regularisation_phi, 13, 6), 20);
        for (int g = 1; g <= groups; ++g) {
            // group_phi is read at indexes 1..NOBSGP, so it needs at least NOBSGP+1 entries.
            if (!is_regularisation_group(cd, g)) row += pad_to(fmt_g(group_phi[g], 13, 6), 15);
        }
    } else {
        row += pad_to(fmt_g(phi, 13, 6), 15);
        for (int g = 1; g <= groups; ++g) row += pad_to(fmt_g(group_phi[g], 13, 6), 15);
    }
    put(row);
    // The flush pushes the buffered rows out before returning; a null stream is counted as a write
    // failure at this point.
    if (!bad) bad = f == nullptr || std::fflush(f) != 0;
    if (bad) {
        // Any write or flush failure is reported against the objective-function file name held in
        // the context, not the stream's unit, and the caller receives 1.
        report_error(10, 1, ctx().objective_function_file_name);
        return 1;
    }
    return 0;
}

// ---- File-parameter values ----------------------------------------------------

int read_file_param_values(int& line_number, int external_unit, const std::string& external_file,
                           int parameter_count, int NPARFILE, const std::vector<std::string>& names,
                           std::vector<double>& values, int& file_integer) {
    // Each call consumes the next non-blank line of the external file, which holds an integer and
    // a parameter-value file name; line_number runs on across calls, so messages cite the line's
    // position in the whole file.
    const std::string F = shown(external_file);
    std::FILE* ext = unit_stream(external_unit);
    std::string line;
    while (true) {
        const int got = read_text_line(ext, line);
        if (got != 0) {
            set_message("Unexpected end encountered to external file-parameter file " + F + ".");
            return 1;
        }
        ++line_number;
        if (trimmed_length(line) != 0) break;
    }
    const std::string N = int_text(line_number);
    std::vector<std::string> words;
    if (words_of(line, 2, words) != 0) {
        set_message("Insufficient entries on line " + N + " of file " + F + ".");
        return 1;
    }
    // Words are numbered from 1: words[1] is the integer, words[2] the file name.
    if (read_int_from_text(words[1], file_integer) != 0) {
        set_message("Error reading data from line " + N + " of file " + F + ".");
        return 1;
    }
    const std::string value_file = words[2];
    const std::string G = shown(value_file);

    // open_file may leave a message of its own; on a successful open the earlier message is put
    // back, while on failure it is replaced by the one below.
    const std::string saved = ctx().message;
    open_file(PARAMETER_VALUE_INPUT_UNIT, "r", value_file, 1);
    std::FILE* pv = unit_stream(PARAMETER_VALUE_INPUT_UNIT);
    if (pv == nullptr) {
        set_message("Cannot open file " + G + " cited at line " + N + " of file " + F + ".");
        return 1;
    }
    ctx().message = saved;
    // Every way out closes the parameter value file.
    auto fail = [&](const std::string& text) {
        close_unit(PARAMETER_VALUE_INPUT_UNIT);
        set_message(text);
        return 1;
    };

    if (read_text_line(pv, line) != 0) return fail("Error reading first line of parameter value file " + G + ".");
    {
        std::vector<std::string> first;
        // The status of words_of is ignored here; the size tests below reject a short line
        // instead, and size must exceed 2 because word 2 sits at index 2. Lower-casing makes the
        // check case-insensitive.
        words_of(lower(line), 2, first);
        const bool precision_ok = first.size() > 1 && (first[1] == "single" || first[1] == "double");
        const bool point_ok = first.size() > 2 && (first[2] == "point" || first[2] == "nopoint");
        if (!precision_ok || !point_ok) {
            return fail("File " + G + " cited in file " + F + " does not appear to be a parameter value file.");
        }
    }

    // File-parameters occupy slots parameter_count+1..last of names and values, after the ordinary
    // parameters; for example 5 ordinary and 2 file-parameters use slots 6 and 7.
    const int last = parameter_count + NPARFILE;
    if (static_cast<int>(values.size()) < last + 1) values.resize(last + 1);
    // -1.1e300 marks a slot not yet read; any slot still below -1.0e300 after the file is read had
    // no line for it.
    for (int i = parameter_count + 1; i <= last; ++i) values[i] = -1.1e300;
    int value_line = 1;
    // find_name hands back the matched index through `hint`, which is kept from one line to the
    // next.
    int hint = 1;
    while (true) {
        const int got = read_text_line(pv, line);
        // A status of 1 is a read error; any other non-zero status ends the loop as the end of the
        // file.
        if (got == 1) return fail("Error reading line " + int_text(value_line + 1) + " of parameter value file " + G + ".");
        if (got != 0) break;
        ++value_line;
        if (trimmed_length(line) == 0) continue;
        double value = 0.0;
        if (words_of(line, 2, words) != 0 || read_double_from_text(words[2], value) != 0) {
            return fail("Error reading line " + int_text(value_line) + " of parameter value file " + G + ".");
        }
        std::string key = words[1];
        if (find_name(last, hint, names, key) != 0) {
            return fail("Unknown parameter \"" + key + "\" at line " + int_text(value_line) + " of parameter value file " +
                        G + ".");
        }
        // A name matching an ordinary parameter is rejected. A name given twice is not: the later
        // line's value overwrites the earlier one.
        if (hint <= parameter_count) {
            return fail("Parameter \"" + key + "\" read from parameter value file " + G +
                        " is not designated as a file-parameter in ORVA control file.");
        }
        values[hint] = value;
    }
    // Every file-parameter must have been given a value somewhere in the file.
    for (int i = parameter_count + 1; i <= last; ++i) {
        if (values[i] < -1.0e300) {
            return fail("No value was found for file-parameter \"" + trim_right(names[i]) + "\" in parameter value file " +
                        G + ".");
        }
    }
    close_unit(PARAMETER_VALUE_INPUT_UNIT);
    return 0;
}

// ---- Run results file ---------------------------------------------------------

int read_run_results_file(int parameter_count, int observation_count, const std::vector<std::string>& parameter_names,
                          const std::vector<double>& reference_values,
                          const std::vector<std::string>& observation_names, std::vector<double>& outputs,
                          const std::string& file) {
    // The file holds "* case dimensions", a line with the parameter and observation counts, two
    // name lists each under a heading, and then repeated parameter-set blocks.
    const std::string F = shown(file);
    const std::string saved = ctx().message;
    open_file(RUN_RESULTS_UNIT, "r", file, 1);
    std::FILE* in = unit_stream(RUN_RESULTS_UNIT);
    if (in == nullptr) {
        set_message("Cannot open file " + F + ".");
        return 1;
    }
    ctx().message = saved;
    auto fail = [&](const std::string& text) {
        close_unit(RUN_RESULTS_UNIT);
        set_message(text);
        return 1;
    };
    const std::string incompatible = "Run results file is not compatible with ORVA control file";
    int n = 0;
    std::string line;
    std::vector<std::string> words;
    // 0 a line, -1 the end of the file, 1 a read error (message set).
    auto next = [&]() {
        const int got = read_text_line(in, line);
        // n counts only lines read successfully, so a failed read is reported as line n+1.
        if (got == 0) ++n;
        return got;
    };
    const std::string header_end = "Unexpected end encountered to file " + F + " while reading header to this file.";
    auto read_error = [&](int at) { return fail("Error reading line " + int_text(at) + " of file " + F + "."); };

    int got = next();
    if (got == -1) return fail(header_end);
    if (got == 1) return read_error(n + 1);
    if (section(line) != "* case dimensions") {
        return fail("Line 1 of file " + F + " expected to be \"* case dimensions\".");
    }
    got = next();
    if (got == -1) return fail(header_end);
    int file_parameters = 0, file_observations = 0;
    if (got == 1 || words_of(line, 2, words) != 0 || read_int_from_text(words[1], file_parameters) != 0 ||
        read_int_from_text(words[2], file_observations) != 0) {
        // A read failure points at the unread line n+1; a bad word or number points at line n, the
        // one just read.
        return read_error(n + (got == 1 ? 1 : 0));
    }
    // Both counts must equal the control file's exactly.
    if (file_parameters != parameter_count || file_observations != observation_count) return fail(incompatible + ".");
    // The names under two headings: parameters, then observations.
    for (int part = 0; part < 2; ++part) {
        const int count = part == 0 ? parameter_count : observation_count;
        const std::vector<std::string>& names = part == 0 ? parameter_names : observation_names;
        // Pass i = 0 reads the heading line without checking its text; names are then compared in
        // lower case against entries 1..count.
        for (int i = 0; i <= count; ++i) {
            got = next();
            if (got == -1) return fail(header_end);
            if (got == 1) return read_error(n + 1);
            if (i == 0) continue;
            if (words_of(line, 1, words) != 0 || lower(words[1]) != lower(trim_right(names[i]))) {
                return fail(incompatible + " - " + (part == 0 ? "parameter" : "observation") + " mismatch at line " +
                            int_text(n) + " of file " + F + ".");
            }
        }
    }

    // Blocks until one matches the reference values. The end of the file
    // before a match means there is none.
    const std::string not_found = "Parameter set corresponding to initial ORVA parameter set not found in file " + F +
                                  ". Hence ORVA cannot read outcomes of initial model run from this file.";
    // The tolerance is the single-precision value nearest 1e-4 widened to double, so it is not
    // exactly 1e-4.
    const double tolerance = static_cast<double>(1.0e-4f);
    if (static_cast<int>(outputs.size()) < observation_count + 1) outputs.resize(observation_count + 1);
    while (true) {
        do {
            got = next();
        } while (got == 0 && trimmed_length(line) == 0);
        if (got == -1) return fail(not_found);
        if (got == 1) return read_error(n + 1);
        if (section(line) != "* parameter set index") {
            return fail("\"* parameter set index\" expected at line " + int_text(n) + " of file " + F + ".");
        }
        // The three lines following the index heading are read but not examined.
        for (int k = 0; k < 3; ++k) {
            got = next();
            if (got == -1) return fail(not_found);
            if (got == 1) return read_error(n + 1);
        }
        // A heading line followed by `count` lines whose first word is a value.
        bool matches = true;
        int failed_line = 0;
        for (int part = 0; part < 2; ++part) {
            const int count = part == 0 ? parameter_count : observation_count;
            const char* heading = part == 0 ? "* parameter values" : "* model output values";
            got = next();
            if (got == -1) return fail(not_found);
            if (got == 1) return read_error(n + 1);
            if (section(line) != heading) {
                return fail("Line " + int_text(n) + " of file " + F + " should be \"" + heading + "\".");
            }
            for (int i = 1; i <= count; ++i) {
                got = next();
                if (got == -1) return fail(not_found);
                double v = 0.0;
                if (got == 1) return read_error(n + 1);
                if (words_of(line, 1, words) != 0 || read_double_from_text(words[1], v) != 0) return read_error(n);
                if (part == 0) {
                    const double r = reference_values[i];
                    // The test is relative: with r = 10 and v = 10.0005 the difference 0.0005 is
                    // below 1e-4 × 20.0005 ≈ 0.002, so the value matches; two zeros also match,
                    // since 0 > 0 is false.
                    if (std::fabs(v - r) > tolerance * (std::fabs(v) + std::fabs(r))) matches = false;
                } else if (matches) {
                    outputs[i] = v;
                    // An output below -1.0e35 is taken as a sign of a failed run; the first such
                    // line is kept for the message.
                    if (v < -1.0e35 && failed_line == 0) failed_line = n;
                }
            }
        }
        // A block that does not match sends the scan on to the next block.
        if (!matches) continue;
        // The outputs of this matching block have already been stored when this failure is
        // returned.
        if (failed_line != 0) {
            return fail("A matching initial parameter set was found in file " + F +
                        ". However at least one model output value (see line " + int_text(failed_line) +
                        " of this file) indicates model run failure.");
        }
        close_unit(RUN_RESULTS_UNIT);
        return 0;
    }
}

// ---- Parameter-and-observation file --------------------------------------------

int write_parobs_file(int parameter_count, const std::vector<std::string>& parameter_names,
                      const std::vector<double>& parameter_values, const std::string& precision_word,
                      const std::string& decimal_point_word, const std::vector<double>& scales,
                      const std::vector<double>& offsets, int observation_count,
                      const std::vector<std::string>& observation_names,
                      const std::vector<double>& observation_values, int index) {
    // The name is the trimmed case name plus ".parobs", followed by a dot and the index text when
    // index is 0 or more.
    std::string name = trim_right(ctx().case_name) + ".parobs";
    if (index >= 0) name += "." + int_text(index);
    const std::string saved = ctx().message;
    const int status = open_file(PAROBS_UNIT, "w", name, 6);
    std::FILE* f = unit_stream(PAROBS_UNIT);
    if (status == OPEN_OLD_FILE_KEPT) {
        // An older file that cannot be deleted is the one failure; a file
        // that cannot be opened is skipped.
        close_unit(PAROBS_UNIT);
        report_error(125, 1, name);
        return 1;
    }
    if (f == nullptr) {
        // A failed open is not an error: its message is discarded and the caller carries on
        // without the file.
        ctx().message = saved;
        return 0;
    }
    // The first line carries the same precision and decimal-point words that
    // read_file_param_values checks for.
    bool bad = write_text_line(f, "  " + trim_right(precision_word) + " " + trim_right(decimal_point_word)) != 0;
    for (int i = 1; i <= parameter_count && !bad; ++i) {
        bad = write_text_line(f, stored_parameter_line(parameter_names[i], parameter_values[i], scales[i], offsets[i])) != 0;
    }
    for (int i = 1; i <= observation_count && !bad; ++i) {
        std::string trimmed = trim_right(observation_names[i]);
        // Names longer than 20 characters are cut to 20, then right-aligned in a 20-character
        // field ahead of the value.
        if (trimmed.size() > 20) trimmed.resize(20);
        bad = write_text_line(f, "  " + std::string(20 - trimmed.size(), ' ') + trimmed + "   " +
                                     fmt_g(observation_values[i], 23, 16)) != 0;
    }
    // The unit is closed even after a write failure, and a failed close counts as a write failure.
    if (close_unit(PAROBS_UNIT) != 0) bad = true;
    if (bad) {
        report_error(10, 1, name);
        return 1;
    }
    return 0;
}

// ---- Simultaneous increment file -----------------------------------------------

int read_simul_increment_file(const std::string& file, int& increment_count, std::vector<int>& increment_numbers) {
    const ControlData& cd = control_data();
    const std::string F = shown(file);
    const std::string saved = ctx().message;
    open_file(SIMUL_INCREMENT_UNIT, "r", file, 1);
    std::FILE* in = unit_stream(SIMUL_INCREMENT_UNIT);
    if (in == nullptr) {
        set_message("Cannot open simultaneous increment file " + F + ".");
        return 1;
    }
    ctx().message = saved;
    auto fail = [&](const std::string& text) {
        close_unit(SIMUL_INCREMENT_UNIT);
        set_message(text);
        return 1;
    };
    const std::string incompatible =
        "Simultaneous increment file " + F + " appears to be incompatible with ORVA input dataset.";
    const std::string premature = "Premature end encountered to simultaneous increment file " + F + ".";
    int n = 0;
    std::string line;
    // Reads the next line; false with the message set at the end or on an
    // error.
    int status = 0;
    // On end of file or a read error, `fail` closes the unit and sets the message; `status` keeps
    // its 1 so each caller can just return it.
    auto next = [&]() {
        const int got = read_text_line(in, line);
        if (got == 0) {
            ++n;
            return true;
        }
        status = fail(got == -1 ? premature
                                : "Error reading data from line " + int_text(n + 1) +
                                      " of simultaneous increment file " + F + ".");
        return false;
    };
    // The integer after the first "=" of the current line.
    auto count_after_equals = [&](int& value) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            status = fail("File " + F + " does not appear to be a simultaneous increment file.");
            return false;
        }
        std::vector<std::string> words;
        if (words_of(line.substr(eq + 1), 1, words) != 0 || read_int_from_text(words[1], value) != 0) {
            status = fail("Error reading data from line " + int_text(n) + " of simultaneous increment file " + F + ".");
            return false;
        }
        return true;
    };

    int value = 0;
    // The first two lines must give the parameter count and then the adjustable count, each
    // matching the control data.
    if (!next() || !count_after_equals(value)) return status;
    if (value != cd.dims.parameter_count) return fail(incompatible);
    if (!next() || !count_after_equals(value)) return status;
    if (value != cd.dims.adjustable_count) return fail(incompatible);
    // Lines are skipped until one contains "observations" in any case; the count after its "="
    // must match the observation count.
    do {
        if (!next()) return status;
    } while (lower(line).find("observations") == std::string::npos);
    if (!count_after_equals(value)) return status;
    if (value != cd.dims.observation_count) return fail(incompatible);
    // One line is skipped, and the next gives the number of increments, which must be positive.
    if (!next() || !next() || !count_after_equals(increment_count)) return status;
    if (increment_count <= 0) {
        return fail("Number of simultaneous increments zero or negative at line " + int_text(n) + " of file " + F + ".");
    }
    do {
        if (!next()) return status;
    } while (lower(line).find("increment_number") == std::string::npos);

    // Slot 0 is unused; numbers are stored from slot 1 in parameter order.
    increment_numbers.assign(static_cast<std::size_t>(cd.dims.adjustable_count) + 1, 0);
    int k = 0;
    for (int i = 1; i <= cd.dims.parameter_count; ++i) {
        const int t = cd.parameters.transform[i];
        // Only parameters whose transform is TRANSFORM_NONE or TRANSFORM_LOG have a line in the
        // file; others are passed over without reading.
        if (t != TRANSFORM_NONE && t != TRANSFORM_LOG) continue;
        if (!next()) return status;
        std::vector<std::string> words;
        int number = 0;
        if (words_of(line, 2, words) != 0 || read_int_from_text(words[2], number) != 0) {
            return fail("Error reading data from line " + int_text(n) + " of simultaneous increment file " + F + ".");
        }
        if (lower(words[1]) != lower(trim_right(cd.parameters.name[i]))) return fail(incompatible);
        if (number <= 0) {
            return fail("Negative or zero increment number at line " + int_text(n) + " of file " + F + ".");
        }
        // If more such parameters appear than adjustable_count allows, the extra lines are still
        // read and checked but their numbers are not stored.
        if (++k < static_cast<int>(increment_numbers.size())) increment_numbers[k] = number;
    }
    close_unit(SIMUL_INCREMENT_UNIT);
    return 0;
}

// ---- Random permutation and near-equality ----------------------------------------

void fill_with_random_seq_num(int n, std::vector<double>& x) {
    // The result is a random permutation of 1..n held as doubles in x[1..n], with 0 marking a slot
    // still empty.
    if (n < 1) return;
    if (static_cast<int>(x.size()) < n + 1) x.resize(static_cast<std::size_t>(n) + 1);
    for (int i = 1; i <= n; ++i) x[i] = 0.0;
    auto stop = [](int type) {
        std::cout << "\n Programming error type " << type << " in subroutine fill_with_random_seq_num()." << std::endl;
        std::exit(1);
    };
    for (int i = 1; i <= n; ++i) {
        // The draw is taken in single precision, and so is its product.
        const float u = static_cast<float>(next_uniform());
        // The slot is floor(u·n)+1: for n = 4 and u = 0.6 it is 3; the clamp covers u·n rounding
        // up to n in single precision.
        int slot = static_cast<int>(u * static_cast<float>(n)) + 1;
        if (slot > n) slot = n;
        // On a collision the nearest empty slot above is taken, and if there is none, the nearest
        // below.
        if (x[slot] != 0.0) {
            int free_slot = 0;
            for (int j = slot + 1; j <= n && free_slot == 0; ++j) {
                if (x[j] == 0.0) free_slot = j;
            }
            for (int j = slot - 1; j >= 1 && free_slot == 0; --j) {
                if (x[j] == 0.0) free_slot = j;
            }
            // On draw i only i−1 slots are filled, so an empty slot always exists and this stop is
            // not reached.
            if (free_slot == 0) stop(1);
            slot = free_slot;
        }
        x[slot] = i;
    }
    // Each slot must hold a value once all n are placed.
    for (int i = 1; i <= n; ++i) {
        if (x[i] == 0.0) stop(2);
    }
}

bool is_nearly_equal(double a, double b) {
    const double m = std::fabs(a);
    // The spacing is the gap from |a| to the next larger double; for a = 1 it is about 2.22e-16,
    // so b must lie within about 1.55e-15 of a.
    double spacing = std::nextafter(m, HUGE_VAL) - m;
    // For a = 0 the gap would be the smallest subnormal, and for an infinite or NaN a it is NaN;
    // the negated test raises all of these to DBL_MIN. The spacing depends on a alone, so swapping
    // a and b can change the answer.
    if (!(spacing >= DBL_MIN)) spacing = DBL_MIN;
    return std::fabs(a - b) < 7.0 * spacing;
}

}  // namespace enk
