// The update commands: their own answers and words beside the update
// routes' documents and checks.

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "backup/task_records.hpp"
#include "command_client.hpp"
#include "core/config_file.hpp"
#include "core/fs.hpp"
#include "update/apply.hpp"
#include "update/program_path.hpp"
#include "update/status.hpp"
#include "update/update_state.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using test::error_of;

// Runs the commands against a state of its own in a temporary folder. The settings given at
// construction are the ones the first test expects back.
class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() {
    PhotoServerConfig config;
    // No check may leave the machine.
    config.update = {false, "http://127.0.0.1:9/latest.json", 12};
    state = build_state(tmp.path() / "data", config, {});
  }
  // The hooks are set through free functions and not held by the fixture, so they would carry over
  // into later tests. Clearing them here also covers a test that leaves early on a failed ASSERT.
  ~UpdateCommands() override {
    fs::testing::set_fault_hook({});
    update::testing::set_exit_after_apply({});
    update::testing::set_current_exe_path({});
  }
  Result<std::string> call(std::string_view name, json args = json::object()) {
    return test::call_command(state, name, std::move(args));
  }
  Result<std::string> set(json config) { return call("set_update_config", {{"config", config}}); }
  // Joins the text of all tray logs. With the error code, a logs folder that is missing, or is
  // really a file, gives an empty range instead of an exception, hence "".
  std::string tray_log() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state.data_dir / "logs", ec)) {
      if (e.path().filename().string().starts_with("ruk-photo-tray-")) out += test::slurp(e.path());
    }
    return out;
  }

  test::TempDir tmp;
  PhotoServerState state;
};

TEST_F(UpdateCommands, TheSettingsAreAnsweredAsSentSavedAndLogged) {
  EXPECT_EQ(*call("get_update_config"),
            R"({"enabled":false,"updateUrl":"http://127.0.0.1:9/latest.json","checkIntervalHours":12})");
  // 1 and 168 are the two ends of the accepted range; 0 and 169 further down are the nearest
  // values refused.
  for (std::uint64_t hours : {1u, 168u}) {
    json sent = {{"checkIntervalHours", hours}, {"updateUrl", " http://127.0.0.1:9/x.json "},
                 {"enabled", false}};
    EXPECT_EQ(*set(sent),
              R"({"enabled":false,"updateUrl":" http://127.0.0.1:9/x.json ","checkIntervalHours":)" +
                  std::to_string(hours) + "}");
    // The answer alone would prove neither effect, so the running settings and the saved file are
    // both looked at. The spaces around the address survive in the answer and in the file.
    EXPECT_EQ(state.config->snapshot().update.checkIntervalHours, hours);
    EXPECT_EQ(load_config(state.data_dir).value().update.updateUrl, " http://127.0.0.1:9/x.json ");
  }
  EXPECT_NE(tray_log().find(" 保存自动更新配置\n"), std::string::npos);

  // Taken after the last accepted save, to show that the refused settings below leave the file
  // byte for byte as it was.
  const std::string before = test::slurp(state.data_dir / "config.json");
  // Address and interval are both wrong here and the answer speaks of the address, so that one is
  // checked first.
  EXPECT_EQ(error_of(set({{"enabled", true}, {"updateUrl", "  "}, {"checkIntervalHours", 0}})),
            "更新源地址不能为空");
  for (int hours : {0, 169}) {
    EXPECT_EQ(error_of(set({{"enabled", true}, {"updateUrl", "u"}, {"checkIntervalHours", hours}})),
              "检测间隔需在 1-168 小时之间");
  }
  EXPECT_EQ(test::slurp(state.data_dir / "config.json"), before);
}

TEST_F(UpdateCommands, AFailedSaveIsAnsweredWithTheNewSettingsInEffect) {
  // The hook returns the errno a named file operation is to fail with, or 0 to let it go on.
  // Failing only the rename stops the save at the point where the new file would take its place.
  fs::testing::set_fault_hook([](std::string_view op, const fs::Path&) {
    return op == "rename" ? EROFS : 0;
  });
  EXPECT_EQ(error_of(set({{"enabled", false}, {"updateUrl", "v"}, {"checkIntervalHours", 3}})),
            "写入配置失败: Read-only file system (os error 30)");
  fs::testing::set_fault_hook({});
  // The running settings change even though the save fails, and they are not put back. The log
  // line comes only after a good save, so the log is still empty.
  EXPECT_EQ(state.config->snapshot().update.updateUrl, "v");
  EXPECT_EQ(tray_log(), "");

  // A plain file at this name makes the log folder impossible to create while config.json can
  // still be written.
  test::write_text(state.data_dir / "logs", "a file where the folder would be");
  auto logged = set({{"enabled", false}, {"updateUrl", "w"}, {"checkIntervalHours", 3}});
  ASSERT_FALSE(logged.has_value());
  EXPECT_TRUE(logged.error().starts_with("创建日志目录失败: ")) << logged.error();
  // The error came from the log alone: the settings had been saved before it.
  EXPECT_EQ(load_config(state.data_dir).value().update.updateUrl, "w");
}

TEST_F(UpdateCommands, StatusCheckAndLogs) {
  auto status = call("get_update_status");
  // This ties the command to the builder it shares, and the next check fixes the text itself, so a
  // change in the builder cannot pass unnoticed.
  EXPECT_EQ(*status, ruk::json::to_compact(update::build_update_status(state)));
  EXPECT_EQ(*status, R"({"cachePackage":null,"currentVersion":"1.2.2","latestVersion":null,)"
                     R"("notes":null,"pendingVersion":null,"phase":"idle"})");
  EXPECT_EQ(*call("trigger_update_check"), R"({"triggered":true})");

  test::write_text(state.data_dir / "logs" / "ruk-photo-update-2024-01-01.log",
                   "2024-01-01 00:00:01 one\n2024-01-01 00:00:02 two\n");
  // A limit of 0 still gives one line, the newest; without a limit both lines come back, oldest
  // first.
  EXPECT_EQ(*call("get_update_logs", {{"limit", 0}}), R"({"lines":["2024-01-01 00:00:02 two"]})");
  EXPECT_EQ(*call("get_update_logs"),
            R"({"lines":["2024-01-01 00:00:01 one","2024-01-01 00:00:02 two"]})");
}

// Goes through the refusals one cause at a time, undoing each before the next, and ends with an
// apply that starts and then fails.
TEST_F(UpdateCommands, TheApplyIsRefusedInEachOfItsWordsAndOtherwiseStarted) {
  EXPECT_EQ(error_of(call("trigger_update_apply")), "当前状态不可应用更新（idle）");
  state.update_state->with([](UpdateState& s) { s.phase = UpdatePhase::kApplying; });
  EXPECT_EQ(error_of(call("trigger_update_apply")), "当前状态不可应用更新（applying）");
  state.update_state->with([](UpdateState& s) { s.phase = UpdatePhase::kReady; });
  EXPECT_EQ(error_of(call("trigger_update_apply")), "没有待应用的更新");

  // No update is pending yet, but the answer names the running task, so that check comes before
  // the one for a pending update.
  state.active_uploads->store(1);
  EXPECT_EQ(error_of(call("trigger_update_apply")), "存在正在运行任务，暂不能更新");
  state.active_uploads->store(0);
  // A task file that does not parse also refuses the apply, as it cannot tell whether a migration
  // is running. It is removed afterwards, or it would refuse the last call too.
  test::write_text(state.data_dir / "data" / "migration-tasks.json", "{");
  auto broken = call("trigger_update_apply");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("解析数据失败: ")) << broken.error();
  std::filesystem::remove(state.data_dir / "data" / "migration-tasks.json");

  // Started: the apply fails on its own thread here (its backup folder
  // cannot be made) and puts the update back to `ready`.
  update::testing::set_exit_after_apply([] {});
  update::testing::set_current_exe_path(tmp.path() / "program");
  test::write_text(tmp.path() / "program", "old program");
  // The backup path below lies under this name, and a plain file cannot serve as a folder.
  test::write_text(tmp.path() / "blocker", "a file");
  state.update_state->with([&](UpdateState& s) {
    s.pending = PendingUpdate{"9.9.9", "", (tmp.path() / "package").string(),
                              (tmp.path() / "blocker" / "program.9.9.9.bak").string(), "program"};
  });
  EXPECT_EQ(*call("trigger_update_apply"), R"({"applying":true})");
  // The call answers before the outcome is known, so the phase is polled until the failed apply
  // has put it back.
  EXPECT_TRUE(test::eventually([&] {
    return state.update_state->with([](UpdateState& s) { return s.phase == UpdatePhase::kReady; });
  }));
}

}  // namespace
}  // namespace ruk
