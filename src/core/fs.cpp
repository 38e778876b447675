#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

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

VoidResult copy_file_replacing(const Path& from, const Path& to) {
  if (int err = testing::injected_fault("open", from)) return fail(os_error_text(err));
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
    ::close(in);
    return fail(os_error_text(err));
  }
  Path temp = temp_path_beside(to);
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(os_error_text(err));
  }
  auto failed = [&](int err) -> VoidResult {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  };
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      if (int err = testing::injected_fault("write", temp)) return failed(err);
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += w;
    }
  }
  if (::close(out) != 0) {
    out = -1;
    return failed(errno);
  }
  out = -1;
  ::close(in);
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

bool same_file(const Path& a, const Path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

VoidResult replace_file(const Path& target, std::string_view content,
                        const ReplaceOptions& options) {
  Path temp = options.temp_name.empty() ? temp_path_beside(target)
                                        : target.parent_path() / options.temp_name;
  auto failed = [&](int err, int fd) -> VoidResult {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  };
  if (int err = testing::injected_fault("open", temp)) return fail(os_error_text(err));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    if (int err = testing::injected_fault("write", temp)) return failed(err, fd);
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, fd);
    }
    written += static_cast<std::size_t>(n);
  }
  if (options.sync) {
    if (int err = testing::injected_fault("sync", temp)) return failed(err, fd);
    if (::fsync(fd) != 0) return failed(errno, fd);
  }
  if (::close(fd) != 0) return failed(errno, -1);
  if (int err = testing::injected_fault("rename", target)) return failed(err, -1);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno, -1);
  if (options.sync) sync_directory(target.parent_path());
  return {};
}

}  // namespace ruk::fs
