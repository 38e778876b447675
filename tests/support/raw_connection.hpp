#pragma once

// Byte-level HTTP/1.1 on loopback against the real program, and what /proc
// shows of its process: for tests that need many connections, slow bodies or
// the program's memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ruk::test {

// Whether the peer has closed the socket (end of stream or a reset), waiting
// for it up to the socket's receive time-out; what it sent is dropped.
inline bool closed_by_peer(int fd) {
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// One blocking keep-alive connection with send and receive time-outs. One
// thread may send while another reads the answer. From `source`, a loopback
// address (the server caps the connections of one address), else 127.0.0.1.
class Connection {
 public:
  Connection(std::uint16_t port, int timeout_ms, std::uint32_t source = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != INADDR_LOOPBACK) {
      // The port is still chosen at connect, by the whole address pair.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return ok_ = false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads one answer; its status, or 0 when none came.
  int read_answer() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = buffer_.substr(0, head_end);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::size_t length = 0;
    auto cl = head.find("content-length: ");
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    while (buffer_.size() < head_end + 4 + length) {
      if (!fill()) return 0;
    }
    body_ = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    closing_ = head.find("connection: close") != std::string::npos;
    return status;
  }
  // The body of the last answer read.
  const std::string& body() const { return body_; }
  // The last answer said that the server closes the connection.
  bool closing() const { return closing_; }
  bool closed_by_server() { return closed_by_peer(fd_); }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  bool closing_ = false;
  std::string buffer_;
  std::string body_;
};

struct ProcessUsage {
  long rss_kb = 0;
  long open_files = 0;
  long threads = 0;
};

inline ProcessUsage usage_of(pid_t pid) {
  ProcessUsage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != std::filesystem::directory_iterator(); ++it) {
    ++u.open_files;
  }
  return u;
}

// The process's TCP sockets as /proc lists them (tcp and tcp6), by inode:
// each one's state (01: established) and the bytes that have reached it and
// that the process has not read yet. Each socket counts once: the table is
// read in pieces, and while connections come and go a socket can be listed
// twice.
struct TcpSocket {
  std::string state;
  long unread = 0;
};
inline std::map<std::string, TcpSocket> tcp_sockets(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::map<std::string, TcpSocket> sockets;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (!inodes.contains(inode)) continue;
      sockets[inode] = {state, std::stol(queues.substr(queues.find(':') + 1), nullptr, 16)};
    }
  }
  return sockets;
}

// Connections the process holds open: its established TCP sockets.
inline long established_connections(pid_t pid) {
  long established = 0;
  for (const auto& [inode, socket] : tcp_sockets(pid)) established += socket.state == "01";
  return established;
}

// Names of the process's threads: what each set for itself, or inherited
// from the thread that made it.
inline std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

// Threads of the blocking pool, which leave after ten idle seconds; the last
// one to leave hands freed memory back to the system.
inline long blocking_pool_threads(pid_t pid) { return std::ranges::count(thread_names(pid), "ruk-blocking"); }

}  // namespace ruk::test
