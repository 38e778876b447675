// The HTTP transport end to end: a Runtime and Servers on loopback, driven by
// curl, h2load and a raw socket client where byte-level control matters.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/raw_http2.hpp"
#include "../support/test_data.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "http/message.hpp"
#include "http/transport/limits.hpp"
#include "http/transport/server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ruk::http::BodyError;
using ruk::http::BodyReader;
using ruk::http::FileBody;
using ruk::http::Request;
using ruk::http::Responder;
using ruk::http::Response;
using ruk::http::Runtime;
using ruk::http::Server;
using ruk::test::md5_of;

constexpr std::size_t kBigSize = 24 * 1024 * 1024 + 12345;
constexpr std::size_t kSmallSize = 1024 * 1024 + 777;

std::string query_value(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(pos, end - pos);
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

// What body-reading handlers saw, by the `id` the test put in the query.
class Outcomes {
 public:
  void put(const std::string& id, std::string outcome) {
    if (id.empty()) return;
    {
      std::lock_guard lock(mutex_);
      outcomes_[id] = std::move(outcome);
    }
    changed_.notify_all();
  }
  std::optional<std::string> wait(const std::string& id, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, ruk::test::scaled(limit), [&] { return outcomes_.count(id) > 0; })) {
      return std::nullopt;
    }
    return outcomes_[id];
  }
  void clear() {
    std::lock_guard lock(mutex_);
    outcomes_.clear();
    released_.clear();
    begun_.clear();
  }
  // Body-reading handlers say that they have begun, before their first read.
  void begin(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      begun_[id] = true;
    }
    changed_.notify_all();
  }
  bool wait_begun(const std::string& id, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, ruk::test::scaled(limit), [&] { return begun_[id]; });
  }
  // Handlers on /hold wait for this before reading.
  void release(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      released_[id] = true;
    }
    changed_.notify_all();
  }
  void wait_release(const std::string& id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, ruk::test::scaled(30s), [&] { return released_[id]; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> outcomes_;
  std::map<std::string, bool> released_;
  std::map<std::string, bool> begun_;
};

Outcomes outcomes;
Runtime* runtime = nullptr;
std::filesystem::path data_dir;
std::string big_data;

const char* kind_name(BodyError::Kind kind) {
  switch (kind) {
    case BodyError::kClientGone:
      return "client-gone";
    case BodyError::kProtocol:
      return "protocol";
    case BodyError::kLimit:
      return "limit";
  }
  return "?";
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain"});
  r.body = std::move(body);
  return r;
}

// `pause` between reads makes a reader slower than its client.
void read_body_and_answer(const std::shared_ptr<Request>& request, const Responder& respond,
                          std::chrono::milliseconds pause = 0ms) {
  outcomes.begin(query_value(request->query, "id"));
  ruk::Digest md5(ruk::Digest::Kind::kMd5);
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  std::optional<BodyError> error;
  while (true) {
    std::size_t n = request->body->read(buf.data(), buf.size(), error);
    if (n == 0) break;
    md5.update(buf.data(), n);
    total += n;
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
  std::string id = query_value(request->query, "id");
  if (error) {
    outcomes.put(id, std::string("error ") + kind_name(error->kind) + ": " + error->text);
    respond(text(400, "error " + error->text));
    return;
  }
  std::string answer = "bytes=" + std::to_string(total) + " md5=" + md5.hex();
  outcomes.put(id, answer);
  respond(text(200, answer));
}

void dispatch(std::shared_ptr<Request> request, Responder respond) {
  const std::string& path = request->path;
  if (path == "/echo") {
    // Answered on the loop thread itself, before the body (if any) arrives.
    std::string out = "method=" + request->method + "\ntarget=" + request->target +
                      "\npath=" + request->path + "\nquery=" + request->query +
                      "\nhttp2=" + (request->http2 ? "1" : "0") + "\npeer=" + request->peer_ip +
                      "\nport=" + (request->peer_port != 0 ? "set" : "unset") + "\n";
    for (const auto& h : request->headers.all()) out += "header " + h.name + "=" + h.value + "\n";
    Response r = text(200, std::move(out));
    r.omit_body = request->method == "HEAD";
    respond(std::move(r));
    return;
  }
  if (path == "/file") {
    runtime->spawn_blocking([request, respond] {
      int fd = ::open((data_dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
      Response r;
      r.headers.push_back({"content-type", "application/octet-stream"});
      r.file = FileBody{fd, std::stoull(query_value(request->query, "offset")),
                        std::stoull(query_value(request->query, "length"))};
      r.omit_body = request->method == "HEAD";
      respond(std::move(r));
    });
    return;
  }
  if (path == "/md5") {
    runtime->spawn_blocking([request, respond] { read_body_and_answer(request, respond); });
    return;
  }
  if (path == "/slow-md5") {
    runtime->spawn_blocking([request, respond] { read_body_and_answer(request, respond, 200ms); });
    return;
  }
  if (path == "/hold") {
    runtime->spawn_blocking([request, respond] {
      outcomes.wait_release(query_value(request->query, "id"));
      read_body_and_answer(request, respond);
    });
    return;
  }
  if (path == "/park") {
    // Keeps its request, and with it its head, until the test lets it go.
    std::string id = query_value(request->query, "id");
    outcomes.begin(id);
    runtime->spawn_blocking([request, respond, id] {
      outcomes.wait_release(id);
      respond(text(200, "parked " + id));
    });
    return;
  }
  if (path == "/gather") {
    // The whole body, gathered without a thread as the router gathers JSON
    // (its room, when it is given at once, is taken before this returns).
    std::shared_ptr<BodyReader> body = request->body;
    outcomes.begin(query_value(request->query, "id"));
    body->collect(16 * 1024 * 1024, [request, respond](BodyReader::Whole whole) {
      std::string answer =
          whole.error
              ? std::string("error ") + kind_name(whole.error->kind) + ": " + whole.error->text
              : "bytes=" + std::to_string(whole.bytes.size()) + " md5=" + md5_of(whole.bytes);
      outcomes.put(query_value(request->query, "id"), answer);
      respond(text(whole.error ? 400 : 200, answer));
    });
    return;
  }
  if (path == "/refuse-now") {
    respond(text(413, "too large"));
    return;
  }
  if (path == "/refuse") {
    runtime->spawn_blocking([respond] { respond(text(413, "too large")); });
    return;
  }
  respond(text(404, "no such path"));
}

// ---- clients ----

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

CommandResult run(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  CommandResult result;
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> curl_args(bool http2) {
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "60"};
  if (http2) args.push_back("--http2-prior-knowledge");
  return args;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A plain TCP client for byte-exact HTTP/1.1 conversations.
class RawClient {
 public:
  // From `source`, an address of this machine (loopback: any of 127.0.0.0/8).
  explicit RawClient(std::uint16_t port, std::uint32_t source = INADDR_ANY) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != INADDR_ANY) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or 20 s pass).
  std::string read_to_end() {
    std::string out = std::move(buffered_);
    buffered_.clear();
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, n);
    return out;
  }

  // True once the server has closed its side (EOF or reset).
  bool closed_by_server() { return ruk::test::closed_by_peer(fd_); }
  // The same without waiting: what has arrived is dropped.
  bool closed_by_server_now() {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  std::optional<Reply> read_reply(bool head_request = false) {
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply reply;
    std::string head = buffered_.substr(0, end + 2);
    buffered_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value_start = line.find_first_not_of(' ', colon + 1);
      reply.headers[name] = value_start == std::string::npos ? "" : line.substr(value_start);
    }
    if (reply.status >= 200 && !head_request && reply.headers.count("content-length")) {
      std::size_t length = std::stoull(reply.headers["content-length"]);
      while (buffered_.size() < length) {
        if (!fill()) return std::nullopt;
      }
      reply.body = buffered_.substr(0, length);
      buffered_.erase(0, length);
    }
    return reply;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

// ---- the shared servers ----

struct Served {
  std::unique_ptr<Server> server;
  std::thread thread;
};

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/ruk-transport-XXXXXX";
    data_dir = ::mkdtemp(dir_template);
    std::mt19937_64 rng(20240607);
    big_data.resize(kBigSize);
    for (std::size_t i = 0; i + 8 <= big_data.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(big_data.data() + i, &v, 8);
    }
    std::ofstream(data_dir / "big.bin", std::ios::binary).write(big_data.data(), big_data.size());
    std::ofstream(data_dir / "small.bin", std::ios::binary).write(big_data.data(), kSmallSize);

    Runtime::Options options;
    options.io_threads = 2;
    auto created = Runtime::create(options);
    ASSERT_TRUE(created.has_value()) << created.error();
    runtime_ = std::move(*created);
    runtime = runtime_.get();

    v4_ = serve("127.0.0.1");
    ASSERT_TRUE(v4_.server);
    // An IPv6 socket that takes IPv4 clients (IPv6-only is off), still on
    // loopback only; and the IPv6 loopback where the machine has one.
    mapped_ = serve("::ffff:127.0.0.1");
    v6_ = serve("::1");
    // Request bodies must bring 1 MiB/s over every 2 s after the first 2 s.
    strict_ = serve("127.0.0.1", Server::ServeOptions{kStrictRate});
    ASSERT_TRUE(strict_.server);
    // Four connections from one address, six in all; idle for 2 s at most.
    capped_ = serve("127.0.0.1", Server::ServeOptions{.max_per_peer = 4, .max_total = 6});
    ASSERT_TRUE(capped_.server);
    brief_ = serve("127.0.0.1", Server::ServeOptions{.idle_timeout = 2s});
    ASSERT_TRUE(brief_.server);
  }

  // Test ids repeat when the tests do (--gtest_repeat).
  void SetUp() override { outcomes.clear(); }

  static void TearDownTestSuite() {
    runtime_->stop();
    for (Served* s : {&v4_, &mapped_, &v6_, &strict_, &capped_, &brief_}) {
      if (s->thread.joinable()) s->thread.join();
      s->server.reset();
    }
    runtime_.reset();
    runtime = nullptr;
    std::filesystem::remove_all(data_dir);
    big_data = std::string();
  }

  static Served serve(const std::string& ip, Server::ServeOptions options = {}) {
    return serve_on(*runtime_, options, ip);
  }

  static Served serve_on(Runtime& on, Server::ServeOptions options,
                         const std::string& ip = "127.0.0.1") {
    Served served;
    auto bound = Server::bind(on, ip, 0);
    if (!bound) return served;
    served.server = std::move(*bound);
    Server* server = served.server.get();
    served.thread = std::thread([server, options] { server->serve(dispatch, options); });
    return served;
  }

  static std::string url(const std::string& path_and_query) {
    return "http://127.0.0.1:" + std::to_string(v4_.server->local_port()) + path_and_query;
  }
  static std::uint16_t port() { return v4_.server->local_port(); }
  static std::uint16_t strict_port() { return strict_.server->local_port(); }
  static std::uint16_t capped_port() { return capped_.server->local_port(); }
  static std::uint16_t brief_port() { return brief_.server->local_port(); }

  static constexpr ruk::http::BodyRateRule kStrictRate{2s, 2s, 1024 * 1024};
  static std::unique_ptr<Runtime> runtime_;
  static Served v4_;
  static Served mapped_;
  static Served v6_;
  static Served strict_;
  static Served capped_;
  static Served brief_;
};

std::unique_ptr<Runtime> TransportTest::runtime_;
Served TransportTest::v4_;
Served TransportTest::mapped_;
Served TransportTest::v6_;
Served TransportTest::strict_;
Served TransportTest::capped_;
Served TransportTest::brief_;

// ---- binding ----

TEST_F(TransportTest, BindReportsTheSystemsErrorText) {
  auto taken = Server::bind(*runtime_, "127.0.0.1", port());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), ruk::fs::os_error_text(EADDRINUSE));
  EXPECT_EQ(taken.error(), "Address already in use (os error 98)");

  // 192.0.2.1 (TEST-NET-1) is not an address of this machine.
  auto foreign = Server::bind(*runtime_, "192.0.2.1", 0);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), ruk::fs::os_error_text(EADDRNOTAVAIL));

  EXPECT_EQ(v4_.server->local_address(), "127.0.0.1");
  EXPECT_NE(v4_.server->local_port(), 0);
}

TEST_F(TransportTest, Ipv6ListenersAndPeerAddresses) {
  ASSERT_TRUE(mapped_.server);
  EXPECT_EQ(mapped_.server->local_address(), "::ffff:127.0.0.1");
  auto result = run({"curl", "-sS", "--max-time", "20",
                     "http://127.0.0.1:" + std::to_string(mapped_.server->local_port()) + "/echo"});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("peer=::ffff:127.0.0.1\n"), std::string::npos) << result.out;

  if (!v6_.server) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_EQ(v6_.server->local_address(), "::1");
  result = run({"curl", "-sS", "-g", "--max-time", "20",
                "http://[::1]:" + std::to_string(v6_.server->local_port()) + "/echo"});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("peer=::1\n"), std::string::npos) << result.out;
}

// ---- request fields and answers, both protocols ----

TEST_F(TransportTest, RequestFieldsReachTheDispatcher) {
  struct Case {
    bool http2;
    std::string expect_protocol;
    std::string expect_host;
  };
  const std::string host = "127.0.0.1:" + std::to_string(port());
  for (const Case& c : {Case{false, "http2=0", "header Host=" + host},
                        Case{true, "http2=1", "header host=" + host}}) {
    SCOPED_TRACE(c.http2 ? "h2c" : "HTTP/1.1");
    auto args = curl_args(c.http2);
    args.insert(args.end(), {"-H", "X-Test-Field: Value One", url("/echo?a=1&b=%20x?y")});
    auto result = run(args);
    ASSERT_EQ(result.exit_code, 0);
    const std::string& out = result.out;
    EXPECT_NE(out.find("method=GET\n"), std::string::npos) << out;
    EXPECT_NE(out.find("target=/echo?a=1&b=%20x?y\n"), std::string::npos) << out;
    EXPECT_NE(out.find("path=/echo\n"), std::string::npos) << out;
    EXPECT_NE(out.find("query=a=1&b=%20x?y\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.expect_protocol + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("peer=127.0.0.1\nport=set\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.expect_host + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("=Value One\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("header :"), std::string::npos) << "pseudo-headers leaked: " << out;
  }

  // A path without a query has an empty query.
  auto result = run({"curl", "-sS", "--max-time", "20", url("/echo")});
  EXPECT_NE(result.out.find("path=/echo\nquery=\n"), std::string::npos) << result.out;
}

TEST_F(TransportTest, FileRegionsAndHeadAnswers) {
  struct Case {
    bool http2;
    bool head;
    std::uint64_t offset;
    std::uint64_t length;
  };
  for (const Case& c :
       {Case{false, false, 1000, 3 * 1024 * 1024 + 17}, Case{false, false, 3, 200000},
        Case{true, false, 77, 5 * 1024 * 1024 + 3},
        Case{false, true, 5, 123456}, Case{true, true, 5, 123456}, Case{false, false, 10, 0}}) {
    SCOPED_TRACE(std::string(c.http2 ? "h2c " : "HTTP/1.1 ") + (c.head ? "HEAD " : "GET ") +
                 std::to_string(c.length));
    auto args = curl_args(c.http2);
    // -I prints the head on its own; otherwise -D - puts it before the body.
    args.push_back(c.head ? "-I" : "-D-");
    args.insert(args.end(), {url("/file?offset=" + std::to_string(c.offset) +
                                 "&length=" + std::to_string(c.length))});
    auto result = run(args);
    ASSERT_EQ(result.exit_code, 0);
    std::size_t split = result.out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string head = result.out.substr(0, split);
    std::string body = result.out.substr(split + 4);
    EXPECT_NE(head.find("content-length: " + std::to_string(c.length)), std::string::npos) << head;
    if (c.head) {
      EXPECT_TRUE(body.empty());
    } else {
      ASSERT_EQ(body.size(), c.length);
      EXPECT_TRUE(body == std::string_view(big_data).substr(c.offset, c.length));
    }
  }

  // Byte-exact: a HEAD answer carries the length but no body bytes.
  RawClient client(port());
  ASSERT_TRUE(
      client.send("HEAD /file?offset=0&length=4096 HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /echo?after-head HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = client.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], "4096");
  auto next = client.read_reply();
  ASSERT_TRUE(next);
  EXPECT_NE(next->body.find("query=after-head\n"), std::string::npos) << next->body;
}

// ---- uploads ----

TEST_F(TransportTest, UploadsArriveWholeOverBothProtocols) {
  const std::string expected =
      "bytes=" + std::to_string(kBigSize) + " md5=" + md5_of(big_data);
  struct Case {
    std::string name;
    bool http2;
    std::vector<std::string> extra;
  };
  // curl sends "Expect: 100-continue" for large HTTP/1.1 uploads by itself.
  for (const Case& c :
       {Case{"content-length", false, {}},
        Case{"chunked", false, {"-H", "Transfer-Encoding: chunked"}}, Case{"h2c", true, {}}}) {
    SCOPED_TRACE(c.name);
    auto args = curl_args(c.http2);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--data-binary", "@" + (data_dir / "big.bin").string(),
                             url("/md5?id=upload-" + c.name)});
    auto result = run(args);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, expected);
  }
}

TEST_F(TransportTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
  RawClient client(port());
  ASSERT_TRUE(
      client.send("POST /md5?id=continue HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                  "Expect: 100-continue\r\n\r\n"));
  auto interim = client.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("hello"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "bytes=5 md5=" + md5_of("hello"));
}

TEST_F(TransportTest, SlowReaderHoldsBackTheSender) {
  // The handler does not read until released: the server may buffer only a
  // window, so the client soon cannot write any more.
  RawClient client(port());
  const std::size_t total = 64 * 1024 * 1024;
  std::string body(total, '\0');
  for (std::size_t i = 0; i < total; ++i) body[i] = static_cast<char>(i * 31 + (i >> 12));
  ASSERT_TRUE(client.send("POST /hold?id=held HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(total) + "\r\n\r\n"));
  ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < total) {
    ssize_t n = ::send(client.fd(), body.data() + sent, total - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    pollfd p{client.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;  // no room for half a second: held back
  }
  EXPECT_LT(sent, total / 2) << "the server read far ahead of its reader";
  outcomes.release("held");
  ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) & ~O_NONBLOCK);
  ASSERT_TRUE(client.send(std::string_view(body).substr(sent)));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "bytes=" + std::to_string(total) + " md5=" + md5_of(body));
}

// ---- HTTP/1.1 connection handling ----

TEST_F(TransportTest, PipelinedAndSplitRequestsAnswerInOrder) {
  RawClient client(port());
  ASSERT_TRUE(
      client.send("GET /echo?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /md5 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                  "POST /md5 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n2\r\nab\r\n1;x=y\r\nc\r\n0\r\n\r\n"
                  "GET /echo?n=4 HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /md5 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  // The next request dribbles in, split inside the request line, a field
  // and the body.
  for (std::string_view fragment :
       {"POST /m", "d5 HTTP/1.1\r\nHo", "st: t\r\nContent-Le", "ngth: 3\r\n\r\na", "b", "c"}) {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(client.send(fragment));
  }
  const std::string abc = "bytes=3 md5=" + md5_of("abc");
  auto r1 = client.read_reply();
  auto r2 = client.read_reply();
  auto r3 = client.read_reply();
  auto r4 = client.read_reply();
  auto r5 = client.read_reply();
  auto r6 = client.read_reply();
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5 && r6);
  EXPECT_NE(r1->body.find("query=n=1\n"), std::string::npos);
  EXPECT_EQ(r2->body, abc);
  EXPECT_EQ(r3->body, abc);
  EXPECT_NE(r4->body.find("query=n=4\n"), std::string::npos);
  EXPECT_EQ(r5->body, "bytes=0 md5=" + md5_of(""));
  EXPECT_EQ(r6->body, abc);
  EXPECT_EQ(r6->headers.count("connection"), 0u);
}

TEST_F(TransportTest, ConnectionEndsWhenTheClientAsks) {
  struct Case {
    std::string name;
    std::string request;
    bool closes;
  };
  for (const Case& c :
       {Case{"close", "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
        Case{"1.0", "GET /echo HTTP/1.0\r\n\r\n", true},
        Case{"1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        Case{"h2c upgrade stays 1.1",
             "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings\r\n"
             "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
             false}}) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("method=GET\n"), std::string::npos);
    if (c.closes) {
      EXPECT_EQ(reply->headers["connection"], "close");
      EXPECT_TRUE(client.closed_by_server());
    } else {
      ASSERT_TRUE(client.send("GET /echo?again HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto again = client.read_reply();
      ASSERT_TRUE(again);
      EXPECT_NE(again->body.find("query=again\n"), std::string::npos);
    }
  }
}

TEST_F(TransportTest, MalformedRequestsAreRefused) {
  {
    RawClient client(port());
    ASSERT_TRUE(client.send("THIS IS NOT HTTP\r\n\r\n"));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    RawClient client(port());
    std::string huge =
        "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n";
    ASSERT_TRUE(client.send(huge));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
  }
  {
    // Bad chunked framing reaches the handler as a protocol error.
    RawClient client(port());
    ASSERT_TRUE(
        client.send("POST /md5?id=bad-chunk HTTP/1.1\r\nHost: t\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n"));
    auto outcome = outcomes.wait("bad-chunk");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->rfind("error protocol: ", 0), 0u) << *outcome;
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->headers["connection"], "close");
  }
}

// A transfer coding other than a final, single "chunked" leaves the body's
// length unknown: read as no body, the body would run as the next request
// (smuggled past any proxy that frames it otherwise). Refused with 400 and
// the connection closed, before any handler runs.
TEST_F(TransportTest, TransferCodingsOtherThanAFinalChunkedAreRefused) {
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", smuggled.size());
  const std::string chunk = chunk_size;
  struct Case {
    std::string fields;
    std::string version = "1.1";
  };
  const Case refused[] = {
      {"Transfer-Encoding: gzip\r\n"},
      {"Transfer-Encoding: xchunked\r\n"},
      {"Transfer-Encoding: identity\r\n"},
      {"Transfer-Encoding: chunked, identity\r\n"},
      {"Transfer-Encoding: chunked, chunked\r\n"},
      {"Transfer-Encoding: chunked;x=1\r\n"},
      {"Transfer-Encoding: \r\n"},
      {"Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
      {"Transfer-Encoding: chunked\r\n", "1.0"},
  };
  for (const auto& c : refused) {
    RawClient client(port());
    ASSERT_TRUE(client.send("POST /echo HTTP/" + c.version + "\r\nHost: t\r\n" + c.fields + "\r\n" +
                            smuggled));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.fields;
    EXPECT_EQ(reply->status, 400) << c.fields;
    EXPECT_EQ(reply->headers["connection"], "close") << c.fields;
    EXPECT_EQ(client.read_to_end().find("HTTP/1.1"), std::string::npos) << c.fields;
  }
  // A final chunked coding frames the body, in any letter case, across fields too.
  for (const std::string fields : {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: Chunked\r\n",
                                   "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
    RawClient client(port());
    ASSERT_TRUE(client.send("POST /md5 HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + chunk + smuggled +
                            "\r\n0\r\n\r\n"));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << fields;
    EXPECT_EQ(reply->status, 200) << fields;
    EXPECT_EQ(reply->body, "bytes=" + std::to_string(smuggled.size()) + " md5=" + md5_of(smuggled));
  }
}

// ---- connections that hold the port ----

// Beyond its cap, a connection is closed at accept; the caps count open
// connections, so one that closes makes room, and other peers are served
// while one holds its cap.
TEST_F(TransportTest, ConnectionsBeyondTheCapsAreClosedAtAccept) {
  constexpr std::uint32_t kPeerA = 0x7F000002, kPeerB = 0x7F000003;
  auto served = [](RawClient& client) {
    if (!client.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
    auto reply = client.read_reply();
    return reply && reply->status == 200;
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(capped_port(), kPeerA));
    ASSERT_TRUE(served(*held.back())) << i;
  }
  RawClient fifth(capped_port(), kPeerA);
  EXPECT_TRUE(fifth.closed_by_server());
  RawClient other(capped_port(), kPeerB), another(capped_port(), kPeerB);
  EXPECT_TRUE(served(other));
  EXPECT_TRUE(served(another));
  // A place given back is taken again. (Who gets in while all six are open:
  // AFullServerAdmitsANewcomerInThePlaceOfTheBiggestPeersLongestIdle.)
  held.front()->close();
  EXPECT_TRUE(ruk::test::eventually([&] {
    RawClient later(capped_port(), kPeerA);
    return served(later);
  }));
}

// An HTTP/2 connection on which nothing but PING, SETTINGS and WINDOW_UPDATE
// frames come is idle: they do not hold it open.
TEST_F(TransportTest, Http2ControlFramesDoNotKeepAnIdleConnectionOpen) {
  RawClient client(brief_port());
  using namespace std::string_literals;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s;
  const std::string settings = "\0\0\0\x04\0\0\0\0\0"s;
  const std::string settings_ack = "\0\0\0\x04\x01\0\0\0\0"s;
  const std::string ping = "\0\0\x08\x06\0\0\0\0\0" "12345678"s;
  const std::string window_update = "\0\0\x04\x08\0\0\0\0\0\0\0\0\x01"s;
  ASSERT_TRUE(client.send(preface + settings + settings_ack));
  auto started = std::chrono::steady_clock::now();
  bool closed = ruk::test::eventually([&] {
    (void)client.send(ping + settings + window_update);
    return client.closed_by_server_now();
  }, 10s);
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

// ---- early ends ----

TEST_F(TransportTest, ClientLeavingMidBodyWakesTheReader) {
  {
    RawClient client(port());
    ASSERT_TRUE(
        client.send("POST /md5?id=gone-h1 HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000"
                    "\r\n\r\n" +
                    std::string(1000, 'x')));
    ASSERT_TRUE(outcomes.wait_begun("gone-h1"));
  }
  auto outcome = outcomes.wait("gone-h1");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "error client-gone: connection closed before the body was complete");

  // h2c: curl gives up half-way through a throttled upload.
  auto args = curl_args(true);
  args.insert(args.end(), {"--limit-rate", "256K", "--max-time", "1", "--data-binary",
                           "@" + (data_dir / "big.bin").string(), url("/md5?id=gone-h2")});
  auto result = run(args);
  EXPECT_NE(result.exit_code, 0);
  outcome = outcomes.wait("gone-h2");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->rfind("error ", 0), 0u) << *outcome;

  // And the server is still well.
  auto echo = run({"curl", "-sS", "--max-time", "20", url("/echo?still")});
  EXPECT_NE(echo.out.find("query=still\n"), std::string::npos);
}

TEST_F(TransportTest, AnswerBeforeTheBodyIsRead) {
  {
    // HTTP/1.1: the answer comes with connection: close, then the connection ends.
    RawClient client(port());
    ASSERT_TRUE(client.send("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 50000000\r\n\r\n" +
                            std::string(100000, 'y')));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "too large");
    EXPECT_EQ(reply->headers["connection"], "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    auto args = curl_args(false);
    args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                             "@" + (data_dir / "big.bin").string(), url("/refuse")});
    auto result = run(args);
    EXPECT_EQ(result.out, "413");
  }
  {
    // h2c: each stream gets its answer and then RST_STREAM(NO_ERROR), on one
    // connection that stays open. (curl 7.88 mistakes that reset for a
    // failure; nghttp takes it as intended.)
    auto result = run({"nghttp", "-v", "-d", (data_dir / "big.bin").string(), url("/refuse?one"),
                       url("/refuse?two")});
    EXPECT_EQ(result.exit_code, 0);
    std::size_t answers = 0;
    std::size_t resets = 0;
    for (std::size_t pos = 0; (pos = result.out.find(":status: 413", pos)) != std::string::npos;
         ++pos) {
      ++answers;
    }
    for (std::size_t pos = 0; (pos = result.out.find("RST_STREAM frame", pos)) != std::string::npos;
         ++pos) {
      ++resets;
      EXPECT_NE(result.out.find("error_code=NO_ERROR", pos), std::string::npos);
    }
    EXPECT_EQ(answers, 2u) << result.out;
    EXPECT_EQ(resets, 2u) << result.out;
  }
  // The server stays usable.
  auto echo = run({"curl", "-sS", "--http2-prior-knowledge", "--max-time", "20", url("/echo")});
  EXPECT_NE(echo.out.find("http2=1\n"), std::string::npos);
}

// ---- HTTP/2 stream resets ----

// A request head in HPACK without the dynamic table: indexed :method and
// :scheme, literal :path and :authority.
std::string h2_request_head(bool post, const std::string& path) {
  std::string block;
  block.push_back(static_cast<char>(post ? 0x83 : 0x82));  // :method POST / GET
  block.push_back(static_cast<char>(0x86));                // :scheme http
  block.push_back(0x04);                                   // :path, literal value
  block.push_back(static_cast<char>(path.size()));
  block += path;
  block.push_back(0x01);  // :authority
  block.push_back(1);
  block += "t";
  return block;
}

constexpr std::uint8_t kH2Data = 0, kH2Headers = 1, kH2RstStream = 3, kH2Settings = 4,
                       kH2GoAway = 7;
constexpr std::uint8_t kH2EndStream = 1, kH2EndHeaders = 4;

struct H2FrameSeen {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
  // RST_STREAM and GOAWAY: the error code.
  std::uint32_t error_code() const {
    std::size_t at = type == kH2GoAway ? 4 : 0;
    std::uint32_t code = 0;
    for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) {
      code = (code << 8) | static_cast<unsigned char>(payload[i]);
    }
    return code;
  }
};

// Reads frames from the server until `done` says so; false when the
// connection ends first.
template <class Done>
bool read_h2_frames(RawClient& client, std::vector<H2FrameSeen>& seen, Done done) {
  std::string in;
  while (true) {
    std::size_t pos = 0;
    while (pos + 9 <= in.size()) {
      std::size_t length = (static_cast<unsigned char>(in[pos]) << 16) |
                           (static_cast<unsigned char>(in[pos + 1]) << 8) |
                           static_cast<unsigned char>(in[pos + 2]);
      if (pos + 9 + length > in.size()) break;
      std::uint32_t stream = 0;
      for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<unsigned char>(in[pos + i]);
      seen.push_back({static_cast<std::uint8_t>(in[pos + 3]),
                      static_cast<std::uint8_t>(in[pos + 4]), stream & 0x7fffffffu,
                      in.substr(pos + 9, length)});
      pos += 9 + length;
      if (done(seen.back())) return true;
    }
    in.erase(0, pos);
    char buf[4096];
    ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

std::string h2_start() {
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + ruk::test::h2::frame(kH2Settings, 0, 0, "");
}

TEST_F(TransportTest, Http2ClientResetEndsOnlyThatStream) {
  RawClient client(port());
  std::string out = h2_start();
  out += ruk::test::h2::frame(kH2Headers, kH2EndHeaders, 1, h2_request_head(true, "/md5?id=h2-reset"));
  out += ruk::test::h2::frame(kH2Data, 0, 1, std::string(5000, 'z'));
  ASSERT_TRUE(client.send(out));
  ASSERT_TRUE(outcomes.wait_begun("h2-reset"));
  out = ruk::test::h2::frame(kH2RstStream, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL
  out +=
      ruk::test::h2::frame(kH2Headers, kH2EndHeaders | kH2EndStream, 3, h2_request_head(false, "/echo?next"));
  ASSERT_TRUE(client.send(out));

  auto outcome = outcomes.wait("h2-reset");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "error protocol: the client reset the stream");

  // The connection lives on: stream 3 gets its answer, and the handler's
  // late answer for stream 1 goes nowhere.
  std::vector<H2FrameSeen> seen;
  ASSERT_TRUE(read_h2_frames(client, seen, [](const H2FrameSeen& f) {
    return f.stream == 3 && f.type == kH2Data && (f.flags & kH2EndStream);
  }));
  for (const auto& f : seen)
    EXPECT_FALSE(f.stream == 1 && (f.type == kH2Headers || f.type == kH2Data));
}

TEST_F(TransportTest, Http2EarlyAnswerLetsAShortBodyFinish) {
  // The answer comes before the body; the client then ends its short body
  // and the stream closes without a reset (some clients take any reset
  // there for a failure).
  RawClient client(port());
  ASSERT_TRUE(client.send(
      h2_start() + ruk::test::h2::frame(kH2Headers, kH2EndHeaders, 1, h2_request_head(true, "/refuse-now"))));
  std::vector<H2FrameSeen> seen;
  ASSERT_TRUE(read_h2_frames(client, seen, [](const H2FrameSeen& f) {
    return f.stream == 1 && f.type == kH2Data && (f.flags & kH2EndStream);
  }));
  ASSERT_TRUE(client.send(
      ruk::test::h2::frame(kH2Data, kH2EndStream, 1, "{}") +
      ruk::test::h2::frame(kH2Headers, kH2EndHeaders | kH2EndStream, 3, h2_request_head(false, "/echo?then"))));
  ASSERT_TRUE(read_h2_frames(client, seen, [](const H2FrameSeen& f) {
    return f.stream == 3 && f.type == kH2Data && (f.flags & kH2EndStream);
  }));
  for (const auto& f : seen) EXPECT_NE(f.type, kH2RstStream) << "stream " << f.stream;

  // curl, the client in question, on both protocols.
  for (bool http2 : {false, true}) {
    auto args = curl_args(http2);
    args.insert(args.end(), {"-w", " %{http_code}", "--data-binary", "{}", url("/refuse-now")});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(args).out, "too large 413");
  }
}

// ---- a full server ----

// One connection of a client, HTTP/1.1 or HTTP/2 (prior knowledge).
class ClientConnection {
 public:
  ClientConnection(std::uint16_t port, std::uint32_t source, bool http2)
      : client_(port, source), http2_(http2) {
    if (http2_) (void)client_.send(h2_start());
  }

  // A request to /echo, answered.
  bool served() {
    if (!http2_) {
      if (!client_.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
      auto reply = client_.read_reply();
      return reply && reply->status == 200;
    }
    std::uint32_t id = take_stream();
    return client_.send(ruk::test::h2::frame(kH2Headers, kH2EndHeaders | kH2EndStream, id,
                                 h2_request_head(false, "/echo"))) &&
           answered(id);
  }

  // An upload to /md5 whose handler reads the first bytes and waits for the rest.
  bool begin_upload(const std::string& id) {
    upload_id_ = id;
    const std::string path = "/md5?id=" + id;
    bool sent;
    if (!http2_) {
      sent = client_.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                          std::string(10, 'u'));
    } else {
      upload_stream_ = take_stream();
      sent = client_.send(
          ruk::test::h2::frame(kH2Headers, kH2EndHeaders, upload_stream_, h2_request_head(true, path)) +
          ruk::test::h2::frame(kH2Data, 0, upload_stream_, std::string(10, 'u')));
    }
    return sent && outcomes.wait_begun(id);
  }
  // The rest of the upload, and its answer.
  bool finish_upload() {
    if (!http2_) {
      if (!client_.send(std::string(990, 'u'))) return false;
      auto reply = client_.read_reply();
      return reply && reply->status == 200 && reply->body.starts_with("bytes=1000 ");
    }
    return client_.send(ruk::test::h2::frame(kH2Data, kH2EndStream, upload_stream_, std::string(990, 'u'))) &&
           answered(upload_stream_) &&
           outcomes.wait(upload_id_).value_or("").starts_with("bytes=1000 ");
  }

  // Closed by the server at once, or after telling an HTTP/2 client so
  // with a GOAWAY (NO_ERROR).
  bool closed_by_server(bool goaway_first) {
    if (goaway_first) {
      std::vector<H2FrameSeen> seen;
      if (!read_h2_frames(client_, seen,
                          [](const H2FrameSeen& f) { return f.type == kH2GoAway; }) ||
          seen.back().error_code() != 0) {
        return false;
      }
    }
    return client_.closed_by_server();
  }

 private:
  std::uint32_t take_stream() {
    std::uint32_t id = next_stream_;
    next_stream_ += 2;
    return id;
  }
  bool answered(std::uint32_t id) {
    std::vector<H2FrameSeen> seen;
    return read_h2_frames(client_, seen, [id](const H2FrameSeen& f) {
      return f.stream == id && f.type == kH2Data && (f.flags & kH2EndStream);
    });
  }

  RawClient client_;
  bool http2_;
  std::uint32_t next_stream_ = 1;
  std::uint32_t upload_stream_ = 0;
  std::string upload_id_;
};

// A server that holds four connections from one address and six in all,
// each of whose connections has had a request: peer 0 (127.0.0.2) uses its
// own again in the order 1, 2, ..., 0, so that its longest idle connection
// is not its oldest, and the other peers' are idle longer still. A newcomer
// arrives from `newcomer` (a peer index; one past the last is a new address).
TEST_F(TransportTest, AFullServerAdmitsANewcomerInThePlaceOfTheBiggestPeersLongestIdle) {
  struct Case {
    const char* name;
    bool http2;
    std::vector<int> held;  // by peer, peer 0 first
    int newcomer;
    int in_use;  // a connection of peer 0 whose upload is under way, or -1
    int closed;  // the connection of peer 0 closed for the newcomer; -1: refused
  };
  const Case cases[] = {
      {"a new address", false, {4, 2}, 2, -1, 1},
      {"a peer holding fewer", false, {4, 2}, 1, -1, 1},
      {"over HTTP/2", true, {4, 2}, 2, -1, 1},
      {"a request in progress goes last", false, {4, 2}, 2, 1, 2},
      {"an upload over HTTP/2 goes last", true, {4, 2}, 2, 1, 2},
      {"the peer holding the most is refused", false, {3, 2, 1}, 0, -1, -1},
      {"equal shares refuse the newcomer", false, {3, 3}, 1, -1, -1},
  };
  const auto peer_address = [](int peer) { return 0x7F000002u + static_cast<std::uint32_t>(peer); };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime::Options runtime_options;
    runtime_options.io_threads = 2;
    auto own_runtime = Runtime::create(runtime_options);
    ASSERT_TRUE(own_runtime.has_value()) << own_runtime.error();
    Served full = serve_on(**own_runtime, Server::ServeOptions{.max_per_peer = 4, .max_total = 6});
    ASSERT_TRUE(full.server);
    const std::uint16_t full_port = full.server->local_port();
    {
      std::vector<std::vector<std::unique_ptr<ClientConnection>>> peers(c.held.size());
      for (std::size_t p = 0; p < c.held.size(); ++p) {
        for (int i = 0; i < c.held[p]; ++i) {
          peers[p].push_back(std::make_unique<ClientConnection>(
              full_port, peer_address(static_cast<int>(p)), c.http2));
          ASSERT_TRUE(peers[p].back()->served()) << p << " " << i;
        }
      }
      auto& first = peers[0];
      const std::string upload_id = "full-" + std::to_string(round++);
      for (std::size_t k = 1; k <= first.size(); ++k) {
        const std::size_t i = k % first.size();
        // Paces the uses, so that their order is the order in which the
        // server sees the connections go idle.
        std::this_thread::sleep_for(ruk::test::scaled(100ms));
        if (static_cast<int>(i) == c.in_use) {
          ASSERT_TRUE(first[i]->begin_upload(upload_id));
        } else {
          ASSERT_TRUE(first[i]->served()) << i;
        }
      }

      ClientConnection newcomer(full_port, peer_address(c.newcomer), c.http2);
      if (c.closed < 0) {
        EXPECT_TRUE(newcomer.closed_by_server(false));
      } else {
        EXPECT_TRUE(newcomer.served());
        EXPECT_TRUE(first[static_cast<std::size_t>(c.closed)]->closed_by_server(c.http2));
      }
      for (std::size_t p = 0; p < peers.size(); ++p) {
        for (std::size_t i = 0; i < peers[p].size(); ++i) {
          if (p == 0 && static_cast<int>(i) == c.closed) continue;
          if (p == 0 && static_cast<int>(i) == c.in_use) {
            EXPECT_TRUE(peers[p][i]->finish_upload());
          } else {
            EXPECT_TRUE(peers[p][i]->served()) << p << " " << i;
          }
        }
      }
    }
    (*own_runtime)->stop();
    full.thread.join();
    full.server.reset();
  }
}

// ---- the memory of heads and bodies ----

constexpr std::uint32_t kPeerA = 0x7F000002;  // 127.0.0.2
constexpr std::uint32_t kPeerB = 0x7F000003;

// A server of its own, on a runtime of its own, stopped when this goes.
class OwnServer {
 public:
  explicit OwnServer(Server::ServeOptions options) {
    Runtime::Options runtime_options;
    runtime_options.io_threads = 2;
    auto created = Runtime::create(runtime_options);
    if (!created) return;
    runtime_ = std::move(*created);
    auto bound = Server::bind(*runtime_, "127.0.0.1", 0);
    if (!bound) return;
    server_ = std::move(*bound);
    thread_ = std::thread([server = server_.get(), options] { server->serve(dispatch, options); });
  }
  ~OwnServer() {
    if (runtime_) runtime_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return server_ != nullptr; }
  std::uint16_t port() const { return server_->local_port(); }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Room for an HTTP/1.1 head's reading and some 20 KiB more in all, no share
// for a peer beyond that, and as much again for a peer that holds no head.
Server::ServeOptions small_head_budget() {
  Server::ServeOptions options;
  options.head_budget = {.total = ruk::http::limits::kMaxHeldHead + 20 * 1024,
                         .peer_parts = 1,
                         .lone_room = ruk::http::limits::kMaxHeldHead};
  return options;
}

// A head of some 12 KiB, so that each one parked holds about 16 KiB.
const std::string kPad(12 * 1024, 'p');

// Two parked requests of one peer fill the budget: its third head waits
// unread, while a peer that holds none is served; once a parked request is
// gone, the waiting head is read.
TEST_F(TransportTest, AnHttp1HeadPastTheHeadBudgetWaitsUnreadWhileAnotherPeerIsServed) {
  OwnServer own(small_head_budget());
  ASSERT_TRUE(own.ok());
  auto park = [](const std::string& id) {
    return "GET /park?id=" + id + " HTTP/1.1\r\nHost: t\r\nx-pad: " + kPad + "\r\n\r\n";
  };
  RawClient a1(own.port(), kPeerA);
  RawClient a2(own.port(), kPeerA);
  RawClient a3(own.port(), kPeerA);
  ASSERT_TRUE(a1.send(park("head-a1")));
  ASSERT_TRUE(outcomes.wait_begun("head-a1"));
  ASSERT_TRUE(a2.send(park("head-a2")));
  ASSERT_TRUE(outcomes.wait_begun("head-a2"));
  ASSERT_TRUE(a3.send(park("head-a3")));

  RawClient b(own.port(), kPeerB);
  ASSERT_TRUE(b.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto echoed = b.read_reply();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_FALSE(outcomes.wait_begun("head-a3", 0s)) << "sent before the other peer's request";

  outcomes.release("head-a1");
  auto first = a1.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "parked head-a1");
  EXPECT_TRUE(outcomes.wait_begun("head-a3"));
  outcomes.release("head-a2");
  outcomes.release("head-a3");
  for (RawClient* c : {&a2, &a3}) {
    auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

// The same budget over HTTP/2: a request whose head finds no room is
// refused with REFUSED_STREAM, and the client's retry is taken once a held
// request is gone.
TEST_F(TransportTest, Http2RequestsPastTheHeadBudgetAreRefusedForTheClientToRetry) {
  OwnServer own(small_head_budget());
  ASSERT_TRUE(own.ok());
  auto park = [](std::uint32_t stream) {
    return ruk::test::h2::frame(
        kH2Headers, kH2EndHeaders | kH2EndStream, stream,
        h2_request_head(false, "/park?id=h2-head-" + std::to_string(stream)) +
            ruk::test::h2::hpack_literal("x-pad", kPad));
  };
  RawClient client(own.port(), kPeerA);
  // Three heads of some 16 KiB each fit, the fourth does not.
  ASSERT_TRUE(client.send(h2_start() + park(1) + park(3) + park(5) + park(7)));
  std::vector<H2FrameSeen> seen;
  ASSERT_TRUE(read_h2_frames(
      client, seen, [](const H2FrameSeen& f) { return f.type == kH2RstStream && f.stream == 7; }));
  EXPECT_EQ(seen.back().error_code(), 7u) << "REFUSED_STREAM";
  for (int stream : {1, 3, 5}) {
    EXPECT_TRUE(outcomes.wait_begun("h2-head-" + std::to_string(stream))) << stream;
  }
  EXPECT_FALSE(outcomes.wait_begun("h2-head-7", 0s));

  outcomes.release("h2-head-1");
  ASSERT_TRUE(read_h2_frames(client, seen, [](const H2FrameSeen& f) {
    return f.type == kH2Data && f.stream == 1 && (f.flags & kH2EndStream);
  }));
  ASSERT_TRUE(client.send(park(9)));
  EXPECT_TRUE(outcomes.wait_begun("h2-head-9"));
  for (int stream : {3, 5, 9}) outcomes.release("h2-head-" + std::to_string(stream));
  ASSERT_TRUE(read_h2_frames(client, seen, [](const H2FrameSeen& f) {
    return f.type == kH2Data && f.stream == 9 && (f.flags & kH2EndStream);
  }));
}

// Bodies read whole may be given 2 MiB of room; the minimum rate is 64
// KiB/s over 2 s after 1 s. A holder that keeps the rate takes most of the
// room for some six seconds. Bodies of other peers wait for room meanwhile,
// their senders held back, well past the rate's window: those whose clients
// have sent all they may are not cut, and are served once there is room;
// one whose client sends nothing is, and so is one of the holder's own peer,
// held back by its share.
TEST_F(TransportTest, ABodyHeldBackForRoomIsNotCutWhileItsClientHasSentAllItMay) {
  Server::ServeOptions options;
  options.body_rate = {1s, 2s, 64 * 1024};
  options.body_budget = {.large_bodies = 2 * 1024 * 1024,
                         .unasked_slack = 6 * 1024 * 1024,
                         .small_room = 0,
                         .small_body = 1024};
  OwnServer own(options);
  ASSERT_TRUE(own.ok());
  auto post = [](const std::string& id, std::size_t length) {
    return "POST /gather?id=" + id +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  constexpr std::size_t kPiece = 64 * 1024;
  const std::string held = big_data.substr(0, 28 * kPiece);  // 1.75 MiB
  RawClient holder(own.port(), kPeerA);
  ASSERT_TRUE(holder.send(post("held", held.size()) + held.substr(0, kPiece)));
  ASSERT_TRUE(outcomes.wait_begun("held"));
  std::thread holding([&] {
    for (std::size_t at = kPiece; at < held.size(); at += kPiece) {
      std::this_thread::sleep_for(200ms);  // 320 KiB/s: the holder's pace
      if (!holder.send(std::string_view(held).substr(at, kPiece))) return;
    }
  });

  // One waits over HTTP/1.1, one over HTTP/2 (whose first MiB comes within
  // its window), one sends nothing.
  const std::string waiting = big_data.substr(0, 16 * kPiece);
  RawClient h1(own.port(), kPeerB);
  std::thread h1_sending([&] { (void)h1.send(post("h1-waits", waiting.size()) + waiting); });
  const std::string streamed = big_data.substr(0, 24 * kPiece);
  const auto file = data_dir / "streamed.bin";
  std::ofstream(file, std::ios::binary).write(streamed.data(), streamed.size());
  std::thread h2_sending([&] {
    auto args = curl_args(true);
    args.insert(args.end(),
                {"--interface", "127.0.0.4", "--data-binary", "@" + file.string(),
                 "http://127.0.0.1:" + std::to_string(own.port()) + "/gather?id=h2-waits"});
    (void)run(args);
  });
  RawClient stalled(own.port(), 0x7F000005);
  ASSERT_TRUE(stalled.send(post("stalled", waiting.size())));
  RawClient same_peer(own.port(), kPeerA);
  std::thread same_peer_sending(
      [&] { (void)same_peer.send(post("same-peer", waiting.size()) + waiting); });

  holding.join();
  h1_sending.join();
  h2_sending.join();
  same_peer_sending.join();
  EXPECT_EQ(outcomes.wait("held"), "bytes=" + std::to_string(held.size()) + " md5=" + md5_of(held));
  EXPECT_EQ(outcomes.wait("h1-waits"),
            "bytes=" + std::to_string(waiting.size()) + " md5=" + md5_of(waiting));
  EXPECT_EQ(outcomes.wait("h2-waits"),
            "bytes=" + std::to_string(streamed.size()) + " md5=" + md5_of(streamed));
  EXPECT_EQ(outcomes.wait("stalled"),
            "error client-gone: the request body arrived slower than 65536 bytes per second");
  EXPECT_EQ(outcomes.wait("same-peer"),
            "error client-gone: the request body arrived slower than 65536 bytes per second");
}

// ---- HTTP/2 concurrency ----

TEST_F(TransportTest, ManyConcurrentHttp2Streams) {
  auto get = run({"h2load", "-n", "600", "-c", "3", "-m", "100", url("/echo?many")});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  EXPECT_NE(get.out.find("600 succeeded, 0 failed, 0 errored"), std::string::npos) << get.out;

  // Concurrent uploads share the connection window; every one must finish.
  auto post = run({"h2load", "-n", "60", "-c", "1", "-m", "30", "-d",
                   (data_dir / "small.bin").string(), url("/md5")});
  ASSERT_EQ(post.exit_code, 0) << post.out;
  EXPECT_NE(post.out.find("60 succeeded, 0 failed, 0 errored"), std::string::npos) << post.out;

  auto files = run({"h2load", "-n", "40", "-c", "1", "-m", "20",
                    url("/file?offset=3&length=" + std::to_string(2 * 1024 * 1024))});
  ASSERT_EQ(files.exit_code, 0) << files.out;
  EXPECT_NE(files.out.find("40 succeeded, 0 failed, 0 errored"), std::string::npos) << files.out;
}

// ---- HTTP/2 header lists and frames that carry nothing ----

// What one stream brought: its DATA payload, and the error code of a reset.
struct StreamSeen {
  std::string body;
  std::optional<std::uint32_t> reset;
  bool ended = false;
};

// A request's header list counts as RFC 9113 counts it, each field its name,
// its value and 32 bytes: a list of exactly the limit is served, one a byte
// longer resets its stream and the connection serves on. Most of the list
// is one-byte references to a stored field with an empty value, which once
// counted a byte each.
TEST_F(TransportTest, Http2HeaderListsCountEveryFieldWithItsOverhead) {
  namespace h2 = ruk::test::h2;
  constexpr std::size_t kReferences = 400;
  const std::string path = "/echo?list";
  for (std::size_t over : {0, 1}) {
    SCOPED_TRACE(over == 0 ? "at the limit" : "a byte over the limit");
    const std::size_t listed = h2::listed_request_size("GET", path) +
                               (1 + kReferences) * h2::listed_size("a", "") +
                               h2::listed_size("x-pad", "");
    const std::string pad(ruk::http::limits::kMaxRequestHead + over - listed, 'p');
    const std::string block = h2::request_fields("GET", path) + h2::hpack_literal("a", "", true) +
                              std::string(kReferences, h2::kNewestEntry) +
                              h2::hpack_literal("x-pad", pad);
    RawClient client(port());
    ASSERT_TRUE(client.send(h2_start() +
                            ruk::test::h2::frame(kH2Headers, kH2EndHeaders | kH2EndStream, 1, block) +
                            ruk::test::h2::frame(kH2Headers, kH2EndHeaders | kH2EndStream, 3,
                                     h2_request_head(false, "/echo?next"))));
    std::map<std::uint32_t, StreamSeen> streams;
    std::vector<H2FrameSeen> seen;
    ASSERT_TRUE(read_h2_frames(client, seen, [&](const H2FrameSeen& f) {
      StreamSeen& stream = streams[f.stream];
      if (f.type == kH2Data) {
        stream.body += f.payload;
        stream.ended = (f.flags & kH2EndStream) != 0;
      } else if (f.type == kH2RstStream) {
        stream.reset = f.error_code();
        stream.ended = true;
      }
      return streams[1].ended && streams[3].ended;
    }));
    EXPECT_NE(streams[3].body.find("query=next\n"), std::string::npos);
    if (over == 0) {
      EXPECT_FALSE(streams[1].reset);
      const std::string& echoed = streams[1].body;
      std::size_t references = 0;
      for (std::size_t at = 0; (at = echoed.find("header a=\n", at)) != std::string::npos; ++at) {
        ++references;
      }
      EXPECT_EQ(references, 1 + kReferences);
      EXPECT_NE(echoed.find("header x-pad=" + pad + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(streams[1].reset, h2::kInternalError);
      EXPECT_EQ(streams[1].body, "") << "no answer on the refused stream";
    }
  }
}

// Frames that carry nothing, sent faster than any client sends them, end the
// connection with GOAWAY(ENHANCE_YOUR_CALM), whatever their kind; a body
// being read learns why.
TEST_F(TransportTest, Http2FloodsOfFramesThatCarryNothingEndTheConnection) {
  namespace h2 = ruk::test::h2;
  const std::string open_body =
      ruk::test::h2::frame(kH2Headers, kH2EndHeaders, 1, h2_request_head(true, "/md5?id=h2-flood"));
  struct Flood {
    const char* name;
    std::string before;  // sent once, ahead of the flood
    std::string frame;
  };
  const Flood floods[] = {
      {"empty DATA on an open stream", open_body, h2::frame(h2::kData, 0, 1)},
      {"DATA of padding alone", open_body, h2::frame(h2::kData, 0x08, 1, std::string("\x02pp", 3))},
      {"WINDOW_UPDATE of one byte", "", h2::window_update(0, 1)},
      {"PING", "", h2::frame(h2::kPing, 0, 0, "12345678")},
      {"SETTINGS", "", h2::frame(h2::kSettings, 0, 0)},
      {"PRIORITY", "", h2::frame(h2::kPriority, 0, 3, h2::u32(0) + "\x0f")},
      {"frames of a kind nobody knows", "", h2::frame(0x20, 0, 0)},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    outcomes.clear();
    RawClient client(port());
    ASSERT_TRUE(client.send(h2_start() + flood.before));
    if (!flood.before.empty()) {
      ASSERT_TRUE(outcomes.wait_begun("h2-flood"));
    }
    std::string out;
    for (std::uint64_t i = 0; i < 2 * ruk::http::limits::kH2EmptyFrameBurst; ++i) {
      out += flood.frame;
    }
    // Not all of it may be taken: the program stops reading at the flood.
    (void)client.send(out);
    std::vector<H2FrameSeen> seen;
    ASSERT_TRUE(
        read_h2_frames(client, seen, [](const H2FrameSeen& f) { return f.type == kH2GoAway; }));
    EXPECT_EQ(seen.back().error_code(), h2::kEnhanceYourCalm);
    EXPECT_TRUE(client.closed_by_server());
    if (!flood.before.empty()) {
      auto outcome = outcomes.wait("h2-flood");
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome,
                "error client-gone: the client sent more frames without content than a "
                "connection may");
    }
  }
}

// A client that takes a long answer through a window of one frame and
// acknowledges every DATA frame with WINDOW_UPDATEs of its stream and of the
// connection and a PING is served in full: the answer's frames allow what
// they are answered with.
TEST_F(TransportTest, Http2AClientAcknowledgingEveryDataFrameIsServedInFull) {
  namespace h2 = ruk::test::h2;
  constexpr std::size_t kFrame = 16384;
  constexpr std::size_t kLength = 16 * 1024 * 1024;
  static_assert(3 * kLength / kFrame > 3 * ruk::http::limits::kH2EmptyFrameBurst);
  RawClient client(port());
  const std::string initial_window = std::string("\0\x04", 2) + h2::u32(kFrame);
  ASSERT_TRUE(client.send(
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2::frame(h2::kSettings, 0, 0, initial_window) +
      ruk::test::h2::frame(kH2Headers, kH2EndHeaders | kH2EndStream, 1,
               h2_request_head(false, "/file?offset=0&length=" + std::to_string(kLength)))));
  std::string body;
  bool failed = false;
  std::vector<H2FrameSeen> seen;
  ASSERT_TRUE(read_h2_frames(client, seen, [&](const H2FrameSeen& f) {
    if (f.type == kH2GoAway || f.type == kH2RstStream) return failed = true;
    if (f.type != kH2Data || f.stream != 1) return false;
    body += f.payload;
    const auto n = static_cast<std::uint32_t>(f.payload.size());
    if (n > 0) {
      failed = !client.send(h2::window_update(1, n) + h2::window_update(0, n) +
                            h2::frame(h2::kPing, 0, 0, "12345678"));
    }
    return failed || (f.flags & kH2EndStream) != 0;
  }));
  EXPECT_FALSE(failed);
  EXPECT_EQ(body.size(), kLength);
  EXPECT_TRUE(body == std::string_view(big_data).substr(0, kLength));
}

// ---- the minimum body rate (the strict server: 1 MiB/s over every 2 s after
// the first 2 s) ----

// Sends on one socket from several threads, a frame or a piece at a time.
class SharedSender {
 public:
  explicit SharedSender(RawClient& client) : client_(client) {}
  bool send(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    return client_.send(bytes);
  }

 private:
  RawClient& client_;
  std::mutex mutex_;
};

const std::string kTooSlow =
    "error client-gone: the request body arrived slower than 1048576 bytes per second";

// A body that trickles in closes its connection, and the handler reading it
// learns why (an upload then gives back its permit).
TEST_F(TransportTest, ATricklingBodyClosesItsConnection) {
  RawClient client(strict_port());
  SharedSender out(client);
  ASSERT_TRUE(out.send("POST /md5?id=h1-trickle HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && out.send("x")) std::this_thread::sleep_for(100ms);
  });
  auto outcome = outcomes.wait("h1-trickle");
  stop = true;
  trickle.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, kTooSlow);
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(TransportTest, ASlowStartOrABriefPauseIsNoTrickle) {
  constexpr std::size_t kPiece = 1024 * 1024;
  const std::string body = big_data.substr(0, 16 * kPiece);
  RawClient client(strict_port());
  ASSERT_TRUE(client.send("POST /md5?id=paced HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  // The client's own pace, about 4 MiB/s: it starts late and pauses once.
  std::this_thread::sleep_for(500ms);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 8) std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(client.send(std::string_view(body).substr(i * kPiece, kPiece)));
    std::this_thread::sleep_for(250ms);
  }
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "bytes=" + std::to_string(body.size()) + " md5=" + md5_of(body));
}

// The reader takes about 320 KiB/s, less than the rule asks of clients: the
// body arrives no faster once the window is full, yet the client is not at
// fault.
TEST_F(TransportTest, AReaderThatFallsBehindIsNotTheClientsFault) {
  const std::string body = big_data.substr(0, 3 * 1024 * 1024);
  const auto file = data_dir / "three-mib.bin";
  std::ofstream(file, std::ios::binary).write(body.data(), body.size());
  std::string answers[2];
  std::vector<std::thread> clients;
  for (bool http2 : {false, true}) {
    clients.emplace_back([&, http2] {
      auto args = curl_args(http2);
      args.insert(args.end(), {"-H", "Expect:", "--data-binary", "@" + file.string(),
                               "http://127.0.0.1:" + std::to_string(strict_port()) + "/slow-md5"});
      answers[http2] = run(args).out;
    });
  }
  for (auto& c : clients) c.join();
  const std::string expected = "bytes=" + std::to_string(body.size()) + " md5=" + md5_of(body);
  EXPECT_EQ(answers[0], expected) << "http/1.1";
  EXPECT_EQ(answers[1], expected) << "h2c";
}

TEST_F(TransportTest, Http2ATricklingStreamIsResetAndTheConnectionLivesOn) {
  RawClient client(strict_port());
  SharedSender out(client);
  ASSERT_TRUE(out.send(h2_start() +
                       ruk::test::h2::frame(kH2Headers, kH2EndHeaders, 1, h2_request_head(true, "/md5?id=h2-trickle"))));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && out.send(ruk::test::h2::frame(kH2Data, 0, 1, "x"))) std::this_thread::sleep_for(100ms);
  });
  // Beside it, a stream that sends its body at once.
  ASSERT_TRUE(out.send(ruk::test::h2::frame(kH2Headers, kH2EndHeaders, 3, h2_request_head(true, "/md5?id=h2-quick")) +
                       ruk::test::h2::frame(kH2Data, kH2EndStream, 3, std::string(5000, 'q'))));
  std::vector<H2FrameSeen> seen;
  bool reset = read_h2_frames(client, seen, [](const H2FrameSeen& f) {
    return f.type == kH2RstStream && f.stream == 1;
  });
  stop = true;
  trickle.join();
  ASSERT_TRUE(reset);
  EXPECT_EQ(seen.back().error_code(), 8u);  // CANCEL
  EXPECT_EQ(outcomes.wait("h2-trickle"), kTooSlow);
  EXPECT_EQ(outcomes.wait("h2-quick"), "bytes=5000 md5=" + md5_of(std::string(5000, 'q')));

  ASSERT_TRUE(out.send(ruk::test::h2::frame(kH2Headers, kH2EndHeaders | kH2EndStream, 5,
                                h2_request_head(false, "/echo?after"))));
  ASSERT_TRUE(read_h2_frames(client, seen, [](const H2FrameSeen& f) {
    return f.stream == 5 && f.type == kH2Data && (f.flags & kH2EndStream);
  }));
  for (const auto& f : seen) EXPECT_NE(f.type, kH2GoAway);
}

// Streams opened one after another, each trickling and each reset in its
// turn, would keep a connection going for ever: the connection as a whole
// must keep the rate too.
TEST_F(TransportTest, Http2AConnectionWhoseStreamsAllTrickleIsClosed) {
  RawClient client(strict_port());
  SharedSender out(client);
  ASSERT_TRUE(out.send(h2_start()));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::vector<std::uint32_t> open;
    for (int tick = 0; !stop; ++tick) {
      if (tick % 10 == 0) {
        std::uint32_t id = 1 + 2 * static_cast<std::uint32_t>(open.size());
        open.push_back(id);
        std::string path = "/md5?id=h2-rotating-" + std::to_string(id);
        if (!out.send(ruk::test::h2::frame(kH2Headers, kH2EndHeaders, id, h2_request_head(true, path)))) return;
      }
      for (std::uint32_t id : open) {
        if (!out.send(ruk::test::h2::frame(kH2Data, 0, id, "x"))) return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<H2FrameSeen> seen;
  bool goaway = read_h2_frames(client, seen, [](const H2FrameSeen& f) { return f.type == kH2GoAway; });
  stop = true;
  trickle.join();
  ASSERT_TRUE(goaway);
  EXPECT_EQ(seen.back().error_code(), 11u);  // ENHANCE_YOUR_CALM
  EXPECT_EQ(outcomes.wait("h2-rotating-1"), kTooSlow);
}

}  // namespace

