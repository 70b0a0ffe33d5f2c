// "* prior information" in the item form and the compressed form, turned
// into the sparse PriorTermRecord list.
#include <climits>

#include "controlfile/reader_sections.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Entry (k, j) of the jacobian: item k, adjustable parameter j.
double& jacobian_at(int k, int j) {
    ControlData& cd = control_data();
    const long long rows = cd.dims.prior_count;
    return cd.jacobian[static_cast<std::size_t>((j - 1) * rows + (k - 1))];
}

void zero_jacobian_row(int k) {
    for (int j = 1; j <= control_data().dims.adjustable_count; ++j) jacobian_at(k, j) = 0.0;
}

int fail_prior_end(const ReaderState& st) {
    return fail("Unexpected end encountered to file " + file_text(st) +
                " while reading prior information.");
}

int fail_prior_syntax(const ReaderState& st) {
    return fail("Error reading prior information from line " + line_text(st) + " of file " +
                file_text(st));
}

int fail_prior_group(const ReaderState& st, const std::string& group) {
    return fail("Unrecognised observation group (\"" + group + "\") on line " + line_text(st) +
                " of file " + file_text(st));
}

// The next line of the item form that the comment rule keeps.
int read_prior_line(ReaderState& st, std::string& line) {
    for (;;) {
        int rc = read_physical_line(st, line);
        if (rc < 0) return fail_prior_end(st);
        if (rc > 0) return fail_prior_syntax(st);
        if (strip_comment_line(line) == 0) return 0;
    }
}

bool rest_is_blank(const std::string& line, int last) {
    for (std::size_t i = static_cast<std::size_t>(last); i < line.size(); ++i) {
        if (line[i] != ' ' && line[i] != '\t') return false;
    }
    return true;
}

enum class Expect { label, factor, star, term, operation, value, weight, group };

// The item form: labels, terms "factor * name" joined by "+" and "-", "=",
// the value, the weight and the group; an item may run over several lines.
int read_prior_items(ReaderState& st) {
    ControlData& cd = control_data();
    const ControlDimensions& d = cd.dims;
    const ParameterRecord& p = cd.parameters;
    ObservationRecord& o = cd.observations;

    // Adjustable-parameter number of each parameter (0 for fixed and tied).
    std::vector<int> adjustable_number(static_cast<std::size_t>(d.parameter_count) + 1, 0);
    for (int i = 1, a = 0; i <= d.parameter_count; ++i) {
        if (p.transform[i] >= 0) adjustable_number[i] = ++a;
    }

    int parameter_hint = 1;
    int group_hint = 1;
    std::string line;
    for (int k = 1; k <= d.prior_count; ++k) {
        const int r = d.observation_count + k;
        zero_jacobian_row(k);
        Expect expect = Expect::label;
        double sign = 1.0;
        double factor = 0.0;
        bool complete = false;
        while (!complete) {
            if (read_prior_line(st, line) != 0) return 1;
            const int end = trimmed_length(line);
            int first = 0;
            int last = 0;
            while (!complete) {
                get_next_word(line, first, last, end, ' ');
                if (first == 0) break;
                std::string word = substr_pos(line, first, last);
                if (word[0] == '&') continue;
                if (expect == Expect::label) {
                    lower_case(word);
                    o.name[r] = fixed_word(word, OBSERVATION_NAME_LENGTH);
                    expect = Expect::factor;
                    sign = 1.0;
                } else if (word == "=") {
                    if (expect != Expect::operation) return fail_prior_syntax(st);
                    expect = Expect::value;
                } else if (word == "+" || word == "-") {
                    if (expect != Expect::operation) return fail_prior_syntax(st);
                    sign = (word == "-") ? -1.0 : 1.0;
                    expect = Expect::factor;
                } else if (word == "*") {
                    if (expect != Expect::star) return fail_prior_syntax(st);
                    expect = Expect::term;
                } else if (expect == Expect::factor) {
                    if (read_double_from_text(word, factor) != 0) return fail_prior_syntax(st);
                    factor *= sign;
                    expect = Expect::star;
                } else if (expect == Expect::term) {
                    lower_case(word);
                    const bool log_term = word.compare(0, 4, "log(") == 0;
                    std::string name = word;
                    if (log_term) name = word.size() > 5 ? word.substr(4, word.size() - 5) : "";
                    std::string key = fixed_word(name, PARAMETER_NAME_LENGTH);
                    if (find_name(d.parameter_count, parameter_hint, p.name, key) != 0) {
                        return fail("Incorrect parameter name or improper syntax in prior "
                                    "information: line " +
                                    line_text(st) + " of file " + file_text(st));
                    }
                    const int i = parameter_hint;
                    const std::string shown = trim_right(p.name[i]);
                    const std::string where =
                        "\" on line " + line_text(st) + " of file " + file_text(st);
                    if (p.transform[i] < 0) {
                        return fail("Parameter cited in prior information is fixed or tied: "
                                    "parameter \"" +
                                    shown + where);
                    }
                    if (p.transform[i] == TRANSFORM_LOG && !log_term) {
                        return fail("Log transformed parameter referenced as untransformed in prior "
                                    "information: parameter \"" +
                                    shown + where);
                    }
                    if (p.transform[i] == TRANSFORM_NONE && log_term) {
                        return fail("Untransformed parameter referenced as log-transformed in prior "
                                    "information: parameter \"" +
                                    shown + where);
                    }
                    // A parameter named twice in an item gets the sum of its factors.
                    if (factor != 0.0) jacobian_at(k, adjustable_number[i]) += factor;
                    expect = Expect::operation;
                } else if (expect == Expect::value) {
                    if (read_double_from_text(word, o.value[r]) != 0) return fail_prior_syntax(st);
                    expect = Expect::weight;
                } else if (expect == Expect::weight) {
                    if (read_double_from_text(word, o.weight_squared[r]) != 0) {
                        return fail_prior_syntax(st);
                    }
                    if (rest_is_blank(line, last)) {
                        // Every per-group table of the run is indexed by the
                        // row's group, so an item must name one.
                        return fail("No observation group supplied for prior information item \"" +
                                    trim_right(o.name[r]) + "\" on line " + line_text(st) +
                                    " of file " + file_text(st));
                    }
                    expect = Expect::group;
                } else if (expect == Expect::group) {
                    std::string key = fixed_word(word, PARAMETER_NAME_LENGTH);
                    lower_case(key);
                    if (find_name(d.NOBSGP, group_hint, cd.observation_groups.OBGNME, key) != 0) {
                        return fail_prior_group(st, key);
                    }
                    o.group[r] = group_hint;
                    complete = true;
                } else {
                    return fail_prior_syntax(st);
                }
            }
        }
    }
    return 0;
}

// The compressed form: free-format reads of the item rows, then of the
// count of coefficients and the coefficients themselves.
int read_prior_compressed(ReaderState& st) {
    ControlData& cd = control_data();
    const ControlDimensions& d = cd.dims;
    ObservationRecord& o = cd.observations;
    // The line counter grows by one per read, however many lines the read
    // spans; the messages say "at or near" for that reason.
    const FreeFormatSource source = [&st](std::string& line) {
        const int rc = read_physical_line(st, line);
        --st.line_counter;
        return rc;
    };
    auto read_fields = [&st, &source](int count, std::vector<std::string>& fields) {
        ++st.line_counter;
        return free_format_fields(source, count, fields);
    };
    auto fail_read = [&st](int rc) {
        if (rc < 0) return fail_prior_end(st);
        return fail("Error reading compressed prior information on or near line " + line_text(st) +
                    " of file " + file_text(st));
    };

    for (int k = 1; k <= d.prior_count; ++k) zero_jacobian_row(k);
    std::vector<std::string> fields;
    int group_hint = 1;
    for (int k = 1; k <= d.prior_count; ++k) {
        const int r = d.observation_count + k;
        int rc = read_fields(4, fields);
        if (rc != 0) return fail_read(rc);
        std::string label = fixed_word(fields[1], OBSERVATION_NAME_LENGTH);
        lower_case(label);
        if (read_double_from_text(fields[2], o.value[r]) != 0 ||
            read_double_from_text(fields[3], o.weight_squared[r]) != 0) {
            return fail_read(1);
        }
        o.name[r] = label;
        std::string key = fixed_word(fields[4], PARAMETER_NAME_LENGTH);
        lower_case(key);
        if (find_name(d.NOBSGP, group_hint, cd.observation_groups.OBGNME, key) != 0) {
            return fail_prior_group(st, key);
        }
        o.group[r] = group_hint;
    }
    int rc = read_fields(1, fields);
    if (rc != 0) return fail_read(rc);
    int m = 0;
    if (fields[1].empty() || read_int_from_text(fields[1], m) != 0) return fail_read(1);
    for (int t = 1; t <= m; ++t) {
        rc = read_fields(3, fields);
        if (rc != 0) return fail_read(rc);
        int j = 0;
        int r = 0;
        double c = 0.0;
        if (fields[1].empty() || fields[2].empty() || read_int_from_text(fields[1], j) != 0 ||
            read_int_from_text(fields[2], r) != 0 || read_double_from_text(fields[3], c) != 0) {
            return fail_read(1);
        }
        if (j < 1 || j > d.adjustable_count) {
            return fail("Adjustable parameter index out of range at or near line " + line_text(st) +
                        " of file " + file_text(st) + ".");
        }
        if (r <= d.observation_count || r > d.row_count) {
            return fail("Row index out of range at or near line " + line_text(st) + " of file " +
                        file_text(st) + ".");
        }
        jacobian_at(r - d.observation_count, j) = c;
    }
    return 0;
}

}  // namespace

int convert_prior_jacobian() {
    ControlData& cd = control_data();
    ControlDimensions& d = cd.dims;
    long long count = 0;
    for (int k = 1; k <= d.prior_count; ++k) {
        for (int j = 1; j <= d.adjustable_count; ++j) {
            if (!(jacobian_at(k, j) == 0.0)) ++count;
        }
    }
    if (count == 0) return fail("All prior information equations contain zero-valued factors.");
    if (count > INT_MAX) return fail_no_memory();
    PriorTermRecord& t = cd.prior_terms;
    if (allocate_table(t.row, count) || allocate_table(t.adjustable_index, count) ||
        allocate_table(t.factor, count)) {
        return 1;
    }
    d.prior_term_count = static_cast<int>(count);
    int n = 0;
    for (int k = 1; k <= d.prior_count; ++k) {
        for (int j = 1; j <= d.adjustable_count; ++j) {
            const double v = jacobian_at(k, j);
            if (v == 0.0) continue;
            ++n;
            t.row[n] = d.observation_count + k;
            t.adjustable_index[n] = j;
            t.factor[n] = v;
        }
    }
    std::vector<double>().swap(cd.jacobian);
    return 0;
}

int read_prior_information_section(ReaderState& st) {
    ControlData& cd = control_data();
    if (ctx().is_worker) {
        // A worker skips the section; the work matrix never outlives the read.
        std::vector<double>().swap(cd.jacobian);
        return 0;
    }
    if (cd.dims.prior_count == 0) return 0;
    if (find_section_header(st, "* prior information") != 0) return 1;
    const int rc = st.compressed_prior_form ? read_prior_compressed(st) : read_prior_items(st);
    if (rc != 0) return 1;
    return convert_prior_jacobian();
}

}  // namespace enk
