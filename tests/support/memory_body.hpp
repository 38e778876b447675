/*
 * Makes HTTP requests without a socket: json_request fills in the fields and attaches a
 * MemoryBody, which hands out the given string piece by piece.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "http/message.hpp"

namespace ruk::test {

// A request body held in memory.
class MemoryBody : public http::BodyReader {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* buf, std::size_t max, std::optional<http::BodyError>&) override {
    // A body of 10 bytes read with a max of 4 gives 4, 4, 2 and then 0, which marks the end.
    std::size_t n = std::min(max, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

inline http::Request json_request(const std::string& method, const std::string& path,
                                  const std::string& body,
                                  const std::string& content_type = "application/json") {
  http::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.peer_ip = "127.0.0.1";
  // An empty content_type leaves the header out.
  if (!content_type.empty()) r.headers.add("content-type", content_type);
  r.body = std::make_shared<MemoryBody>(body);
  return r;
}

}  // namespace ruk::test
