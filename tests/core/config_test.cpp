/*
 * Checks how settings are normalised, read, saved and taken up at a start. A plain load answers
 * with an error when the file cannot be used and writes the defaults only when it is absent; a
 * start falls back to the defaults instead and logs why. A save replaces the file as a whole or
 * leaves the former one, and first sets aside a file that does not parse. The file tests share a
 * fixture with a fresh folder, and some make chosen file operations fail through a hook that has
 * to be cleared again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "../support/test_support.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/config_file.hpp"
#include "core/fs.hpp"
#include "core/startup.hpp"

namespace ruk {
namespace {

TEST(DirectoryKinds, NormaliseTheAcceptedTexts) {
  // Surrounding white space is dropped, the ideographic space U+3000 included, but letter case
  // counts: "raw" means photo while "RAW" means nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" 展厅 ", "display"}, {"\u3000拍照\t", "photo"}, {"raw", "photo"},
      {"selection", "selected"}, {"gallery", "display"}, {"选片", "selected"},
      {"", std::nullopt}, {"backup", std::nullopt}, {"Photo", std::nullopt},
      {"RAW", std::nullopt}, {"Gallery", std::nullopt},
  };
  for (const auto& [input, kind] : cases) {
    EXPECT_EQ(normalize_directory_type(input), kind) << input;
  }
  EXPECT_TRUE(same_directory_type("raw", "拍照"));
  EXPECT_FALSE(same_directory_type("photo", "display"));
  EXPECT_FALSE(same_directory_type("photo", "other"));
  // Two unknown texts count as the same kind, since both normalise to no value; an unknown and a
  // known one differ.
  EXPECT_TRUE(same_directory_type("one", "two"));
  // "raw" and "photo" fall together into one entry and the unknown "x" is dropped, which leaves
  // two of the four.
  EXPECT_EQ(normalize_backup_types({"raw", "photo", "选片", "x"}),
            (std::vector<std::string>{"photo", "selected"}));
  EXPECT_TRUE(normalize_backup_types({"x", "y"}).empty());
  EXPECT_TRUE(normalize_backup_types({}).empty());
}

TEST(DirectoryKinds, NormaliseConfigTouchesOnlyKindsTypesAndInterval) {
  PhotoServerConfig config;
  config.photoDirectories.push_back({"a", "gallery", " /p ", true, "t"});
  // An unknown kind in a directory entry is kept as it stands, unlike one in the backup types,
  // which is dropped.
  config.backupDirectories.push_back({"b", "nowhere", "/b", false, "t"});
  config.backup.types = {"selected", "selected"};
  config.update.checkIntervalHours = 0;
  config.accessToken = " tok ";
  auto n = normalize_config(config);
  EXPECT_EQ(n.photoDirectories[0].dirType, "display");
  EXPECT_EQ(n.photoDirectories[0].path, " /p ");
  EXPECT_EQ(n.backupDirectories[0].dirType, "nowhere");
  EXPECT_EQ(n.backup.types, std::vector<std::string>{"selected"});
  EXPECT_EQ(n.update.checkIntervalHours, 24u);
  EXPECT_EQ(n.accessToken, " tok ");
  // Only 0 is replaced, by 24. There is no upper limit at this level, so 500 stays, although the
  // settings command refuses anything over 168.
  for (std::uint64_t hours : {5u, 500u}) {
    config.update.checkIntervalHours = hours;
    EXPECT_EQ(normalize_config(config).update.checkIntervalHours, hours);
  }
}

// The data folder is not created here: a test starts without it, and the code under test or the
// test's own writes bring it into being.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so an injected fault never reaches the next test.
  void TearDown() override { fs::testing::set_fault_hook(nullptr); }
  test::TempDir tmp;
  // Built from the member above it, as the next one is built from this, so the order of the three
  // declarations matters.
  std::filesystem::path dir = tmp.path() / "data";
  std::filesystem::path file = dir / "config.json";
};

TEST_F(ConfigFileTest, MissingFileGivesTheDefaultsAndSavesThemPrivately) {
  auto config = load_config(dir);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, PhotoServerConfig{});
  // The load itself has written this file; nothing was saved explicitly.
  EXPECT_EQ(test::slurp(file), config_file_text(PhotoServerConfig{}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(ConfigFileTest, UnusableFilesAreReportedAndLeftAlone) {
  // Valid JSON but without a required field, so it fails in parsing. The file must survive, since
  // it may hold settings worth repairing.
  test::write_text(file, "{}");
  auto rejected = load_config(dir);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "解析配置失败: missing field `bindHost` at line 1 column 2");
  EXPECT_EQ(test::slurp(file), "{}");

  // The byte 0xff cannot occur in UTF-8, and the error speaks of reading, not of parsing: the
  // encoding is checked before the JSON is.
  test::write_text(file, "{\"bindHost\":\"\xff\"}");
  EXPECT_EQ(load_config(dir).error(), "读取配置失败: stream did not contain valid UTF-8");

  // A folder at the file's name exists but cannot be read as a file, so it must give an error and
  // not count as absent.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto folder = load_config(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "读取配置失败: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(ConfigFileTest, MetadataFailureOtherThanAbsenceNeverWritesTheDefaults) {
  std::filesystem::create_directories(dir);
  // A symbolic link to itself cannot be examined: the file is not "missing".
  std::filesystem::create_symlink(file, file);
  auto loaded = load_config(dir);
  ASSERT_FALSE(loaded);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's own words after it are left open.
  EXPECT_EQ(loaded.error().rfind("读取配置失败: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST_F(ConfigFileTest, FailedSaveKeepsTheFormerFile) {
  ASSERT_TRUE(save_config(dir, PhotoServerConfig{}));
  const std::string before = test::slurp(file);
  PhotoServerConfig changed;
  changed.port = 1;
  // The write fails as on a full disk. The former file stays intact because the new text is not
  // written straight into it.
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) {
    return op == "write" ? ENOSPC : 0;
  });
  auto saved = save_config(dir, changed);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "写入配置失败: No space left on device (os error 28)");
  EXPECT_EQ(test::slurp(file), before);
  // The folder holds config.json alone, so the failed save has also cleared away its temporary
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  fs::testing::set_fault_hook(nullptr);
  // With the whole folder gone, the save has to create it again before it can write.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(save_config(dir, changed));
  EXPECT_EQ(parse_config_text(test::slurp(file))->port, 1);
}

TEST_F(ConfigFileTest, OneTimeUpdateDefaultStepRunsOnceAndSurvivesAFailedSave) {
  PhotoServerConfig stored;
  stored.update.enabled = false;
  stored.update.checkIntervalHours = 0;
  stored.photoDirectories.push_back({"a", "raw", "/p", true, "t"});
  // The flag is true by default, which is why the text contains it. If its spelling or place in
  // the file changed, the search below would find nothing and replace would throw.
  std::string text = config_file_text(stored);
  // Drop the flag, as a file from an older version has it.
  text.replace(text.find(",\n  \"updateDefaultOnMigrated\": true"),
               std::string(",\n  \"updateDefaultOnMigrated\": true").size(), "");
  test::write_text(file, text);

  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) {
    return op == "rename" ? EROFS : 0;
  });
  // The step takes effect in memory even when it cannot be saved: updates are switched on, the
  // interval 0 becomes 24 and "raw" becomes "photo", while the file keeps its old text.
  auto read_only = load_startup_config(dir);
  EXPECT_TRUE(read_only.update.enabled);
  EXPECT_TRUE(read_only.updateDefaultOnMigrated);
  EXPECT_EQ(read_only.update.checkIntervalHours, 24u);
  EXPECT_EQ(read_only.photoDirectories[0].dirType, "photo");
  EXPECT_EQ(test::slurp(file), text);

  fs::testing::set_fault_hook(nullptr);
  // The file still lacks the flag, so the step runs again and this time reaches the disk, together
  // with the normalised kinds.
  auto config = load_startup_config(dir);
  EXPECT_TRUE(config.update.enabled);
  auto saved = parse_config_text(test::slurp(file));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->update.enabled);
  EXPECT_TRUE(saved->updateDefaultOnMigrated);
  EXPECT_EQ(saved->photoDirectories[0].dirType, "photo");

  // With the flag set the next start saves nothing and keeps "raw" in the file.
  stored.updateDefaultOnMigrated = true;
  test::write_text(file, config_file_text(stored));
  auto again = load_startup_config(dir);
  EXPECT_EQ(again.photoDirectories[0].dirType, "photo");
  // Updates switched off after the step stay off; without the flag each start would switch them on
  // again.
  EXPECT_FALSE(again.update.enabled);
  EXPECT_EQ(test::slurp(file), config_file_text(stored));
}

TEST_F(ConfigFileTest, RejectedFileRunsOnDefaultsWithoutSaving) {
  test::write_text(file, "not json");
  EXPECT_EQ(load_startup_config(dir), PhotoServerConfig{});
  EXPECT_EQ(test::slurp(file), "not json");
}

// The day's "service" log of a data directory ("" when there is none).
std::string service_log(const std::filesystem::path& dir) {
  std::string out;
  std::error_code ec;
  // Given an error code, the iterator is empty when there is no logs folder, so the result is ""
  // and nothing is thrown.
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs", ec)) {
    if (e.path().filename().string().starts_with("ruk-photo-service-"))
      out += test::slurp(e.path());
  }
  return out;
}

// The names in the data directory that keep an unreadable file.
std::vector<std::string> kept_copies(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("config.json.unreadable-")) out.push_back(name);
  }
  // Folder order is unspecified, so the names are sorted; a name comes before the same name with
  // "-2" added.
  std::sort(out.begin(), out.end());
  return out;
}

// A start on a file that does not read runs on the defaults; the file keeps
// the operator's token, port and directories, so it is kept aside, never
// overwritten, before the first save puts the running settings in its place.
TEST_F(ConfigFileTest, AnUnreadableFileIsLoggedAtTheStartAndKeptAsideAtTheFirstSave) {
  // The text breaks off after the list of directories with its outer object unclosed, so it cannot
  // be parsed though the settings in it are still legible.
  const std::string malformed =
      R"({"bindHost":"0.0.0.0","port":19000,"accessToken":"studio-secret","photoDirectories":[)"
      R"({"id":"a","dirType":"photo","path":"/srv/photos","current":true,"createdAt":"t"}],)";
  test::write_text(file, malformed);
  EXPECT_EQ(load_startup_config(dir), PhotoServerConfig{});
  EXPECT_EQ(test::slurp(file), malformed);
  const std::string log = service_log(dir);
  EXPECT_NE(log.find("配置文件无法使用，本次以默认配置运行: " + file.string() + ": 解析配置失败: "),
            std::string::npos)
      << log;
  // The start only reports the file; setting it aside waits for the first save, when it would
  // otherwise be lost.
  EXPECT_TRUE(kept_copies(dir).empty());

  // The copy's name carries the time of the save, so the clock is fixed to make that name
  // predictable.
  testing::set_clock([] { return test::local_time(2026, 12, 17, 10, 15, 0); });
  // A copy of that name already there (another kept file) is never written over.
  test::write_text(dir / "config.json.unreadable-20261217-101500", "kept before");
  PhotoServerConfig changed;
  changed.update.checkIntervalHours = 6;
  ASSERT_TRUE(save_config(dir, changed));
  testing::set_clock({});
  EXPECT_EQ(parse_config_text(test::slurp(file)).value(), changed);
  // The plain name is taken, so the new copy gets "-2" and both files keep their own content.
  EXPECT_EQ(kept_copies(dir),
            (std::vector<std::string>{"config.json.unreadable-20261217-101500",
                                      "config.json.unreadable-20261217-101500-2"}));
  EXPECT_EQ(test::slurp(dir / "config.json.unreadable-20261217-101500-2"), malformed);
  EXPECT_EQ(test::slurp(dir / "config.json.unreadable-20261217-101500"), "kept before");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json.unreadable-20261217-101500-2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token stays private";
  EXPECT_NE(service_log(dir).find("已另存为 " +
                                  (dir / "config.json.unreadable-20261217-101500-2").string()),
            std::string::npos);

  // The file reads now: later saves keep nothing more.
  ASSERT_TRUE(save_config(dir, PhotoServerConfig{}));
  // Still the same two: the file replaced by this save could be parsed, so no third copy is made.
  EXPECT_EQ(kept_copies(dir).size(), 2u);
}

TEST_F(ConfigFileTest, AMissingFileStartsOnTheDefaultsAsEverAndKeepsNothing) {
  EXPECT_EQ(load_startup_config(dir), PhotoServerConfig{});
  EXPECT_EQ(test::slurp(file), config_file_text(PhotoServerConfig{}));
  ASSERT_TRUE(save_config(dir, PhotoServerConfig{}));
  EXPECT_TRUE(kept_copies(dir).empty());
  // An absent file is the normal first start and, unlike an unreadable one, leaves no line in the
  // log.
  EXPECT_EQ(service_log(dir), "");
}

TEST_F(ConfigFileTest, AFolderAtTheFilesNameStillFailsTheSaveAndIsLeftAlone) {
  std::filesystem::create_directories(file);
  // A folder is not set aside as an unreadable file would be: the save fails and the folder keeps
  // its name.
  auto saved = save_config(dir, PhotoServerConfig{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("写入配置失败: ", 0), 0u) << saved.error();
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_TRUE(kept_copies(dir).empty());
}

TEST(DataDirectory, FollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string old = saved ? saved : "";
  ::setenv("HOME", "/srv/studio", 1);
  EXPECT_EQ(resolve_data_dir(), "/srv/studio/Library/Application Support/RUK/PhotoServer");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as not set. The path must then still begin with some home folder, so it
  // may not start at /Library.
  auto from_passwd = resolve_data_dir();
  EXPECT_TRUE(from_passwd.string().ends_with("/Library/Application Support/RUK/PhotoServer"));
  EXPECT_NE(from_passwd.string().rfind("/Library", 0), 0u);
  if (saved) ::setenv("HOME", old.c_str(), 1);
}

}  // namespace
}  // namespace ruk
