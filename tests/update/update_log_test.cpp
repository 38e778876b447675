// The update log reader: which files, which lines, how many.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text/utf8.hpp"
#include "update/update_log.hpp"
#include "update_test_support.hpp"

namespace ruk::update {
namespace {

std::string numbered(const std::string& prefix, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

TEST(UpdateLog, LimitRule) {
  EXPECT_EQ(update_log_limit(std::nullopt), 20u);
  EXPECT_EQ(update_log_limit(0), 1u);
  EXPECT_EQ(update_log_limit(1), 1u);
  EXPECT_EQ(update_log_limit(200), 200u);
  EXPECT_EQ(update_log_limit(1000), 200u);
}

TEST(UpdateLog, LastLinesOfTheUpdateFilesOldestFirst) {
  test::TempDir dir;
  auto logs = dir.path() / "logs";
  EXPECT_TRUE(read_update_log_lines(dir.path(), 20).lines.empty()) << "no log folder";

  test::write_text(logs / "ruk-photo-update-2024-05-02.log", numbered("new ", 15));
  test::write_text(logs / "ruk-photo-update-2024-05-01.log", numbered("old ", 15));
  test::write_text(logs / "ruk-photo-service-2024-05-03.log", numbered("service ", 3));
  test::write_text(logs / "ruk-photo-updater-2024-05-03.log", "other category\n");
  std::vector<std::string> expected;
  for (int i = 11; i <= 15; ++i) expected.push_back("old " + std::to_string(i));
  for (int i = 1; i <= 15; ++i) expected.push_back("new " + std::to_string(i));
  EXPECT_EQ(read_update_log_lines(dir.path(), 20).lines, expected);
  EXPECT_EQ(read_update_log_lines(dir.path(), 1).lines, std::vector<std::string>{"new 15"});
  EXPECT_EQ(read_update_log_lines(dir.path(), 200).lines.size(), 30u);
}

TEST(UpdateLog, BlankLinesCarriageReturnsAndInvalidBytes) {
  test::TempDir dir;
  auto logs = dir.path() / "logs";
  test::write_text(logs / "ruk-photo-update-2024-05-01.log",
                   "first\r\n\n   \n\t\u3000\r\nsecond  \r\n third\rlast\r");
  // One invalid byte costs the whole file, its valid lines too.
  test::write_text(logs / "ruk-photo-update-2024-05-02.log", "valid\nin\xFFvalid\n");
  // A folder with a matching name is found, cannot be read and is passed over.
  std::filesystem::create_directories(logs / "ruk-photo-update-2024-05-03.log");
  test::write_text(logs / "ruk-photo-update-2024-05-04.log", "newest");
  EXPECT_EQ(read_update_log_lines(dir.path(), 20).lines,
            (std::vector<std::string>{"first", "second  ", " third\rlast\r", "newest"}));
  EXPECT_EQ(find_update_log_files(logs).size(), 4u);
}

// The rule the reader keeps, as the plainest reading of it: every file read
// whole, every line collected, the last `limit` kept.
std::vector<std::string> whole_read(const std::filesystem::path& logs, std::uint64_t limit) {
  auto files = find_update_log_files(logs);
  std::ranges::sort(files);
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) continue;
    std::string content = test::slurp(file);
    if (!text::is_valid_utf8(content)) continue;
    std::string_view rest = content;
    while (!rest.empty()) {
      auto feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
      if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (!text::trim_unicode_whitespace(line).empty()) lines.emplace_back(line);
    }
  }
  if (lines.size() > limit)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  return lines;
}

// Each file is read forward through a small buffer, holding only its last
// lines: the answers are those of a whole read, lines longer than the buffer
// and files that turn out not to be UTF-8 at their end included.
TEST(UpdateLog, AnswersAsAWholeReadOfEveryFileWould) {
  std::string wide;
  for (int i = 0; i < 40000; ++i) wide += "图a";
  const std::vector<std::vector<std::string>> cases = {
      {"one\r\ntwo\r\r\n\r\n \u3000\nthree\r", "four\nfive"},
      {"kept\n", "a\nb\nc\n" + std::string(80000, 'x') + "\xff", "after\n"},
      {wide + "\n" + wide + "\r\nlast", "", "\n\n\n"},
      {"2024\n" + std::string(70000, '\r'), "\xe5\x9b", "ok\n"},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    test::TempDir dir;
    const auto logs = dir.path() / "logs";
    for (std::size_t f = 0; f < cases[c].size(); ++f) {
      test::write_text(logs / ("ruk-photo-update-2024-05-0" + std::to_string(f + 1) + ".log"),
                       cases[c][f]);
    }
    std::filesystem::create_directories(logs / "ruk-photo-update-2024-05-09.log");
    for (std::uint64_t limit : {1u, 2u, 3u, 20u, 200u}) {
      EXPECT_EQ(read_update_log_lines(dir.path(), limit).lines, whole_read(logs, limit))
          << "case " << c << ", limit " << limit;
    }
  }
}

}  // namespace
}  // namespace ruk::update
