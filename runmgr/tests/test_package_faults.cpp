// Results that break the protocol: a result is taken only when the
// parameter values it carries are those handed out for its run (up to
// rounding); anything else closes the peer and the run goes to an honest
// agent, before the failure bands are looked at. A run that a peer holds
// for ever is handed to an idle agent as well.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "package_session.h"
#include "runmgr/package_internal.h"
#include "testsupport/hostile_peer.h"

namespace enk::agenttest {
namespace {

using testsupport::HostileKind;
using testsupport::HostileOptions;
using testsupport::HostilePeer;

TEST(ReturnedValues, MatchUpToTheRoundingBoundAndNoFurther) {
    struct Case {
        double sent, returned;
        bool matches;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {100.0, 100.0, true},
        {100.0, 100.99, true},      // inside 1e-2 relative
        {100.0, 99.01, true},
        {100.0, 101.01, false},     // just outside
        {100.0, 98.99, false},
        {-2.5e-4, -2.52e-4, true},  // relative, whatever the size
        {-2.5e-4, -2.53e-4, false},
        {-2.5e-4, 2.5e-4, false},   // the sign counts
        {0.0, -0.0, true},          // near zero the absolute floor serves
        {0.0, 9.0e-21, true},
        {0.0, 2.0e-20, false},
        {1.0e-25, 0.0, true},
        {1.0e-18, 0.0, false},
        {1.0e300, 1.0e300, true},
        {1.0, nan, false},
        {1.0, inf, false},
        {nan, nan, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(returned_value_matches(c.sent, c.returned), c.matches) << c.sent << " / " << c.returned;
    }
}

struct FaultCase {
    const char* name;
    HostileKind kind;
    double band_value;
    double scale;
    // 1: the peer's results are taken; 0: each is a protocol fault.
    bool taken;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ReturnedResults : public PackageTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void TearDown() override {
        if (peer_) peer_->stop();
        PackageTest::TearDown();
    }

    // The node that was given the run first (the peer, registered before the
    // honest agent with the better benchmark, is given run 1).
    int first_node_of(int run) {
        const std::string head = "model run " + std::to_string(run) + " initiated using agent ";
        for (const std::string& e : events()) {
            if (e.rfind(head, 0) == 0) return std::atoi(e.c_str() + head.size());
        }
        return 0;
    }

    std::unique_ptr<HostilePeer> peer_;
};

TEST_P(ReturnedResults, AreTakenOnlyWhenTheirValuesAreThoseSent) {
    const FaultCase& fc = GetParam();
    HostileOptions o;
    o.kind = fc.kind;
    o.band_value = fc.band_value;
    o.scale = fc.scale;
    o.connections = 2;
    peer_ = std::make_unique<HostilePeer>(port_, o);
    // The peer is registered first, with the best benchmark: it gets run 1.
    wait_for_agents(fc.kind == HostileKind::run_not_given ? 2 : 1);
    start_agent(1);
    const std::vector<RunValues> runs = store_numbered_runs(6, 10.0);
    PackageArgs a;
    run_package(6, a);

    EXPECT_EQ(a.status, 0) << ctx().message;
    const int first = first_node_of(1);
    ASSERT_GT(first, 0) << all_events();
    ASSERT_GE(peer_->runs_taken(), 1);
    int by_peer = 0;
    for (int r = 1; r <= 6; ++r) {
        const int node = node_of(r);
        const RunValues& v = runs[static_cast<std::size_t>(r - 1)];
        const std::string fault = "model run " + std::to_string(r) + " returned by agent " + std::to_string(first) +
                                  " with parameter values other than those sent; result discarded and agent "
                                  "disconnected.";
        if (fc.taken && run_management().agents.registered_identification[node].rfind("hostile", 0) == 0) {
            ++by_peer;
            EXPECT_EQ(outputs(r), (std::vector<double>{1.0, 1.0, 1.0})) << r;
            const std::vector<double> back = returned_parameters(r);
            EXPECT_EQ(back, (std::vector<double>{v.p1 * fc.scale, v.p2 * fc.scale})) << r;
        } else {
            // Completed by the honest agent with its own values.
            EXPECT_EQ(outputs(r), expected(v)) << r << "\n" << all_events();
            EXPECT_EQ(returned_parameters(r), (std::vector<double>{v.p1, v.p2})) << r;
        }
        if (!fc.taken && r == 1) {
            EXPECT_TRUE(has_event(fault)) << all_events();
        }
    }
    peer_->stop();
    if (fc.taken) {
        EXPECT_GE(by_peer, 1) << all_events();
    } else {
        // Every result the peer sent was found out, and closed its
        // connection; no band was ever read from one.
        int faults = 0;
        for (const std::string& e : events()) {
            if (e.find(" with parameter values other than those sent; result discarded and agent disconnected.") !=
                std::string::npos) {
                ++faults;
            }
        }
        EXPECT_EQ(faults, peer_->results_sent()) << all_events();
        EXPECT_EQ(all_events().find("failure"), std::string::npos) << all_events();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReturnedResults,
    ::testing::Values(FaultCase{"RoundedUp", HostileKind::scaled, 0.0, 1.005, true},
                      FaultCase{"RoundedDown", HostileKind::scaled, 0.0, 0.995, true},
                      FaultCase{"TooHigh", HostileKind::scaled, 0.0, 1.02, false},
                      FaultCase{"TooLow", HostileKind::scaled, 0.0, 0.98, false},
                      FaultCase{"NotFinite", HostileKind::not_finite, 0.0, 1.0, false},
                      FaultCase{"RandomBytes", HostileKind::random_bytes, 0.0, 1.0, false},
                      FaultCase{"FailedBand", HostileKind::band, FAILED_RUN_VALUE, 1.0, false},
                      FaultCase{"NumcomBand", HostileKind::band, UNKNOWN_COMMAND_VALUE, 1.0, false},
                      FaultCase{"RereferencingBand", HostileKind::band, NO_REREFERENCING_VALUE, 1.0, false},
                      FaultCase{"InstructionBand", HostileKind::band, INSTRUCTION_FAILURE_VALUE, 1.0, false},
                      FaultCase{"InputFilesBand", HostileKind::band, INPUT_NOT_WRITTEN_VALUE, 1.0, false},
                      FaultCase{"RunNotGiven", HostileKind::run_not_given, 0.0, 1.0, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A result for the values sent keeps its meaning: a band value ends the
// package with its message, a failed run is a failed run.
TEST_F(PackageTest, AMatchingResultInABandKeepsItsMeaning) {
    HostileOptions o;
    o.kind = HostileKind::echo_band;
    o.band_value = UNKNOWN_COMMAND_VALUE;
    o.connections = 1;
    HostilePeer peer(port_, o);
    wait_for_agents(1);
    store_runs({{1.0, 10.0}, {2.0, 20.0}});
    PackageArgs a;
    run_package(2, a);
    peer.stop();
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(ctx().message,
              "The ORVA control file employed by KV_ORVA has a different NUMCOM setting from that employed by agent "
              "number 1. This agent was asked to use a model command with an out-of-range index according to the "
              "ORVA control file which it is using.");
}

// A peer that takes a run and never answers: once every other run is done
// and the run has been out longer than the overdue bound, an idle agent
// gets it as well.
class StalledRuns : public PackageTest {
protected:
    void TearDown() override {
        if (peer_) peer_->stop();
        set_overdue_floor_seconds(0.0);
        PackageTest::TearDown();
    }
    int completions() {
        int n = 0;
        for (const std::string& e : events()) n += e.find(" completed by agent ") != std::string::npos ? 1 : 0;
        return n;
    }
    // A silent peer (node 1, registered first: it gets run 1) and an honest
    // agent (node 2).
    void silent_peer_and_agent() {
        HostileOptions o;
        o.kind = HostileKind::silent;
        o.connections = 1;
        peer_ = std::make_unique<HostilePeer>(port_, o);
        wait_for_agents(1);
        start_agent(1);
    }
    // From a thread beside the manager: until the record (as flushed so
    // far) has the event line, or the deadline.
    void wait_for_record_line(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventDeadlineMs);
        while (std::chrono::steady_clock::now() < end) {
            if (read_file("case.rmr").find(":- " + text + "\n") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::unique_ptr<HostilePeer> peer_;
};

TEST_F(StalledRuns, ASilentPeersRunGoesToAnIdleAgentAfterTheBound) {
    set_overdue_floor_seconds(0.3);
    silent_peer_and_agent();
    const std::vector<RunValues> runs = store_numbered_runs(4, 10.0);
    PackageArgs a;
    run_package(4, a);

    EXPECT_EQ(a.status, 0) << ctx().message;
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(outputs(r), expected(runs[static_cast<std::size_t>(r - 1)])) << r;
    // The peer (node 1) took run 1; the honest agent (node 2) did it again.
    const std::vector<std::string> ev = events();
    const auto at = [&](const std::string& text) {
        return std::find(ev.begin(), ev.end(), text) - ev.begin();
    };
    const auto handed = at("overdue run using agent 1; model run 1 may be re-assigned to another agent.");
    ASSERT_LT(handed, static_cast<long>(ev.size())) << all_events();
    EXPECT_LT(at("model run 1 initiated using agent 1."), handed);
    EXPECT_GT(at("model run 1 initiated using agent 2."), handed) << all_events();
    EXPECT_GT(at("model run 1 completed by agent 2."), handed) << all_events();
    EXPECT_EQ(peer_->results_sent(), 0);
    // The screen said once what the package waited for.
    const std::string s = screen();
    const std::string line = "\n    Waiting for model run 1 on agent 1.\n";
    ASSERT_NE(s.find(line), std::string::npos) << s;
    EXPECT_EQ(s.find(line, s.find(line) + 1), std::string::npos) << s;
    // The peer still holds its copy: its late result would be dropped.
    EXPECT_EQ(run_package_state().node_run[1], -999);
}

TEST_F(StalledRuns, TheFirstOfTwoResultsWinsAndTheOtherIsDropped) {
    set_overdue_floor_seconds(0.3);
    start_agent(1);
    start_agent(2);
    wait_for_agents(2);
    // Run 1 lasts until it has been handed to the second agent as well;
    // then both copies end.
    const std::vector<RunValues> runs = {{-7.0, 1.0}, {2.0, 20.0}, {3.0, 30.0}};
    store_runs(runs);
    release_when([](const std::string& e) { return e.rfind("overdue run using agent ", 0) == 0; }, 1);
    PackageArgs a;
    run_package(3, a);
    EXPECT_EQ(a.status, 0) << ctx().message;
    for (int r = 1; r <= 3; ++r) EXPECT_EQ(outputs(r), expected(runs[static_cast<std::size_t>(r - 1)])) << r;
    int initiated = 0, completed = 0;
    for (const std::string& e : events()) {
        initiated += e.rfind("model run 1 initiated using agent ", 0) == 0 ? 1 : 0;
        completed += e.rfind("model run 1 completed by agent ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(initiated, 2) << all_events();
    EXPECT_EQ(completed, 1) << all_events();
    // The later copy's result is dropped, in this package or (when it
    // comes after its end) in the next, which lasts until it is.
    release_when([](const std::string& e) { return e.find("; old run so results not needed.") != std::string::npos; },
                 2);
    store_runs({{-7.0, 2.0}});
    run_package(1, a);
    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(outputs(1), expected({-7.0, 2.0}));
    int dropped = 0;
    for (const std::string& e : events()) dropped += e.find("; old run so results not needed.") != std::string::npos;
    EXPECT_EQ(dropped, 1) << all_events();
}

TEST_F(StalledRuns, APeerLostWhileASecondAgentHasItsRunLeavesTheRunThere) {
    set_overdue_floor_seconds(0.3);
    silent_peer_and_agent();
    // Run 1 (the peer's) waits, on the honest agent, until the peer is gone.
    const std::vector<RunValues> runs = {{-7.0, 1.0}, {2.0, 20.0}, {3.0, 30.0}};
    store_runs(runs);
    std::thread driver([&] {
        // The hand-over follows the overdue line in the same pass; either
        // way the peer's loss must not send the run out a third time.
        wait_for_record_line("overdue run using agent 1; model run 1 may be re-assigned to another agent.");
        peer_->stop();
        wait_for_record_line("communications failure on node 1.");
        release(1);
    });
    PackageArgs a;
    run_package(3, a);
    driver.join();

    EXPECT_EQ(a.status, 0) << ctx().message;
    for (int r = 1; r <= 3; ++r) EXPECT_EQ(outputs(r), expected(runs[static_cast<std::size_t>(r - 1)])) << r;
    EXPECT_TRUE(has_event("communications failure on node 1.")) << all_events();
    int initiated = 0;
    for (const std::string& e : events()) initiated += e.rfind("model run 1 initiated using agent ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(initiated, 2) << all_events();
    EXPECT_TRUE(has_event("model run 1 completed by agent 2.")) << all_events();
}

// The overdue holder comes back (a new connection from its address with
// its identification) while the second agent does its run: the run stays
// with the second agent, whose result completes it, and is not sent out a
// third time.
TEST_F(StalledRuns, AHolderThatReappearsWhileASecondAgentHasItsRunLeavesTheRunThere) {
    set_overdue_floor_seconds(0.3);
    silent_peer_and_agent();
    const std::vector<RunValues> runs = {{-7.0, 1.0}, {2.0, 20.0}, {3.0, 30.0}};
    store_runs(runs);
    std::unique_ptr<HostilePeer> again;
    std::thread driver([&] {
        wait_for_record_line("model run 1 initiated using agent 2.");
        // From here the run is the second agent's to finish: however long
        // a busy machine makes it, it must not be found overdue there and
        // handed to the peer's new node, which is what this test excludes.
        set_overdue_floor_seconds(3600.0);
        HostileOptions o;
        o.kind = HostileKind::silent;
        o.connections = 1;
        again = std::make_unique<HostilePeer>(port_, o);
        wait_for_record_line("node 3 is new version of node 1.");
        release(1);
    });
    PackageArgs a;
    run_package(3, a);
    driver.join();
    if (again) again->stop();

    EXPECT_EQ(a.status, 0) << ctx().message;
    for (int r = 1; r <= 3; ++r) EXPECT_EQ(outputs(r), expected(runs[static_cast<std::size_t>(r - 1)])) << r;
    EXPECT_TRUE(has_event("node 3 is new version of node 1.")) << all_events();
    EXPECT_FALSE(has_event("job 1 assigned unstarted status.")) << all_events();
    int initiated = 0;
    for (const std::string& e : events()) initiated += e.rfind("model run 1 initiated using agent ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(initiated, 2) << all_events();
    EXPECT_TRUE(has_event("model run 1 completed by agent 2.")) << all_events();
    EXPECT_FALSE(has_event("model run completed by agent 2; old run so results not needed.")) << all_events();
}

// What a registration does to the run of a node that is replaced (a new
// node from its address with its identification) or whose slot a new
// connection takes: the run stays with a second agent that has it, else it
// is unstarted again.
TEST_F(PackageTest, ARegistrationLeavesARunWithASecondAgentThatHasIt) {
    struct Case {
        const char* what;
        int new_node;           // 3: a new version of node 1; 1: slot 1 taken again
        int second_agent_run;   // node 2's run (1: it has run 1 too)
        int run_state;          // of run 1 before
        int run_state_after;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"replaced, run with node 2", 3, 1, 2, 2, {"node 3 is new version of node 1."}},
        {"replaced, run unstarted again", 3, 0, 1, -1,
         {"node 3 is new version of node 1.", "job 1 assigned unstarted status."}},
        {"slot taken, run with node 2", 1, 1, 2, 2, {"communications failure on node 1."}},
        {"slot taken, run unstarted again", 1, 0, 1, -1,
         {"model run 1 previously undertaken by reappeared agent 1 assigned unstarted status."}},
    };
    AgentTable& table = run_management().agents;
    for (const Case& k : cases) {
        for (std::vector<std::string>* v : {&table.identification, &table.peer_address})
            if (v->size() < 4) v->resize(4);
        std::string id = "agent1";
        id.resize(256, ' ');
        table.identification[1] = table.identification[3] = id;
        table.identification[2] = "other" + std::string(251, ' ');
        table.peer_address[1] = table.peer_address[2] = table.peer_address[3] = "127.0.0.1";
        RunPackageState& s = run_package_state();
        s.run_state.assign(3, -1);
        s.node_run.assign(5, -1);
        s.node_run[1] = 1;
        s.node_run[2] = k.second_agent_run;
        s.node_run[3] = k.new_node == 3 ? 0 : -1;
        s.run_state[1] = k.run_state;
        PackageArgs a;
        a.parameter_queue = &pq_;
        a.observation_queue = &oq_;
        a.run_count = 2;
        a.package = &package_;
        package_detail::PackageCall c(a, a.work, a.failures);
        c.lowest = 1;
        c.highest = 3;
        const std::size_t before = events().size();
        package_detail::examine_new_nodes(c, {k.new_node});
        const std::vector<std::string> ev = events();
        EXPECT_EQ(std::vector<std::string>(ev.begin() + static_cast<long>(before), ev.end()), k.lines) << k.what;
        EXPECT_EQ(s.run_state[1], k.run_state_after) << k.what;
        EXPECT_EQ(s.node_run[1], -1) << k.what;
        EXPECT_EQ(s.node_run[2], k.second_agent_run) << k.what;
    }
}

TEST_F(StalledRuns, TheDefaultBoundIsAMinuteForQuickRuns) {
    silent_peer_and_agent();
    const std::vector<RunValues> runs = store_numbered_runs(4, 10.0);
    // Once the honest agent has done runs 2-4, the clock jumps to 58 s after
    // the peer took its run: the run stays with the peer; then 3 s more: it
    // is handed over.
    std::atomic<bool> early_handover{false};
    std::thread driver([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventDeadlineMs);
        while (peer_->runs_taken() < 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto taken = std::chrono::steady_clock::now();
        while (completions() < 3 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 taken);
        SkippingClock::skipped += 58000 - since.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        early_handover = read_file("case.rmr").find("overdue run using agent") != std::string::npos;
        SkippingClock::skipped += 3000;
    });
    PackageArgs a;
    run_package(4, a);
    driver.join();

    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_FALSE(early_handover.load());
    EXPECT_TRUE(has_event("overdue run using agent 1; model run 1 may be re-assigned to another agent."))
        << all_events();
    EXPECT_EQ(outputs(1), expected(runs[0]));
}

}  // namespace
}  // namespace enk::agenttest
