/*
 * Exercises the file layer on real files in fresh temporary directories: copying and replacing
 * whole files, staged writes, private directories and folder walks by name. A typical test runs an
 * operation, then reads back both the target and the folder around it, because a failure must
 * leave the former content and no temporary. Errors are compared with exact system texts or errno
 * values. The fault hook and the umask would outlast a test, so they are put back before the
 * results are asserted.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/fs.hpp"
#include "../support/test_support.hpp"

namespace ruk {
namespace {

namespace stdfs = std::filesystem;

// What is left in a folder besides the named file: temporary files must not stay.
std::vector<std::string> others(const stdfs::path& dir, const std::string& keep) {
  // Looks at this one folder without descending, and directory_iterator gives no fixed order, so
  // callers expect at most one name.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(CopyFileReplacing, CopiesRegularFilesAndRefusesEverythingElse) {
  test::TempDir tmp;
  const auto source = tmp.path() / "a.cr3";
  test::write_text(source, "raw bytes");
  ::chmod(source.c_str(), 0640);
  const auto out = tmp.path() / "out";
  stdfs::create_directories(out);
  test::write_text(out / "b.cr3", "former");

  ASSERT_TRUE(fs::copy_file_replacing(source, out / "b.cr3"));
  EXPECT_EQ(test::slurp(out / "b.cr3"), "raw bytes");
  // The mode is 0640, the source's, although a file already stood at the destination.
  EXPECT_EQ(stdfs::status(out / "b.cr3").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);

  const auto fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    stdfs::path from;
    std::string error;
  } cases[] = {
      {tmp.path() / "missing", "No such file or directory (os error 2)"},
      {tmp.path(), "Is a directory (os error 21)"},
      // A FIFO has no writer here: the copy must fail rather than wait for one.
      {fifo, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto copied = fs::copy_file_replacing(c.from, out / "b.cr3");
    ASSERT_FALSE(copied) << c.from;
    EXPECT_EQ(copied.error(), c.error) << c.from;
    EXPECT_EQ(test::slurp(out / "b.cr3"), "raw bytes") << c.from;
  }
  EXPECT_TRUE(others(out, "b.cr3").empty());
}

TEST(ReplaceAndCopy, AFailedStepKeepsTheFormerFileAndLeavesNoTemporary) {
  for (const char* step : {"open", "write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    test::TempDir tmp;
    const auto target = tmp.path() / "photos.json";
    test::write_text(target, "former");
    test::write_text(tmp.path() / "src" / "x", "copied");
    // A non-zero return makes the named step fail with that errno. The parent check limits this to
    // entries directly in tmp, which covers the target and a temporary beside it but spares src/x,
    // so the copy fails on its writing side and not while opening its source.
    fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& path) {
      return op == step && path.parent_path() == tmp.path() ? EIO : 0;
    });
    auto replaced = fs::replace_file(target, "new");
    // With "sync" failing, a copy would still go through and overwrite "former", which the check
    // on the target expects to find, so a plain success takes its place.
    auto copied = step == std::string_view("sync")
                      ? VoidResult{}  // copies are not synced
                      : fs::copy_file_replacing(tmp.path() / "src" / "x", target);
    // The hook captures step and tmp by reference, and a failed ASSERT leaves the function at
    // once, so the hook is removed first.
    fs::testing::set_fault_hook(nullptr);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "Input/output error (os error 5)");
    if (step != std::string_view("sync")) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error(), "Input/output error (os error 5)");
    }
    EXPECT_EQ(test::slurp(target), "former");
    EXPECT_TRUE(others(tmp.path(), "photos.json") == std::vector<std::string>{"src"});
  }
}

}  // namespace
}  // namespace ruk

#include "core/atomic_file.hpp"

namespace ruk {
namespace {

TEST(PrivateDirectories, EveryFolderMadeIsTheUsersAloneWhateverTheUmask) {
  test::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp.path() / "kept").c_str(), 0755), 0);
  ::chmod((tmp.path() / "kept").c_str(), 0755);
  // With a umask of 0 nothing is masked off, so the 0700 seen below must come from the call
  // itself. The old umask returns before the next ASSERT, which could leave the test early.
  mode_t before = ::umask(0);
  // The empty last part gives the path a trailing slash, which must not count as one more folder.
  auto made = fs::create_private_directories(tmp.path() / "kept" / "a" / "b" / "");
  ::umask(before);
  ASSERT_TRUE(made.has_value()) << made.error();
  auto mode = [](const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(tmp.path() / "kept"), 0755u) << "a folder that was there keeps its mode";
  EXPECT_EQ(mode(tmp.path() / "kept" / "a"), 0700u);
  EXPECT_EQ(mode(tmp.path() / "kept" / "a" / "b"), 0700u);
  EXPECT_TRUE(fs::create_private_directories(tmp.path() / "kept" / "a").has_value());

  // A plain file gives the same error whether it is the folder asked for or stands in the middle
  // of the path.
  test::write_text(tmp.path() / "file", "x");
  auto on_file = fs::create_private_directories(tmp.path() / "file");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error(), "Not a directory (os error 20)");
  auto below_file = fs::create_private_directories(tmp.path() / "file" / "sub");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");
}

TEST(AtomicFile, ReplacesOnlyOnCommitAndLeavesNoTemporaryOtherwise) {
  test::TempDir tmp;
  const auto target = tmp.path() / "photos.json";
  test::write_text(target, "former");
  {
    // The end of the block destroys the object without a replace_target(), which has to discard
    // "half" together with its temporary.
    auto file = fs::AtomicFile::create(target);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write("half"));
    EXPECT_EQ(file->temp_path().parent_path(), tmp.path());
  }
  EXPECT_EQ(test::slurp(target), "former");
  EXPECT_TRUE(others(tmp.path(), "photos.json").empty());

  // In two steps, the finished file can be read by its temporary path first.
  auto file = fs::AtomicFile::create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new"));
  // close() finishes the temporary but leaves the target alone; replace_target() then puts it in
  // place, so the calls go in this order.
  ASSERT_TRUE(file->close(fs::Sync::kYes));
  EXPECT_EQ(test::slurp(file->temp_path()), "new");
  EXPECT_EQ(test::slurp(target), "former");
  ASSERT_TRUE(file->replace_target(fs::Sync::kYes));
  EXPECT_EQ(test::slurp(target), "new");
  EXPECT_TRUE(others(tmp.path(), "photos.json").empty());
}

TEST(AtomicFile, GeneratedNamesFitBesideTheLongestFileNames) {
  test::TempDir tmp;
  // 255 bytes is the usual limit for one name on Linux, so a temporary named as the target plus
  // even one character would be refused.
  const std::string longest(255, 'n');
  ASSERT_TRUE(fs::replace_file(tmp.path() / longest, "text"));
  EXPECT_EQ(test::slurp(tmp.path() / longest), "text");
  test::write_text(tmp.path() / "src", "copied");
  ASSERT_TRUE(fs::copy_file_replacing(tmp.path() / "src", tmp.path() / longest));
  EXPECT_EQ(test::slurp(tmp.path() / longest), "copied");
  EXPECT_EQ(others(tmp.path(), longest), std::vector<std::string>{"src"});
}

TEST(AtomicFile, ChosenNamesNeverWriteThroughWhatIsAlreadyThere) {
  test::TempDir tmp;
  const auto target = tmp.path() / "a.jpg";
  const auto elsewhere = tmp.path() / "elsewhere";
  test::write_text(elsewhere, "keep me");
  fs::AtomicFileOptions options;
  options.temp_name = "a.jpg.ruk-backup-tmp";
  // Creation must fail on the link itself; opening through it would write into elsewhere.
  stdfs::create_symlink(elsewhere, tmp.path() / options.temp_name);
  auto through_link = fs::AtomicFile::create(target, options);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), fs::os_error_text(EEXIST));
  EXPECT_EQ(test::slurp(elsewhere), "keep me");

  stdfs::remove(tmp.path() / options.temp_name);
  {
    auto kept = fs::AtomicFile::create(target, options);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->temp_path(), tmp.path() / "a.jpg.ruk-backup-tmp");
    ASSERT_TRUE(kept->write("copy"));
    ASSERT_TRUE(kept->close(fs::Sync::kNo));
    // keep() leaves the temporary on disk when the object goes, although the target was never
    // replaced.
    kept->keep();
  }
  EXPECT_EQ(test::slurp(tmp.path() / "a.jpg.ruk-backup-tmp"), "copy");
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_FALSE(fs::AtomicFile::create(target, options)) << "a file left at the name is refused";
}

}  // namespace
}  // namespace ruk

#include <fcntl.h>
#include <unistd.h>

#include "core/folder.hpp"

namespace ruk {
namespace {

TEST(Folder, WalksNameByNameAndNeverThroughALink) {
  test::TempDir tmp;
  const auto root = tmp.path() / "root";
  const auto outside = tmp.path() / "outside";
  stdfs::create_directories(outside);
  // The root itself may be a link; it is followed.
  stdfs::create_directories(tmp.path() / "disk");
  stdfs::create_directory_symlink(tmp.path() / "disk", root);
  auto folder = fs::Folder::open(root);
  ASSERT_TRUE(folder) << folder.error();

  auto made = folder->descend("a/b", true);
  ASSERT_TRUE(made) << made.error();
  // The path is told in terms of the root as it was opened, though the folders themselves come to
  // be under disk, where the link leads.
  EXPECT_EQ(made->path(), root / "a" / "b");
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "disk" / "a" / "b"));
  EXPECT_TRUE(folder->descend("a/b", false));
  EXPECT_EQ(folder->descend("a/missing", false).error(), fs::os_error_text(ENOENT));

  stdfs::create_directory_symlink(outside, tmp.path() / "disk" / "a" / "link");
  test::write_text(tmp.path() / "disk" / "a" / "file", "x");
  // Asking for creation does not change the refusal: a link gives ELOOP, a file ENOTDIR, and ".."
  // gives EINVAL even in a/../a, which would lead back to a folder that exists.
  for (bool create : {false, true}) {
    EXPECT_EQ(folder->descend("a/link/c", create).error(), fs::os_error_text(ELOOP));
    EXPECT_EQ(folder->descend("a/file/c", create).error(), fs::os_error_text(ENOTDIR));
    EXPECT_EQ(folder->descend("a/../a", create).error(), fs::os_error_text(EINVAL));
  }
  EXPECT_TRUE(stdfs::is_empty(outside));

  // A file written by name replaces a link standing at that name.
  test::write_text(outside / "target", "keep");
  stdfs::create_symlink(outside / "target", tmp.path() / "disk" / "a" / "b" / "x.jpg");
  ASSERT_TRUE(fs::replace_file_in(*made, "x.jpg", "new"));
  EXPECT_FALSE(stdfs::is_symlink(tmp.path() / "disk" / "a" / "b" / "x.jpg"));
  EXPECT_EQ(test::slurp(tmp.path() / "disk" / "a" / "b" / "x.jpg"), "new");
  int in = ::open((outside / "target").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_TRUE(fs::copy_file_into(in, *made, "y.jpg"));
  ::close(in);
  EXPECT_EQ(test::slurp(tmp.path() / "disk" / "a" / "b" / "y.jpg"), "keep");
  EXPECT_EQ(test::slurp(outside / "target"), "keep");
  EXPECT_TRUE(others(tmp.path() / "disk" / "a" / "b", "x.jpg") == std::vector<std::string>{"y.jpg"});

  // Entries are seen and removed as what they are, links included.
  stdfs::create_symlink(outside / "target", tmp.path() / "disk" / "l");
  auto entry = folder->entry("l");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(S_ISLNK(entry->st_mode));
  EXPECT_TRUE(folder->remove_entry("l"));
  // entry() gives its error as a bare errno, where descend() gives text.
  EXPECT_EQ(folder->entry("l").error(), ENOENT);
  EXPECT_EQ(test::slurp(outside / "target"), "keep");
}

TEST(Folder, WhereAnOpenFileIsAndWhatLiesWithin) {
  test::TempDir tmp;
  test::write_text(tmp.path() / "real" / "f", "x");
  stdfs::create_directory_symlink(tmp.path() / "real", tmp.path() / "via");
  int fd = ::open((tmp.path() / "via" / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto where = fs::path_of_open_file(fd);
  ::close(fd);
  ASSERT_TRUE(where) << where.error();
  // The answer names the real folder, not via. The expected path is made canonical as well, since
  // the temporary directory may itself lie behind a link.
  EXPECT_EQ(*where, stdfs::canonical(tmp.path()) / "real" / "f");

  // Whole names are compared, not characters: /a/bc begins with /a/b yet is not within it. A
  // folder is within itself, and a trailing slash makes no difference.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b/c", "/a/b", true},  {"/a/b", "/a/b", true},   {"/a/b", "/a/b/", true},
      {"/a/bc", "/a/b", false},  {"/a", "/a/b", false},    {"/x/y", "/", true},
      {"rel/a", "rel", true},    {"/a/b/c", "/a/c", false},
  };
  for (const auto& [path, folder, within] : cases) {
    EXPECT_EQ(fs::is_within(path, folder), within) << path << " in " << folder;
  }
}

}  // namespace
}  // namespace ruk
