#pragma once

#include <expected>
#include <string>

namespace ruk {

// Why a photo-library operation did not do its work: the message its caller
// passes on as it stands, and which side it lies on.
struct PhotoFailure {
  enum Kind {
    kRefused,  // the request cannot be carried out as it was made
    kNoSpace,  // the photo directory cannot take the file
    kFailed,   // the server failed at it
    kMoving,   // the photo directory is being moved elsewhere
  } kind;
  std::string message;
};

// A photo directory under a migration takes no new files: the health answer's
// text, which clients already know.
inline PhotoFailure directory_moving() {
  return {PhotoFailure::kMoving, "服务端正在迁移，暂时不可用！"};
}

template <class T>
using PhotoResult = std::expected<T, PhotoFailure>;

}  // namespace ruk
