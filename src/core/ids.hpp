#pragma once

#include <string>
#include <string_view>

namespace ruk {

// A random version-4 UUID in hyphenated lower-case text.
std::string new_uuid_v4();

// Whether `text` has the form that new_uuid_v4 gives: 8-4-4-4-12 lower-case
// hexadecimal digits.
bool is_uuid_text(std::string_view text);

}  // namespace ruk
