// The update log reader: which files, which lines, how many.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ruk::update
