#pragma once

// What was last worked out from a file (a parse, an answer), kept while the
// file stays the same, so that readers of an unchanged file skip the work.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace ruk {

template <class T>
class FileSnapshots {
 public:
  // The value for the file at `path`: the one kept while the file has the
  // identity it had then, else what `compute` gives (a Result<T>). A new value
  // is kept only when the file did not change while `compute` ran and, with a
  // `settled` age, only when the file was last changed at least that long
  // ago: file times move in coarse steps, so a writer that rewrites in place
  // within one step may leave size and times as they were, and a file that
  // has been still for longer than a step cannot be rewritten unseen. A file
  // that cannot be examined is computed every time.
  template <class Compute>
  Result<T> get(const std::filesystem::path& path, Compute&& compute,
                std::chrono::nanoseconds settled = std::chrono::nanoseconds(0)) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return compute();
    const fs::FileIdentity identity = fs::identity_of(before);
    if (auto kept = find(path, identity)) return *kept;
    // One computation at a time: threads that find a file changed all at
    // once would otherwise each work it out, and hold as many copies at the
    // peak. Those that waited find the value of the one before them.
    std::lock_guard computing(compute_mutex_);
    if (auto kept = find(path, identity)) return *kept;
    Result<T> value = compute();
    if (!value) return value;
    struct stat after {};
    if (::stat(path.c_str(), &after) != 0 || !(fs::identity_of(after) == identity)) return value;
    if (settled.count() > 0) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto changed = std::chrono::nanoseconds(std::max(identity.mtime_ns, identity.ctime_ns));
      if (now - changed < settled) return value;
    }
    keep(path, identity, *value);
    return value;
  }

  // Keeps a value for the file as it is now, for a writer that knows what it
  // has just written.
  void keep(const std::filesystem::path& path, const fs::FileIdentity& identity, T value) {
    std::lock_guard lock(mutex_);
    kept_[path.native()] = {identity, std::move(value)};
  }

 private:
  std::optional<T> find(const std::filesystem::path& path, const fs::FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(path.native());
    if (it != kept_.end() && it->second.first == identity) return it->second.second;
    return std::nullopt;
  }

  std::mutex mutex_;
  std::mutex compute_mutex_;
  std::map<std::string, std::pair<fs::FileIdentity, T>> kept_;
};

}  // namespace ruk
