/*
 * Reads media types and lengths out of request headers and gathers a request body into one string.
 * read_whole_body refuses at once when the announced length is over the limit. Otherwise it takes
 * the bytes a BufferedBody already holds, or drains the reader through LimitedBody, so the limit
 * holds even when no length was sent. Its failures come back as finished answers, 413 for the size
 * limit and 400 for other read errors.
 */
#include "http/extract.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/text/utf8.hpp"

namespace ruk::http {

// The count is checked after the inner read, so `buf` may already hold bytes past the limit when
// this fails; the caller must look at `error` before it takes 0 for the end. Exactly `limit` bytes
// pass, and total_ stays over the limit afterwards, so later calls fail too.
std::size_t LimitedBody::read(char* buf, std::size_t max, std::optional<BodyError>& error) {
  std::size_t n = inner_->read(buf, max, error);
  total_ += n;
  if (total_ > limit_) {
    error = length_limit_exceeded();
    return 0;
  }
  return n;
}

std::size_t BufferedBody::read(char* buf, std::size_t max, std::optional<BodyError>& error) {
  std::size_t n = std::min(max, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, n);
  pos_ += n;
  // The stored error comes out only after the last byte, and not on a read of size 0, which says
  // nothing about the end.
  if (n == 0 && max > 0 && error_) error = error_;
  return n;
}

std::string BufferedBody::take_rest() {
  // An untouched body is moved out whole; after a partial read the tail is copied. Resetting both
  // members afterwards keeps pos_ within bytes_, which the subtraction in read() relies on.
  std::string rest = pos_ == 0 ? std::move(bytes_) : bytes_.substr(pos_);
  bytes_ = std::string();
  pos_ = 0;
  return rest;
}

namespace {

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> params;
};

// Parses "type/subtype; name=value; name=\"quoted\"" strictly enough that a
// malformed value is no media type at all.
std::optional<MediaType> parse_media_type(std::string_view text) {
  text = text::trim_blanks(text);
  std::size_t i = 0;
  auto token = [&]() {
    std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    return text.substr(start, i - start);
  };
  MediaType m;
  auto type = token();
  if (type.empty() || i >= text.size() || text[i] != '/') return std::nullopt;
  ++i;
  auto subtype = token();
  if (subtype.empty()) return std::nullopt;
  m.type = lower(type);
  m.subtype = lower(subtype);
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    if (text[i] != ';') return std::nullopt;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // A ';' with nothing behind it is accepted, so "application/json;" parses with no parameters.
    if (i >= text.size()) break;
    auto name = token();
    if (name.empty() || i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        // The byte after a backslash is taken as it is, so an escaped quote does not close the
        // string.
        if (c == '\\' && i < text.size()) {
          value += text[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      auto v = token();
      if (v.empty()) return std::nullopt;
      value = std::string(v);
    }
    m.params.emplace_back(lower(name), std::move(value));
  }
  return m;
}

}  // namespace

bool is_json_content_type(const Headers& headers) {
  std::optional<std::string_view> value = headers.visible("content-type");
  if (!value) return false;
  auto m = parse_media_type(*value);
  if (!m || m->type != "application") return false;
  return m->subtype == "json" || m->subtype.ends_with("+json");
}

std::optional<std::string> multipart_boundary(const Headers& headers) {
  std::optional<std::string_view> value = headers.visible("content-type");
  if (!value) return std::nullopt;
  auto m = parse_media_type(*value);
  if (!m || m->type != "multipart" || m->subtype != "form-data") return std::nullopt;
  for (const auto& [name, v] : m->params) {
    if (name == "boundary") return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> announced_length(const Headers& headers) {
  std::optional<std::string_view> length = headers.first("content-length");
  if (!length || length->empty()) return std::nullopt;
  std::uint64_t declared = 0;
  for (char c : *length) {
    // The bound is 1844674407370955160: up to there, times ten plus a digit of 9 still fits in 64
    // bits. The check comes before the multiplication because a wrapped value would look like a
    // small length.
    if (c < '0' || c > '9' || declared > (~std::uint64_t{0} - 9) / 10) return std::nullopt;
    declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return declared;
}

std::expected<std::string, Response> read_whole_body(Request& request, std::uint64_t limit) {
  auto refusal = [](const BodyError& error) {
    return std::unexpected(framework_refusal(error.kind == BodyError::kLimit ? 413 : 400,
                                             "Failed to buffer the request body: " + error.text));
  };
  // A missing or unreadable length is no refusal here; the size is then checked on the bytes
  // themselves.
  if (auto declared = announced_length(request.headers); declared && *declared > limit) {
    return refusal(length_limit_exceeded());
  }
  if (auto* held = dynamic_cast<BufferedBody*>(request.body.get())) {
    std::string out = held->take_rest();
    // take_rest() leaves the error in place. A body that ended in one is refused even though some
    // of its bytes arrived, and that error goes before the size check.
    if (held->error()) return refusal(*held->error());
    if (out.size() > limit) return refusal(length_limit_exceeded());
    return out;
  }
  LimitedBody body(request.body, limit);
  std::string out;
  char buf[65536];
  while (true) {
    std::optional<BodyError> error;
    std::size_t n = body.read(buf, sizeof buf, error);
    if (error) return refusal(*error);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace ruk::http
