/*
 * Prepares a program under test with its own XDG folders and an inspector port, then looks at it
 * from outside. The constructor builds the environment and hands it to the server process together
 * with the arguments, but starts nothing. Once the program runs, /proc tells which engine
 * processes and libraries it has, and a WebDriver session carries commands through the page's
 * message handler.
 */
#include "desktop_program.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ruk::test {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A variable set to an empty string counts as missing here, just like an unset one.
bool has_display_and_bus() {
  return !env_or_empty("DISPLAY").empty() && !env_or_empty("DBUS_SESSION_BUS_ADDRESS").empty();
}

// environment() runs while `server` is being initialised and reads `xdg` and `inspector_port`, so
// both must stay declared before `server` in the struct.
DesktopProgram::DesktopProgram(std::vector<std::string> args, std::vector<std::string> extra_env,
                               std::string config)
    : server(std::move(config), environment(std::move(extra_env))) {
  server.set_arguments(std::move(args));
}

std::vector<std::string> DesktopProgram::environment(std::vector<std::string> extra) {
  std::filesystem::create_directories(xdg.path() / "config");
  std::filesystem::create_directories(xdg.path() / "cache");
  // The program uses XDG_RUNTIME_DIR for its instance socket only when the folder is the user's
  // alone, hence mode 0700 whatever the umask.
  std::filesystem::create_directories(xdg.path() / "runtime");
  ::chmod((xdg.path() / "runtime").c_str(), 0700);
  for (std::string e : {"DISPLAY=" + env_or_empty("DISPLAY"),
                        "XAUTHORITY=" + env_or_empty("XAUTHORITY"),
                        "DBUS_SESSION_BUS_ADDRESS=" + env_or_empty("DBUS_SESSION_BUS_ADDRESS"),
                        std::string("GDK_BACKEND=x11"),
                        "XDG_CONFIG_HOME=" + (xdg.path() / "config").string(),
                        "XDG_CACHE_HOME=" + (xdg.path() / "cache").string(),
                        "XDG_RUNTIME_DIR=" + (xdg.path() / "runtime").string(),
                        "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port)}) {
    extra.push_back(e);
  }
  return extra;
}

std::filesystem::path DesktopProgram::autostart_entry() const {
  return xdg.path() / "config" / "autostart" / "ruk-photo-server.desktop";
}

std::vector<std::string> engine_processes(pid_t pid) {
  std::vector<std::string> found;
  // With an error code, an unreadable /proc gives an empty result instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = slurp(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold blanks, never ") ".
    auto close = stat.rfind(") ");
    auto open = stat.find(" (");
    if (close == std::string::npos || open == std::string::npos) continue;
    // For "42 (WebKitWebProces) S 7", the text after ") " yields state S and parent 7.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    std::string name = stat.substr(open + 2, close - open - 2);
    // Only direct children count, and zombies (Z) have already ended. The kernel cuts these names
    // to 15 characters, so a full WebKitWebProcess would never match; the prefix does.
    if (parent == pid && name.starts_with("WebKit") && state != "Z") found.push_back(name);
  }
  return found;
}

bool maps_browser_engine(pid_t pid) {
  return slurp("/proc/" + std::to_string(pid) + "/maps").find("libwebkit2gtk") != std::string::npos;
}

nlohmann::json call_command(WebDriverSession& session, const std::string& command,
                            nlohmann::json args) {
  // The handler's reply is a promise, so the script must be asynchronous. A rejection also calls
  // `done`, so the caller gets an error pair rather than waiting for the script time-out.
  return session.execute_async(
      "const [command, args, done] = arguments;"
      "window.webkit.messageHandlers.ruk.postMessage(JSON.stringify({command, args}))"
      "  .then((answer) => done(['ok', answer]), (e) => done(['error', e.message]));",
      nlohmann::json::array({command, args}));
}

void keep_artifact(const std::string& name, const std::string& png) {
  std::filesystem::create_directories(RUK_ARTIFACT_DIR);
  std::ofstream(std::filesystem::path(RUK_ARTIFACT_DIR) / name, std::ios::binary) << png;
}

}  // namespace ruk::test
