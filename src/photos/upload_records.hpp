#pragma once

// An original or raw file takes the place of the one before it by a rename,
// and the index learns its new size and MD5 only in the save that follows. A
// process ended between the two would leave the index naming bytes that are
// gone, for a photo whose client got no answer and may never send it again.
// So a small record in "data" names the new bytes before the rename and goes
// after the save, and the next start brings the index in line with whatever
// records a killed process left.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "core/state.hpp"
#include "photos/photo_meta.hpp"

namespace ruk {

// The bytes an upload is about to put at an original's path.
struct UploadRecord {
  std::string photoId;
  std::string originalPath;
  std::uint64_t fileSize = 0;
  std::string md5;
};

// "data/upload-records" of the data directory.
std::filesystem::path upload_records_folder(const std::filesystem::path& data_dir);

// A record on disk for as long as its upload is under way: removed by
// `remove` once the index holds the new bytes, and on every other way out.
class PendingUploadRecord {
 public:
  // Written whole and synced before it is used, so that a record a restart
  // finds is never half there ("创建数据目录失败: {}", "写入数据失败: {}").
  static Result<PendingUploadRecord> write(const std::filesystem::path& data_dir,
                                           const UploadRecord& record);

  PendingUploadRecord(PendingUploadRecord&& other) noexcept;
  PendingUploadRecord& operator=(PendingUploadRecord&& other) noexcept;
  ~PendingUploadRecord();

  void remove();
  // Leaves the file for the next save of the index, or the next start, to
  // remove: the new bytes are in the in-memory index only.
  void keep() { path_.clear(); }

 private:
  explicit PendingUploadRecord(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// After a save of the index: the records whose bytes the saved list names
// have done their work and go.
void forget_saved_upload_records(const std::filesystem::path& data_dir,
                                 const std::vector<PhotoMeta>& saved);

// For every record left: the index entry of its photo at its path takes the
// recorded size and MD5 when the file there holds exactly those bytes (one
// "upload" log line per entry changed); then the record goes. Records stay
// for the next start only when the index cannot be loaded or saved. Runs
// before any request is served. An entry whose preview and thumbnail the
// server makes goes back to "pending", since those show the former bytes:
// the answer lists these photos, whose variant tasks are then due.
std::vector<std::string> settle_upload_records(const PhotoServerState& state);

}  // namespace ruk

namespace ruk::json {
template <>
struct RecordTraits<ruk::UploadRecord> {
  using T = ruk::UploadRecord;
  static constexpr std::string_view name = "UploadRecord";
  static constexpr auto fields =
      std::make_tuple(field("photoId", &T::photoId), field("originalPath", &T::originalPath),
                      field("fileSize", &T::fileSize), field("md5", &T::md5));
};
}  // namespace ruk::json
