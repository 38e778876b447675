// Answers their clients take too slowly, on a server whose rule is short
// (1 s of grace, then 64 KiB/s over every 2 s): streams and connections that
// take nothing, or a byte now and then, are reset or closed and their
// answers let go; readers above the rule are served whole, one stream or
// several sharing a connection.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/raw_http2.hpp"
#include "../support/test_support.hpp"
#include "http/message.hpp"
#include "http/transport/server.hpp"

namespace ruk::http {
namespace {

using namespace std::chrono_literals;
namespace h2 = test::h2;
using Clock = std::chrono::steady_clock;

constexpr BodyRateRule kShortRule{1s, 2s, 64 * 1024};
constexpr std::uint32_t kCancel = 8;

std::atomic<int> live_holds{0};

std::size_t size_in(const std::string& query) {
  auto at = query.find("size=");
  return at == std::string::npos ? 0 : std::stoull(query.substr(at + 5));
}

// /mem?size=N: N bytes from memory, counted in `live_holds` while the
// transport holds them. /file?size=N: the first N bytes of a file.
class AnswerRateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    file_ = dir_->path() / "answer.bin";
    std::ofstream(file_, std::ios::binary) << std::string(32 * 1024 * 1024, 'f');
    Runtime::Options options;
    options.io_threads = 2;
    runtime_ = std::move(*Runtime::create(options));
    server_ = std::move(*Server::bind(*runtime_, "127.0.0.1", 0));
    thread_ = std::thread(
        [] { server_->serve(dispatch, Server::ServeOptions{.answer_rate = kShortRule}); });
  }
  static void TearDownTestSuite() {
    runtime_->stop();
    thread_.join();
    server_.reset();
    runtime_.reset();
    dir_.reset();
  }

  static void dispatch(std::shared_ptr<Request> request, Responder respond) {
    Response r;
    r.headers.push_back({"content-type", "application/octet-stream"});
    std::size_t size = size_in(request->query);
    if (request->path == "/file") {
      r.file = FileBody{::open(file_.c_str(), O_RDONLY | O_CLOEXEC), 0, size};
    } else {
      r.body.assign(size, 'm');
      ++live_holds;
      r.hold = std::shared_ptr<void>(new int(0), [](int* p) {
        delete p;
        --live_holds;
      });
    }
    respond(std::move(r));
  }

  static std::uint16_t port() { return server_->local_port(); }

  // Descriptors of this process open on the answers' file.
  static int open_answer_files() {
    int open = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec) == file_) ++open;
    }
    return open;
  }
  // Everything the socket still brings until its end (0) or a failure.
  static std::pair<std::size_t, ssize_t> read_to_end(int fd) {
    std::size_t got = 0;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
    return {got, n};
  }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::filesystem::path file_;
  static inline std::unique_ptr<Runtime> runtime_;
  static inline std::unique_ptr<Server> server_;
  static inline std::thread thread_;
};

std::string h2_hello(std::uint32_t stream_window) {
  return h2::preface() + h2::settings({{h2::kInitialWindowSize, stream_window}}) +
         h2::settings_ack();
}

TEST_F(AnswerRateTest, Http2AStreamGivenAByteNowAndThenIsResetAndItsAnswerLetGo) {
  test::Connection c(port(), 300);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send_all(h2_hello(0) + h2::request(1, "GET", "/mem?size=1048576", {}, true)));
  h2::Reader frames(c.fd());
  bool reset = false;
  const auto give_up = Clock::now() + test::scaled(10s);
  while (!reset && Clock::now() < give_up) {
    // One byte of window at a time, as the client that never reads gives it.
    ASSERT_TRUE(c.send_all(h2::window_update(1, 1)));
    h2::Frame f;
    while (frames.next(f)) {
      if (f.type == h2::kRstStream && f.stream == 1) {
        EXPECT_EQ(f.word(0), kCancel);
        reset = true;
        break;
      }
    }
  }
  ASSERT_TRUE(reset);
  EXPECT_TRUE(test::eventually([] { return live_holds == 0; }));

  // The connection lives on, and an answer its client takes is sent whole.
  ASSERT_TRUE(
      c.send_all(h2::request(3, "GET", "/mem?size=1000", {}, true) + h2::window_update(3, 1000)));
  std::size_t got = 0;
  bool ended = false;
  h2::Frame f;
  while (!ended && frames.next(f)) {
    EXPECT_NE(f.type, h2::kGoAway);
    if (f.type == h2::kData && f.stream == 3) {
      got += f.payload.size();
      ended = (f.flags & h2::kEndStream) != 0;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, 1000u);
}

// 64 requests on a connection that takes nothing: the first 32 are reset
// once they have fallen short, and the connection is closed as soon as the
// 32 waiting behind them have their answers, instead of giving those a grace
// and a window of their own.
TEST_F(AnswerRateTest, Http2ResetStreamsDoNotBeginANewRoundForTheRequestsBehindThem) {
  test::Connection c(port(), 10000);
  ASSERT_TRUE(c.ok());
  std::string hello = h2_hello(0);
  for (std::uint32_t id = 1; id < 128; id += 2) {
    hello += h2::request(id, "GET", "/mem?size=100000", {}, true);
  }
  ASSERT_TRUE(c.send_all(hello));
  h2::Reader frames(c.fd());
  std::vector<std::uint32_t> reset_before_goaway;
  bool goaway = false;
  h2::Frame f;
  while (!goaway && frames.next(f)) {
    if (f.type == h2::kRstStream) reset_before_goaway.push_back(f.stream);
    if (f.type == h2::kGoAway) {
      goaway = true;
      EXPECT_EQ(f.word(4), 11u);  // ENHANCE_YOUR_CALM
    }
  }
  ASSERT_TRUE(goaway);
  EXPECT_EQ(reset_before_goaway.size(), 32u);
  for (std::uint32_t id : reset_before_goaway) EXPECT_LT(id, 64u) << id;
  EXPECT_TRUE(test::eventually([] { return live_holds == 0; }));
}

// A client that stops reading its socket: every stream has room, the
// connection as a whole takes nothing.
TEST_F(AnswerRateTest, Http2AConnectionThatTakesNothingIsClosedAndItsAnswersLetGo) {
  test::Connection c(port(), 10000);
  ASSERT_TRUE(c.ok());
  std::string hello = h2_hello(16 * 1024 * 1024) + h2::window_update(0, 1 << 30);
  for (std::uint32_t id = 1; id <= 7; id += 2) {
    hello += h2::request(id, "GET", "/mem?size=16777216", {}, true);
  }
  hello += h2::request(9, "GET", "/file?size=16777216", {}, true);
  ASSERT_TRUE(c.send_all(hello));
  ASSERT_TRUE(test::eventually([] { return live_holds == 4 && open_answer_files() == 1; }, 5s));
  EXPECT_TRUE(test::eventually([] { return live_holds == 0 && open_answer_files() == 0; }, 10s));
  // What the socket held of them, then the end: far less than they were.
  auto [got, end] = read_to_end(c.fd());
  EXPECT_EQ(end, 0) << "the connection was not closed";
  EXPECT_LT(got, 5u * 16 * 1024 * 1024);
}

TEST_F(AnswerRateTest, Http1AConnectionThatTakesNoAnswerIsClosedAndItsAnswerLetGo) {
  for (const char* path : {"/mem?size=33554432", "/file?size=33554432"}) {
    test::Connection c(port(), 10000);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_all(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(test::eventually([] { return live_holds + open_answer_files() == 1; }, 5s)) << path;
    EXPECT_TRUE(test::eventually([] { return live_holds + open_answer_files() == 0; }, 10s))
        << path;
    auto [got, end] = read_to_end(c.fd());
    EXPECT_EQ(end, 0) << path << ": the connection was not closed";
    EXPECT_LT(got, 32u * 1024 * 1024) << path;
  }
}

// Takes what the socket brings until its end, 16 KiB every 15 ms: about
// 1 MB/s.
std::size_t read_slowly(int fd) {
  std::string buf(16 * 1024, '\0');
  std::size_t got = 0;
  ssize_t n;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
    got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(15ms);
  }
  return got;
}

TEST_F(AnswerRateTest, ReadersAboveTheRuleAreServedWhole) {
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  // HTTP/1.1, from memory and from a file.
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (const std::string path : {"/mem", "/file"}) {
    readers.emplace_back([&, path] {
      test::Connection c(port(), 10000);
      c.send_all("GET " + path + "?size=" + std::to_string(kSize) +
                 " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      // The head and the body, then the end.
      if (read_slowly(c.fd()) > kSize + 60) ++whole;
    });
  }
  // HTTP/2: four answers sharing one connection whose client grants each
  // stream 64 KiB at a time, as it reads them.
  readers.emplace_back([&] {
    test::Connection c(port(), 10000);
    std::string hello = h2_hello(64 * 1024);
    for (std::uint32_t id = 1; id <= 7; id += 2) {
      hello += h2::request(id, "GET",
                           (id == 7 ? "/file?size=" : "/mem?size=") + std::to_string(kSize / 4), {},
                           true);
    }
    c.send_all(hello);
    h2::Reader frames(c.fd());
    std::size_t got[8] = {};
    int ended = 0;
    h2::Frame f;
    while (ended < 4 && frames.next(f)) {
      if (f.type == h2::kRstStream || f.type == h2::kGoAway) break;
      if (f.type != h2::kData) continue;
      got[f.stream] += f.payload.size();
      if ((f.flags & h2::kEndStream) != 0) ++ended;
      if (!f.payload.empty()) {
        c.send_all(h2::window_update(f.stream, static_cast<std::uint32_t>(f.payload.size())) +
                   h2::window_update(0, static_cast<std::uint32_t>(f.payload.size())));
      }
      // 16 KiB frames: about 1 MB/s in all, a quarter of it for each answer.
      std::this_thread::sleep_for(15ms);
    }
    const std::size_t each = kSize / 4;
    if (ended == 4 && got[1] == each && got[3] == each && got[5] == each && got[7] == each) {
      ++whole;
    }
  });
  for (auto& t : readers) t.join();
  EXPECT_EQ(whole, 3);
  EXPECT_EQ(live_holds, 0);
}

}  // namespace
}  // namespace ruk::http
