/*
 * Compares the Authorization header with the configured token, and gives a missing header, another
 * scheme and a wrong token the same 401.
 */
#include "http/access.hpp"

#include <openssl/crypto.h>

#include "core/text/utf8.hpp"
#include "http/answers.hpp"

namespace ruk::http {

std::optional<Response> check_bearer_token(std::string_view configured_token,
                                           const Headers& headers) {
  std::string_view token = text::trim_unicode_whitespace(configured_token);
  if (token.empty()) return std::nullopt;
  std::optional<std::string_view> value = headers.visible("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (value && value->starts_with(kScheme)) {
    // Not trimmed here, so a second space after the scheme makes the sizes differ. Equal sizes
    // also keep the comparison within both buffers.
    std::string_view presented = value->substr(kScheme.size());
    // Compared in constant time, so the answer's timing says nothing of the token.
    if (presented.size() == token.size() &&
        CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0) {
      return std::nullopt;
    }
  }
  return plain_answer(401, "Invalid access token");
}

}  // namespace ruk::http
