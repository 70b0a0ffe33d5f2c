// The TCP layer under run management: one table of numbered connections
// (nodes), the listening socket, the connection hand-shake in both
// directions, blocking typed transfers, two posted receives per node that are
// advanced without ever blocking, and the fatal exit.
//
// Node numbers: on the manager node 0 is the listening socket (the manager
// itself) and agents are nodes 1, 2, ... up to max_slots - 2. On an agent the
// table has one slot, node 0, the connection to the manager.
//
// Everything runs on one thread. Every failure the transport cannot survive
// ends the process through tcp_fatal: the framed error block goes to the
// standard error stream and the process exits with status 1 at once, with
// nothing closed or sent. On the manager a peer is never trusted: a failed
// or stalled hand-shake, a send the peer does not take in time and bytes the
// protocol did not ask for all end that one connection, never the manager,
// and no peer can make the manager wait on it. Optionally only listed
// addresses are served (tcp_set_agent_allow_list), and connections beyond a
// cap on hand-shakes or a descriptor reserve are closed at once, so a flood
// of connections never takes the descriptors the program's files need.
//
// Byte order: the manager sends and receives every value in its own byte
// order (little-endian). An agent whose manager sent the byte-order marker in
// the other order reverses every item of more than one byte in TCPSEND and
// TCPRECV. Posted receives never reverse anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace enk {

// Slot table capacity the run manager asks for: nodes 1 to 2046 for agents.
constexpr int TCP_DEFAULT_MAX_SLOTS = 2048;
// A connecting peer must finish its side of the hand-shake within this time,
// or it is dropped (closed, slot given back, nothing reported).
constexpr int TCP_HANDSHAKE_DEADLINE_MS = 5000;
// Every send of the manager to an agent must be taken by the peer within
// this time, or the node counts as lost.
constexpr int TCP_SEND_DEADLINE_MS = 5000;
// At most this many hand-shakes are under way at once; a connection that
// arrives while they are is closed at once (twice the connections one call
// accepts, so an honest burst of agents is not turned away).
constexpr int TCP_MAX_HANDSHAKES = 128;
// Descriptors the manager keeps free for the program's own files under the
// soft descriptor limit: a connection that would leave fewer is closed at
// once.
constexpr int TCP_DESCRIPTOR_RESERVE = 32;
// Distinct refused addresses kept for the record (see
// tcp_take_refused_addresses); further ones are only counted.
constexpr std::size_t TCP_MAX_REFUSED_ADDRESSES = 4096;
// Length of the agent identification and of the transport's own name.
constexpr int TCP_IDENT_LENGTH = 256;
// Length of the hand-shake block sent to every new agent.
constexpr int TCP_HANDSHAKE_BLOCK_LENGTH = 28;

// ---------------------------------------------------------------------------
// Connections and hand-shake
// ---------------------------------------------------------------------------

// Starts the transport. `address` is "host:port" or "[host]:port" (a port
// may be a number or a service name).
// - No host (":4004" or "[]:4004"): manager. The soft limit on open
//   descriptors is raised to the hard limit (left as it is where the system
//   refuses). A table of `max_slots` slots is made, node 0 listens on every
//   IPv4 (or, with brackets, IPv6) address of the port, `node` := 0 and the
//   transport's own name is "MASTER". An allow-list set before is kept.
// - A host: agent. Runs the speed test (measure_machine_speed), connects to
//   the manager (up to 3600 attempts, 0 to 2047 ms apart), reads the
//   byte-order marker and its node number into `node`, and sends the
//   hand-shake reply (int32 0, the 256-byte identification, float32 speed-test
//   seconds). The identification becomes the transport's own name.
// Fatal: "Cannot resolve "<address>"", "Invalid host:port "<address>"",
// "Cannot open socket", "Cannot bind socket to TCP port", "Cannot listen to
// TCP <handle> port", "Cannot open socket for connect", "Cannot make socket
// TCP keepalive", "Cannot connect to master", "TCPRECV error MI",
// "TCPRECV error NN", "TCPSEND error".
void tcp_init(int max_slots, const std::string& address, int& node);

// Stores the 28-byte hand-shake block sent to every agent accepted from now
// on: the first 8 characters of `version` (blank-padded to 8), then a to e as
// int32 in that order. The run manager passes the protocol version "18.7",
// the values per run, the outputs per run, the run time limit in seconds
// (see tcp_run_time_limit_seconds), the SVD-assist flag and 0.
void tcp_set_handshake_block(const std::string& version, std::int32_t a, std::int32_t b,
                             std::int32_t c, std::int32_t d, std::int32_t e);

// The model-run time limit of the hand-shake block for a limit given in
// hours: 0 (no limit) when hours is not above 0 or not a number; else
// hours x 3600 + 1 truncated to an integer and clamped to the int32 range.
std::int32_t tcp_run_time_limit_seconds(double hours);

// Manager only; never waits. Accepts the connections waiting on the
// listening socket (at most 64 a call; the rest on the next). A connection
// is closed at once, and takes no node, when
//   - an allow-list is set (tcp_set_agent_allow_list) and the peer's address
//     is not on it: it is counted, and its address noted for
//     tcp_take_refused_addresses;
//   - TCP_MAX_HANDSHAKES hand-shakes are under way;
//   - it would leave fewer than TCP_DESCRIPTOR_RESERVE descriptors under the
//     soft limit for the rest of the process: the transport's descriptors
//     (listener, live nodes, hand-shakes) with it would exceed the limit
//     less the reserve, or its own descriptor number is not below that.
// Every other one gets a node and its hand-shake starts (its peer address
// is kept for tcp_peer_address). Every hand-shake under way is advanced
// before the connections are accepted (one that has ended makes room under
// the cap) and again after, by what the socket takes and what has arrived:
// the manager's 34 bytes (int16 byte-order marker 1, int32 node number, the
// hand-shake block) out, the peer's 264-byte reply (int32 run time,
// 256-byte identification, float32 benchmark seconds) in. A hand-shake may take many calls; each has
// its own deadline from its accept. For each node whose hand-shake completed
// in this call it sets:
//   receive_state[n] := -1
//   last_run_time[n] := the run time the agent reported (seconds)
//   benchmark[n]     := the agent's speed-test seconds (finite, above 0)
//   identification[n]:= the agent identification up to its first zero byte,
//                       every byte outside printable ASCII (32..126)
//                       replaced by '?', blank-padded to exactly 256
//                       characters (all blanks for an empty one)
// and puts n into new_nodes (ascending; cleared first). The vectors are
// indexed by node (index 0 unused); the caller sizes them to max_slots, and a
// vector too short for a new node is grown. Entries of other nodes are not
// touched.
// A new connection takes the lowest closed node among 1 .. highest that no
// other hand-shake holds, else a new node at the end. A connection that
// would need node max_slots - 1 or above is closed and the manager carries
// on. A hand-shake that fails, is not complete at its deadline, reports a
// negative run time or a benchmark that is not finite and above 0, or whose
// peer sends anything beyond the reply, drops the connection; an appended
// node is given back, a reused one stays closed; nothing is reported. Until
// its hand-shake completes a node counts as closed to every other operation.
// highest := the highest node that has completed a hand-shake (0 when none
// has, and on an agent or before start-up).
// Fatal: "Cannot accept TCP <handle> socket" (only for errors that are not
// transient; transient ones are retried on the next call).
void tcp_accept_new_nodes(std::vector<int>& receive_state, std::vector<double>& last_run_time,
                          std::vector<float>& benchmark, std::vector<std::string>& identification,
                          int& highest, std::vector<int>& new_nodes);

// Closes every open socket of the table (the listening socket included) and
// every connection still in its hand-shake, releases the table and every
// receive buffer, clears the allow-list and forgets the refused addresses
// and their count; the transport is then not started (every node operation
// is fatal "... invalid node ..." until the next tcp_init).
void tcp_close_all();

// ---------------------------------------------------------------------------
// Peer addresses and the allow-list (manager)
// ---------------------------------------------------------------------------

// Sets the allow-list: the agents' addresses the manager serves, from now
// on until tcp_clear_agent_allow_list or tcp_close_all; may be called before
// tcp_init. `text` lists entries separated by commas and/or blanks (blank,
// TAB, CR, LF): an IPv4 address (dotted, four parts), an IPv6 address, or
// either followed by "/" and a prefix length in decimal (at most 32 or 128)
// for a CIDR range; bits beyond the prefix are ignored. A peer address is
// on the list when it lies in one entry's range; an IPv4 peer that reaches
// an IPv6 listener (mapped into IPv6) is compared as IPv4, and an entry in
// the mapped form (::ffff:a.b.c.d with a prefix of 96 or more, or none) as
// the IPv4 range. Returns 0 when the list is set; 1 when an entry is
// neither an address nor a range (bad_entry := that entry, as written); 2
// when the text holds no entry. On 1 and 2 the list in force is unchanged.
int tcp_set_agent_allow_list(const std::string& text, std::string& bad_entry);

// No allow-list: every address is served (the state after start-up).
void tcp_clear_agent_allow_list();

// addresses := the addresses refused by the allow-list since the last call
// that no earlier call gave (each address once per start-up, in the order
// first refused; at most TCP_MAX_REFUSED_ADDRESSES in all). Text as
// tcp_peer_address writes it.
void tcp_take_refused_addresses(std::vector<std::string>& addresses);

// The connections refused by the allow-list since start-up.
std::int64_t tcp_refused_connections();

// The address the node's peer connected from: dotted IPv4 (an IPv4 peer of
// an IPv6 listener too), or IPv6 in its compressed form. "" for a node that
// is not live (or outside the table), and for a peer without an IP address
// (an adopted socket pair).
std::string tcp_peer_address(int node);

// Never waits and never receives. True when the node's peer has closed its
// end of the connection or the connection has failed (keep-alive, reset),
// also while bytes the peer sent before it closed still wait unread, and for
// a closed node; false while the connection stands (whatever has arrived),
// and for a node outside the table or before start-up. An agent uses it on
// node 0 to notice a manager that has gone while a model runs.
bool tcp_peer_closed(int node);

// Agent start-up service: changes the working directory to `path`; when that
// fails, creates the directory and changes to it. Fatal: "Cannot create
// directory <path>", "Cannot change directory to <path>".
void tcp_chdir_or_mkdir(const std::string& path);

// ---------------------------------------------------------------------------
// Typed transfers and posted receives. A transfer is `count` items of `size`
// bytes (size x count bytes at `array`). Every operation first tests the
// node: outside 0 .. highest is fatal "<OP> invalid node <node>"; a closed
// node is fatal "<OP> closed socket <node>" (except for TCPTEST).
// ---------------------------------------------------------------------------

// Sends size x count bytes to the node. On an agent it blocks until every
// byte has gone out. On the manager it waits at most the send deadline
// (TCP_SEND_DEADLINE_MS) for the peer to take them. A send that fails (the
// peer has gone) or runs out of time is not reported and never ends the
// process: the node is marked lost, later sends to it are skipped, and the
// loss shows at its next TCPTEST. The caller's array is never changed. Fatal: "TCPSEND invalid size <size>"
// (below 0 or above 1024), "TCPSEND invalid count <count>" (below 0).
void TCPSEND(int node, const void* array, int size, int count);

// Receives exactly size x count bytes from the node into `array`, blocking
// until they are all there. Fatal: "TCPRECV invalid size <size>",
// "TCPRECV invalid count <count>" (below 0), "TCPRECV: error receiving data"
// (connection failed or closed by the peer).
void TCPRECV(int node, void* array, int size, int count);

// Arms the node's posted receive of `tag` (0 or 1) for size x count bytes:
// the tag's buffer grows when it is smaller (never shrinks), what had arrived
// for an earlier post is discarded. Nothing is received here; never blocks.
// Fatal: "TCPPOST invalid tag <tag>", "TCPPOST invalid size <size>",
// "TCPPOST invalid count <count>" (below 0, or size x count beyond the int32
// range), "TCPPOST realloc error tag <tag> size <bytes>".
void TCPPOST(int node, int tag, int size, int count);

// Advances the node's posted receives without blocking: tag 0 first, tag 1
// only once tag 0 is complete, at most one receive call per tag, never more
// bytes than were posted. When both are complete (or nothing is posted) the
// peer must have nothing more to say: bytes beyond them, a peer that closed
// or failed, and a node marked lost by a send close the node and release its
// buffers. status := -1 the node is closed; 1 both tags complete (or nothing
// posted); 0 still waiting. Fatal only "TCPTEST invalid node <node>".
void TCPTEST(int node, int& status);

// Copies the first size x count bytes of the tag's receive buffer into
// `array` (no byte reversal). May be repeated; call it after TCPTEST gave 1.
// Fatal: "TCPLOAD invalid tag <tag>", "TCPLOAD invalid size <size>",
// "TCPLOAD invalid count <count>" (below 0, or more bytes than the buffer
// holds).
void TCPLOAD(int node, int tag, void* array, int size, int count);

// Manager: closes the node's connection and releases its buffers, for a
// peer that broke the protocol; the node then counts as closed (TCPTEST
// gives -1). A node outside 1 .. highest or already closed is left alone.
void tcp_close_node(int node);

// Pauses for `ms` milliseconds when 0 <= ms <= 3,600,000; other values
// return at once.
void tcp_wait_ms(int ms);

// Waits until the socket of at least one of `nodes` is readable (bytes have
// arrived, or the peer closed or failed), at most `ms` milliseconds; returns
// at once when one already is. Nothing is received: the next TCPTEST takes
// what arrived. Nodes outside 0 .. highest and closed nodes are skipped;
// when none is left it pauses like tcp_wait_ms. On the manager, while any of
// the nodes is watched, a new connection and bytes of a hand-shake under way
// end the wait as well, and a node marked lost by a send ends it at once.
// Values of ms outside 0 .. 3,600,000 return at once. Never ends the
// process.
void tcp_wait_readable(const std::vector<int>& nodes, int ms);

// ---------------------------------------------------------------------------
// Fatal exit
// ---------------------------------------------------------------------------

// Writes to the standard error stream: a line break, one blank, the title
// line "****************************** ORVA_KV Error
// *********************************", a line break, an empty line, one
// blank, `text` as given (a message normally ends with its own line break),
// a line break, one blank, 78 asterisks and a line break. Then the process
// exits with status 1 at once (every open output stream, standard output
// and the program's files, is flushed first; nothing else runs).
[[noreturn]] void tcp_fatal(const std::string& text);

// tcp_fatal with the transport's own name ("MASTER" on the manager, the
// agent identification on an agent), ": ", `text` and a line break.
[[noreturn]] void tcp_fatal_named(const std::string& text);

// ---------------------------------------------------------------------------
// For tests only
// ---------------------------------------------------------------------------

// Replaces the hand-shake deadline (milliseconds); a value <= 0 restores
// TCP_HANDSHAKE_DEADLINE_MS.
void tcp_set_handshake_deadline_ms(int ms);
// Replaces the manager's send deadline (milliseconds); a value <= 0
// restores TCP_SEND_DEADLINE_MS.
void tcp_set_send_deadline_ms(int ms);
// The number of hand-shakes under way.
int tcp_pending_handshakes();
// Replaces the cap on hand-shakes under way; a value <= 0 restores
// TCP_MAX_HANDSHAKES.
void tcp_set_max_handshakes(int count);
// Manager only: takes `sock` (a connected stream socket, one end of a
// socket pair say) as if it had just been accepted (neither the allow-list
// nor the cap nor the descriptor reserve is applied); its hand-shake starts
// and goes on at the next tcp_accept_new_nodes calls. The transport owns the
// socket from then on. false when it was not taken (no manager, or the
// table is full: it is then closed).
bool tcp_adopt_connection(int sock);

}  // namespace enk
