// "* prior information" in the item form and the compressed form, turned
// into the sparse PriorTermRecord list.
#include <algorithm>
#include <climits>
#include <utility>

#include "controlfile/reader_sections.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

// The coefficients of the items read so far, kept sparse: each item adds
// the parameters it names with their factors, in adjustable-parameter
// order, leaving out factors that are zero.
struct PriorTerms {
    PriorTermRecord& record = control_data().prior_terms;
    long long count = 0;

    PriorTerms() {
        record.row.assign(1, 0);
        record.adjustable_index.assign(1, 0);
        record.factor.assign(1, 0.0);
    }
    void add(int row, int adjustable, double factor) {
        if (factor == 0.0) return;
        record.row.push_back(row);
        record.adjustable_index.push_back(adjustable);
        record.factor.push_back(factor);
        ++count;
    }
};

// One item's terms while it is read: a parameter named twice gets the sum
// of its factors, in the order they were met.
struct ItemTerms {
    std::vector<std::pair<int, double>> terms;   // adjustable index, factor
    // Position + 1 of each adjustable parameter in terms; 0 when absent.
    std::vector<int> position;

    explicit ItemTerms(int adjustable_count)
        : position(static_cast<std::size_t>(adjustable_count) + 1, 0) {}
    void add(int adjustable, double factor) {
        int& at = position[static_cast<std::size_t>(adjustable)];
        if (at == 0) {
            terms.emplace_back(adjustable, factor);
            at = static_cast<int>(terms.size());
        } else {
            terms[static_cast<std::size_t>(at - 1)].second += factor;
        }
    }
    // Hands the item's terms on in adjustable-parameter order and empties it.
    void flush(PriorTerms& out, int row) {
        std::sort(terms.begin(), terms.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& t : terms) {
            out.add(row, t.first, t.second);
            position[static_cast<std::size_t>(t.first)] = 0;
        }
        terms.clear();
    }
};

// A new row of the observation tables for prior item row r.
void append_prior_row(ObservationRecord& o) {
    o.name.emplace_back();
    o.value.push_back(0.0);
    o.weight_squared.push_back(0.0);
    o.group.push_back(0);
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
int read_prior_items(ReaderState& st, PriorTerms& out) {
    ControlData& cd = control_data();
    const ControlDimensions& d = cd.dims;
    const ParameterRecord& p = cd.parameters;
    ObservationRecord& o = cd.observations;

    // Adjustable-parameter number of each parameter (0 for fixed and tied).
    std::vector<int> adjustable_number(static_cast<std::size_t>(d.parameter_count) + 1, 0);
    for (int i = 1, a = 0; i <= d.parameter_count; ++i) {
        if (p.transform[i] >= 0) adjustable_number[i] = ++a;
    }

    if (use_index(st.parameter_names, p.name, d.parameter_count) != 0 ||
        use_index(st.observation_group_names, cd.observation_groups.OBGNME, d.NOBSGP) != 0) {
        return 1;
    }
    ItemTerms item(d.adjustable_count);
    int parameter_hint = 1;
    int group_hint = 1;
    std::string line;
    for (int k = 1; k <= d.prior_count; ++k) {
        const int r = d.observation_count + k;
        append_prior_row(o);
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
                // The word viewed in the line: get_next_word keeps
                // first..last within it. Names are folded to lower case
                // where they are stored or looked up.
                const std::string_view w(line.data() + first - 1,
                                         static_cast<std::size_t>(last - first + 1));
                if (w[0] == '&') continue;
                if (expect == Expect::label) {
                    o.name[r].assign(fixed_view(w, OBSERVATION_NAME_LENGTH));
                    lower_case(o.name[r]);
                    expect = Expect::factor;
                    sign = 1.0;
                } else if (w == "=") {
                    if (expect != Expect::operation) return fail_prior_syntax(st);
                    expect = Expect::value;
                } else if (w == "+" || w == "-") {
                    if (expect != Expect::operation) return fail_prior_syntax(st);
                    sign = (w == "-") ? -1.0 : 1.0;
                    expect = Expect::factor;
                } else if (w == "*") {
                    if (expect != Expect::star) return fail_prior_syntax(st);
                    expect = Expect::term;
                } else if (expect == Expect::factor) {
                    if (read_double_from_view(w, factor) != 0) return fail_prior_syntax(st);
                    factor *= sign;
                    expect = Expect::star;
                } else if (expect == Expect::term) {
                    const bool log_term = w.size() >= 4 && (w[0] == 'l' || w[0] == 'L') &&
                                          (w[1] == 'o' || w[1] == 'O') &&
                                          (w[2] == 'g' || w[2] == 'G') && w[3] == '(';
                    std::string_view name = w;
                    if (log_term) name = w.size() > 5 ? w.substr(4, w.size() - 5) : std::string_view();
                    const std::string_view key = fixed_view(name, PARAMETER_NAME_LENGTH);
                    if (st.parameter_names.find(key, parameter_hint) != 0) {
                        return fail("Incorrect parameter name or improper syntax in prior "
                                    "information: line " +
                                    line_text(st) + " of file " + file_text(st));
                    }
                    const int i = parameter_hint;
                    // "<parameter>" on line <n> of file <file>; made only
                    // for a message, not for every term read.
                    auto cited = [&]() {
                        return trim_right(p.name[i]) + "\" on line " + line_text(st) + " of file " +
                               file_text(st);
                    };
                    if (p.transform[i] < 0) {
                        return fail("Parameter cited in prior information is fixed or tied: "
                                    "parameter \"" +
                                    cited());
                    }
                    if (p.transform[i] == TRANSFORM_LOG && !log_term) {
                        return fail("Log transformed parameter referenced as untransformed in prior "
                                    "information: parameter \"" +
                                    cited());
                    }
                    if (p.transform[i] == TRANSFORM_NONE && log_term) {
                        return fail("Untransformed parameter referenced as log-transformed in prior "
                                    "information: parameter \"" +
                                    cited());
                    }
                    // A parameter named twice in an item gets the sum of its factors.
                    if (factor != 0.0) item.add(adjustable_number[i], factor);
                    expect = Expect::operation;
                } else if (expect == Expect::value) {
                    if (read_double_from_view(w, o.value[r]) != 0) return fail_prior_syntax(st);
                    expect = Expect::weight;
                } else if (expect == Expect::weight) {
                    if (read_double_from_view(w, o.weight_squared[r]) != 0) {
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
                    const std::string_view key = fixed_view(w, PARAMETER_NAME_LENGTH);
                    if (st.observation_group_names.find(key, group_hint) != 0) {
                        std::string shown(key);
                        lower_case(shown);
                        return fail_prior_group(st, shown);
                    }
                    o.group[r] = group_hint;
                    item.flush(out, r);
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
int read_prior_compressed(ReaderState& st, PriorTerms& out) {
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

    if (use_index(st.observation_group_names, cd.observation_groups.OBGNME, d.NOBSGP) != 0) return 1;
    std::vector<std::string> fields;
    int group_hint = 1;
    for (int k = 1; k <= d.prior_count; ++k) {
        const int r = d.observation_count + k;
        int rc = read_fields(4, fields);
        if (rc != 0) return fail_read(rc);
        append_prior_row(o);
        std::string label = fixed_word(fields[1], OBSERVATION_NAME_LENGTH);
        lower_case(label);
        if (read_double_from_text(fields[2], o.value[r]) != 0 ||
            read_double_from_text(fields[3], o.weight_squared[r]) != 0) {
            return fail_read(1);
        }
        o.name[r] = label;
        std::string key = fixed_word(fields[4], PARAMETER_NAME_LENGTH);
        lower_case(key);
        if (st.observation_group_names.find(key, group_hint) != 0) {
            return fail_prior_group(st, key);
        }
        o.group[r] = group_hint;
    }
    // The coefficients may come in any order, and a later one for the same
    // item and parameter replaces an earlier one (a zero included): they are
    // gathered, ordered by item and parameter, and the last of each kept.
    struct Coefficient {
        int item;
        int adjustable;
        double value;
    };
    std::vector<Coefficient> coefficients;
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
        coefficients.push_back({r - d.observation_count, j, c});
    }
    std::stable_sort(coefficients.begin(), coefficients.end(),
                     [](const Coefficient& a, const Coefficient& b) {
                         return a.item != b.item ? a.item < b.item : a.adjustable < b.adjustable;
                     });
    for (std::size_t n = 0; n < coefficients.size(); ++n) {
        const Coefficient& c = coefficients[n];
        const bool replaced = n + 1 < coefficients.size() && coefficients[n + 1].item == c.item &&
                              coefficients[n + 1].adjustable == c.adjustable;
        if (!replaced) out.add(d.observation_count + c.item, c.adjustable, c.value);
    }
    return 0;
}

// The prior rows of the observation tables are there once the section has
// been read; a worker, which passes over it, gets them as blank rows. The
// simulated values of every row follow.
int complete_row_tables() {
    ControlData& cd = control_data();
    ObservationRecord& o = cd.observations;
    const std::size_t rows = static_cast<std::size_t>(cd.dims.row_count) + 1;
    o.name.resize(rows);
    o.value.resize(rows, 0.0);
    o.weight_squared.resize(rows, 0.0);
    o.group.resize(rows, 0);
    return allocate_table(o.simulated, cd.dims.row_count, 0.0);
}

}  // namespace

int read_prior_information_section(ReaderState& st) {
    ControlData& cd = control_data();
    if (cd.dims.prior_count == 0) return complete_row_tables();
    if (ctx().is_worker) {
        // A worker passes over the items but still gets a row for each. The
        // items can only follow from here on; a count that the rest of the
        // file cannot hold fails as the manager's read of it would, before
        // its rows are made.
        if (cd.dims.prior_count > rows_left_in_file(st)) return fail_prior_end(st);
        return complete_row_tables();
    }
    if (find_section_header(st, "* prior information") != 0) return 1;
    PriorTerms terms;
    const int rc = st.compressed_prior_form ? read_prior_compressed(st, terms)
                                            : read_prior_items(st, terms);
    if (rc != 0) return 1;
    if (terms.count == 0) return fail("All prior information equations contain zero-valued factors.");
    if (terms.count > INT_MAX) return fail_no_memory();
    cd.dims.prior_term_count = static_cast<int>(terms.count);
    return complete_row_tables();
}

}  // namespace enk
