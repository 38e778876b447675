/*
 * Prepares the index entry of a photo before its files are sent, and answers with the photo's id
 * and URIs. The request is checked and its paths worked out first; then, under the index lock, a
 * matching entry is renewed or a new one added. The changed list goes to the in-memory index only:
 * record_upload later finds the entry by its photoId and saves the list once the photo is
 * complete.
 */
#include <mutex>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text/utf8.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "photos/directories.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "services/access.hpp"

namespace ruk {

namespace {

// Of the optional fields, a missing tenantId becomes "1" and a missing shootRound becomes 1, but a
// missing directoryType is refused.
struct PhotoUploadInitRequest {
  std::optional<std::string> tenantId;
  std::string orderId;
  std::string orderLineId;
  std::optional<std::uint32_t> shootRound;
  std::string targetDir;
  std::optional<std::string> directoryType;
  std::string fileName;
};

struct PhotoUploadInitResult {
  std::string photoId;
  std::string fileName;
  std::string rawUri;
  std::string previewUri;
  std::string thumbUri;
};

}  // namespace
}  // namespace ruk

namespace ruk::json {
template <>
struct RecordTraits<ruk::PhotoUploadInitRequest> {
  using T = ruk::PhotoUploadInitRequest;
  static constexpr std::string_view name = "PhotoUploadInitRequest";
  static constexpr auto fields = std::make_tuple(
      field("tenantId", &T::tenantId), field("orderId", &T::orderId),
      field("orderLineId", &T::orderLineId), field("shootRound", &T::shootRound),
      field("targetDir", &T::targetDir), field("directoryType", &T::directoryType),
      field("fileName", &T::fileName));
};
template <>
struct RecordTraits<ruk::PhotoUploadInitResult> {
  using T = ruk::PhotoUploadInitResult;
  static constexpr std::string_view name = "PhotoUploadInitResult";
  static constexpr auto fields = std::make_tuple(
      field("photoId", &T::photoId), field("fileName", &T::fileName), field("rawUri", &T::rawUri),
      field("previewUri", &T::previewUri), field("thumbUri", &T::thumbUri));
};
}  // namespace ruk::json

namespace ruk {

http::Response init_photo_upload(const PhotoServerState& state, http::Request& request) {
  // The body is parsed before the token is checked, so a malformed body gets its own error
  // whatever the token.
  auto body = http::extract_json<PhotoUploadInitRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  const PhotoUploadInitRequest& req = *body;

  // A NUL byte can name nothing on disk; such a value counts as unusable.
  auto blank = [](const std::string& s) {
    return text::trim_unicode_whitespace(s).empty() || !usable_in_path(s);
  };
  if (blank(req.orderId) || blank(req.orderLineId)) {
    return http::bad_request("orderId/orderLineId不能为空");
  }
  // An empty targetDir passes this check, as only a NUL byte is refused in it; an empty fileName
  // does not pass.
  if (blank(req.fileName) || !usable_in_path(req.targetDir)) {
    return http::bad_request("fileName不能为空");
  }
  std::string tenant = trimmed_or_default(req.tenantId.value_or(""), "1");
  std::uint32_t shoot_round = req.shootRound.value_or(1);
  // A missing type and one that normalize_directory_type does not accept both end as no value, and
  // so get the same answer.
  auto kind = req.directoryType ? normalize_directory_type(*req.directoryType) : std::nullopt;
  if (!kind) return http::bad_request("directoryType不能为空");
  auto folder = resolve_photo_folder(state, *kind, req.orderId, req.orderLineId, req.targetDir,
                                     shoot_round);
  if (!folder) return http::bad_request(folder.error());
  // Asked before the index is touched, so a refusal for lack of space leaves no entry behind.
  if (auto writable = check_disk_writable(*folder); !writable) {
    return http::plain_answer(507, writable.error());
  }
  PhotoPaths paths = photo_paths(folder->path(), req.fileName);
  std::string original = path_text(paths.original);
  std::string preview = path_text(paths.preview);
  std::string thumb = path_text(paths.thumb);

  // Held from the load until the list is put back: an upload recorded in between would otherwise
  // be lost when this older copy replaces the cache.
  std::lock_guard lock(*state.photo_index_lock);
  auto photos = load_photo_index(state);
  if (!photos) return http::plain_answer(500, photos.error());
  PhotoMeta entry;
  entry.tenantId = tenant;
  entry.orderId = req.orderId;
  entry.orderLineId = req.orderLineId;
  entry.shootRound = shoot_round;
  entry.fileName = req.fileName;
  entry.originalPath = original;
  entry.previewPath = preview;
  entry.thumbPath = thumb;
  entry.updatedAt = now_local_string();
  // Starting values only: record_upload sets both again from the upload's own form.
  entry.variantSource = "client";
  entry.variantStatus = "ready";
  // The same photo means the same tenant, order, line, round and original path. A request repeated
  // with shootRound 2 instead of 1 therefore gets an entry and id of its own.
  auto same = std::find_if(photos->begin(), photos->end(), [&](const PhotoMeta& p) {
    return p.tenantId == tenant && p.orderId == req.orderId && p.orderLineId == req.orderLineId &&
           p.shootRound == shoot_round && p.originalPath == original;
  });
  if (same != photos->end()) {
    // The id stays, so URIs given out earlier still lead to this entry. Size and MD5 are carried
    // over because this request brings no bytes, and the fresh entry would otherwise wipe what an
    // earlier upload recorded.
    entry.photoId = same->photoId;
    entry.fileSize = same->fileSize;
    entry.md5 = same->md5;
    *same = entry;
  } else {
    entry.photoId = new_uuid_v4();
    photos->push_back(entry);
  }
  replace_photo_index_cache(state, std::move(*photos));
  // The list has been moved away by now, so the answer is built from the local entry, which is a
  // separate copy.
  PhotoUploadInitResult result{entry.photoId, req.fileName, raw_uri(entry.photoId),
                               preview_uri(entry.photoId), thumb_uri(entry.photoId)};
  return http::json_answer(result);
}

}  // namespace ruk
