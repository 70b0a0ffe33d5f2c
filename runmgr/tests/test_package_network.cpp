// The run package manager and the network: a peer from another address
// that claims a busy agent's identification is a new agent, not that agent
// restarted, so the busy agent keeps its run.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "foundation/text.h"
#include "package_session.h"

namespace enk::agenttest {
namespace {

// Waits until the record (as flushed so far) holds an event line that
// begins with `head`, at most deadline_ms.
bool record_shows(const std::filesystem::path& record, const std::string& head, int deadline_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (std::chrono::steady_clock::now() < end) {
        std::stringstream in(read_file(record));
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t at = line.find(":- ");
            if (at == 21 && line.compare(at + 3, head.size(), head) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(PackageTest, APeerFromAnotherAddressClaimingABusyAgentsIdentificationIsANewAgent) {
    if (!testsupport::loopback_source_usable("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 does not reach the loopback";
    start_agent(1);
    wait_for_agents(1);
    const std::string honest = run_management().agents.identification[1];
    // The run lasts until the claimant has been registered.
    store_runs({{-7.0, 9.0}});
    release_when([](const std::string& e) { return e.rfind("index of 2 assigned to agent", 0) == 0; }, 9);

    // Once the run is out on the honest agent, a peer from 127.0.0.2 claims
    // its identification. Should it ever be given a run it closes, so the
    // package cannot wait on it.
    std::atomic<int> claimant{-1};
    std::thread peer([&] {
        if (!record_shows(temp_.path() / "case.rmr", "model run 1 initiated using agent 1", kEventDeadlineMs)) return;
        const int fd = testsupport::connect_from("127.0.0.2", port_);
        if (fd < 0) return;
        claimant = fd;
        testsupport::send_all(fd, testsupport::agent_reply(0, trim_right(honest), 1.0f));
        if (testsupport::recv_exact(fd, 34, kEventDeadlineMs).size() != 34) return;
        if (!testsupport::recv_exact(fd, 1, kEventDeadlineMs).empty()) ::shutdown(fd, SHUT_RDWR);
    });
    PackageArgs a;
    run_package(1, a);
    if (claimant >= 0) ::shutdown(claimant, SHUT_RDWR);
    peer.join();
    if (claimant >= 0) ::close(claimant);

    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(outputs(1), expected({-7.0, 9.0}));
    EXPECT_TRUE(has_event("index of 2 assigned to agent working in directory \"" + trim_right(honest) + "\"."))
        << all_events();
    EXPECT_FALSE(has_event("node 2 is new version of node 1.")) << all_events();
    EXPECT_FALSE(has_event("job 1 assigned unstarted status.")) << all_events();
    EXPECT_TRUE(has_event("model run 1 completed by agent 1.")) << all_events();
    EXPECT_EQ(run_management().agents.peer_address[1], "127.0.0.1");
    EXPECT_EQ(run_management().agents.peer_address[2], "127.0.0.2");
}

}  // namespace
}  // namespace enk::agenttest
