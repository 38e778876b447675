#include "http/extract.hpp"

#include <algorithm>
#include <cctype>

#include "core/text/utf8.hpp"

namespace ruk::http {

std::size_t LimitedBody::read(char* buf, std::size_t max, std::optional<BodyError>& error) {
  std::size_t n = inner_->read(buf, max, error);
  total_ += n;
  if (total_ > limit_) {
    error = BodyError{BodyError::kLimit, "length limit exceeded"};
    return 0;
  }
  return n;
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
  const std::string* value = headers.visible("content-type");
  if (value == nullptr) return false;
  auto m = parse_media_type(*value);
  if (!m || m->type != "application") return false;
  return m->subtype == "json" || m->subtype.ends_with("+json");
}

std::optional<std::string> multipart_boundary(const Headers& headers) {
  const std::string* value = headers.visible("content-type");
  if (value == nullptr) return std::nullopt;
  auto m = parse_media_type(*value);
  if (!m || m->type != "multipart" || m->subtype != "form-data") return std::nullopt;
  for (const auto& [name, v] : m->params) {
    if (name == "boundary") return v;
  }
  return std::nullopt;
}

std::expected<std::string, Response> read_whole_body(Request& request, std::uint64_t limit) {
  if (const std::string* length = request.headers.first("content-length")) {
    std::uint64_t declared = 0;
    bool digits = !length->empty();
    for (char c : *length) {
      if (c < '0' || c > '9' || declared > (~std::uint64_t{0} - 9) / 10) {
        digits = false;
        break;
      }
      declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && declared > limit) {
      return std::unexpected(framework_refusal(413, "Failed to buffer the request body: length limit exceeded"));
    }
  }
  LimitedBody body(request.body, limit);
  std::string out;
  char buf[65536];
  while (true) {
    std::optional<BodyError> error;
    std::size_t n = body.read(buf, sizeof buf, error);
    if (error) {
      if (error->kind == BodyError::kLimit) {
        return std::unexpected(
            framework_refusal(413, "Failed to buffer the request body: " + error->text));
      }
      return std::unexpected(
          framework_refusal(400, "Failed to buffer the request body: " + error->text));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace ruk::http
