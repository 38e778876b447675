#pragma once

// The two forms of the application behind run_shell: the desktop one (GTK
// window with the page, tray) and the headless one.

#include <memory>
#include <string>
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

// The window and the tray need a display; the error says why there is none.
Result<std::shared_ptr<ShellApp>> make_desktop_app(ShellOptions& options,
                                                   const AppContext& context,
                                                   const std::vector<std::string>& args);
std::shared_ptr<ShellApp> make_headless_app(ShellOptions& options);

// Becomes readable once SIGINT or SIGTERM arrived at a thread that does not
// block them (block_shell_signals installs the handler that writes it).
int stop_signal_fd();

// The test-only argument that lets WebKitWebDriver drive the window.
inline constexpr const char* kAutomationArgument = "--automation";
inline constexpr const char* kHeadlessArgument = "--headless";

}  // namespace ruk::shell
