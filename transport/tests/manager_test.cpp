// The manager's end: listening, the hand-shake, the slot table, typed sends
// and posted receives, against fake agents speaking raw little-endian bytes.
#include "transport/transport.h"

#include "peer.h"
#include "testsupport/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace enk;
using tt::Bytes;

namespace {

class Manager : public ::testing::Test {
protected:
    void start(int max_slots = 16) {
        port_ = tt::free_port();
        int node = -7;
        tcp_init(max_slots, ":" + std::to_string(port_), node);
        ASSERT_EQ(node, 0);
        tcp_set_handshake_block("18.7", 5, 7, 3601, 0, 0);
        receive_state.assign(static_cast<std::size_t>(max_slots), 0);
        last_run_time.assign(static_cast<std::size_t>(max_slots), -5.0);
        benchmark.assign(static_cast<std::size_t>(max_slots), -5.0f);
        identification.assign(static_cast<std::size_t>(max_slots), "untouched");
    }
    void SetUp() override { start(); }
    void TearDown() override {
        tcp_close_all();
        tcp_set_handshake_deadline_ms(0);
        tcp_set_send_deadline_ms(0);
        for (int fd : fds_) ::close(fd);
    }

    int connect() {
        int fd = tt::connect_to(port_);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }

    // One call; highest. The nodes it registered are in new_nodes.
    int accept_once() {
        int highest = -1;
        tcp_accept_new_nodes(receive_state, last_run_time, benchmark, identification, highest, new_nodes);
        return highest;
    }

    // Calls until no hand-shake is under way (or the time ends); highest.
    // Connections made before are waiting to be accepted by then.
    int settle(int timeout_ms = 10000) {
        const std::int64_t end = tt::now_ms() + timeout_ms;
        int highest = accept_once();
        while (tcp_pending_handshakes() > 0 && tt::now_ms() < end) {
            tcp_wait_ms(1);
            highest = accept_once();
        }
        return highest;
    }

    // Calls until the manager has closed the connection of fd (or the time
    // ends); what it sent before is read and dropped.
    bool accept_until_closed(int fd, int timeout_ms = 10000) {
        const std::int64_t end = tt::now_ms() + timeout_ms;
        for (;;) {
            accept_once();
            if (tt::sees_close(fd, 20)) return true;
            if (tt::now_ms() >= end) return false;
        }
    }

    // Calls until `count` hand-shakes are under way (or the time ends).
    bool accept_until_pending(int count, int timeout_ms = 10000) {
        const std::int64_t end = tt::now_ms() + timeout_ms;
        for (;;) {
            accept_once();
            if (tcp_pending_handshakes() == count) return true;
            if (tt::now_ms() >= end) return false;
            tcp_wait_ms(1);
        }
    }

    // Calls until a hand-shake completes (or the time ends); the node, or -1.
    int accept_until_registered(int timeout_ms = 10000) {
        const std::int64_t end = tt::now_ms() + timeout_ms;
        for (;;) {
            accept_once();
            if (!new_nodes.empty()) return new_nodes.front();
            if (tt::now_ms() >= end) return -1;
            tcp_wait_ms(1);
        }
    }

    // Connects a well-behaved fake agent and registers it; its node.
    int add_agent(int& fd, const Bytes& ident = "10.0.0.7\\\\D:\\work\\agent1", float bench = 4.0f) {
        fd = connect();
        tt::send_all(fd, tt::agent_reply(0, ident, bench));
        const int node = accept_until_registered();
        Bytes hs = tt::recv_exact(fd, 34);
        EXPECT_EQ(hs.size(), 34u);
        if (hs.size() != 34) return -1;
        EXPECT_EQ(static_cast<int>(tt::get_le(hs, 2, 4)), node);
        return node;
    }

    // Polls TCPTEST until it stops saying "still waiting" or the time ends.
    int test_until_done(int node, int timeout_ms = 5000) {
        int status = 0;
        std::int64_t end = tt::now_ms() + timeout_ms;
        do {
            TCPTEST(node, status);
            if (status != 0) break;
            tcp_wait_ms(1);
        } while (tt::now_ms() < end);
        return status;
    }

    int port_ = 0;
    std::vector<int> fds_;
    std::vector<int> receive_state;
    std::vector<double> last_run_time;
    std::vector<float> benchmark;
    std::vector<std::string> identification;
    std::vector<int> new_nodes;
};

TEST(TransportNoManager, NoTransportGivesHighestZero) {
    std::vector<int> rs(4, 0);
    std::vector<double> lr(4, 0.0);
    std::vector<float> b(4, 0.0f);
    std::vector<std::string> id(4);
    std::vector<int> fresh{3};
    int highest = -1;
    tcp_accept_new_nodes(rs, lr, b, id, highest, fresh);
    EXPECT_EQ(highest, 0);
    EXPECT_TRUE(fresh.empty());
}

TEST_F(Manager, NormalHandshakeLayoutAndNodeEntries) {
    int fd = connect();
    tt::send_all(fd, tt::agent_reply(12, "10.0.0.7\\\\D:\\work\\agent1", 4.0f));
    EXPECT_EQ(accept_until_registered(), 1);
    EXPECT_EQ(new_nodes, std::vector<int>{1});
    EXPECT_EQ(accept_once(), 1);
    EXPECT_TRUE(new_nodes.empty());  // reported once

    Bytes hs = tt::recv_exact(fd, 34);
    ASSERT_EQ(hs.size(), 34u);
    EXPECT_EQ(tt::get_le(hs, 0, 2), 1u);  // byte-order marker
    EXPECT_EQ(tt::get_le(hs, 2, 4), 1u);  // node number
    EXPECT_EQ(hs.substr(6, 8), "18.7    ");
    EXPECT_EQ(tt::get_le(hs, 14, 4), 5u);
    EXPECT_EQ(tt::get_le(hs, 18, 4), 7u);
    EXPECT_EQ(tt::get_le(hs, 22, 4), 3601u);
    EXPECT_EQ(tt::get_le(hs, 26, 4), 0u);
    EXPECT_EQ(tt::get_le(hs, 30, 4), 0u);

    EXPECT_EQ(receive_state[1], -1);
    EXPECT_EQ(last_run_time[1], 12.0);
    EXPECT_EQ(benchmark[1], 4.0f);
    EXPECT_EQ(identification[1], "10.0.0.7\\\\D:\\work\\agent1" + std::string(256 - 24, ' '));
    // Other nodes are not touched.
    EXPECT_EQ(receive_state[2], 0);
    EXPECT_EQ(identification[2], "untouched");
    EXPECT_EQ(identification[0], "untouched");
}

TEST_F(Manager, NobodyConnectingReturnsAtOnceAndChangesNothing) {
    std::int64_t t0 = tt::now_ms();
    EXPECT_EQ(accept_once(), 0);
    // "At once": far below any wait the call could make, with room for the
    // test being preempted on a busy machine.
    EXPECT_LT(tt::now_ms() - t0, 1000);
    EXPECT_EQ(receive_state[1], 0);
    EXPECT_EQ(identification[1], "untouched");
}

TEST_F(Manager, IdentificationsAreStoredPaddedAndCleaned) {
    struct Case {
        Bytes sent;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"abcdefghij", "abcdefghij" + std::string(246, ' ')},
        {std::string(256, 'x'), std::string(256, 'x')},  // no zero byte: kept whole
        {Bytes("ab\x1b[2Jc\x7f", 8), "ab?[2Jc?" + std::string(248, ' ')},
        // High bytes, the 8-bit control range among them, are not shown.
        {Bytes("a\x80\x9b[1m\xc3\xa9\xff", 9), "a??[1m???" + std::string(247, ' ')},
        {Bytes(256, '\0'), std::string(256, ' ')},
        {Bytes("ok\0hidden", 9), "ok" + std::string(254, ' ')},
        {"", std::string(256, ' ')},
    };
    int expected_node = 1;
    for (const Case& c : cases) {
        int fd = 0;
        int node = add_agent(fd, c.sent);
        ASSERT_EQ(node, expected_node++);
        EXPECT_EQ(identification[static_cast<std::size_t>(node)], c.stored);
    }
}

TEST_F(Manager, VectorsTooShortAreGrown) {
    receive_state.clear();
    last_run_time.clear();
    benchmark.clear();
    identification.clear();
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    ASSERT_EQ(receive_state.size(), 2u);
    EXPECT_EQ(receive_state[1], -1);
    EXPECT_EQ(identification[1].size(), 256u);
}

TEST_F(Manager, UnsoundRepliesDropTheConnection) {
    struct Case {
        std::int32_t run_time;
        float bench;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {-1, 4.0f}, {0, 0.0f}, {0, -1.0f}, {0, std::nanf("")}, {0, inf}, {0, -inf},
    };
    for (const Case& c : cases) {
        int fd = connect();
        tt::send_all(fd, tt::agent_reply(c.run_time, "bad", c.bench));
        EXPECT_TRUE(accept_until_closed(fd));
        EXPECT_EQ(settle(), 0);
        EXPECT_TRUE(new_nodes.empty());
    }
    EXPECT_EQ(identification[1], "untouched");
    // A sound agent after them still gets node 1.
    int fd = 0;
    EXPECT_EQ(add_agent(fd), 1);
    EXPECT_EQ(last_run_time[1], 0.0);
}

TEST_F(Manager, PeerClosingMidHandshakeIsDroppedAndSlotGivenBack) {
    int fd = connect();
    tt::send_all(fd, Bytes(100, 'a'));  // part of the 264-byte reply
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(accept_until_closed(fd));
    EXPECT_EQ(settle(), 0);
    int good = 0;
    EXPECT_EQ(add_agent(good), 1);
}

TEST_F(Manager, SilentPeerIsDroppedAtTheDeadline) {
    tcp_set_handshake_deadline_ms(200);
    const std::int64_t t0 = tt::now_ms();
    int silent = connect();
    EXPECT_TRUE(accept_until_closed(silent));
    // Not before its deadline.
    EXPECT_GE(tt::now_ms() - t0, 200);
    EXPECT_EQ(settle(), 0);
    int good = 0;
    EXPECT_EQ(add_agent(good), 1);
}

TEST_F(Manager, SilentAndSlowPeersNeverHoldTheManager) {
    // Deadlines far beyond the test's own time limit: the manager can only
    // pass this test by never waiting on a hand-shake.
    tcp_set_handshake_deadline_ms(600000);
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(connect());
    // Each of them holds a node before the next one comes.
    ASSERT_TRUE(accept_until_pending(10));
    int slow = connect();
    const Bytes slow_reply = tt::agent_reply(0, "slow", 2.0f);
    tt::send_all(slow, slow_reply.substr(0, 100));
    ASSERT_TRUE(accept_until_pending(11));

    // A sound agent behind them is taken on while they all wait.
    int good = 0;
    EXPECT_EQ(add_agent(good, "good"), 12);
    EXPECT_EQ(tcp_pending_handshakes(), 11);
    EXPECT_EQ(identification[12].substr(0, 5), "good ");

    // The slow one completes when the rest of its reply comes, piece by
    // piece over several calls.
    tt::send_all(slow, slow_reply.substr(100, 100));
    accept_once();
    EXPECT_TRUE(new_nodes.empty());
    tt::send_all(slow, slow_reply.substr(200));
    EXPECT_EQ(accept_until_registered(), 11);
    EXPECT_EQ(identification[11].substr(0, 5), "slow ");
    EXPECT_EQ(tcp_pending_handshakes(), 10);
    // The silent ones still hold their nodes, untouched.
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(identification[static_cast<std::size_t>(n)], "untouched") << n;
}

TEST_F(Manager, BytesBeyondTheReplyDropTheConnection) {
    const Bytes reply = tt::agent_reply(0, "chatty", 1.0f);
    Bytes noise;
    for (int i = 0; i < 4000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 256));
    struct Case {
        const char* what;
        Bytes sent;
    };
    const std::vector<Case> cases = {
        {"one byte more", reply + "x"},
        {"a run's worth more", reply + Bytes(40, '\0')},
        {"random bytes after a sound reply", reply + noise},
    };
    for (const Case& c : cases) {
        int fd = connect();
        tt::send_all(fd, c.sent);
        EXPECT_TRUE(accept_until_closed(fd)) << c.what;
        EXPECT_TRUE(new_nodes.empty()) << c.what;
        EXPECT_EQ(settle(), 0) << c.what;
    }
}

TEST_F(Manager, OutOfDescriptorsIsRetriedOnTheNextCall) {
    int fd = connect();
    tt::send_all(fd, tt::agent_reply(0, "late", 2.0f));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(fd + 1);  // no descriptor left for accept
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    int highest = accept_once();
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(highest, 0);
    EXPECT_EQ(accept_until_registered(), 1);
    EXPECT_EQ(identification[1].substr(0, 5), "late ");
}

TEST_F(Manager, AcceptedConnectionsCarryKeepAlive) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    int sock = tt::socket_connected_to(tt::local_port(fd));
    ASSERT_GE(sock, 0);
    tt::expect_keepalive(sock);
}

TEST_F(Manager, ResultsArrivingAByteAtATime) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    TCPPOST(1, 0, 8, 2);
    TCPPOST(1, 1, 8, 1);
    Bytes wire;
    tt::put_le(wire, tt::f64_bits(1.5), 8);
    tt::put_le(wire, tt::f64_bits(-2.25), 8);
    tt::put_le(wire, tt::f64_bits(1.0e10), 8);
    int status = 99;
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        tt::send_all(fd, wire.substr(i, 1));
        tcp_wait_ms(1);
        TCPTEST(1, status);
        ASSERT_EQ(status, 0) << "after byte " << i;
    }
    tt::send_all(fd, wire.substr(wire.size() - 1));
    ASSERT_EQ(test_until_done(1), 1);
    double params[2] = {0, 0}, out[1] = {0};
    TCPLOAD(1, 0, params, 8, 2);
    TCPLOAD(1, 1, out, 8, 1);
    EXPECT_EQ(params[0], 1.5);
    EXPECT_EQ(params[1], -2.25);
    EXPECT_EQ(out[0], 1.0e10);
    // Loading again gives the same values.
    double again[2] = {0, 0};
    TCPLOAD(1, 0, again, 8, 2);
    EXPECT_EQ(again[1], -2.25);
}

TEST_F(Manager, TagZeroTailAndAllOfTagOneInOneSegment) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    TCPPOST(1, 0, 4, 3);
    TCPPOST(1, 1, 4, 2);
    Bytes first, rest;
    tt::put_le(first, 11, 4);
    tt::put_le(first, 22, 2);  // half of tag 0's second item
    tt::send_all(fd, first);
    int status = 99;
    // Several polls take those bytes; the status stays 0.
    for (int i = 0; i < 10; ++i) {
        tcp_wait_ms(5);
        TCPTEST(1, status);
        ASSERT_EQ(status, 0);
    }
    tt::put_le(rest, 0, 2);  // upper half of 22
    tt::put_le(rest, 33, 4);
    tt::put_le(rest, 44, 4);
    tt::put_le(rest, 55, 4);
    tt::send_all(fd, rest);
    // Once everything is waiting on the manager's end, a single TCPTEST
    // completes both tags.
    const int sock = tt::socket_connected_to(tt::local_port(fd));
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(tt::bytes_waiting_at_least(sock, 14, 30000));
    TCPTEST(1, status);
    ASSERT_EQ(status, 1);
    std::int32_t a[3], b[2];
    TCPLOAD(1, 0, a, 4, 3);
    TCPLOAD(1, 1, b, 4, 2);
    EXPECT_EQ(a[0], 11);
    EXPECT_EQ(a[1], 22);
    EXPECT_EQ(a[2], 33);
    EXPECT_EQ(b[0], 44);
    EXPECT_EQ(b[1], 55);
    // The node stays open for the next message.
    TCPPOST(1, 0, 4, 1);
    TCPPOST(1, 1, 4, 0);
    tt::send_all(fd, Bytes(4, '\x01'));
    ASSERT_EQ(test_until_done(1), 1);
}

TEST_F(Manager, NothingPostedGivesOneWhileThePeerIsQuiet) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    int status = 99;
    TCPTEST(1, status);
    EXPECT_EQ(status, 1);
    TCPTEST(1, status);
    EXPECT_EQ(status, 1);
}

// A peer may only send what was posted for, once it was posted: anything
// else, sooner or beyond, closes the node, so no stray byte can ever be
// taken as a result.
TEST_F(Manager, BytesOutOfTurnCloseTheNode) {
    struct Case {
        const char* what;
        int posted;  // int32 items posted on tag 0 (tag 1 empty); -1 none
        Bytes sent;
    };
    Bytes two;
    tt::put_le(two, 5, 4);
    tt::put_le(two, 6, 4);
    const std::vector<Case> cases = {
        {"bytes from an idle node", -1, Bytes(3, 'x')},
        {"one byte beyond a complete message", 1, two.substr(0, 4) + "y"},
        {"a second message behind the first", 1, two},
        {"a peer that closed while idle", -1, ""},
    };
    for (const Case& c : cases) {
        int fd = 0;
        const int node = add_agent(fd);
        ASSERT_GE(node, 1) << c.what;
        if (c.posted >= 0) {
            TCPPOST(node, 0, 4, c.posted);
            TCPPOST(node, 1, 4, 0);
        }
        if (c.sent.empty()) {
            ::shutdown(fd, SHUT_WR);
        } else {
            tt::send_all(fd, c.sent);
        }
        // Lost as soon as the bytes are in; never complete on the way.
        int seen = 0;
        const std::int64_t end = tt::now_ms() + 20000;
        while (seen != -1 && tt::now_ms() < end) {
            TCPTEST(node, seen);
            if (c.posted >= 0) {
                ASSERT_NE(seen, 1) << c.what;
            }
        }
        EXPECT_EQ(seen, -1) << c.what;
        // The results never complete once the node is gone.
        int status = 99;
        TCPTEST(node, status);
        EXPECT_EQ(status, -1) << c.what;
        EXPECT_TRUE(tt::sees_close(fd)) << c.what;
    }
}

TEST_F(Manager, APeerThatStopsReadingCannotHoldASend) {
    tcp_set_send_deadline_ms(300);
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    // Far more than the socket buffers of both ends hold; the peer reads
    // nothing.
    std::vector<double> big(1 << 21, 1.0);
    TCPSEND(1, big.data(), 8, static_cast<int>(big.size()));
    // The rest of the message is skipped, nothing is fatal, and the loss
    // shows at the next test.
    TCPSEND(1, big.data(), 8, static_cast<int>(big.size()));
    std::int32_t command = 1;
    TCPSEND(1, &command, 4, 1);
    tcp_wait_readable({1}, 5000);  // ends at once for a lost node
    int status = 99;
    TCPTEST(1, status);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(tt::sees_close(fd, 20000));
}

TEST_F(Manager, PeerClosingWhileReceivesArePosted) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    TCPPOST(1, 0, 8, 4);
    TCPPOST(1, 1, 8, 4);
    Bytes part;
    tt::put_le(part, 1, 8);
    tt::send_all(fd, part);
    ::close(fd);
    fds_.pop_back();
    EXPECT_EQ(test_until_done(1), -1);
    int status = 99;
    TCPTEST(1, status);
    EXPECT_EQ(status, -1);
}

TEST_F(Manager, RepostAfterLargerPostKeepsTheBuffer) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    TCPPOST(1, 0, 8, 100);
    TCPPOST(1, 0, 1, 100);
    TCPPOST(1, 1, 1, 0);
    tt::send_all(fd, Bytes(100, 'z'));
    ASSERT_EQ(test_until_done(1), 1);
    std::vector<unsigned char> big(800, 0);
    TCPLOAD(1, 0, big.data(), 8, 100);  // capacity, not the posted amount
    EXPECT_EQ(big[99], 'z');
}

TEST_F(Manager, EmptyPostsCompleteAtOnce) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    TCPPOST(1, 0, 8, 0);
    TCPPOST(1, 1, 8, 0);
    int status = 99;
    TCPTEST(1, status);
    EXPECT_EQ(status, 1);
}

TEST_F(Manager, SlotReuseGivesTheLowestClosedNode) {
    int f1 = 0, f2 = 0, f3 = 0;
    ASSERT_EQ(add_agent(f1), 1);
    ASSERT_EQ(add_agent(f2), 2);
    ASSERT_EQ(add_agent(f3), 3);
    ::shutdown(f2, SHUT_RDWR);
    TCPPOST(2, 0, 4, 1);
    ASSERT_EQ(test_until_done(2), -1);

    // A reused node whose hand-shake fails stays free; highest stays 3.
    int bad = connect();
    ::shutdown(bad, SHUT_WR);
    EXPECT_TRUE(accept_until_closed(bad));
    EXPECT_EQ(settle(), 3);
    // An appended node that fails is given back.
    int bad2 = connect();
    ::shutdown(bad2, SHUT_WR);
    EXPECT_TRUE(accept_until_closed(bad2));
    EXPECT_EQ(settle(), 3);

    int f4 = 0;
    ASSERT_EQ(add_agent(f4, "again"), 2);
    EXPECT_EQ(settle(), 3);
    EXPECT_EQ(identification[2].substr(0, 6), "again ");
    // The new agent on node 2 starts with empty receive buffers.
    TCPPOST(2, 0, 4, 1);
    TCPPOST(2, 1, 4, 0);
    Bytes one;
    tt::put_le(one, 9, 4);
    tt::send_all(f4, one);
    ASSERT_EQ(test_until_done(2), 1);
    std::int32_t v = 0;
    TCPLOAD(2, 0, &v, 4, 1);
    EXPECT_EQ(v, 9);
}

TEST_F(Manager, ConnectionBeyondTheTableIsClosedNotFatal) {
    tcp_close_all();
    start(4);  // nodes 1 and 2 only
    int f1 = 0, f2 = 0;
    ASSERT_EQ(add_agent(f1), 1);
    ASSERT_EQ(add_agent(f2), 2);
    int extra = connect();
    tt::send_all(extra, tt::agent_reply(0, "extra", 1.0f));
    EXPECT_TRUE(accept_until_closed(extra));
    EXPECT_EQ(settle(), 2);
    // When a node is lost, the next agent takes it.
    ::shutdown(f1, SHUT_RDWR);
    TCPPOST(1, 0, 4, 1);
    ASSERT_EQ(test_until_done(1), -1);
    int f3 = 0;
    EXPECT_EQ(add_agent(f3), 1);
}

TEST_F(Manager, SendToAClosedPeerDoesNotEndTheProcess) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    ::close(fd);
    fds_.pop_back();
    tcp_wait_ms(20);
    std::vector<double> big(65536, 1.0);
    for (int i = 0; i < 20; ++i) TCPSEND(1, big.data(), 8, static_cast<int>(big.size()));
    TCPPOST(1, 0, 8, 1);
    EXPECT_EQ(test_until_done(1), -1);
}

TEST_F(Manager, SendAndBlockingReceive) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    const double values[3] = {1.0, -0.5, 3.25};
    const std::int32_t block[4] = {1, 0, 0, 0};
    std::int32_t command = 1;
    TCPSEND(1, &command, 4, 1);
    TCPSEND(1, values, 8, 3);
    TCPSEND(1, block, 4, 4);
    TCPSEND(1, values, 8, 0);  // nothing
    Bytes got = tt::recv_exact(fd, 4 + 24 + 16);
    Bytes want;
    tt::put_le(want, 1, 4);
    for (double v : values) tt::put_le(want, tt::f64_bits(v), 8);
    tt::put_le(want, 1, 4);
    tt::put_le(want, 0, 12);
    EXPECT_EQ(got, want);
    EXPECT_EQ(values[1], -0.5);  // the caller's array is unchanged

    // Large sends arrive whole, in order.
    std::vector<std::int32_t> many(300000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int32_t>(i);
    std::thread reader([&] {
        Bytes all = tt::recv_exact(fd, many.size() * 4, 20000);
        ASSERT_EQ(all.size(), many.size() * 4);
        EXPECT_EQ(tt::get_le(all, 4 * 299999, 4), 299999u);
    });
    TCPSEND(1, many.data(), 4, static_cast<int>(many.size()));
    reader.join();

    Bytes text(2000, 'q');
    tt::send_all(fd, text);
    std::vector<char> in(2000);
    TCPRECV(1, in.data(), 2000, 1);  // items above 1024 bytes may be received
    EXPECT_EQ(std::string(in.data(), 2000), text);
}

TEST_F(Manager, ListenerRestartsOnTheSamePortAtOnce) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    std::int32_t zero = 0;
    TCPSEND(1, &zero, 4, 1);
    tcp_close_all();  // the manager closes first: its side lingers in TIME_WAIT
    EXPECT_EQ(tt::recv_exact(fd, 4).size(), 4u);
    EXPECT_TRUE(tt::sees_close(fd));
    int node = -1;
    tcp_init(16, ":" + std::to_string(port_), node);
    EXPECT_EQ(node, 0);
    tcp_set_handshake_block("18.7", 5, 7, 0, 0, 0);
    int again = 0;
    EXPECT_EQ(add_agent(again), 1);
}

TEST_F(Manager, DescriptorsAbove1024) {
    tcp_close_all();
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = 1200;
    if (lim.rlim_cur < want) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
        rlimit raised = lim;
        raised.rlim_cur = want;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
    }
    std::vector<int> fillers;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= 1100) break;
    }
    start(16);
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);  // the accepted socket is above 1100 as well
    TCPPOST(1, 0, 4, 1);
    TCPPOST(1, 1, 4, 1);
    Bytes two;
    tt::put_le(two, 5, 4);
    tt::put_le(two, 6, 4);
    tt::send_all(fd, two);
    EXPECT_EQ(test_until_done(1), 1);
    std::int32_t b = 0;
    TCPLOAD(1, 1, &b, 4, 1);
    EXPECT_EQ(b, 6);
    tcp_close_all();
    for (int f : fillers) ::close(f);
}

// A free port of the IPv6 loopback (`a` its address), or -1 when the
// machine has no IPv6 loopback.
int ipv6_loopback_port(sockaddr_in6& a) {
    a = sockaddr_in6{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    socklen_t len = sizeof a;
    const bool usable = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (probe >= 0) ::close(probe);
    return usable ? ntohs(a.sin6_port) : -1;
}

TEST(TransportIPv6, BracketsListenOnIPv6) {
    sockaddr_in6 a{};
    const int port = ipv6_loopback_port(a);
    if (port < 0) GTEST_SKIP() << "no IPv6 loopback";
    int node = -1;
    tcp_init(4, "[]:" + std::to_string(port), node);
    EXPECT_EQ(node, 0);
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    tt::send_all(fd, tt::agent_reply(0, "v6", 1.0f));
    std::vector<int> rs(4);
    std::vector<double> lr(4);
    std::vector<float> b(4);
    std::vector<std::string> id(4);
    std::vector<int> fresh;
    int highest = 0;
    const std::int64_t end = tt::now_ms() + 10000;
    do {
        tcp_accept_new_nodes(rs, lr, b, id, highest, fresh);
        if (!fresh.empty()) break;
        tcp_wait_ms(1);
    } while (tt::now_ms() < end);
    EXPECT_EQ(highest, 1);
    EXPECT_EQ(tt::recv_exact(fd, 34).size(), 34u);
    tcp_close_all();
    ::close(fd);
}

// On an IPv6 listener an IPv4 peer arrives mapped into IPv6: it is listed,
// refused and named as the IPv4 address it is.
TEST(TransportIPv6, AllowListOnAnIPv6Listener) {
    sockaddr_in6 a{};
    const int port = ipv6_loopback_port(a);
    if (port < 0) GTEST_SKIP() << "no IPv6 loopback";

    struct Case {
        const char* list;
        bool v6_served;
        bool v4_served;
    };
    for (const Case& c : {Case{"::1", true, false}, Case{"127.0.0.1", false, true}}) {
        int node = -1;
        std::string bad;
        ASSERT_EQ(tcp_set_agent_allow_list(c.list, bad), 0);
        tcp_init(8, "[]:" + std::to_string(port), node);
        tcp_set_handshake_block("18.7", 5, 7, 0, 0, 0);
        const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        tt::send_all(v6, tt::agent_reply(0, "v6", 1.0f));
        // An IPv6 listener takes IPv4 peers only where the system lets it.
        int v4 = tt::connect_to(port);
        if (v4 >= 0) tt::send_all(v4, tt::agent_reply(0, "v4", 1.0f));
        std::vector<int> rs(8);
        std::vector<double> lr(8);
        std::vector<float> b(8);
        std::vector<std::string> id(8);
        std::vector<int> fresh;
        int highest = 0;
        const std::size_t expected = (c.v6_served ? 1u : 0u) + (c.v4_served && v4 >= 0 ? 1u : 0u);
        const std::int64_t expected_refused = (c.v6_served ? 0 : 1) + (!c.v4_served && v4 >= 0 ? 1 : 0);
        std::vector<std::string> served;
        const std::int64_t end = tt::now_ms() + 10000;
        do {
            tcp_accept_new_nodes(rs, lr, b, id, highest, fresh);
            for (int n : fresh) served.push_back(id[static_cast<std::size_t>(n)].substr(0, 2) + " " + tcp_peer_address(n));
            if (served.size() >= expected && tcp_refused_connections() >= expected_refused) break;
            tcp_wait_ms(1);
        } while (tt::now_ms() < end);
        std::sort(served.begin(), served.end());
        std::vector<std::string> want;
        if (c.v4_served && v4 >= 0) want.push_back("v4 127.0.0.1");
        if (c.v6_served) want.push_back("v6 ::1");
        EXPECT_EQ(served, want) << c.list;
        std::vector<std::string> refused;
        tcp_take_refused_addresses(refused);
        std::vector<std::string> want_refused;
        if (!c.v6_served) want_refused.push_back("::1");
        if (!c.v4_served && v4 >= 0) want_refused.push_back("127.0.0.1");
        std::sort(refused.begin(), refused.end());
        std::sort(want_refused.begin(), want_refused.end());
        EXPECT_EQ(refused, want_refused) << c.list;
        tcp_close_all();
        ::close(v6);
        if (v4 >= 0) ::close(v4);
    }
}

TEST(TransportDirectory, ChangesIntoADirectoryItCreates) {
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    const enk::testsupport::TempFolder temp("enk_transport");
    std::string dir = temp.file("work1");
    tcp_chdir_or_mkdir(dir);
    char now[4096];
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), dir);
    tcp_chdir_or_mkdir(dir);  // existing: just changes into it
    ASSERT_EQ(::chdir(old), 0);
}

TEST(TransportWait, WaitMilliseconds) {
    std::int64_t t0 = tt::now_ms();
    tcp_wait_ms(-1);
    tcp_wait_ms(3600001);
    tcp_wait_ms(0);
    EXPECT_LT(tt::now_ms() - t0, 1000);
    t0 = tt::now_ms();
    tcp_wait_ms(30);
    EXPECT_GE(tt::now_ms() - t0, 25);
}

// Milliseconds tcp_wait_readable takes.
std::int64_t timed_wait_readable(const std::vector<int>& nodes, int ms) {
    const std::int64_t t0 = tt::now_ms();
    tcp_wait_readable(nodes, ms);
    return tt::now_ms() - t0;
}

TEST_F(Manager, WaitReadableRunsItsTimeWhenNothingArrives) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    EXPECT_GE(timed_wait_readable({1}, 40), 35);
    // Out-of-range times return at once, as tcp_wait_ms does (a bound far
    // below the times asked for, with room for preemption).
    EXPECT_LT(timed_wait_readable({1}, -1), 1000);
    EXPECT_LT(timed_wait_readable({1}, 3600001), 1000);
}

TEST_F(Manager, WaitReadableEndsAtOnceOnBytesAlreadyThereAndTakesNone) {
    int fd1 = 0, fd2 = 0;
    ASSERT_EQ(add_agent(fd1), 1);
    ASSERT_EQ(add_agent(fd2), 2);
    Bytes wire;
    tt::put_le(wire, 42, 4);
    tt::send_all(fd2, wire);
    const int sock = tt::socket_connected_to(tt::local_port(fd2));
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(tt::bytes_waiting_at_least(sock, 4, 30000));
    EXPECT_LT(timed_wait_readable({1, 2}, 3000), 1000);
    // The bytes are still there for the posted receive.
    TCPPOST(2, 0, 4, 1);
    TCPPOST(2, 1, 4, 0);
    ASSERT_EQ(test_until_done(2), 1);
    std::int32_t v = 0;
    TCPLOAD(2, 0, &v, 4, 1);
    EXPECT_EQ(v, 42);
}

TEST_F(Manager, WaitReadableEndsWhenBytesArriveOrThePeerCloses) {
    int fd1 = 0, fd2 = 0;
    ASSERT_EQ(add_agent(fd1), 1);
    ASSERT_EQ(add_agent(fd2), 2);
    // The wait must not end before the bytes were sent: the sender notes
    // when it sends, so no preemption of either thread can break the check.
    std::atomic<std::int64_t> sent_at{0};
    std::thread sender([fd2, &sent_at] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Bytes wire;
        tt::put_le(wire, 7, 4);
        sent_at = tt::now_ms();
        tt::send_all(fd2, wire);
    });
    const std::int64_t took = timed_wait_readable({1, 2}, 5000);
    const std::int64_t ended = tt::now_ms();
    sender.join();
    EXPECT_GE(ended, sent_at.load());
    EXPECT_LT(took, 2500);

    std::thread closer([fd1] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::shutdown(fd1, SHUT_RDWR);
    });
    EXPECT_LT(timed_wait_readable({1}, 5000), 2500);
    closer.join();
}

TEST_F(Manager, WaitReadableSkipsClosedAndUnknownNodes) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    TCPPOST(1, 0, 8, 1);
    ::close(fd);
    fds_.pop_back();
    ASSERT_EQ(test_until_done(1), -1);  // node 1 is closed now
    // Only nodes that cannot be watched: a plain pause, nothing fatal.
    EXPECT_GE(timed_wait_readable({1, -1, 99}, 30), 25);
    EXPECT_GE(timed_wait_readable({}, 30), 25);
}

TEST(TransportRunTimeLimit, HoursToClampedSeconds) {
    struct Case {
        double hours;
        std::int32_t seconds;
    };
    const std::vector<Case> cases = {
        {0.0, 0},
        {-3.0, 0},
        {std::nan(""), 0},
        {1.0, 3601},
        {0.5, 1801},
        {0.0001, 1},
        {596522.0, 2147479201},
        {1.0e300, 2147483647},
        {std::numeric_limits<double>::infinity(), 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(tcp_run_time_limit_seconds(c.hours), c.seconds) << c.hours;
}

// ---------------------------------------------------------------------------
// Admission: the allow-list, peer addresses, the hand-shake cap and the
// descriptor reserve
// ---------------------------------------------------------------------------

TEST(TransportAllowList, EntriesAndTheirRefusals) {
    struct Case {
        const char* text;
        int result;
        const char* bad;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", 0, ""},
        {"10.0.0.0/8", 0, ""},
        {"10.1.2.3/8", 0, ""},
        {"0.0.0.0/0", 0, ""},
        {"::1", 0, ""},
        {"fd00::/8", 0, ""},
        {"::ffff:127.0.0.0/104", 0, ""},
        {" 10.0.0.1 ,, 192.168.0.0/16\t::1\n", 0, ""},
        {"10.0.0.1,10.0.0.2", 0, ""},
        {"10.0.0.256", 1, "10.0.0.256"},
        {"10.0.0", 1, "10.0.0"},
        {"10.0.0.0/33", 1, "10.0.0.0/33"},
        {"::1/129", 1, "::1/129"},
        {"10.0.0.0/", 1, "10.0.0.0/"},
        {"10.0.0.0/-1", 1, "10.0.0.0/-1"},
        {"10.0.0.0/+8", 1, "10.0.0.0/+8"},
        {"10.0.0.0/0x8", 1, "10.0.0.0/0x8"},
        {"10.0.0.0/8/8", 1, "10.0.0.0/8/8"},
        {"10.0.0.0/0008", 1, "10.0.0.0/0008"},
        {"agents.example.org", 1, "agents.example.org"},
        {"fe80::1%eth0", 1, "fe80::1%eth0"},
        {"127.0.0.1;10.0.0.1", 1, "127.0.0.1;10.0.0.1"},
        {"127.0.0.1, bad", 1, "bad"},
        {"", 2, ""},
        {" , ,\t", 2, ""},
    };
    for (const Case& c : cases) {
        std::string bad = "unchanged";
        EXPECT_EQ(tcp_set_agent_allow_list(c.text, bad), c.result) << "[" << c.text << "]";
        EXPECT_EQ(bad, c.bad) << "[" << c.text << "]";
        tcp_clear_agent_allow_list();
    }
}

class Admission : public Manager {
protected:
    void SetUp() override {
        if (!enk::testsupport::loopback_source_usable("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 does not reach the loopback";
        Manager::SetUp();
    }
    void TearDown() override {
        tcp_set_max_handshakes(0);
        Manager::TearDown();
    }
    // A fake agent from `source` that sends its reply at once.
    int agent_from(const char* source, const Bytes& ident) {
        const int fd = tt::connect_from(source, port_);
        EXPECT_GE(fd, 0) << source;
        fds_.push_back(fd);
        tt::send_all(fd, tt::agent_reply(0, ident, 1.0f));
        return fd;
    }
};

// Which of a peer from 127.0.0.1 and one from 127.0.0.2 each list serves;
// a refused peer is closed at once, its connections counted and its address
// reported once.
TEST_F(Admission, OnlyListedAddressesAreServed) {
    struct Case {
        const char* list;
        bool first_served;
        bool second_served;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, false},
        {"127.0.0.2/32", false, true},
        {"127.0.0.0/30", true, true},
        {"127.0.0.0/31", true, false},
        {"127.0.0.2/31", false, true},
        {"10.0.0.0/8 ::1", false, false},
        {"::ffff:127.0.0.1", true, false},
        {"0.0.0.0/0", true, true},
    };
    for (const Case& c : cases) {
        tcp_close_all();
        start();
        std::string bad;
        ASSERT_EQ(tcp_set_agent_allow_list(c.list, bad), 0) << c.list;
        const int first = agent_from("127.0.0.1", "first");
        const int second = agent_from("127.0.0.2", "second");
        const int again = agent_from("127.0.0.2", "second again");
        // Every connection is either served (its hand-shake arrives) or
        // closed; wait until each has been decided.
        for (int fd : {first, second, again}) {
            const std::int64_t end = tt::now_ms() + 10000;
            for (;;) {
                settle();
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10) == 1 || tt::now_ms() >= end) break;
            }
        }
        settle();
        std::vector<std::string> served;
        for (std::size_t n = 1; n < identification.size(); ++n) {
            if (identification[n] != "untouched") served.push_back(identification[n].substr(0, 12));
        }
        std::vector<std::string> expected;
        if (c.first_served) expected.push_back("first       ");
        if (c.second_served) expected.push_back("second      ");
        if (c.second_served) expected.push_back("second again");
        EXPECT_EQ(served, expected) << c.list;
        EXPECT_EQ(tt::sees_close(first, 50), !c.first_served) << c.list;
        EXPECT_EQ(tt::sees_close(second, 50), !c.second_served) << c.list;

        std::vector<std::string> refused;
        tcp_take_refused_addresses(refused);
        std::vector<std::string> expected_refused;
        if (!c.first_served) expected_refused.push_back("127.0.0.1");
        if (!c.second_served) expected_refused.push_back("127.0.0.2");
        std::sort(refused.begin(), refused.end());
        EXPECT_EQ(refused, expected_refused) << c.list;
        EXPECT_EQ(tcp_refused_connections(), (c.first_served ? 0 : 1) + (c.second_served ? 0 : 2)) << c.list;
        // Each address is reported once only, however often it comes back.
        agent_from("127.0.0.2", "third");
        settle();
        for (int i = 0; i < 50 && tcp_refused_connections() < (c.first_served ? 0 : 1) + (c.second_served ? 0 : 3);
             ++i) {
            tcp_wait_ms(10);
            settle();
        }
        tcp_take_refused_addresses(refused);
        EXPECT_TRUE(refused.empty()) << c.list;
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        identification.assign(identification.size(), "untouched");
    }
    // Closing forgets the list: every address is served again.
    tcp_close_all();
    start();
    agent_from("127.0.0.2", "anyone");
    EXPECT_EQ(accept_until_registered(), 1);
    EXPECT_EQ(tcp_refused_connections(), 0);
}

TEST_F(Admission, AMalformedListLeavesTheOneInForce) {
    std::string bad;
    ASSERT_EQ(tcp_set_agent_allow_list("127.0.0.2", bad), 0);
    EXPECT_EQ(tcp_set_agent_allow_list("127.0.0.1 nonsense", bad), 1);
    EXPECT_EQ(tcp_set_agent_allow_list(" ", bad), 2);
    const int refused = agent_from("127.0.0.1", "refused");
    EXPECT_TRUE(accept_until_closed(refused));
    agent_from("127.0.0.2", "served");
    EXPECT_EQ(accept_until_registered(), 1);
    EXPECT_EQ(identification[1].substr(0, 7), "served ");
}

TEST_F(Admission, EachNodeKeepsItsPeerAddress) {
    agent_from("127.0.0.2", "two");
    ASSERT_EQ(accept_until_registered(), 1);
    const int one = agent_from("127.0.0.1", "one");
    ASSERT_EQ(accept_until_registered(), 2);
    EXPECT_EQ(tcp_peer_address(1), "127.0.0.2");
    EXPECT_EQ(tcp_peer_address(2), "127.0.0.1");
    EXPECT_EQ(tcp_peer_address(0), "");
    EXPECT_EQ(tcp_peer_address(3), "");
    EXPECT_EQ(tcp_peer_address(-1), "");
    // A closed node has no peer.
    TCPPOST(2, 0, 4, 1);
    ::shutdown(one, SHUT_RDWR);
    ASSERT_EQ(test_until_done(2), -1);
    EXPECT_EQ(tcp_peer_address(2), "");
    // An adopted socket pair has no IP address.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fds_.push_back(pair[1]);
    ASSERT_TRUE(tcp_adopt_connection(pair[0]));
    tt::send_all(pair[1], tt::agent_reply(0, "pair", 1.0f));
    ASSERT_EQ(accept_until_registered(), 2);
    EXPECT_EQ(tcp_peer_address(2), "");
}

// Beyond the cap a new connection is closed at once, a sound agent too,
// until a hand-shake under way ends.
TEST_F(Manager, HandshakesBeyondTheCapAreClosedAtOnce) {
    tcp_set_max_handshakes(3);
    tcp_set_handshake_deadline_ms(600000);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(connect());
    ASSERT_TRUE(accept_until_pending(3));
    const int turned_away = connect();
    tt::send_all(turned_away, tt::agent_reply(0, "turned away", 1.0f));
    EXPECT_TRUE(accept_until_closed(turned_away));
    EXPECT_EQ(tcp_pending_handshakes(), 3);
    EXPECT_TRUE(new_nodes.empty());
    // One of the three gives up: the next agent is served.
    ::close(silent[0]);
    const int good = connect();
    tt::send_all(good, tt::agent_reply(0, "good", 1.0f));
    const int node = accept_until_registered();
    EXPECT_GE(node, 1);
    if (node >= 1) {
        EXPECT_EQ(identification[static_cast<std::size_t>(node)].substr(0, 5), "good ");
    }
    EXPECT_EQ(tcp_pending_handshakes(), 2);
    tcp_set_max_handshakes(0);
}

// With a soft limit that leaves room for only two connections above the
// reserve, the third and later connections are closed at once.
TEST_F(Manager, ConnectionsThatWouldEatTheReserveAreClosed) {
    tcp_set_handshake_deadline_ms(600000);
    // The test's own ends come first, so the manager's ends are the
    // descriptors above them.
    std::vector<int> peers;
    for (int i = 0; i < 6; ++i) peers.push_back(connect());
    int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + 2 + TCP_DESCRIPTOR_RESERVE);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    int closed = 0;
    const std::int64_t end = tt::now_ms() + 10000;
    while (closed < 4 && tt::now_ms() < end) {
        accept_once();
        closed = 0;
        for (int fd : peers) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_PEEK) == 0) ++closed;
        }
        tcp_wait_ms(1);
    }
    const int pending = tcp_pending_handshakes();
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(closed, 4);
    EXPECT_EQ(pending, 2);
}

TEST(TransportDescriptorLimit, ManagerStartRaisesTheSoftLimitToTheHardOne) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max == RLIM_INFINITY || old.rlim_max < 256) GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit low = old;
    low.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int node = -1;
    tcp_init(16, ":" + std::to_string(tt::free_port()), node);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    tcp_close_all();
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(now.rlim_cur, old.rlim_max);
}

TEST_F(Manager, PeerClosedSeesTheEndBehindUnreadBytes) {
    int fd = 0;
    ASSERT_EQ(add_agent(fd), 1);
    EXPECT_FALSE(tcp_peer_closed(1));
    tt::send_all(fd, Bytes(4, '\0'));  // bytes alone are not an end
    tcp_wait_ms(50);
    EXPECT_FALSE(tcp_peer_closed(1));
    ::shutdown(fd, SHUT_WR);
    const std::int64_t end = tt::now_ms() + 10000;
    while (!tcp_peer_closed(1) && tt::now_ms() < end) tcp_wait_ms(1);
    EXPECT_TRUE(tcp_peer_closed(1));
    EXPECT_FALSE(tcp_peer_closed(5));   // outside the table
    EXPECT_FALSE(tcp_peer_closed(-1));
    tcp_close_all();
    EXPECT_FALSE(tcp_peer_closed(0));  // not started
}

}  // namespace
