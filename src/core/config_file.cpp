#include "core/config_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/logs.hpp"
#include "core/owned_fd.hpp"
#include "core/text/utf8.hpp"

namespace ruk {

std::string config_file_text(const PhotoServerConfig& config) { return json::to_pretty(config); }

json::Parsed<PhotoServerConfig> parse_config_text(std::string_view text) {
  return json::read_text<PhotoServerConfig>(text);
}

namespace {

// The configuration the file holds, by the file's rules.
Result<PhotoServerConfig> read_config_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return fail("读取配置失败: " + text.error());
  if (!text::is_valid_utf8(*text)) {
    return fail("读取配置失败: stream did not contain valid UTF-8");
  }
  auto config = parse_config_text(*text);
  if (!config) return fail("解析配置失败: " + config.error().to_string());
  return std::move(*config);
}

// The kept file holds the access token: readable by its owner only, like
// "config.json" itself. Never through a link.
void make_private(const std::filesystem::path& kept) {
  OwnedFd fd(::open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.get(), 0600);
}

// Gives the name of the kept copy, or none when there was nothing to keep.
// A folder standing at the file's name is left to fail the save as it is.
Result<std::optional<std::filesystem::path>> keep_unusable_config(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / "config.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::nullopt;
  }
  if (read_config_file(path)) return std::nullopt;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string stem =
      "config.json.unreadable-" + format_local_time(clock_now(), "%Y%m%d-%H%M%S");
  for (int n = 1; n <= 100; ++n) {
    auto aside = data_dir / (n == 1 ? stem : stem + "-" + std::to_string(n));
    // A second name for the same file: "config.json" is replaced by a rename
    // as ever, and the kept one is never written over.
    bool kept = ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), 0) == 0;
    if (!kept && errno == EEXIST) continue;
    // Where the file system has no second names (or refuses one to a file
    // of another owner): moved aside, never onto a file that is there.
    kept =
        kept || ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
    if (kept) {
      make_private(aside);
      return aside;
    }
    if (errno != EEXIST) return fail(fs::os_error_text(errno));
  }
  return fail(fs::os_error_text(EEXIST));
}

}  // namespace

Result<PhotoServerConfig> load_config(const std::filesystem::path& data_dir) {
  auto path = data_dir / "config.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      // Only a file that is not there may be replaced by the defaults; any
      // other failure must never overwrite a real configuration.
      return fail("读取配置失败: " + fs::os_error_text(err));
    }
    auto defaults = PhotoServerConfig::make_default();
    (void)save_config(data_dir, defaults);
    return defaults;
  }
  return read_config_file(path);
}

VoidResult save_config(const std::filesystem::path& data_dir, const PhotoServerConfig& config) {
  if (auto made = fs::create_private_directories(data_dir); !made) {
    return fail("创建配置目录失败: " + made.error());
  }
  std::string text = config_file_text(config);
  auto kept = keep_unusable_config(data_dir);
  if (!kept) return fail("写入配置失败: " + kept.error());
  if (*kept) {
    (void)append_log(data_dir, "service",
                     "配置文件无法读取，已另存为 " + kept->value().string() + "，再写入新的配置");
  }
  fs::ReplaceOptions options;
  options.mode = fs::kPrivateFileMode;
  if (auto written = fs::replace_file(data_dir / "config.json", text, options); !written) {
    return fail("写入配置失败: " + written.error());
  }
  return {};
}

}  // namespace ruk
