#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/result.hpp"

namespace ruk {

// Appends "<local time> <message>\n" to the day's file of the category,
// "logs/ruk-photo-<category>-<date>.log" in the data directory. Every line
// break and other control character of the message becomes a blank
// (text::blank_line_breakers): one call, one line.
VoidResult append_log(const std::filesystem::path& data_dir, std::string_view category,
                      std::string_view message);

struct LogItem {
  std::string time;
  std::string kind;
  std::string message;
};

struct ServerLogs {
  std::string date;
  std::vector<std::string> kinds;
  std::vector<LogItem> items;
};

// Lines of one local day's log files, oldest first, cut to the newest `limit`.
// Never fails: whatever cannot be read is left out.
ServerLogs read_server_logs(const std::filesystem::path& data_dir,
                            const std::optional<std::string>& date,
                            const std::optional<std::string>& kind,
                            std::optional<std::uint64_t> limit);

struct LogFileEntry {
  std::string category;
  std::filesystem::path path;
};

// The entries of a "logs" listing that are log files of `day`, in listing order.
std::vector<LogFileEntry> log_files_for_date(const std::filesystem::path& logs_dir,
                                             std::string_view day);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<LogItem> {
  static constexpr std::string_view name = "LogItem";
  static constexpr auto fields =
      std::make_tuple(field("time", &LogItem::time), field("kind", &LogItem::kind),
                      field("message", &LogItem::message));
};

template <>
struct RecordTraits<ServerLogs> {
  static constexpr std::string_view name = "ServerLogs";
  static constexpr auto fields =
      std::make_tuple(field("date", &ServerLogs::date), field("kinds", &ServerLogs::kinds),
                      field("items", &ServerLogs::items));
};

}  // namespace ruk::json
