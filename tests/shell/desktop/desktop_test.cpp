// The desktop program under a virtual display and a session bus: its window
// driven through WebKitWebDriver, its tray menu through the bus, its second
// starts and its exit codes. ctest runs this program under `xvfb-run` and
// `dbus-run-session` (tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "../../support/desktop_program.hpp"
#include "../../support/eventually.hpp"
#include "../../support/server_process.hpp"
#include "../../support/tray_menu.hpp"
#include "../../support/webdriver.hpp"
#include "../../support/x_windows.hpp"
#include "../../update/loopback_server.hpp"
#include "core/digest.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::call_command;
using test::DesktopProgram;
using test::DrivenWindow;
using test::ServerProcess;
using test::WebDriver;
using test::WebDriverError;
using test::WebDriverSession;

const std::string kTitle = "柏翎系统服务端";

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::has_display_and_bus()) {
      GTEST_SKIP() << "needs a display and a session bus: run under xvfb-run and dbus-run-session";
    }
  }
};

bool page_visible(WebDriverSession& session) {
  return session.execute("return document.visibilityState;") == "visible";
}

// One window action of the page: ["ok"] or ["error", message].
json window_action(WebDriverSession& session, const std::string& action) {
  return session.execute_async(
      "const [action, done] = arguments;"
      "window.webkit.messageHandlers.rukWindow.postMessage(action)"
      "  .then(() => done(['ok']), (e) => done(['error', e.message]));",
      json::array({action}));
}

TEST_F(Desktop, ABackgroundStartShowsNoWindowServesAndHasItsTrayMenu) {
  DesktopProgram program({"--automation", "--background"});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  EXPECT_FALSE(page_visible(session));
  EXPECT_EQ(program.server.get("/api/health").status, 200);

  // Xvfb has no tray host: said once in the log, and the program runs on
  // without an icon, which would have nowhere to go.
  EXPECT_NE(program.server.log_text("service").find("未检测到系统托盘宿主，托盘图标不会显示"),
            std::string::npos);
  EXPECT_TRUE(test::tray_menu_labels(program.server.pid()).empty());
  // A host that comes later (a panel started after the program) gets the icon.
  test::TrayHost host;
  ASSERT_TRUE(test::eventually([&] { return !test::tray_menu_labels(program.server.pid()).empty(); }));
  EXPECT_EQ(test::tray_menu_labels(program.server.pid()),
            (std::vector<std::string>{"打开服务端设置", "退出服务端"}));
  EXPECT_TRUE(test::eventually([&] { return host.items().size() == 1; }));

  ASSERT_TRUE(test::click_tray_menu_item(program.server.pid(), "打开服务端设置"));
  EXPECT_TRUE(test::eventually([&] { return page_visible(session); }));
}

TEST_F(Desktop, TheBrowserEngineComesOnlyWithTheWindowsFirstShow) {
  test::TrayHost host;
  ASSERT_TRUE(test::eventually([&] { return host.ready(); }));
  DesktopProgram program({"--background"});
  program.server.start();
  const pid_t pid = program.server.pid();
  ASSERT_TRUE(test::eventually([&] { return !test::tray_menu_labels(pid).empty(); }));
  // Set up, serving and with its tray menu, the window never shown: neither
  // the engine's library nor its processes.
  EXPECT_FALSE(test::maps_browser_engine(pid));
  EXPECT_EQ(test::engine_processes(pid), std::vector<std::string>{});

  ASSERT_TRUE(test::click_tray_menu_item(pid, "打开服务端设置"));
  EXPECT_TRUE(test::eventually([&] { return test::maps_browser_engine(pid); }));
  EXPECT_TRUE(test::eventually([&] { return !test::engine_processes(pid).empty(); }));
}

bool runs_page_process(pid_t pid) {
  auto names = test::engine_processes(pid);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.starts_with("WebKitWebProces"); });
}

TEST_F(Desktop, APageHiddenForLongIsDroppedAndMadeAgainAtTheNextShow) {
  // An automation start keeps its page unless the test says how long hidden
  // is long.
  DesktopProgram program({"--automation"}, {"RUK_TEST_PAGE_DROP_SECONDS=2"});
  program.server.start();
  const pid_t pid = program.server.pid();
  test::XWindows x;
  ASSERT_TRUE(x.connected());
  ASSERT_TRUE(test::eventually([&] { return runs_page_process(pid); }));
  std::optional<test::XWindow> shown;
  ASSERT_TRUE(test::eventually([&] { return (shown = x.shown_window_of(pid)).has_value(); }));

  // Closed as the window manager's close button closes it: hidden, and the
  // page with its process gone once the window stayed hidden.
  x.close(*shown);
  ASSERT_TRUE(test::eventually([&] { return !x.shown_window_of(pid); }));
  EXPECT_TRUE(test::eventually([&] { return !runs_page_process(pid); }, 30s));
  EXPECT_EQ(program.server.get("/api/health").status, 200);

  // The next show makes the page anew, loaded and visible.
  EXPECT_EQ(program.server.run_again({}), 0);
  EXPECT_TRUE(test::eventually([&] { return runs_page_process(pid); }));
  DrivenWindow window(program);
  EXPECT_TRUE(test::eventually([&] { return page_visible(window.session); }));
  EXPECT_EQ(window.session.current_url(), "ruk-app://app/index.html");
}

TEST_F(Desktop, TheMainWindowHasItsTitleAndFixedSize) {
  DesktopProgram program({"--automation"});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  ASSERT_TRUE(test::eventually([&] { return page_visible(session); }));
  EXPECT_EQ(session.title(), kTitle);
  EXPECT_EQ(session.current_url(), "ruk-app://app/index.html");
  auto rect = session.window_rect();
  EXPECT_EQ(rect["width"], 1120) << rect.dump();
  EXPECT_EQ(rect["height"], 540) << rect.dump();

  // Asked for another size, it keeps its own.
  try {
    session.command("POST", "/window/rect", {{"width", 1400}, {"height", 800}});
  } catch (const WebDriverError&) {
  }
  rect = session.window_rect();
  EXPECT_EQ(rect["width"], 1120) << rect.dump();
  EXPECT_EQ(rect["height"], 540) << rect.dump();

  std::string png = session.screenshot_png();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  test::keep_artifact("main-window.png", png);
}

TEST_F(Desktop, CloseHidesTheWindowAndSecondStartsBringItBackUnlessInTheBackground) {
  DesktopProgram program({"--automation"});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  ASSERT_TRUE(test::eventually([&] { return page_visible(session); }));

  // Of the shell's operations only the four window actions are offered.
  EXPECT_EQ(window_action(session, "setSize"),
            json::array({"error", "不支持的窗口操作: setSize"}));
  EXPECT_TRUE(page_visible(session));

  EXPECT_EQ(window_action(session, "close"), json::array({"ok"}));
  ASSERT_TRUE(test::eventually([&] { return !page_visible(session); }));
  EXPECT_TRUE(program.server.running());
  EXPECT_EQ(program.server.get("/api/health").status, 200);

  EXPECT_EQ(program.server.run_again({}), 0);
  ASSERT_TRUE(test::eventually([&] { return page_visible(session); }));
  // Without a pressed button there is nothing to drag: answered all the same.
  EXPECT_EQ(window_action(session, "startDragging"), json::array({"ok"}));

  EXPECT_EQ(window_action(session, "hide"), json::array({"ok"}));
  ASSERT_TRUE(test::eventually([&] { return !page_visible(session); }));
  EXPECT_EQ(window_action(session, "show"), json::array({"ok"}));
  ASSERT_TRUE(test::eventually([&] { return page_visible(session); }));
  EXPECT_EQ(window_action(session, "hide"), json::array({"ok"}));
  ASSERT_TRUE(test::eventually([&] { return !page_visible(session); }));
  EXPECT_EQ(program.server.run_again({"--background"}), 0);
  // The running program reads second starts one after another: once a
  // further one has been taken, the first has been handed to the window.
  EXPECT_EQ(program.server.run_again({"--background"}), 0);
  session.execute("return 1;");
  EXPECT_FALSE(page_visible(session));
  EXPECT_TRUE(program.server.running());
}

TEST_F(Desktop, TheTrayMenusExitEndsTheProgramWithZero) {
  test::TrayHost host;
  ASSERT_TRUE(test::eventually([&] { return host.ready(); }));
  DesktopProgram program({"--background"});
  program.server.start();
  ASSERT_TRUE(test::eventually([&] { return !test::tray_menu_labels(program.server.pid()).empty(); }));
  ASSERT_TRUE(test::click_tray_menu_item(program.server.pid(), "退出服务端"));
  EXPECT_EQ(program.server.wait_for_exit(20s), std::optional<int>(0));
}

TEST_F(Desktop, UiOnlyShowsTheWindowStartsNothingAndClosingEndsTheProgram) {
  // A tray host on the bus, so that a tray made by mistake would show.
  test::TrayHost host;
  ASSERT_TRUE(test::eventually([&] { return host.ready(); }));
  // The argument is not looked at in UI-only mode.
  DesktopProgram program({"--automation", "--background"}, {"PHOTO_SERVER_UI_ONLY=1"});
  program.server.start_without_waiting();
  DrivenWindow window(program);
  auto& session = window.session;
  ASSERT_TRUE(test::eventually([&] { return page_visible(session); }));
  // The window is shown at the end of the set-up: nothing else has started.
  EXPECT_NE(program.server.get("/api/health").exit_code, 0);
  EXPECT_TRUE(test::tray_menu_labels(program.server.pid()).empty());
  EXPECT_FALSE(std::filesystem::exists(program.server.data_dir() / "logs"));
  EXPECT_FALSE(std::filesystem::exists(program.autostart_entry()));

  try {
    window_action(session, "close");
  } catch (const WebDriverError&) {
    // The page may be gone before the driver hears the answer.
  }
  EXPECT_EQ(program.server.wait_for_exit(20s), std::optional<int>(0));
}

TEST_F(Desktop, AnExistingAutostartEntryIsLeftAloneAndANewOneIsWritten) {
  {
    DesktopProgram program({"--automation"});
    program.server.start();
    DrivenWindow window(program);
    auto& session = window.session;
    // Shown after launch at login was registered.
    ASSERT_TRUE(test::eventually([&] { return page_visible(session); }, 30s));
    EXPECT_NE(test::slurp(program.autostart_entry())
                  .find("Exec=\"" + std::string(RUK_SERVER_BINARY) + "\" --background\n"),
              std::string::npos);
  }
  DesktopProgram program({"--automation"});
  const std::string old_entry = "[Desktop Entry]\nExec=/old/path --background\n";
  test::write_text(program.autostart_entry(), old_entry);
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  ASSERT_TRUE(test::eventually([&] { return page_visible(session); }, 30s));
  EXPECT_EQ(test::slurp(program.autostart_entry()), old_entry);
  EXPECT_EQ(program.server.log_text("service").find("开机自启"), std::string::npos);
}

// The login entry, the tray icon and the browser engine's storage and cache
// live outside the data directory: whatever the umask, the folders made for
// them are the user's alone and nothing there is writable by others.
TEST_F(Desktop, FoldersMadeOutsideTheDataDirectoryAreTheUsersAloneWhateverTheUmask) {
  DesktopProgram program({"--automation"});
  const auto cache = program.xdg.path() / "cache";
  const auto config = program.xdg.path() / "config";
  std::filesystem::remove_all(cache);
  std::filesystem::remove_all(config);
  const auto icon = cache / "ruk-photo-server" / "icons" / "ruk-photo-server.png";
  const auto data = program.server.home() / ".local" / "share";
  mode_t umask_before = ::umask(0);
  program.server.start();
  ::umask(umask_before);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(icon); }));
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(program.autostart_entry()); }));
  // The page shown: the engine has made its folders.
  DrivenWindow window(program);
  ASSERT_TRUE(test::eventually([&] { return page_visible(window.session); }, 30s));
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(cache / "com.qon.ruk-photo-server"); }));

  auto mode_of = [](const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  for (const auto& folder : {cache, cache / "ruk-photo-server", icon.parent_path(), config,
                             program.autostart_entry().parent_path(), data.parent_path(), data,
                             data / "com.qon.ruk-photo-server", cache / "com.qon.ruk-photo-server"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(icon), 0644u);
  EXPECT_EQ(mode_of(program.autostart_entry()), 0644u);
  // What the engine and the graphics library make beneath, with modes of
  // their own, is reached through a folder of the user's alone.
  for (const auto& root : {cache, config, data}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      bool shut = false;
      for (auto p = entry.path().parent_path(); !shut && p != root.parent_path(); p = p.parent_path()) {
        shut = (mode_of(p) & 077) == 0;
      }
      EXPECT_TRUE(shut) << entry.path();
    }
  }
}

TEST_F(Desktop, ThePageCallsCommandsAndGetsTheirAnswersAndFailures) {
  DesktopProgram program({"--automation", "--background"},
                         {"RUK_TEST_PICKED_FOLDER=/srv/选片 \"x\""});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;

  auto config = call_command(session, "load_photo_server_config");
  ASSERT_EQ(config[0], "ok") << config.dump();
  // The answer is the command's compact JSON, as text.
  auto parsed = json::parse(config[1].get<std::string>());
  EXPECT_EQ(parsed["bindHost"], "127.0.0.1");
  EXPECT_EQ(parsed["port"], program.server.port());

  struct Case {
    std::string command;
    json args;
    json expected;
  };
  const std::vector<Case> cases = {
      {"choose_directory", json::object(), json::array({"ok", R"("/srv/选片 \"x\"")"})},
      {"Load_clients", json::object(), json::array({"error", "Command Load_clients not found"})},
      {"load_clients ", json::object(), json::array({"error", "Command load_clients  not found"})},
      {"open_directory", json::object(),
       json::array({"error",
                    "invalid args `path` for command `open_directory`: command open_directory "
                    "missing required key path"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_command(session, c.command, c.args), c.expected) << c.command;
  }

  // A message that is no call at all.
  auto malformed = session.execute_async(
      "const done = arguments[0];"
      "window.webkit.messageHandlers.ruk.postMessage('{not json')"
      "  .then((a) => done(['ok', a]), (e) => done(['error', e.message]));");
  EXPECT_EQ(malformed[0], "error");
}

TEST_F(Desktop, TheUpdateEventReachesThePageAsData) {
  test::LoopbackServer updates;
  updates.serve("/latest.json", test::Reply::not_found());
  std::string config = test::seeded_config();
  auto at = config.find(R"("update":{"enabled":false,"updateUrl":"https://updates.ruk-photo.invalid/latest.json")");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, std::string(R"("update":{"enabled":false,"updateUrl":"https://updates.ruk-photo.invalid/latest.json")").size(),
                 R"("update":{"enabled":true,"updateUrl":")" + updates.url("/latest.json") + "\"");
  DesktopProgram program({"--automation", "--background"}, {}, config);
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  session.execute(
      "window.__events = [];"
      "window.addEventListener('ruk:event', (e) => window.__events.push(e.detail));");

  const std::string package = "new program";
  Digest digest(Digest::Kind::kSha256);
  digest.update(package);
  // Notes that would break out of any script text they were spliced into.
  const std::string notes = "'); window.__spliced = 1; ('\\\"</script>${x}";
  updates.serve("/latest.json",
                test::Reply{.body = json{{"version", "1.3.0"},
                                         {"notes", notes},
                                         {"platforms",
                                          {{"linux-x86_64", {{"url", "pkg"}, {"sha256", digest.hex()}}}}}}
                                        .dump()});
  updates.serve("/pkg", test::Reply{.body = package});
  ASSERT_EQ(call_command(session, "trigger_update_check")[0], "ok");

  ASSERT_TRUE(test::eventually(
      [&] { return session.execute("return window.__events.length;") != 0; }, 60s));
  auto events = session.execute("return window.__events;");
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["event"], "photo-server-update-ready");
  auto payload = json::parse(events[0]["payload"].get<std::string>());
  EXPECT_EQ(payload["version"], "1.3.0");
  EXPECT_EQ(payload["currentVersion"], "1.2.2");
  EXPECT_EQ(payload["notes"], notes);
  EXPECT_EQ(session.execute("return window.__spliced === undefined;"), true);
  // The announcement brings the window forward.
  EXPECT_TRUE(test::eventually([&] { return page_visible(session); }));
}

TEST_F(Desktop, TheViewNeverLeavesItsScheme) {
  DesktopProgram program({"--automation", "--background"});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  session.command("POST", "/timeouts", {{"pageLoad", 1500}});
  session.execute("window.__marker = 'kept';");
  for (const char* url : {"http://127.0.0.1:9/", "file:///etc/hostname", "data:text/html,<p>x</p>",
                          "about:blank"}) {
    try {
      session.command("POST", "/url", {{"url", url}});
    } catch (const WebDriverError&) {
      // A refused navigation never loads: the driver's wait runs out.
    }
    EXPECT_EQ(session.current_url(), "ruk-app://app/index.html") << url;
    EXPECT_EQ(session.execute("return window.__marker;"), "kept") << url;
  }
  // Script of the page's own making does not run: only files of the scheme.
  EXPECT_EQ(session.execute("const s = document.createElement('script');"
                            "s.textContent = 'window.__inline = 1;';"
                            "document.head.appendChild(s);"
                            "return window.__inline === undefined;"),
            true);
}

TEST_F(Desktop, EveryEmbeddedFileIsServedWholeWithItsContentType) {
  DesktopProgram program({"--automation", "--background"});
  program.server.start();
  DrivenWindow window(program);
  auto& session = window.session;
  const std::string fetch_script =
      "const [path, done] = arguments;"
      "fetch(path).then(async (r) => {"
      "  const bytes = await r.arrayBuffer();"
      "  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));"
      "  done({status: r.status, type: r.headers.get('content-type'), length: bytes.byteLength,"
      "        sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),"
      "        csp: r.headers.get('content-security-policy')});"
      "}, (e) => done({error: String(e)}));";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(RUK_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string path = "/" + entry.path().lexically_relative(RUK_PAGE_DIR).generic_string();
    std::string bytes = test::slurp(entry.path());
    Digest digest(Digest::Kind::kSha256);
    digest.update(bytes);
    auto got = session.execute_async(fetch_script, json::array({path}));
    EXPECT_EQ(got["status"], 200) << path << got.dump();
    EXPECT_EQ(got["length"], bytes.size()) << path;
    EXPECT_EQ(got["sha256"], digest.hex()) << path;
    std::string type = got.value("type", std::string());
    std::string expected_type = path.ends_with(".html")  ? "text/html"
                                : path.ends_with(".js")  ? "text/javascript"
                                : path.ends_with(".css") ? "text/css"
                                : path.ends_with(".woff2") ? "font/woff2"
                                                           : type;
    EXPECT_EQ(type, expected_type) << path;
    EXPECT_TRUE(got["csp"].is_string()) << path;
  }
  EXPECT_GT(files, 0u);
  auto missing = session.execute_async(fetch_script, json::array({"/assets/missing.js"}));
  EXPECT_EQ(missing["status"], 404) << missing.dump();
}

}  // namespace
}  // namespace ruk
