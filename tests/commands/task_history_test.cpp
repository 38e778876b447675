// The window polls the backup and migration statuses once a second: over a
// task history of hundreds of thousands of file items, the answers are those
// of the task files, and the polls hold nothing of the lists.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "command_client.hpp"
#include "core/startup.hpp"

namespace ruk {
namespace {

// The task headers below spell out 400000, 399998 and 399999 as literal text, so a change here has
// to be carried into them by hand.
constexpr std::size_t kItems = 400000;


// One item in the pretty form; `failed` gives it that status and `message`.
std::string item_text(const std::string& source, const std::string& target, const char* status,
                      const char* message) {
  // Doubled braces come out as single ones, and {1} serves twice: the temporary path is the target
  // with a suffix. A null message becomes a bare null, any other is put in quotes. Nothing is
  // escaped, so the texts passed in must hold no quotes or backslashes.
  return fmt::format(
      "\n      {{\n        \"sourcePath\": \"{0}\",\n        \"targetPath\": \"{1}\",\n"
      "        \"tempPath\": \"{1}.ruk-backup-tmp\",\n        \"fileSize\": 512,\n"
      "        \"mtime\": \"1714528800\",\n"
      "        \"md5\": \"900150983cd24fb0d6963f7d28e17f72\",\n"
      "        \"status\": \"{2}\",\n        \"message\": {3}\n      }}",
      source, target, status, message ? fmt::format("\"{}\"", message) : "null");
}

// Writes a list of kItems items, all "success" but those `special` names.
template <class Special>
void write_items(std::ofstream& out, Special&& special) {
  // Each item goes to the stream as soon as it is formatted, so the whole list is never held in
  // this process before the memory is measured.
  out << "[";
  for (std::size_t i = 0; i < kItems; ++i) {
    std::string source = fmt::format("/P/O{}/{}.jpg", i % 10, i);
    std::string target = fmt::format("/B/O{}/{}.jpg", i % 10, i);
    const char* status = "success";
    const char* message = nullptr;
    // It gets the source, status and message by reference, after the target is built: a changed
    // source leaves the target as it was. Item 13 thus has the source " " and still the target
    // /B/O3/13.jpg.
    special(i, source, status, message);
    out << (i ? "," : "") << item_text(source, target, status, message);
  }
  out << "\n    ]";
}

// The state is built over a data directory without task files, and the test writes them
// afterwards, so the right answers can only come from reading the files when a command is called.
class TaskHistory : public ::testing::Test {
 protected:
  TaskHistory() {
    data_dir = tmp.path() / "data";
    // An output stream does not create folders; without this one both task files would silently
    // fail to open.
    std::filesystem::create_directories(data_dir / "data");
    state = build_state(data_dir, PhotoServerConfig{}, {});
  }

  // Declared first and so destroyed last: the folder outlives the state that works in it.
  test::TempDir tmp;
  std::filesystem::path data_dir;
  PhotoServerState state;
};

// Writes one large finished task and one small unfinished task into each file, then compares every
// poll with the exact text expected and the growth in memory with a fixed bound.
TEST_F(TaskHistory, StatusPollsOverFourHundredThousandItemsAnswerTheFilesInBoundedMemory) {
  {
    // The inner block closes the stream, so the file is complete on disk before the first poll.
    std::ofstream out(data_dir / "data" / "backup-tasks.json");
    out << R"([{"id":"last","taskType":"backup","taskStatus":"partial_success",)"
        << R"("backupTypes":["photo"],"totalCount":400000,"successCount":399998,"failCount":2,)"
        << R"("skippedCount":0,"currentFileName":null,"startedAt":"2024-05-01 02:00:00",)"
        << R"("finishedAt":"2024-05-01 02:10:00","interruptedAt":null,)"
        << R"("message":"备份完成，部分文件失败","files":)";
    write_items(out, [](std::size_t i, std::string& source, const char*& status,
                        const char*& message) {
      if (i == 7) {
        status = "failed";
        message = "源文件不存在";
      } else if (i == 13) {
        source = " ";  // the backup names the target instead
        // The message stays null here, which is what the words 未知错误 in the expected answer stand
        // for.
        status = "failed";
      }
    });
    // The second task is still running, so one answer has to join both: the "last" fields come
    // from the finished task, the progress from this one, 1 of 2 files being 50 percent.
    out << R"(},{"id":"current","taskType":"backup","taskStatus":"running","backupTypes":["photo"],)"
        << R"("totalCount":2,"successCount":1,"failCount":0,"skippedCount":0,)"
        << R"("currentFileName":"b.jpg","startedAt":"2024-05-02 02:00:00","message":"正在备份",)"
        << R"("files":[)" << item_text("/P/a.jpg", "/B/a.jpg", "success", nullptr) << ","
        << item_text("/P/b.jpg", "/B/b.jpg", "copying", nullptr) << "]}]";
  }
  {
    std::ofstream out(data_dir / "data" / "migration-tasks.json");
    out << R"([{"id":"m1","directoryId":"d1","directoryKind":"photo","dirType":"photo",)"
        << R"("sourcePath":"/P","targetPath":"/Q","taskStatus":"partial_success",)"
        << R"("totalCount":400000,"successCount":399999,"failCount":1,"currentFileName":null,)"
        << R"("startedAt":"2024-05-01 03:00:00","finishedAt":"2024-05-01 03:20:00",)"
        << R"("interruptedAt":null,"message":"迁移失败，部分文件未完成","files":)";
    write_items(out, [](std::size_t i, std::string&, const char*& status, const char*& message) {
      if (i == 5) {
        status = "failed";
        message = "迁移文件校验失败";
      }
    });
    // This task has no failed item, so its error detail repeats the task's message. It stands
    // second in the file and started later, and the answer puts it first.
    out << R"(},{"id":"m2","directoryId":"d2","directoryKind":"backup","dirType":"photo",)"
        << R"("sourcePath":"/B","targetPath":"/C","taskStatus":"interrupted","totalCount":2,)"
        << R"("successCount":1,"failCount":0,"startedAt":"2024-05-03 03:00:00",)"
        << R"("interruptedAt":"2024-05-03 04:00:00","message":"迁移中断，点击继续迁移","files":[)"
        << item_text("/B/a.jpg", "/C/a.jpg", "success", nullptr) << ","
        << item_text("/B/b.jpg", "/C/b.jpg", "waiting", nullptr) << "]}]";
  }
  // In these raw strings \n is a backslash and an n, just as the JSON answer escapes a line break.
  const std::string backup_status =
      R"({"lastTaskId":"last","lastFinishedAt":"2024-05-01 02:10:00","lastStatus":"partial_success",)"
      R"("lastMessage":"备份完成，部分文件失败",)"
      R"("lastErrorDetail":"文件：/P/O7/7.jpg\n原因：源文件不存在\n\n文件：/B/O3/13.jpg\n原因：未知错误",)"
      R"("running":true,"interrupted":false,"currentStatus":"running","progressPercent":50,)"
      R"("taskId":"current","currentFileName":"b.jpg","message":"正在备份"})";
  const std::string migration_statuses =
      R"([{"taskId":"m2","directoryId":"d2","directoryKind":"backup","taskStatus":"interrupted",)"
      R"("progressPercent":50,"message":"迁移中断，点击继续迁移","errorDetail":"迁移中断，点击继续迁移"},)"
      R"({"taskId":"m1","directoryId":"d1","directoryKind":"photo","taskStatus":"partial_success",)"
      R"("progressPercent":100,"message":"迁移失败，部分文件未完成",)"
      R"("errorDetail":"文件：/P/O5/5.jpg\n原因：迁移文件校验失败"}])";

  // Taken after the files are written and before the first poll, so whatever the first poll leaves
  // behind counts too.
  const long before = test::resident_kib();
  // The bound of 10240 KiB over 100 rounds allows about 102 KiB a round. An item is over 200 bytes
  // of text, so a single list kept in memory, at more than 80 MB, would already break it.
  for (int poll = 0; poll < 100; ++poll) {
    auto backup = test::call_command(state, "load_backup_status");
    ASSERT_TRUE(backup.has_value()) << backup.error();
    ASSERT_EQ(*backup, backup_status);
    auto migrations = test::call_command(state, "load_migration_statuses");
    ASSERT_TRUE(migrations.has_value()) << migrations.error();
    ASSERT_EQ(*migrations, migration_statuses);
  }
  const long after = test::resident_kib();
#if !defined(RUK_SANITIZE)
  // Under AddressSanitizer the resident memory is its quarantine and shadow.
  EXPECT_LE(after, before + 10 * 1024) << "resident KiB before " << before << ", after " << after;
#endif
}

}  // namespace
}  // namespace ruk
