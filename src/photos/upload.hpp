#pragma once

// An upload of one photo file, as the photo library does it: the file goes
// where the form's values at the file part put it, and the index entry takes
// the form's final values (a client may send fields after the file).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/json/record.hpp"
#include "core/owned_fd.hpp"
#include "core/state.hpp"
#include "photos/failure.hpp"
#include "photos/upload_gate.hpp"
#include "photos/upload_records.hpp"
#include "services/transfers.hpp"

namespace ruk {

// The text fields of an upload form, as sent.
struct UploadForm {
  std::string kind;
  std::string orderId;
  std::string orderLineId;
  std::string photoId;
  std::string fileName;
  std::string targetDir;
  std::string directoryType;
  std::string tenantId;
  std::string shootRound;
  std::string variantSource;
  std::string previewQuality;
  std::string thumbQuality;
};

// Puts one text field into the form by its name; a field sent again replaces
// the earlier value, and a name the form does not have is left out.
void set_upload_field(UploadForm& form, std::string_view name, std::string value);

// A form's shoot round: decimal digits with an optional "+", at most
// 4294967295; anything else is 1.
std::uint32_t parse_shoot_round(std::string_view text);
// A form's JPEG quality: decimal 0 to 255 with an optional "+"; anything else
// is the fallback.
std::uint8_t parse_quality(std::string_view text, std::uint8_t fallback);
// The qualities of server-made variants when the form names none.
inline constexpr std::uint8_t kDefaultPreviewQuality = 80;
inline constexpr std::uint8_t kDefaultThumbQuality = 50;

// An upload's file as it stands on disk.
struct StoredUpload {
  std::filesystem::path path;
  std::string md5;
  std::uint64_t size = 0;
  // For an original or raw file: what its bytes replaced is named nowhere
  // but in this record until the index holds the new size and MD5.
  std::optional<PendingUploadRecord> record;
  // For an original or raw file: the file written, open until the index is
  // written, so that whether it still stands at `path` can be told for sure
  // (its inode cannot go to another file while it is open).
  OwnedFd bytes;
};

// The file of an upload on its way to disk: written beside its target while
// its MD5 is computed, in place of the target once finished, gone on failure.
class IncomingPhotoFile {
 public:
  // Checks the form, works out the target from it and opens the file
  // ("上传参数不完整", "directoryType不能为空", "照片类型无效", the directory's
  // messages, "服务端正在迁移，暂时不可用！" while `moving` or a migration that
  // is being made moves the photo directory, "创建照片目录失败: {}",
  // "写入照片失败: {}").
  static PhotoResult<IncomingPhotoFile> start(const PhotoServerState& state, const UploadForm& form,
                                              const DirectoryMoveCheck& moving);

  PhotoResult<void> write(std::string_view bytes);
  // Puts the file in place, unless its photo directory has begun to move
  // since the start, or has moved and no configured photo directory is at
  // its old path any more ("服务端正在迁移，暂时不可用！": nothing is left
  // behind).
  PhotoResult<StoredUpload> finish();

 private:
  IncomingPhotoFile(const PhotoServerState& state, std::string photo_id, bool original,
                    std::string directory, DirectoryMoveCheck moving, std::filesystem::path target,
                    fs::AtomicFile file);
  PhotoResult<void> flush();
  bool directory_still_configured() const;

  std::filesystem::path data_dir_;
  std::shared_ptr<Guarded<PhotoServerConfig>> config_;
  std::string photo_id_;
  bool original_ = false;
  // The photo directory, as configured.
  std::string directory_;
  DirectoryMoveCheck moving_;
  std::filesystem::path target_;
  fs::AtomicFile file_;
  std::unique_ptr<Digest> md5_;
  std::uint64_t size_ = 0;
  std::string buffer_;
};

// The answer to an upload.
struct PhotoUploadResult {
  std::string photoId;
  std::string fileName;
  std::string kind;
  std::uint64_t fileSize = 0;
  bool complete = false;
};

// Records a stored upload by the form's final values: the index entry (saved
// to "photos.json" once the photo is complete, else kept in memory), the
// variant task when the form asks the server for variants of an original
// (started through `spawn`), and the transfer of an original or raw file.
// The file's record goes once the index holds its new bytes. An original
// that another upload of the same file has replaced since its rename leaves
// the entry's path, size and MD5 to that upload: the index names the bytes on
// disk, whichever of the two saves last. When the save fails, the record
// stays for the next start where "photos.json" holds the photo at the file's
// path; anywhere else the file goes again.
PhotoResult<PhotoUploadResult> record_upload(
    const PhotoServerState& state, const UploadForm& form, StoredUpload& file,
    const TransferStart& transfer, const std::function<void(std::function<void()>)>& spawn);

}  // namespace ruk

namespace ruk::json {
template <>
struct RecordTraits<ruk::PhotoUploadResult> {
  using T = ruk::PhotoUploadResult;
  static constexpr std::string_view name = "PhotoUploadResult";
  static constexpr auto fields =
      std::make_tuple(field("photoId", &T::photoId), field("fileName", &T::fileName),
                      field("kind", &T::kind), field("fileSize", &T::fileSize),
                      field("complete", &T::complete));
};
}  // namespace ruk::json
