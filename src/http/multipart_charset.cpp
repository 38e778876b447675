// Text parts in the encodings browsers and old studio tools send. Labels are
// those of the WHATWG Encoding Standard, so a label means here what it means
// in the browser that filled the form; glibc's iconv does the legacy decoding.

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstdint>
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
  kReplacement,    // ISO-2022-KR and friends: unsafe to decode, one U+FFFD for the lot
  kUserDefined,    // x-user-defined: high bytes to U+F780..U+F7FF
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

struct Label {
  std::string_view label;
  Encoding encoding;
};

// The Encoding Standard's label table. gbk decodes with the gb18030 decoder
// there, big5 includes HKSCS, shift_jis is Microsoft's CP932 and euc-kr is the
// Unified Hangul Code (CP949), so the iconv names follow those.
const Encoding kIbm866 = iconv_encoding("IBM866");
const Encoding kIso2 = iconv_encoding("ISO-8859-2");
const Encoding kIso3 = iconv_encoding("ISO-8859-3");
const Encoding kIso4 = iconv_encoding("ISO-8859-4");
const Encoding kIso5 = iconv_encoding("ISO-8859-5");
const Encoding kIso6 = iconv_encoding("ISO-8859-6");
const Encoding kIso7 = iconv_encoding("ISO-8859-7");
const Encoding kIso8 = iconv_encoding("ISO-8859-8");
const Encoding kIso10 = iconv_encoding("ISO-8859-10");
const Encoding kIso13 = iconv_encoding("ISO-8859-13");
const Encoding kIso14 = iconv_encoding("ISO-8859-14");
const Encoding kIso15 = iconv_encoding("ISO-8859-15");
const Encoding kIso16 = iconv_encoding("ISO-8859-16");
const Encoding kKoi8R = iconv_encoding("KOI8-R");
const Encoding kKoi8U = iconv_encoding("KOI8-U");
const Encoding kMacintosh = iconv_encoding("MACINTOSH");
const Encoding kWindows874 = iconv_encoding("WINDOWS-874", Fallback::kC1Controls);
const Encoding kWindows1250 = iconv_encoding("CP1250", Fallback::kC1Controls);
const Encoding kWindows1251 = iconv_encoding("CP1251", Fallback::kC1Controls);
const Encoding kWindows1252 = iconv_encoding("CP1252", Fallback::kC1Controls);
const Encoding kWindows1253 = iconv_encoding("CP1253", Fallback::kC1Controls);
const Encoding kWindows1254 = iconv_encoding("CP1254", Fallback::kC1Controls);
const Encoding kWindows1255 = iconv_encoding("CP1255", Fallback::kC1Controls);
const Encoding kWindows1256 = iconv_encoding("CP1256", Fallback::kC1Controls);
const Encoding kWindows1257 = iconv_encoding("CP1257", Fallback::kC1Controls);
const Encoding kWindows1258 = iconv_encoding("CP1258", Fallback::kC1Controls);
const Encoding kMacCyrillic = iconv_encoding("MAC-CYRILLIC");
const Encoding kGbk = iconv_encoding("GB18030", Fallback::kGbEuro);
const Encoding kGb18030 = iconv_encoding("GB18030", Fallback::kGbEuro);
const Encoding kBig5 = iconv_encoding("BIG5-HKSCS");
const Encoding kEucJp = iconv_encoding("EUC-JP");
const Encoding kIso2022Jp = iconv_encoding("ISO-2022-JP");
const Encoding kShiftJis = iconv_encoding("CP932", Fallback::kShiftJis);
const Encoding kEucKr = iconv_encoding("CP949");

const Label kLabels[] = {
    {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8},
    {"utf-8", kUtf8}, {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},

    {"866", kIbm866}, {"cp866", kIbm866}, {"csibm866", kIbm866}, {"ibm866", kIbm866},

    {"csisolatin2", kIso2}, {"iso-8859-2", kIso2}, {"iso-ir-101", kIso2}, {"iso8859-2", kIso2},
    {"iso88592", kIso2}, {"iso_8859-2", kIso2}, {"iso_8859-2:1987", kIso2}, {"l2", kIso2},
    {"latin2", kIso2},

    {"csisolatin3", kIso3}, {"iso-8859-3", kIso3}, {"iso-ir-109", kIso3}, {"iso8859-3", kIso3},
    {"iso88593", kIso3}, {"iso_8859-3", kIso3}, {"iso_8859-3:1988", kIso3}, {"l3", kIso3},
    {"latin3", kIso3},

    {"csisolatin4", kIso4}, {"iso-8859-4", kIso4}, {"iso-ir-110", kIso4}, {"iso8859-4", kIso4},
    {"iso88594", kIso4}, {"iso_8859-4", kIso4}, {"iso_8859-4:1988", kIso4}, {"l4", kIso4},
    {"latin4", kIso4},

    {"csisolatincyrillic", kIso5}, {"cyrillic", kIso5}, {"iso-8859-5", kIso5},
    {"iso-ir-144", kIso5}, {"iso8859-5", kIso5}, {"iso88595", kIso5}, {"iso_8859-5", kIso5},
    {"iso_8859-5:1988", kIso5},

    {"arabic", kIso6}, {"asmo-708", kIso6}, {"csiso88596e", kIso6}, {"csiso88596i", kIso6},
    {"csisolatinarabic", kIso6}, {"ecma-114", kIso6}, {"iso-8859-6", kIso6},
    {"iso-8859-6-e", kIso6}, {"iso-8859-6-i", kIso6}, {"iso-ir-127", kIso6}, {"iso8859-6", kIso6},
    {"iso88596", kIso6}, {"iso_8859-6", kIso6}, {"iso_8859-6:1987", kIso6},

    {"csisolatingreek", kIso7}, {"ecma-118", kIso7}, {"elot_928", kIso7}, {"greek", kIso7},
    {"greek8", kIso7}, {"iso-8859-7", kIso7}, {"iso-ir-126", kIso7}, {"iso8859-7", kIso7},
    {"iso88597", kIso7}, {"iso_8859-7", kIso7}, {"iso_8859-7:1987", kIso7},
    {"sun_eu_greek", kIso7},

    // iso-8859-8-i differs from iso-8859-8 only in how it is displayed.
    {"csiso88598e", kIso8}, {"csisolatinhebrew", kIso8}, {"hebrew", kIso8}, {"iso-8859-8", kIso8},
    {"iso-8859-8-e", kIso8}, {"iso-ir-138", kIso8}, {"iso8859-8", kIso8}, {"iso88598", kIso8},
    {"iso_8859-8", kIso8}, {"iso_8859-8:1988", kIso8}, {"visual", kIso8},
    {"csiso88598i", kIso8}, {"iso-8859-8-i", kIso8}, {"logical", kIso8},

    {"csisolatin6", kIso10}, {"iso-8859-10", kIso10}, {"iso-ir-157", kIso10},
    {"iso8859-10", kIso10}, {"iso885910", kIso10}, {"l6", kIso10}, {"latin6", kIso10},

    {"iso-8859-13", kIso13}, {"iso8859-13", kIso13}, {"iso885913", kIso13},
    {"iso-8859-14", kIso14}, {"iso8859-14", kIso14}, {"iso885914", kIso14},

    {"csisolatin9", kIso15}, {"iso-8859-15", kIso15}, {"iso8859-15", kIso15},
    {"iso885915", kIso15}, {"iso_8859-15", kIso15}, {"l9", kIso15},

    {"iso-8859-16", kIso16},

    {"cskoi8r", kKoi8R}, {"koi", kKoi8R}, {"koi8", kKoi8R}, {"koi8-r", kKoi8R},
    {"koi8_r", kKoi8R},
    {"koi8-ru", kKoi8U}, {"koi8-u", kKoi8U},

    {"csmacintosh", kMacintosh}, {"mac", kMacintosh}, {"macintosh", kMacintosh},
    {"x-mac-roman", kMacintosh},

    {"dos-874", kWindows874}, {"iso-8859-11", kWindows874}, {"iso8859-11", kWindows874},
    {"iso885911", kWindows874}, {"tis-620", kWindows874}, {"windows-874", kWindows874},

    {"cp1250", kWindows1250}, {"windows-1250", kWindows1250}, {"x-cp1250", kWindows1250},
    {"cp1251", kWindows1251}, {"windows-1251", kWindows1251}, {"x-cp1251", kWindows1251},

    {"ansi_x3.4-1968", kWindows1252}, {"ascii", kWindows1252}, {"cp1252", kWindows1252},
    {"cp819", kWindows1252}, {"csisolatin1", kWindows1252}, {"ibm819", kWindows1252},
    {"iso-8859-1", kWindows1252}, {"iso-ir-100", kWindows1252}, {"iso8859-1", kWindows1252},
    {"iso88591", kWindows1252}, {"iso_8859-1", kWindows1252}, {"iso_8859-1:1987", kWindows1252},
    {"l1", kWindows1252}, {"latin1", kWindows1252}, {"us-ascii", kWindows1252},
    {"windows-1252", kWindows1252}, {"x-cp1252", kWindows1252},

    {"cp1253", kWindows1253}, {"windows-1253", kWindows1253}, {"x-cp1253", kWindows1253},

    {"cp1254", kWindows1254}, {"csisolatin5", kWindows1254}, {"iso-8859-9", kWindows1254},
    {"iso-ir-148", kWindows1254}, {"iso8859-9", kWindows1254}, {"iso88599", kWindows1254},
    {"iso_8859-9", kWindows1254}, {"iso_8859-9:1989", kWindows1254}, {"l5", kWindows1254},
    {"latin5", kWindows1254}, {"windows-1254", kWindows1254}, {"x-cp1254", kWindows1254},

    {"cp1255", kWindows1255}, {"windows-1255", kWindows1255}, {"x-cp1255", kWindows1255},
    {"cp1256", kWindows1256}, {"windows-1256", kWindows1256}, {"x-cp1256", kWindows1256},
    {"cp1257", kWindows1257}, {"windows-1257", kWindows1257}, {"x-cp1257", kWindows1257},
    {"cp1258", kWindows1258}, {"windows-1258", kWindows1258}, {"x-cp1258", kWindows1258},

    {"x-mac-cyrillic", kMacCyrillic}, {"x-mac-ukrainian", kMacCyrillic},

    {"chinese", kGbk}, {"csgb2312", kGbk}, {"csiso58gb231280", kGbk}, {"gb2312", kGbk},
    {"gb_2312", kGbk}, {"gb_2312-80", kGbk}, {"gbk", kGbk}, {"iso-ir-58", kGbk},
    {"x-gbk", kGbk},
    {"gb18030", kGb18030},

    {"big5", kBig5}, {"big5-hkscs", kBig5}, {"cn-big5", kBig5}, {"csbig5", kBig5},
    {"x-x-big5", kBig5},

    {"cseucpkdfmtjapanese", kEucJp}, {"euc-jp", kEucJp}, {"x-euc-jp", kEucJp},
    {"csiso2022jp", kIso2022Jp}, {"iso-2022-jp", kIso2022Jp},
    {"csshiftjis", kShiftJis}, {"ms932", kShiftJis}, {"ms_kanji", kShiftJis},
    {"shift-jis", kShiftJis}, {"shift_jis", kShiftJis}, {"sjis", kShiftJis},
    {"windows-31j", kShiftJis}, {"x-sjis", kShiftJis},

    {"cseuckr", kEucKr}, {"csksc56011987", kEucKr}, {"euc-kr", kEucKr}, {"iso-ir-149", kEucKr},
    {"korean", kEucKr}, {"ks_c_5601-1987", kEucKr}, {"ks_c_5601-1989", kEucKr},
    {"ksc5601", kEucKr}, {"ksc_5601", kEucKr}, {"windows-949", kEucKr},

    {"csiso2022kr", kReplacementEncoding}, {"hz-gb-2312", kReplacementEncoding},
    {"iso-2022-cn", kReplacementEncoding}, {"iso-2022-cn-ext", kReplacementEncoding},
    {"iso-2022-kr", kReplacementEncoding}, {"replacement", kReplacementEncoding},

    {"unicodefffe", kUtf16Be}, {"utf-16be", kUtf16Be},
    {"csunicode", kUtf16Le}, {"iso-10646-ucs-2", kUtf16Le}, {"ucs-2", kUtf16Le},
    {"unicode", kUtf16Le}, {"unicodefeff", kUtf16Le}, {"utf-16", kUtf16Le},
    {"utf-16le", kUtf16Le},

    {"x-user-defined", kUserDefined},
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
  for (const auto& entry : kLabels) {
    if (entry.label == key) return &entry.encoding;
  }
  return nullptr;
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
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
        append_code_point(out, 0x10000 + ((lead - 0xd800) << 10) + (unit - 0xdc00));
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
      append_code_point(out, unit);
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
    append_code_point(out, b < 0x80 ? b : 0xf780 + (b - 0x80));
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
    if (err == EILSEQ && in_left > 0) {
      char32_t c = fallback_code_point(encoding.fallback, static_cast<unsigned char>(*in));
      if (c) {
        append_code_point(out, c);
      } else {
        out += kReplacement;
      }
      ++in;
      --in_left;
      continue;
    }
    // EINVAL: the text ends inside a character; anything else: give up on the rest.
    if (in_left > 0) out += kReplacement;
    in_left = 0;
    // The shift state is flushed on the next turn; an error there ends the loop.
    if (err != EINVAL && err != EILSEQ) break;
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
