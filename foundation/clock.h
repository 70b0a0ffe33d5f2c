// Clocks and sleeps through one small seam that tests can replace, so time
// rules can be tested in milliseconds.
#pragma once

#include <cstdint>

namespace enk {

struct LocalDateTime {
    int year, month, day, hour, minute;
    double seconds;  // seconds with milliseconds
};

struct ClockHooks {
    std::int64_t (*wall_milliseconds)();   // since the epoch
    void (*sleep_milliseconds)(int ms);
    double (*cpu_seconds)();               // processor time of the process
    void (*local_date_time)(LocalDateTime& out);
};

// The hooks in use; tests may replace them and restore the defaults.
ClockHooks& clock_hooks();
void reset_clock_hooks();

std::int64_t wall_seconds();          // whole seconds since the epoch (64-bit)
std::int64_t wall_milliseconds();
void sleep_milliseconds(int ms);
double cpu_seconds();
LocalDateTime local_date_time();

// Sleeps max(1, 10*n) milliseconds.
void wait_hundredths(int n);

}  // namespace enk
