// A text read from a source a piece at a time (a task file far larger than
// the memory the server gives it) reads exactly as the whole text does:
// the same values, and the same messages at the same lines and columns,
// wherever the pieces end and after the reader has dropped what it passed.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "support/text_pieces.hpp"

namespace ruk {
namespace {

struct Entry {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool operator==(const Entry&) const = default;
};

}  // namespace
}  // namespace ruk

namespace ruk::json {
template <>
struct RecordTraits<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::make_tuple(
      field("name", &Entry::name), field("count", &Entry::count), field("note", &Entry::note));
};
}  // namespace ruk::json

namespace ruk {
namespace {

std::string outcome(const json::Parsed<std::vector<Entry>>& read) {
  if (!read) return read.error().to_string();
  const Entry& last = read->back();
  return "ok: " + std::to_string(read->size()) + " entries, last " + last.name.substr(0, 20) +
         " (" + std::to_string(last.name.size()) + " bytes) " + std::to_string(last.count);
}

TEST(TextReadInPieces, ReadsAsTheWholeTextWhereverThePiecesEnd) {
  // Some 650 KB of entries over many lines before each case's tail, so that
  // the reader drops what it has passed more than once before the tail.
  std::string head = "[";
  for (int i = 0; i < 10000; ++i) {
    head += "\n  {\"name\": \"entry " + std::to_string(i) + "\", \"count\": " + std::to_string(i) +
            ", \"note\": null, \"skipped\": [1, {}]},";
  }
  const std::string long_name(700 << 10, 'x');  // longer than all that is held
  const std::string tails[] = {
      "\n  {\"name\": \"end\", \"count\": 7}\n]\n",
      "\n  {\"name\": \"" + long_name + "\", \"count\": 1}]",
      R"({"name": "\u00e9\ud83d\ude00\n", "count": 2}])",
      R"({"name": "x", "count": 12345678901}])",
      R"({"name": "x", "count": 1.5e3}])",
      R"({"name": "x", "count": 1,}])",
      R"({"name": "x", "count": 1})",
      R"({"name": "unterminated)",
      R"({"name": "x", "count": 1, "skipped": [1, {"a": "\u12"}]}])",
      R"({"name": "x", "count": 1}] x)",
      "{\"name\": \"a\tb\", \"count\": 1}]",
      R"({"name": "x", "count": 1, "name": "y"}])",
      R"({"name": "x", "count": -)",
      "\n\n\n  {\"name\": \"x\", \"count\": 1, \"note\": tru}]",
  };
  for (const auto& tail : tails) {
    const std::string text = head + tail;
    const std::string whole = outcome(json::read_text<std::vector<Entry>>(text));
    for (std::size_t step :
         {std::size_t{1}, std::size_t{3}, std::size_t{4093}, std::size_t{1} << 20}) {
      test::TextPieces source(text, step);
      json::TextReader reader(source);
      EXPECT_EQ(outcome(json::read_from<std::vector<Entry>>(reader)), whole)
          << "tail " << tail.substr(0, 60) << ", pieces of " << step;
    }
  }
}

}  // namespace
}  // namespace ruk
