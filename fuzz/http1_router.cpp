// HTTP/1.1 requests as they arrive on the socket, through Beast's parser and
// the route table with the photo library's handlers, on a data directory of
// its own that every run starts afresh (so that no run depends on another).
//
// Properties: no crash, leak or sanitizer report in any handler; every answer
// has a valid status and header fields that cannot split the answer; JSON
// answers and texts announced as UTF-8 are UTF-8 (and JSON parses); a file
// answer's region lies inside the file it opened.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "../tests/support/memory_body.hpp"
#include "../tests/support/test_support.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "http/message.hpp"
#include "http/transport/connection.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace stdfs = std::filesystem;
using ruk::test::write_text;

constexpr std::string_view kToken = "secret";
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;

// The folder that holds every run's data directory. Saves sync every file
// they write, which on a disk costs more than the rest of a run: memory-backed
// /dev/shm, where there is one, makes syncs free.
const stdfs::path& scratch_root() {
  static const ruk::fuzz::ScratchFolder root("ruk-fuzz-router", /*prefer_memory=*/true);
  return root.path();
}

// A small studio: one order line with a complete photo, one whose files are
// missing, a finished export task, a transfer record and a day of logs.
ruk::PhotoServerConfig lay_out_studio(const stdfs::path& run) {
  std::error_code ec;
  stdfs::remove_all(run, ec);
  const stdfs::path photos = run / "photos";
  const stdfs::path line = photos / "O1_L1_1";
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 22);
  write_text(line / "a.jpg", jpeg + std::string(200, 'x'));
  write_text(line / "qonjpg" / "大图" / "a.jpg", jpeg);
  write_text(line / "qonjpg" / "小图" / "a.jpg", jpeg);

  auto photo = [&](const char* id, const char* file, bool present) {
    std::string original = present ? (line / file).string() : (line / "gone.cr2").string();
    std::string preview = (line / "qonjpg" / "大图" / "a.jpg").string();
    std::string thumb = (line / "qonjpg" / "小图" / "a.jpg").string();
    return "{\"tenantId\":\"1\",\"orderId\":\"O1\",\"orderLineId\":\"L1\",\"shootRound\":1,"
           "\"photoId\":\"" + std::string(id) + "\",\"fileName\":\"" + file +
           "\",\"originalPath\":\"" + original + "\",\"previewPath\":\"" + preview +
           "\",\"thumbPath\":\"" + thumb +
           "\",\"fileSize\":222,\"md5\":\"\",\"updatedAt\":\"2024-05-01 10:00:00\"}";
  };
  const stdfs::path data_dir = run / "data";
  write_text(data_dir / "data" / "photos.json",
             "[" + photo("p1", "a.jpg", true) + "," + photo("p2", "b.cr2", false) + "]");
  write_text(data_dir / "data" / "tasks.json",
             R"([{"id":"t1","taskType":"export","taskStatus":"success","totalCount":1,)"
             R"("successCount":1,"failCount":0,"message":"导出完成","startedAt":"2024-05-01 10:00:00",)"
             R"("finishedAt":"2024-05-01 10:00:01"}])");
  std::string today = ruk::format_local_time(ruk::clock_now(), "%Y-%m-%d");
  write_text(data_dir / "logs" / ("ruk-photo-service-" + today + ".log"),
             today + " 10:00:00 客户端连接OK -> A (127.0.0.1)\nno time here\n\n");

  ruk::PhotoServerConfig config;
  config.accessToken = std::string(kToken);
  config.photoDirectories = {{"p", "photo", photos.string(), true, ""},
                             {"d", "display", (run / "display").string(), true, ""},
                             {"s", "selected", (run / "selected").string(), true, ""}};
  config.concurrency.maxUploadConcurrency = 2;
  return config;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

void check_answer(const ruk::http::Request& request, ruk::http::Response& r) {
  RUK_FUZZ_CHECK(r.status >= 100 && r.status <= 599);
  const std::string* type = nullptr;
  for (const auto& h : r.headers) {
    RUK_FUZZ_CHECK_MSG(is_token(h.name), h.name);
    RUK_FUZZ_CHECK_MSG(h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                       h.name);
    if (h.name == "content-type") type = &h.value;
  }
  if (request.method == "HEAD") RUK_FUZZ_CHECK(r.omit_body);
  if (r.file) {
    RUK_FUZZ_CHECK(r.file->fd >= 0);
    struct stat st {};
    RUK_FUZZ_CHECK(::fstat(r.file->fd, &st) == 0);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    RUK_FUZZ_CHECK(r.file->offset <= size && r.file->length <= size - r.file->offset);
    RUK_FUZZ_CHECK(r.file->length > 0 || size == 0);
    ::close(r.file->fd);
    r.file.reset();
    return;
  }
  if (type == nullptr) return;
  if (type->starts_with("application/json")) {
    RUK_FUZZ_CHECK_MSG(ruk::text::is_valid_utf8(r.body), r.body);
    RUK_FUZZ_CHECK_MSG(nlohmann::json::accept(r.body), r.body);
  } else if (type->find("charset=utf-8") != std::string::npos) {
    RUK_FUZZ_CHECK_MSG(ruk::text::is_valid_utf8(r.body), r.body);
  }
}

// The next complete request of the input, as the transport would hand it to
// the router; nothing when the rest of the input is not one.
std::shared_ptr<ruk::http::Request> next_request(boost::asio::const_buffer& input) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  while (!parser.is_done() && input.size() > 0) {
    std::size_t used = parser.put(input, ec);
    if (ec) return nullptr;
    if (used == 0) break;
    input += used;
  }
  if (!parser.is_done()) return nullptr;

  const auto& message = parser.get();
  auto request = std::make_shared<ruk::http::Request>();
  request->method = std::string(message.method_string());
  request->target = std::string(message.target());
  ruk::http::split_target(*request);
  for (const auto& field : message) {
    request->headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request->peer_ip = "127.0.0.1";
  request->peer_port = 40000;
  request->body = std::make_shared<ruk::test::MemoryBody>(message.body());
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Everything a handler writes stays in the scratch folder; the home
  // directory is never the data directory of a fuzz run.
  ::setenv("HOME", scratch_root().c_str(), 1);
  // The update check goes to a loopback port where nothing listens, not out
  // to the internet (not even to name-resolve the update host).
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  return 0;
}

// Pipelined requests run one after the other against the same studio, so
// that an upload can be served, listed, exported and deleted in one input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kMaxRequests = 4;
  boost::asio::const_buffer input(data, size);
  std::shared_ptr<ruk::http::Request> request = next_request(input);
  if (!request) return 0;

  const stdfs::path run = scratch_root() / "run";
  ruk::PhotoServerConfig config = lay_out_studio(run);
  ruk::PhotoServerState state = ruk::build_state(run / "data", config, {});
  // Work that outlives the request (server-made variants) is not this target's.
  auto router = ruk::build_router(state, [](std::function<void()>) {});

  // RUK_FUZZ_VERBOSE=1 shows what each request of a replayed input got.
  static const bool verbose = std::getenv("RUK_FUZZ_VERBOSE") != nullptr;
  for (int n = 0; request && n < kMaxRequests; ++n) {
    ruk::http::Response answer = router->handle_now(*request);
    if (verbose) {
      std::fprintf(stderr, "%s %s -> %u %.200s\n", request->method.c_str(), request->target.c_str(),
                   answer.status, answer.body.c_str());
    }
    check_answer(*request, answer);
    request = next_request(input);
  }
  return 0;
}
