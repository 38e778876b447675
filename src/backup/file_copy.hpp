#pragma once

// What backups and migrations share: the walk of a source tree into file
// items, the MD5 of a file, the size-and-digest check and the verified copy
// through a temporary file beside the target.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/file_items.hpp"
#include "core/config.hpp"
#include "core/file_digest.hpp"
#include "core/result.hpp"

namespace ruk {

// Appends a waiting item for every regular file under `dir` (depth first, in
// listing order), its target the same relative path under `target_root`.
// Passed over: entries at or under one of `skip_dirs` (as written, or, for
// one that exists, the same folder reached by another path); everything that
// is not a regular file or a folder (links, sockets, pipes, devices), a
// link's target never walked; and the files the system itself keeps under a
// name for a moment (is_scratch_file_name), which are no photos and may be
// gone before their copy. An upload's temporary file older than a day was
// left by a process that ended before it could finish, and is removed on the
// way. "读取照片目录失败: {}", "读取照片文件信息失败: {}".
VoidResult collect_backup_files(const std::string& source_root, const std::string& dir,
                                const std::string& target_root,
                                const std::vector<std::string>& skip_dirs, FileItems& items);
// The same as records, for callers that want them so.
VoidResult collect_backup_files(const std::string& source_root, const std::string& dir,
                                const std::string& target_root,
                                const std::vector<std::string>& skip_dirs,
                                std::vector<BackupFileItem>& items);

// The files a migration of the directory `entry` of `config` to `target`
// moves: its tree, less the target and every other configured photo or backup
// directory inside it, which stay where they are with all below them.
VoidResult collect_migration_files(const PhotoServerConfig& config, const DirectoryConfig& entry,
                                   const std::string& target, FileItems& items);
// The same, each item handed to `listed` as the walk finds it, for a caller
// that keeps only some of them.
using ListedItem = std::function<void(const BackupFileItem& item)>;
VoidResult collect_migration_files(const PhotoServerConfig& config, const DirectoryConfig& entry,
                                   const std::string& target, const ListedItem& listed);
// The folders such a migration leaves where they are: the target, and every
// other configured directory inside the source (by path as written).
std::vector<std::string> migration_skip_dirs(const PhotoServerConfig& config,
                                             const std::string& source, const std::string& target);

// Whether a file name is one of the system's own short-lived files: a copy's
// temporary "<name>.ruk-backup-tmp", or a scratch file of the photo library.
bool is_scratch_file_name(std::string_view name);

// How old an upload's temporary file must be before a walk takes it for one
// that a killed process left. A running upload writes to its file at least
// every minute or so (the minimum body rate fills the write buffer) and ends
// within the day (the body limit at that rate).
inline constexpr std::chrono::hours kAbandonedUploadAge{24};

// The temporary copy of a target: "<target>.ruk-backup-tmp" beside it
// ("backup-file.ruk-backup-tmp" when the target has no usable file name).
std::string backup_temp_path(std::string_view target_path);

// Removes an item's temporary copy, but only a path that is the temporary
// name of the item's own target: a task file edited by hand must never make a
// run, a resumption or the repair delete anything else. Failures are ignored.
void remove_temp_copy(const BackupFileItem& item);

// The messages of one kind of run for the steps of copy_through_temp.
struct CopyWording {
  const char* directory;  // the target's folder cannot be made
  const char* copy;       // the copy cannot be written
  const char* check;      // the copy does not match
  const char* replace;    // the target cannot be replaced (a folder stands there)
  const char* write;      // the copy cannot be renamed into place
};
extern const CopyWording kBackupWording;
extern const CopyWording kMigrationWording;

// Where a run may make folders: only below `root`. A root that does not exist
// (a backup disk that is not mounted) fails the copy with the wording's
// directory message instead of filling the system disk; a migration may make
// its own root, never the root's missing parents.
struct FolderRule {
  std::filesystem::path root;
  bool may_create_root = false;
};

// Copies `source` to `temp`, syncs and verifies the copy against `size` and
// `md5`, renames it over `target` (atomic: the target holds its old content
// or the verified copy, never anything else) and syncs the folder. A copy
// that does not match is removed; a verified copy whose rename failed stays
// under its temporary name for the next attempt.
VoidResult copy_through_temp(const std::filesystem::path& source,
                             const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::uint64_t size, std::string_view md5, const CopyWording& wording,
                             const FolderRule& folders);

// Lexical path tests, component by component as written: repeated and
// trailing separators and "." do not count; nothing is resolved.
bool path_at_or_under(std::string_view path, std::string_view base);
bool same_path_text(std::string_view a, std::string_view b);
// The path that `path`, at or under `from`, has when `from` is moved to `to`.
std::string relocated_path(std::string_view path, std::string_view from, std::string_view to);

// Whether `inner` is the folder `outer` or lies inside it, seen through links
// and bind mounts: `inner`'s real path and each of its parents are compared
// with `outer` by device and inode. False when either cannot be reached.
bool folder_at_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The last component of a path text, or none.
std::optional<std::string> last_component(std::string_view path);

}  // namespace ruk
