#include "core/logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/file_lines.hpp"
#include "core/fs.hpp"
#include "core/text/utf8.hpp"

namespace ruk {

namespace {

// Writes the line whole or not at all. A write that the disk takes only in
// part (full, or failing) is cut back to where the line began: a line ended
// inside a character would make the whole day's file unreadable to the log
// readers, which pass over a file that is not UTF-8, and a cut line would
// run into the next one.
VoidResult write_line(int fd, std::string_view bytes) {
  std::size_t written = 0;
  off_t began = -1;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      // In append mode the line begins where the first write put it, whatever
      // another process appended before.
      if (written == 0) {
        off_t after = ::lseek(fd, 0, SEEK_CUR);
        began = after >= n ? after - n : -1;
      }
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : ENOSPC;
    if (written > 0 && began >= 0) (void)::ftruncate(fd, began);
    return fail("写入日志失败: " + fs::os_error_text(err));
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
  auto written = write_line(fd, line);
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

namespace {

// The newest `limit` lines seen so far, by time and then by the order in which
// they were read (the order of a stable sort by time). Lines are offered in
// reading order, so a new line is newer in order than every line kept. Up to
// twice the limit are held between two cuts to the newest `limit`, so that a
// day's lines, offered newest last, cost a copy each and no more.
class NewestLines {
 public:
  struct Line {
    std::string time;
    std::string message;
    std::uint64_t order = 0;
    std::size_t file = 0;
  };

  explicit NewestLines(std::size_t limit) : limit_(limit) {}

  // Whether a line of this time, read after every line held, may be kept.
  bool takes(std::string_view time) const { return !floor_ || time >= std::string_view(*floor_); }

  void add(std::string_view time, std::string_view message, std::uint64_t order, std::size_t file) {
    Line& slot = next_slot();
    // The strings of a line cut earlier take the new one, keeping their room.
    slot.time.assign(time);
    slot.message.assign(message);
    slot.order = order;
    slot.file = file;
  }

  // Moves in the lines of a set read after every line of this one.
  void merge(NewestLines& later) {
    for (std::size_t i = 0; i < later.held_; ++i) {
      Line& line = later.lines_[i];
      if (!takes(line.time)) continue;
      next_slot() = std::move(line);
    }
    later.clear();
  }

  void clear() {
    held_ = 0;
    floor_.reset();
  }

  // The newest `limit` lines, oldest first.
  std::vector<Line> take_in_order() {
    cut();
    lines_.resize(held_);
    std::sort(lines_.begin(), lines_.end(),
              [](const Line& a, const Line& b) { return newer(b, a); });
    held_ = 0;
    return std::move(lines_);
  }

 private:
  static bool newer(const Line& a, const Line& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.order > b.order;
  }

  Line& next_slot() {
    if (held_ == 2 * limit_) cut();
    if (held_ == lines_.size()) lines_.emplace_back();
    return lines_[held_++];
  }

  // Keeps the newest `limit` of the lines held; later lines older than the
  // oldest of them need not be held at all.
  void cut() {
    if (held_ <= limit_) return;
    auto first = lines_.begin();
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(limit_ - 1),
                     first + static_cast<std::ptrdiff_t>(held_), newer);
    held_ = limit_;
    floor_ = lines_[limit_ - 1].time;
  }

  std::size_t limit_;
  std::vector<Line> lines_;
  std::size_t held_ = 0;  // lines_[0, held_) are held; the rest are room
  std::optional<std::string> floor_;
};

// The time a line is sorted by: its first 19 bytes when it has the shape of
// a line of append_log, else empty.
std::string_view time_of_line(std::string_view line) {
  if (line.size() >= 20 && line[10] == ' ' && static_cast<unsigned char>(line[19]) < 0x80) {
    return line.substr(0, 19);
  }
  return {};
}

}  // namespace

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

  // The newest lines of all files taken so far, and of the file being read:
  // a file's lines join the others only once the whole file has been read
  // as UTF-8, since a file that is not is left out whole.
  NewestLines newest(max_items);
  NewestLines of_file(max_items);
  std::uint64_t order = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (filter && entry.category != *filter) continue;
    if (std::find(result.kinds.begin(), result.kinds.end(), entry.category) == result.kinds.end()) {
      result.kinds.push_back(entry.category);
    }
    // A line is worth holding only while it could be among the newest both
    // of its file and of all.
    auto wanted = [&](std::string_view time) { return of_file.takes(time) && newest.takes(time); };
    LineVisitor visitor;
    visitor.line = [&](std::string_view line, bool) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (text::trim_unicode_whitespace(line).empty()) return;
      std::string_view time = time_of_line(line);
      if (!wanted(time)) return;
      std::string_view message = time.empty() ? line : trim_start_unicode(line.substr(20));
      of_file.add(time, message, order++, index);
    };
    // A line too long for the buffer: judged by the most its start allows
    // (an untimed line never sorts after a timed one).
    visitor.keep_long = [&](std::string_view head) { return wanted(time_of_line(head)); };
    LineScan scan = scan_file_lines(entry.path, visitor);
    if (scan.read && scan.utf8) {
      newest.merge(of_file);
    } else {
      of_file.clear();
    }
  }
  for (auto& line : newest.take_in_order()) {
    result.items.push_back(
        {std::move(line.time), entries[line.file].category, std::move(line.message)});
  }
  return result;
}

JobGate& log_reads() {
  // Two: a read takes a core while it runs, and the window's log page and a
  // client's request need not wait long behind each other.
  static JobGate* gate = new JobGate(2);
  return *gate;
}

}  // namespace ruk
