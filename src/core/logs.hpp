#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job_gate.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

namespace ruk {

// The size at which a day's file of one category stops growing, whatever
// fills it: its last line says so, and the next day's file starts afresh.
inline constexpr std::uint64_t kDailyLogCap = std::uint64_t{64} << 20;

// The line that ends a day's file at its cap.
std::string log_cap_message(std::uint64_t cap);

// The writer of the category logs, with its cap on each day's file; the
// program has one, behind append_log. Writes of one writer are made one at a
// time, so that a file's size is known when a line is added to it.
class LogWriter {
 public:
  explicit LogWriter(std::uint64_t daily_cap = kDailyLogCap);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // As append_log. A line that the cap leaves out is no failure.
  VoidResult append(const std::filesystem::path& data_dir, std::string_view category,
                    std::string_view message);

 private:
  std::uint64_t cap_;
  // Below the cap by room for the line that crosses it and the last line.
  std::uint64_t stop_at_;
  std::mutex mutex_;
};

// Appends "<local time> <message>\n" to the day's file of the category,
// "logs/ruk-photo-<category>-<date>.log" in the data directory. Every line
// break and other control character of the message becomes a blank
// (text::blank_line_breakers): one call, one line. A day's file stops at
// kDailyLogCap.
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
// Never fails: whatever cannot be read is left out. Each file is read once,
// forward through a small buffer, keeping only the lines that may still be
// among the newest `limit`: what a call holds follows the lines it answers,
// not the size of the files (a day's file may reach kDailyLogCap).
ServerLogs read_server_logs(const std::filesystem::path& data_dir,
                            const std::optional<std::string>& date,
                            const std::optional<std::string>& kind,
                            std::optional<std::uint64_t> limit);

// The reads of log files for the routes and the window's commands, a few at
// a time for the whole program: each goes through whole files, and anyone on
// the network may ask for many at once.
JobGate& log_reads();
// What a read's caller is told when the pool dropped the read unrun (the
// program is stopping): every caller waits for an answer.
inline constexpr std::string_view kLogReadNotRun = "the log read was not run: the server is stopping";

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
