/*
 * Checks the clock wrappers against the fake clock installed before each test, and the real clock
 * that reset_clock_hooks brings back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "clock_fake.h"
#include "foundation/clock.h"

namespace enk {
namespace {

using testing_clock::fake;

class Clock : public ::testing::Test {
protected:
    void SetUp() override { testing_clock::install_fake_clock(); }
    void TearDown() override { reset_clock_hooks(); }
};

// Each hundredth is 10 ms, and any n below 1 still sleeps 1 ms; INT_MAX comes out as INT_MAX, not
// as an overflowed product.
TEST_F(Clock, WaitHundredthsSleepsTenMillisecondsEachAtLeastOne) {
    for (int n : {0, 1, 100, -5, INT_MAX}) wait_hundredths(n);
    EXPECT_EQ(fake().sleeps, (std::vector<int>{1, 10, 1000, 1, INT_MAX}));
}

TEST_F(Clock, WallSecondsAreWholeSecondsOfTheWallClock) {
    struct Case {
        std::int64_t ms, s;
    };
    // -1 ms gives -1 s, so whole seconds are taken toward minus infinity, and values beyond 32
    // bits pass through.
    for (Case c : {Case{0, 0}, Case{999, 0}, Case{1000, 1}, Case{5000000000123LL, 5000000000LL}, Case{-1, -1}}) {
        fake().wall_ms = c.ms;
        EXPECT_EQ(wall_seconds(), c.s) << c.ms;
        EXPECT_EQ(wall_milliseconds(), c.ms);
    }
}

// Runs on the real clock, so the bounds are loose: 2 s of drift, and 19 ms accepted for a 20 ms
// sleep.
TEST_F(Clock, ResetRestoresTheRealClock) {
    reset_clock_hooks();
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(std::llabs(wall_seconds() - now), 2);
    LocalDateTime t = local_date_time();
    EXPECT_GE(t.year, 2020);
    EXPECT_TRUE(t.month >= 1 && t.month <= 12);
    EXPECT_TRUE(t.seconds >= 0.0 && t.seconds < 61.0);
    double c0 = cpu_seconds();
    volatile double x = 0;
    for (int i = 0; i < 2000000; ++i) x = x + 1.0;
    EXPECT_GE(cpu_seconds(), c0);
    std::int64_t before = wall_milliseconds();
    sleep_milliseconds(20);
    EXPECT_GE(wall_milliseconds() - before, 19);
}

}  // namespace
}  // namespace enk
