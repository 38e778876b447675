/*
 * Wraps the POSIX file calls so that a failure comes back as a result with the system's error
 * text. Replacing and copying share one path: make an AtomicFile, write the content into it, then
 * commit it over the target. The variants by path and by opened folder differ only in how that
 * temporary file is made, so two local helpers do the rest. A single fault hook, shared by all
 * threads behind a mutex, lets tests make the opens here fail.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_file.hpp"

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
  // The hook runs with the mutex held, so it must not set a hook or call anything that consults
  // one. Without a hook the answer is 0, no fault.
  std::lock_guard lock(hook_mutex);
  return hook ? hook(operation, path) : 0;
}
}  // namespace testing

std::string os_error_text(int err) {
  char buf[256];
  // This strerror_r returns the text, which may be a constant string and not lie in `buf`, so only
  // the returned pointer is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string os_error_text(const std::error_code& ec) {
  // On POSIX both categories carry errno values, so their number can be worded as above. Another
  // category's number means something else and keeps its own message.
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
  // The size only saves regrowing the string. The loop reads to the end whatever it says, so a
  // file that grows meanwhile, or one under /proc that reports 0, is still read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may change errno.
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
  // The overload with an error code does not throw, and a folder that is there already is no
  // error.
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

VoidResult create_private_directories(const Path& path) {
  Path made;
  for (const auto& part : path) {
    // Grows by one name a round, so parents are made before their children: for /a/b first /a,
    // then /a/b.
    made /= part;
    // These parts leave nothing to make: the root, the dot names, and the empty last part of a
    // path such as "a/b/".
    if (part.empty() || part == "." || part == ".." || part == made.root_path()) continue;
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(os_error_text(errno));
  }
  // Something other than a folder may stand at a name that was there already.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

// Done as far as possible: a folder that cannot be opened or synced is passed over, and the caller
// is not told.
void sync_directory(const Path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

namespace {

// Copies what `in` holds, a regular file, through the temporary file `make`
// gives; the error is the system's text.
template <class MakeTemp>
VoidResult copy_regular_file(int in, MakeTemp&& make) {
  struct stat st {};
  // A folder gives EISDIR, and a FIFO, socket or device EINVAL. This comes before `make`, so a
  // refused source creates no temporary file.
  int err = ::fstat(in, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (err != 0) return fail(os_error_text(err));
  AtomicFileOptions options;
  // Only the permission bits are carried over: a source with mode 04755 asks for 0755, without the
  // set-user-ID bit.
  options.mode = st.st_mode & 0777;
  Result<AtomicFile> temp = make(options);
  if (!temp) return fail(temp.error());
  char buf[65536];
  while (true) {
    // Reads from the descriptor's current offset, so a caller passing an open file must have it at
    // the start to get a whole copy.
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    // A failed read or write returns before the commit, so a partial copy never takes the target's
    // place.
    if (auto w = temp->write({buf, static_cast<std::size_t>(n)}); !w) return w;
  }
  // Not synced: the source stays where it is, so an export lost to a power
  // cut is made again from it.
  return temp->commit(Sync::kNo);
}

}  // namespace

VoidResult copy_file_replacing(const Path& from, const Path& to) {
  if (int err = testing::injected_fault("open", from)) return fail(os_error_text(err));
  // Non-blocking, so that a FIFO at the source fails below instead of waiting
  // for a writer; reads of a regular file are not affected.
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(os_error_text(errno));
  // The outcome is held until the source is closed, so success and failure both release it.
  auto copied = copy_regular_file(
      in, [&](const AtomicFileOptions& options) { return AtomicFile::create(to, options); });
  ::close(in);
  return copied;
}

// `from` stays the caller's to close.
VoidResult copy_file_into(int from, const Folder& folder, const std::string& name) {
  return copy_regular_file(from, [&](const AtomicFileOptions& options) {
    return AtomicFile::create_in(folder, name, options);
  });
}

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005. The seconds are made
// 64 bits wide before they are multiplied.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Links are followed, so a link and its target are the same file. If either path cannot be
// examined the answer is false, even for two equal paths.
bool same_file(const Path& a, const Path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

namespace {

// Takes the result of creating the temporary file unchecked, so both callers leave that failure to
// be reported here.
VoidResult write_and_commit(Result<AtomicFile> temp, std::string_view content,
                            const ReplaceOptions& options) {
  if (!temp) return fail(temp.error());
  if (auto w = temp->write(content); !w) return w;
  return temp->commit(options.sync ? Sync::kYes : Sync::kNo);
}

}  // namespace

VoidResult replace_file(const Path& target, std::string_view content,
                        const ReplaceOptions& options) {
  return write_and_commit(AtomicFile::create(target, {options.temp_name, options.mode}), content,
                          options);
}

VoidResult replace_file_in(const Folder& folder, const std::string& name, std::string_view content,
                           const ReplaceOptions& options) {
  return write_and_commit(AtomicFile::create_in(folder, name, {options.temp_name, options.mode}),
                          content, options);
}

}  // namespace ruk::fs
