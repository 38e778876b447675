#include "shell/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/owned_fd.hpp"

namespace ruk::shell {

namespace {

struct InstanceFolder {
  OwnedFd fd;
  std::filesystem::path path;
};

// How long a second start waits for a running one that has not begun to
// listen yet.
constexpr auto kListenerWait = std::chrono::seconds(5);

// A second start sends its working directory and arguments: far less than
// this. A peer that sends more, or stops sending without closing, is dropped.
constexpr std::size_t kMaxHandOver = 64 * 1024;
constexpr timeval kHandOverTimeout{2, 0};

// Each side still checks that the other runs as this user: the folder is
// what keeps other users out, this is what holds should it ever be opened up.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool peer_is_this_user(int fd) {
  return peer_uid(fd) == ::geteuid();
}

std::string system_text(int err) { return "single-instance socket: " + std::string(std::strerror(err)); }

// A folder of this user's alone, opened: no other user can put anything in
// it, take a name there first or reach a socket in it.
std::optional<OwnedFd> open_private_folder(const std::filesystem::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return fd;
}

// $XDG_RUNTIME_DIR, which the session makes for this user alone (0700),
// when it is such a folder; else the folder "instance" in the data
// directory, made the user's alone.
Result<InstanceFolder> instance_folder(const std::filesystem::path& data_dir) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    std::filesystem::path path(runtime);
    if (path.is_absolute()) {
      if (auto fd = open_private_folder(path)) return InstanceFolder{std::move(*fd), path};
    }
  }
  auto path = data_dir / "instance";
  if (auto made = fs::create_private_directories(path); !made) {
    return fail("single-instance socket: " + made.error());
  }
  // Made by an earlier build with the umask's rights: the folder is ours.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), st.st_mode & 0700);
  }
  auto fd = open_private_folder(path);
  if (!fd) return fail("single-instance socket: " + path.string() + " is not a folder of this user's alone");
  return InstanceFolder{std::move(*fd), path};
}

// Named after the data directory, so that servers of different data
// directories coexist in one runtime folder.
std::string instance_name(const std::filesystem::path& data_dir) {
  return fmt::format("ruk-photo-server-{:016x}", std::hash<std::string>{}(data_dir.string()));
}

// The socket's address: its path, or, when that is too long for a socket
// address, the same file reached through the opened folder.
std::optional<sockaddr_un> socket_address(const InstanceFolder& folder, const std::string& file,
                                          socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder.path / file).string();
  if (path.size() >= sizeof addr.sun_path) {
    path = "/proc/self/fd/" + std::to_string(folder.fd.get()) + "/" + file;
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

std::string encode_arguments(const std::vector<std::string>& args) {
  std::string cwd;
  if (char* dir = ::getcwd(nullptr, 0)) {
    cwd = dir;
    std::free(dir);
  }
  std::string out = cwd;
  out += '\0';
  for (const auto& a : args) {
    out += a;
    out += '\0';
  }
  return out;
}

void decode_arguments(const std::string& data, std::string& cwd, std::vector<std::string>& args) {
  std::size_t start = 0;
  bool first = true;
  while (start < data.size()) {
    auto end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    std::string piece = data.substr(start, end - start);
    if (first) {
      cwd = std::move(piece);
      first = false;
    } else {
      args.push_back(std::move(piece));
    }
    start = end + 1;
  }
}

enum class HandOver { kDone, kNoListener, kOtherUser };

HandOver hand_over_to_running_instance(const sockaddr_un& addr, socklen_t len,
                                       const std::vector<std::string>& args) {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return HandOver::kNoListener;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return HandOver::kNoListener;
  }
  if (!peer_is_this_user(fd.get())) return HandOver::kOtherUser;
  std::string data = encode_arguments(args);
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return HandOver::kDone;
}

// The hand-over on `fd` whole, or nothing: from another user, too large, or
// not ended in time.
std::optional<std::string> receive_hand_over(int fd) {
  if (!peer_is_this_user(fd)) return std::nullopt;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kHandOverTimeout, sizeof kHandOverTimeout);
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxHandOver) return std::nullopt;
  }
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& args) {
  auto folder = instance_folder(data_dir);
  if (!folder) return fail(folder.error());
  const std::string name = instance_name(data_dir);
  const std::string socket_file = name + ".sock";
  socklen_t addr_len = 0;
  auto addr = socket_address(*folder, socket_file, addr_len);
  if (!addr) return fail(system_text(ENAMETOOLONG));

  // The lock says which start runs: the system lets it go when its process
  // ends, however it ends, so a socket file left by a killed start is stale
  // exactly when the lock can be taken.
  OwnedFd lock(::openat(folder->fd.get(), (name + ".lock").c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, fs::kPrivateFileMode));
  if (lock.get() < 0) return fail(system_text(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(system_text(errno));
    // The running start may be between its lock and its listen.
    for (auto deadline = std::chrono::steady_clock::now() + kListenerWait;;) {
      HandOver handed = hand_over_to_running_instance(*addr, addr_len, args);
      if (handed == HandOver::kDone) return InstanceClaim{false, -1};
      if (handed == HandOver::kOtherUser) {
        return fail("single-instance socket: its name is held by another user's program");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("single-instance socket: the running start does not answer");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ::unlinkat(folder->fd.get(), socket_file.c_str(), 0);
  OwnedFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listen_fd.get() < 0) return fail(system_text(errno));
  if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&*addr), addr_len) != 0) {
    return fail(system_text(errno));
  }
  (void)::fchmodat(folder->fd.get(), socket_file.c_str(), fs::kPrivateFileMode, 0);
  if (::listen(listen_fd.get(), 16) != 0) return fail(system_text(errno));
  // Held for the life of the process, with the folder's descriptor, which
  // the socket's address may go through.
  (void)lock.release();
  (void)folder->fd.release();
  return InstanceClaim{true, listen_fd.release()};
}

void serve_second_starts(int listen_fd, SecondStartHandler handler) {
  std::thread([listen_fd, handler = std::move(handler)] {
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      auto data = receive_hand_over(fd);
      ::close(fd);
      if (!data) {
        std::fprintf(stderr, "a second start was refused: another user, too long or unfinished\n");
        continue;
      }
      std::string cwd;
      std::vector<std::string> args;
      decode_arguments(*data, cwd, args);
      handler(std::move(args), std::move(cwd));
    }
  }).detach();
}

}  // namespace ruk::shell
