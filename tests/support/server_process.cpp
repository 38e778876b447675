/*
 * Runs the server program as a child process and gives tests ways to reach it. The constructor
 * chooses the ports and writes the configuration into a home of its own, so both are settled
 * before start() spawns the child and polls until its port answers. From then on pid_ ties the
 * methods together: it is positive for a child to signal or wait for, and stop(), kill_hard() and
 * a successful wait_for_exit() set it back to -1. Requests go out through the curl command and
 * come back parsed, while the logs are read straight from the data directory.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "eventually.hpp"

#include "core/text/shell_word.hpp"

extern char** environ;

namespace ruk::test {

// The comparison is exact and curl_request stores names in lower case, so ask for "content-type".
// Of repeated fields the first one counts.
std::string CurlResult::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "-";
}

namespace {

// ASSERT_* and FAIL() in a helper end only the helper, and the test would go
// on against no server; an exception ends the test itself, and GoogleTest
// reports its text as the failure.
[[noreturn]] void start_failed(const std::string& why) { throw std::runtime_error(why); }

std::uint16_t unused_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
  // closed again so that the server can bind the number itself.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

std::uint16_t free_port() { return unused_port(SOCK_STREAM); }

bool tcp_port_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On loopback a connect to a port without a listener is refused at once, which suits polling. A
  // success shows the server one connection that closes without a request.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
std::uint16_t free_udp_port() { return unused_port(SOCK_DGRAM); }

std::string run_command(const std::string& command, int* exit_code) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  // When no pipe could be opened, exit_code stays as the caller set it. Otherwise it gets the
  // shell's exit code, or -1 if a signal ended it.
  if (pipe == nullptr) return out;
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The arguments are pasted in unescaped: photo_directories must be JSON itself, the token must
// need no escaping, and extra_members must begin with a comma unless empty. The text becomes valid
// JSON only once the constructor has replaced ${PORT}.
std::string seeded_config(const std::string& photo_directories, const std::string& access_token,
                          const std::string& extra_members) {
  return R"({"bindHost":"127.0.0.1","port":${PORT},"accessToken":")" + access_token +
         R"(","photoDirectories":)" + photo_directories +
         R"(,"backupDirectories":[],"backup":{"enabled":false,"types":["photo"],"time":"12:00",)"
         R"("shutdownAfterFinished":false},"limits":{"transferConcurrency":3,"imageWorkerConcurrency":2},)"
         R"("update":{"enabled":false,"updateUrl":"https://updates.ruk-photo.invalid/latest.json","checkIntervalHours":24},)"
         R"("updateDefaultOnMigrated":true)" +
         extra_members + "}";
}

ServerProcess::ServerProcess(std::string config_json, std::vector<std::string> extra_env)
    : config_(std::move(config_json)), env_(std::move(extra_env)) {
  port_ = free_port();
  discovery_port_ = free_udp_port();
  auto pos = config_.find("${PORT}");
  // The 7 is the length of "${PORT}". Only the first occurrence is replaced, and a configuration
  // without it is written as given.
  if (pos != std::string::npos) config_.replace(pos, 7, std::to_string(port_));
  write_text(data_dir() / "config.json", config_);
}

ServerProcess::~ServerProcess() { stop(); }

std::filesystem::path ServerProcess::data_dir() const {
  return home_.path() / "Library" / "Application Support" / "RUK" / "PhotoServer";
}

std::string ServerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ServerProcess::start() {
  start_without_waiting();
  if (pid_ <= 0) start_failed("the server could not be spawned");
  bool exited = false;
  // Ready when the port answers.
  bool listening = eventually([&] {
    bool ok = tcp_port_answers(port_);
    // A child that dies early ends the polling at once instead of using up the deadline. This
    // waitpid also reaps it, so pid_ must be cleared below, or stop() would signal an id that may
    // by then belong to another process.
    exited = !ok && ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ok || exited;
  });
  if (exited) {
    pid_ = -1;
    start_failed("the server exited during start");
  }
  if (!listening) start_failed("the server did not start listening");
}

std::vector<std::string> program_environment(const std::filesystem::path& home,
                                             std::uint16_t discovery_port,
                                             const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_storage = extra_env;
  // Adds a default only if the caller gave no entry of that name, so "TZ=Asia/Tokyo" in extra_env
  // keeps the default TZ out.
  auto add_default = [&](const std::string& name, const std::string& value) {
    for (const auto& e : extra_env) {
      if (e.starts_with(name + "=")) return;
    }
    env_storage.push_back(name + "=" + value);
  };
  add_default("HOME", home.string());
  add_default("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  add_default("TZ", std::getenv("TZ") ? std::getenv("TZ") : "UTC");
  // Never the real discovery port: tests run side by side on this machine.
  add_default("RUK_DISCOVERY_PORT", std::to_string(discovery_port));
  // The update check of a program started with the default settings goes to
  // a loopback port where nothing listens instead of out to the internet
  // (not even to name-resolve the update host); loopback servers of the
  // tests are reached directly.
  add_default("http_proxy", "http://127.0.0.1:9");
  add_default("https_proxy", "http://127.0.0.1:9");
  add_default("no_proxy", "127.0.0.1,localhost");
  // The child gets only this list and not the test's own environment, so sanitizer options have to
  // be carried over by hand.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env_storage.push_back(std::string(keep) + "=" + v);
  }
  return env_storage;
}

pid_t ServerProcess::spawn(const std::vector<std::string>& args) const {
  std::vector<std::string> env_storage = program_environment(home_.path(), discovery_port_, env_);
  std::vector<char*> env;
  // The pointers lead into the strings of env_storage, which must stay unchanged until the spawn;
  // the same holds for argv and arg_storage. Both lists end with a null pointer.
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  // Another build of the program may stand in, to show that a test finds
  // the fault it guards against in a build without the mend.
  const char* other = std::getenv("RUK_TEST_PROGRAM");
  std::string binary = other != nullptr && *other != '\0' ? other : RUK_SERVER_BINARY;
  std::vector<std::string> arg_storage;
  if (!prelude_.empty()) {
    // The shell runs the line and becomes the program: same process, same id.
    arg_storage = {"/bin/sh", "-c", prelude_ + " && exec \"$0\" \"$@\""};
  }
  arg_storage.push_back(binary);
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) {
    return -1;
  }
  return pid;
}

void ServerProcess::start_without_waiting() { pid_ = spawn(args_); }

namespace {

// The exit code of `pid` once it ended within `deadline` (-1 for a signal).
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds deadline) {
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  // The process still runs and has not been reaped, so the caller must deal with it.
  if (!ended) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  auto code = reap_within(pid_, deadline);
  // After a time-out pid_ is kept, so that stop() can still end the process.
  if (code) pid_ = -1;
  return code;
}

// Starts the program once more with the same home, environment and prelude, beside the one in
// pid_, which is left alone.
std::optional<int> ServerProcess::run_again(const std::vector<std::string>& args,
                                            std::chrono::milliseconds deadline) {
  pid_t pid = spawn(args);
  if (pid <= 0) return std::nullopt;
  auto code = reap_within(pid, deadline);
  // A run that misses the deadline is killed and reaped here, since nothing else knows its id.
  if (!code) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return code;
}

bool ServerProcess::running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

// SIGTERM lets the program shut down in its own way, and the wait for that has no deadline.
// Without a child it does nothing, so the destructor may call it after an explicit stop().
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// SIGKILL cannot be handled, so the program gets no chance to finish writing or tidy up, as in a
// crash.
void ServerProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}


CurlResult ServerProcess::curl(const std::vector<std::string>& args, bool http2) const {
  return curl_request(args, http2);
}

CurlResult curl_request(const std::vector<std::string>& args, bool http2) {
  std::string command = "curl -s -S -i --max-time 60";
  if (http2) command += " --http2-prior-knowledge";
  // Quoting keeps characters such as & and ? in a URL away from the shell.
  for (const auto& a : args) command += " " + text::shell_single_quoted(a);
  CurlResult result;
  std::string out = run_command(command + " 2>/dev/null", &result.exit_code);
  // Skip interim (1xx) heads; then the head of the answer and its body.
  while (true) {
    auto head_end = out.find("\r\n\r\n");
    // Without a complete head, for example when curl could not connect, headers and body stay
    // empty and exit_code tells of the failure.
    if (head_end == std::string::npos) return result;
    std::string head = out.substr(0, head_end);
    out.erase(0, head_end + 4);
    std::istringstream lines(head);
    std::string status_line;
    std::getline(lines, status_line);
    auto sp = status_line.find(' ');
    result.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
    // For "100 Continue" followed by "200 OK", the first round sets 100 and goes on, and the
    // second overwrites it with 200.
    if (result.status >= 100 && result.status < 200) continue;
    std::string line;
    while (std::getline(lines, line)) {
      // getline splits at the line feed only, so the carriage return is still there.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The first colon splits the line, so a value such as a URL keeps its own colons.
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      result.headers.emplace_back(name, value);
    }
    result.body = out;
    return result;
  }
}

CurlResult ServerProcess::get(const std::string& path, bool http2,
                              const std::vector<std::string>& extra) const {
  std::vector<std::string> args = extra;
  args.push_back(url(path));
  return curl(args, http2);
}

std::string ServerProcess::log_text(const std::string& category) const {
  std::string text;
  std::error_code ec;
  // With the error code a missing logs directory gives empty text instead of an exception, so
  // waiting may begin before anything is logged. Files come in no particular order.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "logs", ec)) {
    if (entry.path().filename().string().starts_with("ruk-photo-" + category + "-")) {
      text += slurp(entry.path());
    }
  }
  return text;
}

bool ServerProcess::wait_for_log(const std::string& category, const std::string& needle,
                                 std::chrono::milliseconds deadline) const {
  // Each poll reads the logs afresh from the start, so a needle written before the call matches
  // too.
  return eventually([&] { return log_text(category).find(needle) != std::string::npos; }, deadline);
}

}  // namespace ruk::test
