// The hostile peer the run management and example suites set against the
// manager: a peer meant to lie about the parameter values of a run must never
// send the values it was sent, whatever the timing, or a correct manager
// would take its result and the suite would fail a correct program. Here a
// manager played by the test gives it the runs that once let it echo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "testsupport/bytes.h"
#include "testsupport/hostile_peer.h"
#include "testsupport/sockets.h"

namespace tt = enk::testsupport;

namespace {

constexpr int kParameters = 3;
constexpr int kOutputs = 2;
constexpr int kWaitMs = 30000;

// Accepts the peer's next connection and makes the hand-shake; -1 on
// failure.
int accept_peer(const tt::Listener& manager) {
    const int fd = manager.accept(kWaitMs);
    if (fd < 0) return -1;
    if (!tt::send_all(fd, tt::manager_handshake(kParameters, kOutputs)) ||
        tt::recv_exact(fd, 264, kWaitMs).size() != 264) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool give_run(int fd, const std::vector<double>& values) { return tt::send_all(fd, tt::run_command(values)); }

// The parameter values of the peer's answer (empty when none came).
std::vector<double> answered_values(int fd) {
    const std::string answer = tt::recv_exact(fd, 8 * (kParameters + kOutputs), kWaitMs);
    std::vector<double> values;
    if (answer.size() != 8 * (kParameters + kOutputs)) return values;
    for (std::size_t i = 0; i < kParameters; ++i) values.push_back(tt::f64_at(answer, 8 * i));
    return values;
}

// Whether the manager, which takes a returned value within a hundredth of
// the one sent (1e-20 near zero), would take these values for those sent.
bool manager_would_take(const std::vector<double>& returned, const std::vector<double>& sent) {
    if (returned.size() != sent.size()) return false;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (!std::isfinite(returned[i])) return false;
        if (std::fabs(returned[i] - sent[i]) > std::max(1.0e-2 * std::fabs(sent[i]), 1.0e-20)) return false;
    }
    return true;
}

struct SameRunCase {
    const char* name;
    tt::HostileKind kind;
    int lanes;
    std::vector<double> values;
};

void PrintTo(const SameRunCase& c, std::ostream* os) { *os << c.name; }

class HostilePeerLies : public ::testing::TestWithParam<SameRunCase> {};

// Every lane of the peer is given the same run at once; every answer must
// still be a lie the manager finds out.
TEST_P(HostilePeerLies, EvenWhereItsChangeWouldEchoTheValuesSent) {
    const SameRunCase& c = GetParam();
    tt::Listener manager;
    tt::HostileOptions o;
    o.kind = c.kind;
    o.connections = 1;
    tt::HostilePeer peer(manager.port(), o);
    std::vector<int> fds;
    for (int lane = 0; lane < c.lanes; ++lane) {
        fds.push_back(accept_peer(manager));
        ASSERT_GE(fds.back(), 0);
    }
    for (int fd : fds) ASSERT_TRUE(give_run(fd, c.values));
    for (int fd : fds) {
        const std::vector<double> back = answered_values(fd);
        ASSERT_EQ(back.size(), c.values.size());
        EXPECT_FALSE(manager_would_take(back, c.values)) << back[0] << " " << back[1] << " " << back[2];
    }
    for (int fd : fds) ::close(fd);
    peer.stop();
    EXPECT_EQ(peer.results_sent(), c.lanes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePeerLies,
    ::testing::Values(
        // Each lane of a pair answers with the values of the run the other
        // holds: here its own.
        SameRunCase{"RunNotGivenBothLanesOnOneRun", tt::HostileKind::run_not_given, 2, {3.0, -2.5e-4, 0.0}},
        // Values off by half and one more leave -2 where it was.
        SameRunCase{"BandAtItsFixedPoint", tt::HostileKind::band, 1, {-2.0, -2.0, -2.0}}),
    [](const ::testing::TestParamInfo<SameRunCase>& info) { return std::string(info.param.name); });

// The two lanes trade the values of their runs; the trade is over once both
// have answered. A lane given again the run the other lane answered before
// must not find that run's values left over from then.
TEST(HostilePeerRunNotGiven, NoValuesOutliveTheRunTheyCameWith) {
    tt::Listener manager;
    tt::HostileOptions o;
    o.kind = tt::HostileKind::run_not_given;
    o.connections = 1;
    tt::HostilePeer peer(manager.port(), o);
    const int first = accept_peer(manager);
    const int second = accept_peer(manager);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const std::vector<double> run1{1.0, 10.0, 100.0};
    const std::vector<double> run2{2.0, 20.0, 200.0};
    ASSERT_TRUE(give_run(first, run1));
    ASSERT_TRUE(give_run(second, run2));
    EXPECT_EQ(answered_values(first), run2);
    EXPECT_EQ(answered_values(second), run1);

    // Both connections stay open, as when the manager has not yet closed
    // them or the peer has not yet seen it; the first is given run 2.
    ASSERT_TRUE(give_run(first, run2));
    const std::vector<double> back = answered_values(first);
    ASSERT_EQ(back.size(), run2.size());
    EXPECT_FALSE(manager_would_take(back, run2)) << back[0] << " " << back[1] << " " << back[2];
    ::close(first);
    ::close(second);
    peer.stop();
    EXPECT_EQ(peer.results_sent(), 3);
}

}  // namespace
