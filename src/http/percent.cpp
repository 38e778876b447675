/*
 * Percent-escapes are decoded in one pass over the bytes, and the form variant repairs UTF-8 only
 * afterwards, since one character may be spread over several escapes.
 */
#include "http/percent.hpp"

#include "core/text/utf8.hpp"

namespace ruk::http {

namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow: "%4" stays as text, while "%41" gives (4 << 4) | 1 = 0x41, "A".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
        continue;
      }
    }
    // Decoded bytes skip this line, so "%2B" stays "+" in a form too.
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}
}  // namespace

std::string percent_decode_bytes(std::string_view text) { return decode(text, false); }

std::string form_decode(std::string_view text) {
  return text::to_valid_utf8_lossy(decode(text, true));
}

}  // namespace ruk::http
