/*
 * Keeps the process arguments and the run's start time in file-level state, and builds small
 * services on them and on the clock: the quoted command-line text, host:port parsing that picks
 * the manager or worker role, elapsed seconds and day counting, a busy wait in hundredths,
 * 78-column message wrapping and a timed workload. set_command_line_args must run before
 * get_command_line, and get_elapsed_seconds with a nonzero mode before mode 0, because the later
 * call reads what the earlier one stored. Output goes through write_line, whose 0/1 statuses the
 * wrapper ORs together.
 */
#include "system.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "clock.h"
#include "context.h"
#include "format.h"
#include "numbers.h"
#include "text.h"

namespace enk {

namespace {

// At most this many arguments go into the command-line text, each cut at kArgumentLength
// characters; kWrapWidth is the widest line write_wrapped_message writes.
constexpr int kMaxArguments = 10;
constexpr std::size_t kArgumentLength = 256;
constexpr int kWrapWidth = 78;

// A function-local static, so the list exists before the first use; set_command_line_args replaces
// its contents.
std::vector<std::string>& stored_args() {
    static std::vector<std::string> args;
    return args;
}

// The host:port text as given and the port text of a manager's argument.
// Kept for the life of the process; nothing reads them back yet.
std::string g_host_port;
std::string g_port_text;

// The start of the run, as recorded by get_elapsed_seconds.
struct StartTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    float seconds = 0.0f;
};
StartTime g_start;

// February is 28 here and month_length adds the leap day; the table is indexed by month - 1, so
// month must be 1..12.
constexpr int kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr const char* kMonthName[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int month_length(int month, int year) {
    if (month == 2 && is_leap_year(year)) return 29;
    return kMonthLength[month - 1];
}

// Writes the text, then a newline; an empty text writes the newline alone. Status 1 when either
// write falls short.
int write_line(std::FILE* out, const std::string& text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) return 1;
    return std::fputc('\n', out) == EOF ? 1 : 0;
}

// Ends the program after a refused port: the screen lines are out, and an
// error end has exit status 1.
[[noreturn]] void stop_on_port_error(const std::string& line) {
    std::fputs("\n", stdout);
    write_line(stdout, line);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace

// argv[0] is skipped, and a null entry becomes an empty string; a second call replaces the earlier
// list.
void set_command_line_args(int argc, char** argv) {
    std::vector<std::string>& args = stored_args();
    args.clear();
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

std::string get_command_line() {
    const std::vector<std::string>& args = stored_args();
    std::string text;
    const int n = static_cast<int>(args.size()) < kMaxArguments ? static_cast<int>(args.size()) : kMaxArguments;
    for (int j = 0; j < n; ++j) {
        std::string arg = args[j].substr(0, kArgumentLength);
        int c = trimmed_length(arg);
        // Only blanks before the trailing ones count, so "a " is not quoted, but leading blanks
        // do: "  x" loses them and becomes "x" in double quotes. An all-blank argument adds only
        // its separating blank.
        if (arg.substr(0, c).find(' ') != std::string::npos) {
            std::size_t first = arg.find_first_not_of(' ');
            arg = trim_right(arg.substr(first));
            if (arg[0] != '"' && arg[0] != '\'') arg = "\"" + arg + "\"";
            c = static_cast<int>(arg.size());
        }
        text += arg.substr(0, c);
        text += ' ';
        // The loop stops once LINE_LENGTH is reached and the cut below drops the excess, so the
        // last argument can be cut mid-word before the trailing blank is trimmed.
        if (text.size() >= static_cast<std::size_t>(LINE_LENGTH)) break;
    }
    if (text.size() > static_cast<std::size_t>(LINE_LENGTH)) text.resize(LINE_LENGTH);
    return trim_right(text);
}

int parse_host_port_arg(const std::string& text) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) return 1;
    g_host_port = text.substr(0, FILE_NAME_LENGTH);
    // A host before the colon makes this a worker, and the port is never checked; with no host
    // (":5000") it is a manager, and only then is the port read.
    if (trimmed_length(text.substr(0, colon)) > 0) {
        ctx().is_manager = false;
        ctx().is_worker = true;
        return 0;
    }
    ctx().is_worker = false;
    ctx().is_manager = true;
    g_port_text = text.substr(colon + 1, 15);
    int port = 0;
    // Blanks are ignored by the reader and an all-blank field is 0, so ":" or ": " reaches the
    // not-positive message; a port like "12,5" reads as 12 because a comma ends the field.
    if (read_int_from_text(pad_to(g_port_text, 15), port) != 0) {
        stop_on_port_error(" Cannot read port number from \"" + trim_right(g_port_text) + "\" string.");
    }
    if (port <= 0) stop_on_port_error(" Port number following \":\" must be positive.");
    return 0;
}

void get_elapsed_seconds(int& seconds, int mode) {
    LocalDateTime now = local_date_time();
    if (mode != 0) {
        g_start.year = now.year;
        g_start.month = now.month;
        g_start.day = now.day;
        g_start.hour = now.hour;
        g_start.minute = now.minute;
        g_start.seconds = static_cast<float>(now.seconds);
        return;
    }
    // Example: start 23:59:50.5, now 00:00:05.2 the next day: days 1, whole = -82800 - 3540 +
    // 86400 = 60, total = -45.3 + 60 = 14.7, seconds 14.
    int days = count_days_between_dates(g_start.day, g_start.month, g_start.year, now.day, now.month, now.year);
    // Formed in single precision, as the start seconds are kept.
    float whole = static_cast<float>((now.hour - g_start.hour) * 3600 + (now.minute - g_start.minute) * 60 +
                                     days * 86400);
    float total = (static_cast<float>(now.seconds) - g_start.seconds) + whole;
    seconds = static_cast<int>(std::trunc(total));
}

bool is_leap_year(int year) {
    // Divisible by 4 but not by 100, or by 400: 1900 is not a leap year, 2000 is; year 0 counts as
    // not leap.
    if (year % 4 == 0 && year % 100 != 0) return true;
    return year % 400 == 0 && year != 0;
}

int count_days_between_dates(int d1, int m1, int y1, int d2, int m2, int y2) {
    bool swapped = false;
    // The dates are put in order so the month walk always runs forward; the sign is restored at
    // the end.
    if (y2 < y1 || (y2 == y1 && (m2 < m1 || (m2 == m1 && d2 < d1)))) {
        std::swap(d1, d2);
        std::swap(m1, m2);
        std::swap(y1, y2);
        swapped = true;
    }
    int days = 0;
    if (!(y1 == y2 && m1 == m2)) {
        int y = y1, m = m1;
        // Adds the length of each month from (y1, m1) up to but not including (y2, m2); months
        // outside 1..12 add nothing. Example: 30 Jan 2024 to 2 Mar 2024 gives 31 + 29 = 60, then
        // 60 + (2 - 30) = 32.
        while (y < y2 || (y == y2 && m < m2)) {
            if (m >= 1 && m <= 12) days += month_length(m, y);
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
    }
    days += d2 - d1;
    return swapped ? -days : days;
}

std::string format_day_month(int day, int month) {
    std::string text = fmt_i(day, 2, 2);
    text += ' ';
    // A month outside 1..12 gives "***" instead of reading outside the name table.
    text += (month >= 1 && month <= 12) ? kMonthName[month - 1] : "***";
    return text;
}

void busy_wait_hundredths(int n) {
    // Time of day in hundredths since midnight; the milliseconds are capped at 999 so rounding
    // never reaches the next second.
    auto reading = [] {
        LocalDateTime t = local_date_time();
        double whole = std::floor(t.seconds);
        int millis = static_cast<int>((t.seconds - whole) * 1000.0 + 0.5);
        if (millis > 999) millis = 999;
        return static_cast<long long>(t.hour) * 360000 + t.minute * 6000 + static_cast<long long>(whole) * 100 +
               millis / 10;
    };
    const long long first = reading();
    const long long target = first + n;
    for (;;) {
        long long now = reading();
        // A reading below the first means midnight has passed, so one day (8640000 hundredths) is
        // added. Example: first 8639995 (23:59:59.95), n 10, target 8640005; a reading of 5
        // becomes 8640005 and ends the wait. An n of 0 or less returns at the first check.
        if (now < first) now += 8640000;
        if (now >= target) return;
    }
}

int write_wrapped_message(std::FILE* out, const std::string& text) {
    if (out == nullptr) return 1;
    const int length = static_cast<int>(text.size());
    const int last = trimmed_length(text);
    if (last == 0) return write_line(out, std::string());
    int status = write_line(out, std::string());

    // Continuation lines are indented one column past the text's own first
    // non-blank column (looked for among the first 20).
    const int scan = length < 20 ? length : 20;
    // p is the 1-based column of the first non-blank; when all of the first 20 are blank it is
    // scan + 1.
    int p = scan + 1;
    for (int i = 1; i <= scan; ++i) {
        if (text[i - 1] != ' ') {
            p = i;
            break;
        }
    }
    const std::string indent(static_cast<std::size_t>(p + 1), ' ');

    // A text that fits in 78 columns is written in one line, without its trailing blanks.
    if (last <= kWrapWidth) return write_line(out, text.substr(0, last)) | status;

    int start = 1;
    int limit = kWrapWidth;
    bool first_line = true;
    for (;;) {
        // k is the last blank at or before limit; with none, the line is cut hard at limit.
        int k = limit;
        for (int i = limit; i >= start; --i) {
            if (text[i - 1] == ' ') {
                k = i;
                break;
            }
        }
        // The line ends with the blank it was broken at.
        std::string line = text.substr(start - 1, k - start + 1);
        status |= write_line(out, first_line ? line : indent + line);
        first_line = false;
        // The next limit leaves room for the indent: with p 2 (indent 3) and a break at 70, limit
        // is 145, so the continuation holds columns 71..145 after 3 blanks, 78 columns in all.
        limit = k + kWrapWidth - (p + 1);
        // Once the remainder fits, it is written as the final indented line and the loop ends.
        if (limit >= last) {
            status |= write_line(out, indent + text.substr(k, last - k));
            break;
        }
        start = k + 1;
    }
    return status;
}

// start is the CPU time at entry; the work values go in and come back, so a later call continues
// from where this one stopped.
void measure_machine_speed(double& work_a, double& work_b, float& start, float& seconds) {
    const double t0 = cpu_seconds();
    start = static_cast<float>(t0);
    double a = work_a;
    double b = work_b;
    for (int pass = 0; pass < 20; ++pass) {
        for (int i = 0; i < 999999; ++i) {
            // The exponential of a value built from two logarithms, kept
            // within (0, 10] so the work values stay finite.
            double v = std::log(a + 1.0) + std::log(b + 1.0);
            if (v < 0.0) v = 1.0e-5;
            if (v > 10.0) v = 10.0;
            a = b;
            b = std::exp(v);
        }
    }
    work_a = a;
    work_b = b;
    seconds = static_cast<float>(cpu_seconds() - t0);
    // A zero reading becomes 0.01 s so the index stays finite, at most 1000. Example: 2.5 s gives
    // an index of 4.
    if (seconds == 0.0f) seconds = 0.01f;
    const float index = 10.0f / seconds;
    write_line(stdout, " Speed index for this machine = " + fmt_1pg(index, 12, 5));
    std::fflush(stdout);
}

}  // namespace enk
