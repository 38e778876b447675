#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace ruk::update {

struct UpdateLogLines {
  std::vector<std::string> lines;
};

// The limit both callers apply: none → 20, 0 → 1, at most 200.
std::uint64_t update_log_limit(std::optional<std::uint64_t> requested);

// The entries of the log folder whose names begin with "ruk-photo-update-".
std::vector<std::filesystem::path> find_update_log_files(const std::filesystem::path& logs_dir);

// The last `limit` non-blank lines of the update log files, oldest first.
// Never fails: a file that cannot be read, or is not wholly valid UTF-8, gives
// no lines.
UpdateLogLines read_update_log_lines(const std::filesystem::path& data_dir, std::uint64_t limit);

}  // namespace ruk::update

namespace ruk::json {

template <>
struct RecordTraits<update::UpdateLogLines> {
  static constexpr std::string_view name = "UpdateLogLines";
  static constexpr auto fields = std::make_tuple(field("lines", &update::UpdateLogLines::lines));
};

}  // namespace ruk::json
