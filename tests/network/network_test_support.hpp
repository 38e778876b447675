#pragma once

// Stub commands first on PATH, and the one bounded poll these tests use
// until tests/support offers its own.

#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/test_support.hpp"
#include "network/interfaces.hpp"

namespace ruk::test {

// Polls `done` until it holds or `limit` passes; whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A folder of `#!/bin/sh` stubs. Every stub appends one line to "calls.log"
// (its name, then each argument in brackets) before its body runs. While the
// object lives, this process's PATH is the folder alone (unless told not to,
// for stubs that only a started program sees), so that a command without a
// stub cannot be started, as netsh and powershell cannot on this system.
class StubCommands {
 public:
  explicit StubCommands(bool own_path = true) : own_path_(own_path) {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    if (own_path_) ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~StubCommands() {
    if (own_path_) ::setenv("PATH", old_path_.c_str(), 1);
  }
  StubCommands(const StubCommands&) = delete;

  // `body` runs under /bin/sh with PATH=/usr/bin:/bin; $CALLS is the log.
  void add(const std::string& name, const std::string& body) const {
    auto file = dir_.path() / name;
    write_text(file, "#!/bin/sh\nPATH=/usr/bin:/bin\nCALLS='" + log().string() +
                         "'\n{ printf '%s' '" + name +
                         "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$CALLS\"\n" +
                         body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  void remove(const std::string& name) const { std::filesystem::remove(dir_.path() / name); }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path log() const { return dir_.path() / "calls.log"; }
  // Every call so far, one line each.
  std::string calls() const { return slurp(log()); }
  void clear_calls() const { std::filesystem::remove(log()); }

 private:
  TempDir dir_;
  bool own_path_;
  std::string old_path_;
};

// Entries of an injected interface list.
inline RawInterfaceEntry other(std::string name, int family) {
  RawInterfaceEntry e;
  e.name = std::move(name);
  e.family = family;
  return e;
}
inline RawInterfaceEntry addressed(std::string name, int family, const char* ip, unsigned flags) {
  RawInterfaceEntry e = other(std::move(name), family);
  e.flags = flags;
  ::inet_pton(family, ip, e.address.data());
  return e;
}
inline RawInterfaceEntry v4(std::string name, const char* ip, unsigned flags = IFF_UP) {
  return addressed(std::move(name), AF_INET, ip, flags);
}
inline RawInterfaceEntry v6(std::string name, const char* ip, unsigned flags = IFF_UP) {
  return addressed(std::move(name), AF_INET6, ip, flags);
}
inline InterfaceSource source(std::vector<RawInterfaceEntry> entries) {
  return [entries] { return Result<std::vector<RawInterfaceEntry>>(entries); };
}

}  // namespace ruk::test
