// What other users of the computer can read of the program's data directory:
// after a start, and after the program has written its records and logs,
// nothing. The folder and config.json of an earlier install, left readable
// by others, are narrowed at start.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"

namespace ruk {
namespace {

namespace stdfs = std::filesystem;

mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(FileModes, TheDataDirectoryAndWhatIsWrittenInItAreTheUsersAlone) {
  test::TempDir photos, bodies;
  test::ServerProcess server(test::seeded_config(
      R"([{"id":"p","dirType":"photo","path":")" + photos.path().string() +
      R"(","current":true,"createdAt":"t"}])"));
  const stdfs::path data_dir = server.data_dir();
  // As an earlier install left them.
  ::chmod(data_dir.c_str(), 0755);
  ::chmod((data_dir / "config.json").c_str(), 0644);
  // Whatever the umask lets through, the program's own modes hold.
  mode_t umask_before = ::umask(0);
  server.start();
  ::umask(umask_before);

  // Records and logs: an upload writes the index and a transfer record.
  for (const char* kind : {"thumb", "preview", "original"}) {
    auto body = bodies.path() / kind;
    test::write_text(body, test::form_body("B", {{"kind", kind}, {"orderId", "O"}, {"orderLineId", "L"},
                                                 {"photoId", "p1"}, {"fileName", "a.jpg"},
                                                 {"directoryType", "photo"}},
                                           "bytes"));
    auto answer = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                               "--data-binary", "@" + body.string(), server.url("/api/photos/upload")});
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  ASSERT_TRUE(test::eventually([&] {
    return stdfs::exists(data_dir / "data" / "photos.json") &&
           stdfs::exists(data_dir / "data" / "transfers.json");
  }));
  ASSERT_TRUE(server.wait_for_log("service", "HTTP 服务启动"));

  std::vector<std::string> seen;
  EXPECT_EQ(mode_of(data_dir) & 0777, 0700u);
  for (const auto& entry : stdfs::recursive_directory_iterator(data_dir)) {
    const auto& path = entry.path();
    // Temporary files of a write in progress come and go.
    if (path.filename().string().starts_with(".ruk-tmp-")) continue;
    mode_t mode = mode_of(path);
    seen.push_back(stdfs::relative(path, data_dir).string());
    if (S_ISDIR(mode)) {
      EXPECT_EQ(mode & 0777, 0700u) << path;
    } else {
      EXPECT_EQ(mode & 077, 0u) << path;
      if (S_ISREG(mode)) {
        EXPECT_EQ(mode & 0777, 0600u) << path;
      }
    }
  }
  for (const char* expected : {"config.json", "logs", "data", "data/photos.json", "data/transfers.json",
                               "imagemagick/policy.xml"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected;
  }
}

}  // namespace
}  // namespace ruk
