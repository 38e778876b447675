#include "update/update_log.hpp"

#include <algorithm>
#include <deque>
#include <string_view>

#include "core/file_lines.hpp"
#include "core/text/utf8.hpp"

namespace ruk::update {

namespace {
constexpr std::string_view kPrefix = "ruk-photo-update-";
}  // namespace

std::uint64_t update_log_limit(std::optional<std::uint64_t> requested) {
  if (!requested) return 20;
  return std::clamp<std::uint64_t>(*requested, 1, 200);
}

std::vector<std::filesystem::path> find_update_log_files(const std::filesystem::path& logs_dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(logs_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = text::to_valid_utf8_lossy(it->path().filename().string());
    if (name.starts_with(kPrefix)) found.push_back(it->path());
  }
  return found;
}

UpdateLogLines read_update_log_lines(const std::filesystem::path& data_dir, std::uint64_t limit) {
  if (limit == 0) return {};
  auto files = find_update_log_files(data_dir / "logs");
  // All files lie in one folder, so their names alone order them, byte by byte.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  // The last lines of all files so far, and of the file being read: each
  // file is read forward once, holding no more than `limit` of its lines,
  // which join the others only once the whole file has been read as UTF-8.
  std::deque<std::string> kept;
  std::deque<std::string> of_file;
  for (const auto& file : files) {
    LineVisitor visitor;
    visitor.line = [&](std::string_view line, bool ended) {
      if (ended && line.ends_with('\r')) line.remove_suffix(1);
      if (text::trim_unicode_whitespace(line).empty()) return;
      if (of_file.size() == limit) {
        // The oldest line's string takes the new one, keeping its room.
        std::string reused = std::move(of_file.front());
        of_file.pop_front();
        reused.assign(line);
        of_file.push_back(std::move(reused));
      } else {
        of_file.emplace_back(line);
      }
    };
    LineScan scan = scan_file_lines(file, visitor);
    if (scan.read && scan.utf8) {
      for (auto& line : of_file) {
        kept.push_back(std::move(line));
        if (kept.size() > limit) kept.pop_front();
      }
    }
    of_file.clear();
  }
  return UpdateLogLines{{std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())}};
}

}  // namespace ruk::update
