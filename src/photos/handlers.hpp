#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.hpp"
#include "http/answers.hpp"
#include "http/message.hpp"
#include "photos/failure.hpp"
#include "photos/upload_gate.hpp"

namespace ruk {

// The HTTP side of the photo library: each handler checks the access token,
// refuses what it must and turns the library's results into answers.

// The answer of an operation that did not do its work, its message as the
// whole body: 400 for a refusal, 507 for a disk that cannot take the file,
// 503 for a directory being moved, 500 for a failure of the server.
inline http::Response failure_answer(const PhotoFailure& failure) {
  switch (failure.kind) {
    case PhotoFailure::kRefused:
      return http::bad_request(failure.message);
    case PhotoFailure::kNoSpace:
      return http::plain_answer(507, failure.message);
    case PhotoFailure::kMoving:
      return http::plain_answer(503, failure.message);
    case PhotoFailure::kFailed:
      break;
  }
  return http::plain_answer(500, failure.message);
}

http::Response serve_concurrency_status(const PhotoServerState& state, const http::Request& request);
http::Response init_photo_upload(const PhotoServerState& state, http::Request& request);
// `moving` tells which photo directories a migration is moving.
http::Response upload_photo(const PhotoServerState& state, http::Request& request,
                            const std::function<void(std::function<void()>)>& spawn,
                            const DirectoryMoveCheck& moving);
// The variant word "original", "preview" or "thumb" picks the file.
http::Response serve_photo_file(const PhotoServerState& state, std::string_view photo_id,
                                const http::Request& request, std::string_view variant);
http::Response get_photo_manifest(const PhotoServerState& state, std::string_view order_id,
                                  std::string_view order_line_id, const http::Request& request);
http::Response check_photo_consistency(const PhotoServerState& state, std::string_view order_id,
                                       std::string_view order_line_id, http::Request& request);
// The paths besides its own where copies of the original at `path` may
// stand: those a migration of its photo directory that has not ended makes.
using OriginalCopies = std::function<std::vector<std::string>(const std::string& path)>;
// A deleted photo's original goes, and with it each copy of it found at one of
// `copies_of`'s paths that holds exactly its recorded bytes and that no other
// photo names.
http::Response delete_photo(const PhotoServerState& state, std::string_view photo_id,
                            const http::Request& request, const OriginalCopies& copies_of = {});
// `moving` tells which photo directories a migration is moving.
http::Response export_selected_photos(const PhotoServerState& state, http::Request& request,
                                     const DirectoryMoveCheck& moving);

}  // namespace ruk
