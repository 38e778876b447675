#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/state.hpp"
#include "shell/app_shell.hpp"

namespace ruk {

// Whether PHOTO_SERVER_UI_ONLY asks for the window alone ("1", or "true" in
// any letter case).
bool ui_only_mode();

// The set-up step, run once on the main thread when the event loop is ready.
VoidResult setup_app(std::shared_ptr<AppHandle> app, PhotoServerState state,
                     const std::vector<std::string>& args);

// A close request hides the window instead (outside UI-only mode).
void handle_window_event(AppHandle& app, WindowEvent& event);

// The tray menu: "open_settings" shows the window, "exit_server" ends the
// event loop with 0.
void handle_tray_menu_event(AppHandle& app, std::string_view id);

// A second start shows the window unless it asked for the background.
void handle_second_instance(AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);

// The application's identity and its window "main".
AppContext build_app_context();

}  // namespace ruk
