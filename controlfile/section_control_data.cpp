// The "* control data" section: the problem's dimensions, the run mode and
// the switches and limits of estimation and run management, on eight lines.
#include <cstdlib>
#include <filesystem>

#include "controlfile/reader_internal.h"
#include "controlfile/reader_sections.h"
#include "foundation/files.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

// The smallest slow-run factor accepted: 1.199999 in single precision, so
// that 1.2 itself passes.
constexpr double MIN_RUN_FACTOR = 1.1999989748001099;
// The smallest non-zero abandonment factor accepted: 1.19999 in single
// precision (a little lower than the slow-run bound).
constexpr double MIN_ABANDON_FACTOR = static_cast<double>(1.19999f);

// Builds the " at line N of file F." ending that many of the section's messages append, taking the
// line and file text from the reader state.
std::string at_line(const ReaderState& st) {
    return " at line " + line_text(st) + " of file " + file_text(st) + ".";
}

// Blanks characters [from, to) of line (0-based), within its size.
void blank_range(std::string& line, std::size_t from, std::size_t to) {
    // Stops at the string's end, so a range running past the last character is clipped and a range
    // starting beyond it changes nothing.
    for (std::size_t i = from; i < to && i < line.size(); ++i) line[i] = ' ';
}

// Position of a flag searched with its surrounding blanks (the line counts
// as followed by blanks); npos when absent.
std::size_t find_flag(const std::string& line, const std::string& flag) {
    // One blank is appended so that a flag searched as " word " still matches when the word ends
    // the line. No blank is prepended, so a flag word at position 0 with no blank before it is not
    // found. The position returned is that of the flag's leading blank.
    return (line + " ").find(flag);
}

// Blanks the word of a flag found at pos (the flag text without its
// surrounding blanks).
void blank_flag(std::string& line, std::size_t pos, const std::string& flag) {
    // first and last give the word's offsets inside the flag, e.g. " lamforgive" found at pos 10:
    // first is 1 and last is 10, so characters 11 to 20 are blanked and the surrounding blanks
    // stay.
    std::size_t first = flag.find_first_not_of(' ');
    std::size_t last = flag.find_last_not_of(' ');
    blank_range(line, pos + first, pos + last + 1);
}

// Removes leading blanks.
std::string drop_leading_blanks(const std::string& text) {
    std::size_t p = text.find_first_not_of(' ');
    // An empty or all-blank text gives an empty string.
    return p == std::string::npos ? std::string() : text.substr(p);
}

// ---- Line 1 ------------------------------------------------------------------

int control_line_1(ReaderState& st) {
    // The first word must be "restart" or "norestart" but is not stored. The second sets ORVAMODE:
    // "estimation" gives 1, any word starting "regul" (e.g. "regularisation") gives 3, and any
    // word starting "pareto" gives 4. "prediction" gets its own message and anything else is
    // illegal.
    ControlData& cd = control_data();
    if (read_next_data_line_lower(st) != 0) return 1;
    const std::string& line = line_buffer();
    if (split_words(st, 2, line) != 0) return fail_insufficient_entries(st);
    std::string w1 = fixed_word(word_text(st, line, 1));
    if (w1 != "restart" && w1 != "norestart") return fail_illegal_entry(st);
    std::string w2 = fixed_word(word_text(st, line, 2));
    if (w2 == "estimation") {
        cd.settings.ORVAMODE = 1;
    } else if (w2.compare(0, 5, "regul") == 0 && w2.size() >= 5) {
        cd.settings.ORVAMODE = 3;
    } else if (w2.compare(0, 6, "pareto") == 0 && w2.size() >= 6) {
        cd.settings.ORVAMODE = 4;
    } else if (w2 == "prediction") {
        return fail("ORVA_KV cannot run in \"predictive analysis\" mode.");
    } else {
        return fail_illegal_entry(st);
    }
    return 0;
}

// ---- Line 2 ------------------------------------------------------------------

// A rounded count of a keyword item: negative values get the item's
// "zero or greater" message, values beyond int32 its cannot-read message.
int keyword_count(ReaderState& st, std::string& line, const std::string& lower,
                  const std::string& upper, int& result) {
    // result is written only on success, so callers preset it. A value that keyword_to_int cannot
    // turn into an int is told apart by sign: a negative one gets the zero-or-greater message,
    // anything else gets the cannot-read message.
    double value = 0.0;
    std::string unused;
    if (read_keyword_value(st, line, lower, upper, KEYWORD_NUMBER, value, unused) != 0) return 1;
    int v = 0;
    if (keyword_to_int(value, v) != 0) {
        if (value < 0.0) {
            return fail(upper + " must be either zero or greater" + at_line(st));
        }
        return fail_keyword_value(st, upper);
    }
    if (v < 0) return fail(upper + " must be either zero or greater" + at_line(st));
    result = v;
    return 0;
}

int control_line_2(ReaderState& st) {
    // Works on a copy of the line so that the keyword reads can change it. The copy is stored back
    // to the shared buffer after the four keywords, before the word checks.
    ControlData& cd = control_data();
    ControlDimensions& d = cd.dims;
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();

    std::string fileparfile;
    double unused = 0.0;
    if (read_keyword_value(st, line, "fileparfile", "FILEPARFILE", KEYWORD_TEXT, unused,
                           fileparfile) != 0)
        return 1;
    d.NPARSEC = 0;
    if (keyword_count(st, line, "nparsec", "NPARSEC", d.NPARSEC) != 0) return 1;
    d.NPARFILE = 0;
    if (keyword_count(st, line, "nparfile", "NPARFILE", d.NPARFILE) != 0) return 1;
    d.NEQUATION = 0;
    if (keyword_count(st, line, "nequation", "NEQUATION", d.NEQUATION) != 0) return 1;
    line_buffer() = line;

    // NPARSEC and NEQUATION must be both zero or both positive, e.g. NPARSEC 2 with NEQUATION 0
    // fails. A positive pair also needs NPARSEC not above NEQUATION.
    if ((d.NPARSEC == 0 && d.NEQUATION >= 1) || (d.NPARSEC >= 1 && d.NEQUATION == 0)) {
        return fail("If one of NEQUATION or NPARSEC is greater than zero then both must be greater "
                    "than zero" + at_line(st));
    }
    if (d.NEQUATION < d.NPARSEC) return fail("NPARSEC cannot exceed NEQUATION" + at_line(st));
    // FILEPARFILE and NPARFILE go together: a positive NPARFILE needs a non-blank name, and a
    // non-blank name needs a positive NPARFILE.
    if (d.NPARFILE >= 1 && trimmed_length(fileparfile) == 0) {
        return fail("If NPARFILE is greater than zero then a FILEPARFILE filename must be supplied.");
    }
    if (trimmed_length(fileparfile) != 0 && d.NPARFILE == 0) {
        return fail("If the name of a file-parameter file is supplied then NPARFILE must be "
                    "greater than zero.");
    }

    // Counts the words left after the keyword reads. Exactly four words gets a message naming
    // NOBSGP, the fifth entry. values is indexed 1 to 5 like the words, and index 0 is unused.
    int words = count_words(line);
    if (words < 4) return fail_insufficient_entries(st);
    if (words == 4) {
        return fail("Number of observation groups (NOBSGP) must be provided on line " +
                    line_text(st) + " of file " + file_text(st) + ".");
    }
    split_words(st, std::min(words, 7), line);
    int values[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 1; k <= 5; ++k) {
        if (read_int_word(st, line, k, values[k]) != 0) return fail_illegal_entry(st);
    }
    d.parameter_count = values[1];
    d.observation_count = values[2];
    d.parameter_group_count = values[3];
    // A negative fifth-from-last entry marks the compressed prior form and gives the count by its
    // absolute value, e.g. -12 sets compressed_prior_form and prior_count 12. The most negative
    // int is rejected first because negating it would overflow.
    if (values[4] < 0) {
        // The absolute value of the most negative int does not fit.
        if (values[4] == -2147483647 - 1) return fail_illegal_entry(st);
        st.compressed_prior_form = true;
        d.prior_count = -values[4];
    } else {
        d.prior_count = values[4];
    }
    d.NOBSGP = values[5];
    // The prior count may be zero, but the parameter, observation and group counts and NOBSGP must
    // each be at least 1.
    if (d.parameter_count < 1 || d.observation_count < 1 || d.parameter_group_count < 1 ||
        d.NOBSGP < 1)
        return fail_illegal_entry(st);

    // The optional sixth and seventh words are read only to be checked. A negative MAXCOMPDIM
    // counts as zero, so only values above 1 fail, and any non-zero DERZEROLIM fails.
    int maxcompdim = 0;
    double derzerolim = 0.0;
    if (words >= 6) {
        if (read_int_word(st, line, 6, maxcompdim) != 0) return fail_illegal_entry(st);
        if (maxcompdim < 0) maxcompdim = 0;
    }
    if (words >= 7) {
        if (read_real_word(st, line, 7, derzerolim) != 0) return fail_illegal_entry(st);
    }
    if (d.parameter_count >= 1000000) return fail("Number of parameters exceeds upper limit of 1000000.");
    if (maxcompdim > 1) return fail("ORVA_KV requires that MAXCOMPDIM be set to zero.");
    if (derzerolim != 0.0) return fail("ORVA_KV requires that DERZEROLIM be set to zero.");
    if (cd.settings.ORVAMODE == 4 && d.NOBSGP < 2) {
        return fail("If ORVA is run in pareto mode then number of observation groups must be "
                    "greater than 1.");
    }
    // In ensemble mode 1 only estimation (1) and regularisation (3) are accepted.
    if (st.ensemble_mode == 1 && cd.settings.ORVAMODE != 1 && cd.settings.ORVAMODE != 3) {
        return fail("ENK_KV requires that ORVAMODE be set to \"estimation\" or \"regularisation\" in "
                    "ORVA control file.");
    }
    return 0;
}

// ---- Line 3 ------------------------------------------------------------------

int control_line_3(ReaderState& st) {
    ControlData& cd = control_data();
    RunManagementSettings& rm = cd.run_management;
    if (read_next_data_line_lower(st) != 0) return 1;
    // line is a reference to the shared buffer, so every blanking below changes the buffer that
    // word splitting and later messages use.
    std::string& line = line_buffer();

    // Observation re-referencing words, anywhere on the line.
    const int NOT_GIVEN = -1;
    int obsreref = NOT_GIVEN;
    rm.obsreref_wait = 0;
    // "noobsreref" is searched and blanked before "obsreref" because the latter is a substring of
    // it and would otherwise match inside it. The loop repeats until no copy is left, so repeats
    // are accepted.
    for (std::size_t p; (p = line.find("noobsreref")) != std::string::npos;) {
        obsreref = 0;
        std::size_t end = line.find(' ', p);
        blank_range(line, p, end == std::string::npos ? line.size() : end);
    }
    // Any "obsreref" left after "noobsreref" was seen is a contradiction. "obsreref_N" sets the
    // wait to N, e.g. "obsreref_3" gives 3, and is blanked up to the next blank. A bare "obsreref"
    // is blanked over nine characters, the word plus the one after it.
    for (std::size_t p; (p = line.find("obsreref")) != std::string::npos;) {
        if (obsreref == 0) {
            return fail("Contradictory values have been supplied for the \"obsreref\" variable.");
        }
        obsreref = 1;
        if (p + 8 < line.size() && line[p + 8] == '_') {
            std::size_t end = line.find(' ', p + 9);
            if (end == std::string::npos) end = line.size();
            std::string digits = line.substr(p + 9, end - (p + 9));
            int wait = 0;
            // Digits that are empty, as in "obsreref_", or that do not read as an int, fail. Zero
            // or a negative wait fails separately.
            if (digits.empty() || read_int_from_text(digits, wait) != 0) {
                return fail("Cannot read integer following \"obseref_\" string.");
            }
            if (wait < 1) return fail("Integer following \"obsreref_\" string must be positive.");
            rm.obsreref_wait = wait;
            blank_range(line, p, end);
        } else {
            blank_range(line, p, p + 9);
        }
    }
    // When neither word is given, re-referencing is off (0).
    rm.OBSREREF = (obsreref == NOT_GIVEN) ? 0 : obsreref;

    bool orr_not_first = false;
    for (std::size_t p; (p = line.find("orr_not_first")) != std::string::npos;) {
        orr_not_first = true;
        std::size_t end = line.find(' ', p);
        blank_range(line, p, end == std::string::npos ? line.size() : end);
    }
    // "orr_not_first" is accepted only when re-referencing is on.
    if (orr_not_first && rm.OBSREREF == 0) {
        return fail("\"ORR_NOT_FIRST appears on line " + line_text(st) +
                    " of ORVA control file. However observation re-referencing is not switched on.");
    }

    // The four required entries are the template count, the instruction count, the precision word
    // and the decimal-point word. "nopoint" stores 1 and "point" stores 0.
    int words = count_words(line);
    if (words < 4) return fail_insufficient_entries(st);
    split_words(st, std::min(words, 7), line);
    ControlDimensions& d = cd.dims;
    int v = 0;
    if (read_int_word(st, line, 1, v) != 0 || v < 1) return fail_illegal_entry(st);
    d.template_count = v;
    if (read_int_word(st, line, 2, v) != 0 || v < 1) return fail_illegal_entry(st);
    d.instruction_count = v;
    std::string w = fixed_word(word_text(st, line, 3));
    if (w == "double") {
        cd.settings.precision = 1;
    } else if (w == "single") {
        cd.settings.precision = 0;
    } else {
        return fail_illegal_entry(st);
    }
    w = fixed_word(word_text(st, line, 4));
    if (w == "point") {
        cd.settings.decimal_point = 0;
    } else if (w == "nopoint") {
        cd.settings.decimal_point = 1;
    } else {
        return fail_illegal_entry(st);
    }
    // With fewer than seven words NUMCOM defaults to 1, and a fifth or sixth word present is not
    // read.
    if (words < 7) {
        d.NUMCOM = 1;
        return 0;
    }
    if (read_int_word(st, line, 5, v) != 0 || v < 1) return fail_illegal_entry(st);
    d.NUMCOM = v;
    // The sixth entry must be 0. The values 1, -1 and 2 get the external-derivatives message and
    // any other value is illegal. The seventh entry must also be 0.
    if (read_int_word(st, line, 6, v) != 0) return fail_illegal_entry(st);
    if (v == 1 || v == -1 || v == 2) {
        return fail("ORVA_KV does not permit external derivatives; JACFILE must be set to zero.");
    }
    if (v != 0) return fail_illegal_entry(st);
    if (read_int_word(st, line, 7, v) != 0) return fail_illegal_entry(st);
    if (v == 1) {
        return fail("ORVA_KV cannot write ORVA-to-MODEL message files. Set MESSFILE control "
                    "variable to zero.");
    }
    if (v != 0) return fail_illegal_entry(st);
    // A NUMCOM of two or more cannot be combined with orr_not_first or with ensemble mode 1.
    if (d.NUMCOM >= 2) {
        if (orr_not_first) {
            return fail("\"ORR_NOT_FIRST cannot be implemented where more than one model command "
                        "is used for derivatives calculation.");
        }
        if (st.ensemble_mode == 1) {
            return fail("ENK_KV does not permit the use of more than one model command line.");
        }
    }
    return 0;
}

// ---- Line 4 ------------------------------------------------------------------

int control_line_4(ReaderState& st) {
    ControlData& cd = control_data();
    RunManagementSettings& rm = cd.run_management;
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();

    // The first four reals and the fifth int are read only to check that they parse. Nothing from
    // them is kept.
    if (split_words(st, 5, line) != 0) return fail_insufficient_entries(st);
    for (int k = 1; k <= 4; ++k) {
        double r = 0.0;
        if (read_real_word(st, line, k, r) != 0) return fail_illegal_entry(st);
    }
    int iv = 0;
    if (read_int_word(st, line, 5, iv) != 0) return fail_illegal_entry(st);

    std::string unused;
    // Preset to 5.0, so if the keyword read leaves value unchanged the factor is 5.0.
    double value = 5.0;
    if (read_keyword_value(st, line, "run_slow_fac", "RUN_SLOW_FAC", KEYWORD_NUMBER, value,
                           unused) != 0)
        return 1;
    rm.RUN_SLOW_FAC = value;
    // The negated test also rejects NaN. Written as 1.2, the factor is above MIN_RUN_FACTOR and
    // passes, while 1.19 fails.
    if (!(value >= MIN_RUN_FACTOR)) {
        line_buffer() = line;
        return fail("RUN_SLOW_FAC must be greater than 1.2" + at_line(st));
    }
    value = 0.0;
    if (read_keyword_value(st, line, "run_abandon_fac", "RUN_ABANDON_FAC", KEYWORD_NUMBER, value,
                           unused) != 0)
        return 1;
    rm.RUN_ABANDON_FAC = value;
    // Zero switches abandonment off. Any other value must reach the single-precision 1.19999
    // bound.
    if (!(value == 0.0 || value >= MIN_ABANDON_FACTOR)) {
        return fail("RUN_ABANDON_FAC must be either zero or greater than 1.2" + at_line(st));
    }
    value = -1.0;
    if (read_keyword_value(st, line, "win_mrun_hours", "WIN_MRUN_HOURS", KEYWORD_NUMBER, value,
                           unused) != 0)
        return 1;
    // Zero or a negative value is stored as -1.
    rm.WIN_MRUN_HOURS = value <= 0.0 ? -1.0 : value;

    // UPTESTLIM and UPTESTMIN are tested, not kept. A value beyond int32
    // lies outside the accepted range and gets the range message.
    int uptestlim = -1;
    value = -1.0;
    if (read_keyword_value(st, line, "uptestlim", "UPTESTLIM", KEYWORD_NUMBER, value, unused) != 0)
        return 1;
    // Accepted values are -1 (the preset) or 3 to 150, e.g. 2 and 151 fail. A value that cannot
    // become an int gets the same range message.
    if (keyword_to_int(value, uptestlim) != 0 ||
        !(uptestlim == -1 || (uptestlim >= 3 && uptestlim <= 150))) {
        return fail("UPTESTLIM must be greater than 2 and less than 150 line " + line_text(st) +
                    " of file " + file_text(st) + ".");
    }
    int uptestmin = -1;
    value = -1.0;
    if (read_keyword_value(st, line, "uptestmin", "UPTESTMIN", KEYWORD_NUMBER, value, unused) != 0)
        return 1;
    // Same rule as UPTESTLIM with an upper bound of 70. The two are compared against each other
    // only after JACUPDATE is read.
    if (keyword_to_int(value, uptestmin) != 0 ||
        !(uptestmin == -1 || (uptestmin >= 3 && uptestmin <= 70))) {
        return fail("UPTESTMIN must be greater than 2 and less than 70 line " + line_text(st) +
                    " of file " + file_text(st) + ".");
    }

    // Flags; the line is folded now.
    if (find_flag(line, " nolamforgive") != std::string::npos) {
        return fail("ORVA_KV requires that LAMFORGIVE not be set to \"nolamforgive\"" + at_line(st));
    }
    // "lamforgive" is only removed so that it is not counted as a word.
    std::size_t p = find_flag(line, " lamforgive");
    if (p != std::string::npos) blank_flag(line, p, " lamforgive");
    // With neither flag present DERFORGIVE keeps its earlier value. With both present,
    // "derforgive" is handled last and 1 wins.
    p = find_flag(line, " noderforgive");
    if (p != std::string::npos) {
        rm.DERFORGIVE = 0;
        blank_flag(line, p, " noderforgive");
    }
    p = find_flag(line, " derforgive");
    if (p != std::string::npos) {
        rm.DERFORGIVE = 1;
        blank_flag(line, p, " derforgive");
    }
    line_buffer() = line;

    // The flags have been blanked, so the optional sixth word is JACUPDATE. It is stored before
    // its sign is checked, and a seventh word is illegal.
    int words = count_words(line);
    if (words < 6) {
        rm.JACUPDATE = 0;
    } else {
        split_words(st, 6, line);
        int jacupdate = 0;
        if (read_int_word(st, line, 6, jacupdate) != 0) return fail_illegal_entry(st);
        rm.JACUPDATE = jacupdate;
        if (jacupdate < 0) return fail("JACUPDATE must be zero or positive" + at_line(st));
        if (words >= 7) return fail_illegal_entry(st);
    }
    // A positive WIN_MRUN_HOURS forces DERFORGIVE on.
    if (rm.WIN_MRUN_HOURS > 0.0 && rm.DERFORGIVE == 0) rm.DERFORGIVE = 1;
    // Checked only when both were given, e.g. UPTESTLIM 10 with UPTESTMIN 20 fails.
    if (uptestlim != -1 && uptestmin != -1 && uptestmin > uptestlim) {
        return fail("UPTESTMIN must not exceed UPTESTLIM" + at_line(st));
    }
    return 0;
}

// ---- Line 5 ------------------------------------------------------------------

int control_line_5(ReaderState& st) {
    ControlData& cd = control_data();
    if (read_next_data_line_lower(st) != 0) return 1;
    std::string& line = line_buffer();
    // -1.1e35 marks an index as not yet given. The check against -1.0e35 below uses this marker to
    // find an index given twice.
    for (int k = 1; k <= 10; ++k) cd.settings.ABSPARMAX[k] = -1.1e35;

    auto incorrect = [&]() {
        return fail("Incorrect specification of ABSPARMAX data line " + line_text(st) + " of file " +
                    file_text(st) + ".");
    };
    int items = 0;
    // Each item has the form absparmax(I)=V, with blanks allowed around the parentheses and "=".
    // Items may appear anywhere on the line and are cut out one by one until none is left.
    for (std::size_t p; (p = line.find("absparmax")) != std::string::npos;) {
        std::string rest = drop_leading_blanks(line.substr(p + 9));
        if (rest.empty() || rest[0] != '(') return incorrect();
        std::size_t close = rest.find(')');
        // close < 2 rejects "()", which leaves no character for the index. At most 20 characters
        // inside the parentheses are read.
        if (close == std::string::npos || close < 2) return incorrect();
        std::string inside = rest.substr(1, std::min<std::size_t>(close - 1, 20));
        int index = 0;
        if (read_int_from_text(inside, index) != 0) return incorrect();
        if (index < 1 || index > 10) {
            return fail("ABSPARMAX index out of range" + at_line(st));
        }
        if (cd.settings.ABSPARMAX[index] > -1.0e35) {
            return fail("ABSPARMAX index referenced twice" + at_line(st));
        }
        rest = drop_leading_blanks(rest.substr(close + 1));
        if (rest.empty() || rest[0] != '=') return incorrect();
        rest = drop_leading_blanks(rest.substr(1));
        std::size_t end = rest.find(' ');
        if (end == std::string::npos) end = rest.size();
        // The value runs to the next blank, capped at 20 characters, and must be positive.
        std::string number = rest.substr(0, std::min<std::size_t>(end, 20));
        double value = 0.0;
        if (number.empty() || read_double_from_text(number, value) != 0) {
            return fail("Cannot read value of ABSPARMAX variable" + at_line(st));
        }
        if (value <= 0.0) return fail("ABSPARMAX variable negative" + at_line(st));
        cd.settings.ABSPARMAX[index] = value;
        ++items;
        // Keeps everything before the item and after its value, e.g. "0.1 absparmax(2) = 5.0 10.0
        // 0.001" becomes "0.1  10.0 0.001". Because line refers to the shared buffer, the cut is
        // seen by the splitting below.
        line = line.substr(0, p) + rest.substr(end);
    }

    // Three reals must remain. When items were cut out, a shortfall gets a message that names the
    // non-ABSPARMAX entries.
    int words = count_words(line);
    if (words < 3) {
        if (items > 0) {
            return fail("Insufficient non-ABSPARMAX entries on line " + line_text(st) + " of file " +
                        file_text(st) + ".");
        }
        return fail_insufficient_entries(st);
    }
    split_words(st, std::min(words, 5), line);
    double r = 0.0;
    if (read_real_word(st, line, 1, r) != 0) return fail_illegal_entry(st);
    cd.settings.relative_change_limit = r;
    if (read_real_word(st, line, 2, r) != 0) return fail_illegal_entry(st);
    cd.settings.factor_change_limit = r;
    if (read_real_word(st, line, 3, r) != 0) return fail_illegal_entry(st);
    cd.settings.relative_change_floor_factor = r;
    // The optional fourth entry (an int, zero or more) and fifth entry (0 or 1) are checked but
    // not kept.
    if (words >= 4) {
        int v = 0;
        if (read_int_word(st, line, 4, v) != 0 || v < 0) return fail_illegal_entry(st);
        if (words >= 5) {
            if (read_int_word(st, line, 5, v) != 0 || (v != 0 && v != 1)) return fail_illegal_entry(st);
        }
    }
    return 0;
}

// ---- Line 6 ------------------------------------------------------------------

int control_line_6(ReaderState& st) {
    ControlData& cd = control_data();
    if (read_next_data_line_lower(st) != 0) return 1;
    std::string line = line_buffer();

    // " boundscale" is not a substring of " noboundscale", so each flag is found on its own. After
    // one is blanked, any "boundscale" still on the line, such as a repeat or the other flag, is
    // illegal.
    std::size_t p = find_flag(line, " noboundscale");
    if (p != std::string::npos) {
        blank_flag(line, p, " noboundscale");
        if (line.find("boundscale") != std::string::npos) return fail_illegal_entry(st);
    }
    p = find_flag(line, " boundscale");
    if (p != std::string::npos) {
        blank_flag(line, p, " boundscale");
        if (line.find("boundscale") != std::string::npos) return fail_illegal_entry(st);
    }

    std::string unused;
    // Whether each threshold was written is noted before its keyword read.
    bool warn_given = line.find("jcowarnthresh") != std::string::npos;
    double warn = 1.0e30;
    if (read_keyword_value(st, line, "jcowarnthresh", "JCOWARNTHRESH", KEYWORD_NUMBER, warn,
                           unused) != 0)
        return 1;
    if (warn < 0.0) return fail("JCOWARNTHRESH must be zero or greater" + at_line(st));
    bool zero_given = line.find("jcozerothresh") != std::string::npos;
    double zero = 0.0;
    if (read_keyword_value(st, line, "jcozerothresh", "JCOZEROTHRESH", KEYWORD_NUMBER, zero,
                           unused) != 0)
        return 1;
    if (zero < 0.0) return fail("JCOZEROTHRESH must be zero or greater" + at_line(st));
    // When both thresholds are given and positive, JCOZEROTHRESH must exceed JCOWARNTHRESH, e.g.
    // 1e-5 and 1e-3 passes, but 1e-3 and 1e-3 fails.
    if (warn_given && zero_given && warn > 0.0 && zero > 0.0 && warn >= zero) {
        return fail(" If values are supplied for both JCOWARNTHRESH and JCOZEROTHRESH, then the "
                    "value supplied for the latter must exceed that supplied for the former.");
    }

    p = line.find("zerosenval");
    if (p != std::string::npos) {
        auto error = [&]() {
            return fail("Error reading value for ZEROSENVAL variable from line " + line_text(st) +
                        " of file " + file_text(st) + ".");
        };
        // The keyword is 10 characters long, so the "=" is searched from offset 10 of a copy
        // padded to 50. The value runs to the next blank or TAB and is checked but not kept.
        std::string field = pad_to(line.substr(p), 50);
        std::size_t q = field.find_first_not_of(' ', 10);
        if (q == std::string::npos || field[q] != '=') return error();
        std::size_t v0 = field.find_first_not_of(' ', q + 1);
        if (v0 == std::string::npos) return error();
        std::size_t v1 = field.find_first_of(" \t", v0);
        if (v1 == std::string::npos) v1 = field.size();
        double value = 0.0;
        if (read_double_from_text(field.substr(v0, v1 - v0), value) != 0) return error();
        if (std::abs(value) >= 1.0e30) {
            return fail("ZEROSENVAL must have an absolute value of less than 1.0E30" + at_line(st));
        }
        // v1 counts from p, so this erases the keyword, "=" and value. For "zerosenval = 0.5
        // 0.01", v1 is 16 and those 16 characters go.
        line.erase(p, v1);
        if (cd.dims.NUMCOM == 1 && cd.run_management.OBSREREF == 0) {
            return fail("ORVA_KV cannot be provided with a value for ZEROSENVAL unless it uses "
                        "multiple model commands for derivatives calculation or employs "
                        "observation re-referencing.");
        }
    }
    line_buffer() = line;

    int words = count_words(line);
    if (words < 1) return fail_insufficient_entries(st);
    split_words(st, std::min(words, 4), line);
    double r = 0.0;
    if (read_real_word(st, line, 1, r) != 0) return fail_illegal_entry(st);
    // If words 2 and 3 read as an int and a real, word 3 is blanked using word_first and
    // word_last, which are 1-based and inclusive. The words are then recounted, so the option
    // words move down one place.
    if (words >= 3) {
        int i2 = 0;
        double r3 = 0.0;
        if (read_int_word(st, line, 2, i2) == 0 && read_real_word(st, line, 3, r3) == 0) {
            blank_range(line, st.word_first[3] - 1, st.word_last[3]);
            words = count_words(line);
        }
    }

    cd.settings.sensitivity_reuse = "nosenreuse";
    if (words >= 2) {
        split_words(st, std::min(words, 4), line);
        int i2 = 0;
        // Option words start after the int, if word 2 is one, and at most two are checked. For
        // "0.1 3 0.01 noaui senreuse", word 3 is blanked, the options start at word 3, and
        // sensitivity_reuse becomes "senreuse".
        int first = (read_int_word(st, line, 2, i2) == 0) ? 3 : 2;
        std::string first_word;
        for (int k = first; k <= first + 1 && k <= words; ++k) {
            std::string w = fixed_word(word_text(st, line, k), 10);
            bool second = (k == first + 1);
            // "aui" and "auid" are always rejected. Two words of the same kind, "noaui" twice or
            // two reuse words, are illegal.
            if (w == "noaui") {
                if (second && first_word == "noaui") return fail_illegal_entry(st);
            } else if (w == "aui" || w == "auid") {
                if (second && first_word == "noaui") return fail_illegal_entry(st);
                return fail("ORVA_KV requires that DOAUI, if present, be set to \"noaui\".");
            } else if (w == "senreuse" || w == "nosenreuse") {
                if (second && (first_word == "senreuse" || first_word == "nosenreuse"))
                    return fail_illegal_entry(st);
                cd.settings.sensitivity_reuse = w;
            } else {
                return fail_illegal_entry(st);
            }
            if (!second) first_word = w;
        }
    }
    return 0;
}

// ---- Line 7 ------------------------------------------------------------------

int read_phiabandon_file(const std::string& name) {
    ControlData& cd = control_data();
    // A folder opens as a stream on this platform but cannot be read.
    std::error_code ec;
    // is_directory is asked first because a folder opens as a stream but cannot be read.
    std::FILE* f = std::filesystem::is_directory(name, ec) ? nullptr : std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
        return fail("Cannot open file " + name + " cited at line 9 of ORVA control file.");
    }
    // At most NOPTMAX+1 values are read. It is computed in long long so that it cannot overflow.
    // Fewer values are accepted as long as there is at least one, e.g. NOPTMAX 30 with a
    // five-value file gives found 5 and passes. The values are only counted, not kept.
    long long wanted = static_cast<long long>(cd.settings.NOPTMAX) + 1;
    long long found = 0;
    // Each value is its own free-format read, so only the first value of a
    // line counts and blank lines are passed over.
    const FreeFormatSource source = file_line_source(f);
    while (found < wanted) {
        double value = 0.0;
        int rc = free_format_reals(source, 1, &value);
        if (rc < 0) break;
        if (rc > 0) {
            std::fclose(f);
            return fail("Error reading PHIABANDON values from file " + name + ".");
        }
        ++found;
    }
    std::fclose(f);
    if (found == 0) return fail("No PHIABANDON values found in file " + name + ".");
    return 0;
}

int control_line_7(ReaderState& st) {
    ControlData& cd = control_data();
    ControlSettings& s = cd.settings;
    if (read_next_data_line(st) != 0) return 1;
    std::string& line = line_buffer();

    // -1.1e100 marks "not given", and only positive values count. stop_hours_kind is 1 for
    // HARDSTOPHOURS and 0 for SOFTSTOPHOURS.
    s.stop_hours = -1.1e100;
    s.stop_hours_kind = -1;
    double hard = -1.1e100;
    double soft = -1.1e100;
    if (read_stophours_value(st, line, 1, hard) != 0) return 1;
    if (read_stophours_value(st, line, 0, soft) != 0) return 1;
    if (hard > 0.0 && soft > 0.0) {
        return fail("Either \"HARDSTOPHOURS\" or \"SOFTSTOPHOURS\" can appear on line " +
                    line_text(st) + " of file " + file_text(st) + ", but not both.");
    }
    if (hard > 0.0) {
        s.stop_hours = hard;
        s.stop_hours_kind = 1;
    } else if (soft > 0.0) {
        s.stop_hours = soft;
        s.stop_hours_kind = 0;
    }

    int words = count_words(line);
    if (words < 6) return fail_insufficient_entries(st);
    split_words(st, std::min(words, 9), line);
    int iv = 0;
    double rv = 0.0;
    if (read_int_word(st, line, 1, iv) != 0) return fail_illegal_entry(st);
    // A zero NOPTMAX is stored as -1 and recorded in noptmax_was_zero. The other required entries
    // are read only to check their type.
    if (iv == 0) {
        s.NOPTMAX = -1;
        s.noptmax_was_zero = 1;
    } else {
        s.NOPTMAX = iv;
    }
    if (read_real_word(st, line, 2, rv) != 0) return fail_illegal_entry(st);
    if (read_int_word(st, line, 3, iv) != 0) return fail_illegal_entry(st);
    if (read_int_word(st, line, 4, iv) != 0) return fail_illegal_entry(st);
    if (read_real_word(st, line, 5, rv) != 0) return fail_illegal_entry(st);
    if (read_int_word(st, line, 6, iv) != 0) return fail_illegal_entry(st);
    if (words >= 7) {
        if (read_real_word(st, line, 7, rv) != 0) return fail_illegal_entry(st);
        // In Pareto mode PHISTOPTHRESH must not be positive.
        if (s.ORVAMODE == 4 && rv > 0.0) {
            return fail("Objective function termination limit PHISTOPTHRESH must not be set to a "
                        "positive value if ORVA is run in PARETO mode.");
        }
    }
    if (words >= 8) {
        if (read_int_word(st, line, 8, iv) != 0) return fail_illegal_entry(st);
        // LASTRUN must be 0. Blanks inside quotes are then hidden and the words re-split, so a
        // quoted ninth entry that holds blanks stays one word.
        if (iv == 1) {
            return fail("When ORVA is run as ORVA_KV, the LASTRUN variable must not be set to 1 on "
                        "line 9 of ORVA control file.");
        }
        if (iv != 0) {
            return fail("LASTRUN control variable must be set to either 1 or 0 on line 9 of ORVA "
                        "control file.");
        }
        hide_quoted_blanks(line);
        words = count_words(line);
        split_words(st, std::min(words, 9), line);
    }
    if (words >= 9) {
        // A ninth word that reads as a number is a PHIABANDON value. Otherwise it names a schedule
        // file, which is read only when NOPTMAX is at least 1, so a zero or negative NOPTMAX
        // leaves the name unread.
        if (read_real_word(st, line, 9, rv) == 0) {
            if (s.ORVAMODE == 4 && rv > 0.0) {
                return fail("Objective function abandonment limit PHIABANDON must not be set to a "
                            "positive value if ORVA is run in PARETO mode.");
            }
        } else if (s.NOPTMAX >= 1) {
            if (s.ORVAMODE == 4) {
                return fail("Abandonment schedule file must not be supplied if ORVA is run in "
                            "Pareto mode.");
            }
            std::string name = word_text(st, line, 9);
            // The name is cut to FILE_NAME_LENGTH, its hidden blanks are turned back into blanks
            // and trailing blanks are dropped before it is opened.
            if (name.size() > static_cast<std::size_t>(FILE_NAME_LENGTH)) name.resize(FILE_NAME_LENGTH);
            replace_char_by_blank(name, HIDDEN_BLANK);
            name = trim_right(name);
            if (read_phiabandon_file(name) != 0) return 1;
        }
    }
    return 0;
}

// ---- Line 8 ------------------------------------------------------------------

int control_line_8(ReaderState& st) {
    ControlData& cd = control_data();
    if (read_next_data_line_lower(st) != 0) return 1;
    std::string& line = line_buffer();

    struct Pair {
        const char* flag;
        const char* no_flag;
        bool flag_wins;
        int* store;
    };
    // Each flag carries a blank on both sides, so " jcosave " does not match inside " jcosaveitn
    // ". For flag_wins pairs, the flag is taken without checking for its negation. For the others,
    // both together are contradictory. Only PARSAVERUN and rrfsave are stored.
    const Pair pairs[] = {
        {" jcosaveitn ", " nojcosaveitn ", true, nullptr},
        {" reisaveitn ", " noreisaveitn ", true, nullptr},
        {" jcosave ", " nojcosave ", false, nullptr},
        {" verboserec ", " noverboserec ", false, nullptr},
        {" parsaveitn ", " noparsaveitn ", false, nullptr},
        {" parsaverun ", " noparsaverun ", false, &cd.run_management.PARSAVERUN},
        {" rrfsave ", " norrfsave ", false, &cd.settings.rrfsave},
    };
    for (const Pair& pair : pairs) {
        std::size_t p = find_flag(line, pair.flag);
        if (p != std::string::npos) {
            if (!pair.flag_wins && find_flag(line, pair.no_flag) != std::string::npos) {
                return fail_contradictory_entries(st);
            }
            blank_flag(line, p, pair.flag);
            if (pair.store != nullptr) *pair.store = 1;
            continue;
        }
        p = find_flag(line, pair.no_flag);
        if (p != std::string::npos) {
            blank_flag(line, p, pair.no_flag);
            if (pair.store != nullptr) *pair.store = 0;
        }
    }

    // At least three ints must remain after the flags are blanked. Up to four are read and none is
    // kept.
    int words = count_words(line);
    if (words < 3) return fail_insufficient_entries(st);
    split_words(st, std::min(words, 4), line);
    for (int k = 1; k <= std::min(words, 4); ++k) {
        int v = 0;
        if (read_int_word(st, line, k, v) != 0) return fail_illegal_entry(st);
    }
    if (st.iforward != 0) cd.settings.NOPTMAX = -3;
    // Reads one data line past the section and returns the status of that read.
    return read_next_data_line_lower(st);
}

}  // namespace

int read_control_data_section(ReaderState& st) {
    if (control_line_1(st) != 0) return 1;
    if (control_line_2(st) != 0) return 1;
    if (control_line_3(st) != 0) return 1;
    if (control_line_4(st) != 0) return 1;
    if (control_line_5(st) != 0) return 1;
    if (control_line_6(st) != 0) return 1;
    if (control_line_7(st) != 0) return 1;
    if (control_line_8(st) != 0) return 1;
    return 0;
}

}  // namespace enk
