#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/test_support.hpp"
#include "core/file_lines.hpp"
#include "core/text/utf8.hpp"

namespace ruk {
namespace {

using Lines = std::vector<std::pair<std::string, bool>>;

Lines split_whole(std::string_view text) {
  Lines lines;
  while (!text.empty()) {
    auto feed = text.find('\n');
    lines.emplace_back(std::string(text.substr(0, feed)), feed != std::string_view::npos);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  }
  return lines;
}

// Texts made at random of characters of one to four bytes, line feeds, long
// runs and now and then a byte that is no UTF-8, read through buffers of a
// few sizes near the smallest: lines that straddle two reads, characters cut
// by the buffer's end and lines longer than the buffer come up all the time.
TEST(FileLines, GivesTheLinesOfAWholeSplitAndTellsWhetherTheWholeFileIsUtf8) {
  test::TempDir dir;
  const auto file = dir.path() / "text";
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {
      "a", "\n", "\r\n", "é", "图", "😀", " ", "\r", "2024-05-06 10:00:00 "};
  for (int round = 0; round < 150; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 120);
    for (int i = 0; i < count; ++i) {
      if (random() % 40 == 0) {
        text += std::string(random() % 300, 'x');
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    if (random() % 8 == 0 && !text.empty())
      text.insert(random() % text.size(), 1, "\xff\xe5\x80"[random() % 3]);
    test::write_text(file, text);
    const bool utf8 = text::is_valid_utf8(text);
    for (std::size_t buffer : {64u, 65u, 66u, 67u, 100u}) {
      Lines got;
      LineVisitor visitor;
      visitor.line = [&](std::string_view line, bool ended) {
        got.emplace_back(std::string(line), ended);
      };
      LineScan scan = scan_file_lines(file, visitor, buffer);
      ASSERT_EQ(scan.utf8, utf8) << "round " << round << ", buffer " << buffer;
      if (!utf8) continue;
      ASSERT_TRUE(scan.read);
      ASSERT_EQ(got, split_whole(text)) << "round " << round << ", buffer " << buffer;
    }
  }
}

TEST(FileLines, PassesOverLongLinesItIsToldToAndReportsWhatCannotBeRead) {
  test::TempDir dir;
  const auto file = dir.path() / "text";
  const std::string long_kept = "keep" + std::string(500, 'k');
  const std::string long_skipped = "skip" + std::string(500, 's');
  test::write_text(file, "short\n" + long_skipped + "\n" + long_kept + "\n" + long_skipped);
  Lines got;
  std::vector<std::string> asked;
  LineVisitor visitor;
  visitor.line = [&](std::string_view line, bool ended) {
    got.emplace_back(std::string(line), ended);
  };
  visitor.keep_long = [&](std::string_view head) {
    asked.emplace_back(head.substr(0, 4));
    return head.starts_with("keep");
  };
  LineScan scan = scan_file_lines(file, visitor, 64);
  EXPECT_TRUE(scan.read && scan.utf8);
  EXPECT_EQ(got, (Lines{{"short", true}, {long_kept, true}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"skip", "keep", "skip"}));

  EXPECT_FALSE(scan_file_lines(dir.path() / "missing", visitor).read);
  EXPECT_FALSE(scan_file_lines(dir.path(), visitor).read);
}

}  // namespace
}  // namespace ruk
