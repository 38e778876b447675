#pragma once

// Every size and time limit of the HTTP transport, in one place so that they
// can be read (and tuned) together.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ruk::http::limits {

using std::chrono::seconds;

// Socket reads and file chunks. Blocks above 128 KiB come from mmap in glibc,
// which made small answers many times slower under concurrency.
inline constexpr std::size_t kReadBuffer = 64 * 1024;
inline constexpr std::size_t kFileChunk = 64 * 1024;
// File answers up to this size go out with sendfile (thumbnails: no buffer,
// no copy through the process); larger ones are read in kFileChunk blocks and
// sent from them, which measured a third faster than sendfile for originals
// and ranges of a megabyte (the receiver copies page by page out of a
// sendfile's segments).
inline constexpr std::size_t kSendfileMax = 256 * 1024;
// HTTP/2 frames are gathered into one write up to about this size.
inline constexpr std::size_t kWriteBatch = 64 * 1024;

// Request line plus header fields of one HTTP/1.1 request. For HTTP/2, the
// header list of one request as RFC 9113 counts it, each field its name, its
// value and kH2FieldOverhead bytes (announced with
// SETTINGS_MAX_HEADER_LIST_SIZE). A field we keep costs some 70 bytes however
// short it is: counted by name and value alone, a one-byte HPACK reference to
// a stored field with an empty value added a whole field for a byte, and a
// request held 16,000 of them.
inline constexpr std::uint32_t kMaxRequestHead = 16 * 1024;
inline constexpr std::size_t kH2FieldOverhead = 32;

// Request heads held in the whole server (head_budget.hpp): their fields in
// one block each, their targets, and kHeldRequestOverhead for what the
// transport and the router keep beside a request in progress. One peer
// address holds at most 1/kHeadBudgetPeerParts of it beyond its first head,
// and the first head of a peer that holds none may pass it by up to
// kHeadBudgetLoneRoom. An HTTP/1.1 connection takes kMaxHeldHead, all that
// a head it may read can hold, before it reads a head, and keeps what the
// head holds once read. Heads held whole, a field of two strings each, held
// up to 1.2 GiB from one address.
inline constexpr std::size_t kHeadBudget = 64 * 1024 * 1024;
inline constexpr std::size_t kHeadBudgetPeerParts = 4;
inline constexpr std::size_t kHeadBudgetLoneRoom = 8 * 1024 * 1024;
inline constexpr std::size_t kHeldRequestOverhead = 4 * 1024;
inline constexpr std::size_t kMaxHeldHead = 2 * kMaxRequestHead + 1024 + kHeldRequestOverhead;
// A connection keeps the room its heads gave back for its next ones
// (HeadLease): counts that every loop of the server shares, touched for each
// request, cost a tenth of the rate of small requests. An HTTP/2 connection
// takes this much (the heads of a dozen small requests in flight) beyond
// what a head needs and keeps up to twice it, until a tick finds it without
// streams; an HTTP/1.1 connection keeps kMaxHeldHead, the room of its next
// head. Only while the budget is less than half used: nearer its end every
// head counts alone.
inline constexpr std::size_t kHeadLeaseBlock = 64 * 1024;
// The fields of a head are gathered in a block of the connection's, then
// copied into one of their own size; the connection keeps a block up to this
// size for its next head.
inline constexpr std::size_t kKeptHeadBlock = 1024;

// Body bytes that may wait for a slow reader. HTTP/1.1 stops reading the
// socket at the window and goes on when the reader has drained half of it;
// HTTP/2 advertises the same window per stream and grants more only as the
// reader consumes (reported in batches, or whenever the reader would block).
inline constexpr std::size_t kBodyWindow = 1024 * 1024;
inline constexpr std::size_t kConsumeReportBatch = 256 * 1024;
// Bodies read whole give their credit back in smaller batches: nobody reads
// them, so nothing else would hand back the rest, and many such streams of
// one connection each short of a large batch would hold the connection's
// window between them, every one waiting for the others.
inline constexpr std::size_t kGatherReportBatch = 16 * 1024;

// Request bodies read whole before their handler runs (JSON: the framework's
// refusals come before the handler's access check, so anyone may send them).
// What all of them together may hold (body_budget.hpp): bodies above
// kSmallBody bytes are given room up to kBodyBudgetLarge, beyond which they
// wait, their senders held back, and the minimum body rate ends those that
// wait too long; bytes a peer may send without being asked (within HTTP/2
// windows, the rest of a socket read) take them up to kBodyBudgetUnaskedSlack
// further before a body is refused. Small bodies have kBodyBudgetSmallRoom
// beyond all that: 80 MiB in all at most.
inline constexpr std::size_t kBodyBudgetLarge = 48 * 1024 * 1024;
inline constexpr std::size_t kBodyBudgetUnaskedSlack = 16 * 1024 * 1024;
inline constexpr std::size_t kBodyBudgetSmallRoom = 16 * 1024 * 1024;
inline constexpr std::size_t kSmallBody = 64 * 1024;
// A few peers with bodies that never end held it all: beside another body
// of its own, one peer address holds at most 1/kBodyBudgetPeerParts of each
// of those limits (its only body, and one body at a time given room, may
// take any room there is). A small body of a peer that holds no other is
// not held to them: such bodies of all peers together may go
// kBodyBudgetLoneRoom past them.
inline constexpr std::size_t kBodyBudgetPeerParts = 4;
inline constexpr std::size_t kBodyBudgetLoneRoom = 16 * 1024 * 1024;

// HTTP/2: request body still taken (and dropped) after an early answer,
// for up to kLingerTime, before the stream is reset. HTTP/1.1 closes the
// connection instead, draining for kLingerTime.
inline constexpr std::size_t kEarlyAnswerDrain = 256 * 1024;

// HTTP/2 answers from files. Each holds a descriptor until it is sent, and
// a client may open many streams and never read them. Requests without a
// body (downloads, and health and the like) that one connection may have
// in flight at once: more wait their turn, unread, behind them. In the whole
// server at most kMaxFileStreams answers, and no more than the open-file
// limit divided by kFileStreamsShare, hold a file at once; beyond that a new
// one is refused with REFUSED_STREAM, which clients retry.
inline constexpr std::size_t kH2BodilessInFlight = 32;
inline constexpr std::size_t kMaxFileStreams = 4096;
inline constexpr std::size_t kFileStreamsShare = 8;

// HTTP/2 session settings. The connection window bounds what all streams of
// one connection may hold unread together.
inline constexpr std::uint32_t kH2MaxConcurrentStreams = 128;
inline constexpr std::uint32_t kH2StreamWindow = kBodyWindow;
inline constexpr std::int32_t kH2ConnectionWindow = 16 * 1024 * 1024;

// HTTP/2 frames that carry nothing: all but a request's header block, DATA
// that brings body bytes or ends its stream, and a stream's reset (which
// nghttp2 limits itself). Each costs about as much work as a frame that
// carries something, and a peer can send a million a second on one
// connection for as long as it likes. Well-behaved clients send few. When
// they connect: their SETTINGS and its acknowledgement, a WINDOW_UPDATE that
// widens the connection's window, a browser's PRIORITY frames; now and then a
// PING. An upload's DATA frames carry its bytes and the WINDOW_UPDATEs go the
// other way, from us. Only a client taking an answer sends many: for each of
// our DATA frames at most a WINDOW_UPDATE of its stream, one of the
// connection and a PING that measures the round trip (hyper's and gRPC's
// adaptive windows). So each DATA frame we send allows
// kH2EmptyFramesPerDataSent more, whatever the client's window; besides, a
// connection may send kH2EmptyFrameBurst at once and kH2EmptyFramesPerSecond
// more every second, far above what clients send beside their answers. A
// flood ends within milliseconds, with GOAWAY(ENHANCE_YOUR_CALM).
inline constexpr std::uint64_t kH2EmptyFrameBurst = 1000;
inline constexpr std::uint64_t kH2EmptyFramesPerSecond = 100;
inline constexpr std::uint64_t kH2EmptyFramesPerDataSent = 3;

// Time-outs; they apply only while the connection waits for its peer, never
// while a handler is working. Checked once a second, so they may fire up to
// a second early.
// From the accept, or the first byte of a later request, to its full head.
inline constexpr seconds kHeadTimeout{30};
// Idle between requests (HTTP/1.1); without any traffic (HTTP/2).
inline constexpr seconds kKeepAliveTimeout{60};
// A request body that makes no progress.
inline constexpr seconds kBodyStallTimeout{60};

// Every request body must keep up a minimum average rate, or its connection
// (an HTTP/2 stream; the HTTP/2 connection when all its bodies together fall
// short) is closed: a body that trickles in would otherwise hold its reader's
// thread and an upload its permit for as long as the client likes. Measured
// over every window of kBodyRateWindow that begins after the first
// kBodyRateGrace of the body, so that a client slow to start or pausing
// briefly is not cut off; seconds in which the server's reader is behind (the
// client may be waiting for flow control) do not count against the client.
inline constexpr seconds kBodyRateGrace{10};
inline constexpr seconds kBodyRateWindow{30};
inline constexpr std::uint64_t kBodyMinBytesPerSecond = 16 * 1024;
// An answer the client does not take.
inline constexpr seconds kWriteStallTimeout{60};
// Draining unwanted input before closing, after an early answer.
inline constexpr seconds kLingerTime{2};

// Every answer with a body must be taken at a minimum average rate, or its
// HTTP/2 stream is reset (the HTTP/2 connection closed when all its answers
// together fall short) and its HTTP/1.1 connection closed, which frees the
// answer's buffers and its file: a client that grants a byte of window now
// and then would otherwise hold them for as long as it likes. Measured as
// for request bodies, over every window of kAnswerRateWindow after the first
// kAnswerRateGrace of the answer; a stream's seconds in which its client has
// granted it room that the connection has not used yet (other answers go
// first) do not count against it. A quarter of the body rate, as downloads
// share a connection more often than uploads do, and far below what the
// slowest wireless client takes: a laptop at the far end of the studio's
// Wi-Fi takes some hundreds of KB/s, a 25 MB original at a hundred times the
// rate, each of 32 downloads at once on one connection at twice it.
inline constexpr seconds kAnswerRateGrace{10};
inline constexpr seconds kAnswerRateWindow{30};
inline constexpr std::uint64_t kAnswerMinBytesPerSecond = 4 * 1024;

// Answers built in memory (JSON documents: the client list of a full
// registry is 1.5 MB, and anyone may ask for it) are held until their client
// has taken them. What all of them may hold together, and what those of one
// peer address may: a request for such an answer waits, before its handler
// runs, while its peer holds its share or the server holds the whole (a
// peer that holds none is never held back for room). The rule above ends
// what is not read. At most kAnswerBuilds are built at once, the peers
// waiting taking turns: some milliseconds of copying each, which by the
// dozen took the cores from the connections' threads.
inline constexpr std::size_t kAnswerBudget = 32 * 1024 * 1024;
inline constexpr std::size_t kAnswerBudgetPerPeer = 8 * 1024 * 1024;
inline constexpr std::size_t kAnswerBuilds = 4;

// Listening socket. A peer reconnecting as fast as it is refused fills a
// short accept queue in bursts, and a client whose connection the kernel then
// drops waits a second for its retry: the queue is as long as the system
// allows (it caps the value at net.core.somaxconn).
inline constexpr int kListenBacklog = 4096;
inline constexpr seconds kAcceptRetryDelay{1};

// Open connections. Every connection holds a descriptor: with no cap, a
// peer with a thousand idle connections (no token needed) used up the
// descriptors and no one else was accepted. Connections beyond a cap are
// closed at accept; at the total cap a newcomer from a peer holding fewer
// than the peer holding the most takes the place of that peer's longest idle
// connection instead (ConnectionCount). From one peer address: far above
// what a client opens.
inline constexpr std::size_t kMaxConnectionsPerPeer = 256;
// From all peers together: below the open-file limit by the descriptors the
// rest of the program needs (files, logs, commands), and no more than this.
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kFilesBesideConnections = 256;

// Blocking pool.
inline constexpr unsigned kMaxBlockingThreads = 512;
inline constexpr seconds kBlockingIdleExit{10};

}  // namespace ruk::http::limits
