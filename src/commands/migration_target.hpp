#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace ruk::commands {

// Why `target` cannot take the files of the directory `source` (an entry of
// `config`), or nothing when it can. The texts are compared first as written
// ("新文件夹不能与源文件夹相同", "新文件夹不能放在源文件夹内部"); then, since the
// run copies into the target and finally removes the source, the folders
// themselves through links and bind mounts: a relative target, a target that
// is the source or lies in it, one that holds the source, and one that is,
// lies in or holds any other configured photo or backup directory are
// refused.
std::optional<std::string> migration_target_refusal(const PhotoServerConfig& config,
                                                    const DirectoryConfig& source,
                                                    const std::string& target);

}  // namespace ruk::commands
