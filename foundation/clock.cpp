/*
 * Sends every clock reading and sleep through one static table of function pointers, filled with
 * the system defaults on first use. Each public function reads the table at each call, so hooks
 * replaced by a test take effect at once, and reset_clock_hooks copies the defaults back.
 * wall_seconds and wait_hundredths are built on the millisecond hooks, so they follow any
 * replacement too.
 */
#include "clock.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

namespace enk {

namespace {

std::int64_t default_wall_milliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void default_sleep_milliseconds(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double default_cpu_seconds() {
    timespec ts{};
    // When the per-process CPU clock is unavailable, std::clock is used instead.
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) {
        return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void default_local_date_time(LocalDateTime& out) {
    std::int64_t ms = default_wall_milliseconds();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    // The % truncates toward zero, so a time before the epoch gives a negative remainder. For
    // example, -1500 ms gives secs -1 and millis -500, which become secs -2 and millis 500.
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.seconds = static_cast<double>(tm.tm_sec) + static_cast<double>(millis) / 1000.0;
}

constexpr ClockHooks kDefaultHooks = {
    default_wall_milliseconds,
    default_sleep_milliseconds,
    default_cpu_seconds,
    default_local_date_time,
};

}  // namespace

ClockHooks& clock_hooks() {
    static ClockHooks hooks = kDefaultHooks;
    return hooks;
}

void reset_clock_hooks() { clock_hooks() = kDefaultHooks; }

std::int64_t wall_milliseconds() { return clock_hooks().wall_milliseconds(); }

std::int64_t wall_seconds() {
    std::int64_t ms = wall_milliseconds();
    // Floor division, so a time before the epoch still counts whole seconds.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

void sleep_milliseconds(int ms) { clock_hooks().sleep_milliseconds(ms); }

double cpu_seconds() { return clock_hooks().cpu_seconds(); }

LocalDateTime local_date_time() {
    LocalDateTime t{};
    clock_hooks().local_date_time(t);
    return t;
}

void wait_hundredths(int n) {
    // The product is taken in long long so a large n cannot overflow int before the clamp. An n of
    // zero or below still sleeps 1 ms.
    long long ms = 10LL * n;
    if (ms < 1) ms = 1;
    if (ms > INT_MAX) ms = INT_MAX;
    sleep_milliseconds(static_cast<int>(ms));
}

}  // namespace enk
