// The fatal exit: the framed block on the standard error stream, status 1,
// and every failure that ends the process.
#include "transport/transport.h"

#include "peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

using namespace enk;
using tt::Bytes;
using ::testing::Eq;
using ::testing::ExitedWithCode;

namespace {

// Fixture for the fatal-exit death tests; start_with_agents runs inside each EXPECT_EXIT body, so
// the manager, its port and the agent sockets exist only in the child that dies.
class Fatal : public ::testing::Test {
protected:
    // With the threadsafe style each child re-runs the test program up to the death statement
    // instead of forking with the parent's state as it stands.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Closing every node after each test keeps a manager set up in one test from carrying into the
    // next one in the same process.
    void TearDown() override { tcp_close_all(); }

    // A manager with one live agent on node 1 and a closed node 2.
    void start_with_agents() {
        port_ = tt::free_port();
        int node = -1;
        // An address with nothing before the colon sets this process up as the manager on port_,
        // with room for 8 nodes.
        tcp_init(8, ":" + std::to_string(port_), node);
        // Per-node tables sized to the 8 nodes, filled by tcp_accept_new_nodes; the tests never
        // look at their contents.
        std::vector<int> rs(8);
        std::vector<double> lr(8);
        std::vector<float> b(8);
        std::vector<std::string> id(8);
        std::vector<int> fresh;
        int highest = 0;
        for (int i = 0; i < 2; ++i) {
            int fd = tt::connect_to(port_);
            fds_.push_back(fd);
            // Each agent sends its reply at once; the loop then polls the accept until it reports
            // a fresh node or 10 s pass, so two rounds give nodes 1 and 2.
            tt::send_all(fd, tt::agent_reply(0, "agent", 1.0f));
            // The hand-shake may take several calls.
            const std::int64_t end = tt::now_ms() + 10000;
            do {
                tcp_accept_new_nodes(rs, lr, b, id, highest, fresh);
                if (!fresh.empty()) break;
                tcp_wait_ms(1);
            } while (tt::now_ms() < end);
        }
        ASSERT_EQ(highest, 2);
        ::close(fds_[1]);
        // A posted receive on node 2, whose agent end is closed, lets TCPTEST see the close:
        // status stays 0 while nothing is known and becomes -1 once it is; 500 polls of about 2 ms
        // bound the wait.
        TCPPOST(2, 0, 4, 1);
        int status = 0;
        for (int i = 0; i < 500 && status == 0; ++i) {
            TCPTEST(2, status);
            tcp_wait_ms(2);
        }
        // Node 2 now counts as closed, which every "closed socket 2" case below depends on.
        ASSERT_EQ(status, -1);
    }

    int port_ = 0;
    // fds_[0] is the agent end of node 1, fds_[1] that of node 2, already closed.
    std::vector<int> fds_;
};

// The frame: a blank line, the titled star line, a blank line, the message indented by one space,
// a blank line, then 78 stars after one space.
TEST_F(Fatal, BlockFramesTheMessage) {
    EXPECT_EXIT(tcp_fatal("Too many connections\n"), ExitedWithCode(1),
                Eq("\n ****************************** ORVA_KV Error *********************************\n"
                   "\n Too many connections\n\n " +
                   std::string(78, '*') + "\n"));
}

// A message with no line break of its own still gets the closing stars; fatal_block builds the
// same frame that the test above spells out.
TEST_F(Fatal, MessageWithoutLineBreakIsFollowedByTheStars) {
    EXPECT_EXIT(tcp_fatal("Cannot listen to TCP 3 port"), ExitedWithCode(1),
                Eq(tt::fatal_block("Cannot listen to TCP 3 port")));
}

// On the manager the named form puts "MASTER: " before the message and adds the line break.
TEST_F(Fatal, NamedOnTheManagerStartsWithMaster) {
    EXPECT_EXIT(
        {
            start_with_agents();
            tcp_fatal_named("Cannot store returned OBJ");
        },
        ExitedWithCode(1), Eq(tt::fatal_block("MASTER: Cannot store returned OBJ\n")));
}

// What the program wrote to its files before the fatal exit is in them
// afterwards, although nothing else is closed or flushed.
TEST_F(Fatal, BufferedFileOutputReachesItsFile) {
    // Forked, not re-run: the child writes where the parent reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char folder[] = "/tmp/enk_fatal_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/record";
    // The test neither flushes nor closes f, so the line can only reach the file if the fatal exit
    // flushes open streams itself.
    EXPECT_EXIT(
        {
            std::FILE* f = std::fopen(file.c_str(), "w");
            std::fputs(" a line of the run record\n", f);
            tcp_fatal("Cannot accept TCP 3 socket\n");
        },
        ExitedWithCode(1), Eq(tt::fatal_block("Cannot accept TCP 3 socket\n")));
    // Read back in the parent once the child has ended.
    std::FILE* f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, " a line of the run record\n");
    ::unlink(file.c_str());
    ::rmdir(folder);
}

TEST_F(Fatal, BadAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"4004", "Invalid host:port \"4004\"\n"},
        {":", "Invalid host:port \":\"\n"},
        {"", "Invalid host:port \"\"\n"},
        {"[::1]4004", "Invalid host:port \"[::1]4004\"\n"},
        {"[]:", "Invalid host:port \"[]:\"\n"},
        {":no-such-service-here", "Cannot resolve \":no-such-service-here\"\n"},
        // Numeric ports outside 1..65535 are refused, not wrapped.
        {":70000", "Invalid host:port \":70000\"\n"},
        {":0", "Invalid host:port \":0\"\n"},
        {"localhost:65536", "Invalid host:port \"localhost:65536\"\n"},
        // A text longer than the parsed copy is still shown whole.
        {std::string(70000, '7'), "Invalid host:port \"" + std::string(70000, '7') + "\"\n"},
    };
    // One child per case; the streamed address names the failing case in the test output.
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                int node = 0;
                tcp_init(8, c.first, node);
            },
            ExitedWithCode(1), Eq(tt::fatal_block(c.second)))
            << c.first;
    }
}

TEST_F(Fatal, PortInUseCannotBeBound) {
    // The holder keeps the port bound while tcp_init tries to bind it, so the bind fails.
    EXPECT_EXIT(
        {
            int port = 0;
            int holder = tt::listen_on_free_port(port);
            (void)holder;
            int node = 0;
            tcp_init(8, ":" + std::to_string(port), node);
        },
        ExitedWithCode(1), Eq(tt::fatal_block("Cannot bind socket to TCP port\n")));
}

// Every node operation's refusals, on a manager with node 1 live and node 2
// closed; highest node 2.
TEST_F(Fatal, NodeOperationRefusals) {
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Static, so that the lambdas without captures can use it.
    static char buf[4096];
    // Among the limits: size 1025 and negative sizes are refused, tag 2 or -1 is refused, and
    // 1024-byte items times 4194304 (2^32 bytes) is too many for TCPPOST.
    const std::vector<Case> cases = {
        {[] { TCPSEND(3, buf, 4, 1); }, "TCPSEND invalid node 3\n"},
        {[] { TCPSEND(-1, buf, 4, 1); }, "TCPSEND invalid node -1\n"},
        {[] { TCPSEND(2, buf, 4, 1); }, "TCPSEND closed socket 2\n"},
        {[] { TCPSEND(1, buf, 1025, 1); }, "TCPSEND invalid size 1025\n"},
        {[] { TCPSEND(1, buf, -1, 1); }, "TCPSEND invalid size -1\n"},
        {[] { TCPSEND(1, buf, 4, -2); }, "TCPSEND invalid count -2\n"},
        {[] { TCPRECV(3, buf, 4, 1); }, "TCPRECV invalid node 3\n"},
        {[] { TCPRECV(2, buf, 4, 1); }, "TCPRECV closed socket 2\n"},
        {[] { TCPRECV(1, buf, -4, 1); }, "TCPRECV invalid size -4\n"},
        {[] { TCPRECV(1, buf, 4, -5); }, "TCPRECV invalid count -5\n"},
        {[] { TCPPOST(9, 0, 4, 1); }, "TCPPOST invalid node 9\n"},
        {[] { TCPPOST(2, 0, 4, 1); }, "TCPPOST closed socket 2\n"},
        {[] { TCPPOST(1, 2, 4, 1); }, "TCPPOST invalid tag 2\n"},
        {[] { TCPPOST(1, 0, -8, 1); }, "TCPPOST invalid size -8\n"},
        {[] { TCPPOST(1, 1, 8, -1); }, "TCPPOST invalid count -1\n"},
        {[] { TCPPOST(1, 1, 1024, 4194304); }, "TCPPOST invalid count 4194304\n"},
        {[] {
             int s = 0;
             TCPTEST(3, s);
         },
         "TCPTEST invalid node 3\n"},
        {[] { TCPLOAD(3, 0, buf, 4, 1); }, "TCPLOAD invalid node 3\n"},
        {[] { TCPLOAD(2, 0, buf, 4, 1); }, "TCPLOAD closed socket 2\n"},
        {[] { TCPLOAD(1, -1, buf, 4, 1); }, "TCPLOAD invalid tag -1\n"},
        {[] { TCPLOAD(1, 0, buf, -4, 1); }, "TCPLOAD invalid size -4\n"},
        {[] { TCPLOAD(1, 0, buf, 4, -1); }, "TCPLOAD invalid count -1\n"},
        {[] { TCPLOAD(1, 0, buf, 4, 1); }, "TCPLOAD invalid count 1\n"},  // nothing posted yet
    };
    // A fresh child for each case, since the first fatal call ends the process.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EXIT(
            {
                start_with_agents();
                cases[i].call();
            },
            ExitedWithCode(1), Eq(tt::fatal_block(cases[i].message)))
            << cases[i].message;
    }
}

TEST_F(Fatal, BlockingReceiveFromAPeerThatCloses) {
    // Only 3 of the 8 requested bytes arrive before the peer closes; the blocking receive ends the
    // process instead of returning a short result.
    EXPECT_EXIT(
        {
            start_with_agents();
            tt::send_all(fds_[0], Bytes(3, 'x'));
            ::close(fds_[0]);
            char b[8];
            TCPRECV(1, b, 8, 1);
        },
        ExitedWithCode(1), Eq(tt::fatal_block("TCPRECV: error receiving data\n")));
}

// A receive already posted does not keep a node usable: once TCPTEST reports -1, loading from node
// 1 is refused as closed. If -1 never comes, the child exits normally and the expected exit code
// fails the test.
TEST_F(Fatal, LoadAfterThePeerClosedWithReceivesPosted) {
    EXPECT_EXIT(
        {
            start_with_agents();
            TCPPOST(1, 0, 8, 1);
            ::close(fds_[0]);
            int status = 0;
            for (int i = 0; i < 500 && status == 0; ++i) {
                TCPTEST(1, status);
                tcp_wait_ms(2);
            }
            if (status == -1) {
                double v;
                TCPLOAD(1, 0, &v, 8, 1);
            }
        },
        ExitedWithCode(1), Eq(tt::fatal_block("TCPLOAD closed socket 1\n")));
}

TEST_F(Fatal, AfterCloseAllEveryNodeIsInvalid) {
    // After tcp_close_all even node 0 is refused.
    EXPECT_EXIT(
        {
            start_with_agents();
            tcp_close_all();
            int s = 0;
            TCPTEST(0, s);
        },
        ExitedWithCode(1), Eq(tt::fatal_block("TCPTEST invalid node 0\n")));
}

TEST_F(Fatal, ChdirOrMkdirRefusals) {
    // A directory cannot be created under /proc, so the call fails and names the path.
    EXPECT_EXIT(tcp_chdir_or_mkdir("/proc/no/such/dir"), ExitedWithCode(1),
                Eq(tt::fatal_block("Cannot create directory /proc/no/such/dir\n")));
}

}  // namespace
