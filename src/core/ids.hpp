#pragma once

#include <string>

namespace ruk {

// A random version-4 UUID in hyphenated lower-case text.
std::string new_uuid_v4();

}  // namespace ruk
