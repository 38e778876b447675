// Text parts in the encodings browsers and old studio tools send. Labels are
// those of the WHATWG Encoding Standard, so a label means here what it means
// in the browser that filled the form; glibc's iconv does the legacy decoding.

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/text/utf8.hpp"
#include "http/multipart.hpp"

namespace ruk::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Decoder : unsigned char {
  kUtf8,
  kUtf16Le,
  kUtf16Be,
  kReplacement,  // ISO-2022-KR and friends: unsafe to decode, one U+FFFD for the lot
  kUserDefined,  // x-user-defined: high bytes to U+F780..U+F7FF
  kIconv,
};

// Bytes that iconv rejects but the WHATWG indexes map.
enum class Fallback : unsigned char {
  kNone,
  kC1Controls,  // windows-125x, windows-874: unassigned 0x80..0x9F stand for themselves
  kGbEuro,      // gbk, gb18030: a lone 0x80 is the euro sign
  kShiftJis,    // shift_jis: 0x80 stands for itself
};

struct Encoding {
  Decoder decoder;
  const char* iconv_name;
  Fallback fallback;
};

constexpr Encoding kUtf8{Decoder::kUtf8, nullptr, Fallback::kNone};
constexpr Encoding kUtf16Le{Decoder::kUtf16Le, nullptr, Fallback::kNone};
constexpr Encoding kUtf16Be{Decoder::kUtf16Be, nullptr, Fallback::kNone};
constexpr Encoding kReplacementEncoding{Decoder::kReplacement, nullptr, Fallback::kNone};
constexpr Encoding kUserDefined{Decoder::kUserDefined, nullptr, Fallback::kNone};

constexpr Encoding iconv_encoding(const char* name, Fallback fallback = Fallback::kNone) {
  return Encoding{Decoder::kIconv, name, fallback};
}

// The Encoding Standard's label table. gbk decodes with the gb18030 decoder
// there, big5 includes HKSCS, shift_jis is Microsoft's CP932 and euc-kr is the
// Unified Hangul Code (CP949), so the iconv names follow those; iso-8859-8-i
// differs from iso-8859-8 only in how it is displayed.
struct LabelGroup {
  Encoding encoding;
  std::initializer_list<std::string_view> labels;
};

const LabelGroup kLabelGroups[] = {
    {kUtf8,
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {iconv_encoding("IBM866"), {"866", "cp866", "csibm866", "ibm866"}},
    {iconv_encoding("ISO-8859-2"),
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
      "iso_8859-2:1987", "l2", "latin2"}},
    {iconv_encoding("ISO-8859-3"),
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
      "iso_8859-3:1988", "l3", "latin3"}},
    {iconv_encoding("ISO-8859-4"),
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
      "iso_8859-4:1988", "l4", "latin4"}},
    {iconv_encoding("ISO-8859-5"),
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5", "iso_8859-5:1988"}},
    {iconv_encoding("ISO-8859-6"),
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6", "iso_8859-6:1987"}},
    {iconv_encoding("ISO-8859-7"),
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {iconv_encoding("ISO-8859-8"),
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
      "iso-8859-8-i", "logical"}},
    {iconv_encoding("ISO-8859-10"),
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {iconv_encoding("ISO-8859-13"), {"iso-8859-13", "iso8859-13", "iso885913"}},
    {iconv_encoding("ISO-8859-14"), {"iso-8859-14", "iso8859-14", "iso885914"}},
    {iconv_encoding("ISO-8859-15"),
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {iconv_encoding("ISO-8859-16"), {"iso-8859-16"}},
    {iconv_encoding("KOI8-R"), {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {iconv_encoding("KOI8-U"), {"koi8-ru", "koi8-u"}},
    {iconv_encoding("MACINTOSH"), {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {iconv_encoding("WINDOWS-874", Fallback::kC1Controls),
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {iconv_encoding("CP1250", Fallback::kC1Controls), {"cp1250", "windows-1250", "x-cp1250"}},
    {iconv_encoding("CP1251", Fallback::kC1Controls), {"cp1251", "windows-1251", "x-cp1251"}},
    {iconv_encoding("CP1252", Fallback::kC1Controls),
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"}},
    {iconv_encoding("CP1253", Fallback::kC1Controls), {"cp1253", "windows-1253", "x-cp1253"}},
    {iconv_encoding("CP1254", Fallback::kC1Controls),
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {iconv_encoding("CP1255", Fallback::kC1Controls), {"cp1255", "windows-1255", "x-cp1255"}},
    {iconv_encoding("CP1256", Fallback::kC1Controls), {"cp1256", "windows-1256", "x-cp1256"}},
    {iconv_encoding("CP1257", Fallback::kC1Controls), {"cp1257", "windows-1257", "x-cp1257"}},
    {iconv_encoding("CP1258", Fallback::kC1Controls), {"cp1258", "windows-1258", "x-cp1258"}},
    {iconv_encoding("MAC-CYRILLIC"), {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {iconv_encoding("GB18030", Fallback::kGbEuro),
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk", "gb18030"}},
    {iconv_encoding("BIG5-HKSCS"), {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {iconv_encoding("EUC-JP"), {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {iconv_encoding("ISO-2022-JP"), {"csiso2022jp", "iso-2022-jp"}},
    {iconv_encoding("CP932", Fallback::kShiftJis),
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
      "x-sjis"}},
    {iconv_encoding("CP949"),
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {kReplacementEncoding,
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {kUtf16Be, {"unicodefffe", "utf-16be"}},
    {kUtf16Le,
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {kUserDefined, {"x-user-defined"}},
};

bool is_label_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

const Encoding* find_encoding(std::string_view label) {
  while (!label.empty() && is_label_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_label_space(label.back())) label.remove_suffix(1);
  if (label.empty() || label.size() > 32) return nullptr;
  std::array<char, 32> lower{};
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(lower.data(), label.size());
  for (const auto& group : kLabelGroups) {
    for (std::string_view candidate : group.labels) {
      if (candidate == key) return &group.encoding;
    }
  }
  return nullptr;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char32_t lead = 0;  // a high surrogate waiting for its low half
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    char32_t unit = little_endian ? (b1 << 8 | b0) : (b0 << 8 | b1);
    if (lead) {
      if (unit >= 0xdc00 && unit <= 0xdfff) {
        text::append_utf8(out, 0x10000 + ((lead - 0xd800) << 10) + (unit - 0xdc00));
        lead = 0;
        continue;
      }
      out += kReplacement;
      lead = 0;
    }
    if (unit >= 0xd800 && unit <= 0xdbff) {
      lead = unit;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      out += kReplacement;
    } else {
      text::append_utf8(out, unit);
    }
  }
  // A dangling high surrogate and an odd last byte end the text as one error.
  if (lead || i < bytes.size()) out += kReplacement;
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    text::append_utf8(out, b < 0x80 ? b : 0xf780 + (b - 0x80));
  }
  return out;
}

// The code point a byte that iconv refused stands for, or 0 for U+FFFD.
char32_t fallback_code_point(Fallback fallback, unsigned char b) {
  switch (fallback) {
    case Fallback::kC1Controls:
      return b >= 0x80 && b <= 0x9f ? b : 0;
    case Fallback::kGbEuro:
      return b == 0x80 ? 0x20ac : 0;
    case Fallback::kShiftJis:
      return b == 0x80 ? 0x80 : 0;
    case Fallback::kNone:
      break;
  }
  return 0;
}

std::string decode_iconv(std::string_view bytes, const Encoding& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.iconv_name);
  // A glibc without that converter still gives the caller text.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::to_valid_utf8_lossy(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  // iconv's interface takes a non-const input pointer but does not write through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::array<char, 4096> buf;
  for (;;) {
    char* dst = buf.data();
    std::size_t room = buf.size();
    std::size_t rc = in_left ? iconv(cd, &in, &in_left, &dst, &room)
                             : iconv(cd, nullptr, nullptr, &dst, &room);  // ends a shift state
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0 && dst == buf.data()) break;
      continue;
    }
    int err = errno;
    if (err == E2BIG) continue;
    if (in_left == 0) break;  // ending the shift state failed: nothing left to say
    if (err == EILSEQ) {
      char32_t c = fallback_code_point(encoding.fallback, static_cast<unsigned char>(*in));
      if (c) {
        text::append_utf8(out, c);
      } else {
        out += kReplacement;
      }
      ++in;
      --in_left;
      continue;
    }
    // EINVAL: the text ends inside a character; anything else: give up on the rest.
    out += kReplacement;
    in_left = 0;
  }
  iconv_close(cd);
  if (!text::is_valid_utf8(out)) return text::to_valid_utf8_lossy(out);
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view charset_label) {
  const Encoding* encoding = nullptr;
  auto starts_with = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  if (starts_with("\xEF\xBB\xBF")) {
    encoding = &kUtf8;
    bytes.remove_prefix(3);
  } else if (starts_with("\xFF\xFE")) {
    encoding = &kUtf16Le;
    bytes.remove_prefix(2);
  } else if (starts_with("\xFE\xFF")) {
    encoding = &kUtf16Be;
    bytes.remove_prefix(2);
  } else {
    encoding = find_encoding(charset_label);
    if (!encoding) encoding = &kUtf8;
  }
  switch (encoding->decoder) {
    case Decoder::kUtf8:
      return text::to_valid_utf8_lossy(bytes);
    case Decoder::kUtf16Le:
      return decode_utf16(bytes, true);
    case Decoder::kUtf16Be:
      return decode_utf16(bytes, false);
    case Decoder::kReplacement:
      return bytes.empty() ? std::string() : std::string(kReplacement);
    case Decoder::kUserDefined:
      return decode_user_defined(bytes);
    case Decoder::kIconv:
      break;
  }
  return decode_iconv(bytes, *encoding);
}

}  // namespace ruk::http
