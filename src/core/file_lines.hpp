#pragma once

// A text file read forward through a buffer of fixed size, line by line, and
// checked on the way for UTF-8: a reader that wants only some lines of a
// large file (the newest of a day's log) holds those, never the whole file.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace ruk {

struct LineVisitor {
  // Each line in file order: the bytes between two line feeds (the feed not
  // included), and whether a feed ended it (false only for a last line
  // without one). Nothing follows a final line feed.
  std::function<void(std::string_view line, bool ended)> line;
  // For a line longer than the buffer, asked once with its first bytes (a
  // buffer's worth): whether to gather it whole for `line`. A line it turns
  // down is passed over, never held, and not given to `line`. None: every
  // line is gathered.
  std::function<bool(std::string_view head)> keep_long;
};

struct LineScan {
  // The file was opened and read to its end.
  bool read = false;
  // Every byte read was UTF-8. The scan stops at the first buffer that holds
  // a byte that is not, so a file that fails here may have given some lines
  // before.
  bool utf8 = true;
};

inline constexpr std::size_t kLineScanBuffer = 64 * 1024;

// Reads the file at `path` once, as far as it reaches, giving its lines to
// `visitor`. A file that cannot be opened or read (a folder among them)
// ends with `read` false; its lines given before then are to be dropped.
LineScan scan_file_lines(const std::filesystem::path& path, const LineVisitor& visitor,
                         std::size_t buffer_size = kLineScanBuffer);

}  // namespace ruk
