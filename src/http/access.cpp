#include "http/access.hpp"

#include <openssl/crypto.h>

#include "core/text/utf8.hpp"
#include "http/answers.hpp"

namespace ruk::http {

std::optional<Response> check_access_token(const PhotoServerState& state, const Headers& headers) {
  std::string token = state.config->with([](const PhotoServerConfig& c) {
    return std::string(text::trim_unicode_whitespace(c.accessToken));
  });
  if (token.empty()) return std::nullopt;
  const std::string* value = headers.visible("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (value != nullptr && value->starts_with(kScheme)) {
    std::string_view presented = std::string_view(*value).substr(kScheme.size());
    // Compared in constant time, so the answer's timing says nothing of the token.
    if (presented.size() == token.size() &&
        CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0) {
      return std::nullopt;
    }
  }
  return plain_answer(401, "Invalid access token");
}

}  // namespace ruk::http
