// The check and download against loopback update servers started here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "../support/eventually.hpp"
#include "../support/test_data.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "loopback_server.hpp"
#include "update/check.hpp"
#include "update/checker.hpp"
#include "update/http_client.hpp"
#include "update/program_path.hpp"
#include "update_test_support.hpp"

namespace ruk::update {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;

using test::sha256_hex;

// Runs the update check against HTTP servers on the loopback address and judges it by what it
// leaves behind: the update state, the files under the world's `update` folder, the update log and
// the events a recording window receives. The fixture serves a document naming a version and a
// digest, and mostly a package beside it, then calls `check_for_update` directly, without the
// periodic checker. Only an idle state is checked, so a test that has reached the ready phase
// makes another `UpdateWorld` to go on, while a failed check leaves its world usable. Executable
// path, time limits, trusted certificates and proxy variables are shared by the whole process, so
// they are put back after use.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Only the address is set; the other update settings keep their defaults, since the check is
// called directly and no checker pass decides whether it runs.
VoidResult check_with(const PhotoServerState& state, const std::string& url) {
  UpdateConfig update;
  update.updateUrl = url;
  return check_for_update(state, update);
}

// Loopback servers are reached directly, whatever proxy the machine sets.
void clear_proxies() {
  // The exemption set below covers the loopback names only, so a proxy variable set later still
  // applies to other hosts. The proxy test depends on that, and calls this function again to drop
  // its variable.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxies();
    // The last part of this path comes back as the package's file name, the start of the backup's
    // name and the recorded `executableName`, so the path helpers below must spell it the same
    // way.
    testing::set_current_exe_path("/opt/ruk/ruk-photo-server");
    // Worlds that a test makes for itself are not given this window, so it records announcements
    // for the fixture's world alone.
    world.state.app_handle->set(window);
  }
  void TearDown() override {
    testing::set_current_exe_path({});
    // Zero takes a test's short limits off again. Left in place, they could cut off the larger
    // downloads of whichever test runs next in this process.
    testing::set_exchange_timeouts(0ms, 0ms);
    testing::set_trusted_certificates({});
  }

  VoidResult check(const std::string& url) { return check_with(world.state, url); }
  UpdateState state() { return world.state.update_state->snapshot(); }
  std::filesystem::path version_dir(const std::string& version) {
    return world.data_dir() / "update" / "download" / version;
  }
  std::filesystem::path package_path(const std::string& version) {
    return version_dir(version) / "ruk-photo-server";
  }
  // A download is collected under this name. After a success only the package path exists, so a
  // file here means an attempt that did not finish.
  std::filesystem::path part_path(const std::string& version) {
    return version_dir(version) / "ruk-photo-server.part";
  }

  // A document announcing `version` with this system's entry.
  static std::string document(const std::string& version, const std::string& url,
                              const std::string& sha256, const std::string& notes = "新功能") {
    // The values are pasted in without JSON escaping, so a caller must pass text that is already
    // escaped: the two characters `\n` in a version become a real line break once parsed. The
    // darwin entry is a decoy that must never be picked.
    return R"({"version":")" + version + R"(","notes":")" + notes +
           R"(","platforms":{"darwin-x86_64":{"url":"mac","sha256":"00"},"linux-x86_64":{"url":")" + url +
           R"(","sha256":")" + sha256 + R"("}}})";
  }
  // The package address is relative and resolves against the document's own: `pkg/server` seen
  // from `/u/latest.json` gives `/u/pkg/server`, the path served on the second line.
  void publish(const std::string& version, const std::string& package_bytes) {
    server.serve("/u/latest.json", Reply{.body = document(version, "pkg/server", sha256_hex(package_bytes))});
    server.serve("/u/pkg/server", Reply{.body = package_bytes});
  }

  test::UpdateWorld world;
  std::shared_ptr<test::RecordingWindow> window = std::make_shared<test::RecordingWindow>();
  LoopbackServer server;
  // 3145745 bytes, so the end never falls on a round block size: cut into 65536-byte pieces it
  // makes 48 full ones and a last one of 17 bytes, which a careless copy loop would lose.
  const std::string package = test::pattern_bytes(3 * 1024 * 1024 + 17, 7);
};

TEST_F(CheckTest, NewerVersionIsDownloadedVerifiedRecordedLoggedAndAnnounced) {
  publish("1.3.0", package);
  // The spaces around the address are part of the test, as they can come from a hand-edited
  // configuration.
  ASSERT_TRUE(check(" " + server.url("/u/latest.json") + " ")) << "update URL is trimmed";

  UpdateState s = state();
  EXPECT_EQ(s.phase, UpdatePhase::kReady);
  EXPECT_EQ(s.latestVersion, "1.3.0");
  ASSERT_TRUE(s.pending.has_value());
  EXPECT_EQ(s.pending->version, "1.3.0");
  EXPECT_EQ(s.pending->notes, "新功能");
  EXPECT_EQ(s.pending->packagePath, package_path("1.3.0").string());
  EXPECT_EQ(s.pending->backupPath,
            (world.data_dir() / "update" / "backup" / "ruk-photo-server.1.3.0.bak").string());
  EXPECT_EQ(s.pending->executableName, "ruk-photo-server");
  EXPECT_EQ(test::slurp(package_path("1.3.0")), package);
  // The temporary name must be gone once the package stands under its final one.
  EXPECT_FALSE(std::filesystem::exists(part_path("1.3.0")));
  EXPECT_TRUE(std::filesystem::is_directory(world.data_dir() / "update" / "backup"));
  EXPECT_EQ(world.log_lines("update"),
            (std::vector<std::string>{"开始下载更新包: " + server.url("/u/pkg/server"),
                                      "新版本 1.3.0 已下载并校验通过，等待空闲后应用"}));
  // The window's records are guarded by its own mutex, so they are read under it.
  std::lock_guard lock(window->mutex);
  EXPECT_EQ(window->shown, 1);
  ASSERT_EQ(window->events.size(), 1u);
  EXPECT_EQ(window->events[0].first, "photo-server-update-ready");
  // The whole payload is compared as text, which also fixes the order of the keys. 1.2.2 is the
  // running version the other tests compare against too.
  EXPECT_EQ(window->events[0].second, R"({"currentVersion":"1.2.2","notes":"新功能","version":"1.3.0"})");
}

TEST_F(CheckTest, DocumentOutcomesBeforeAnythingIsMadeOnDisk) {
  const std::string sha = sha256_hex(package);
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // empty: success without an update
    // Without a value the version known before the check must survive. Once a document parses, its
    // version is recorded even if the check then fails, as for a missing platform entry.
    std::optional<std::string> latest;
    // Null means that the check itself writes no log line; its error goes back to the caller
    // instead.
    const char* log;
  };
  auto body = [](std::string text) { return Reply{.body = std::move(text)}; };
  const Case cases[] = {
      {"same version", body(document("1.2.2", "x", sha)), "", "1.2.2", "当前版本 1.2.2 已是最新，跳过更新"},
      {"same version, longer", body(document("1.2.2.0", "x", sha)), "", "1.2.2.0",
       "当前版本 1.2.2 已是最新，跳过更新"},
      {"older version", body(document("1.2", "x", sha)), "", "1.2", "当前版本 1.2.2 已是最新，跳过更新"},
      {"no version", body(R"({"notes":"x"})"), "解析 latest.json 失败: missing field `version` at line 1 column 13",
       std::nullopt, nullptr},
      {"empty body", body(""), "解析 latest.json 失败: EOF while parsing a value at line 1 column 0",
       std::nullopt, nullptr},
      {"malformed entry elsewhere",
       body(R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"x","sha256":"a"},"mac":{"url":1}}})"),
       "解析 latest.json 失败: invalid type: integer `1`, expected a string at line 1 column 86",
       std::nullopt, nullptr},
      {"version alone", body(R"({"version":"1.3.0"})"), "latest.json 缺少平台条目 linux-x86_64", "1.3.0",
       nullptr},
      {"another system's entry only",
       body(R"({"version":"1.3.0","platforms":{"darwin-x86_64":{"url":"x","sha256":"a"}}})"),
       "latest.json 缺少平台条目 linux-x86_64", "1.3.0", nullptr},
      {"no digest", body(R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"x"}}})"),
       "latest.json 缺少 sha256 字段", "1.3.0", nullptr},
      {"null digest", body(R"({"version":"1.3.0","platforms":{"linux-x86_64":{"sha256":null}}})"),
       "latest.json 缺少 sha256 字段", "1.3.0", nullptr},
      {"version climbing out", body(document("2./../x", "x", sha)),
       "latest.json 版本号不能用作目录名: \"2./../x\"", "2./../x", nullptr},
      {"two components", body(document("2.a/b", "x", sha)), "latest.json 版本号不能用作目录名: \"2.a/b\"", "2.a/b",
       nullptr},
      {"forged log line", body(document("2.0\\n2024-01-01 00:00:00 forged", "x", sha)),
       "latest.json 版本号不能用作目录名: \"2.0\\u{a}2024-01-01 00:00:00 forged\"",
       "2.0\n2024-01-01 00:00:00 forged", nullptr},
      {"not found", Reply::not_found(),
       "拉取更新信息失败: HTTP status 404 Not Found for url (URL)", std::nullopt, nullptr},
      {"server error", Reply{.status = 503, .reason = "Service Unavailable"},
       "拉取更新信息失败: HTTP status 503 Service Unavailable for url (URL)", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps the folder and log assertions below free of what an earlier
    // case did.
    test::UpdateWorld fresh;
    // The marker tells a version that was left alone from one that was overwritten or cleared.
    fresh.state.update_state->with([](UpdateState& s) { s.latestVersion = "before"; });
    server.serve("/latest.json", c.reply);
    auto result = check_with(fresh.state, server.url("/latest.json"));
    std::string error = c.error;
    // The server's address is known only at run time, so the table holds a placeholder, whose 5
    // characters are swapped for the real address here.
    if (auto at = error.find("(URL)"); at != std::string::npos) {
      error.replace(at, 5, "(" + server.url("/latest.json") + ")");
    }
    if (error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), error);
    }
    UpdateState s = fresh.state.update_state->snapshot();
    EXPECT_EQ(s.phase, UpdatePhase::kIdle);
    EXPECT_FALSE(s.pending.has_value());
    EXPECT_EQ(s.latestVersion, c.latest.value_or("before"));
    // Not even the parent folder may appear, so the version must be judged before any directory is
    // created.
    EXPECT_FALSE(std::filesystem::exists(fresh.data_dir() / "update"));
    EXPECT_EQ(fresh.log_lines("update"),
              c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
  }
  // Most documents in the table name `x` as the package, which would resolve to `/x`. No request
  // there means that no case got as far as downloading.
  EXPECT_EQ(server.count("/x"), 0u);
  std::lock_guard lock(window->mutex);
  EXPECT_TRUE(window->events.empty());
}

TEST_F(CheckTest, WrongDigestDeletesThePackageAndNamesBothDigestsCut) {
  const std::string actual = sha256_hex(package);
  struct Case {
    std::string expected;
    std::string shown;
  };
  // The message shows at most the first 8 bytes of each digest. A blank before or after the digest
  // is not trimmed, so it makes a mismatch and, in front, takes up one of the 8 places. An empty
  // digest is compared like any other rather than reported as missing. In the last case each
  // Chinese character takes 3 bytes, so byte 8 falls inside the third one and the cut moves back
  // to byte 6, after two characters.
  const Case cases[] = {
      {std::string(64, '0'), "00000000"},
      {" " + actual, " " + actual.substr(0, 7)},
      {actual + " ", actual.substr(0, 8)},
      {"", ""},
      {"校验和ab", "校验"},  // never half a character
  };
  // One world serves all the cases: each failure returns it to idle and deletes the package, so
  // the next case downloads afresh instead of finding a file on disk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    server.serve("/latest.json", Reply{.body = document("1.3.0", "server", c.expected)});
    server.serve("/server", Reply{.body = package});
    auto result = check(server.url("/latest.json"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "更新包 sha256 校验失败（期望 " + c.shown + "…，实际 " + actual.substr(0, 8) +
                                  "…），已丢弃损坏包");
    EXPECT_FALSE(std::filesystem::exists(package_path("1.3.0")));
    // Only the package is removed; its version folder stays and is used again by the next attempt.
    EXPECT_TRUE(std::filesystem::is_directory(version_dir("1.3.0")));
    EXPECT_EQ(state().phase, UpdatePhase::kIdle);
    EXPECT_FALSE(state().pending.has_value());
  }
  // The digest's letters may be in either case.
  server.serve("/latest.json", Reply{.body = document("1.3.0", "server", upper(actual))});
  ASSERT_TRUE(check(server.url("/latest.json")));
  EXPECT_EQ(state().phase, UpdatePhase::kReady);
}

TEST_F(CheckTest, PackageOnDiskIsVerifiedWithoutASecondDownload) {
  publish("1.3.0", package);
  // The package is put where a finished download would stand, so the check has only to verify it.
  // That is also why the log below lacks the line about starting a download.
  test::write_text(package_path("1.3.0"), package);
  ASSERT_TRUE(check(server.url("/u/latest.json")));
  EXPECT_EQ(state().phase, UpdatePhase::kReady);
  EXPECT_EQ(server.count("/u/pkg/server"), 0u);
  EXPECT_EQ(world.log_lines("update"),
            std::vector<std::string>{"新版本 1.3.0 已下载并校验通过，等待空闲后应用"});

  // A damaged one on disk is deleted, and the next check fetches it again.
  test::UpdateWorld other;
  test::write_text(other.data_dir() / "update" / "download" / "1.3.0" / "ruk-photo-server", "damaged");
  // The bad file ends this check with an error instead of a download in the same run. The request
  // count, which covers both worlds, therefore stays at 0 here and reaches 1 only after the second
  // check.
  ASSERT_FALSE(check_with(other.state, server.url("/u/latest.json")).has_value());
  EXPECT_EQ(server.count("/u/pkg/server"), 0u);
  ASSERT_TRUE(check_with(other.state, server.url("/u/latest.json")).has_value());
  EXPECT_EQ(server.count("/u/pkg/server"), 1u);
  EXPECT_EQ(other.state.update_state->snapshot().phase, UpdatePhase::kReady);
}

TEST_F(CheckTest, InterruptedDownloadIsFetchedAgainFromTheStart) {
  publish("1.3.0", package);
  // The leftover is longer than the package, 5 MiB against 3 MiB and 17 bytes. Appending to it, or
  // writing over it without truncating, would leave stray bytes and fail the comparison below.
  test::write_text(part_path("1.3.0"), std::string(5 * 1024 * 1024, 'x'));
  ASSERT_TRUE(check(server.url("/u/latest.json")));
  EXPECT_EQ(test::slurp(package_path("1.3.0")), package);
  EXPECT_FALSE(std::filesystem::exists(part_path("1.3.0")));
}

TEST_F(CheckTest, ErrorAnswerForThePackageLeavesAnEarlierDownloadFileAlone) {
  server.serve("/latest.json", Reply{.body = document("1.3.0", "server", sha256_hex(package))});
  server.serve("/server", Reply::not_found());
  // The status has to be judged before the partial file is opened for writing, or this text would
  // already be gone when the 404 is noticed.
  test::write_text(part_path("1.3.0"), "earlier attempt");
  auto result = check(server.url("/latest.json"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "下载更新包失败: HTTP status 404 Not Found for url (" + server.url("/server") + ")");
  EXPECT_EQ(test::slurp(part_path("1.3.0")), "earlier attempt");
  EXPECT_FALSE(std::filesystem::exists(package_path("1.3.0")));
  EXPECT_EQ(state().phase, UpdatePhase::kIdle);
  // The start of the download is logged before the answer is known, so the line is there even
  // though nothing was fetched.
  EXPECT_EQ(world.log_lines("update"),
            std::vector<std::string>{"开始下载更新包: " + server.url("/server")});
}

TEST_F(CheckTest, SlowAndBrokenAnswersFailWithTheirStagesWords) {
  // The limits lie far below every delay in the table that has to run into them: a head held back
  // for 3 s, or a body sent piece by piece over seconds.
  testing::set_exchange_timeouts(400ms, 400ms);
  const std::string sha = sha256_hex(package);
  struct Case {
    const char* name;
    Reply document;
    Reply package;
    const char* prefix;
    // The partial file is created only once the package's answer has a good head, so failures in
    // the body leave one and earlier failures do not.
    bool part_left;
    // The path whose slow answer the time limit gives up on (none where the
    // server breaks the answer off itself).
    const char* given_up;
  };
  Reply doc = Reply{.body = document("1.3.0", "server", sha)};
  // The document is 205 bytes, so at 10 bytes every 100 ms it needs about two seconds. The
  // package's 49 pieces at the same pace need nearly five. Both are well past the 400 ms limit,
  // while the first bytes arrive in time, which moves the failure from the fetching stage to the
  // reading stage.
  const Case cases[] = {
      {"document head too late", Reply{.body = "{}", .head_delay = 3s}, {}, "拉取更新信息失败: ", false,
       "/latest.json"},
      {"document body too slow",
       Reply{.body = document("1.3.0", "server", sha), .piece = 10, .piece_delay = 100ms}, {},
       "读取更新信息失败: ", false, "/latest.json"},
      {"document body broken off", Reply{.body = document("1.3.0", "server", sha), .cut_after = 10}, {},
       "读取更新信息失败: ", false, nullptr},
      {"package head too late", doc, Reply{.body = package, .head_delay = 3s}, "下载更新包失败: ", false,
       "/server"},
      {"package body too slow", doc, Reply{.body = package, .piece = 65536, .piece_delay = 100ms},
       "读取下载内容失败: ", true, "/server"},
      {"package body broken off", doc, Reply{.body = package, .cut_after = 100000}, "读取下载内容失败: ", true,
       nullptr},
  };
  // Whether the client hung up on the last answer for `path` before it was whole.
  auto gave_up_on = [&](const std::string& path) {
    auto seen = server.requests();
    // The server's list keeps growing over the cases and the same paths come back, so the search
    // runs from the newest request to avoid judging an earlier case's exchange.
    auto last = std::find_if(seen.rbegin(), seen.rend(), [&](const test::SeenRequest& r) { return r.path == path; });
    return last != seen.rend() && last->abandoned;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // A partial file from the previous case would spoil the check on `part_left`. The error code
    // is ignored because the folder may not exist yet.
    std::filesystem::remove_all(world.data_dir() / "update", ec);
    server.serve("/latest.json", c.document);
    server.serve("/server", c.package);
    auto result = check(server.url("/latest.json"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    if (c.given_up != nullptr) {
      // The time limit ended the exchange, not the answer's end: however
      // slow the machine, the client hung up while the server was still
      // holding back the rest.
      EXPECT_TRUE(test::eventually([&] { return gave_up_on(c.given_up); }))
          << "the time limit bounds the exchange";
    }
    EXPECT_EQ(std::filesystem::exists(part_path("1.3.0")), c.part_left);
    EXPECT_FALSE(std::filesystem::exists(package_path("1.3.0")));
    EXPECT_EQ(state().phase, UpdatePhase::kIdle);
  }
  // What a slow download left behind is started again from the beginning.
  testing::set_exchange_timeouts(0ms, 0ms);
  // `/latest.json` still serves what the last case set, which must be the whole document for this
  // final check to work. That case also left the partial file that is replaced here.
  server.serve("/server", Reply{.body = package});
  ASSERT_TRUE(check(server.url("/latest.json")));
  EXPECT_EQ(test::slurp(package_path("1.3.0")), package);
}

TEST_F(CheckTest, RedirectsAreFollowedTenTimesOnlyToHttpAddresses) {
  const std::string sha = sha256_hex(package);
  server.serve("/final.json", Reply{.body = document("1.3.0", "server", sha)});
  server.serve("/server", Reply{.body = package});
  // Hop 0 leads to the document and hop i to hop i-1, so starting at hop 9 takes ten redirects and
  // at hop 10 eleven. Odd hops give a relative location such as `hop0`, even ones from 2 on an
  // absolute address. The five statuses take turns by i % 5.
  for (int i = 0; i < 11; ++i) {
    // Relative and absolute locations, and each redirect status.
    const int statuses[] = {301, 302, 303, 307, 308};
    std::string next = i == 0 ? "/final.json" : "hop" + std::to_string(i - 1);
    if (i % 2 == 0 && i > 0) next = server.url("/" + next);
    server.serve("/hop" + std::to_string(i), Reply::redirect(statuses[i % 5], next));
  }
  ASSERT_TRUE(check(server.url("/hop9"))) << "ten redirects";
  EXPECT_EQ(state().phase, UpdatePhase::kReady);

  // The first world is ready by now and would skip every further check, so the refusals need an
  // idle one. It stays idle through all of them, as the last line confirms.
  test::UpdateWorld other;
  auto eleven = check_with(other.state, server.url("/hop10"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_TRUE(eleven.error().starts_with("拉取更新信息失败: too many redirects")) << eleven.error();

  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/latest.json", "gopher://127.0.0.1/"}) {
    server.serve("/elsewhere", Reply::redirect(302, target));
    auto refused = check_with(other.state, server.url("/elsewhere"));
    ASSERT_FALSE(refused.has_value()) << target;
    EXPECT_TRUE(refused.error().starts_with("拉取更新信息失败: URL scheme is not allowed")) << refused.error();
  }
  // The same limits hold for the configured address itself, with no redirect involved. Only the
  // stage's opening words are fixed here, as the reasons differ from address to address.
  for (std::string url : {"file:///etc/passwd", "not an address", "ftp://127.0.0.1/x"}) {
    auto refused = check_with(other.state, url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_TRUE(refused.error().starts_with("拉取更新信息失败: ")) << refused.error();
  }
  EXPECT_EQ(other.state.update_state->snapshot().phase, UpdatePhase::kIdle);
}

TEST_F(CheckTest, DocumentReachedThroughHttpsNeverComesFromPlainHttp) {
  LoopbackServer secure(/*tls=*/true);
  // The loopback server's certificate is vouched for by its own authority file, which has to be
  // trusted before any https exchange with it can succeed.
  testing::set_trusted_certificates(secure.ca_file());
  const std::string sha = sha256_hex(package);
  server.serve("/latest.json", Reply{.body = document("1.3.0", "server", sha)});
  server.serve("/server", Reply{.body = package});
  secure.serve("/to-http", Reply::redirect(302, server.url("/latest.json")));
  secure.serve("/to-https", Reply::redirect(302, "/latest.json"));
  // The document is https, but the package address in it is absolute and plain http, which sets up
  // the permitted mix tested further down.
  secure.serve("/latest.json", Reply{.body = document("1.3.0", server.url("/server"), sha)});
  server.serve("/up", Reply::redirect(301, secure.url("/to-http")));

  // The second start begins on plain http, moves up to https and is then sent back down. The rule
  // therefore covers any step from https to http along the chain, not just an https address at the
  // start.
  for (std::string start : {secure.url("/to-http"), server.url("/up")}) {
    auto refused = check(start);
    ASSERT_FALSE(refused.has_value()) << start;
    EXPECT_EQ(refused.error(), "拉取更新信息失败: redirect from https to a non-https url refused (" +
                                   server.url("/latest.json") + ")");
  }
  EXPECT_EQ(server.count("/latest.json"), 0u) << "the plain address is never asked";
  // No version was recorded, so no document was read on either route.
  EXPECT_FALSE(state().latestVersion.has_value());

  // Over https throughout, the package itself may come from plain http: its
  // digest is the one the document vouches for.
  ASSERT_TRUE(check(secure.url("/to-https")));
  EXPECT_EQ(state().phase, UpdatePhase::kReady);
  EXPECT_EQ(server.count("/server"), 1u);

  // A certificate the system does not trust is refused.
  testing::set_trusted_certificates({});
  // A new world is needed, since the fixture's is ready and would return success without
  // connecting at all.
  test::UpdateWorld other;
  auto untrusted = check_with(other.state, secure.url("/latest.json"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("拉取更新信息失败: ")) << untrusted.error();
}

TEST_F(CheckTest, RequestsCarryNoHeaderOfOursAndHonourTheProxyVariables) {
  publish("1.3.0", package);
  ASSERT_TRUE(check(server.url("/u/latest.json")));
  auto seen = server.requests();
  // One request for the document and one for the package, so the header check below covers both
  // kinds.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    // The whole list is compared, so any added header, a User-Agent for instance, fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept"})) << r.target;
  }

  // Through a proxy, the request names the whole address.
  LoopbackServer proxy;
  // An ordinary loopback server can play the proxy, as it finds its answer by path. The running
  // version in the document ends the check after this single request.
  proxy.serve("/latest.json", Reply{.body = document("1.2.2", "x", "00")});
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  test::UpdateWorld other;
  // Names under `.invalid` are reserved and never resolve, so an answer can only have come through
  // the proxy.
  auto result = check_with(other.state, "http://updates.ruk-photo.invalid/latest.json");
  // Cleared before the assertions, which may leave the test early and would otherwise hand the
  // variable on to later tests.
  clear_proxies();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://updates.ruk-photo.invalid/latest.json");
}

TEST_F(CheckTest, OnlyAnIdleStateIsChecked) {
  publish("1.3.0", package);
  for (UpdatePhase phase : {UpdatePhase::kDownloading, UpdatePhase::kReady, UpdatePhase::kApplying}) {
    world.state.update_state->with([&](UpdateState& s) {
      s.phase = phase;
      // A version no server here offers, so any write to the state by a skipped check would show.
      s.latestVersion = "9.9";
    });
    ASSERT_TRUE(check(server.url("/u/latest.json")));
    UpdateState s = state();
    EXPECT_EQ(s.phase, phase);
    EXPECT_EQ(s.latestVersion, "9.9");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckTest, OfTwoChecksAtOnceOneDownloads) {
  // The package goes out in four pieces, three of 1 MiB and one of 17 bytes, with 150 ms as the
  // delay for each.
  server.serve("/latest.json", Reply{.body = document("1.3.0", "server", sha256_hex(package))});
  // Slow enough that the second check reads the state while the first one
  // still downloads.
  server.serve("/server", Reply{.body = package, .piece = 1 << 20, .piece_delay = 150ms});
  VoidResult first, second;
  std::thread a([&] { first = check(server.url("/latest.json")); });
  // The second thread starts only once the first check is seen downloading, so it must meet a busy
  // state. It then returns success without waiting for the result.
  ASSERT_TRUE(test::eventually([&] { return state().phase == UpdatePhase::kDownloading; }));
  std::thread b([&] { second = check(server.url("/latest.json")); });
  a.join();
  b.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(server.count("/server"), 1u);
  EXPECT_EQ(state().phase, UpdatePhase::kReady);

  // Started together, they still download once between them.
  test::UpdateWorld other;
  std::vector<std::thread> checks;
  // Sized before the threads start, so each thread writes to an element of its own and the vector
  // never moves them.
  std::vector<VoidResult> results(4);
  for (auto& r : results) checks.emplace_back([&] { r = check_with(other.state, server.url("/latest.json")); });
  for (auto& t : checks) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  // The count includes the download of the first half, so 2 means that these four checks fetched
  // the package once.
  EXPECT_EQ(server.count("/server"), 2u);
  EXPECT_EQ(other.state.update_state->snapshot().phase, UpdatePhase::kReady);
}

TEST_F(CheckTest, UnwrittenLastLogLineLeavesNothingReadyAndTheNextCheckVerifies) {
  publish("1.3.0", package);
  // With the package already in place no download line is due, so the closing log line is the
  // first write to fail.
  test::write_text(package_path("1.3.0"), package);
  // The day's update log cannot be opened while a folder stands in its place.
  auto log_file = world.data_dir() / "logs" / ("ruk-photo-update-" + format_local_time(clock_now(), "%Y-%m-%d") + ".log");
  // The name must match the log file of the current day exactly, or the log would open normally
  // and nothing would fail.
  std::filesystem::create_directories(log_file);
  auto result = check(server.url("/u/latest.json"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("打开日志失败: ")) << result.error();
  EXPECT_EQ(state().phase, UpdatePhase::kIdle);
  EXPECT_FALSE(state().pending.has_value());
  // The verified package is kept, which lets the second check below succeed without a request for
  // it.
  EXPECT_TRUE(std::filesystem::exists(package_path("1.3.0")));
  {
    // The lock is held in a block of its own, so it is free again before the next check announces
    // to the same window.
    std::lock_guard lock(window->mutex);
    EXPECT_TRUE(window->events.empty());
    EXPECT_EQ(window->shown, 0);
  }
  std::filesystem::remove(log_file);
  ASSERT_TRUE(check(server.url("/u/latest.json")));
  EXPECT_EQ(state().phase, UpdatePhase::kReady);
  EXPECT_EQ(server.count("/u/pkg/server"), 0u);
}

}  // namespace
}  // namespace ruk::update
