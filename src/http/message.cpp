#include "http/message.hpp"

#include <strings.h>

namespace ruk::http {

namespace {
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

const std::string* Headers::first(std::string_view name) const {
  for (const auto& h : list_) {
    if (same_name(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string* Headers::visible(std::string_view name) const {
  const std::string* value = first(name);
  if (value == nullptr) return nullptr;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return nullptr;
  }
  return value;
}

void BodyReader::collect(std::uint64_t limit, Collected done) {
  std::string bytes;
  std::optional<BodyError> error;
  char buf[16 * 1024];
  while (true) {
    std::size_t n = read(buf, sizeof buf, error);
    if (error || n == 0) break;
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
