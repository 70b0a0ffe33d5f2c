// The control file reader's own state and line handling, shared by the
// files that read its sections. Not part of the library's interface: only
// controlfile/*.cpp and its tests include it.
//
// ---------------------------------------------------------------------------
// How the frame (reader.cpp) calls the sections, and what each receives and
// must leave. Every section function returns 0 to go on, or 1 after writing
// its refusal with set_message / a fail_* exit below; the frame then closes
// the control file and returns status 1. No section closes st.file (the
// frame does, on success and failure). Any std::bad_alloc that escapes a
// section is turned into the no-memory message by the frame.
//
//  1. "ocf" test, find_section_header("* control data"),
//     read_control_data_section - leaves the first line after the
//     section's eighth line in line_buffer(), lower case.
//  2. read_optional_sections - the optional-section loop, "* enk"
//     included. Leaves in line_buffer() the first line that is not an
//     optional-section header, lower case (comment rule applied).
//  3. read_parameter_groups_section: receives that line in hand:
//     the "* svd assist" test, the parameter groups header test, the
//     start of the parameter / group / equation tables and the group
//     lines. Leaves: nothing required (the next step searches).
//  4. read_parameter_data_section: searches "* parameter data"
//     itself, reads the parameter lines and the tie-line phase, makes the
//     closing checks, computes adjustable_count and row_count, completes
//     the parameter names and values (file and secondary parameters last)
//     and starts the tables of the later sections (model file names,
//     observation group and observation arrays, model_command,
//     st.covariance_file_name). Leaves in line_buffer() either
//     the last parameter line or the line (lower case) that ended the
//     tie-line phase, which begins "* observation gr".
//  5. optional_sections_later_checks - reads no line.
//  6. read_observation_sections: receives line_buffer() as step 4
//     left it (tests its first 16 characters for "* observation gr", else
//     searches). Reads the observation groups and the observation data,
//     inline or from a file. While it reads an observation data file it may
//     swap st.file, st.line_counter and st.quoted_control_file_name and
//     must restore all three before it returns (also on failure, so the
//     frame closes the control file; it closes its own file itself).
//  7. read_model_sections: searches "* model command line", reads
//     the commands, searches "* model input", reads the file pairs, makes
//     the forward-run checks (st.iforward, st.irestart).
//  8. read_prior_information_section: called always; reads nothing
//     when prior_count is 0 or ctx().is_worker is set, else searches
//     "* prior information", reads it and creates the PriorTermRecord
//     arrays. Always completes the observation tables to row_count rows
//     and creates simulated.
//  9. read_mode_sections: called always; "* regularisation" when
//     ORVAMODE is 3, "* pareto" when it is 4 (REG2MEASRAT preset included);
//     skips everything when ctx().is_worker is set.
// 10. read_covariance_and_closing: called always; covariance
//     matrix files (skipped when ctx().is_worker), the simultaneous
//     increments check, squaring of the weights, then (not for a worker)
//     the scan for "* distribut" and the distribution section to the end of
//     the file. It does not close st.file.
//  After step 10 the frame closes the control file and releases
//  st.covariance_file_name, whether the read succeeded or failed.
//
// Counts and sizes: compute products and sums of counts in 64 bits
// (long long) and refuse what does not fit an int / cannot be allocated
// (allocate_table gives the no-memory message). A table whose rows are
// read from the file is started with start_table and grows row by row, so
// a stated count is checked against the lines that follow before it costs
// memory.
// ---------------------------------------------------------------------------
#pragma once

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "controlfile/control_data.h"
#include "controlfile/name_index.h"
#include "foundation/context.h"
#include "foundation/line_reader.h"
#include "foundation/numbers.h"

namespace enk {

// The reader's state for one call of read_control_file.
struct ReaderState {
    // The file being read (the control file; see step 6 above).
    std::FILE* file = nullptr;
    // Physical lines read so far; the first line is line 1. Every line read
    // counts: comment and blank lines, lines passed by a header search.
    int line_counter = 0;
    // quote_if_blank(control_file_name), trimmed: <file> in the messages.
    std::string quoted_control_file_name;
    // Word positions of the last split_words call, [1..n].
    std::vector<int> word_first;
    std::vector<int> word_last;
    // A negative prior-information count on control data line 2.
    bool compressed_prior_form = false;
    // The reader's arguments.
    int irestart = 0;
    int iforward = 0;
    int readcov = 1;
    int ensemble_mode = 1;
    // The reader's own list of covariance matrix file names, [1..NOBSGP],
    // lower case, blank for none; released when the reader returns.
    std::vector<std::string> covariance_file_name;
    // The lines of st.file are read through this reader, attached to
    // st.file by read_physical_line whenever st.file is not the file it
    // reads. Nothing else reads st.file.
    LineReader lines;
    // Size in bytes of the file being read (st.file); it bounds how many
    // rows a stated count can reserve room for.
    long long file_size = 0;
    // Name lookups of the sections, each built on its first use, once its
    // table is complete (see name_index.h): parameter names [1..parameter_count],
    // parameter group names, observation group names, row names
    // [1..row_count].
    NameIndex parameter_names;
    NameIndex parameter_group_names;
    NameIndex observation_group_names;
    NameIndex row_names;
};

// The shared 2000-character line text (ctx().line_buffer).
inline std::string& line_buffer() { return ctx().line_buffer; }

// ---- Message pieces --------------------------------------------------------

// <n>: the line counter, left-adjusted, no blanks.
std::string line_text(const ReaderState& st);
// <file>: the trimmed quoted control file name.
std::string file_text(const ReaderState& st);

// ---- Common exits: each writes its message and returns 1 ----------------

// Any other message: set_message(text), return 1.
int fail(const std::string& text);
// "Illegal entry on line <n> of file <file>. Check with ORVACHEK."
int fail_illegal_entry(const ReaderState& st);
// "Illegal entry on line <n> of file <file>."
int fail_illegal_entry_short(const ReaderState& st);
// "Insufficient entries on line <n> of file <file>."
int fail_insufficient_entries(const ReaderState& st);
// "Contradictory entries on line <n> of ORVA control file <file>."
int fail_contradictory_entries(const ReaderState& st);
// "Error reading line <n> of ORVA control file <file>."
int fail_read_error(const ReaderState& st);
// "Unexpected end encountered to file <file>."
int fail_unexpected_end(const ReaderState& st);
// "Cannot allocate sufficient memory to continue execution."
int fail_no_memory();

// ---- Lines -----------------------------------------------------------------

// Adds 1 to the line counter and reads the next physical line of st.file
// into line (one trailing CR stripped, cut at 2000 characters). No comment
// rule, no message. Returns 0 for a line, -1 at end of file, 1 on a read
// error.
int read_physical_line(ReaderState& st, std::string& line);

// Read the next data line into line_buffer(): physical lines are read until
// the comment rule keeps one (the line is changed in place by it). End of
// file: the unexpected-end exit; a read error: the read-error exit.
int read_next_data_line(ReaderState& st);
// The same, then the line folded to lower case.
int read_next_data_line_lower(ReaderState& st);

// The comment rule: -1 = skip the line, 0 = use it. The line is shifted
// left over its leading blanks and a trailing comment is blanked.
int strip_comment_line(std::string& line);

// Reads lines until one holds the header's first min(length, 15)
// characters (the comment rule applied, the line folded to lower case,
// "* regularization" turned into "* regularisation"). The header line stays
// in line_buffer(). Failure (end of file or read error): "Cannot find
// "<header without "* ">" section header in ORVA control file <file>."
int find_section_header(ReaderState& st, const std::string& header);

// True when the first text.size() characters of line equal text.
bool line_starts_with(const std::string& line, const std::string& text);

// ---- Words and numbers -----------------------------------------------------

// split_line of the first n words of line into st.word_first/word_last.
// Status 1 when the line has fewer than n words.
int split_words(ReaderState& st, int n, const std::string& line);
// The number of words of the line (blank, TAB and comma separate words).
int count_words(const std::string& line);
// The words of line up to the n-th into st.word_first/word_last, in one
// pass; returns how many it found (at most n). The same words as
// split_words, for the lines of which a file holds many.
int split_up_to(ReaderState& st, int n, const std::string& line);
// Word k of the last split_words call.
std::string word_text(const ReaderState& st, const std::string& line, int k);
// The same without a copy: valid while line is unchanged.
inline std::string_view word_view(const ReaderState& st, const std::string& line, int k) {
    const int first = st.word_first[static_cast<std::size_t>(k)];
    const int last = st.word_last[static_cast<std::size_t>(k)];
    if (first < 1 || last < first || static_cast<std::size_t>(last) > line.size()) {
        return std::string_view();
    }
    return std::string_view(line).substr(static_cast<std::size_t>(first) - 1,
                                         static_cast<std::size_t>(last - first + 1));
}
// Word k read as an integer / a real (read_number_field); status 0 or 1,
// no message.
inline int read_int_word(const ReaderState& st, const std::string& line, int k, int& value) {
    double unused = 0.0;
    return read_number_field(0, st.word_first[static_cast<std::size_t>(k)],
                             st.word_last[static_cast<std::size_t>(k)], value, unused, line);
}
inline int read_real_word(const ReaderState& st, const std::string& line, int k, double& value) {
    int unused = 0;
    return read_number_field(1, st.word_first[static_cast<std::size_t>(k)],
                             st.word_last[static_cast<std::size_t>(k)], unused, value, line);
}
// A word as it is compared with a fixed word: cut to width characters,
// trailing blanks removed.
std::string fixed_word(const std::string& word, int width = 20);
std::string fixed_word_of(std::string_view word, int width = 20);
// The same without a copy: a view into word.
inline std::string_view fixed_view(std::string_view word, int width = 20) {
    const std::size_t cut = static_cast<std::size_t>(std::max(width, 0));
    word = word.substr(0, std::min(word.size(), cut));
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    return word;
}

// ---- Keyword items ---------------------------------------------------------

constexpr int KEYWORD_NUMBER = 1;
constexpr int KEYWORD_TEXT = 2;

// Reads one name=value item anywhere on line (kind KEYWORD_NUMBER into
// value, KEYWORD_TEXT into text_value; quotes allowed for texts). Absent:
// the value keeps what the caller put there. Afterwards line is the lower
// case work copy with the item cut out. Messages: "Cannot read value of
// <NAME> variable on line <n> of file <file>.", "Cannot read <NAME>
// filename on line <n> of file <file>.", "<NAME> variable appears twice on
// line <n> of file <file>."; status 1.
int read_keyword_value(ReaderState& st, std::string& line, const std::string& lower_name,
                       const std::string& upper_name, int kind, double& value,
                       std::string& text_value);

// A keyword value rounded to the nearest integer, halves away from zero.
// Status 1 when it does not fit an int (the caller gives the item's own
// "Cannot read value of <NAME> variable ..." message).
int keyword_to_int(double value, int& result);
// That message for an item whose value does not fit an int.
int fail_keyword_value(const ReaderState& st, const std::string& upper_name);

// The stop-hours item of control data line 7: selector 1 HARDSTOPHOURS,
// any other SOFTSTOPHOURS. Absent: value := -1.1E100. The item is cut out
// of line, which keeps its case.
int read_stophours_value(ReaderState& st, std::string& line, int selector, double& value);

// ---- Name lookups ------------------------------------------------------------

// The index built over names[1..n] when it is not built yet; status 0, or 1
// with the no-memory message.
inline int use_index(NameIndex& index, const std::vector<std::string>& names, int n) {
    return index.built() ? 0 : index.build(names, n);
}

// ---- Allocation ------------------------------------------------------------

// How many more rows the rest of st.file can hold at the most: a row is at
// least a word and a line end.
long long rows_left_in_file(const ReaderState& st);

// Starts a table that the rows read fill one by one: index 0 only (holding
// fill), with room reserved for the stated count of rows, though never for
// more than the rest of the file can hold. A count that the file cannot back
// so costs nothing: the table grows only with the rows actually read.
template <class T>
void start_table(const ReaderState& st, std::vector<T>& table, long long stated,
                 const T& fill = T()) {
    std::vector<T> fresh;
    const long long room = std::max(0LL, std::min(stated, rows_left_in_file(st)));
    fresh.reserve(static_cast<std::size_t>(room) + 1);
    fresh.push_back(fill);
    table.swap(fresh);
}

// Resizes table to n + 1 entries (index 0 unused) filled with fill. n is a
// 64-bit count; a negative n or one that cannot be allocated gives the
// no-memory message and status 1.
template <class T>
int allocate_table(std::vector<T>& table, long long n, const T& fill = T()) {
    if (n < 0 || n >= static_cast<long long>(table.max_size())) return fail_no_memory();
    try {
        std::vector<T> fresh(static_cast<std::size_t>(n) + 1, fill);
        table.swap(fresh);
    } catch (const std::bad_alloc&) {
        return fail_no_memory();
    } catch (const std::length_error&) {
        return fail_no_memory();
    }
    return 0;
}

// ---- Sections read first -------------------------------------------------

// After the "* control data" header: the eight lines; leaves the next line,
// lower case, in line_buffer().
int read_control_data_section(ReaderState& st);
// The optional-section loop (steps 2 above).
int read_optional_sections(ReaderState& st);
// The "* enk" section; the header is in line_buffer(). Reads its twelve
// lines and nothing after them (the loop reads the next line).
int read_enk_section(ReaderState& st);
// The checks on the optional sections' settings made after the parameter
// data section.
int optional_sections_later_checks(ReaderState& st);

// ---- Sections of the later part (see the comment at the top) -------------

int read_parameter_groups_section(ReaderState& st);
int read_parameter_data_section(ReaderState& st);
int read_observation_sections(ReaderState& st);
int read_model_sections(ReaderState& st);
int read_prior_information_section(ReaderState& st);
int read_mode_sections(ReaderState& st);
int read_covariance_and_closing(ReaderState& st);

}  // namespace enk
