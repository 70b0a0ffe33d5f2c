// A replaceable clock for tests: time stands still unless a test moves it,
// and sleeping only records how long was asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/clock.h"

namespace enk::testing_clock {

struct FakeClock {
    std::int64_t wall_ms = 0;
    double cpu = 0.0;
    LocalDateTime local{2024, 1, 1, 0, 0, 0.0};
    std::vector<int> sleeps;
    // When set, called for every reading of the local date and time
    // (lets a test make the clock move).
    std::function<void(LocalDateTime&)> on_local;
    std::function<double()> on_cpu;
};

inline FakeClock& fake() {
    static FakeClock f;
    return f;
}

inline void install_fake_clock() {
    fake() = FakeClock{};
    ClockHooks& h = clock_hooks();
    h.wall_milliseconds = [] { return fake().wall_ms; };
    h.sleep_milliseconds = [](int ms) {
        fake().sleeps.push_back(ms);
        fake().wall_ms += ms;
    };
    h.cpu_seconds = [] { return fake().on_cpu ? fake().on_cpu() : fake().cpu; };
    h.local_date_time = [](LocalDateTime& out) {
        if (fake().on_local) fake().on_local(fake().local);
        out = fake().local;
    };
}

}  // namespace enk::testing_clock
