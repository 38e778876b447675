#pragma once

// The desktop program as the window tests start it: a temporary HOME (the
// ServerProcess's), a temporary XDG_CONFIG_HOME, the display and session bus
// of the test run, and its inspector server on a free port for the driver.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_process.hpp"
#include "webdriver.hpp"

namespace ruk::test {

// The variable's value, or "" when unset.
std::string env_or_empty(const char* name);

// Whether this process runs with a display and a session bus.
bool has_display_and_bus();

struct DesktopProgram {
  TempDir xdg;
  std::uint16_t inspector_port = free_port();
  ServerProcess server;

  DesktopProgram(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                 std::string config = seeded_config());

  std::vector<std::string> environment(std::vector<std::string> extra);
  std::filesystem::path autostart_entry() const;
};

// The driver attached to a started program's window, its page loaded.
struct DrivenWindow {
  explicit DrivenWindow(const DesktopProgram& program)
      : driver(program.inspector_port), session(driver.session()) {
    session.wait_for_page();
  }
  WebDriver driver;
  WebDriverSession session;
};

// The browser engine's processes (WebKitWebProcess, WebKitNetworkProcess)
// that the program `pid` started and that still run.
std::vector<std::string> engine_processes(pid_t pid);

// Whether the program `pid` has the browser engine's library mapped.
bool maps_browser_engine(pid_t pid);

// One call of a settings command through the page's bridge: ["ok", answer
// text] or ["error", message].
nlohmann::json call_command(WebDriverSession& session, const std::string& command,
                            nlohmann::json args = nlohmann::json::object());

// Writes `png` as `name` under the build's artefact folder.
void keep_artifact(const std::string& name, const std::string& png);

}  // namespace ruk::test
