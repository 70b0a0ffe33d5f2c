// Phases 3 and 4 of the start-up: the output file names, the run record
// (CASE.rec) with its header and the listing of the control variables, the
// objective-function summary (CASE.phi.summary.csv) with its header line,
// and the run-management side of the start-up (hand-shake dimensions, run
// management record, run queue files, start time).
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/messages.h"
#include "foundation/numbers.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk {

namespace {

// The nineteen column names written once as the first line of the summary file by open_run_record;
// each data row of that file must give its fields in this order for the columns to line up.
const char* const SUMMARY_HEADER =
    "iteration,model_runs,ave_phi,min_phi,min_phi_par_realization_name,min_phi_obs_realization_name,"
    "max_phi,max_phi_par_realization_name,max_phi_obs_realization_name,ave_phi_actual,min_phi_actual,"
    "min_phi_actual_par_realization_name,min_phi_actual_obs_realization_name,max_phi_actual,"
    "max_phi_actual_par_realization_name,max_phi_actual_obs_realization_name,improved_realizations,"
    "rejected_realizations,lost_realizations";

// Sixty-four asterisks that frame the regularisation-mode banner, both on the screen and in the
// run record.
const std::string STARS(64, '*');

// The error_code overload makes an unreadable path report false instead of throwing, so such a
// stop file is left where it is.
bool file_exists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(name, ec);
}

std::string int_text(int value) { return write_int_to_text(value, 20); }

// fmt_g pads the number into a field; the leading and trailing blanks are cut so the value starts
// right after the row's ": ". An all-blank result becomes an empty string.
std::string real_text(double value) {
    std::string t = fmt_g(value, 12, 5);
    size_t first = t.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : trim_right(t.substr(first));
}

std::string yes_no(bool yes) { return yes ? "yes" : "no"; }

// A labelled row: the label from column 4, the colon in column 70.
std::string row(const std::string& label, const std::string& value) {
    std::string line = "   " + label;
    fmt_t(line, 70);
    return line + ": " + value;
}

// Searches the value-word pairs in order and returns the first match. A value with no word falls
// back to its number, so an unexpected setting such as IBOUNDOPT 7 is listed as 7 rather than
// dropped.
std::string code_word(int value, std::initializer_list<std::pair<int, const char*>> words) {
    for (const auto& w : words) {
        if (w.first == value) return w.second;
    }
    return int_text(value);
}

// On failure the error is reported against the summary file's name and 1 is returned, which
// open_run_record turns into END_ERROR.
int write_summary_line(const std::string& text) {
    if (write_text_line(unit_stream(SUMMARY_UNIT), text) != 0) {
        report_error(10, 1, ctx().objective_function_file_name);
        return 1;
    }
    return 0;
}

// Creates a text file on a unit, replacing an old one. The caller words the
// failure.
int create_text_file(int unit, const std::string& name) {
    // Mode "w" truncates any file already there. On failure the unit is closed before 1 is
    // returned, and the caller supplies the message.
    if (open_file(unit, "w", name, 6) != 0) {
        close_unit(unit);
        return 1;
    }
    return 0;
}

}  // namespace

// All names come from the control-file argument with its trailing blanks ignored, and the code
// assumes a three-character extension after a dot.
void set_output_file_names() {
    ProgramContext& c = ctx();
    const std::string& arg = c.control_file_argument;
    const int length = trimmed_length(arg);
    // Keeps everything up to the dot and appends "rmr". For example, "case.orv" (trimmed length 8)
    // keeps "case." and gives "case.rmr". If the length is under 3, std::max keeps nothing and the
    // name is just "rmr".
    c.run_management_record_file_name = arg.substr(0, static_cast<size_t>(std::max(0, length - 3))) + "rmr";
    c.stop_file_name = STOP_FILE_NAME;
    // Drops the dot and the extension, so "case.orv" keeps its first 4 characters, "case". The
    // record, summary and error files then become case.rec, case.phi.summary.csv and case.per.
    // std::max keeps at least one character.
    c.case_name = trim_right(arg.substr(0, static_cast<size_t>(std::max(1, length - 4))));
    c.run_record_file_name = c.case_name + ".rec";
    c.objective_function_file_name = c.case_name + ".phi.summary.csv";
    c.error_file_name = c.case_name + ".per";
}

// This one writer serves the header, the banner, the listing and screen_and_record. A failure is
// reported against the run record's name and returns 1.
int write_run_record_line(const std::string& text) {
    if (write_text_line(unit_stream(RUN_RECORD_UNIT), text) != 0) {
        report_error(10, 1, ctx().run_record_file_name);
        return 1;
    }
    return 0;
}

// Flushes the run record first and then the summary, and stops at the first failure, so the
// summary is not flushed if the record fails. A unit with no open stream counts as success, so
// calling this before the files exist does no harm.
int sync_run_record_and_summary() {
    auto sync = [](int unit, const std::string& name) {
        std::FILE* f = unit_stream(unit);
        if (f == nullptr || flush_to_disk(f) == 0) return 0;
        report_error(10, 1, name);
        return 1;
    };
    if (sync(RUN_RECORD_UNIT, ctx().run_record_file_name) != 0) return 1;
    return sync(SUMMARY_UNIT, ctx().objective_function_file_name);
}

// Returns the lines instead of writing them, and open_run_record does the writing. Blank lines
// separate the groups. Detail rows appear only when their switch is on; for example, the
// abandonment count and quantile appear only when LOSE_IF_NO_IMP is positive.
std::vector<std::string> control_variable_listing(const ControlData& cd) {
    const EnkSettings& e = cd.enk;
    const ControlSettings& s = cd.settings;
    std::vector<std::string> lines;
    auto add = [&](const std::string& label, const std::string& value) { lines.push_back(row(label, value)); };

    lines.push_back("");
    lines.push_back(" ENK_KV control variables");
    lines.push_back("");
    lines.push_back(" Files ---->");
    add("ORVA control file", quote_if_blank(ctx().control_file_argument));
    add("Parameter ensemble file", quote_if_blank(e.PARENSFILE));
    // Shown only for READ_OBS_ENSEMBLE 1, the same value that makes the later row say the ensemble
    // is read.
    if (e.READ_OBS_ENSEMBLE == 1) add("Observation ensemble file", quote_if_blank(e.OBSENSFILE));

    lines.push_back("");
    lines.push_back(" Control variables ---->");
    add("Number of realizations [NREAL]", int_text(e.NREAL));
    add("Include parameter values from ORVA control file [INCLUDE_BASE]", yes_no(e.INCLUDE_BASE != 0));
    add("Abandon non-performing realizations [LOSE_IF_NO_INP]", yes_no(e.LOSE_IF_NO_IMP > 0));
    if (e.LOSE_IF_NO_IMP > 0) {
        add("No. of non-performing itns. before abanonment [LOSE_IF_NO_INP]", int_text(e.LOSE_IF_NO_IMP));
        add("Upper phi quantile to allow abandonment [LOSE_PHI_QUANTILE]", real_text(e.LOSE_PHI_QUANTILE));
    }
    // Exactly one of these three rows is written for the values 1, 0 and -1; any other value gives
    // none.
    if (e.READ_OBS_ENSEMBLE == 1) add("Read an observation ensemble file [READ_OBS_ENSEMBLE]", "yes");
    if (e.READ_OBS_ENSEMBLE == 0) add("Add noise to observations [READ_OBS_ENSEMBLE]", "no");
    if (e.READ_OBS_ENSEMBLE == -1) add("ENK generates noise-contaminated observations [READ_OBS_ENSEMBLE]", "yes");
    // An NMDA of 1 or less is listed as "no", and the iteration count is listed only above 1.
    add("Perform multiple data assimilation [NMDA]", yes_no(e.NMDA > 1));
    if (e.NMDA > 1) add("Number of MDA iterations [NMDA]", int_text(e.NMDA));
    add("Reject update if insufficient phi improvement [REJECT_UPDATE]", yes_no(e.REJECT_UPDATE != 0));
    if (e.REJECT_UPDATE != 0) add("Phi factor rejection threshold [REJECT_THRESHOLD]", real_text(e.REJECT_THRESHOLD));

    lines.push_back("");
    // These rows list the settings fields, which startup_checks has already overwritten with
    // ENK_RELPARMAX and ENK_FACPARMAX, so the ENK limits are what appear here.
    add("Parameter relative change limit [ENK_RELPARMAX] ", real_text(s.relative_change_limit));
    add("Parameter factor change limit [ENK_FACPARMAX] ", real_text(s.factor_change_limit));
    add("Super parameter change limit [SUPPARMAX] ", real_text(e.SUPPARMAX));

    lines.push_back("");
    add("Parameter bounds handling [IBOUNDOPT]",
        code_word(e.IBOUNDOPT, {{0, "ignore"}, {1, "clip"}, {2, "reduce_param_change"}, {3, "param_transform"}}));
    add("Singular value truncation ratio  [EIGTHRESH]", real_text(s.EIGTHRESH));

    lines.push_back("");
    add("Number of realizations used for lambda testing [NUMREALLAM]", int_text(e.NUMREALLAM));
    add("Number of lambdas tested per realization [NUMLAMTEST]", int_text(e.NUMLAMTEST));
    add("How to select realizations for lambda testing [REALLAMSELECT]",
        code_word(e.REALLAMSELECT, {{1, "random"}, {2, "worst performers"}}));

    lines.push_back("");
    add("Employ diversity regularization [REGDIVERSE]", yes_no(e.REGDIVERSE != 0));
    if (e.REGDIVERSE != 0) {
        add("Diversity regularization setting [REGDIVERSE]", int_text(e.REGDIVERSE));
        add("Regularization phi fraction of measurement phi [REGDIVFRAC]", real_text(e.REGDIVFRAC));
        // MINREGWTFAC is listed only in regularisation mode (ORVAMODE 3).
        if (s.ORVAMODE == 3) add("Minimum allowed regularization weight factor [MINREGWTFAC]", real_text(e.MINREGWTFAC));
    }
    // In regularisation mode without diversity regularisation, REG2MEASRAT governs the weighting;
    // startup_checks has already refused a value of zero or less unless REGDIVERSE is 2.
    if (e.REGDIVERSE == 0 && s.ORVAMODE == 3) {
        lines.push_back("");
        add("Regul-to-meas phi weight factor for regularization [REG2MEASRAT]",
            real_text(cd.regularisation.REG2MEASRAT));
    }

    lines.push_back("");
    add("Use secondary parameter ensembles [NREALSEC]", yes_no(e.NREALSEC > 0));
    if (e.NREALSEC > 0) {
        add("Secondary parameter ensemble file", quote_if_blank(e.PARENSECFILE));
        add("Number of secondary realizations [NREALSEC]", int_text(e.NREALSEC));
        add("Asymmetry of secondary parameter action [ASYMSEC]",
            code_word(e.ASYMSEC, {{0, "none"}, {1, "positive"}, {-1, "negative"}}));
        add("Number of iterations to use secondary realizations [NUMSECITER]", int_text(e.NUMSECITER));
        std::string iterations;
        // SECITER is read from index 1. The loop stops at SECITER_CAPACITY even when NUMSECITER is
        // larger, so the listing never reads past the array. The values are separated by single
        // spaces.
        for (int i = 1; i <= e.NUMSECITER && i <= SECITER_CAPACITY; ++i) {
            if (i > 1) iterations += ' ';
            iterations += int_text(e.SECITER[i]);
        }
        add("Iterations to use secondary realizations [SECITER]", iterations);
    }

    lines.push_back("");
    add("Use supplementary parameter ensembles [USESUPINT]", yes_no(e.USESUPINT > 0));
    if (e.USESUPINT > 0) {
        add("Supplementary parameter ensemble file", quote_if_blank(e.PARENSUPFILE));
        add("Iteration interval to read supplementary ensembles [USESUPINT]", int_text(e.USESUPINT));
        add("Iteration above which no supplementary ensembles [MAXSUPITN]", int_text(e.MAXSUPITN));
        add("How to handle supplementary ensembles [SUPREPLACE]",
            code_word(e.SUPREPLACE, {{0, "add/multiply"}, {1, "replace"}}));
        add("Factor to apply to supplementary ensembles [SUPFRAC]", real_text(e.SUPFRAC));
        add("Next itn phi factor rejection threshold [TEMP_REJECT_THRESHOLD]", real_text(e.TEMP_REJECT_THRESHOLD));
    }

    lines.push_back("");
    add("Maximum number of iterations [NOPTMAX]", int_text(s.NOPTMAX));
    add("Objective function type used for termination [PHIREDTYPE]",
        code_word(e.PHIREDTYPE, {{1, "average phi"}, {2, "minimum phi"}, {3, "maximum phi"}}));
    add("Relative phi reduction threshold [RELPHIRED]", real_text(e.RELPHIRED));
    add("Successive iterations of less-than-RELPHIRED reduction [NPHIRED]", int_text(e.NPHIRED));
    return lines;
}

// Sets the file names, removes a leftover stop file, creates the run record and the summary, then
// writes the summary header, the record header, the optional banner and the control-variable
// listing, in that order. The first failure ends the phase with END_ERROR.
int open_run_record(const ControlData& cd, EngineRun& run) {
    (void)run;
    ProgramContext& c = ctx();
    set_output_file_names();

    // A stop file left by an earlier run must not stop this one. A stop file
    // that cannot be removed is the stop-file reader's business.
    if (file_exists(c.stop_file_name)) delete_file(c.stop_file_name);

    // The run record is created before the summary. If the summary then fails, the record has
    // already been created and is still on its unit.
    if (create_text_file(RUN_RECORD_UNIT, c.run_record_file_name) != 0) {
        set_message("Cannot write to run record file " + quote_if_blank(c.run_record_file_name) + ".");
        return END_ERROR;
    }
    if (create_text_file(SUMMARY_UNIT, c.objective_function_file_name) != 0) {
        set_message("Cannot open objective function file " + quote_if_blank(c.objective_function_file_name) + ".");
        return END_ERROR;
    }
    if (write_summary_line(SUMMARY_HEADER) != 0) return END_ERROR;

    std::vector<std::string> header;
    header.push_back("");
    // The title is indented by 24 spaces.
    header.push_back(std::string(24, ' ') + "ENK_KV RUN RECORD: CASE " + c.case_name);
    header.push_back("");
    header.push_back("");
    header.push_back(" ENK_KV version: " + c.version_text);
    for (const std::string& line : header) {
        if (write_run_record_line(line) != 0) return END_ERROR;
    }

    // REGDIVERSE 2 gets the diversity wording; every other value gets the similarity wording.
    if (cd.settings.ORVAMODE == 3) {
        std::vector<std::string> banner{"", STARS, "ENK is running in regularisation mode."};
        if (cd.enk.REGDIVERSE != 2) {
            banner.push_back("Preferred param values are the same for all realisations.");
            banner.push_back("Regularisation encourages realisation similarity.");
        } else {
            banner.push_back("Preferred param values are different for all realisations.");
            banner.push_back("Regularisation encourages realisation diversity.");
        }
        banner.push_back(STARS);
        for (const std::string& line : banner) {
            // On the screen, non-blank banner lines are indented four spaces; in the record they
            // are indented one. Blank lines stay empty in both places.
            screen_line(line.empty() ? line : "    " + line);
            if (write_run_record_line(line.empty() ? line : " " + line) != 0) return END_ERROR;
        }
        screen_line("");
    }

    // The listing comes last, so the record reads header, then banner, then control variables.
    for (const std::string& line : control_variable_listing(cd)) {
        if (write_run_record_line(line) != 0) return END_ERROR;
    }
    return PHASE_OK;
}

// Sends the run dimensions and the time limit, takes the elapsed-seconds reading and pauses, then
// opens the run management record and the parameter and observation queue files. The start time is
// taken last. Any failed open ends the phase with END_ERROR.
int start_run_management_side(const ControlData& cd, EngineRun& run) {
    ProgramContext& c = ctx();

    // WIN_MRUN_HOURS is converted to a limit in seconds by tcp_run_time_limit_seconds before it is
    // sent with the dimensions.
    const std::int32_t time_limit = tcp_run_time_limit_seconds(cd.run_management.WIN_MRUN_HOURS);
    exchange_run_dimensions(cd.dims.all_parameter_count, cd.dims.observation_count, time_limit,
                            cd.settings.svd_assist, 0);
    int seconds = 0;
    get_elapsed_seconds(seconds, 1);
    // The argument 6 is in hundredths, so this pauses 0.06 seconds before the record is opened.
    wait_hundredths(6);

    if (open_run_management_record(c.run_management_record_file_name) != 0) return END_ERROR;

    if (open_queue_file(run.parameter_queue, c.parameter_queue_file_name) != 0) {
        set_message("Cannot open parameter parallel run queue file " + c.parameter_queue_file_name + ".");
        return END_ERROR;
    }
    if (open_queue_file(run.observation_queue, c.observation_queue_file_name) != 0) {
        set_message("Cannot open observation parallel run queue file " + c.observation_queue_file_name + ".");
        return END_ERROR;
    }

    // Wall-clock seconds divided by 3600; for example, 7200 seconds is stored as 2.0 hours.
    c.start_hours = get_wall_clock_seconds() / 3600.0;
    return PHASE_OK;
}

}  // namespace enk
