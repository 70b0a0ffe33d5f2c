// A run management session for the run package tests: the manager in this
// process (listening on a free port of 127.0.0.1, its record and queue
// files in a private folder), real enk_agent processes in folders of their
// own, and a clock whose long pauses pass at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "runmgr/runmgr.h"
#include "testsupport/agent_process.h"
#include "testsupport/files.h"
#include "testsupport/screen.h"
#include "testsupport/sockets.h"
#include "transport/transport.h"

namespace enk::agenttest {

using namespace enk::testsupport;

// Wall clock = real time + the pauses skipped: a pause of 100 ms or more
// (the 2-second wait for a lost agent, the stop file's pause) takes one real
// millisecond and moves the clock on by its length.
struct SkippingClock {
    static inline std::atomic<std::int64_t> skipped{0};
    static inline std::int64_t (*real_wall)() = nullptr;
    static inline void (*real_sleep)(int) = nullptr;

    static std::int64_t wall() { return real_wall() + skipped.load(); }
    static void sleep(int ms) {
        if (ms >= 100) {
            skipped += ms;
            real_sleep(1);
        } else {
            real_sleep(ms);
        }
    }
    static void install() {
        reset_clock_hooks();
        real_wall = clock_hooks().wall_milliseconds;
        real_sleep = clock_hooks().sleep_milliseconds;
        skipped = 0;
        clock_hooks().wall_milliseconds = &SkippingClock::wall;
        clock_hooks().sleep_milliseconds = &SkippingClock::sleep;
    }
};

// One manage_run_package request, preset as the engine fills it; the test
// sets what it needs and run_package fills in the files and vectors.
struct PackageArgs : RunPackageRequest {
    PackageArgs() {
        restart_file_name = "dummyfile.dat";
        continue_on_failure = 1;
        package_index = 2;
    }
    std::vector<double> work;
    std::vector<int> failures;
};

// Parameter values of the test model (see model_script): p1 picks the
// behaviour, p2 makes each run's outputs its own.
struct RunValues {
    double p1;
    double p2;
};

class PackageTest : public ::testing::Test {
protected:
    static constexpr int kParameters = 2;
    static constexpr int kOutputs = 3;

    void SetUp() override {
        SkippingClock::install();
        ASSERT_NE(screen_.get(), nullptr);

        reset_control_data();
        ctx().message.clear();
        ctx().is_worker = false;
        write_file("case.orv", control_file_text(kParameters, kOutputs, "sh model.sh"));
        int status = 0;
        read_control_file(status, 0, 0, "case.orv", 1, 1);
        ASSERT_EQ(status, 0) << ctx().message;

        run_management() = RunManagement{};
        run_management().screen = screen_.get();
        port_ = testsupport::free_port();
        start_run_management(":" + std::to_string(port_), RUN_MANAGER_MAX_SLOTS);
        RunManagement& rm = run_management();
        rm.screen = screen_.get();
        ctx().case_name = "case";
        ctx().error_file_name = "case.per";
        ctx().start_hours = get_wall_clock_seconds() / 3600.0;
        exchange_run_dimensions(kParameters, kOutputs, 0, 0, 0);
        ASSERT_EQ(open_run_management_record("case.rmr"), 0);
        ASSERT_EQ(open_queue_file(pq_, PARAMETER_QUEUE_FILE_NAME), 0);
        ASSERT_EQ(open_queue_file(oq_, OBSERVATION_QUEUE_FILE_NAME), 0);
        ASSERT_EQ(preset_run_package(package_, 100), 0);
    }

    void TearDown() override {
        for (std::thread& t : releasers_) t.join();
        end_run_management();
        tcp_set_handshake_deadline_ms(0);
        tcp_set_send_deadline_ms(0);
        agents_.clear();
        close_run_management_record();
        close_queue_file(pq_);
        close_queue_file(oq_);
        close_all_units();
        run_management() = RunManagement{};
        reset_clock_hooks();
        reset_control_data();
    }

    // Starts an agent in folder agentK (a fresh folder unless it exists).
    AgentProcess& start_agent(int k) {
        const std::filesystem::path folder = temp_.path() / ("agent" + std::to_string(k));
        if (!std::filesystem::exists(folder / "case.orv")) make_agent_folder(folder, kParameters, kOutputs);
        agents_.push_back(std::make_unique<AgentProcess>(
            folder, std::vector<std::string>{"case.orv", "/h", "127.0.0.1:" + std::to_string(port_)}));
        return *agents_.back();
    }

    // Registers until `count` agents are known (they need their speed test
    // before they connect; the machine may be busy).
    void wait_for_agents(int count) {
        int highest = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventDeadlineMs);
        while (std::chrono::steady_clock::now() < end) {
            int lowest = 0, n = 0;
            std::vector<int> nodes;
            register_new_agents(lowest, highest, nodes, n);
            int alive = 0;
            for (int i = 1; i <= highest; ++i) alive += run_management().agents.receive_state[i] != 0 ? 1 : 0;
            if (alive >= count) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        FAIL() << "agents did not connect";
    }

    // Lets the runs with behaviour -7 and p2 = k end (see model_script).
    void release(int k) { write_file(temp_.path() / ("release" + std::to_string(k)), ""); }

    // From another thread, while the manager works: releases k once the
    // record (as flushed so far) shows an event line that `seen` accepts,
    // or at the deadline, so a run never waits for ever.
    void release_when(std::function<bool(const std::string&)> seen, int k) {
        const std::filesystem::path record = temp_.path() / "case.rmr";
        releasers_.emplace_back([this, record, seen, k] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventDeadlineMs);
            while (std::chrono::steady_clock::now() < end) {
                std::stringstream in(read_file(record));
                std::string line;
                bool found = false;
                while (!found && std::getline(in, line)) {
                    const std::size_t at = line.find(":- ");
                    found = at == 21 && seen(line.substr(at + 3));
                }
                if (found) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            release(k);
        });
    }

    void store_runs(const std::vector<RunValues>& runs) {
        for (std::size_t r = 0; r < runs.size(); ++r) {
            std::vector<double> v{0.0, runs[r].p1, runs[r].p2};
            ASSERT_EQ(store_run_results(kParameters, pq_, static_cast<int>(r) + 1, v, pq_.name, 1), 0);
        }
    }

    // Runs 1..n with the values (r, step x r), stored.
    std::vector<RunValues> store_numbered_runs(int n, double step) {
        std::vector<RunValues> runs;
        for (int r = 1; r <= n; ++r) runs.push_back({static_cast<double>(r), step * r});
        store_runs(runs);
        return runs;
    }

    void run_package(int run_count, PackageArgs& a) {
        a.parameter_queue = &pq_;
        a.observation_queue = &oq_;
        a.run_count = run_count;
        a.work_vector = &a.work;
        a.run_failure_count = &a.failures;
        a.package = &package_;
        manage_run_package(a);
    }

    std::vector<double> outputs(int run, bool* failed = nullptr) {
        std::vector<double> v;
        EXPECT_EQ(retrieve_run_results(kOutputs, oq_, run, v, oq_.name, 0, failed), 0);
        return std::vector<double>(v.begin() + 1, v.begin() + 1 + kOutputs);
    }
    std::vector<double> returned_parameters(int run) {
        std::vector<double> v;
        EXPECT_EQ(retrieve_run_results(kParameters, pq_, run, v, pq_.name, 0), 0);
        return std::vector<double>(v.begin() + 1, v.begin() + 1 + kParameters);
    }
    // The model's outputs for a run's values.
    static std::vector<double> expected(const RunValues& v) {
        return {v.p1 * 1 + v.p2, v.p1 * 2 + v.p2, v.p1 * 3 + v.p2};
    }

    // Event texts of the record (what follows ":- ").
    std::vector<std::string> events() {
        flush_run_management_record();
        std::vector<std::string> out;
        std::stringstream in(read_file("case.rmr"));
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t at = line.find(":- ");
            if (at != std::string::npos && at == 21) out.push_back(line.substr(at + 3));
        }
        return out;
    }
    bool has_event(const std::string& text) {
        for (const std::string& e : events()) {
            if (e == text) return true;
        }
        return false;
    }
    std::string all_events() {
        std::string s;
        for (const std::string& e : events()) s += e + "\n";
        return s;
    }
    // Everything written to the screen so far.
    std::string screen() { return screen_.all(); }
    // The node that carried out a run, from its "initiated" line (0: none).
    int node_of(int run) {
        const std::string head = "model run " + std::to_string(run) + " initiated using agent ";
        int node = 0;
        for (const std::string& e : events()) {
            if (e.rfind(head, 0) == 0) node = std::atoi(e.c_str() + head.size());
        }
        return node;
    }

    // Generous: the suite runs in parallel on a busy machine.
    static constexpr int kEventDeadlineMs = 40000;

    testsupport::TempWorkFolder temp_{"enk_package_test"};
    testsupport::ScreenFile screen_;
    int port_ = 0;
    QueueFile pq_;
    QueueFile oq_;
    RunPackage package_;
    std::vector<std::unique_ptr<AgentProcess>> agents_;
    std::vector<std::thread> releasers_;
};

}  // namespace enk::agenttest
