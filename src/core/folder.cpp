/*
 * Opens folders as file descriptors and walks below them with the *at system calls, so each
 * further step starts from a folder already held open and not from a path looked up again. A
 * Folder owns its descriptor: opening or descending makes one, a move hands it over, and the
 * destructor closes it. The last two functions need no Folder: one asks the system where an open
 * descriptor stands, the other compares two paths name by name.
 */
#include "core/folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <utility>

namespace ruk::fs {

namespace {

// Starts again when a signal interrupts the call. On failure errno is still that of openat, and
// the callers read it at once.
int open_folder_at(int dir, const char* name, int extra_flags) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<Folder> Folder::open(const Path& path) {
  // openat refuses an empty path, so it is taken as the current folder.
  int fd = open_folder_at(AT_FDCWD, path.empty() ? "." : path.c_str(), 0);
  if (fd < 0) return fail(os_error_text(errno));
  return Folder(fd, path);
}

Result<Folder> Folder::open_or_create(const Path& path) {
  if (auto made = fs::create_directories(path); !made) return fail(made.error());
  return open(path);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this test, assigning a folder to itself would close the descriptor it goes on holding.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Folder> Folder::descend(const Path& relative, bool create) const {
  // The folder reached so far. It is borrowed while it equals fd_ and owned once a step has moved
  // on, which is why the two are compared before each close.
  int dir = fd_;
  Path path = path_;
  // Each step opens the next folder by name with O_NOFOLLOW, so a link put in
  // place of a folder, even between the mkdir and the open, stops the walk.
  auto step = [&](const std::string& name) -> VoidResult {
    // O_NOFOLLOW does not stop "..", which is no link, so it is refused by name.
    if (name == "." || name == "..") return fail(os_error_text(EINVAL));
    path /= name;
    // EEXIST is no failure: the name may have stood there before or been made by another process
    // just now. The open below decides whether it is a folder.
    if (create && ::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(os_error_text(errno));
    }
    int next = open_folder_at(dir, name.c_str(), O_NOFOLLOW);
    if (next < 0) {
      // Saved first, because the fstatat below may overwrite errno.
      int err = errno;
      // The system names a link to a folder "not a directory"; it is a link.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return fail(os_error_text(err));
    }
    if (dir != fd_) ::close(dir);
    dir = next;
    return {};
  };
  for (const auto& part : relative) {
    if (part.empty()) continue;
    if (auto stepped = step(part.string()); !stepped) {
      if (dir != fd_) ::close(dir);
      return fail(stepped.error());
    }
  }
  // No step was taken, as for an empty `relative`. The new Folder needs a descriptor of its own,
  // or both objects would close the same one.
  if (dir == fd_) {
    dir = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return fail(os_error_text(errno));
  }
  return Folder(dir, std::move(path));
}

std::expected<struct stat, int> Folder::entry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

std::expected<void, int> Folder::remove_entry(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
}

Result<Path> path_of_open_file(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return fail(os_error_text(errno));
  // readlink cuts a long path without saying so, and a full buffer looks the same as a cut one, so
  // it counts as too long.
  if (static_cast<std::size_t>(n) == sizeof buf) return fail(os_error_text(ENAMETOOLONG));
  return Path(std::string(buf, static_cast<std::size_t>(n)));
}

bool is_within(const Path& path, const Path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    // A trailing separator leaves an empty last name, which asks for nothing.
    if (f->empty() && std::next(f) == folder.end()) break;
    // Whole names must match: /a/bc is not within /a/b, though its text begins the same.
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

}  // namespace ruk::fs
