// The configuration commands: the answer's form, each change and its
// refusals, what reaches "config.json", and changes that meet.

#include <gtest/gtest.h>

#include <regex>

#include "../support/eventually.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "command_client.hpp"
#include "core/config_document.hpp"
#include "core/config_file.hpp"
#include "core/fs.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using test::error_of;

// Every fixture entry shares one fixed creation time, so whole configurations can be compared for
// equality without the clock having a say.
DirectoryConfig dir(std::string id, std::string type, std::string path, bool current) {
  return {std::move(id), std::move(type), std::move(path), current, "2024-01-01 00:00:00"};
}

// Each test gets its own fixture: a temporary directory, a state built on it and a "config.json"
// that starts out equal to the running configuration. Commands go through the dispatcher, and the
// tests then compare memory, file and answer.
class ConfigCommands : public ::testing::Test {
 protected:
  ConfigCommands() {
    PhotoServerConfig config;
    config.update.updateUrl = "http://127.0.0.1:9/latest.json";
    // Tests index this list by position. p1 and p2 are of one kind once "raw" is read as "photo",
    // d1 leaves the display kind without a current entry, and x1 has a kind that maps to nothing
    // yet is marked current.
    config.photoDirectories = {dir("p1", "photo", "/studio/shoot", true),
                               dir("d1", "展厅", "/studio/display", false),
                               dir("p2", "raw", "/studio/shoot2", false),
                               dir("x1", "junk", "/studio/other", true)};
    config.backupDirectories = {dir("b1", "photo", "/backup/shoot", true),
                                dir("b2", "selected", "/backup/selected", true),
                                dir("bx", "junk", "/backup/other", false)};
    state = build_state(tmp.path() / "data", config, {});
    // EXPECT and not ASSERT: a fatal assertion returns from its function with a void expression,
    // which a constructor does not allow.
    EXPECT_TRUE(save_config(state.data_dir, config).has_value());
  }
  // The fault hook is set through a free function and is not part of the fixture, so a test that
  // ends early would leave it active for the next one.
  ~ConfigCommands() override { fs::testing::set_fault_hook({}); }

  PhotoServerConfig running() const { return state.config->snapshot(); }
  // Reads the file again on each call, so comparing it with running() shows whether memory and
  // disk agree.
  PhotoServerConfig saved() const { return load_config(state.data_dir).value(); }
  // Blocks until the command has answered. An unhandled name or a timeout comes back as a failure
  // with its text in angle brackets, so it shows up in the comparison.
  Result<std::string> call(std::string_view name, json args = json::object()) {
    return test::call_command(state, name, std::move(args));
  }
  // The answer is the running configuration, compact, and the file holds it.
  void expect_answer_is_running_and_saved(const Result<std::string>& answer) {
    // Guards the dereference below. A fatal assertion leaves only this helper; the calling test
    // carries on with its next line.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Answer and file are two texts of the same configuration, each compared character by
    // character, so member order and spacing count too.
    EXPECT_EQ(*answer, serialize_config_document(running()));
    EXPECT_EQ(test::slurp(state.data_dir / "config.json"), config_file_text(running()));
  }
  // running() returns a copy, so the entry is kept in `cached` to give the reference something to
  // point into. The reference holds only until the next call, and the list must not be empty.
  const DirectoryConfig& last_photo_directory() {
    cached = running();
    return cached.photoDirectories.back();
  }

  // Declared before `state` and therefore destroyed after it, so the directory outlives the state
  // whose data lies inside it.
  test::TempDir tmp;
  PhotoServerState state;
  PhotoServerConfig cached;
};

TEST_F(ConfigCommands, LoadAnswersTheRunningConfigurationCompactInItsFieldOrder) {
  PhotoServerConfig c;
  c.updateDefaultOnMigrated = false;
  c.update.updateUrl = "u";
  c.photoDirectories = {dir("p", "photo", "/a", true)};
  // Changes memory only. The file still holds the four fixture directories, so an answer listing
  // just "p" must come from the running configuration.
  state.config->with([&](PhotoServerConfig& r) { r = c; });
  // Compared as text because parsing would hide the member order. Fields not set above also pin
  // the default values, such as port 18765.
  EXPECT_EQ(*call("load_photo_server_config"),
            R"({"bindHost":"0.0.0.0","port":18765,"accessToken":"","photoDirectories":[{"id":"p",)"
            R"("dirType":"photo","path":"/a","current":true,"createdAt":"2024-01-01 00:00:00"}],)"
            R"("backupDirectories":[],"backup":{"enabled":false,"types":["photo"],"time":"12:00",)"
            R"("shutdownAfterFinished":false},"limits":{"transferConcurrency":3,)"
            R"("imageWorkerConcurrency":2},"update":{"enabled":true,"updateUrl":"u",)"
            R"("checkIntervalHours":24},"cleanup":{"enabled":false,"keepHours":72,"hour":2},)"
            R"("concurrency":{"maxUploadConcurrency":8},"updateDefaultOnMigrated":false})");
}

TEST_F(ConfigCommands, AddingAPhotoDirectoryNormalisesItsKindTrimsItsPathAndMarksTheFirstCurrent) {
  // "raw" is the shoot: its kind already has a current entry (p1).
  auto answer = call("add_photo_directory", {{"dirType", " raw "}, {"path", "  /new/shoot \n"}});
  expect_answer_is_running_and_saved(answer);
  const DirectoryConfig& added = last_photo_directory();
  // The id has the form of a random (version 4) UUID in lower case: the third group starts with 4,
  // the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      added.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(added.dirType, "photo");
  EXPECT_EQ(added.path, "/new/shoot");
  EXPECT_FALSE(added.current);
  // The time itself varies, so only its length is checked: 10 for the date, 1 for the space, 8 for
  // the time of day.
  EXPECT_EQ(added.createdAt.size(), 19u);
  EXPECT_TRUE(running().photoDirectories[0].current);
  // The working copy was normalised: "展厅" and "raw" are stored by kind.
  EXPECT_EQ(running().photoDirectories[1].dirType, "display");
  EXPECT_EQ(running().photoDirectories[2].dirType, "photo");
  // A kind that maps to nothing is kept as it is, neither dropped nor replaced.
  EXPECT_EQ(running().photoDirectories[3].dirType, "junk");

  // The display kind has no current entry yet.
  expect_answer_is_running_and_saved(
      call("add_photo_directory", {{"dirType", "展厅"}, {"path", "/new/display"}}));
  // This call refills `cached`, so `added` from above must not be read from here on.
  EXPECT_EQ(last_photo_directory().dirType, "display");
  EXPECT_TRUE(last_photo_directory().current);
  EXPECT_EQ(running().photoDirectories.size(), 6u);
}

TEST_F(ConfigCommands, RefusalsChangeNothingAndTheTwoAddCommandsCheckInTheirOwnOrder) {
  const std::string before = test::slurp(state.data_dir / "config.json");
  const PhotoServerConfig running_before = running();
  struct Case {
    const char* command;
    json args;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"add_photo_directory", {{"dirType", "x"}, {"path", "  "}}, "照片类型不能为空"},
      {"add_backup_directory", {{"dirType", "x"}, {"path", "  "}}, "备份文件夹路径不能为空"},
      {"add_photo_directory", {{"dirType", "photo"}, {"path", "\u3000"}}, "文件夹路径不能为空"},
      {"add_backup_directory", {{"dirType", ""}, {"path", "/b"}}, "照片类型不能为空"},
      // "Backup" is not "backup": the photo list is searched.
      {"set_current_directory", {{"id", "b1"}, {"directoryKind", "Backup"}}, "文件夹不存在"},
      {"set_current_directory", {{"id", " p1"}, {"directoryKind", "photo"}}, "文件夹不存在"},
      // An entry whose kind names nothing cannot be made current.
      {"set_current_directory", {{"id", "x1"}, {"directoryKind", "photo"}}, "文件夹不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // If a case succeeds by mistake, error_of yields a "<succeeded: ...>" text, so the mismatch
    // prints the answer. The loop goes on to the remaining cases.
    EXPECT_EQ(error_of(call(c.command, c.args)), c.refusal);
  }
  EXPECT_EQ(test::slurp(state.data_dir / "config.json"), before);
  EXPECT_EQ(running(), running_before);
}

TEST_F(ConfigCommands, ABackupDirectoryReplacesTheOneOfItsKindAndIsCurrent) {
  expect_answer_is_running_and_saved(
      call("add_backup_directory", {{"dirType", "拍照"}, {"path", " /backup/new "}}));
  const auto list = running().backupDirectories;
  ASSERT_EQ(list.size(), 3u);
  // "拍照" maps to the photo kind, so b1 is gone. The new entry goes to the end and does not take
  // b1's place, which moves b2 and bx up by one.
  EXPECT_EQ(list[0].id, "b2");
  EXPECT_EQ(list[1].id, "bx");
  EXPECT_EQ(list[2].dirType, "photo");
  EXPECT_EQ(list[2].path, "/backup/new");
  EXPECT_TRUE(list[2].current);
}

TEST_F(ConfigCommands, RemovingTakesEveryEntryWithTheIdAndTouchesNothingElse) {
  expect_answer_is_running_and_saved(call("remove_photo_directory", {{"id", "p1"}}));
  const auto photos = running().photoDirectories;
  ASSERT_EQ(photos.size(), 3u);
  // The shoot has no current entry now; nobody picks a new one.
  for (const auto& d : photos) {
    if (d.dirType == "photo") {
      EXPECT_FALSE(d.current) << d.id;
    }
  }
  EXPECT_EQ(running().backupDirectories.size(), 3u);

  // An id nobody has still rewrites the file.
  std::filesystem::remove(state.data_dir / "config.json");
  // With the file deleted, the check after the next call can pass only if the command wrote it
  // again.
  const PhotoServerConfig before = running();
  // p2 does exist, but in the photo list; the backup command looks in its own list alone.
  expect_answer_is_running_and_saved(call("remove_backup_directory", {{"id", "p2"}}));
  EXPECT_EQ(running(), before);
  expect_answer_is_running_and_saved(call("remove_backup_directory", {{"id", "b2"}}));
  EXPECT_EQ(running().backupDirectories.size(), 2u);
}

TEST_F(ConfigCommands, SetCurrentDirectoryMarksOneEntryOfItsKindInItsList) {
  expect_answer_is_running_and_saved(
      call("set_current_directory", {{"id", "p2"}, {"directoryKind", "photo"}}));
  auto photos = running().photoDirectories;
  EXPECT_FALSE(photos[0].current);  // p1, same kind
  EXPECT_FALSE(photos[1].current);  // d1, display: as it was
  EXPECT_TRUE(photos[2].current);   // p2
  EXPECT_TRUE(photos[3].current);   // x1, no kind: as it was
  // b1 is of the photo kind as well, but current marks are kept per list, so changing the photo
  // list leaves it alone.
  EXPECT_TRUE(running().backupDirectories[0].current);

  expect_answer_is_running_and_saved(
      call("set_current_directory", {{"id", "b2"}, {"directoryKind", "backup"}}));
  EXPECT_TRUE(running().backupDirectories[0].current);  // another kind
  EXPECT_TRUE(running().backupDirectories[1].current);
}

TEST_F(ConfigCommands, SavingTheWholeConfigurationReadsNormalisesSavesAndLogs) {
  // Starting from a real answer gives a complete, valid document, from which single members are
  // then removed or spoiled.
  json sent = json::parse(*call("load_photo_server_config"));
  sent.erase("update");
  sent.erase("cleanup");
  sent.erase("concurrency");
  sent.erase("updateDefaultOnMigrated");
  // "raw" becomes "photo", the second "photo" is a duplicate and "x" maps to nothing, so one entry
  // is left.
  sent["backup"]["types"] = {"raw", "photo", "x"};
  sent["photoDirectories"][0]["dirType"] = " selection ";
  sent["somethingElse"] = 1;
  // Moves the running values away from the defaults after `sent` was taken. Otherwise a left-out
  // section that kept its old value would look the same as one reset to its default.
  state.config->with([](PhotoServerConfig& c) {
    c.cleanup.enabled = true;
    c.concurrency.maxUploadConcurrency = 2;
  });

  auto answer = call("save_photo_server_config", {{"config", sent}});
  expect_answer_is_running_and_saved(answer);
  PhotoServerConfig now = running();
  // The defaults, not what ran before.
  EXPECT_EQ(now.update, UpdateConfig::make_default());
  EXPECT_EQ(now.cleanup, CleanupConfig::make_default());
  EXPECT_EQ(now.concurrency.maxUploadConcurrency, 8u);
  EXPECT_FALSE(now.updateDefaultOnMigrated);
  EXPECT_EQ(now.backup.types, std::vector<std::string>{"photo"});
  EXPECT_EQ(now.photoDirectories[0].dirType, "selected");
  EXPECT_EQ(saved(), now);
  // The date in the file name comes from the log command, so the test needs no clock. The search
  // text runs from a space to the line break, so the message must end its line.
  EXPECT_NE(test::slurp(state.data_dir / "logs" /
                        ("ruk-photo-tray-" + json::parse(*call("load_server_logs"))["date"].get<std::string>() +
                         ".log"))
                .find(" 保存服务端配置\n"),
            std::string::npos);

  // An interval of 0 is accepted but replaced by 24, not refused.
  sent["update"] = {{"enabled", true}, {"updateUrl", "u"}, {"checkIntervalHours", 0}};
  ASSERT_TRUE(call("save_photo_server_config", {{"config", sent}}).has_value());
  EXPECT_EQ(running().update.checkIntervalHours, 24u);

  // Without `limits` nothing happens.
  const std::string before = test::slurp(state.data_dir / "config.json");
  sent.erase("limits");
  EXPECT_EQ(error_of(call("save_photo_server_config", {{"config", sent}})),
            "invalid args `config` for command `save_photo_server_config`: missing field `limits`");
  EXPECT_EQ(test::slurp(state.data_dir / "config.json"), before);
}

TEST_F(ConfigCommands, AFailedSaveKeepsTheRunningConfigurationAndAFailedLogLineKeepsTheSave) {
  const PhotoServerConfig before = running();
  // The hook returns an error number to make an operation fail, or 0 to let it through. Only
  // writes to files directly inside "data" fail; files in "data/logs" have another parent.
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path& p) {
    return op == "write" && p.parent_path().filename() == "data" ? ENOSPC : 0;
  });
  EXPECT_EQ(error_of(call("add_photo_directory", {{"dirType", "photo"}, {"path", "/p"}})),
            "写入配置失败: No space left on device (os error 28)");
  json sent = json::parse(*call("load_photo_server_config"));
  sent["port"] = 20000;
  EXPECT_EQ(error_of(call("save_photo_server_config", {{"config", sent}})),
            "写入配置失败: No space left on device (os error 28)");
  fs::testing::set_fault_hook({});
  EXPECT_EQ(running(), before);
  EXPECT_EQ(saved(), before);

  // The log folder cannot be made: the save stands, the answer is the log's error.
  test::write_text(state.data_dir / "logs", "a file where the folder would be");
  auto answer = call("save_photo_server_config", {{"config", sent}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("创建日志目录失败: ")) << answer.error();
  // The configuration is saved and put into effect before the log line is written, so a failed
  // answer here does not mean that the change was refused.
  EXPECT_EQ(running().port, 20000);
  EXPECT_EQ(saved().port, 20000);
  EXPECT_EQ(json::parse(*call("load_photo_server_config"))["port"], 20000);
}

TEST_F(ConfigCommands, ChangesThatMeetAreAppliedOneAfterTheOtherAndNoneIsLost) {
  std::vector<test::Sent> sent;
  for (int i = 0; i < 24; ++i) {
    // No waiting between calls, so they can overlap. Odd numbers add photo directories, even ones
    // backup directories, 12 each; within both groups the kinds alternate, six "selected" and six
    // "display".
    sent.push_back(test::send_command(
        state, i % 2 ? "add_photo_directory" : "add_backup_directory",
        {{"dirType", i % 4 < 2 ? "selected" : "display"}, {"path", "/dir/" + std::to_string(i)}}));
  }
  // All answers must be in before the state is read, or a change still under way would falsify the
  // counts.
  for (auto& s : sent) ASSERT_TRUE(s.reply->wait());
  for (auto& s : sent) EXPECT_TRUE(s.reply->first().has_value());
  EXPECT_EQ(running().photoDirectories.size(), 4u + 12u);
  EXPECT_EQ(saved(), running());
  // One backup directory per kind, whatever the order of the adds.
  EXPECT_EQ(running().backupDirectories.size(), 3u + 1u);
}

}  // namespace
}  // namespace ruk
