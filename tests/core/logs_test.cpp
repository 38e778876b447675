#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "core/clock.hpp"
#include "core/logs.hpp"
#include "../support/test_support.hpp"

namespace ruk {
namespace {

class LogsTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::set_clock(nullptr); }
  // Pins the clock to a local time.
  void set_local_time(int y, int mo, int d, int h, int mi, int s) {
    auto t = test::local_time(y, mo, d, h, mi, s) + std::chrono::milliseconds(999);
    testing::set_clock([t] { return t; });
  }
  std::filesystem::path log_file(const std::string& category, const std::string& day) {
    return tmp.path() / "logs" / ("ruk-photo-" + category + "-" + day + ".log");
  }
  test::TempDir tmp;
};

TEST_F(LogsTest, AppendsLinesToTheFileOfTheCategoryAndDay) {
  set_local_time(2024, 3, 9, 23, 59, 59);
  ASSERT_TRUE(append_log(tmp.path(), "service", "HTTP 服务启动: 0.0.0.0:18765"));
  ASSERT_TRUE(append_log(tmp.path(), "service", ""));
  EXPECT_EQ(test::slurp(log_file("service", "2024-03-09")),
            "2024-03-09 23:59:59 HTTP 服务启动: 0.0.0.0:18765\n"
            "2024-03-09 23:59:59 \n");
  set_local_time(2024, 3, 10, 0, 0, 0);
  ASSERT_TRUE(append_log(tmp.path(), "service", "next day"));
  EXPECT_EQ(test::slurp(log_file("service", "2024-03-10")), "2024-03-10 00:00:00 next day\n");
  EXPECT_EQ(now_local_string(), "2024-03-10 00:00:00");
}

// A message carries texts that clients sent: whatever a reader may take for
// the end of a line becomes a blank, so that one message stays one line and
// nobody can append a line of their own with a time of their choosing.
TEST_F(LogsTest, AMessageIsOneLineWhateverItHolds) {
  set_local_time(2024, 3, 9, 8, 0, 0);
  const std::pair<std::string, std::string> cases[] = {
      {"photo_id=p\n2024-03-09 07:00:00 forged", "photo_id=p 2024-03-09 07:00:00 forged"},
      {"a\r\nb", "a  b"},
      {"tab\there", "tab here"},
      {std::string("nul\0x", 5), "nul x"},
      {"esc\x1b[2Jdel\x7f", "esc [2Jdel "},
      {"nel\u0085ls\u2028ps\u2029end", "nel ls ps end"},
      {"c1\u0080\u009f", "c1  "},
      {"kept: 前台 \u00a0\u00e9\u2027\u202a", "kept: 前台 \u00a0\u00e9\u2027\u202a"},
      // Bytes that are no UTF-8 would hide the whole file from the reader.
      {"raw\x85\xe2\x80", "raw\uFFFD\uFFFD"},
  };
  std::string expected;
  for (const auto& [message, written] : cases) {
    ASSERT_TRUE(append_log(tmp.path(), "variant", message));
    expected += "2024-03-09 08:00:00 " + written + "\n";
  }
  EXPECT_EQ(test::slurp(log_file("variant", "2024-03-09")), expected);
  auto read = read_server_logs(tmp.path(), "2024-03-09", "variant", std::nullopt);
  EXPECT_EQ(read.items.size(), std::size(cases));
}

TEST_F(LogsTest, ReportsWhyALineCouldNotBeWritten) {
  test::write_text(tmp.path() / "file", "x");
  auto no_folder = append_log(tmp.path() / "file", "service", "m");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().rfind("创建日志目录失败: ", 0), 0u) << no_folder.error();

  set_local_time(2024, 1, 1, 12, 0, 0);
  std::filesystem::create_directories(log_file("backup", "2024-01-01"));
  auto no_file = append_log(tmp.path(), "backup", "m");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error(), "打开日志失败: Is a directory (os error 21)");
}

TEST_F(LogsTest, ConcurrentWritersLoseNoLine) {
  set_local_time(2024, 1, 1, 12, 0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        (void)append_log(tmp.path(), "variant", "thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto logs = read_server_logs(tmp.path(), std::string("2024-01-01"), std::nullopt, 5000);
  EXPECT_EQ(logs.items.size(), 1600u);
  for (const auto& item : logs.items) EXPECT_EQ(item.time, "2024-01-01 12:00:00");
}

// A day's file of a category stops at its cap, whoever writes: the line that
// crosses the mark below the cap is followed by one last line, and nothing
// after it, by this writer or another (a later start), until the next day.
TEST_F(LogsTest, ADaysFileStopsAtItsCapWithOneLastLine) {
  EXPECT_EQ(log_cap_message(kDailyLogCap), "今日日志已达上限 64 MiB，停止写入");
  constexpr std::uint64_t kCap = 4096;
  const std::string last = "2024-01-01 12:00:00 " + log_cap_message(kCap) + "\n";
  EXPECT_EQ(last, "2024-01-01 12:00:00 今日日志已达上限 4096 字节，停止写入\n");
  set_local_time(2024, 1, 1, 12, 0, 0);
  LogWriter writer(kCap);
  const std::string line = "2024-01-01 12:00:00 " + std::string(80, 'a') + "\n";
  int calls = 0;
  while (test::slurp(log_file("service", "2024-01-01")).find(last) == std::string::npos) {
    ASSERT_TRUE(writer.append(tmp.path(), "service", std::string(80, 'a')));
    ASSERT_LT(++calls, 100);
  }
  std::string text = test::slurp(log_file("service", "2024-01-01"));
  ASSERT_TRUE(text.ends_with(last));
  ASSERT_EQ((text.size() - last.size()) % line.size(), 0u);
  EXPECT_EQ((text.size() - last.size()) / line.size(), static_cast<std::size_t>(calls));
  EXPECT_LE(text.size(), kCap);
  // Lines of any length, of this writer, of another, and of other threads.
  LogWriter later(kCap);
  for (const char* message : {"", "b", "short"}) {
    EXPECT_TRUE(writer.append(tmp.path(), "service", message));
    EXPECT_TRUE(later.append(tmp.path(), "service", message));
  }
  EXPECT_EQ(test::slurp(log_file("service", "2024-01-01")), text);
  // Other categories have files of their own, and the next day a new one.
  ASSERT_TRUE(writer.append(tmp.path(), "backup", "b"));
  EXPECT_EQ(test::slurp(log_file("backup", "2024-01-01")), "2024-01-01 12:00:00 b\n");
  set_local_time(2024, 1, 2, 0, 0, 0);
  ASSERT_TRUE(writer.append(tmp.path(), "service", "next day"));
  EXPECT_EQ(test::slurp(log_file("service", "2024-01-02")), "2024-01-02 00:00:00 next day\n");
}

TEST_F(LogsTest, ALineTooLongForTheRoomLeftIsCutAtACharacterBeforeTheLastLine) {
  constexpr std::uint64_t kCap = 4096;
  set_local_time(2024, 1, 1, 12, 0, 0);
  LogWriter writer(kCap);
  ASSERT_TRUE(writer.append(tmp.path(), "variant", std::string(3000, 'a')));
  // Three bytes a character: the cut never splits one.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "图";
  ASSERT_TRUE(writer.append(tmp.path(), "variant", wide));
  const std::string text = test::slurp(log_file("variant", "2024-01-01"));
  const std::string last = "2024-01-01 12:00:00 " + log_cap_message(kCap) + "\n";
  ASSERT_TRUE(text.ends_with(last)) << text;
  EXPECT_LE(text.size(), kCap);
  EXPECT_GE(text.size(), kCap - 3);
  auto logs = read_server_logs(tmp.path(), std::string("2024-01-01"), std::nullopt, 10);
  ASSERT_EQ(logs.items.size(), 3u);
  EXPECT_TRUE(logs.items[1].message.starts_with("图图")) << logs.items[1].message;
  EXPECT_LT(logs.items[1].message.size(), wide.size());
  EXPECT_EQ(logs.items[2].message, log_cap_message(kCap));
}

TEST_F(LogsTest, ConcurrentWritersAtTheCapWriteTheLastLineOnce) {
  set_local_time(2024, 1, 1, 12, 0, 0);
  LogWriter writer(64 * 1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        (void)writer.append(tmp.path(), "variant", "thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = test::slurp(log_file("variant", "2024-01-01"));
  EXPECT_LE(text.size(), 64u * 1024);
  const std::string last = log_cap_message(64 * 1024);
  EXPECT_EQ(text.find(last), text.size() - last.size() - 1);
}

class LogReaderTest : public LogsTest {
 protected:
  void put(const std::string& category, const std::string& text, const std::string& day = "2024-05-06") {
    test::write_text(log_file(category, day), text);
  }
  ServerLogs read(std::optional<std::string> date, std::optional<std::string> kind = std::nullopt,
                  std::optional<std::uint64_t> limit = std::nullopt) {
    return read_server_logs(tmp.path(), date, kind, limit);
  }
};

TEST_F(LogReaderTest, SplitsLinesByTheirBytes) {
  put("service",
      "2024-05-06 10:00:00 timed line\r\n"
      "   \n"
      "\n"
      "2024-05-06 10:00:01    spaced message  \n"
      "2024-05-06 10:00:02\n"                 // 19 bytes: untimed
      "2024-05-06 10:00:03\xE7\x85\xA7 x\n"   // a multibyte 20th byte: untimed
      "2024-05-06\t10:00:04 tab\n"            // no blank at byte 11: untimed
      "continuation\r\r\n");
  auto logs = read(std::string("2024-05-06"));
  EXPECT_EQ(logs.date, "2024-05-06");
  EXPECT_EQ(logs.kinds, std::vector<std::string>{"service"});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& i : logs.items) got.emplace_back(i.time, i.message);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"", "2024-05-06 10:00:02"},
      {"", "2024-05-06 10:00:03\xE7\x85\xA7 x"},
      {"", "2024-05-06\t10:00:04 tab"},
      {"", "continuation"},
      {"2024-05-06 10:00:00", "timed line"},
      {"2024-05-06 10:00:01", "spaced message  "},
  };
  EXPECT_EQ(got, want);
}

TEST_F(LogReaderTest, OrdersByTimeThenCategoryThenFileOrderAndCutsTheOldest) {
  put("service", "2024-05-06 09:00:00 s1\n2024-05-06 09:00:00 s2\n2024-05-06 08:00:00 s0\n");
  put("backup", "2024-05-06 09:00:00 b1\n");
  put("my-cat", "2024-05-06 07:00:00 c1\nuntimed\n");
  auto all = read(std::string("2024-05-06"));
  std::vector<std::string> messages;
  for (const auto& i : all.items) messages.push_back(i.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"untimed", "c1", "s0", "b1", "s1", "s2"}));
  EXPECT_EQ(all.kinds, (std::vector<std::string>{"backup", "my-cat", "service"}));

  auto two = read(std::string("2024-05-06"), std::nullopt, 2);
  ASSERT_EQ(two.items.size(), 2u);
  EXPECT_EQ(two.items[0].message, "s1");
  EXPECT_EQ(read(std::string("2024-05-06"), std::nullopt, 0).items.at(0).message, "s2");

  EXPECT_EQ(read(std::string("2024-05-06"), std::string(" service ")).kinds,
            std::vector<std::string>{"service"});
  for (const char* every : {"all", "", " all "}) {
    EXPECT_EQ(read(std::string("2024-05-06"), std::string(every)).items.size(), 6u) << every;
  }
  EXPECT_TRUE(read(std::string("2024-05-06"), std::string("All")).kinds.empty());
}

TEST_F(LogReaderTest, LimitsAndDaysFollowTheirRules) {
  std::string many;
  for (int i = 0; i < 6000; ++i) many += "2024-05-06 10:00:00 m\n";
  put("service", many);
  EXPECT_EQ(read(std::string("2024-05-06")).items.size(), 1000u);
  EXPECT_EQ(read(std::string("2024-05-06"), std::nullopt, 99999).items.size(), 5000u);

  set_local_time(2024, 5, 6, 12, 0, 0);
  for (const char* day : {"2024-5-6", "yesterday", "06.05.2024"}) {
    EXPECT_EQ(read(std::string(day)).date, "2024-05-06") << day;
  }
  EXPECT_EQ(read(std::nullopt).date, "2024-05-06");
  EXPECT_EQ(read(std::string(" 2024-13-40 ")).date, "2024-13-40");
}

TEST_F(LogReaderTest, TakesOnlyFilesNamedForTheDay) {
  put("service", "2024-05-06 10:00:00 ok\n");
  test::write_text(tmp.path() / "logs" / "ruk-photo-service-2024-05-06.log.bak", "2024-05-06 10:00:00 no\n");
  test::write_text(tmp.path() / "logs" / "ruk-photo--2024-05-06.log", "2024-05-06 10:00:00 no\n");
  test::write_text(tmp.path() / "logs" / "ruk-photo-x_2024-05-06.log", "2024-05-06 10:00:00 no\n");
  std::filesystem::create_directories(log_file("folder", "2024-05-06"));
  test::write_text(log_file("bad", "2024-05-06"), "2024-05-06 10:00:00 \xff\n");
  auto logs = read(std::string("2024-05-06"));
  EXPECT_EQ(logs.kinds, (std::vector<std::string>{"bad", "folder", "service"}));
  ASSERT_EQ(logs.items.size(), 1u);
  EXPECT_EQ(logs.items[0].message, "ok");

  test::TempDir empty;
  auto none = read_server_logs(empty.path(), std::string("2024-05-06"), std::nullopt, std::nullopt);
  EXPECT_EQ(none.date, "2024-05-06");
  EXPECT_TRUE(none.kinds.empty());
  EXPECT_EQ(json::to_compact(none), R"({"date":"2024-05-06","kinds":[],"items":[]})");
}

}  // namespace
}  // namespace ruk
