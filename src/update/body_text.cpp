/*
 * Turns the raw bytes of an HTTP answer into UTF-8 in two moves: choose an encoding, then run the
 * decoder for it. decode_body_text looks for a byte-order mark first and asks charset_of when
 * there is none, then hands the bytes to the UTF-8, UTF-16, windows-1252 or iconv path. The calls
 * share no state, and there is no error result: bytes that a decoder rejects show up in the text
 * as U+FFFD.
 */
#include "update/body_text.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <optional>

#include "core/text/utf8.hpp"

namespace ruk::update {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out;
  for (char c : s) out += ascii_lower(c);
  return out;
}

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a media type, lower-cased, unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
  // Each round drops the text up to and including a semicolon, so the media type itself goes first
  // and `continue` moves on to the next parameter. When no semicolon is left, substr takes the
  // rest and the loop ends. `text/html; Charset="GBK"` gives `gbk`; an empty value gives an empty
  // string, not nullopt.
  auto semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view param = trim_http_space(content_type.substr(0, semi));
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim_http_space(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_http_space(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return lower(value);
  }
  return std::nullopt;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> char16_t {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
  };
  std::size_t i = 0;
  // Needs two bytes for a unit, so a single byte left at the end stays out of the loop and is
  // handled after it.
  while (i + 1 < bytes.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char16_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                     (static_cast<char32_t>(low) - 0xDC00));
          continue;
        }
      }
      // A high surrogate without its partner. The unit after it was only looked at, not consumed,
      // so the next round decodes it as a character of its own.
      text::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, kReplacement);
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) text::append_utf8(out, kReplacement);
  return out;
}

// windows-1252, which is also what the web's decoders use for the Latin-1
// and ASCII labels.
std::string decode_windows_1252(std::string_view bytes) {
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (unsigned char c : bytes) {
    // The table covers 0x80 to 0x9F alone: byte 0x85 takes entry 5, 0x2026, while 0xE9 lies
    // outside and becomes U+00E9 directly.
    text::append_utf8(out, c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : static_cast<char32_t>(c));
  }
  return out;
}

// Any other character set the C library knows; none when it knows no decoder.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buf.data();
    std::size_t dst_left = buf.size();
    std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    // Taken before the result is checked, because iconv may have converted a good stretch before
    // it stopped at an error.
    out.append(buf.data(), buf.size() - dst_left);
    if (rc == static_cast<std::size_t>(-1)) {
      // The output block is full, which is no fault of the input: iconv has already advanced `in`
      // and `in_left`, so the next round goes on from there with an empty block.
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement for its first byte.
      text::append_utf8(out, kReplacement);
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  // The C library's converters are not all strict about what they emit (its
  // UTF-8 one passes five-byte forms through).
  return text::to_valid_utf8_lossy(out);
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return text::to_valid_utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  auto charset = charset_of(content_type);
  if (!charset || *charset == "utf-8" || *charset == "utf8" || *charset == "unicode-1-1-utf-8") {
    return text::to_valid_utf8_lossy(body);
  }
  // Without a byte-order mark, a bare "utf-16" is read as little-endian. The names compare in
  // lower case because charset_of has lowered them.
  if (*charset == "utf-16le" || *charset == "utf-16") return decode_utf16(body, false);
  if (*charset == "utf-16be") return decode_utf16(body, true);
  for (std::string_view latin : {"iso-8859-1", "latin1", "l1", "iso8859-1", "iso_8859-1",
                                 "us-ascii", "ascii", "windows-1252", "cp1252", "x-cp1252"}) {
    if (*charset == latin) return decode_windows_1252(body);
  }
  if (auto decoded = decode_with_iconv(body, *charset)) return std::move(*decoded);
  return text::to_valid_utf8_lossy(body);
}

}  // namespace ruk::update
