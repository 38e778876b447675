#pragma once

// Shared by the fuzz targets: a failed property stops the run with a message,
// so that libFuzzer keeps the input as a crash.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ruk::fuzz {

[[noreturn]] inline void fail_property(const char* what, const char* file, int line,
                                       std::string_view detail = {}) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// A folder of a target's own, named `<prefix>-XXXXXX`, for the files its runs
// write. Held in a function's static, it goes away when the process exits
// normally (a crash leaves it behind, for a look). The destructor removes it,
// not an atexit handler: a handler registered while that static is made runs
// after the static is gone, and so used to remove nothing.
class ScratchFolder {
 public:
  // `prefer_memory` puts the folder on /dev/shm where that is writable.
  ScratchFolder(std::string_view prefix, bool prefer_memory) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    const stdfs::path base =
        prefer_memory && stdfs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
            ? stdfs::path("/dev/shm")
            : stdfs::temp_directory_path();
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads the input front to back; past its end every read gives zero, so any
// input, however short, picks some choice.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
    return v;
  }
  // Up to `n` bytes, fewer at the end.
  std::string_view take(std::size_t n) {
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace ruk::fuzz

#define RUK_FUZZ_CHECK(cond) \
  do {                                                                     \
    if (!(cond)) ::ruk::fuzz::fail_property(#cond, __FILE__, __LINE__);    \
  } while (0)

#define RUK_FUZZ_CHECK_MSG(cond, detail)                                        \
  do {                                                                          \
    if (!(cond)) ::ruk::fuzz::fail_property(#cond, __FILE__, __LINE__, detail); \
  } while (0)
