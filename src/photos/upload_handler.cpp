/*
 * Answers a multipart photo upload in one pass over the body, without holding the whole file in
 * memory. Text parts fill the form, the file part streams through IncomingPhotoFile to disk, and
 * record_upload then enters the result in the index. Order in the form matters: the file's place
 * is worked out from the fields before it, while the index entry also sees those after it.
 */
#include <atomic>
#include <optional>
#include <string>

#include "http/answers.hpp"
#include "http/extract.hpp"
#include "http/multipart.hpp"
#include "photos/handlers.hpp"
#include "photos/upload.hpp"
#include "services/access.hpp"
#include "services/transfers.hpp"

namespace ruk {

namespace {

// Gives back what an upload holds on every way out of the handler.
struct UploadSlot {
  // The destructor's body runs before the members go, so the count drops before the permit is free
  // for another upload.
  Semaphore::Permit permit;
  std::atomic<std::uint64_t>& active;
  UploadSlot(Semaphore::Permit p, std::atomic<std::uint64_t>& a) : permit(std::move(p)), active(a) {
    ++active;
  }
  ~UploadSlot() { --active; }
};

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

http::Response upload_photo(const PhotoServerState& state, http::Request& request,
                            const std::function<void(std::function<void()>)>& spawn,
                            const DirectoryMoveCheck& moving) {
  auto boundary = http::multipart_boundary(request.headers);
  if (!boundary) {
    return http::framework_refusal(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  const TransferStart transfer = begin_transfer(state, request, "/api/photos/upload");
  // Does not wait: with no permit free the client gets 429 before any part of the form is read.
  auto permit = state.upload_permits->try_acquire();
  if (!permit) return http::plain_answer(429, "上传并发已满，请稍后重试");
  UploadSlot slot(std::move(permit), *state.active_uploads);

  // One pass over the form: text fields into the form as they come, the file
  // to where the fields before it put it.
  http::LimitedBody body(request.body, http::kBodyLimit);
  http::MultipartReader reader(body, *boundary);
  UploadForm form;
  std::optional<StoredUpload> stored;
  while (true) {
    auto part = reader.next_part();
    if (!part || !*part) break;
    const auto& headers = **part;
    if (!headers.name) continue;
    if (*headers.name != "file") {
      auto text = reader.read_text();
      // Text that cannot be read counts as empty, which for a field such as orderId makes start()
      // refuse a later file.
      set_upload_field(form, *headers.name, text ? std::move(*text) : std::string());
      continue;
    }
    // An orderId sent only after the file is still empty here and fails the upload. On each early
    // return below the unfinished file goes with this object.
    auto file = IncomingPhotoFile::start(state, form, moving);
    if (!file) return failure_answer(file.error());
    std::string chunk(kReadChunk, '\0');
    while (true) {
      auto n = reader.read(chunk.data(), chunk.size());
      if (!n) return http::bad_request("读取上传内容失败: " + n.error());
      // Zero bytes mark the end of this part, not of the form.
      if (*n == 0) break;
      if (auto written = file->write({chunk.data(), *n}); !written) {
        return failure_answer(written.error());
      }
    }
    auto finished = file->finish();
    if (!finished) return failure_answer(finished.error());
    stored = std::move(*finished);
  }
  if (!stored) return http::bad_request("缺少上传文件");

  auto result = record_upload(state, form, *stored, transfer, spawn);
  if (!result) return failure_answer(result.error());
  return http::json_answer(*result);
}

}  // namespace ruk
