// The parameter error file's records.
#include "engine/parameter_error_file.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/numbers.h"
#include "foundation/system.h"
#include "foundation/text.h"

namespace enk {

namespace {

int records_written = 0;

const char* purpose_text(int code) {
    switch (code) {
        case 0: return "initial model run";
        case 1: return "finite-difference derivatives calculation";
        case 2: return "parameter upgrade attempt";
        case 3: return "parameter set for run results file";
        case 4: return "calculation of objective function";
        case 6: return "calculation of objective function for ensemble";
        case 7: return "calculation of derivative wrt secondary parameter";
        case 8: return "testing Marquardt lambdas";
        case 9: return "ZOMRUN parameter test";
        case 21: return "parameter upgrade attempt - run abandoned because too slow";
        case 31: return "parameter set for run results file - run abandoned because too slow";
        case 99999999: return "randomized filling of Jacobian matrix";
        case -100: return "observation re-referencing";
        default: return "";
    }
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap(year)) return 29;
    return month >= 1 && month <= 12 ? days[month - 1] : 31;
}

std::string two_digits(int v) { return fmt_i(v, 2, 2); }

}  // namespace

void reset_failed_run_records() { records_written = 0; }

std::string failed_run_time_stamp(int year, int month, int day, int hour, int minute, double seconds) {
    long long hundredths = std::llround(seconds * 100.0);
    if (hundredths >= 6000) {
        hundredths -= 6000;
        if (++minute >= 60) {
            minute = 0;
            if (++hour >= 24) {
                hour = 0;
                if (++day > days_in_month(year, month)) {
                    day = 1;
                    if (++month > 12) {
                        month = 1;
                        ++year;
                    }
                }
            }
        }
    }
    const std::string secs = fmt_i(static_cast<int>(hundredths / 100), 2, 2) + "." +
                             fmt_i(static_cast<int>(hundredths % 100), 2, 2);
    return format_day_month(day, month) + " " + fmt_i(year, 4) + "  " + two_digits(hour) + ":" + two_digits(minute) +
           ":" + secs;
}

int record_failed_run(int parameter_count, const std::vector<std::string>& names, const std::vector<double>& values,
                      std::string& message, const std::string& precision_word,
                      const std::string& decimal_point_word, const std::vector<double>& scales,
                      const std::vector<double>& offsets, int purpose, double lambda, double fraction, int detail) {
    std::FILE* f = unit_stream(PARAMETER_ERROR_UNIT);
    ++records_written;
    std::vector<std::string> lines;
    if (records_written > 1) lines.insert(lines.end(), {"", "", ""});
    const LocalDateTime now = local_date_time();
    lines.push_back(" Date and time           : " +
                    failed_run_time_stamp(now.year, now.month, now.day, now.hour, now.minute, now.seconds));
    lines.push_back(" Purpose of failed run   : " + std::string(purpose_text(purpose)));
    const std::string d = write_int_to_text(detail, 20);
    switch (purpose) {
        case 1:
            if (detail >= 1 && detail <= parameter_count) {
                lines.push_back(" Incremented parameter   : " + trim_right(names[detail]));
            }
            break;
        case 2:
            lines.push_back(" Upgrade attempt details : lambda = " + fmt_g(lambda, 12, 5) + " fraction = " +
                            fmt_g(fraction, 12, 5) + " Broyden Jacobian upgrade = " + (detail != 0 ? "yes" : "no"));
            break;
        case 3:
            lines.push_back(" Parameter value file    : " + trim_right(ctx().case_name) + ".par");
            break;
        case 6:
        case 7:
        case 8:
        case 9:
            lines.push_back(" Model run index         : " + d);
            break;
        case 99999999:
            lines.push_back(" Random parameter set    : " + d);
            break;
        case -100:
            lines.push_back(" Model command index     : " + d);
            break;
        default:
            break;
    }
    lines.push_back(" Parameter values follow :");
    lines.push_back("");
    lines.push_back("  " + trim_right(precision_word) + " " + trim_right(decimal_point_word));
    for (int p = 1; p <= parameter_count; ++p) {
        std::string name = trim_right(names[p]);
        if (name.size() > 12) name.resize(12);
        lines.push_back("  " + std::string(12 - name.size(), ' ') + name + "   " + fmt_g(values[p], 23, 16) + "   " +
                        fmt_g(scales[p], 14, 7) + "   " + fmt_g(offsets[p], 14, 7));
    }
    for (const std::string& line : lines) {
        if (f == nullptr || write_text_line(f, line) != 0) {
            message = "Error writing to file " + quote_if_blank(trim_right(ctx().error_file_name)) + ".";
            return 1;
        }
    }
    if (std::fflush(f) != 0) {
        message = "Error writing to file " + quote_if_blank(trim_right(ctx().error_file_name)) + ".";
        return 1;
    }
    return 0;
}

}  // namespace enk
