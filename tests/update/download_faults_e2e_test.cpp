// Update downloads that go wrong in the real program: a package cut off, a
// package whose digest is not the one announced, and a disk that fills up
// while the package is written. Each is the first check of a freshly started
// program; it fails with its stage's words in the update log, leaves nothing
// that an apply could take and the phase idle, and the next check on demand
// downloads and verifies the package all the same.

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "../support/eventually.hpp"
#include "../support/scoped_mount.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "core/digest.hpp"
#include "loopback_server.hpp"

namespace ruk::update {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

using test::sha256_hex;

std::string document(const std::string& sha256) {
  return R"({"version":"1.3.0","notes":"faults","platforms":{"linux-x86_64":{"url":"pkg","sha256":")" +
         sha256 + R"("}}})";
}

class DownloadFaults : public ::testing::Test {
 protected:
  // Two MiB: more than the small disk below holds.
  const std::string package = test::pattern_bytes(2 * 1024 * 1024, 7);

  std::string config() const {
    return R"({"bindHost":"127.0.0.1","port":${PORT},"accessToken":"","photoDirectories":[],)"
           R"("backupDirectories":[],"backup":{"enabled":false,"types":["photo"],"time":"12:00",)"
           R"("shutdownAfterFinished":false},"limits":{"transferConcurrency":3,"imageWorkerConcurrency":2},)"
           R"("update":{"enabled":true,"updateUrl":")" +
           updates.url("/latest.json") +
           R"(","checkIntervalHours":24},"updateDefaultOnMigrated":true})";
  }

  static stdfs::path version_folder(const test::ServerProcess& server) {
    return server.data_dir() / "update" / "download" / "1.3.0";
  }

  // The phase as a check on demand answers it; every call starts one more
  // check, which does nothing once a package is ready.
  static std::string phase_after_check(const test::ServerProcess& server) {
    auto answer = server.curl({"-X", "POST", server.url("/api/service/update/check")});
    auto status = nlohmann::json::parse(answer.body, nullptr, false);
    return status.is_object() && status.contains("phase") ? status["phase"].get<std::string>() : "";
  }

  test::LoopbackServer updates;
};

TEST_F(DownloadFaults, AFailedDownloadLeavesNothingToApplyAndTheNextCheckSucceeds) {
  struct Case {
    const char* name;
    test::Reply package;
    std::string announced_sha256;
    bool small_disk;
    const char* logged;  // the start of the checker's failure line
  };
  const std::string sha = sha256_hex(package);
  const Case cases[] = {
      {"cut off", test::Reply{.body = package, .cut_after = 300000}, sha, false,
       "更新检测失败: 读取下载内容失败: "},
      {"wrong digest", test::Reply{.body = package}, sha256_hex("another package"), false,
       "更新检测失败: 更新包 sha256 校验失败（期望 "},
      {"disk full", test::Reply{.body = package}, sha, true,
       "更新检测失败: 写入下载文件失败: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates.serve("/latest.json", test::Reply{.body = document(c.announced_sha256)});
    updates.serve("/pkg", c.package);
    test::ServerProcess server(config());
    std::optional<test::ScopedMount> mount;
    if (c.small_disk) {
      mount.emplace();
      if (!mount->tmpfs(server.data_dir() / "update" / "download", "1m")) {
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
      }
    }
    server.start();
    ASSERT_TRUE(server.wait_for_log("update", c.logged, 60s));
    EXPECT_FALSE(stdfs::exists(version_folder(server) / "ruk-photo-server"))
        << "a package to apply";
    EXPECT_EQ(phase_after_check(server), "idle");

    // The next check, with the server and the disk as they should be.
    mount.reset();
    updates.serve("/latest.json", test::Reply{.body = document(sha)});
    updates.serve("/pkg", test::Reply{.body = package});
    ASSERT_TRUE(test::eventually([&] { return phase_after_check(server) == "ready"; }, 60s, 200ms));
    EXPECT_EQ(test::slurp(version_folder(server) / "ruk-photo-server"), package);
    EXPECT_FALSE(stdfs::exists(version_folder(server) / "ruk-photo-server.part"));
    EXPECT_TRUE(server.wait_for_log("update", "新版本 1.3.0 已下载并校验通过，等待空闲后应用"));
    EXPECT_TRUE(server.running());
  }
}

}  // namespace
}  // namespace ruk::update
