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

// The text with every control character (C0, DEL, C1, U+0085 among them) and
// the line and paragraph separators U+2028 and U+2029 made a blank: whatever
// a reader may take for the end of a line. Log lines are made safe with it,
// so a text that came from a client cannot begin a line of its own. Bytes
// that are no valid UTF-8 (a file name from disk) become U+FFFD, as lossy
// decoders do: the log reader passes over a whole file that holds any.
std::string blank_line_breakers(std::string_view s);

// The longest start of `s` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view cut_at_character(std::string_view s, std::size_t max_bytes);

}  // namespace ruk::text
