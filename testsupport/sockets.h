// Raw TCP peers on 127.0.0.1 for tests: a free port, a listener, a client
// connection, and sending and receiving exact byte counts with a time limit,
// so a silent peer fails a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace enk::testsupport {

// The address 127.0.0.1:port.
inline sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// The local port a socket is bound to, or -1.
inline int local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

// Whether a socket can be bound to 127.0.0.1:port right now (without
// SO_REUSEADDR, so a port that a closed connection still holds is refused).
inline bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = loopback(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// The kernel's range of ephemeral ports, the local ports of outgoing
// connections and of sockets bound to port 0: [first, last].
inline void ephemeral_ports(int& first, int& last) {
    first = 32768;
    last = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (std::fscanf(f, "%d %d", &a, &b) == 2 && 0 < a && a <= b && b <= 65535) {
            first = a;
            last = b;
        }
        std::fclose(f);
    }
}

// A port of 127.0.0.1 that nobody uses right now, for a program the test
// starts to listen on. It lies outside the ephemeral range: a port from
// there, once closed, may become the local end of any connection that a
// test running beside this one opens before the program binds it, and the
// program then stops with "Cannot bind socket". Each process starts at a
// place of its own in the free ranges (from its id) and goes on from there,
// so that tests started side by side seldom look at the same ports; a port
// that cannot be bound is passed over. The kernel's choice for port 0 is
// the last resort.
inline int free_port() {
    int first = 0, last = 0;
    ephemeral_ports(first, last);
    // Above the well-known and the usual service ports, below the
    // ephemeral range, or above it when it starts too low.
    int low = 20000, high = first - 1;
    if (high - low < 1000) {
        low = std::max(last + 1, 1024);
        high = 65535;
    }
    static std::atomic<unsigned> next{0};
    if (high - low >= 100) {
        const unsigned span = static_cast<unsigned>(high - low + 1);
        const unsigned start = static_cast<unsigned>(::getpid()) * 97u;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const int port = low + static_cast<int>((start + next++) % span);
            if (port_is_free(port)) return port;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int port = local_port(fd);
    ::close(fd);
    return port;
}

// A socket listening on 127.0.0.1 at a free port; the port in `port`.
inline int listen_on_free_port(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    port = local_port(fd);
    return fd;
}

// A socket connected to 127.0.0.1:port, or -1. No child process the test
// starts later inherits it, so the peer's close reaches the other end.
inline int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket connected to 127.0.0.1:port from the loopback address `source`
// (any of 127.0.0.0/8 on Linux, so that a test can play a peer from another
// address), or -1.
inline int connect_from(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const sockaddr_in to = loopback(port);
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a connection from `source` reaches a listener on 127.0.0.1 (on
// Linux all of 127.0.0.0/8 is the loopback; elsewhere it may not be).
inline bool loopback_source_usable(const char* source) {
    int port = 0;
    const int listener = listen_on_free_port(port);
    const int fd = connect_from(source, port);
    if (fd >= 0) ::close(fd);
    if (listener >= 0) ::close(listener);
    return fd >= 0;
}

// Sends every byte; false when the connection fails first.
inline bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

// Exactly n bytes, or fewer when the peer closes or timeout_ms passes first
// (a timeout below 0 waits as long as it takes).
inline std::string recv_exact(int fd, std::size_t n, int timeout_ms = 5000) {
    std::string out;
    if (fd < 0) return out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < n) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            wait_ms = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) break;
        const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (k <= 0) break;
        out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
}

// The bytes waiting right now ("" when none).
inline std::string recv_available(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k <= 0) break;
        out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
}

// A listening socket on 127.0.0.1 at a free port, closed with the object.
class Listener {
public:
    Listener() { fd_ = listen_on_free_port(port_); }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:port", the form a program is given to connect to.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits up to timeout_ms for a connection; its socket, or -1.
    int accept(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace enk::testsupport
