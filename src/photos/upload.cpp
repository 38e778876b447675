#include "photos/upload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include "core/clock.hpp"
#include "core/crash_point.hpp"
#include "core/ids.hpp"
#include "http/query.hpp"
#include "photos/directories.hpp"
#include "photos/photo_index.hpp"
#include "photos/variants.hpp"

namespace ruk {

namespace {

// Writes go to disk in pieces of this size, however small the reads of the
// body are.
constexpr std::size_t kWriteBuffer = 1024 * 1024;

PhotoFailure refused(std::string message) { return {PhotoFailure::kRefused, std::move(message)}; }
PhotoFailure failed(std::string message) { return {PhotoFailure::kFailed, std::move(message)}; }
// A configured folder path as one place, however it is written (doubled or
// trailing separators, "." components).
std::filesystem::path normal_folder(const std::string& path) {
  std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The words the health answer gives while a migration runs, which clients know.
// Whether the file held open is the one at `path` now: another upload of the
// same file renamed over it otherwise.
bool stands_at(const OwnedFd& held, const std::filesystem::path& path) {
  struct stat written {};
  struct stat now {};
  return ::fstat(held.get(), &written) == 0 && ::stat(path.c_str(), &now) == 0 &&
         written.st_dev == now.st_dev && written.st_ino == now.st_ino;
}

// An original's new bytes stand at their path, and the save that was to name
// them has failed (a full disk under the data folder, say). Where
// "photos.json" holds the photo at that path, the record stays: the settling
// at the next start gives the entry the size and MD5 of the bytes there, and
// a later save that names them takes the record away. Anywhere else no
// entry would name the file after a restart, and it goes, as if the upload
// had not come; the client has its error and sends it again.
void keep_or_take_back(const PhotoServerState& state, const std::string& photo_id,
                       StoredUpload& file) {
  if (!file.record) return;
  auto saved = find_photo_in_file(state.data_dir, photo_id);
  // An index that cannot be read tells nothing: the start settles it.
  if (!saved || (*saved && (*saved)->originalPath == path_text(file.path))) {
    file.record->keep();
    return;
  }
  auto directories =
      state.config->with([](const PhotoServerConfig& c) { return c.photoDirectories; });
  auto folder = open_stored_folder(directories, file.path.parent_path(), false);
  struct stat written {};
  if (folder && ::fstat(file.bytes.get(), &written) == 0) {
    const std::string name = file.path.filename().string();
    auto there = folder->entry(name);
    // Another upload of the same file may have put its own bytes there.
    if (there && there->st_dev == written.st_dev && there->st_ino == written.st_ino) {
      (void)folder->remove_entry(name);
    }
  }
  file.record->remove();
}

}  // namespace

void set_upload_field(UploadForm& form, std::string_view name, std::string value) {
  static constexpr std::array<std::pair<std::string_view, std::string UploadForm::*>, 12> kFields{{
      {"kind", &UploadForm::kind},
      {"orderId", &UploadForm::orderId},
      {"orderLineId", &UploadForm::orderLineId},
      {"photoId", &UploadForm::photoId},
      {"fileName", &UploadForm::fileName},
      {"targetDir", &UploadForm::targetDir},
      {"directoryType", &UploadForm::directoryType},
      {"tenantId", &UploadForm::tenantId},
      {"shootRound", &UploadForm::shootRound},
      {"variantSource", &UploadForm::variantSource},
      {"previewQuality", &UploadForm::previewQuality},
      {"thumbQuality", &UploadForm::thumbQuality},
  }};
  for (const auto& [field_name, member] : kFields) {
    if (field_name == name) {
      form.*member = std::move(value);
      return;
    }
  }
}

std::uint32_t parse_shoot_round(std::string_view text) {
  return static_cast<std::uint32_t>(
      http::parse_decimal(text, std::numeric_limits<std::uint32_t>::max()).value_or(1));
}

std::uint8_t parse_quality(std::string_view text, std::uint8_t fallback) {
  return static_cast<std::uint8_t>(
      http::parse_decimal(text, std::numeric_limits<std::uint8_t>::max()).value_or(fallback));
}

PhotoResult<IncomingPhotoFile> IncomingPhotoFile::start(const PhotoServerState& state,
                                                        const UploadForm& form,
                                                        const DirectoryMoveCheck& moving) {
  bool incomplete = form.orderId.empty() || form.orderLineId.empty() || form.photoId.empty() ||
                    form.fileName.empty() || form.kind.empty();
  // A NUL byte can name nothing on disk: such a value is as good as missing.
  for (const auto* t :
       {&form.orderId, &form.orderLineId, &form.photoId, &form.fileName, &form.targetDir}) {
    if (!usable_in_path(*t)) incomplete = true;
  }
  if (incomplete) return std::unexpected(refused("上传参数不完整"));
  auto dir_kind = normalize_directory_type(form.directoryType);
  if (!dir_kind) return std::unexpected(refused("directoryType不能为空"));
  auto folder = resolve_photo_folder(state, *dir_kind, form.orderId, form.orderLineId,
                                     form.targetDir, parse_shoot_round(form.shootRound));
  if (!folder) return std::unexpected(refused(folder.error()));
  const PhotoPaths paths = photo_paths(folder->path(), form.fileName);
  std::filesystem::path target;
  PhotoFolder holder = *folder;
  if (form.kind == "original" || form.kind == "raw") {
    target = paths.original;
  } else if (form.kind == "preview") {
    target = paths.preview;
    holder = holder / "qonjpg" / std::string(kPreviewFolder);
  } else if (form.kind == "thumb") {
    target = paths.thumb;
    holder = holder / "qonjpg" / std::string(kThumbFolder);
  } else {
    return std::unexpected(refused("照片类型无效"));
  }
  // Before anything is written there, the probe included.
  const std::string directory = folder->root.native();
  if (!ask_upload_leave(directory, moving)) return std::unexpected(directory_moving());
  if (auto writable = check_disk_writable(holder); !writable) {
    return std::unexpected(PhotoFailure{PhotoFailure::kNoSpace, writable.error()});
  }
  // Made and entered name by name: a link standing for any folder below the
  // photo directory fails the upload instead of taking the file elsewhere.
  auto dir = open_photo_folder(holder, true);
  if (!dir) return std::unexpected(failed("创建照片目录失败: " + dir.error()));
  auto file = fs::AtomicFile::create_in(*dir, target.filename().string());
  if (!file) return std::unexpected(failed("写入照片失败: " + file.error()));
  const bool original = form.kind == "original" || form.kind == "raw";
  return IncomingPhotoFile(state, form.photoId, original, directory, moving, std::move(target),
                           std::move(*file));
}

IncomingPhotoFile::IncomingPhotoFile(const PhotoServerState& state, std::string photo_id,
                                     bool original, std::string directory,
                                     DirectoryMoveCheck moving, std::filesystem::path target,
                                     fs::AtomicFile file)
    : data_dir_(state.data_dir),
      config_(state.config),
      photo_id_(std::move(photo_id)),
      original_(original),
      directory_(std::move(directory)),
      moving_(std::move(moving)),
      target_(std::move(target)),
      file_(std::move(file)),
      md5_(std::make_unique<Digest>(Digest::Kind::kMd5)) {
  buffer_.reserve(kWriteBuffer);
}

bool IncomingPhotoFile::directory_still_configured() const {
  return config_->read([&](const PhotoServerConfig& config, auto) {
    const auto& dirs = config.photoDirectories;
    // As it was read at the start, unless the settings were saved meanwhile.
    if (std::any_of(dirs.begin(), dirs.end(),
                    [&](const DirectoryConfig& d) { return d.path == directory_; })) {
      return true;
    }
    const std::filesystem::path mine = normal_folder(directory_);
    return std::any_of(dirs.begin(), dirs.end(),
                       [&](const DirectoryConfig& d) { return normal_folder(d.path) == mine; });
  });
}

PhotoResult<void> IncomingPhotoFile::write(std::string_view bytes) {
  md5_->update(bytes);
  size_ += bytes.size();
  if (buffer_.size() + bytes.size() > kWriteBuffer) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  buffer_.append(bytes);
  return {};
}

PhotoResult<void> IncomingPhotoFile::flush() {
  if (auto w = file_.write(buffer_); !w) return std::unexpected(failed("写入照片失败: " + w.error()));
  buffer_.clear();
  return {};
}

PhotoResult<StoredUpload> IncomingPhotoFile::finish() {
  if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  // Not synced, a measured choice: uploads keep pace with writing the same
  // bytes unsynced (bench/photos_bench.sh), which a sync per file would not.
  if (auto c = file_.close(fs::Sync::kNo); !c) {
    return std::unexpected(failed("写入照片失败: " + c.error()));
  }
  // Held until the file has its name: a migration that begins to list the
  // directory after this either finds the file or has refused it here. One
  // that began after the start and has ended meanwhile has already pointed
  // the directory elsewhere: it switches the settings before its task stops
  // saying that it moves the directory, so asked in this order, one of the
  // two answers tells. The file would otherwise land in the old place, where
  // no backup or later migration looks.
  auto leave = ask_upload_leave(directory_, moving_);
  if (!leave || !directory_still_configured()) return std::unexpected(directory_moving());
  StoredUpload stored{target_, md5_->hex(), size_, std::nullopt, OwnedFd()};
  if (original_) {
    auto bytes = file_.open_for_reading();
    if (!bytes) return std::unexpected(failed("写入照片失败: " + bytes.error()));
    stored.bytes = std::move(*bytes);
    auto record = PendingUploadRecord::write(
        data_dir_, UploadRecord{photo_id_, path_text(target_), size_, stored.md5});
    if (!record) return std::unexpected(failed(record.error()));
    stored.record = std::move(*record);
  }
  if (auto r = file_.replace_target(fs::Sync::kNo); !r) {
    return std::unexpected(failed("写入照片失败: " + r.error()));
  }
  leave.reset();
  if (original_) (void)crash_point::reached("upload-after-rename", target_);
  return stored;
}

PhotoResult<PhotoUploadResult> record_upload(
    const PhotoServerState& state, const UploadForm& form, StoredUpload& file,
    const TransferStart& transfer, const std::function<void(std::function<void()>)>& spawn) {
  const std::string tenant = trimmed_or_default(form.tenantId, "1");
  const std::uint32_t shoot_round = parse_shoot_round(form.shootRound);
  auto dir_kind = normalize_directory_type(form.directoryType);
  if (!dir_kind) return std::unexpected(refused("directoryType不能为空"));
  auto folder = resolve_photo_directory(state, *dir_kind, form.orderId, form.orderLineId,
                                        form.targetDir, shoot_round);
  if (!folder) return std::unexpected(refused(folder.error()));
  const bool server_variants = form.variantSource == "server";
  const bool is_original = form.kind == "original" || form.kind == "raw";
  const bool variant_task_due = server_variants && is_original;

  bool complete = false;
  {
    std::lock_guard lock(*state.photo_index_lock);
    // Under the lock, so that the check and the save are one step against
    // the saves of other uploads.
    const bool bytes_in_place = !file.bytes || stands_at(file.bytes, file.path);
    auto photos = load_photo_index(state);
    if (!photos) return std::unexpected(failed(photos.error()));
    auto it = std::find_if(photos->begin(), photos->end(),
                           [&](const PhotoMeta& p) { return p.photoId == form.photoId; });
    PhotoMeta entry;
    if (it != photos->end()) {
      entry = *it;
    } else {
      entry.photoId = form.photoId;
      const PhotoPaths paths = photo_paths(*folder, form.fileName);
      entry.originalPath = path_text(paths.original);
      entry.previewPath = path_text(paths.preview);
      entry.thumbPath = path_text(paths.thumb);
    }
    entry.tenantId = tenant;
    entry.orderId = form.orderId;
    entry.orderLineId = form.orderLineId;
    entry.shootRound = shoot_round;
    entry.fileName = form.fileName;
    entry.variantSource = server_variants ? "server" : "client";
    std::string written_text = path_text(file.path);
    if (is_original && !bytes_in_place) {
      // The upload that replaced these bytes records its own.
      if (file.record) file.record->remove();
    } else if (is_original) {
      entry.originalPath = written_text;
      entry.fileSize = file.size;
      entry.md5 = file.md5;
    } else if (form.kind == "preview") {
      entry.previewPath = written_text;
    } else if (form.kind == "thumb") {
      entry.thumbPath = written_text;
    }
    entry.variantStatus = variant_task_due ? "pending" : "ready";
    entry.updatedAt = now_local_string();
    complete = is_nonblank_file(entry.originalPath) &&
               (server_variants ||
                (is_nonblank_file(entry.previewPath) && is_nonblank_file(entry.thumbPath)));
    if (it != photos->end()) {
      *it = entry;
    } else {
      photos->push_back(entry);
    }
    if (complete) {
      if (auto saved = save_photo_index(state, std::move(*photos)); !saved) {
        if (is_original && bytes_in_place) keep_or_take_back(state, form.photoId, file);
        return std::unexpected(failed(saved.error()));
      }
      if (file.record) {
        (void)crash_point::reached("upload-after-index-save", file.path);
        file.record->remove();
      }
    } else {
      replace_photo_index_cache(state, std::move(*photos));
      // "photos.json" may already hold this photo (another writer's save took
      // it in while it was incomplete) with the bytes now replaced: until a
      // save brings the new ones in, a start must find the record.
      if (file.record) file.record->keep();
    }
  }

  if (variant_task_due) {
    auto preview_quality = parse_quality(form.previewQuality, kDefaultPreviewQuality);
    auto thumb_quality = parse_quality(form.thumbQuality, kDefaultThumbQuality);
    spawn([state = state.clone(), photo_id = form.photoId, preview_quality, thumb_quality] {
      run_variant_task(state, photo_id, preview_quality, thumb_quality);
    });
  }
  if (is_original) {
    auto [record, elapsed_ms] = finished_transfer(new_uuid_v4(), "upload", transfer);
    record.orderId = form.orderId;
    record.orderLineId = form.orderLineId;
    record.fileName = form.fileName;
    record.count = 1;
    record.bytes = file.size;
    record.status = "success";
    record.message = "上传完成，耗时 " + std::to_string(elapsed_ms) + " ms";
    record_transfer(state, std::move(record));
  }
  return PhotoUploadResult{form.photoId, form.fileName, form.kind, file.size, complete};
}

}  // namespace ruk
