// The small texts of a request: path parameters, query strings, client
// headers, form values and the names that become paths on disk.
//
// Properties: no crash; every decoder that promises UTF-8 gives UTF-8;
// percent-decoding undoes percent-encoding; a query built from values reads
// back as those values; header texts hold visible ASCII
// only; a request's names never lead a path out of the configured photo
// directory; the small number readers of the upload form agree with a plain
// reading of their rules.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "core/config.hpp"
#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "http/extract.hpp"
#include "http/multipart.hpp"
#include "http/percent.hpp"
#include "http/query.hpp"
#include "photos/directories.hpp"
#include "photos/upload.hpp"
#include "services/clients.hpp"
#include "services/logs_endpoint.hpp"
#include "services/transfers.hpp"

namespace {

using ruk::text::is_valid_utf8;

// Space (0x20) to "~" (0x7e) and tab pass. DEL and each byte from 0x80 up fail, so UTF-8 beyond
// ASCII is refused. An empty string passes.
bool visible_ascii_or_tab(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

void check_decoders(std::string_view text) {
  std::string bytes = ruk::http::percent_decode_bytes(text);
  // An escape such as "%41" shrinks from three bytes to one and nothing may grow. Without "%" the
  // bytes must stay as they are, so "+" remains "+" here, unlike in form decoding.
  RUK_FUZZ_CHECK(bytes.size() <= text.size());
  if (text.find('%') == std::string_view::npos) RUK_FUZZ_CHECK(bytes == text);

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Even plain letters are escaped, so the decoder gets nothing but escapes: "a" (0x61) becomes
  // "%61". The unsigned cast keeps bytes from 0x80 up from giving a negative index into kHex.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[u >> 4];
    encoded += kHex[u & 0xf];
  }
  RUK_FUZZ_CHECK(ruk::http::percent_decode_bytes(encoded) == text);

  std::string form = ruk::http::form_decode(text);
  RUK_FUZZ_CHECK(is_valid_utf8(form));
  // "+" is excluded along with "%" because form decoding turns it into a blank. Invalid UTF-8 is
  // excluded because the result has to be valid and so must differ.
  if (is_valid_utf8(text) && text.find_first_of("%+") == std::string_view::npos) {
    RUK_FUZZ_CHECK(form == text);
  }
  std::string decoded = ruk::percent_decode_text(text);
  RUK_FUZZ_CHECK(is_valid_utf8(decoded));
  if (is_valid_utf8(bytes)) RUK_FUZZ_CHECK(decoded == bytes);

  std::string lossy = ruk::text::to_valid_utf8_lossy(text);
  RUK_FUZZ_CHECK(is_valid_utf8(lossy));
  // This holds in both directions: valid text must come back untouched, and invalid text must come
  // back changed.
  RUK_FUZZ_CHECK((lossy == text) == is_valid_utf8(text));

  std::string_view trimmed = ruk::text::trim_unicode_whitespace(text);
  // The result must be a window into the caller's own bytes, not a view of some other buffer. The
  // checks after it demand that trimming never splits a multi-byte character and that a second
  // trim finds nothing more to remove.
  RUK_FUZZ_CHECK(trimmed.data() >= text.data() &&
                 trimmed.data() + trimmed.size() <= text.data() + text.size());
  if (is_valid_utf8(text)) RUK_FUZZ_CHECK(is_valid_utf8(trimmed));
  RUK_FUZZ_CHECK(ruk::text::trim_unicode_whitespace(trimmed) == trimmed);
}

void check_queries(std::string_view query) {
  auto limit = ruk::http::read_query<ruk::LimitQuery>(query);
  if (!limit) RUK_FUZZ_CHECK(!limit.error().message.empty());
  auto logs = ruk::http::read_query<ruk::LogQuery>(query);
  if (logs) {
    if (logs->date) RUK_FUZZ_CHECK(is_valid_utf8(*logs->date));
    if (logs->kind) RUK_FUZZ_CHECK(is_valid_utf8(*logs->kind));
    // Both read "limit" by the same rule.
    if (limit) RUK_FUZZ_CHECK(limit->limit == logs->limit);
  } else {
    RUK_FUZZ_CHECK(!logs.error().message.empty());
  }
  // One plain "limit=<digits>" is that number, when it fits.
  if (query.starts_with("limit=") && query.find('&') == std::string_view::npos) {
    std::string_view digits = query.substr(6);
    std::uint64_t v = 0;
    // The whole rest must be digits that fit 64 bits. "limit=007" must read as 7, while
    // "limit=18446744073709551616" overflows, sets ec and is left unjudged, as is "limit=12x".
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (!digits.empty() && digits.front() != '-' && ec == std::errc() &&
        end == digits.data() + digits.size()) {
      RUK_FUZZ_CHECK(limit && limit->limit == v);
    }
  }
}

// application/x-www-form-urlencoded as browsers write it: unreserved bytes as
// they are, a blank as "+", everything else as "%XX".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Since "&", "=", "+" and "%" all fall through to the escape branch, no value can end its pair
    // early: "a b&" becomes "a+b%26".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

// The query a client builds from values must read back as those values.
void check_query_round_trip(std::string_view text) {
  ruk::LogQuery want;
  std::uint64_t number = 0;
  // The first eight bytes, high byte first, fill the 64 bits exactly; a shorter text gives a
  // smaller number.
  for (char c : text.substr(0, 8)) number = number << 8 | static_cast<unsigned char>(c);
  // Odd sizes leave the limit out, so its absence is tested too. The shift stays below 64, as C++
  // requires. The bytes 01 02 give 258, shifted right by 2: a limit of 64.
  if (text.size() % 2 == 0) want.limit = number >> (text.size() % 64);
  // substr throws when the start lies past the end, hence the min. The repair comes first because
  // values read from a query are valid UTF-8, so raw invalid bytes could never compare equal.
  std::string rest = ruk::text::to_valid_utf8_lossy(text.substr(std::min<std::size_t>(8, text.size())));
  auto cut = rest.find('|');
  want.date = rest.substr(0, cut);
  // Without "|" the date takes everything and kind stays absent. With "|" as the last byte kind is
  // present but empty, and the reader must keep these two cases apart.
  if (cut != std::string::npos) want.kind = rest.substr(cut + 1);

  std::string query;
  if (want.kind) query += "kind=" + form_encode(*want.kind) + "&";
  query += "date=" + form_encode(*want.date);
  if (want.limit) query += "&limit=" + std::to_string(*want.limit);
  auto got = ruk::http::read_query<ruk::LogQuery>(query);
  RUK_FUZZ_CHECK_MSG(got.has_value(), query + " -> " + got.error().to_string());
  RUK_FUZZ_CHECK_MSG(got->limit == want.limit && got->date == want.date && got->kind == want.kind,
                     query);
  // The same query with its kind and date pairs must still be readable for the limit alone.
  auto limit = ruk::http::read_query<ruk::LimitQuery>(query);
  RUK_FUZZ_CHECK_MSG(limit.has_value() && limit->limit == want.limit, query);
}

// "name: value" lines, as a header block would carry them.
ruk::http::Headers headers_from(std::string_view text) {
  ruk::http::Headers headers;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Only the first colon splits, so "a: b:c" gives the name "a" and the value " b:c". The
    // leading blank and any "\r" at the end stay in, which gives header_text something to trim.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      headers.add(std::string(line), "");
    } else {
      headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
  }
  return headers;
}

void check_headers(std::string_view text) {
  ruk::http::Headers headers = headers_from(text);
  for (const auto& h : headers.all()) {
    // Each header is looked up under its own name, so arbitrary values get through to header_text;
    // the fixed name also covers lookups where no such header exists.
    for (std::string_view name : {std::string_view(h.name), std::string_view("x-client-id")}) {
      std::string value = ruk::header_text(headers, name);
      RUK_FUZZ_CHECK(visible_ascii_or_tab(value));
      RUK_FUZZ_CHECK(ruk::text::trim_blanks(value) == value);
      RUK_FUZZ_CHECK(is_valid_utf8(ruk::percent_decode_text(value)));
    }
  }
  if (auto boundary = ruk::http::multipart_boundary(headers)) {
    (void)ruk::http::MultipartParser(*boundary);
  }
  (void)ruk::http::is_json_content_type(headers);
  for (const auto& h : headers.all()) {
    // The result must be a tail of the header value: a prefix may be dropped, but the rest may not
    // be altered.
    std::string ip = ruk::caller_ip_text(h.value);
    RUK_FUZZ_CHECK(ip.size() <= h.value.size());
    RUK_FUZZ_CHECK(std::string_view(h.value).ends_with(ip));
  }
}

// Built on the first call and shared by all later inputs, hence const. The two directory paths are
// repeated as roots in check_names, so change them together.
const ruk::PhotoServerState& photo_state() {
  static const ruk::PhotoServerState state = [] {
    ruk::PhotoServerConfig config;
    config.photoDirectories = {{"p", "photo", "/nonexistent/ruk-fuzz/photos", true, ""},
                               {"s", "选片", "/nonexistent/ruk-fuzz/selected", true, ""}};
    return ruk::build_state("/nonexistent/ruk-fuzz/data", config, {});
  }();
  return state;
}

// Every component below `root` is a plain name: no "", ".", ".." and no separator.
bool stays_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Comparing whole components keeps "/a/bc" from counting as below "/a/b", which a string prefix
  // would allow. A path equal to the root passes, so check_names rules that out itself.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p) {
    const std::string& name = p->native();
    // ".." is refused wherever it stands, even if the path would end up inside the root. A
    // trailing slash shows up as an empty last component and is refused too.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return false;
    }
  }
  return true;
}

void check_names(std::string_view text) {
  std::string sanitised = ruk::sanitize_file_name(text);
  // Equal length means forbidden characters are replaced one for one, not removed or escaped.
  RUK_FUZZ_CHECK(sanitised.size() == text.size());
  RUK_FUZZ_CHECK(sanitised.find_first_of("\"*/:<>?\\|") == std::string::npos);

  const std::filesystem::path folder = "/nonexistent/ruk-fuzz/photos/o";
  for (std::string_view variant : {ruk::kPreviewFolder, ruk::kThumbFolder}) {
    std::filesystem::path p = ruk::variant_file_path(folder, text, variant);
    // The parent is compared in full, so a text such as "../x" or "a/b" can neither climb out of
    // the folder nor add a level below it.
    RUK_FUZZ_CHECK(p.parent_path() == folder / "qonjpg" / std::string(variant));
    RUK_FUZZ_CHECK(p.filename().native().ends_with(".jpg"));
    RUK_FUZZ_CHECK(p.filename().native().find('/') == std::string::npos);
  }

  // The halves of the text as order id and line id, the whole as target folder.
  std::string_view order = text.substr(0, text.size() / 2);
  std::string_view line = text.substr(text.size() / 2);
  for (std::string_view kind : {"photo", "selected", " 拍照 "}) {
    auto dir = ruk::resolve_photo_directory(photo_state(), kind, order, line, text, 7);
    // With a known type, no order, line or target text may be refused: each must lead to a
    // directory. The padded " 拍照 " has to resolve to the same root as "photo".
    RUK_FUZZ_CHECK(dir.has_value());
    std::filesystem::path root = kind == "selected" ? "/nonexistent/ruk-fuzz/selected"
                                                    : "/nonexistent/ruk-fuzz/photos";
    RUK_FUZZ_CHECK_MSG(stays_below(*dir, root), dir->native());
    RUK_FUZZ_CHECK(*dir != root);
  }
  auto unknown = ruk::resolve_photo_directory(photo_state(), text, order, line, text, 1);
  // Only one direction is demanded: a type that does not normalise must give no directory.
  if (!ruk::normalize_directory_type(text)) RUK_FUZZ_CHECK(!unknown.has_value());

  std::string tenant = ruk::trimmed_or_default(text, "1");
  RUK_FUZZ_CHECK(!tenant.empty());
}

std::uint64_t plain_decimal(std::string_view text, std::uint64_t max, std::uint64_t fallback) {
  // One leading "+" is allowed. "+" alone and "++5" both give the fallback.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v from overflowing for the limits used here. With a maximum
    // of 255, "256" goes 2, 25, 256 and gives the fallback; leading zeros do no harm.
    if (v > max) return fallback;
  }
  return v;
}

void check_form_numbers(std::string_view text) {
  // The fallback replaces only unreadable or too large numbers: "0" must stay 0, and a quality of
  // 200 is kept rather than cut to 100.
  RUK_FUZZ_CHECK(ruk::parse_shoot_round(text) == plain_decimal(text, 4294967295u, 1));
  RUK_FUZZ_CHECK(ruk::parse_quality(text, 80) == plain_decimal(text, 255, 80));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Longer inputs are skipped, since the checks build several copies of the text, some three times
  // its length.
  if (size > 16 * 1024) return 0;
  check_decoders(text);
  check_queries(text);
  check_query_round_trip(text);
  check_headers(text);
  check_names(text);
  check_form_numbers(text);
  return 0;
}
