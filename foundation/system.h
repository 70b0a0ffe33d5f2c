// Command line, host:port text, dates, message wrapping and the machine
// speed test.
#pragma once

#include <cstdio>
#include <string>

namespace enk {

// Stores the process's arguments (called once by main).
void set_command_line_args(int argc, char** argv);
// The first 10 arguments (each cut at 256 characters) joined with single
// blanks, each followed by one blank; an argument holding a blank is put in
// double quotes unless it starts with a quote. Cut at 2000 characters.
std::string get_command_line();

// Checks a host:port text and sets ctx().is_manager / is_worker. Status 1
// when there is no colon. An unreadable or non-positive port writes its
// screen message and ends the process with exit status 1.
int parse_host_port_arg(const std::string& text);

// Mode != 0 records the start date and time; mode 0 sets seconds to the
// whole seconds since then.
void get_elapsed_seconds(int& seconds, int mode);
int count_days_between_dates(int d1, int m1, int y1, int d2, int m2, int y2);
bool is_leap_year(int year);
// "05 Mar"; "**" for a day that does not fit two digits, "***" for a bad
// month.
std::string format_day_month(int day, int month);
void busy_wait_hundredths(int n);

// Writes an empty line, then the text wrapped at 78 columns (see the
// routine for the indent rule). A blank text writes one empty line only.
// Status 1 when a write fails.
int write_wrapped_message(std::FILE* out, const std::string& text);

// The agent's speed test: a fixed workload of logarithms and exponentials.
// Writes " Speed index for this machine = " and 10/seconds (1P,G12.5) as one
// line to standard output.
void measure_machine_speed(double& work_a, double& work_b, float& start, float& seconds);

}  // namespace enk
