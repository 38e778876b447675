/*
 * Tests the store behind the task files: the exact text it writes, what it accepts and how it
 * refuses, and how it behaves when threads or other programs change the file. Tasks are reached as
 * whole lists through load, save and change, or through an edit that loads the items of a single
 * task while the other lists stay in the file. A change is written at once (kNow) or may be held
 * back for a while (kProgress) until a flush, though readers of the store see it immediately.
 * Several tests therefore compare the store's answer with the bytes on disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "backup/status.hpp"
#include "backup/task_records.hpp"
#include "backup_fixture.hpp"

namespace ruk {
namespace {

using test::slurp;
using test::write_text;

class TaskRecords : public test::BackupFixture {
 protected:
  // The tests go to this path directly to plant, damage or read the file behind the store's back.
  std::filesystem::path file() const { return data_dir / "data" / "backup-tasks.json"; }
};

// The written form to the byte: two-space indent, fields in a fixed order, null for absent values,
// no newline at the end. The `\t` and `\"` in the last message are JSON escapes, since this is a
// raw string. The second task has one failure and no files, so the round trip also shows that a
// save keeps the counts as given and does not recount.
const char* kOneTask = R"([
  {
    "id": "t1",
    "taskType": "backup",
    "taskStatus": "success",
    "backupTypes": [
      "photo"
    ],
    "totalCount": 1,
    "successCount": 1,
    "failCount": 0,
    "skippedCount": 0,
    "currentFileName": null,
    "startedAt": "2024-05-01 02:00:00",
    "finishedAt": "2024-05-01 02:00:03",
    "interruptedAt": null,
    "message": "备份完成",
    "files": [
      {
        "sourcePath": "/P/x/a.jpg",
        "targetPath": "/B/x/a.jpg",
        "tempPath": "/B/x/a.jpg.ruk-backup-tmp",
        "fileSize": 3,
        "mtime": "1714528800",
        "md5": "900150983cd24fb0d6963f7d28e17f72",
        "status": "success",
        "message": null
      }
    ]
  },
  {
    "id": "t2",
    "taskType": "backup",
    "taskStatus": "failed",
    "backupTypes": [],
    "totalCount": 0,
    "successCount": 0,
    "failCount": 1,
    "skippedCount": 0,
    "currentFileName": null,
    "startedAt": "2024-05-02 02:00:00",
    "finishedAt": "2024-05-02 02:00:00",
    "interruptedAt": null,
    "message": "未选择备份类型\t\"引号\"",
    "files": []
  }
])";

TEST_F(TaskRecords, TheWrittenFormIsTheFilesTextByteForByte) {
  write_text(file(), kOneTask);
  auto tasks = load_backup_tasks(data_dir);
  ASSERT_TRUE(tasks.has_value()) << tasks.error();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[1].message, "未选择备份类型\t\"引号\"");
  // With the old file gone, the save cannot take any text from it and has to produce every byte
  // itself.
  std::filesystem::remove(file());
  ASSERT_TRUE(save_backup_tasks(data_dir, *tasks).has_value());
  EXPECT_EQ(slurp(file()), kOneTask);

  ASSERT_TRUE(save_backup_tasks(data_dir, {}).has_value());
  EXPECT_EQ(slurp(file()), "[]");
}

// A rewrite takes the lists it does not hold from the file it replaces, as
// they stand there when they are in the written form, and writes every other
// list afresh: the result is the text of a save of the whole list, which is
// what every earlier build wrote and read.
TEST_F(TaskRecords, ARewriteWritesWhatAWholeSaveWouldWhereverEachListIsHeld) {
  std::string text = kOneTask;
  text.resize(text.size() - 2);  // "\n]"
  // These two tasks are valid but not in the written form: compact, one item without `md5` and
  // `message` and with an unknown key, the next item an array of values in field order. Their text
  // cannot be copied as it stands.
  text += R"(,{"id":"t3","taskType":"backup","taskStatus":"partial_success","backupTypes":["photo"],)"
          R"("totalCount":2,"successCount":1,"failCount":1,"skippedCount":0,"currentFileName":null,)"
          R"("startedAt":"2024-05-03 02:00:00","finishedAt":"2024-05-03 02:00:09",)"
          R"("interruptedAt":null,"message":"备份完成，部分文件失败","files":[)"
          R"({"sourcePath":"  ","targetPath":"/B/c.jpg","tempPath":"/B/c.jpg.ruk-backup-tmp",)"
          R"("fileSize":1,"mtime":"","status":"failed","kept":"no"},)"
          R"(["/P/d.jpg","/B/d.jpg","/B/d.jpg.ruk-backup-tmp",1,"5",null,"success",null]]},)"
          R"({"id":"t4","taskType":"backup","taskStatus":"running","backupTypes":["photo"],)"
          R"("totalCount":2,"successCount":0,"failCount":0,"skippedCount":0,"currentFileName":null,)"
          R"("startedAt":"2024-05-04 02:00:00","files":[)"
          R"({"sourcePath":"/P/e.jpg","targetPath":"/B/e.jpg","tempPath":"/B/e.jpg.ruk-backup-tmp",)"
          R"("fileSize":1,"mtime":"6","md5":null,"status":"waiting","message":null},)"
          R"({"sourcePath":"/P/f.jpg","targetPath":"/B/f.jpg","tempPath":"/B/f.jpg.ruk-backup-tmp",)"
          R"("fileSize":1,"mtime":"7","md5":null,"status":"waiting","message":null}]}])";
  write_text(file(), text);
  // The model to compare with: the same text parsed in one go, changed in step with the file and
  // printed whole.
  auto expected = json::read_text<std::vector<BackupTask>>(text);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(load_backup_tasks(data_dir).value(), *expected);

  // One item of the running task done, as a run records it.
  auto advance = [&](std::size_t position, TaskSave save) {
    // Only the items of t4 are loaded by this edit. The lists of t1, t2 and t3 are not held, so
    // the save has to get them from the file it replaces.
    return edit_backup_tasks(data_dir, [&](TaskList<StoredBackupTask>& list) -> Result<TaskSave> {
      StoredBackupTask* task = list.find("t4");
      FileItems* items = list.items(*task).value();
      items->set_status(position, FileStatus::kSuccess);
      items->set_md5(position, "900150983cd24fb0d6963f7d28e17f72");
      // The counts do not follow the item statuses by themselves; without this the saved task
      // would still show no success.
      recount_backup_task(*task, *items);
      return save;
    });
  };
  auto advance_expected = [&](std::size_t position) {
    BackupTask& t = expected->back();
    t.files[position].status = "success";
    t.files[position].md5 = "900150983cd24fb0d6963f7d28e17f72";
    recount_backup_task(t);
  };
  ASSERT_TRUE(advance(0, TaskSave::kNow).has_value());
  advance_expected(0);
  EXPECT_EQ(slurp(file()), json::to_pretty(*expected));
  // The unknown key is gone although its list was never loaded by the edit, so that list was
  // written afresh instead of copied.
  EXPECT_EQ(slurp(file()).find("kept"), std::string::npos);

  // Now every list not held is copied.
  ASSERT_TRUE(advance(1, TaskSave::kProgress).has_value());
  advance_expected(1);
  // The progress save may have been held back, so the flush comes before the file is compared.
  ASSERT_TRUE(flush_backup_tasks(data_dir).has_value());
  EXPECT_EQ(slurp(file()), json::to_pretty(*expected));
  EXPECT_EQ(load_backup_tasks(data_dir).value(), *expected);

  // The readers' lines of the failed items come from lists that are not held.
  auto status = build_backup_status(data_dir).value();
  EXPECT_EQ(status.lastTaskId, "t3");
  // The source path of the failed item holds only spaces and its message is absent, so the target
  // path and the text for an unknown error are used. Both come from a list that has to be read
  // from the file for this.
  EXPECT_EQ(status.lastErrorDetail, "文件：/B/c.jpg\n原因：未知错误");
  EXPECT_EQ(status.taskId, "t4");
  // Both items of t4 are done, which makes 100 percent, yet it stays the current task because its
  // status is still running.
  EXPECT_EQ(status.progressPercent, 100u);
}

TEST_F(TaskRecords, ReadersAnswerEachFileAsTheRulesSay) {
  // Leaves out `failCount` and `files` and ends in a comma, so that each case supplies these two,
  // well formed or not.
  const std::string task_head =
      R"({"id":"t","taskType":"backup","taskStatus":"success","backupTypes":[],"totalCount":0,)"
      R"("successCount":0,"skippedCount":0,"currentFileName":null,"startedAt":"s","finishedAt":null,)"
      R"("interruptedAt":null,"message":null,)";
  struct Case {
    std::string text;
    std::string error;  // empty: the load succeeds
    std::size_t tasks = 0;
  };
  // A file of white space alone is an empty list, but a byte order mark is an error. A count has
  // to be a whole number from 0 to 4294967295. A task may also be an array of exactly 14 values,
  // so 13 are refused. Bytes that are not UTF-8 fail as a read error, not as a parse error.
  const Case cases[] = {
      {" \n\t\r\n", "", 0},
      {"[]", "", 0},
      {"\xE3\x80\x80", "", 0},  // ideographic space is white space too
      {"[" + task_head + R"("failCount":0,"files":[],"extra":{"any":[1,null]}}])", "", 1},
      {"[" + task_head + R"("failCount":0}])",
       "解析数据失败: missing field `files` at line 1 column "},
      {"[" + task_head + R"("failCount":0,"id":"u","files":[]}])",
       "解析数据失败: duplicate field `id`"},
      {"[" + task_head + R"("failCount":-1,"files":[]}])",
       "解析数据失败: invalid value: integer `-1`, expected u32"},
      {"[" + task_head + R"("failCount":4294967296,"files":[]}])",
       "解析数据失败: invalid value: integer `4294967296`, expected u32"},
      {"[" + task_head + R"("failCount":1.5,"files":[]}])",
       "解析数据失败: invalid type: floating point `1.5`, expected u32"},
      {R"([["t","backup","success",[],0,0,0,0,null,"s",null,null,null]])",
       "解析数据失败: invalid length 13, expected struct BackupTask with 14 elements"},
      {R"([["t","backup","success",[],0,0,0,0,null,"s",null,null,null,[]]])", "", 1},
      {R"({"id":"t"})", "解析数据失败: invalid type: map, expected a sequence"},
      {"[] x", "解析数据失败: trailing characters"},
      {"\xEF\xBB\xBF[]", "解析数据失败: "},
      {"[\"\xFF\"]", "读取数据失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    auto tasks = load_backup_tasks(data_dir);
    if (c.error.empty()) {
      ASSERT_TRUE(tasks.has_value()) << c.text << ": " << tasks.error();
      EXPECT_EQ(tasks->size(), c.tasks) << c.text;
    } else {
      ASSERT_FALSE(tasks.has_value()) << c.text;
      // Only the start is compared, as the messages go on with the position in the text.
      EXPECT_TRUE(tasks.error().starts_with(c.error)) << c.text << ": " << tasks.error();
    }
  }

  // Keys that are no field are dropped by the next save; an absent message
  // and a null one are the same.
  write_text(file(), "[" + task_head + R"("failCount":0,"files":[],"extra":1}])");
  auto tasks = load_backup_tasks(data_dir).value();
  EXPECT_FALSE(tasks[0].message.has_value());
  ASSERT_TRUE(save_backup_tasks(data_dir, tasks).has_value());
  EXPECT_EQ(slurp(file()).find("extra"), std::string::npos);

  std::filesystem::remove(file());
  // A folder under the file's name can be found and opened but not read, so the error is that of
  // the read and not an empty list.
  std::filesystem::create_directories(file());
  auto folder = load_backup_tasks(data_dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "读取数据失败: Is a directory (os error 21)");
}

TEST_F(TaskRecords, AWriterNeverReplacesAHistoryItCannotRead) {
  // The cut falls inside the first task, so nothing of the history can be parsed.
  const std::string broken = std::string(kOneTask).substr(0, 200);
  write_text(file(), broken);
  auto appended =
      change_backup_tasks(data_dir, [](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
        tasks.push_back(BackupTask{.id = "new"});
        return TaskSave::kNow;
      });
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().starts_with("解析数据失败: ")) << appended.error();
  // If the writer took the unreadable history for an empty one, its save would leave just the new
  // task here.
  EXPECT_EQ(slurp(file()), broken);

  // Metadata that fails for another reason than a missing file: a reader
  // sees no tasks, a writer refuses.
  std::filesystem::remove(file());
  // The link points to itself, so looking up the file fails with a loop error although something
  // does exist under that name.
  std::filesystem::create_symlink("backup-tasks.json", file());
  EXPECT_TRUE(load_backup_tasks(data_dir).value().empty());
  auto refused =
      change_backup_tasks(data_dir, [](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
        tasks.push_back(BackupTask{.id = "new"});
        return TaskSave::kNow;
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "读取数据失败: Too many levels of symbolic links (os error 40)");
  // Writing by renaming a new file into place would have replaced the link, so its survival shows
  // that the refusal came before any write.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

// Loading the list, changing it and storing it must be one step under a lock. Otherwise two
// threads could start from the same list and the later one would drop the other's task, leaving
// fewer than 4 * 50 = 200.
TEST_F(TaskRecords, ChangesFromManyThreadsAreAllKept) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        auto r =
            change_backup_tasks(data_dir, [&](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
              tasks.push_back(BackupTask{.id = std::to_string(w) + "-" + std::to_string(i)});
              // Even rounds may be held back and odd ones are written at once, so written and held
              // changes mix.
              return i % 2 ? TaskSave::kNow : TaskSave::kProgress;
            });
        ASSERT_TRUE(r.has_value()) << r.error();
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(backup_tasks().size(), 200u);
  // The count above comes through the store, which also answers from changes not yet written.
  // After the flush the file alone has to hold them all.
  ASSERT_TRUE(flush_backup_tasks(data_dir).has_value());
  auto on_disk = json::read_text<std::vector<BackupTask>>(slurp(file()));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->size(), 200u);
}

TEST_F(TaskRecords, ProgressIsSeenAtOnceWrittenLaterAndAHandEditWins) {
  ASSERT_TRUE(
      save_backup_tasks(data_dir, {BackupTask{.id = "a", .taskStatus = "running"}}).has_value());
  // The save has just written the file, so the next progress change falls within the second in
  // which it is held back. A pause here would make the comparison below fail.
  const std::string written = slurp(file());
  auto progress = [&](const char* status) {
    return change_backup_tasks(data_dir, [&](std::vector<BackupTask>& tasks) -> Result<TaskSave> {
      tasks[0].taskStatus = status;
      return TaskSave::kProgress;
    });
  };
  ASSERT_TRUE(progress("resuming").has_value());
  EXPECT_EQ(backup_tasks()[0].taskStatus, "resuming");
  EXPECT_EQ(slurp(file()), written);  // within a second of the last write
  ASSERT_TRUE(flush_backup_tasks(data_dir).has_value());
  EXPECT_NE(slurp(file()).find("\"resuming\""), std::string::npos);

  // Someone mends the file by hand: it is read again, whatever was held back.
  ASSERT_TRUE(progress("running").has_value());
  write_text(file(), "[]");
  EXPECT_TRUE(backup_tasks().empty());
}

// A history whose first task lists `items` files (about 300 bytes each in
// the written form), then two small tasks.
std::vector<BackupTask> history(const std::string& name, int items) {
  BackupTask big{.id = name + "-1",
                 .taskType = "backup",
                 .taskStatus = "partial_success",
                 .backupTypes = {"photo"},
                 .startedAt = "2024-05-01 02:00:00",
                 .finishedAt = "2024-05-01 02:10:00",
                 .message = "备份完成，部分文件失败"};
  for (int i = 0; i < items; ++i) {
    const std::string rel = "/O" + std::to_string(i % 10) + "/" + std::to_string(i) + ".jpg";
    // Items 7, 1007, 2007 and so on fail: 8 of 8000 or 5 of 5000. The failed ones carry a message,
    // so the items are not all of one shape.
    const bool failed = i % 1000 == 7;
    big.files.push_back(BackupFileItem{
        .sourcePath = "/P" + rel,
        .targetPath = "/B" + rel,
        .tempPath = "/B" + rel + ".ruk-backup-tmp",
        .fileSize = 512,
        .mtime = "1714528800",
        .md5 = "900150983cd24fb0d6963f7d28e17f72",
        .status = failed ? "failed" : "success",
        .message = failed ? std::optional<std::string>("源文件不存在") : std::nullopt});
  }
  recount_backup_task(big);
  BackupTask done{.id = name + "-2",
                  .taskType = "backup",
                  .taskStatus = "success",
                  .backupTypes = {"photo"},
                  .startedAt = "2024-05-02 02:00:00",
                  .finishedAt = "2024-05-02 02:00:01",
                  .message = "备份完成"};
  // Starts as a copy of the big task and is cut to two items, the second waiting. The recount has
  // to come after the cut, or it would keep the totals of the full list; it gives 2 in total and 1
  // done.
  BackupTask left = big;
  left.id = name + "-3";
  left.taskStatus = "interrupted";
  left.finishedAt.reset();
  left.files.resize(2);
  left.files[1].status = "waiting";
  recount_backup_task(left);
  return {big, done, left};
}

// Another program rewrites a task file in place (a copy over it, an editor,
// a restore tool) between two reads of the store's reader, which reads the
// file a piece at a time: the status, the items of a list and the copy of
// a list during a save each fail as a read that could not be made, never
// answering from a mixture of two versions, and the next call answers as a
// fresh start of the program would answer the file as the other program
// left it.
TEST_F(TaskRecords, AFileRewrittenInPlaceWhileItIsReadFailsThatReadAndIsReadAnewAfter) {
  const std::string ours = json::to_pretty(history("ours", 8000));  // some 2.4 MB
  const std::string theirs = json::to_pretty(history("theirs", 5000));
  // The returned function keeps its own copy of the text and writes it into the existing file, so
  // the file keeps its identity while its content changes. A rename into place would be another
  // case, as a reader with the old file open would go on seeing the old content.
  auto rewrite = [&](const std::string& text) {
    return [this, text] {
      int fd = ::open(file().c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    };
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // The second change puts back identical bytes, so it can be noticed only by the file's times and
  // not by its size or content. The last one leaves half a history that does not parse.
  const Change changes[] = {
      {"truncated, as a copy over it begins", [this] { std::filesystem::resize_file(file(), 0); }},
      {"copied over with its own text", rewrite(ours)},
      {"copied over with another history", rewrite(theirs)},
      {"cut short by an editor", [&] { std::filesystem::resize_file(file(), ours.size() / 2); }},
  };

  // The texts run to megabytes; comparing their hashes keeps a failure message readable.
  auto hash = [](const std::string& text) {
    return std::to_string(std::hash<std::string>{}(text));
  };
  // Each reader answers a data directory with a text to compare.
  struct Reader {
    const char* what;
    std::function<std::string(const std::filesystem::path&)> read;
    const char* failure;
    bool after_a_first_read;  // the store already knows where the lists lie
  };
  // Each reader turns success and failure alike into one string, so the same call can be checked
  // for its error during the change and for its answer after it. The save answers with the hash of
  // the resulting file as well, and so shows what it wrote.
  const Reader readers[] = {
      {"the status",
       [](const std::filesystem::path& dir) {
         auto status = build_backup_status(dir);
         return status ? json::to_compact(*status) : status.error();
       },
       "读取数据失败: ", false},
      {"the items of every list",
       [&](const std::filesystem::path& dir) {
         auto tasks = load_backup_tasks(dir);
         return tasks ? std::to_string(tasks->size()) + " tasks " + hash(json::to_compact(*tasks))
                      : tasks.error();
       },
       "读取数据失败: ", true},
      {"a save that copies the lists it does not hold",
       [&](const std::filesystem::path& dir) {
         // The edit adds a task and loads no items, so every existing list has to be copied out of
         // the file during the save.
         auto saved = edit_backup_tasks(dir, [](TaskList<StoredBackupTask>& list) {
           list.tasks().push_back(StoredBackupTask{.id = "new", .taskStatus = "success"});
           return Result<TaskSave>(TaskSave::kNow);
         });
         return (saved ? std::string("saved") : saved.error()) + ", file " +
                hash(slurp(dir / "data" / "backup-tasks.json"));
       },
       "写入数据失败: ", true},
  };

  int round = 0;
  for (const auto& reader : readers) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(reader.what) + ", " + change.what);
      // Each round starts from the same history, since the one before left the file changed. The
      // text must equal `ours`, because one of the changes writes that very text back.
      ASSERT_TRUE(save_backup_tasks(data_dir, history("ours", 8000)).has_value());
      ASSERT_EQ(slurp(file()), ours);
      // Times of long ago, so that a rewrite within the clock's step shows.
      std::filesystem::last_write_time(file(), std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::hours(24 * 365));
      // Lets the store learn the positions of the lists before the reads are counted. The change
      // then falls into the reading of the lists themselves and not into the first scan of the
      // file.
      if (reader.after_a_first_read) {
        ASSERT_TRUE(build_backup_status(data_dir).has_value());
      }

      int reads = 0;
      std::string left;
      fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& path) {
        // The counter rises only for reads of this file, and the change is made at the second one,
        // when a first piece has already been taken from the old content. Later reads do not
        // repeat it.
        if (op == "read" && path == file() && ++reads == 2) {
          change.apply();
          left = slurp(file());
        }
        return 0;
      });
      const std::string during = reader.read(data_dir);
      // Removed before the checks, so that the reads below run without it.
      fs::testing::set_fault_hook({});
      // With a single read the change would never have been made and the checks below would prove
      // nothing.
      ASSERT_GE(reads, 2) << "the reader read the file in one piece";
      EXPECT_TRUE(during.starts_with(reader.failure)) << during;
      EXPECT_EQ(slurp(file()), left) << "a failed save leaves the other program's file";

      // What a fresh start of the program answers for that file.
      const auto fresh = tmp.path() / ("fresh-" + std::to_string(round++));
      std::filesystem::create_directories(fresh / "data");
      std::filesystem::copy_file(file(), fresh / "data" / "backup-tasks.json");
      // Both sides may be errors, as for the file cut in half; what counts is that they are the
      // same. For the save each side adds its task to its own file, so the two resulting files are
      // compared too.
      EXPECT_EQ(reader.read(data_dir), reader.read(fresh));
    }
  }
}

TEST_F(TaskRecords, RecountsCountExactStatusesOnly) {
  std::vector<BackupFileItem> files;
  // "Success" with a capital matches no status, so like "waiting" it counts in the total alone.
  for (const char* s : {"success", "skipped", "failed", "waiting", "Success"}) {
    files.push_back(BackupFileItem{.status = s});
  }
  // The wrong total of 9 shows that a recount replaces the old value and does not add to it.
  BackupTask backup{.totalCount = 9, .files = files};
  recount_backup_task(backup);
  EXPECT_EQ(backup.totalCount, 5u);
  EXPECT_EQ(backup.successCount, 1u);
  EXPECT_EQ(backup.failCount, 1u);
  EXPECT_EQ(backup.skippedCount, 1u);
  MigrationTask migration{.files = files};
  recount_migration_task(migration);
  EXPECT_EQ(migration.totalCount, 5u);
  // A migration has no count of its own for skipped files and adds them to the successes: 1 + 1 =
  // 2.
  EXPECT_EQ(migration.successCount, 2u);
  EXPECT_EQ(migration.failCount, 1u);
}

}  // namespace
}  // namespace ruk
