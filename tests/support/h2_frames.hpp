#pragma once

// Cleartext HTTP/2 written and read frame by frame, for tests that play a
// client no library would be: one that never reads, never gives window, or
// opens a hundred streams at once. Header blocks are literal fields without
// indexing, which every HPACK decoder takes.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ruk::test::h2 {

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum Type : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
};
enum Flag : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum Setting : std::uint16_t { kInitialWindowSize = 4, kMaxFrameSize = 5 };

inline void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const std::string& payload) {
  std::string out;
  const auto size = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((size >> 16) & 0xff));
  out.push_back(static_cast<char>((size >> 8) & 0xff));
  out.push_back(static_cast<char>(size & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put32(out, stream & 0x7fffffffu);
  return out + payload;
}

inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values = {}) {
  std::string payload;
  for (auto [id, value] : values) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xff));
    put32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

inline std::string settings_ack() { return frame(kSettings, kAck, 0, ""); }

inline std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put32(payload, increment);
  return frame(kWindowUpdate, 0, stream, payload);
}

// An HPACK integer with an n-bit prefix, the bits above it in `first`.
inline void hpack_integer(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  const std::size_t max = (1u << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

inline std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back(0);  // literal, not indexed, new name
    hpack_integer(block, 0, 7, name.size());
    block += name;
    hpack_integer(block, 0, 7, value.size());
    block += value;
  }
  return block;
}

inline std::string request(std::uint32_t stream, const std::string& method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> headers, bool end_stream) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "h"}};
  for (auto& h : headers) fields.push_back(std::move(h));
  return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, header_block(fields));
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
  bool ready() const {
    if (buffer_.size() < 9) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    return buffer_.size() >= 9 + ((std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2]);
  }
  // The next frame, or false when the socket ended, failed or timed out.
  bool next(Frame& f) {
    if (!fill(9)) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    std::size_t size = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
    if (!fill(9 + size)) return false;
    b = reinterpret_cast<const unsigned char*>(buffer_.data());
    f.type = b[3];
    f.flags = b[4];
    f.stream = ((std::uint32_t{b[5]} << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8]) &
               0x7fffffffu;
    f.payload = buffer_.substr(9, size);
    buffer_.erase(0, 9 + size);
    return true;
  }

 private:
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

}  // namespace ruk::test::h2
