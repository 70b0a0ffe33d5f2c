// Shared helpers of the run management tests: a private working folder, a
// driven clock, screen capture and fake agents speaking the protocol over
// raw sockets on 127.0.0.1 with their own byte encoding.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"
#include "transport/transport.h"

namespace enk::test {

// ---- bytes -------------------------------------------------------------

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline std::string le_i32(std::int32_t v) {
    std::string s;
    put_le(s, static_cast<std::uint32_t>(v), 4);
    return s;
}
inline std::string le_i16(std::int16_t v) {
    std::string s;
    put_le(s, static_cast<std::uint16_t>(v), 2);
    return s;
}
inline std::string le_f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    std::string s;
    put_le(s, bits, 8);
    return s;
}
inline std::string le_f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    std::string s;
    put_le(s, bits, 4);
    return s;
}
inline double f64_at(const std::string& s, std::size_t at) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(s[at + i]);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- driven clock --------------------------------------------------------

struct FakeClock {
    static inline std::int64_t now_ms = 0;
    static inline LocalDateTime local{2024, 3, 5, 9, 5, 3.5};
    static inline int sleeps = 0;
    static inline std::function<void()> on_sleep;

    static std::int64_t wall() { return now_ms; }
    static void sleep(int ms) {
        now_ms += ms;
        ++sleeps;
        if (on_sleep) on_sleep();
    }
    static double cpu() { return 0.0; }
    static void local_time(LocalDateTime& out) { out = local; }

    static void install(std::int64_t start_ms = 1000000) {
        now_ms = start_ms;
        local = LocalDateTime{2024, 3, 5, 9, 5, 3.5};
        sleeps = 0;
        on_sleep = nullptr;
        clock_hooks().wall_milliseconds = &FakeClock::wall;
        clock_hooks().sleep_milliseconds = &FakeClock::sleep;
        clock_hooks().cpu_seconds = &FakeClock::cpu;
        clock_hooks().local_date_time = &FakeClock::local_time;
    }
};

// The stamp the fake local time gives an event line.
inline const std::string kStamp = "   05 Mar 09:05:03.50";

// ---- fixture: private folder, clock, screen --------------------------------

class RunManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_dir_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/runmgr_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
        FakeClock::install();
        screen_ = std::tmpfile();
        ASSERT_NE(screen_, nullptr);
        run_management() = RunManagement{};
        run_management().screen = screen_;
        run_management().case_name = "case";
        ctx().message.clear();
        ctx().control_file_name = "case.orv";
        reset_control_data();
    }
    void TearDown() override {
        close_run_management_record();
        close_all_units();
        if (run_management().transport_active) tcp_close_all();
        run_management() = RunManagement{};
        reset_clock_hooks();
        reset_control_data();
        std::fclose(screen_);
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
    }
    // Everything written to the screen since the last call.
    std::string screen() {
        std::fflush(screen_);
        std::fseek(screen_, 0, SEEK_END);
        const long end = std::ftell(screen_);
        std::string text(static_cast<std::size_t>(end - screen_read_), '\0');
        std::fseek(screen_, screen_read_, SEEK_SET);
        if (!text.empty()) {
            const std::size_t got = std::fread(text.data(), 1, text.size(), screen_);
            text.resize(got);
        }
        screen_read_ = end;
        std::fseek(screen_, 0, SEEK_END);
        return text;
    }

    std::filesystem::path old_dir_;
    std::string dir_;
    std::FILE* screen_ = nullptr;
    long screen_read_ = 0;
};

// ---- sockets ---------------------------------------------------------------

// A port that nobody listens on at the moment.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// An agent of the test's own making: connects, sends its hand-shake reply at
// once (it waits in the socket until the manager accepts), then reads and
// writes raw bytes.
class FakeAgent {
public:
    FakeAgent(int port, const std::string& identification, float benchmark) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        std::string ident(256, '\0');
        std::memcpy(ident.data(), identification.data(), std::min<std::size_t>(255, identification.size()));
        send(le_i32(0) + ident + le_f32(benchmark));
    }
    ~FakeAgent() { close(); }
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads exactly n bytes (the test's TIMEOUT guards a manager that never
    // sends them).
    std::string read(std::size_t n) {
        std::string out(n, '\0');
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
            if (got <= 0) {
                out.resize(done);
                return out;
            }
            done += static_cast<std::size_t>(got);
        }
        return out;
    }
    // Bytes waiting right now (none: empty).
    std::string read_available() {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Starts the manager's transport on a free port; returns the port.
inline int start_manager() {
    const int port = free_port();
    start_run_management(":" + std::to_string(port), RUN_MANAGER_MAX_SLOTS);
    return port;
}

// Registers until `count` new nodes appeared (the connections may need a
// moment to show on the listening socket).
inline std::vector<int> register_until(int count) {
    std::vector<int> all;
    for (int attempt = 0; attempt < 500 && static_cast<int>(all.size()) < count; ++attempt) {
        int lowest = 0, highest = 0, n = 0;
        std::vector<int> nodes;
        register_new_agents(lowest, highest, nodes, n);
        all.insert(all.end(), nodes.begin(), nodes.end());
        if (static_cast<int>(all.size()) < count) ::usleep(2000);
    }
    return all;
}

// Polls the node until it reports something other than 0 (still working).
inline int poll_until_done(int node) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const int p = poll_model_run(node);
        if (p != 0) return p;
        ::usleep(1000);
    }
    return 0;
}

}  // namespace enk::test
