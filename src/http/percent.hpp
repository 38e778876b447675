#pragma once

#include <string>
#include <string_view>

namespace ruk::http {

// "%XX" (either case) becomes the byte; every other byte, a stray "%" and "+"
// included, is kept. The result may not be UTF-8.
std::string percent_decode_bytes(std::string_view text);

// application/x-www-form-urlencoded: "+" is a space, then percent-decoding;
// invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace ruk::http
