#pragma once

// Query strings read as application/x-www-form-urlencoded pairs into a
// declared record, with the messages of a form reader: values are texts, and
// numbers and booleans are parsed from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/record.hpp"
#include "http/percent.hpp"

namespace ruk::http {

// A decimal number no greater than `max`: digits only, after at most one
// leading "+". Nothing for anything else, the empty text and a lone "+"
// among them; callers that have a default use it then.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// One decoded value of a pair.
class FormValueReader {
 public:
  FormValueReader() = default;
  explicit FormValueReader(std::string value) : value_(std::move(value)) {}

  json::Status read_bool(bool& out);
  json::Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  json::Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                           std::string_view expected);
  json::Status read_float(double& out, std::string_view expected);
  json::Status read_string(std::string& out, std::string_view expected = "a string");
  json::Status read_null(bool& is_null) {
    is_null = false;
    return {};
  }
  json::Status skip_value() { return {}; }

  template <class SeqVisitor>
  json::Status read_seq(std::string_view expected, SeqVisitor&&) {
    return std::unexpected(json::invalid_type(json::unexpected_string(value_), expected));
  }
  template <class SeqVisitor, class MapVisitor>
  json::Status read_struct(std::string_view expected, SeqVisitor&&, MapVisitor&&) {
    return std::unexpected(json::invalid_type(json::unexpected_string(value_), expected));
  }

 private:
  std::string value_;
};

// The pairs of a whole query string.
class FormReader {
 public:
  explicit FormReader(std::string_view query);

  class MapAccess {
   public:
    explicit MapAccess(const std::vector<std::pair<std::string, std::string>>& pairs)
        : pairs_(pairs) {}
    json::Parsed<bool> next_key(std::string& key) {
      if (next_ >= pairs_.size()) return false;
      key = pairs_[next_].first;
      current_ = FormValueReader(pairs_[next_].second);
      ++next_;
      return true;
    }
    json::Status before_value() { return {}; }
    FormValueReader& reader() { return current_; }

   private:
    const std::vector<std::pair<std::string, std::string>>& pairs_;
    std::size_t next_ = 0;
    FormValueReader current_;
  };

  template <class SeqVisitor, class MapVisitor>
  json::Status read_struct(std::string_view, SeqVisitor&&, MapVisitor&& visit_map) {
    MapAccess access(pairs_);
    return visit_map(access);
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Reads the query string (the part of the target after "?") into T; the error
// is the reader's text.
template <class T>
json::Parsed<T> read_query(std::string_view query) {
  FormReader reader(query);
  T out{};
  if (auto st = json::Codec<T>::read(reader, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace ruk::http
