#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/state.hpp"

namespace ruk {

struct TrayLayout;

// What code that holds the application can ask of it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Unminimises, shows and focuses the window "main".
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Sends an event with a JSON payload to the window.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Asks the event loop to end with `code`; false when the request cannot be sent.
  virtual bool request_exit(int code) = 0;
  // Shows the system's picker of one folder and calls `done` once with the
  // chosen folder (its bytes as the system gives them), or with nothing when
  // the operator cancels. Callable from any thread; returns at once.
  virtual void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Builds the tray icon with its menu (on the main thread). False when it
  // was built but no tray host shows it; the error is a failure to build it.
  virtual Result<bool> build_tray(const TrayLayout& layout) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayLayout {
  // Stands in for a tooltip where the tray has none.
  std::string title;
  std::vector<TrayMenuItem> items;
  // Receives the identifier of the chosen item, on the main thread.
  std::function<void(AppHandle&, std::string_view id)> on_menu_item;
};

enum class WindowEventKind { kCloseRequested, kOther };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kOther;
  // Set by the handler to keep a close request from closing the window.
  bool prevent_close = false;
};

// One call of a settings command from the window.
struct CommandCall {
  nlohmann::json args;
  // Receives the answer (JSON text) or the failure message.
  std::function<void(Result<std::string>)> reply;
};

// The application's identity and its one window, which shows the embedded
// page "index.html"; the headless shell has no window to give it to.
struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string publisher;
  std::string main_window_label;
  std::string main_window_title;
  int main_window_width = 0;
  int main_window_height = 0;
  int main_window_min_width = 0;
  int main_window_min_height = 0;
  bool main_window_resizable = false;
  bool main_window_maximizable = false;
};

// Everything start-up hands to the shell, in the order it hands it over.
struct ShellOptions {
  std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>
      single_instance;
  // The state and the dialog plug-in that the settings commands will reach
  // through the desktop shell; the headless shell has no use for them.
  std::optional<PhotoServerState> managed_state;
  bool dialogs = false;
  std::function<bool(std::string_view name, CommandCall& call)> command_handler;
  std::function<void(AppHandle&, WindowEvent&)> window_event_handler;
  std::function<VoidResult(std::shared_ptr<AppHandle>)> setup;
};

// Builds the application and runs its event loop on the calling thread until
// it is asked to exit (SIGINT and SIGTERM ask for exit code 0). A second start
// for the same data directory hands its arguments to the running one and
// returns 0 before anything else is built. With a display (DISPLAY or
// WAYLAND_DISPLAY) the application is the desktop one, with its window and
// tray; without one, or with the argument `--headless`, it has neither. The
// error is the text of a failed build.
Result<int> run_shell(ShellOptions options, const AppContext& context,
                      const std::vector<std::string>& args,
                      const std::filesystem::path& data_dir);

// Blocks the signals that end the event loop, so that every thread started
// later inherits the mask and only the loop receives them. Call first thing.
void block_shell_signals();

// Sets the environment the window's browser engine reads, while no thread
// can read the environment yet. Call right after block_shell_signals.
void prepare_shell_environment();

}  // namespace ruk
