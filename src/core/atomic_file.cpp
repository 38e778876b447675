#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/crash_point.hpp"
#include "core/ids.hpp"

namespace ruk::fs {

Result<AtomicFile> AtomicFile::create(Path target, const AtomicFileOptions& options) {
  Path temp = target.parent_path() /
              (options.temp_name.empty() ? ".ruk-tmp-" + new_uuid_v4() : options.temp_name);
  if (int err = testing::injected_fault("open", temp)) return fail(os_error_text(err));
  // O_EXCL with O_NOFOLLOW: a link or a file planted at the temporary name is
  // never written through or truncated.
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  return AtomicFile(std::move(target), std::move(temp), fd);
}

AtomicFile::AtomicFile(Path target, Path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)), done_(std::exchange(other.done_, true)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(temp_.c_str());
}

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
    if (int err = testing::injected_fault("sync", temp_)) return fail(os_error_text(err));
    if (::fsync(fd_) != 0) return fail(os_error_text(errno));
  }
  // Linux releases the descriptor even when close fails, so it is never tried twice.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(os_error_text(errno));
  return {};
}

VoidResult AtomicFile::replace_target(Sync sync) {
  if (int err = testing::injected_fault("rename", target_)) return fail(os_error_text(err));
  if (int err = crash_point::reached("before-rename", target_)) return fail(os_error_text(err));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(os_error_text(errno));
  done_ = true;
  if (sync == Sync::kYes) sync_directory(target_.parent_path());
  return {};
}

VoidResult AtomicFile::commit(Sync sync) {
  if (auto closed = close(sync); !closed) return closed;
  return replace_target(sync);
}

}  // namespace ruk::fs
