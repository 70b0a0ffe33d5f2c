// Fake peers for the transport tests. They speak raw bytes with their own
// explicit encoding (little- or big-endian, written byte by byte), so the
// layouts the transport produces are checked independently of its code.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tt {

using Bytes = std::string;

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A port nobody listens on right now (the kernel's choice for port 0).
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on 127.0.0.1 at a free port; its port in `port`.
inline int listen_any(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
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

// ---- explicit encodings ----
inline void le(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void be(Bytes& b, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline std::uint64_t get_le(const Bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
inline std::uint64_t get_be(const Bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
inline std::uint32_t f32_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float bits_f32(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline std::uint64_t f64_bits(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}
inline double bits_f64(std::uint64_t u) {
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// 256-byte identification field: the text, zero-filled.
inline Bytes ident_field(const Bytes& text) {
    Bytes f = text.substr(0, 256);
    f.resize(256, '\0');
    return f;
}

// The agent's hand-shake reply in little-endian.
inline Bytes reply_le(std::int32_t run_time, const Bytes& ident, float bench) {
    Bytes b;
    le(b, static_cast<std::uint32_t>(run_time), 4);
    b += ident_field(ident);
    le(b, f32_bits(bench), 4);
    return b;
}

inline bool send_raw(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

// Up to n bytes, fewer when the peer closes or the time runs out.
inline Bytes read_exact(int fd, std::size_t n, int timeout_ms = 5000) {
    Bytes out;
    std::int64_t end = now_ms() + timeout_ms;
    while (out.size() < n) {
        int left = static_cast<int>(end - now_ms());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        char buf[4096];
        std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t k = ::recv(fd, buf, want, 0);
        if (k <= 0) break;
        out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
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
        listen_fd_ = listen_any(port_);
        thread_ = std::thread([this, serve] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        });
    }
    ~FakeManager() {
        join();
        ::close(listen_fd_);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tt
