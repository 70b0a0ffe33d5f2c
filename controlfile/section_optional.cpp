// The optional sections between "* control data" and the parameter groups:
// randomized Jacobian, singular value decomposition, LSQR, sensitivity
// reuse, simultaneous increments and "* enk" (section_enk.cpp), in any
// order; the automatic user intervention section is refused. Also the
// checks on their settings made after the parameter data.
#include <filesystem>

#include "controlfile/reader_internal.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

std::string at_line(const ReaderState& st) {
    return " at line " + line_text(st) + " of file " + file_text(st) + ".";
}

// An empty name, a directory, or a failure to query the file all give false. The error_code
// overloads report failure rather than throwing.
bool file_exists(const std::string& name) {
    std::error_code ec;
    return !name.empty() && std::filesystem::exists(name, ec) &&
           !std::filesystem::is_directory(name, ec);
}

// Reads the next data line (case kept) and asks for n words; fewer give
// the insufficient-entries exit.
int next_line_words(ReaderState& st, int n) {
    if (read_next_data_line(st) != 0) return 1;
    if (split_words(st, n, line_buffer()) != 0) return fail_insufficient_entries(st);
    return 0;
}

// The same for a line whose file names may be quoted: hidden blanks first.
int next_quoted_line_words(ReaderState& st, int n, int& words) {
    // words receives the full word count even beyond ten, while at most ten words are split.
    // Callers use it to decide which optional entries exist.
    if (read_next_data_line(st) != 0) return 1;
    std::string& line = line_buffer();
    hide_quoted_blanks(line);
    words = count_words(line);
    if (words < n) return fail_insufficient_entries(st);
    split_words(st, std::min(words, 10), line);
    return 0;
}

// Word k as a file name: hidden blanks back to blanks, left-adjusted,
// trimmed.
std::string name_word(const ReaderState& st, int k, std::size_t width) {
    // Quote characters are also turned into blanks, so the quotes around a file name do not remain
    // in it.
    std::string name = word_text(st, line_buffer(), k);
    if (name.size() > width) name.resize(width);
    replace_char_by_blank(name, HIDDEN_BLANK);
    replace_char_by_blank(name, '"');
    replace_char_by_blank(name, '\'');
    shift_left(name);
    return trim_right(name);
}

// True when the trimmed name ends in the extension (exact case), compared
// from its fourth-last character on.
bool ends_with_extension(const std::string& name, const std::string& ext) {
    int n = trimmed_length(name);
    int from = std::max(1, n - 3);
    return substr_pos(name, from, n) == ext;
}

// Integer / real word k with the given illegal-entry form on failure.
struct Words {
    ReaderState& st;
    bool long_form;
    int fail_entry() const { return long_form ? fail_illegal_entry(st) : fail_illegal_entry_short(st); }
    int get_int(int k, int& v) const {
        return read_int_word(st, line_buffer(), k, v) != 0 ? fail_entry() : 0;
    }
    int get_real(int k, double& v) const {
        return read_real_word(st, line_buffer(), k, v) != 0 ? fail_entry() : 0;
    }
};

// ---- Randomized Jacobian -----------------------------------------------------

int randomized_jacobian_section(ReaderState& st) {
    ControlSettings& s = control_data().settings;
    Words w{st, false};

    // Line 1.
    if (next_line_words(st, 2) != 0) return 1;
    int v = 0;
    if (w.get_int(1, v) != 0) return 1;
    s.RANDOMJAC = v;
    if (v != 0 && v != 1) return fail("RANDOMJAC must be 0 or 1" + at_line(st));
    if (w.get_int(2, v) != 0) return 1;
    s.RANDOMSEED = v;

    // Line 2.
    if (next_line_words(st, 5) != 0) return 1;
    if (w.get_int(1, s.NRANDSETSTART) != 0 || w.get_int(2, s.NRANDSETINC) != 0 ||
        w.get_int(3, s.NRANDSETFIN) != 0 || w.get_real(4, s.PHIREDRANDINC) != 0 ||
        w.get_real(5, s.RANDINCFAC) != 0)
        return 1;
    // NRANDSETSTART must be above zero and no greater than NRANDSETFIN; NRANDSETINC may be zero.
    // PHIREDRANDINC lies in 0..0.2, both ends included.
    if (s.NRANDSETSTART <= 0) return fail("NRANDSETSTART must be greater than zero" + at_line(st));
    if (s.NRANDSETINC < 0) return fail("NRANDSETINC must be zero or greater" + at_line(st));
    if (s.NRANDSETSTART > s.NRANDSETFIN)
        return fail("NRANDSETFIN must not be less than NRANDSETSTART" + at_line(st));
    if (s.PHIREDRANDINC < 0.0 || s.PHIREDRANDINC > 0.2)
        return fail("PHIREDRANDINC must not be less than zero nor greater than 0.2" + at_line(st));
    if (s.RANDINCFAC <= 0.0) {
        return fail("RANDINCFAC must be greater than zero on line " + line_text(st) + " of file " +
                    file_text(st) + ".");
    }

    // Line 3.
    s.AUTOLOC = 0;
    s.AUTOTHRESH = 0.0;
    s.randjac_line3_integer = 9999;
    s.LOCJCOFILE.clear();
    int words = 0;
    if (next_quoted_line_words(st, 1, words) != 0) return 1;
    if (w.get_real(1, s.RANDJACRETAIN) != 0) return 1;
    if (s.RANDJACRETAIN < 0.0) return fail("RANDJACRETAIN must be zero or greater" + at_line(st));
    if (words >= 2) {
        if (w.get_int(2, s.AUTOLOC) != 0) return 1;
        if (s.AUTOLOC < 0 || s.AUTOLOC > 2) return fail("AUTOLOC must be 0, 1 or 2" + at_line(st));
        // Two or three entries are accepted only when AUTOLOC is 0. AUTOTHRESH may then be
        // missing, and it may be zero or negative when AUTOLOC is 0.
        if (words < 4) {
            if (s.AUTOLOC != 0) {
                return fail("If AUTOLOC is nonzero, then line " + line_text(st) + " of file " +
                            file_text(st) + " must contain a minimum of 4 entries.");
            }
        } else {
            if (w.get_real(3, s.AUTOTHRESH) != 0) return 1;
            if (s.AUTOTHRESH <= 0.0 && s.AUTOLOC != 0)
                return fail("AUTOTHRESH must be greater than zero" + at_line(st));
            if (w.get_int(4, v) != 0) return 1;
            // A negative fourth entry is stored as 0.
            s.randjac_line3_integer = v < 0 ? 0 : v;
            if (words >= 5) {
                s.LOCJCOFILE = name_word(st, 5, ENSEMBLE_FILE_NAME_LENGTH);
                // A blank fifth entry is allowed. A non-blank one must end in ".jco" and name an
                // existing file.
                if (!s.LOCJCOFILE.empty()) {
                    if (!ends_with_extension(s.LOCJCOFILE, ".jco"))
                        return fail("LOCJCOFILE must have an extension of \".jco\"" + at_line(st));
                    if (!file_exists(s.LOCJCOFILE)) {
                        return fail("File " + s.LOCJCOFILE + " cited at line " + line_text(st) +
                                    " of file " + file_text(st) + " does not exist.");
                    }
                }
            }
        }
    }

    // Line 4.
    if (next_line_words(st, 3) != 0) return 1;
    if (w.get_int(1, s.NUMINCSCHED) != 0) return 1;
    if (s.NUMINCSCHED < 0) return fail("NUMINCSCHED must not be negative" + at_line(st));
    if (s.NUMINCSCHED > 10) return fail("NUMINCSCHED cannot be greater than 10" + at_line(st));
    // With no schedules, both iteration limits are 0 and no schedule lines are read.
    if (s.NUMINCSCHED == 0) {
        s.RANDSCHEDITN1 = 0;
        s.RANDSCHEDITN2 = 0;
        return 0;
    }
    if (w.get_int(2, s.RANDSCHEDITN1) != 0) return 1;
    if (s.RANDSCHEDITN1 < 0) return fail("RANDSCHEDITN1 must not be negative" + at_line(st));
    if (w.get_int(3, s.RANDSCHEDITN2) != 0) return 1;
    if (s.RANDSCHEDITN2 < 0) return fail("RANDSCHEDITN2 must not be negative" + at_line(st));
    // The two limits are either both zero or both nonzero. When nonzero, the second must exceed
    // the first and at least two schedules are required.
    if ((s.RANDSCHEDITN1 == 0) != (s.RANDSCHEDITN2 == 0)) {
        return fail("If one of RANDSCHEDITN1 or RANDSCHEDITN2 is zero, then the other must be zero" +
                    at_line(st));
    }
    if (s.RANDSCHEDITN1 != 0 && s.RANDSCHEDITN2 != 0) {
        if (s.RANDSCHEDITN2 <= s.RANDSCHEDITN1)
            return fail("RANDSCHEDITN2 must be greater than RANDSCHEDITN1" + at_line(st));
        if (s.NUMINCSCHED == 1) {
            return fail("If RANDSCHEDITN1 is greater than zero, then NUMINCSCHED must be greater "
                        "than one" + at_line(st));
        }
    }

    // Schedule lines.
    for (int i = 1; i <= s.NUMINCSCHED; ++i) {
        if (next_quoted_line_words(st, 5, words) != 0) return 1;
        if (w.get_int(1, s.NUMITN[i]) != 0) return 1;
        if (s.NUMITN[i] <= 0) return fail("NUMITN must be greater than zero" + at_line(st));
        if (w.get_real(2, s.FRACORIGPHI[i]) != 0) return 1;
        if (s.FRACORIGPHI[i] <= 0.0 || s.FRACORIGPHI[i] >= 1.0)
            return fail("FRACORIGPHI must be greater than 0.0 and less than 1.0" + at_line(st));
        // FRACORIGPHI must strictly decrease from one schedule line to the next, each value lying
        // strictly between 0 and 1.
        if (i > 1 && s.FRACORIGPHI[i] >= s.FRACORIGPHI[i - 1]) {
            return fail("Values for FRACORIGPHI are not provided in order of decreasing magnitude" +
                        at_line(st));
        }
        std::string name = name_word(st, 3, ENSEMBLE_FILE_NAME_LENGTH);
        std::string folded = fixed_word(name, 20);
        lower_case(folded);
        // "fdinc" in any case is stored as an empty name. Any other name must end in ".jcb" and is
        // stored even when the check fails.
        if (folded == "fdinc") {
            name.clear();
        } else if (!ends_with_extension(name, ".jcb")) {
            s.INCJCBFILE[i] = name;
            return fail("INCJCBFILE must have an extension of \".jcb\"" + at_line(st));
        }
        s.INCJCBFILE[i] = name;
        if (w.get_real(4, s.sched_RANDINCFAC[i]) != 0) return 1;
        if (s.sched_RANDINCFAC[i] <= 0.0) return fail("RANDINCFAC must be greater than zero" + at_line(st));
        if (w.get_real(5, s.sched_RANDJACRETAIN[i]) != 0) return 1;
        if (s.sched_RANDJACRETAIN[i] < 0.0 || s.sched_RANDJACRETAIN[i] > 1.0)
            return fail("RANDJACRETAIN must not be negative or greater than one" + at_line(st));
    }
    // When the schedules' iteration counts add up to less than NOPTMAX, the last schedule takes
    // the shortfall. For example, counts 3 and 4 with NOPTMAX 10 make the last count 7.
    long long total = 0;
    for (int i = 1; i <= s.NUMINCSCHED; ++i) total += s.NUMITN[i];
    if (total < s.NOPTMAX) {
        s.NUMITN[s.NUMINCSCHED] =
            static_cast<int>(s.NUMITN[s.NUMINCSCHED] + (static_cast<long long>(s.NOPTMAX) - total));
    }
    return 0;
}

// ---- Singular value decomposition --------------------------------------------

int svd_section(ReaderState& st) {
    ControlSettings& s = control_data().settings;
    if (next_line_words(st, 1) != 0) return 1;
    Words shortw{st, false};
    Words longw{st, true};
    if (shortw.get_int(1, s.SVDMODE) != 0) return 1;
    // Both this section and the LSQR section check the conflict, so it is caught whichever of the
    // two is read second.
    if (s.SVDMODE == 1 || s.SVDMODE == 2) {
        if (s.LSQRMODE == 1)
            return fail("LSQR must not be activated if singular value decomposition is also activated.");
    } else if (s.SVDMODE != 0) {
        return fail("SVDMODE must be \"0\", \"1\" or \"2\"" + at_line(st));
    }

    if (next_line_words(st, 2) != 0) return 1;
    if (longw.get_int(1, s.svd_line2_integer) != 0) return 1;
    if (longw.get_real(2, s.EIGTHRESH) != 0) return 1;
    if (s.svd_line2_integer <= 0) return fail_illegal_entry(st);
    // A threshold of zero or less would discard every upgrade direction.
    if (s.EIGTHRESH > 1.0 || s.EIGTHRESH <= 0.0)
        return fail("EIGTHRESH must be (significantly) less than 1" + at_line(st));

    if (next_line_words(st, 1) != 0) return 1;
    int v = 0;
    if (longw.get_int(1, v) != 0) return 1;
    // Any positive value becomes 1; zero and negative values become 0.
    s.svd_line3_switch = v > 0 ? 1 : 0;
    return 0;
}

// ---- LSQR ----------------------------------------------------------------------

int lsqr_section(ReaderState& st) {
    ControlSettings& s = control_data().settings;
    Words w{st, true};
    if (next_line_words(st, 1) != 0) return 1;
    if (w.get_int(1, s.LSQRMODE) != 0) return 1;
    if (s.LSQRMODE == 1) {
        if (s.SVDMODE != 0)
            return fail("LSQR must not be activated if singular value decomposition is also activated.");
    } else if (s.LSQRMODE != 0) {
        return fail("LSQRMODE must be \"0\" or \"1\"" + at_line(st));
    }

    if (read_next_data_line(st) != 0) return 1;
    const std::string& line = line_buffer();
    int words = count_words(line);
    if (words < 4) return fail_insufficient_entries(st);
    split_words(st, std::min(words, 10), line);
    // The three reals are read in order, and a negative value is stored as 0.
    double* reals[3] = {&s.lsqr_real1, &s.lsqr_real2, &s.lsqr_real3};
    for (int k = 0; k < 3; ++k) {
        if (w.get_real(k + 1, *reals[k]) != 0) return 1;
        if (*reals[k] < 0.0) *reals[k] = 0.0;
    }
    if (w.get_int(4, s.LSQR_ITNLIM) != 0) return 1;
    if (s.LSQR_ITNLIM <= 0) return fail("LSQR_ITNLIM must be positive" + at_line(st));
    // -999 remains when there is no "alt_regwt" part.
    s.alt_LSQR_ITNLIM = -999;
    // A fifth word must be "alt_regwt", in any case, and words 6 to 10 must then all be present.
    // Since at most ten words were split, anything past the tenth is ignored.
    if (words >= 5) {
        std::string fifth = fixed_word(word_text(st, line, 5));
        lower_case(fifth);
        if (fifth != "alt_regwt") {
            return fail("The fifth entry on line " + line_text(st) + " of file " + file_text(st) +
                        " must be \"alt_regwt\" or nothing.");
        }
        auto alt_error = [&]() {
            return fail("Error reading alternative LSQR settings following \"alt_regwt\" keyword on "
                        "line " + line_text(st) + " of file " + file_text(st) + ".");
        };
        if (words < 10) return alt_error();
        double* alts[3] = {&s.lsqr_alt_real1, &s.lsqr_alt_real2, &s.lsqr_alt_real3};
        for (int k = 0; k < 3; ++k) {
            if (read_real_word(st, line, k + 6, *alts[k]) != 0) return alt_error();
            if (*alts[k] < 0.0) *alts[k] = 0.0;
        }
        if (read_int_word(st, line, 9, s.alt_LSQR_ITNLIM) != 0) return alt_error();
        if (read_int_word(st, line, 10, s.lsqr_alt_integer) != 0) return alt_error();
        if (s.alt_LSQR_ITNLIM <= 0) return fail("Alternative LSQR_ITNLIM must be positive" + at_line(st));
    }

    if (next_line_words(st, 1) != 0) return 1;
    int v = 0;
    if (w.get_int(1, v) != 0) return 1;
    s.lsqr_line3_switch = v > 0 ? 1 : 0;
    return 0;
}

// ---- Sensitivity reuse ---------------------------------------------------------

int sensitivity_reuse_section(ReaderState& st) {
    ControlSettings& s = control_data().settings;
    Words w{st, true};
    if (next_line_words(st, 2) != 0) return 1;
    if (w.get_real(1, s.sens_line1_real) != 0) return 1;
    // The real must not be negative, and the integer must not be zero, though it may be negative.
    if (s.sens_line1_real < 0.0) return fail_illegal_entry(st);
    if (w.get_int(2, s.sens_line1_integer) != 0) return 1;
    if (s.sens_line1_integer == 0) return fail_illegal_entry(st);

    if (next_line_words(st, 3) != 0) return 1;
    if (w.get_int(1, s.sens_line2_integer) != 0) return 1;
    if (s.sens_line2_integer <= 1) return fail_illegal_entry(st);
    if (w.get_real(2, s.sens_line2_real) != 0) return 1;
    std::string word = fixed_word(word_text(st, line_buffer(), 3));
    lower_case(word);
    // Any word beginning with "yes" is stored as "yes". Only the exact word "no" gives "no".
    if (word.compare(0, 3, "yes") == 0 && word.size() >= 3) {
        s.sens_line2_word = "yes";
    } else if (word == "no") {
        s.sens_line2_word = "no";
    } else {
        return fail_illegal_entry(st);
    }
    return 0;
}

// ---- Simultaneous increments -------------------------------------------------

// A line "key = name": the name (blank when nothing follows the sign).
int keyword_line(ReaderState& st, const std::string& key, std::string& name) {
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();
    shift_left(line);
    std::size_t eq = line.find('=');
    // A line with no '=', or one that starts with '=', has no key.
    if (eq == std::string::npos || eq == 0) return fail_illegal_entry_short(st);
    std::string before = line.substr(0, eq);
    shift_left(before);
    before = fixed_word(before, 25);
    lower_case(before);
    if (before != key) return fail_illegal_entry_short(st);
    std::string after = line.substr(eq + 1);
    shift_left(after);
    name.clear();
    if (trimmed_length(after) == 0) return 0;
    hide_quoted_blanks(after);
    std::vector<int> first, last;
    // If the split fails, the name stays empty and the function still succeeds.
    if (split_line(1, first, last, after) != 0) return 0;
    name = substr_pos(after, first[1], last[1]);
    replace_char_by_blank(name, HIDDEN_BLANK);
    replace_char_by_blank(name, '"');
    replace_char_by_blank(name, '\'');
    shift_left(name);
    name = trim_right(name);
    if (name.size() > static_cast<std::size_t>(FILE_NAME_LENGTH)) name.resize(FILE_NAME_LENGTH);
    return 0;
}

int simultaneous_increments_section(ReaderState& st) {
    ControlSettings& s = control_data().settings;
    const std::string& control_name = ctx().control_file_name;
    Words w{st, false};

    if (next_line_words(st, 2) != 0) return 1;
    if (w.get_int(1, s.BLANKJCO) != 0) return 1;
    if (s.BLANKJCO < -1 || s.BLANKJCO > 1) return fail("BLANKJCO must be -1,1 or 0" + at_line(st));
    if (w.get_int(2, s.SIMINC) != 0) return 1;
    if (s.SIMINC == 1 && s.BLANKJCO != 1)
        return fail("If SIMINC is set to 1 then BLANKJCO must also be set to 1" + at_line(st));
    if (s.SIMINC != 0 && s.SIMINC != 1) return fail("SIMINC must be 0 or 1" + at_line(st));

    if (keyword_line(st, "blanking_file", s.blanking_file) != 0) return 1;
    if (s.BLANKJCO == 1) {
        if (s.blanking_file.empty()) {
            return fail("If BLANKJCO is one, then a name must be supplied for the blanking file" +
                        at_line(st));
        }
        if (!ends_with_extension(s.blanking_file, ".jcz"))
            return fail("The JCO blanking file must have an extension of \".jcz\"" + at_line(st));
        // k is the length of the name without its last three characters. For example, with
        // "case.jcz" and a control file named "case.ctl", k is 5 and both give "case.", so the
        // name is refused.
        int k = std::max(1, trimmed_length(s.blanking_file) - 3);
        if (pad_to(s.blanking_file, k) == pad_to(control_name, k)) {
            return fail("Filename base supplied of JCO blanking file must not be the same as that of "
                        "ORVA control file" + at_line(st));
        }
    }

    if (keyword_line(st, "si_file", s.si_file) != 0) return 1;
    if (s.SIMINC != 0) {
        if (s.si_file.empty()) {
            return fail("If SIMINC is nonzero, then a name must be supplied for the simultaneous "
                        "increment file" + at_line(st));
        }
        // The reserved name is the control file name with its last three characters replaced by
        // "sif". For example, "case.ctl" gives "case.sif".
        int k = std::max(1, trimmed_length(control_name) - 3);
        std::string reserved = pad_to(control_name, k) + "sif";
        if (s.si_file == reserved)
            return fail("Simultaneous increment file uses a reserved name" + at_line(st));
    }

    if (next_line_words(st, 1) != 0) return 1;
    if (w.get_int(1, s.SIMINCCALC) != 0) return 1;
    // SIMINCCALC 1 is refused when BLANKJCO is -1. Values other than 0 and 1 are refused.
    if (s.SIMINCCALC == 1) {
        if (s.BLANKJCO == -1) return fail("If JCOBLANK is -1, then SIMINCCALC must be 0.");
    } else if (s.SIMINCCALC != 0) {
        return fail("SIMINCCALC must be set to 0 or 1" + at_line(st));
    }

    if (next_line_words(st, 6) != 0) return 1;
    if (w.get_real(1, s.FRACOBS) != 0 || w.get_real(2, s.FRACPAR) != 0) return 1;
    if (s.FRACOBS < 0.0 || s.FRACOBS > 1.0)
        return fail("FRACOBS must be between zero and one (inclusive)" + at_line(st));
    if (s.FRACPAR < 0.0 || s.FRACPAR > 1.0)
        return fail("FRACPAR must be between zero and one (inclusive)" + at_line(st));
    if (w.get_int(3, s.FULLJCOITN) != 0) return 1;
    if (s.FULLJCOITN < 2) return fail("FULLJCOITN must be greater than one" + at_line(st));
    if (w.get_int(4, s.SIMINCACCEL) != 0) return 1;
    // The SIMINCACCEL check uses the raw value before its own range check. The FULLJCOITN minimum
    // of 3 applies only when SIMINCCALC is nonzero.
    if (s.SIMINCACCEL == 1 && s.SIMINCCALC != 0 && s.FULLJCOITN < 3)
        return fail("FULLJCOITN must be greater than 2 if SIMINCACCEL is set to 1" + at_line(st));
    if (s.SIMINCACCEL != 0 && s.SIMINCACCEL != 1)
        return fail("SIMINCACCEL must be 0 or 1" + at_line(st));
    int v = 0;
    if (w.get_int(5, v) != 0) return 1;
    // A negative fifth entry is stored as 0. MATCHAGENTS 1 then raises a 0 to 1.
    s.simult_line5_integer = v < 0 ? 0 : v;
    if (w.get_int(6, s.MATCHAGENTS) != 0) return 1;
    if (s.MATCHAGENTS == 1 && s.simult_line5_integer == 0) s.simult_line5_integer = 1;
    if (s.MATCHAGENTS != 0 && s.MATCHAGENTS != 1)
        return fail("MATCHAGENTS must be 0 or 1" + at_line(st));
    // With BLANKJCO -1 or SIMINCCALC 1, at least one of FRACOBS and FRACPAR must be above zero.
    if (!(s.FRACOBS > 0.0) && !(s.FRACPAR > 0.0) && (s.BLANKJCO == -1 || s.SIMINCCALC == 1)) {
        return fail("If BLANKJCO is -1 or if SIMINCCALC is 1 then FRACOBS and/or FRACPAR must be "
                    "greater than zero.");
    }
    return 0;
}

// The line is padded or cut to seven characters, so "* enk" followed only by blanks matches and "*
// enkx" does not.
bool is_enk_header(const std::string& line) { return pad_to(line, 7) == "* enk  "; }

}  // namespace

// Dispatches on the line already in the buffer. After each section, the next line is read in lower
// case and the loop repeats. The first line that no branch recognises is left in the buffer for
// the caller, and 0 is returned. No record is kept of sections already read.
int read_optional_sections(ReaderState& st) {
    for (;;) {
        const std::string line = line_buffer();
        int rc = 0;
        if (line_starts_with(line, "* randomi")) {
            rc = randomized_jacobian_section(st);
        } else if (line_starts_with(line, "* aut")) {
            return fail("ORVA_KV does not allow an \"automatic user intervention\" section in the ORVA "
                        "control file.");
        } else if (line_starts_with(line, "* singular")) {
            rc = svd_section(st);
        } else if (line_starts_with(line, "* lsqr")) {
            rc = lsqr_section(st);
        } else if (line_starts_with(line, "* sens")) {
            rc = sensitivity_reuse_section(st);
        } else if (line_starts_with(line, "* simult")) {
            rc = simultaneous_increments_section(st);
        } else if (is_enk_header(line)) {
            rc = read_enk_section(st);
        } else {
            return 0;
        }
        if (rc != 0) return 1;
        if (read_next_data_line_lower(st) != 0) return 1;
    }
}

// These are the checks that can be made only once every optional section has been read. The
// blanking and simultaneous-increment files are checked for existence here rather than when their
// names are read.
int optional_sections_later_checks(ReaderState&) {
    const ControlSettings& s = control_data().settings;
    if (s.RANDOMJAC != 0 && (s.SIMINC != 0 || s.SIMINCCALC != 0)) {
        return fail("If a randomized Jacobian is calculated then simultaneous increments cannot be "
                    "employed. However a blanking file can optionally be read.");
    }
    if (s.BLANKJCO == 1 && !file_exists(s.blanking_file))
        return fail("Cannot find blanking file " + quote_if_blank(s.blanking_file) + ".");
    if (s.SIMINC != 0 && !file_exists(s.si_file))
        return fail("Cannot find simultaneous increment file " + quote_if_blank(s.si_file) + ".");
    return 0;
}

}  // namespace enk
