#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/file_digest.hpp"
#include "http/answers.hpp"
#include "photos/directories.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "services/access.hpp"

namespace ruk {

namespace {

// The folder a stored file lies in, entered from its photo directory by name
// without following a link (open_stored_folder), and the file's name in it.
struct StoredEntry {
  fs::Folder folder;
  std::string name;
};
std::optional<StoredEntry> stored_entry(const PhotoServerState& state, const std::string& path) {
  if (path.empty() || !usable_in_path(path)) return std::nullopt;
  const std::filesystem::path file = std::filesystem::path(path).lexically_normal();
  if (!file.has_filename()) return std::nullopt;
  auto directories =
      state.config->with([](const PhotoServerConfig& c) { return c.photoDirectories; });
  auto folder = open_stored_folder(directories, file.parent_path(), false);
  if (!folder) return std::nullopt;
  return StoredEntry{std::move(*folder), file.filename().string()};
}

// Removes a photo's original. A link at the file's own name is removed as
// the link it is: what a planted link points at is never deleted.
void remove_original(const PhotoServerState& state, const std::string& original) {
  auto stored = stored_entry(state, original);
  if (!stored) return;
  auto entry = stored->folder.entry(stored->name);
  if (entry && !S_ISDIR(entry->st_mode)) (void)stored->folder.remove_entry(stored->name);
}

// Removes a copy of a deleted original that a migration made in its
// directory's new place: only a file there, reached without a link, with
// exactly the deleted original's size and MD5.
void remove_copy(const PhotoServerState& state, const std::string& copy, const PhotoMeta& deleted) {
  auto stored = stored_entry(state, copy);
  if (!stored) return;
  auto entry = stored->folder.entry(stored->name);
  if (!entry || !S_ISREG(entry->st_mode)) return;
  auto same = verify_file(std::filesystem::path(copy).lexically_normal(), deleted.fileSize,
                          deleted.md5);
  if (same && *same) (void)stored->folder.remove_entry(stored->name);
}

bool names(const PhotoMeta& photo, const std::string& path) {
  return photo.originalPath == path || photo.previewPath == path || photo.thumbPath == path;
}

}  // namespace

http::Response delete_photo(const PhotoServerState& state, std::string_view photo_id,
                            const http::Request& request, const OriginalCopies& copies_of) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  {
    std::lock_guard lock(*state.photo_index_lock);
    auto photos = load_photo_index(state);
    // An index that cannot be read is reported, never taken for an empty one.
    if (!photos) return http::plain_answer(500, photos.error());
    auto it = std::find_if(photos->begin(), photos->end(),
                           [&](const PhotoMeta& p) { return p.photoId == photo_id; });
    if (it == photos->end()) return http::plain_answer(404, "照片不存在");
    const PhotoMeta deleted = std::move(*it);
    const std::string& original = deleted.originalPath;
    photos->erase(it);
    bool shared = std::any_of(photos->begin(), photos->end(),
                              [&](const PhotoMeta& p) { return p.originalPath == original; });
    // A migration of the photo's directory that stopped part way (killed, or
    // with failed files) may have copied the original to the new place before
    // it could remove it from the old one: a resumption would otherwise leave
    // that copy behind as a file no photo names. The client asked for the
    // photo to be gone.
    std::vector<std::string> copies;
    if (!shared && copies_of && !original.empty() && !deleted.md5.empty()) {
      copies = copies_of(original);
      std::erase_if(copies, [&](const std::string& copy) {
        return std::any_of(photos->begin(), photos->end(),
                           [&](const PhotoMeta& p) { return names(p, copy); });
      });
    }
    // The index is saved before the file goes, so a failed save loses no photo.
    if (auto saved = save_photo_index(state, std::move(*photos)); !saved) {
      return http::plain_answer(500, saved.error());
    }
    if (!shared) remove_original(state, original);
    for (const auto& copy : copies) remove_copy(state, copy, deleted);
  }
  return http::empty_answer(204);
}

}  // namespace ruk
