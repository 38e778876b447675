// The autostart entry: its text, and that a desktop-entry reader gets the
// program's path back from it, whatever characters the path holds.

#include <gtest/gtest.h>

#include <glib.h>

#include "shell/autostart.hpp"

namespace ruk::shell {
namespace {

// What a desktop-entry reader makes of the entry's Exec line: the string
// value unescaped, the arguments split by the shell's quoting rules, "%%"
// turned back into "%".
std::vector<std::string> exec_arguments(const std::string& entry) {
  // Whatever fails to load, to be found or to be parsed leaves `args` empty, so the caller's
  // comparison fails and prints the entry.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> args;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    // First of two unescaping layers: the key file turns `\\` into `\`, so `\\$HOME` in the file
    // arrives here as `\$HOME`, and the shell parse below makes it `$HOME`.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a != nullptr; ++a) {
        std::string arg = *a;
        // The search resumes after the "%" that was kept, so that it cannot pair with the next
        // one: "%%%%" gives "%%", not "%".
        for (auto pos = arg.find("%%"); pos != std::string::npos; pos = arg.find("%%", pos + 1)) {
          arg.erase(pos, 1);
        }
        args.push_back(arg);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return args;
}

// Checks each path twice: the exact quoted text, then the round trip through the reader above,
// which must give back the path as one argument.
TEST(AutostartEntry, ExecQuotesThePathForEveryCharacterItMayHold) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // The raw strings show the text as it stands in the file, escaped for both layers: one backslash
  // in the path becomes four, which the key file halves to two and the shell parse to one.
  const std::vector<Case> cases = {
      {"/opt/ruk/ruk-photo-server", R"("/opt/ruk/ruk-photo-server")"},
      {"/home/studio/My Apps/ruk photo", R"("/home/studio/My Apps/ruk photo")"},
      {R"(/srv/it's "quoted"/p)", R"("/srv/it's \\"quoted\\"/p")"},
      {"/srv/$HOME/p", R"("/srv/\\$HOME/p")"},
      {"/srv/`id`/p", R"("/srv/\\`id\\`/p")"},
      {R"(/srv/back\slash/p)", R"("/srv/back\\\\slash/p")"},
      {"/srv/100%/p%u", R"("/srv/100%%/p%%u")"},
      {"/srv/柏翎/p;&|<>*?", R"("/srv/柏翎/p;&|<>*?")"},
      {"/srv/tab\there", "\"/srv/tab\there\""},
  };
  for (const auto& c : cases) {
    auto exec = quoted_exec_argument(c.path);
    ASSERT_TRUE(exec.has_value()) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
    auto text = autostart_entry_text(c.path);
    ASSERT_TRUE(text.has_value()) << c.path;
    EXPECT_EQ(exec_arguments(*text), (std::vector<std::string>{c.path, "--background"})) << *text;
  }
}

TEST(AutostartEntry, TheWholeTextNamesTheProductAndStartsInTheBackground) {
  EXPECT_EQ(*autostart_entry_text("/opt/ruk/ruk-photo-server"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=柏翎系统服务端\n"
            "Exec=\"/opt/ruk/ruk-photo-server\" --background\n"
            "Terminal=false\n");
}

TEST(AutostartEntry, APathWithALineFeedCannotBeQuoted) {
  // Key files are read line by line, so a raw line feed would cut the Exec value short.
  EXPECT_FALSE(quoted_exec_argument("/srv/a\nb").has_value());
  auto text = autostart_entry_text("/srv/a\nb");
  ASSERT_FALSE(text.has_value());
  EXPECT_FALSE(text.error().empty());
}

TEST(AutostartEntry, LivesInTheAutostartFolderOfTheConfigurationHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied before the first `setenv`, which may invalidate what `getenv` returned; afterwards
  // `old_xdg` only tells whether the variable was set.
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/studio", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // EXPECT rather than ASSERT, here and below: a mismatch must not skip restoring the environment
  // for later tests in this process.
  EXPECT_EQ(autostart_entry_path(), std::filesystem::path("/cfg/autostart/ruk-photo-server.desktop"));
  // Unset, empty or relative: the default under the home.
  for (const char* value : {"", "relative/cfg"}) {
    ::setenv("XDG_CONFIG_HOME", value, 1);
    EXPECT_EQ(autostart_entry_path(),
              std::filesystem::path("/home/studio/.config/autostart/ruk-photo-server.desktop"));
  }
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(autostart_entry_path(),
            std::filesystem::path("/home/studio/.config/autostart/ruk-photo-server.desktop"));
  ::setenv("HOME", saved_home.c_str(), 1);
  // If it was not set before, the `unsetenv` above has already restored that state.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
}  // namespace ruk::shell
