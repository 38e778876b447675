// Reading and changing the configuration from the window. Every change is
// made on a copy, saved through the one writer of "config.json" and put in
// place while the configuration lock is held, so that no other change (the
// update settings, the end of a migration, another command) can land in
// between and be lost.

#include <algorithm>
#include <functional>

#include "backup/backup_schedule.hpp"
#include "commands/bodies.hpp"
#include "commands/runtime.hpp"
#include "core/config_document.hpp"
#include "core/config_file.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"

namespace ruk::commands {

namespace {

using Change = std::function<VoidResult(PhotoServerConfig&)>;

// Runs `change` on a normalized copy while the configuration lock is held. If the change or the
// save fails, the running configuration stays exactly as it was. Since `change` runs under the
// lock, it should stay short and must not ask for the configuration again through the state.
CommandResult edit_config(const PhotoServerState& state, const Change& change) {
  return state.config->with([&](PhotoServerConfig& running) -> CommandResult {
    PhotoServerConfig copy = normalize_config(running);
    if (auto changed = change(copy); !changed) return fail(changed.error());
    if (auto saved = save_config(state.data_dir, copy); !saved) return fail(saved.error());
    // Installed only after the save succeeded, so memory does not get ahead of the file. The
    // answer is then built from the installed value while the lock is still held, so it shows this
    // change and no later one.
    running = std::move(copy);
    return serialize_config_document(running);
  });
}

// The values fill DirectoryConfig by position, so their order here has to follow the order of its
// fields. Each call makes a fresh id and takes the present time.
DirectoryConfig new_directory(std::string kind, std::string_view path, bool current) {
  return DirectoryConfig{new_uuid_v4(), std::move(kind), std::string(path), current,
                         now_local_string()};
}

// Returns a reference into the given configuration, so edits through it change that copy directly.
// Anything but "backup" selects the photo directories.
std::vector<DirectoryConfig>& list_of(PhotoServerConfig& config, const std::string& kind) {
  return kind == "backup" ? config.backupDirectories : config.photoDirectories;
}

// The pointer to member picks which list to edit, so photo and backup removal share one body. An
// id that matches nothing is no error: the configuration is saved unchanged and returned.
CommandResult remove_directory(const PhotoServerState& state, const CommandArgs& args,
                               std::vector<DirectoryConfig> PhotoServerConfig::*list) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  return edit_config(state, [&](PhotoServerConfig& config) -> VoidResult {
    std::erase_if(config.*list, [&](const DirectoryConfig& d) { return d.id == *id; });
    return {};
  });
}

}  // namespace

CommandResult load_photo_server_config(const PhotoServerState& state, const CommandArgs&) {
  return serialize_config_document(state.config->snapshot());
}

CommandResult save_photo_server_config(const PhotoServerState& state, const CommandArgs& args) {
  auto read = args.record<PhotoServerConfig>("config");
  if (!read) return fail(read.error());
  // Normalized before the lock is taken, so the same value is saved, installed, handed to the
  // backup check and returned to the window.
  PhotoServerConfig config = normalize_config(std::move(*read));
  auto installed = state.config->with([&](PhotoServerConfig& running) -> VoidResult {
    // This replaces the whole configuration with the one from the window instead of altering a
    // copy of the running one, so edit_config does not fit. The order is the same: save first,
    // install second, and a failed save leaves the running one in place.
    if (auto saved = save_config(state.data_dir, config); !saved) return saved;
    running = config;
    return {};
  });
  if (!installed) return fail(installed.error());
  if (auto logged = append_log(state.data_dir, "tray", "保存服务端配置"); !logged) {
    return fail(logged.error());
  }
  // Not waited for: it only starts a backup when the saved time is now.
  (void)command_runtime().blocking.post(
      [state = state.clone(), config] { backup_after_config_save(state, config); });
  return serialize_config_document(config);
}

CommandResult add_photo_directory(const PhotoServerState& state, const CommandArgs& args) {
  auto dir_type = args.text("dirType");
  if (!dir_type) return fail(dir_type.error());
  auto path_arg = args.text("path");
  if (!path_arg) return fail(path_arg.error());
  return edit_config(state, [&](PhotoServerConfig& config) -> VoidResult {
    // The type is normalized first, and an empty result is refused. The normalized form is what
    // gets compared and stored.
    auto kind = normalize_directory_type(*dir_type);
    if (!kind) return fail("照片类型不能为空");
    std::string_view path = text::trim_unicode_whitespace(*path_arg);
    if (path.empty()) return fail("文件夹路径不能为空");
    auto& list = config.photoDirectories;
    // Looked up before the new entry is added, so the first directory of a type becomes current
    // and a second one does not. If the earlier ones of that type are all not current, the new one
    // takes the role.
    bool has_current = std::any_of(list.begin(), list.end(), [&](const DirectoryConfig& d) {
      return d.current && same_directory_type(d.dirType, *kind);
    });
    list.push_back(new_directory(*kind, path, !has_current));
    return {};
  });
}

CommandResult add_backup_directory(const PhotoServerState& state, const CommandArgs& args) {
  auto dir_type = args.text("dirType");
  if (!dir_type) return fail(dir_type.error());
  auto path_arg = args.text("path");
  if (!path_arg) return fail(path_arg.error());
  return edit_config(state, [&](PhotoServerConfig& config) -> VoidResult {
    std::string_view path = text::trim_unicode_whitespace(*path_arg);
    if (path.empty()) return fail("备份文件夹路径不能为空");
    auto kind = normalize_directory_type(*dir_type);
    if (!kind) return fail("照片类型不能为空");
    // One backup directory per kind: the new one takes the old one's place.
    std::erase_if(config.backupDirectories,
                  [&](const DirectoryConfig& d) { return same_directory_type(d.dirType, *kind); });
    // Current without a check, because the erase above removed every other backup directory of
    // this type.
    config.backupDirectories.push_back(new_directory(*kind, path, true));
    return {};
  });
}

CommandResult remove_photo_directory(const PhotoServerState& state, const CommandArgs& args) {
  return remove_directory(state, args, &PhotoServerConfig::photoDirectories);
}

CommandResult remove_backup_directory(const PhotoServerState& state, const CommandArgs& args) {
  return remove_directory(state, args, &PhotoServerConfig::backupDirectories);
}

CommandResult set_current_directory(const PhotoServerState& state, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto kind = args.text("directoryKind");
  if (!kind) return fail(kind.error());
  return edit_config(state, [&](PhotoServerConfig& config) -> VoidResult {
    auto& list = list_of(config, *kind);
    auto chosen = std::find_if(list.begin(), list.end(),
                               [&](const DirectoryConfig& d) { return d.id == *id; });
    // An entry whose type does not normalize is treated like an unknown id, since there would be
    // no group of the same type to choose within.
    if (chosen == list.end() || !normalize_directory_type(chosen->dirType)) {
      return fail("文件夹不存在");
    }
    const std::string chosen_type = chosen->dirType;
    for (auto& d : list) {
      // Only entries of the chosen type are touched. With A and B of one type and C of another,
      // choosing B clears A, sets B and leaves C as it was, so each type keeps its own current
      // directory.
      if (same_directory_type(d.dirType, chosen_type)) d.current = d.id == *id;
    }
    return {};
  });
}

}  // namespace ruk::commands
