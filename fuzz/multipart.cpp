// multipart/form-data bodies as uploads send them, cut into arbitrary pieces.
//
// Input: byte 0 picks the boundary (high bit set: charset mode, below), the
// last choice being a length byte and that many bytes of the input; then a
// byte says how many chunk lengths follow (0..7), then those lengths, then a
// byte for the largest data event (0: unlimited); the rest is the body.
//
// Properties: the parser's events (part headers, each part's content, part
// ends, the closing delimiter) and its final error are the same for every
// chunking and every data-event size as for the whole body fed at once; the
// pull reader that uploads use sees the same parts and the same error; every
// decoded text part is valid UTF-8.
//
// Charset mode: "<label>\n<bytes>" decoded by label and by content type must
// give valid UTF-8, whatever the label and the bytes.
//
// Form mode (byte 0 is 0x40..0x7F): the input describes parts (a length-prefixed
// name, a flag byte, a length-prefixed content), which are written as a
// browser writes a form; reading that body must give back exactly those parts.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "http/extract.hpp"
#include "http/multipart.hpp"

namespace {

using ruk::http::MultipartEvent;
using ruk::http::MultipartParser;
using ruk::http::PartHeaders;

constexpr std::string_view kBoundaries[] = {
    "XyZ",
    "----WebKitFormBoundary7MA4YWxkTrZu0gW",
    "-",
    "a",
};

struct Part {
  PartHeaders headers;
  std::string content;
  bool ended = false;
  bool operator==(const Part& o) const {
    return headers.name == o.headers.name && headers.file_name == o.headers.file_name &&
           headers.content_type == o.headers.content_type && content == o.content &&
           ended == o.ended;
  }
};

// Everything a reader of the body can learn from the events, independent of
// how content was cut into data events.
struct Outcome {
  std::vector<Part> parts;
  bool closed = false;
  std::string preamble_data;  // content outside any part: must stay empty
  std::optional<std::string> error;
  bool operator==(const Outcome& o) const {
    return parts == o.parts && closed == o.closed && preamble_data == o.preamble_data &&
           error == o.error;
  }
};

std::string describe(const Outcome& o) {
  std::string s = "parts=" + std::to_string(o.parts.size()) + " closed=" + (o.closed ? "1" : "0");
  for (const auto& p : o.parts) {
    s += " [" + p.headers.name.value_or("-") + "|" + std::to_string(p.content.size()) +
         (p.ended ? "|end" : "") + "]";
  }
  s += " error=" + o.error.value_or("-");
  return s;
}

class Recorder {
 public:
  void on(const MultipartEvent& e) {
    RUK_FUZZ_CHECK(!out_.closed);
    switch (e.kind) {
      case MultipartEvent::kNeedInput:
        break;
      case MultipartEvent::kPartBegin:
        RUK_FUZZ_CHECK(e.headers != nullptr);
        RUK_FUZZ_CHECK(out_.parts.empty() || out_.parts.back().ended);
        out_.parts.push_back(Part{*e.headers, {}, false});
        for (const auto* text : {&e.headers->name, &e.headers->file_name}) {
          if (*text) RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(**text));
        }
        break;
      case MultipartEvent::kData:
        RUK_FUZZ_CHECK(!e.data.empty());
        if (out_.parts.empty() || out_.parts.back().ended) {
          out_.preamble_data.append(e.data);
        } else {
          out_.parts.back().content.append(e.data);
        }
        break;
      case MultipartEvent::kPartEnd:
        RUK_FUZZ_CHECK(!out_.parts.empty() && !out_.parts.back().ended);
        out_.parts.back().ended = true;
        break;
      case MultipartEvent::kEnd:
        RUK_FUZZ_CHECK(out_.parts.empty() || out_.parts.back().ended);
        out_.closed = true;
        break;
    }
  }
  Outcome& outcome() { return out_; }

 private:
  Outcome out_;
};

Outcome feed_whole(std::string_view boundary, std::string_view body) {
  MultipartParser parser{std::string(boundary)};
  Recorder rec;
  auto fed = parser.feed(body, [&](const MultipartEvent& e) { rec.on(e); });
  Outcome out = std::move(rec.outcome());
  if (!fed) {
    out.error = fed.error();
  } else if (auto finished = parser.finish(); !finished) {
    out.error = finished.error();
  }
  RUK_FUZZ_CHECK(out.closed == parser.ended());
  return out;
}

// Steps through each chunk with at most `max_data` bytes per data event.
Outcome step_chunks(std::string_view boundary, std::string_view body,
                    const std::vector<std::size_t>& lengths, std::size_t max_data) {
  MultipartParser parser{std::string(boundary)};
  Recorder rec;
  std::size_t next = 0;
  std::optional<std::string> error;
  while (!error) {
    std::size_t n = std::min(lengths[next++ % lengths.size()], body.size());
    std::string_view chunk = body.substr(0, n);
    body.remove_prefix(n);
    for (;;) {
      auto event = parser.step(chunk, max_data);
      if (!event) {
        error = event.error();
        // Errors stay.
        auto again = parser.step("x", max_data);
        RUK_FUZZ_CHECK(!again && again.error() == *error);
        break;
      }
      RUK_FUZZ_CHECK(event->consumed <= chunk.size());
      if (event->kind == MultipartEvent::kData) RUK_FUZZ_CHECK(event->data.size() <= max_data);
      chunk.remove_prefix(event->consumed);
      if (event->kind == MultipartEvent::kNeedInput) {
        RUK_FUZZ_CHECK(chunk.empty());
        break;
      }
      rec.on(*event);
    }
    if (body.empty()) break;
  }
  Outcome out = std::move(rec.outcome());
  if (error) {
    out.error = error;
  } else if (auto finished = parser.finish(); !finished) {
    out.error = finished.error();
  }
  return out;
}

// A request body handed out in the given read sizes.
class ChunkedBody : public ruk::http::BodyReader {
 public:
  ChunkedBody(std::string_view bytes, const std::vector<std::size_t>& lengths)
      : bytes_(bytes), lengths_(lengths) {}
  std::size_t read(char* buf, std::size_t max, std::optional<ruk::http::BodyError>&) override {
    // A reader never gets 0 before the end: that would end the body.
    std::size_t want = std::max<std::size_t>(1, lengths_[next_++ % lengths_.size()]);
    std::size_t n = std::min({max, want, bytes_.size()});
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::vector<std::size_t> lengths_;
  std::size_t next_ = 0;
};

// The parts as the upload handler reads them: each part's content through
// read() in buffers of varying size.
Outcome pull(std::string_view boundary, std::string_view body,
             const std::vector<std::size_t>& lengths, std::size_t buffer_size) {
  ChunkedBody reader(body, lengths);
  ruk::http::MultipartReader form(reader, std::string(boundary));
  Outcome out;
  std::vector<char> buf(buffer_size);
  for (;;) {
    auto part = form.next_part();
    if (!part) {
      out.error = part.error();
      break;
    }
    if (!*part) {
      out.closed = true;
      break;
    }
    out.parts.push_back(Part{**part, {}, false});
    for (;;) {
      auto n = form.read(buf.data(), buf.size());
      if (!n) {
        out.error = n.error();
        break;
      }
      if (*n == 0) break;
      RUK_FUZZ_CHECK(*n <= buf.size());
      out.parts.back().content.append(buf.data(), *n);
    }
    if (out.error) break;
  }
  return out;
}

void check_text_part(std::string_view bytes, const std::optional<std::string>& content_type) {
  std::string text = ruk::http::decode_text_part(bytes, content_type);
  RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(text));
}

void charset_mode(std::string_view input) {
  auto nl = input.find('\n');
  std::string_view label = input.substr(0, std::min(nl, input.size()));
  std::string_view bytes = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
  std::string decoded = ruk::http::decode_text(bytes, label);
  RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(decoded));
  check_text_part(bytes, "text/plain; charset=" + std::string(label));
  check_text_part(bytes, "text/plain; charset=\"" + std::string(label) + "\"");
  check_text_part(input, std::nullopt);
  check_text_part(bytes, std::string(label));
  // The same label as a request's content type.
  ruk::http::Headers headers;
  headers.add("content-type", std::string(label));
  if (auto boundary = ruk::http::multipart_boundary(headers)) {
    // Only visible text gets this far, so no line break can split a delimiter.
    RUK_FUZZ_CHECK(boundary->find_first_of("\r\n") == std::string::npos);
    MultipartParser parser{*boundary};
  }
}

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string content;
};

// A name a browser can put between quotes as it stands: UTF-8 without quotes,
// backslashes and line breaks (browsers percent-encode those).
std::string quotable(std::string_view bytes) {
  std::string out = ruk::text::to_valid_utf8_lossy(bytes);
  for (char& c : out) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '\0') c = '_';
  }
  return out;
}

void form_mode(ruk::fuzz::Bytes& in) {
  std::vector<FormPart> parts;
  while (!in.rest().empty() && parts.size() < 8) {
    FormPart part;
    part.name = quotable(in.take(in.byte() % 32));
    std::uint8_t flags = in.byte();
    if (flags & 1) part.file_name = quotable(in.take(in.byte() % 32));
    if (flags & 2) part.content_type = "text/plain; charset=utf-8";
    std::size_t length = in.byte() | (std::size_t{in.byte()} << 8);
    part.content = std::string(in.take(length));
    parts.push_back(std::move(part));
  }
  // Browsers choose a boundary that no content holds.
  std::optional<std::string_view> boundary;
  for (std::string_view b : kBoundaries) {
    bool clash = std::any_of(parts.begin(), parts.end(), [&](const FormPart& p) {
      return p.content.find("--" + std::string(b)) != std::string::npos;
    });
    if (!clash) {
      boundary = b;
      break;
    }
  }
  if (!boundary) return;
  std::string body;
  for (const auto& p : parts) {
    body += "--" + std::string(*boundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  body += "--" + std::string(*boundary) + "--\r\n";

  Outcome read = feed_whole(*boundary, body);
  RUK_FUZZ_CHECK_MSG(!read.error && read.closed, describe(read));
  RUK_FUZZ_CHECK_MSG(read.parts.size() == parts.size(), describe(read));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& got = read.parts[i];
    RUK_FUZZ_CHECK(got.ended);
    RUK_FUZZ_CHECK_MSG(got.headers.name == parts[i].name, parts[i].name);
    RUK_FUZZ_CHECK_MSG(got.headers.file_name == parts[i].file_name, parts[i].name);
    RUK_FUZZ_CHECK(got.headers.content_type == parts[i].content_type);
    RUK_FUZZ_CHECK_MSG(got.content == parts[i].content, parts[i].name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ruk::fuzz::Bytes in(data, size);
  std::uint8_t mode = in.byte();
  if (mode & 0x80) {
    charset_mode(in.rest());
    return 0;
  }
  if (mode & 0x40) {
    form_mode(in);
    return 0;
  }
  // One choice more than the table: a boundary taken from the input.
  std::string_view boundary;
  if (std::size_t pick = mode % (std::size(kBoundaries) + 1); pick < std::size(kBoundaries)) {
    boundary = kBoundaries[pick];
  } else {
    boundary = in.take(in.byte() % 16 + 1);
  }
  std::vector<std::size_t> lengths;
  for (int n = in.byte() % 8; n > 0; --n) lengths.push_back(in.byte());
  std::uint8_t max_byte = in.byte();
  std::size_t max_data = max_byte == 0 ? SIZE_MAX : max_byte;
  std::string_view body = in.rest();
  // Bodies larger than this say nothing new and slow every run down.
  if (body.size() > 64 * 1024) return 0;
  if (std::all_of(lengths.begin(), lengths.end(), [](std::size_t n) { return n == 0; })) {
    lengths.push_back(1);
  }

  Outcome whole = feed_whole(boundary, body);
  RUK_FUZZ_CHECK(whole.preamble_data.empty());

  const std::vector<std::size_t> one_by_one{1};
  for (const std::vector<std::size_t>* cut : {&std::as_const(lengths), &one_by_one}) {
    Outcome stepped = step_chunks(boundary, body, *cut, max_data);
    RUK_FUZZ_CHECK_MSG(stepped == whole, describe(stepped) + " vs " + describe(whole));
  }
  Outcome stepped_small = step_chunks(boundary, body, lengths, 1);
  RUK_FUZZ_CHECK_MSG(stepped_small == whole, describe(stepped_small) + " vs " + describe(whole));

  // The pull reader knows no part ends, only where the content stopped.
  Outcome expected = whole;
  for (auto& p : expected.parts) p.ended = false;
  Outcome pulled = pull(boundary, body, lengths, std::max<std::size_t>(1, max_data % 4096));
  RUK_FUZZ_CHECK_MSG(pulled == expected, describe(pulled) + " vs " + describe(expected));

  for (const auto& part : whole.parts) check_text_part(part.content, part.headers.content_type);
  return 0;
}
