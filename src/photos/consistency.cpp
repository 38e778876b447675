/*
 * Compares the photos a client lists for one order line with the server's index and the files on
 * its disk, and answers with counts plus an item for each photo that falls short. Each listed
 * photo is matched to an index entry through the id in one of its addresses or, when no address
 * yields an id, through its file name. stored_files then tells which of the matched entry's files
 * exist, and is_server_copy_complete decides whether they suffice. The handler itself only
 * reports: it removes no file and changes no index entry.
 */
#include <optional>

#include "core/text/utf8.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "photos/directories.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "services/access.hpp"

namespace ruk {

namespace {

// The photoId here is only copied into the answer. Matching goes by the id inside the path fields
// or by fileName, so the client's own id may differ from the server's.
struct PhotoConsistencyExpectedPhoto {
  std::string photoId;
  std::optional<std::string> fileName;
  std::optional<std::string> originalPath;
  std::optional<std::string> previewPath;
  std::optional<std::string> thumbPath;
  std::optional<std::string> photoStatus;
  std::optional<bool> isOriginalImport;
};

struct PhotoConsistencyRequest {
  std::vector<PhotoConsistencyExpectedPhoto> photos;
};

// The rows are filled by position in the handler, so reordering these fields means changing both
// push_back calls too. The four flags stay empty for a missing photo, since there is no entry
// whose files could be looked at.
struct PhotoConsistencyIssue {
  std::string photoId;
  std::optional<std::string> fileName;
  std::optional<std::string> photoStatus;
  std::optional<std::string> serverPhotoId;
  std::string issueType;
  std::string issueMessage;
  std::optional<bool> rawUploaded;
  std::optional<bool> previewUploaded;
  std::optional<bool> thumbUploaded;
  std::optional<bool> complete;
};

// Each listed photo lands in exactly one of cacheable, missing or incomplete, so those three add
// up to totalCount.
struct PhotoConsistencyResult {
  std::string orderId;
  std::string orderLineId;
  std::uint64_t totalCount = 0;
  std::uint64_t cacheableCount = 0;
  std::uint64_t missingCount = 0;
  std::uint64_t incompleteCount = 0;
  std::uint64_t cleanableCount = 0;
  std::vector<PhotoConsistencyIssue> items;
};

}  // namespace
}  // namespace ruk

namespace ruk::json {
// These specializations name the members by hand: a field added to a struct has to be added to its
// tuple as well. They stand after the structs they point into and before the handler that reads
// and writes them.
template <>
struct RecordTraits<ruk::PhotoConsistencyExpectedPhoto> {
  using T = ruk::PhotoConsistencyExpectedPhoto;
  static constexpr std::string_view name = "PhotoConsistencyExpectedPhoto";
  static constexpr auto fields = std::make_tuple(
      field("photoId", &T::photoId), field("fileName", &T::fileName),
      field("originalPath", &T::originalPath), field("previewPath", &T::previewPath),
      field("thumbPath", &T::thumbPath), field("photoStatus", &T::photoStatus),
      field("isOriginalImport", &T::isOriginalImport));
};
template <>
struct RecordTraits<ruk::PhotoConsistencyRequest> {
  static constexpr std::string_view name = "PhotoConsistencyRequest";
  static constexpr auto fields =
      std::make_tuple(field("photos", &ruk::PhotoConsistencyRequest::photos));
};
template <>
struct RecordTraits<ruk::PhotoConsistencyIssue> {
  using T = ruk::PhotoConsistencyIssue;
  static constexpr std::string_view name = "PhotoConsistencyIssue";
  static constexpr auto fields = std::make_tuple(
      field("photoId", &T::photoId), field("fileName", &T::fileName),
      field("photoStatus", &T::photoStatus), field("serverPhotoId", &T::serverPhotoId),
      field("issueType", &T::issueType), field("issueMessage", &T::issueMessage),
      field("rawUploaded", &T::rawUploaded), field("previewUploaded", &T::previewUploaded),
      field("thumbUploaded", &T::thumbUploaded), field("complete", &T::complete));
};
template <>
struct RecordTraits<ruk::PhotoConsistencyResult> {
  using T = ruk::PhotoConsistencyResult;
  static constexpr std::string_view name = "PhotoConsistencyResult";
  static constexpr auto fields = std::make_tuple(
      field("orderId", &T::orderId), field("orderLineId", &T::orderLineId),
      field("totalCount", &T::totalCount), field("cacheableCount", &T::cacheableCount),
      field("missingCount", &T::missingCount), field("incompleteCount", &T::incompleteCount),
      field("cleanableCount", &T::cleanableCount), field("items", &T::items));
};
}  // namespace ruk::json

namespace ruk {

namespace {

// A photo whose variants the server is still making, or one the client
// imported as an original only, needs nothing but its original.
bool is_server_copy_complete(const PhotoMeta& entry, const StoredFiles& files,
                             bool original_import) {
  // Both parts must hold: a pending entry whose source is not "server" still needs all three
  // files, unless it is an original import. Even the eased cases fail without the original.
  if (entry.variantSource == "server" && entry.variantStatus == "pending") return files.original;
  if (original_import) return files.original;
  return files.original && files.preview && files.thumb;
}

// The photo id at the end of a photo address, if the text is one.
std::optional<std::string> id_from_address(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  std::string_view a = text::trim_unicode_whitespace(*address);
  if (a.size() < 12 || !a.starts_with("ruk-photo://")) return std::nullopt;
  std::string_view last = a.substr(a.rfind('/') + 1);
  // The first trim cannot reach blanks that directly follow the last slash, so the id is trimmed
  // again.
  last = text::trim_unicode_whitespace(last);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

}  // namespace

http::Response check_photo_consistency(const PhotoServerState& state, std::string_view order_id,
                                       std::string_view order_line_id, http::Request& request) {
  auto body = http::extract_json<PhotoConsistencyRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  auto index = read_photo_index_file(state.data_dir);
  if (!index) return http::plain_answer(500, index.error());
  // Holds pointers into the loaded index, which must stay alive and unchanged until the loop over
  // the listed photos ends.
  std::vector<const PhotoMeta*> line;
  for (const auto& p : **index) {
    if (p.orderId == order_id && p.orderLineId == order_line_id) line.push_back(&p);
  }

  PhotoConsistencyResult result;
  result.orderId = std::string(order_id);
  result.orderLineId = std::string(order_line_id);
  result.totalCount = body->photos.size();
  for (const auto& wanted : body->photos) {
    // The first address that yields an id wins, in the order original, preview, thumb. Ordinary
    // file paths yield none and fall through to the next.
    std::optional<std::string> server_id = id_from_address(wanted.originalPath);
    if (!server_id) server_id = id_from_address(wanted.previewPath);
    if (!server_id) server_id = id_from_address(wanted.thumbPath);
    const PhotoMeta* entry = nullptr;
    // An id, once found, is final: if this order line has no such entry, the photo counts as
    // missing even when its file name would match one.
    if (server_id) {
      for (const auto* p : line) {
        if (p->photoId == *server_id) {
          entry = p;
          break;
        }
      }
    } else if (wanted.fileName && !text::trim_unicode_whitespace(*wanted.fileName).empty()) {
      std::string_view name = text::trim_unicode_whitespace(*wanted.fileName);
      // A name counts only when it is unique in the order line. With two entries called
      // "IMG_1.jpg", matches ends at 2 and the photo is reported missing rather than tied to a
      // guess.
      int matches = 0;
      for (const auto* p : line) {
        if (p->fileName == name) {
          ++matches;
          entry = p;
        }
      }
      if (matches != 1) entry = nullptr;
    }
    if (entry == nullptr) {
      ++result.missingCount;
      // server_id holds the id that was looked for and not found, or stays empty when the search
      // went by name or had nothing to go by.
      result.items.push_back({wanted.photoId, wanted.fileName, wanted.photoStatus, server_id,
                              "missing_server", "照片服务端不存在", std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt});
      continue;
    }
    // Asks the disk rather than the index, so an entry whose files have since gone is reported as
    // incomplete.
    const StoredFiles files = stored_files(*entry);
    if (is_server_copy_complete(*entry, files, wanted.isOriginalImport.value_or(false))) {
      ++result.cacheableCount;
      continue;
    }
    ++result.incompleteCount;
    result.items.push_back({wanted.photoId, wanted.fileName ? wanted.fileName : entry->fileName,
                            wanted.photoStatus, entry->photoId, "incomplete_server",
                            "照片服务端原片未完整上传", files.original, files.preview, files.thumb,
                            false});
  }
  // Counts missing and incomplete photos together: of 5 listed with 3 cacheable, 1 missing and 1
  // incomplete, it is 2.
  result.cleanableCount = result.items.size();
  return http::json_answer(result);
}

}  // namespace ruk
