// "* parameter data": parameter lines, derived-value equations, file
// parameters, the tie lines and the closing checks; then the tables whose
// sizes are known from here on.
#include <climits>
#include <unordered_map>

#include "controlfile/reader_sections.h"
#include "equations/equations.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Counts and names carried from the parameter lines into the tie lines and then into
// start_row_tables; one instance lives for a single reading of the section.
struct ParameterSectionState {
    // Incremented by count_equation before store_equation runs, so store_equation reads it as the
    // 1-based number of the equation being stored.
    int equation_count = 0;
    int secondary_count = 0;
    // Counts every file_parameter line in either phase; the closing checks compare it with
    // NPARFILE.
    int file_parameter_count = 0;
    // Names of the file parameters and of the secondary parameters, [0..]
    // in the order met; they join the parameter names after the section.
    std::vector<std::string> file_parameter_names;
    // Holds each distinct left-hand name once, so its size equals secondary_count.
    std::vector<std::string> secondary_names;
    // Secondary parameter name -> its number (1-based).
    std::unordered_map<std::string, int> secondary_number;
};

// Suffix shared by most error messages here, naming the current line and file.
std::string at_line(const ReaderState& st) {
    return " at line " + line_text(st) + " of file " + file_text(st) + ".";
}

// The rest of an equation line once it has been counted: the left-hand
// name, the syntax test, the text pool and the secondary parameter.
// line is folded to lower case; e (1-based) is the position of its "=".
int store_equation(ReaderState& st, ParameterSectionState& ps, const std::string& line,
                   std::size_t e) {
    ControlData& cd = control_data();
    const ControlDimensions& d = cd.dims;
    EquationRecord& eq = cd.equations;
    const int j = ps.equation_count;

    // Example: for "k2=k1*2" e is 3, so the name is the first two characters "k2" and the
    // right-hand side starts at index 3, "k1*2"; shift_left and trim_right then strip blanks
    // around it.
    const std::string lhs = fixed_word(line.substr(0, e - 1), PARAMETER_NAME_LENGTH);
    std::string rhs = line.substr(e);
    shift_left(rhs);
    rhs = trim_right(rhs);

    std::string message;
    // The compile only checks the syntax here; the equation is kept as text, and a failure reports
    // the compiler's message with the line number.
    if (eqn_compile(rhs, message) != 0) {
        return fail("[Line " + line_text(st) + " of ORVA control file] " + trim_right(message));
    }

    // Texts are packed end to end in one pool, and text_end[j-1] is where the previous equation
    // ended, so text_end must already hold an entry before the first equation. The limit applies
    // to the whole pool, so a long equation may use room left by short ones.
    const long long start = eq.text_end[j - 1];
    if (start + static_cast<long long>(rhs.size()) >
        static_cast<long long>(d.NEQUATION) * EQUATION_TEXT_LENGTH) {
        return fail("Equations texts are too long in \"parameter data\" section of ORVA control "
                    "file.");
    }
    // Cuts the pool back to the previous end before appending, so the new text starts exactly at
    // start.
    eq.text.resize(static_cast<std::size_t>(start));
    eq.text += rhs;
    eq.text_end.push_back(static_cast<int>(start + static_cast<long long>(rhs.size())));

    // A name already defined by an earlier equation reuses its number, so several equations may
    // set one secondary parameter while secondary_count counts only distinct names.
    const auto known = ps.secondary_number.find(lhs);
    if (known != ps.secondary_number.end()) {
        eq.secondary_index.push_back(known->second);
        return 0;
    }
    ++ps.secondary_count;
    // The count is raised before the test, so the error comes on the first name past NPARSEC.
    if (ps.secondary_count > d.NPARSEC) {
        return fail("Number of secondary parameters exceeds NPARSEC in file " + file_text(st) + ".");
    }
    ps.secondary_names.push_back(lhs);
    ps.secondary_number.emplace(lhs, ps.secondary_count);
    eq.secondary_index.push_back(ps.secondary_count);
    return 0;
}

// Counted before the line is parsed, so even a malformed equation line counts toward NEQUATION.
int count_equation(ReaderState& st, ParameterSectionState& ps) {
    ++ps.equation_count;
    if (ps.equation_count > control_data().dims.NEQUATION) {
        return fail("Number of equations exceeds NEQUATIONS in file " + file_text(st) + ".");
    }
    return 0;
}

// Only the name is kept; the names are appended after the parameter names in start_row_tables, in
// the order the lines were met.
int add_file_parameter(ReaderState& st, ParameterSectionState& ps, const std::string& name) {
    ControlData& cd = control_data();
    ++ps.file_parameter_count;
    if (ps.file_parameter_count > cd.dims.NPARFILE) {
        return fail("Number of file-parameters exceeds NPARFILE in file " + file_text(st) + ".");
    }
    ps.file_parameter_names.push_back(name);
    return 0;
}

// The change-limit word (word 3) of parameter i.
int read_change_limit(ReaderState& st, ControlData& cd, std::string_view word, int i) {
    // Accepts "relative", "factor" or "absolute(n)"; the last is stored as -n so that it cannot be
    // mistaken for the two named kinds.
    ParameterRecord& p = cd.parameters;
    const std::string_view w = fixed_view(word);
    if (w == "relative") {
        p.change_limit[i] = CHANGE_LIMIT_RELATIVE;
        return 0;
    }
    if (w == "factor") {
        p.change_limit[i] = CHANGE_LIMIT_FACTOR;
        return 0;
    }
    // Example: "absolute(3)" padded to 20 characters leaves rest "3)" plus blanks; t is 2, rest[1]
    // is ')' and becomes a blank, n reads as 3, and change_limit becomes -3.
    const std::string field = pad_to(std::string(w), 20);
    if (field.compare(0, 9, "absolute(") != 0) return fail_illegal_entry(st);
    std::string rest = field.substr(9);
    const int t = trimmed_length(rest);
    if (t == 0 || rest[t - 1] != ')') return fail_illegal_entry(st);
    rest[t - 1] = ' ';
    int n = 0;
    if (read_int_from_text(rest, n) != 0) {
        return fail("Cannot read absolute change index" + at_line(st));
    }
    if (n < 1 || n > 10) return fail("Absolute change index out of range" + at_line(st));
    // A value below -1.0e35 in ABSPARMAX[n] is read as "index n was never given a value", so the
    // index cannot be used.
    if (cd.settings.ABSPARMAX[n] < -1.0e35) {
        return fail("Absolute change index (" + write_int_to_text(n, 10) +
                    ") not assigned a value, yet referenced" + at_line(st));
    }
    // The transform is set by the caller before this runs, so a log parameter is caught here.
    if (p.transform[i] == TRANSFORM_LOG) {
        return fail("Absolute change limit must not be assigned to log-transformed parameter" +
                    at_line(st));
    }
    p.change_limit[i] = -n;
    return 0;
}

// Words 3 to 10 of parameter line i (the transformation is known).
// group_hint: where the group of the line before was found.
int read_parameter_entries(ReaderState& st, ControlData& cd, const std::string& line, int i,
                           bool dercom_given, int& group_hint) {
    // Log parameters need a positive value and lower bound; adjustable ones (none or log) need
    // lower < upper. Fixed and tied parameters skip the bound order test.
    ParameterRecord& p = cd.parameters;
    const ParameterGroupRecord& g = cd.parameter_groups;

    if (read_change_limit(st, cd, word_view(st, line, 3), i) != 0) return 1;
    if (read_real_word(st, line, 4, p.value[i]) != 0 ||
        read_real_word(st, line, 5, p.lower_bound[i]) != 0 ||
        read_real_word(st, line, 6, p.upper_bound[i]) != 0) {
        return fail_illegal_entry(st);
    }
    const std::string_view group_word = fixed_view(word_view(st, line, 7));
    const int t = p.transform[i];
    const bool adjustable = (t == TRANSFORM_NONE || t == TRANSFORM_LOG);
    if (t == TRANSFORM_LOG && (p.value[i] <= 0.0 || p.lower_bound[i] <= 0.0)) {
        return fail_illegal_entry(st);
    }
    if (adjustable && p.lower_bound[i] >= p.upper_bound[i]) return fail_illegal_entry(st);

    // Group 0 stands for "none" and is allowed only for fixed and tied parameters, which are not
    // adjusted.
    if (group_word == "none") {
        if (adjustable) {
            return fail("Only fixed and tied parameters can be assigned to the parameter group "
                        "\"none\"; error" +
                        at_line(st));
        }
        p.group[i] = 0;
    } else {
        // Builds the name index over the group names if it is not there yet; find_first returns
        // the 1-based position of the first match, or 0 when there is none.
        if (use_index(st.parameter_group_names, g.name, cd.dims.parameter_group_count) != 0) return 1;
        const int found = st.parameter_group_names.find_first(group_word, group_hint);
        if (found == 0) {
            return fail("Unknown parameter group \"" + std::string(group_word) + "\"" +
                        at_line(st));
        }
        p.group[i] = found;
    }
    if (read_real_word(st, line, 8, p.scale[i]) != 0) return fail_illegal_entry(st);
    // Zero is refused so that the scale never turns every value of the parameter into zero.
    if (p.scale[i] == 0.0) return fail("Parameter assigned a scale of zero" + at_line(st));
    if (read_real_word(st, line, 9, p.offset[i]) != 0) return fail_illegal_entry(st);
    // Without a tenth word DERCOM keeps the 1 set by the caller; when given it must name a command
    // from 1 to NUMCOM.
    if (dercom_given) {
        if (read_int_word(st, line, 10, p.DERCOM[i]) != 0) return fail_illegal_entry(st);
        if (p.DERCOM[i] < 1 || p.DERCOM[i] > cd.dims.NUMCOM) {
            return fail("Value of DERCOM out of range at line " + line_text(st) +
                        " of ORVA control file " + file_text(st) + ".");
        }
    }
    return 0;
}

// A new row of every parameter table (name and value included), holding the
// values of a parameter that no line has set yet.
void append_parameter_row(ParameterRecord& p) {
    // Each table grows by exactly one row, keeping every column the same length so that index i
    // means the same parameter in all of them.
    p.name.emplace_back();
    p.value.push_back(0.0);
    p.transform.push_back(0);
    p.change_limit.push_back(0);
    p.lower_bound.push_back(0.0);
    p.upper_bound.push_back(0.0);
    p.group.push_back(0);
    p.scale.push_back(0.0);
    p.offset.push_back(0.0);
    p.DERCOM.push_back(0);
}

// Reads lines until parameter_count parameter lines have been stored; equation and file_parameter
// lines may come in between and do not advance i.
int parameter_line_phase(ReaderState& st, ParameterSectionState& ps) {
    ControlData& cd = control_data();
    ParameterRecord& p = cd.parameters;
    std::string& line = line_buffer();
    int group_hint = 0;  // parameters of a group mostly come together
    int i = 1;
    // i counts only real parameter lines, so rows fill 1..parameter_count in order.
    while (i <= cd.dims.parameter_count) {
        if (read_next_data_line(st) != 0) return 1;
        // Row i is made for the first line that may fill it; file parameter
        // and equation lines leave it to the next line.
        if (p.transform.size() == static_cast<std::size_t>(i)) append_parameter_row(p);
        const std::size_t eqpos = line.find('=');
        // e is the 1-based position of the first '=', or 0 if none; e == 1 means no name comes
        // before it.
        const std::size_t e = (eqpos == std::string::npos) ? 0 : eqpos + 1;
        if (e == 1) return fail("Improper equation syntax" + at_line(st));
        lower_case(line);
        // Reset for each line, since a line that ends with continue leaves row i to be filled
        // again.
        p.DERCOM[i] = 1;
        bool dercom_given = false;
        // Views into line, which stays as it is until the next line is read.
        std::string_view word1;
        std::string_view word_field;
        if (e > 1) {
            word1 = std::string_view(line).substr(0, e - 1);
        } else {
            const int words = split_up_to(st, 10, line);
            if (words < 2) return fail_insufficient_entries(st);
            word_field = fixed_view(word_view(st, line, 2));
            // Parameter lines need at least 9 words, and exactly 10 means DERCOM is given;
            // file_parameter lines need only the name and that keyword.
            if (word_field != "file_parameter") {
                if (words == 10) {
                    dercom_given = true;
                } else if (words < 9) {
                    return fail_insufficient_entries(st);
                }
            }
            word1 = word_view(st, line, 1);
        }
        // For an equation this writes the left-hand name into row i too, which the next line
        // overwrites.
        p.name[i] = fixed_view(word1, PARAMETER_NAME_LENGTH);

        if (word_field == "log") {
            p.transform[i] = TRANSFORM_LOG;
        } else if (word_field == "none") {
            p.transform[i] = TRANSFORM_NONE;
        } else if (word_field == "tied") {
            // Marks a tied parameter whose parent is not known yet; tie_line_phase replaces it
            // with the negative index of the parent.
            p.transform[i] = tied_without_parent;
        } else if (word_field == "fixed") {
            p.transform[i] = TRANSFORM_FIXED;
        } else if (word_field == "file_parameter") {
            if (add_file_parameter(st, ps, p.name[i]) != 0) return 1;
            continue;
        } else {
            // An equation line never sets word_field, so it ends here; a line without '=' whose
            // second word is none of the known ones is an illegal entry.
            if (e == 0) return fail_illegal_entry(st);
            if (count_equation(st, ps) != 0) return 1;
            if (store_equation(st, ps, line, e) != 0) return 1;
            continue;
        }
        if (read_parameter_entries(st, cd, line, i, dercom_given, group_hint) != 0) return 1;
        ++i;
    }
    return 0;
}

// Reads lower-cased lines up to the "* observation gr" header; equations and file parameters may
// still come here, next to the tie lines.
int tie_line_phase(ReaderState& st, ParameterSectionState& ps, int tied_count) {
    ControlData& cd = control_data();
    ParameterRecord& p = cd.parameters;
    const int np = cd.dims.parameter_count;
    std::string& line = line_buffer();
    // Tie lines mostly follow the order of the parameters they name.
    int child_hint = 0;
    int parent_hint = 0;
    for (;;) {
        if (read_next_data_line_lower(st) != 0) return 1;
        if (line_starts_with(line, "* observation gr")) break;
        const std::size_t eqpos = line.find('=');
        if (eqpos != std::string::npos) {
            if (count_equation(st, ps) != 0) return 1;
            // The equation is counted before the syntax test, as in the parameter phase.
            if (eqpos == 0) return fail("Improper equation syntax" + at_line(st));
            if (store_equation(st, ps, line, eqpos + 1) != 0) return 1;
            continue;
        }
        if (split_up_to(st, 2, line) < 2) return fail_insufficient_entries(st);
        const std::string_view word1 = word_view(st, line, 1);
        const std::string_view word2 = word_view(st, line, 2);
        if (fixed_view(word2) == "file_parameter") {
            const std::string name(fixed_view(word1, PARAMETER_NAME_LENGTH));
            if (add_file_parameter(st, ps, name) != 0) return 1;
            continue;
        }
        // A tie line: child and parent. A repeated name finds its first entry.
        const std::string_view child = fixed_view(word1);
        const std::string_view parent = fixed_view(word2);
        if (use_index(st.parameter_names, p.name, np) != 0) return 1;
        // Both searches start from the last hit, so tie lines listed in parameter order are found
        // quickly; a repeated name resolves to its first row.
        const int ic = st.parameter_names.find_first(child, child_hint);
        if (ic == 0) {
            return fail("Unrecognised parameter \"" + std::string(child) + "\"" + at_line(st));
        }
        const int tc = p.transform[ic];
        // The child must be a tied parameter, that is negative and not fixed.
        if (tc >= 0 || tc == TRANSFORM_FIXED) {
            return fail("Parameter \"" + std::string(child) + "\" is not a tied parameter" +
                        at_line(st));
        }
        const int ip = st.parameter_names.find_first(parent, parent_hint);
        if (ip == 0) {
            return fail("Unrecognised parameter \"" + std::string(parent) + "\"" + at_line(st));
        }
        if (ip == ic) return fail("Parameter cannot be tied to itself" + at_line(st));
        // A parent must be fixed or adjustable, not tied or fixed, so ties never chain; storing
        // -ip both records the parent and keeps the child negative.
        if (p.transform[ip] < 0) {
            return fail("Parameter is tied to fixed or tied parameter" + at_line(st));
        }
        p.transform[ic] = -ip;
    }
    // Every tied parameter still holding the marker at the header had no tie line.
    if (tied_count > 0) {
        for (int i = 1; i <= np; ++i) {
            if (p.transform[i] == tied_without_parent) {
                return fail("Tied parameter \"" + trim_right(p.name[i]) +
                            "\" has not been assigned a parent parameter in \"parameter data\" "
                            "section of ORVA control file.");
            }
        }
    }
    return 0;
}

// The names and values of the file and secondary parameters join the
// table, and the tables of the later sections are started: each grows with
// the lines read for it.
int start_row_tables(ReaderState& st, ParameterSectionState& ps) {
    ControlData& cd = control_data();
    const ControlDimensions& d = cd.dims;
    ParameterRecord& p = cd.parameters;
    // The name table moves: an index over it is built again when needed.
    // The groups are all found by now; their index goes too.
    st.parameter_names.clear();
    st.parameter_group_names.clear();
    p.name.reserve(static_cast<std::size_t>(d.all_parameter_count) + 1);
    // File parameters take the rows after parameter_count, and the secondary parameters follow
    // them.
    for (std::string& name : ps.file_parameter_names) p.name.push_back(std::move(name));
    for (std::string& name : ps.secondary_names) p.name.push_back(std::move(name));
    // New values start at zero; initial_value covers only the parameter lines.
    p.value.resize(static_cast<std::size_t>(d.all_parameter_count) + 1, 0.0);
    if (allocate_table(p.initial_value, d.parameter_count) != 0) return 1;

    ModelInterfaceFiles& mf = cd.model_files;
    ObservationGroupRecord& og = cd.observation_groups;
    ObservationRecord& o = cd.observations;
    start_table(st, mf.template_file, d.template_count);
    start_table(st, mf.model_input_file, d.template_count);
    start_table(st, mf.instruction_file, d.instruction_count);
    start_table(st, mf.model_output_file, d.instruction_count);
    start_table(st, og.OBGNME, d.NOBSGP);
    start_table(st, og.has_covariance_file, d.NOBSGP);
    // Unlike the other tables, target_phi starts filled with the value given here instead of the
    // default.
    start_table(st, og.target_phi, d.NOBSGP, -1.1e35);
    start_table(st, og.regulgroup, d.NOBSGP);
    start_table(st, st.covariance_file_name, d.NOBSGP);
    start_table(st, o.name, d.row_count);
    start_table(st, o.value, d.row_count);
    start_table(st, o.weight_squared, d.row_count);
    start_table(st, o.group, d.row_count);
    start_table(st, mf.model_command, d.NUMCOM);
    return 0;
}

}  // namespace

// Order matters: the parameter lines must all be read before tied parameters can be counted, and
// the closing checks need every count to be final.
int read_parameter_data_section(ReaderState& st) {
    ControlData& cd = control_data();
    ControlDimensions& d = cd.dims;
    ParameterRecord& p = cd.parameters;

    if (find_section_header(st, "* parameter data") != 0) return 1;
    ParameterSectionState ps;
    if (parameter_line_phase(st, ps) != 0) return 1;

    int tied_count = 0;
    for (int i = 1; i <= d.parameter_count; ++i) {
        if (p.transform[i] < 0 && p.transform[i] != TRANSFORM_FIXED) ++tied_count;
    }
    // The tie phase runs only when something is still missing: tied parameters, equations,
    // secondary parameters or file parameters. Otherwise this section ends right after the last
    // parameter line.
    if (tied_count > 0 || ps.secondary_count < d.NPARSEC || ps.equation_count < d.NEQUATION ||
        ps.file_parameter_count < d.NPARFILE) {
        if (tie_line_phase(st, ps, tied_count) != 0) return 1;
    }

    // The secondary count is checked only when equations are expected.
    if (d.NEQUATION > 0) {
        if (ps.equation_count != d.NEQUATION) {
            return fail("Insufficient equations found in \"parameter data\" section of file " +
                        file_text(st) + ".");
        }
        if (ps.secondary_count != d.NPARSEC) {
            return fail("Insufficient secondary parameters found in \"parameter data\" section of "
                        "file " +
                        file_text(st) + ".");
        }
    }
    if (d.NPARFILE > 0 && ps.file_parameter_count != d.NPARFILE) {
        return fail("Insufficient file-parameters found in \"parameter data\" section of file " +
                    file_text(st) + ".");
    }
    if (cd.settings.svd_assist != 0 && d.NEQUATION > 0) {
        return fail("Secondary parameters cannot be used if ORVA_KV is undertaking SVD-assisted "
                    "inversion.");
    }
    // Only none and log parameters are adjustable; at least one is needed.
    int adjustable = 0;
    for (int i = 1; i <= d.parameter_count; ++i) {
        if (p.transform[i] == TRANSFORM_NONE || p.transform[i] == TRANSFORM_LOG) ++adjustable;
    }
    d.adjustable_count = adjustable;
    if (adjustable == 0) {
        return fail("There are no adjustable parameters in file " + file_text(st) + ".");
    }
    // The sum is taken in long long so that a total above INT_MAX is reported instead of wrapping.
    const long long rows = static_cast<long long>(d.observation_count) + d.prior_count;
    if (rows > INT_MAX) return fail_no_memory();
    d.row_count = static_cast<int>(rows);
    return start_row_tables(st, ps);
}

}  // namespace enk
