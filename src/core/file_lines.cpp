#include "core/file_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/owned_fd.hpp"
#include "core/text/utf8.hpp"

namespace ruk {

namespace {

// The length of `s` without a UTF-8 sequence at its end that the next read
// may finish. Bytes that can begin no sequence stay, for the check to find.
std::size_t complete_characters(std::string_view s) {
  std::size_t i = s.size();
  std::size_t continuations = 0;
  while (continuations < 3 && i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xc0) == 0x80) {
    --i;
    ++continuations;
  }
  if (i == 0) return s.size();
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  if (lead < 0xc0 || lead > 0xf4) return s.size();
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  return continuations + 1 < length ? i - 1 : s.size();
}

}  // namespace

LineScan scan_file_lines(const std::filesystem::path& path, const LineVisitor& visitor,
                         std::size_t buffer_size) {
  LineScan scan;
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return scan;
  // Room for the start of a line that keep_long judges by.
  buffer_size = std::max<std::size_t>(buffer_size, 64);
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  char* const buf = buffer.get();
  std::size_t begin = 0;      // the start of the line being read
  std::size_t end = 0;        // the end of the bytes read
  std::size_t searched = 0;   // [begin, searched) holds no line feed
  std::size_t validated = 0;  // [begin, validated) is UTF-8, ending at a character
  // A line longer than the buffer, taken piece by piece.
  bool long_line = false;
  bool keep = false;
  std::string gathered;

  auto finish_line = [&](std::string_view rest, bool ended) {
    if (!long_line) return visitor.line(rest, ended);
    if (keep) {
      gathered.append(rest);
      visitor.line(gathered, ended);
    }
    std::string().swap(gathered);
    long_line = false;
  };

  while (true) {
    if (begin > 0) {
      std::memmove(buf, buf + begin, end - begin);
      end -= begin;
      searched -= begin;
      validated -= begin;
      begin = 0;
    }
    ssize_t n;
    do {
      n = ::read(fd.get(), buf + end, buffer_size - end);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return scan;
    if (n == 0) {
      if (!text::is_valid_utf8(std::string_view(buf + validated, end - validated))) {
        scan.utf8 = false;
        return scan;
      }
      if (end > begin || long_line) finish_line(std::string_view(buf + begin, end - begin), false);
      scan.read = true;
      return scan;
    }
    end += static_cast<std::size_t>(n);
    // Checked a buffer at a time; a character cut by the buffer's end is
    // checked with the next.
    std::string_view fresh(buf + validated, end - validated);
    const std::size_t whole = complete_characters(fresh);
    if (!text::is_valid_utf8(fresh.substr(0, whole))) {
      scan.utf8 = false;
      return scan;
    }
    validated += whole;
    while (searched < end) {
      auto* feed = static_cast<char*>(std::memchr(buf + searched, '\n', end - searched));
      if (feed == nullptr) {
        searched = end;
        break;
      }
      const auto at = static_cast<std::size_t>(feed - buf);
      finish_line(std::string_view(buf + begin, at - begin), true);
      begin = searched = at + 1;
    }
    if (begin == 0 && end == buffer_size) {
      if (!long_line) {
        long_line = true;
        keep = !visitor.keep_long || visitor.keep_long(std::string_view(buf, end));
      }
      if (keep) gathered.append(buf, validated);
      begin = validated;
    }
  }
}

}  // namespace ruk
