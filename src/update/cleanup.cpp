/*
 * Removes outdated files from the update folder once per local day, from a background thread.
 * run_temp_cleanup repeats temp_cleanup_pass, which decides by the settings, the local hour and
 * the date held in CleanupMemory whether clean_update_files runs, and returns the pause before the
 * next pass. The sweeps judge a file by its modification time against one age limit, except
 * unfinished downloads, which go at any age. A file that can't be removed is skipped and not
 * counted.
 */
#include "update/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "update/checker.hpp"

namespace ruk::update {

namespace {

constexpr std::chrono::seconds kDisabledPause{30};
// Far shorter than an hour, so passes fall inside the configured hour whenever the thread started.
constexpr std::chrono::seconds kEnabledPause{60};

std::uint64_t age_seconds(const struct stat& st, TimePoint now) {
  auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A modification time in the future counts as age 0. A negative difference cast to unsigned
  // would turn into a huge age and make a new file look old.
  if (modified >= now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
}

// A link in "download" is judged and removed as the link itself: following
// it could reach, and empty, any folder of the computer.
bool remove_link_if_older(const std::filesystem::path& path, const struct stat& link_status,
                          TimePoint now, std::uint64_t age_limit) {
  if (age_seconds(link_status, now) < age_limit) return false;
  return ::unlink(path.c_str()) == 0;
}

template <class F>
void for_each_entry(const std::filesystem::path& dir, F&& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing or unreadable folder sets `ec` and is treated as empty; an error midway ends the
  // walk without a report.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) visit(it->path());
}

std::uint64_t saturating_hours_to_seconds(std::uint64_t hours) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 24 hours give 86400. A product that would wrap to a small number, and so delete recent files,
  // becomes the largest limit instead, which no file's age reaches.
  return hours > kMax / 3600 ? kMax : hours * 3600;
}

struct LocalHour {
  int hour;
  std::string date;
};

LocalHour local_hour(TimePoint now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalHour{tm.tm_hour, format_local_time(now, "%Y-%m-%d")};
}

}  // namespace

bool remove_if_older(const std::filesystem::path& path, TimePoint now, std::uint64_t age_limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (age_seconds(st, now) < age_limit) return false;
  std::error_code ec;
  // The age above was that of a link's target, but remove takes away the link itself and leaves
  // the target in place.
  return std::filesystem::remove(path, ec);
}

Result<std::uint64_t> clean_update_files(const std::filesystem::path& data_dir,
                                         std::uint64_t age_limit, TimePoint now) {
  auto update_dir = data_dir / "update";
  std::uint64_t count = 0;

  for_each_entry(update_dir / "download", [&](const std::filesystem::path& entry) {
    // lstat describes the entry itself, so a link to a folder is caught here and not walked into
    // below.
    struct stat own {};
    if (::lstat(entry.c_str(), &own) != 0) return;
    if (S_ISLNK(own.st_mode)) {
      count += remove_link_if_older(entry, own, now, age_limit);
      return;
    }
    if (!S_ISDIR(own.st_mode)) {
      count += remove_if_older(entry, now, age_limit);
      return;
    }
    for_each_entry(entry, [&](const std::filesystem::path& file) {
      std::error_code ec;
      // The sweep goes one level into a version folder; deeper folders stay, and so does the
      // version folder itself.
      if (std::filesystem::is_directory(file, ec)) return;
      std::string name = file.filename().string();
      // An unfinished download is never worth keeping, whatever its age.
      if (name.size() >= 5 && name.ends_with(".part")) {
        count += std::filesystem::remove(file, ec);
        return;
      }
      count += remove_if_older(file, now, age_limit);
    });
  });

  for_each_entry(update_dir / "backup",
                 [&](const std::filesystem::path& entry) { count += remove_if_older(entry, now, age_limit); });

  for_each_entry(update_dir, [&](const std::filesystem::path& entry) {
    if (text::to_valid_utf8_lossy(entry.filename().string()).starts_with("apply-")) {
      count += remove_if_older(entry, now, age_limit);
    }
  });

  if (count > 0) {
    auto logged = append_log(data_dir, "clean", fmt::format("临时资源清理完成，共清理 {} 个文件", count));
    // The files are already gone at this point; the error tells only that the log line is missing.
    if (!logged) return fail(logged.error());
  }
  return count;
}

std::chrono::seconds temp_cleanup_pass(const PhotoServerState& state, CleanupMemory& memory,
                                       TimePoint now) {
  auto [enabled, hour] = state.config->with([](const PhotoServerConfig& c) {
    return std::pair{c.cleanup.enabled, c.cleanup.hour};
  });
  if (!enabled) return kDisabledPause;
  auto local = local_hour(now);
  // An empty last_run_date equals no date, so the first pass within the hour runs. With hour 3, a
  // pass at 03:00:20 sweeps and the one about a minute later finds the same date and just sleeps.
  if (static_cast<std::uint32_t>(local.hour) != hour || memory.last_run_date == local.date) {
    return kEnabledPause;
  }
  // Set before the sweep, so a failing one is logged once and tried again the next day, not every
  // minute.
  memory.last_run_date = local.date;
  CleanupConfig cleanup = state.config->with([](const PhotoServerConfig& c) { return c.cleanup; });
  if (cleanup.enabled) {
    auto cleaned = clean_update_files(state.data_dir, saturating_hours_to_seconds(cleanup.keepHours), now);
    if (!cleaned) (void)append_log(state.data_dir, "clean", "临时资源清理失败: " + cleaned.error());
  }
  return kEnabledPause;
}

void run_temp_cleanup(PhotoServerState state) {
  // Lives only as long as the thread: after a restart within the configured hour, the sweep runs
  // again that day.
  CleanupMemory memory;
  while (true) sleep_seconds(temp_cleanup_pass(state, memory, clock_now()));
}

void start_temp_cleanup(const PhotoServerState& state) {
  std::thread(run_temp_cleanup, state.clone()).detach();
}

}  // namespace ruk::update
