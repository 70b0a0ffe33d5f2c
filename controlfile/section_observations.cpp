// "* observation groups" and "* observation data": inline observation lines,
// or an observation data file in the "oof" form or the external form with a
// STANDARD_DEVIATION column.
#include <algorithm>
#include <filesystem>

#include "controlfile/reader_sections.h"
#include "foundation/text.h"

namespace enk {

std::vector<std::string>& covariance_file_name_as_written() {
    static std::vector<std::string> names;
    return names;
}

namespace {

// Group g is a regularisation group when its name begins with "regul" or its line carried the
// "regulgroup" keyword.
bool is_regularisation_group(int g) {
    const ObservationGroupRecord& og = control_data().observation_groups;
    return og.OBGNME[g].compare(0, 5, "regul") == 0 || og.regulgroup[g] == 1;
}

// A word of a line whose quoted blanks were hidden, cut to 200 characters
// with its blanks restored.
std::string quoted_file_word(const ReaderState& st, const std::string& line, int k) {
    // Cut to FILE_NAME_LENGTH before the hidden blanks come back, so restored blanks cannot push
    // the name over the limit.
    std::string word = word_text(st, line, k);
    if (word.size() > static_cast<std::size_t>(FILE_NAME_LENGTH)) word.resize(FILE_NAME_LENGTH);
    replace_char_by_blank(word, HIDDEN_BLANK);
    return trim_right(word);
}

// Reads group line i. Every group table grows by one row first. A target below -1.0e35 marks "no
// target" throughout this file.
int read_group_line(ReaderState& st, int i) {
    ControlData& cd = control_data();
    ObservationGroupRecord& og = cd.observation_groups;
    std::vector<std::string>& written = covariance_file_name_as_written();
    if (read_next_data_line(st) != 0) return 1;
    std::string& line = line_buffer();
    og.OBGNME.emplace_back();
    og.has_covariance_file.push_back(0);
    og.target_phi.push_back(-1.1e35);
    og.regulgroup.push_back(0);
    st.covariance_file_name.emplace_back();
    written.emplace_back();

    // " regulgroup " anywhere within the first 1000 characters, any case;
    // the blanks that pad the line to 1000 characters count, and one of
    // them is all that a match at the line's end needs.
    std::string copy = line.substr(0, std::min<std::size_t>(line.size(), 1000));
    if (copy.size() < 1000) copy += ' ';
    lower_case(copy);
    const std::size_t at = copy.find(" regulgroup ");
    if (at != std::string::npos) {
        og.regulgroup[i] = 1;
        // The line is padded so that blanking 12 characters never goes past its end. For example,
        // "g1 regulgroup" (13 characters) matches at position 2, is padded to 14 characters, and
        // positions 2 to 13 become blanks. The keyword is then never read as a name or a target.
        if (line.size() < at + 12) line.resize(at + 12, ' ');
        line.replace(at, 12, 12, ' ');
    }

    hide_quoted_blanks(line);
    // The name, a target and a file name give at most three words.
    const int words = split_up_to(st, 3, line);
    if (words < 1) return fail_insufficient_entries(st);
    std::string name = word_text(st, line, 1);
    lower_case(name);
    og.OBGNME[i] = fixed_word(name, PARAMETER_NAME_LENGTH);
    og.has_covariance_file[i] = 0;
    st.covariance_file_name[i].clear();
    written[i].clear();
    // A second word that is not a number is taken as a covariance file name, and then there is no
    // target. For example, "g2 cov.mat" gives a file and no target, while "g2 5.0 cov.mat" gives
    // target 5.0 and the file.
    if (words >= 2) {
        double target = 0.0;
        if (read_real_word(st, line, 2, target) != 0) {
            written[i] = quoted_file_word(st, line, 2);
            og.has_covariance_file[i] = -1;
            og.target_phi[i] = -1.1e35;
        } else {
            og.target_phi[i] = target;
            if (words >= 3) {
                written[i] = quoted_file_word(st, line, 3);
                og.has_covariance_file[i] = -1;
            }
        }
        st.covariance_file_name[i] = written[i];
    }
    // A target needs regularisation mode (ORVAMODE 3), a group that is not a regularisation group,
    // and a positive value.
    if (og.target_phi[i] > -1.0e35) {
        const std::string group = trim_right(og.OBGNME[i]);
        if (cd.settings.ORVAMODE != 3) {
            return fail("A group-specific target measurement objective function cannot be supplied "
                        "to observation group \"" +
                        group + "\" unless ORVA is run in \"regularisation\" mode.");
        }
        if (is_regularisation_group(i)) {
            return fail("A group-specific target measurement objective function must not be "
                        "supplied to a regularisation group.");
        }
        if (og.target_phi[i] <= 0.0) {
            return fail("Target measurement objective function for group \"" + group +
                        "\" has been supplied as zero or negative.");
        }
    }
    return 0;
}

int read_observation_groups(ReaderState& st) {
    ControlData& cd = control_data();
    const int ngroups = cd.dims.NOBSGP;
    ObservationGroupRecord& og = cd.observation_groups;

    std::string head = line_buffer();
    lower_case(head);
    // The groups header may already be in the line buffer from the previous section. Otherwise it
    // is searched for.
    if (!line_starts_with(head, "* observation gr")) {
        if (find_section_header(st, "* observation groups") != 0) return 1;
    }
    start_table(st, covariance_file_name_as_written(), ngroups);

    int targets = 0;
    for (int i = 1; i <= ngroups; ++i) {
        if (read_group_line(st, i) != 0) return 1;
        if (og.target_phi[i] > -1.0e35) ++targets;
    }
    // Lower-casing comes after all lines are read, so the names in their written case stay in
    // covariance_file_name_as_written().
    for (int i = 1; i <= ngroups; ++i) lower_case(st.covariance_file_name[i]);

    // Targets are all or none over the non-regularisation groups, and there must be at least two
    // of them. A single target fails even when it is the only group.
    if (targets > 0) {
        for (int i = 1; i <= ngroups; ++i) {
            if (!is_regularisation_group(i) && !(og.target_phi[i] > -1.0e35)) {
                return fail("A group-specific target measurement objective function must be "
                            "supplied for all non-regularisation observation groups or for none of "
                            "them.");
            }
        }
        if (targets == 1) {
            return fail("Individual target measurement objective functions can only be supplied if "
                        "there is more than one non-regularisation observation group.");
        }
    }
    return 0;
}

// One observation line (row j) from st.file, read into line (line_buffer()).
int read_observation_line(ReaderState& st, ControlData& cd, const std::string& line, int j,
                          bool external, int& hint) {
    ObservationRecord& o = cd.observations;
    if (read_next_data_line_lower(st) != 0) return 1;
    // Only the external form has a fifth word to read.
    const int words = split_up_to(st, external ? 5 : 4, line);
    if (words < 4) return fail_insufficient_entries(st);
    // Each row is appended before it is parsed, so row j is the one just added, provided the table
    // held j entries before this call.
    o.name.emplace_back(fixed_view(word_view(st, line, 1), OBSERVATION_NAME_LENGTH));
    o.value.push_back(0.0);
    o.weight_squared.push_back(0.0);
    o.group.push_back(0);
    if (read_real_word(st, line, 2, o.value[j]) != 0 ||
        read_real_word(st, line, 3, o.weight_squared[j]) != 0) {
        return fail_illegal_entry(st);
    }
    const std::string_view key = fixed_view(word_view(st, line, 4));
    // The group-name index is built from OBGNME and used for each row's lookup.
    if (use_index(st.observation_group_names, cd.observation_groups.OBGNME, cd.dims.NOBSGP) != 0) {
        return 1;
    }
    if (st.observation_group_names.find(key, hint) != 0) {
        return fail("Unknown observation group \"" + std::string(key) + "\" at line " +
                    line_text(st) +
                    " of file " + file_text(st) + ".");
    }
    o.group[j] = hint;
    if (external) {
        double sd = 0.0;
        // In the external form, the fifth word is required. A standard deviation of zero is
        // accepted; only negative values are refused.
        if (words < 5 || read_real_word(st, line, 5, sd) != 0) {
            return fail("Cannot read observation standard deviation from line " + line_text(st) +
                        " of file " + file_text(st) + ".");
        }
        if (sd < 0.0) {
            return fail("Negative observation standard deviation supplied at line " + line_text(st) +
                        " of file " + file_text(st) + ".");
        }
        o.standard_deviation.push_back(sd);
    }
    return 0;
}

int read_observation_lines(ReaderState& st, bool external) {
    ControlData& cd = control_data();
    const std::string& line = line_buffer();  // where each line is read
    const int count = cd.dims.observation_count;
    // The first lookup starts from group 1, and each row's result feeds the next row.
    int hint = 1;
    for (int j = 1; j <= count; ++j) {
        if (read_observation_line(st, cd, line, j, external, hint) != 0) return 1;
    }
    return 0;
}

// Reads an observation data file: while it is read the messages name it and
// count its lines; the control file's handle, counter and name come back on
// every way out.
int read_observation_data_file(ReaderState& st, const std::string& name, bool external) {
    ControlData& cd = control_data();
    std::FILE* data = nullptr;
    std::error_code ec;
    // A directory is never opened, so it gets the same message as a missing file.
    if (!std::filesystem::is_directory(name, ec)) data = std::fopen(name.c_str(), "rb");
    if (data == nullptr) return fail("Cannot open observation data file " + name);

    // The control file's line reader holds what it has read ahead of the
    // control file: it is set aside, not dropped.
    struct Swap {
        ReaderState& st;
        std::FILE* file;
        int counter;
        std::string shown;
        std::FILE* data;
        long long size;
        LineReader lines;
        ~Swap() {
            std::fclose(data);
            st.file = file;
            st.line_counter = counter;
            st.quoted_control_file_name = shown;
            st.file_size = size;
            st.lines = std::move(lines);
        }
    } swap{st, st.file, st.line_counter, st.quoted_control_file_name, data, st.file_size,
           std::move(st.lines)};
    st.lines = LineReader();
    st.file = data;
    // When the size cannot be read, st.file_size is 0.
    st.file_size = static_cast<long long>(std::filesystem::file_size(name, ec));
    if (ec) st.file_size = 0;
    // From here, messages count lines of the data file and name it.
    st.line_counter = 0;
    st.quoted_control_file_name = name;

    if (read_next_data_line_lower(st) != 0) return 1;
    const std::string& line = line_buffer();
    // The "oof" form needs only a first line beginning with "oof". The external form needs the
    // five column names, compared word by word after fixed_word.
    if (!external) {
        if (!line_starts_with(line, "oof")) {
            return fail("First line of ORVA observation data file must be \"oof\".");
        }
    } else {
        static const char* const headers[] = {"obsnme", "obsval", "weight", "obgnme",
                                              "standard_deviation"};
        bool good = split_words(st, 5, line) == 0;
        for (int k = 1; good && k <= 5; ++k) good = fixed_word(word_text(st, line, k)) == headers[k - 1];
        if (!good) {
            return fail("First line of file " + name +
                        " must contain OBSNME OBSVAL WEIGHT OGBNME STANDARD_DEVIATION headers in that "
                        "order.");
        }
        // The standard-deviation table is started only for the external form, the only form whose
        // rows append to it.
        start_table(st, cd.observations.standard_deviation, cd.dims.observation_count);
    }
    // The rows come from this file: room for them is reserved as far as its
    // size backs the count.
    ObservationRecord& o = cd.observations;
    start_table(st, o.name, cd.dims.row_count);
    start_table(st, o.value, cd.dims.row_count);
    start_table(st, o.weight_squared, cd.dims.row_count);
    start_table(st, o.group, cd.dims.row_count);
    return read_observation_lines(st, external);
}

int read_observation_data(ReaderState& st) {
    ControlData& cd = control_data();
    if (find_section_header(st, "* observation") != 0) {
        return fail("Cannot find \"observation data\" section in file " + file_text(st) + ".");
    }
    const std::string header = trim_right(line_buffer());
    // "file" or "external" in the header selects a data file, with "external" taking precedence.
    // Any other header must contain "data", and the observation lines then follow inline.
    const bool has_file = header.find("file") != std::string::npos;
    const bool has_external = header.find("external") != std::string::npos;
    if (!has_file && !has_external) {
        if (header.find("data") == std::string::npos) {
            return fail("Unknown section in ORVA control file: \"" + header + "\"");
        }
        return read_observation_lines(st, false);
    }
    cd.settings.external_observation_data = has_external ? 1 : 0;

    // The file-name line: quotes removed, blanks inside them kept; the whole
    // line up to its last non-blank character is the name.
    if (read_next_data_line(st) != 0) return 1;
    std::string name = line_buffer();
    hide_quoted_blanks(name);
    if (count_words(name) == 0) return fail_read_error(st);
    replace_char_by_blank(name, HIDDEN_BLANK);
    // Left-adjusting and trimming make the name run from its first to its last non-blank
    // character.
    shift_left(name);
    name = trim_right(name);
    return read_observation_data_file(st, name, has_external);
}

}  // namespace

// Groups come first, because observation lines are looked up against the group names.
int read_observation_sections(ReaderState& st) {
    if (read_observation_groups(st) != 0) return 1;
    return read_observation_data(st);
}

}  // namespace enk
