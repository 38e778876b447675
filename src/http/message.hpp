#pragma once

// The one request and answer shape that both protocols (HTTP/1.1 and h2c)
// produce and consume. Handlers and layers see only these types; Beast and
// nghttp2 stay inside the transport.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruk::http {

struct Header {
  std::string name;
  std::string value;
};

// The fields of a request head in the order sent, held in one block: for
// each field the length of its name, the name, the length of its value and
// the value (lengths as LEB128). A head lives as long as its request, often
// while its body is awaited: kept as a pair of strings per field, a field
// cost some 64 bytes however short it was, and a head of 4,000 one-letter
// fields, 16 KB on the wire, held 260 KB.
class Headers {
 public:
  void add(std::string_view name, std::string_view value);
  // The first value of a header; names compare without regard to letter case.
  // Good until the next add().
  std::optional<std::string_view> first(std::string_view name) const;
  // The first value, when it holds only visible ASCII and tabs: a value with
  // other bytes counts as not sent, as it cannot be read as text.
  std::optional<std::string_view> visible(std::string_view name) const;
  // Every field, as copies.
  std::vector<Header> all() const;
  bool empty() const { return bytes_.empty(); }

  // Bytes held outside the object itself. A copy holds no more than its
  // fields take.
  std::size_t held_bytes() const;
  // Empties the list, keeping its block for the next one as long as that
  // is at most `keep` bytes.
  void clear(std::size_t keep);

  // Calls `visit(name, value)` for each field until it returns true.
  template <class Visit>
  void scan(Visit&& visit) const {
    std::size_t at = 0;
    while (at < bytes_.size()) {
      std::string_view name = take(at);
      std::string_view value = take(at);
      if (visit(name, value)) return;
    }
  }

 private:
  std::string_view take(std::size_t& at) const;

  std::string bytes_;
};

// Why reading a request body stopped early.
struct BodyError {
  enum Kind {
    kClientGone,  // the connection or stream ended before the body did
    kProtocol,    // malformed framing (chunked encoding, h2 stream reset, ...)
    kLimit,       // more than the allowed body size arrived
  } kind;
  std::string text;
};

// The error of a body that brought more than its reader accepts.
inline BodyError length_limit_exceeded() {
  return {BodyError::kLimit, "length limit exceeded"};
}

// A request body, read as a stream. Reads block the calling thread until data
// arrives, so they are made on the blocking pool, never on an I/O thread.
// Data that the reader has not taken yet is not read from the network beyond
// a small window: a slow consumer slows the sender.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `max` bytes into `buf`; 0 means the body ended.
  virtual std::size_t read(char* buf, std::size_t max, std::optional<BodyError>& error) = 0;

  // The whole body, or why it did not come: the bytes, and the error unless
  // the body ended well (with length_limit_exceeded() no bytes). `charge`
  // keeps the bytes counted in the server's memory for request bodies as
  // long as it lives: whoever uses them keeps it as long as they do.
  struct Whole {
    std::string bytes;
    std::optional<BodyError> error;
    std::shared_ptr<void> charge;
  };
  using Collected = std::function<void(Whole body)>;
  // Takes the whole body without holding any thread while it arrives: `done`
  // runs once, when the body has ended or failed, on the thread that brought
  // its end (the connection's I/O thread), or at once when the body is
  // already there. More than `limit` bytes fail it with
  // length_limit_exceeded(), and the rest is not kept. Instead of read(),
  // never beside it. This default reads, for bodies that never block.
  virtual void collect(std::uint64_t limit, Collected done);
};

struct Request {
  std::string method;  // as sent, "GET"
  std::string target;  // the request target as sent, "/api/logs?limit=5"
  std::string path;    // the target before "?", not decoded
  std::string query;   // the target after the first "?", not decoded; empty when none
  Headers headers;
  // Peer's IP address in text (IPv4 dotted, IPv6 RFC 5952; an IPv4-mapped
  // address as "::ffff:a.b.c.d"), and its port. Empty when unknown.
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  // True for HTTP/2 streams.
  bool http2 = false;
  // Lives as long as the request's connection, when the transport sets it.
  std::weak_ptr<const void> connection;
  // The connection has closed: an answer would reach nobody.
  bool connection_gone() const {
    const std::weak_ptr<const void> none;
    return connection.expired() && (connection.owner_before(none) || none.owner_before(connection));
  }
  // The body; never null (an empty body reads 0 at once).
  std::shared_ptr<BodyReader> body;
};

// A file region sent as an answer body, read in chunks while it is sent.
struct FileBody {
  int fd = -1;  // owned: closed by the transport when the answer is done
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  unsigned status = 200;
  // Sent in this order; names in lower case. The transport adds
  // content-length (and, for HTTP/1.1, date and connection as needed).
  std::vector<Header> headers;
  std::string body;
  // When set, the answer body is this file region instead of `body`.
  std::optional<FileBody> file;
  // HEAD: the headers (with the length of the whole body) without the body.
  bool omit_body = false;
  // Kept by the transport for as long as it holds `body`, then dropped:
  // whatever counts the body's bytes (AnswerBudget) sees them go.
  std::shared_ptr<void> hold;

  void set_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

// Delivers the answer of one request; callable from any thread, exactly once.
using Responder = std::function<void(Response)>;

// What the transport calls for every request, on the connection's I/O thread,
// as soon as the request's head has arrived (the body may still be on its way).
using RequestDispatcher = std::function<void(std::shared_ptr<Request>, Responder)>;

}  // namespace ruk::http
