/*
 * Reads JSON text by recursive descent, either from one whole string or from a source whose bytes
 * are appended to held_ piece by piece. Typed reads skip white space, look at one byte to choose
 * the token, and consume it; SeqAccess and MapAccess walk containers for the record codecs, while
 * skip_value passes over members that no record wants. index_ is relative to the held text and
 * base_ is the count of bytes already dropped, so their sum is the position in the document. Text
 * is dropped only between tokens. The first failure is returned to the caller, and reading is not
 * resumed after it.
 */
#include "core/json/text_reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/text/utf8.hpp"

namespace ruk::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which decode_hex_escape tests before it uses the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Held text is read from a source in pieces of this size.
constexpr std::size_t kPiece = 256 << 10;

// The line feeds among `n` bytes, eight at a time: dropped text is counted
// once, and a large file is mostly line feeds and what lies between them.
std::size_t count_line_feeds(const char* p, std::size_t n) {
  // Adding 0x7F to the low seven bits of a byte sets its top bit unless those bits are zero, and
  // the sum is at most 0xFE, so nothing carries into the next byte. Or-ing x back in covers bytes
  // whose only set bit is the top one.
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    const std::uint64_t x = word ^ kFeeds;  // a zero byte where a line feed was
    // 0x80 in each zero byte, then their sum gathered in the top byte.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // Each match becomes a 1 in its byte, and the multiplication adds the eight bytes into the top
    // one. The sum is at most 8, so it cannot overflow that byte.
    count += static_cast<std::size_t>(((zero >> 7) * 0x0101010101010101ULL) >> 56);
  }
  // The last n % 8 bytes are compared singly, as an 8-byte load would run past the end.
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

}  // namespace

Error TextReader::error_at(std::size_t index, std::string message) const {
  Error e{std::move(message)};
  e.syntax = true;
  e.line = 1 + lines_before_;
  // Line starts are positions in the whole document, so a line that began in dropped text still
  // gives the right column.
  std::size_t line_start = line_start_before_;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = base_ + i + 1;
    }
  }
  e.column = base_ + index - line_start;
  return e;
}

// Makes at least n unread bytes available, or returns false when the source ends first; whatever
// was read stays held. Growing held_ may move its bytes, so views into text_ taken before a call
// must not be used after it, while index_ and other offsets stay valid.
bool TextReader::fill(std::size_t n) {
  // Without a source the text was given whole, so there is nothing more to fetch.
  if (source_ == nullptr) return false;
  // What is held stays under the point of dropping plus one piece, but for
  // a token longer than that.
  if (held_.capacity() == 0) held_.reserve(kDropAt + 2 * kPiece);
  while (text_.size() - index_ < n && !source_ended_) {
    const std::size_t held = held_.size();
    std::size_t got = 0;
    held_.resize_and_overwrite(held + kPiece, [&](char* data, std::size_t) {
      got = source_->read(data + held, kPiece);
      return held + got;
    });
    // A read of zero bytes marks the end; a short read does not, and the loop simply asks again.
    source_ended_ = got == 0;
    // The view is renewed after each read, since held_ has grown and may have been reallocated.
    text_ = held_;
  }
  return text_.size() - index_ >= n;
}

// Discards consumed text while keeping base_ + index_ unchanged, so offsets handed out earlier
// still mean the same place. Any index into text_ held across this call would be wrong afterwards.
void TextReader::drop_passed_text() {
  std::size_t drop = index_;
  // keep_ is a document position, with the largest value meaning that nothing is kept. It is
  // turned into an index here, and the inner min makes it 0 instead of wrapping when it lies
  // before base_. With base_ 1000 and keep_ 1200, at most 200 bytes go.
  if (keep_ != static_cast<std::size_t>(-1)) drop = std::min(drop, keep_ - std::min(keep_, base_));
  // Not worth moving the rest for a little.
  if (drop < kDropAt / 2) return;
  // The line totals must be taken before the erase, as text_ still views the bytes about to go.
  lines_before_ += count_line_feeds(text_.data(), drop);
  // Without a line feed in the dropped part the current line began earlier, so the stored line
  // start stays as it is.
  if (const void* last = ::memrchr(text_.data(), '\n', drop)) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(last) - text_.data());
    line_start_before_ = base_ + at + 1;
  }
  held_.erase(0, drop);
  text_ = held_;
  base_ += drop;
  index_ -= drop;
}

std::size_t TextReader::skip_white_space() {
  (void)parse_whitespace();
  return offset();
}

// Gives the consumed text from a document position up to the reader. The result is empty if that
// position has been dropped or lies ahead, and the view lasts only until the held text next
// changes.
std::string_view TextReader::text_from(std::size_t at) const {
  if (at < base_ || at > base_ + index_) return {};
  return text_.substr(at - base_, base_ + index_ - at);
}

// Reports a byte that was looked at but not consumed as if it had been, so the column points at
// it. At the end of the text there is no such byte, hence the cap.
Error TextReader::peek_error(std::string message) const {
  return error_at(std::min(text_.size(), index_ + 1), std::move(message));
}

// Adds the current position to errors such as invalid_type that are built without one; an error
// that already has a line passes through untouched.
Error TextReader::fix_position(Error e) const {
  if (e.line != 0) return e;
  Error positioned = error(std::move(e.message));
  // The flag is carried over because a positioned error is marked as a syntax fault, and a
  // well-formed value of the wrong type must not turn into one.
  positioned.syntax = e.syntax;
  return positioned;
}

Error TextReader::positioned(Error e) const { return fix_position(std::move(e)); }

// Returns the next significant byte without consuming it, or nothing at the end of the input. This
// is the one place that drops text, so a token must be finished, or its start index given up,
// before it is called.
std::optional<char> TextReader::parse_whitespace() {
  // Between two tokens no step holds a position in the text.
  if (source_ != nullptr && index_ >= kDropAt) drop_passed_text();
  do {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++index_;
      } else {
        return c;
      }
    }
  } while (fill(1));
  return std::nullopt;
}

// Expects the first letter of the word to be consumed already, so callers pass "ull", "rue" or
// "alse". It does not look at what follows the word; the next read does.
Status TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto next = next_char();
    if (!next) return std::unexpected(error("EOF while parsing a value"));
    if (*next != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Called with the first digit unread and any minus sign just consumed.
Parsed<TextReader::Number> TextReader::parse_integer(bool positive) {
  // The start includes the minus sign, because parse_float_text converts the number from its full
  // text.
  std::size_t start = positive ? index_ : index_ - 1;
  auto next = next_char();
  if (!next) return std::unexpected(error("EOF while parsing a value"));
  if (*next == '0') {
    // A zero may not be followed by another digit: 0, 0.5 and 0e1 pass, 01 fails.
    if (is_digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
    return parse_number_rest(positive, 0, start);
  }
  if (*next >= '1' && *next <= '9') {
    std::uint64_t significand = static_cast<std::uint64_t>(*next - '0');
    while (is_digit(peek_or_null())) {
      auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      // Tests for overflow before multiplying. The maximum is 18446744073709551615, so kMax / 10
      // is 1844674407370955161 and kMax % 10 is 5: a last digit of 5 still fits, while 6 turns the
      // number into a float.
      if (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10)) {
        // Too long for an integer: the reader takes it as a float.
        while (is_digit(peek_or_null())) eat();
        auto f = parse_float_text(positive, start);
        if (!f) return std::unexpected(f.error());
        return Number{Number::kFloat, 0, 0, *f};
      }
      eat();
      significand = significand * 10 + digit;
    }
    return parse_number_rest(positive, significand, start);
  }
  return std::unexpected(error("invalid number"));
}

// Decides the kind once the integer digits are read: a fraction or exponent makes a float even if
// the value is whole, so 3.0 and 1e2 are not integers to read_unsigned and read_signed.
Parsed<TextReader::Number> TextReader::parse_number_rest(bool positive, std::uint64_t significand,
                                                         std::size_t start) {
  char c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    auto f = parse_float_text(positive, start);
    if (!f) return std::unexpected(f.error());
    return Number{Number::kFloat, 0, 0, *f};
  }
  if (positive) return Number{Number::kUnsigned, significand, 0, 0};
  // Negates in unsigned arithmetic, where wrapping is defined. 5 becomes -5 and
  // 9223372036854775808 becomes the smallest int64, but 9223372036854775809 wraps to a positive
  // number, which shows that it does not fit and sends it on as a float.
  auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated > 0) return Number{Number::kFloat, 0, 0, -static_cast<double>(significand)};
  return Number{Number::kSigned, 0, negated, 0};
}

// Reads an optional fraction and exponent after the integer digits, then
// converts the whole text of the number, correctly rounded.
Parsed<double> TextReader::parse_float_text(bool positive, std::size_t start) {
  if (peek_or_null() == '.') {
    eat();
    // A point needs a digit after it. Running out of input here is worded differently from meeting
    // a wrong byte.
    if (!is_digit(peek_or_null())) {
      if (peek()) return std::unexpected(peek_error("invalid number"));
      return std::unexpected(peek_error("EOF while parsing a value"));
    }
    while (is_digit(peek_or_null())) eat();
  }
  long exponent_sign = 1;
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+') {
      eat();
    } else if (peek_or_null() == '-') {
      eat();
      exponent_sign = -1;
    }
    auto next = next_char();
    if (!next) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(*next)) return std::unexpected(error("invalid number"));
    while (is_digit(peek_or_null())) eat();
  }
  // The view is cut only after the last digit is consumed, since reading on may refill and move
  // the held text.
  std::string_view number = text_.substr(start, index_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars gives the same code for too large and too small and leaves the value unset, so the
  // two are told apart by the decimal position of the first nonzero digit plus the exponent. 1e400
  // gives 1 + 400 and is an error; 1e-400 gives 1 - 400 and reads as zero.
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the magnitude of the text.
    std::string_view digits = number;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    auto e_pos = digits.find_first_of("eE");
    std::string_view mantissa = digits.substr(0, e_pos);
    long magnitude = 0;
    auto point = mantissa.find('.');
    std::string_view integer_part = mantissa.substr(0, point);
    auto first_nonzero = integer_part.find_first_not_of('0');
    if (first_nonzero != std::string_view::npos) {
      // Counts the integer digits from the first nonzero one, so 0 is skipped and 123.4 gives 3.
      // For a pure fraction the zeros after the point count negatively: 0.001 gives -2.
      magnitude = static_cast<long>(integer_part.size() - first_nonzero);
    } else if (point != std::string_view::npos) {
      auto fraction = mantissa.substr(point + 1);
      auto nz = fraction.find_first_not_of('0');
      magnitude = nz == std::string_view::npos ? std::numeric_limits<long>::min() / 2
                                               : -static_cast<long>(nz);
    }
    if (e_pos != std::string_view::npos && magnitude > std::numeric_limits<long>::min() / 2) {
      std::string_view exp = digits.substr(e_pos + 1);
      if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
      long e = 0;
      for (char ch : exp) {
        // The cap keeps a very long exponent from overflowing the long.
        e = std::min(e * 10 + (ch - '0'), 1000000L);
      }
      magnitude += exponent_sign * e;
    }
    if (magnitude > 0) return std::unexpected(error("number out of range"));
    // A number too small for a double keeps its sign as a signed zero.
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error("invalid number"));
  }
  return value;
}

// Checks the same grammar as the parsing path but converts nothing, so a skipped 1e400 is not out
// of range. The caller has consumed any minus sign.
Status TextReader::ignore_number() {
  auto next = peek();
  if (next && *next == '0') {
    eat();
    if (is_digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
  } else if (next && *next >= '1' && *next <= '9') {
    eat();
    while (is_digit(peek_or_null())) eat();
  } else {
    // The wrong byte is consumed first so that the reported position includes it.
    if (next) eat();
    return std::unexpected(error("invalid number"));
  }
  if (peek_or_null() == '.') {
    eat();
    if (!is_digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
    while (is_digit(peek_or_null())) eat();
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    auto digit = peek();
    if (digit) eat();
    if (!digit || !is_digit(*digit)) return std::unexpected(error("invalid number"));
    while (is_digit(peek_or_null())) eat();
  }
  return {};
}

Parsed<std::uint16_t> TextReader::decode_hex_escape() {
  if (!available(4)) {
    // Moves to the end so that the error is placed where the input stopped, not where the escape
    // began.
    index_ = text_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(text_[index_]);
    ++index_;
    if (v < 0) return std::unexpected(error("invalid escape"));
    // Each digit shifts the earlier ones up by four bits: "20AC" runs through 0x2, 0x20, 0x20A and
    // 0x20AC.
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

// Called with the backslash consumed; appends the decoded character to out as UTF-8.
Status TextReader::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) return std::unexpected(error("EOF while parsing a string"));
  switch (*c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(n.error());
  // A low surrogate has no meaning without a high one before it, so it cannot open an escape.
  if (*n >= 0xdc00 && *n <= 0xdfff) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (*n < 0xd800 || *n > 0xdbff) {
    text::append_utf8(out, *n);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    auto p = peek();
    if (!p) return std::unexpected(error("EOF while parsing a string"));
    eat();
    if (*p != want) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xdc00 || *n2 > 0xdfff) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  char32_t combined = ((static_cast<char32_t>(*n - 0xd800) << 10) | (*n2 - 0xdc00)) + 0x10000;
  text::append_utf8(out, combined);
  return {};
}

// Called with the opening quote consumed. Plain bytes are copied in runs, and a run is appended
// before fill is asked for more, so a string may span any number of pieces. On failure out holds a
// partial string.
Status TextReader::parse_string_into(std::string& out) {
  out.clear();
  while (true) {
    std::size_t start = index_;
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(text_.substr(start, index_ - start));
    if (index_ == text_.size()) {
      if (fill(1)) continue;
      return std::unexpected(error("EOF while parsing a string"));
    }
    char c = text_[index_];
    ++index_;
    if (c == '"') {
      // Validity is checked on the finished string, since a multi-byte character may be split
      // between two runs.
      if (!text::is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c == '\\') {
      auto st = parse_escape(out);
      if (!st) return st;
      continue;
    }
    return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Finds the closing quote without building the string. Escapes are checked for form only;
// surrogate pairing and UTF-8 validity are left to parse_string_into.
Status TextReader::ignore_string() {
  while (true) {
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) {
      if (fill(1)) continue;
      return std::unexpected(error("EOF while parsing a string"));
    }
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') {
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++index_;
    auto e = next_char();
    if (!e) return std::unexpected(error("EOF while parsing a string"));
    switch (*e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        auto n = decode_hex_escape();
        if (!n) return std::unexpected(n.error());
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Builds the "invalid type" error for a value of the wrong kind. Scalars are consumed so that the
// message can show them and the position falls after them; a malformed scalar returns its own
// syntax error instead. Arrays and objects are named from their bracket and left unread.
Error TextReader::peek_invalid_type(std::string_view expected) {
  Error err;
  auto number_error = [&](const Number& n) {
    switch (n.kind) {
      case Number::kUnsigned: return invalid_type(unexpected_unsigned(n.u), expected);
      case Number::kSigned: return invalid_type(unexpected_signed(n.i), expected);
      case Number::kFloat: break;
    }
    return invalid_type(unexpected_float(n.f), expected);
  };
  switch (peek_or_null()) {
    case 'n': {
      eat();
      if (auto st = parse_ident("ull"); !st) return st.error();
      err = invalid_type(unexpected_null(), expected);
      break;
    }
    case 't': {
      eat();
      if (auto st = parse_ident("rue"); !st) return st.error();
      err = invalid_type(unexpected_bool(true), expected);
      break;
    }
    case 'f': {
      eat();
      if (auto st = parse_ident("alse"); !st) return st.error();
      err = invalid_type(unexpected_bool(false), expected);
      break;
    }
    case '-': {
      eat();
      auto n = parse_integer(false);
      if (!n) return n.error();
      err = number_error(*n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_integer(true);
      if (!n) return n.error();
      err = number_error(*n);
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (auto st = parse_string_into(s); !st) return st.error();
      err = invalid_type(unexpected_string(s), expected);
      break;
    }
    case '[': err = invalid_type(unexpected_sequence(), expected); break;
    case '{': err = invalid_type(unexpected_map(), expected); break;
    default: return peek_error("expected value");
  }
  return fix_position(std::move(err));
}

// out is written only once the whole word has matched. The peeked letter is a copy, so it can
// still be tested after the input moves on.
Status TextReader::read_bool(bool& out) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*peek == 't' || *peek == 'f') {
    eat();
    auto st = parse_ident(*peek == 't' ? "rue" : "alse");
    if (!st) return st;
    out = *peek == 't';
    return {};
  }
  return std::unexpected(peek_invalid_type("a boolean"));
}

Parsed<TextReader::Number> TextReader::read_number(std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*peek == '-') {
    eat();
    return parse_integer(false);
  }
  if (is_digit(*peek)) return parse_integer(true);
  return std::unexpected(peek_invalid_type(expected));
}

// Splits failures in two: a whole number outside the range is an invalid value, anything with a
// float kind an invalid type. For a u8 with max 255, 300 is the former and 3.0 the latter.
Status TextReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::kUnsigned:
      if (n->u <= max) {
        out = n->u;
        return {};
      }
      return std::unexpected(fix_position(invalid_value(unexpected_unsigned(n->u), expected)));
    case Number::kSigned:
      // The one signed number that is not negative is -0, and it is accepted as 0.
      if (n->i >= 0 && static_cast<std::uint64_t>(n->i) <= max) {
        out = static_cast<std::uint64_t>(n->i);
        return {};
      }
      return std::unexpected(fix_position(invalid_value(unexpected_signed(n->i), expected)));
    case Number::kFloat: break;
  }
  return std::unexpected(fix_position(invalid_type(unexpected_float(n->f), expected)));
}

Status TextReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                               std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::kUnsigned:
      // Non-negative input arrives as unsigned, so it is compared with max alone; max must not be
      // negative, or the cast would make it huge. For an i8, 127 passes and 128 does not.
      if (n->u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n->u);
        return {};
      }
      return std::unexpected(fix_position(invalid_value(unexpected_unsigned(n->u), expected)));
    case Number::kSigned:
      if (n->i >= min && n->i <= max) {
        out = n->i;
        return {};
      }
      return std::unexpected(fix_position(invalid_value(unexpected_signed(n->i), expected)));
    case Number::kFloat: break;
  }
  return std::unexpected(fix_position(invalid_type(unexpected_float(n->f), expected)));
}

// Accepts each number kind. Integers beyond 2^53 may be rounded, as a double cannot hold them all
// exactly.
Status TextReader::read_float(double& out, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::kUnsigned: out = static_cast<double>(n->u); break;
    case Number::kSigned: out = static_cast<double>(n->i); break;
    case Number::kFloat: out = n->f; break;
  }
  return {};
}

Status TextReader::read_string(std::string& out, std::string_view expected) {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*peek == '"') {
    eat();
    return parse_string_into(out);
  }
  return std::unexpected(peek_invalid_type(expected));
}

// Consumes the input only if it starts a null, so that the optional codec can read the value with
// the same reader afterwards. The end of input is no error here; the read that follows reports it.
Status TextReader::read_null(bool& is_null) {
  auto peek = parse_whitespace();
  is_null = false;
  if (peek && *peek == 'n') {
    eat();
    auto st = parse_ident("ull");
    if (!st) return st;
    is_null = true;
  }
  return {};
}

// Passes over one value of any kind, calling itself for nested ones. depth_ limits that recursion,
// and with it the use of the stack.
Status TextReader::skip_value() {
  auto peek = parse_whitespace();
  if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*peek) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '-': eat(); return ignore_number();
    case '"': eat(); return ignore_string();
    case '[': {
      if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      eat();
      auto next = parse_whitespace();
      // An empty container returns before depth_ is raised, because only skip_past_element lowers
      // it again. In [[],[1]] the depth goes 1, 2, 1, 0, with the empty list leaving it alone.
      if (next && *next == ']') {
        eat();
        return {};
      }
      ++depth_;
      while (true) {
        if (auto st = skip_value(); !st) return st;
        auto more = skip_past_element(']', "EOF while parsing a list");
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
      }
    }
    case '{': {
      if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      eat();
      auto next = parse_whitespace();
      if (next && *next == '}') {
        eat();
        return {};
      }
      ++depth_;
      while (true) {
        // Each turn must start at a key, so a comma before the closing brace fails here as "key
        // must be a string".
        next = parse_whitespace();
        if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*next != '"') return std::unexpected(peek_error("key must be a string"));
        eat();
        if (auto st = ignore_string(); !st) return st;
        if (auto st = parse_object_colon(); !st) return st;
        if (auto st = skip_value(); !st) return st;
        auto more = skip_past_element('}', "EOF while parsing an object");
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
      }
    }
    default:
      if (is_digit(*peek)) return ignore_number();
      return std::unexpected(peek_error("expected value"));
  }
}

// Returns true after a comma, when another element must follow, and false once the closer is
// consumed. The closer also ends the nesting level that skip_value opened.
Parsed<bool> TextReader::skip_past_element(char closer, std::string_view eof_message) {
  auto next = parse_whitespace();
  if (!next) return std::unexpected(peek_error(std::string(eof_message)));
  if (*next == ',') {
    eat();
    return true;
  }
  if (*next == closer) {
    eat();
    --depth_;
    return false;
  }
  return std::unexpected(peek_error(std::string("expected `,` or `") + closer + "`"));
}

// Only white space may remain; with a source this reads on until the source is exhausted.
Status TextReader::end() {
  if (parse_whitespace()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Status TextReader::parse_object_colon() {
  auto next = parse_whitespace();
  if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*next != ':') return std::unexpected(peek_error("expected `:`"));
  eat();
  return {};
}

// Consumes the closing bracket after the elements have been read. If two elements were taken,
// [1,2,3] fails with "trailing characters" at the 3 and [1,2,] with "trailing comma" at the
// bracket, which is why the comma is consumed before the error is chosen.
Status TextReader::end_seq() {
  auto next = parse_whitespace();
  if (!next) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*next == ']') {
    eat();
    return {};
  }
  if (*next == ',') {
    eat();
    auto after = parse_whitespace();
    if (after && *after == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// Consumes the closing brace, which next_key leaves unread when it reports the end of the object.
Status TextReader::end_map() {
  auto next = parse_whitespace();
  if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*next == '}') {
    eat();
    return {};
  }
  if (*next == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

// Shared by lists and objects. An empty inner optional means the closer was met, and it stays
// unread for end_seq or end_map. Otherwise the result is the first byte of the next element, also
// unread.
Parsed<std::optional<char>> TextReader::step_into_element(bool& first, char closer,
                                                          std::string_view eof_message) {
  auto next = parse_whitespace();
  if (!next) return std::unexpected(peek_error(std::string(eof_message)));
  if (*next == closer) return std::optional<char>();
  // A comma is a separator only after the first element. In [,1] it is returned as if it began an
  // element, and the read of that element rejects it.
  if (*next == ',' && !first) {
    eat();
    next = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(std::string("expected `,` or `") + closer + "`"));
  }
  if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
  return next;
}

Parsed<bool> TextReader::SeqAccess::has_next() {
  auto next = r_.step_into_element(first_, ']', "EOF while parsing a list");
  if (!next) return std::unexpected(next.error());
  if (!*next) return false;
  // A closer can only arrive as a byte here if a comma came before it, since step_into_element
  // reports a plain end as empty.
  if (**next == ']') return std::unexpected(r_.peek_error("trailing comma"));
  return true;
}

// Replaces the contents of key, so it must not be called again until the member's value is read:
// the path tracker may still hold a view of the key. before_value has to come between the key and
// its value to consume the colon.
Parsed<bool> TextReader::MapAccess::next_key(std::string& key) {
  auto next = r_.step_into_element(first_, '}', "EOF while parsing an object");
  if (!next) return std::unexpected(next.error());
  if (!*next) return false;
  if (**next == '"') {
    r_.eat();
    auto st = r_.parse_string_into(key);
    if (!st) return std::unexpected(st.error());
    return true;
  }
  if (**next == '}') return std::unexpected(r_.peek_error("trailing comma"));
  return std::unexpected(r_.peek_error("key must be a string"));
}

Status TextReader::MapAccess::before_value() { return r_.parse_object_colon(); }

}  // namespace ruk::json
