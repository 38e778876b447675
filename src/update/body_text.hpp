#pragma once

#include <string>
#include <string_view>

namespace ruk::update {

// The text of an answer body as UTF-8: a byte-order mark at the start decides
// the encoding, else the charset parameter of the Content-Type value, else
// UTF-8 (also for a charset nothing here can decode). Malformed input becomes
// U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace ruk::update
