#pragma once

// The settings page in its browser-engine view, between the two desktop
// modules: the window module (desktop_shell.cpp) loads the page module
// (desktop_page.cpp) the first time the window is shown. A program started at
// login whose window is never opened so never maps the engine's libraries
// (WebKitGTK, JavaScriptCore and what they load, some 30 MB of its memory),
// nor starts the engine's processes.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_shell.hpp"
#include "shell/shell_app.hpp"

namespace ruk::shell {

// What the page takes from the window module.
struct PageHost {
  // The window the view goes into; it outlives the page's use of it, or
  // destroys the view with itself.
  GtkWindow* window = nullptr;
  int width = 0;
  int height = 0;
  // The test-only switch that lets WebKitWebDriver drive the view.
  bool automation = false;
  // A settings command the page calls: false when no command has the name.
  std::function<bool(std::string_view name, CommandCall& call)> command;
  // Runs `fn` on the main thread, at once when already there.
  std::function<void(std::function<void()>)> on_main;
  // Brings the window forward, as the shell's show does.
  std::function<void()> show_window;
};

class DesktopPage {
 public:
  virtual ~DesktopPage() = default;
  // The view inside the window, made and its page loaded on the first call;
  // null once the window is gone. Main thread.
  virtual GtkWidget* view() = 0;
  // Sends an event with a JSON payload to the page, if it has a view.
  virtual void emit(const std::string& name, const std::string& payload_json) = 0;
  // Destroys the view and its page, which ends the engine's page process;
  // the next view() makes them anew. Main thread.
  virtual void drop() = 0;
};

// What the page module's one entry (kDesktopPageEntryName) gives: sets up
// the engine (with automation, at once, so that a driver can attach before
// the window was ever shown) and makes the page, whose view comes on demand.
using DesktopPageFactory = std::shared_ptr<DesktopPage> (*)(PageHost host);

}  // namespace ruk::shell
