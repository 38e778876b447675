#include "backup/migration_run.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "backup/file_copy.hpp"
#include "backup/migration_relist.hpp"
#include "backup/run_steps.hpp"
#include "backup/task_records.hpp"
#include "core/clock.hpp"
#include "core/config_file.hpp"
#include "core/crash_point.hpp"
#include "core/fs.hpp"
#include "core/logs.hpp"
#include "photos/photo_index.hpp"

namespace ruk {

namespace {

using Clock = std::chrono::steady_clock;

// What the source was when this attempt read it; a source that changed
// before its removal keeps its place.
using SourceIdentity = fs::FileIdentity;
using fs::identity_of;

struct Moved {
  std::string md5;
};
struct Verified {
  std::string md5;
  SourceIdentity source;
};
struct Failed {
  std::string message;
};
using MoveOutcome = std::variant<Moved, Verified, Failed>;

// Brings one file to the point where its target holds a verified copy; the
// source is removed later, once the task file that says so is on disk.
MoveOutcome prepare_move(const BackupFileItem& item, const FolderRule& folders) {
  struct stat st {};
  if (::stat(item.sourcePath.c_str(), &st) != 0) {
    // Moved by an earlier attempt that ended before it could say so: only
    // the digest recorded before that source was removed can prove it.
    if (errno == ENOENT && item.md5 && !item.md5->empty()) {
      auto present = verify_file(item.targetPath, item.fileSize, *item.md5);
      if (!present) return Failed{present.error()};
      if (*present) return Moved{*item.md5};
    }
    return Failed{"源文件不存在"};
  }
  if (!S_ISREG(st.st_mode)) return Failed{"源文件不存在"};
  // A target that is the source itself would pass its check, and the only
  // copy would then be removed.
  if (fs::same_file(item.sourcePath, item.targetPath)) {
    return Failed{fmt::format("迁移目标与源文件是同一文件: {}", item.sourcePath)};
  }
  SourceIdentity source = identity_of(st);
  // Afresh on every attempt: a digest stored by an earlier attempt may
  // describe content the source no longer has.
  auto md5 = file_md5_hex(item.sourcePath);
  if (!md5) return Failed{md5.error()};
  auto present = verify_file(item.targetPath, item.fileSize, *md5);
  if (!present) return Failed{present.error()};
  if (!*present) {
    auto copied =
        copy_through_temp(item.sourcePath, item.targetPath, backup_temp_path(item.targetPath),
                          item.fileSize, *md5, kMigrationWording, folders);
    if (!copied) return Failed{copied.error()};
  }
  return Verified{std::move(*md5), source};
}

// Removes a source whose verified copy is recorded on disk.
MoveOutcome remove_source(const BackupFileItem& item, const Verified& verified) {
  struct stat st {};
  if (::stat(item.sourcePath.c_str(), &st) != 0 || !(identity_of(st) == verified.source)) {
    return Failed{"迁移期间源文件已改变，已保留源文件"};
  }
  if (int e = fs::testing::injected_fault("unlink", item.sourcePath)) {
    return Failed{"删除源文件失败: " + fs::os_error_text(e)};
  }
  if (::unlink(item.sourcePath.c_str()) != 0) {
    return Failed{"删除源文件失败: " + fs::os_error_text(errno)};
  }
  if (int e = crash_point::reached("after-source-removal", item.sourcePath)) {
    return Failed{"删除源文件失败: " + fs::os_error_text(e)};
  }
  return Moved{verified.md5};
}

Result<run_steps::Found<StoredMigrationTask>> find_or_fail(TaskList<StoredMigrationTask>& list,
                                                          const std::string& id) {
  return run_steps::find_with_items(list, id, "迁移任务不存在");
}

// What the end of a run needs of its task besides the items.
struct Ended {
  std::string id;
  std::string directoryId;
  std::string directoryKind;
  std::string sourcePath;
  std::string targetPath;
  std::uint32_t failCount = 0;
};

bool moved(FileStatus status) {
  return status == FileStatus::kSuccess || status == FileStatus::kSkipped;
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A photo's three paths, by number: 0 is the original's.
std::string& photo_path(PhotoMeta& photo, int field) {
  return field == 0 ? photo.originalPath : field == 1 ? photo.previewPath : photo.thumbPath;
}

// Lock order: the photo index lock may be held while the task file's lock is
// taken (the index follows the moved files), never the other way round.
class MigrationRun {
 public:
  MigrationRun(const PhotoServerState& state, std::string id) : state_(state), id_(std::move(id)) {}

  // A resumed task first takes in what its source holds now (uploads into
  // the old place while it stood, photos deleted meanwhile).
  VoidResult relist_if_resumed() {
    bool resumed = false;
    auto read =
        read_migration_tasks(state_.data_dir, [&](const std::vector<StoredMigrationTask>& tasks) {
          for (const auto& t : tasks) {
            if (t.id == id_) {
              resumed = t.taskStatus == "resuming";
              break;
            }
          }
        });
    if (!read) return fail(read.error());
    if (!resumed) return {};
    auto relisted = relist_migration_source(state_, id_);
    if (!relisted) return fail(relisted.error());
    if (!*relisted) return {};
    // What the walk could not see might stay behind in a folder the settings
    // would no longer name: nothing moves, and the task can be resumed again.
    const std::string why = std::move(**relisted);
    auto saved = save_end(id_, "failed", why);
    return fail(saved ? why : saved.error());
  }

  VoidResult move_files() {
    std::size_t from = 0;
    while (true) {
      auto begun = begin_next(from);
      if (!begun) return fail(begun.error());
      if (!*begun) {
        if (pending_.empty()) return {};
        if (auto drained = drain(); !drained) return drained;
        from = 0;
        continue;
      }
      const run_steps::Begun& file = **begun;
      MoveOutcome outcome = prepare_move(file.item, FolderRule{target_root_, true});
      if (auto* verified = std::get_if<Verified>(&outcome)) {
        // The digest goes into the task file with the file still "copying":
        // a restart then finds the source gone and the target proving it.
        if (auto r = record(file.position, MoveOutcome{*verified}); !r) return r;
        pending_.push_back(Pending{file.position, file.item, std::move(*verified)});
      } else if (auto r = record(file.position, outcome); !r) {
        return r;
      }
      from = file.position + 1;
      if (!pending_.empty() && Clock::now() - last_drain_ >= drain_interval()) {
        if (auto drained = drain(); !drained) return drained;
      }
    }
  }

  VoidResult finish() {
    Ended ended;
    auto decided = edit_migration_tasks(
        state_.data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
          auto found = find_or_fail(list, id_);
          if (!found) return fail(found.error());
          StoredMigrationTask& t = *found->task;
          recount_migration_task(t, *found->files);
          ended = Ended{t.id, t.directoryId, t.directoryKind, t.sourcePath, t.targetPath,
                        t.failCount};
          if (t.failCount == 0) return TaskSave::kNone;  // saved after the switch
          end_task(t, "partial_success", "迁移失败，部分文件未完成");
          give_up_older_migration_files(list, t);
          return TaskSave::kNow;
        });
    if (!decided) return decided;
    auto folders = moved_folders();
    if (!folders) return fail(folders.error());
    // Moved files answer from their new place even while others wait.
    auto rewritten = rewrite_photo_index(ended, /*switching=*/ended.failCount == 0);
    if (ended.failCount > 0) return rewritten;

    if (auto flushed = flush_migration_tasks(state_.data_dir); !flushed) return flushed;
    auto switched = switch_directory(ended);
    if (!switched || !rewritten) {
      // Not "success" while the settings or the photo index still name the
      // old place: a resumption switches again.
      std::string why = !switched ? switched.error() : rewritten.error();
      auto saved = save_end(ended.id, "failed", why);
      return fail(saved ? why : saved.error());
    }
    if (int e = crash_point::reached("after-switch", state_.data_dir)) {
      return fail(fs::os_error_text(e));
    }
    if (auto saved = save_end(ended.id, "success", "迁移完成"); !saved) return saved;
    if (!*switched) return fail("迁移目录不存在");
    remove_emptied_folders(ended.sourcePath, *folders);
    return {};
  }

 private:
  struct Pending {
    std::size_t position;
    BackupFileItem item;
    Verified verified;
  };

  Result<std::optional<run_steps::Begun>> begin_next(std::size_t from) {
    std::optional<run_steps::Begun> begun;
    auto began = edit_migration_tasks(
        state_.data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
          auto found = find_or_fail(list, id_);
          if (!found) return fail(found.error());
          StoredMigrationTask& t = *found->task;
          // Files waiting for their source's removal are "copying" until then:
          // a search from the start must not take them up again.
          begun = run_steps::begin_next_file(t, *found->files, from,
                                             /*restart=*/pending_.empty());
          if (!begun) return TaskSave::kNone;
          if (t.taskStatus != "resuming") t.taskStatus = "running";
          t.message = "正在迁移";
          target_root_ = t.targetPath;
          return TaskSave::kProgress;
        });
    if (!began) return fail(began.error());
    return begun;
  }

  VoidResult record(std::size_t position, const MoveOutcome& outcome) {
    return edit_migration_tasks(
        state_.data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
          auto found = find_or_fail(list, id_);
          if (!found) return fail(found.error());
          StoredMigrationTask& t = *found->task;
          FileItems& files = *found->files;
          if (position >= files.size()) return fail("迁移文件不存在");
          if (auto* failed = std::get_if<Failed>(&outcome)) {
            run_steps::set_file_status(t, files, position, FileStatus::kFailed);
            files.set_message(position, failed->message);
            t.message = failed->message;
          } else if (auto* moved = std::get_if<Moved>(&outcome)) {
            run_steps::set_file_status(t, files, position, FileStatus::kSuccess);
            files.set_md5(position, moved->md5);
            files.set_message(position, std::nullopt);
          } else {
            files.set_md5(position, std::get<Verified>(outcome).md5);
          }
          return TaskSave::kProgress;
        });
  }

  // Writes the task file, then removes the sources whose copies it records.
  VoidResult drain() {
    auto started = Clock::now();
    if (auto flushed = flush_migration_tasks(state_.data_dir); !flushed) return flushed;
    last_drain_ = Clock::now();
    flush_cost_ = last_drain_ - started;
    std::vector<Pending> batch = std::move(pending_);
    pending_.clear();
    for (const auto& p : batch) {
      if (auto r = record(p.position, remove_source(p.item, p.verified)); !r) return r;
    }
    return {};
  }

  // As often as the store writes progress: once a second, less often when
  // the task file is large enough to make writing it costly.
  Clock::duration drain_interval() const {
    return std::max<Clock::duration>(std::chrono::seconds(1), 4 * flush_cost_);
  }

  static void end_task(StoredMigrationTask& t, const char* status, const std::string& message) {
    t.taskStatus = status;
    t.message = message;
    t.currentFileName.reset();
    t.finishedAt = now_local_string();
  }

  VoidResult save_end(const std::string& id, const char* status, const std::string& message) {
    return edit_migration_tasks(
        state_.data_dir, [&](TaskList<StoredMigrationTask>& list) -> Result<TaskSave> {
          StoredMigrationTask* task = list.find(id);
          if (task == nullptr) return fail("迁移任务不存在");
          end_task(*task, status, message);
          give_up_older_migration_files(list, *task);
          return TaskSave::kNow;
        });
  }

  // Points the directory's entry at the new path and saves the settings:
  // false when the entry is gone.
  Result<bool> switch_directory(const Ended& task) {
    return state_.config->with([&](PhotoServerConfig& config) -> Result<bool> {
      auto& list =
          task.directoryKind == "backup" ? config.backupDirectories : config.photoDirectories;
      auto entry = std::find_if(list.begin(), list.end(),
                                [&](const DirectoryConfig& d) { return d.id == task.directoryId; });
      if (entry == list.end()) return false;
      // The running settings keep the new path even when the save fails:
      // the files are there now.
      entry->path = task.targetPath;
      if (auto saved = save_config(state_.data_dir, config); !saved) return fail(saved.error());
      return true;
    });
  }

  // The folders the files this task moved have left.
  Result<std::set<std::string>> moved_folders() {
    std::set<std::string> folders;
    auto read = read_migration_items(
        state_.data_dir, id_,
        [&](const StoredMigrationTask* task, const FileItems* files) -> VoidResult {
          if (task == nullptr) return fail("迁移任务不存在");
          std::optional<std::string_view> last_folder;
          for (std::size_t i = 0; i < files->size(); ++i) {
            if (files->status(i) != FileStatus::kSuccess) continue;
            if (auto folder = files->source_folder(i); folder && folder != last_folder) {
              folders.emplace(*folder);
              last_folder = folder;
            }
          }
          return {};
        });
    if (!read) return fail(read.error());
    return folders;
  }

  // The photo index names each photo's files by path. Those this task moved
  // name their new place, an original with the size and digest of the bytes
  // its move verified there. At the switch, every other path in the old place
  // names the new one as well, so that the index names nothing in a folder
  // that the settings no longer name, but for a file still there that is not
  // in the new place (it came after the run's last look: it stays where it
  // is, named where it is); an original that no move of this task put in the
  // new place takes the size and digest of the bytes it finds there, and one
  // named in the new place already those of the bytes this task moved there.
  // Paths in another configured directory inside the old place stay as
  // they are.
  VoidResult rewrite_photo_index(const Ended& task, bool switching) {
    const std::vector<std::string> skip =
        migration_skip_dirs(state_.config->snapshot(), task.sourcePath, task.targetPath);
    auto in_old_place = [&](const std::string& path) {
      return !path.empty() && path_at_or_under(path, task.sourcePath) &&
             std::none_of(skip.begin(), skip.end(),
                          [&](const std::string& s) { return path_at_or_under(path, s); });
    };
    std::lock_guard lock(*state_.photo_index_lock);
    // Looked at in place first: a migration of a folder that no photo lies
    // in (a backup directory) copies nothing of a large index.
    bool any = false;
    auto looked = read_photo_index(state_, [&](const PhotoList& photos) {
      any = std::any_of(photos.begin(), photos.end(), [&](const PhotoMeta& p) {
        return in_old_place(p.originalPath) || in_old_place(p.previewPath) ||
               in_old_place(p.thumbPath);
      });
    });
    if (!looked) return fail(looked.error());
    if (!any) return {};
    auto photos = load_photo_index(state_);
    if (!photos) return fail(photos.error());

    bool changed = false;
    const std::string now = now_local_string();
    auto take_bytes = [&](PhotoMeta& photo, std::uint64_t size, const std::string& md5) {
      if (photo.fileSize == size && photo.md5 == md5) return;
      photo.fileSize = size;
      photo.md5 = md5;
      photo.updatedAt = now;
      changed = true;
    };
    // Paths no move of this task explains, looked at on disk once the task
    // file is free again.
    struct Unexplained {
      std::uint32_t photo;
      int field;
    };
    std::vector<Unexplained> unexplained;
    auto read = read_migration_items(
        state_.data_dir, id_,
        [&](const StoredMigrationTask* t, const FileItems* files) -> VoidResult {
          if (t == nullptr) return fail("迁移任务不存在");
          SourceLookup lookup(*files);
          for (std::uint32_t p = 0; p < photos->size(); ++p) {
            PhotoMeta& photo = (*photos)[p];
            for (int field = 0; field < 3; ++field) {
              std::string& path = photo_path(photo, field);
              if (!in_old_place(path)) {
                // Named in the new place already (a move of an earlier run):
                // the bytes there may be newer ones this run brought.
                if (field != 0 || path.empty() || !path_at_or_under(path, task.targetPath))
                  continue;
                auto at = lookup.find(relocated_path(path, task.targetPath, task.sourcePath));
                if (!at || !moved(files->status(*at)) || files->target_path(*at) != path) continue;
                if (auto md5 = files->md5(*at)) take_bytes(photo, files->file_size(*at), *md5);
                continue;
              }
              auto at = lookup.find(path);
              if (!at || !moved(files->status(*at))) {
                if (switching) unexplained.push_back({p, field});
                continue;
              }
              if (std::string target = files->target_path(*at); path != target) {
                path = std::move(target);
                changed = true;
              }
              if (field == 0) {
                if (auto md5 = files->md5(*at)) take_bytes(photo, files->file_size(*at), *md5);
              }
            }
          }
          return {};
        });
    if (!read) return fail(read.error());
    for (const auto& u : unexplained) {
      PhotoMeta& photo = (*photos)[u.photo];
      std::string& path = photo_path(photo, u.field);
      std::string moved_to = relocated_path(path, task.sourcePath, task.targetPath);
      const bool there = regular_file(moved_to);
      if (!there && regular_file(path)) continue;
      path = std::move(moved_to);
      changed = true;
      if (u.field == 0 && there) {
        struct stat st {};
        auto md5 = file_md5_hex(path);
        if (md5 && ::stat(path.c_str(), &st) == 0) {
          take_bytes(photo, static_cast<std::uint64_t>(st.st_size), *md5);
        }
      }
    }
    if (!changed) return {};
    return save_photo_index(state_, std::move(*photos));
  }

  // The old place is never removed with what is in it: only the folders that
  // the move emptied go, deepest first. Files that arrived after the task
  // was made, and entries the walk passes over, stay where they are.
  static void remove_emptied_folders(const std::string& source_root,
                                     const std::set<std::string>& moved_from) {
    const std::filesystem::path root = source_root;
    std::set<std::pair<std::size_t, std::string>, std::greater<>> folders;
    auto depth = [](const std::filesystem::path& p) {
      return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
    };
    folders.emplace(depth(root), root.native());
    for (const auto& folder : moved_from) {
      std::filesystem::path p = folder.empty() ? std::filesystem::path("/") : std::filesystem::path(folder);
      while (!p.empty() && path_at_or_under(p.native(), root.native()) &&
             !same_path_text(p.native(), root.native())) {
        if (!folders.emplace(depth(p), p.native()).second) break;
        p = p.parent_path();
      }
    }
    for (const auto& [d, folder] : folders) ::rmdir(folder.c_str());
    // A link as the old place: the link goes once what it points to is empty.
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && folder_is_empty(root)) {
      ::unlink(root.c_str());
    }
  }

  static bool folder_is_empty(const std::filesystem::path& dir) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return false;
    bool empty = true;
    while (struct dirent* e = ::readdir(handle)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(handle);
    return empty;
  }

  const PhotoServerState& state_;
  const std::string id_;
  std::string target_root_;
  std::vector<Pending> pending_;
  Clock::time_point last_drain_ = Clock::now();
  Clock::duration flush_cost_{};
};

void log_migration(const PhotoServerState& state, const std::string& line) {
  (void)append_log(state.data_dir, "migration", line);
}

}  // namespace

VoidResult run_migration_task(const PhotoServerState& state, const std::string& task_id) {
  std::unique_lock run_lock(*state.migration_run_lock, std::try_to_lock);
  if (!run_lock.owns_lock()) return fail("已有迁移任务正在执行");
  struct FlushAtEnd {
    const std::filesystem::path& data_dir;
    ~FlushAtEnd() { (void)flush_migration_tasks(data_dir); }
  } flush_at_end{state.data_dir};
  // The items stay in memory for the run's steps, and go once it has ended.
  TaskPin pin = pin_migration_task(state.data_dir, task_id);
  MigrationRun run(state, task_id);
  if (auto relisted = run.relist_if_resumed(); !relisted) return relisted;
  if (auto moved = run.move_files(); !moved) return moved;
  return run.finish();
}

void migration_thread(PhotoServerState state, std::string task_id) {
  if (auto ran = run_migration_task(state, task_id); !ran) {
    log_migration(state, "迁移失败: " + ran.error());
  }
}

void resume_migration_thread(PhotoServerState state, std::string task_id) {
  if (auto ran = run_migration_task(state, task_id); !ran) {
    log_migration(state, "继续迁移失败: " + ran.error());
  }
}

}  // namespace ruk
