/*
 * Tests the day log files from both ends: append_log and LogWriter put timed lines into one file
 * per category and day, and read_server_logs gathers a day's files into one list ordered by time.
 * The fixtures give each test a folder of its own and a clock that can be pinned, since the clock
 * decides both a line's time and the file it goes to. Writer tests compare the bytes on disk,
 * while reader tests write their files directly. The last group holds the reader to a plain model
 * that loads whole files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <thread>

#include "../support/scoped_mount.hpp"
#include "../support/test_support.hpp"
#include "core/clock.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"

namespace ruk {
namespace {

class LogsTest : public ::testing::Test {
 protected:
  // The pinned clock holds for all threads of the process, so it is taken off after each test; a
  // later test would otherwise run at a stale time.
  void TearDown() override { testing::set_clock(nullptr); }
  // Pins the clock to a local time.
  void set_local_time(int y, int mo, int d, int h, int mi, int s) {
    // The 999 milliseconds put the clock just short of the next second, because times are cut and
    // not rounded: 23:59:59.999 on 9 March still belongs to that second and that day's file.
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
  // Each control character becomes a blank of its own, so \r\n gives two, while U+0085 or U+2028
  // gives one although it has several bytes. The "kept" row holds the neighbours of the replaced
  // ranges: U+00A0 follows U+009F, and U+2027 and U+202A enclose U+2028 and U+2029. The NUL row
  // passes its length, 5, because a plain literal would end at the NUL. In the last row the lone
  // 0x85 and the unfinished 0xE2 0x80 give one U+FFFD each.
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
  // A folder under the log file's own name lets the step that makes the logs folder succeed, so
  // that the opening is what fails.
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
  // The default limit of 1000 would cut the 8 × 200 = 1600 lines. Lines run together would lower
  // the count, and a line torn at its start would lose its time.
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
  // No remainder and a quotient equal to the calls mean that each call left a whole line, and that
  // the last line was written within the call that crossed the mark.
  ASSERT_EQ((text.size() - last.size()) % line.size(), 0u);
  EXPECT_EQ((text.size() - last.size()) / line.size(), static_cast<std::size_t>(calls));
  EXPECT_LE(text.size(), kCap);
  // Lines of any length, of this writer, of another, and of other threads.
  LogWriter later(kCap);
  // At least 85 bytes are still free and an empty message needs 21, so it is not want of room that
  // keeps these lines out. The calls return true all the same: a line dropped at the cap is no
  // error. The second writer has no appends of its own behind it and must stop too.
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
  // This line takes 3021 bytes. With 72 kept for the last line, 1003 are left for the wide one;
  // less its time, blank and feed that is 982, or 327 characters of three bytes. The file ends at
  // 4095 bytes, within the two that a cut at a character can cost.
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
  // Three items also prove the cut: a line ended inside a character would make the reader pass
  // over the whole file.
  ASSERT_EQ(logs.items.size(), 3u);
  EXPECT_TRUE(logs.items[1].message.starts_with("图图")) << logs.items[1].message;
  EXPECT_LT(logs.items[1].message.size(), wide.size());
  EXPECT_EQ(logs.items[2].message, log_cap_message(kCap));
}

TEST_F(LogsTest, ConcurrentWritersAtTheCapWriteTheLastLineOnce) {
  set_local_time(2024, 1, 1, 12, 0, 0);
  // The 1600 lines come to 59920 bytes, less than this cap of 65536, so the last line appears
  // because the mark lies below that sum. A larger cap or fewer lines could leave the file without
  // it.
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
  // The first place found must also be the end of the text less its feed, so the message stands
  // there once and nothing follows it. A missing message gives npos, which does not match either.
  EXPECT_EQ(text.find(last), text.size() - last.size() - 1);
}

// A disk that takes a line only in part (full, here) must not leave the part:
// a line ended inside a character makes the day's file unreadable as UTF-8,
// and the log readers pass over such a file whole.
TEST_F(LogsTest, ALineTheDiskTakesOnlyInPartIsTakenBackAndTheNextFollowsWhole) {
  if (!test::private_mount_namespace()) GTEST_SKIP() << "a private mount namespace needs root";
  test::ScopedMount disk;
  ASSERT_TRUE(disk.tmpfs(tmp.path() / "logs", "16k"));
  set_local_time(2024, 1, 1, 12, 0, 0);
  LogWriter writer;
  ASSERT_TRUE(writer.append(tmp.path(), "service", "first line"));
  const std::string first = test::slurp(log_file("service", "2024-01-01"));
  {
    // Every page of the disk taken but the rest of the log's last one.
    const auto filler = tmp.path() / "logs" / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // The loop ends when write fails for want of a free page. The unused tail of the log's own
    // page stays open to the log.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  // Three bytes a character, longer than the room left: the disk takes the
  // line up to the page's end, inside a character.
  std::string wide;
  // The first line took 31 bytes of its 4096-byte page, leaving 4065. After the 20 bytes of time
  // and blank, 4045 remain for the text: 1348 characters and one byte of the next.
  for (int i = 0; i < 2000; ++i) wide += "图";
  auto refused = writer.append(tmp.path(), "service", wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "写入日志失败: No space left on device (os error 28)");
  EXPECT_EQ(test::slurp(log_file("service", "2024-01-01")), first);

  std::filesystem::remove(tmp.path() / "logs" / "filler");
  ASSERT_TRUE(writer.append(tmp.path(), "service", "after"));
  EXPECT_EQ(test::slurp(log_file("service", "2024-01-01")), first + "2024-01-01 12:00:00 after\n");
  auto logs = read_server_logs(tmp.path(), std::string("2024-01-01"), std::nullopt, std::nullopt);
  ASSERT_EQ(logs.items.size(), 2u);
  EXPECT_EQ(logs.items[1].message, "after");
}

class LogReaderTest : public LogsTest {
 protected:
  // Writes the file directly, because append_log puts a time before each line and replaces control
  // characters and bad bytes, and the reader must also cope with files that hold them.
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
  // Untimed lines have an empty time, which sorts before the rest, so they come first, in file
  // order. Blank lines are gone. In a timed line the blanks after the time are dropped and those
  // at the end stay, while carriage returns at the end go, however many.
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
  // Three lines meet at 09:00:00: b1 goes first since "backup" sorts before "service", then s1 and
  // s2 as they stand in their file. s0 is written after them but is earlier by its time.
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
  // A limit of 0 counts as 1: the newest item comes last, so finding s2 at index 0 means that it
  // is alone.
  EXPECT_EQ(read(std::string("2024-05-06"), std::nullopt, 0).items.at(0).message, "s2");

  EXPECT_EQ(read(std::string("2024-05-06"), std::string(" service ")).kinds,
            std::vector<std::string>{"service"});
  // Blanks round the name are dropped, and "all" or an empty name then means no filter. Case
  // matters, so "All" is taken as a category, one that has no file.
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
  // The shape of the day is enough once the blanks are trimmed: this is no date of the calendar
  // and is still not replaced by today.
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
  // Kinds come from the file names, so the folder and the file with a bad byte are listed although
  // they give no lines.
  EXPECT_EQ(logs.kinds, (std::vector<std::string>{"bad", "folder", "service"}));
  ASSERT_EQ(logs.items.size(), 1u);
  EXPECT_EQ(logs.items[0].message, "ok");

  test::TempDir empty;
  auto none = read_server_logs(empty.path(), std::string("2024-05-06"), std::nullopt, std::nullopt);
  EXPECT_EQ(none.date, "2024-05-06");
  EXPECT_TRUE(none.kinds.empty());
  EXPECT_EQ(json::to_compact(none), R"({"date":"2024-05-06","kinds":[],"items":[]})");
}

namespace whole_read {

// Drops blanks at the front and keeps those at the end, by measuring where the trimmed view starts
// within s; this needs a trimmed view that points into s. For a text of blanks it returns the
// empty end of s and does not use that pointer.
std::string_view trim_start(std::string_view s) {
  std::string_view trimmed = text::trim_unicode_whitespace(s);
  if (trimmed.empty()) return s.substr(s.size());
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// The rule the reader keeps, as the plainest reading of it: every file of the
// day read whole, every line collected, a stable sort by time, the newest kept.
ServerLogs read(const std::filesystem::path& data_dir, const std::string& day,
                const std::optional<std::string>& kind, std::uint64_t limit) {
  ServerLogs result;
  result.date = day;
  auto entries = log_files_for_date(data_dir / "logs", day);
  // The order by name carries over to kinds and, as the sort by time further down is stable, also
  // decides between categories at equal times.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.category < b.category; });
  for (const auto& entry : entries) {
    if (kind && entry.category != *kind) continue;
    if (std::ranges::find(result.kinds, entry.category) == result.kinds.end()) {
      result.kinds.push_back(entry.category);
    }
    std::error_code ec;
    if (std::filesystem::is_directory(entry.path, ec)) continue;
    std::string content = test::slurp(entry.path);
    if (!text::is_valid_utf8(content)) continue;
    std::string_view rest = content;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (text::trim_unicode_whitespace(line).empty()) continue;
      LogItem item{"", entry.category, std::string(line)};
      // A time is known by its shape alone: a blank as the 11th byte and an ASCII byte as the
      // 20th; the digits are not checked. A line of exactly 20 bytes is timed with an empty
      // message, since substr(20) at the end is allowed. One of 19 bytes stays untimed and whole.
      if (line.size() >= 20 && line[10] == ' ' && static_cast<unsigned char>(line[19]) < 0x80) {
        item.time = std::string(line.substr(0, 19));
        item.message = std::string(trim_start(line.substr(20)));
      }
      result.items.push_back(std::move(item));
    }
  }
  std::stable_sort(result.items.begin(), result.items.end(),
                   [](const LogItem& a, const LogItem& b) { return a.time < b.time; });
  // The oldest stand at the front, untimed lines before them, so the front is cut. The limit is
  // used as given, without the reader's bounds of 1 and 5000, so callers must stay within those.
  if (result.items.size() > limit) {
    result.items.erase(result.items.begin(),
                       result.items.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return result;
}

}  // namespace whole_read

class LogReaderAsWholeReadTest : public LogReaderTest {
 protected:
  // The reader's answer and the whole read's, for every limit and filter.
  void expect_as_whole_read(const std::string& name) {
    for (std::uint64_t limit : {1u, 2u, 3u, 7u, 1000u}) {
      for (const std::optional<std::string>& kind :
           {std::optional<std::string>(), std::optional<std::string>("service")}) {
        auto got = read_server_logs(tmp.path(), std::string("2024-05-06"), kind, limit);
        auto want = whole_read::read(tmp.path(), "2024-05-06", kind, limit);
        ASSERT_EQ(json::to_compact(got), json::to_compact(want))
            << name << ", limit " << limit << ", kind " << kind.value_or("(all)");
      }
    }
  }
  void clear() { std::filesystem::remove_all(tmp.path() / "logs"); }
};

// Lines longer than the reader's buffer are gathered only while they may be
// answered; a character may straddle two reads of the buffer.
std::string long_text(std::size_t bytes, std::string_view unit) {
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  // Holds whole units, so it may fall short of the size asked for: 102400 bytes of "图" give 34133
  // characters, or 102399 bytes.
  return s;
}

TEST_F(LogReaderAsWholeReadTest, AnswersAsAWholeReadOfEveryFileWould) {
  const std::string t = "2024-05-06 ";
  const std::string long_timed = t + "10:00:09 " + long_text(200 * 1024, "图a");
  // The earliest of the timed lines, so small limits drop it and large ones need its whole text,
  // while the line at 10:00:09 is already wanted at a limit of 2.
  const std::string long_old = t + "01:00:00 " + long_text(150 * 1024, "x图");
  const std::string long_untimed = long_text(100 * 1024, "图");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // category, content
  };
  // The bad bytes are a lone 0xFF, an overlong form (C0 AF), a character broken off at the end of
  // the file and a surrogate (ED A0 80); even the sound lines before them must not be answered. In
  // the last row the 20th byte is a carriage return, but 19 bytes remain once the 70000 are
  // stripped, so the line is untimed: its end must be known before its time is judged.
  const Case cases[] = {
      {"carriage returns, blank lines and a last line without a feed",
       {{"service", "a\r\n\r\n  \r\n" + t + "10:00:00 x\r\r\n\u3000\n\t\n" + t + "10:00:01 last"}}},
      {"a last line of carriage returns", {{"service", t + "10:00:00 x\n\r\r"}}},
      {"a last line ending in a carriage return",
       {{"service", t + "10:00:00 x\n" + t + "10:00:01 y\r"}}},
      {"19 and 20 bytes, a wide 20th byte, a tab at the 11th",
       {{"service", t + "10:00:03\n" + t + "10:00:03 \n" + t +
                        "10:00:03\xE7\x85\xA7 x\n2024-05-06\t10:00:04 t\n" + t +
                        "10:00:03\r\r\n"}}},
      {"times out of order and repeated",
       {{"service", t + "10:00:05 late\n" + t + "09:00:00 early\n" + t + "10:00:05 same\n" + t +
                        "10:00:05 same again\nuntimed\n" + t + "09:30:00 middle\n"},
        {"backup", t + "10:00:05 backup same\n" + t + "11:00:00 newest\n"},
        {"my-cat", "only untimed\n  lines\n"}}},
      {"a file with a byte that is no UTF-8 at its start, middle or end",
       {{"service", t + "10:00:00 kept\n"},
        {"a", "\xff" + t + "10:00:01 a\n"},
        {"b", t + "10:00:02 b\n" + t + "10:00:03 b\xc0\xaf\n" + t + "10:00:04 b\n"},
        {"c", t + "10:00:05 c\n" + t + "10:00:06 \xe5\x9b"},
        {"d", t + "10:00:07 d\n\xed\xa0\x80\n"}}},
      {"an empty file and a folder", {{"service", t + "10:00:00 x\n"}}},
      {"lines longer than the buffer",
       {{"service", t + "10:00:00 short\n" + long_old + "\n" + long_timed + "\n" + long_untimed +
                        "\n" + t + "10:00:10 after\n" + long_timed},
        {"backup", long_untimed + "\r\n" + t + "10:00:08 b\n"}}},
      {"a long line that is no UTF-8 past its first buffer",
       {{"service", t + "10:00:00 x\n"},
        {"bad", t + "10:00:01 " + long_text(100 * 1024, "a") + "\xff\n"}}},
      {"a long line of carriage returns after a time",
       {{"service", t + "10:00:00" + std::string(70000, '\r') + "\n"}}},
  };
  for (const auto& c : cases) {
    clear();
    for (const auto& [category, content] : c.files) put(category, content);
    // The table cannot describe a folder, so this row is found by its name; a new name there must
    // be repeated here.
    if (std::string(c.name) == "an empty file and a folder") {
      std::filesystem::create_directories(log_file("folder", "2024-05-06"));
      put("empty", "");
    }
    expect_as_whole_read(c.name);
    // A failed ASSERT returns from the helper and not from this test, so the loop has to stop by
    // itself.
    if (HasFatalFailure()) return;
  }
}

// Files made at random from lines of every shape, with times that repeat and
// go back: the answers match whatever the mix.
TEST_F(LogReaderAsWholeReadTest, AnswersAsAWholeReadOfRandomFiles) {
  std::mt19937 random(20240506);
  const std::vector<std::string> shapes = {
      "2024-05-06 {t} message\n",
      "2024-05-06 {t}    spaced \n",
      "2024-05-06 {t} 中文消息\r\n",
      "untimed line\n",
      "   \n",
      "\r\n",
      "2024-05-06 {t}\n",
      "2024-05-06 {t}图x\n",
      "\n",
  };
  for (int round = 0; round < 150; ++round) {
    clear();
    for (const char* category : {"service", "backup", "update"}) {
      std::string content;
      const int lines = static_cast<int>(random() % 40);
      for (int i = 0; i < lines; ++i) {
        std::string line = shapes[random() % shapes.size()];
        if (auto at = line.find("{t}"); at != std::string::npos) {
          char time[9];
          // Three minutes and four seconds give twelve times for up to 117 lines a round, so equal
          // times are common. The text has 8 characters and with its closing NUL fills the array.
          std::snprintf(time, sizeof time, "10:%02u:%02u", static_cast<unsigned>(random() % 3),
                        static_cast<unsigned>(random() % 4));
          line.replace(at, 3, time);
        }
        // 0xFE occurs in no UTF-8 text. With about 20 lines a file, roughly one file in ten gets
        // it and must drop out whole.
        if (random() % 200 == 0) line.insert(line.size() / 2, "\xfe");
        content += line;
      }
      // Each shape ends in a feed, so this leaves the last line without one in about a quarter of
      // the files. pop_back on an empty string is undefined, hence the check.
      if (random() % 4 == 0 && !content.empty()) content.pop_back();
      put(category, content);
    }
    expect_as_whole_read("round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ruk
