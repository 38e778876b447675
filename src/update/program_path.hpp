#pragma once

#include <filesystem>
#include <string>

namespace ruk::update {

// The running program's file as the system reported it when the process
// started (/proc/self/exe, links resolved); the relative path
// "ruk-photo-server" when it could not be had. Read once: after an update has
// replaced the file, the system would name the old, removed one.
std::filesystem::path current_exe_path();

// Reads the path now, so that it is known before anything could replace the
// file. Called first thing at start-up.
void remember_current_exe_path();

// The last ordinary component of `current_exe_path`, malformed UTF-8 replaced
// by U+FFFD; "ruk-photo-server" when the path ends in ".." or has none.
std::string current_exe_file_name();
std::string exe_file_name_of(const std::filesystem::path& path);

namespace testing {
// Makes `current_exe_path` answer `path`; an empty path restores the real one.
void set_current_exe_path(std::filesystem::path path);
}  // namespace testing

}  // namespace ruk::update
