#include "core/logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text/utf8.hpp"

namespace ruk {

namespace {

VoidResult write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("写入日志失败: " + fs::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} 字节", bytes);
}

}  // namespace

std::string log_cap_message(std::uint64_t cap) {
  return "今日日志已达上限 " + size_text(cap) + "，停止写入";
}

LogWriter::LogWriter(std::uint64_t daily_cap) : cap_(daily_cap) {
  // Room below the cap for the line that crosses the mark (whole, as every
  // line the program writes is far shorter) and for the last line.
  const std::uint64_t room =
      std::max<std::uint64_t>(std::min<std::uint64_t>(std::uint64_t{64} << 10, daily_cap / 4), 512);
  stop_at_ = daily_cap > room ? daily_cap - room : 0;
}

VoidResult LogWriter::append(const std::filesystem::path& data_dir, std::string_view category,
                             std::string_view message) {
  auto logs_dir = data_dir / "logs";
  if (auto made = fs::create_private_directories(logs_dir); !made) {
    return fail("创建日志目录失败: " + made.error());
  }
  // One clock reading gives both the file's date and the line's time, so a
  // line never lands in the file of another day than it names.
  TimePoint now = clock_now();
  std::string date = format_local_time(now, "%Y-%m-%d");
  const std::string time = format_local_time(now, "%Y-%m-%d %H:%M:%S");
  std::string line = time;
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  // Messages carry texts that clients sent (ids, names, photo ids): a line
  // break among them would start a line of its own, with a time of the
  // client's choosing, that the log reader serves as genuine.
  line += text::blank_line_breakers(message);
  line += '\n';
  auto path = logs_dir / fmt::format("ruk-photo-{}-{}.log", category, date);

  // The size read and the line added as one step, so that exactly one line
  // crosses the mark and the last line follows it alone.
  std::lock_guard lock(mutex_);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fs::kPrivateFileMode);
  if (fd < 0) return fail("打开日志失败: " + fs::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail("写入日志失败: " + fs::os_error_text(err));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= stop_at_) {
    // The day's file has had its last line.
    ::close(fd);
    return {};
  }
  if (size + line.size() >= stop_at_) {
    std::string last = time + " " + log_cap_message(cap_) + "\n";
    // Only a line longer than the room left is cut, at a character, to
    // keep the file within its cap.
    const std::uint64_t fits = cap_ - size - last.size();
    if (line.size() > fits) {
      std::string cut(text::cut_at_character(std::string_view(line).substr(0, line.size() - 1), fits - 1));
      line = std::move(cut) + "\n";
    }
    line += last;
  }
  auto written = write_whole(fd, line);
  ::close(fd);
  return written;
}

VoidResult append_log(const std::filesystem::path& data_dir, std::string_view category,
                      std::string_view message) {
  // Never torn down: threads that end with the process may still log.
  static LogWriter* writer = new LogWriter();
  return writer->append(data_dir, category, message);
}

namespace {

bool is_day_shape(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (i == 4 || i == 7) {
      if (s[i] != '-') return false;
    } else if (!digit) {
      return false;
    }
  }
  return true;
}

std::string_view trim_start_unicode(std::string_view s) {
  std::string_view trimmed = text::trim_unicode_whitespace(s);
  // trim_unicode_whitespace trims both ends; keep the original end.
  if (trimmed.empty()) return s.substr(s.size());
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

}  // namespace

std::vector<LogFileEntry> log_files_for_date(const std::filesystem::path& logs_dir,
                                             std::string_view day) {
  std::vector<LogFileEntry> out;
  DIR* dir = ::opendir(logs_dir.c_str());
  if (dir == nullptr) return out;
  constexpr std::string_view kPrefix = "ruk-photo-";
  constexpr std::string_view kSuffix = ".log";
  std::string day_tail = "-" + std::string(day);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = text::to_valid_utf8_lossy(entry->d_name);
    if (name.size() < 26 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    std::string_view stem(name.data(), name.size() - kSuffix.size());
    if (!stem.ends_with(day_tail)) continue;
    if (stem.size() < kPrefix.size() + day_tail.size()) continue;
    std::string_view category =
        stem.substr(kPrefix.size(), stem.size() - kPrefix.size() - day_tail.size());
    out.push_back({std::string(category), logs_dir / entry->d_name});
  }
  ::closedir(dir);
  return out;
}

ServerLogs read_server_logs(const std::filesystem::path& data_dir,
                            const std::optional<std::string>& date,
                            const std::optional<std::string>& kind,
                            std::optional<std::uint64_t> limit) {
  ServerLogs result;
  std::string_view given_day = date ? text::trim_unicode_whitespace(*date) : std::string_view{};
  result.date = date && is_day_shape(given_day)
                    ? std::string(given_day)
                    : format_local_time(clock_now(), "%Y-%m-%d");
  std::optional<std::string> filter;
  if (kind) {
    std::string_view k = text::trim_unicode_whitespace(*kind);
    if (!k.empty() && k != "all") filter = std::string(k);
  }
  std::uint64_t max_items = limit.value_or(1000);
  if (max_items == 0) max_items = 1;
  if (max_items > 5000) max_items = 5000;

  auto logs_dir = data_dir / "logs";
  auto entries = log_files_for_date(logs_dir, result.date);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.path.native() < b.path.native();
  });

  for (const auto& entry : entries) {
    if (filter && entry.category != *filter) continue;
    if (std::find(result.kinds.begin(), result.kinds.end(), entry.category) == result.kinds.end()) {
      result.kinds.push_back(entry.category);
    }
    auto content = fs::read_file(entry.path);
    if (!content || !text::is_valid_utf8(*content)) continue;
    std::string_view rest = *content;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (text::trim_unicode_whitespace(line).empty()) continue;
      LogItem item;
      item.kind = entry.category;
      if (line.size() >= 20 && line[10] == ' ' && static_cast<unsigned char>(line[19]) < 0x80) {
        item.time = std::string(line.substr(0, 19));
        item.message = std::string(trim_start_unicode(line.substr(20)));
      } else {
        item.message = std::string(line);
      }
      result.items.push_back(std::move(item));
    }
  }
  std::stable_sort(result.items.begin(), result.items.end(),
                   [](const LogItem& a, const LogItem& b) { return a.time < b.time; });
  if (result.items.size() > max_items) {
    result.items.erase(result.items.begin(),
                       result.items.end() - static_cast<std::ptrdiff_t>(max_items));
  }
  return result;
}

}  // namespace ruk
