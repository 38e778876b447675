#pragma once

// Digests of whole files on disk, for the checks that a copy, a moved file or
// an uploaded original holds exactly the bytes recorded for it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ruk {

// The lower-case hexadecimal MD5 of a whole file ("读取文件失败: {}").
Result<std::string> file_md5_hex(const std::filesystem::path& path);

// Whether the path names a regular file of exactly this size whose MD5 text
// is exactly `md5` (a missing path or a folder is false, not a failure).
Result<bool> verify_file(const std::filesystem::path& path, std::uint64_t size,
                         std::string_view md5);

}  // namespace ruk
