#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ruk::test {

// Moves the calling thread, and the programs it starts from then on, into a
// mount namespace of its own whose mounts no other process sees. False where
// that is not allowed (not root).
inline bool private_mount_namespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A mount made for one test and removed after it.
class ScopedMount {
 public:
  ScopedMount() = default;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool tmpfs(const std::filesystem::path& target, const std::string& size) {
    std::filesystem::create_directories(target);
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    target_ = target;
    return true;
  }
  bool read_only(const std::filesystem::path& target) {
    if (::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    target_ = target;
    return ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
           0;
  }

 private:
  std::filesystem::path target_;
};

}  // namespace ruk::test
