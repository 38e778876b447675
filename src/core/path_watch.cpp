#include "core/path_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/receive_batch.hpp"

namespace ruk {

namespace {

constexpr std::uint32_t kParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFolderEvents = kParentEvents | IN_MODIFY | IN_CLOSE_WRITE;

}  // namespace

namespace {

std::uint64_t next_watch_id() {
  static std::atomic<std::uint64_t> ids{0};
  return ++ids;
}

}  // namespace

PathWatch::PathWatch(const std::filesystem::path& file)
    : id_(next_watch_id()), folder_(file.parent_path()), parent_(folder_.parent_path()) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::lock_guard lock(mutex_);
  arm();
  if (watching()) generation_.store(++count_);
}

PathWatch::~PathWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool PathWatch::notices_pending() const {
  struct pollfd p {
    fd_, POLLIN, 0
  };
  return ::poll(&p, 1, 0) != 0;
}

bool PathWatch::watching() const {
  return fd_ >= 0 && parent_watch_ >= 0 && (folder_watch_ >= 0 || folder_missing_);
}

void PathWatch::arm() {
  if (fd_ < 0) return;
  if (parent_watch_ < 0) parent_watch_ = ::inotify_add_watch(fd_, parent_.c_str(), kParentEvents);
  if (folder_watch_ < 0) {
    folder_watch_ = ::inotify_add_watch(fd_, folder_.c_str(), kFolderEvents);
    // A folder that is not there yet is seen coming by the watch of its parent.
    folder_missing_ = folder_watch_ < 0 && (errno == ENOENT || errno == ENOTDIR);
  }
}

void PathWatch::drain() {
  alignas(inotify_event) char buf[4096];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      for (int* wd : {&parent_watch_, &folder_watch_}) {
        if (event->wd != *wd) continue;
        if (event->mask & IN_IGNORED) {
          *wd = -1;  // the folder is gone, and its watch with it
        } else if (event->mask & IN_MOVE_SELF) {
          // The watch would follow the folder to its new place; the path is
          // what counts, so it is watched anew there.
          ::inotify_rm_watch(fd_, *wd);
          *wd = -1;
        }
      }
    }
  }
}

namespace {

// What this thread got from a watch within the batch it is in.
struct BatchAnswer {
  std::uint64_t watch = 0;
  std::uint64_t batch = 0;
  std::uint64_t generation = 0;
};
thread_local std::array<BatchAnswer, 4> batch_answers;
thread_local unsigned next_batch_slot = 0;

}  // namespace

std::uint64_t PathWatch::generation() {
  const std::uint64_t batch = ReceiveBatch::current();
  if (batch == 0) return look();
  for (const auto& a : batch_answers) {
    if (a.watch == id_ && a.batch == batch) return a.generation;
  }
  std::uint64_t generation = look();
  BatchAnswer* slot = nullptr;
  for (auto& a : batch_answers) {
    if (a.watch == id_) slot = &a;
  }
  if (slot == nullptr) slot = &batch_answers[next_batch_slot++ % batch_answers.size()];
  *slot = BatchAnswer{id_, batch, generation};
  return generation;
}

std::uint64_t PathWatch::look() {
  if (fd_ < 0) return 0;
  // The notices first, then the number: a notice taken by another thread was
  // taken only after that thread had withdrawn the number.
  if (!notices_pending()) {
    std::uint64_t current = generation_.load();
    if (current != 0) return current;
  }
  std::lock_guard lock(mutex_);
  generation_.store(0);
  if (notices_pending()) drain();
  arm();
  if (!watching()) return 0;
  generation_.store(++count_);
  return count_;
}

}  // namespace ruk
