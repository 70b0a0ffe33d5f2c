// The port a test gives a program to listen on: never one that an outgoing
// connection of a test running beside it can take in the meantime.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "testsupport/sockets.h"

namespace tt = enk::testsupport;

TEST(FreePort, LiesOutsideTheEphemeralRangeAndCanBeBound) {
    int first = 0, last = 0;
    tt::ephemeral_ports(first, last);
    std::set<int> seen;
    for (int i = 0; i < 50; ++i) {
        const int port = tt::free_port();
        EXPECT_TRUE(port < first || port > last) << port << " in " << first << "-" << last;
        EXPECT_TRUE(tt::port_is_free(port)) << port;
        seen.insert(port);
    }
    // One process's calls do not hand out a port twice while others remain.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(FreePort, PassesOverPortsInUse) {
    // The ports after the one handed out, which it looks at next, taken.
    const int port = tt::free_port();
    std::set<int> taken;
    std::vector<int> sockets;
    for (int p = port + 1; p <= port + 3; ++p) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in addr = tt::loopback(p);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
            taken.insert(p);
            sockets.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    for (int p : taken) EXPECT_FALSE(tt::port_is_free(p)) << p;
    const int next = tt::free_port();
    EXPECT_EQ(taken.count(next), 0u) << next;
    EXPECT_TRUE(tt::port_is_free(next)) << next;
    for (int fd : sockets) ::close(fd);
}
