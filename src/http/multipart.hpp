#pragma once

// multipart/form-data bodies (RFC 7578 framing over RFC 2046), read as a
// stream: photo uploads of up to a gigabyte go through here, so nothing in
// this file holds more of a body than a bounded window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/message.hpp"

namespace ruk::http {

struct PartHeaders {
  std::optional<std::string> name;          // Content-Disposition: form-data; name="..."
  std::optional<std::string> file_name;     // filename*="..." when it decodes, else filename="..."
  std::optional<std::string> content_type;  // the part's Content-Type value, as sent
};

// What one step of MultipartParser found.
struct MultipartEvent {
  enum Kind {
    kNeedInput,  // all of the input was taken; nothing more can be said without more
    kPartBegin,  // a part's header block ended: `headers`
    kData,       // content of the current part: `data`
    kPartEnd,    // the current part's content ended at a delimiter
    kEnd,        // the closing delimiter: nothing after it is looked at
  };
  Kind kind = kNeedInput;
  // Bytes of the step's input that were taken, whatever the kind.
  std::size_t consumed = 0;
  // kData: views the step's input or the parser's own small buffer; valid until the next step.
  std::string_view data;
  // kPartBegin: owned by the parser; valid until the next part begins.
  const PartHeaders* headers = nullptr;
};

// Push parser: takes any chunking of a body and reports part starts, content and
// part ends in order. It copies only header blocks (bounded) and the few bytes at
// a chunk's end that might begin a delimiter; content is handed out in place.
// Arbitrary input in arbitrary chunks ends in an event or an error, never more memory.
class MultipartParser {
 public:
  static constexpr std::size_t kMaxBoundaryLength = 200;
  static constexpr std::size_t kMaxHeaderBytes = 8192;
  static constexpr std::size_t kMaxHeaderLines = 32;

  // A boundary that is empty, too long or holds a line break makes every step fail.
  explicit MultipartParser(std::string boundary);

  // Takes a prefix of `input` and returns the next event. kData events carry at
  // most `max_data` bytes (at least one). Content that may turn out to begin a
  // delimiter is held back until the following bytes decide it. The next step's
  // input must begin with the bytes this one did not take. After an error every
  // further step returns the same error.
  Result<MultipartEvent> step(std::string_view input, std::size_t max_data = SIZE_MAX);

  // Feeds a whole chunk, calling `sink(const MultipartEvent&)` for every event
  // but kNeedInput. Stops at the first error.
  template <class Sink>
  VoidResult feed(std::string_view chunk, Sink&& sink) {
    for (;;) {
      auto event = step(chunk);
      if (!event) return fail(std::move(event.error()));
      chunk.remove_prefix(event->consumed);
      if (event->kind == MultipartEvent::kNeedInput) return {};
      sink(*event);
    }
  }

  // The body ended: fine after the closing delimiter, an error before it.
  VoidResult finish() const;
  // The closing delimiter has been seen.
  bool ended() const { return state_ == State::kEpilogue; }

 private:
  enum class State : unsigned char {
    kPreamble,
    kDelimiter,        // right after "--boundary"
    kDelimiterDash,    // after "--boundary-"
    kDelimiterBlanks,  // transport padding after the boundary
    kDelimiterCr,      // the boundary line's CR
    kHeaders,
    kContent,
    kEpilogue,
    kFailed,
  };

  struct Scan {
    std::size_t pos;  // where a delimiter begins, or how many bytes surely are content
    bool found;
  };
  Scan scan(std::string_view window) const;
  // Preamble and content share the scan; preamble bytes are dropped.
  std::optional<MultipartEvent> on_content(std::string_view input, std::size_t& used,
                                           std::size_t max_data);
  std::size_t on_delimiter_line(std::string_view bytes, bool& closed);
  std::size_t on_header_bytes(std::string_view bytes, bool& complete);
  void begin_headers();
  VoidResult parse_header_block();
  Result<MultipartEvent> fail_with(std::string message);

  std::string delimiter_;  // "\r\n--" + boundary
  // Bytes taken from earlier input but not yet accounted for: the end of a chunk
  // that may begin a delimiter, or the byte after a delimiter that decided it.
  std::string held_;
  std::string joined_;  // held_ followed by the start of the next input, to decide it
  // How many of the next stream bytes an earlier scan already found to be
  // content: small reads over a large chunk then do not scan it again each time.
  // A caller always offers the untaken rest of its input again, so this holds
  // however the stream is chunked.
  std::size_t known_content_ = 0;
  std::string header_block_;
  std::size_t header_lines_ = 0;
  PartHeaders headers_;
  std::string error_;
  State state_ = State::kPreamble;
};

// Pull reader over a request body, for a blocking-pool thread: reads the body in
// chunks of kChunkSize and hands out one part at a time.
class MultipartReader {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;
  static constexpr std::size_t kDefaultTextLimit = 1024 * 1024;
  // What one form may hold besides the contents it streams: its parts, and
  // the bytes of all parts read as text together. A form beyond either fails
  // the reader, so that fields alone cannot keep a reader (and an upload's
  // permit) busy for the length of a gigabyte body.
  static constexpr std::size_t kMaxParts = 1000;
  static constexpr std::size_t kMaxTextBytes = 1024 * 1024;

  MultipartReader(BodyReader& body, std::string boundary);

  // The next part's headers, skipping whatever is left of the current part;
  // std::nullopt once the closing delimiter has been read (the epilogue is not
  // read). An error when the body cannot be read or is malformed; errors stay.
  Result<std::optional<PartHeaders>> next_part();
  // Up to `max` bytes of the current part's content; 0 at its end (and when no
  // part is current). Returns what it has rather than block for more.
  Result<std::size_t> read(char* buf, std::size_t max);
  // The rest of the current part, decoded with decode_text_part. More than
  // `limit` bytes is an error ("text part too large"); the part's remainder is
  // then still there for next_part to skip. More than kMaxTextBytes read as
  // text in the whole form fails the reader.
  Result<std::string> read_text(std::size_t limit = kDefaultTextLimit);

 private:
  enum class State : unsigned char { kBetweenParts, kInPart, kEnded, kFailed };
  // The next event but kNeedInput, reading the body as needed; with `may_block`
  // false a kNeedInput comes back instead of a read.
  Result<MultipartEvent> pump(std::size_t max_data, bool may_block);
  std::unexpected<std::string> fail_with(std::string message);

  BodyReader& body_;
  MultipartParser parser_;
  std::unique_ptr<char[]> chunk_;
  std::string_view pending_;  // of chunk_, not yet given to the parser
  bool body_ended_ = false;
  State state_ = State::kBetweenParts;
  std::string error_;
  std::optional<std::string> content_type_;  // of the current part
  std::size_t parts_ = 0;
  std::size_t text_bytes_ = 0;
};

// Decodes a text part to UTF-8 by the charset parameter of its content type
// (WHATWG Encoding Standard labels); UTF-8 when there is none or it is unknown.
// A byte-order mark wins over the label and is dropped. Undecodable bytes become
// U+FFFD: the result is always valid UTF-8.
std::string decode_text_part(std::string_view bytes,
                             const std::optional<std::string>& content_type);

// The same by an encoding label ("utf-8", "latin1", "gbk", ...) directly.
std::string decode_text(std::string_view bytes, std::string_view charset_label);

}  // namespace ruk::http
