#pragma once

#include <string>
#include <string_view>

namespace ruk::text {

// `text` as one single-quoted POSIX shell word: nothing in it is expanded,
// each single quote inside is written as '\''.
std::string shell_single_quoted(std::string_view text);

}  // namespace ruk::text
