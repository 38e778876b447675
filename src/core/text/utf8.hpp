#pragma once

#include <string>
#include <string_view>

namespace ruk::text {

bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);
// Replaces every invalid sequence with U+FFFD, as lossy decoders do.
std::string to_valid_utf8_lossy(std::string_view s);
// Removes characters with the Unicode White_Space property at both ends
// (the ideographic space U+3000 included).
std::string_view trim_unicode_whitespace(std::string_view s);
// Removes ASCII blanks and tabs at both ends.
std::string_view trim_blanks(std::string_view s);

}  // namespace ruk::text
