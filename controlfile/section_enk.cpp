// The "* enk" section: the settings of the ensemble method on twelve lines.
#include <filesystem>

#include "controlfile/reader_internal.h"
#include "foundation/numbers.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Builds the " at line N of file F." suffix that ends most of the value errors below.
std::string at_line(const ReaderState& st) {
    return " at line " + line_text(st) + " of file " + file_text(st) + ".";
}

// Asks the line in hand for n words.
int ask(ReaderState& st, int n) {
    // Fails when the line in hand has fewer than n words, so a higher count can be asked for later
    // on the same line.
    if (split_words(st, n, line_buffer()) != 0) return fail_insufficient_entries(st);
    return 0;
}

// k is the 1-based word index; a word that does not read as an integer becomes an illegal entry
// failure.
int get_int(ReaderState& st, int k, int& v) {
    return read_int_word(st, line_buffer(), k, v) != 0 ? fail_illegal_entry_short(st) : 0;
}

int get_real(ReaderState& st, int k, double& v) {
    return read_real_word(st, line_buffer(), k, v) != 0 ? fail_illegal_entry_short(st) : 0;
}

// Lines 9 to 12. Reads the line; a line that begins with "*" is refused.
int name_line(ReaderState& st, const std::string& kind) {
    // Each name line must exist even when its file is not used, and a "*" line is refused, so a
    // missing name line shows up as the next section header reaching this check.
    if (read_next_data_line(st) != 0) return 1;
    if (!line_buffer().empty() && line_buffer()[0] == '*') {
        return fail("The name of a " + kind + " is expected on line " + line_text(st) + " of file " +
                    file_text(st) + ".");
    }
    return 0;
}

// The first word of the line in hand as a name (quotes allowed), which must
// end in ".jcb" in any case.
int take_name(ReaderState& st, const std::string& upper_name, std::string& name) {
    // Works on a copy, so quoted blanks are hidden only for splitting, and line_buffer() is left
    // as it was.
    std::string line = line_buffer();
    hide_quoted_blanks(line);
    std::vector<int> first, last;
    name.clear();
    if (split_line(1, first, last, line) == 0) {
        name = substr_pos(line, first[1], last[1]);
        if (name.size() > static_cast<std::size_t>(ENSEMBLE_FILE_NAME_LENGTH))
            name.resize(ENSEMBLE_FILE_NAME_LENGTH);
        replace_char_by_blank(name, HIDDEN_BLANK);
        name = trim_right(name);
    }
    int n = trimmed_length(name);
    // Takes the last four characters by 1-based position. Example: "model.jcb" has n=9, giving
    // positions 6 to 9, ".jcb". Because the test is lower-cased, ".JCB" passes too, while an empty
    // or short name cannot match.
    std::string ext = substr_pos(name, std::max(1, n - 3), n);
    lower_case(ext);
    if (ext != ".jcb") {
        return fail("The " + upper_name + " filename on line " + line_text(st) + " of file " +
                    file_text(st) + " must have an extension of \".jcb\".");
    }
    return 0;
}

// The secondary and supplementary files: not the parameter ensemble file
// (case ignored), and existing.
int check_other_ensemble(const std::string& name, const std::string& parensfile,
                         const std::string& which) {
    // Names are compared after lower-casing, so "A.jcb" and "a.jcb" count as the same file.
    std::string a = name;
    std::string b = parensfile;
    lower_case(a);
    lower_case(b);
    if (text_equal(a, b)) {
        return fail("The name of the " + which + " parameter ensemble file must not be the same as "
                    "that of the parameter ensemble file.");
    }
    std::error_code ec;
    // error_code overloads are used, so a failed filesystem query counts as a missing file instead
    // of throwing.
    if (!std::filesystem::exists(name, ec) || std::filesystem::is_directory(name, ec)) {
        std::string shown = name.substr(0, std::min<std::size_t>(name.size(), FILE_NAME_LENGTH));
        return fail("Cannot find " + which + " parameter ensemble file " + quote_if_blank(shown) + ".");
    }
    return 0;
}

}  // namespace

int read_enk_section(ReaderState& st) {
    ControlData& cd = control_data();
    EnkSettings& e = cd.enk;

    // Line 1: the random seed, which must agree with one given before.
    if (read_next_data_line(st) != 0 || ask(st, 1) != 0) return 1;
    int seed = 0;
    if (get_int(st, 1, seed) != 0) return 1;
    // A seed given earlier must agree with this one; if none was given, this one is kept.
    if (cd.settings.RANDOMSEED == RANDOMSEED_NOT_GIVEN) {
        cd.settings.RANDOMSEED = seed;
    } else if (seed != cd.settings.RANDOMSEED) {
        return fail("If a value is supplied twice for RANDOMSEED the two values must agree. This is "
                    "violated" + at_line(st));
    }

    // Line 2: realizations and their abandonment, observation ensemble.
    if (read_next_data_line(st) != 0 || ask(st, 5) != 0) return 1;
    if (get_int(st, 1, e.NREAL) != 0) return 1;
    if (get_int(st, 2, e.INCLUDE_BASE) != 0) return 1;
    if (e.INCLUDE_BASE != 0 && e.INCLUDE_BASE != 1)
        return fail("INCLUDE_BASE must be 0 or 1" + at_line(st));
    if (get_int(st, 3, e.LOSE_IF_NO_IMP) != 0) return 1;
    if (e.LOSE_IF_NO_IMP < 0) return fail("LOSE_IF_NO_IMP must not be negative" + at_line(st));
    if (get_real(st, 4, e.LOSE_PHI_QUANTILE) != 0) return 1;
    if (e.LOSE_PHI_QUANTILE <= 0.0 || e.LOSE_PHI_QUANTILE >= 1.0)
        return fail("LOSE_PHI_QUANTILE must be greater than zero and less than one" + at_line(st));
    if (get_int(st, 5, e.READ_OBS_ENSEMBLE) != 0) return 1;
    if (e.READ_OBS_ENSEMBLE < -1 || e.READ_OBS_ENSEMBLE > 1)
        return fail("READ_OBS_ENSEMBLE must be -1, 0 or 1" + at_line(st));
    // NMDA is an optional sixth word; without it NMDA is 0 and no check against READ_OBS_ENSEMBLE
    // is made.
    if (split_words(st, 6, line_buffer()) != 0) {
        e.NMDA = 0;
    } else {
        if (get_int(st, 6, e.NMDA) != 0) return 1;
        if (e.NMDA >= 1 && e.READ_OBS_ENSEMBLE != -1)
            return fail("If NMDA is greater than 0, READ_OBS_ENSEMBLE must be set to -1.");
    }

    // Line 3: change limits, bounds, upgrade rejection.
    if (read_next_data_line(st) != 0 || ask(st, 6) != 0) return 1;
    if (get_real(st, 1, e.ENK_RELPARMAX) != 0) return 1;
    if (e.ENK_RELPARMAX <= 0.0) return fail("ENK_RELPARMAX must be greater than zero" + at_line(st));
    if (get_real(st, 2, e.ENK_FACPARMAX) != 0) return 1;
    if (e.ENK_FACPARMAX <= 1.0) return fail("ENK_FACPARMAX must be greater than one" + at_line(st));
    if (get_real(st, 3, e.SUPPARMAX) != 0) return 1;
    if (e.SUPPARMAX <= 0.0) return fail("SUPPARMAX must be greater than zero" + at_line(st));
    if (get_int(st, 4, e.IBOUNDOPT) != 0) return 1;
    if (e.IBOUNDOPT < 0 || e.IBOUNDOPT > 3) return fail("IBOUNDOPT must be 0, 1, 2 or 3" + at_line(st));
    if (get_int(st, 5, e.REJECT_UPDATE) != 0) return 1;
    if (e.REJECT_UPDATE != 0 && e.REJECT_UPDATE != 1)
        return fail("REJECT_UPDATE must be 0 or 1" + at_line(st));
    if (get_real(st, 6, e.REJECT_THRESHOLD) != 0) return 1;
    if (e.REJECT_THRESHOLD < 1.0) return fail("REJECT_THRESHOLD must be 1.0 or greater" + at_line(st));

    // Line 4: lambda testing.
    if (read_next_data_line(st) != 0 || ask(st, 3) != 0) return 1;
    if (get_int(st, 1, e.NUMREALLAM) != 0) return 1;
    if (e.NUMREALLAM <= 0) return fail("NUMREALLAM must be greater than 0" + at_line(st));
    if (e.NUMREALLAM > e.NREAL) e.NUMREALLAM = e.NREAL;
    if (get_int(st, 2, e.NUMLAMTEST) != 0) return 1;
    if (e.NUMLAMTEST <= 0) return fail("NUMLAMTEST must greater than 0" + at_line(st));
    if (get_int(st, 3, e.REALLAMSELECT) != 0) return 1;
    if (e.REALLAMSELECT != 1 && e.REALLAMSELECT != 2)
        return fail("REALLAMSELECT must be 1 or 2" + at_line(st));

    // Line 5: diversity regularisation.
    if (read_next_data_line(st) != 0 || ask(st, 1) != 0) return 1;
    if (get_int(st, 1, e.REGDIVERSE) != 0) return 1;
    if (e.REGDIVERSE < 0 || e.REGDIVERSE > 2) return fail("REGDIVERSE must be 0, 1 or 2" + at_line(st));
    if (e.REGDIVERSE == 1 && cd.settings.ORVAMODE == 3) {
        return fail("If ORVAMODE is set to \"regularisation\" then REGDIVERSE must be set to 0 or 2.");
    }
    // The word count grows with REGDIVERSE: 0 needs one word, 1 needs REGDIVFRAC as a second word,
    // and 2 also needs MINREGWTFAC as a third.
    if (e.REGDIVERSE != 0) {
        if (ask(st, 2) != 0 || get_real(st, 2, e.REGDIVFRAC) != 0) return 1;
        if (e.REGDIVFRAC <= 0.0 || e.REGDIVFRAC >= 1.0)
            return fail("REGDIVFRAC must be greater than 0 and less than 1" + at_line(st));
        if (e.REGDIVERSE == 2) {
            if (ask(st, 3) != 0 || get_real(st, 3, e.MINREGWTFAC) != 0) return 1;
            if (e.MINREGWTFAC <= 0.0) return fail("MINREGWTFAC must be greater than 0" + at_line(st));
        }
    }

    // Line 6: the termination test.
    if (read_next_data_line(st) != 0 || ask(st, 3) != 0) return 1;
    if (get_int(st, 1, e.PHIREDTYPE) != 0) return 1;
    if (e.PHIREDTYPE < 1 || e.PHIREDTYPE > 3) return fail("PHIREDTYPE must be 1, 2 or 3" + at_line(st));
    if (get_real(st, 2, e.RELPHIRED) != 0) return 1;
    if (e.RELPHIRED <= 0.0 || e.RELPHIRED >= 1.0)
        return fail("RELPHIRED must be greater than 0 and less than 1" + at_line(st));
    if (get_int(st, 3, e.NPHIRED) != 0) return 1;
    if (e.NPHIRED <= 0) return fail("NPHIRED must be 1 or greater" + at_line(st));

    // Line 7: secondary realizations.
    if (read_next_data_line(st) != 0 || ask(st, 1) != 0) return 1;
    if (get_int(st, 1, e.NREALSEC) != 0) return 1;
    if (e.NREALSEC < 0) return fail("NREALSEC must be 0 or greater" + at_line(st));
    // With NREALSEC at 0 the rest of the line is ignored.
    if (e.NREALSEC > 0) {
        if (ask(st, 3) != 0) return 1;
        if (get_int(st, 2, e.ASYMSEC) != 0) return 1;
        if (e.ASYMSEC < -1 || e.ASYMSEC > 1) return fail("ASYMSEC must be -1, 0 or 1" + at_line(st));
        if (get_int(st, 3, e.NUMSECITER) != 0) return 1;
        if (e.NUMSECITER <= 0) {
            return fail("If NREALSEC is greater than 0 then NUMSECITER must be greater than 0" +
                        at_line(st));
        }
        // SECITER has room for SECITER_CAPACITY entries, so this check must come before the loop
        // fills it.
        if (e.NUMSECITER > SECITER_CAPACITY) {
            return fail("NUMSECITER must be " + write_int_to_text(SECITER_CAPACITY, 10) + " or less" +
                        at_line(st));
        }
        // Iteration numbers begin at word 4. Example: NUMSECITER 2 needs five words, with the two
        // iterations in words 4 and 5. Each one is compared with all earlier ones to reject
        // repeats.
        if (ask(st, e.NUMSECITER + 3) != 0) return 1;
        for (int i = 1; i <= e.NUMSECITER; ++i) {
            if (get_int(st, i + 3, e.SECITER[i]) != 0) return 1;
            if (e.SECITER[i] < 1) {
                return fail("Iteration number for use of secondary realizations must be greater than "
                            "zero" + at_line(st));
            }
            for (int j = 1; j < i; ++j) {
                if (e.SECITER[j] == e.SECITER[i]) {
                    return fail("Iteration number for secondary iterations is repeated" + at_line(st));
                }
            }
        }
    }

    // Line 8: supplementary ensembles.
    if (read_next_data_line(st) != 0 || ask(st, 1) != 0) return 1;
    if (get_int(st, 1, e.USESUPINT) != 0) return 1;
    // 1 is excluded, so only 0 or a value of 2 or more passes.
    if (e.USESUPINT < 0 || e.USESUPINT == 1)
        return fail(" USESUPINT must be 0 or greater than 1" + at_line(st));
    if (e.USESUPINT != 0) {
        if (ask(st, 6) != 0) return 1;
        if (get_int(st, 2, e.MAXSUPITN) != 0) return 1;
        // This check comes after MAXSUPITN is read, so a bad MAXSUPITN word is reported before the
        // conflict with secondary realizations.
        if (e.NREALSEC > 0) {
            return fail("ENK_KV does not permit the use of secondary realizations and supplementary "
                        "realizations at the same time.");
        }
        if (e.MAXSUPITN < e.USESUPINT) {
            return fail("If USESUPINT is greater than 0, then MAXSUPITN must be equal to or greater "
                        "than USESUPINT" + at_line(st));
        }
        if (get_int(st, 3, e.SUPREPLACE) != 0) return 1;
        if (e.SUPREPLACE != 0 && e.SUPREPLACE != 1)
            return fail("SUPREPLACE must be 0 or 1" + at_line(st));
        if (get_real(st, 4, e.SUPTHRESHVAL) != 0) return 1;
        if (e.SUPTHRESHVAL <= 0.0) return fail("SUPTHRESHVAL must be greater than 0.0" + at_line(st));
        if (get_real(st, 5, e.SUPFRAC) != 0) return 1;
        if (e.SUPFRAC <= 0.0) return fail("SUPFRAC must be greater than 0.0" + at_line(st));
        if (get_real(st, 6, e.TEMP_REJECT_THRESHOLD) != 0) return 1;
        if (e.TEMP_REJECT_THRESHOLD <= 0.0)
            return fail("TEMP_REJECT_THRESHOLD must be greater than 0.0" + at_line(st));
    }

    // Lines 9 to 12: the ensemble file names. Each line must be there.
    if (name_line(st, "parameter realization file") != 0) return 1;
    if (take_name(st, "PARENSFILE", e.PARENSFILE) != 0) return 1;

    if (name_line(st, "observation realization file") != 0) return 1;
    // OBSENSFILE is read only when READ_OBS_ENSEMBLE is 1; for -1 and 0 the name on the line is
    // skipped.
    if (e.READ_OBS_ENSEMBLE == 1) {
        if (take_name(st, "OBSENSFILE", e.OBSENSFILE) != 0) return 1;
    } else {
        // A marker, never opened.
        e.OBSENSFILE = "nul";
    }

    if (name_line(st, "secondary parameter realization file") != 0) return 1;
    // Only when secondary realizations are requested is the name taken, required to differ from
    // PARENSFILE and required to exist.
    if (e.NREALSEC > 0) {
        if (take_name(st, "PARENSECFILE", e.PARENSECFILE) != 0) return 1;
        if (check_other_ensemble(e.PARENSECFILE, e.PARENSFILE, "secondary") != 0) return 1;
    }

    if (name_line(st, "supplementary realization file") != 0) return 1;
    // Only when USESUPINT is positive is the name taken and checked in the same way.
    if (e.USESUPINT > 0) {
        if (take_name(st, "PARENSUPFILE", e.PARENSUPFILE) != 0) return 1;
        if (check_other_ensemble(e.PARENSUPFILE, e.PARENSFILE, "supplementary") != 0) return 1;
    }
    return 0;
}

}  // namespace enk
