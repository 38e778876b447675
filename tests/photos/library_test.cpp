/*
 * Checks the photo library's path, range and content-type functions against tables of inputs, then
 * its directory and index functions against real files in a temporary folder. The tests built on
 * the fixture share a server state whose data folder is that temporary folder, so an index saved
 * through the state can be read back by path and the other way round. Disk failures are simulated
 * by a hook that sees the name of a file operation and returns the errno to fail with, or 0 to let
 * it through. The hook stays set until it is cleared, so a test clears it before going on to steps
 * that must work.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "core/fs.hpp"
#include "photos/byte_window.hpp"
#include "photos/content_type.hpp"
#include "photos/directories.hpp"
#include "photos/photo_index.hpp"

namespace ruk {
namespace {

// The window is asked of a 500-byte file, so the last valid position is 499. A header that is not
// taken as a byte range gives the whole file with partial false; a malformed one after "bytes="
// still gives a partial window.
TEST(ByteWindow, FollowsTheRangeRules) {
  struct Case {
    const char* range;  // nullptr: no header
    bool partial;
    std::uint64_t first, last;
  };
  // A start or end that cannot be read falls back to 0 or 499: 18446744073709551616 is 2^64, one
  // more than 64 bits hold, so that window starts at 0. A suffix counts from the end, 500 - 200 =
  // 300, and stops at 0 when longer than the file. Starts past the end are pulled back to 499, and
  // an end before its start is raised to it, as in 300-100.
  const Case cases[] = {
      {nullptr, false, 0, 499},     {"bytes=0-99", true, 0, 99},
      {"bytes=450-", true, 450, 499}, {"bytes=-200", true, 300, 499},
      {"bytes=-900", true, 0, 499},  {"bytes=600-", true, 499, 499},
      {"bytes=600-700", true, 499, 499}, {"bytes=0-99,200-299", true, 0, 499},
      {"bytes=", true, 0, 499},      {"bytes=x-99", true, 0, 99},
      {"bytes=+5-+9", true, 5, 9},   {"BYTES=0-9", false, 0, 499},
      {"items=0-9", false, 0, 499},  {"bytes", false, 0, 499},
      {"bytes=300-100", true, 300, 300}, {"bytes=-0", true, 499, 499},
      {"bytes=5", true, 5, 499},     {"bytes=18446744073709551616-", true, 0, 499},
  };
  for (const auto& c : cases) {
    auto w = byte_window(500, c.range ? std::optional<std::string_view>(c.range) : std::nullopt);
    EXPECT_EQ(w.partial, c.partial) << (c.range ? c.range : "none");
    EXPECT_EQ(w.first, c.first) << (c.range ? c.range : "none");
    EXPECT_EQ(w.last, c.last) << (c.range ? c.range : "none");
    // Both ends are inclusive, so bytes 0 to 99 are 100 bytes, not 99.
    EXPECT_EQ(w.length, c.last - c.first + 1) << (c.range ? c.range : "none");
  }
  // An empty file has no last byte to name, so only the length and the partial flag are checked.
  // Even a well-formed range is not partial here.
  for (auto range : {std::optional<std::string_view>(), std::optional<std::string_view>("bytes=0-9")}) {
    auto empty = byte_window(0, range);
    EXPECT_FALSE(empty.partial);
    EXPECT_EQ(empty.length, 0u);
  }
}

TEST(ContentType, ByExtensionIgnoringCase) {
  // The extension is looked for in the last path component only, so the dot in dir.jpg/file does
  // not count, and a leading dot as in .jpg starts a name, not an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/p/a.JPG", "image/jpeg"}, {"/p/a.jpe", "image/jpeg"}, {"a.png", "image/png"},
      {"a.TIFF", "image/tiff"},   {"a.heic", "image/heic"},   {"a.CR2", "image/x-canon-cr2"},
      {"a.nef", "image/x-nikon-nef"}, {"a.arw", "image/x-sony-arw"}, {"a.dng", "image/x-adobe-dng"},
      {"a.raf", "image/x-fuji-raf"}, {".jpg", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"/p/..", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"}, {"dir.jpg/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

TEST(FileNames, SanitiseAndVariantPaths) {
  // Nine characters become underscores one for one; the tab and the trailing space stay as they
  // are.
  EXPECT_EQ(sanitize_file_name("a\"b*c/d:e<f>g?h\\i|j\tk "), "a_b_c_d_e_f_g_h_i_j\tk ");
  // The last component is taken first and its extension then replaced, so a.b.c gives a.b.jpg. A
  // backslash does not separate components here and turns into an underscore. Where no usable stem
  // is left, the whole name is sanitised and .jpg added to it: a/.. becomes a_.. and then
  // a_...jpg.
  const std::pair<const char*, const char*> cases[] = {
      {"IMG_0001.CR3", "IMG_0001.jpg"}, {"a/b.jpg", "b.jpg"},
      {"C:\\shots\\x.jpg", "C__shots_x.jpg"}, {"a.b.c", "a.b.jpg"}, {".hidden", ".hidden.jpg"},
      {".a.b", ".a.jpg"}, {"x.", "x.jpg"}, {"dir/", "dir.jpg"}, {"a/.", "a.jpg"},
      {"", ".jpg"}, {"/", "_.jpg"}, {".", "..jpg"}, {"a/..", "a_...jpg"}, {" .jpg", " .jpg.jpg"},
      {" b .jpg", " b .jpg"},
  };
  for (const auto& [name, file] : cases) {
    EXPECT_EQ(variant_file_path("/d/F", name, kPreviewFolder),
              std::filesystem::path("/d/F/qonjpg/大图") / file)
        << name;
  }
  // The original keeps the slash of its name as an underscore, while the preview and thumbnail
  // drop what stands before it.
  auto paths = photo_paths("/d/F", "a/b.CR3");
  EXPECT_EQ(paths.original, std::filesystem::path("/d/F/a_b.CR3"));
  EXPECT_EQ(paths.preview, std::filesystem::path("/d/F/qonjpg/大图/b.jpg"));
  EXPECT_EQ(paths.thumb, std::filesystem::path("/d/F/qonjpg/小图/b.jpg"));
  // U+3000 is the ideographic space: trimming covers Unicode white space, and what is blank after
  // it yields the default.
  EXPECT_EQ(trimmed_or_default("  t1 ", "1"), "t1");
  EXPECT_EQ(trimmed_or_default(" \u3000", "1"), "1");
}

// The two photo directories are spelled differently, photo and 拍照, but serve the same kind, and
// the second is the current one. The /d paths are only computed with; tests that touch the disk
// use the temporary folder instead.
class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() {
    PhotoServerConfig config;
    config.photoDirectories = {{"1", "photo", "/d/one", false, ""}, {"2", "拍照", "/d/two", true, ""},
                               {"3", "selected", "/d/sel", false, ""}};
    config.backupDirectories = {{"4", "display", "/d/backup", true, ""}};
    state = build_state(tmp.path(), config, {});
  }
  // Folds a path or an error into one string, so that a single comparison shows which of the two
  // came back.
  std::string resolve(std::string_view kind, std::string_view order, std::string_view line,
                      std::string_view target, std::uint32_t round = 1) {
    auto r = resolve_photo_directory(state, kind, order, line, target, round);
    return r ? r->string() : "error: " + r.error();
  }
  // Declared before the state, so it is destroyed after it and the data folder outlasts the state
  // that uses it.
  test::TempDir tmp;
  PhotoServerState state;
};

// A target with no usable segment falls back to order_line_round. Otherwise it is split at both
// kinds of slash, the segments are trimmed, blank and .. ones are dropped and the colon is
// replaced, so the result stays below the configured directory.
TEST_F(DirectoryTest, ResolvesTheOrderLineFolder) {
  EXPECT_EQ(resolve("raw", "O1", "L2", ""), "/d/two/O1_L2_1");
  EXPECT_EQ(resolve("selection", "O1", "L2", " / ", 3), "/d/sel/O1_L2_3");
  EXPECT_EQ(resolve("photo", "a/b", "L2", "."), "/d/two/a_b_L2_1");
  EXPECT_EQ(resolve("photo", "O", "L", " 2024 /客户:A\\ .. / x "), "/d/two/2024/客户_A/x");
  EXPECT_EQ(resolve("gallery", "O", "L", ""), "error: 展厅照片目录未配置");
  EXPECT_EQ(resolve("nothing", "O", "L", ""), "error: 照片类型不能为空");
  // With no current directory left for the kind, the first one configured for it is used.
  state.config->with([](PhotoServerConfig& c) { c.photoDirectories[1].current = false; });
  EXPECT_EQ(resolve("photo", "O", "L", "x"), "/d/one/x");
}

TEST_F(DirectoryTest, DiskProbeLeavesNothingBehind) {
  const PhotoFolder target{tmp.path() / "photos", "O1_L1_1"};
  std::filesystem::create_directories(tmp.path() / "photos");
  EXPECT_TRUE(check_disk_writable(target));
  EXPECT_FALSE(std::filesystem::exists(target.path()));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "photos" / ".ruk-disk-check"));

  // Only writes fail, so the probe file can still be created; this is what shows that a failed
  // probe also removes its file.
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) { return op == "write" ? ENOSPC : 0; });
  auto full = check_disk_writable(target);
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) { return op == "write" ? EDQUOT : 0; });
  auto over_quota = check_disk_writable(target);
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) { return op == "write" ? EIO : 0; });
  auto broken = check_disk_writable(target);
  fs::testing::set_fault_hook(nullptr);
  // A full disk and an exceeded quota give the same advice to free space, while other errors carry
  // the system's own text.
  EXPECT_EQ(full.error(), "磁盘空间不足，无法写入照片（请清理服务端磁盘后重试）");
  EXPECT_EQ(over_quota.error(), "磁盘空间不足，无法写入照片（请清理服务端磁盘后重试）");
  EXPECT_EQ(broken.error(), "磁盘写入检查失败: Input/output error (os error 5)");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "photos" / ".ruk-disk-check"));

  test::write_text(tmp.path() / "file", "x");
  auto not_folder = check_disk_writable({tmp.path() / "file", ""});
  ASSERT_FALSE(not_folder);
  // Only the prefix is compared, since the rest depends on which system call refuses a root that
  // is a regular file.
  EXPECT_EQ(not_folder.error().rfind("创建目录失败: ", 0), 0u) << not_folder.error();

  // A photo directory that is not there yet: the probe runs in its parent
  // and makes nothing.
  EXPECT_TRUE(check_disk_writable({tmp.path() / "photos" / "new-disk", "O_L_1"}));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "photos" / "new-disk"));

  EXPECT_FALSE(is_nonblank_file(" "));
  EXPECT_FALSE(is_nonblank_file(tmp.path().string()));
  EXPECT_TRUE(is_nonblank_file((tmp.path() / "file").string()));
}

TEST_F(DirectoryTest, DiskProbeNeverWritesThroughWhatStandsAtItsName) {
  namespace stdfs = std::filesystem;
  const auto photos = tmp.path() / "photos";
  const auto outside = tmp.path() / "outside.txt";
  const auto probe = photos / "O_L_1" / ".ruk-disk-check";
  stdfs::create_directories(photos / "O_L_1");
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  // Each plant needs the probe's name to be free, which holds because the round before it ended
  // with the probe removed. The FIFO matters because opening one for writing without a reader
  // would block.
  const Case cases[] = {
      {"a link to a file elsewhere", [&] { stdfs::create_symlink(outside, probe); }},
      {"a hard link to a file elsewhere", [&] { stdfs::create_hard_link(outside, probe); }},
      {"a dangling link", [&] { stdfs::create_symlink(tmp.path() / "nothing", probe); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(probe.c_str(), 0600), 0); }},
      {"a leftover probe", [&] { test::write_text(probe, "left"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written before planting, because a hard link needs an existing target, and afresh in each
    // round so that damage from one case cannot pass into the next.
    test::write_text(outside, "the studio's file");
    c.plant();
    EXPECT_TRUE(check_disk_writable({photos, "O_L_1"}));
    EXPECT_EQ(test::slurp(outside), "the studio's file");
    // symlink_status looks at the name itself; a plain exists follows links and would report a
    // leftover dangling link as gone.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(probe)));
    EXPECT_FALSE(stdfs::exists(tmp.path() / "nothing"));
  }

  // Uploads into one folder probe it side by side, sharing the one name.
  std::atomic<int> refused{0};
  std::vector<std::thread> probes;
  for (int t = 0; t < 8; ++t) {
    probes.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // Eight threads make 2400 probes in all. One thread may remove the file another has just
        // made, and that must not count as an unwritable disk.
        if (!check_disk_writable({photos, "O_L_1"})) ++refused;
      }
    });
  }
  for (auto& p : probes) p.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(probe)));

  // An order-line folder that is a link is not a folder to probe in.
  stdfs::create_directories(tmp.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", photos / "O_L_2");
  // The link is the parent of the folder asked for, so checking the last component alone would not
  // catch it.
  auto through = check_disk_writable({photos, "O_L_2/qonjpg"});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), "创建目录失败: " + fs::os_error_text(ELOOP));
  EXPECT_TRUE(stdfs::is_empty(tmp.path() / "elsewhere"));
}

TEST_F(DirectoryTest, StoredFoldersAreFoundInTheirPhotoDirectory) {
  namespace stdfs = std::filesystem;
  const auto disk = tmp.path() / "disk";
  stdfs::create_directories(disk / "O_L_1");
  stdfs::create_directory_symlink(disk, tmp.path() / "alias");
  // The first path ends in a slash and the second lies inside the first, so the lookup has to cope
  // with both spelling and nesting.
  const std::vector<DirectoryConfig> dirs = {{"p", "photo", (tmp.path() / "disk").string() + "/", true, ""},
                                             {"n", "selected", (disk / "O_L_1" / "sel").string(), true, ""}};
  struct Case {
    stdfs::path path;
    std::optional<PhotoFolder> want;
  };
  // The .. segments are resolved before matching: disk/O_L_1/../../elsewhere is a sibling of disk,
  // although its text begins with the directory's path.
  const Case cases[] = {
      {disk / "O_L_1", PhotoFolder{dirs[0].path, "O_L_1"}},
      {disk / "O_L_1" / "qonjpg" / "大图", PhotoFolder{dirs[0].path, "O_L_1/qonjpg/大图"}},
      {disk, PhotoFolder{dirs[0].path, ""}},
      // The deepest directory that holds it.
      {disk / "O_L_1" / "sel" / "x", PhotoFolder{dirs[1].path, "x"}},
      // Written through another link to the same disk.
      {tmp.path() / "alias" / "O_L_1", PhotoFolder{dirs[0].path, "O_L_1"}},
      {disk / "O_L_1" / ".." / ".." / "elsewhere", std::nullopt},
      {tmp.path() / "elsewhere", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = locate_photo_folder(dirs, c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (!got) continue;
    // The root comes back as it was configured, trailing slash included, even when the path went
    // through the alias.
    EXPECT_EQ(got->root, c.want->root) << c.path;
    EXPECT_EQ(got->below, c.want->below) << c.path;
  }

  // Outside them all, a folder is opened only where it is just what its
  // path says.
  stdfs::create_directories(tmp.path() / "old-place" / "O_L_1");
  stdfs::create_directories(tmp.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "old-place" / "O_L_2");
  EXPECT_TRUE(open_stored_folder(dirs, tmp.path() / "old-place" / "O_L_1", false));
  // O_L_3 does not exist yet; the true asks for missing folders to be made, where false opens only
  // what is there.
  EXPECT_TRUE(open_stored_folder(dirs, tmp.path() / "old-place" / "O_L_3" / "qonjpg", true));
  auto through_link = open_stored_folder(dirs, tmp.path() / "old-place" / "O_L_2", false);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), fs::os_error_text(ELOOP));
  // One that a link takes into a photo directory is walked from there.
  stdfs::create_directory_symlink(disk / "O_L_1", tmp.path() / "old-place" / "O_L_4");
  EXPECT_TRUE(open_stored_folder(dirs, tmp.path() / "old-place" / "O_L_4", false));
}

TEST_F(DirectoryTest, IndexFileReadsAndRejectsAsAWhole) {
  auto file = photo_index_file(tmp.path());
  // A missing index file and a blank one both read as an empty list, not as an error.
  EXPECT_TRUE(read_photo_index_file(tmp.path()).value()->empty());
  test::write_text(file, " \n ");
  EXPECT_TRUE(read_photo_index_file(tmp.path()).value()->empty());
  const std::string entry =
      R"({"tenantId":"1","orderId":"O","orderLineId":"L","shootRound":1,"photoId":"p","fileName":"f",)"
      R"("originalPath":"","previewPath":"","thumbPath":"","fileSize":0,"md5":"","updatedAt":"t","x":1})";
  // The entry has an unknown field x, which is ignored, and lacks the two variant fields, which
  // get defaults.
  test::write_text(file, "[" + entry + "]");
  auto one = read_photo_index_file(tmp.path());
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->at(0).variantSource, "client");
  EXPECT_EQ((*one)->at(0).variantStatus, "ready");
  // An unchanged file is not parsed again.
  EXPECT_EQ(read_photo_index_file(tmp.path()).value().get(), one->get());

  std::string no_md5 = entry;
  no_md5.replace(no_md5.find(R"("md5":"",)"), 9, "");
  test::write_text(file, "[\n" + no_md5 + "\n]");
  auto bad = read_photo_index_file(tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("解析数据失败: missing field `md5` at line 2 column ", 0), 0u) << bad.error();

  // A writer meets the failure and changes nothing; the cache stays empty.
  EXPECT_FALSE(load_photo_index(state));
  EXPECT_FALSE(load_indexed_photo(state, "p"));
  EXPECT_FALSE(state.photo_cache->photos);

  test::write_text(file, "[" + entry + "]");
  auto one_entry = load_indexed_photo(state, "p");
  ASSERT_TRUE(one_entry && *one_entry);
  EXPECT_EQ((*one_entry)->fileName, "f");
  // An unknown id is a success holding nothing, unlike the failed read above, where the result
  // itself is false.
  EXPECT_FALSE(load_indexed_photo(state, "q").value());
  auto loaded = load_photo_index(state);
  ASSERT_TRUE(loaded);
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) { return op == "write" ? ENOSPC : 0; });
  // The change is made to a copy, so the one photo found after the failed save shows that the
  // state kept its old list.
  PhotoList changed = *loaded;
  changed.clear();
  auto failed = save_photo_index(state, changed);
  fs::testing::set_fault_hook(nullptr);
  EXPECT_EQ(failed.error(), "写入数据失败: No space left on device (os error 28)");
  EXPECT_EQ(load_photo_index(state)->size(), 1u);
  ASSERT_TRUE(save_photo_index(state, changed));
  EXPECT_EQ(test::slurp(file), "[]");
}

TEST_F(DirectoryTest, ASavedIndexReachesTheFileReadersWithoutAnotherRead) {
  PhotoMeta photo;
  photo.photoId = "p";
  photo.fileName = "f.jpg";
  photo.updatedAt = "t";
  ASSERT_TRUE(save_photo_index(state, PhotoList{photo}));
  // Had the readers gone back to the file, they would meet this failure.
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) { return op == "open" ? EIO : 0; });
  auto read = read_photo_index_file(tmp.path());
  auto found = find_photo_in_file(tmp.path(), "p");
  auto missing = find_photo_in_file(tmp.path(), "q");
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the hook set for later ones.
  fs::testing::set_fault_hook(nullptr);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(**read, PhotoList{photo});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, photo);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // What readers were given is what the file holds.
  auto text = test::slurp(photo_index_file(tmp.path()));
  EXPECT_EQ(json::read_text<PhotoList>(text).value(), PhotoList{photo});
}

}  // namespace
}  // namespace ruk
