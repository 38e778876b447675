/*
 * Computes a file's MD5 in 64 KiB pieces, so memory use does not grow with the file, and checks
 * files against a recorded size and digest. Injected faults take the same error path as real open
 * and read failures.
 */
#include "core/file_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/digest.hpp"
#include "core/fs.hpp"

namespace ruk {

Result<std::string> file_md5_hex(const std::filesystem::path& path) {
  if (int e = fs::testing::injected_fault("open", path)) {
    return fail("读取文件失败: " + fs::os_error_text(e));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("读取文件失败: " + fs::os_error_text(errno));
  // Closes the descriptor on every way out, including the error returns inside the loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Digest digest(Digest::Kind::kMd5);
  auto buffer = std::make_unique<char[]>(65536);
  while (true) {
    if (int e = fs::testing::injected_fault("read", path)) {
      return fail("读取文件失败: " + fs::os_error_text(e));
    }
    ssize_t n = ::read(fd, buffer.get(), 65536);
    if (n < 0) return fail("读取文件失败: " + fs::os_error_text(errno));
    // End of file; an empty file gets here at once and yields the MD5 of no bytes.
    if (n == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return digest.hex();
}

Result<bool> verify_file(const std::filesystem::path& path, std::uint64_t size,
                         std::string_view md5) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The size is compared first, so a file of the wrong length is rejected without being read.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return false;
  auto digest = file_md5_hex(path);
  if (!digest) return fail(digest.error());
  // A plain text comparison: an upper-case `md5` never matches the lower-case digest.
  return *digest == md5;
}

}  // namespace ruk
