#include <sys/stat.h>
#include <unistd.h>

#include "http/answers.hpp"
#include "photos/byte_window.hpp"
#include "photos/content_type.hpp"
#include "photos/directories.hpp"
#include "photos/handlers.hpp"
#include "photos/photo_index.hpp"
#include "services/access.hpp"

namespace ruk {

http::Response serve_photo_file(const PhotoServerState& state, std::string_view photo_id,
                                const http::Request& request, std::string_view variant) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  auto photo = find_photo_in_file(state.data_dir, photo_id);
  if (!photo) return http::plain_answer(500, photo.error());
  if (!*photo) return http::plain_answer(404, "照片不存在");
  const PhotoMeta* entry = photo->get();
  const std::string& path = variant == "preview" ? entry->previewPath
                            : variant == "thumb" ? entry->thumbPath
                                                 : entry->originalPath;
  std::optional<std::string_view> range = request.headers.visible("range");
  // The size comes from the opened file, so a file replaced meanwhile never
  // pairs one file's length with another's bytes. A file that a link takes
  // out of the photo directories is answered as a missing one.
  auto opened = open_photo_file(state, path);
  if (!opened) return http::plain_answer(404, "文件不存在");
  int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return http::plain_answer(404, "文件不存在");
  }
  ByteWindow window = byte_window(static_cast<std::uint64_t>(st.st_size), range);
  http::Response r;
  r.status = window.partial ? 206 : 200;
  r.headers.push_back({"accept-ranges", "bytes"});
  r.headers.push_back({"content-type", std::string(content_type_for_path(path))});
  if (window.partial) {
    r.headers.push_back({"content-range", "bytes " + std::to_string(window.first) + "-" +
                                              std::to_string(window.last) + "/" +
                                              std::to_string(window.size)});
  }
  r.file = http::FileBody{fd, window.first, window.length};
  return r;
}

}  // namespace ruk
