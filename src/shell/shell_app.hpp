#pragma once

// The two forms of the application behind run_shell: the desktop one (GTK
// window with the page, tray) and the headless one.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/app_shell.hpp"

namespace ruk::shell {

class ShellApp : public AppHandle {
 public:
  // A second start's arguments, from the single-instance thread.
  virtual void second_start(std::vector<std::string> args, std::string cwd) = 0;
  // Runs the set-up step, then the event loop; the loop's exit code.
  virtual Result<int> run() = 0;
};

// What the desktop application takes from the program that loads it: the
// window and the tray live in a module of their own (below), which links
// none of the program's code.
struct DesktopHost {
  // Readable once a stop signal arrived (stop_signal_fd()).
  int stop_fd = -1;
  // Replaces the file `target` with `bytes` through a temporary beside it,
  // unsynced, making its missing folders (0700) first; false when it could not.
  std::function<bool(const std::filesystem::path& target, std::string_view bytes)> replace_file;
  // Loads the page module the program carries in itself (the browser
  // engine's view with the settings page, wanted at the window's first
  // show); the address of its entry kDesktopPageEntryName.
  std::function<Result<void*>()> load_page_module;
};

// The window and the tray need a display; the error says why there is none.
// The desktop module is carried inside the program and loaded only when a
// display is there: a program without one never maps the toolkit, nor the
// browser engine, which a second module brings in at the window's first
// show (some 35 MB of resident memory each).
Result<std::shared_ptr<ShellApp>> load_desktop_app(ShellOptions& options,
                                                   const AppContext& context,
                                                   const std::vector<std::string>& args);
std::shared_ptr<ShellApp> make_headless_app(ShellOptions& options);

// The desktop module's one entry, found by the name kDesktopFactoryName.
using DesktopAppFactory = Result<std::shared_ptr<ShellApp>> (*)(
    ShellOptions& options, const AppContext& context, const std::vector<std::string>& args,
    DesktopHost host);
inline constexpr const char* kDesktopFactoryName = "ruk_desktop_app_factory";
inline constexpr const char* kDesktopPageEntryName = "ruk_desktop_page_factory";

// Becomes readable once SIGINT or SIGTERM arrived at a thread that does not
// block them (block_shell_signals installs the handler that writes it).
int stop_signal_fd();

// The test-only argument that lets WebKitWebDriver drive the window.
inline constexpr const char* kAutomationArgument = "--automation";
inline constexpr const char* kHeadlessArgument = "--headless";

}  // namespace ruk::shell
