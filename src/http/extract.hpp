#pragma once

// The framework's extraction of request pieces, with its own refusals.

#include <cstdint>
#include <expected>
#include <string>

#include "core/json/record.hpp"
#include "http/answers.hpp"
#include "http/message.hpp"
#include "http/query.hpp"

namespace ruk::http {

// The largest request body the multipart reader accepts.
inline constexpr std::uint64_t kBodyLimit = 1073741824;
// The largest JSON body: it is held whole in memory, and no request of the
// system comes near it.
inline constexpr std::uint64_t kJsonBodyLimit = 16 * 1024 * 1024;

// A body reader that fails with "length limit exceeded" once more than
// `limit` bytes have been read.
class LimitedBody : public BodyReader {
 public:
  LimitedBody(std::shared_ptr<BodyReader> inner, std::uint64_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  std::size_t read(char* buf, std::size_t max, std::optional<BodyError>& error) override;

 private:
  std::shared_ptr<BodyReader> inner_;
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
};

// A body read whole before its handler ran (the router does so for JSON
// bodies): its bytes, then the error that ended it, if any.
class BufferedBody final : public BodyReader {
 public:
  BufferedBody(std::string bytes, std::optional<BodyError> error)
      : bytes_(std::move(bytes)), error_(std::move(error)) {}
  // Keeps the body's charge for as long as the request holds it, which is
  // until its handler is done with the bytes.
  explicit BufferedBody(Whole whole)
      : bytes_(std::move(whole.bytes)),
        error_(std::move(whole.error)),
        charge_(std::move(whole.charge)) {}
  std::size_t read(char* buf, std::size_t max, std::optional<BodyError>& error) override;
  // The bytes not read yet, without a copy, and the error.
  std::string take_rest();
  const std::optional<BodyError>& error() const { return error_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::optional<BodyError> error_;
  std::shared_ptr<void> charge_;
};

// The Content-Length a request announces, when it is a number.
std::optional<std::uint64_t> announced_length(const Headers& headers);

// The media type is application/json or application/<x>+json.
bool is_json_content_type(const Headers& headers);

// The boundary of a multipart/form-data content type, if it names one.
std::optional<std::string> multipart_boundary(const Headers& headers);

// The whole body within the limit, or the framework's 413 or 400.
std::expected<std::string, Response> read_whole_body(Request& request, std::uint64_t limit);

// A JSON body read into T, or the framework's 415, 413, 400 or 422.
template <class T>
std::expected<T, Response> extract_json(Request& request, std::uint64_t limit = kJsonBodyLimit) {
  if (!is_json_content_type(request.headers)) {
    return std::unexpected(
        framework_refusal(415, "Expected request with `Content-Type: application/json`"));
  }
  auto body = read_whole_body(request, limit);
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = json::read_text_tracked<T>(*body);
  if (!parsed) {
    const json::Error& e = parsed.error();
    if (e.syntax) {
      return std::unexpected(framework_refusal(
          400, "Failed to parse the request body as JSON: " + e.to_string_with_path()));
    }
    return std::unexpected(framework_refusal(
        422, "Failed to deserialize the JSON body into the target type: " + e.to_string_with_path()));
  }
  return std::move(*parsed);
}

// The query string read into T, or the framework's 400.
template <class T>
std::expected<T, Response> extract_query(const Request& request) {
  auto parsed = read_query<T>(request.query);
  if (!parsed) {
    return std::unexpected(framework_refusal(
        400, "Failed to deserialize query string: " + parsed.error().to_string()));
  }
  return std::move(*parsed);
}

}  // namespace ruk::http
