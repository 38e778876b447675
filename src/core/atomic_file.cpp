/*
 * Builds a file's new content under a temporary name in the target's folder and renames it into
 * place. The order is create or create_in, any number of writes, then commit, or close followed by
 * replace_target; the destructor unlinks the temporary file unless done_ is set. One set of *at
 * calls serves both ways of creating: create keeps AT_FDCWD with the paths as given, create_in
 * keeps its own folder descriptor with bare names. A separate sweep removes temporary files left
 * behind in a folder.
 */
#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/crash_point.hpp"
#include "core/ids.hpp"

namespace ruk::fs {

namespace {

constexpr std::string_view kDefaultTempPrefix = ".ruk-tmp-";

// A fixed temp_name is used as it stands, so a leftover file of that name makes the exclusive open
// fail with EEXIST, whereas the default gets a new UUID each time.
std::string temp_name_for(const AtomicFileOptions& options) {
  return options.temp_name.empty() ? std::string(kDefaultTempPrefix) + new_uuid_v4()
                                   : options.temp_name;
}

// O_EXCL with O_NOFOLLOW: a link or a file planted at the temporary name is
// never written through or truncated.
int create_exclusive(int dir, const std::string& name, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<AtomicFile> AtomicFile::create(Path target, const AtomicFileOptions& options) {
  Path temp = target.parent_path() / temp_name_for(options);
  if (int err = testing::injected_fault("open", temp)) return fail(os_error_text(err));
  int fd = create_exclusive(AT_FDCWD, temp.string(), options.mode);
  if (fd < 0) return fail(os_error_text(errno));
  std::string target_at = target.string(), temp_at = temp.string();
  return AtomicFile(AT_FDCWD, std::move(target_at), std::move(temp_at), std::move(target),
                    std::move(temp), fd);
}

Result<AtomicFile> AtomicFile::create_in(const Folder& folder, const std::string& name,
                                         const AtomicFileOptions& options) {
  std::string temp_at = temp_name_for(options);
  Path temp = folder.path() / temp_at;
  if (int err = testing::injected_fault("open", temp)) return fail(os_error_text(err));
  // A duplicate descriptor lets the AtomicFile outlive the Folder it was made from.
  int dir = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return fail(os_error_text(errno));
  int fd = create_exclusive(dir, temp_at, options.mode);
  if (fd < 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(dir);
    return fail(os_error_text(err));
  }
  return AtomicFile(dir, name, std::move(temp_at), folder.path() / name, std::move(temp), fd);
}

AtomicFile::AtomicFile(int dir, std::string target_at, std::string temp_at, Path target, Path temp,
                       int fd)
    : dir_(dir), target_at_(std::move(target_at)), temp_at_(std::move(temp_at)),
      target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

// The source is left with no descriptors and done_ set, so its destructor neither closes nor
// unlinks what now belongs to this object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_(std::exchange(other.dir_, AT_FDCWD)), target_at_(std::move(other.target_at_)),
      temp_at_(std::move(other.temp_at_)), target_(std::move(other.target_)),
      temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)) {}

// The folder descriptor is closed last because unlinkat still resolves the temporary name through
// it.
AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlinkat(dir_, temp_at_.c_str(), 0);
  if (dir_ != AT_FDCWD) ::close(dir_);
}

// write may take only part of the bytes: if 5 of 12 are accepted, the loop goes on with the other
// 7. After a failure the file may hold a partial prefix and nothing records that, so the caller
// must not commit.
VoidResult AtomicFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (int err = testing::injected_fault("write", temp_)) return fail(os_error_text(err));
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

VoidResult AtomicFile::close(Sync sync) {
  if (sync == Sync::kYes) {
    // A failure here leaves fd_ open for the destructor to close.
    if (int err = testing::injected_fault("sync", temp_)) return fail(os_error_text(err));
    if (::fsync(fd_) != 0) return fail(os_error_text(errno));
  }
  // Linux releases the descriptor even when close fails, so it is never tried twice.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(os_error_text(errno));
  return {};
}

VoidResult AtomicFile::replace_target(Sync sync) {
  // Both hooks come before the rename, so an error from either leaves the target as it was.
  if (int err = testing::injected_fault("rename", target_)) return fail(os_error_text(err));
  if (int err = crash_point::reached("before-rename", target_)) return fail(os_error_text(err));
  if (::renameat(dir_, temp_at_.c_str(), dir_, target_at_.c_str()) != 0) {
    return fail(os_error_text(errno));
  }
  // The temporary name is gone after the rename; without this the destructor would unlink whatever
  // stood at that name by then.
  done_ = true;
  if (sync == Sync::kYes) {
    if (dir_ != AT_FDCWD) {
      ::fsync(dir_);
    } else {
      sync_directory(target_.parent_path());
    }
  }
  return {};
}

// Works before or after close, since it opens a descriptor of its own, but not once replace_target
// has renamed the file away.
Result<OwnedFd> AtomicFile::open_for_reading() const {
  OwnedFd fd(::openat(dir_, temp_at_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

// When close fails the rename is skipped: the target keeps its former content and the destructor
// removes the temporary file.
VoidResult AtomicFile::commit(Sync sync) {
  if (auto closed = close(sync); !closed) return closed;
  return replace_target(sync);
}

bool is_temp_file_name(std::string_view name) {
  return name.starts_with(kDefaultTempPrefix) &&
         is_uuid_text(name.substr(kDefaultTempPrefix.size()));
}

void remove_abandoned_temp_files(const Path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kDefaultTempPrefix)) continue;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass the S_ISREG test and be
    // removed.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace ruk::fs
