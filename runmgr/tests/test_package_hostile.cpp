// The run package manager against a hostile network: silent peers, slow
// senders, random bytes and peers that speak out of turn connect while an
// honest enk_agent carries out the package. Nobody but the honest agent may
// complete a run, and none of them may hold the manager up.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "package_session.h"
#include "testsupport/bytes.h"

namespace enk::agenttest {
namespace {

// Reproducible noise (a linear congruential sequence).
std::string noise(std::uint32_t seed, std::size_t n) {
    std::string out;
    out.reserve(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        out.push_back(static_cast<char>(x >> 24));
    }
    return out;
}

// True when the far end closed the connection, whatever it had sent before
// (read and thrown away), within a generous time.
bool closed_by_manager(int fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

// True once everything sent on fd has reached the other end (nothing left
// unacknowledged in the send queue), within a generous time.
bool all_taken_by_peer(int fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        int unacknowledged = -1;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class HostilePeers : public PackageTest {
protected:
    void TearDown() override {
        for (std::thread& t : peer_threads_) t.join();
        PackageTest::TearDown();
        for (int fd : peers_) ::close(fd);
    }

    int connect_peer() {
        const int fd = testsupport::connect_to(port_);
        EXPECT_GE(fd, 0);
        peers_.push_back(fd);
        return fd;
    }

    // The node of the one agent whose folder is agentK, from its
    // registration line.
    int node_of_folder(int k) {
        const std::string tail = "agent" + std::to_string(k) + "\".";
        int node = 0;
        for (const std::string& e : events()) {
            if (e.rfind("index of ", 0) == 0 && e.size() > tail.size() &&
                e.compare(e.size() - tail.size(), tail.size(), tail) == 0) {
                node = std::atoi(e.c_str() + 9);
            }
        }
        return node;
    }

    // Every run completed exactly once, by `node`, with the honest model's
    // values.
    void expect_only_honest_results(const std::vector<RunValues>& runs, int node) {
        int completions = 0;
        for (const std::string& e : events()) {
            if (e.rfind("model run ", 0) == 0 && e.find(" completed by agent ") != std::string::npos) {
                ++completions;
                EXPECT_EQ(e.substr(e.size() - (std::to_string(node).size() + 1)), std::to_string(node) + ".") << e;
            }
        }
        EXPECT_EQ(completions, static_cast<int>(runs.size())) << all_events();
        for (std::size_t r = 1; r <= runs.size(); ++r) {
            EXPECT_EQ(outputs(static_cast<int>(r)), expected(runs[r - 1])) << r;
            EXPECT_EQ(returned_parameters(static_cast<int>(r)), (std::vector<double>{runs[r - 1].p1, runs[r - 1].p2}))
                << r;
        }
        const AgentTable& t = run_management().agents;
        for (int n = 1; n < static_cast<int>(t.successes.size()); ++n) {
            if (n == node) continue;
            EXPECT_EQ(t.successes[n] + t.failures[n], 0) << "node " << n;
        }
    }

    std::vector<int> peers_;
    std::vector<std::thread> peer_threads_;
};

TEST_F(HostilePeers, TenSilentPeersDoNotDelayAnHonestAgent) {
    // Hand-shake deadlines far beyond the test's own time limit: the package
    // can only complete if no silent peer is ever waited for.
    tcp_set_handshake_deadline_ms(600000);
    for (int i = 0; i < 10; ++i) connect_peer();
    start_agent(1);
    std::vector<RunValues> runs;
    for (int r = 1; r <= 6; ++r) runs.push_back({static_cast<double>(r), 10.0 * r});
    store_runs(runs);
    PackageArgs a;
    run_package(6, a);

    EXPECT_EQ(a.status, 0) << ctx().message;
    // The silent peers hold nodes 1-10, still in their hand-shakes: the
    // honest agent came after them and finished first.
    EXPECT_EQ(node_of_folder(1), 11) << all_events();
    EXPECT_EQ(tcp_pending_handshakes(), 10);
    expect_only_honest_results(runs, 11);
}

TEST_F(HostilePeers, NoHostilePeerEverPlantsAResult) {
    tcp_set_send_deadline_ms(2000);
    // A fake agent, registered first, with the best benchmark of all: it
    // would get the first run. While idle it sends what looks like results.
    const int early = connect_peer();
    testsupport::send_all(early, testsupport::agent_reply(0, "fast\\\\planter", 0.0001f));
    wait_for_agents(1);
    testsupport::send_all(early, noise(1, 4000));
    // The offer is in the manager's hands before the package starts.
    ASSERT_TRUE(all_taken_by_peer(early));

    // Sound replies with the same offer behind them; nothing but noise;
    // identifications no terminal should see.
    for (std::uint32_t i = 0; i < 5; ++i) {
        const int fd = connect_peer();
        testsupport::send_all(fd, testsupport::agent_reply(0, "planter" + std::to_string(i), 0.0001f) +
                                      noise(100 + i, 4000));
    }
    for (std::uint32_t i = 0; i < 5; ++i) testsupport::send_all(connect_peer(), noise(200 + i, 4000));
    const int loud = connect_peer();
    testsupport::send_all(loud, testsupport::agent_reply(0, std::string("\x1b]0;owned\x07\x9b" "2J", 11), 0.0001f) +
                                    noise(300, 64));
    // A slow sender: its reply in pieces as the manager answers; it leaves
    // once it has its node.
    const int slow = connect_peer();
    peer_threads_.emplace_back([slow] {
        const std::string reply = testsupport::agent_reply(0, "slow", 0.0001f);
        for (std::size_t at = 0; at < reply.size(); at += 66) {
            testsupport::send_all(slow, reply.substr(at, 66));
            ::usleep(20000);
        }
        testsupport::recv_exact(slow, 34, 20000);
        ::shutdown(slow, SHUT_RDWR);
    });

    start_agent(1);
    std::vector<RunValues> runs;
    for (int r = 1; r <= 8; ++r) runs.push_back({static_cast<double>(r), 100.0 * r});
    store_runs(runs);
    PackageArgs a;
    run_package(8, a);

    EXPECT_EQ(a.status, 0) << ctx().message;
    const int honest = node_of_folder(1);
    ASSERT_GT(honest, 0) << all_events();
    expect_only_honest_results(runs, honest);
    // The planter that registered was found out and closed before it got a
    // run.
    EXPECT_TRUE(closed_by_manager(early));
    // Nothing outside printable ASCII reached the screen or the record.
    for (const std::string& text : {screen(), read_file("case.rmr")}) {
        for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 32 && c <= 126)) << static_cast<int>(c);
    }
}

}  // namespace
}  // namespace enk::agenttest
