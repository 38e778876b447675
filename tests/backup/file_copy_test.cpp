/*
 * Runs the copy code against real files in a temporary tree: a walk turns a photo folder into
 * backup items, a check compares a file's size and MD5, and a copy lands under a temporary name,
 * is verified there and then takes its target's place. Two path comparisons decide what lies
 * inside a folder, one on the text and one on the file system. Failures that are hard to stage on
 * disk come from a fault hook, which sees the operation and path and answers 0 or an errno value.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "backup/file_copy.hpp"
#include "backup_fixture.hpp"

namespace ruk {
namespace {

using test::md5_of;
using test::slurp;
using test::write_text;

class FileCopy : public test::BackupFixture {};

// A set makes the comparison independent of the order in which the directory hands out its
// entries. It also hides a path listed twice, so the later walks compare items.size() as well.
std::set<std::string> sources_of(const std::vector<BackupFileItem>& items) {
  std::set<std::string> out;
  for (const auto& i : items) out.insert(i.sourcePath);
  return out;
}

TEST_F(FileCopy, TheWalkListsRegularFilesOnlyAndPassesOverTheBackupFolder) {
  auto P = photos.string();
  write_text(photos / "x" / "a.jpg", "abc");
  write_text(photos / "top.jpg", "t");
  write_text(photos / "backup-inside" / "old.jpg", "o");
  write_text(tmp.path() / "elsewhere" / "e.jpg", "e");
  // Links are not followed, wherever they point: following the first would list a.jpg a second
  // time, and following the second would bring in e.jpg from outside the photo folder.
  std::filesystem::create_symlink(photos / "x" / "a.jpg", photos / "link-to-file.jpg");
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", photos / "link-to-dir");
  ::mkfifo((photos / "pipe").c_str(), 0600);
  std::filesystem::create_directories(photos / "empty");
  // A name that is not UTF-8 is kept with the bad byte replaced.
  write_text(photos / std::string("bad\xFFname.jpg"), "b");
  // Old enough to lie before 1970.
  write_text(photos / "old.jpg", "1969");
  // Access and modification time are both set to one day before the epoch: -86400 is minus 24 *
  // 3600 seconds.
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (photos / "old.jpg").c_str(), times, 0), 0);

  std::vector<BackupFileItem> items;
  // The backup folder inside the photo folder, written with a doubled
  // separator and a "." part: it is the same folder all the same.
  std::string skip = P + "//./backup-inside/";
  // Nothing here creates /B: the walk works out target and temporary paths as text and needs no
  // target folder.
  ASSERT_TRUE(collect_backup_files(P, P, "/B", {skip}, items).has_value());
  EXPECT_EQ(sources_of(items),
            (std::set<std::string>{P + "/x/a.jpg", P + "/top.jpg", P + "/bad\xEF\xBF\xBDname.jpg",
                                   P + "/old.jpg"}));
  for (const auto& item : items) {
    EXPECT_EQ(item.status, "waiting");
    EXPECT_FALSE(item.md5.has_value());
    EXPECT_FALSE(item.message.has_value());
    // The target is the source with the photo folder's prefix exchanged for /B: P + "/x/a.jpg"
    // leaves "/x/a.jpg", which gives "/B/x/a.jpg". The temporary name adds a suffix in the same
    // folder, so the final rename stays within one directory.
    if (item.sourcePath == P + "/x/a.jpg") {
      EXPECT_EQ(item.targetPath, "/B/x/a.jpg");
      EXPECT_EQ(item.tempPath, "/B/x/a.jpg.ruk-backup-tmp");
      EXPECT_EQ(item.fileSize, 3u);
      struct stat st {};
      ::stat(item.sourcePath.c_str(), &st);
      EXPECT_EQ(item.mtime, std::to_string(st.st_mtim.tv_sec));
    }
    // A time before 1970 is recorded as an empty string, not as "-86400".
    if (item.sourcePath == P + "/old.jpg") {
      EXPECT_EQ(item.mtime, "");
    }
    // With a replaced byte in the name, the temporary copy gets a fixed name in the target's
    // folder instead of one built from the target's own name.
    if (item.sourcePath.find("bad") != std::string::npos) {
      EXPECT_EQ(item.tempPath, "/B/backup-file.ruk-backup-tmp");
    }
  }

  // A folder next to the skip folder whose name only begins the same way is walked.
  items.clear();
  // "backup-insid" is a textual prefix of "backup-inside", so a plain string comparison would skip
  // too much. The four files from before plus backup-inside/old.jpg make five.
  ASSERT_TRUE(collect_backup_files(P, P, "/B", {P + "/backup-insid"}, items).has_value());
  EXPECT_EQ(items.size(), 5u);

  // The skip folder named through a link to it is the same folder.
  std::filesystem::create_directory_symlink(photos, tmp.path() / "alias");
  items.clear();
  // The alias path shares no prefix with P + "/backup-inside", so the match has to come from the
  // folder's identity. The link stands outside the photo folder and adds nothing to the walk
  // itself.
  ASSERT_TRUE(
      collect_backup_files(P, P, "/B", {(tmp.path() / "alias" / "backup-inside").string()}, items)
          .has_value());
  EXPECT_EQ(items.size(), 4u);

  // A starting folder that is missing is an error, unlike a subfolder that vanishes during the
  // walk, which the next test covers. Otherwise an absent photo folder would pass for an empty
  // one.
  auto missing = collect_backup_files(P + "/none", P + "/none", "/B", {"/B"}, items);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "读取照片目录失败: No such file or directory (os error 2)");
}

TEST_F(FileCopy, AFileOrFolderGoneSinceItWasListedIsLeftOutAndOtherFailuresStillEndTheWalk) {
  auto P = photos.string();
  write_text(photos / "kept.jpg", "k");
  write_text(photos / "deleted.jpg", "d");
  write_text(photos / "line" / "gone.jpg", "g");
  // Removed between the listing of their folder and the reading of their
  // metadata, as a client's deletion can do at any moment.
  fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& p) {
    // The hook runs ahead of the real call: it deletes the entry and then answers 0, so the walk
    // meets a genuine "no such file" from the system. Removing "line" takes gone.jpg with it.
    if (op == "stat" && (p == photos / "deleted.jpg" || p == photos / "line")) {
      std::filesystem::remove_all(p);
    }
    return 0;
  });
  std::vector<BackupFileItem> items;
  auto walked = collect_backup_files(P, P, "/B", {"/B"}, items);
  // Cleared ahead of the assertions, because a failing ASSERT returns from the test at once and
  // would jump over a later reset.
  fs::testing::set_fault_hook({});
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(sources_of(items), std::set<std::string>{P + "/kept.jpg"});

  fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& p) {
    // The condition is the whole && expression, so only kept.jpg's metadata is refused. EACCES
    // says nothing about the file being gone, and leaving it out silently would lose a photo from
    // the backup.
    return op == "stat" && p == photos / "kept.jpg" ? EACCES : 0;
  });
  items.clear();
  auto refused = collect_backup_files(P, P, "/B", {"/B"}, items);
  fs::testing::set_fault_hook({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "读取照片文件信息失败: Permission denied (os error 13)");
}

TEST_F(FileCopy, DigestsAndChecks) {
  write_text(tmp.path() / "f", "abc");
  EXPECT_EQ(file_md5_hex(tmp.path() / "f").value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(file_md5_hex(tmp.path() / "none").error(),
            "读取文件失败: No such file or directory (os error 2)");
  // A directory has no content to digest, and the system's own error 21 is passed on instead of an
  // empty digest.
  EXPECT_EQ(file_md5_hex(tmp.path()).error(), "读取文件失败: Is a directory (os error 21)");

  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  // One row matches and each of the others breaks one thing: the size, the letter case of the
  // digest, the content, the file's existence, or its being a regular file. Digests compare as
  // exact text, so the upper-case form of the right value does not match.
  struct Case {
    std::filesystem::path path;
    std::uint64_t size;
    std::string md5;
    bool expected;
  } cases[] = {
      {tmp.path() / "f", 3, md5, true},
      {tmp.path() / "f", 4, md5, false},
      {tmp.path() / "f", 3, "900150983CD24FB0D6963F7D28E17F72", false},
      {tmp.path() / "f", 3, md5_of("abd"), false},
      {tmp.path() / "none", 3, md5, false},
      {tmp.path(), 3, md5, false},
  };
  for (const auto& c : cases) {
    auto r = verify_file(c.path, c.size, c.md5);
    // A missing file or a directory is a plain "no" here, although file_md5_hex reports an error
    // for the same paths. An error is kept for a file that has the right size but cannot be read,
    // as below.
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(*r, c.expected) << c.path << " " << c.size << " " << c.md5;
  }
  // Right size, content that cannot be read.
  fs::testing::set_fault_hook(
      [](std::string_view op, const fs::Path&) { return op == "read" ? EIO : 0; });
  EXPECT_EQ(verify_file(tmp.path() / "f", 3, md5).error(),
            "读取文件失败: Input/output error (os error 5)");
}

TEST_F(FileCopy, ACopyReachesItsTargetOnlyVerified) {
  const auto source = photos / "a.jpg";
  write_text(source, "new content");
  const std::string md5 = md5_of("new content");
  const auto target = backups / "x" / "a.jpg";
  const auto temp = std::filesystem::path(backup_temp_path(target.string()));
  // The first member is the folder below which subfolders may be made; the second says whether
  // that folder itself may be created. Here backups has to exist already.
  const FolderRule rule{backups, false};

  // A stale temporary copy is replaced by the fresh one.
  write_text(temp, "stale");
  // 11 is the byte length of "new content". Size and digest are given by the caller, so the copy
  // is measured against what was expected and not against whatever the source holds now.
  ASSERT_TRUE(copy_through_temp(source, target, temp, 11, md5, kBackupWording, rule).has_value());
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A copy that does not match never replaces the target.
  write_text(source, "changed!!!!");
  // "changed!!!!" is also 11 bytes long, so the size check passes and the digest alone gives the
  // mismatch away. The next call turns this round: right digest, but 12 expected where 11 bytes
  // arrive.
  auto mismatch = copy_through_temp(source, target, temp, 11, md5, kBackupWording, rule);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "备份文件校验失败");
  auto wrong_size =
      copy_through_temp(source, target, temp, 12, md5_of("changed!!!!"), kMigrationWording, rule);
  EXPECT_EQ(wrong_size.error(), "迁移文件校验失败");
  // After two failed copies the target still has its earlier content and the unverified temporary
  // file has been removed.
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A folder at the target: the verified copy stays under its temporary name.
  std::filesystem::create_directories(backups / "dir.jpg" / "inner");
  // A file cannot be renamed over a directory, so the last step fails after verification has
  // passed. That is why this copy is kept, while a mismatching one is deleted.
  auto folder = copy_through_temp(source, backups / "dir.jpg", backups / "dir.jpg.ruk-backup-tmp",
                                  11, md5_of("changed!!!!"), kBackupWording, rule);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("覆盖备份文件失败: ")) << folder.error();
  EXPECT_EQ(slurp(backups / "dir.jpg.ruk-backup-tmp"), "changed!!!!");

  // The copy keeps the source's permission bits.
  ::chmod(source.c_str(), 0640);
  ASSERT_TRUE(
      copy_through_temp(source, target, temp, 11, md5_of("changed!!!!"), kBackupWording, rule)
          .has_value());
  struct stat st {};
  ::stat(target.c_str(), &st);
  // st_mode also carries the file type; the mask leaves the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileCopy, FoldersAreMadeOnlyBelowTheRunsRoot) {
  const auto source = photos / "a.jpg";
  write_text(source, "abc");
  const std::string md5 = md5_of("abc");
  // A backup disk that is not mounted: its folder is missing, and nothing is
  // written where it would be.
  auto unmounted = tmp.path() / "media" / "disk";
  auto target = unmounted / "x" / "a.jpg";
  // With false, the missing "disk" folder is not created, so making "x" inside it fails. Creating
  // it would fill the disk under the mount point while the backup seemed to succeed.
  auto r = copy_through_temp(source, target, backup_temp_path(target.string()), 3, md5,
                             kBackupWording, FolderRule{unmounted, false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "创建备份目录失败: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(unmounted));

  // A migration makes its own new folder, never that folder's parents.
  auto new_place = tmp.path() / "moved";
  target = new_place / "x" / "a.jpg";
  // With true, "moved" is created because its parent exists, and "x" follows below it.
  ASSERT_TRUE(copy_through_temp(source, target, backup_temp_path(target.string()), 3, md5,
                                kMigrationWording, FolderRule{new_place, true})
                  .has_value());
  EXPECT_EQ(slurp(target), "abc");
  auto orphan = tmp.path() / "no-parent" / "moved";
  target = orphan / "a.jpg";
  // The permission covers one level: "moved" would need "no-parent" first, so the call fails and
  // leaves no folder behind.
  r = copy_through_temp(source, target, backup_temp_path(target.string()), 3, md5,
                        kMigrationWording, FolderRule{orphan, true});
  EXPECT_EQ(r.error(), "创建迁移目录失败: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "no-parent"));
}

TEST_F(FileCopy, OnlyAnItemsOwnTemporaryNameIsEverRemoved) {
  write_text(backups / "a.jpg.ruk-backup-tmp", "t");
  write_text(photos / "original.jpg", "precious");
  BackupFileItem own{.targetPath = (backups / "a.jpg").string(),
                     .tempPath = (backups / "a.jpg.ruk-backup-tmp").string()};
  BackupFileItem edited{.targetPath = (backups / "a.jpg").string(),
                        .tempPath = (photos / "original.jpg").string()};
  // The path has the right suffix but belongs to a.jpg, while this item's target is b.jpg. A check
  // of the suffix alone would delete another item's copy.
  BackupFileItem other_temp{.targetPath = (backups / "b.jpg").string(),
                            .tempPath = (backups / "a.jpg.ruk-backup-tmp").string()};
  // The two refused items go first, while both files still exist; after remove_temp_copy(own) the
  // second check could prove nothing.
  remove_temp_copy(edited);
  remove_temp_copy(other_temp);
  EXPECT_TRUE(std::filesystem::exists(photos / "original.jpg"));
  EXPECT_TRUE(std::filesystem::exists(backups / "a.jpg.ruk-backup-tmp"));
  remove_temp_copy(own);
  EXPECT_FALSE(std::filesystem::exists(backups / "a.jpg.ruk-backup-tmp"));
}

TEST_F(FileCopy, PathsCompareByComponentsAndFoldersByIdentity) {
  // Doubled separators, "." parts and a trailing slash do not count, but ".." is not resolved:
  // "/a/../b" keeps its first component "a" and is not under "/b".
  struct Case {
    const char* path;
    const char* base;
    bool under;
  } cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a//b/./c/", "/a/b", true}, {"/a/b", "/a/b/", true},  {"/a", "/a/b", false},
      {"a/b", "/a/b", false},       {"/a/../b", "/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_at_or_under(c.path, c.base), c.under) << c.path << " " << c.base;
  EXPECT_EQ(last_component("/a/b.jpg"), "b.jpg");
  // The root has no name of its own, which is reported as no value and not as an empty string.
  EXPECT_EQ(last_component("/"), std::nullopt);

  std::filesystem::create_directories(photos / "inner");
  std::filesystem::create_directory_symlink(photos, tmp.path() / "alias");
  // The first folder is tested for lying at or inside the second. Either side may be reached
  // through a link, and a folder that does not exist gives false.
  EXPECT_TRUE(folder_at_or_inside(photos, photos));
  EXPECT_TRUE(folder_at_or_inside(tmp.path() / "alias" / "inner", photos));
  EXPECT_TRUE(folder_at_or_inside(photos / "inner", tmp.path() / "alias"));
  EXPECT_FALSE(folder_at_or_inside(photos, photos / "inner"));
  EXPECT_FALSE(folder_at_or_inside(backups, photos));
  EXPECT_FALSE(folder_at_or_inside(tmp.path() / "none", photos));
}

}  // namespace
}  // namespace ruk
