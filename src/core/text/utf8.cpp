/*
 * Checks, repairs, trims and cuts UTF-8 text held as plain bytes. valid_sequence is the one judge
 * of what is well formed: checking, lossy repair, blanking and cutting all step through the text
 * by the length it gives, or by invalid_len when it gives 0. decode_at does no such check and only
 * turns bytes into a code point. The functions that return a view point into the caller's bytes,
 * which must outlive the result.
 */
#include "core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ruk::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (the maximal invalid prefix then counts as one replacement).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& invalid_len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return i + k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  unsigned b0 = byte(0);
  // Grows only as further bytes prove right, so a byte that breaks a sequence is read again on its
  // own: E2 82 41 gives 2 here, and the 41 survives as "A".
  invalid_len = 1;
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xc2 && b0 <= 0xdf) return in(1, 0x80, 0xbf) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xbf;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    // After E0 a second byte below A0 would be an overlong form of a code point under U+0800;
    // after ED one above 9F would be a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
    if (!in(1, lo, hi)) return 0;
    invalid_len = 2;
    return in(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    // After F0 a second byte below 90 would be overlong, under U+10000; after F4 one above 8F
    // would pass U+10FFFF, the last code point.
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
    if (!in(1, lo, hi)) return 0;
    invalid_len = 2;
    if (!in(2, 0x80, 0xbf)) return 0;
    invalid_len = 3;
    return in(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// Decodes the code point at s[i] of a valid UTF-8 text and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t b0 = b(0);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if (b0 < 0xe0 && i + 1 < s.size()) {
    len = 2;
    return ((b0 & 0x1f) << 6) | (b(1) & 0x3f);
  }
  if (b0 < 0xf0 && i + 2 < s.size()) {
    len = 3;
    // E3 80 80 gives 3 << 12 with nothing added by the other two bytes, which is U+3000.
    return ((b0 & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
  }
  if (i + 3 < s.size()) {
    len = 4;
    return ((b0 & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
  // The text ends before the sequence does. A length of 1 stays within the text and still moves a
  // caller forward.
  len = 1;
  return 0xfffd;
}

bool is_white_space(char32_t c) {
  // U+200B, the zero width space, lies just past the 2000 to 200a range and is not trimmed.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 02 and 2c, and so becomes E2 82 AC.
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t invalid_len = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Fast path over ASCII, eight bytes at a time where it can: the task
    // files, read whole at every change, are almost all ASCII.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      // memcpy reads from any alignment, and the mask tests the top bit of each byte, so the byte
      // order of the machine does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = valid_sequence(s, i, invalid_len);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t invalid_len = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i, invalid_len);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips only the broken prefix, so one replacement stands for it and reading goes on at the
      // byte that broke it.
      i += invalid_len;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    char32_t c = decode_at(s, start, len);
    if (!is_white_space(c)) break;
    start += len;
  }
  // When the whole text is white space, start is already at its end, the loop below does not run
  // and the result is empty.
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
    std::size_t len = 1;
    char32_t c = decode_at(s, k, len);
    if (!is_white_space(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string blank_line_breakers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x20 || b0 == 0x7f) {
      out += ' ';
      ++i;
      continue;
    }
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t invalid_len = 0;
    std::size_t n = valid_sequence(s, i, invalid_len);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      i += invalid_len;
      continue;
    }
    std::size_t len = n;
    char32_t c = decode_at(s, i, len);
    // These take two or three bytes but become a single blank, so the result can be shorter than
    // the input.
    bool breaker = (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    if (breaker) {
      out += ' ';
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view cut_at_character(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Back from the cut to the first byte of the sequence it falls in.
  std::size_t start = max_bytes;
  // A sequence has at most three continuation bytes, so three steps back are enough to find its
  // first. s[start] is in range at the outset because the text is longer than max_bytes.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80; ++k) {
    --start;
  }
  std::size_t invalid_len = 0;
  std::size_t n = valid_sequence(s, start, invalid_len);
  // With E2 82 AC cut at 2, start goes back to 0 and 0 + 3 passes 2, so nothing is kept. Bytes
  // that form no valid sequence are cut right at max_bytes.
  if (n != 0 && start + n > max_bytes) return s.substr(0, start);
  return s.substr(0, max_bytes);
}

}  // namespace ruk::text
