// A run package carried through two peers on socket pairs: an honest one
// that returns, for each run, the values it was sent and outputs computed
// from them, and a fuzzed one (the better benchmark, so it is given runs
// first) that answers each run it is given, in turn, as the input says.
// Whatever the fuzzed peer does, manage_run_package must end, and nothing
// of a result whose parameter values are not those sent may reach the run
// queue files: every stored vector lies within the rounding bound of the
// values sent, and unless the fuzzed peer sent at least one result that
// could pass the check, every stored output is the honest one and the
// package ends in order.
//
// Input: one byte for the package (1 + (b & 7) runs; bit 3: the fuzzed peer
// connects at all), then one action per run the fuzzed peer is given:
//   0  the values as sent, then 8 x outputs raw bytes of the input as outputs
//   1  each value times (1 + d/1000), d the next byte as a signed number,
//      outputs honest
//   2  n = the next byte, then n raw bytes of the input as the whole answer
//      (fewer than a result's bytes: the peer then leaves)
//   3  the values as sent, every output the sentinel of a band (next byte)
//   4  closes its connection
//   5  says nothing more (holds the run until the manager closes it); only
//      the byte 5 itself, other bytes with 5 in their low bits are 7
//   6  the values of the run it was given before (none: of the first run)
//   7  an honest answer
// When the input ends the fuzzed peer closes its connection.
//
// Time is a driven clock (a millisecond per reading, pauses pass at once),
// so a held run is overdue within a few passes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "runmgr/runmgr.h"
#include "testsupport/sockets.h"
#include "transport/transport.h"
#include "work_folder.h"

namespace {

constexpr int NP = 2;
constexpr int NO = 3;
constexpr int MAX_RUNS = 8;

std::atomic<std::int64_t> fake_now{1000000};
std::int64_t fake_wall() { return fake_now.fetch_add(1) + 1; }
void fake_sleep(int ms) { fake_now.fetch_add(ms > 0 ? ms : 1); }

enk::QueueFile parameter_queue;
enk::QueueFile observation_queue;
enk::RunPackage package;

// Every byte, or false (the manager closed the connection).
bool send_bytes(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Exactly n bytes, or false when the connection ends first.
bool receive_bytes(int fd, void* p, std::size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t k = ::recv(fd, c, n, 0);
        if (k <= 0) return false;
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

std::string reply(const char* ident, float bench) {
    std::string r(264, '\0');
    std::memcpy(r.data() + 4, ident, std::strlen(ident));
    std::memcpy(r.data() + 260, &bench, 4);
    return r;
}

double honest_output(const double* v, int j) { return v[0] * (j + 1) + v[1]; }

// The hand-shake, then one run command after another: values[NP] and the
// run block. False when the connection ends.
bool next_run(int fd, double* values) {
    std::int32_t command = 0;
    if (!receive_bytes(fd, &command, 4) || command != 1) return false;
    unsigned char block[16];
    return receive_bytes(fd, values, 8 * NP) && receive_bytes(fd, block, 16);
}

void honest_peer(int fd) {
    char hand[34];
    const std::string r = reply("honest", 1.0f);
    if (!receive_bytes(fd, hand, 34) || !send_bytes(fd, r.data(), r.size())) return;
    double v[NP];
    while (next_run(fd, v)) {
        double answer[NP + NO];
        for (int i = 0; i < NP; ++i) answer[i] = v[i];
        for (int j = 0; j < NO; ++j) answer[NP + j] = honest_output(v, j);
        if (!send_bytes(fd, answer, sizeof answer)) return;
    }
}

struct FuzzedPeer {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    // Set when an answer could pass the check (values within the bound).
    bool sent_passable = false;

    int next() { return at < size ? data[at++] : -1; }

    void note(const double* sent, const double* values) {
        bool ok = true;
        for (int i = 0; i < NP; ++i) ok = ok && enk::returned_value_matches(sent[i], values[i]);
        sent_passable = sent_passable || ok;
    }

    // The peer leaves when it has nothing more to say, so the manager finds
    // it gone at once instead of waiting for the overdue bound.
    void run(int fd) {
        converse(fd);
        ::shutdown(fd, SHUT_RDWR);
    }

    void converse(int fd) {
        char hand[34];
        const std::string r = reply("fuzzed", 0.0001f);
        if (!receive_bytes(fd, hand, 34) || !send_bytes(fd, r.data(), r.size())) return;
        double v[NP];
        double before[NP];
        bool have_before = false;
        while (next_run(fd, v)) {
            if (!have_before) std::memcpy(before, v, sizeof v);
            const int action = next();
            if (action < 0) return;
            double answer[NP + NO];
            for (int i = 0; i < NP; ++i) answer[i] = v[i];
            for (int j = 0; j < NO; ++j) answer[NP + j] = honest_output(v, j);
            // Holding a run makes the manager wait for the overdue bound in
            // real time: only the byte 5 itself asks for it.
            switch (action == 5 ? 5 : (action & 7) == 5 ? 7 : action & 7) {
                case 0:
                    for (int j = 0; j < NO; ++j) {
                        unsigned char raw[8];
                        for (unsigned char& b : raw) b = static_cast<unsigned char>(next() & 0xff);
                        std::memcpy(&answer[NP + j], raw, 8);
                    }
                    break;
                case 1: {
                    const int d = static_cast<std::int8_t>(next() & 0xff);
                    for (int i = 0; i < NP; ++i) answer[i] = v[i] * (1.0 + d / 1000.0);
                    break;
                }
                case 2: {
                    const int n = next();
                    if (n < 0) return;
                    std::string raw;
                    for (int k = 0; k < n && at < size; ++k) raw.push_back(static_cast<char>(data[at++]));
                    if (raw.size() == sizeof answer) {
                        double values[NP];
                        std::memcpy(values, raw.data(), sizeof values);
                        note(v, values);
                    } else if (raw.size() > 8 * NP) {
                        // Too long or short: never complete, or closed.
                        double values[NP];
                        std::memcpy(values, raw.data(), sizeof values);
                        if (raw.size() > sizeof answer) note(v, values);
                    }
                    if (!send_bytes(fd, raw.data(), raw.size())) return;
                    // Short of a whole result: nothing more will come.
                    if (raw.size() < sizeof answer) return;
                    std::memcpy(before, v, sizeof v);
                    have_before = true;
                    continue;
                }
                case 3: {
                    static const double bands[] = {enk::FAILED_RUN_VALUE, enk::UNKNOWN_COMMAND_VALUE,
                                                   enk::NO_REREFERENCING_VALUE, enk::INSTRUCTION_FAILURE_VALUE,
                                                   enk::INPUT_NOT_WRITTEN_VALUE,
                                                   std::numeric_limits<double>::quiet_NaN()};
                    const double b = bands[static_cast<unsigned>(next() & 0xff) % 6];
                    for (int j = 0; j < NO; ++j) answer[NP + j] = b;
                    break;
                }
                case 4:
                    return;
                case 5: {
                    char sink[256];
                    while (::recv(fd, sink, sizeof sink, 0) > 0) {
                    }
                    return;
                }
                case 6:
                    for (int i = 0; i < NP; ++i) answer[i] = before[i];
                    break;
                default:
                    break;
            }
            note(v, answer);
            std::memcpy(before, v, sizeof v);
            have_before = true;
            if (!send_bytes(fd, answer, sizeof answer)) return;
        }
    }
};

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    enk::clock_hooks().wall_milliseconds = &fake_wall;
    enk::clock_hooks().sleep_milliseconds = &fake_sleep;
    enk::reset_control_data();
    enk::ControlData& cd = enk::control_data();
    cd.run_management.RUN_SLOW_FAC = 1.2;
    enk::set_overdue_floor_seconds(0.001);
    enk::run_management().screen = std::fopen("/dev/null", "w");
    enk::start_run_management(":" + std::to_string(enk::testsupport::free_port()), 16);
    enk::run_management().screen = std::fopen("/dev/null", "w");
    enk::ctx().case_name = "fuzz";
    enk::ctx().error_file_name = "fuzz.per";
    enk::exchange_run_dimensions(NP, NO, 0, 0, 0);
    if (enk::open_queue_file(parameter_queue, enk::PARAMETER_QUEUE_FILE_NAME) != 0) std::abort();
    if (enk::open_queue_file(observation_queue, enk::OBSERVATION_QUEUE_FILE_NAME) != 0) std::abort();
    if (enk::preset_run_package(package, MAX_RUNS) != 0) std::abort();
}

int adopt(int& peer_end) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
    if (!enk::tcp_adopt_connection(pair[0])) std::abort();
    peer_end = pair[1];
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enk_fuzz::enter_work_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    start_once();
    const int runs = 1 + (data[0] & 7);
    const bool fuzzed_connects = (data[0] & 8) == 0;

    // The runs' values: distinct, some near zero.
    std::vector<std::vector<double>> sent(static_cast<std::size_t>(runs) + 1);
    for (int r = 1; r <= runs; ++r) {
        std::vector<double> v{0.0, r * 1.5, r % 3 == 0 ? 0.0 : -2.0e-5 * r};
        if (enk::store_run_results(NP, parameter_queue, r, v, parameter_queue.name, 0) != 0) std::abort();
        sent[static_cast<std::size_t>(r)] = v;
    }
    enk::run_package_state().longest_success = 0.0;

    FuzzedPeer fuzzed{data + 1, size - 1};
    int honest_end = -1;
    int fuzzed_end = -1;
    std::thread fuzzed_thread;
    if (fuzzed_connects) {
        adopt(fuzzed_end);
        fuzzed_thread = std::thread([&] { fuzzed.run(fuzzed_end); });
    }
    adopt(honest_end);
    std::thread honest_thread([&] { honest_peer(honest_end); });

    enk::RunPackageRequest request;
    request.parameter_queue = &parameter_queue;
    request.observation_queue = &observation_queue;
    request.run_count = runs;
    request.continue_on_failure = 1;
    request.package = &package;
    request.restart_file_name = "dummyfile.dat";
    enk::manage_run_package(request);

    // Nothing but passable results may have been stored.
    for (int r = 1; r <= runs; ++r) {
        std::vector<double> back;
        if (enk::retrieve_run_results(NP, parameter_queue, r, back, parameter_queue.name, 0) != 0) std::abort();
        for (int i = 1; i <= NP; ++i) {
            if (!enk::returned_value_matches(sent[static_cast<std::size_t>(r)][static_cast<std::size_t>(i)],
                                             back[static_cast<std::size_t>(i)])) {
                std::abort();
            }
        }
    }
    // Every end but an order one needs a band value in a passable result.
    if (request.status != 0 && !fuzzed.sent_passable) std::abort();
    if (request.status == 0 && !fuzzed.sent_passable) {
        for (int r = 1; r <= runs; ++r) {
            std::vector<double> out;
            if (enk::retrieve_run_results(NO, observation_queue, r, out, observation_queue.name, 0) != 0) {
                std::abort();
            }
            const double* v = sent[static_cast<std::size_t>(r)].data() + 1;
            for (int j = 0; j < NO; ++j) {
                if (out[static_cast<std::size_t>(j) + 1] != honest_output(v, j)) std::abort();
            }
        }
    }

    // Both peers leave; their nodes are given up, so every input starts from
    // the same table.
    ::shutdown(honest_end, SHUT_RDWR);
    if (fuzzed_end >= 0) ::shutdown(fuzzed_end, SHUT_RDWR);
    honest_thread.join();
    if (fuzzed_thread.joinable()) fuzzed_thread.join();
    ::close(honest_end);
    if (fuzzed_end >= 0) ::close(fuzzed_end);
    enk::RunManagement& rm = enk::run_management();
    std::vector<int> fresh;
    int lowest = 0, highest = 0, count = 0;
    enk::register_new_agents(lowest, highest, fresh, count);
    for (int n = 1; n <= highest; ++n) {
        if (rm.agents.receive_state[static_cast<std::size_t>(n)] == 0) continue;
        // An idle node is closed when it is next tested; a busy one when
        // polled.
        int status = 0;
        while (status != -1) enk::TCPTEST(n, status);
        rm.agents.receive_state[static_cast<std::size_t>(n)] = 0;
    }
    // No node carries a run into the next input.
    std::vector<int>& node_run = enk::run_package_state().node_run;
    for (int n = 1; n < static_cast<int>(node_run.size()); ++n) node_run[static_cast<std::size_t>(n)] = -1;
    if (enk::tcp_pending_handshakes() != 0) std::abort();
    return 0;
}
