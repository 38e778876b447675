#include "commands/migration_target.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "backup/file_copy.hpp"

namespace ruk::commands {

namespace {

using std::filesystem::path;

bool folder_exists(const path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A target that is not made yet is where its nearest existing ancestor is.
path nearest_existing(path p) {
  while (!folder_exists(p)) {
    if (!p.has_relative_path()) break;
    p = p.parent_path();
  }
  return p;
}

struct Target {
  path written;
  path existing;  // the target itself, or its nearest existing ancestor
  bool made = false;

  // At or inside `folder`, by the text as written or by the folders it reaches.
  bool at_or_inside(const std::string& folder) const {
    return path_at_or_under(written.native(), folder) || folder_at_or_inside(existing, folder);
  }
  bool same_as(const std::string& folder) const {
    return same_path_text(written.native(), folder) ||
           (made && folder_at_or_inside(written, folder) && folder_at_or_inside(folder, written));
  }
  bool holds(const std::string& folder) const {
    return path_at_or_under(folder, written.native()) ||
           (made && folder_at_or_inside(folder, written));
  }
};

}  // namespace

std::optional<std::string> migration_target_refusal(const PhotoServerConfig& config,
                                                    const DirectoryConfig& source,
                                                    const std::string& target_text) {
  const std::string& source_path = source.path;
  if (same_path_text(target_text, source_path)) return "新文件夹不能与源文件夹相同";
  if (path_at_or_under(target_text, source_path)) return "新文件夹不能放在源文件夹内部";

  if (!path(target_text).is_absolute()) {
    return fmt::format("新文件夹路径必须是绝对路径: {}", target_text);
  }
  Target target{target_text, nearest_existing(target_text), folder_exists(target_text)};
  if (target.same_as(source_path)) return "新文件夹不能与源文件夹相同";
  if (target.at_or_inside(source_path)) return "新文件夹不能放在源文件夹内部";
  // The run ends by removing the source's emptied folders: a target around
  // the source would be walked past and the source's files lost with it.
  if (target.holds(source_path)) {
    return fmt::format("新文件夹不能包含源文件夹: {} 包含 {}", target_text, source_path);
  }

  // Copies landing in another directory would replace its files, and one
  // that moved under the target would be emptied by the run.
  for (const auto* list : {&config.photoDirectories, &config.backupDirectories}) {
    for (const auto& other : *list) {
      if (&other == &source || other.path.empty()) continue;
      if (target.same_as(other.path)) {
        return fmt::format("新文件夹不能与其他已配置的文件夹相同: {} 与 {}", target_text, other.path);
      }
      if (target.at_or_inside(other.path)) {
        return fmt::format("新文件夹不能放在其他已配置的文件夹内部: {} 位于 {} 内", target_text,
                           other.path);
      }
      if (target.holds(other.path)) {
        return fmt::format("新文件夹不能包含其他已配置的文件夹: {} 包含 {}", target_text,
                           other.path);
      }
    }
  }
  return std::nullopt;
}

}  // namespace ruk::commands
