// What a peer can send the manager, through a socket pair: first its
// hand-shake reply (the input's first 264 bytes), then, once the manager
// has registered it, the rest of the input while a run's results are
// posted. The manager may only ever take the bytes that follow the reply,
// exactly as many as were posted, and only when nothing follows them.
//
// Input: one byte choosing the parameter and output counts of the posted
// results (1..16 each), the reply, then what follows it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runmgr/run_result.h"
#include "testsupport/sockets.h"
#include "transport/transport.h"

namespace {

constexpr std::size_t REPLY_BYTES = 264;

// Bytes the manager's end has not taken yet.
int unread(int sock) {
    int n = 0;
    if (::ioctl(sock, FIONREAD, &n) != 0) return 0;
    return n;
}

// Starts the manager once, on a port of the loopback that nobody uses; the
// listening socket is never connected to.
void start_manager_once() {
    static bool started = false;
    if (started) return;
    started = true;
    int node = -1;
    enk::tcp_init(16, ":" + std::to_string(enk::testsupport::free_port()), node);
    enk::tcp_set_handshake_block("18.7", 1, 1, 0, 0, 0);
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Larger inputs would only fill the socket buffers.
    if (size < 1 || size > 32768) return 0;
    start_manager_once();
    const int np = 1 + (data[0] & 0x0F);
    const int no = 1 + (data[0] >> 4);
    const std::uint8_t* reply = data + 1;
    const std::size_t reply_size = std::min(size - 1, REPLY_BYTES);
    const std::uint8_t* rest = reply + reply_size;
    const std::size_t rest_size = size - 1 - reply_size;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const int mine = pair[0];
    const int peer = pair[1];
    if (!enk::tcp_adopt_connection(mine)) {
        ::close(peer);
        return 0;
    }
    std::vector<int> rs(16, 0);
    std::vector<double> lr(16, 0.0);
    std::vector<float> bench(16, 0.0f);
    std::vector<std::string> ident(16);
    std::vector<int> fresh;
    int highest = 0;

    // The hand-shake, until it is decided or waits for bytes that will not
    // come.
    write_all(peer, reply, reply_size);
    int node = 0;
    for (;;) {
        enk::tcp_accept_new_nodes(rs, lr, bench, ident, highest, fresh);
        if (!fresh.empty()) {
            node = fresh.front();
            break;
        }
        if (enk::tcp_pending_handshakes() == 0 || unread(mine) == 0) break;
    }
    if (node > 0) {
        if (reply_size != REPLY_BYTES) std::abort();  // registered on part of a reply
        if (ident[static_cast<std::size_t>(node)].size() != 256) std::abort();
        for (char c : ident[static_cast<std::size_t>(node)]) {
            if (c < 32 || c > 126) std::abort();  // shown unprintable
        }
        if (!(bench[static_cast<std::size_t>(node)] > 0.0f) || lr[static_cast<std::size_t>(node)] < 0.0) std::abort();

        // A run's results posted, then the rest of the input.
        enk::TCPPOST(node, 0, 8, np);
        enk::TCPPOST(node, 1, 8, no);
        write_all(peer, rest, rest_size);
        int status = 0;
        for (;;) {
            enk::TCPTEST(node, status);
            if (status != 0) break;
            // Nothing left to take: the results wait for bytes never sent.
            if (unread(mine) == 0) break;
        }
        const std::size_t want = 8 * static_cast<std::size_t>(np + no);
        if (status == 1) {
            // Complete: exactly the posted bytes, nothing behind them.
            if (rest_size != want) std::abort();
            std::vector<double> values(static_cast<std::size_t>(np) + 1, 0.0);
            std::vector<double> outputs(static_cast<std::size_t>(no) + 1, 0.0);
            enk::TCPLOAD(node, 0, values.data() + 1, 8, np);
            enk::TCPLOAD(node, 1, outputs.data() + 1, 8, no);
            if (std::memcmp(values.data() + 1, rest, 8 * static_cast<std::size_t>(np)) != 0) std::abort();
            if (std::memcmp(outputs.data() + 1, rest + 8 * np, 8 * static_cast<std::size_t>(no)) != 0) std::abort();
            // Whatever they hold, the outputs fall in one band.
            (void)enk::classify_run_result(enk::run_check_value(outputs, no));
        } else if (status == 0 && rest_size >= want) {
            std::abort();  // all bytes there, yet neither complete nor lost
        } else if (status == -1 && rest_size < want) {
            std::abort();  // lost although the peer only fell short
        }
    }
    // The peer leaves; its node (or hand-shake) is given up, so every input
    // starts from the same table.
    ::close(peer);
    enk::tcp_accept_new_nodes(rs, lr, bench, ident, highest, fresh);
    if (node > 0) {
        int status = 0;
        while (status != -1) enk::TCPTEST(node, status);
    }
    if (enk::tcp_pending_handshakes() != 0) std::abort();
    return 0;
}
