#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "http/answers.hpp"
#include "photos/directories.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "services/access.hpp"

namespace ruk {

http::Response delete_photo(const PhotoServerState& state, std::string_view photo_id,
                            const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  std::string original;
  {
    std::lock_guard lock(*state.photo_index_lock);
    auto photos = load_photo_index(state);
    // An index that cannot be read is reported, never taken for an empty one.
    if (!photos) return http::plain_answer(500, photos.error());
    auto it = std::find_if(photos->begin(), photos->end(),
                           [&](const PhotoMeta& p) { return p.photoId == photo_id; });
    if (it == photos->end()) return http::plain_answer(404, "照片不存在");
    original = it->originalPath;
    photos->erase(it);
    bool shared = std::any_of(photos->begin(), photos->end(),
                              [&](const PhotoMeta& p) { return p.originalPath == original; });
    // The index is saved before the file goes, so a failed save loses no photo.
    if (auto saved = save_photo_index(state, std::move(*photos)); !saved) {
      return http::plain_answer(500, saved.error());
    }
    struct stat st {};
    if (!shared && !original.empty() && usable_in_path(original) &&
        ::lstat(original.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      ::unlink(original.c_str());
    }
  }
  return http::empty_answer(204);
}

}  // namespace ruk
