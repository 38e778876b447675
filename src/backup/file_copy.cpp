#include "backup/file_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/crash_point.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/owned_fd.hpp"
#include "core/text/utf8.hpp"
#include "photos/directories.hpp"

namespace ruk {

const CopyWording kBackupWording = {"创建备份目录失败", "复制文件失败", "备份文件校验失败",
                                    "覆盖备份文件失败", "写入备份文件失败"};
const CopyWording kMigrationWording = {"创建迁移目录失败", "复制迁移文件失败", "迁移文件校验失败",
                                       "覆盖迁移文件失败", "写入迁移文件失败"};

namespace {

constexpr std::string_view kTempSuffix = ".ruk-backup-tmp";

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Components components_of(std::string_view path) {
  Components out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t cut = path.find('/', pos);
    if (cut == std::string_view::npos) cut = path.size();
    std::string_view part = path.substr(pos, cut - pos);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    pos = cut + 1;
  }
  return out;
}

std::string message(const char* head, std::string_view detail) {
  return std::string(head) + ": " + std::string(detail);
}

// The folders a walk leaves alone: by their paths as written, and the
// existing ones as folders too, so that a skip folder reached under another
// spelling of its path (a link above it, a bind mount) is left all the same.
class SkipFolders {
 public:
  explicit SkipFolders(const std::vector<std::string>& paths) : paths_(paths) {
    for (const auto& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        folders_.emplace_back(st.st_dev, st.st_ino);
      }
    }
  }

  bool by_path(std::string_view path) const {
    return std::any_of(paths_.begin(), paths_.end(),
                       [&](const std::string& p) { return path_at_or_under(path, p); });
  }
  bool by_folder(const struct stat& st) const {
    return std::find(folders_.begin(), folders_.end(), std::pair(st.st_dev, st.st_ino)) !=
           folders_.end();
  }

 private:
  const std::vector<std::string>& paths_;
  std::vector<std::pair<dev_t, ino_t>> folders_;
};

// An upload's temporary file of a process that ended before it could finish
// goes once it is old enough; the upload of a running process keeps writing
// to its own, and renames it within moments of the last write.
void remove_if_abandoned(int dir, const char* name, TimePoint now) {
  if (!fs::is_temp_file_name(name)) return;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  auto modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (now - modified >= kAbandonedUploadAge) ::unlinkat(dir, name, 0);
}

// Walks one folder; `relative` is the folder's path below the source root.
class Walker {
 public:
  Walker(const std::string& target_root, const SkipFolders& skip, const ListedItem& listed)
      : target_root_(target_root), skip_(skip), listed_(listed), now_(clock_now()) {}

  VoidResult walk(const std::filesystem::path& dir, const std::filesystem::path& relative,
                  bool top = true) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      // A folder below the root removed since it was listed (an order line
      // deleted meanwhile) holds nothing to copy; the root itself must be there.
      if (errno == ENOENT && !top) return {};
      return fail("读取照片目录失败: " + fs::os_error_text(errno));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(handle, ::closedir);
    while (true) {
      errno = 0;
      struct dirent* entry = ::readdir(handle);
      if (entry == nullptr) {
        if (errno != 0) return fail("读取照片目录失败: " + fs::os_error_text(errno));
        return {};
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::filesystem::path path = dir / std::string(name);
      if (skip_.by_path(path.native())) continue;
      // Before its metadata is read: such a file may be renamed or removed
      // at any moment, which must not fail the walk.
      if (is_scratch_file_name(name)) {
        remove_if_abandoned(::dirfd(handle), entry->d_name, now_);
        continue;
      }
      struct stat st {};
      int err = fs::testing::injected_fault("stat", path);
      if (err == 0 && ::lstat(path.c_str(), &st) != 0) err = errno;
      // Removed since it was listed (a photo a client deleted meanwhile): no
      // part of the task, and no reason to fail the whole night's backup.
      if (err == ENOENT) continue;
      if (err != 0) return fail("读取照片文件信息失败: " + fs::os_error_text(err));
      std::filesystem::path rel = relative / std::string(name);
      if (S_ISREG(st.st_mode)) {
        listed_(item_for(path, rel, st));
      } else if (S_ISDIR(st.st_mode) && !skip_.by_folder(st)) {
        if (auto walked = walk(path, rel, false); !walked) return walked;
      }
    }
  }

 private:
  BackupFileItem item_for(const std::filesystem::path& path, const std::filesystem::path& rel,
                          const struct stat& st) const {
    std::filesystem::path target = std::filesystem::path(target_root_) / rel;
    BackupFileItem item;
    item.sourcePath = text::to_valid_utf8_lossy(path.native());
    item.targetPath = text::to_valid_utf8_lossy(target.native());
    item.tempPath = text::to_valid_utf8_lossy(backup_temp_path(target.native()));
    item.fileSize = static_cast<std::uint64_t>(st.st_size);
    item.mtime = st.st_mtim.tv_sec >= 0 ? std::to_string(st.st_mtim.tv_sec) : "";
    item.status = "waiting";
    return item;
  }

  const std::string& target_root_;
  const SkipFolders& skip_;
  const ListedItem& listed_;
  const TimePoint now_;
};

// Makes the target's folder, creating folders only below the rule's root.
VoidResult make_target_folder(const std::filesystem::path& folder, const FolderRule& rule) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (!path_at_or_under(folder.native(), rule.root.native())) {
    return fail("目标路径不在任务目录内");
  }
  if (::stat(rule.root.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT || !rule.may_create_root) return fail(fs::os_error_text(err));
    if (int e = fs::testing::injected_fault("mkdir", rule.root)) return fail(fs::os_error_text(e));
    // Only the root itself: a missing parent means a disk that is not there.
    if (::mkdir(rule.root.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(fs::os_error_text(errno));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return fail(fs::os_error_text(ENOTDIR));
  }
  if (int e = fs::testing::injected_fault("mkdir", folder)) return fail(fs::os_error_text(e));
  return fs::create_directories(folder);
}

// Copies the content into a fresh temporary file, with the source's
// permission bits, and syncs it.
VoidResult copy_content(const std::filesystem::path& source, const std::filesystem::path& temp) {
  if (int e = fs::testing::injected_fault("open", source)) return fail(fs::os_error_text(e));
  OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(fs::os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(fs::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (int e = fs::testing::injected_fault("open", temp)) return fail(fs::os_error_text(e));
  // Never through a link planted at the temporary name, never onto a file
  // that could not be removed.
  OwnedFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(fs::os_error_text(errno));
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  bool kernel_copy = true;
  std::unique_ptr<char[]> buffer;
  constexpr std::size_t kChunk = 1 << 20;
  while (true) {
    if (int e = fs::testing::injected_fault("write", temp)) return fail(fs::os_error_text(e));
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 8 * kChunk, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return fail(fs::os_error_text(errno));
      }
      kernel_copy = false;
      buffer = std::make_unique<char[]>(kChunk);
    }
    ssize_t got = ::read(in.get(), buffer.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_error_text(errno));
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t n = ::write(out.get(), buffer.get() + done, static_cast<std::size_t>(got - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fs::os_error_text(errno));
      }
      done += n;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return fail(fs::os_error_text(errno));
  if (int e = fs::testing::injected_fault("sync", temp)) return fail(fs::os_error_text(e));
  // On disk before it is checked, so the check reads what a power cut keeps.
  if (::fsync(out.get()) != 0) return fail(fs::os_error_text(errno));
  if (::close(out.release()) != 0) return fail(fs::os_error_text(errno));
  return {};
}

void unlink_temp(const std::filesystem::path& temp) {
  if (temp.native().ends_with(kTempSuffix)) ::unlink(temp.c_str());
}

}  // namespace

bool path_at_or_under(std::string_view path, std::string_view base) {
  Components p = components_of(path);
  Components b = components_of(base);
  if (p.absolute != b.absolute || p.parts.size() < b.parts.size()) return false;
  return std::equal(b.parts.begin(), b.parts.end(), p.parts.begin());
}

bool same_path_text(std::string_view a, std::string_view b) {
  Components ca = components_of(a);
  Components cb = components_of(b);
  return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

std::string relocated_path(std::string_view path, std::string_view from, std::string_view to) {
  auto normal = [](std::string_view p) { return std::filesystem::path(p).lexically_normal(); };
  std::filesystem::path below = normal(path).lexically_relative(normal(from));
  if (below.empty() || below == ".") return std::string(to);
  return (std::filesystem::path(to) / below).native();
}

std::optional<std::string> last_component(std::string_view path) {
  Components c = components_of(path);
  if (c.parts.empty() || c.parts.back() == "..") return std::nullopt;
  return std::string(c.parts.back());
}

namespace {

VoidResult walk_tree(const std::string& source_root, const std::string& dir,
                     const std::string& target_root, const std::vector<std::string>& skip_dirs,
                     const ListedItem& listed) {
  // The walked folder's path below the source root, component by component.
  Components root = components_of(source_root);
  Components walked = components_of(dir);
  std::filesystem::path relative;
  std::size_t skip = path_at_or_under(dir, source_root) ? root.parts.size() : 0;
  for (std::size_t i = skip; i < walked.parts.size(); ++i) relative /= std::string(walked.parts[i]);
  SkipFolders skip_folders(skip_dirs);
  Walker walker(target_root, skip_folders, listed);
  return walker.walk(dir, relative);
}

}  // namespace

VoidResult collect_backup_files(const std::string& source_root, const std::string& dir,
                                const std::string& target_root,
                                const std::vector<std::string>& skip_dirs, FileItems& items) {
  return walk_tree(source_root, dir, target_root, skip_dirs,
                   [&](const BackupFileItem& item) { items.push_back(item); });
}

VoidResult collect_backup_files(const std::string& source_root, const std::string& dir,
                                const std::string& target_root,
                                const std::vector<std::string>& skip_dirs,
                                std::vector<BackupFileItem>& items) {
  FileItems found;
  auto walked = collect_backup_files(source_root, dir, target_root, skip_dirs, found);
  for (std::size_t i = 0; i < found.size(); ++i) items.push_back(found.at(i));
  return walked;
}

std::vector<std::string> migration_skip_dirs(const PhotoServerConfig& config,
                                             const std::string& source, const std::string& target) {
  // A backup directory kept inside its photo directory (or any other
  // configured folder there) is no part of the move: its entry would still
  // name the old place, and the run ends by removing the folders it emptied.
  std::vector<std::string> skip{target};
  for (const auto* list : {&config.photoDirectories, &config.backupDirectories}) {
    for (const auto& other : *list) {
      // Not the directory itself, nor one around it: that would leave out all.
      if (!other.path.empty() && !path_at_or_under(source, other.path)) {
        skip.push_back(other.path);
      }
    }
  }
  return skip;
}

VoidResult collect_migration_files(const PhotoServerConfig& config, const DirectoryConfig& entry,
                                   const std::string& target, FileItems& items) {
  return collect_migration_files(config, entry, target,
                                 [&](const BackupFileItem& item) { items.push_back(item); });
}

VoidResult collect_migration_files(const PhotoServerConfig& config, const DirectoryConfig& entry,
                                   const std::string& target, const ListedItem& listed) {
  return walk_tree(entry.path, entry.path, target, migration_skip_dirs(config, entry.path, target),
                   listed);
}

bool is_scratch_file_name(std::string_view name) {
  return name.ends_with(kTempSuffix) || is_photo_scratch_name(name);
}

std::string backup_temp_path(std::string_view target_path) {
  std::filesystem::path target{std::string(target_path)};
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    name = "backup-file";
  }
  return (target.parent_path() / (name + std::string(kTempSuffix))).native();
}

void remove_temp_copy(const BackupFileItem& item) {
  if (!std::string_view(item.tempPath).ends_with(kTempSuffix)) return;
  if (item.tempPath != backup_temp_path(item.targetPath)) return;
  ::unlink(item.tempPath.c_str());
}

VoidResult copy_through_temp(const std::filesystem::path& source,
                             const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::uint64_t size, std::string_view md5, const CopyWording& wording,
                             const FolderRule& folders) {
  if (auto parent = target.parent_path(); !parent.empty()) {
    if (auto made = make_target_folder(parent, folders); !made) {
      return fail(message(wording.directory, made.error()));
    }
  }
  unlink_temp(temp);
  if (auto copied = copy_content(source, temp); !copied) {
    // A part-written copy is worth nothing and may fill the disk.
    unlink_temp(temp);
    return fail(message(wording.copy, copied.error()));
  }
  if (int e = crash_point::reached("copy-before-verify", temp)) {
    return fail(message(wording.copy, fs::os_error_text(e)));
  }
  auto verified = verify_file(temp, size, md5);
  if (!verified) return fail(verified.error());
  if (!*verified) {
    unlink_temp(temp);
    return fail(wording.check);
  }
  if (int e = crash_point::reached("after-temp-copy", target)) {
    return fail(message(wording.write, fs::os_error_text(e)));
  }
  if (int e = fs::testing::injected_fault("rename", target)) {
    return fail(message(wording.write, fs::os_error_text(e)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    // A folder standing at the target cannot be replaced by a file.
    bool folder = err == EISDIR || err == ENOTEMPTY || err == EEXIST;
    return fail(message(folder ? wording.replace : wording.write, fs::os_error_text(err)));
  }
  fs::sync_directory(target.parent_path());
  if (int e = crash_point::reached("after-rename", target)) {
    return fail(message(wording.write, fs::os_error_text(e)));
  }
  return {};
}

bool folder_at_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  struct stat o {};
  if (::stat(outer.c_str(), &o) != 0) return false;
  char* real = ::realpath(inner.c_str(), nullptr);
  if (real == nullptr) return false;
  std::filesystem::path p = real;
  std::free(real);
  while (true) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == o.st_dev && st.st_ino == o.st_ino) return true;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

}  // namespace ruk
