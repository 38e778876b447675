#include "core/config_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/text/utf8.hpp"

namespace ruk {

std::string config_file_text(const PhotoServerConfig& config) { return json::to_pretty(config); }

json::Parsed<PhotoServerConfig> parse_config_text(std::string_view text) {
  return json::read_text<PhotoServerConfig>(text);
}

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
  auto text = fs::read_file(path);
  if (!text) return fail("读取配置失败: " + text.error());
  if (!text::is_valid_utf8(*text)) {
    return fail("读取配置失败: stream did not contain valid UTF-8");
  }
  auto config = parse_config_text(*text);
  if (!config) return fail("解析配置失败: " + config.error().to_string());
  return std::move(*config);
}

VoidResult save_config(const std::filesystem::path& data_dir, const PhotoServerConfig& config) {
  if (auto made = fs::create_private_directories(data_dir); !made) {
    return fail("创建配置目录失败: " + made.error());
  }
  std::string text = config_file_text(config);
  fs::ReplaceOptions options;
  options.mode = fs::kPrivateFileMode;
  if (auto written = fs::replace_file(data_dir / "config.json", text, options); !written) {
    return fail("写入配置失败: " + written.error());
  }
  return {};
}

}  // namespace ruk
