// The two commands that reach the desktop: the folder picker of the shell
// and the file manager.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "commands/bodies.hpp"
#include "core/fs.hpp"
#include "core/json/writer.hpp"
#include "core/process.hpp"
#include "core/text/utf8.hpp"
#include "shell/app_shell.hpp"

namespace ruk::commands {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// "file://" and the absolute path with every other byte percent-encoded: the
// opener then never reads the path as an option ("-x") or as an address of
// another kind ("https:..."), whatever the folder is called.
Result<std::string> file_uri(const std::string& path) {
  std::string absolute = path;
  if (!path.starts_with('/')) {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return fail(fs::os_error_text(errno));
    absolute = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute) {
    if (unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

}  // namespace

CommandResult open_directory(const PhotoServerState&, const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return fail(path.error());
  auto uri = file_uri(*path);
  if (!uri) return fail("打开目录失败: " + uri.error());
  // The file manager outlives the call and any trouble of ours; what it
  // reports about the folder is its own business.
  process::DetachOptions options;
  options.new_session = true;
  options.null_streams = true;
  if (auto started = process::spawn_detached({"xdg-open", *uri}, options); !started) {
    return fail("打开目录失败: " + started.error());
  }
  return std::string("null");
}

void choose_directory(const PhotoServerState& state, const CommandArgs&, Answer answer) {
  auto app = state.app_handle->get();
  // Before the shell is up there is no picker to show: as if cancelled.
  if (!app) {
    answer(std::string("null"));
    return;
  }
  // The answer goes with the picker's callback: no thread waits for the operator.
  app->pick_folder([answer](std::optional<std::filesystem::path> chosen) {
    if (!chosen) {
      answer(std::string("null"));
      return;
    }
    const std::string& bytes = chosen->native();
    // A path changed to make it valid text would name another folder.
    if (!text::is_valid_utf8(bytes)) {
      answer(fail("所选文件夹路径不是有效的 UTF-8 文本: " + text::to_valid_utf8_lossy(bytes)));
      return;
    }
    std::string quoted;
    json::append_quoted(quoted, bytes);
    answer(std::move(quoted));
  });
}

}  // namespace ruk::commands
