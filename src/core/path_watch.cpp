#include "core/path_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>

#include "core/receive_batch.hpp"

namespace ruk {

namespace {

constexpr std::uint32_t kParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                        IN_MASK_ADD;
constexpr std::uint32_t kFolderEvents = kParentEvents | IN_MODIFY | IN_CLOSE_WRITE;

std::uint64_t next_watch_id() {
  static std::atomic<std::uint64_t> ids{0};
  return ++ids;
}

}  // namespace

// The process's one inotify instance, the watches that use it and the number
// they share. Lives as long as the process.
class Notices {
 public:
  static Notices& get() {
    static Notices* notices = new Notices;
    return *notices;
  }

  int fd() const { return fd_; }

  bool pending() const {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    return ::poll(&p, 1, 0) != 0;
  }

  std::uint64_t number() const { return number_.load(); }

  // Takes what is pending, then gives the asking watch a new number (0 when
  // it cannot watch). The number is withdrawn before the notices are read: a
  // thread that finds none pending afterwards reads the new number, never
  // the old one.
  std::uint64_t renew(PathWatch& asking) {
    std::lock_guard lock(mutex_);
    number_.store(0);
    if (pending()) drain();
    asking.arm();
    asking.watching_.store(asking.watching());
    number_.store(++count_);
    return asking.watching() ? count_ : 0;
  }

  void add(PathWatch* watch) {
    std::lock_guard lock(mutex_);
    watches_.insert(watch);
    watch->arm();
    watch->watching_.store(watch->watching());
  }

  void remove(PathWatch* watch) {
    std::lock_guard lock(mutex_);
    watches_.erase(watch);
  }

 private:
  Notices() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  void drain() {
    alignas(inotify_event) char buf[4096];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & (IN_IGNORED | IN_MOVE_SELF)) == 0) continue;
        // A watch follows its folder to a new place, and the path is what
        // counts: it is dropped, and every watch that used it watches anew.
        if (event->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, event->wd);
        for (PathWatch* w : watches_) {
          for (int* wd : {&w->parent_watch_, &w->folder_watch_}) {
            if (*wd == event->wd) *wd = -1;
          }
          w->watching_.store(w->watching());
        }
      }
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::set<PathWatch*> watches_;
  std::uint64_t count_ = 0;
  std::atomic<std::uint64_t> number_{0};
};

PathWatch::PathWatch(const std::filesystem::path& file)
    : id_(next_watch_id()), folder_(file.parent_path()), parent_(folder_.parent_path()) {
  Notices::get().add(this);
}

PathWatch::~PathWatch() { Notices::get().remove(this); }

bool PathWatch::watching() const {
  return Notices::get().fd() >= 0 && parent_watch_ >= 0 &&
         (folder_watch_ >= 0 || folder_missing_);
}

void PathWatch::arm() {
  const int fd = Notices::get().fd();
  if (fd < 0) return;
  if (parent_watch_ < 0) parent_watch_ = ::inotify_add_watch(fd, parent_.c_str(), kParentEvents);
  if (folder_watch_ < 0) {
    folder_watch_ = ::inotify_add_watch(fd, folder_.c_str(), kFolderEvents);
    // A folder that is not there yet is seen coming by the watch of its parent.
    folder_missing_ = folder_watch_ < 0 && (errno == ENOENT || errno == ENOTDIR);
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
  Notices& notices = Notices::get();
  if (notices.fd() < 0) return 0;
  // The notices first, then the number: a notice taken by another thread was
  // taken only after that thread had withdrawn the number.
  if (!notices.pending() && watching_.load()) {
    std::uint64_t current = notices.number();
    if (current != 0) return current;
  }
  return notices.renew(*this);
}

}  // namespace ruk
