#include "photos/export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/clock.hpp"
#include "core/folder.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text/utf8.hpp"
#include "photos/directories.hpp"
#include "photos/photo_index.hpp"

namespace ruk {

std::vector<ExportSelectedRequestItem> collect_export_items(const ExportSelectedRequest& request) {
  std::vector<ExportSelectedRequestItem> items;
  if (request.items && !request.items->empty()) {
    items = *request.items;
  } else {
    for (const auto& id : request.photoIds) items.push_back(ExportSelectedRequestItem{id});
  }
  std::erase_if(items, [](const ExportSelectedRequestItem& i) {
    return text::trim_unicode_whitespace(i.photoId).empty();
  });
  return items;
}

std::filesystem::path product_folder(const std::filesystem::path& root,
                                     const std::optional<std::string>& product_name) {
  const std::string given = product_name.value_or("");
  std::string name = sanitize_file_name(text::trim_unicode_whitespace(given));
  if (name.empty() || name == "." || name == "..") return root;
  return root / name;
}

std::string export_base_name(const ExportSelectedRequest& request,
                             const ExportSelectedRequestItem& item, const PhotoMeta& photo) {
  std::string name = trimmed_or_default(item.fileName.value_or(""), photo.fileName);
  if (!request.includeProductName.value_or(false)) return name;
  const std::string given = item.productName.value_or("");
  std::string_view product = text::trim_unicode_whitespace(given);
  std::string prefix = product.empty() ? request.orderLineId : std::string(product);
  return prefix + "-" + name;
}

namespace {

// A photo file to export, opened where the photo directories hold it. Like
// a missing file, one that a link takes outside them is not there: the error
// number is ENOENT, or the one a stat of the path gives.
std::expected<int, int> open_export_source(const PhotoServerState& state, const std::string& path) {
  auto opened = open_photo_file(state, path);
  if (opened || opened.error() == ENOENT) return opened;
  struct stat st {};
  if (!usable_in_path(path) || ::stat(path.c_str(), &st) != 0) return std::unexpected(ENOENT);
  return opened;
}

// Why an item is not copied over a file of the photo library.
constexpr std::string_view kPhotoFileTarget = "目标文件是照片库中的照片文件，不能覆盖";

// Whether an absolute path is already lexically normal, as the paths the
// system builds are: then it is looked up as it stands, without the cost of
// making it so.
bool plainly_normal(std::string_view path) {
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.back() == '/')) return false;
  for (std::string_view part : {"//", "/./", "/../"}) {
    if (path.find(part) != std::string_view::npos) return false;
  }
  return !path.ends_with("/.") && !path.ends_with("/..");
}

std::string normal_absolute(const std::filesystem::path& path) {
  if (plainly_normal(path.native())) return path.native();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().native();
}

// The files that the photo index names as originals, previews and
// thumbnails, as absolute, lexically normal paths, set up once per export so
// that each destination costs one look-up. The selected directory may be
// configured on the photo directory's path, or reach it through a link, or
// be reached by a link that the photo directory is configured through: a
// destination is looked for under its name, where it really lies and, in a
// photo directory configured through a link, under the name the index uses.
class PhotoLibraryFiles {
 public:
  PhotoLibraryFiles(const PhotoList& photos, const std::vector<DirectoryConfig>& directories,
                    const fs::Folder& export_root)
      : root_(normal_absolute(export_root.path())) {
    files_.reserve(photos.size() * 3);
    for (const PhotoMeta& photo : photos) {
      for (const std::string* path : {&photo.originalPath, &photo.previewPath, &photo.thumbPath}) {
        if (!path->empty() && usable_in_path(*path)) files_.insert(normal_absolute(*path));
      }
    }
    for (const DirectoryConfig& dir : directories) {
      std::error_code ec;
      auto real = std::filesystem::canonical(dir.path, ec);
      if (ec) continue;
      std::filesystem::path named(normal_absolute(dir.path));
      if (real != named) linked_.emplace_back(std::move(real), std::move(named));
    }
    // Below the export root every folder is entered by name without following
    // a link, so where the root lies tells where everything below it lies.
    if (auto real = fs::path_of_open_file(export_root.fd()); real && real->native() != root_) {
      root_real_ = std::move(*real);
    }
  }

  // Whether `name` in a folder below the export root is one of the library's files.
  bool holds(const fs::Folder& folder, const std::string& name) const {
    const std::string named = normal_absolute(folder.path() / name);
    if (files_.contains(named)) return true;
    if (!root_real_ && linked_.empty()) return false;
    std::filesystem::path real(named);
    if (root_real_) {
      real = *root_real_ / real.lexically_relative(root_);
      if (files_.contains(real.native())) return true;
    }
    for (const auto& [resolved, as_configured] : linked_) {
      if (fs::is_within(real, resolved) &&
          files_.contains((as_configured / real.lexically_relative(resolved)).native())) {
        return true;
      }
    }
    return false;
  }

 private:
  std::unordered_set<std::string> files_;
  // The export root as named, and where it really lies when that differs.
  std::string root_;
  std::optional<std::filesystem::path> root_real_;
  // Photo directories configured through a link: where each really lies,
  // and its path as configured.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> linked_;
};

struct ExportCopyError {
  // The destination is a file of the photo library, left as it is.
  bool library_file = false;
  std::string text;
};
using ExportCopyResult = std::expected<void, ExportCopyError>;

// Copies an opened photo file into the export, never over its own source: a
// destination that already is the source counts as exported as it stands.
// Nor over any other file of the photo library (the selected directory may
// be the photo directory itself), which would give another photo these
// bytes under its own recorded size and MD5. The destination is named in
// its opened folder, so no link below the selected directory can send the
// copy elsewhere.
ExportCopyResult export_copy(int source, const fs::Folder& folder, const std::string& name,
                             const PhotoLibraryFiles& library) {
  struct stat st {};
  auto there = folder.entry(name);
  if (::fstat(source, &st) == 0 && there && there->st_dev == st.st_dev &&
      there->st_ino == st.st_ino) {
    return {};
  }
  if (library.holds(folder, name)) {
    return std::unexpected(ExportCopyError{true, std::string(kPhotoFileTarget)});
  }
  if (auto copied = fs::copy_file_into(source, folder, name); !copied) {
    return std::unexpected(ExportCopyError{false, copied.error()});
  }
  return {};
}

// Opens, copies and closes; the error is the system's text.
ExportCopyResult export_file(const PhotoServerState& state, const std::string& source,
                             const fs::Folder& folder, const std::string& name,
                             const PhotoLibraryFiles& library) {
  auto opened = open_export_source(state, source);
  if (!opened) return std::unexpected(ExportCopyError{false, fs::os_error_text(opened.error())});
  auto copied = export_copy(*opened, folder, name, library);
  ::close(*opened);
  return copied;
}

// Writes one of the export's own text files, unless the photo library holds
// a file of that name there; like a failed write, that is not reported.
void write_export_text(const fs::Folder& folder, const std::string& name, std::string_view text,
                       const PhotoLibraryFiles& library) {
  if (library.holds(folder, name)) return;
  (void)fs::replace_file_in(folder, name, text);
}

// A name that sanitises to nothing or to a folder reference names no file.
bool usable_file_name(const std::string& sanitised) {
  return !sanitised.empty() && sanitised != "." && sanitised != "..";
}

}  // namespace

PhotoResult<PhotoTask> export_selected(const PhotoServerState& state,
                                       const ExportSelectedRequest& req,
                                       const TransferStart& transfer,
                                       const DirectoryMoveCheck& moving) {
  PhotoTask task;
  task.id = new_uuid_v4();
  task.startedAt = now_local_string();

  auto index = read_photo_index_file(state.data_dir);
  auto no_photos = std::make_shared<const PhotoList>();
  const PhotoList& photos = index ? **index : *no_photos;

  auto root = resolve_photo_folder(state, "selected", req.orderId, req.orderLineId, req.targetDir, 1);
  if (!root) return std::unexpected(PhotoFailure{PhotoFailure::kRefused, root.error()});
  // A NUL byte would cut the folder's name short at the system call.
  if (!usable_in_path(req.orderId) || !usable_in_path(req.orderLineId) ||
      !usable_in_path(req.targetDir)) {
    return std::unexpected(
        PhotoFailure{PhotoFailure::kFailed, "创建导出目录失败: " + fs::os_error_text(EINVAL)});
  }
  // Held to the end: the files of an export that a migration's listing missed
  // would stay behind in the old place when the directory moves.
  auto leave = ask_upload_leave(root->root.native(), moving);
  if (!leave) return std::unexpected(directory_moving());
  // Every folder and file of the export is made by name from the selected
  // directory on: a link planted below it fails the step that meets it.
  auto export_root = open_photo_folder(*root, true);
  if (!export_root) {
    return std::unexpected(
        PhotoFailure{PhotoFailure::kFailed, "创建导出目录失败: " + export_root.error()});
  }

  auto items = collect_export_items(req);
  task.totalCount = static_cast<std::uint32_t>(items.size());
  const PhotoLibraryFiles library(
      photos, state.config->with([](const PhotoServerConfig& c) { return c.photoDirectories; }),
      *export_root);
  std::vector<std::string> warnings;
  const bool raw_mode = req.exportRawOriginal.value_or(false);
  for (const auto& item : items) {
    const PhotoMeta* photo = find_photo(photos, text::trim_unicode_whitespace(item.photoId));
    if (photo == nullptr) {
      ++task.failCount;
      continue;
    }
    if (item.productName && !usable_in_path(*item.productName)) {
      ++task.failCount;
      continue;
    }
    auto folder = export_root->descend(product_folder({}, item.productName), true);
    if (!folder) {
      ++task.failCount;
      continue;
    }
    std::string base = export_base_name(req, item, *photo);
    std::string file_name = sanitize_file_name(base);
    if (!usable_file_name(file_name) || !usable_in_path(file_name)) {
      ++task.failCount;
      continue;
    }
    if (!raw_mode) {
      if (auto copied = export_file(state, photo->originalPath, *folder, file_name, library)) {
        ++task.successCount;
      } else {
        ++task.failCount;
        if (copied.error().library_file) {
          warnings.push_back("[原片导出失败] " + base + ": " + copied.error().text);
        }
      }
      continue;
    }
    auto jpg = folder->descend("jpg", true);
    if (!jpg) {
      ++task.failCount;
      continue;
    }
    auto raw = folder->descend("raw", true);
    if (!raw) {
      ++task.failCount;
      continue;
    }
    if (auto preview = open_export_source(state, photo->previewPath); !preview) {
      if (preview.error() == ENOENT) {
        warnings.push_back("[jpg缺失] " + base);
      } else {
        ++task.failCount;
        warnings.push_back("[jpg导出失败] " + base);
      }
    } else {
      auto copied = export_copy(*preview, *jpg, file_name, library);
      ::close(*preview);
      if (copied) {
        ++task.successCount;
      } else if (copied.error().library_file) {
        ++task.failCount;
        warnings.push_back("[jpg导出失败] " + base + ": " + copied.error().text);
      } else {
        ++task.failCount;
        warnings.push_back("[jpg导出失败] " + base);
      }
    }
    if (!item.isOriginalImport.value_or(false)) continue;
    auto original_file = open_export_source(state, photo->originalPath);
    if (!original_file && original_file.error() == ENOENT) {
      warnings.push_back("[RAW原始文件缺失] " + base);
      continue;
    }
    std::filesystem::path original(photo->originalPath);
    std::string raw_name =
        original.has_filename() ? text::to_valid_utf8_lossy(original.filename().native()) : base;
    raw_name = sanitize_file_name(raw_name);
    if (!usable_file_name(raw_name)) raw_name = sanitize_file_name(base);
    ExportCopyResult copied = original_file
                                  ? export_copy(*original_file, *raw, raw_name, library)
                                  : ExportCopyResult(std::unexpected(ExportCopyError{
                                        false, fs::os_error_text(original_file.error())}));
    if (original_file) ::close(*original_file);
    if (!copied) warnings.push_back("[RAW导出失败] " + base + ": " + copied.error().text);
  }

  if (!warnings.empty()) {
    std::string text;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (i > 0) text += '\n';
      text += warnings[i];
    }
    write_export_text(*export_root, "export_warn.txt", text, library);
  }
  if (req.detailText && !text::trim_unicode_whitespace(*req.detailText).empty()) {
    write_export_text(*export_root, "选片详情.txt", *req.detailText, library);
  }

  task.taskType = "export";
  task.taskStatus = task.failCount > 0 ? "partial_success" : "success";
  task.message = "导出完成";
  task.finishedAt = now_local_string();
  {
    std::lock_guard lock(task_file_lock());
    // An unreadable task file is never replaced by a list that lacks its records.
    if (auto tasks = load_photo_tasks(state.data_dir)) {
      tasks->push_back(task);
      (void)save_photo_tasks(state.data_dir, *tasks);
    }
  }

  auto [record, elapsed] = finished_transfer(task.id, "export", transfer);
  record.orderId = req.orderId;
  record.orderLineId = req.orderLineId;
  record.fileName = "选片导出 " + std::to_string(task.successCount) + " 张";
  record.count = task.successCount;
  record.bytes = 0;
  record.status = task.failCount > 0 ? "failed" : "success";
  record.message = task.failCount == 0
                       ? "导出完成，耗时 " + std::to_string(elapsed) + " ms"
                       : "成功 " + std::to_string(task.successCount) + " 张，失败 " +
                             std::to_string(task.failCount) + " 张，耗时 " +
                             std::to_string(elapsed) + " ms";
  record_transfer(state, std::move(record));
  return task;
}

}  // namespace ruk
