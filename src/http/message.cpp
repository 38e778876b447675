/*
 * Stores request header fields in one packed string, collects whole bodies by default through
 * read(), and keeps the header list of an answer. Headers::add and Headers::take are the two
 * halves of one encoding and must change together; scan() calls take twice per field, for the name
 * and then the value. The views handed out point into that string.
 */
#include "http/message.hpp"

#include <strings.h>

#include <algorithm>

namespace ruk::http {

namespace {
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Heads of a few hundred bytes, the usual ones, take one block.
constexpr std::size_t kFirstBlock = 256;

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02.
void put_length(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
  // Each length takes at most 10 bytes.
  const std::size_t need = bytes_.size() + name.size() + value.size() + 20;
  // Room for the whole field is made first, so the appends below do not reallocate one by one.
  if (need > bytes_.capacity()) bytes_.reserve(std::max(need, kFirstBlock));
  put_length(bytes_, name.size());
  bytes_.append(name);
  put_length(bytes_, value.size());
  bytes_.append(value);
}

std::string_view Headers::take(std::size_t& at) const {
  std::size_t n = 0;
  for (int shift = 0; at < bytes_.size(); shift += 7) {
    auto byte = static_cast<unsigned char>(bytes_[at++]);
    // Undoes put_length: 0xAC 0x02 gives 44 + (2 << 7) = 300. `at` ends behind the bytes, at the
    // next length.
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  std::string_view out(bytes_.data() + at, n);
  at += n;
  return out;
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  std::optional<std::string_view> found;
  scan([&](std::string_view n, std::string_view v) {
    if (!same_name(n, name)) return false;
    found = v;
    return true;
  });
  return found;
}

std::optional<std::string_view> Headers::visible(std::string_view name) const {
  std::optional<std::string_view> value = first(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  return value;
}

std::vector<Header> Headers::all() const {
  std::vector<Header> out;
  scan([&](std::string_view n, std::string_view v) {
    out.push_back({std::string(n), std::string(v)});
    return false;
  });
  return out;
}

std::size_t Headers::held_bytes() const {
  const char* data = bytes_.data();
  const auto* self = reinterpret_cast<const char*>(this);
  // A short block lives inside the string itself.
  if (data >= self && data < self + sizeof *this) return 0;
  return bytes_.capacity() + 1;
}

void Headers::clear(std::size_t keep) {
  if (bytes_.capacity() > keep) {
    // clear() would keep the large block; swapping with an empty string gives it back.
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
}

void BodyReader::collect(std::uint64_t limit, Collected done) {
  std::string bytes;
  std::optional<BodyError> error;
  char buf[16 * 1024];
  while (true) {
    std::size_t n = read(buf, sizeof buf, error);
    // Bytes gathered before a read error stay and are delivered along with it.
    if (error || n == 0) break;
    // `bytes` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 3 more fail.
    if (n > limit - bytes.size()) {
      bytes.clear();
      error = length_limit_exceeded();
      break;
    }
    bytes.append(buf, n);
  }
  done(Whole{std::move(bytes), std::move(error), nullptr});
}

void Response::set_header(std::string name, std::string value) {
  // The first match is overwritten in its place, so the order of the headers does not change.
  for (auto& h : headers) {
    if (same_name(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace ruk::http
