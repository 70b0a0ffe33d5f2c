// A manager of the test's own making: listens on 127.0.0.1, accepts one
// agent and speaks the protocol with raw little-endian bytes, with a time
// limit on every read so a silent agent fails the test instead of hanging it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/agent_process.h"
#include "testsupport/sockets.h"

namespace enk::agenttest {

using namespace enk::testsupport;

class FakeManager {
public:
    FakeManager() = default;
    ~FakeManager() { close_connection(); }
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    int port() const { return listener_.port(); }
    std::string address() const { return listener_.address(); }

    // The agent runs its speed test before it connects, which a busy
    // machine may stretch to many seconds: the deadline is generous.
    bool accept(int timeout_ms = 60000) {
        conn_ = listener_.accept(timeout_ms);
        return conn_ >= 0;
    }
    void close_connection() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }
    void send(const std::string& bytes) { testsupport::send_all(conn_, bytes); }
    // Exactly n bytes, or fewer when the agent closed or timeout_ms passed.
    std::string read(std::size_t n, int timeout_ms = 10000) { return testsupport::recv_exact(conn_, n, timeout_ms); }
    // True when the agent has closed its end (nothing more to read).
    bool closed_by_agent(int timeout_ms = 5000) {
        pollfd p{conn_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        char c;
        return ::recv(conn_, &c, 1, MSG_PEEK) == 0;
    }

    // The connection hand-shake: marker, node number, version and the five
    // integers; then the agent's 264-byte reply.
    std::string handshake(int np, int no, int time_limit, int node = 1, const std::string& version = "18.7    ",
                          int svd_flag = 0) {
        send(manager_handshake(np, no, time_limit, node, version, svd_flag));
        return read(264);
    }
    // A run command; returns the raw result (np + no float64).
    std::string run(int np, int no, const std::vector<double>& values, std::vector<int> block = {1, 0, 0, 0},
                    int command = 1, int timeout_ms = 20000) {
        send(run_command(values, block, command));
        return read(static_cast<std::size_t>(np + no) * 8, timeout_ms);
    }
    static std::vector<double> doubles(const std::string& bytes, std::size_t from, int n) {
        std::vector<double> v;
        for (int i = 0; i < n; ++i) v.push_back(f64_at(bytes, from + 8 * static_cast<std::size_t>(i)));
        return v;
    }

private:
    testsupport::Listener listener_;
    int conn_ = -1;
};

// A name as the 256-byte blank-padded field of a file command.
inline std::string name_field(const std::string& name) {
    std::string f = name;
    f.resize(256, ' ');
    return f;
}

// A file as the records of a push: count, then 2000-byte records, the last
// one padded with blanks.
inline std::string file_records(const std::string& content) {
    const std::size_t whole = content.size() / 2000;
    std::string out = le_i32(static_cast<std::int32_t>(whole + 1));
    out += content.substr(0, whole * 2000);
    std::string last = content.substr(whole * 2000);
    last.resize(2000, ' ');
    return out + last;
}

}  // namespace enk::agenttest
