#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/crash_point.hpp"
#include "core/ids.hpp"

namespace ruk::fs {

namespace testing {
namespace {
std::mutex hook_mutex;
FaultHook hook;
}  // namespace

void set_fault_hook(FaultHook h) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(h);
}

int injected_fault(std::string_view operation, const Path& path) {
  std::lock_guard lock(hook_mutex);
  return hook ? hook(operation, path) : 0;
}
}  // namespace testing

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Result<std::string> read_file(const Path& path) {
  if (int err = testing::injected_fault("open", path)) return fail(os_error_text(err));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

VoidResult create_directories(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

Path temp_path_beside(const Path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".tmp-" + new_uuid_v4());
}

void sync_directory(const Path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

namespace {

// A file written beside its target and renamed over it once complete; until
// then (and whenever a step fails) the temporary file is removed again.
class TempFile {
 public:
  static Result<TempFile> open(Path path, mode_t mode) {
    if (int err = testing::injected_fault("open", path)) return fail(os_error_text(err));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error_text(errno));
    return TempFile(std::move(path), fd);
  }
  TempFile(TempFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)),
        done_(std::exchange(other.done_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(path_.c_str());
  }

  VoidResult write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (int err = testing::injected_fault("write", path_)) return fail(os_error_text(err));
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Syncs (when asked), closes and renames over `target`.
  VoidResult commit(const Path& target, bool sync) {
    if (sync) {
      if (int err = testing::injected_fault("sync", path_)) return fail(os_error_text(err));
      if (::fsync(fd_) != 0) return fail(os_error_text(errno));
    }
    int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0) return fail(os_error_text(errno));
    if (int err = testing::injected_fault("rename", target)) return fail(os_error_text(err));
    if (int err = crash_point::reached("before-rename", target)) return fail(os_error_text(err));
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    done_ = true;
    if (sync) sync_directory(target.parent_path());
    return {};
  }

 private:
  TempFile(Path path, int fd) : path_(std::move(path)), fd_(fd) {}

  Path path_;
  int fd_ = -1;
  bool done_ = false;
};

}  // namespace

VoidResult copy_file_replacing(const Path& from, const Path& to) {
  if (int err = testing::injected_fault("open", from)) return fail(os_error_text(err));
  // Non-blocking, so that a FIFO at the source fails below instead of waiting
  // for a writer; reads of a regular file are not affected.
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(os_error_text(errno));
  struct stat st {};
  int err = ::fstat(in, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (err != 0) {
    ::close(in);
    return fail(os_error_text(err));
  }
  auto copied = [&]() -> VoidResult {
    auto temp = TempFile::open(temp_path_beside(to), st.st_mode & 0777);
    if (!temp) return fail(temp.error());
    char buf[65536];
    while (true) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) break;
      if (auto w = temp->write({buf, static_cast<std::size_t>(n)}); !w) return w;
    }
    return temp->commit(to, /*sync=*/false);
  }();
  ::close(in);
  return copied;
}

bool same_file(const Path& a, const Path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

VoidResult replace_file(const Path& target, std::string_view content,
                        const ReplaceOptions& options) {
  Path temp_path = options.temp_name.empty() ? temp_path_beside(target)
                                             : target.parent_path() / options.temp_name;
  auto temp = TempFile::open(std::move(temp_path), options.mode);
  if (!temp) return fail(temp.error());
  if (auto w = temp->write(content); !w) return w;
  return temp->commit(target, options.sync);
}

}  // namespace ruk::fs
