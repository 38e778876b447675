#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the update client's tests: one
// request per connection, answers scripted per path (slow heads, slow or
// broken bodies, redirects), every request recorded. With TLS it serves a
// certificate for 127.0.0.1 that it makes itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ruk::test {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string path;    // the target's path
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  // The client hung up before the answer was sent whole (its time limit at
  // work, not the answer's end): set once the server is done with it.
  bool abandoned = false;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits before the head is sent.
  std::chrono::milliseconds head_delay{0};
  // The body in pieces of this size with a pause after each (0: at once).
  std::size_t piece = 0;
  std::chrono::milliseconds piece_delay{0};
  // Closes the connection after this many body bytes, although the head
  // announced the whole body.
  std::optional<std::size_t> cut_after;

  static Reply redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.reason = "Moved";
    r.headers.push_back({"Location", std::move(location)});
    r.body = "moved";
    return r;
  }
  static Reply not_found() {
    Reply r;
    r.status = 404;
    r.reason = "Not Found";
    r.body = "no such file";
    return r;
  }
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  // `tls`: HTTPS with a certificate of its own; see ca_file().
  explicit LoopbackServer(bool tls = false);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void route(const std::string& path, Handler handler);
  void serve(const std::string& path, Reply reply) {
    route(path, [reply](const SeenRequest&) { return reply; });
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }
  // The PEM file of the certificate an HTTPS server presents.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  std::vector<SeenRequest> requests() const;
  std::size_t count(const std::string& path) const;

 private:
  struct Tls;
  void accept_loop();
  void handle(int fd);
  enum class Pause { kElapsed, kHungUp, kStopped };
  // Waits `d`, or until the client on `fd` hangs up or the server stops.
  Pause pause(int fd, std::chrono::milliseconds d);

  std::unique_ptr<Tls> tls_;
  std::filesystem::path ca_file_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  bool stop_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace ruk::test
