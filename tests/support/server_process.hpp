#pragma once

// Starts the real program with a temporary HOME and a seeded configuration,
// and talks to it with curl over HTTP/1.1 or h2c.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "test_support.hpp"

namespace ruk::test {

struct CurlResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int exit_code = 0;
  // The first value of a header, or "-" when absent.
  std::string header(const std::string& name) const;
};

class ServerProcess {
 public:
  // `config_json` is written as config.json; "${PORT}" in it is replaced by a
  // free loopback port. An entry of `extra_env` replaces the default of the
  // same name (HOME, PATH, TZ, RUK_DISCOVERY_PORT).
  explicit ServerProcess(std::string config_json, std::vector<std::string> extra_env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;

  // Starts the program and waits for its port; a program that exits or never
  // listens throws std::runtime_error, which fails and ends the calling test.
  void start();
  // Starts the program without waiting for its port.
  void start_without_waiting();
  // The program's arguments from the next start on; `--background` alone
  // until changed.
  void set_arguments(std::vector<std::string> args) { args_ = std::move(args); }
  // A shell line run before the program replaces the shell (as in
  // "ulimit -Sn 1024"), from the next start on.
  void set_shell_prelude(std::string line) { prelude_ = std::move(line); }
  // The exit code once the program has ended within `deadline`; nothing
  // while it runs (or when it ended by a signal: -1).
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline);
  // Starts the program a second time with the same home and environment
  // and `args`, and waits for that start to end: its exit code, or nothing
  // when it still runs after `deadline` (it is then killed).
  std::optional<int> run_again(const std::vector<std::string>& args,
                               std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void stop();  // SIGTERM and wait
  void kill_hard();  // SIGKILL and wait
  bool running();

  std::uint16_t port() const { return port_; }
  // The UDP port the program's discovery service is given instead of 18766.
  std::uint16_t discovery_port() const { return discovery_port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const;
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const;

  // curl with the given arguments added; `http2` uses prior knowledge.
  CurlResult curl(const std::vector<std::string>& args, bool http2 = false) const;
  CurlResult get(const std::string& path, bool http2 = false,
                 const std::vector<std::string>& extra = {}) const;

  // A text line of the day's log of a category that contains `needle`,
  // waited for (the deadline is scaled in sanitizer builds).
  // The day's log of a category as it stands ("" when there is none).
  std::string log_text(const std::string& category) const;
  bool wait_for_log(const std::string& category, const std::string& needle,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  TempDir home_;
  std::string config_;
  std::vector<std::string> env_;
  std::vector<std::string> args_{"--background"};
  std::string prelude_;
  std::uint16_t port_ = 0;
  std::uint16_t discovery_port_ = 0;
  pid_t pid_ = -1;

  pid_t spawn(const std::vector<std::string>& args) const;
};

// A minimal config document with the given photo directories (JSON array
// text) and access token.
std::string seeded_config(const std::string& photo_directories = "[]",
                          const std::string& access_token = "",
                          const std::string& extra_members = "");

// The environment a started program gets: `extra_env`, then for what it
// leaves out HOME, PATH, TZ, a discovery port other than the real one and
// proxies that keep its update check on loopback, and the sanitizers'
// options of this process.
std::vector<std::string> program_environment(const std::filesystem::path& home,
                                             std::uint16_t discovery_port,
                                             const std::vector<std::string>& extra_env = {});

// curl with the given arguments; `http2` uses prior knowledge.
CurlResult curl_request(const std::vector<std::string>& args, bool http2 = false);

// Runs a shell command and returns its standard output.
std::string run_command(const std::string& command, int* exit_code = nullptr);

std::uint16_t free_port();
// Whether something accepts connections on the loopback port.
bool tcp_port_answers(std::uint16_t port);
std::uint16_t free_udp_port();

}  // namespace ruk::test
