#include "core/startup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/config_file.hpp"
#include "core/logs.hpp"

namespace ruk {

std::optional<std::filesystem::path> home_directory() {
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return env;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return std::nullopt;
}

std::filesystem::path resolve_data_dir() {
  std::optional<std::filesystem::path> home = home_directory();
  std::filesystem::path base;
  if (home) {
    base = *home / "Library" / "Application Support";
  } else if (char* cwd = ::getcwd(nullptr, 0)) {
    base = cwd;
    std::free(cwd);
  } else {
    base = ".";
  }
  return base / "RUK" / "PhotoServer";
}

PhotoServerConfig load_startup_config(const std::filesystem::path& data_dir) {
  auto loaded = load_config(data_dir);
  if (!loaded) {
    // The file stays as it is until a setting is saved, which keeps it aside
    // first (save_config); the operator learns why the settings are gone.
    (void)append_log(data_dir, "service",
                     "配置文件无法使用，本次以默认配置运行: " +
                         (data_dir / "config.json").string() + ": " + loaded.error());
    return PhotoServerConfig::make_default();
  }
  PhotoServerConfig config = normalize_config(std::move(*loaded));
  if (!config.updateDefaultOnMigrated) {
    config.update.enabled = true;
    config.updateDefaultOnMigrated = true;
    // A failed save keeps the file as it was, so the step is made again at
    // the next start; this run goes on with the changed configuration.
    (void)save_config(data_dir, config);
  }
  return config;
}

}  // namespace ruk
