/*
 * Feeds multipart bodies to the push parser and to the reader on top of a body source, and
 * requires the same parts, event order and error text however the bytes are split. Builders put
 * together a body from part texts and a closing delimiter; a scripted source hands it out in
 * chosen chunk sizes, and a collecting helper drains the reader into plain values that can be
 * compared. The reader is driven in one order: take the next part, read its content until zero
 * bytes come back, and repeat until there is no next part. Later tests cover header parameters,
 * boundary lookup, limits on fields, and the decoding of text by charset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/test_data.hpp"
#include "core/digest.hpp"
#include "core/text/utf8.hpp"
#include "http/extract.hpp"
#include "http/multipart.hpp"

namespace ruk::http {
namespace {

using namespace std::string_literals;

// 34 bytes long, so a full delimiter with its leading "\r\n--" takes 38. The boundary starts with
// dashes itself, so a run of dashes in content can already be a partial match.
constexpr std::string_view kBoundary = "----RukFormBoundary7MA4YWxkTrZu0gW";

// Serves a body in a given chunking, and can stop it with a BodyError once
// `fail_at` bytes have gone out.
class ScriptedBody : public BodyReader {
 public:
  // An empty chunk list means every read gives as much as the caller asks for. The sizes must not
  // be zero, because a read of zero bytes counts as the end of the body.
  ScriptedBody(std::string data, std::vector<std::size_t> chunks)
      : data_(std::move(data)), chunks_(std::move(chunks)) {}

  // Bytes before `offset` are still served; the error takes the place of the read that would start
  // there. An offset past the data has no effect, since the body then ends normally first.
  void fail_at(std::size_t offset, BodyError error) {
    fail_at_ = offset;
    error_ = std::move(error);
  }

  // Zero bytes with `error` unset is the clean end, zero bytes with it set is a failure. Only the
  // clean end sets `ended_`, so a second read after an error is tolerated while one after the end
  // fails the test.
  std::size_t read(char* buf, std::size_t max, std::optional<BodyError>& error) override {
    EXPECT_FALSE(ended_) << "read after the body ended";
    if (fail_at_ && offset_ >= *fail_at_) {
      error = error_;
      return 0;
    }
    std::size_t limit = data_.size();
    // Cutting the last chunk at the failure point keeps the offset exact: with 4096-byte chunks
    // and a failure at 100000, 24 full reads give 98304 bytes, the next gives 1696, and the one
    // after reports the error. It also keeps `limit - offset_` from wrapping below zero.
    if (fail_at_) limit = std::min(limit, *fail_at_);
    // The turn advances on each read, even when `max` cuts the chunk short; the rest of a cut
    // chunk is not carried over to the next read.
    std::size_t n = chunks_.empty() ? max : chunks_[turn_++ % chunks_.size()];
    n = std::min({n, max, limit - offset_});
    std::memcpy(buf, data_.data() + offset_, n);
    offset_ += n;
    if (n == 0) ended_ = true;
    return n;
  }

 private:
  std::string data_;
  std::vector<std::size_t> chunks_;
  std::size_t offset_ = 0;
  std::size_t turn_ = 0;
  bool ended_ = false;
  std::optional<std::size_t> fail_at_;
  BodyError error_{BodyError::kClientGone, ""};
};

// The fixed seed makes a failing split repeatable. The lower bound of 1 matters: a zero size would
// end a scripted body early and would not advance the loops that feed the parser directly.
std::vector<std::size_t> random_chunks(unsigned seed, std::size_t max_size) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, max_size);
  std::vector<std::size_t> chunks(97);
  for (auto& c : chunks) c = size(rng);
  return chunks;
}

// Every chunking the stream tests run through: 1..64 bytes, a few large sizes
// and random splits.
std::vector<std::vector<std::size_t>> all_chunkings() {
  // 80 chunkings in all. The sizes from 1 to 64 lie on both sides of the 38-byte delimiter, so it
  // arrives in single bytes, cut at varying places, and whole within one chunk.
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t n = 1; n <= 64; ++n) out.push_back({n});
  for (std::size_t n : {100, 1000, 4096, 65536}) out.push_back({n});
  for (unsigned seed = 1; seed <= 8; ++seed) out.push_back(random_chunks(seed, 200));
  for (unsigned seed = 1; seed <= 4; ++seed) out.push_back(random_chunks(seed, 100000));
  return out;
}

// Names at most the first four sizes, enough to tell the fixed chunkings apart in a failure
// message without printing all 97 sizes of a random one.
std::string describe(const std::vector<std::size_t>& chunks) {
  std::string s = "chunks";
  for (std::size_t i = 0; i < std::min<std::size_t>(chunks.size(), 4); ++i) {
    s += " " + std::to_string(chunks[i]);
  }
  return s;
}

// The optional fields keep a missing parameter apart from an empty one: filename="" must give an
// empty string, not nullopt.
struct Part {
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string content;
  bool operator==(const Part&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. Content is cut to 40
// bytes because some parts hold hundreds of kilobytes.
void PrintTo(const Part& p, std::ostream* os) {
  *os << "{name " << testing::PrintToString(p.name) << ", file "
      << testing::PrintToString(p.file_name) << ", type " << testing::PrintToString(p.content_type)
      << ", " << p.content.size() << " bytes " << testing::PrintToString(p.content.substr(0, 40))
      << "}";
}

// Parts and error can both be present: whatever was delivered before a failure stays in `parts`.
struct Form {
  std::vector<Part> parts;
  std::optional<std::string> error;  // where reading stopped, if it did not end cleanly
};

// Reads every part to its end, `read_size` bytes at a time.
Form read_form(BodyReader& body, std::size_t read_size = 4096) {
  Form form;
  MultipartReader reader(body, std::string(kBoundary));
  std::vector<char> buf(read_size);
  for (;;) {
    auto headers = reader.next_part();
    if (!headers) {
      form.error = headers.error();
      return form;
    }
    // Two layers: the outer result tells whether reading failed, the inner optional whether there
    // is another part. An empty optional in a good result is the clean end of the form.
    if (!*headers) return form;
    Part part{(*headers)->name, (*headers)->file_name, (*headers)->content_type, {}};
    for (;;) {
      auto n = reader.read(buf.data(), buf.size());
      if (!n) {
        // A part that breaks off is kept with the content received so far, so a test can check
        // what was delivered before the error. A failure in `next_part` adds no part.
        form.parts.push_back(std::move(part));
        form.error = n.error();
        return form;
      }
      // Zero ends this part only; the next call to `next_part` tells whether the form goes on.
      if (*n == 0) break;
      EXPECT_LE(*n, buf.size());
      part.content.append(buf.data(), *n);
    }
    form.parts.push_back(std::move(part));
  }
}

// `headers` carries no line break at its end. With none given, the delimiter line is followed
// directly by the blank line. The final "\r\n" belongs to the delimiter that comes next, not to
// the content, so another part or `closing()` has to follow.
std::string part_text(std::string_view headers, std::string_view content) {
  std::string s = "--" + std::string(kBoundary) + "\r\n";
  s += headers;
  if (!headers.empty()) s += "\r\n";
  s += "\r\n";  // the blank line that ends the header block
  s += content;
  s += "\r\n";
  return s;
}

// Has no line break in front because `part_text` leaves one. On its own it is a form without
// parts.
std::string closing() {
  return "--" + std::string(kBoundary) + "--\r\n";
}

// Content that looks like the boundary in every way short of being one.
std::string boundary_lookalikes() {
  std::string b(kBoundary);
  std::string s;
  // Each turn makes a parser that has begun to match give the bytes back as content. k = 0 yields
  // "\r\n--x" and k = 34 the whole boundary plus x. At k = 25 the added x happens to be the
  // boundary's next byte, so the mismatch shows only at the carriage return that follows.
  for (std::size_t k = 0; k <= b.size(); ++k) s += "\r\n--" + b.substr(0, k) + "x";
  s += "\r\n--" + b + "x";           // the full boundary, then a byte that no boundary line has
  s += "\r\n--" + b + "-x";          // ... and a single dash
  s += "--" + b + "\r\n";            // without the line break before it
  s += "\n--" + b + "\r\n";          // after a bare line feed
  s += "\r--" + b + "\r\n";          // after a bare carriage return
  s += "\r\r\n\r\n-\r\n--\r\n--\r";  // line breaks in odd shapes
  s += "\r\n-" + b;
  s += "\r\n";
  // Leaves a half-open "\r\n--" at the very end, so the byte appended after this string decides
  // whether a match goes on.
  s += "--";
  return s;
}

std::string sample_form() {
  // The s suffix is needed: the literal contains zero bytes, and a plain C string would stop at
  // the first. The file ends in a lone "\r", so the delimiter after it arrives as "\r\r\n--"; the
  // first carriage return is content and the second starts the delimiter.
  std::string file = "\xff\xd8\xff\xe0JFIF"s + boundary_lookalikes() + "\x00\r\n\xff\xd9\0\0\r"s;
  // The preamble holds a line that is the boundary plus an x. It must be skipped like other
  // preamble text and open no part.
  std::string body = "preamble that nobody reads\r\n--" + std::string(kBoundary) + "x\r\n";
  body += part_text("Content-Disposition: form-data; name=\"kind\"", "photo");
  body += part_text("content-disposition: form-data; name=\"album\"\r\nContent-Type: text/plain",
                    "Hochzeit 2024");
  body += part_text("Content-Disposition: form-data; name=\"empty\"", "");
  body += part_text("", "no headers at all");
  body += part_text(
      "Content-Disposition: form-data; name=\"file\"; filename=\"IMG 0001.jpg\"\r\n"
      "Content-Type: image/jpeg",
      file);
  body += closing();
  // A complete boundary line and a header after the closing delimiter: once the form has closed,
  // this must not begin another part.
  body += "epilogue\r\n--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data\r\n";
  return body;
}

std::vector<Part> sample_parts() {
  // Must stay the same expression as in `sample_form`, byte for byte. Nothing of the preamble or
  // the epilogue appears in the expected parts.
  std::string file = "\xff\xd8\xff\xe0JFIF"s + boundary_lookalikes() + "\x00\r\n\xff\xd9\0\0\r"s;
  return {
      {"kind", std::nullopt, std::nullopt, "photo"},
      {"album", std::nullopt, "text/plain", "Hochzeit 2024"},
      {"empty", std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt, "no headers at all"},
      {"file", "IMG 0001.jpg", "image/jpeg", file},
  };
}

TEST(MultipartReader, GivesTheSamePartsInEveryChunking) {
  const std::string body = sample_form();
  const auto expected = sample_parts();
  for (const auto& chunks : all_chunkings()) {
    // The caller's buffer varies independently of the chunks: with 1 or 7 bytes one chunk takes
    // several reads to drain, with 65536 the buffer is larger than most of the chunks.
    for (std::size_t read_size : {1, 7, 65536}) {
      ScriptedBody source(body, chunks);
      Form form = read_form(source, read_size);
      EXPECT_EQ(form.error, std::nullopt) << describe(chunks) << " read " << read_size;
      EXPECT_EQ(form.parts, expected) << describe(chunks) << " read " << read_size;
    }
  }
}

TEST(MultipartParser, ReportsEventsInOrderInEveryChunking) {
  const std::string body = sample_form();
  const auto expected = sample_parts();
  for (const auto& chunks : all_chunkings()) {
    MultipartParser parser{std::string(kBoundary)};
    std::vector<Part> parts;
    bool open = false;
    int ends = 0;
    // A failed ASSERT in here returns from the lambda only; the feeding loop goes on, and the test
    // is still marked as failed. `open` enforces the order: content and a part's end come only
    // inside a part, and a new part or the end of the form only outside one.
    auto sink = [&](const MultipartEvent& e) {
      switch (e.kind) {
        case MultipartEvent::kPartBegin:
          ASSERT_FALSE(open);
          open = true;
          parts.push_back({e.headers->name, e.headers->file_name, e.headers->content_type, {}});
          break;
        case MultipartEvent::kData:
          ASSERT_TRUE(open);
          ASSERT_FALSE(e.data.empty());
          parts.back().content.append(e.data);
          break;
        case MultipartEvent::kPartEnd:
          ASSERT_TRUE(open);
          open = false;
          break;
        case MultipartEvent::kEnd:
          ASSERT_FALSE(open);
          ++ends;
          break;
        // This kind belongs to the same enum but must not reach a sink; a feed that runs out of
        // bytes just returns.
        case MultipartEvent::kNeedInput:
          FAIL();
      }
    };
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < body.size(); ++turn) {
      std::size_t n = std::min(chunks[turn % chunks.size()], body.size() - offset);
      ASSERT_TRUE(parser.feed(std::string_view(body).substr(offset, n), sink)) << describe(chunks);
      offset += n;
    }
    // A body that stops too early is not an error for `feed`, as more could follow. Only `finish`
    // can tell, so it has to be called after the last chunk.
    EXPECT_TRUE(parser.finish()) << describe(chunks);
    EXPECT_EQ(ends, 1) << describe(chunks);
    EXPECT_EQ(parts, expected) << describe(chunks);
  }
}

TEST(MultipartReader, StreamsALargeFileFullOfBoundaryLookalikes) {
  std::mt19937 rng(7);
  std::string payload;
  const std::string lookalikes = boundary_lookalikes();
  // Random runs of up to 2999 bytes alternate with slices of the lookalikes that start anywhere,
  // so near-delimiters also begin and end in the middle. `substr` shortens a slice that would run
  // past the end.
  while (payload.size() < 3 * 1024 * 1024) {
    std::size_t run = rng() % 3000;
    for (std::size_t i = 0; i < run; ++i) payload += static_cast<char>(rng());
    std::size_t from = rng() % lookalikes.size();
    payload += lookalikes.substr(from, rng() % 300);
  }
  // The content is checked by digest and size as it streams through, so no second copy of some 3
  // MiB is gathered for each chunking.
  const std::string expected_md5 = test::md5_of(payload);
  std::string body = part_text("Content-Disposition: form-data; name=\"kind\"", "photo");
  body += part_text(
      "Content-Disposition: form-data; name=\"file\"; filename=\"big.raw\"\r\n"
      "Content-Type: application/octet-stream",
      payload);
  body += closing();

  std::vector<std::vector<std::size_t>> chunkings = {{1}, {2}, {3}, {17}, {64}, {4096}, {65536}};
  chunkings.push_back(random_chunks(3, 70000));
  chunkings.push_back(random_chunks(4, 50));
  for (const auto& chunks : chunkings) {
    ScriptedBody source(body, chunks);
    MultipartReader reader(source, std::string(kBoundary));
    auto first = reader.next_part();
    // Both layers are tested: the call succeeded, and there is a part.
    ASSERT_TRUE(first && *first);
    auto file = reader.next_part();  // skips "kind" unread
    ASSERT_TRUE(file && *file) << describe(chunks);
    ASSERT_EQ((*file)->file_name, "big.raw");
    Digest md5(Digest::Kind::kMd5);
    std::vector<char> buf(64 * 1024);
    std::size_t size = 0;
    for (;;) {
      auto n = reader.read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error();
      if (*n == 0) break;
      md5.update(buf.data(), *n);
      size += *n;
    }
    EXPECT_EQ(size, payload.size()) << describe(chunks);
    EXPECT_EQ(md5.hex(), expected_md5) << describe(chunks);
    auto end = reader.next_part();
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, std::nullopt);
  }
}

// `parts` is what must have been delivered by the time reading stops, also when `error` is set. An
// unset `error` means the form ended cleanly.
struct StreamCase {
  const char* what;
  std::string body;
  std::vector<Part> parts;
  std::optional<std::string> error;
};

TEST(MultipartReader, FramingAndErrors) {
  const std::string b(kBoundary);
  const std::string name_kind = "Content-Disposition: form-data; name=\"kind\"";
  // Some pairs differ in a single detail. A boundary followed by other text is skipped in the
  // preamble when that text touches it, but is an error after a space. When a body ends in
  // "\r\n--" and five boundary bytes, those bytes are held back and not delivered: the part has
  // "abc" and the form is incomplete. Bare line feeds are accepted in the boundary line and
  // headers, while the content here still ends at a "\r\n" delimiter.
  const std::vector<StreamCase> cases = {
      {"empty form", "--" + b + "--", {}, std::nullopt},
      {"closing delimiter without a line break, then epilogue",
       part_text(name_kind, "a") + "--" + b + "--epilogue",
       {{"kind", {}, {}, "a"}},
       std::nullopt},
      {"transport padding after the boundary",
       "--" + b + " \t\r\n" + name_kind + "\r\n\r\nabc\r\n--" + b + "\t\r\n" + name_kind +
           "\r\n\r\ndef\r\n--" + b + "--",
       {{"kind", {}, {}, "abc"}, {"kind", {}, {}, "def"}},
       std::nullopt},
      {"bare line feeds in the head",
       "--" + b + "\n" + "Content-Disposition: form-data; name=kind\n\nabc\r\n--" + b + "--",
       {{"kind", {}, {}, "abc"}},
       std::nullopt},
      {"lookalike lines in the preamble",
       "--" + b + "x\r\n\r\n--" + b + "-\r\n" + part_text(name_kind, "a") + closing(),
       {{"kind", {}, {}, "a"}},
       std::nullopt},
      {"empty body", "", {}, "incomplete multipart stream"},
      {"only a preamble", "hello world\r\n", {}, "incomplete multipart stream"},
      {"ends after the last part without the closing dashes",
       part_text(name_kind, "abc") + "--" + b + "\r\n",
       {{"kind", {}, {}, "abc"}},
       "incomplete multipart stream"},
      {"ends right after the last delimiter",
       part_text(name_kind, "abc") + "--" + b,
       {{"kind", {}, {}, "abc"}},
       "incomplete multipart stream"},
      {"ends inside a part's content",
       "--" + b + "\r\n" + name_kind + "\r\n\r\nabc\r\n--" + b.substr(0, 5),
       {{"kind", {}, {}, "abc"}},
       "incomplete multipart stream"},
      {"ends inside headers", "--" + b + "\r\n" + name_kind, {}, "incomplete multipart stream"},
      {"garbage after the boundary", "--" + b + " x\r\n", {}, "invalid multipart boundary line"},
      {"header line without a colon",
       "--" + b + "\r\nno colon here\r\n\r\nabc\r\n" + closing(),
       {},
       "invalid part headers"},
      {"space in a header name",
       "--" + b + "\r\nContent Type: x\r\n\r\nabc\r\n" + closing(),
       {},
       "invalid part headers"},
      {"folded header value",
       "--" + b + "\r\nContent-Disposition: form-data;\r\n name=\"kind\"\r\n\r\nabc\r\n" +
           closing(),
       {{"kind", {}, {}, "abc"}},
       std::nullopt},
      {"header block over 8 KiB",
       "--" + b + "\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\nabc\r\n" + closing(),
       {},
       "part headers too large"},
      {"too many header lines",
       [&] {
         std::string s = "--" + b + "\r\n";
         // 33 lines of 8 bytes are only 264 bytes, far below the size limit on the block, so it is
         // the number of lines that causes the error.
         for (int i = 0; i < 33; ++i) s += "X-H: 1\r\n";
         return s + "\r\nabc\r\n" + closing();
       }(),
       {},
       "part headers too large"},
  };
  for (const auto& c : cases) {
    // Single bytes, a size that cuts across line breaks and delimiters, and the whole body at
    // once: an error must neither depend on the split nor change which parts came before it.
    for (const auto& chunks : std::vector<std::vector<std::size_t>>{{1}, {3}, {65536}}) {
      ScriptedBody source(c.body, chunks);
      Form form = read_form(source);
      EXPECT_EQ(form.parts, c.parts) << c.what << " " << describe(chunks);
      EXPECT_EQ(form.error, c.error) << c.what << " " << describe(chunks);
    }
  }
}

TEST(MultipartReader, BodyErrorInsideAPartFailsTheRead) {
  const std::string body =
      part_text("Content-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"",
                std::string(200000, 'x')) +
      closing();
  for (auto kind : {BodyError::kClientGone, BodyError::kLimit}) {
    std::string text = kind == BodyError::kLimit ? "length limit exceeded" : "client went away";
    ScriptedBody source(body, {4096});
    // Lies well inside the 200000 bytes of content, so the part has opened and given data before
    // the body fails.
    source.fail_at(100000, BodyError{kind, text});
    MultipartReader reader(source, std::string(kBoundary));
    auto part = reader.next_part();
    ASSERT_TRUE(part && *part);
    std::vector<char> buf(8192);
    std::size_t total = 0;
    Result<std::size_t> n;
    while ((n = reader.read(buf.data(), buf.size())) && *n > 0) total += *n;
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "failed to read stream: " + text);
    // The failure offset counts from the start of the body, so the delimiter and headers take up
    // some of those 100000 bytes and the content delivered must be less.
    EXPECT_LT(total, 100000u);
    // The error stays: the part did not end cleanly, and the form is over.
    EXPECT_EQ(reader.read(buf.data(), buf.size()).error(), n.error());
    EXPECT_EQ(reader.next_part().error(), n.error());
  }
}

TEST(MultipartReader, NextPartSkipsWhatIsLeftOfAPart) {
  std::string body =
      part_text("Content-Disposition: form-data; name=\"a\"", std::string(300000, 'a'));
  body += part_text("Content-Disposition: form-data; name=\"b\"", "bee");
  body += part_text("Content-Disposition: form-data; name=\"c\"", "sea");
  body += closing();
  for (const auto& chunks : std::vector<std::vector<std::size_t>>{{1}, {5}, {65536}}) {
    ScriptedBody source(body, chunks);
    MultipartReader reader(source, std::string(kBoundary));
    auto a = reader.next_part();
    ASSERT_TRUE(a && *a);
    char buf[10];
    // Asks for at most ten of 300000 bytes. The following `next_part` has to read and drop the
    // rest, over many chunks, before it finds the next delimiter.
    ASSERT_TRUE(reader.read(buf, sizeof buf));  // some of "a", then leave it
    auto b = reader.next_part();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->name, "b");
    auto c = reader.next_part();  // "b" not read at all
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->name, "c");
    auto text = reader.read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "sea");
    // `read_text` has consumed the part, so a plain read afterwards finds its end and not the
    // start of something new.
    EXPECT_EQ(reader.read(buf, sizeof buf), 0u);
    auto end = reader.next_part();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, std::nullopt);
    // The end can be asked for again. The scripted source fails the test if the reader goes back
    // to it for more bytes after its end.
    EXPECT_EQ(reader.next_part(), std::nullopt);
  }
}

TEST(MultipartReader, ReadTextDecodesByThePartsCharsetAndHasALimit) {
  std::string body = part_text(
      "Content-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain; charset=gbk",
      "\xc4\xe3\xba\xc3");
  body += part_text("Content-Disposition: form-data; name=\"b\"", std::string(5000, 'b'));
  body += part_text("Content-Disposition: form-data; name=\"c\"", "\xe4\xbd\xa0\xff");
  body += closing();
  // The first part's text is four bytes long, so chunks of three cannot deliver it whole; the
  // decoding must not depend on where a chunk ends.
  ScriptedBody source(body, {3});
  MultipartReader reader(source, std::string(kBoundary));
  ASSERT_TRUE(reader.next_part());
  EXPECT_EQ(reader.read_text(), "你好");
  ASSERT_TRUE(reader.next_part());
  // This limit concerns one part only: 5000 bytes exceed 100, yet the next call still moves on to
  // part "c". Errors of the body or of the form as a whole stay instead.
  EXPECT_EQ(reader.read_text(100).error(), "text part too large");
  auto c = reader.next_part();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->name, "c");
  // The first three bytes are one valid UTF-8 character; the stray 0xFF becomes a replacement
  // character and does not fail the read.
  EXPECT_EQ(reader.read_text(), "你\xEF\xBF\xBD");
  EXPECT_EQ(reader.next_part(), std::nullopt);
}

// An upload holds a permit and a pool thread while its form is read: fields
// alone (a thousand parts, a megabyte of text) end the reading, whatever the
// body still holds; the contents a reader streams do not count.
TEST(MultipartReader, FieldsAloneCannotKeepAReaderBusy) {
  auto field = [](int i, std::string_view value) {
    return part_text("Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"", value);
  };
  std::string parts;
  for (int i = 0; i < 1000; ++i) parts += field(i, "v");
  {
    // Exactly 1000 parts pass, which fixes the limit as inclusive; the block below adds one more
    // and still gets the first 1000 before the error.
    ScriptedBody source(parts + closing(), {65536});
    Form form = read_form(source);
    EXPECT_FALSE(form.error);
    EXPECT_EQ(form.parts.size(), 1000u);
  }
  {
    ScriptedBody source(parts + field(1000, "v") + closing(), {65536});
    Form form = read_form(source);
    EXPECT_EQ(form.parts.size(), 1000u);
    EXPECT_EQ(form.error, "more than 1000 parts");
  }

  // A megabyte of text in sixteen fields, then one byte more.
  const std::string file =
      part_text("Content-Disposition: form-data; name=\"file\"; filename=\"a\"",
                std::string(3 * 1024 * 1024, 'x'));
  // The file comes first and is read with `read`. Its 3 MiB alone exceed the limit on text, so the
  // test would fail in the fields after it if streamed content were counted.
  std::string texts = file;
  for (int i = 0; i < 16; ++i) texts += field(i, std::string(64 * 1024, 't'));
  // 16 times 64 KiB is exactly 1048576 bytes and is allowed; the single "t" after it goes over.
  // The second file is still waiting in the body when reading ends.
  ScriptedBody source(texts + field(16, "t") + file + closing(), {65536});
  MultipartReader reader(source, std::string(kBoundary));
  ASSERT_TRUE(reader.next_part());
  char buf[65536];
  while (true) {
    auto n = reader.read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(reader.next_part());
    auto text = reader.read_text();
    ASSERT_TRUE(text) << i << ": " << text.error();
    EXPECT_EQ(text->size(), 64u * 1024);
  }
  ASSERT_TRUE(reader.next_part());
  EXPECT_EQ(reader.read_text().error(), "text parts larger than 1048576 bytes together");
  // Unlike a single part that is too large, going over the shared total ends the form: the next
  // part is refused with the same error.
  EXPECT_EQ(reader.next_part().error(), "text parts larger than 1048576 bytes together");
}

TEST(MultipartReader, BadBoundaryIsAnError) {
  // With an empty boundary these bytes would read as an opening line and a blank line, so the
  // error comes from the boundary being refused and not from a delimiter that is missing. The
  // constructor cannot report it; the first `next_part` does.
  ScriptedBody source("--\r\n\r\n--", {});
  MultipartReader reader(source, "");
  EXPECT_EQ(reader.next_part().error(), "invalid multipart boundary");
}

// Both results are optional, since a disposition may carry either parameter, both or none.
struct HeaderCase {
  std::string disposition;
  std::optional<std::string> name;
  std::optional<std::string> file_name;
};

TEST(MultipartParser, ReadsContentDisposition) {
  // Rules the cases fix: a backslash is dropped before a quote or another backslash but kept
  // before other characters, so C:\photos\a.jpg survives. The extended filename* wins over
  // filename, and the first of two names wins. A quoted value that is never closed loses that
  // parameter only. A disposition other than form-data gives no name at all.
  const std::vector<HeaderCase> cases = {
      {R"(form-data; name="kind"; filename="a b.jpg")", "kind", "a b.jpg"},
      {R"(form-data; name="a \"quoted\" name")", R"(a "quoted" name)", std::nullopt},
      {R"(form-data; name="back\\slash")", R"(back\slash)", std::nullopt},
      {"form-data; name=\"\xe6\x91\x84\xe5\xbd\xb1\"; filename=\"\xe5\xa9\x9a\xe7\xa4\xbc.jpg\"",
       "摄影", "婚礼.jpg"},
      {"form-data; name=\"caf\xe9\"", "caf\xEF\xBF\xBD", std::nullopt},
      {"form-data; name=kind", "kind", std::nullopt},
      {"form-data;name=kind;filename=x.jpg", "kind", "x.jpg"},
      {R"(FORM-DATA; NAME="kind"; FileName="x.jpg")", "kind", "x.jpg"},
      {R"(form-data ; name = "kind" ; filename = "x.jpg" )", "kind", "x.jpg"},
      {R"(form-data; filename="C:\photos\a.jpg"; name="file")", "file", R"(C:\photos\a.jpg)"},
      {R"(form-data; name="file"; filename="a.jpg"; filename*=UTF-8''%E5%A9%9A%E7%A4%BC.jpg)",
       "file", "婚礼.jpg"},
      {R"(form-data; name="file"; filename*=iso-8859-1'en'caf%E9.jpg)", "file", "café.jpg"},
      {R"(form-data; name="file"; filename="")", "file", ""},
      {R"(form-data; name="kind"; name="other")", "kind", std::nullopt},
      {R"(form-data; filename="x.jpg")", std::nullopt, "x.jpg"},
      {R"(form-data)", std::nullopt, std::nullopt},
      {R"(attachment; name="kind")", std::nullopt, std::nullopt},
      {R"(form-data; name="kind"; filename="unterminated)", "kind", std::nullopt},
      {R"(form-data; name="kind";;; filename="x")", "kind", "x"},
  };
  for (const auto& c : cases) {
    std::string body = part_text("Content-Disposition: " + c.disposition, "v") + closing();
    MultipartParser parser{std::string(kBoundary)};
    // Holds a copy of the headers, because the checks run after `feed` has returned and the event
    // is gone.
    std::optional<PartHeaders> seen;
    ASSERT_TRUE(parser.feed(body, [&](const MultipartEvent& e) {
      if (e.kind == MultipartEvent::kPartBegin) seen = *e.headers;
    })) << c.disposition;
    ASSERT_TRUE(seen) << c.disposition;
    EXPECT_EQ(seen->name, c.name) << c.disposition;
    EXPECT_EQ(seen->file_name, c.file_name) << c.disposition;
  }
}

TEST(MultipartBoundary, ComesFromTheContentType) {
  // Parameters are found whatever the case of the media type, and quotes around the value are
  // removed, so a boundary may contain a space or a colon.
  auto boundary = [](const std::string& content_type) {
    Headers headers;
    headers.add("Content-Type", content_type);
    return multipart_boundary(headers);
  };
  EXPECT_EQ(boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(boundary("Multipart/Form-Data;boundary=\"a b:c\""), "a b:c");
  EXPECT_EQ(boundary("multipart/form-data; charset=utf-8; boundary=----x"), "----x");
  EXPECT_EQ(boundary("application/json"), std::nullopt);
  EXPECT_EQ(boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary(Headers{}), std::nullopt);
  // Boundaries no body can use are the reader's to refuse.
  for (const std::string& unusable : {std::string("\"\""), std::string(201, 'a')}) {
    auto named = boundary("multipart/form-data; boundary=" + unusable);
    ASSERT_TRUE(named) << unusable;
    ScriptedBody source("--\r\n\r\n--", {});
    MultipartReader reader(source, *named);
    EXPECT_EQ(reader.next_part().error(), "invalid multipart boundary") << unusable;
  }
}

// What a parser made of a body fed in the given chunking: events with content
// joined, and the error or how the body ended.
std::string trace(const std::string& boundary, std::string_view body,
                  const std::vector<std::size_t>& chunks) {
  // Data events are appended without marks between them, since their number depends on the
  // chunking. Two traces are then equal exactly when parts, content and outcome agree in their
  // text form. A missing header value shows as "-".
  MultipartParser parser{boundary};
  std::string out;
  auto sink = [&](const MultipartEvent& e) {
    switch (e.kind) {
      case MultipartEvent::kPartBegin:
        out += "<begin " + e.headers->name.value_or("-") + " " +
               e.headers->file_name.value_or("-") + " " + e.headers->content_type.value_or("-") +
               ">";
        break;
      case MultipartEvent::kData:
        EXPECT_FALSE(e.data.empty());
        out.append(e.data);
        break;
      case MultipartEvent::kPartEnd:
        out += "<end>";
        break;
      case MultipartEvent::kEnd:
        out += "<closed>";
        break;
      case MultipartEvent::kNeedInput:
        ADD_FAILURE();
    }
  };
  std::size_t offset = 0;
  for (std::size_t turn = 0; offset < body.size(); ++turn) {
    // The sizes are used in a cycle and must not be zero, or the offset would stand still. An
    // empty body skips the loop and is judged by `finish` alone.
    std::size_t n = std::min(chunks[turn % chunks.size()], body.size() - offset);
    auto fed = parser.feed(body.substr(offset, n), sink);
    offset += n;
    // The trace ends at the first error, so neither later chunks nor `finish` can add to it, and
    // the point of failure becomes part of the comparison.
    if (!fed) return out + "<error " + fed.error() + ">";
  }
  auto finished = parser.finish();
  return out + (finished ? "<ok>" : "<error " + finished.error() + ">");
}

// Arbitrary bytes in arbitrary chunks: the same events and the same error as
// the whole body at once, never a crash or an overread (the sanitizer build
// runs this too).
TEST(MultipartParser, ArbitraryInputGivesTheSameResultInAnyChunking) {
  const std::string form = sample_form();
  std::mt19937 rng(11);
  for (int round = 0; round < 600; ++round) {
    std::string body = form;
    std::string boundary(kBoundary);
    if (round % 3 == 0) {
      // Few symbols, short boundary: delimiters, near-delimiters and blank lines everywhere.
      boundary = "xa" + std::string(rng() % 3, '-');
      body.resize(rng() % 600);
      // Seven symbols, all of them used by delimiters and headers. The boundary may itself end in
      // up to two dashes, which puts it close to the closing form: with "xa--" as the boundary,
      // "--xa--" only opens a part.
      for (auto& c : body) c = "\r\n-xa: "[rng() % 7];
    } else {
      // Zero to seven changes; with zero the form stays as it is. An erase removes at most 15
      // bytes, so seven of them take 105 at most and the much longer form never becomes empty,
      // which would make the modulo below divide by zero.
      for (int m = static_cast<int>(rng() % 8); m > 0; --m) {
        std::size_t at = rng() % body.size();
        switch (rng() % 3) {
          case 0:
            body[at] = static_cast<char>(rng());
            break;
          case 1:
            body.erase(at, rng() % 16);
            break;
          default:
            // Inserts a delimiter's beginning of any length, from "\r\n--" alone up to the whole
            // boundary, which can split a part or turn up inside a header block.
            body.insert(at, "\r\n--" + boundary.substr(0, rng() % (boundary.size() + 1)));
            break;
        }
      }
    }
    // One chunk longer than the body feeds it in a single call. That result is the reference,
    // whether it is a success or an error; no particular outcome is expected of such a body.
    const std::string whole = trace(boundary, body, {body.size() + 1});
    for (const auto& chunks : {std::vector<std::size_t>{1}, std::vector<std::size_t>{2},
                               random_chunks(round, 5), random_chunks(round + 1000, 60)}) {
      ASSERT_EQ(trace(boundary, body, chunks), whole)
          << "round " << round << " " << describe(chunks);
    }
  }
}

// An unset `content_type` stands for a part without that header, which differs from a header
// without a charset.
struct CharsetCase {
  std::optional<std::string> content_type;
  std::string bytes;
  std::string text;
};

TEST(DecodeTextPart, FollowsTheCharsetLabel) {
  // A byte order mark wins over the label, and without a mark "utf-16" is read as little-endian.
  // Unknown, empty and missing labels fall back to UTF-8, while latin1 and us-ascii are read as
  // windows-1252, so 0x80 gives the euro sign. Broken sequences become replacement characters and
  // keep a following ASCII byte: "\xc4\x20x" in gbk still yields the space and the x. Some
  // literals are split in two because a hex escape would otherwise swallow a following "a".
  const std::vector<CharsetCase> cases = {
      {std::nullopt, "h\xc3\xa9", "hé"},
      {"text/plain", "\xe4\xbd\xa0\xe5\xa5\xbd", "你好"},
      {"text/plain; charset=UTF-8",
       "\xef\xbb\xbf"
       "abc",
       "abc"},
      {"text/plain; charset=utf8", "a\xffz", "a\xEF\xBF\xBDz"},
      {"text/plain; charset=unicode-1-1-utf-8", "\xc3\xa9", "é"},
      {"text/plain; charset=gbk", "\xc4\xe3\xba\xc3", "你好"},
      {"text/plain; charset=GB2312", "\xc4\xe3\xba\xc3", "你好"},
      {"text/plain; charset=\" gbk \"", "\xc4\xe3\xba\xc3", "你好"},
      {"text/plain;CHARSET=gbk", "\xc4\xe3\xba\xc3", "你好"},
      {"text/plain; charset=gbk", "\xef\xbb\xbf\xe4\xbd\xa0", "你"},  // the mark wins
      {"text/plain; charset=gbk", "\xc4\x20x", "\xEF\xBF\xBD x"},
      {"text/plain; charset=gbk", "ab\xc4", "ab\xEF\xBF\xBD"},
      {"text/plain; charset=gbk", "\x80", "€"},
      {"text/plain; charset=gb18030", "\x81\x30\x81\x30", "\xc2\x80"},
      {"text/plain; charset=utf-16le", "\xff\xfe\x60\x4f\x7d\x59", "你好"},
      {"text/plain; charset=utf-8", "\xff\xfe\x60\x4f\x7d\x59", "你好"},
      {"text/plain", "\xfe\xff\x4f\x60\x59\x7d", "你好"},
      {"text/plain; charset=utf-16", "a\0b\0"s, "ab"},
      {"text/plain; charset=utf-16be", "\0a\xd8\x3d\xde\x00"s, "a😀"},
      {"text/plain; charset=utf-16le",
       "\x00\xd8"
       "a\0"s,
       "\xEF\xBF\xBD"
       "a"},
      {"text/plain; charset=utf-16le", "a\0b"s, "a\xEF\xBF\xBD"},
      {"text/plain; charset=latin1", "caf\xe9", "café"},
      {"text/plain; charset=iso-8859-1", "\xe9", "é"},
      {"text/plain; charset=us-ascii", "\x80", "€"},
      {"text/plain; charset=windows-1252", "\x81", "\xc2\x81"},
      {"text/plain; charset=windows-1253", "\xaa", "\xEF\xBF\xBD"},
      {"text/plain; charset=iso-8859-2", "\xb1", "ą"},
      {"text/plain; charset=iso-8859-15", "\xa4", "€"},
      {"text/plain; charset=windows-1251", "\xc0", "А"},
      {"text/plain; charset=koi8-r", "\xc1", "а"},
      {"text/plain; charset=shift_jis", "\x82\xa0", "あ"},
      {"text/plain; charset=euc-jp", "\xa4\xa2", "あ"},
      {"text/plain; charset=euc-kr", "\xc7\xd1", "한"},
      {"text/plain; charset=iso-2022-jp", "a\x1b$B$\"\x1b(Bb", "aあb"},
      {"text/plain; charset=big5", "\xa4\xa4", "中"},
      {"text/plain; charset=iso-2022-kr", "abc", "\xEF\xBF\xBD"},
      {"text/plain; charset=x-user-defined", "a\x80", "a\xef\x9e\x80"},
      {"text/plain; charset=x-unknown", "a\xff", "a\xEF\xBF\xBD"},
      {"text/plain; charset=", "\xc3\xa9", "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text_part(c.bytes, c.content_type), c.text)
        << c.content_type.value_or("(none)");
  }
}

TEST(DecodeTextPart, AlwaysGivesValidUtf8) {
  std::mt19937 rng(5);
  for (const char* label : {"utf-8", "gbk", "gb18030", "big5", "shift_jis", "euc-jp", "euc-kr",
                            "iso-2022-jp", "utf-16le", "utf-16be", "windows-1253", "koi8-u",
                            "x-mac-cyrillic", "ibm866", "x-user-defined"}) {
    for (int round = 0; round < 50; ++round) {
      // Lengths run from 0 to 63, so the empty text is covered, and multi-byte sequences are often
      // cut off at the end.
      std::string bytes(rng() % 64, '\0');
      for (auto& b : bytes) b = static_cast<char>(rng());
      // Takes the charset label itself, where `decode_text_part` takes a whole content type and
      // finds the label in it.
      std::string text = decode_text(bytes, label);
      // The text itself is not compared, as random bytes have no expected meaning; the rule is
      // that whatever the decoder is given, it returns well-formed UTF-8.
      EXPECT_TRUE(text::is_valid_utf8(text)) << label;
    }
  }
}

}  // namespace
}  // namespace ruk::http
