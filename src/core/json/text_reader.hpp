#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/error.hpp"

namespace ruk::json {

class PathTracker;

// Where a reader takes a text that is read a piece at a time instead of held
// whole (a file too large to keep in memory).
class TextSource {
 public:
  // Up to `max` further bytes of the text into `into`; 0 at its end.
  virtual std::size_t read(char* into, std::size_t max) = 0;

 protected:
  ~TextSource() = default;
};

// Streaming reader of JSON text that record declarations drive value by value,
// so that the first fault met in reading order is the one reported, with the
// position where it was noticed. Positions count bytes consumed on the line.
class TextReader {
 public:
  // Nesting deeper than this many arrays and objects is refused.
  static constexpr int kMaxDepth = 128;

  // Strings that are read (not skipped) must decode as UTF-8.
  explicit TextReader(std::string_view text, PathTracker* tracker = nullptr)
      : text_(text), tracker_(tracker) {}
  // Reads the text from `source` as far as the reader needs it, and holds
  // only what lies between the reader and the earliest place a caller still
  // looks back to (keep_from), so that memory stays small whatever the size
  // of the text. Messages count lines and columns over the whole text.
  explicit TextReader(TextSource& source, PathTracker* tracker = nullptr)
      : tracker_(tracker), source_(&source) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  PathTracker* tracker() const { return tracker_; }

  // How far into the text the reader has come, for callers that note where
  // a value lies.
  std::size_t offset() const { return base_ + index_; }
  // Passes white space: the offset at which the next value begins.
  std::size_t skip_white_space();
  // The text from `at` to where the reader stands. `at` must not lie before
  // what the reader still holds: from a text source, the place of the last
  // keep_from and anything read after it.
  std::string_view text_from(std::size_t at) const;
  // Keeps the text from `at` on held until the next keep_from (none: npos).
  void keep_from(std::size_t at) { keep_ = at; }

  Status read_bool(bool& out);
  // An integer in 0..max; `expected` names the type in messages ("u16").
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  Status read_float(double& out, std::string_view expected);
  Status read_string(std::string& out, std::string_view expected = "a string");
  // Consumes a null and sets is_null, or leaves the next value in place.
  Status read_null(bool& is_null);
  // Skips one well-formed value of any kind.
  Status skip_value();
  // Only white space may follow the value that was read.
  Status end();

  // Containers. The visitor reads the content through the access object; the
  // closing bracket is consumed whether the visitor succeeded or not, and the
  // visitor's error wins, as its position is fixed here.
  class SeqAccess {
   public:
    // False at the closing bracket; true when an element follows.
    Parsed<bool> has_next();
    TextReader& reader() { return r_; }

   private:
    friend class TextReader;
    explicit SeqAccess(TextReader& r) : r_(r) {}
    TextReader& r_;
    bool first_ = true;
  };
  class MapAccess {
   public:
    // False at the closing brace; otherwise reads the next key.
    Parsed<bool> next_key(std::string& key);
    // Consumes the colon between key and value.
    Status before_value();
    TextReader& reader() { return r_; }

   private:
    friend class TextReader;
    explicit MapAccess(TextReader& r) : r_(r) {}
    TextReader& r_;
    bool first_ = true;
  };

  template <class SeqVisitor>
  Status read_seq(std::string_view expected, SeqVisitor&& visit) {
    return read_container(expected, true, false, visit, [](MapAccess&) -> Status { return {}; });
  }
  template <class SeqVisitor, class MapVisitor>
  Status read_struct(std::string_view expected, SeqVisitor&& visit_seq, MapVisitor&& visit_map) {
    return read_container(expected, true, true, visit_seq, visit_map);
  }
  template <class MapVisitor>
  Status read_map(std::string_view expected, MapVisitor&& visit) {
    return read_container(expected, false, true, [](SeqAccess&) -> Status { return {}; }, visit);
  }

  // The error for a fault detected by a visitor, positioned where the reader stands.
  Error positioned(Error e) const;

 private:
  template <class SeqVisitor, class MapVisitor>
  Status read_container(std::string_view expected, bool seq_ok, bool map_ok, SeqVisitor&& visit_seq,
                        MapVisitor&& visit_map) {
    auto peek = parse_whitespace();
    if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
    Status value;
    if ((*peek == '[' && seq_ok) || (*peek == '{' && map_ok)) {
      if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      ++depth_;
      eat();
      Status ret;
      if (*peek == '[') {
        SeqAccess access(*this);
        ret = visit_seq(access);
      } else {
        MapAccess access(*this);
        ret = visit_map(access);
      }
      --depth_;
      Status closed = *peek == '[' ? end_seq() : end_map();
      value = !ret ? ret : closed;
    } else {
      value = std::unexpected(peek_invalid_type(expected));
    }
    if (!value) return std::unexpected(fix_position(std::move(value.error())));
    return {};
  }

  // Whether `n` more bytes stand before the end of the text, reading them
  // from the source where they are not held yet.
  bool available(std::size_t n = 1) { return text_.size() - index_ >= n || fill(n); }
  bool fill(std::size_t n);
  // Drops held text that no one looks back to any more, once the reader
  // has passed this much of it.
  static constexpr std::size_t kDropAt = 256 << 10;
  void drop_passed_text();

  std::optional<char> peek() {
    if (available()) return text_[index_];
    return std::nullopt;
  }
  char peek_or_null() { return available() ? text_[index_] : '\0'; }
  void eat() { ++index_; }
  std::optional<char> next_char() {
    if (available()) return text_[index_++];
    return std::nullopt;
  }
  std::optional<char> parse_whitespace();

  Error error_at(std::size_t index, std::string message) const;
  Error error(std::string message) const { return error_at(index_, std::move(message)); }
  Error peek_error(std::string message) const;
  Error fix_position(Error e) const;
  Error peek_invalid_type(std::string_view expected);

  // A number as the reader sees it before a type is chosen.
  struct Number {
    enum Kind { kUnsigned, kSigned, kFloat } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  // The next value as a number, or the error for what stands there instead.
  Parsed<Number> read_number(std::string_view expected);
  Parsed<Number> parse_integer(bool positive);
  Parsed<Number> parse_number_rest(bool positive, std::uint64_t significand, std::size_t start);
  Parsed<double> parse_float_text(bool positive, std::size_t start);
  Status parse_ident(std::string_view rest);
  Status parse_string_into(std::string& out);
  Status parse_escape(std::string& out);
  Status ignore_string();
  Parsed<std::uint16_t> decode_hex_escape();
  Status ignore_number();
  Status end_seq();
  Status end_map();
  Status parse_object_colon();
  // After an element of a skipped list or object: true when a comma says
  // another follows, false at `closer`, which ends the container.
  Parsed<bool> skip_past_element(char closer, std::string_view eof_message);
  // Before an element of a list or an object that is read: none at `closer`
  // (left in place), else the element's first character, past the comma that
  // must stand between two elements.
  Parsed<std::optional<char>> step_into_element(bool& first, char closer,
                                                std::string_view eof_message);

  // The text as far as it is held, and the reader's place in it. Positions
  // kept across a step of the reader are indexes into it: the held text
  // only grows at its end, except where drop_passed_text() drops its start,
  // which no step holding a position calls.
  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
  PathTracker* tracker_;

  // A text read from a source: its pieces, and what of the text was dropped
  // before text_ (its length, its line breaks and where its last line began).
  TextSource* source_ = nullptr;
  bool source_ended_ = false;
  std::string held_;
  std::size_t base_ = 0;
  std::size_t keep_ = static_cast<std::size_t>(-1);
  std::size_t lines_before_ = 0;
  std::size_t line_start_before_ = 0;
};

}  // namespace ruk::json
