#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

namespace ruk {

// Whether a text holds nothing but white space (Unicode White_Space).
bool is_blank_text(std::string_view text);

// Which failures to examine a data file count as "the file is not there".
enum class Absence {
  kMissingOnly,            // only a file that does not exist
  kAnyMetadataFailure,     // also a file whose metadata cannot be read
};

// The text of a data file, or nothing when the file is not there. Any other
// failure to examine or read it, and text that is not UTF-8, is
// "读取数据失败: {}".
Result<std::optional<std::string>> read_data_text(const std::filesystem::path& file,
                                                  Absence absence = Absence::kMissingOnly);

// Reads a list file of the folder "data": a missing file, or one holding only
// white space, is an empty list; "读取数据失败: {}" and "解析数据失败: {}" report
// the failures, the latter with the reader's position in the file.
template <class T>
Result<std::vector<T>> read_data_list(const std::filesystem::path& file,
                                      Absence absence = Absence::kMissingOnly) {
  auto text = read_data_text(file, absence);
  if (!text) return fail(text.error());
  if (!*text || is_blank_text(**text)) return std::vector<T>{};
  auto parsed = json::read_text<std::vector<T>>(**text);
  if (!parsed) return fail("解析数据失败: " + parsed.error().to_string());
  return std::move(*parsed);
}

// Writes a list file whole, pretty-printed, through a temporary file in the
// same folder ("创建数据目录失败: {}", "写入数据失败: {}").
VoidResult write_data_text(const std::filesystem::path& file, std::string_view text);

template <class T>
VoidResult write_data_list(const std::filesystem::path& file, const std::vector<T>& list) {
  return write_data_text(file, json::to_pretty(list));
}

}  // namespace ruk
