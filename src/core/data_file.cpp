/*
 * Reads and writes whole data files as UTF-8 text, leaving the JSON to the templates in the
 * header. Reading keeps an absent file apart from an empty one: the first gives no value, the
 * second an empty string.
 */
#include "core/data_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/text/utf8.hpp"

namespace ruk {

bool is_blank_text(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

Result<std::optional<std::string>> read_data_text(const std::filesystem::path& file,
                                                  Absence absence) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a folder, so the file cannot exist either. With
    // kAnyMetadataFailure, a refusal such as EACCES also counts as absent.
    if (errno == ENOENT || errno == ENOTDIR || absence == Absence::kAnyMetadataFailure) {
      return std::optional<std::string>{};
    }
    return fail("读取数据失败: " + fs::os_error_text(errno));
  }
  // From here on a failure is an error in both absence modes.
  auto text = fs::read_file(file);
  if (!text) return fail("读取数据失败: " + text.error());
  if (!text::is_valid_utf8(*text)) {
    return fail("读取数据失败: stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(*text));
}

VoidResult write_data_text(const std::filesystem::path& file, std::string_view text) {
  // The folder must exist first, since the replacement's temporary file is created in it.
  if (auto made = fs::create_private_directories(file.parent_path()); !made) {
    return fail("创建数据目录失败: " + made.error());
  }
  fs::ReplaceOptions options;
  options.mode = fs::kPrivateFileMode;
  if (auto written = fs::replace_file(file, text, options); !written) {
    return fail("写入数据失败: " + written.error());
  }
  return {};
}

}  // namespace ruk
