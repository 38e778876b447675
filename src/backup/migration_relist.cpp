#include "backup/migration_relist.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/file_copy.hpp"
#include "backup/run_steps.hpp"
#include "backup/task_records.hpp"
#include "photos/photo_index.hpp"
#include "photos/upload_gate.hpp"

namespace ruk {

namespace {

// Files looked up in the task's list at a time: the list is read under the
// task file's lock, which the window's status polls wait for, so the walk
// itself runs outside it.
constexpr std::size_t kBatch = 512;

bool moved(FileStatus status) {
  return status == FileStatus::kSuccess || status == FileStatus::kSkipped;
}

bool entry_missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string normal_text(std::string_view path) {
  return std::filesystem::path(path).lexically_normal().native();
}

std::string_view last_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One listed file that the walk found, with what it found of it.
struct Found {
  std::uint32_t position = 0;
  std::uint64_t size = 0;
  std::string mtime;
};

// A listed file still to move whose source is gone.
struct Gone {
  std::uint32_t position = 0;
  std::string source;
  bool named = false;
};

class Relisting {
 public:
  Relisting(const PhotoServerState& state, std::string id) : state_(state), id_(std::move(id)) {}

  Result<std::optional<std::string>> run() {
    if (auto read = read_head(); !read) return fail(read.error());
    // Not there at all (a disk that is not mounted, its link pointing
    // nowhere): nothing can have come in, and nothing can be told gone.
    struct stat root {};
    if (::stat(source_.c_str(), &root) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return std::nullopt;
    }
    // From before the walk until the list says what it found, as when the
    // task was made: an upload whose file takes its name meanwhile is then
    // either listed or refused (the task is "resuming", so no new one starts).
    std::optional<ClosedToUploads> closed;
    if (directory_kind_ != "backup") closed.emplace(source_);

    const PhotoServerConfig config = state_.config->snapshot();
    DirectoryConfig entry;
    entry.id = directory_id_;
    entry.path = source_;
    std::vector<BackupFileItem> batch;
    VoidResult looked;
    auto walked = collect_migration_files(config, entry, target_, [&](const BackupFileItem& item) {
      if (!looked) return;
      batch.push_back(item);
      if (batch.size() >= kBatch) {
        looked = look_up(batch);
        batch.clear();
      }
    });
    if (looked && !batch.empty()) looked = look_up(batch);
    if (!looked) return fail(looked.error());
    if (!walked) return std::optional<std::string>(walked.error());

    if (directory_kind_ != "backup") {
      if (auto found = find_gone(); !found) return fail(found.error());
      if (!gone_.empty()) mark_named();
    }
    if (auto applied = apply(); !applied) return fail(applied.error());
    return std::nullopt;
  }

 private:
  // The task's places, and a look-up over its list as a run holds it.
  VoidResult read_head() {
    return read_migration_items(
        state_.data_dir, id_,
        [&](const StoredMigrationTask* task, const FileItems* items) -> VoidResult {
          if (task == nullptr) return fail("迁移任务不存在");
          source_ = task->sourcePath;
          target_ = task->targetPath;
          directory_id_ = task->directoryId;
          directory_kind_ = task->directoryKind;
          items_ = items;
          size_ = items->size();
          lookup_ = std::make_unique<SourceLookup>(*items);
          seen_.assign(size_, false);
          return {};
        });
  }

  // The list this listing looks into is the one the run holds, unchanged:
  // only the run changes it, and it has not begun to move files.
  VoidResult same_list(const StoredMigrationTask* task, const FileItems* items) const {
    if (task == nullptr) return fail("迁移任务不存在");
    if (items != items_ || items->size() != size_) return fail("迁移文件不存在");
    return {};
  }

  VoidResult look_up(const std::vector<BackupFileItem>& batch) {
    return read_migration_items(
        state_.data_dir, id_,
        [&](const StoredMigrationTask* task, const FileItems* items) -> VoidResult {
          if (auto same = same_list(task, items); !same) return same;
          for (const auto& walked : batch) {
            auto at = lookup_->find(walked.sourcePath);
            if (!at) {
              arrived_.push_back(walked);
              continue;
            }
            seen_[*at] = true;
            const FileStatus status = items->status(*at);
            Found found{static_cast<std::uint32_t>(*at), walked.fileSize, walked.mtime};
            if (moved(status)) {
              again_.push_back(std::move(found));
            } else if (items->file_size(*at) != walked.fileSize ||
                       items->mtime(*at) != walked.mtime) {
              // Written again before it moved: checked and copied by the
              // size it has now, never refused for the size it had.
              changed_.push_back(std::move(found));
            }
          }
          return {};
        });
  }

  // Files still to move that the walk did not find, gone from a folder that
  // is still there: deleted, not unreachable. A copy at the target does not
  // hold such a file in the list (an attempt that ended before it could say
  // so may have made it); one that the move recorded a digest for does, since
  // its move may have been all but recorded, and the move proves it.
  VoidResult find_gone() {
    return read_migration_items(
        state_.data_dir, id_,
        [&](const StoredMigrationTask* task, const FileItems* items) -> VoidResult {
          if (auto same = same_list(task, items); !same) return same;
          std::unordered_map<std::string, bool> folder_there;
          for (std::size_t i = 0; i < size_; ++i) {
            if (seen_[i] || moved(items->status(i))) continue;
            auto folder = items->source_folder(i);
            if (!folder) continue;
            auto [it, added] = folder_there.try_emplace(std::string(*folder), false);
            if (added) {
              struct stat st {};
              it->second = ::stat(it->first.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (!it->second) continue;
            std::string source = items->source_path(i);
            if (!entry_missing(source)) continue;
            if (items->md5(i) && !entry_missing(items->target_path(i))) continue;
            gone_.push_back(Gone{static_cast<std::uint32_t>(i), std::move(source), false});
          }
          return {};
        });
  }

  // Which of the gone files a photo of the index still names. Looked at once
  // for all of them, by name first, so that only paths that may match are
  // made normal.
  void mark_named() {
    std::unordered_map<std::string, std::vector<std::size_t>> by_path;
    std::unordered_set<std::string_view> names;
    for (std::size_t g = 0; g < gone_.size(); ++g) {
      by_path[normal_text(gone_[g].source)].push_back(g);
      names.insert(last_name(gone_[g].source));
    }
    std::lock_guard lock(*state_.photo_index_lock);
    auto read = read_photo_index(state_, [&](const PhotoList& photos) {
      for (const auto& photo : photos) {
        for (const std::string* path :
             {&photo.originalPath, &photo.previewPath, &photo.thumbPath}) {
          if (path->empty() || !names.contains(last_name(*path))) continue;
          auto it = by_path.find(normal_text(*path));
          if (it == by_path.end()) continue;
          for (std::size_t g : it->second) gone_[g].named = true;
        }
      }
    });
    // An index that cannot be read tells nothing gone for sure.
    if (!read) {
      for (auto& g : gone_) g.named = true;
    }
  }

  VoidResult apply() {
    std::vector<std::size_t> leaving;
    for (const auto& g : gone_) {
      if (!g.named) leaving.push_back(g.position);
    }
    std::sort(leaving.begin(), leaving.end());
    if (again_.empty() && changed_.empty() && leaving.empty() && arrived_.empty()) return {};
    lookup_.reset();
    return edit_migration_tasks(
        state_.data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
          StoredMigrationTask* task = list.find(id_);
          auto items = task ? list.items(*task) : Result<FileItems*>(nullptr);
          if (!items) return fail(items.error());
          if (auto same = same_list(task, *items); !same) return fail(same.error());
          FileItems& files = **items;
          for (const auto& f : again_) {
            files.relist(f.position, f.size, f.mtime);
            files.set_status(f.position, FileStatus::kWaiting);
            files.set_message(f.position, std::nullopt);
          }
          for (const auto& f : changed_) files.relist(f.position, f.size, f.mtime);
          files.remove(leaving);
          for (std::size_t i = 0; i < arrived_.size(); ++i) files.push_back(arrived_.at(i));
          recount_migration_task(*task, files);
          return TaskSave::kNow;
        });
  }

  const PhotoServerState& state_;
  const std::string id_;
  std::string source_;
  std::string target_;
  std::string directory_id_;
  std::string directory_kind_;
  const FileItems* items_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<SourceLookup> lookup_;
  std::vector<bool> seen_;
  std::vector<Found> again_;
  std::vector<Found> changed_;
  std::vector<Gone> gone_;
  FileItems arrived_;
};

}  // namespace

Result<std::optional<std::string>> relist_migration_source(const PhotoServerState& state,
                                                           const std::string& task_id) {
  return Relisting(state, task_id).run();
}

std::vector<std::string> migration_copies_of(const PhotoServerState& state,
                                             const std::string& path) {
  std::vector<std::pair<std::string, std::string>> places;
  auto read =
      read_migration_tasks(state.data_dir, [&](const std::vector<StoredMigrationTask>& tasks) {
        for (const auto& t : tasks) {
          if (t.directoryKind == "backup" || t.taskStatus == "success") continue;
          if (path_at_or_under(path, t.sourcePath) && !same_path_text(path, t.sourcePath)) {
            places.emplace_back(t.sourcePath, t.targetPath);
          }
        }
      });
  std::vector<std::string> copies;
  if (!read || places.empty()) return copies;
  const PhotoServerConfig config = state.config->snapshot();
  for (const auto& [source, target] : places) {
    // A file in another directory inside the old place is no part of the move.
    const auto skip = migration_skip_dirs(config, source, target);
    if (std::any_of(skip.begin(), skip.end(),
                    [&](const std::string& s) { return path_at_or_under(path, s); })) {
      continue;
    }
    copies.push_back(relocated_path(path, source, target));
  }
  return copies;
}

}  // namespace ruk
