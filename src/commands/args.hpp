#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/result.hpp"

namespace ruk::commands {

// The argument object of one call, read by key as each body needs it. The
// first argument that is missing or cannot be read gives the refusal the
// window shows: "invalid args `{key}` for command `{name}`: {reason}".
class CommandArgs {
 public:
  CommandArgs(std::string command, nlohmann::json object)
      : command_(std::move(command)), object_(std::move(object)) {}

  const std::string& command() const { return command_; }

  // Text, taken unchanged; absent or null is refused.
  Result<std::string> text(std::string_view key) const { return value<std::string>(key); }
  // Absent or null is no value.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    return value<std::optional<std::string>>(key);
  }
  // A non-negative integer within 64 bits; absent or null is no value.
  Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const {
    return value<std::optional<std::uint64_t>>(key);
  }
  // A record read by the JSON reader's rules; absent or null is refused.
  template <class T>
  Result<T> record(std::string_view key) const {
    return value<T>(key);
  }

 private:
  template <class T>
  Result<T> value(std::string_view key) const {
    const nlohmann::json* found = find(key);
    if (found == nullptr) {
      if constexpr (json::is_optional<T>::value) return T{};
      return fail(refusal(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    auto read = json::read_value<T>(*found);
    if (!read) return fail(refusal(key, read.error().to_string()));
    return std::move(*read);
  }

  const nlohmann::json* find(std::string_view key) const;
  std::string refusal(std::string_view key, std::string_view reason) const;

  std::string command_;
  nlohmann::json object_;
};

}  // namespace ruk::commands
