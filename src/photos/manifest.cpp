/*
 * Answers a request for the manifest of one order line: the token is checked, the photo index is
 * read, and the entries whose order and line both match become the items of one JSON object. Each
 * item joins what the index says of a photo with what stored_files reports of its original,
 * preview and thumbnail. The structs below hold the answer and their RecordTraits name the JSON
 * fields, so a new member must be listed there too.
 */
#include <algorithm>

#include "core/clock.hpp"
#include "http/answers.hpp"
#include "photos/directories.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "services/access.hpp"

namespace ruk {

namespace {

struct PhotoManifestItem {
  std::string photoId;
  std::string fileName;
  std::string rawUri;
  std::string previewUri;
  std::string thumbUri;
  std::uint64_t fileSize = 0;
  std::string md5;
  std::string updatedAt;
  bool rawUploaded = false;
  bool previewUploaded = false;
  bool thumbUploaded = false;
  bool complete = false;
  std::string variantStatus;
};

struct PhotoManifest {
  std::string tenantId;
  std::string orderId;
  std::string orderLineId;
  std::uint32_t shootRound = 1;
  std::string version;
  std::vector<PhotoManifestItem> photos;
};

}  // namespace
}  // namespace ruk

namespace ruk::json {
// Both records are described ahead of get_photo_manifest, because a specialisation has to be
// declared before the json_answer call there makes the compiler need it.
template <>
struct RecordTraits<ruk::PhotoManifestItem> {
  using T = ruk::PhotoManifestItem;
  static constexpr std::string_view name = "PhotoManifestItem";
  static constexpr auto fields = std::make_tuple(
      field("photoId", &T::photoId), field("fileName", &T::fileName), field("rawUri", &T::rawUri),
      field("previewUri", &T::previewUri), field("thumbUri", &T::thumbUri),
      field("fileSize", &T::fileSize), field("md5", &T::md5), field("updatedAt", &T::updatedAt),
      field("rawUploaded", &T::rawUploaded), field("previewUploaded", &T::previewUploaded),
      field("thumbUploaded", &T::thumbUploaded), field("complete", &T::complete),
      field("variantStatus", &T::variantStatus));
};
template <>
struct RecordTraits<ruk::PhotoManifest> {
  using T = ruk::PhotoManifest;
  static constexpr std::string_view name = "PhotoManifest";
  static constexpr auto fields = std::make_tuple(
      field("tenantId", &T::tenantId), field("orderId", &T::orderId),
      field("orderLineId", &T::orderLineId), field("shootRound", &T::shootRound),
      field("version", &T::version), field("photos", &T::photos));
};
}  // namespace ruk::json

namespace ruk {

http::Response get_photo_manifest(const PhotoServerState& state, std::string_view order_id,
                                  std::string_view order_line_id, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  // An unreadable index is reported, not shown as an order line without photos.
  auto index = read_photo_index_file(state.data_dir);
  if (!index) return http::plain_answer(500, index.error());
  PhotoManifest manifest;
  manifest.orderId = std::string(order_id);
  manifest.orderLineId = std::string(order_line_id);
  // The shared list is read in place, without a copy; `index` holds a share of it, so p stays
  // valid for the whole loop.
  for (const auto& p : **index) {
    if (p.orderId != order_id || p.orderLineId != order_line_id) continue;
    // The first match in index order sets the tenant and the round; later matches can only raise
    // the version.
    if (manifest.photos.empty()) {
      manifest.tenantId = p.tenantId;
      manifest.shootRound = p.shootRound;
      manifest.version = p.updatedAt;
    } else {
      // Compared as text, so version ends as the greatest updatedAt string whatever the order of
      // the entries.
      if (p.updatedAt > manifest.version) manifest.version = p.updatedAt;
    }
    PhotoManifestItem item;
    item.photoId = p.photoId;
    item.fileName = p.fileName;
    item.rawUri = raw_uri(p.photoId);
    item.previewUri = preview_uri(p.photoId);
    item.thumbUri = thumb_uri(p.photoId);
    item.fileSize = p.fileSize;
    item.md5 = p.md5;
    item.updatedAt = p.updatedAt;
    const StoredFiles files = stored_files(p);
    item.rawUploaded = files.original;
    item.previewUploaded = files.preview;
    item.thumbUploaded = files.thumb;
    // An original and a preview without a thumbnail still give false.
    item.complete = item.rawUploaded && item.previewUploaded && item.thumbUploaded;
    item.variantStatus = p.variantStatus;
    manifest.photos.push_back(std::move(item));
  }
  // No match is answered as an ordinary manifest with an empty photo list, tenant "1" and round 1,
  // not as a 404. With no updatedAt to take, the version is the current time.
  if (manifest.photos.empty()) {
    manifest.tenantId = std::string(1, '1');
    manifest.shootRound = 1;
    manifest.version = now_local_string();
  }
  return http::json_answer(manifest);
}

}  // namespace ruk
