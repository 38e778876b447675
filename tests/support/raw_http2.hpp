#pragma once

// Cleartext HTTP/2 written byte by byte, for tests that send what no client
// library would: frames of any kind and HPACK blocks made by hand.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruk::test::h2 {

inline constexpr std::uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRstStream = 3, kSettings = 4,
                              kPing = 6, kGoAway = 7, kWindowUpdate = 8;
inline constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
inline constexpr std::uint32_t kInternalError = 2, kEnhanceYourCalm = 11;
inline constexpr std::uint16_t kInitialWindowSize = 4;

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload = {}) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() >> 16));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size()));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(stream >> shift));
  out.append(payload);
  return out;
}

inline std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(value >> shift));
  return out;
}

inline std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  return frame(kWindowUpdate, 0, stream, u32(increment));
}

inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values) {
  std::string payload;
  for (auto [id, value] : values) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    payload += u32(value);
  }
  return frame(kSettings, 0, 0, payload);
}

inline std::string settings_ack() { return frame(kSettings, kAck, 0); }

// The client preface and an empty SETTINGS frame.
inline std::string preface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0);
}

// An HPACK integer (RFC 7541 5.1) in a prefix of `prefix_bits`; `pattern`
// holds the bits of the first byte above the prefix.
inline std::string hpack_integer(std::uint8_t pattern, int prefix_bits, std::size_t value) {
  const std::size_t max_prefix = (std::size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < max_prefix) {
    out.push_back(static_cast<char>(pattern | value));
    return out;
  }
  out.push_back(static_cast<char>(pattern | max_prefix));
  value -= max_prefix;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// A field with a literal name and value, not Huffman coded; `indexed` adds
// it to the dynamic table (where it becomes entry 62, the newest).
inline std::string hpack_literal(std::string_view name, std::string_view value,
                                 bool indexed = false) {
  std::string out(1, static_cast<char>(indexed ? 0x40 : 0x00));
  out += hpack_integer(0, 7, name.size());
  out.append(name);
  out += hpack_integer(0, 7, value.size());
  out.append(value);
  return out;
}

// The newest entry of the dynamic table, in one byte.
inline constexpr char kNewestEntry = static_cast<char>(0x80 | 62);

// A request's pseudo-header fields: :method from the static table, the rest
// as literals.
inline std::string request_fields(std::string_view method, std::string_view path) {
  std::string out;
  if (method == "GET") {
    out.push_back(static_cast<char>(0x82));
  } else if (method == "POST") {
    out.push_back(static_cast<char>(0x83));
  } else {
    out += hpack_literal(":method", method);
  }
  out.push_back(static_cast<char>(0x86));  // :scheme http
  out += hpack_literal(":path", path);
  out += hpack_literal(":authority", "t");
  return out;
}

// A whole request head in one HEADERS frame, `fields` after the
// pseudo-header fields.
inline std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           bool end_stream) {
  std::string block = request_fields(method, path);
  for (const auto& [name, value] : fields) block += hpack_literal(name, value);
  return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;

  std::uint32_t word(std::size_t at) const {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(payload[at + i]);
    return v;
  }
};

// Frames as they arrive on a blocking socket (with its receive time-out).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // A whole frame is in already: next() takes it without waiting.
  bool ready() const { return buffer_.size() >= 9 && buffer_.size() >= 9 + size(); }
  // The next frame, or false when the socket ended, failed or timed out.
  bool next(Frame& f) {
    if (!fill(9) || !fill(9 + size())) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    f.type = b[3];
    f.flags = b[4];
    f.stream = ((std::uint32_t{b[5]} << 24) | (std::uint32_t{b[6]} << 16) |
                (std::uint32_t{b[7]} << 8) | b[8]) & 0x7fffffffu;
    f.payload = buffer_.substr(9, size());
    buffer_.erase(0, 9 + f.payload.size());
    return true;
  }

 private:
  std::size_t size() const {
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    return (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
  }
  bool fill(std::size_t want) {
    char buf[65536];
    while (buffer_.size() < want) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int fd_;
  std::string buffer_;
};

// The size of a field in a header list as RFC 9113 counts it.
inline std::size_t listed_size(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

// What request_fields() adds to the header list.
inline std::size_t listed_request_size(std::string_view method, std::string_view path) {
  return listed_size(":method", method) + listed_size(":scheme", "http") +
         listed_size(":path", path) + listed_size(":authority", "t");
}

}  // namespace ruk::test::h2
