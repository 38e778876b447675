/*
 * Splits a multipart body into parts while it arrives in pieces of any size. MultipartParser is a
 * state machine driven by step(): preamble, delimiter line, part headers, content, and the
 * epilogue after the closing delimiter. Bytes it cannot yet judge wait in held_ and come before
 * any new input. MultipartReader feeds it chunks of a BodyReader and turns its events into
 * next_part() and read(). Each event says how much input it used up; the caller drops that much
 * and offers the rest again. After malformed input both classes repeat the same error.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/text/utf8.hpp"
#include "http/percent.hpp"

namespace ruk::http {

namespace {

constexpr std::string_view kIncomplete = "incomplete multipart stream";
constexpr std::string_view kInvalidHeaders = "invalid part headers";
constexpr std::string_view kHeadersTooLarge = "part headers too large";
constexpr std::string_view kBadBoundaryLine = "invalid multipart boundary line";
constexpr std::string_view kBadBoundary = "invalid multipart boundary";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Works on ASCII letters alone and does not depend on the locale, so the bytes of a UTF-8 sequence
// pass unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

// The parameters of a header value after its first ';' (`type; a=b; c="d"`).
// Browsers put raw UTF-8 into quoted strings, and old ones put Windows paths
// ("C:\photos\a.jpg") there unescaped, so a backslash escapes only '"' and '\'.
// A malformed parameter ends the list: what came before it still counts.
std::vector<Parameter> parse_parameters(std::string_view value) {
  std::vector<Parameter> out;
  std::size_t semicolon = value.find(';');
  if (semicolon == std::string_view::npos) return out;
  std::string_view s = value.substr(semicolon + 1);
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && is_blank(s[i])) ++i;
  };
  while (true) {
    skip_blanks();
    if (i == s.size()) break;
    // Empty parameters, as in "form-data;; name=a", are stepped over.
    if (s[i] == ';') {
      ++i;
      continue;
    }
    std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';' && !is_blank(s[i])) ++i;
    std::string name(s.substr(name_start, i - name_start));
    skip_blanks();
    if (i == s.size()) break;
    if (s[i] == ';') continue;  // a parameter without a value says nothing
    // A second word before the '=' ends the list here: in "a b=c" the byte after the blank is 'b'.
    if (s[i] != '=' || name.empty()) break;
    ++i;
    skip_blanks();
    std::string v;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          v += s[i + 1];
          i += 2;
          continue;
        }
        v += c;
        ++i;
      }
      // A quoted value that never closes is dropped, and the parameters before it are kept.
      if (!closed) break;
      // Anything between the closing quote and the next ';' is noise.
      std::size_t next = s.find(';', i);
      i = next == std::string_view::npos ? s.size() : next;
    } else {
      std::size_t start = i;
      while (i < s.size() && s[i] != ';') ++i;
      // An unquoted value runs to the next ';' and may hold blanks: filename=my photo.jpg gives
      // "my photo.jpg".
      v = text::trim_blanks(s.substr(start, i - start));
    }
    for (char& c : name) c = ascii_lower(c);
    out.push_back({std::move(name), std::move(v)});
  }
  return out;
}

// The first of several equal names wins. `name` must be in lower case, as the stored names are,
// and the pointer is good only as long as `params` is.
const std::string* find_parameter(const std::vector<Parameter>& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

// RFC 8187 ext-value: charset'language'percent-encoded bytes.
std::optional<std::string> decode_ext_value(std::string_view v) {
  // In "UTF-8''a%20b.jpg" the quotes stand at 5 and 6: the charset is "UTF-8", the language
  // between them is empty, and "a%20b.jpg" is decoded. A language that is present is ignored.
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  return decode_text(percent_decode_bytes(v.substr(q2 + 1)), charset);
}

void parse_disposition(std::string_view value, PartHeaders& headers) {
  std::string_view type = text::trim_blanks(value.substr(0, value.find(';')));
  // Other disposition types are not form fields; callers ignore parts without a name.
  if (!iequals(type, "form-data")) return;
  auto params = parse_parameters(value);
  if (const auto* name = find_parameter(params, "name")) {
    headers.name = text::to_valid_utf8_lossy(*name);
  }
  // The extended form goes first because it names its charset. When it cannot be decoded,
  // file_name stays unset and the plain "filename" is used.
  if (const auto* ext = find_parameter(params, "filename*")) {
    if (auto decoded = decode_ext_value(*ext)) headers.file_name = std::move(*decoded);
  }
  if (!headers.file_name) {
    if (const auto* file_name = find_parameter(params, "filename")) {
      headers.file_name = text::to_valid_utf8_lossy(*file_name);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// MultipartParser

MultipartParser::MultipartParser(std::string boundary) {
  // A constructor has no result to fail with, so a bad boundary leaves the parser in kFailed and
  // the first step() reports it.
  if (boundary.empty() || boundary.size() > kMaxBoundaryLength ||
      boundary.find_first_of("\r\n") != std::string::npos) {
    state_ = State::kFailed;
    error_ = kBadBoundary;
    return;
  }
  delimiter_ = "\r\n--" + boundary;
  // The first delimiter may open the body without a line break before it: a
  // line break held from "before the body" lets one search find both forms.
  held_ = "\r\n";
  // With a delimiter of n bytes, held_ keeps at most n + 1 undecided bytes and joined_ at most
  // those plus n + 2 of input, so neither should need to grow later.
  held_.reserve(delimiter_.size() + 2);
  joined_.reserve(2 * delimiter_.size() + 4);
  header_block_.reserve(kMaxHeaderBytes + 4);
}

// A full match of the delimiter counts only when the byte after it can continue
// a boundary line ("--", blanks, CR, LF); "--boundaryX" in content stays content,
// as it does in the common servers. Deciding that needs at most two bytes more,
// so a window never holds back more than the delimiter and two bytes.
MultipartParser::Scan MultipartParser::scan(std::string_view w) const {
  // Bytes before the returned `pos` are certainly content. With `found` a confirmed delimiter
  // starts at `pos`; without it, a possible one starts there, or `pos` is the end of the window
  // and all of it is content.
  const std::size_t n = delimiter_.size();
  std::size_t from = 0;
  while (from < w.size()) {
    const void* hit = memmem(w.data() + from, w.size() - from, delimiter_.data(), n);
    if (!hit) break;
    std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - w.data());
    std::size_t after = p + n;
    // The delimiter is complete but the byte that decides about it has not come, so it is held
    // back.
    if (after == w.size()) return {p, false};
    char c = w[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return {p, true};
    if (c == '-') {
      if (after + 1 == w.size()) return {p, false};
      if (w[after + 1] == '-') return {p, true};
    }
    // This match was content; the search goes on one byte further, as a real delimiter may still
    // follow.
    from = p + 1;
  }
  // Only the last n-1 bytes can still begin a delimiter that the next input completes.
  std::size_t r = std::max(from, w.size() >= n ? w.size() - (n - 1) : std::size_t{0});
  while (r < w.size()) {
    const void* cr = std::memchr(w.data() + r, '\r', w.size() - r);
    if (!cr) break;
    r = static_cast<std::size_t>(static_cast<const char*>(cr) - w.data());
    // At most n - 1 bytes are left from `r`, so the comparison stays inside the delimiter. With
    // "\r\n--AB" as the delimiter, the window "xyz\r\n-" gives position 3: "xyz" can go out and
    // the other three bytes wait.
    if (std::memcmp(w.data() + r, delimiter_.data(), w.size() - r) == 0) return {r, false};
    ++r;
  }
  return {w.size(), false};
}

Result<MultipartEvent> MultipartParser::fail_with(std::string message) {
  state_ = State::kFailed;
  error_ = std::move(message);
  held_.clear();
  return fail(error_);
}

void MultipartParser::begin_headers() {
  state_ = State::kHeaders;
  // The boundary line's own line break starts the block, so that a part
  // without headers ("\r\n" right away) ends it like any other blank line.
  header_block_.assign("\r\n");
  header_lines_ = 0;
  headers_ = PartHeaders{};
}

std::optional<MultipartEvent> MultipartParser::on_content(std::string_view input, std::size_t& used,
                                                          std::size_t max_data) {
  // The preamble is searched like content, but its bytes are dropped and its delimiter ends no
  // part. Both cases return nullopt, which makes step() go round again. `used` counts input bytes
  // only, not those that come out of held_.
  const bool preamble = state_ == State::kPreamble;
  const std::size_t n = delimiter_.size();
  std::string_view rest = input.substr(used);
  MultipartEvent event;
  event.kind = MultipartEvent::kData;

  if (held_.empty()) {
    // An earlier scan has cleared these bytes, but max_data cut the piece short. If it found 5000
    // bytes and 1000 went out, the other 4000 follow without a new search. This relies on the
    // caller offering the same unused bytes again.
    if (known_content_ > 0 && !preamble) {
      std::size_t k = std::min({known_content_, rest.size(), max_data});
      if (k > 0) {
        known_content_ -= k;
        used += k;
        event.data = rest.substr(0, k);
        return event;
      }
    }
    Scan s = scan(rest);
    if (s.found && s.pos == 0) {
      used += n;
      state_ = State::kDelimiter;
      if (preamble) return std::nullopt;
      event.kind = MultipartEvent::kPartEnd;
      return event;
    }
    if (s.pos > 0) {
      std::size_t k = preamble ? s.pos : std::min(s.pos, max_data);
      used += k;
      if (preamble) return std::nullopt;
      known_content_ = s.pos - k;
      event.data = rest.substr(0, k);
      return event;
    }
    // The whole rest may be the start of a delimiter, so it is copied: the caller's buffer may be
    // reused before the next step. Empty input also ends here and holds nothing.
    held_.assign(rest);
    used = input.size();
    event.kind = MultipartEvent::kNeedInput;
    return event;
  }

  // Decide what is held with just enough of the input behind it.
  std::size_t take = std::min(rest.size(), n + 2);
  joined_.assign(held_);
  joined_.append(rest.substr(0, take));
  Scan s = scan(joined_);
  if (s.found && s.pos == 0) {
    // A delimiter of n bytes begins the held bytes: what follows it (one
    // deciding byte at most) is still held, for the boundary line to read.
    if (held_.size() >= n) {
      held_.erase(0, n);
    } else {
      // The input supplies the missing end of the delimiter: with n = 10 and 4 bytes held, 6 are
      // used.
      used += n - held_.size();
      held_.clear();
    }
    state_ = State::kDelimiter;
    if (preamble) return std::nullopt;
    event.kind = MultipartEvent::kPartEnd;
    return event;
  }
  if (s.pos == 0) {
    // Still undecided: only possible when all of the input is in joined_.
    held_.swap(joined_);
    used = input.size();
    event.kind = MultipartEvent::kNeedInput;
    return event;
  }
  // Hand out held bytes only; the input after them is then scanned where it lies.
  std::size_t k = std::min(s.pos, held_.size());
  if (!preamble) k = std::min(k, max_data);
  // The view points into joined_ because the next line shifts held_. It is good until the next
  // step() rebuilds joined_.
  if (!preamble) event.data = std::string_view(joined_.data(), k);
  held_.erase(0, k);
  if (preamble) return std::nullopt;
  return event;
}

// Goes byte by byte with its position kept in state_, so the line may be split between inputs
// anywhere. It returns the bytes it took and stops right after the line, leaving what follows to
// the header or epilogue state. Blanks may follow the boundary, and a bare LF ends the line as
// CRLF does.
std::size_t MultipartParser::on_delimiter_line(std::string_view bytes, bool& closed) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char c = bytes[i++];
    switch (state_) {
      case State::kDelimiter:
        if (c == '-') {
          state_ = State::kDelimiterDash;
        } else if (is_blank(c)) {
          state_ = State::kDelimiterBlanks;
        } else if (c == '\r') {
          state_ = State::kDelimiterCr;
        } else if (c == '\n') {
          begin_headers();
          return i;
        } else {
          state_ = State::kFailed;
          return i;
        }
        break;
      case State::kDelimiterDash:
        if (c != '-') {
          state_ = State::kFailed;
          return i;
        }
        state_ = State::kEpilogue;
        // The parser is already in the epilogue here; `closed` lets step() report the end once.
        closed = true;
        return i;
      case State::kDelimiterBlanks:
        if (c == '\r') {
          state_ = State::kDelimiterCr;
        } else if (c == '\n') {
          begin_headers();
          return i;
        } else if (!is_blank(c)) {
          state_ = State::kFailed;
          return i;
        }
        break;
      case State::kDelimiterCr:
        if (c != '\n') {
          state_ = State::kFailed;
          return i;
        }
        begin_headers();
        return i;
      default:
        return i - 1;
    }
  }
  return i;
}

std::size_t MultipartParser::on_header_bytes(std::string_view bytes, bool& complete) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Whole lines are taken at a time. A line cut off by the end of the input is appended as far
    // as it goes and completed by the next call.
    const void* lf = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
    std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1
                         : bytes.size();
    // header_block_ starts with the two bytes of the boundary line's end.
    if (header_block_.size() - 2 + (end - i) > kMaxHeaderBytes) {
      // The size is checked before the append, so the block stays within the capacity reserved for
      // it however long a line without an end gets.
      state_ = State::kFailed;
      error_ = kHeadersTooLarge;
      return end;
    }
    header_block_.append(bytes.data() + i, end - i);
    i = end;
    if (!lf) break;
    // There are at least three bytes here, the two the block starts with and the LF just added, so
    // both look-backs stay inside. A part without headers gives "\r\n\r\n": m is 4, byte 2 is '\r'
    // and byte 1 is '\n'.
    std::size_t m = header_block_.size();
    // A blank line, CRLF or (tolerated) a bare LF, ends the block.
    if (header_block_[m - 2] == '\n' ||
        (header_block_[m - 2] == '\r' && header_block_[m - 3] == '\n')) {
      complete = true;
      return i;
    }
    // Folded continuation lines count as lines too; the blank line that ends the block has
    // returned already.
    if (++header_lines_ > kMaxHeaderLines) {
      state_ = State::kFailed;
      error_ = kHeadersTooLarge;
      return i;
    }
  }
  return i;
}

VoidResult MultipartParser::parse_header_block() {
  std::string_view block(header_block_);
  block.remove_prefix(2);
  std::string name;
  std::string value;
  bool seen_disposition = false;
  bool seen_type = false;
  // A folded line may still extend the current value, so a field is handled only when the next one
  // starts or the block ends. The first content-disposition and the first content-type count, and
  // repeats are ignored.
  auto finish_field = [&] {
    if (name.empty()) return;
    std::string_view v = text::trim_blanks(value);
    if (!seen_disposition && iequals(name, "content-disposition")) {
      seen_disposition = true;
      parse_disposition(v, headers_);
    } else if (!seen_type && iequals(name, "content-type")) {
      seen_type = true;
      headers_.content_type = std::string(v);
    }
    name.clear();
    value.clear();
  };
  while (!block.empty()) {
    std::size_t lf = std::min(block.find('\n'), block.size() - 1);
    std::string_view line = block.substr(0, lf);
    block.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the block
    if (is_blank(line.front())) {
      // An obsolete folded continuation of the previous field.
      if (name.empty()) return fail(std::string(kInvalidHeaders));
      value += ' ';
      value += text::trim_blanks(line);
      continue;
    }
    finish_field();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(std::string(kInvalidHeaders));
    std::string_view field = line.substr(0, colon);
    // A blank before the colon is no token character, so "Name : x" makes the whole part invalid.
    if (!std::all_of(field.begin(), field.end(), is_token_char)) {
      return fail(std::string(kInvalidHeaders));
    }
    name.assign(field);
    value.assign(line.substr(colon + 1));
  }
  finish_field();
  return {};
}

Result<MultipartEvent> MultipartParser::step(std::string_view input, std::size_t max_data) {
  // With 0, on_content would hand out empty data and use nothing up, and a caller looping on it
  // would never advance.
  max_data = std::max<std::size_t>(max_data, 1);
  std::size_t used = 0;
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return fail(error_);

      case State::kEpilogue:
        // Whatever follows the closing delimiter is used up and ignored, without any check.
        held_.clear();
        return MultipartEvent{.kind = MultipartEvent::kNeedInput, .consumed = input.size()};

      case State::kPreamble:
      case State::kContent: {
        auto event = on_content(input, used, max_data);
        if (event) {
          event->consumed = used;
          return *event;
        }
        break;
      }

      case State::kDelimiter:
      case State::kDelimiterDash:
      case State::kDelimiterBlanks:
      case State::kDelimiterCr: {
        bool closed = false;
        // Held bytes came earlier in the body than `input`, so they are read first; the loop turns
        // to the input once they are gone.
        if (!held_.empty()) {
          held_.erase(0, on_delimiter_line(held_, closed));
        } else if (used < input.size()) {
          used += on_delimiter_line(input.substr(used), closed);
        } else {
          return MultipartEvent{.kind = MultipartEvent::kNeedInput, .consumed = used};
        }
        if (state_ == State::kFailed) return fail_with(std::string(kBadBoundaryLine));
        if (closed) {
          held_.clear();
          return MultipartEvent{.kind = MultipartEvent::kEnd, .consumed = used};
        }
        break;
      }

      case State::kHeaders: {
        bool complete = false;
        if (!held_.empty()) {
          held_.erase(0, on_header_bytes(held_, complete));
        } else if (used < input.size()) {
          used += on_header_bytes(input.substr(used), complete);
        } else {
          return MultipartEvent{.kind = MultipartEvent::kNeedInput, .consumed = used};
        }
        // on_header_bytes has set the state and the message already; fail_with also drops the held
        // bytes.
        if (state_ == State::kFailed) return fail_with(error_);
        if (complete) {
          if (auto parsed = parse_header_block(); !parsed) return fail_with(parsed.error());
          state_ = State::kContent;
          // `headers` points at the parser's own member, which begin_headers() resets for the next
          // part, so it must be copied before then.
          return MultipartEvent{
              .kind = MultipartEvent::kPartBegin, .consumed = used, .headers = &headers_};
        }
        break;
      }
    }
  }
}

// Only a closing delimiter makes a body complete: one that stops inside a part, or is empty, fails
// here.
VoidResult MultipartParser::finish() const {
  if (state_ == State::kEpilogue) return {};
  if (state_ == State::kFailed) return fail(error_);
  return fail(std::string(kIncomplete));
}

// ---------------------------------------------------------------------------
// MultipartReader

MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), parser_(std::move(boundary)), chunk_(new char[kChunkSize]) {}

std::unexpected<std::string> MultipartReader::fail_with(std::string message) {
  state_ = State::kFailed;
  error_ = std::move(message);
  return fail(error_);
}

// Runs the parser until it has something to report, reading the body only when it asks for input.
// With `may_block` false that request goes back to the caller instead. Event data may point into
// chunk_ and is good until the next call.
Result<MultipartEvent> MultipartReader::pump(std::size_t max_data, bool may_block) {
  for (;;) {
    auto event = parser_.step(pending_, max_data);
    if (!event) return fail_with(std::move(event.error()));
    pending_.remove_prefix(event->consumed);
    if (event->kind != MultipartEvent::kNeedInput || !may_block) return event;
    // The end of the body gives the parser one more step with no input. If it still asks for more,
    // the closing delimiter never came.
    if (body_ended_) return fail_with(std::string(kIncomplete));
    std::optional<BodyError> error;
    std::size_t n = body_.read(chunk_.get(), kChunkSize, error);
    if (error) return fail_with("failed to read stream: " + error->text);
    if (n == 0) body_ended_ = true;
    // The chunk can be overwritten because the parser asks for input only after using up all it
    // was given.
    pending_ = std::string_view(chunk_.get(), n);
  }
}

// May be called in the middle of a part: the unread content is pumped through and dropped until
// the next part begins. Once the end is reached, each call returns nullopt.
Result<std::optional<PartHeaders>> MultipartReader::next_part() {
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return fail(error_);
      case State::kEnded:
        return std::nullopt;
      case State::kBetweenParts:
      case State::kInPart:
        break;
    }
    auto event = pump(SIZE_MAX, true);
    if (!event) return fail(std::move(event.error()));
    switch (event->kind) {
      case MultipartEvent::kPartBegin:
        // Every part counts, also one without a field name.
        if (++parts_ > kMaxParts) {
          return fail_with("more than " + std::to_string(kMaxParts) + " parts");
        }
        state_ = State::kInPart;
        // Kept for read_text(), which needs the charset of the current part.
        content_type_ = event->headers->content_type;
        return *event->headers;
      case MultipartEvent::kEnd:
        state_ = State::kEnded;
        return std::nullopt;
      case MultipartEvent::kPartEnd:
        state_ = State::kBetweenParts;
        break;
      case MultipartEvent::kData:
      case MultipartEvent::kNeedInput:
        break;
    }
  }
}

// Returns 0 once the part has ended and also when no part is open. Fewer than `max` bytes do not
// mean the end, as the bytes in hand are returned rather than waiting for more.
Result<std::size_t> MultipartReader::read(char* buf, std::size_t max) {
  if (state_ == State::kFailed) return fail(error_);
  if (state_ != State::kInPart) return 0;
  std::size_t filled = 0;
  while (filled < max) {
    // Data in hand goes out before the body is asked for more, which may block.
    auto event = pump(max - filled, filled == 0);
    if (!event) {
      // The bytes already copied go out; the error waits for the next call.
      if (filled > 0) return filled;
      return fail(std::move(event.error()));
    }
    // The space left was passed to pump() as max_data, so the piece always fits into `buf`.
    if (event->kind == MultipartEvent::kData) {
      std::memcpy(buf + filled, event->data.data(), event->data.size());
      filled += event->data.size();
      continue;
    }
    if (event->kind == MultipartEvent::kNeedInput) break;
    if (event->kind == MultipartEvent::kPartEnd) {
      // The end is noted even when bytes go out with it, so the next call returns 0.
      state_ = State::kBetweenParts;
      break;
    }
    // The parser ends a part before anything else can begin.
    return fail_with(std::string(kIncomplete));
  }
  return filled;
}

Result<std::string> MultipartReader::read_text(std::size_t limit) {
  std::string bytes;
  constexpr std::size_t kStep = 16 * 1024;
  for (;;) {
    std::size_t old = bytes.size();
    // The string grows by a full step so that read() can fill it directly, and is then cut back to
    // what arrived.
    bytes.resize(old + kStep);
    auto n = read(bytes.data() + old, kStep);
    if (!n) return fail(std::move(n.error()));
    bytes.resize(old + *n);
    // text_bytes_ grows only by sizes that passed this check, so it stays within kMaxTextBytes and
    // the subtraction cannot wrap. Going over the shared total fails the reader for good.
    if (bytes.size() > kMaxTextBytes - text_bytes_) {
      return fail_with("text parts larger than " + std::to_string(kMaxTextBytes) +
                       " bytes together");
    }
    // This failure leaves state_ alone: the caller may go on with next_part(), which skips the
    // rest of the part. The bytes read so far still count towards the total.
    if (bytes.size() > limit) {
      text_bytes_ += bytes.size();
      return fail("text part too large");
    }
    if (*n == 0) break;
  }
  text_bytes_ += bytes.size();
  return decode_text_part(bytes, content_type_);
}

std::string decode_text_part(std::string_view bytes,
                             const std::optional<std::string>& content_type) {
  // `label` is a view into `params`, so `params` is declared outside the block to outlive the call
  // to decode_text.
  std::string_view label;
  std::vector<Parameter> params;
  if (content_type) {
    params = parse_parameters(*content_type);
    if (const auto* charset = find_parameter(params, "charset")) label = *charset;
  }
  return decode_text(bytes, label);
}

}  // namespace ruk::http
