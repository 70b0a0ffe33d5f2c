// The last stretch of the reader: covariance matrix files of observation
// groups, the simultaneous-increments check, the squaring of the weights and
// the distribution files section.
#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "controlfile/reader_sections.h"
#include "foundation/files.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Returns null for an empty name or a directory, so that only a path that opens as a file reaches
// the caller; the file is opened in binary mode.
std::FILE* open_existing(const std::string& name) {
    std::error_code ec;
    if (name.empty() || std::filesystem::is_directory(name, ec)) return nullptr;
    return std::fopen(name.c_str(), "rb");
}

// Closes the file when the reader leaves scope, so each early return below still closes it; it is
// built only after the null check, so it never holds a null file.
struct FileCloser {
    std::FILE* file;
    ~FileCloser() { std::fclose(file); }
};

// First three words of a line read as the integers r, c and t of a matrix
// file header; false when they do not.
bool read_matrix_header(const std::string& line, int& r, int& c, int& t) {
    // split_line fills 1-based word bounds, so words one to three are at indexes 1 to 3; any of
    // the three that does not read as a number makes the whole header false.
    std::vector<int> first;
    std::vector<int> last;
    double unused = 0.0;
    return split_line(3, first, last, line) == 0 &&
           read_number_field(0, first[1], last[1], r, unused, line) == 0 &&
           read_number_field(0, first[2], last[2], c, unused, line) == 0 &&
           read_number_field(0, first[3], last[3], t, unused, line) == 0;
}

// True when the line has at least four words and the fourth reads as a real.
bool has_fourth_number(const std::string& line) {
    // Used to reject a header line carrying a fourth number, so that a plain first matrix row such
    // as "1.0 0.2 0.1 0.0" is not taken for an "r c t" header.
    std::vector<int> first;
    std::vector<int> last;
    int unused = 0;
    double x = 0.0;
    return split_line(4, first, last, line) == 0 &&
           read_number_field(1, first[4], last[4], unused, x, line) == 0;
}

}  // namespace

// Reads an n by n covariance matrix into matrix, which the caller sizes to n*n entries, trying the
// name as written and then the folded one; returns 0, or the fail status with a message naming the
// file.
int read_covariance_matrix_file(const std::string& written, const std::string& folded, int n,
                                std::vector<double>& matrix) {
    const std::string file = trim_right(quote_if_blank(folded));
    auto fail_end = [&]() {
        return fail("Unexpected end encountered to covariance matrix file " + file + ".");
    };
    auto fail_error = [&]() { return fail("Error reading covariance matrix file " + file + "."); };
    const std::string matrix_format = "File " + file + " appears to be in ORVA matrix file format. ";

    // The written name is tried first; the folded name is tried only when it differs, so an
    // unchanged name is not opened twice.
    std::FILE* f = open_existing(written);
    if (f == nullptr && folded != written) f = open_existing(folded);
    if (f == nullptr) return fail("Cannot open covariance matrix file " + file + ".");
    FileCloser closer{f};

    std::string line;
    int rc = read_text_line(f, line);
    if (rc < 0) return fail_end();
    if (rc > 0) return fail_error();

    // The layout: a header "r c t" followed, somewhere, by a line beginning
    // "*" that speaks of rows or names marks the matrix file layout.
    bool matrix_layout = false;
    int r = 0;
    int c = 0;
    int t = 0;
    // The matrix layout needs a first line of exactly three readable integers with positive r and
    // c and t of -1, 1 or 2. Example: "3 3 1" followed by no "*" line gives the matrix layout at
    // end of file, while "3 3 2" with no "*" line falls back to the plain layout, read from the
    // first line.
    if (trimmed_length(line) > 0 && !has_fourth_number(line) && read_matrix_header(line, r, c, t) &&
        r > 0 && c > 0 && (t == -1 || t == 1 || t == 2)) {
        std::string more;
        for (;;) {
            rc = read_text_line(f, more);
            if (rc > 0) return fail_error();
            if (rc < 0) {
                matrix_layout = (t != 2);
                break;
            }
            shift_left(more);
            if (!more.empty() && more[0] == '*') {
                lower_case(more);
                matrix_layout = more.find("row") != std::string::npos ||
                                more.find("name") != std::string::npos;
                break;
            }
        }
    }

    // Both layouts start again from the top: the plain layout reads its rows from line one, and
    // the matrix layout reads its header line once more before the numbers.
    std::rewind(f);
    const FreeFormatSource source = file_line_source(f);
    const std::size_t order = static_cast<std::size_t>(n);
    std::vector<double> row(order);
    // Each of the n rows is read as n free-format reals and stored in column i, at j*order+i.
    // Example with n=2: the first row a b goes to matrix[0] and matrix[2]. A negative status means
    // the file ended early and a positive one means a read error.
    auto read_rows = [&]() {
        for (std::size_t i = 0; i < order; ++i) {
            int status = free_format_reals(source, n, row.data());
            if (status != 0) return status;
            for (std::size_t j = 0; j < order; ++j) matrix[j * order + i] = row[j];
        }
        return 0;
    };
    // Rejects any diagonal entry at or below zero, not only an exact zero.
    auto check_diagonal = [&]() {
        for (std::size_t i = 0; i < order; ++i) {
            if (matrix[i * order + i] <= 0.0) {
                return fail("File " + file +
                            " contains an illegal covariance matrix: one of its diagonal elements is "
                            "zero.");
            }
        }
        return 0;
    };

    if (!matrix_layout) {
        rc = read_rows();
        if (rc < 0) return fail_end();
        if (rc > 0) return fail_error();
        if (check_diagonal() != 0) return 1;
        // What follows the matrix is ignored, unless it looks like the row
        // names of the other layout.
        while (read_text_line(f, line) == 0) {
            shift_left(line);
            if (line.empty() || line[0] != '*') continue;
            lower_case(line);
            if (line.find("row") != std::string::npos) return fail_error();
        }
        return 0;
    }

    // Reading the header again leaves the free-format source at the first matrix number, past the
    // header line.
    rc = read_text_line(f, line);
    if (rc < 0) return fail_end();
    if (rc > 0) return fail_error();
    const std::string moldex = "File " + file + " appears to be in ORVA or MOLDEX matrix file format. ";
    // r and c come from the header parsed during layout detection, and they must match the member
    // count n given by the caller.
    if (r != c) return fail(moldex + "The matrix contained in it is not square.");
    if (r != n) {
        return fail(moldex +
                    "The dimensions of the matrix contained in it are not the same as the number of "
                    "observations in the observation group to which it is assigned.");
    }
    // With t of -1 only the diagonal is stored in the file, one value per entry; every entry off
    // the diagonal stays zero.
    if (t == -1) {
        std::fill(matrix.begin(), matrix.end(), 0.0);
        rc = 0;
        for (std::size_t i = 0; i < order && rc == 0; ++i) {
            rc = free_format_reals(source, 1, &matrix[i * order + i]);
        }
    } else {
        rc = read_rows();
    }
    if (rc < 0) return fail(matrix_format + "Unexpected end encountered to this file. ");
    if (rc > 0) return fail(matrix_format + "Error reading covariance matrix from this file.");
    return check_diagonal();
}

namespace {

// Swapping in a new zero-filled vector replaces the old contents and releases them; a count of
// zero or below, one at or past max_size, or a failed allocation all end in fail_no_memory.
int allocate_matrix(std::vector<double>& matrix, long long entries) {
    if (entries <= 0 || entries >= static_cast<long long>(matrix.max_size())) return fail_no_memory();
    try {
        std::vector<double>(static_cast<std::size_t>(entries), 0.0).swap(matrix);
    } catch (const std::bad_alloc&) {
        return fail_no_memory();
    } catch (const std::length_error&) {
        return fail_no_memory();
    }
    return 0;
}

// Per observation group [1..NOBSGP]: 1 when an observation (not a prior
// item) belongs to it. One pass over the rows serves every group.
std::vector<char> groups_with_observations() {
    // Index 0 is unused, and group numbers outside 1..NOBSGP are skipped. Only rows up to
    // observation_count are scanned, so rows past it do not mark a group.
    const ControlData& cd = control_data();
    std::vector<char> has(static_cast<std::size_t>(cd.dims.NOBSGP) + 1, 0);
    for (int row = 1; row <= cd.dims.observation_count; ++row) {
        const int g = cd.observations.group[row];
        if (g >= 1 && g <= cd.dims.NOBSGP) has[static_cast<std::size_t>(g)] = 1;
    }
    return has;
}

// Counts the groups that have a covariance file and maps each of them to a matrix slot k from 1 to
// count, through covariance_group (k to group) and covariance_index (group to k). It checks which
// modes allow this, sizes each matrix from the group's member count and reads the files when
// readcov is set.
int covariance_phase(ReaderState& st) {
    ControlData& cd = control_data();
    ControlDimensions& d = cd.dims;
    ObservationGroupRecord& og = cd.observation_groups;
    const std::vector<std::string>& written = covariance_file_name_as_written();

    int count = 0;
    for (int g = 1; g <= d.NOBSGP; ++g) {
        if (og.has_covariance_file[g] != 0) ++count;
    }
    d.covariance_count = count;

    // The table is built only when at least one group has a file; the indexing below happens only
    // under count > 0 or inside loops guarded by has_covariance_file.
    const std::vector<char> has_observation =
        count > 0 ? groups_with_observations() : std::vector<char>();
    if (count > 0 && trim_right(cd.settings.sensitivity_reuse) == "senreuse") {
        for (int g = 1; g <= d.NOBSGP; ++g) {
            if (og.has_covariance_file[g] != 0 && has_observation[g] != 0) {
                return fail("Sensitivity re-use functionality must not be activated if observation "
                            "covariance matrices are assigned in ORVA control file to observation "
                            "groups which are not exclusively prior information.");
            }
        }
    }

    // Tables are sized to at least one entry, so they exist even when no group has a covariance
    // file.
    const long long extent = std::max(1, count);
    if (allocate_table(cd.covariance_group, extent, 0) || allocate_table(cd.order, extent, 0) ||
        allocate_table(cd.covariance.member_count, extent, 0) ||
        allocate_table(cd.covariance.matrix, extent) ||
        allocate_table(og.covariance_index, d.NOBSGP, 0)) {
        return 1;
    }

    // Slots follow group order. Example: files on groups 2 and 5 give covariance_group[1]=2,
    // covariance_group[2]=5, covariance_index[2]=1 and covariance_index[5]=2.
    for (int g = 1, k = 0; g <= d.NOBSGP; ++g) {
        if (og.has_covariance_file[g] == 0) continue;
        ++k;
        cd.covariance_group[k] = g;
        og.covariance_index[g] = k;
    }

    if (st.ensemble_mode == 1) {
        // A later group that names the file of an earlier one uses its matrix.
        std::unordered_map<std::string, int> first_naming;
        // Names are compared exactly as stored. In the example above, if group 5 names the same
        // file as group 2, covariance_index[5] becomes 1. A shared slot is always a smaller k than
        // the group's own slot.
        for (int g = 1; g <= d.NOBSGP; ++g) {
            if (og.has_covariance_file[g] == 0) continue;
            const auto [at, added] = first_naming.emplace(st.covariance_file_name[g], g);
            if (!added) og.covariance_index[g] = og.covariance_index[at->second];
        }
        if (count > 0) {
            // The matrices are refused when there are no prior rows at all, or when any group with
            // a file also has an observation row.
            bool refused = d.prior_count == 0;
            for (int k = 1; k <= count && !refused; ++k) {
                refused = has_observation[cd.covariance_group[k]] != 0;
            }
            if (refused) {
                return fail("ENK_KV does not allow covariance matrices to be associated with "
                            "non-prior-information groups.");
            }
        }
    }

    // Members of every group, counted in one pass over the rows.
    std::vector<int> members(static_cast<std::size_t>(d.NOBSGP) + 1, 0);
    if (count > 0) {
        // This count runs over row_count, so prior rows count as members too, unlike
        // groups_with_observations.
        for (int row = 1; row <= d.row_count; ++row) {
            const int g = cd.observations.group[row];
            if (g >= 1 && g <= d.NOBSGP) ++members[static_cast<std::size_t>(g)];
        }
    }
    for (int k = 1; k <= count; ++k) {
        const int g = cd.covariance_group[k];
        const int n = members[static_cast<std::size_t>(g)];
        if (n == 0) {
            return fail("Observation group \"" + trim_right(og.OBGNME[g]) +
                        "\" cannot be assigned a covariance matrix if it does not have any members.");
        }
        // Outside ensemble mode shared always equals k. When a slot is shared, its order was
        // already set on an earlier pass, because shared is below k.
        const int shared = og.covariance_index[g];
        if (shared != k && cd.order[shared] != n) {
            // The shared matrix has the order of the first group.
            const int first = cd.covariance_group[shared];
            return fail("Observation group \"" + trim_right(og.OBGNME[g]) +
                        "\" has a different number of members from observation group \"" +
                        trim_right(og.OBGNME[first]) +
                        "\" with which it shares covariance matrix file " +
                        trim_right(quote_if_blank(st.covariance_file_name[g])) + ".");
        }
        cd.order[k] = n;
        cd.covariance.member_count[k] = n;
        if (st.readcov != 0) {
            // A group that reuses another group's matrix gets a single placeholder entry instead
            // of an n*n block.
            const long long entries =
                (st.ensemble_mode == 1 && shared != k) ? 1 : static_cast<long long>(n) * n;
            if (allocate_matrix(cd.covariance.matrix[k], entries) != 0) return 1;
        }
    }

    // Each slot is walked in the same order as above, so k again matches the slot filled there;
    // shared slots and a zero readcov are skipped, so each file is read at most once per slot that
    // owns it.
    for (int g = 1, k = 0; g <= d.NOBSGP; ++g) {
        if (og.has_covariance_file[g] == 0) continue;
        ++k;
        if (st.ensemble_mode == 1 && og.covariance_index[g] != k) continue;
        if (st.readcov == 0) continue;
        if (read_covariance_matrix_file(written[g], st.covariance_file_name[g], cd.order[k],
                                        cd.covariance.matrix[k]) != 0) {
            return 1;
        }
    }
    return 0;
}

// Cuts the word to ENSEMBLE_FILE_NAME_LENGTH before the hidden blanks are turned back into spaces,
// and then trims trailing blanks.
std::string distribution_word(const ReaderState& st, const std::string& line, int k) {
    std::string word = word_text(st, line, k);
    if (word.size() > static_cast<std::size_t>(ENSEMBLE_FILE_NAME_LENGTH)) {
        word.resize(ENSEMBLE_FILE_NAME_LENGTH);
    }
    replace_char_by_blank(word, HIDDEN_BLANK);
    return trim_right(word);
}

// Handles a line of the form command = text. A second command line is refused, and a quoted text
// keeps only what lies between the first two quotes.
int distribution_command_line(ReaderState& st, const std::string& line) {
    DistributionFileRecord& df = control_data().distribution;
    if (!df.distribution_command.empty()) {
        return fail("More than one command is supplied in the \"distribution files\" section of the "
                    "ORVA control file.");
    }
    // Skips the seven letters of "command"; the caller matched them without regard to case.
    std::string rest = line.size() > 7 ? line.substr(7) : std::string();
    shift_left(rest);
    if (rest.empty() || rest[0] != '=') {
        return fail("The \"=\" character must follow \"command\" at line " + line_text(st) +
                    " of ORVA control file.");
    }
    std::string command = rest.substr(1);
    shift_left(command);
    // The cut happens before quotes are handled, so a quoted command longer than the limit loses
    // its closing quote and is reported as unbalanced.
    if (command.size() > static_cast<std::size_t>(ENSEMBLE_FILE_NAME_LENGTH)) {
        command.resize(ENSEMBLE_FILE_NAME_LENGTH);
    }
    if (!command.empty() && command[0] == '"') {
        const std::size_t close = command.find('"', 1);
        if (close == std::string::npos) {
            return fail("Unbalanced quotes supplied with command line in \"distribution files\" "
                        "section of ORVA control file.");
        }
        command = command.substr(1, close - 1);
    }
    df.distribution_command = trim_right(command);
    return 0;
}

int distribution_file_line(ReaderState& st, std::string line) {
    DistributionFileRecord& df = control_data().distribution;
    // The count goes up before any check, so the sixth file line is refused, and a refused line
    // still leaves the count raised.
    ++df.file_count;
    if (df.file_count > 5) {
        return fail("Too many files in \"distribute files\" section of ORVA control file. As "
                    "presently programmed only 5 are allowed.");
    }
    const int i = df.file_count;
    hide_quoted_blanks(line);
    const int words = count_words(line);
    // At most five words are split. Type 1 needs three words and type 2 needs five. Example: "2 a
    // b c" has four words and fails at the type 2 check below.
    if (words < 3 || split_words(st, words < 5 ? words : 5, line) != 0) {
        return fail_insufficient_entries(st);
    }
    int type = 0;
    if (read_int_from_text(word_text(st, line, 1), type) != 0) {
        return fail("Cannot read file distribution type at line " + line_text(st) +
                    " of ORVA_KV control file.");
    }
    if (type != 1 && type != 2) {
        return fail("Illegal DISTRIB_TYPE value at line " + line_text(st) + " of ORVA control file.");
    }
    df.DISTRIB_TYPE[i] = type;
    df.distribution_entry_2[i] = distribution_word(st, line, 2);
    df.TARGETFILE_MANAGER[i] = distribution_word(st, line, 3);
    if (type == 2) {
        if (words < 5) return fail_insufficient_entries(st);
        df.distribution_entry_4[i] = distribution_word(st, line, 4);
        df.TARGETFILE_AGENT[i] = distribution_word(st, line, 5);
    }
    return 0;
}

// Reads lines until the end of the file or a "*" line, both of which end the section normally. A
// comment line that is blank once stripped also ends it, while other comment lines are skipped.
int distribution_section(ReaderState& st) {
    std::string line;
    for (;;) {
        const int rc = read_physical_line(st, line);
        if (rc < 0) return 0;
        if (rc > 0) return fail_read_error(st);
        if (!line.empty() && line[0] == '*') return 0;
        if (strip_comment_line(line) != 0) {
            if (trimmed_length(line) == 0) return 0;
            continue;
        }
        // Only the first 20 characters are lower-cased and tested for "command"; every other line
        // is treated as a file line.
        std::string w = line.substr(0, std::min<std::size_t>(line.size(), 20));
        lower_case(w);
        const int status = line_starts_with(w, "command") ? distribution_command_line(st, line)
                                                           : distribution_file_line(st, line);
        if (status != 0) return 1;
    }
}

int distribution_checks(ReaderState& st) {
    const ControlData& cd = control_data();
    const DistributionFileRecord& df = cd.distribution;
    if (df.file_count > 0 && cd.settings.NOPTMAX == -3) {
        return fail("Distribution files functionality cannot be activated if ORVA_KV is started with "
                    "the \"/f\" switch.");
    }
    if (!df.distribution_command.empty() && cd.settings.NOPTMAX == -3) {
        return fail("A distribution files system command cannot be supplied if ORVA_KV is started "
                    "with the \"/f\" switch.");
    }
    if (df.file_count == 0) return 0;
    if (st.irestart == 3) {
        return fail("ORVA_KV cannot be restarted using the \"/s\" switch if file distribution is "
                    "activated as it does not know the status of these files in either manager or "
                    "agent folders.");
    }
    // Names are cut to FILE_NAME_LENGTH and trimmed before they are compared, while the later
    // entries are compared as they were stored.
    auto cut = [](const std::string& name) {
        return trim_right(name.substr(0, std::min<std::size_t>(name.size(), FILE_NAME_LENGTH)));
    };
    // Each file is compared with each later one, so the last file is checked only as the later of
    // a pair. An empty agent name, as left by a type 1 line, is never compared.
    for (int i = 1; i < df.file_count; ++i) {
        const std::string manager = cut(df.TARGETFILE_MANAGER[i]);
        for (int j = i + 1; j <= df.file_count; ++j) {
            if (manager == df.TARGETFILE_MANAGER[j]) {
                return fail("Duplicate TARGETFILE_MANAGER filename \"" + manager +
                            "\" in \"distribution files\" section of ORVA control file.");
            }
        }
        const std::string agent = cut(df.TARGETFILE_AGENT[i]);
        if (agent.empty()) continue;
        for (int j = i + 1; j <= df.file_count; ++j) {
            if (agent == df.TARGETFILE_AGENT[j]) {
                return fail("Duplicate TARGETFILE_AGENT filename \"" + agent +
                            "\" in \"distribution files\" section of ORVA control file.");
            }
        }
    }
    return 0;
}

int closing_steps(ReaderState& st) {
    ControlData& cd = control_data();
    const ControlDimensions& d = cd.dims;
    const ObservationGroupRecord& og = cd.observation_groups;

    // Applies only when covariance matrices exist; groups whose rows are all prior rows are
    // allowed.
    if (d.covariance_count > 0 && cd.settings.SIMINCCALC != 0) {
        const std::vector<char> has_observation = groups_with_observations();
        for (int g = 1; g <= d.NOBSGP; ++g) {
            if (og.has_covariance_file[g] != 0 && has_observation[g] != 0) {
                return fail("SIMINCCALC must be set to zero if a covariance matrix is assigned to any "
                            "observations. However a covariance matrix is permitted for prior "
                            "information equations.");
            }
        }
    }

    // The one place where weights are squared: from here on weight_squared
    // holds what its name says.
    std::vector<double>& w = cd.observations.weight_squared;
    // Every row up to row_count is squared, prior rows included, and this happens even in a
    // worker.
    for (int i = 1; i <= d.row_count; ++i) w[i] = w[i] * w[i];

    // Workers stop here and leave the distribution record untouched.
    if (ctx().is_worker) return 0;

    DistributionFileRecord& df = cd.distribution;
    // The record is cleared before scanning, so the section is parsed into empty fields and a file
    // with no such section ends with no distribution files.
    df.distribution_command.clear();
    for (int i = 1; i <= 5; ++i) {
        df.distribution_entry_2[i].clear();
        df.TARGETFILE_MANAGER[i].clear();
        df.distribution_entry_4[i].clear();
        df.TARGETFILE_AGENT[i].clear();
    }
    df.file_count = 0;

    std::string line;
    for (;;) {
        const int rc = read_physical_line(st, line);
        if (rc < 0) return 0;
        if (rc > 0) return fail_read_error(st);
        // Comment lines are skipped, and reaching the end of the file without a "* distribut"
        // header returns success with nothing read.
        if (strip_comment_line(line) != 0) continue;
        lower_case(line);
        if (line_starts_with(line, "* distribut")) break;
    }
    if (distribution_section(st) != 0) return 1;
    return distribution_checks(st);
}

}  // namespace

// Workers skip the covariance phase but still square the weights. The list of names as written is
// released whether or not the steps succeed.
int read_covariance_and_closing(ReaderState& st) {
    if (!ctx().is_worker && covariance_phase(st) != 0) return 1;
    const int rc = closing_steps(st);
    std::vector<std::string>().swap(covariance_file_name_as_written());
    return rc;
}

}  // namespace enk
