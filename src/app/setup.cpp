#include "app/setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app/services.hpp"
#include "core/version.hpp"

namespace ruk {

namespace {
bool has_background_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--background") != args.end();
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
  if (!has_background_flag(args)) app->show_main_window();
  return {};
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
  context.identifier = "com.ruk.photo-server";
  context.product_name = "柏翎系统服务端";
  context.version = std::string(kServerVersion);
  context.main_window_label = "main";
  context.main_window_title = "柏翎系统服务端";
  context.main_window_width = 1100;
  context.main_window_height = 760;
  return context;
}

}  // namespace ruk
