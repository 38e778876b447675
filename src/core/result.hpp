#pragma once

#include <expected>
#include <string>

namespace ruk {

// Operations that can fail give their result or the message text that reaches
// the log, the client or the window unchanged.
template <class T>
using Result = std::expected<T, std::string>;

using VoidResult = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

}  // namespace ruk
