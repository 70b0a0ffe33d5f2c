// The agent's end: connect, byte-order marker, node number, the reply, and
// typed transfers with and without byte reversal, against a fake manager.
#include "transport/transport.h"

#include "peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>
#include <vector>

using namespace enk;
using tt::Bytes;

namespace {

std::string cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

struct Seen {
    Bytes reply;
    Bytes doubles;
};

// Checks the 264-byte reply as read in the given byte order.
void check_reply(const Bytes& reply, bool big_endian) {
    ASSERT_EQ(reply.size(), 264u);
    auto get = [&](std::size_t at, int n) { return big_endian ? tt::get_be(reply, at, n) : tt::get_le(reply, at, n); };
    EXPECT_EQ(get(0, 4), 0u);
    Bytes ident = reply.substr(4, 256);
    std::size_t end = ident.find('\0');
    ASSERT_NE(end, Bytes::npos);
    EXPECT_EQ(ident.substr(end), Bytes(256 - end, '\0'));  // zero-filled
    std::string text = ident.substr(0, end);
    std::string dir = cwd().substr(0, 255);
    // "host\\dir", or the directory alone when the host name is unknown.
    std::size_t sep = text.find("\\\\");
    if (sep != std::string::npos)
        EXPECT_EQ(text.substr(sep + 2), dir.substr(0, 255 - sep - 2));
    else
        EXPECT_EQ(text, dir);
    float bench = tt::bits_f32(static_cast<std::uint32_t>(get(260, 4)));
    EXPECT_TRUE(std::isfinite(bench));
    EXPECT_GT(bench, 0.0f);
}

// Runs the agent against a fake manager writing multi-byte values in
// `big_endian` order (the manager of the other byte order when true).
void run_agent(bool big_endian) {
    auto put = [&](Bytes& b, std::uint64_t v, int n) { big_endian ? tt::put_be(b, v, n) : tt::put_le(b, v, n); };
    Seen seen;
    tt::FakeManager fake([&](int fd) {
        Bytes hs;
        put(hs, 1, 2);
        put(hs, 5, 4);
        hs += "18.7    ";
        put(hs, 3, 4);
        put(hs, 2, 4);
        put(hs, 3601, 4);
        put(hs, 0, 4);
        put(hs, 0, 4);
        tt::send_all(fd, hs);
        seen.reply = tt::recv_exact(fd, 264, 20000);
        seen.doubles = tt::recv_exact(fd, 24);
        Bytes out;
        put(out, tt::f64_bits(2.5), 8);
        put(out, tt::f64_bits(-7.0), 8);
        out += "text";
        tt::send_all(fd, out);
        tt::recv_exact(fd, 1);  // until the agent closes
    });

    int node = -1;
    tcp_init(1, fake.address(), node);
    EXPECT_EQ(node, 5);
    {
        // The agent's connection carries the keep-alive timing.
        int sock = tt::socket_connected_to(fake.port());
        ASSERT_GE(sock, 0);
        tt::expect_keepalive(sock);
    }
    char version[8];
    TCPRECV(0, version, 1, 8);
    EXPECT_EQ(std::string(version, 8), "18.7    ");
    std::int32_t dims[5];
    TCPRECV(0, dims, 4, 5);
    EXPECT_EQ(dims[0], 3);
    EXPECT_EQ(dims[1], 2);
    EXPECT_EQ(dims[2], 3601);
    EXPECT_EQ(dims[3], 0);
    EXPECT_EQ(dims[4], 0);
    const double params[3] = {1.0, -2.0, 0.125};
    TCPSEND(0, params, 8, 3);
    EXPECT_EQ(params[1], -2.0);  // reversal works on a copy
    double back[2];
    TCPRECV(0, back, 8, 2);
    EXPECT_EQ(back[0], 2.5);
    EXPECT_EQ(back[1], -7.0);
    char text[4];
    TCPRECV(0, text, 1, 4);  // 1-byte items are never reversed
    EXPECT_EQ(std::string(text, 4), "text");
    tcp_close_all();
    fake.join();

    check_reply(seen.reply, big_endian);
    ASSERT_EQ(seen.doubles.size(), 24u);
    for (int i = 0; i < 3; ++i) {
        std::uint64_t bits = big_endian ? tt::get_be(seen.doubles, 8 * i, 8) : tt::get_le(seen.doubles, 8 * i, 8);
        EXPECT_EQ(tt::bits_f64(bits), params[i]);
    }
}

TEST(TransportAgent, SameByteOrderManager) { run_agent(false); }

TEST(TransportAgent, ManagerOfTheOtherByteOrder) { run_agent(true); }

class AgentDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AgentDeath, ManagerClosingBeforeTheMarker) {
    EXPECT_EXIT(
        {
            tt::FakeManager fake([](int) {});
            int node = 0;
            tcp_init(1, fake.address(), node);
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(tt::fatal_block("TCPRECV error MI\n")));
}

TEST_F(AgentDeath, ManagerClosingBeforeTheNodeNumber) {
    EXPECT_EXIT(
        {
            tt::FakeManager fake([](int fd) { tt::send_all(fd, Bytes("\x01\x00", 2)); });
            int node = 0;
            tcp_init(1, fake.address(), node);
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(tt::fatal_block("TCPRECV error NN\n")));
}

TEST_F(AgentDeath, NamedFatalOnAnAgentBeginsWithItsIdentification) {
    // The child writes the identification it sent, then the named block.
    EXPECT_EXIT(
        {
            Bytes reply;
            tt::FakeManager fake([&](int fd) {
                Bytes hs;
                tt::put_le(hs, 1, 2);
                tt::put_le(hs, 1, 4);
                tt::send_all(fd, hs);
                reply = tt::recv_exact(fd, 264, 20000);
            });
            int node = 0;
            tcp_init(1, fake.address(), node);
            fake.join();
            std::string ident = reply.substr(4, 256);
            ident.resize(ident.find('\0'));
            std::string expected = tt::fatal_block(ident + ": ORVA_KV versions differ.\n");
            std::fprintf(stderr, "%s", expected.c_str());
            tcp_fatal_named("ORVA_KV versions differ.");
        },
        ::testing::ExitedWithCode(1), ::testing::ResultOf(
                                          [](const std::string& err) {
                                              // Two identical halves: what the test expected,
                                              // then what the transport wrote.
                                              return err.size() % 2 == 0 &&
                                                     err.substr(0, err.size() / 2) == err.substr(err.size() / 2);
                                          },
                                          true));
}

}  // namespace
