// Fake peers for the transport tests. They speak raw bytes with their own
// explicit encoding (little- or big-endian, written byte by byte), so the
// layouts the transport produces are checked independently of its code.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/bytes.h"
#include "testsupport/sockets.h"

namespace tt {

using Bytes = std::string;

using enk::testsupport::agent_reply;
using enk::testsupport::bits_f32;
using enk::testsupport::bits_f64;
using enk::testsupport::connect_from;
using enk::testsupport::connect_to;
using enk::testsupport::f64_bits;
using enk::testsupport::free_port;
using enk::testsupport::get_be;
using enk::testsupport::get_le;
using enk::testsupport::listen_on_free_port;
using enk::testsupport::local_port;
using enk::testsupport::put_be;
using enk::testsupport::put_le;
using enk::testsupport::recv_exact;
using enk::testsupport::send_all;

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The descriptor of this process whose peer is 127.0.0.1:`peer_port`, or -1
// (finds the transport's own end of a connection).
inline int socket_connected_to(int peer_port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == peer_port)
            return fd;
    }
    return -1;
}

// Waits until at least n bytes wait unread on `sock`, without taking any;
// false when they have not arrived within timeout_ms.
inline bool bytes_waiting_at_least(int sock, int n, int timeout_ms) {
    const std::int64_t end = now_ms() + timeout_ms;
    for (;;) {
        int waiting = 0;
        if (::ioctl(sock, FIONREAD, &waiting) != 0) return false;
        if (waiting >= n) return true;
        if (now_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Keep-alive timing of a socket, read back from the system.
inline void expect_keepalive(int sock) {
    int on = 0, idle = 0, intvl = 0, cnt = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(::getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    ::getsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    ::getsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
    ::getsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len);
    EXPECT_NE(on, 0);
    EXPECT_EQ(idle, 60);
    EXPECT_EQ(intvl, 10);
    EXPECT_EQ(cnt, 6);
}

// True when the peer closed the connection (EOF or reset) within the time.
inline bool sees_close(int fd, int timeout_ms = 5000) {
    std::int64_t end = now_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(end - now_ms());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) return false;
        char buf[512];
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) return true;
    }
}

// The framed block of the fatal exit, built independently of the code.
inline std::string fatal_block(const std::string& message) {
    return "\n " + std::string(30, '*') + " ORVA_KV Error " + std::string(33, '*') + "\n\n " + message +
           "\n " + std::string(78, '*') + "\n";
}

// A fake manager on a free port: a thread accepts one connection and runs
// `serve` on it, then closes it.
class FakeManager {
public:
    explicit FakeManager(std::function<void(int)> serve) {
        thread_ = std::thread([this, serve] {
            int fd = listener_.accept(30000);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        });
    }
    ~FakeManager() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return listener_.port(); }
    std::string address() const { return listener_.address(); }

private:
    enk::testsupport::Listener listener_;
    std::thread thread_;
};

}  // namespace tt
