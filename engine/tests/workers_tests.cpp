// The upgrade's workers: their number from ENK_WORKERS and the CPUs, the
// ordered spreading of tasks over threads, and the built enk refusing a
// malformed ENK_WORKERS.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/workers.h"
#include "foundation/context.h"
#include "test_support.h"

using namespace enk;
using namespace enk_test;

namespace {

// The exact message workers_from_setting must leave in ctx().message for a refused value; the
// value is quoted as given, so a leading space or sign shows inside the quotes.
std::string refusal(const std::string& value) {
    return "Environment variable ENK_WORKERS must be a whole number of at least 1; it is \"" + value + "\".";
}

}  // namespace

TEST(Workers, NumberFromTheSettingAndTheCpus) {
    struct Case {
        const char* value;
        int cpus;
        int status, workers;
    };
    // Plain digits are accepted, leading zeros too ("004" gives 4). The result is capped at the
    // CPU count: "16" with 8 CPUs gives 8, and "3" with 2 gives 2. Any sign, space, letter,
    // exponent, fraction, zero, or number too long to fit is refused with status 1, and the worker
    // count is then not checked.
    const Case cases[] = {
        {nullptr, 8, 0, 8}, {"", 8, 0, 8},         // unset: every CPU
        {nullptr, 0, 0, 1},                        // no CPU known: one
        {"1", 8, 0, 1},     {"4", 8, 0, 4},     {"8", 8, 0, 8},
        {"16", 8, 0, 8},                           // lowers, never raises
        {"004", 8, 0, 4},   {"3", 2, 0, 2},
        {"0", 8, 1, 0},     {"-2", 8, 1, 0},    {"+2", 8, 1, 0},  {" 4", 8, 1, 0}, {"4 ", 8, 1, 0},
        {"4x", 8, 1, 0},    {"four", 8, 1, 0},  {"1e3", 8, 1, 0}, {"2.0", 8, 1, 0},
        {"9999999999", 8, 1, 0},                   // more digits than fit
    };
    for (const Case& c : cases) {
        const std::string what = c.value == nullptr ? "(unset)" : std::string("\"") + c.value + "\"";
        // Cleared before each case, so a message left by an earlier refused case cannot fail the
        // empty-message check of an accepted one.
        ctx().message.clear();
        // Starts at -1, so an accepted case that never writes workers is caught.
        int workers = -1;
        EXPECT_EQ(workers_from_setting(c.value, c.cpus, workers), c.status) << what;
        if (c.status == 0) {
            EXPECT_EQ(workers, c.workers) << what;
            EXPECT_EQ(ctx().message, "") << what;
        } else {
            EXPECT_EQ(ctx().message, refusal(c.value)) << what;
        }
    }
}

TEST(Workers, TasksAreTakenInOrderWithinTheWindow) {
    // Every pairing of 1, 2 and 8 workers with windows of 1, 3 and 16 is run over tasks numbered
    // 1..40.
    for (int workers : {1, 2, 8}) {
        for (int window : {1, 3, 16}) {
            const std::string what = "workers " + std::to_string(workers) + " window " + std::to_string(window);
            const int count = 40;
            std::atomic<int> last_done{0};
            std::atomic<int> beyond_window{0};
            std::atomic<int> bad_worker{0};
            std::vector<int> ran(count + 1, 0);
            std::vector<int> seen;
            const int result = run_in_order(
                count, workers, window,
                [&](int k, int w) {
                    // last_done is the last task handed to done. A task must not start more than
                    // window ahead of it: with window 3 and task 5 done, task 8 may start but task
                    // 9 counts as a breach.
                    if (k > last_done.load() + window) ++beyond_window;
                    if (w < 0 || w >= workers) ++bad_worker;
                    // Uneven work, so that tasks finish out of order.
                    if (k % 3 == 0) std::this_thread::yield();
                    // ran has a slot per task, with index 0 unused. Each task writes only its own
                    // slot, and done expects exactly 1, so a task run twice, or not yet run when
                    // its done comes, is caught.
                    ++ran[k];
                    // The status varies with k, so done can check that it receives each task's own
                    // status.
                    return k % 5;
                },
                [&](int k, int status) {
                    EXPECT_EQ(ran[k], 1) << what << " task " << k;
                    EXPECT_EQ(status, k % 5) << what;
                    // seen and last_done are written only by done, which must see the tasks in
                    // order 1..count.
                    seen.push_back(k);
                    last_done = k;
                    return 0;
                });
            EXPECT_EQ(result, 0) << what;
            std::vector<int> order(count);
            for (int k = 0; k < count; ++k) order[k] = k + 1;
            EXPECT_EQ(seen, order) << what;
            EXPECT_EQ(beyond_window.load(), 0) << what;
            EXPECT_EQ(bad_worker.load(), 0) << what;
        }
    }
}

TEST(Workers, AStopEndsTheTasks) {
    for (int workers : {1, 4}) {
        const int count = 50, window = 4, stop_at = 7;
        std::atomic<int> started{0};
        std::atomic<int> highest{0};
        std::vector<int> seen;
        const int result = run_in_order(
            count, workers, window,
            [&](int k, int) {
                ++started;
                int h = highest.load();
                // Raises highest to k unless a larger value is already stored; on failure
                // compare_exchange_weak reloads h, so the loop retries until the stored value is
                // at least k.
                while (k > h && !highest.compare_exchange_weak(h, k)) {
                }
                return 0;
            },
            [&](int k, int) {
                seen.push_back(k);
                return k == stop_at ? 2 : 0;
            });
        // done returns 2 at task 7, so run_in_order must return 2 and call done for no later task.
        EXPECT_EQ(result, 2) << workers;
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << workers;
        // No task beyond the window of the one that stopped was started.
        EXPECT_LE(highest.load(), stop_at + window - 1) << workers;
        // Compares the number of starts with the highest task started, so a skipped task shows as
        // a shortfall.
        EXPECT_EQ(started.load(), highest.load()) << workers;
    }
}

// An exception from a task (on a worker's thread) or from done (on the
// calling thread) reaches the caller as it does with one worker: the tasks
// before it are done in order, none far beyond it is started, and the
// process goes on.
TEST(Workers, AnExceptionReachesTheCallerAsWithOneWorker) {
    for (const bool in_done : {false, true}) {
        for (int workers : {1, 2, 8}) {
            const std::string what = std::string(in_done ? "done" : "work") + " workers " + std::to_string(workers);
            // Task 9 fails, in its work or in its done, so tasks 1..8 must reach done in order
            // first.
            const int count = 60, window = 4, thrower = 9;
            std::atomic<int> highest{0};
            std::vector<int> seen;
            std::string caught;
            try {
                run_in_order(
                    count, workers, window,
                    [&](int k, int) {
                        int h = highest.load();
                        while (k > h && !highest.compare_exchange_weak(h, k)) {
                        }
                        if (!in_done && k == thrower) throw std::runtime_error("task " + std::to_string(k));
                        return 0;
                    },
                    [&](int k, int) {
                        if (in_done && k == thrower) throw std::runtime_error("done " + std::to_string(k));
                        seen.push_back(k);
                        return 0;
                    });
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
            EXPECT_EQ(caught, std::string(in_done ? "done " : "task ") + std::to_string(thrower)) << what;
            std::vector<int> before(thrower - 1);
            for (int k = 0; k < thrower - 1; ++k) before[k] = k + 1;
            EXPECT_EQ(seen, before) << what;
            // Tasks up to thrower + window, 13 here, may have started before the failure stops new
            // ones.
            EXPECT_LE(highest.load(), thrower + window) << what;
        }
    }
}

// Of two tasks that throw, the caller gets the exception of the earlier
// task, as one worker would meet it, even when the later one threw first.
TEST(Workers, TheEarliestTasksExceptionWins) {
    // Four workers and a window of 8 let task 6 start while task 3 is still running.
    const int count = 12, window = 8;
    std::atomic<bool> later_thrown{false};
    std::vector<int> seen;
    std::string caught;
    try {
        run_in_order(
            count, 4, window,
            [&](int k, int) -> int {
                if (k == 6) {
                    later_thrown = true;
                    throw std::runtime_error("task 6");
                }
                if (k == 3) {
                    // Generous: the other workers start task 6 at once.
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (!later_thrown.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
                    throw std::runtime_error("task 3");
                }
                return 0;
            },
            [&](int k, int) {
                seen.push_back(k);
                return 0;
            });
    } catch (const std::runtime_error& e) {
        caught = e.what();
    }
    // Confirms task 6 did throw, so the earlier task's exception won over one already raised.
    EXPECT_TRUE(later_thrown.load());
    EXPECT_EQ(caught, "task 3");
    // Only tasks 1 and 2 come before the earliest thrower, so only they reach done.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Workers, EnkRefusesAMalformedSetting) {
    TempFolder dir;
    write_file(dir.path() / "good.orv", fixture("good.orv"));
    ::setenv(WORKERS_VARIABLE, "four", 1);
    // Runs the built program in a temporary folder holding good.orv, on a free port, with
    // ENK_WORKERS set to "four" only for this run.
    const ProcessResult r = run_enk(dir.path(), {"good", "/h", ":" + std::to_string(free_port())});
    ::unsetenv(WORKERS_VARIABLE);
    EXPECT_EQ(r.status, 1);
    // After the heading lines, the refusal is wrapped after "it is", with the quoted value on its
    // own indented line.
    EXPECT_EQ(r.out, lines({"", " ENK_KV Version 18.7.", "",
                            " Environment variable ENK_WORKERS must be a whole number of at least 1; it is ",
                            "   \"four\"."}));
}
