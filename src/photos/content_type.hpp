#pragma once

#include <string_view>

namespace ruk {

// The media type of a file by the extension of its name; the generic binary
// type when the extension is missing or unknown.
std::string_view content_type_for_path(std::string_view path);

}  // namespace ruk
