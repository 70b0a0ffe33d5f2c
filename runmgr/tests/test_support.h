// Shared helpers of the run management tests: a private working folder, a
// driven clock, screen capture and fake agents speaking the protocol over
// raw sockets on 127.0.0.1 with their own byte encoding.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"
#include "testsupport/bytes.h"
#include "testsupport/files.h"
#include "testsupport/screen.h"
#include "testsupport/sockets.h"
#include "transport/transport.h"

namespace enk::test {

using testsupport::free_port;
using testsupport::le_f64;
using testsupport::le_i16;
using testsupport::le_i32;
using testsupport::read_file;
using testsupport::write_file;

// ---- driven clock --------------------------------------------------------

struct FakeClock {
    static inline std::int64_t now_ms = 0;
    static inline LocalDateTime local{2024, 3, 5, 9, 5, 3.5};
    static inline int sleeps = 0;
    static inline std::function<void()> on_sleep;

    static std::int64_t wall() { return now_ms; }
    static void sleep(int ms) {
        now_ms += ms;
        ++sleeps;
        if (on_sleep) on_sleep();
    }
    static double cpu() { return 0.0; }
    static void local_time(LocalDateTime& out) { out = local; }

    static void install(std::int64_t start_ms = 1000000) {
        now_ms = start_ms;
        local = LocalDateTime{2024, 3, 5, 9, 5, 3.5};
        sleeps = 0;
        on_sleep = nullptr;
        clock_hooks().wall_milliseconds = &FakeClock::wall;
        clock_hooks().sleep_milliseconds = &FakeClock::sleep;
        clock_hooks().cpu_seconds = &FakeClock::cpu;
        clock_hooks().local_date_time = &FakeClock::local_time;
    }
};

// The stamp the fake local time gives an event line.
inline const std::string kStamp = "   05 Mar 09:05:03.50";

// ---- fixture: private folder, clock, screen --------------------------------

class RunManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeClock::install();
        ASSERT_NE(screen_.get(), nullptr);
        run_management() = RunManagement{};
        run_management().screen = screen_.get();
        ctx().case_name = "case";
        ctx().message.clear();
        ctx().control_file_name = "case.orv";
        reset_control_data();
    }
    void TearDown() override {
        close_run_management_record();
        close_all_units();
        if (run_management().transport_active) tcp_close_all();
        tcp_set_send_deadline_ms(0);
        run_management() = RunManagement{};
        reset_clock_hooks();
        reset_control_data();
    }
    // Everything written to the screen since the last call.
    std::string screen() { return screen_.take(); }

    testsupport::TempWorkFolder folder_{"runmgr_test"};
    testsupport::ScreenFile screen_;
};

// ---- sockets ---------------------------------------------------------------

// An agent of the test's own making: connects, sends its hand-shake reply at
// once (it waits in the socket until the manager accepts), then reads and
// writes raw bytes.
class FakeAgent {
public:
    FakeAgent(int port, const std::string& identification, float benchmark)
        : fd_(testsupport::connect_to(port)) {
        send(testsupport::agent_reply(0, identification, benchmark));
    }
    ~FakeAgent() { close(); }
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes) { testsupport::send_all(fd_, bytes); }
    // Reads exactly n bytes (the test's TIMEOUT guards a manager that never
    // sends them).
    std::string read(std::size_t n) { return testsupport::recv_exact(fd_, n, -1); }
    // Bytes waiting right now (none: empty).
    std::string read_available() { return testsupport::recv_available(fd_); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Starts the manager's transport on a free port; returns the port.
inline int start_manager() {
    const int port = free_port();
    start_run_management(":" + std::to_string(port), RUN_MANAGER_MAX_SLOTS);
    return port;
}

// Registers until `count` new nodes appeared (the connections may need a
// moment to show on the listening socket).
// Generous: the suite runs in parallel on a busy machine.
constexpr int EVENT_DEADLINE_MS = 20000;

inline bool before(std::chrono::steady_clock::time_point end) { return std::chrono::steady_clock::now() < end; }

inline std::vector<int> register_until(int count) {
    std::vector<int> all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EVENT_DEADLINE_MS);
    while (static_cast<int>(all.size()) < count) {
        int lowest = 0, highest = 0, n = 0;
        std::vector<int> nodes;
        register_new_agents(lowest, highest, nodes, n);
        all.insert(all.end(), nodes.begin(), nodes.end());
        if (static_cast<int>(all.size()) >= count || !before(end)) break;
        ::usleep(1000);
    }
    return all;
}

// Polls the node until it reports something other than 0 (still working).
inline int poll_until_done(int node) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EVENT_DEADLINE_MS);
    for (;;) {
        const int p = poll_model_run(node);
        if (p != 0 || !before(end)) return p;
        ::usleep(1000);
    }
}

}  // namespace enk::test
