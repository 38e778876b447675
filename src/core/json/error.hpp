#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ruk::json {

// A reader failure. Text readers attach the position where they noticed it;
// readers of already parsed values and of query strings have none (line 0).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // Whether the fault lies in the JSON syntax itself rather than in how a
  // well-formed value fits the record (HTTP answers 400 for one, 422 for the other).
  bool syntax = false;
  // Where in the document the fault lies ("items[0].photoIds"), when the
  // reader was asked to track it; empty at the top level.
  std::string path;

  // "<message> at line L column C", or the bare message without a position.
  std::string to_string() const;
  // The same, preceded by "<path>: " when a path is known.
  std::string to_string_with_path() const;
};

using Status = std::expected<void, Error>;
template <class T>
using Parsed = std::expected<T, Error>;

// Descriptions of the value that was met, as the reader's messages word them.
std::string unexpected_null();
std::string unexpected_bool(bool value);
std::string unexpected_unsigned(std::uint64_t value);
std::string unexpected_signed(std::int64_t value);
std::string unexpected_float(double value);
std::string unexpected_string(std::string_view value);
std::string unexpected_sequence();
std::string unexpected_map();

Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error custom_error(std::string message);

// Rust-style shortest round-trip text of a double without exponent, with a
// decimal point always present ("3.0", "18446744073709552000.0").
std::string float_text(double value);

}  // namespace ruk::json
