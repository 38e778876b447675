#include "photos/upload_records.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/data_file.hpp"
#include "core/file_digest.hpp"
#include "core/ids.hpp"
#include "core/logs.hpp"
#include "photos/photo_index.hpp"

namespace ruk {

std::filesystem::path upload_records_folder(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "upload-records";
}

Result<PendingUploadRecord> PendingUploadRecord::write(const std::filesystem::path& data_dir,
                                                       const UploadRecord& record) {
  auto path = upload_records_folder(data_dir) / (new_uuid_v4() + ".json");
  // write_data_text syncs the file before its rename and the folder after.
  if (auto written = write_data_text(path, json::to_pretty(record)); !written) {
    return fail(written.error());
  }
  return PendingUploadRecord(std::move(path));
}

PendingUploadRecord::PendingUploadRecord(PendingUploadRecord&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PendingUploadRecord& PendingUploadRecord::operator=(PendingUploadRecord&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PendingUploadRecord::~PendingUploadRecord() { remove(); }

// Not synced: a removed record that a power cut brings back is settled by the
// bytes on disk like any other, and changes nothing that is already true.
void PendingUploadRecord::remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

namespace {

struct FoundRecord {
  std::filesystem::path path;
  UploadRecord record;
};

// The records in the folder. At start-up, a name that is no record (the
// temporary file of a write the process did not finish, or text that does not
// read as one) goes at once: it describes nothing the index could take. While
// uploads run, such a name may be a record on its way and stays.
enum class Junk { kRemove, kKeep };
std::vector<FoundRecord> collect_records(const std::filesystem::path& folder, Junk junk) {
  std::vector<FoundRecord> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto& path = entry.path();
    std::optional<UploadRecord> record;
    if (path.extension() == ".json" && !path.filename().string().starts_with(".")) {
      auto text = read_data_text(path);
      if (text && *text) {
        auto parsed = json::read_text<UploadRecord>(**text);
        if (parsed) record = std::move(*parsed);
      }
    }
    if (record) {
      found.push_back({path, std::move(*record)});
    } else if (junk == Junk::kRemove) {
      ::unlink(path.c_str());
    }
  }
  return found;
}

// Whether the file at the record's path holds exactly the recorded bytes; a
// file that cannot be read does not.
bool holds_recorded_bytes(const UploadRecord& record) {
  auto same = verify_file(record.originalPath, record.fileSize, record.md5);
  return same && *same;
}

}  // namespace

void forget_saved_upload_records(const std::filesystem::path& data_dir,
                                 const std::vector<PhotoMeta>& saved) {
  for (const auto& [path, record] : collect_records(upload_records_folder(data_dir), Junk::kKeep)) {
    for (const auto& photo : saved) {
      if (photo.photoId == record.photoId && photo.originalPath == record.originalPath &&
          photo.fileSize == record.fileSize && photo.md5 == record.md5) {
        ::unlink(path.c_str());
        break;
      }
    }
  }
}

std::vector<std::string> settle_upload_records(const PhotoServerState& state) {
  auto records = collect_records(upload_records_folder(state.data_dir), Junk::kRemove);
  if (records.empty()) return {};

  std::vector<PhotoMeta> settled;
  {
    std::lock_guard lock(*state.photo_index_lock);
    auto photos = load_photo_index(state);
    if (!photos) {
      (void)append_log(state.data_dir, "upload", "补记中断的上传失败: " + photos.error());
      return {};
    }
    for (const auto& [path, record] : records) {
      if (!holds_recorded_bytes(record)) continue;
      for (auto& photo : *photos) {
        if (photo.photoId != record.photoId || photo.originalPath != record.originalPath) continue;
        if (photo.fileSize == record.fileSize && photo.md5 == record.md5) continue;
        photo.fileSize = record.fileSize;
        photo.md5 = record.md5;
        if (photo.variantSource == "server") photo.variantStatus = "pending";
        photo.updatedAt = now_local_string();
        settled.push_back(photo);
      }
    }
    if (!settled.empty()) {
      if (auto saved = save_photo_index(state, std::move(*photos)); !saved) {
        (void)append_log(state.data_dir, "upload", "补记中断的上传失败: " + saved.error());
        return {};
      }
    }
  }
  for (const auto& photo : settled) {
    (void)append_log(state.data_dir, "upload",
                     "补记中断的上传 photo_id=" + photo.photoId + " 原图=" + photo.originalPath +
                         " 大小=" + std::to_string(photo.fileSize) + " MD5=" + photo.md5);
  }
  for (const auto& found : records) ::unlink(found.path.c_str());
  std::vector<std::string> variants_due;
  for (const auto& photo : settled) {
    if (photo.variantSource == "server") variants_due.push_back(photo.photoId);
  }
  return variants_due;
}

}  // namespace ruk
