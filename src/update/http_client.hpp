#pragma once

// The update check's HTTP client: plain GET requests over libcurl, each
// exchange on a handle of its own, bounded as a whole by one time limit.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ruk::update {

struct HttpHead {
  long status = 0;
  // The final answer's Content-Type value; empty when it sent none.
  std::string content_type;
};

// Receives the body of the final answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final answer's head has arrived with a status below 400; nothing of
  // its body has been read yet. An error ends the exchange.
  virtual VoidResult begin(const HttpHead& head) = 0;
  virtual VoidResult write(std::string_view chunk) = 0;
};

struct HttpFailure {
  enum class Stage {
    kClient,   // no client could be set up
    kRequest,  // no usable answer: unusable URL, connection, time-out before
               // the head, a refused redirect, a status from 400 to 599
    kBody,     // the final answer's body broke off or ran past the time limit
    kSink,     // the sink refused; `text` is its message
  };
  Stage stage;
  std::string text;
};

struct HttpGetOptions {
  // Bounds the whole exchange, redirects included, up to the body's last byte.
  std::chrono::milliseconds total_timeout{30'000};
  // Once the exchange has reached an https address, every further redirect
  // must stay on https: the answer is then as trustworthy as the first hop.
  bool keep_https = false;
};

// GET without headers of ours; redirects (301, 302, 303, 307, 308) are
// followed up to 10 times, only to http and https addresses; the system's
// proxy variables and certificate store apply.
std::expected<HttpHead, HttpFailure> http_get(const std::string& url,
                                              const HttpGetOptions& options, BodySink& sink);

namespace testing {
// Certificates to trust instead of the system's store (a PEM file); an empty
// path restores the store.
void set_trusted_certificates(std::filesystem::path pem_file);
}  // namespace testing

}  // namespace ruk::update
