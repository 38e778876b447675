#include "update/update_log.hpp"

#include <algorithm>
#include <deque>
#include <string_view>

#include "core/fs.hpp"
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
  auto files = find_update_log_files(data_dir / "logs");
  // All files lie in one folder, so their names alone order them, byte by byte.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  std::deque<std::string> kept;
  for (const auto& file : files) {
    auto content = fs::read_file(file);
    if (!content || !text::is_valid_utf8(*content)) continue;
    std::string_view rest = *content;
    while (!rest.empty()) {
      auto feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
      if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (text::trim_unicode_whitespace(line).empty()) continue;
      kept.emplace_back(line);
      if (kept.size() > limit) kept.pop_front();
    }
  }
  return UpdateLogLines{{std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())}};
}

}  // namespace ruk::update
