#pragma once

#include <filesystem>

#include "core/config.hpp"
#include "core/result.hpp"

namespace ruk {

// Reads "config.json" of the data directory. A file that does not exist gives
// the defaults, which are saved at once; any other failure is an error text
// ("读取配置失败: {}", "解析配置失败: {}").
Result<PhotoServerConfig> load_config(const std::filesystem::path& data_dir);

// Replaces "config.json" whole ("创建配置目录失败: {}", "序列化配置失败: {}",
// "写入配置失败: {}"). The file is private to the user: it holds the token.
// A file there that cannot be read as a configuration (the start ran on the
// defaults in its place) may still hold the operator's token, port and
// directories: it is first kept beside it as
// "config.json.unreadable-<%Y%m%d-%H%M%S>" (a line in the "service" log says
// so), and nothing is written when it cannot be kept.
VoidResult save_config(const std::filesystem::path& data_dir, const PhotoServerConfig& config);

// The file's written form: pretty, two-space, no final line break.
std::string config_file_text(const PhotoServerConfig& config);

// Reads the file's text by the file's rules.
json::Parsed<PhotoServerConfig> parse_config_text(std::string_view text);

}  // namespace ruk
