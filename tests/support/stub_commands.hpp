#pragma once

// Stub commands first on PATH: a test sees what the system would have run,
// and nothing real (a shutdown, a network tool, a file manager) ever runs.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace ruk::test {

// A folder of `#!/bin/sh` stubs. Every stub appends one line to "calls.log"
// (its name, then each argument in brackets) before its body runs. While the
// object lives, this process's PATH is the folder alone (unless told not to,
// for stubs that only a started program sees), so that a command without a
// stub cannot be started, as a firewall manager that is not installed.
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

}  // namespace ruk::test
