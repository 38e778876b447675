// Faults from the disk and from the process's own end, against the real program.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <vips/vips8>

#include "../support/eventually.hpp"
#include "../support/scoped_mount.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "core/json/record.hpp"
#include "photos/photo_meta.hpp"
#include "pictures.hpp"

namespace ruk {
namespace {

using test::ServerProcess;

using test::md5_of;

std::string bytes_of(std::size_t size, unsigned seed) { return test::pattern_bytes(size, seed); }

std::string photo_dirs(const std::filesystem::path& dir) {
  return R"([{"id":"p","dirType":"photo","path":")" + dir.string() + R"(","current":true,"createdAt":"t"}])";
}

// Writes a multipart upload body to `file` and returns the curl arguments that post it.
std::vector<std::string> upload_args(const ServerProcess& server, const std::filesystem::path& file,
                                     const std::string& photo_id, const std::string& name,
                                     const std::string& bytes, const std::string& kind = "original") {
  std::string body = test::form_body("B", {{"kind", kind}, {"orderId", "O"}, {"orderLineId", "L"},
                                            {"photoId", photo_id}, {"fileName", name},
                                            {"directoryType", "photo"}},
                                      bytes);
  test::write_text(file, body);
  return {"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B", "--data-binary",
          "@" + file.string(), server.url("/api/photos/upload")};
}

using test::ScopedMount;

TEST(Faults, DiskFullDuringAnUploadKeepsTheCompleteFile) {
  test::TempDir tmp;
  auto photos = tmp.path() / "photos";
  ScopedMount mount;
  if (!mount.tmpfs(photos, "6m")) GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
  ServerProcess server(test::seeded_config(photo_dirs(photos)));
  server.start();
  const std::string first = bytes_of(2 * 1024 * 1024, 1);
  for (const char* kind : {"thumb", "preview"}) {
    ASSERT_EQ(server.curl(upload_args(server, tmp.path() / kind, "p1", "full.cr3", "v", kind)).status, 200);
  }
  auto ok = server.curl(upload_args(server, tmp.path() / "a", "p1", "full.cr3", first));
  ASSERT_EQ(ok.status, 200) << ok.body;

  auto full = server.curl(upload_args(server, tmp.path() / "b", "p1", "full.cr3", bytes_of(5 * 1024 * 1024, 2)));
  EXPECT_TRUE(full.status == 500 || full.status == 507) << full.status;
  EXPECT_NE(full.body.find("No space left on device"), std::string::npos) << full.body;
  EXPECT_EQ(md5_of(test::slurp(photos / "O_L_1" / "full.cr3")), md5_of(first));
  for (const auto& e : std::filesystem::directory_iterator(photos / "O_L_1")) {
    EXPECT_TRUE(e.path().filename() == "full.cr3" || e.path().filename() == "qonjpg")
        << "no temporary file stays behind: " << e.path();
  }

  auto manifest = server.get("/api/photos/orders/O/lines/L/manifest");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(nlohmann::json::parse(manifest.body)["photos"][0]["md5"], md5_of(first));

  // With the disk full even for the probe, the answer is the disk's own.
  test::write_text(photos / "filler", bytes_of(6 * 1024 * 1024, 3));
  auto probe = server.curl(upload_args(server, tmp.path() / "c", "p2", "other.cr3", "x"));
  EXPECT_EQ(probe.status, 507);
  EXPECT_EQ(probe.body, "磁盘空间不足，无法写入照片（请清理服务端磁盘后重试）");
}

TEST(Faults, ReadOnlyPhotoDirectoryIsRefusedClearly) {
  test::TempDir tmp;
  auto photos = tmp.path() / "photos";
  std::filesystem::create_directories(photos);
  ScopedMount mount;
  if (::geteuid() != 0) {
    std::filesystem::permissions(photos, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  } else if (!mount.read_only(photos)) {
    GTEST_SKIP() << "a read-only bind mount is not allowed here";
  }
  ServerProcess server(test::seeded_config(photo_dirs(photos)));
  server.start();
  auto up = server.curl(upload_args(server, tmp.path() / "a", "p1", "a.jpg", "bytes"));
  EXPECT_EQ(up.status, 507);
  EXPECT_EQ(up.body.rfind("磁盘写入检查失败: ", 0), 0u) << up.body;
  auto init = server.curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"orderId":"O","orderLineId":"L","targetDir":"","directoryType":"photo","fileName":"a.jpg"})",
                           server.url("/api/photos/upload/init")});
  EXPECT_EQ(init.status, 507);
  EXPECT_EQ(server.get("/api/health").status, 200);
}

TEST(Faults, AnIndexSpoiledWhileRunningIsReportedAndNeverTakenForEmpty) {
  test::TempDir tmp;
  auto photos = tmp.path() / "photos";
  ServerProcess server(test::seeded_config(photo_dirs(photos)));
  auto index = server.data_dir() / "data" / "photos.json";
  test::write_text(index, "[\"spoiled");
  server.start();
  EXPECT_EQ(server.get("/api/photos/orders/O/lines/L/manifest").status, 500);
  EXPECT_EQ(server.get("/api/photos/x/original").status, 500);
  auto up = server.curl(upload_args(server, tmp.path() / "a", "p1", "a.jpg", "bytes"));
  EXPECT_EQ(up.status, 500);
  EXPECT_EQ(up.body.rfind("解析数据失败: ", 0), 0u) << up.body;
  EXPECT_EQ(server.curl({"-X", "DELETE", server.url("/api/photos/p1")}).status, 500);
  EXPECT_EQ(test::slurp(index), "[\"spoiled") << "no writer replaced the unreadable index";
  std::filesystem::remove(index);
  std::filesystem::create_directory(index);
  auto folder = server.get("/api/photos/orders/O/lines/L/manifest");
  EXPECT_EQ(folder.status, 500);
  EXPECT_EQ(folder.body.rfind("读取数据失败: ", 0), 0u) << folder.body;
  EXPECT_EQ(server.get("/api/health").status, 200);
}

// How many transfers "transfers.json" holds; each finished upload of an
// original adds one.
std::size_t recorded_transfers(const ServerProcess& server) {
  auto list = nlohmann::json::parse(test::slurp(server.data_dir() / "data" / "transfers.json"),
                                    nullptr, false);
  return list.is_array() ? list.size() : 0;
}

// Kills the program with SIGKILL while uploads and index saves are under way,
// starts it again, and checks that the index still parses and that every photo
// it lists as uploaded has its file with the recorded size and MD5.
TEST(Faults, KilledInTheMiddleOfUploadsLosesNoRecordedPhoto) {
  test::TempDir tmp;
  auto photos = tmp.path() / "photos";
  ServerProcess server(test::seeded_config(photo_dirs(photos), "", R"(,"concurrency":{"maxUploadConcurrency":16})"));
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) contents.push_back(bytes_of(static_cast<std::size_t>(256 * 1024 * (i + 1)), 10 + i));
  std::vector<std::vector<std::string>> uploads;
  for (int round = 0; round < 4; ++round) {
    server.start();
    uploads.clear();
    for (int i = 0; i < 12; ++i) {
      int photo = (round * 12 + i) % 9;
      uploads.push_back(upload_args(server, tmp.path() / ("u" + std::to_string(i)), "p" + std::to_string(photo),
                                    "photo-" + std::to_string(photo) + ".nef",
                                    contents[static_cast<std::size_t>(photo) % contents.size()]));
    }
    const std::size_t before = recorded_transfers(server);
    std::vector<std::thread> clients;
    for (const auto& args : uploads) {
      clients.emplace_back([&server, args] { (void)server.curl(args); });
    }
    // Each round is cut at a later moment: after 1, 2, 4 and 8 of its twelve
    // uploads have been recorded, while the others are still on their way.
    const std::size_t finished = std::size_t{1} << round;
    EXPECT_TRUE(test::eventually([&] { return recorded_transfers(server) >= before + finished; }))
        << "round " << round;
    server.kill_hard();
    for (auto& c : clients) c.join();

    auto text = test::slurp(server.data_dir() / "data" / "photos.json");
    if (text.empty()) continue;
    auto index = json::read_text<std::vector<PhotoMeta>>(text);
    ASSERT_TRUE(index) << "round " << round << ": " << index.error().to_string();
    for (const auto& p : *index) {
      if (p.md5.empty()) continue;
      auto stored = test::slurp(p.originalPath);
      EXPECT_EQ(stored.size(), p.fileSize) << p.photoId;
      EXPECT_EQ(md5_of(stored), p.md5) << p.photoId;
    }
  }
  server.start();
  EXPECT_EQ(server.get("/api/health").status, 200);
}

// The index of a started program as "photos.json" holds it.
std::vector<PhotoMeta> saved_index(const ServerProcess& server) {
  auto text = test::slurp(server.data_dir() / "data" / "photos.json");
  if (text.empty()) return {};
  auto index = json::read_text<std::vector<PhotoMeta>>(text);
  EXPECT_TRUE(index) << index.error().to_string();
  return index ? *index : std::vector<PhotoMeta>{};
}

// Every photo the index gives a digest has its original with that size and MD5.
void expect_index_true_to_disk(const ServerProcess& server, const std::string& when) {
  for (const auto& p : saved_index(server)) {
    if (p.md5.empty()) continue;
    auto stored = test::slurp(p.originalPath);
    EXPECT_EQ(stored.size(), p.fileSize) << when << ": " << p.photoId;
    EXPECT_EQ(md5_of(stored), p.md5) << when << ": " << p.photoId;
  }
}

std::size_t upload_records_left(const ServerProcess& server) {
  auto folder = server.data_dir() / "data" / "upload-records";
  if (!std::filesystem::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

// A complete photo's original is sent again with other bytes, and the program
// dies at one step of that upload. After the restart the index names the
// bytes that are on disk, whichever they are.
TEST(Faults, AReuploadKilledAtAnyStepLeavesTheIndexNamingTheBytesOnDisk) {
  struct Step {
    std::string crash_point;  // empty: killed after the answer
    bool new_bytes_stay;      // the re-upload's bytes are at the path after the restart
    bool written_in_at_start; // the restart writes them into the index
  };
  // The second time: the first complete upload passes every step once.
  const std::vector<Step> steps = {
      {"before-rename:a.nef#2", false, false},
      {"upload-after-rename#2", true, true},
      {"before-rename:photos.json#2", true, true},
      {"upload-after-index-save#2", true, false},
      {"", true, false},
  };
  const std::string first = bytes_of(200000, 21);
  const std::string second = bytes_of(2000, 22);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.crash_point.empty() ? "after the answer" : step.crash_point);
    test::TempDir tmp;
    auto photos = tmp.path() / "photos";
    std::vector<std::string> env;
    if (!step.crash_point.empty()) env.push_back("RUK_CRASH_POINT=" + step.crash_point);
    ServerProcess server(test::seeded_config(photo_dirs(photos)), env);
    server.start();
    for (const char* kind : {"thumb", "preview"}) {
      ASSERT_EQ(server.curl(upload_args(server, tmp.path() / kind, "p1", "a.nef", "v", kind)).status, 200);
    }
    auto up = server.curl(upload_args(server, tmp.path() / "first", "p1", "a.nef", first));
    ASSERT_EQ(up.status, 200) << up.body;

    auto again = server.curl(upload_args(server, tmp.path() / "second", "p1", "a.nef", second));
    if (step.crash_point.empty()) {
      ASSERT_EQ(again.status, 200) << again.body;
      server.kill_hard();
    } else {
      EXPECT_NE(again.status, 200);
      ASSERT_TRUE(test::eventually([&] { return !server.running(); })) << "the program did not stop there";
    }

    server.start();
    const auto on_disk = test::slurp(photos / "O_L_1" / "a.nef");
    EXPECT_EQ(on_disk, step.new_bytes_stay ? second : first);
    auto index = saved_index(server);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].fileSize, on_disk.size());
    EXPECT_EQ(index[0].md5, md5_of(on_disk));
    auto manifest = server.get("/api/photos/orders/O/lines/L/manifest");
    ASSERT_EQ(manifest.status, 200);
    EXPECT_EQ(nlohmann::json::parse(manifest.body)["photos"][0]["md5"], md5_of(on_disk));
    EXPECT_EQ(upload_records_left(server), 0u);
    EXPECT_EQ(server.wait_for_log("upload", "photo_id=p1", std::chrono::milliseconds(0)),
              step.written_in_at_start);
    server.stop();
  }
}

// The size of a served JPEG and whether its middle is mostly red; none while
// it cannot be had.
std::optional<std::tuple<int, int, bool>> served_picture(const ServerProcess& server,
                                                         const std::string& path) {
  auto got = server.get(path);
  if (got.status != 200) return std::nullopt;
  auto image = vips::VImage::new_from_buffer(got.body.data(), got.body.size(), "");
  return std::tuple{image.width(), image.height(),
                    image.getpoint(image.width() / 2, image.height() / 2)[0] > 128};
}

// An original whose preview and thumbnail the server makes is sent again with
// another picture, and the program dies between the rename and the index save.
// The restart writes the new bytes in and makes both variants from them.
TEST(Faults, AReuploadKilledBeforeItsIndexSaveGetsItsServerVariantsMadeAnew) {
  test::TempDir tmp;
  auto photos = tmp.path() / "photos";
  ServerProcess server(test::seeded_config(photo_dirs(photos)),
                       {"RUK_CRASH_POINT=upload-after-rename#2"});
  server.start();
  auto send = [&](const std::string& name, const std::string& bytes) {
    auto file = tmp.path() / name;
    test::write_text(file, test::form_body("B",
                                           {{"kind", "original"},
                                            {"orderId", "O"},
                                            {"orderLineId", "L"},
                                            {"photoId", "p1"},
                                            {"fileName", "a.jpg"},
                                            {"directoryType", "photo"},
                                            {"variantSource", "server"}},
                                           bytes));
    return server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                        "--data-binary", "@" + file.string(), server.url("/api/photos/upload")});
  };
  const auto red = std::tuple{64, 48, true};
  const auto blue = std::tuple{80, 40, false};
  ASSERT_EQ(send("first", test::encoded_picture(".jpg", 64, 48, {255, 0, 0})).status, 200);
  ASSERT_TRUE(
      test::eventually([&] { return served_picture(server, "/api/photos/p1/preview") == red; },
                       std::chrono::seconds(30)));
  const std::string second = test::encoded_picture(".jpg", 80, 40, {0, 0, 255});
  EXPECT_NE(send("second", second).status, 200);
  ASSERT_TRUE(test::eventually([&] { return !server.running(); }))
      << "the program did not stop there";

  server.start();
  EXPECT_EQ(saved_index(server).at(0).md5, md5_of(second));
  for (const char* variant : {"preview", "thumb"}) {
    const std::string path = std::string("/api/photos/p1/") + variant;
    EXPECT_TRUE(test::eventually([&] { return served_picture(server, path) == blue; },
                                 std::chrono::seconds(30)))
        << variant;
  }
  EXPECT_TRUE(test::eventually([&] { return saved_index(server).at(0).variantStatus == "ready"; }));
  server.stop();
}

// Four clients upload thumbnails, previews and originals, sending originals
// again with other bytes and sizes, while the program is killed at random
// moments and started again on the same folders. After every restart each
// photo the index gives a digest has exactly those bytes on disk.
TEST(Faults, KilledInTheMiddleOfUploadsOfNewBytesKeepsTheIndexTrue) {
  test::TempDir tmp;
  auto photos = tmp.path() / "photos";
  ServerProcess server(test::seeded_config(photo_dirs(photos), "", R"(,"concurrency":{"maxUploadConcurrency":16})"));
  constexpr int kClients = 4;
  constexpr int kPhotosPerClient = 3;
  constexpr int kKills = 15;
  std::mt19937 rng(20240519);
  unsigned next_seed = 100;
  for (int kill = 0; kill < kKills; ++kill) {
    server.start();
    expect_index_true_to_disk(server, "start " + std::to_string(kill));
    EXPECT_EQ(upload_records_left(server), 0u);
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // Each client owns its photos, so that no two uploads of one file run
      // side by side.
      clients.emplace_back([&, c, seed = next_seed++] {
        std::mt19937 own(seed);
        const char* kinds[] = {"thumb", "preview", "original", "original"};
        auto body_file = tmp.path() / ("c" + std::to_string(c));
        while (!stop.load()) {
          int photo = c * kPhotosPerClient + static_cast<int>(own() % kPhotosPerClient);
          std::string kind = kinds[own() % 4];
          std::size_t size = kind == "original" ? 2000 + own() % 198001 : 500 + own() % 1000;
          auto result = server.curl(upload_args(server, body_file, "p" + std::to_string(photo),
                                                "photo-" + std::to_string(photo) + ".nef",
                                                bytes_of(size, own()), kind));
          if (result.status == 200) ++answered;
        }
      });
    }
    // Cut at a different moment each time: after a random number of answers,
    // while the other clients are in the middle of theirs.
    const int cut = 1 + static_cast<int>(rng() % 24);
    EXPECT_TRUE(test::eventually([&] { return answered.load() >= cut; }, std::chrono::seconds(30)))
        << "kill " << kill;
    server.kill_hard();
    stop = true;
    for (auto& t : clients) t.join();
  }
  server.start();
  expect_index_true_to_disk(server, "the last start");
  EXPECT_FALSE(saved_index(server).empty());
  EXPECT_EQ(upload_records_left(server), 0u);
}

// The room left where the folder `dir` lies, in bytes.
std::uint64_t room_left(const std::filesystem::path& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return 0;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The data folder is all but full (room for the small record an upload of an
// original writes, not for the index) while a complete photo's original is
// sent again with other bytes and a new photo's original comes in: both
// answers are the failed save's. Once there is room again and the program has
// started anew, each photo is served with the size and MD5 its index entry
// gives, and no file is left in the photo directory that no entry names.
TEST(Faults, AnIndexSaveFailedOnAFullDataFolderLeavesTheIndexTrueAfterTheNextStart) {
  test::TempDir tmp;
  auto photos = tmp.path() / "photos";
  ScopedMount mount;
  ServerProcess server(test::seeded_config(photo_dirs(photos)));
  const auto data = server.data_dir() / "data";
  if (!mount.tmpfs(data, "1m")) GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
  // Other photos, so that the index takes many times the room left below.
  std::vector<PhotoMeta> seeded;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "other-" + std::to_string(i) + ".nef";
    const auto folder = photos / "O_L_1";
    const std::string bytes = bytes_of(100, 100 + static_cast<unsigned>(i));
    test::write_text(folder / name, bytes);
    seeded.push_back(PhotoMeta{.tenantId = "1",
                               .orderId = "O",
                               .orderLineId = "L",
                               .shootRound = 1,
                               .photoId = "o" + std::to_string(i),
                               .fileName = name,
                               .originalPath = (folder / name).string(),
                               .previewPath = "",
                               .thumbPath = "",
                               .fileSize = bytes.size(),
                               .md5 = md5_of(bytes),
                               .updatedAt = "2024-01-01 00:00:00"});
  }
  test::write_text(data / "photos.json", json::to_pretty(seeded));
  server.start();
  const std::string first = bytes_of(50000, 41);
  for (const char* kind : {"thumb", "preview"}) {
    ASSERT_EQ(server.curl(upload_args(server, tmp.path() / kind, "pa", "a.nef", "v", kind)).status,
              200);
  }
  ASSERT_EQ(server.curl(upload_args(server, tmp.path() / "first", "pa", "a.nef", first)).status,
            200);

  // Three pages of room: two records, never the index.
  ASSERT_GT(test::slurp(data / "photos.json").size(), 6u * 4096);
  const std::uint64_t room = room_left(data);
  ASSERT_GT(room, 3u * 4096);
  test::write_text(data / "filler", std::string(room - 3 * 4096, 'f'));
  auto again =
      server.curl(upload_args(server, tmp.path() / "second", "pa", "a.nef", bytes_of(60000, 42)));
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body.rfind("写入数据失败: ", 0), 0u) << again.body;
  std::string fresh_body = test::form_body("B",
                                           {{"kind", "original"},
                                            {"orderId", "O"},
                                            {"orderLineId", "L"},
                                            {"photoId", "pn"},
                                            {"fileName", "n.nef"},
                                            {"directoryType", "photo"},
                                            {"variantSource", "server"}},
                                           bytes_of(30000, 43));
  test::write_text(tmp.path() / "fresh", fresh_body);
  auto fresh = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                            "--data-binary", "@" + (tmp.path() / "fresh").string(),
                            server.url("/api/photos/upload")});
  EXPECT_EQ(fresh.status, 500);
  EXPECT_EQ(fresh.body.rfind("写入数据失败: ", 0), 0u) << fresh.body;

  std::filesystem::remove(data / "filler");
  server.stop();
  server.start();
  const auto index = saved_index(server);
  std::set<std::string> named;
  for (const auto& p : index) {
    SCOPED_TRACE(p.photoId);
    for (const auto* path : {&p.originalPath, &p.previewPath, &p.thumbPath}) {
      if (!path->empty()) named.insert(std::filesystem::path(*path).lexically_normal().string());
    }
    auto served = server.get("/api/photos/" + p.photoId + "/original");
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.body.size(), p.fileSize);
    EXPECT_EQ(md5_of(served.body), p.md5);
  }
  for (const auto& file : test::files_under(photos)) {
    EXPECT_TRUE(named.contains(file.lexically_normal().string())) << "named by no entry: " << file;
  }
  auto manifest = server.get("/api/photos/orders/O/lines/L/manifest");
  ASSERT_EQ(manifest.status, 200);
  const auto listed = nlohmann::json::parse(manifest.body);
  for (const auto& photo : listed["photos"]) {
    if (photo["photoId"] != "pa") continue;
    EXPECT_EQ(photo["md5"], md5_of(server.get("/api/photos/pa/original").body));
  }
  EXPECT_EQ(upload_records_left(server), 0u);
}

}  // namespace
}  // namespace ruk
