/*
 * Appends JSON text piece by piece to out_, keeping one frame on stack_ for each open container to
 * tell whether a comma is due. In an array before_value() writes the separator; in an object key()
 * does, so there each value needs a key() call first. The caller keeps the order: begin and end
 * calls must pair up, and key() and the end calls need an open container, as they read
 * stack_.back().
 */
#include "core/json/writer.hpp"

#include <charconv>

#include "core/json/error.hpp"

namespace ruk::json {

void append_quoted(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be escaped like controls.
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes since the last escape in one piece. For a"b, i = 1 appends a and sets
    // start to 2; the b follows after the loop.
    out.append(value.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(value.substr(start));
  out += '"';
}

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  // With base_level_ 1 and level 1 this gives (1 + 1) * 2 = 4 spaces.
  out_.append((level + base_level_) * 2, ' ');
}

void Writer::before_value() {
  if (stack_.empty() || !stack_.back().array) return;
  Frame& f = stack_.back();
  if (f.has_value) out_ += ',';
  if (pretty_) newline_indent(stack_.size());
  f.has_value = true;
}

void Writer::begin_object() {
  // Comes before the push, so that the comma and indentation are those of the enclosing array.
  before_value();
  out_ += '{';
  stack_.push_back({false, false});
}

void Writer::end_object() {
  // Read before the pop discards the frame; an empty object gets no line break and stays {}.
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (pretty_ && had) newline_indent(stack_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({true, false});
}

void Writer::end_array() {
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (pretty_ && had) newline_indent(stack_.size());
  out_ += ']';
}

void Writer::key(std::string_view name) {
  Frame& f = stack_.back();
  if (f.has_value) out_ += ',';
  if (pretty_) newline_indent(stack_.size());
  f.has_value = true;
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  // The longest value has 20 digits, so it fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void Writer::floating(double value) {
  before_value();
  // NaN differs from itself, and an infinity minus itself is NaN, which is unequal to 0.
  if (value != value || value - value != 0) {
    out_ += "null";  // JSON has no text for NaN and infinities
    return;
  }
  out_ += float_text(value);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace ruk::json
