#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text/utf8.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "http/multipart.hpp"
#include "http/query.hpp"
#include "photos/directories.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "photos/upload.hpp"
#include "photos/variants.hpp"
#include "services/access.hpp"
#include "services/clients.hpp"
#include "services/transfers.hpp"

namespace ruk {

namespace {

struct PhotoUploadResult {
  std::string photoId;
  std::string fileName;
  std::string kind;
  std::uint64_t fileSize = 0;
  bool complete = false;
};

}  // namespace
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

namespace ruk {

std::uint32_t parse_shoot_round(std::string_view text) {
  return static_cast<std::uint32_t>(
      http::parse_decimal(text, std::numeric_limits<std::uint32_t>::max()).value_or(1));
}

std::uint8_t parse_quality(std::string_view text, std::uint8_t fallback) {
  return static_cast<std::uint8_t>(
      http::parse_decimal(text, std::numeric_limits<std::uint8_t>::max()).value_or(fallback));
}

namespace {

// Gives back what an upload holds on every way out of the handler.
struct UploadSlot {
  Semaphore::Permit permit;
  std::atomic<std::uint64_t>& active;
  UploadSlot(Semaphore::Permit p, std::atomic<std::uint64_t>& a) : permit(std::move(p)), active(a) {
    ++active;
  }
  ~UploadSlot() { --active; }
};

struct WrittenFile {
  std::filesystem::path path;
  std::string md5;
  std::uint64_t size = 0;
};

constexpr std::size_t kWriteBuffer = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

http::Response upload_photo(const PhotoServerState& state, http::Request& request,
                            const std::function<void(std::function<void()>)>& spawn) {
  auto boundary = http::multipart_boundary(request.headers);
  if (!boundary) {
    return http::framework_refusal(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  const auto started = std::chrono::steady_clock::now();
  const std::string started_text = now_local_string();
  Registration client = register_client(state, request.headers, caller_ip_text(request.peer_ip),
                                        "/api/photos/upload");
  auto permit = state.upload_permits->try_acquire();
  if (!permit) return http::plain_answer(429, "上传并发已满，请稍后重试");
  UploadSlot slot(std::move(permit), *state.active_uploads);

  http::LimitedBody body(request.body, http::kBodyLimit);
  http::MultipartReader form(body, *boundary);
  std::map<std::string, std::string, std::less<>> fields;
  auto value = [&](std::string_view name) -> std::string {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  std::optional<WrittenFile> written;

  while (true) {
    auto part = form.next_part();
    if (!part || !*part) break;
    const auto& headers = **part;
    if (!headers.name) continue;
    if (*headers.name != "file") {
      auto text = form.read_text();
      fields[*headers.name] = text ? std::move(*text) : std::string();
      continue;
    }
    const std::string kind = value("kind");
    const std::string order_id = value("orderId");
    const std::string order_line_id = value("orderLineId");
    const std::string photo_id = value("photoId");
    const std::string file_name = value("fileName");
    const std::string target_dir = value("targetDir");
    bool incomplete = order_id.empty() || order_line_id.empty() || photo_id.empty() ||
                      file_name.empty() || kind.empty();
    // A NUL byte can name nothing on disk: such a value is as good as missing.
    for (const auto& t : {order_id, order_line_id, photo_id, file_name, target_dir}) {
      if (!usable_in_path(t)) incomplete = true;
    }
    if (incomplete) return http::bad_request("上传参数不完整");
    auto dir_kind = normalize_directory_type(value("directoryType"));
    if (!dir_kind) return http::bad_request("directoryType不能为空");
    auto folder = resolve_photo_directory(state, *dir_kind, order_id, order_line_id, target_dir,
                                          parse_shoot_round(value("shootRound")));
    if (!folder) return http::bad_request(folder.error());
    const PhotoPaths paths = photo_paths(*folder, file_name);
    std::filesystem::path target;
    if (kind == "original" || kind == "raw") {
      target = paths.original;
    } else if (kind == "preview") {
      target = paths.preview;
    } else if (kind == "thumb") {
      target = paths.thumb;
    } else {
      return http::bad_request("照片类型无效");
    }
    auto holder = target.parent_path();
    if (auto writable = check_disk_writable(holder); !writable) {
      return http::plain_answer(507, writable.error());
    }
    if (auto made = fs::create_directories(holder); !made) {
      return http::plain_answer(500, "创建照片目录失败: " + made.error());
    }
    auto staged = fs::AtomicFile::create(target);
    if (!staged) return http::plain_answer(500, "写入照片失败: " + staged.error());
    Digest md5(Digest::Kind::kMd5);
    std::uint64_t count = 0;
    std::string buffer;
    buffer.reserve(kWriteBuffer);
    std::string chunk(kReadChunk, '\0');
    while (true) {
      auto n = form.read(chunk.data(), chunk.size());
      if (!n) return http::bad_request("读取上传内容失败: " + n.error());
      if (*n == 0) break;
      md5.update(chunk.data(), *n);
      count += *n;
      if (buffer.size() + *n > kWriteBuffer) {
        if (auto w = staged->write(buffer); !w) {
          return http::plain_answer(500, "写入照片失败: " + w.error());
        }
        buffer.clear();
      }
      buffer.append(chunk.data(), *n);
    }
    if (auto w = staged->write(buffer); !w) {
      return http::plain_answer(500, "写入照片失败: " + w.error());
    }
    // Not synced, a measured choice: uploads keep pace with writing the same
    // bytes unsynced (bench/photos_bench.sh), which a sync per file would not.
    if (auto c = staged->commit(fs::Sync::kNo); !c) {
      return http::plain_answer(500, "写入照片失败: " + c.error());
    }
    written = WrittenFile{target, md5.hex(), count};
  }
  if (!written) return http::bad_request("缺少上传文件");

  // The entry takes the form's final values: a field sent again after the file
  // changes the record, not where the file went.
  const std::string kind = value("kind");
  const std::string order_id = value("orderId");
  const std::string order_line_id = value("orderLineId");
  const std::string photo_id = value("photoId");
  const std::string file_name = value("fileName");
  const std::string tenant = trimmed_or_default(value("tenantId"), "1");
  const std::uint32_t shoot_round = parse_shoot_round(value("shootRound"));
  auto dir_kind = normalize_directory_type(value("directoryType"));
  if (!dir_kind) return http::bad_request("directoryType不能为空");
  auto folder = resolve_photo_directory(state, *dir_kind, order_id, order_line_id,
                                        value("targetDir"), shoot_round);
  if (!folder) return http::bad_request(folder.error());
  const bool server_variants = value("variantSource") == "server";
  const bool is_original = kind == "original" || kind == "raw";
  const bool variant_task_due = server_variants && is_original;

  bool complete = false;
  {
    std::lock_guard lock(*state.photo_index_lock);
    auto photos = load_photo_index(state);
    if (!photos) return http::plain_answer(500, photos.error());
    auto it = std::find_if(photos->begin(), photos->end(),
                           [&](const PhotoMeta& p) { return p.photoId == photo_id; });
    PhotoMeta entry;
    if (it != photos->end()) {
      entry = *it;
    } else {
      entry.photoId = photo_id;
      const PhotoPaths paths = photo_paths(*folder, file_name);
      entry.originalPath = path_text(paths.original);
      entry.previewPath = path_text(paths.preview);
      entry.thumbPath = path_text(paths.thumb);
    }
    entry.tenantId = tenant;
    entry.orderId = order_id;
    entry.orderLineId = order_line_id;
    entry.shootRound = shoot_round;
    entry.fileName = file_name;
    entry.variantSource = server_variants ? "server" : "client";
    std::string written_text = path_text(written->path);
    if (is_original) {
      entry.originalPath = written_text;
      entry.fileSize = written->size;
      entry.md5 = written->md5;
    } else if (kind == "preview") {
      entry.previewPath = written_text;
    } else if (kind == "thumb") {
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
        return http::plain_answer(500, saved.error());
      }
    } else {
      replace_photo_index_cache(state, std::move(*photos));
    }
  }

  if (variant_task_due) {
    auto preview_quality = parse_quality(value("previewQuality"), 80);
    auto thumb_quality = parse_quality(value("thumbQuality"), 50);
    spawn([state = state.clone(), photo_id, preview_quality, thumb_quality] {
      run_variant_task(state, photo_id, preview_quality, thumb_quality);
    });
  }
  if (is_original) {
    auto [record, elapsed_ms] =
        finished_transfer(new_uuid_v4(), "upload", started, started_text, client);
    record.orderId = order_id;
    record.orderLineId = order_line_id;
    record.fileName = file_name;
    record.count = 1;
    record.bytes = written->size;
    record.status = "success";
    record.message = "上传完成，耗时 " + std::to_string(elapsed_ms) + " ms";
    record_transfer(state, std::move(record));
  }
  return http::json_answer(PhotoUploadResult{photo_id, file_name, kind, written->size, complete});
}

}  // namespace ruk
