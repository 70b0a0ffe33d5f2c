// The control file reader's frame: entry, line reading with the comment
// rule, words, keyword items, header search, the common exits and the order
// of the sections.
#include <cmath>
#include <filesystem>
#include <limits>

#include "controlfile/reader_internal.h"
#include "foundation/files.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

// ---- Message pieces --------------------------------------------------------

std::string line_text(const ReaderState& st) { return write_int_to_text(st.line_counter, 10); }

std::string file_text(const ReaderState& st) { return trim_right(st.quoted_control_file_name); }

// ---- Exits -------------------------------------------------------------------

int fail(const std::string& text) {
    // The message is only stored here, not printed; returning 1 lets a caller write `return
    // fail(...)` and hand the section's failure status straight up to the frame.
    set_message(text);
    return 1;
}

// Differs from the short form only by the closing hint that names the checking program.
int fail_illegal_entry(const ReaderState& st) {
    return fail("Illegal entry on line " + line_text(st) + " of file " + file_text(st) +
                ". Check with ORVACHEK.");
}

int fail_illegal_entry_short(const ReaderState& st) {
    return fail("Illegal entry on line " + line_text(st) + " of file " + file_text(st) + ".");
}

int fail_insufficient_entries(const ReaderState& st) {
    return fail("Insufficient entries on line " + line_text(st) + " of file " + file_text(st) + ".");
}

int fail_contradictory_entries(const ReaderState& st) {
    return fail("Contradictory entries on line " + line_text(st) + " of ORVA control file " +
                file_text(st) + ".");
}

int fail_read_error(const ReaderState& st) {
    return fail("Error reading line " + line_text(st) + " of ORVA control file " + file_text(st) +
                ".");
}

int fail_unexpected_end(const ReaderState& st) {
    return fail("Unexpected end encountered to file " + file_text(st) + ".");
}

int fail_no_memory() { return fail("Cannot allocate sufficient memory to continue execution."); }

// ---- Lines -------------------------------------------------------------------

int read_physical_line(ReaderState& st, std::string& line) {
    ++st.line_counter;
    // A missing file is reported as a read error (1), not as end of file.
    if (st.file == nullptr) return 1;
    // Re-attaching whenever st.file has changed keeps the line reader on the file actually being
    // read, for example after a data file has been swapped in.
    if (st.lines.file() != st.file) st.lines.attach(st.file);
    int rc = st.lines.read(line);
    if (rc != 0) {
        // On end of file or a read error the line is emptied, so no earlier text can be taken for
        // a new line.
        line.clear();
        return rc;
    }
    // Longer lines are cut to LINE_LENGTH characters; the rest of the line is lost.
    if (line.size() > static_cast<std::size_t>(LINE_LENGTH)) line.resize(LINE_LENGTH);
    return 0;
}

int strip_comment_line(std::string& line) {
    // Leading blanks only: a leading TAB stays.
    std::size_t lead = 0;
    while (lead < line.size() && line[lead] == ' ') ++lead;
    // An empty or all-blank line is a line to skip and is left empty.
    if (lead == line.size()) {
        line.clear();
        return -1;
    }
    if (lead > 0) line.erase(0, lead);
    // A line whose first non-blank character is "#", or which begins "++", is a whole comment
    // line; a single "+" is kept.
    if (line[0] == '#' || (line[0] == '+' && line.size() > 1 && line[1] == '+')) return -1;
    // With no "#" anywhere, nothing can be a trailing comment.
    if (line.find('#') == std::string::npos) return 0;

    int n = trimmed_length(line);
    bool in_single = false;
    bool in_double = false;
    for (int i = 0; i < n; ++i) {
        char c = line[i];
        // Each quote character flips only its own flag, so a "#" inside either kind of quotes is
        // kept.
        if (c == '\'') {
            in_single = !in_single;
        } else if (c == '"') {
            in_double = !in_double;
        } else if (c == '#' && i > 0 && !in_single && !in_double &&
                   (line[i - 1] == ' ' || line[i - 1] == '\t')) {
            // A "#" starts a trailing comment only after a blank or TAB and outside quotes: "a = 1
            // # note" becomes "a = 1", while "x#y" is kept whole.
            line.resize(i);
            line.resize(trimmed_length(line));
            return line.empty() ? -1 : 0;
        }
    }
    return 0;
}

namespace {

// Comment and blank lines are skipped here but still counted in line_counter, so messages give
// physical line numbers.
int read_data_line(ReaderState& st, std::string& line) {
    for (;;) {
        int rc = read_physical_line(st, line);
        if (rc < 0) return fail_unexpected_end(st);
        if (rc > 0) return fail_read_error(st);
        if (strip_comment_line(line) == 0) return 0;
    }
}

}  // namespace

int read_next_data_line(ReaderState& st) { return read_data_line(st, line_buffer()); }

int read_next_data_line_lower(ReaderState& st) {
    std::string& line = line_buffer();
    if (read_data_line(st, line) != 0) return 1;
    lower_case(line);
    return 0;
}

bool line_starts_with(const std::string& line, const std::string& text) {
    return line.size() >= text.size() && line.compare(0, text.size(), text) == 0;
}

// Only the first 15 characters of the header are sought: "* parameter data" (16 characters) is
// found as "* parameter dat".
int find_section_header(ReaderState& st, const std::string& header) {
    std::string trimmed = trim_right(header);
    std::string key = trimmed.substr(0, std::min<std::size_t>(trimmed.size(), 15));
    std::string& line = line_buffer();
    for (;;) {
        int rc = read_physical_line(st, line);
        if (rc != 0) break;
        if (strip_comment_line(line) != 0) continue;
        lower_case(line);
        // The "z" spelling of this header is rewritten so that a search for "* regularisation"
        // also finds it.
        if (trim_right(line) == "* regularization") line = "* regularisation";
        // The key may appear anywhere in the line, not only at its start.
        if (line.find(key) != std::string::npos) return 0;
    }
    // The first two characters, "* ", are dropped for the message: "* control data" is named
    // "control data".
    std::string name = trimmed.size() > 2 ? trim_right(trimmed.substr(2)) : std::string();
    return fail("Cannot find \"" + name + "\" section header in ORVA control file " + file_text(st) +
                ".");
}

// ---- Name lookups and tables ---------------------------------------------------

long long rows_left_in_file(const ReaderState& st) {
    if (st.file == nullptr) return 0;
    // When the line reader is attached to st.file its position is used; otherwise the stream's
    // ftell.
    const long long at = st.lines.file() == st.file ? st.lines.position() : std::ftell(st.file);
    if (at < 0 || at >= st.file_size) return 0;
    // A row takes at least one character and one line end, two bytes, plus one for a last line
    // without an end: 100 bytes left allow 51 rows.
    return (st.file_size - at) / 2 + 1;
}

// ---- Words and numbers -------------------------------------------------------

int split_words(ReaderState& st, int n, const std::string& line) {
    return split_line(n, st.word_first, st.word_last, line);
}

namespace {

bool is_word_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

// A word is counted when a non-separator follows a separator or the line start, so runs of
// separators add nothing: "a, b,,c" has 3 words.
int count_words(const std::string& line) {
    int count = 0;
    bool in_word = false;
    int n = trimmed_length(line);
    for (int i = 0; i < n; ++i) {
        char c = line[i];
        bool sep = is_word_separator(c);
        if (!sep && !in_word) ++count;
        in_word = !sep;
    }
    return count;
}

int split_up_to(ReaderState& st, int n, const std::string& line) {
    return find_words(n, st.word_first, st.word_last, line);
}

std::string word_text(const ReaderState& st, const std::string& line, int k) {
    return substr_pos(line, st.word_first[k], st.word_last[k]);
}

// Example: with the default width 20, a 25-character word keeps its first 20 characters, then
// loses trailing blanks.
std::string fixed_word(const std::string& word, int width) {
    return trim_right(word.substr(0, std::min<std::size_t>(word.size(), width)));
}

std::string fixed_word_of(std::string_view word, int width) {
    return std::string(fixed_view(word, width));
}

// ---- Keyword items -----------------------------------------------------------

namespace {

// Position (0-based) of the first blank of a fixed-width field; npos when
// the field holds none.
std::size_t first_blank(const std::string& field) { return field.find(' '); }

}  // namespace

// The range test is written negated so that NaN fails it as well; 2.5 gives 3 and -2.5 gives -3.
int keyword_to_int(double value, int& result) {
    double r = std::round(value);  // halves away from zero
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) return 1;
    result = static_cast<int>(r);
    return 0;
}

int fail_keyword_value(const ReaderState& st, const std::string& upper_name) {
    return fail("Cannot read value of " + trim_right(upper_name) + " variable on line " +
                write_int_to_text(st.line_counter, 20) + " of file " + file_text(st) + ".");
}

int read_keyword_value(ReaderState& st, std::string& line, const std::string& lower_name,
                       const std::string& upper_name, int kind, double& value,
                       std::string& text_value) {
    // Lower case keeps the length, so positions found in work also index the caller's line.
    std::string work = line;
    lower_case(work);
    // A text item's old text is cleared before the search, so it is empty when the name is absent.
    if (kind == KEYWORD_TEXT) text_value.clear();
    const std::string name = trim_right(lower_name);
    const std::string upper = trim_right(upper_name);
    const std::string n_text = write_int_to_text(st.line_counter, 20);

    std::size_t pos = work.find(name);
    // Absent or empty name: no error, but the caller's line is still replaced by the lower-case
    // copy.
    if (name.empty() || pos == std::string::npos) {
        line = work;
        return 0;
    }
    // Both failure exits also leave the lower-case copy in line, as success does.
    auto cannot_read = [&]() {
        line = work;
        return fail("Cannot read value of " + upper + " variable on line " + n_text + " of file " +
                    file_text(st) + ".");
    };
    auto cannot_read_name = [&]() {
        line = work;
        return fail("Cannot read " + upper + " filename on line " + n_text + " of file " +
                    file_text(st) + ".");
    };

    // The rest of the caller's line after the name, shifted left, then held
    // in a 256-character field (blanks before the "=" do not use it up).
    std::string field = line.size() > pos + name.size() ? line.substr(pos + name.size()) : "";
    // The field is taken from the caller's line, not from work, so a text value keeps its case.
    shift_left(field);
    // Padding guarantees that field[0] exists even when the name ends the line.
    field = pad_to(field, 256);
    if (field[0] != '=') return cannot_read();
    // A value must end before the 255-character field does: with no blank left in it, the item
    // cannot be read.
    std::string after = pad_to(field.substr(1), 255);
    shift_left(after);
    std::size_t blank = first_blank(after);
    // blank == 0 means nothing but blanks follows the "=".
    if (blank == std::string::npos || blank < 1) return cannot_read();

    bool quoted = false;
    if (kind == KEYWORD_NUMBER) {
        // At most 25 characters of the value are given to the number reader.
        std::string number = after.substr(0, std::min<std::size_t>(blank, 25));
        double v = 0.0;
        if (read_double_from_text(number, v) != 0) return cannot_read();
        value = v;
    } else {
        // A quoted text runs to the same quote character and may hold blanks: name = 'my file.txt'
        // gives "my file.txt".
        if (after[0] == '\'' || after[0] == '"') {
            quoted = true;
            std::size_t close = after.find(after[0], 1);
            if (close == std::string::npos) return cannot_read_name();
            text_value = trim_right(after.substr(1, close - 1));
        } else {
            text_value = after.substr(0, blank);
        }
        // An empty or all-blank text, quoted or not, is refused as an unreadable file name.
        if (trimmed_length(text_value) == 0) {
            text_value.clear();
            return cannot_read_name();
        }
    }

    // Cut the item out of the work copy.
    std::string tail = work.substr(pos + name.size());
    std::size_t eq = tail.find('=');
    tail = (eq == std::string::npos) ? std::string() : tail.substr(eq + 1);
    shift_left(tail);
    // The value is blanked through its closing quote; without one, the whole rest of the line is
    // blanked.
    if (quoted && !tail.empty() && (tail[0] == '\'' || tail[0] == '"')) {
        char q = tail[0];
        tail.erase(0, 1);
        std::size_t close = tail.find(q);
        std::size_t end = (close == std::string::npos) ? tail.size() : close + 1;
        for (std::size_t i = 0; i < end; ++i) tail[i] = ' ';
    } else {
        std::size_t end = tail.find(' ');
        if (end == std::string::npos) end = tail.size();
        for (std::size_t i = 0; i < end; ++i) tail[i] = ' ';
    }
    // Example: reading noptmax from "noptmax=5 phiredstp=0.01" leaves " phiredstp=0.01": the name
    // and "=" are dropped, the value is blanked.
    work = work.substr(0, pos) + tail;
    work.resize(trimmed_length(work));
    line = work;
    // A second occurrence of the name, left after the first item is cut out, is a duplicate.
    if (work.find(name) != std::string::npos) {
        return fail(upper + " variable appears twice on line " + n_text + " of file " +
                    file_text(st) + ".");
    }
    return 0;
}

int read_stophours_value(ReaderState& st, std::string& line, int selector, double& value) {
    const std::string lower = selector == 1 ? "hardstophours" : "softstophours";
    const std::string upper = selector == 1 ? "HARDSTOPHOURS" : "SOFTSTOPHOURS";
    // Only the first 1000 characters are searched.
    std::string copy = line.substr(0, std::min<std::size_t>(line.size(), 1000));
    lower_case(copy);
    std::size_t pos = copy.find(lower);
    if (pos == std::string::npos) {
        // This sentinel marks the item as absent; a given value must be positive.
        value = -1.1e100;
        return 0;
    }
    auto cannot_read = [&]() {
        return fail("Cannot read value of " + upper + " variable from line " + line_text(st) +
                    " of file " + file_text(st) + ".");
    };
    // The value must end within 24 characters after the "=", or it cannot be read.
    std::string field = pad_to(copy.size() > pos + lower.size() ? copy.substr(pos + lower.size()) : "",
                               25);
    shift_left(field);
    if (field[0] != '=') return cannot_read();
    std::string after = pad_to(field.substr(1), 24);
    shift_left(after);
    std::size_t blank = after.find(' ');
    if (blank == std::string::npos || blank < 1) return cannot_read();
    double v = 0.0;
    if (read_double_from_text(after.substr(0, blank), v) != 0) return cannot_read();
    if (v <= 0.0) {
        return fail(upper + " must be greater than zero at line " + line_text(st) + " of file " +
                    file_text(st) + ".");
    }
    value = v;

    // Cut the item out of the caller's line, which keeps its case.
    std::string rest = line.substr(pos + lower.size());
    std::size_t eq = rest.find('=');
    rest = (eq == std::string::npos) ? std::string() : rest.substr(eq + 1);
    std::size_t start = rest.find_first_not_of(' ');
    rest = (start == std::string::npos) ? std::string() : rest.substr(start);
    std::size_t end = rest.find(' ');
    // With no blank after the value, everything after the item is dropped as well.
    rest = (end == std::string::npos) ? std::string() : rest.substr(end);
    // The name, "=" and value are removed outright here, not blanked as in read_keyword_value.
    line = line.substr(0, pos) + rest;
    std::string check = line;
    lower_case(check);
    if (check.find(lower) != std::string::npos) {
        return fail(upper + " variable appears twice on line " + line_text(st) + " of file " +
                    file_text(st) + ".");
    }
    return 0;
}

// ---- The entry ---------------------------------------------------------------

namespace {

int read_sections(ReaderState& st) {
    std::string& line = line_buffer();

    // The first data line must begin with "ocf".
    if (read_next_data_line(st) != 0) return 1;
    lower_case(line);
    // The comment rule has already removed leading blanks, so "ocf" may be indented in the file.
    if (!line_starts_with(line, "ocf")) {
        return fail("ORVA control file " + file_text(st) + " should begin with \"ocf\".");
    }
    if (find_section_header(st, "* control data") != 0) return 1;
    if (read_control_data_section(st) != 0) return 1;
    if (read_optional_sections(st) != 0) return 1;
    if (read_parameter_groups_section(st) != 0) return 1;
    if (read_parameter_data_section(st) != 0) return 1;
    if (optional_sections_later_checks(st) != 0) return 1;
    if (read_observation_sections(st) != 0) return 1;
    if (read_model_sections(st) != 0) return 1;
    if (read_prior_information_section(st) != 0) return 1;
    if (read_mode_sections(st) != 0) return 1;
    if (read_covariance_and_closing(st) != 0) return 1;
    return 0;
}

}  // namespace

int read_control_file(int& status, int irestart, int iforward, const std::string& file_name,
                      int readcov, int ensemble_mode) {
    ControlData& cd = control_data();
    ProgramContext& pc = ctx();

    // The name is cut to FILE_NAME_LENGTH characters before use.
    pc.control_file_name = trim_right(file_name.substr(0, std::min<std::size_t>(file_name.size(),
                                                                                FILE_NAME_LENGTH)));
    // These counts are reset before the file is opened, so they are zero even when the open fails.
    cd.dims.NEQUATION = 0;
    cd.dims.NPARFILE = 0;
    cd.dims.NPARSEC = 0;
    cd.dims.all_parameter_count = 0;

    ReaderState st;
    st.irestart = irestart;
    st.iforward = iforward;
    st.readcov = readcov;
    st.ensemble_mode = ensemble_mode;
    st.quoted_control_file_name = trim_right(quote_if_blank(pc.control_file_name));

    status = 0;
    st.line_counter = 0;
    st.compressed_prior_form = false;
    cd.settings.RANDOMSEED = RANDOMSEED_NOT_GIVEN;
    cd.settings.parfile_base_name.clear();
    cd.settings.parfile_number_offset = 0;

    std::error_code ec;
    // An empty name, a directory and a failed open all give the same message; the file is opened
    // in binary mode.
    if (pc.control_file_name.empty() ||
        std::filesystem::is_directory(pc.control_file_name, ec) ||
        (st.file = std::fopen(pc.control_file_name.c_str(), "rb")) == nullptr) {
        fail("Cannot open ORVA control file " + file_text(st) + ".");
        status = 1;
        return status;
    }

    st.file_size = static_cast<long long>(std::filesystem::file_size(pc.control_file_name, ec));
    // An unknown size counts as 0, so start_table reserves room for no rows beyond its first
    // entry.
    if (ec) st.file_size = 0;

    int rc = 1;
    // Only allocation and length errors become the no-memory message; any other exception passes
    // to the caller without the file being closed here.
    try {
        rc = read_sections(st);
    } catch (const std::bad_alloc&) {
        rc = fail_no_memory();
    } catch (const std::length_error&) {
        rc = fail_no_memory();
    }
    // The control file is closed here after success and failure alike; no section closes it.
    if (st.file != nullptr) {
        std::fclose(st.file);
        st.file = nullptr;
    }
    // Swapping with an empty vector releases the names' memory.
    std::vector<std::string>().swap(st.covariance_file_name);
    status = rc == 0 ? 0 : 1;
    return status;
}

}  // namespace enk
