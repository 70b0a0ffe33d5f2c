// Records of failed model runs in the parameter error file.
#include "engine/parameter_error_file.h"

#include <cmath>
#include <cstdio>

#include "engine/engine.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/messages.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

namespace {

// Counts the records appended since the last reset. It is a function-local static, so
// record_failed_run, failed_run_record_count and reset_failed_run_records all share one count that
// lasts for the whole process.
int& records_written() {
    static int count = 0;
    return count;
}

// Gives 29 for February of a leap year. A month outside 1..12 counts as 31 days.
int days_in_month(int month, int year) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return month >= 1 && month <= 12 ? days[month - 1] : 31;
}

// " 05 Mar 2024  13:45:07.12": the time of day rounded to hundredths of a
// second, the carry of a rounding up taken through the minutes, hours and
// the date, so 23:59:59.996 on 31 Dec is 00:00:00.00 on 1 Jan.
std::string date_and_time_text(LocalDateTime t) {
    // The clock gives milliseconds; rounding from whole milliseconds keeps a
    // half-hundredth (…005) from falling either way by binary fractions.
    long long hundredths = (std::llround(t.seconds * 1000.0) + 5) / 10;
    // A value of 6000 hundredths is a whole minute. For example, 59.996 s gives llround 59996,
    // plus 5 is 60001, and dividing by 10 gives 6000; that carries one minute and leaves 0
    // hundredths.
    if (hundredths >= 6000) {
        hundredths -= 6000;
        if (++t.minute == 60) {
            t.minute = 0;
            if (++t.hour == 24) {
                t.hour = 0;
                // The month length is looked up before the month is advanced, so the day is
                // compared with the month it belongs to. 31 Dec ends up as 1 Jan of the next year.
                if (++t.day > days_in_month(t.month, t.year)) {
                    t.day = 1;
                    if (++t.month > 12) {
                        t.month = 1;
                        ++t.year;
                    }
                }
            }
        }
    }
    // Seconds are hundredths / 100 and the fraction is hundredths % 100, each zero-padded to two
    // digits, so 4507 gives "45.07".
    return format_day_month(t.day, t.month) + " " + fmt_i(t.year, 4) + "  " + fmt_i(t.hour, 2, 2) + ":" +
           fmt_i(t.minute, 2, 2) + ":" + fmt_i(hundredths / 100, 2, 2) + "." + fmt_i(hundredths % 100, 2, 2);
}

// An integer in a detail line: decimal, without blanks.
std::string int_text(long long v) {
    // Everything before the first non-blank character of the 24-column field is cut, so 42 gives
    // "42".
    std::string s = fmt_i(v, 24);
    return s.substr(s.find_first_not_of(' '));
}

// The detail line of a record; false when the purpose has none.
bool detail_line(int purpose, int parameter_count, const std::vector<std::string>& names, double lambda,
                 double fraction, int detail, std::string& line) {
    switch (purpose) {
        case PURPOSE_DERIVATIVES:
            // A derivatives record names the incremented parameter only when detail is a 1-based
            // index within parameter_count; otherwise the record has no detail line.
            if (detail < 1 || detail > parameter_count) return false;
            line = " Incremented parameter   : " + trim_right(names[detail]);
            return true;
        case PURPOSE_UPGRADE_ATTEMPT:
            // Here detail only flags the Broyden Jacobian upgrade: any nonzero value writes "yes".
            line = " Upgrade attempt details : lambda = " + fmt_g(lambda, 12, 5) + " fraction = " +
                   fmt_g(fraction, 12, 5) + " Broyden Jacobian upgrade = " + (detail != 0 ? "yes" : "no");
            return true;
        case PURPOSE_RUN_RESULTS_FILE:
            // The detail line names the parameter value file of run index detail.
            line = " Parameter value file    : " + run_param_file_name(detail, 0, 0);
            return true;
        case PURPOSE_ENSEMBLE_RUN:
        case PURPOSE_SECONDARY_RUN:
        case PURPOSE_LAMBDA_TEST:
        case PURPOSE_ZOMRUN_TEST:
            line = " Model run index         : " + int_text(detail);
            return true;
        case PURPOSE_RANDOM_JACOBIAN:
            line = " Random parameter set    : " + int_text(detail);
            return true;
        case PURPOSE_OBSERVATION_REREFERENCE:
            line = " Model command index     : " + int_text(detail);
            return true;
        default:
            return false;
    }
}

// The columns of a parameter line before its scale: two blanks, the name
// in 12 columns, three blanks and the value.
constexpr std::size_t NAME_AND_VALUE_COLUMNS = 2 + 12 + 3 + 23;

}  // namespace

std::string stored_parameter_line(const std::string& name, double value, double scale, double offset) {
    // The negated test sends every scale that is not below -1.0E35, NaN included, straight to
    // param_value_line. Only a scale below -1.0E35 is rebuilt: the first 40 columns (name and
    // value) of a line made with scale 1 and offset 0 are kept, then the stored scale and offset
    // are appended as G14.7, each after three blanks.
    if (!(scale < -1.0e35)) return param_value_line(name, value, scale, offset);
    return param_value_line(name, value, 1.0, 0.0).substr(0, NAME_AND_VALUE_COLUMNS) + "   " +
           fmt_g(scale, 14, 7) + "   " + fmt_g(offset, 14, 7);
}

std::string failed_run_purpose_text(int purpose) {
    switch (purpose) {
        case PURPOSE_INITIAL_RUN: return "initial model run";
        case PURPOSE_DERIVATIVES: return "finite-difference derivatives calculation";
        case PURPOSE_UPGRADE_ATTEMPT: return "parameter upgrade attempt";
        case PURPOSE_RUN_RESULTS_FILE: return "parameter set for run results file";
        case PURPOSE_OBJECTIVE_FUNCTION: return "calculation of objective function";
        case PURPOSE_ENSEMBLE_RUN: return "calculation of objective function for ensemble";
        case PURPOSE_SECONDARY_RUN: return "calculation of derivative wrt secondary parameter";
        case PURPOSE_LAMBDA_TEST: return "testing Marquardt lambdas";
        case PURPOSE_ZOMRUN_TEST: return "ZOMRUN parameter test";
        case PURPOSE_UPGRADE_TOO_SLOW: return "parameter upgrade attempt - run abandoned because too slow";
        case PURPOSE_RUN_RESULTS_TOO_SLOW: return "parameter set for run results file - run abandoned because too slow";
        case PURPOSE_RANDOM_JACOBIAN: return "randomized filling of Jacobian matrix";
        case PURPOSE_OBSERVATION_REREFERENCE: return "observation re-referencing";
        default: return "";
    }
}

int failed_run_record_count() { return records_written(); }

void reset_failed_run_records() { records_written() = 0; }

int record_failed_run(int parameter_count, const std::vector<std::string>& names, const std::vector<double>& values,
                      std::string& message, const std::string& precision_word, const std::string& decimal_point_word,
                      const std::vector<double>& scales, const std::vector<double>& offsets, int purpose,
                      double lambda, double fraction, int detail) {
    std::FILE* f = unit_stream(PARAMETER_ERROR_UNIT);
    // The message goes to the caller's text only: the shared message may
    // hold something the caller still needs.
    auto fail = [&]() {
        // report_error leaves its text in ctx().message. Saving and restoring that message passes
        // the text to the caller's message while the shared message keeps its former value.
        const std::string saved = ctx().message;
        report_error(10, 1, ctx().error_file_name);
        const std::string text = ctx().message;
        ctx().message = saved;
        message = text;
        return 1;
    };
    auto put = [&](const std::string& line) { return write_text_line(f, line) == 0; };

    // The count rises before anything is written. A record that fails part-way still counts, so
    // the next record is still preceded by three empty lines.
    ++records_written();
    if (records_written() > 1) {
        for (int k = 0; k < 3; ++k) {
            if (!put("")) return fail();
        }
    }
    if (!put(" Date and time           : " + date_and_time_text(local_date_time()))) return fail();
    if (!put(" Purpose of failed run   : " + failed_run_purpose_text(purpose))) return fail();
    std::string detail_text;
    // The detail line is written only when detail_line produced one; otherwise the record goes
    // straight from the purpose line to the parameter values.
    if (detail_line(purpose, parameter_count, names, lambda, fraction, detail, detail_text) && !put(detail_text)) {
        return fail();
    }
    if (!put(" Parameter values follow :") || !put("")) return fail();
    if (!put("  " + trim_right(precision_word) + " " + trim_right(decimal_point_word))) return fail();
    // Parameters are indexed from 1, so names, values, scales and offsets each need at least
    // parameter_count + 1 entries.
    for (int i = 1; i <= parameter_count; ++i) {
        if (!put(stored_parameter_line(names[i], values[i], scales[i], offsets[i]))) return fail();
    }
    // The flush makes each record reach the file as soon as it is written. A null stream is
    // reported as a failure here instead of being passed to fflush.
    if (f == nullptr || std::fflush(f) != 0) return fail();
    return 0;
}

}  // namespace enk
