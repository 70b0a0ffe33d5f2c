// "* svd assist" and the parameter groups: the header in either form, the
// start of the parameter, group and equation tables, the group lines.
#include <climits>

#include "controlfile/reader_sections.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Compares only the first fifteen characters, so any longer spelling of either header passes. The
// characters are compared as given, so whether case matters depends on how the caller read the
// line.
bool is_groups_header(const std::string& line) {
    return line_starts_with(line, "* parameter gro") || line_starts_with(line, "* group definit");
}

// The first word of a line that may hold a quoted name, cut to 200
// characters, case kept; blank when the line holds no word.
std::string first_quoted_word(ReaderState& st, std::string line) {
    hide_quoted_blanks(line);
    // A line with no word gives an empty name rather than a failure.
    if (split_words(st, 1, line) != 0) return std::string();
    std::string word = word_text(st, line, 1);
    if (word.size() > static_cast<std::size_t>(MODEL_FILE_NAME_LENGTH)) {
        word.resize(MODEL_FILE_NAME_LENGTH);
    }
    replace_char_by_blank(word, HIDDEN_BLANK);
    return trim_right(word);
}

// The tail shared by this file's messages, naming the current line and file.
std::string at_line(const ReaderState& st) {
    return " at line " + line_text(st) + " of file " + file_text(st) + ".";
}

// The SVDA line: its entries as far as the line has words (at most five).
int read_svda_line(ReaderState& st) {
    ControlSettings& s = control_data().settings;
    const std::string& line = line_buffer();
    int words = count_words(line);
    if (words > 5) words = 5;
    // The line reached here is neither the groups header nor a readable SVDA line, so both cases
    // get the same message.
    if (words < 1 || split_words(st, words, line) != 0) {
        return fail("\"Parameter groups\" header or SVDA control variables expected" + at_line(st));
    }
    int v = 0;
    if (read_int_word(st, line, 1, v) != 0) {
        return fail("\"Parameter groups\" header or SVDA control variables expected" + at_line(st));
    }
    if (v != 0 && v != 1) {
        return fail("Value of SVDA_MULBPA variable must be \"0\" or \"1\"" + at_line(st));
    }
    s.SVDA_MULBPA = v;
    // Each later entry is optional. Returning early leaves the settings for the missing entries as
    // they were before this line.
    if (words < 2) return 0;

    if (read_int_word(st, line, 2, v) != 0) {
        return fail("Cannot read value for SVDA_SCALADJ variable from line " + line_text(st) +
                    " of file " + file_text(st) + ".");
    }
    // SCALADJ must lie in -4..4, both ends included.
    if (v > 4 || v < -4) {
        return fail("Absolute Value of SVDA_SCALADJ variable must be less four or less" + at_line(st));
    }
    s.SVDA_SCALADJ = v;
    if (words < 3) return 0;

    if (read_int_word(st, line, 3, v) != 0) {
        return fail("Cannot read value for SVDA_EXTSUPER variable from line " + line_text(st) +
                    " of file " + file_text(st) + ".");
    }
    if (v != 0 && v != 1 && v != 2 && v != -2 && v != 3) {
        return fail("SVDA_EXTSUPER variable must be supplied as 0, 1, 2, -2 or 3" + at_line(st));
    }
    s.SVDA_EXTSUPER = v;
    if (v == 1) s.SVDA_SCALADJ = 0;
    if (words < 4) return 0;

    if (read_int_word(st, line, 4, v) != 0) {
        return fail("Cannot read value for SVDA_SUPDERCALC variable from line " + line_text(st) +
                    " of file " + file_text(st) + ".");
    }
    if (v != 0 && v != 1) {
        return fail("SVDA_SUPDERCALC variable must be supplied as 0 or 1" + at_line(st));
    }
    s.SVDA_SUPDERCALC = v;
    // Cross-checks run after the value has been stored, so on failure the rejected setting is
    // already in the settings.
    if (v == 1 && s.SVDA_EXTSUPER == 1) {
        return fail("If SVDA_EXTSUPER is supplied as 1 on line " + line_text(st) + " of file " +
                    file_text(st) + " then SVDA_SUPDERCALC must be supplied as 0.");
    }
    if (words < 5) return 0;

    if (read_int_word(st, line, 5, v) != 0) {
        return fail("Cannot read value for SVDA_PAR_EXCL variable from line " + line_text(st) +
                    " of file " + file_text(st) + ".");
    }
    if (v != 0 && v != 1 && v != -1) {
        return fail("SVDA_PAR_EXCL variable must be supplied as 0, 1 or -1" + at_line(st));
    }
    s.SVDA_PAR_EXCL = v;
    // ORVAMODE 4 is the "pareto" mode named in the message. A nonzero SVDA_PAR_EXCL is accepted
    // only in that mode and only when EXTSUPER is not 1.
    if (v != 0 && s.ORVAMODE != 4) {
        return fail("SVDA_PAR_EXCL must not be set to 1 or -1 at line " + line_text(st) + " of file " +
                    file_text(st) + " unless ORVA is run in \"pareto\" mode.");
    }
    if (v != 0 && s.SVDA_EXTSUPER == 1) {
        return fail("SVDA_PAR_EXCL must not be set to 1 or -1 at line " + line_text(st) + " of file " +
                    file_text(st) + " if SVDA_EXTSUPER is set to 1.");
    }
    return 0;
}

// The tables whose sizes the control data section gave, started right
// after the header; the group and parameter lines fill them row by row.
// The names and values of file and secondary parameters follow once the
// parameter data section knows them all.
int start_parameter_tables(const ReaderState& st) {
    ControlData& cd = control_data();
    ControlDimensions& d = cd.dims;
    ParameterGroupRecord& g = cd.parameter_groups;
    ParameterRecord& p = cd.parameters;
    const long long ng = d.parameter_group_count;
    const long long np = d.parameter_count;

    // read_group_line appends one row and then writes row i, counting from 1. These tables must
    // therefore be started before the first group line is read.
    start_table(st, g.name, ng);
    start_table(st, g.increment_type, ng);
    start_table(st, g.increment, ng);
    start_table(st, g.increment_lower_bound, ng);
    start_table(st, g.increment_multiplier, ng);
    start_table(st, g.FORCEN, ng);
    start_table(st, g.DERMTHD, ng);
    start_table(st, g.SPLITTHRESH, ng);
    start_table(st, g.split_relative_difference, ng);
    start_table(st, g.split_action, ng);

    start_table(st, p.name, np);
    start_table(st, p.value, np);
    start_table(st, p.transform, np);
    start_table(st, p.change_limit, np);
    start_table(st, p.lower_bound, np);
    start_table(st, p.upper_bound, np);
    start_table(st, p.group, np);
    start_table(st, p.scale, np);
    start_table(st, p.offset, np);
    start_table(st, p.DERCOM, np);
    // Secondary and file parameters count toward the total even though their tables are not
    // started here.
    const long long all = np + d.NPARSEC + d.NPARFILE;
    // A total that cannot fit in an int is reported as a memory failure, and nothing is stored.
    if (all > INT_MAX) return fail_no_memory();
    d.all_parameter_count = static_cast<int>(all);

    // With no equations, neither equation table is started and the equation text is left as it
    // was.
    if (d.NEQUATION != 0) {
        EquationRecord& e = cd.equations;
        e.text.clear();
        start_table(st, e.secondary_index, d.NEQUATION);
        // text_end is numbered from 0: entry 0 = 0, one more per equation.
        start_table(st, e.text_end, d.NEQUATION, 0);
    }
    return 0;
}

// A new row of every group table, holding the values of a group that no
// line has set yet.
void append_group_row() {
    // Zero fills every field. The word codes start at 1, so a zero code always means that no line
    // has set the field.
    ParameterGroupRecord& g = control_data().parameter_groups;
    g.name.emplace_back();
    g.increment_type.push_back(0);
    g.increment.push_back(0.0);
    g.increment_lower_bound.push_back(0.0);
    g.increment_multiplier.push_back(0.0);
    g.FORCEN.push_back(0);
    g.DERMTHD.push_back(0);
    g.SPLITTHRESH.push_back(0.0);
    g.split_relative_difference.push_back(0.0);
    g.split_action.push_back(0);
}

// Returns the 1-based position of an exact match, or 0 for no match. For example, "absolute" in
// INCREMENT_TYPES gives 2. The word must already be trimmed and in lower case to match.
int word_code(const std::string& word, const char* const* words, int count) {
    for (int k = 0; k < count; ++k) {
        if (word == words[k]) return k + 1;
    }
    return 0;
}

const char* const INCREMENT_TYPES[] = {"relative", "absolute", "rel_to_max"};
const char* const FORCEN_WORDS[] = {"switch", "always_2", "always_3", "switch_5", "always_5"};
const char* const DERMTHD_WORDS[] = {"parabolic", "best_fit", "outside_pts", "minvar", "maxprec"};

// Reads group line i in lower case, appends a row to every group table and fills row i. Words 1 to
// 7 are required; words 8 to 10 are the optional split settings.
int read_group_line(ReaderState& st, int i) {
    ParameterGroupRecord& g = control_data().parameter_groups;
    if (read_next_data_line_lower(st) != 0) return 1;
    append_group_row();
    const std::string& line = line_buffer();
    // Words beyond the tenth are passed over like the tenth's followers.
    const int words = split_up_to(st, 10, line);
    if (words < 7) return fail_insufficient_entries(st);
    g.name[i] = fixed_word_of(word_view(st, line, 1), PARAMETER_NAME_LENGTH);
    // The name is compared after being cut to PARAMETER_NAME_LENGTH.
    if (g.name[i] == "none") {
        return fail("Parameter group \"none\" is reserved for some fixed and tied parameters. No "
                    "information must be provided for this group in the \"parameter groups\" "
                    "section of the ORVA control file.");
    }
    int code = word_code(fixed_word(word_text(st, line, 2)), INCREMENT_TYPES, 3);
    if (code == 0) return fail_illegal_entry(st);
    g.increment_type[i] = code;
    if (read_real_word(st, line, 3, g.increment[i]) != 0) return fail_illegal_entry(st);
    if (read_real_word(st, line, 4, g.increment_lower_bound[i]) != 0) return fail_illegal_entry(st);
    code = word_code(fixed_word(word_text(st, line, 5)), FORCEN_WORDS, 5);
    if (code == 0) return fail_illegal_entry(st);
    g.FORCEN[i] = code;
    if (read_real_word(st, line, 6, g.increment_multiplier[i]) != 0) return fail_illegal_entry(st);
    code = word_code(fixed_word(word_text(st, line, 7)), DERMTHD_WORDS, 5);
    if (code == 0) return fail_illegal_entry(st);
    g.DERMTHD[i] = code;

    // Absolute increments drop their lower bound. For example, "g1 absolute 0.01 0.5 switch 2
    // parabolic" stores increment_type 2 and a lower bound of 0.0, not 0.5.
    if (g.increment_type[i] == 2) g.increment_lower_bound[i] = 0.0;
    // FORCEN codes 1 to 3 pair only with DERMTHD codes 1 to 3, and FORCEN codes 4 and 5 only with
    // DERMTHD codes 4 and 5.
    if (g.FORCEN[i] <= 3 && g.DERMTHD[i] >= 4) {
        return fail("If FORCEN is supplied as \"always_2\", \"always_3\" or \"switch\", then DERMTHD "
                    "must be \"best_fit\" \"outside_pts\" or \"parabolic\" in \"parameter groups\" "
                    "section of ORVA control file at line " +
                    line_text(st) + ".");
    }
    if (g.FORCEN[i] >= 4 && g.DERMTHD[i] <= 3) {
        return fail("If FORCEN is suplied as \"switch_5\" or \"always_5\" than DERMTHD must be "
                    "\"minvar\" or \"maxprec\" in \"parameter groups\" section of ORVA control file "
                    "at line " +
                    line_text(st) + ".");
    }
    // With seven words, the three split fields keep the zeros set by append_group_row.
    if (words == 7) return 0;
    // Eight or nine words are refused. Anything past the tenth word was never split, so it is not
    // counted.
    if (words < 10) {
        return fail("Each line in the \"parameter groups\" section of a ORVA control file must have "
                    "either 7 or 10 entries.");
    }
    double split = 0.0;
    if (read_real_word(st, line, 8, split) != 0 || split < 0.0) return fail_illegal_entry(st);
    g.SPLITTHRESH[i] = split;
    // A threshold of zero turns splitting off, and words 9 and 10 are then never read.
    if (split == 0.0) {
        g.split_relative_difference[i] = 0.0;
        g.split_action[i] = 0;
        return 0;
    }
    double diff = 0.0;
    if (read_real_word(st, line, 9, diff) != 0 || diff <= 0.0) return fail_illegal_entry(st);
    g.split_relative_difference[i] = diff;
    const std::string action = fixed_word(word_text(st, line, 10));
    // Any action word beginning with "small" is accepted as action 1.
    if (action.compare(0, 5, "small") == 0) {
        g.split_action[i] = 1;
    } else if (action == "zero") {
        g.split_action[i] = 2;
    } else if (action == "previous") {
        g.split_action[i] = 3;
    } else {
        return fail_illegal_entry(st);
    }
    // The FORCEN check comes after the split fields are stored, so they are already written when
    // it fails.
    if (g.FORCEN[i] >= 4) {
        return fail("If SPLITTHRESH is set greater than zero in the \"parameter groups\" section of a "
                    "ORVA control file, FORCEN for same group must not be set to \"switch_5\" or "
                    "\"always_5\". Error at line " +
                    line_text(st) + ".");
    }
    return 0;
}

}  // namespace

int read_parameter_groups_section(ReaderState& st) {
    ControlData& cd = control_data();
    ControlSettings& s = cd.settings;
    std::string& line = line_buffer();

    // Only the exact header with trailing blanks removed starts the SVD-assist part. Otherwise the
    // current line must itself be the groups header.
    if (trim_right(line) == "* svd assist") {
        s.svd_assist = 1;
        // Both conflicts are refused before any line of the section is read.
        if (s.rrfsave != 0) {
            return fail("ORVA_KV cannot write a run results file recording base parameters if it is "
                        "estimating super parameters using SVD assist. Remove the \"rrfsave\" setting "
                        "in the \"control data\" section of the ORVA control file.");
        }
        if (s.RANDOMJAC != 0) {
            return fail("ORVA_KV cannot undertake SVD-assisted inversion if random Jacobian matrix "
                        "calculation is activated.");
        }
        // Two file-name lines follow, each kept in its written case. The third line is read in
        // lower case. If it is not the groups header, it must be the SVDA line, and the header
        // follows it.
        if (read_next_data_line(st) != 0) return 1;
        s.svd_assist_file_1 = first_quoted_word(st, line);
        if (read_next_data_line(st) != 0) return 1;
        s.svd_assist_file_2 = first_quoted_word(st, line);
        if (read_next_data_line_lower(st) != 0) return 1;
        if (!is_groups_header(line)) {
            if (read_svda_line(st) != 0) return 1;
            // The header after an SVDA line is compared as written.
            if (read_next_data_line(st) != 0) return 1;
        }
    }
    // One check covers both paths. A line starting with '*' gets a different message from any
    // other line.
    if (!is_groups_header(line)) {
        if (!line.empty() && line[0] == '*') {
            return fail("Unrecognized section header" + at_line(st));
        }
        return fail("\"Parameter groups\" header expected" + at_line(st));
    }

    if (start_parameter_tables(st) != 0) return 1;
    // One group line per group. The first failing line stops the loop, and the rows already
    // appended remain.
    for (int i = 1; i <= cd.dims.parameter_group_count; ++i) {
        if (read_group_line(st, i) != 0) return 1;
    }
    return 0;
}

}  // namespace enk
