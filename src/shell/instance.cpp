#include "shell/instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace ruk::shell {

namespace {

// A second start sends its working directory and arguments: far less than
// this. A peer that sends more, or stops sending without closing, is dropped.
constexpr std::size_t kMaxHandOver = 64 * 1024;
constexpr timeval kHandOverTimeout{2, 0};

// Abstract sockets have no file rights: any user of the machine can reach or
// take the name, so each side checks that the other runs as this user.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool peer_is_this_user(int fd) {
  return peer_uid(fd) == ::geteuid();
}

// Abstract, so that nothing is left on disk, and named after the data
// directory, so that servers of different users or data directories coexist.
sockaddr_un instance_address(const std::filesystem::path& data_dir, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name =
      fmt::format("ruk-photo-server-{:016x}", std::hash<std::string>{}(data_dir.string()));
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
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
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::kNoListener;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return HandOver::kNoListener;
  }
  if (!peer_is_this_user(fd)) {
    ::close(fd);
    return HandOver::kOtherUser;
  }
  std::string data = encode_arguments(args);
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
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
  socklen_t addr_len = 0;
  sockaddr_un addr = instance_address(data_dir, addr_len);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return fail("single-instance socket: " + std::string(std::strerror(errno)));
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    int err = errno;
    ::close(listen_fd);
    HandOver handed = err == EADDRINUSE ? hand_over_to_running_instance(addr, addr_len, args)
                                        : HandOver::kNoListener;
    if (handed == HandOver::kDone) return InstanceClaim{false, -1};
    if (handed == HandOver::kOtherUser) {
      return fail("single-instance socket: its name is held by another user's program");
    }
    return fail("single-instance socket: " + std::string(std::strerror(err)));
  }
  ::listen(listen_fd, 16);
  return InstanceClaim{true, listen_fd};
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
