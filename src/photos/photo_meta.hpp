/*
 * Holds the record of one photo as the index stores it, and the cache that keeps the whole list in
 * memory. RecordTraits pairs each member with its JSON name, so reading and writing the index work
 * from one field list. A member left out of that list would not survive a save and a reload.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace ruk {

// One photo of the index "photos.json".
struct PhotoMeta {
  std::string tenantId;
  std::string orderId;
  std::string orderLineId;
  std::uint32_t shootRound = 0;
  std::string photoId;
  std::string fileName;
  std::string originalPath;
  std::string previewPath;
  std::string thumbPath;
  std::uint64_t fileSize = 0;
  std::string md5;
  std::string updatedAt;
  // These two initialisers repeat what default_variant_source and default_variant_status return,
  // so a change belongs in both places.
  std::string variantSource = "client";
  std::string variantStatus = "ready";

  bool operator==(const PhotoMeta&) const = default;
};

// The in-memory copy of the index: absent until the first load.
struct PhotoCache {
  std::mutex mutex;
  // Read and replaced under `mutex`. An empty list counts as loaded; only an absent one makes
  // cached_index read the file.
  std::optional<std::vector<PhotoMeta>> photos;
};

inline std::string default_variant_source() { return "client"; }
inline std::string default_variant_status() { return "ready"; }

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<PhotoMeta> {
  static constexpr std::string_view name = "PhotoMeta";
  static constexpr auto fields = std::make_tuple(
      field("tenantId", &PhotoMeta::tenantId), field("orderId", &PhotoMeta::orderId),
      field("orderLineId", &PhotoMeta::orderLineId), field("shootRound", &PhotoMeta::shootRound),
      field("photoId", &PhotoMeta::photoId), field("fileName", &PhotoMeta::fileName),
      field("originalPath", &PhotoMeta::originalPath),
      field("previewPath", &PhotoMeta::previewPath), field("thumbPath", &PhotoMeta::thumbPath),
      field("fileSize", &PhotoMeta::fileSize), field("md5", &PhotoMeta::md5),
      field("updatedAt", &PhotoMeta::updatedAt),
      field("variantSource", &PhotoMeta::variantSource, &default_variant_source),
      field("variantStatus", &PhotoMeta::variantStatus, &default_variant_status));
};

}  // namespace ruk::json
