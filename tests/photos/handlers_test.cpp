/*
 * Calls the photo handlers directly with built requests and compares the replies with what they
 * leave in the index and on disk. A fixture makes a fresh state over a temporary folder, so tests
 * share no photos, and its helpers turn short arguments into JSON or multipart requests. The index
 * is looked at in two places: load_photo_index gives what the state holds, read_photo_index_file
 * what a restart would read. Fault and crash point hooks are set outside the state, so a test that
 * installs one has to have it cleared before another test runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../support/eventually.hpp"
#include "../support/memory_body.hpp"
#include "../support/test_data.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "core/crash_point.hpp"
#include "core/fs.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "photos/upload.hpp"
#include "photos/upload_records.hpp"

namespace ruk {
namespace {

class PhotoHandlersTest : public ::testing::Test {
 protected:
  PhotoHandlersTest() {
    PhotoServerConfig config;
    // This is the one directory configured, which is why a request for 展厅 is refused in a later
    // test.
    config.photoDirectories = {{"p", "拍照", (tmp.path() / "photos").string(), true, ""}};
    state = build_state(tmp.path() / "data", config, {});
  }
  http::Response init(const std::string& body) {
    auto request = test::json_request("POST", "/api/photos/upload/init", body);
    return init_photo_upload(state, request);
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a refusal the parse of a
  // plain text body throws, which also fails the test.
  std::string init_id(const std::string& body) {
    auto r = init(body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body)["photoId"];
  }
  // Must stay the first member: the constructor body and the derived fixture's path read it, and
  // members are destroyed in reverse order, so the state goes before its folder.
  test::TempDir tmp;
  PhotoServerState state;
  // Answers for any path that no directory move is under way, so uploads are not held back by one.
  DirectoryMoveCheck no_moves = [](const std::string&) { return false; };
};

TEST_F(PhotoHandlersTest, InitialisationReusesTheEntryOfTheSameFile) {
  // Holds the members without braces, so that a test can put further members in front of them.
  const std::string base = R"("orderId":"O1","orderLineId":"L1","targetDir":"","directoryType":"raw","fileName":"a/b.jpg")";
  std::string first = init_id("{" + base + "}");
  // A tenant of " 1 " and a null round give the same photo as leaving both out: the tenant is
  // trimmed and defaulted, and null counts as absent.
  EXPECT_EQ(init_id(R"({"tenantId":" 1 ","shootRound":null,)" + base + "}"), first);
  // An upload stored size and MD5 and asked for server variants meanwhile.
  auto cached = load_photo_index(state).value();
  // The list is a separate copy; these edits reach the state only through
  // replace_photo_index_cache below.
  cached[0].fileSize = 7;
  cached[0].md5 = "abc";
  cached[0].variantSource = "server";
  cached[0].variantStatus = "failed";
  replace_photo_index_cache(state, cached);
  // Initialising again keeps the size and MD5 that an upload stored, but sets the variant fields
  // back to client and ready.
  EXPECT_EQ(init_id("{" + base + "}"), first);
  auto entry = load_photo_index(state).value().at(0);
  EXPECT_EQ(entry.fileSize, 7u);
  EXPECT_EQ(entry.md5, "abc");
  EXPECT_EQ(entry.variantSource, "client");
  EXPECT_EQ(entry.variantStatus, "ready");
  // The two paths treat the slash in "a/b.jpg" differently: the original keeps the whole name as
  // "a_b.jpg", the preview only its last part, "b.jpg".
  EXPECT_EQ(entry.originalPath, (tmp.path() / "photos" / "O1_L1_1" / "a_b.jpg").string());
  EXPECT_EQ(entry.previewPath, (tmp.path() / "photos" / "O1_L1_1" / "qonjpg" / "大图" / "b.jpg").string());

  EXPECT_NE(init_id(R"({"shootRound":2,)" + base + "}"), first);
  // Unlike the tenant, the order id is compared with its spaces, so " O1" is another photo than
  // "O1". With the first entry and the one of round 2 that makes three.
  EXPECT_NE(init_id(R"({"orderId":" O1","orderLineId":"L1","targetDir":"","directoryType":"raw","fileName":"a/b.jpg"})"), first);
  EXPECT_EQ(load_photo_index(state).value().size(), 3u);
  // Initialisation changes the index in memory only; no index file has been written by now.
  EXPECT_FALSE(std::filesystem::exists(photo_index_file(state.data_dir)));
}

TEST_F(PhotoHandlersTest, InitialisationRefusesInTheOrderOfItsChecks) {
  // Bodies break several rules at once where the order matters: the first has a blank order, a
  // blank name and no directory type, and the order is reported. The ideographic space U+3000
  // counts as blank, "Photo" with a capital is not accepted as a type, and a name with a NUL
  // inside is refused like an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"orderId":" ","orderLineId":"L","targetDir":"","fileName":" "})", "orderId/orderLineId不能为空"},
      {R"({"orderId":"O","orderLineId":"L","targetDir":"","fileName":"\u3000"})", "fileName不能为空"},
      {R"({"orderId":"O","orderLineId":"L","targetDir":"","fileName":"f"})", "directoryType不能为空"},
      {R"({"orderId":"O","orderLineId":"L","targetDir":"","fileName":"f","directoryType":"Photo"})", "directoryType不能为空"},
      {R"({"orderId":"O","orderLineId":"L","targetDir":"","fileName":"f","directoryType":"展厅"})", "展厅照片目录未配置"},
      {R"({"orderId":"O","orderLineId":"L","targetDir":"","fileName":"a\u0000b","directoryType":"photo"})", "fileName不能为空"},
  };
  for (const auto& [body, message] : cases) {
    auto r = init(body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, message) << body;
  }
  // The body may also be an array giving the fields by position. Six elements fail in parsing,
  // hence 422 and not 400; column 23 is the closing bracket, the last of the body's 23 characters.
  auto short_array = init(R"(["1","O","L",1,"",null])");
  EXPECT_EQ(short_array.status, 422u);
  EXPECT_EQ(short_array.body,
            "Failed to deserialize the JSON body into the target type: invalid length 6, expected struct "
            "PhotoUploadInitRequest with 7 elements at line 1 column 23");
  // Seven elements parse, and the null in sixth place, directoryType, is then refused by the
  // handler's own check.
  EXPECT_EQ(init(R"([null,"O","L",null,"",null,"f"])").body, "directoryType不能为空");
  // A negative round does not fit the unsigned field, and this parse error comes before the
  // missing directoryType is noticed.
  EXPECT_EQ(init(R"({"orderId":"O","orderLineId":"L","targetDir":"","fileName":"f","shootRound":-1})").status, 422u);
}

TEST_F(PhotoHandlersTest, ConcurrencyStatusComparesTheSettingWithTheFreePermits) {
  auto status = [&] {
    http::Request r;
    return serve_concurrency_status(state, r).body;
  };
  // "used" is the configured maximum minus the free permits, and "idle" means that this is zero.
  // Here 8 - 8 = 0; with three permits held it is 8 - 5 = 3.
  EXPECT_EQ(status(), R"({"idle":true,"max":8,"used":0})");
  auto a = state.upload_permits->try_acquire();
  auto b = state.upload_permits->try_acquire();
  auto c = state.upload_permits->try_acquire();
  EXPECT_EQ(status(), R"({"idle":false,"max":8,"used":3})");
  auto d = state.upload_permits->try_acquire();
  auto e = state.upload_permits->try_acquire();
  // Changing the setting does not resize the pool of 8 permits. With five held, three are free,
  // and 4 - 3 = 1 is reported.
  state.config->with([](PhotoServerConfig& cfg) { cfg.concurrency.maxUploadConcurrency = 4; });
  EXPECT_EQ(status(), R"({"idle":false,"max":4,"used":1})");
  state.config->with([](PhotoServerConfig& cfg) { cfg.concurrency.maxUploadConcurrency = 10; });
  for (auto* p : {&a, &b, &c, &d, &e}) p->release();
  // No permit is held any more, yet 10 - 8 = 2 are reported as used, because the pool still has 8.
  EXPECT_EQ(status(), R"({"idle":false,"max":10,"used":2})");
}

// Order and tenant are sent again behind the file part. The folder is settled when the file's
// bytes arrive, from the fields before them, while the index entry takes the last value of each
// field.
TEST_F(PhotoHandlersTest, FieldsSentAgainAfterTheFileChangeTheEntryNotTheFile) {
  // The form in the order sent, the file among its fields.
  const std::pair<std::string, std::string> parts[] = {
      {"kind", "original"}, {"orderId", "O"}, {"orderLineId", "L"}, {"photoId", "p1"},
      {"fileName", "a.jpg"}, {"directoryType", "photo"}, {"file", "xyz"},
      {"orderId", "Z"}, {"tenantId", "7"}};
  std::string body;
  for (const auto& [name, value] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name == "file") body += "; filename=\"x.bin\"";
    // The empty line ends the part's headers; the line break after the value belongs to the next
    // delimiter, so the file is exactly "xyz", 3 bytes.
    body += "\r\n\r\n" + value + "\r\n";
  }
  body += "--XyZ--\r\n";
  auto request = test::json_request("POST", "/api/photos/upload", body, "multipart/form-data; boundary=XyZ");
  // The third argument receives background tasks and drops them, so nothing runs on after the
  // answer.
  auto answer = upload_photo(
      state, request, [](std::function<void()>) {}, no_moves);
  ASSERT_EQ(answer.status, 200u) << answer.body;

  auto folder = tmp.path() / "photos" / "O_L_1";
  EXPECT_EQ(test::slurp(folder / "a.jpg"), "xyz");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "photos" / "Z_L_1"));
  auto photos = load_photo_index(state).value();
  ASSERT_EQ(photos.size(), 1u);
  const PhotoMeta& entry = photos[0];
  EXPECT_EQ(entry.photoId, "p1");
  EXPECT_EQ(entry.orderId, "Z");
  EXPECT_EQ(entry.tenantId, "7");
  // The entry now belongs to order Z but still points into the folder of order O, where the file
  // really is.
  EXPECT_EQ(entry.originalPath, (folder / "a.jpg").string());
  EXPECT_EQ(entry.fileSize, 3u);
}

// The record that names an original's new bytes comes before the rename: an
// upload whose record cannot be written fails and leaves the former file.
TEST_F(PhotoHandlersTest, AnOriginalWhoseRecordCannotBeWrittenLeavesTheFormerFile) {
  auto send = [&](const std::string& bytes) {
    std::string body;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"kind", "original"}, {"orderId", "O"}, {"orderLineId", "L"}, {"photoId", "p1"},
             {"fileName", "a.nef"}, {"directoryType", "photo"}}) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" + bytes +
            "\r\n--XyZ--\r\n";
    auto request = test::json_request("POST", "/api/photos/upload", body, "multipart/form-data; boundary=XyZ");
    return upload_photo(
        state, request, [](std::function<void()>) {}, no_moves);
  };
  ASSERT_EQ(send("former").status, 200u);
  auto records = upload_records_folder(state.data_dir);
  // This iterator throws if the folder is missing, so the count is taken only after a first upload
  // has succeeded.
  auto count_records = [&] {
    return std::distance(std::filesystem::directory_iterator(records), std::filesystem::directory_iterator());
  };
  const auto records_before = count_records();
  // The hook returns the errno to fail with, or 0 to let the operation go on. Matching the parent
  // folder's name makes only the opening of a record fail, not that of the photo's temporary file.
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path& path) {
    return op == "open" && path.parent_path().filename() == "upload-records" ? ENOSPC : 0;
  });
  auto refused = send("new bytes");
  fs::testing::set_fault_hook(nullptr);
  EXPECT_EQ(refused.status, 500u);
  // rfind with position 0 tests for a prefix; the system's error text after it is left open.
  EXPECT_EQ(refused.body.rfind("写入数据失败: ", 0), 0u) << refused.body;
  auto folder = tmp.path() / "photos" / "O_L_1";
  EXPECT_EQ(test::slurp(folder / "a.nef"), "former");
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(e.path().filename(), "a.nef") << "no temporary file stays behind";
  }
  EXPECT_EQ(load_photo_index(state).value()[0].md5, "1259ccdcb64a0245db891f222a1e4436");
  EXPECT_EQ(count_records(), records_before);
}

class OriginalUploadTest : public PhotoHandlersTest {
 protected:
  // Clears the hook even when a failed ASSERT leaves the test early. The hook refers to the test's
  // local variables, which are gone by then.
  ~OriginalUploadTest() override { crash_point::testing::set_hook({}); }
  http::Response send(const std::string& photo_id, const std::string& bytes) {
    std::string body = test::form_body("B",
                                       {{"kind", "original"},
                                        {"orderId", "O"},
                                        {"orderLineId", "L"},
                                        {"photoId", photo_id},
                                        {"fileName", "a.jpg"},
                                        {"directoryType", "photo"},
                                        {"variantSource", "server"}},
                                       bytes);
    auto request =
        test::json_request("POST", "/api/photos/upload", body, "multipart/form-data; boundary=B");
    return upload_photo(
        state, request, [](std::function<void()>) {}, no_moves);
  }
  std::filesystem::path original = tmp.path() / "photos" / "O_L_1" / "a.jpg";
};

// A client's retry while its first attempt is still being written: the one
// renamed last is the file, and the index must name those bytes, whichever of
// the two saves it last.
TEST_F(OriginalUploadTest, TwoUploadsOfOnePhotoLeaveTheIndexNamingTheBytesOnDisk) {
  std::promise<void> first_renamed, second_answered;
  auto second_done = second_answered.get_future().share();
  std::atomic<int> renames{0};
  crash_point::testing::set_hook([&](std::string_view point, const std::filesystem::path&) {
    // Only the first rename to get here waits. fetch_add returns the former count, 0 for the first
    // upload and 1 for the second, which passes straight through.
    if (point == "upload-after-rename" && renames.fetch_add(1) == 0) {
      first_renamed.set_value();
      // The wait has a limit, so if the second upload ever had to wait for the first, the test
      // would go on to its checks and not hang.
      second_done.wait_for(test::scaled(std::chrono::seconds(20)));
    }
    return 0;
  });
  // The lengths differ, so size as well as MD5 tells which upload an entry describes.
  const std::string first_bytes = test::pattern_bytes(3000, 1);
  const std::string second_bytes = test::pattern_bytes(5000, 2);
  http::Response first;
  std::thread held([&] { first = send("p1", first_bytes); });
  ASSERT_EQ(first_renamed.get_future().wait_for(test::scaled(std::chrono::seconds(20))),
            std::future_status::ready);
  auto second = send("p1", second_bytes);
  second_answered.set_value();
  // The thread writes "first", so it must have ended before the answer is read.
  held.join();
  ASSERT_EQ(first.status, 200u) << first.body;
  ASSERT_EQ(second.status, 200u) << second.body;

  // The second upload renamed last, so its bytes are the file, although the first one finishes
  // after it.
  ASSERT_EQ(test::slurp(original), second_bytes);
  auto photos = load_photo_index(state).value();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].md5, test::md5_of(second_bytes));
  EXPECT_EQ(photos[0].fileSize, second_bytes.size());
  // What a restart reads is the same.
  auto stored = read_photo_index_file(state.data_dir).value();
  EXPECT_EQ(stored->at(0).md5, test::md5_of(second_bytes));
  // Neither upload leaves its record behind once the index names the bytes on disk.
  EXPECT_TRUE(std::filesystem::is_empty(upload_records_folder(state.data_dir)));
}

// The index save that would name an original's bytes fails (the data folder
// is full). A photo new to "photos.json" loses the file again, so that no
// file is left that no entry names; a saved photo sent again keeps the
// record of its new bytes, and the next start gives its entry their size and
// MD5. The client has the save's error either way, and the index in memory
// is as it was.
TEST_F(OriginalUploadTest, AnOriginalWhoseIndexSaveFailedIsTakenBackOrSettledAtTheNextStart) {
  const std::string former = test::pattern_bytes(3000, 1);
  const std::string newer = test::pattern_bytes(5000, 2);
  auto save_fails = [&](const std::string& photo_id, const std::string& bytes) {
    // Only the rename that puts a new "photos.json" in place fails; the photo's own rename and its
    // record still succeed.
    fs::testing::set_fault_hook([](std::string_view op, const fs::Path& path) {
      return op == "rename" && path.filename() == "photos.json" ? ENOSPC : 0;
    });
    auto answer = send(photo_id, bytes);
    fs::testing::set_fault_hook(nullptr);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "写入数据失败: No space left on device (os error 28)");
  };
  auto records = [&] {
    // With the error code a missing folder gives an end iterator, so it counts as 0 records and
    // does not throw.
    std::error_code ec;
    return std::distance(
        std::filesystem::directory_iterator(upload_records_folder(state.data_dir), ec),
        std::filesystem::directory_iterator());
  };

  // At this point "p1" is in no saved index, so the file, its record and the entry in memory must
  // all be gone again.
  save_fails("p1", former);
  EXPECT_EQ(test::files_under(original.parent_path()), std::vector<std::filesystem::path>{});
  EXPECT_EQ(records(), 0);
  EXPECT_TRUE(load_photo_index(state).value().empty());

  ASSERT_EQ(send("p1", former).status, 200u);
  // The same id is now saved, so memory keeps the former MD5 and one record stays for the bytes
  // just sent.
  save_fails("p1", newer);
  EXPECT_EQ(load_photo_index(state).value().at(0).md5, test::md5_of(former));
  EXPECT_EQ(records(), 1);

  // The next start.
  auto restarted = build_state(state.data_dir, state.config->snapshot(), {});
  // A second state over the same data folder stands for the restarted server. The call returns the
  // ids of the photos it settled.
  EXPECT_EQ(settle_upload_records(restarted), std::vector<std::string>{"p1"});
  const std::string on_disk = test::slurp(original);
  auto stored = read_photo_index_file(state.data_dir).value();
  ASSERT_EQ(stored->size(), 1u);
  // Size and MD5 are compared with the bytes read from disk, so the check holds whichever version
  // the file has.
  EXPECT_EQ(stored->at(0).fileSize, on_disk.size());
  EXPECT_EQ(stored->at(0).md5, test::md5_of(on_disk));
  EXPECT_EQ(records(), 0);
}

TEST(UploadForm, NumbersFallBackToTheirDefaults) {
  // One leading plus is accepted; a space, a minus or no digits give 1. 4294967295 is the largest
  // 32-bit value, and one more falls back to 1 where wrapping would give 0.
  const std::pair<const char*, std::uint32_t> rounds[] = {
      {"3", 3}, {"+3", 3}, {"3 ", 1}, {"-3", 1}, {"4294967295", 4294967295u}, {"4294967296", 1}, {"", 1}, {"+", 1}};
  for (auto [text, round] : rounds) EXPECT_EQ(parse_shoot_round(text), round) << text;
  // Quality must fit 0 to 255, so 256 gives the fallback passed in, 80. "9a" is refused whole, not
  // read as 9.
  const std::pair<const char*, int> qualities[] = {{"0", 0}, {"+255", 255}, {"256", 80}, {"", 80}, {"9a", 80}};
  for (auto [text, q] : qualities) EXPECT_EQ(parse_quality(text, 80), q) << text;
}

class ConsistencyTest : public PhotoHandlersTest {
 protected:
  // The original is written in any case; "files" decides whether the preview and thumbnail exist
  // too. Each call saves the whole list grown so far, so earlier photos stay in the index.
  void add(const std::string& id, const std::string& file_name, bool files, std::string line = "L",
           std::string source = "client", std::string status = "ready") {
    PhotoMeta p;
    p.photoId = id;
    p.orderId = "O";
    p.orderLineId = line;
    p.fileName = file_name;
    auto dir = tmp.path() / "photos" / id;
    p.originalPath = (dir / "o").string();
    p.previewPath = (dir / "p").string();
    p.thumbPath = (dir / "t").string();
    test::write_text(p.originalPath, "x");
    if (files) {
      test::write_text(p.previewPath, "x");
      test::write_text(p.thumbPath, "x");
    }
    p.variantSource = source;
    p.variantStatus = status;
    photos.push_back(p);
    ASSERT_TRUE(save_photo_index(state, photos));
  }
  // Asks for order O and line L whatever the photos say, so an entry added under another line lies
  // outside the check.
  nlohmann::json check(const std::string& photos_json) {
    auto request = test::json_request("POST", "/x", R"({"photos":)" + photos_json + "}");
    auto r = check_photo_consistency(state, "O", "L", request);
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body);
  }
  PhotoList photos;
};

TEST_F(ConsistencyTest, MatchesByAddressThenByFileName) {
  add("s1", "a.jpg", true);
  add("s2", "dup.jpg", true);
  add("s3", "dup.jpg", true);
  add("s4", "pending.jpg", false, "L", "server", "pending");
  add("s5", "failed.jpg", false, "L", "server", "failed");
  add("other", "x.jpg", true, "L2");
  // Spaces around an address are ignored, as in c1, and an address without an id is passed over
  // for the next one, so c2 is found by its thumbnail. c5 has only a name, and two entries share
  // it, so it matches neither.
  auto result = check(R"([
    {"photoId":"c1","originalPath":"/local/a.jpg","previewPath":" ruk-photo://preview/s1 "},
    {"photoId":"c2","originalPath":"ruk-photo://raw/","thumbPath":"ruk-photo://thumb/s1"},
    {"photoId":"c3","originalPath":"RUK-PHOTO://raw/s1","fileName":" a.jpg "},
    {"photoId":"c4","originalPath":"ruk-photo://raw/other"},
    {"photoId":"c5","fileName":"dup.jpg","photoStatus":"selected"},
    {"photoId":"c6","originalPath":"ruk-photo://raw/s4"},
    {"photoId":"c7","originalPath":"ruk-photo://raw/s5"},
    {"photoId":"c8","originalPath":"ruk-photo://raw/s5","isOriginalImport":true},
    ["c9",null,null,null,null,null,null]])");
  EXPECT_EQ(result["totalCount"], 9);
  // These are c1, c2 and c3, all found as s1, then c6, whose server variants are still pending,
  // and c8, which as an original import needs no variants.
  EXPECT_EQ(result["cacheableCount"], 5);
  EXPECT_EQ(result["missingCount"], 3);
  EXPECT_EQ(result["incompleteCount"], 1);
  // The sum of the 3 missing (c4, c5, c9) and the 1 incomplete (c7). Only these four are listed in
  // "items", in the order of the request.
  EXPECT_EQ(result["cleanableCount"], 4);
  const auto& items = result["items"];
  EXPECT_EQ(items[0]["photoId"], "c4");
  // The address names a photo of line L2: it counts as missing here, but the answer still gives
  // the id found.
  EXPECT_EQ(items[0]["serverPhotoId"], "other");
  EXPECT_EQ(items[1]["photoId"], "c5");
  EXPECT_TRUE(items[1]["serverPhotoId"].is_null());
  EXPECT_EQ(items[1]["photoStatus"], "selected");
  EXPECT_EQ(items[2]["photoId"], "c7");
  // The client sent no name for c7, so the one from the server's entry is filled in.
  EXPECT_EQ(items[2]["fileName"], "failed.jpg");
  EXPECT_EQ(items[2]["rawUploaded"], true);
  EXPECT_EQ(items[2]["previewUploaded"], false);
  EXPECT_EQ(items[2]["complete"], false);
  // c9 came as an array of fields by position, with nothing but its id to go by.
  EXPECT_EQ(items[3]["photoId"], "c9");
  EXPECT_EQ(items[3]["issueMessage"], "照片服务端不存在");
}

}  // namespace
}  // namespace ruk
