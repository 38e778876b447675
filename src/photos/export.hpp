#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/state.hpp"
#include "photos/failure.hpp"
#include "photos/photo_meta.hpp"
#include "photos/tasks.hpp"
#include "photos/upload_gate.hpp"
#include "services/transfers.hpp"

namespace ruk {

struct ExportSelectedRequestItem {
  std::string photoId;
  std::optional<std::string> fileName;
  std::optional<std::string> productName;
  std::optional<bool> isOriginalImport;
};

struct ExportSelectedRequest {
  std::string orderId;
  std::string orderLineId;
  std::vector<std::string> photoIds;
  std::optional<std::vector<ExportSelectedRequestItem>> items;
  std::string targetDir;
  std::optional<bool> includeProductName;
  std::optional<std::string> detailText;
  std::optional<bool> exportRawOriginal;
};

// The items of an export: `items` when it holds any, else one per photo id;
// those with a blank photo id dropped.
std::vector<ExportSelectedRequestItem> collect_export_items(const ExportSelectedRequest& request);
// The folder of an item's product below the export root.
std::filesystem::path product_folder(const std::filesystem::path& root,
                                     const std::optional<std::string>& product_name);
// The name an item is exported under, before sanitising.
std::string export_base_name(const ExportSelectedRequest& request,
                             const ExportSelectedRequestItem& item, const PhotoMeta& photo);

// Copies the selected photos of an order line into the current `selected`
// directory (a folder per product, "jpg" and "raw" folders for raw exports),
// writes "export_warn.txt" and "选片详情.txt" where due, keeps the finished
// task in "tasks.json" and records the export as a transfer. Items that fail
// are counted, not fatal; only a folder that cannot be made ends it early.
// A `selected` directory that `moving` names takes no export, as it takes no
// upload.
PhotoResult<PhotoTask> export_selected(const PhotoServerState& state,
                                       const ExportSelectedRequest& request,
                                       const TransferStart& transfer,
                                       const DirectoryMoveCheck& moving);

}  // namespace ruk

namespace ruk::json {
template <>
struct RecordTraits<ruk::ExportSelectedRequestItem> {
  using T = ruk::ExportSelectedRequestItem;
  static constexpr std::string_view name = "ExportSelectedRequestItem";
  static constexpr auto fields =
      std::make_tuple(field("photoId", &T::photoId), field("fileName", &T::fileName),
                      field("productName", &T::productName),
                      field("isOriginalImport", &T::isOriginalImport));
};
template <>
struct RecordTraits<ruk::ExportSelectedRequest> {
  using T = ruk::ExportSelectedRequest;
  static constexpr std::string_view name = "ExportSelectedRequest";
  static constexpr auto fields = std::make_tuple(
      field("orderId", &T::orderId), field("orderLineId", &T::orderLineId),
      field("photoIds", &T::photoIds), field("items", &T::items),
      field("targetDir", &T::targetDir), field("includeProductName", &T::includeProductName),
      field("detailText", &T::detailText), field("exportRawOriginal", &T::exportRawOriginal));
};
}  // namespace ruk::json
