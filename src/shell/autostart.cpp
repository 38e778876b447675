#include "shell/autostart.hpp"

#include <cstdlib>

#include "core/startup.hpp"

namespace ruk::shell {

std::optional<std::string> quoted_exec_argument(const std::string& program) {
  // Two layers: the Exec rules quote the argument (a backslash before `"`,
  // `` ` ``, `$` and `\` inside the double quotes), and the string-value rules
  // of the file then read every backslash as the start of an escape, so each
  // is written twice more. `%` introduces a field code in Exec.
  std::string quoted = "\"";
  for (char c : program) {
    switch (c) {
      case '\n':
        return std::nullopt;
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

Result<std::string> autostart_entry_text(const std::string& program) {
  auto exec = quoted_exec_argument(program);
  if (!exec) return fail("程序路径含有换行符，无法写入自启动项");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=柏翎系统服务端\n"
         "Exec=" + *exec + " --background\n"
         "Terminal=false\n";
}

std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path config;
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (auto home = home_directory()) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / "ruk-photo-server.desktop";
}

}  // namespace ruk::shell
