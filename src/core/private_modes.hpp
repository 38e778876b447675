#pragma once

#include <filesystem>

namespace ruk {

// Narrows what an earlier install left readable by other users of the
// computer: the data directory becomes its user's alone (0700) and
// "config.json", which holds the access token, 0600. Only group and other
// bits are taken away; links and things that are not the user's are left
// alone. A step of its own at start, before anything is read or written.
void narrow_data_dir_modes(const std::filesystem::path& data_dir);

}  // namespace ruk
