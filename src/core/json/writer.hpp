#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruk::json {

// Writes JSON text in one of the two forms the system uses: compact (no white
// space at all) and pretty (two-space indentation, "key": value, empty
// containers as [] and {}, no final line break).
class Writer {
 public:
  enum class Style { kCompact, kPretty };
  explicit Writer(Style style = Style::kCompact) : pretty_(style == Style::kPretty) {}
  // Pretty text that will stand `base_level` levels deep in a larger
  // document written in pieces (a list too large to hold as one text).
  Writer(Style style, std::size_t base_level)
      : pretty_(style == Style::kPretty), base_level_(base_level) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view value);
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void floating(double value);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Forgets the text written so far (handed on elsewhere) and goes on where
  // it stands.
  void discard_text() { out_.clear(); }

 private:
  void before_value();
  void newline_indent(std::size_t level);

  struct Frame {
    bool array;
    bool has_value;
  };
  bool pretty_;
  std::size_t base_level_ = 0;
  std::string out_;
  std::vector<Frame> stack_;
};

// Appends a JSON string literal: quotation mark, backslash and the controls
// U+0000..U+001F escaped (\b \t \n \f \r, else \u00xx); the rest unchanged.
void append_quoted(std::string& out, std::string_view value);

}  // namespace ruk::json
