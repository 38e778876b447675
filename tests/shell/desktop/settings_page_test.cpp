// The settings page of the real program, driven through WebKitWebDriver as
// an operator uses it: each tab's actions against the program's own commands,
// with what they change checked on disk or over HTTP. A screenshot of every
// tab is kept under build/artifacts. ctest runs this program under `xvfb-run`
// and `dbus-run-session` (tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "../../support/desktop_program.hpp"
#include "../../support/eventually.hpp"
#include "../../support/isolated_ping.hpp"
#include "../../support/stub_commands.hpp"
#include "../../support/test_data.hpp"
#include "../../update/loopback_server.hpp"
#include "core/digest.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::DesktopProgram;
using test::DrivenWindow;
using test::WebDriverError;
using test::WebDriverSession;

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_display_and_bus()) {
      GTEST_SKIP() << "needs a display and a session bus: run under xvfb-run and dbus-run-session";
    }
  }
};

// Clicks the first element under `scope` matching `selector` whose text,
// trimmed, is `text` (any text when empty); false when there is none.
bool click(WebDriverSession& session, const std::string& scope, const std::string& selector,
           const std::string& text = "") {
  return session.execute(
             "const [scope, selector, text] = arguments;"
             "const root = document.querySelector(scope);"
             "if (!root) return false;"
             "const hit = [...root.querySelectorAll(selector)]"
             "  .find((e) => text === '' || e.textContent.trim() === text);"
             "if (!hit) return false;"
             "hit.click();"
             "return true;",
             json::array({scope, selector, text})) == true;
}

// The rendered text of the first element matching `selector` ("" when none).
std::string text_of(WebDriverSession& session, const std::string& selector) {
  auto got = session.execute(
      "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';",
      json::array({selector}));
  return got.get<std::string>();
}

bool shows(WebDriverSession& session, const std::string& selector, const std::string& needle) {
  return text_of(session, selector).find(needle) != std::string::npos;
}

// Whether a toast with `text` has been shown.
bool toast_shown(WebDriverSession& session, const std::string& text) {
  return session.execute(
             "return [...document.querySelectorAll('.el-message')]"
             "  .some((e) => e.textContent.includes(arguments[0]));",
             json::array({text})) == true;
}

bool button_enabled(WebDriverSession& session, const std::string& selector) {
  return session.execute("const b = document.querySelector(arguments[0]);"
                         "return b !== null && !b.disabled;",
                         json::array({selector})) == true;
}

// Selects the tab `key` by its button and waits for its panel.
void select_tab(WebDriverSession& session, const std::string& key) {
  ASSERT_TRUE(click(session, ".tab-strip", "[data-tab='" + key + "']")) << key;
  ASSERT_TRUE(test::eventually([&] { return !text_of(session, ".panel .tab-" + key).empty(); }))
      << key;
}

// Keeps a screenshot of the window, its page drawn as it stands.
void keep_screenshot(WebDriverSession& session, const std::string& name) {
  test::keep_artifact("settings-" + name + ".png", session.screenshot_png());
}

// Whether the program's log of `category` holds `needle`.
bool shows_line(const DesktopProgram& program, const std::string& category, const std::string& needle) {
  return program.server.log_text(category).find(needle) != std::string::npos;
}

// The WebDriver id of the first element matching `selector`.
std::string element(WebDriverSession& session, const std::string& selector) {
  auto found = session.command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
  return found.begin().value().get<std::string>();
}

// Replaces what a field holds as an operator does, from the keyboard: its
// text deleted from the end, then `keys` typed. WebDriver's own clear sets the
// value without an input event, so the page's model kept the old text and put
// it back at its next redraw, before the new text was typed after it.
void type_over(WebDriverSession& session, const std::string& id, const std::string& keys) {
  const auto held = session.command("GET", "/element/" + id + "/property/value").get<std::string>();
  std::string deletes = "\xEE\x80\x90";  // End
  for (std::size_t i = 0; i < held.size(); ++i) deletes += "\xEE\x80\x83";  // Backspace
  session.command("POST", "/element/" + id + "/value", {{"text", deletes + keys}});
}

json config_on_disk(const DesktopProgram& program) {
  return json::parse(test::slurp(program.server.data_dir() / "config.json"));
}

bool lists_path(const json& directories, const std::string& path) {
  for (const auto& d : directories) {
    if (d.value("path", "") == path) return true;
  }
  return false;
}

std::string directory_entry(const std::string& id, const std::string& type,
                            const std::filesystem::path& path) {
  return json{{"id", id}, {"dirType", type}, {"path", path.string()}, {"current", true},
              {"createdAt", "2024-05-01 09:00:00"}}
      .dump();
}

// A program whose config has a photo and a backup directory, shown.
std::string config_with(const std::string& photo_dirs, const std::string& backup_dirs) {
  std::string config = test::seeded_config(photo_dirs);
  const std::string empty_backups = R"("backupDirectories":[])";
  config.replace(config.find(empty_backups), empty_backups.size(),
                 R"("backupDirectories":)" + backup_dirs);
  return config;
}

// A daily backup time that is not the present minute, so that saving the
// settings starts no backup of its own.
std::string backup_time_away_from_now() {
  std::time_t t = std::time(nullptr) + 2 * 3600;
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

void fill_photos(const std::filesystem::path& dir, int count) {
  for (int i = 0; i < count; ++i) {
    test::write_text(dir / ("IMG_" + std::to_string(i) + ".jpg"), test::pattern_bytes(2048, i));
  }
}

// Adds a directory on the tab `key` ("photo" or "backup") as the operator
// does: "选择" (the picker answers `folder`), then "添加", until the saved
// configuration lists it under `list`.
void add_directory(WebDriverSession& session, const DesktopProgram& program, const std::string& key,
                   const std::filesystem::path& folder, const char* list) {
  const std::string tab = ".tab-" + key;
  ASSERT_TRUE(click(session, tab, "button", "选择"));
  ASSERT_TRUE(test::eventually([&] {
    return session.execute("return document.querySelector(arguments[0]).value;",
                           json::array({tab + " .path-field"})) == folder.string();
  }));
  ASSERT_TRUE(click(session, tab, "button", "添加"));
  ASSERT_TRUE(test::eventually([&] { return lists_path(config_on_disk(program)[list], folder.string()); }));
}

TEST_F(SettingsPage, ThePhotoTabAddsAndRemovesAPhotoDirectory) {
  test::TempDir folders;
  const auto chosen = folders.path() / "拍照 一号";
  std::filesystem::create_directories(chosen);
  DesktopProgram program({"--automation"}, {"RUK_TEST_PICKED_FOLDER=" + chosen.string()});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  select_tab(session, "photo");

  ASSERT_NO_FATAL_FAILURE(add_directory(session, program, "photo", chosen, "photoDirectories"));
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-photo .directory-table", chosen.string()); }));
  EXPECT_TRUE(toast_shown(session, "添加成功"));
  EXPECT_EQ(session.execute("return document.querySelector('.tab-photo .path-field').value;"), "");
  // The first photo directory becomes the current one.
  EXPECT_TRUE(shows(session, ".tab-photo .directory-row", "当前使用文件夹"));
  keep_screenshot(session, "photo");

  ASSERT_TRUE(click(session, ".tab-photo .directory-row", "[data-action='delete']"));
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".notice", "删除文件夹成功"); }));
  EXPECT_TRUE(shows(session, ".notice", chosen.string()));
  EXPECT_FALSE(lists_path(config_on_disk(program)["photoDirectories"], chosen.string()));
  EXPECT_FALSE(shows(session, ".tab-photo .directory-table", chosen.string()));
  // The folder itself is left where it was.
  EXPECT_TRUE(std::filesystem::is_directory(chosen));
}

TEST_F(SettingsPage, LongPathsAndAFailedMigrationFitTheWindowWithEveryAction) {
  // A path of 120 characters, as deep folders on an external disk make them.
  std::string path = "/media/studio/影楼照片归档/2026年12月/客户订单-20261217-000042/拍照原片";
  auto characters = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  for (int i = 0; characters(path) < 120; ++i) path += i % 12 == 0 ? '/' : static_cast<char>('a' + i % 26);
  ASSERT_EQ(characters(path), 120);
  DesktopProgram program({"--automation"}, {},
                         test::seeded_config("[" + directory_entry("p1", "photo", path) + "," +
                                             directory_entry("p2", "display", path + "-展厅") + "]"));
  const json failed = {{"id", "m-1"}, {"directoryId", "p1"}, {"directoryKind", "photo"},
                       {"dirType", "photo"}, {"sourcePath", path}, {"targetPath", "/media/new"},
                       {"taskStatus", "failed"}, {"totalCount", 10}, {"successCount", 6},
                       {"failCount", 4}, {"currentFileName", nullptr},
                       {"startedAt", "2026-12-17 09:00:00"}, {"finishedAt", "2026-12-17 09:05:00"},
                       {"interruptedAt", nullptr}, {"message", "4 个文件迁移失败"},
                       {"files", json::array()}};
  test::write_text(program.server.data_dir() / "data" / "migration-tasks.json",
                   json::array({failed}).dump());
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  select_tab(session, "photo");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".migration-progress", "点击继续迁移"); }));
  // The failure's own dialog, once; closed to see the table.
  ASSERT_TRUE(test::eventually([&] { return click(session, ".failure-dialog", "button", "确定"); }));

  // Nothing scrolls sideways, and every cell of every row, each action and
  // the progress with its link included, lies within the window.
  auto outside = session.execute(
      "const width = document.documentElement.clientWidth;"
      "const panel = document.querySelector('.panel');"
      "const out = [];"
      "if (panel.scrollWidth > panel.clientWidth) out.push('panel scrolls ' + panel.scrollWidth);"
      "for (const table of document.querySelectorAll('.directory-table')) {"
      "  if (table.scrollWidth > table.clientWidth) out.push('table scrolls ' + table.scrollWidth);"
      "}"
      "const parts = document.querySelectorAll('.directory-row .directory-cell, .directory-row button');"
      "for (const e of parts) {"
      "  const r = e.getBoundingClientRect();"
      "  if (r.width === 0 || r.left < 0 || r.right > width) out.push(e.textContent.trim() + ' ' + r.left + '-' + r.right);"
      "}"
      "return out;");
  EXPECT_EQ(outside, json::array()) << outside.dump();
  auto row = session.execute(
      "return [...document.querySelectorAll('.directory-row')].map((r) => r.innerText.replace(/\\s+/g, ' '));");
  ASSERT_EQ(row.size(), 2u) << row.dump();
  for (const char* part : {"删除", "设为当前目录", "迁移", "（迁移失败，点击继续迁移）", "当前使用文件夹"}) {
    EXPECT_NE(row[0].get<std::string>().find(part), std::string::npos) << part << " in " << row[0];
  }
  // The whole path is there, and on hover as well.
  EXPECT_EQ(session.execute("return document.querySelector('.directory-path').title;"), path);
  keep_screenshot(session, "photo-long-paths");
}

TEST_F(SettingsPage, TheBackupTabSavesItsSettingsAndBacksUpNow) {
  test::TempDir photos, selections, backups, selection_backups;
  fill_photos(photos.path(), 3);
  fill_photos(selections.path(), 2);
  std::string config = config_with("[" + directory_entry("p1", "photo", photos.path()) + "," +
                                       directory_entry("s1", "selected", selections.path()) + "]",
                                   "[" + directory_entry("b1", "photo", backups.path()) + "," +
                                       directory_entry("b2", "selected", selection_backups.path()) +
                                       "]");
  const std::string time = backup_time_away_from_now();
  config.replace(config.find(R"("time":"12:00")"), 14, R"("time":")" + time + "\"");
  // Nothing real ever powers the machine off, whatever the settings say.
  test::StubCommands stubs(false);
  for (const char* name : {"shutdown", "systemctl", "poweroff", "loginctl"}) stubs.add(name, "exit 0");
  DesktopProgram program({"--automation"}, {"PATH=" + stubs.dir().string() + ":/usr/bin:/bin"},
                         config);
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  select_tab(session, "backup");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".backup-status-row", "上一次备份状态：--"); }));
  ASSERT_TRUE(shows(session, ".tab-backup .directory-table", backups.path().string()));

  // Automatic backup on, and the selection photos backed up as well.
  ASSERT_TRUE(click(session, ".tab-backup .settings-row", ".el-switch"));
  ASSERT_TRUE(click(session, ".tab-backup .settings-row", ".el-checkbox", "选片"));
  ASSERT_TRUE(click(session, ".tab-backup", "[data-action='save-backup']"));
  ASSERT_TRUE(test::eventually([&] { return config_on_disk(program)["backup"]["enabled"] == true; }));
  EXPECT_EQ(config_on_disk(program)["backup"],
            (json{{"enabled", true}, {"types", {"photo", "selected"}}, {"time", time},
                  {"shutdownAfterFinished", false}}));
  EXPECT_TRUE(test::eventually([&] { return toast_shown(session, "保存成功"); }));
  // The rest of the configuration is as it was.
  EXPECT_TRUE(lists_path(config_on_disk(program)["backupDirectories"], backups.path().string()));

  ASSERT_TRUE(button_enabled(session, "[data-action='backup-now']"));
  ASSERT_TRUE(click(session, ".tab-backup", "[data-action='backup-now']"));
  EXPECT_TRUE(test::eventually([&] { return toast_shown(session, "已开始备份"); }));
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".backup-status-row", "上一次备份状态：已完成"); },
                               60s));
  EXPECT_FALSE(shows(session, ".backup-status-row", "上一次备份时间：--"));
  EXPECT_TRUE(button_enabled(session, "[data-action='backup-now']"));
  auto copies = [](const std::filesystem::path& dir) {
    std::size_t count = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().filename().string().starts_with("IMG_")) ++count;
    }
    return count;
  };
  EXPECT_EQ(copies(backups.path()), 3u);
  EXPECT_EQ(copies(selection_backups.path()), 2u);
  EXPECT_EQ(stubs.calls(), "");
  keep_screenshot(session, "backup");
}

// A fresh install: the operator presses "立即备份" before any photo directory
// exists. The failed backup is shown, and must not leave the page locked: the
// directories are added and the next backup runs to its end.
TEST_F(SettingsPage, AFailedFirstBackupLeavesTheWayToTheNextOneOpen) {
  test::TempDir folders;
  const auto photos = folders.path() / "拍照";
  const auto backups = folders.path() / "备份";
  std::filesystem::create_directories(backups);
  fill_photos(photos, 3);
  DesktopProgram program({"--automation"},
                         {"RUK_TEST_PICKED_FOLDER=" + photos.string() + "\n" + backups.string()});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  select_tab(session, "backup");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".backup-status-row", "上一次备份状态：--"); }));

  ASSERT_TRUE(click(session, ".tab-backup", "[data-action='backup-now']"));
  ASSERT_TRUE(test::eventually([&] {
    return session.execute("const t = document.querySelector('.failure-dialog .failure-text');"
                           "return t ? t.value : '';") == "拍照照片目录未配置";
  }));
  EXPECT_TRUE(shows(session, ".failure-dialog", "备份失败"));
  EXPECT_TRUE(test::eventually([&] { return shows(session, ".backup-status-row", "上一次备份状态：失败"); }));
  keep_screenshot(session, "backup-failed-first");
  ASSERT_TRUE(click(session, ".failure-dialog", "button", "确定"));

  select_tab(session, "photo");
  ASSERT_NO_FATAL_FAILURE(add_directory(session, program, "photo", photos, "photoDirectories"));
  select_tab(session, "backup");
  ASSERT_NO_FATAL_FAILURE(add_directory(session, program, "backup", backups, "backupDirectories"));

  // The failed backup is still the last one, and both buttons answer; only
  // a migration waits for a backup that ends well.
  EXPECT_TRUE(shows(session, ".backup-status-row", "上一次备份状态：失败"));
  ASSERT_TRUE(test::eventually([&] {
    return button_enabled(session, "[data-action='save-backup']") &&
           button_enabled(session, "[data-action='backup-now']");
  }));
  select_tab(session, "photo");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-photo .directory-row", photos.string()); }));
  EXPECT_TRUE(session.execute("const b = document.querySelector(\".tab-photo [data-action='migrate']\");"
                              "return b !== null && b.disabled;") == true);
  select_tab(session, "backup");
  ASSERT_TRUE(click(session, ".tab-backup", "[data-action='backup-now']"));
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".backup-status-row", "上一次备份状态：已完成"); },
                               60s));
  for (int i = 0; i < 3; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    EXPECT_EQ(test::slurp(backups / name), test::slurp(photos / name)) << name;
  }
  EXPECT_TRUE(button_enabled(session, "[data-action='save-backup']"));
  keep_screenshot(session, "backup-after-failure");
}

TEST_F(SettingsPage, AMigrationRunsToItsEndInThePagesProgress) {
  test::TempDir photos, targets;
  fill_photos(photos.path(), 200);
  const auto target = targets.path() / "新位置";
  DesktopProgram program({"--automation"}, {"RUK_TEST_PICKED_FOLDER=" + target.string()},
                         test::seeded_config("[" + directory_entry("p1", "photo", photos.path()) + "]"));
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  select_tab(session, "photo");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-photo .directory-row", photos.path().string()); }));
  // Every progress text the row shows, as the page draws it.
  session.execute(
      "window.__progress = [];"
      "new MutationObserver(() => {"
      "  const p = document.querySelector('.migration-progress');"
      "  if (p) window.__progress.push(p.innerText);"
      "}).observe(document.body, {subtree: true, childList: true, characterData: true});");

  ASSERT_TRUE(click(session, ".tab-photo .directory-row", "[data-action='migrate']"));
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".notice", "已开始迁移"); }));
  EXPECT_TRUE(shows(session, ".notice", "点击迁移进度查看"));
  // At its end the silent reload shows the directory at its new place.
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-photo .directory-row", target.string()); },
                               120s));
  EXPECT_EQ(text_of(session, ".migration-progress"), "");
  EXPECT_TRUE(button_enabled(session, "[data-action='migrate']"));
  EXPECT_TRUE(lists_path(config_on_disk(program)["photoDirectories"], target.string()));
  EXPECT_TRUE(std::filesystem::exists(target / "IMG_199.jpg"));
  int last = -1;
  for (const auto& seen : session.execute("return window.__progress.filter((t) => /^\\d/.test(t));")) {
    int percent = std::stoi(seen.get<std::string>());
    EXPECT_GE(percent, last) << seen;
    EXPECT_LE(percent, 100) << seen;
    last = percent;
  }
  keep_screenshot(session, "migration");
}

TEST_F(SettingsPage, TheNetworkTabShowsTheInformationAndAPingsAnswer) {
  test::StubCommands stubs(false);
  stubs.add("hostname", "echo studio-pc");
  stubs.add("ping",
            "printf 'PING 10.0.0.7 (10.0.0.7) 56(84) bytes of data.\\n"
            "64 bytes from 10.0.0.7: icmp_seq=1 ttl=64 time=7.12 ms\\n'");
  DesktopProgram program({"--automation"}, {"PATH=" + stubs.dir().string() + ":/usr/bin:/bin"});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  select_tab(session, "network");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-network", "主机名"); }));
  const std::string listening = "127.0.0.1:" + std::to_string(program.server.port());
  EXPECT_TRUE(shows(session, ".tab-network", "监听地址")) << text_of(session, ".tab-network");
  EXPECT_TRUE(shows(session, ".tab-network", listening)) << text_of(session, ".tab-network");
  EXPECT_TRUE(shows(session, ".tab-network", "客户端连接地址"));

  // Typed into the field, then Enter, as an operator does.
  const std::string field = element(session, ".ping-field");
  auto ping = [&](const std::string& target) { type_over(session, field, target + "\xEE\x80\x87"); };
  ping(" 10.0.0.7");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-network", "✅ 可达"); }, 20s))
      << text_of(session, ".tab-network");
  EXPECT_TRUE(shows(session, ".tab-network", "延迟 7ms"));
  EXPECT_TRUE(shows(session, ".ping-output", "64 bytes from 10.0.0.7: icmp_seq=1 ttl=64 time=7.12 ms"));
  EXPECT_NE(stubs.calls().find("ping [-c] [1] [-W] [2] [-4] [10.0.0.7]"), std::string::npos)
      << stubs.calls();
  keep_screenshot(session, "network");

  // The machine's own ping: the machine itself answers (in well under a
  // millisecond, so no delay is shown), an address nobody answers is
  // reported unreachable once ping's two seconds have passed.
  if (!test::isolated_ping_available()) GTEST_SKIP() << "needs iputils-ping and network namespaces";
  stubs.add("ping", test::kIsolatedPing);
  ping("127.0.0.1");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".ping-output", "64 bytes from 127.0.0.1"); }, 20s))
      << text_of(session, ".tab-network");
  EXPECT_TRUE(shows(session, ".tab-network", "✅ 可达")) << text_of(session, ".tab-network");
  EXPECT_FALSE(shows(session, ".ping-verdict", "延迟 0ms")) << text_of(session, ".ping-verdict");

  ping("192.0.2.1");
  EXPECT_TRUE(test::eventually([&] { return shows(session, ".tab-network", "❌ 不可达"); }, 3s))
      << text_of(session, ".tab-network");
  EXPECT_TRUE(shows(session, ".ping-output", "1 packets transmitted, 0 received, 100% packet loss"))
      << text_of(session, ".ping-output");
}

TEST_F(SettingsPage, TheMonitoringTabsListWhatAnUploadProduced) {
  test::TempDir photos, tmp;
  DesktopProgram program({"--automation"}, {},
                         test::seeded_config("[" + directory_entry("p1", "photo", photos.path()) + "]"));
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;

  // One original sent as a client sends it: reserved, then uploaded.
  const std::vector<std::string> client = {"-H", "x-client-id: front-desk-7", "-H",
                                           "x-client-name: %E5%89%8D%E5%8F%B0%E4%B8%80%E5%8F%B7"};
  auto send = [&](std::vector<std::string> args) {
    args.insert(args.begin(), client.begin(), client.end());
    return program.server.curl(args);
  };
  auto init = send({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                    R"({"orderId":"O-77","orderLineId":"L-3","targetDir":"","directoryType":"拍照","fileName":"客片_01.jpg"})",
                    program.server.url("/api/photos/upload/init")});
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string photo_id = json::parse(init.body)["photoId"];
  auto body = tmp.path() / "body";
  test::write_text(body, test::form_body("B",
                                         {{"kind", "original"},
                                          {"orderId", "O-77"},
                                          {"orderLineId", "L-3"},
                                          {"photoId", photo_id},
                                          {"fileName", "客片_01.jpg"},
                                          {"directoryType", "photo"}},
                                         test::pattern_bytes(1536, 4)));
  auto up = send({"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=B",
                  "--data-binary", "@" + body.string(), program.server.url("/api/photos/upload")});
  ASSERT_EQ(up.status, 200) << up.body;

  select_tab(session, "clients");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-clients", "前台一号"); }));
  EXPECT_TRUE(shows(session, ".tab-clients", "当前已收到 1 个客户端（在线 1 个）"));
  EXPECT_TRUE(shows(session, ".tab-clients", "front-desk-7"));
  EXPECT_TRUE(shows(session, ".tab-clients", "在线"));
  keep_screenshot(session, "clients");

  select_tab(session, "logs");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-logs", "客户端连接OK -> 前台一号 (127.0.0.1)"); }))
      << text_of(session, ".tab-logs");
  EXPECT_TRUE(shows(session, ".tab-logs", "系统服务"));
  keep_screenshot(session, "logs");

  select_tab(session, "transfers");
  ASSERT_TRUE(test::eventually([&] { return shows(session, ".tab-transfers", "客片_01.jpg"); }))
      << text_of(session, ".tab-transfers");
  EXPECT_TRUE(shows(session, ".tab-transfers", "最近 1 条传输记录"));
  EXPECT_TRUE(shows(session, ".tab-transfers", "上传"));
  EXPECT_TRUE(shows(session, ".tab-transfers", "前台一号"));
  EXPECT_TRUE(shows(session, ".tab-transfers", "O-77"));
  EXPECT_TRUE(shows(session, ".tab-transfers", "1.5 KB"));
  EXPECT_TRUE(shows(session, ".tab-transfers", "成功"));
  keep_screenshot(session, "transfers");
}

// The settings with automatic updates on, from the loopback update server.
std::string config_with_updates_from(const test::LoopbackServer& updates) {
  std::string config = test::seeded_config();
  const std::string update_off =
      R"("update":{"enabled":false,"updateUrl":"https://updates.ruk-photo.invalid/latest.json")";
  config.replace(config.find(update_off), update_off.size(),
                 R"("update":{"enabled":true,"updateUrl":")" + updates.url("/latest.json") + "\"");
  return config;
}

// Publishes version 1.3.0 with `notes` and its package.
void publish_update(test::LoopbackServer& updates, const std::string& notes) {
  const std::string package = "new program";
  Digest digest(Digest::Kind::kSha256);
  digest.update(package);
  updates.serve("/latest.json",
                test::Reply{.body = json{{"version", "1.3.0"},
                                         {"notes", notes},
                                         {"platforms",
                                          {{"linux-x86_64", {{"url", "pkg"}, {"sha256", digest.hex()}}}}}}
                                        .dump()});
  updates.serve("/pkg", test::Reply{.body = package});
}

bool prompt_visible(WebDriverSession& session) {
  return session.execute("const d = document.querySelector('.update-prompt');"
                         "return d !== null && d.offsetParent !== null;") == true;
}

TEST_F(SettingsPage, AnUpdateMadeReadyBeforeTheWindowWasEverShownIsOfferedWhenItAppears) {
  test::LoopbackServer updates;
  updates.serve("/latest.json", test::Reply::not_found());
  DesktopProgram program({"--automation", "--background"}, {}, config_with_updates_from(updates));
  program.server.start();
  const pid_t pid = program.server.pid();
  // The check at start found nothing: the window has never been shown.
  ASSERT_TRUE(test::eventually([&] { return shows_line(program, "update", "更新检测失败"); }));
  EXPECT_EQ(test::engine_processes(pid), std::vector<std::string>{});

  publish_update(updates, "修复了备份");
  ASSERT_EQ(program.server.curl({"-X", "POST", program.server.url("/api/service/update/check")}).status,
            200);
  ASSERT_TRUE(test::eventually(
      [&] { return shows_line(program, "update", "新版本 1.3.0 已下载并校验通过"); }, 60s));
  // The announcement shows the window, and the page comes into being only
  // then: after the event was sent.
  ASSERT_TRUE(test::eventually([&] { return !test::engine_processes(pid).empty(); }));

  DrivenWindow window(program);
  auto& session = window.session;
  EXPECT_TRUE(test::eventually([&] { return session.execute("return document.visibilityState;") == "visible"; }));
  ASSERT_TRUE(test::eventually([&] { return prompt_visible(session); }));
  EXPECT_TRUE(shows(session, ".update-prompt", "发现新版本"));
  EXPECT_TRUE(shows(session, ".update-prompt", "1.3.0"));
  EXPECT_TRUE(shows(session, ".update-prompt", "修复了备份"));
}

TEST_F(SettingsPage, AnIntervalOutsideItsRangeIsRefusedAsTypedAndNothingIsSaved) {
  DesktopProgram program({"--automation"});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  select_tab(session, "update");
  auto field_value = [&] {
    return session.execute("return document.querySelector('.interval-input input').value;");
  };
  ASSERT_TRUE(test::eventually([&] { return field_value() == "24"; }));
  const json before = config_on_disk(program)["update"];

  // Typed as an operator types it, the field then left with Tab and the
  // button pressed with the pointer.
  const std::string field = element(session, ".interval-input input");
  type_over(session, field, "169\xEE\x80\x84");
  EXPECT_EQ(field_value(), "169");
  // Pressed once nothing lies over it any more (the tab's first reads may
  // still cover the card for a moment on a busy machine).
  const std::string save = element(session, "[data-action='save-update']");
  ASSERT_TRUE(test::eventually([&] {
    try {
      session.command("POST", "/element/" + save + "/click");
      return true;
    } catch (const WebDriverError& e) {
      if (std::string(e.what()).find("element click intercepted") == std::string::npos) throw;
      return false;
    }
  }));
  ASSERT_TRUE(test::eventually([&] { return toast_shown(session, "检测间隔需在 1-168 小时之间"); }));
  EXPECT_EQ(field_value(), "169");
  EXPECT_FALSE(toast_shown(session, "自动更新配置已保存"));
  EXPECT_EQ(config_on_disk(program)["update"], before);
  EXPECT_EQ(before["checkIntervalHours"], 24);
}

TEST_F(SettingsPage, TheUpdatePromptOffersANewerVersionAndLaterHidesIt) {
  test::LoopbackServer updates;
  publish_update(updates, "修复了备份\n<b>不是标记</b>");
  DesktopProgram program({"--automation"}, {}, config_with_updates_from(updates));
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;

  select_tab(session, "update");
  ASSERT_TRUE(test::eventually([&] {
    return session.execute("return document.querySelector('.tab-update input[placeholder=\"latest.json 地址\"]')?.value;") ==
           updates.url("/latest.json");
  }));
  keep_screenshot(session, "update");
  ASSERT_TRUE(click(session, ".tab-update", "button", "手动检查更新"));
  EXPECT_TRUE(test::eventually([&] { return toast_shown(session, "已触发版本检测"); }));

  auto prompt_shown = [&] { return prompt_visible(session); };
  ASSERT_TRUE(test::eventually(prompt_shown, 60s));
  EXPECT_TRUE(shows(session, ".update-prompt", "发现新版本"));
  EXPECT_TRUE(shows(session, ".update-prompt", "1.2.2"));
  EXPECT_TRUE(shows(session, ".update-prompt", "1.3.0"));
  EXPECT_TRUE(shows(session, ".update-prompt", "<b>不是标记</b>"));
  // The update tab has read the ready status by now as well.
  EXPECT_TRUE(test::eventually([&] { return shows(session, ".tab-update", "1.3.0"); }));
  keep_screenshot(session, "update-prompt");

  ASSERT_TRUE(click(session, ".update-prompt", "button", "稍后再说"));
  EXPECT_TRUE(test::eventually([&] { return !prompt_shown(); }));
}

}  // namespace
}  // namespace ruk
