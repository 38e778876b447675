#pragma once

// A photo directory that a migration moves takes no uploads. The migration
// lists the directory's files once, when it is made, moves those and then
// points the directory's entry at the new place: a file that came in after
// the listing would stay behind in the old place, outside every later backup
// and migration.

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace ruk {

// Whether the task records show a migration of the photo directory with this
// configured path that is running or resuming.
using DirectoryMoveCheck = std::function<bool(const std::string& directory)>;

// An upload's leave to put a file into a photo directory. While it is held, no
// migration of any directory can begin to list files, so one that begins
// after it finds the file under its name.
struct UploadLeave {
  std::shared_lock<std::shared_mutex> hold;
};

// The leave for the photo directory `directory` (its configured path), or
// none while the directory is being moved: closed below, or moving by
// `moving`.
std::optional<UploadLeave> ask_upload_leave(const std::string& directory,
                                            const DirectoryMoveCheck& moving);

// Closes a photo directory to uploads from before its migration lists the
// files until the task that says it moves is recorded; open again when this
// goes. Its making waits for the leaves already given to end.
class ClosedToUploads {
 public:
  explicit ClosedToUploads(std::string directory);
  ~ClosedToUploads();
  ClosedToUploads(const ClosedToUploads&) = delete;
  ClosedToUploads& operator=(const ClosedToUploads&) = delete;

 private:
  std::string directory_;
};

}  // namespace ruk
