/*
 * Finds the path and file name of the running executable, with a fixed name as fallback. The link
 * is read once and cached in started_exe_path; current_exe_path prefers an override kept under a
 * mutex, and current_exe_file_name reduces the result to its last usable component.
 */
#include "update/program_path.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/text/utf8.hpp"

namespace ruk::update {

namespace {

constexpr const char* kFallbackName = "ruk-photo-server";

std::mutex override_mutex;
std::optional<std::filesystem::path> override_path;

std::filesystem::path read_proc_self_exe() {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return kFallbackName;
    // readlink cuts off silently and adds no terminator, so a result that fills the buffer may be
    // incomplete: 4096 bytes in a buffer of 4096 means another try with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) {
      return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    }
    buf.resize(buf.size() * 2);
  }
}

const std::filesystem::path& started_exe_path() {
  static const std::filesystem::path path = read_proc_self_exe();
  return path;
}

}  // namespace

void testing::set_current_exe_path(std::filesystem::path path) {
  std::lock_guard lock(override_mutex);
  if (path.empty()) {
    override_path.reset();
  } else {
    override_path = std::move(path);
  }
}

void remember_current_exe_path() { (void)started_exe_path(); }

std::filesystem::path current_exe_path() {
  {
    std::lock_guard lock(override_mutex);
    if (override_path) return *override_path;
  }
  return started_exe_path();
}

std::string exe_file_name_of(const std::filesystem::path& path) {
  // The last component that is not "." (a trailing "/" adds none).
  std::string last;
  for (const auto& part : path) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    last = std::move(s);
  }
  // For "/opt/app/." `last` stays "app"; "/" leaves it empty and gets the fallback name.
  if (last.empty() || last == "..") return kFallbackName;
  return text::to_valid_utf8_lossy(last);
}

std::string current_exe_file_name() { return exe_file_name_of(current_exe_path()); }

}  // namespace ruk::update
