#include "app/setup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/services.hpp"
#include "core/atomic_file.hpp"
#include "core/logs.hpp"
#include "core/startup.hpp"
#include "core/version.hpp"
#include "shell/autostart.hpp"
#include "update/program_path.hpp"

namespace ruk {

namespace {
bool has_background_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
}

constexpr const char* kProductName = "柏翎系统服务端";

// Launch at login: the autostart entry, written when it is missing and never
// changed or removed once there.
void register_launch_at_login() {
  // The data directory found anew, as the lines of this step always were.
  auto log = [](const std::string& line) { (void)append_log(resolve_data_dir(), "service", line); };
  auto entry = shell::autostart_entry_path();
  if (!entry) {
    log("开机自启插件初始化失败: 找不到用户配置目录");
    return;
  }
  std::error_code ec;
  // A question that cannot be answered counts as "not enabled".
  if (std::filesystem::exists(*entry, ec)) return;
  auto text = shell::autostart_entry_text(update::current_exe_path().string());
  if (!text) {
    log("开机自启启用失败: " + text.error());
    return;
  }
  // The entry runs a program at the next login: a folder that another user
  // could write to would let them put their own program there, so the
  // folders made for it (~/.config too, when missing) are the user's alone
  // whatever the umask. Folders that are there already keep their modes.
  if (auto made = fs::create_private_directories(entry->parent_path()); !made) {
    log("开机自启启用失败: " + made.error());
    return;
  }
  auto file = fs::AtomicFile::create(*entry, {.temp_name = "", .mode = 0644});
  VoidResult written = file ? file->write(*text) : VoidResult(fail(file.error()));
  if (written) written = file->commit(fs::Sync::kYes);
  if (!written) log("开机自启启用失败: " + written.error());
}
}  // namespace

bool ui_only_mode() {
  const char* value = std::getenv("PHOTO_SERVER_UI_ONLY");
  if (value == nullptr) return false;
  std::string_view v(value);
  if (v == "1") return true;
  if (v.size() != 4) return false;
  std::string lower;
  for (char c : v) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "true";
}

VoidResult setup_app(std::shared_ptr<AppHandle> app, PhotoServerState state,
                     const std::vector<std::string>& args) {
  state.app_handle->set(app);
  if (ui_only_mode()) {
    app->show_main_window();
    return {};
  }
  start_services(state);
  register_launch_at_login();

  {
    TrayLayout tray;
    tray.title = kProductName;
    tray.items = {{"open_settings", "打开服务端设置"}, {"exit_server", "退出服务端"}};
    tray.on_menu_item = handle_tray_menu_event;
    auto shown = app->build_tray(tray);
    if (!shown) return fail(shown.error());
    if (!*shown) {
      (void)append_log(state.data_dir, "service", "未检测到系统托盘宿主，托盘图标不会显示");
    }
  }

  if (!has_background_flag(args)) app->show_main_window();
  return {};
}

void handle_tray_menu_event(AppHandle& app, std::string_view id) {
  if (id == "open_settings") {
    app.show_main_window();
  } else if (id == "exit_server") {
    if (app.request_exit(0)) return;
    // The loop cannot be asked: end here, as the loop's end would.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
}

void handle_window_event(AppHandle& app, WindowEvent& event) {
  if (event.kind != WindowEventKind::kCloseRequested || ui_only_mode()) return;
  event.prevent_close = true;
  app.hide_main_window();
}

void handle_second_instance(AppHandle& app, const std::vector<std::string>& args,
                            const std::string& /*cwd*/) {
  if (has_background_flag(args)) return;
  app.show_main_window();
}

AppContext build_app_context() {
  AppContext context;
  context.identifier = "com.qon.ruk-photo-server";
  context.product_name = "柏翎系统服务端";
  context.version = std::string(kServerVersion);
  context.package_name = "ruk-photo-server";
  context.publisher = "RUK Team";
  context.main_window_label = "main";
  context.main_window_title = "柏翎系统服务端";
  context.main_window_width = 1120;
  context.main_window_height = 540;
  context.main_window_min_width = 960;
  context.main_window_min_height = 500;
  context.main_window_resizable = false;
  context.main_window_maximizable = false;
  return context;
}

}  // namespace ruk
