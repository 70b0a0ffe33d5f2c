// "* regularisation" (regularisation mode) and "* pareto" (pareto mode).
#include <algorithm>
#include <cmath>

#include "controlfile/reader_sections.h"
#include "foundation/text.h"

namespace enk {

namespace {

std::string at_line(const ReaderState& st) {
    return " at line " + line_text(st) + " of file " + file_text(st) + ".";
}

// Word k of the last split, cut to 20 characters and folded to upper case.
std::string upper_word(const ReaderState& st, const std::string& line, int k) {
    std::string w = fixed_word(word_text(st, line, k));
    upper_case(w);
    return w;
}

// Splits up to max words of line; returns how many it has.
int split_up_to(ReaderState& st, const std::string& line, int max) {
    int words = count_words(line);
    if (words > max) words = max;
    if (words > 0) split_words(st, words, line);
    return words;
}

// Reads the first regularisation line: the keyword values REG2MEASRAT and LAMBDA_FOR_REG, then up
// to five words holding PHIMLIM, PHIMACCEPT, an optional FRACPHIM, a memsave switch and a solver
// switch.
int regularisation_line_1(ReaderState& st) {
    ControlData& cd = control_data();
    RegularisationSettings& r = cd.regularisation;
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();
    std::string unused;

    double ratio = 0.0;
    if (read_keyword_value(st, line, "reg2measrat", "REG2MEASRAT", KEYWORD_NUMBER, ratio, unused) != 0) {
        return 1;
    }
    // The ratio is stored before it is checked, so the stored value is the one that just failed
    // when the check below rejects it.
    r.REG2MEASRAT = ratio;
    if (ratio >= 1.0) return fail("REG2MEASRAT must be less than 1.0" + at_line(st));

    double lambda = 0.0;
    if (read_keyword_value(st, line, "lambda_for_reg", "LAMBDA_FOR_REG", KEYWORD_NUMBER, lambda,
                           unused) != 0) {
        return 1;
    }
    // keyword_to_int yields zero when the number converts to an int; only 0 and 1 get through this
    // chain, and any other value, or one that does not convert, fails on the else branch.
    int rounded = 0;
    const bool fits = keyword_to_int(lambda, rounded) == 0;
    if (fits) r.LAMBDA_FOR_REG = rounded;
    if (fits && rounded == 1) {
        // LAMBDA_FOR_REG of 1 needs a nonzero LSQRMODE and a REG2MEASRAT of zero or less.
        if (cd.settings.LSQRMODE == 0) {
            return fail("As presently programmed, LAMBDA_FOR_REG cannot be set to 1 unless LSQRMODE "
                        "is set to 1.");
        }
        if (r.REG2MEASRAT > 0.0) {
            return fail("If LAMBDA_FOR_REG is set to 1, then REG2MEASRAT must be set to 0 or "
                        "ommitted from \"regularisation\" section of ORVA control file.");
        }
    } else if (!fits || rounded != 0) {
        return fail("LAMBDA_FOR_REG must be set to 0 or 1" + at_line(st));
    }

    // Words past the fifth are ignored because split_up_to caps the count.
    const int words = split_up_to(st, line, 5);
    if (words < 2) return fail_insufficient_entries(st);
    if (read_real_word(st, line, 1, r.PHIMLIM) != 0 || read_real_word(st, line, 2, r.PHIMACCEPT) != 0) {
        return fail_illegal_entry(st);
    }
    r.FRACPHIM = -1.0e30;
    int solver_word = 0;
    // Word 3 is either NOMEMSAVE, which puts the solver switch at word 4, or FRACPHIM, which makes
    // word 4 the memsave switch and word 5 the solver switch. For example, "100 105 0.1 nomemsave
    // nocg" gives FRACPHIM 0.1 and a solver word of 5.
    if (words >= 3) {
        const std::string w3 = upper_word(st, line, 3);
        if (w3 == "MEMSAVE") return fail("ORVA_KV does not support \"memsave\"" + at_line(st));
        if (w3 == "NOMEMSAVE") {
            r.MEMSAVE = 0;
            solver_word = 4;
        } else {
            double f = 0.0;
            if (read_real_word(st, line, 3, f) != 0) return fail_illegal_entry(st);
            if (f >= 1.0) return fail("FRACPHIM must be less than one" + at_line(st));
            r.FRACPHIM = f <= 0.0 ? -1.0e30 : f;
            if (words >= 4) {
                const std::string w4 = upper_word(st, line, 4);
                if (w4 == "MEMSAVE") return fail("ORVA_KV does not support \"memsave\"" + at_line(st));
                if (w4 != "NOMEMSAVE") return fail_illegal_entry(st);
                r.MEMSAVE = 0;
                solver_word = 5;
            }
        }
    }
    // The solver switch is optional: it is checked only when the line reaches that word. NOCG is
    // the only accepted value.
    if (solver_word != 0 && words >= solver_word) {
        const std::string w = upper_word(st, line, solver_word);
        if (w == "CG") {
            return fail("Use of the CG solver is no longer supported by ORVA: error occurs" +
                        at_line(st));
        }
        if (w != "NOCG") return fail_illegal_entry(st);
    }
    if (r.PHIMLIM <= 0.0 || r.PHIMACCEPT <= 0.0) {
        return fail("PHIMLIM and PHIMACCEPT must be positive on line " + line_text(st) + " of file " +
                    file_text(st) + ".");
    }
    // PHIMACCEPT must lie above PHIMLIM and at most 5 percent above it. With PHIMLIM 100, any
    // value in (100, 105] passes, while 100 and 105.5 both fail.
    if (r.PHIMLIM >= r.PHIMACCEPT || r.PHIMACCEPT > 1.05 * r.PHIMLIM) {
        return fail("PHIMACCEPT must be slightly greater (no more than 5 percent) than PHIMLIM" +
                    at_line(st));
    }
    return 0;
}

int regularisation_line_2(ReaderState& st) {
    RegularisationSettings& r = control_data().regularisation;
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();
    lower_case(line);
    const int words = split_up_to(st, line, 5);
    if (words < 3) return fail_insufficient_entries(st);
    if (read_real_word(st, line, 1, r.reg_line2_real1) != 0 ||
        read_real_word(st, line, 2, r.reg_line2_real2) != 0 ||
        read_real_word(st, line, 3, r.reg_line2_real3) != 0) {
        return fail_illegal_entry(st);
    }
    // Both switches are reset before the optional words 4 and 5 are read, so an absent switch
    // means 0. A later word overrides an earlier one: "linreg nonlinreg" leaves linreg at 0.
    r.linreg = 0;
    r.reg_continue = 0;
    for (int k = 4; k <= words; ++k) {
        const std::string w = fixed_word(word_text(st, line, k));
        if (w == "linreg") {
            r.linreg = 1;
        } else if (w == "nonlinreg") {
            r.linreg = 0;
        } else if (w == "continue") {
            r.reg_continue = 1;
        } else if (w == "nocontinue") {
            r.reg_continue = 0;
        } else {
            return fail_illegal_entry(st);
        }
    }
    return 0;
}

int regularisation_line_3(ReaderState& st) {
    RegularisationSettings& r = control_data().regularisation;
    if (read_next_data_line(st) != 0) return 1;
    const std::string& line = line_buffer();
    // Up to six words are split: two reals, an optional IREGADJ, and for IREGADJ 4 or 5 the
    // entries that must follow it.
    const int words = split_up_to(st, line, 6);
    if (words < 2) return fail_insufficient_entries(st);
    if (read_real_word(st, line, 1, r.reg_line3_real1) != 0 ||
        read_real_word(st, line, 2, r.reg_line3_real2) != 0) {
        return fail_illegal_entry(st);
    }
    // IREGADJ defaults to 0 when the line has only two words, and the function then returns
    // without reading further.
    r.IREGADJ = 0;
    if (words < 3) return 0;
    if (read_int_word(st, line, 3, r.IREGADJ) != 0) return fail_illegal_entry(st);
    if (r.IREGADJ < 0 || r.IREGADJ > 5) {
        return fail("IREGADJ must be 0, 1, 2, 3, 4 or 5" + at_line(st));
    }
    if (r.IREGADJ < 4) return 0;
    // The message is chosen by IREGADJ because 4 needs words 4 and 5, while 5 also needs word 6.
    const std::string entries_message =
        r.IREGADJ == 4 ? "If IREGADJ is set to 4, two entries must follow its value on line "
                       : "If IREGADJ is set to 5, three entries must follow its value on line ";
    if (words < 5) return fail(entries_message + line_text(st) + " of file " + file_text(st) + ".");
    if (read_int_word(st, line, 4, r.NOPTREGADJ) != 0) return fail_illegal_entry(st);
    if (r.NOPTREGADJ <= 0) return fail("NOPTREGADJ must be greater than zero" + at_line(st));
    if (read_real_word(st, line, 5, r.REGWEIGHTRAT) != 0) return fail_illegal_entry(st);
    // Only the magnitude is tested here, so -2 passes and 0.5 fails.
    if (std::fabs(r.REGWEIGHTRAT) < 1.0) {
        return fail("Illegal value supplied for REGWEIGHTRAT regularisation control variable.");
    }
    if (r.IREGADJ == 4) return 0;
    if (words < 6) return fail(entries_message + line_text(st) + " of file " + file_text(st) + ".");
    if (read_real_word(st, line, 6, r.REGSINGTHRESH) != 0) return fail_illegal_entry(st);
    // REGSINGTHRESH must lie strictly between 0 and 1.
    if (r.REGSINGTHRESH <= 0.0 || r.REGSINGTHRESH >= 1.0) {
        return fail("Illegal value supplied for REGSINGTHRESH" + at_line(st));
    }
    r.REGWEIGHTRAT = std::fabs(r.REGWEIGHTRAT);
    return 0;
}

// An observation or prior-information item named on a pareto line: the word
// cut to 25 characters, blanks restored, left-adjusted, cut to 20.
std::string pareto_item_name(const std::string& word) {
    std::string name = word.substr(0, std::min<std::size_t>(word.size(), 25));
    // Blanks inside quotes were hidden by hide_quoted_blanks so that a quoted name splits as one
    // word; they are turned back into blanks before the name is aligned.
    replace_char_by_blank(name, HIDDEN_BLANK);
    shift_left(name);
    return fixed_word(name, OBSERVATION_NAME_LENGTH);
}

// The first row (observation or prior item) of that name; 0 when none, -1
// when the index cannot be built (message written).
int find_row(ReaderState& st, const std::string& name) {
    const ControlData& cd = control_data();
    // The index covers every row, observations and prior items alike. A failure to build it
    // returns -1, so callers can tell it apart from the 0 that means no such name.
    if (use_index(st.row_names, cd.observations.name, cd.dims.row_count) != 0) return -1;
    return st.row_names.find_first(name);
}

int fail_unknown_item(const ReaderState& st, const std::string& name) {
    return fail("Unknown observation/prior information item \"" + name + "\"" + at_line(st));
}

// Fails when any parameter group with a FORCEN of 1 or 4 holds at least one parameter whose
// transform is none or log.
int pareto_group_check() {
    const ControlData& cd = control_data();
    const ParameterGroupRecord& g = cd.parameter_groups;
    const ParameterRecord& p = cd.parameters;
    // Groups that hold an adjustable parameter, found in one pass.
    std::vector<char> adjustable(static_cast<std::size_t>(cd.dims.parameter_group_count) + 1, 0);
    for (int i = 1; i <= cd.dims.parameter_count; ++i) {
        const int k = p.group[i];
        // Parameters whose group number lies outside 1..parameter_group_count are skipped instead
        // of being used as an index.
        if (k >= 1 && k <= cd.dims.parameter_group_count &&
            (p.transform[i] == TRANSFORM_NONE || p.transform[i] == TRANSFORM_LOG)) {
            adjustable[static_cast<std::size_t>(k)] = 1;
        }
    }
    for (int k = 1; k <= cd.dims.parameter_group_count; ++k) {
        // Only FORCEN values 1 and 4 are checked. The message names them "switch" and "switch_5".
        if (g.FORCEN[k] != 1 && g.FORCEN[k] != 4) continue;
        if (adjustable[static_cast<std::size_t>(k)] != 0) {
            return fail("Parameter group \"" + trim_right(g.name[k]) + "\" has a FORCEN setting of \"" +
                        (g.FORCEN[k] == 1 ? "switch" : "switch_5") +
                        "\". Derivative increment switching is not allowed when ORVA is run in "
                        "PARETO mode.");
        }
    }
    return 0;
}

int pareto_line_1(ReaderState& st) {
    ControlData& cd = control_data();
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();
    // Blanks inside quotes are hidden first, then one leading and one trailing quote are blanked,
    // so a quoted group name with blanks becomes one name.
    hide_quoted_blanks(line);
    shift_left(line);
    if (!line.empty() && (line[0] == '\'' || line[0] == '"')) {
        line[0] = ' ';
        shift_left(line);
    }
    const int t = trimmed_length(line);
    if (t > 0 && (line[t - 1] == '\'' || line[t - 1] == '"')) line[t - 1] = ' ';
    lower_case(line);
    // The first 12 characters of the line, not its first word.
    std::string name = line.substr(0, std::min<std::size_t>(line.size(), 20));
    replace_char_by_blank(name, HIDDEN_BLANK);
    shift_left(name);
    name = fixed_word(name, PARAMETER_NAME_LENGTH);

    if (use_index(st.observation_group_names, cd.observation_groups.OBGNME, cd.dims.NOBSGP) != 0) {
        return 1;
    }
    // find_first returns 0 when no group has this name.
    const int group = st.observation_group_names.find_first(name);
    if (group == 0) {
        return fail("Unknown observation group \"" + name + "\"" + at_line(st));
    }
    cd.pareto.pareto_group = group;
    bool member = false;
    bool weighted = false;
    // Every row is scanned, prior items included, so a group used only by prior items still counts
    // as having members.
    for (int row = 1; row <= cd.dims.row_count; ++row) {
        if (cd.observations.group[row] != group) continue;
        member = true;
        if (cd.observations.weight_squared[row] > 0.0) weighted = true;
    }
    const std::string cited = "Observation group \"" + name + "\" cited at line " + line_text(st) +
                              " of file " + file_text(st);
    if (!member) {
        return fail(cited + " has no members. It must not be used for Pareto weights adjustment.");
    }
    // A group with a covariance file passes even when none of its members has a positive weight.
    if (cd.observation_groups.has_covariance_file[group] == 0 && !weighted) {
        return fail(cited +
                    " has no non-zero-weighted members. It must not be used for Pareto weights "
                    "adjustment.");
    }
    return 0;
}

int pareto_numeric_lines(ReaderState& st) {
    ParetoSettings& pa = control_data().pareto;
    // Line 2.
    if (read_next_data_line(st) != 0) return 1;
    const std::string& line = line_buffer();
    // split_words returns nonzero when the line holds fewer than the requested words.
    if (split_words(st, 3, line) != 0) return fail_insufficient_entries(st);
    if (read_real_word(st, line, 1, pa.pareto_line2_real1) != 0 ||
        read_real_word(st, line, 2, pa.pareto_line2_real2) != 0 ||
        read_int_word(st, line, 3, pa.pareto_line2_integer) != 0 || pa.pareto_line2_real1 < 0.0 ||
        pa.pareto_line2_real1 > pa.pareto_line2_real2 || pa.pareto_line2_integer < 1) {
        return fail_illegal_entry(st);
    }
    // Line 3.
    if (read_next_data_line(st) != 0) return 1;
    if (split_words(st, 3, line) != 0) return fail_insufficient_entries(st);
    if (read_int_word(st, line, 1, pa.pareto_line3_integer1) != 0 ||
        read_int_word(st, line, 2, pa.pareto_line3_integer2) != 0 ||
        read_int_word(st, line, 3, pa.pareto_line3_integer3) != 0 || pa.pareto_line3_integer1 < 0 ||
        pa.pareto_line3_integer2 < 1 || pa.pareto_line3_integer3 < 0) {
        return fail_illegal_entry(st);
    }
    // Line 4.
    if (read_next_data_line(st) != 0) return 1;
    if (split_words(st, 1, line) != 0) return fail_insufficient_entries(st);
    if (read_int_word(st, line, 1, pa.pareto_line4_switch) != 0 ||
        (pa.pareto_line4_switch != 0 && pa.pareto_line4_switch != 1)) {
        return fail_illegal_entry(st);
    }
    return 0;
}

int pareto_switch_line(ReaderState& st) {
    ParetoSettings& pa = control_data().pareto;
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();
    // Quotes are blanked only after the blanks inside them are hidden, so a quoted item name stays
    // one word.
    hide_quoted_blanks(line);
    replace_char_by_blank(line, '\'');
    replace_char_by_blank(line, '"');
    lower_case(line);
    if (split_words(st, 4, line) != 0) return fail_insufficient_entries(st);
    const std::string name = pareto_item_name(word_text(st, line, 1));
    // A negative row means the row index could not be built and the message is already written; a
    // zero row means the name is unknown.
    const int row = find_row(st, name);
    if (row < 0) return 1;
    if (row == 0) return fail_unknown_item(st, name);
    pa.pareto_switch_row = row;
    const std::string direction = fixed_word(word_text(st, line, 2));
    // Direction is stored as 1 for "above" and -1 for "below"; any other word fails.
    if (direction == "above") {
        pa.pareto_switch_direction = 1;
    } else if (direction == "below") {
        pa.pareto_switch_direction = -1;
    } else {
        return fail_illegal_entry(st);
    }
    if (read_real_word(st, line, 3, pa.pareto_switch_value) != 0 ||
        read_int_word(st, line, 4, pa.pareto_switch_integer) != 0 || pa.pareto_switch_integer < 1) {
        return fail_illegal_entry(st);
    }
    return 0;
}

int pareto_items(ReaderState& st) {
    ParetoSettings& pa = control_data().pareto;
    if (read_next_data_line(st) != 0) return 1;
    const std::string& count_line = line_buffer();
    if (split_words(st, 1, count_line) != 0) return fail_insufficient_entries(st);
    if (read_int_word(st, count_line, 1, pa.pareto_row_count) != 0 || pa.pareto_row_count < 0) {
        return fail_illegal_entry(st);
    }
    // A zero count returns before the item line is read, so no item line is expected then.
    if (pa.pareto_row_count == 0) return 0;
    start_table(st, pa.pareto_rows, pa.pareto_row_count);

    // All item names are read from this single line. Each pass splits off the first word, resolves
    // it to a row, and drops the line up to the end of that word, so that "a b c" with a count of
    // 3 gives three lookups. Fewer names than the count fails, and a repeated name adds its row
    // twice.
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();
    lower_case(line);
    hide_quoted_blanks(line);
    for (int j = 1; j <= pa.pareto_row_count; ++j) {
        if (split_words(st, 1, line) != 0) return fail_insufficient_entries(st);
        const std::string name = pareto_item_name(word_text(st, line, 1));
        const int row = find_row(st, name);
        if (row < 0) return 1;
        if (row == 0) return fail_unknown_item(st, name);
        pa.pareto_rows.push_back(row);
        line = line.substr(static_cast<std::size_t>(st.word_last[1]));
    }
    return 0;
}

}  // namespace

int read_regularisation_section(ReaderState& st) {
    control_data().regularisation.REG2MEASRAT = 0.0;
    if (find_section_header(st, "* regularisation") != 0) return 1;
    if (regularisation_line_1(st) != 0) return 1;
    if (regularisation_line_2(st) != 0) return 1;
    return regularisation_line_3(st);
}

int read_pareto_section(ReaderState& st) {
    // The FORCEN check runs before the section header is sought, so a bad group fails without
    // reading the section.
    if (pareto_group_check() != 0) return 1;
    if (find_section_header(st, "* pareto") != 0) return 1;
    if (pareto_line_1(st) != 0) return 1;
    if (pareto_numeric_lines(st) != 0) return 1;
    // The switch line is present only when the line-4 switch is 1, and the item lines then follow
    // it.
    if (control_data().pareto.pareto_line4_switch == 1 && pareto_switch_line(st) != 0) return 1;
    return pareto_items(st);
}

int read_mode_sections(ReaderState& st) {
    // A worker reads neither section. Mode 3 reads regularisation, mode 4 reads pareto, and any
    // other mode reads nothing here.
    if (ctx().is_worker) return 0;
    const int mode = control_data().settings.ORVAMODE;
    if (mode == 3) return read_regularisation_section(st);
    if (mode == 4) return read_pareto_section(st);
    return 0;
}

}  // namespace enk
