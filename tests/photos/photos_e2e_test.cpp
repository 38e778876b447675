// The photo library through the real program, over HTTP/1.1 and h2c.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "core/json/record.hpp"

namespace ruk {
namespace {

using test::ServerProcess;

using test::form_body;
using test::md5_of;
using test::pattern_bytes;

// Runs the real server process and talks to it with curl, so routing, storage, index and HTTP
// framing are checked together. The fixture seeds two folders in the configuration, starts the
// server for a test and offers helpers that post JSON or a multipart form; the test parameter
// picks HTTP/1.1 or h2c for them. An upload flows from a form file through curl to the photo
// folder, and tests then compare disk contents, the index file and later responses. The fault
// tests further down build their own servers, because they need a different configuration or a
// connection that breaks off half-way.
class PhotosE2E : public ::testing::TestWithParam<bool> {
 protected:
  // The seed names a photo folder and a selected folder but no display one; the refusal test
  // relies on that gap to get its "not configured" answer.
  PhotosE2E()
      : server(test::seeded_config(
            R"([{"id":"p","dirType":"photo","path":")" + photos.path().string() +
            R"(","current":true,"createdAt":"t"},{"id":"s","dirType":"selected","path":")" +
            selected.path().string() + R"(","current":true,"createdAt":"t"}])")) {}
  void SetUp() override { server.start(); }
  bool h2() const { return GetParam(); }

  test::CurlResult post_json(const std::string& path, const std::string& json) {
    return server.curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json,
                        server.url(path)},
                       h2());
  }
  test::CurlResult upload(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& bytes) {
    // A fresh file name per call keeps one test's bodies apart. The form goes through a file
    // because the "@" form of --data-binary sends it byte for byte, with NULs and line ends that a
    // command-line argument could not carry intact.
    auto file = tmp.path() / ("body-" + std::to_string(counter++));
    test::write_text(file, form_body("XyZ--boundary", fields, bytes));
    return server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=XyZ--boundary",
                        "--data-binary", "@" + file.string(), server.url("/api/photos/upload")},
                       h2());
  }
  // Tests read this path to see whether the index has been written yet, and one overwrites it to
  // make the index unreadable.
  std::filesystem::path index_file() const { return server.data_dir() / "data" / "photos.json"; }

  // Order matters: the constructor reads the paths of photos and selected while it builds the
  // server, so they must be declared before it. Destruction runs the other way, so the server goes
  // before the folders it writes to.
  test::TempDir photos, selected, tmp;
  ServerProcess server;
  int counter = 0;
};

INSTANTIATE_TEST_SUITE_P(Protocols, PhotosE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

// Follows one photo through its life: reserve an id, send three files, read them back in several
// ways, delete. Later steps depend on the earlier ones, hence the ASSERTs where going on would
// make no sense.
TEST_P(PhotosE2E, InitUploadsManifestConsistencyRangesAndDeletion) {
  // The directory type is given here in Chinese and in the uploads below as "photo"; the files are
  // still expected in the photo folder.
  auto init = post_json("/api/photos/upload/init",
                        R"({"orderId":"O1","orderLineId":"L1","targetDir":"","directoryType":"拍照","fileName":"IMG_1.jpg"})");
  ASSERT_EQ(init.status, 200) << init.body;
  auto reserved = nlohmann::json::parse(init.body);
  const std::string id = reserved["photoId"];
  EXPECT_EQ(reserved["rawUri"], "ruk-photo://raw/" + id);
  // Reserving an id must leave no trace on disk. The index file is expected only once the
  // thumbnail, the preview and the original are all there, so the same check is repeated after the
  // first two uploads.
  EXPECT_FALSE(std::filesystem::exists(index_file()));

  // Three sizes and three patterns, so that a file stored or served in another's place shows up.
  // The 500 bytes of the original are also the basis of the range table below.
  const std::string original = pattern_bytes(500, 1);
  const std::string preview = pattern_bytes(300, 2);
  const std::string thumb = pattern_bytes(100, 3);
  // The shared photoId joins the three uploads into one photo; kind is the one field that differs.
  auto fields = [&](const char* kind) {
    return std::vector<std::pair<std::string, std::string>>{
        {"kind", kind}, {"orderId", "O1"}, {"orderLineId", "L1"}, {"photoId", id},
        {"fileName", "IMG_1.jpg"}, {"directoryType", "photo"}};
  };
  auto up_thumb = upload(fields("thumb"), thumb);
  ASSERT_EQ(up_thumb.status, 200) << up_thumb.body;
  // The whole body is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(up_thumb.body, R"({"photoId":")" + id + R"(","fileName":"IMG_1.jpg","kind":"thumb","fileSize":100,"complete":false})");
  EXPECT_FALSE(std::filesystem::exists(index_file()));
  EXPECT_EQ(upload(fields("preview"), preview).body.find("\"complete\":false") != std::string::npos, true);
  EXPECT_FALSE(std::filesystem::exists(index_file()));
  // The original comes last here, and it is what turns complete to true and brings the index file
  // into being.
  auto up_original = upload(fields("original"), original);
  ASSERT_EQ(up_original.status, 200) << up_original.body;
  EXPECT_NE(up_original.body.find("\"complete\":true"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(index_file()));

  // The folder name is made of the order id and the order line id with "_1" behind them. The
  // original lies directly in it, the preview and the thumbnail in two subfolders under the same
  // file name.
  auto folder = photos.path() / "O1_L1_1";
  EXPECT_EQ(test::slurp(folder / "IMG_1.jpg"), original);
  EXPECT_EQ(test::slurp(folder / "qonjpg" / "大图" / "IMG_1.jpg"), preview);
  EXPECT_EQ(test::slurp(folder / "qonjpg" / "小图" / "IMG_1.jpg"), thumb);
  // Three files were sent but one transfer of 500 bytes is expected: the preview's 300 and the
  // thumbnail's 100 are not counted, or the sum would be 900.
  auto transfers = nlohmann::json::parse(server.get("/api/transfers", h2()).body);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0]["count"], 1);
  EXPECT_EQ(transfers[0]["bytes"], 500);
  EXPECT_EQ(transfers[0]["direction"], "upload");

  auto manifest = nlohmann::json::parse(server.get("/api/photos/orders/O1/lines/L1/manifest", h2()).body);
  ASSERT_EQ(manifest["photos"].size(), 1u);
  EXPECT_EQ(manifest["photos"][0]["md5"], md5_of(original));
  EXPECT_EQ(manifest["photos"][0]["fileSize"], 500);
  EXPECT_EQ(manifest["photos"][0]["complete"], true);

  // c1 points at the stored photo by its raw URI and counts as cacheable; c2 carries just a file
  // name the server does not know and counts as missing.
  auto consistency = post_json("/api/photos/orders/O1/lines/L1/consistency",
                               R"({"photos":[{"photoId":"c1","originalPath":"ruk-photo://raw/)" + id +
                                   R"("},{"photoId":"c2","fileName":"other.jpg"}]})");
  ASSERT_EQ(consistency.status, 200) << consistency.body;
  auto check = nlohmann::json::parse(consistency.body);
  EXPECT_EQ(check["cacheableCount"], 1);
  EXPECT_EQ(check["missingCount"], 1);
  EXPECT_EQ(check["items"][0]["issueType"], "missing_server");

  // first and last are the inclusive byte positions expected in the answer, so its length is last
  // - first + 1: "bytes=0-99" gives 100 bytes.
  struct Range {
    const char* header;
    int status;
    std::size_t first, last;
  };
  // Odd ranges are bent to fit rather than refused with 416. Of 500 bytes, "-200" starts at 500 -
  // 200 = 300, "-900" is held at 0, "600-" shrinks to the last byte 499, and "300-100" gives byte
  // 300 alone. An unreadable start counts as 0, and several ranges at once give the whole file,
  // still as 206. The unit is case-sensitive: "BYTES" is ignored and the answer is a plain 200.
  const Range ranges[] = {
      {nullptr, 200, 0, 499},      {"bytes=0-99", 206, 0, 99},    {"bytes=450-", 206, 450, 499},
      {"bytes=-200", 206, 300, 499}, {"bytes=-900", 206, 0, 499}, {"bytes=600-", 206, 499, 499},
      {"bytes=0-99,200-299", 206, 0, 499}, {"bytes=x-99", 206, 0, 99}, {"bytes=+5-+9", 206, 5, 9},
      {"BYTES=0-9", 200, 0, 499},  {"bytes=300-100", 206, 300, 300},
  };
  for (const auto& r : ranges) {
    std::vector<std::string> extra;
    if (r.header) extra = {"-H", std::string("Range: ") + r.header};
    auto got = server.get("/api/photos/" + id + "/original", h2(), extra);
    SCOPED_TRACE(r.header ? r.header : "no range");
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.body, original.substr(r.first, r.last - r.first + 1));
    EXPECT_EQ(got.header("content-length"), std::to_string(r.last - r.first + 1));
    EXPECT_EQ(got.header("accept-ranges"), "bytes");
    EXPECT_EQ(got.header("content-type"), "image/jpeg");
    // A 206 must name its range and the full size, for example "bytes 450-499/500"; for a plain
    // 200 the expected value is "-" in place of a range.
    EXPECT_EQ(got.header("content-range"),
              r.status == 206 ? "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/500"
                              : "-");
  }
  EXPECT_EQ(server.get("/api/photos/" + id + "/thumb", h2()).body, thumb);
  EXPECT_EQ(server.get("/api/photos/nope/thumb", h2()).body, "照片不存在");

  // Deletion takes the original off the disk and the photo out of the server's answers, but the
  // preview file stays where it is. A second delete finds nothing and says 404.
  auto deleted = server.curl({"-X", "DELETE", server.url("/api/photos/" + id)}, h2());
  EXPECT_EQ(deleted.status, 204);
  EXPECT_FALSE(std::filesystem::exists(folder / "IMG_1.jpg"));
  EXPECT_TRUE(std::filesystem::exists(folder / "qonjpg" / "大图" / "IMG_1.jpg"));
  EXPECT_EQ(server.curl({"-X", "DELETE", server.url("/api/photos/" + id)}, h2()).status, 404);
  EXPECT_EQ(server.get("/api/photos/" + id + "/original", h2()).status, 404);
}

TEST_P(PhotosE2E, UploadRefusalsAndAnUnreadableIndex) {
  auto missing = upload({{"kind", "original"}, {"orderId", "O"}}, "x");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "上传参数不完整");
  // The kind is matched exactly: "Original" with a capital letter is not "original".
  auto bad_kind = upload({{"kind", "Original"}, {"orderId", "O"}, {"orderLineId", "L"}, {"photoId", "p"},
                          {"fileName", "a.jpg"}, {"directoryType", "photo"}},
                         "x");
  EXPECT_EQ(bad_kind.body, "照片类型无效");
  auto no_dir = upload({{"kind", "original"}, {"orderId", "O"}, {"orderLineId", "L"}, {"photoId", "p"},
                        {"fileName", "a.jpg"}, {"directoryType", "display"}},
                       "x");
  EXPECT_EQ(no_dir.body, "展厅照片目录未配置");
  // The explicit length 7 keeps the NUL inside the string; built from the literal alone it would
  // end after "a". Such a name is answered like a missing field.
  auto nul = upload({{"kind", "original"}, {"orderId", "O"}, {"orderLineId", "L"}, {"photoId", "p"},
                     {"fileName", std::string("a\0b.jpg", 7)}, {"directoryType", "photo"}},
                    "x");
  EXPECT_EQ(nul.body, "上传参数不完整");
  auto no_file = upload({{"kind", "original"}}, "");
  EXPECT_EQ(no_file.status, 400);

  // With a broken index both reading and deleting must fail with 500, and the file must stay as it
  // is. Treating it as an empty list and saving that would wipe the records of the photos.
  test::write_text(index_file(), "[not json");
  EXPECT_EQ(server.get("/api/photos/orders/O/lines/L/manifest", h2()).status, 500);
  auto del = server.curl({"-X", "DELETE", server.url("/api/photos/p")}, h2());
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.body.rfind("解析数据失败: ", 0), 0u) << del.body;
  EXPECT_EQ(test::slurp(index_file()), "[not json");
}

// A raw HTTP/1.1 client for bodies that stop half-way.
class RawClient {
 public:
  // A failed connect is recorded by EXPECT but does not stop the test, since a constructor cannot
  // use ASSERT.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() { close(); }
  // MSG_NOSIGNAL turns a connection closed by the server into a failed check; without it SIGPIPE
  // would kill the test program. The socket is blocking, so a single call is expected to take the
  // whole text.
  void send(const std::string& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Setting fd_ to -1 makes a second call harmless: the test closes early to break the connection,
  // and the destructor calls this again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// With one permit configured, a single stalled upload is enough to fill the server. The test
// checks that this permit comes back and that the earlier file survives.
TEST(PhotosE2EFaults, AbandonedUploadKeepsTheCompleteFileAndFreesItsPermit) {
  test::TempDir photos;
  ServerProcess server(test::seeded_config(R"([{"id":"p","dirType":"photo","path":")" +
                                           photos.path().string() +
                                           R"(","current":true,"createdAt":"t"}])",
                                           "", R"(,"concurrency":{"maxUploadConcurrency":1})"));
  server.start();
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"kind", "original"}, {"orderId", "O"}, {"orderLineId", "L"}, {"photoId", "p1"},
      {"fileName", "big.cr3"}, {"directoryType", "photo"}};
  // This complete 3 MiB upload has the same photo id and file name as the one broken off below, so
  // a partial write to the final path would damage it.
  const std::string first = pattern_bytes(3 * 1024 * 1024, 7);
  const std::string boundary = "b0undary";
  test::TempDir tmp;
  test::write_text(tmp.path() / "first", form_body(boundary, fields, first));
  auto ok = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=" + boundary,
                         "--data-binary", "@" + (tmp.path() / "first").string(),
                         server.url("/api/photos/upload")});
  ASSERT_EQ(ok.status, 200) << ok.body;

  const std::string second = pattern_bytes(8 * 1024 * 1024, 8);
  std::string body = form_body(boundary, fields, second);
  {
    RawClient client(server.port());
    // Content-Length promises the full body but half of it follows, which leaves the server
    // waiting for the rest with the permit taken.
    client.send("POST /api/photos/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    client.send(body.substr(0, body.size() / 2));
    // While this upload holds the only permit, another is refused at once.
    auto used = [&] {
      return nlohmann::json::parse(server.get("/api/service/concurrency").body)["used"];
    };
    // Without this wait the next curl could reach the server before the stalled upload has its
    // permit, and would then be accepted.
    ASSERT_TRUE(test::eventually([&] { return used() == 1; }));
    auto refused = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=" + boundary,
                                "--data-binary", "@" + (tmp.path() / "first").string(),
                                server.url("/api/photos/upload")});
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "上传并发已满，请稍后重试");
    auto busy = nlohmann::json::parse(server.get("/api/service/concurrency").body);
    EXPECT_EQ(busy["used"], 1);
    client.close();
  }
  // The server notices the closed connection in its own time, so the release is polled for.
  EXPECT_TRUE(test::eventually([&] {
    return nlohmann::json::parse(server.get("/api/service/concurrency").body)["used"] == 0;
  }));
  EXPECT_EQ(server.get("/api/service/concurrency").body, R"({"idle":true,"max":1,"used":0})");
  EXPECT_EQ(md5_of(test::slurp(photos.path() / "O_L_1" / "big.cr3")), md5_of(first));
  std::size_t entries = 0;
  // Counting the entries shows that the half-received bytes left no partial file beside the
  // complete one.
  for (const auto& e : std::filesystem::directory_iterator(photos.path() / "O_L_1")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "big.cr3");
  }
  EXPECT_EQ(entries, 1u);
}

TEST(PhotosE2EFaults, LargeUploadFullOfBoundaryLookalikesArrivesWhole) {
  test::TempDir photos;
  ServerProcess server(test::seeded_config(R"([{"id":"p","dirType":"photo","path":")" +
                                           photos.path().string() +
                                           R"(","current":true,"createdAt":"t"}])"));
  server.start();
  const std::string boundary = "----edge";
  std::string payload;
  // Puts near misses of the delimiter into the data. The prefix length is size % 8, so it runs
  // from 0 to 7 of the 8 boundary characters and is never the full boundary; the full one is
  // written with no CRLF of its own before it and an "x" behind. In the first round the prefix is
  // empty, 10 bytes are added and then 1010 pattern bytes follow. The changing lengths move the
  // near misses to ever new offsets in the stream.
  while (payload.size() < 6 * 1024 * 1024) {
    payload += "\r\n--" + boundary.substr(0, payload.size() % boundary.size()) + "\r\n\r\n--";
    payload += pattern_bytes(1000 + payload.size() % 997, static_cast<unsigned>(payload.size()));
    payload += "--" + boundary + "x";
  }
  test::TempDir tmp;
  test::write_text(tmp.path() / "body",
                   form_body(boundary, {{"kind", "raw"}, {"orderId", "O"}, {"orderLineId", "L"},
                                        {"photoId", "p1"}, {"fileName", "edge.nef"},
                                        {"directoryType", "photo"}},
                             payload));
  // Both rounds go to the same server, photo and file name, so the h2c round also replaces a file
  // that is already there.
  for (bool h2 : {false, true}) {
    auto got = server.curl({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=" + boundary,
                            "--data-binary", "@" + (tmp.path() / "body").string(),
                            server.url("/api/photos/upload")},
                           h2);
    ASSERT_EQ(got.status, 200) << got.body;
    // The reported size must be that of the file part alone, without the form around it.
    EXPECT_NE(got.body.find("\"fileSize\":" + std::to_string(payload.size())), std::string::npos);
    EXPECT_EQ(md5_of(test::slurp(photos.path() / "O_L_1" / "edge.nef")), md5_of(payload));
  }
}

}  // namespace
}  // namespace ruk
