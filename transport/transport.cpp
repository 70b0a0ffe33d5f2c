// Socket transport on BSD sockets. See transport.h for the contract.
//
// Readiness is always tested with poll(): select() cannot watch descriptors
// above 1024 and the table holds up to 2048 connections. Every send uses
// MSG_NOSIGNAL so that a peer that has gone away never raises SIGPIPE, and is
// looped until every byte is out: the stream has no framing, so a short send
// would shift every later byte.
#include "transport/transport.h"

#include "foundation/clock.h"
#include "foundation/system.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace enk {

namespace {

// Keep-alive on every connection: a peer whose machine vanished without
// closing is found lost after about two minutes of silence.
constexpr int KEEPALIVE_IDLE_S = 60;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 6;

constexpr int LISTEN_BACKLOG = 256;
constexpr int CONNECT_ATTEMPTS = 3600;
constexpr int MAX_SEND_ITEM = 1024;
constexpr int MAX_WAIT_MS = 3600000;
constexpr int MAX_ACCEPTS_PER_CALL = 64;

struct ConnectionSlot {
    int socket = -1;
    std::vector<unsigned char> buffer[2];
    std::size_t fill[2] = {0, 0};      // offset of the next received byte
    std::int64_t pending[2] = {0, 0};  // bytes still expected
    // Held for a connection whose hand-shake is under way (socket is -1
    // until it completes): no other connection may take the node.
    bool reserved = false;
    // A send to the peer failed or ran out of time: later sends are
    // skipped, and the next TCPTEST closes the node and reports the loss.
    bool broken = false;
    // The peer's address as text ("" when it has none, a socket pair say).
    std::string peer;
};

// An IP address as the allow-list compares it: an IPv4 address (also one
// that came mapped into IPv6) is family 4 with its 4 bytes first.
struct IpAddress {
    int family = 0;  // 4, 6, or 0 for a peer without an IP address
    unsigned char bytes[16] = {};
};

// One entry of the allow-list: every address whose first `prefix` bits are
// those of `base`.
struct AllowRule {
    IpAddress base;
    int prefix = 0;
};

// Bytes of the hand-shake on the wire: the manager sends the byte-order
// marker, the node number and the hand-shake block; the agent answers with
// its run time, identification and speed-test seconds.
constexpr std::size_t HANDSHAKE_OUT_BYTES = 2 + 4 + TCP_HANDSHAKE_BLOCK_LENGTH;
constexpr std::size_t HANDSHAKE_REPLY_BYTES = 4 + TCP_IDENT_LENGTH + 4;

// A connection accepted but not yet through its hand-shake. It is advanced
// a little at every tcp_accept_new_nodes call, never waited for.
struct PendingHandshake {
    int socket = -1;
    int node = 0;
    std::string peer;
    std::int64_t deadline = 0;
    unsigned char out[HANDSHAKE_OUT_BYTES] = {};
    std::size_t sent = 0;
    unsigned char reply[HANDSHAKE_REPLY_BYTES] = {};
    std::size_t received = 0;
};

struct TransportState {
    std::vector<ConnectionSlot> slot_table;
    int slot_count = 0;
    int max_slots = 0;
    bool is_manager = false;
    int swap_bytes = 0;
    unsigned char handshake_block[TCP_HANDSHAKE_BLOCK_LENGTH] = {};
    char own_name[TCP_IDENT_LENGTH] = {};
    int handshake_deadline_ms = TCP_HANDSHAKE_DEADLINE_MS;
    int send_deadline_ms = TCP_SEND_DEADLINE_MS;
    std::vector<PendingHandshake> handshakes;
    // The highest node that has completed a hand-shake since start-up.
    int highest_registered = 0;
    int max_handshakes = TCP_MAX_HANDSHAKES;
    // The allow-list; with allow_list_set false every address is served.
    bool allow_list_set = false;
    std::vector<AllowRule> allow_rules;
    // Connections refused by the allow-list, the distinct addresses among
    // them (at most TCP_MAX_REFUSED_ADDRESSES) and those not yet taken by
    // tcp_take_refused_addresses.
    std::int64_t refused_connections = 0;
    std::set<std::string> refused_seen;
    std::vector<std::string> refused_new;
};

TransportState& state() {
    static TransportState s;
    return s;
}

std::string num(std::int64_t v) { return std::to_string(v); }

// ---------------------------------------------------------------------------
// Byte-level helpers
// ---------------------------------------------------------------------------

void swap_item(unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i) {
        unsigned char t = bytes[i];
        bytes[i] = bytes[n - 1 - i];
        bytes[n - 1 - i] = t;
    }
}

// Sends all n bytes. 0 when everything went out, -1 on failure.
int send_all(int sock, const unsigned char* bytes, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::send(sock, bytes, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{sock, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return -1;
        }
        bytes += k;
        n -= static_cast<std::size_t>(k);
    }
    return 0;
}

// Receives exactly n bytes, blocking. 0 when all are in, -1 when the peer
// closed or the connection failed.
int recv_all(int sock, unsigned char* bytes, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::recv(sock, bytes, n, 0);
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{sock, POLLIN, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return -1;
        }
        if (k == 0) return -1;
        bytes += k;
        n -= static_cast<std::size_t>(k);
    }
    return 0;
}

// Deadlines of network waits run on the monotonic clock: a change of the
// wall-clock time must neither stretch nor cut them.
std::int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int remaining_ms(std::int64_t deadline) {
    std::int64_t left = deadline - monotonic_ms();
    if (left < 0) return 0;
    if (left > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(left);
}

// Waits until the socket is ready for `events` or the deadline passes.
// true when ready (or in error, which the following call then reports).
bool wait_ready(int sock, short events, std::int64_t deadline) {
    for (;;) {
        pollfd p{sock, events, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Like send_all, but a peer that does not take every byte before the
// deadline counts as failed: a peer that stops reading must not hold the
// manager.
int send_all_by(int sock, const unsigned char* bytes, std::size_t n, std::int64_t deadline) {
    while (n > 0) {
        if (!wait_ready(sock, POLLOUT, deadline)) return -1;
        ssize_t k = ::send(sock, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        bytes += k;
        n -= static_cast<std::size_t>(k);
    }
    return 0;
}

// Keep-alive with the team's timing. false when an option could not be set.
bool set_keepalive(int sock) {
    int on = 1, idle = KEEPALIVE_IDLE_S, intvl = KEEPALIVE_INTERVAL_S, cnt = KEEPALIVE_PROBES;
    return ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) == 0 &&
           ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) == 0;
}

void close_socket(int sock) {
    if (sock >= 0) ::close(sock);
}

// ---------------------------------------------------------------------------
// Peer addresses and the allow-list
// ---------------------------------------------------------------------------

// The IP address in a socket address; family 0 when it holds none. An IPv4
// peer of an IPv6 listener arrives mapped into IPv6 and is taken as the
// IPv4 address it is, so one allow-list entry serves both listeners.
IpAddress ip_address_of(const sockaddr_storage& ss) {
    IpAddress a;
    if (ss.ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
        a.family = 4;
        std::memcpy(a.bytes, &v4->sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            a.family = 4;
            std::memcpy(a.bytes, reinterpret_cast<const unsigned char*>(&v6->sin6_addr) + 12, 4);
        } else {
            a.family = 6;
            std::memcpy(a.bytes, &v6->sin6_addr, 16);
        }
    }
    return a;
}

IpAddress peer_ip_address(int sock) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return IpAddress{};
    return ip_address_of(ss);
}

// Dotted IPv4, compressed IPv6; "" for no address.
std::string address_text(const IpAddress& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.family == 4 && ::inet_ntop(AF_INET, a.bytes, text, sizeof text) != nullptr) return text;
    if (a.family == 6 && ::inet_ntop(AF_INET6, a.bytes, text, sizeof text) != nullptr) return text;
    return std::string();
}

bool rule_matches(const AllowRule& rule, const IpAddress& a) {
    if (rule.base.family != a.family) return false;
    const int whole = rule.prefix / 8;
    const int rest = rule.prefix % 8;
    if (std::memcmp(rule.base.bytes, a.bytes, static_cast<std::size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (rule.base.bytes[whole] & mask) == (a.bytes[whole] & mask);
}

bool address_allowed(const IpAddress& a) {
    const TransportState& s = state();
    if (!s.allow_list_set) return true;
    for (const AllowRule& rule : s.allow_rules) {
        if (rule_matches(rule, a)) return true;
    }
    return false;
}

// Counts a refused connection; its address is kept for the record the first
// time it is refused. A flood from ever new addresses (an IPv6 range holds
// more than any record should list) is only counted beyond the cap.
void note_refused(const IpAddress& a) {
    TransportState& s = state();
    ++s.refused_connections;
    if (s.refused_seen.size() >= TCP_MAX_REFUSED_ADDRESSES) return;
    std::string text = address_text(a);
    if (text.empty()) text = "an unknown address";
    try {
        if (s.refused_seen.insert(text).second) s.refused_new.push_back(text);
    } catch (const std::bad_alloc&) {
        // Only the record line is lost; the connection is refused all the same.
    }
}

// One allow-list entry: an IPv4 or IPv6 address, optionally followed by "/"
// and a prefix length (0-32 or 0-128, decimal digits only). Bits beyond the
// prefix are ignored, so 10.1.2.3/8 means 10.0.0.0/8. false when the entry
// is neither.
bool parse_allow_entry(const std::string& entry, AllowRule& rule) {
    const std::size_t slash = entry.find('/');
    const std::string host = entry.substr(0, slash);
    IpAddress a;
    int max_prefix = 0;
    bool mapped = false;
    if (host.find(':') != std::string::npos) {
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
        a.family = 6;
        std::memcpy(a.bytes, &v6, 16);
        max_prefix = 128;
        mapped = IN6_IS_ADDR_V4MAPPED(&v6);
    } else {
        in_addr v4{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
        a.family = 4;
        std::memcpy(a.bytes, &v4, 4);
        max_prefix = 32;
    }
    int prefix = max_prefix;
    if (slash != std::string::npos) {
        const std::string digits = entry.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        prefix = 0;
        for (char c : digits) prefix = prefix * 10 + (c - '0');
        if (prefix > max_prefix) return false;
    }
    // An IPv4 address written in its IPv6 form (::ffff:10.0.0.0/104) means
    // the IPv4 range, which is how such peers are compared.
    if (mapped && prefix >= 96) {
        IpAddress v4;
        v4.family = 4;
        std::memcpy(v4.bytes, a.bytes + 12, 4);
        a = v4;
        prefix -= 96;
    }
    rule.base = a;
    rule.prefix = prefix;
    return true;
}

// ---------------------------------------------------------------------------
// Address parsing: 1 no host, 0 host, -1 empty, -2 malformed, -3 unresolvable.
// On 0 or 1 `result` holds the resolver's list (caller frees it).
// ---------------------------------------------------------------------------

int parse_address(const std::string& address, addrinfo*& result) {
    result = nullptr;
    if (address.empty()) return -1;
    std::string text = address.substr(0, 65535);
    std::string host, port;
    int family;
    if (text[0] == '[') {
        std::size_t close = text.find("]:");
        if (close == std::string::npos) return -2;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        family = AF_INET6;
    } else {
        std::size_t colon = text.find(':');
        if (colon == std::string::npos) return -2;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        family = AF_INET;
    }
    if (port.empty()) return -2;
    // The resolver would take a numeric port above 65535 modulo 65536 and
    // listen or connect somewhere the user never asked for.
    if (port.find_first_not_of("0123456789") == std::string::npos) {
        if (port.size() > 5 || std::stol(port) < 1 || std::stol(port) > 65535) return -2;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    if (host.empty()) hints.ai_flags = AI_PASSIVE;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &result) != 0 ||
        result == nullptr) {
        result = nullptr;
        return -3;
    }
    return host.empty() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Node tests
// ---------------------------------------------------------------------------

ConnectionSlot& live_node(const char* op, int node) {
    TransportState& s = state();
    if (node < 0 || node >= s.slot_count) tcp_fatal(std::string(op) + " invalid node " + num(node) + "\n");
    ConnectionSlot& slot = s.slot_table[static_cast<std::size_t>(node)];
    if (slot.socket < 0) tcp_fatal(std::string(op) + " closed socket " + num(node) + "\n");
    return slot;
}

void release_buffers(ConnectionSlot& slot) {
    for (int t = 0; t < 2; ++t) {
        std::vector<unsigned char>().swap(slot.buffer[t]);
        slot.fill[t] = 0;
        slot.pending[t] = 0;
    }
}

void close_node(ConnectionSlot& slot) {
    close_socket(slot.socket);
    slot.socket = -1;
    release_buffers(slot);
    std::string().swap(slot.peer);
}

// ---------------------------------------------------------------------------
// Manager start-up and accepting agents
// ---------------------------------------------------------------------------

// The soft limit on descriptors up to the hard one: every connection takes
// one, and the common soft limit of 1024 is far below what a manager with
// hundreds of agents and its own files needs. Where the system refuses,
// the limit stays as it was.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
}

void start_manager(int max_slots, const addrinfo* ai) {
    TransportState& s = state();
    raise_descriptor_limit();
    int capacity = max_slots < 1 ? 1 : max_slots;
    try {
        s.slot_table.assign(static_cast<std::size_t>(capacity), ConnectionSlot{});
    } catch (const std::bad_alloc&) {
        tcp_fatal("Cannot allocate connection table\n");
    }
    s.max_slots = capacity;
    s.slot_count = 1;
    s.is_manager = true;
    s.swap_bytes = 0;
    s.highest_registered = 0;
    s.handshakes.clear();

    int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) tcp_fatal("Cannot open socket\n");
    // A manager restarted at once must get its port back while the old
    // connections linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(sock, ai->ai_addr, ai->ai_addrlen) != 0) tcp_fatal("Cannot bind socket to TCP port\n");
    if (::listen(sock, LISTEN_BACKLOG) != 0) tcp_fatal("Cannot listen to TCP " + num(sock) + " port");
    // The listener never blocks in accept: a connection that was reset
    // between the readiness test and accept must not hold the manager.
    int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags >= 0) ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    s.slot_table[0].socket = sock;

    std::memset(s.own_name, 0, sizeof s.own_name);
    std::memcpy(s.own_name, "MASTER", 6);
}

bool accept_error_is_transient(int err) {
    switch (err) {
        case ECONNABORTED: case EINTR: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return true;
        default:
            return false;
    }
}

std::uint32_t load_u32(const unsigned char* b) {
    std::uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

template <typename T>
void ensure_size(std::vector<T>& v, int node) {
    if (v.size() <= static_cast<std::size_t>(node)) v.resize(static_cast<std::size_t>(node) + 1);
}

// Reads a complete hand-shake reply. false when it is not sound: a negative
// run time, or a benchmark that is not finite and above 0.
bool read_handshake_reply(const unsigned char* reply, std::int32_t& run_time, std::string& ident, float& bench) {
    std::uint32_t rt = load_u32(reply);
    std::memcpy(&run_time, &rt, 4);
    std::uint32_t bb = load_u32(reply + 4 + TCP_IDENT_LENGTH);
    std::memcpy(&bench, &bb, 4);
    if (run_time < 0) return false;
    if (!std::isfinite(bench) || !(bench > 0.0f)) return false;

    const unsigned char* id = reply + 4;
    ident.assign(static_cast<std::size_t>(TCP_IDENT_LENGTH), ' ');
    for (int i = 0; i < TCP_IDENT_LENGTH && id[i] != 0; ++i) {
        unsigned char c = id[i];
        // Only printable ASCII is shown as it came: control bytes (in either
        // the 7-bit or the 8-bit range) would drive the terminal that shows
        // the name, and other high bytes are not text in any known encoding.
        ident[static_cast<std::size_t>(i)] = (c < 32 || c > 126) ? '?' : static_cast<char>(c);
    }
    return true;
}

// What one look at a hand-shake found.
enum class HandshakeStep { waiting, complete, failed };

// Sends what the socket takes of the manager's part, then reads what has
// arrived of the reply, without waiting for either.
HandshakeStep advance_handshake(PendingHandshake& h) {
    while (h.sent < HANDSHAKE_OUT_BYTES) {
        ssize_t k = ::send(h.socket, h.out + h.sent, HANDSHAKE_OUT_BYTES - h.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return HandshakeStep::waiting;
            return HandshakeStep::failed;
        }
        h.sent += static_cast<std::size_t>(k);
    }
    while (h.received < HANDSHAKE_REPLY_BYTES) {
        // Never more than the reply: what follows it is judged apart.
        ssize_t k = ::recv(h.socket, h.reply + h.received, HANDSHAKE_REPLY_BYTES - h.received, MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return HandshakeStep::waiting;
            return HandshakeStep::failed;
        }
        if (k == 0) return HandshakeStep::failed;
        h.received += static_cast<std::size_t>(k);
    }
    return HandshakeStep::complete;
}

// True when the peer has sent bytes nobody asked for, or has closed or
// failed. Looks without taking anything and without waiting.
bool peer_spoke_out_of_turn(int sock) {
    for (;;) {
        unsigned char b;
        ssize_t k = ::recv(sock, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (k > 0) return true;
        if (k == 0) return true;
        if (errno == EINTR) continue;
        return !(errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// ---------------------------------------------------------------------------
// Agent start-up
// ---------------------------------------------------------------------------

std::string agent_identification() {
    std::string cwd;
    {
        std::vector<char> buf(4096);
        if (::getcwd(buf.data(), buf.size()) != nullptr) cwd = buf.data();
    }
    if (cwd.size() > 255) cwd.resize(255);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return cwd;
    std::string who = host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
        char dotted[INET_ADDRSTRLEN] = {};
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted) != nullptr) who = dotted;
        ::freeaddrinfo(res);
    }
    std::string id = who + "\\\\" + cwd;
    if (id.size() > 255) id.resize(255);
    return id;
}

// The agent's connect loop: a fresh socket for every attempt (a socket whose
// connect failed is in no state to try again). The connected socket, or -1.
int agent_connect(const addrinfo* ai) {
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
        int wait = (std::rand() % 32768 + 1024) % 2048;
        int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (sock < 0) tcp_fatal("Cannot open socket for connect\n");
        if (!set_keepalive(sock)) {
            close_socket(sock);
            tcp_fatal("Cannot make socket TCP keepalive\n");
        }
        int r;
        do {
            r = ::connect(sock, ai->ai_addr, ai->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r == 0) return sock;
        close_socket(sock);
        tcp_wait_ms(wait);
    }
    return -1;
}

void start_agent(const addrinfo* ai, int& node) {
    TransportState& s = state();
    double work_a = 1.0, work_b = 1.0;
    float start = 0.0f, seconds = 0.0f;
    measure_machine_speed(work_a, work_b, start, seconds);

    int sock = agent_connect(ai);
    if (sock < 0) tcp_fatal("Cannot connect to master\n");

    s.slot_table.assign(1, ConnectionSlot{});
    s.slot_table[0].socket = sock;
    s.max_slots = 1;
    s.slot_count = 1;
    s.is_manager = false;

    unsigned char marker[2];
    if (recv_all(sock, marker, 2) != 0) tcp_fatal("TCPRECV error MI\n");
    std::int16_t m;
    std::memcpy(&m, marker, 2);
    s.swap_bytes = (m != 1) ? 1 : 0;

    unsigned char nn[4];
    if (recv_all(sock, nn, 4) != 0) tcp_fatal("TCPRECV error NN\n");
    if (s.swap_bytes) swap_item(nn, 4);
    std::int32_t n32;
    std::memcpy(&n32, nn, 4);
    node = n32;

    std::memset(s.own_name, 0, sizeof s.own_name);
    std::string id = agent_identification();
    std::memcpy(s.own_name, id.data(), id.size());

    unsigned char reply[4 + TCP_IDENT_LENGTH + 4];
    std::int32_t zero = 0;
    std::memcpy(reply, &zero, 4);
    std::memcpy(reply + 4, s.own_name, TCP_IDENT_LENGTH);
    std::memcpy(reply + 4 + TCP_IDENT_LENGTH, &seconds, 4);
    if (s.swap_bytes) {
        swap_item(reply, 4);
        swap_item(reply + 4 + TCP_IDENT_LENGTH, 4);
    }
    if (send_all(sock, reply, sizeof reply) != 0) tcp_fatal("TCPSEND error\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points
// ---------------------------------------------------------------------------

void tcp_init(int max_slots, const std::string& address, int& node) {
    // A second start-up must not leave the sockets of the first one open.
    if (state().slot_count > 0) tcp_close_all();
    addrinfo* ai = nullptr;
    int kind = parse_address(address, ai);
    // The refusal shows the address as it was passed, not the parsed copy.
    if (kind == -3) tcp_fatal("Cannot resolve \"" + address + "\"\n");
    if (kind < 0) tcp_fatal("Invalid host:port \"" + address + "\"\n");
    if (kind == 1) {
        start_manager(max_slots, ai);
        node = 0;
    } else {
        start_agent(ai, node);
    }
    ::freeaddrinfo(ai);
}

void tcp_set_handshake_block(const std::string& version, std::int32_t a, std::int32_t b,
                             std::int32_t c, std::int32_t d, std::int32_t e) {
    TransportState& s = state();
    std::memset(s.handshake_block, ' ', 8);
    std::memcpy(s.handshake_block, version.data(), std::min<std::size_t>(version.size(), 8));
    const std::int32_t values[5] = {a, b, c, d, e};
    std::memcpy(s.handshake_block + 8, values, sizeof values);
}

std::int32_t tcp_run_time_limit_seconds(double hours) {
    if (!(hours > 0.0)) return 0;
    double seconds = std::trunc(hours * 3600.0 + 1.0);
    if (!(seconds < 2147483647.0)) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(seconds);
}

namespace {

// Closes a hand-shake that will not complete; an appended node at the end of
// the table is given back (with any closed nodes below it that no agent ever
// held), a reused one stays closed.
void drop_handshake(PendingHandshake& h) {
    TransportState& s = state();
    close_socket(h.socket);
    h.socket = -1;
    s.slot_table[static_cast<std::size_t>(h.node)].reserved = false;
    while (s.slot_count - 1 > s.highest_registered) {
        const ConnectionSlot& last = s.slot_table[static_cast<std::size_t>(s.slot_count - 1)];
        if (last.socket >= 0 || last.reserved) break;
        --s.slot_count;
    }
}

// Gives a new connection (non-blocking) a node of its own and starts its
// hand-shake. false when it was closed instead: the table is full, or there
// is no memory for one more hand-shake.
bool start_handshake(int sock, const std::string& peer) {
    TransportState& s = state();
    int node = -1;
    bool appended = false;
    for (int i = 1; i < s.slot_count; ++i) {
        const ConnectionSlot& slot = s.slot_table[static_cast<std::size_t>(i)];
        if (slot.socket < 0 && !slot.reserved) {
            node = i;
            break;
        }
    }
    if (node < 0) {
        if (s.slot_count + 1 >= s.max_slots) {
            // The table is full: this peer is turned away, the run goes on.
            close_socket(sock);
            return false;
        }
        node = s.slot_count++;
        appended = true;
    }
    PendingHandshake h;
    h.socket = sock;
    h.node = node;
    try {
        h.peer = peer;
    } catch (const std::bad_alloc&) {
        close_socket(sock);
        if (appended) --s.slot_count;
        return false;
    }
    h.deadline = monotonic_ms() + s.handshake_deadline_ms;
    std::int16_t marker = 1;
    std::int32_t node32 = node;
    std::memcpy(h.out, &marker, 2);
    std::memcpy(h.out + 2, &node32, 4);
    std::memcpy(h.out + 6, s.handshake_block, TCP_HANDSHAKE_BLOCK_LENGTH);
    try {
        s.handshakes.push_back(h);
    } catch (const std::bad_alloc&) {
        close_socket(sock);
        if (appended) --s.slot_count;
        return false;
    }
    s.slot_table[static_cast<std::size_t>(node)].reserved = true;
    return true;
}

// Descriptors the transport holds: the listening socket, every live node
// and every hand-shake under way.
int transport_descriptors() {
    const TransportState& s = state();
    int n = static_cast<int>(s.handshakes.size());
    for (int i = 0; i < s.slot_count; ++i) {
        if (s.slot_table[static_cast<std::size_t>(i)].socket >= 0) ++n;
    }
    return n;
}

// True when a new connection on descriptor `sock` still leaves the rest of
// the process TCP_DESCRIPTOR_RESERVE descriptors under the soft limit: the
// transport would then hold at most the limit less the reserve, and the
// descriptor lies below that mark (the system hands out the lowest free
// descriptor, so every one below `sock` is taken).
bool leaves_descriptor_reserve(int sock, int held_with_it) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return true;
    const std::int64_t usable = static_cast<std::int64_t>(lim.rlim_cur) - TCP_DESCRIPTOR_RESERVE;
    return sock < usable && held_with_it <= usable;
}

// Accepts what waits on the listening socket, each connection on a node of
// its own with its hand-shake started. A connection from an address the
// allow-list does not hold is closed and counted; one beyond the cap on
// hand-shakes, or one that would eat into the descriptors kept for the
// program's own files, is closed at once, so a flood can neither fill the
// descriptor table nor queue up behind the listener.
void accept_waiting_connections() {
    TransportState& s = state();
    const int listener = s.slot_table[0].socket;
    int held = -1;  // counted at the first connection
    // Enough for any burst of honest agents; a flood waits for the next call.
    for (int accepted = 0; accepted < MAX_ACCEPTS_PER_CALL; ++accepted) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        int sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (sock < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (!accept_error_is_transient(err)) tcp_fatal("Cannot accept TCP " + num(listener) + " socket\n");
            // A connection aborted in the queue: look at the next one. Out of
            // descriptors and the like: try again on the next call.
            if (err == ECONNABORTED || err == EINTR || err == EPROTO) continue;
            return;
        }
        const IpAddress peer = ip_address_of(from);
        if (!address_allowed(peer)) {
            close_socket(sock);
            note_refused(peer);
            continue;
        }
        if (held < 0) held = transport_descriptors();
        if (static_cast<int>(s.handshakes.size()) >= s.max_handshakes || !leaves_descriptor_reserve(sock, held + 1)) {
            close_socket(sock);
            continue;
        }
        set_keepalive(sock);
        if (start_handshake(sock, address_text(peer))) ++held;
    }
}

}  // namespace

namespace {

// Advances every hand-shake under way; a complete one becomes a live node
// (appended to new_nodes), a failed or late one is dropped.
void advance_handshakes(std::vector<int>& receive_state, std::vector<double>& last_run_time,
                        std::vector<float>& benchmark, std::vector<std::string>& identification,
                        std::vector<int>& new_nodes) {
    TransportState& s = state();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s.handshakes.size(); ++i) {
        PendingHandshake& h = s.handshakes[i];
        const HandshakeStep step = advance_handshake(h);
        if (step == HandshakeStep::waiting) {
            // Judged only after a look at what arrived: a reply that came
            // while the manager was busy elsewhere still counts.
            if (monotonic_ms() > h.deadline) {
                drop_handshake(h);
            } else {
                s.handshakes[kept++] = h;
            }
            continue;
        }
        std::int32_t run_time = 0;
        float bench = 0.0f;
        std::string ident;
        // Bytes beyond the reply were never asked for: such a peer does not
        // speak the protocol.
        if (step == HandshakeStep::failed || !read_handshake_reply(h.reply, run_time, ident, bench) ||
            peer_spoke_out_of_turn(h.socket)) {
            drop_handshake(h);
            continue;
        }
        const int node = h.node;
        ConnectionSlot& slot = s.slot_table[static_cast<std::size_t>(node)];
        release_buffers(slot);
        slot.socket = h.socket;
        slot.reserved = false;
        slot.broken = false;
        slot.peer.swap(h.peer);
        ensure_size(receive_state, node);
        ensure_size(last_run_time, node);
        ensure_size(benchmark, node);
        ensure_size(identification, node);
        receive_state[static_cast<std::size_t>(node)] = -1;
        last_run_time[static_cast<std::size_t>(node)] = static_cast<double>(run_time);
        benchmark[static_cast<std::size_t>(node)] = bench;
        identification[static_cast<std::size_t>(node)] = ident;
        s.highest_registered = std::max(s.highest_registered, node);
        new_nodes.push_back(node);
    }
    s.handshakes.resize(kept);
}

}  // namespace

void tcp_accept_new_nodes(std::vector<int>& receive_state, std::vector<double>& last_run_time,
                          std::vector<float>& benchmark, std::vector<std::string>& identification,
                          int& highest, std::vector<int>& new_nodes) {
    TransportState& s = state();
    new_nodes.clear();
    if (!s.is_manager || s.slot_count < 1) {
        highest = 0;
        return;
    }
    // The hand-shakes under way first: those that have ended make room
    // under the cap for the connections waiting now.
    advance_handshakes(receive_state, last_run_time, benchmark, identification, new_nodes);
    accept_waiting_connections();
    advance_handshakes(receive_state, last_run_time, benchmark, identification, new_nodes);
    std::sort(new_nodes.begin(), new_nodes.end());
    highest = s.highest_registered;
}

int tcp_set_agent_allow_list(const std::string& text, std::string& bad_entry) {
    bad_entry.clear();
    std::vector<AllowRule> rules;
    std::size_t i = 0;
    auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !separator(text[i])) ++i;
        if (i == start) break;
        const std::string entry = text.substr(start, i - start);
        AllowRule rule;
        if (!parse_allow_entry(entry, rule)) {
            bad_entry = entry;
            return 1;
        }
        rules.push_back(rule);
    }
    if (rules.empty()) return 2;
    TransportState& s = state();
    s.allow_rules.swap(rules);
    s.allow_list_set = true;
    return 0;
}

void tcp_clear_agent_allow_list() {
    TransportState& s = state();
    std::vector<AllowRule>().swap(s.allow_rules);
    s.allow_list_set = false;
}

void tcp_take_refused_addresses(std::vector<std::string>& addresses) {
    TransportState& s = state();
    addresses.clear();
    addresses.swap(s.refused_new);
}

std::int64_t tcp_refused_connections() { return state().refused_connections; }

std::string tcp_peer_address(int node) {
    const TransportState& s = state();
    if (node < 1 || node >= s.slot_count) return std::string();
    const ConnectionSlot& slot = s.slot_table[static_cast<std::size_t>(node)];
    return slot.socket >= 0 ? slot.peer : std::string();
}

bool tcp_peer_closed(int node) {
    const TransportState& s = state();
    if (node < 0 || node >= s.slot_count) return false;
    const ConnectionSlot& slot = s.slot_table[static_cast<std::size_t>(node)];
    if (slot.socket < 0) return true;
    // POLLRDHUP reports the peer's end of the stream even while bytes it
    // sent before (a terminate command, say) still wait unread; readable
    // bytes alone are not asked for.
    for (;;) {
        pollfd p{slot.socket, POLLRDHUP, 0};
        const int r = ::poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

void tcp_close_all() {
    TransportState& s = state();
    for (ConnectionSlot& slot : s.slot_table) close_socket(slot.socket);
    for (PendingHandshake& h : s.handshakes) close_socket(h.socket);
    std::vector<PendingHandshake>().swap(s.handshakes);
    std::vector<ConnectionSlot>().swap(s.slot_table);
    tcp_clear_agent_allow_list();
    s.refused_connections = 0;
    std::set<std::string>().swap(s.refused_seen);
    std::vector<std::string>().swap(s.refused_new);
    s.highest_registered = 0;
    s.slot_count = 0;
    s.max_slots = 0;
    s.is_manager = false;
    s.swap_bytes = 0;
}

void tcp_chdir_or_mkdir(const std::string& path) {
    if (::chdir(path.c_str()) == 0) return;
    if (::mkdir(path.c_str(), 0777) != 0) tcp_fatal("Cannot create directory " + path + "\n");
    if (::chdir(path.c_str()) != 0) tcp_fatal("Cannot change directory to " + path + "\n");
}

void TCPSEND(int node, const void* array, int size, int count) {
    ConnectionSlot& slot = live_node("TCPSEND", node);
    if (size < 0 || size > MAX_SEND_ITEM) tcp_fatal("TCPSEND invalid size " + num(size) + "\n");
    if (count < 0) tcp_fatal("TCPSEND invalid count " + num(count) + "\n");
    // The rest of a message to a peer already found wanting is not sent:
    // the loss shows at the next TCPTEST.
    if (slot.broken) return;
    const TransportState& s = state();
    const unsigned char* bytes = static_cast<const unsigned char*>(array);
    const std::size_t total = static_cast<std::size_t>(size) * static_cast<std::size_t>(count);
    if (s.is_manager) {
        // No agent may hold the manager: one that does not take the bytes
        // in time is treated as gone.
        if (send_all_by(slot.socket, bytes, total, monotonic_ms() + s.send_deadline_ms) != 0) slot.broken = true;
        return;
    }
    if (s.swap_bytes == 1 && size > 1) {
        unsigned char scratch[MAX_SEND_ITEM];
        for (int i = 0; i < count; ++i) {
            const unsigned char* item = bytes + static_cast<std::size_t>(i) * static_cast<std::size_t>(size);
            for (int j = 0; j < size; ++j) scratch[j] = item[size - 1 - j];
            // A failed send is not reported: the loss shows at the next
            // receive.
            if (send_all(slot.socket, scratch, static_cast<std::size_t>(size)) != 0) return;
        }
        return;
    }
    send_all(slot.socket, bytes, total);
}

void TCPRECV(int node, void* array, int size, int count) {
    ConnectionSlot& slot = live_node("TCPRECV", node);
    if (size < 0) tcp_fatal("TCPRECV invalid size " + num(size) + "\n");
    if (count < 0) tcp_fatal("TCPRECV invalid count " + num(count) + "\n");
    unsigned char* bytes = static_cast<unsigned char*>(array);
    std::size_t n = static_cast<std::size_t>(size) * static_cast<std::size_t>(count);
    if (recv_all(slot.socket, bytes, n) != 0) tcp_fatal("TCPRECV: error receiving data\n");
    if (state().swap_bytes == 1 && size > 1) {
        for (int i = 0; i < count; ++i)
            swap_item(bytes + static_cast<std::size_t>(i) * static_cast<std::size_t>(size),
                      static_cast<std::size_t>(size));
    }
}

void TCPPOST(int node, int tag, int size, int count) {
    ConnectionSlot& slot = live_node("TCPPOST", node);
    if (tag != 0 && tag != 1) tcp_fatal("TCPPOST invalid tag " + num(tag) + "\n");
    if (size < 0) tcp_fatal("TCPPOST invalid size " + num(size) + "\n");
    if (count < 0) tcp_fatal("TCPPOST invalid count " + num(count) + "\n");
    std::int64_t n = static_cast<std::int64_t>(size) * count;
    if (n > std::numeric_limits<std::int32_t>::max()) tcp_fatal("TCPPOST invalid count " + num(count) + "\n");
    std::vector<unsigned char>& buf = slot.buffer[tag];
    if (static_cast<std::size_t>(n) > buf.size()) {
        try {
            buf.resize(static_cast<std::size_t>(n));
            buf.shrink_to_fit();
        } catch (const std::bad_alloc&) {
            tcp_fatal("TCPPOST realloc error tag " + num(tag) + " size " + num(n) + "\n");
        } catch (const std::length_error&) {
            tcp_fatal("TCPPOST realloc error tag " + num(tag) + " size " + num(n) + "\n");
        }
    }
    slot.fill[tag] = 0;
    slot.pending[tag] = n;
}

void TCPTEST(int node, int& status) {
    TransportState& s = state();
    if (node < 0 || node >= s.slot_count) tcp_fatal("TCPTEST invalid node " + num(node) + "\n");
    ConnectionSlot& slot = s.slot_table[static_cast<std::size_t>(node)];
    if (slot.socket >= 0 && slot.broken) close_node(slot);
    for (int tag = 0; tag < 2; ++tag) {
        if (slot.socket < 0) break;
        if (slot.pending[tag] <= 0) continue;
        pollfd p{slot.socket, POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) break;  // nothing yet
        if (r == 0) break;                    // not readable
        bool lost = r < 0;
        if (!lost) {
            ssize_t k = ::recv(slot.socket, slot.buffer[tag].data() + slot.fill[tag],
                               static_cast<std::size_t>(slot.pending[tag]), MSG_DONTWAIT);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            if (k <= 0) {
                lost = true;
            } else {
                slot.fill[tag] += static_cast<std::size_t>(k);
                slot.pending[tag] -= k;
                if (slot.pending[tag] > 0) break;
                continue;
            }
        }
        close_node(slot);
        break;
    }
    // Once everything posted is in, the peer has nothing more to say until
    // it is asked again: bytes beyond that are not the protocol, and were
    // they left they would be taken as the next run's results.
    if (slot.socket >= 0 && slot.pending[0] <= 0 && slot.pending[1] <= 0 && peer_spoke_out_of_turn(slot.socket)) {
        close_node(slot);
    }
    if (slot.socket < 0)
        status = -1;
    else if (slot.pending[0] <= 0 && slot.pending[1] <= 0)
        status = 1;
    else
        status = 0;
}

void TCPLOAD(int node, int tag, void* array, int size, int count) {
    ConnectionSlot& slot = live_node("TCPLOAD", node);
    if (tag != 0 && tag != 1) tcp_fatal("TCPLOAD invalid tag " + num(tag) + "\n");
    if (size < 0) tcp_fatal("TCPLOAD invalid size " + num(size) + "\n");
    std::int64_t n = static_cast<std::int64_t>(size) * count;
    if (count < 0 || n > static_cast<std::int64_t>(slot.buffer[tag].size()))
        tcp_fatal("TCPLOAD invalid count " + num(count) + "\n");
    if (n > 0) std::memcpy(array, slot.buffer[tag].data(), static_cast<std::size_t>(n));
}

void tcp_close_node(int node) {
    TransportState& s = state();
    if (node < 1 || node >= s.slot_count) return;
    ConnectionSlot& slot = s.slot_table[static_cast<std::size_t>(node)];
    if (slot.socket >= 0) close_node(slot);
}

void tcp_wait_ms(int ms) {
    if (ms < 0 || ms > MAX_WAIT_MS) return;
    sleep_milliseconds(ms);
}

void tcp_wait_readable(const std::vector<int>& nodes, int ms) {
    if (ms < 0 || ms > MAX_WAIT_MS) return;
    const TransportState& s = state();
    std::vector<pollfd> watched;
    watched.reserve(nodes.size() + s.handshakes.size() + 1);
    for (int node : nodes) {
        if (node < 0 || node >= s.slot_count) continue;
        const ConnectionSlot& slot = s.slot_table[static_cast<std::size_t>(node)];
        // A node found wanting on a send is news already.
        if (slot.socket >= 0 && slot.broken) return;
        if (slot.socket >= 0) watched.push_back(pollfd{slot.socket, POLLIN, 0});
    }
    if (s.is_manager && !watched.empty()) {
        // A new connection or a hand-shake reply ends the wait as well, so
        // an agent is taken on without waiting out the pause.
        const int listener = s.slot_count > 0 ? s.slot_table[0].socket : -1;
        if (listener >= 0) watched.push_back(pollfd{listener, POLLIN, 0});
        for (const PendingHandshake& h : s.handshakes) {
            if (h.socket >= 0) watched.push_back(pollfd{h.socket, POLLIN, 0});
        }
    }
    if (watched.empty()) {
        sleep_milliseconds(ms);
        return;
    }
    const std::int64_t deadline = monotonic_ms() + ms;
    for (;;) {
        // POLLHUP and POLLERR end the wait as well: the loss shows at the
        // next TCPTEST.
        const int r = ::poll(watched.data(), static_cast<nfds_t>(watched.size()), remaining_ms(deadline));
        if (r >= 0 || errno != EINTR) return;
    }
}

void tcp_fatal(const std::string& text) {
    std::string block;
    block += "\n ****************************** ORVA_KV Error *********************************\n\n ";
    block += text;
    block += "\n ";
    block.append(78, '*');
    block += "\n";
    // Every stream the program has written to reaches its file before the
    // process ends: the run record must hold what was written up to the
    // failure, not only what a full buffer happened to carry out.
    std::fflush(nullptr);
    const char* p = block.data();
    std::size_t n = block.size();
    while (n > 0) {
        ssize_t k = ::write(2, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    ::_exit(1);
}

void tcp_fatal_named(const std::string& text) {
    const TransportState& s = state();
    std::string name(s.own_name, strnlen(s.own_name, sizeof s.own_name));
    tcp_fatal(name + ": " + text + "\n");
}

void tcp_set_handshake_deadline_ms(int ms) {
    state().handshake_deadline_ms = ms > 0 ? ms : TCP_HANDSHAKE_DEADLINE_MS;
}

void tcp_set_send_deadline_ms(int ms) {
    state().send_deadline_ms = ms > 0 ? ms : TCP_SEND_DEADLINE_MS;
}

int tcp_pending_handshakes() { return static_cast<int>(state().handshakes.size()); }

bool tcp_adopt_connection(int sock) {
    const TransportState& s = state();
    if (!s.is_manager || s.slot_count < 1 || sock < 0) return false;
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    return start_handshake(sock, address_text(peer_ip_address(sock)));
}

void tcp_set_max_handshakes(int count) { state().max_handshakes = count > 0 ? count : TCP_MAX_HANDSHAKES; }

}  // namespace enk
