// A hostile peer for tests: it connects to a manager on 127.0.0.1, passes
// the hand-shake with the best benchmark of all (so it is given runs
// first) and then answers each run it is given in turn, but not as the
// protocol wants. Each connection runs in a thread of its own; a
// connection the manager closes is made again, up to a number of times, so
// the peer keeps taking runs from the honest agents.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/bytes.h"
#include "testsupport/sockets.h"

namespace enk::testsupport {

enum class HostileKind {
    random_bytes,    // a result of the right size, every byte random
    band,            // outputs all `band_value`, parameter values off by 50 percent
    echo_band,       // outputs all `band_value`, parameter values as sent
    scaled,          // parameter values as sent times `scale`, outputs all 1.0
    not_finite,      // the first parameter value NaN, the others as sent
    run_not_given,   // two connections: each returns the values of the run the other holds
    silent,          // takes a run and never answers
    never_reading,   // sends its reply and never reads anything
};

struct HostileOptions {
    HostileKind kind = HostileKind::random_bytes;
    double band_value = 0.0;
    double scale = 1.0;
    // Connections made one after another (for run_not_given: pairs).
    int connections = 3;
    std::string identification = "hostile";
};

class HostilePeer {
public:
    HostilePeer(int port, HostileOptions options) : port_(port), options_(std::move(options)) {
        const int lanes = options_.kind == HostileKind::run_not_given ? 2 : 1;
        for (int lane = 0; lane < lanes; ++lane) threads_.emplace_back([this, lane] { serve(lane); });
    }
    ~HostilePeer() { stop(); }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    // Ends every connection and thread.
    void stop() {
        stopping_ = true;
        mailbox_ready_.notify_all();
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    // Runs the peer was given (run commands received).
    int runs_taken() const { return runs_taken_.load(); }
    // Results the peer sent.
    int results_sent() const { return results_sent_.load(); }

private:
    // Waits for n bytes, looking at the stop flag; fewer when the
    // connection ends or the peer is stopped.
    std::string receive(int fd, std::size_t n) {
        std::string out;
        while (out.size() < n && !stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (k <= 0) break;
            out.append(buf, static_cast<std::size_t>(k));
        }
        return out;
    }

    // Holds the connection open, unread, until the manager closes it or
    // the peer is stopped.
    void hold(int fd, bool reading) {
        while (!stopping_) {
            pollfd p{fd, reading ? static_cast<short>(POLLIN) : static_cast<short>(0), 0};
            const int r = ::poll(&p, 1, 50);
            if (r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return;
            if (r > 0 && reading) {
                char buf[4096];
                if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
            }
        }
    }

    std::string random_text(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
            out.push_back(static_cast<char>(seed_ >> 56));
        }
        return out;
    }

    // True when some value of `returned` lies far outside the bound within
    // which the manager takes it for the one sent (a hundredth of the value
    // sent): ten times that bound, relative to the larger of the two, and
    // never less than 1e-10. Values of the wrong number are not apart.
    static bool clearly_apart(const std::vector<double>& returned, const std::vector<double>& sent) {
        if (returned.size() != sent.size()) return false;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const double a = returned[i];
            const double b = sent[i];
            if (!std::isfinite(a)) return true;
            const double d = std::fabs(a - b);
            if (d > 0.1 * std::max(std::fabs(a), std::fabs(b)) && d > 1.0e-10) return true;
        }
        return false;
    }
    // Values known to differ from those sent: each moved away from zero by
    // its own size and one more, which is clearly apart whatever the value.
    static std::vector<double> far_from(const std::vector<double>& sent) {
        std::vector<double> out = sent;
        for (double& v : out) v = v >= 0.0 ? 2.0 * v + 1.0 : 2.0 * v - 1.0;
        return out;
    }

    // run_not_given: the values of the run the other lane holds, or empty
    // when it takes none within a few seconds. Each lane posts the values of
    // the run it holds only while it is answering that run; a posting is
    // taken by the other lane at most once, and one that nobody took is
    // withdrawn before the answer goes. No values outlive their run, so a
    // lane given a run again never finds that run's values from an earlier
    // hand-out. The two lanes may still hold the same run at once (a run
    // handed out again while the other lane waits here); the caller's check
    // against the values sent covers that.
    std::vector<double> swap_values(int lane, const std::vector<double>& mine) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int other = 1 - lane;
        mailbox_[lane] = mine;
        mailbox_ready_.notify_all();
        std::vector<double> theirs;
        if (mailbox_ready_.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return stopping_ || !mailbox_[other].empty(); }) &&
            !stopping_) {
            // The other lane is waiting here with its posting and takes
            // this one when it wakes: a wait that ends finds what was
            // posted before.
            theirs.swap(mailbox_[other]);
        } else {
            mailbox_[lane].clear();
        }
        return theirs;
    }

    void serve(int lane) {
        for (int c = 0; c < options_.connections && !stopping_; ++c) {
            const int fd = connect_to(port_);
            if (fd < 0) return;
            const std::string ident = options_.identification + std::to_string(lane) + "_" + std::to_string(c);
            const std::string reply = agent_reply(0, ident, 0.0001f);
            if (options_.kind == HostileKind::never_reading) {
                send_all(fd, reply);
                hold(fd, false);
                ::close(fd);
                return;
            }
            const std::string hand = receive(fd, 34);
            if (hand.size() < 34 || !send_all(fd, reply)) {
                ::close(fd);
                return;
            }
            const int np = i32_at(hand, 14);
            const int no = i32_at(hand, 18);
            converse(fd, lane, np, no);
            ::close(fd);
        }
    }

    // Answers runs on one connection until it ends.
    void converse(int fd, int lane, int np, int no) {
        for (;;) {
            const std::string command = receive(fd, 4);
            if (command.size() < 4 || i32_at(command, 0) != 1) return;
            const std::string body = receive(fd, 8 * static_cast<std::size_t>(np) + 16);
            if (body.size() < 8 * static_cast<std::size_t>(np) + 16) return;
            ++runs_taken_;
            std::vector<double> sent(static_cast<std::size_t>(np));
            for (int i = 0; i < np; ++i) sent[static_cast<std::size_t>(i)] = f64_at(body, 8 * static_cast<std::size_t>(i));
            std::vector<double> values = sent;
            std::vector<double> outputs(static_cast<std::size_t>(no), 1.0);
            std::string answer;
            switch (options_.kind) {
                case HostileKind::random_bytes: {
                    answer = random_text(8 * static_cast<std::size_t>(np + no));
                    std::vector<double> drawn(sent.size());
                    for (std::size_t i = 0; i < drawn.size(); ++i) drawn[i] = f64_at(answer, 8 * i);
                    // Random bytes that happen to spell the values sent
                    // would be an honest answer's.
                    if (!clearly_apart(drawn, sent)) {
                        std::string head;
                        for (double v : far_from(sent)) head += le_f64(v);
                        answer.replace(0, head.size(), head);
                    }
                    break;
                }
                case HostileKind::band:
                    for (double& v : values) v = v * 1.5 + 1.0;
                    // -2 is where that change leaves a value as it was.
                    if (!clearly_apart(values, sent)) values = far_from(sent);
                    outputs.assign(outputs.size(), options_.band_value);
                    break;
                case HostileKind::echo_band:
                    outputs.assign(outputs.size(), options_.band_value);
                    break;
                case HostileKind::scaled:
                    for (double& v : values) v *= options_.scale;
                    break;
                case HostileKind::not_finite:
                    if (!values.empty()) values[0] = std::numeric_limits<double>::quiet_NaN();
                    break;
                case HostileKind::run_not_given: {
                    // The other run's values, unless there was none or it
                    // is this very run (or one within rounding of it): an
                    // answer with the values sent could not be told from an
                    // honest one.
                    values = swap_values(lane, sent);
                    if (!clearly_apart(values, sent)) values = far_from(sent);
                    break;
                }
                case HostileKind::silent:
                case HostileKind::never_reading:
                    hold(fd, true);
                    return;
            }
            if (answer.empty()) {
                for (double v : values) answer += le_f64(v);
                for (double v : outputs) answer += le_f64(v);
            }
            if (!send_all(fd, answer)) return;
            ++results_sent_;
        }
    }

    const int port_;
    const HostileOptions options_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> runs_taken_{0};
    std::atomic<int> results_sent_{0};
    std::uint64_t seed_ = 12345;
    std::mutex mutex_;
    std::condition_variable mailbox_ready_;
    std::vector<double> mailbox_[2];
    std::vector<std::thread> threads_;
};

}  // namespace enk::testsupport
