/*
 * Serves HTTP/1.1 on a free loopback port, plain or over TLS, from a table of routes whose replies
 * can be delayed, sliced or cut short. The accept loop gives each connection a thread, which reads
 * one request head, records it, asks the route's handler for a reply, writes it and closes. One
 * mutex guards the routes, the recorded requests, the open sockets, the threads and the stop flag.
 * Shutdown sets the flag and wakes blocked calls before it joins anything.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ruk::test {

struct LoopbackServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// A self-signed certificate for 127.0.0.1, its key, and its PEM file.
SSL_CTX* make_tls_context(const std::filesystem::path& pem_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, which tolerates a small clock difference, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients match an IP address against the alternative name. CA:TRUE lets the same certificate
  // serve as the authority that a client is told to trust.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above, so later changes to the certificate would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  if (FILE* f = std::fopen(pem_file.c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both, so these can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads and writes one connection, plain or through TLS.
class Stream {
 public:
  // Borrows the socket: SSL_free leaves it open and handle() closes it. The TLS handshake happens
  // here, and after a failed one ok() is false.
  Stream(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
      ok_ = SSL_accept(ssl_) == 1;
    }
  }
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  bool ok() const { return ok_; }
  long read(char* buf, std::size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  // Loops because one call may take only part of the data. False means that the connection is no
  // longer usable.
  bool write(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_notify() {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

}  // namespace

LoopbackServer::LoopbackServer(bool tls) {
  if (tls) {
    char dir[] = "/tmp/ruk-tls-XXXXXX";
    ca_file_ = std::filesystem::path(::mkdtemp(dir)) / "server.pem";
    tls_ = std::make_unique<Tls>();
    tls_->ctx = make_tls_context(ca_file_);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  // The address was bound with port 0, so the port chosen by the system has to be asked for.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the socket and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    // The flag is set before any socket is shut down, so a thread woken by the shutdown already
    // finds it.
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker takes it once more before it ends and would
  // otherwise wait for good.
  for (auto& w : workers) w.join();
  if (!ca_file_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(ca_file_.parent_path(), ec);
  }
}

std::string LoopbackServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t LoopbackServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return r.path == path; }));
}

// Waits for d, but returns early when the server stops or the client hangs up, and says which it
// was.
LoopbackServer::Pause LoopbackServer::pause(int fd, std::chrono::milliseconds d) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + d;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return Pause::kStopped;
    }
    auto left = duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0) return Pause::kElapsed;
    // In slices, so that a stopping server is seen soon.
    pollfd watch{fd, POLLRDHUP, 0};
    if (::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 20))) > 0 &&
        (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      std::lock_guard lock(mutex_);
      // The destructor's own shutdown raises the same events, so the flag decides whether the
      // client really left.
      return stop_ ? Pause::kStopped : Pause::kHungUp;
    }
  }
}

void LoopbackServer::accept_loop() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // A connection accepted during the stop is not in open_fds_, so the destructor could not wake
    // its worker. It is closed here instead.
    if (stop_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void LoopbackServer::handle(int fd) {
  {
    Stream stream(fd, tls_ ? tls_->ctx : nullptr);
    std::string head;
    char buf[4096];
    while (stream.ok() && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      long n = stream.read(buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      SeenRequest req;
      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.path = req.target;
      if (auto scheme = req.path.find("://"); scheme != std::string::npos) {
        auto slash = req.path.find('/', scheme + 3);
        req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
      }
      req.path = req.path.substr(0, req.path.find('?'));
      std::size_t pos = line_end + 2;
      while (pos < end) {
        std::size_t next = head.find("\r\n", pos);
        std::string line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers.push_back({line.substr(0, colon), value});
        }
        pos = next + 2;
      }
      // Copied under the lock but called outside it, so a handler may be slow or use this server's
      // own methods.
      Handler handler;
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(req);
        // An index, not a reference, because other connections may grow the vector and move its
        // elements.
        index = seen_.size() - 1;
        if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
      }
      Reply reply = handler ? handler(req) : Reply::not_found();
      bool hung_up = false;
      auto wait = [&](std::chrono::milliseconds d) {
        Pause p = pause(fd, d);
        hung_up = hung_up || p == Pause::kHungUp;
        return p == Pause::kElapsed;
      };
      bool live = wait(reply.head_delay);
      if (live) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        bool has_length = false;
        for (const auto& [name, value] : reply.headers) {
          has_length = has_length || ieq(name, "content-length");
          out += name + ": " + value + "\r\n";
        }
        // Announces the full body even when the reply is cut: with 2097152 bytes and cut_after
        // 300000 the client sees the connection end 1797152 bytes early.
        if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        live = stream.write(out);
        hung_up = hung_up || !live;
      }
      std::string_view body = reply.body;
      if (reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
      // Zero means the whole body in one piece.
      std::size_t piece = reply.piece == 0 ? std::max<std::size_t>(body.size(), 1) : reply.piece;
      while (live && !body.empty()) {
        std::size_t n = std::min(piece, body.size());
        live = stream.write(body.substr(0, n));
        hung_up = hung_up || !live;
        body.remove_prefix(n);
        if (live && reply.piece != 0) live = wait(reply.piece_delay);
      }
      // A cut reply ends without the TLS closing message, as a broken connection would.
      if (live && !reply.cut_after) stream.close_notify();
      if (hung_up) {
        std::lock_guard lock(mutex_);
        seen_[index].abandoned = true;
      }
    }
  }
  // Removed from the list and closed under one lock, so the destructor cannot shut down a
  // descriptor number that has since been reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace ruk::test
