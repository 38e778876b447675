#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace ruk {

// Tells whether a file may have changed since it was last looked at, without
// a look at the file itself: inotify watches the file's folder (every entry,
// written, replaced, removed, its rights changed) and the folder's parent
// (the folder itself removed, moved or made unreadable). Asking costs one
// look at the pending notices, and sees every change made before it was
// asked, by this process or another. Changes above the folder's parent (a
// folder further up moved away) are not seen.
//
// All watches of the process share one inotify instance (the system allows
// a user few of them) and one number: a notice for any watched folder moves
// it for every watch, which costs each of them one more read of its file.
class PathWatch {
 public:
  explicit PathWatch(const std::filesystem::path& file);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // A number that stays the same while nothing could have changed the file;
  // 0 when changes cannot be watched (the folders missing from the start,
  // no inotify), when every read must go to the file. Take it before reading
  // the file: what is read then holds for as long as the number stays.
  // Within one ReceiveBatch a thread looks once: the answer holds for every
  // request of the batch.
  std::uint64_t generation();

 private:
  friend class Notices;
  std::uint64_t look();
  // Under the notices' lock: watches again what a removed or moved folder
  // took with it.
  void arm();
  bool watching() const;

  const std::uint64_t id_;
  const std::filesystem::path folder_;
  const std::filesystem::path parent_;
  int parent_watch_ = -1;
  int folder_watch_ = -1;
  bool folder_missing_ = false;
  std::atomic<bool> watching_{false};
};

}  // namespace ruk
