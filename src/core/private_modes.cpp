#include "core/private_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/owned_fd.hpp"

namespace ruk {

namespace {

// Through a descriptor opened without following a link, so a link planted
// at the name never has its target's mode changed.
void narrow(const std::filesystem::path& path, int kind_flag, mode_t kind) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | kind_flag));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (st.st_mode & S_IFMT) != kind || st.st_uid != ::geteuid()) {
    return;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
}

}  // namespace

void narrow_data_dir_modes(const std::filesystem::path& data_dir) {
  narrow(data_dir, O_DIRECTORY, S_IFDIR);
  narrow(data_dir / "config.json", 0, S_IFREG);
}

}  // namespace ruk
